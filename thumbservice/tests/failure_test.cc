// The monitor and its pipe agents when the persistent maker fails: one that
// answers slower than the agents' time-out, and one that never connects.
// qorTMonitor runs with shortened time-outs (agents 3 s, dispatch wait 6 s)
// and a stand-in maker (thumbStandInMaker) in place of the real one.
#include "platform/com/testing/bustest.h"
#include "runtime/document.h"
#include "runtime/logger.h"
#include "thumb_test_support.h"
#include "thumbservice/qortmonitor.h"

#include <gtest/gtest.h>

#include "indexsvc/qorlumorasvc.h"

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
    ASSERT_TRUE(bustest::setActivationEnvironment("LUMORA_THUMBNAIL_TIMEOUTS", "3000,6000"));
  }

  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    makers = thumbtest::stateFolder() + "/makers/" + name;
    fs::create_directories(makers);
    fs::create_symlink(thumbtest::built("thumbservice/thumbStandInMaker"), makers + "/qorThumbnail");
    folder = thumbtest::stateFolder() + "/files/" + name;
    fs::create_directories(folder);
    fs::create_directories(getDefaultLogDirectory());
    std::ofstream(thumbtest::stateFolder() + "/system.xml")
        << "<properties><stores>"
           "<storage class='documents' type='hashtable' name='docs.stg' selected='false'/>"
           "<storage class='documents' type='jet' name='docs.qzstore' selected='true' "
           "provider='Microsoft.Jet.OLEDB.4.0;'/>"
           "</stores><thumbnail enabled='true' turbo='true'><jit enabled='true'/>"
           "<background enabled='true' speed='fast' threads='2'/></thumbnail>"
           "<test executables='"
        << makers << "'/></properties>";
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

}  // namespace
