// The monitor and its agents when things go wrong: a persistent maker that
// answers slower than the agents' time-out or never connects, makers that
// hold their agents past the monitor's wait, a settings server that stops
// answering while a request comes. qorTMonitor runs with shortened
// time-outs (agents 3 s, dispatch wait 6 s) and a stand-in maker
// (thumbStandInMaker) in place of the real one.
#include "platform/com/testing/bustest.h"
#include "runtime/document.h"
#include "runtime/logger.h"
#include "thumb_test_support.h"
#include "thumbservice/qortmonitor.h"

#include <gtest/gtest.h>

#include "indexsvc/qorlumorasvc.h"
#include "settings/qorproperties.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Every log of the session whose name begins with `prefix`.
std::string logs(const std::string& prefix) {
  std::string text;
  for (const auto& entry : fs::directory_iterator(getDefaultLogDirectory()))
    if (entry.path().filename().string().rfind(prefix, 0) == 0) text += readFile(entry.path());
  return text;
}

class FailureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    thumbtest::registerStoreServers();
    // The wait before an agent is replaced counts from before its maker has
    // started: on a loaded machine the start alone took three seconds, so
    // the wait leaves room for that beside the agents' time-out.
    ASSERT_TRUE(bustest::setActivationEnvironment("LUMORA_THUMBNAIL_TIMEOUTS", "3000,12000"));
  }

  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    makers = thumbtest::stateFolder() + "/makers/" + name;
    fs::create_directories(makers);
    fs::create_symlink(thumbtest::built("thumbservice/thumbStandInMaker"), makers + "/qorThumbnail");
    folder = thumbtest::stateFolder() + "/files/" + name;
    fs::create_directories(folder);
    fs::create_directories(getDefaultLogDirectory());
    writeSettings(true);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    ASSERT_EQ(store.CreateInstance(CLSID_LumoraStorageAccessor, nullptr, CLSCTX_ALL), S_OK);
    ASSERT_EQ(store->clearStorage(), S_OK);
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "---- agent logs:\n" << logs("TAG") << "---- monitor logs:\n"
                                << logs("TNM") << "----\n";
    if (accessor) accessor->stop();
    accessor = nullptr;
    store = nullptr;
    CoUninitialize();
  }

  // Two agents, pipe agents when `turbo`.
  void writeSettings(bool turbo) {
    thumbtest::writeSystemSettings(std::string("<thumbnail enabled='true' turbo='") +
                                   (turbo ? "true" : "false") +
                                   "'><jit enabled='true'/><background enabled='true' "
                                   "speed='fast' threads='2'/></thumbnail><test executables='" +
                                   makers + "'/>");
  }
  void setMode(const std::string& mode) { std::ofstream(makers + "/mode") << mode; }
  size_t starts() { return count(readFile(makers + "/starts"), "start"); }

  std::string addFile(const std::string& name) {
    const std::string path = folder + "/" + name;
    thumbtest::writeFileAged(path, "data", 10);
    EXPECT_EQ(store->insertDocument(thumbtest::recordXml(path, 2, "local")), S_OK);
    return path;
  }

  bool flagBecomes(const std::string& key, const std::string& flag) {
    return waitFor([&] { return thumbtest::storedProperty(key, "thumbnail-flag") == flag; }, 60s);
  }

  void startMonitor() {
    ASSERT_EQ(accessor.CreateInstance(CLSID_ThumbnailMonitorAccessor, nullptr, CLSCTX_LOCAL_SERVER),
              S_OK);
    ASSERT_EQ(accessor->start(), S_OK);
  }

  ILumoraStorageAccessorPtr store;
  IThumbnailMonitorAccessorPtr accessor;
  std::string makers;
  std::string folder;
};

TEST_F(FailureTest, AMakerSlowerThanTheTimeOutIsRestartedBeforeTheNextRequest) {
  setMode("slow");
  // More slow documents than agents: an agent whose maker timed out serves
  // the next one, so it restarts its maker first.
  std::vector<std::string> keys;
  for (const char* name : {"slow-1.png", "slow-2.png", "slow-3.png"}) keys.push_back(addFile(name));
  startMonitor();
  for (const std::string& key : keys) EXPECT_TRUE(flagBecomes(key, "1")) << key;
  const std::string agents = logs("TAG");
  // Each document timed out once and was handed out once, even where the
  // batch holding it was read while its agent was still at it.
  EXPECT_EQ(count(agents, "processRequest::receivePacket failed. message: Timeout sending packet."),
            3u)
      << agents;
  for (const char* name : {"slow-1.png", "slow-2.png", "slow-3.png"})
    EXPECT_EQ(count(agents, std::string("sending work packet. file=") + folder + "/" + name), 1u)
        << name;
  EXPECT_GE(count(agents, "Restarting the thumbnailer..."), 1u);
  EXPECT_GE(count(agents, "Thumbnailer restarted successfully."), 1u);
  // One maker per agent at the start, then one per restart.
  EXPECT_EQ(starts(), 2u + count(agents, "Thumbnailer restarted successfully."));
}

TEST_F(FailureTest, AnAgentWhoseMakerNeverConnectsIsReplacedAfterTheWait) {
  setMode("silent");
  const std::string key = addFile("waiting.png");
  startMonitor();
  // Both agents give up on their makers and serve nothing.
  ASSERT_TRUE(waitFor([&] { return count(logs("TAG"), "Timeout waiting for connection!") >= 2; },
                      30s))
      << logs("TAG");
  EXPECT_EQ(thumbtest::storedProperty(key, "thumbnail-flag"), "2");
  // A maker that connects again: the replacements serve.
  setMode("ok");
  EXPECT_TRUE(flagBecomes(key, "1"));
  EXPECT_GE(count(logs("TNM"), "Restarted Agent"), 1u) << logs("TNM");
  EXPECT_NE(logs("TNM").find("Timeout waiting for agent(s)."), std::string::npos);
}

// Agents held by makers that do not end: the monitor replaces them after
// its wait, and the new agents, idle on fresh done events, serve at once
// while the old ones are still at their requests.
TEST_F(FailureTest, ReplacementAgentsServeWhileTheAgentsTheyReplaceAreStillHeld) {
  // One-shot agents: stopping one does not reach the maker it waits for.
  writeSettings(false);
  const std::string release = folder + "/release";
  const std::string maker = folder + "/holding-maker";
  std::ofstream(maker) << "#!/bin/sh\necho \"$1\" >> '" << folder
                       << "/held'\ni=0\nwhile [ ! -e '" << release
                       << "' ] && [ $i -lt 550 ]; do sleep 0.2; i=$((i+1)); done\n";
  fs::permissions(maker, fs::perms::owner_all);
  ASSERT_TRUE(thumbtest::registerMaker("zzh", maker));
  const std::vector<std::string> held = {addFile("held-1.zzh"), addFile("held-2.zzh")};
  startMonitor();
  ASSERT_TRUE(waitFor([&] { return count(readFile(folder + "/held"), "held-") == 2; }, 30s))
      << "both agents at a held document";

  const std::string quick = addFile("quick.png");
  ASSERT_EQ(accessor->syncSettings(), S_OK);
  const bool served = flagBecomes(quick, "1");
  std::vector<std::string> heldFlags;
  for (const std::string& key : held)
    heldFlags.push_back(thumbtest::storedProperty(key, "thumbnail-flag"));
  std::ofstream(release) << "go";
  EXPECT_TRUE(served);
  EXPECT_EQ(heldFlags, (std::vector<std::string>{"2", "2"}));
  EXPECT_GE(count(logs("TNM"), "Restarted Agent"), 2u);
  // Once their makers end the old agents still mark their documents.
  for (const std::string& key : held) EXPECT_TRUE(flagBecomes(key, "1")) << key;
}

// A just-in-time request taken as the settings change is not lost: it goes
// back to the front of the queue and is served once they are read. The
// settings server stops answering while the monitor reads its settings,
// so that the request and the next change both come during that reading.
TEST_F(FailureTest, AJustInTimeRequestTakenAsTheSettingsChangeIsServedAfterThem) {
  setMode("ok");
  const std::string wanted = folder + "/wanted.png";
  thumbtest::writeFileAged(wanted, "data", 10);
  ASSERT_EQ(store->insertDocument(thumbtest::recordXml(wanted, 0, "local")), S_OK);
  const std::string id = thumbtest::storedProperty(wanted, "id");
  const std::string destination = getThumbnailPath(id, "local");
  startMonitor();
  ASSERT_TRUE(waitFor([&] {
    LONG on = 0;
    return accessor->get_jitEnabled(&on) == S_OK && on == 1;
  }, 30s));

  // A reference held here keeps the settings server from ending meanwhile.
  IqorPropertiesPtr settings;
  ASSERT_EQ(settings.CreateInstance(CLSID_SystemProperties, nullptr, CLSCTX_ALL), S_OK);
  const pid_t server = thumbtest::ownerPid("com.brevimark.Lumora.thumbTestSettings");
  ASSERT_GT(server, 0);
  const size_t readings = count(logs("TNM"), "loadState called.");
  const size_t interrupted = count(logs("TNM"), "process loop mode event. state reloaded.");
  ASSERT_EQ(kill(server, SIGSTOP), 0);
  const HRESULT first = accessor->syncSettings();
  const bool reading = first == S_OK && waitFor([&] {
    return count(logs("TNM"), "loadState called.") > readings;
  }, 30s);
  const HRESULT queued = reading ? accessor->queueJITRequest(wanted, id, "local") : E_ABORT;
  const HRESULT second = accessor->syncSettings();
  kill(server, SIGCONT);
  ASSERT_EQ(first, S_OK);
  ASSERT_TRUE(reading) << "the monitor reads its settings";
  ASSERT_EQ(queued, S_OK);
  ASSERT_EQ(second, S_OK);

  EXPECT_TRUE(waitFor([&] {
    return fs::exists(destination) && thumbtest::storedProperty(wanted, "thumbnail-flag") == "1";
  }, 60s));
  EXPECT_EQ(count(logs("TNM"), "process loop mode event. state reloaded."), interrupted + 1);
}

}  // namespace
