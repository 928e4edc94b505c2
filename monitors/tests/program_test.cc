// The program qorMonitor: its command line, registration, the rule that it
// serves only while the tray program runs, its priority and its idle end.
#include "monitor_support.h"
#include "platform/com/registration.h"
#include "platform/com/testing/bustest.h"
#include "platform/win/registry.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using bustest::classesValue;
using namespace std::chrono_literals;

constexpr char kBusName[] = "com.brevimark.Lumora.qorMonitor";
const std::string kClsid = "CLSID\\{C9C183FF-D99B-11D7-B444-00D009EF4932}";
const std::string kAppId = "{C9C183C0-D99B-11D7-B444-00D009EF4932}";
const std::string kLibId = "{C9C183C1-D99B-11D7-B444-00D009EF4932}";

std::string program() { return montest::built("monitors/qorMonitor"); }

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

bool registered() { return classesValue(kClsid, nullptr) == "RSSFeed Class"; }

// The nice value and scheduling policy of every thread of a process.
std::vector<std::pair<int, int>> threadPriorities(pid_t pid) {
  std::vector<std::pair<int, int>> out;
  const std::string folder = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(folder.c_str());
  if (!dir) return out;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream stat(folder + "/" + entry->d_name + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> f;
    for (std::string field; fields >> field;) f.push_back(field);
    // After the name: state is field 3; nice 19, policy 41.
    if (f.size() > 38) out.emplace_back(std::stoi(f[19 - 3]), std::stoi(f[41 - 3]));
  }
  closedir(dir);
  return out;
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }
  void TearDown() override {
    CoUninitialize();
    // Whatever a test changed, the session's registration stays.
    ASSERT_EQ(montest::run({program(), "-RegServer"}), 0);
  }
};

TEST_F(ProgramTest, RegistrationInAnySpellingWithOrWithoutTheTray) {
  const std::string activation = com::activationFilePath(program());
  for (bool tray : {false, true}) {
    std::unique_ptr<montest::TrayMutex> held;
    if (tray) held = std::make_unique<montest::TrayMutex>();
    for (const char* spelling : {"-RegServer", "/regserver", "-REGSERVER"}) {
      SCOPED_TRACE(std::string(spelling) + (tray ? " with the tray" : " without the tray"));
      ASSERT_EQ(montest::run({program(), "-UnregServer"}), 0);
      ASSERT_FALSE(registered());
      ASSERT_EQ(montest::run({program(), "-Embedding", spelling}), 0);
      EXPECT_EQ(montest::ownerPid(kBusName), 0);  // it did not serve
      EXPECT_TRUE(registered());
      EXPECT_EQ(classesValue(kClsid + "\\LocalServer32", nullptr), "\"" + program() + "\"");
      EXPECT_EQ(classesValue(kClsid + "\\ProgID", nullptr), "QORMonitor.RSSFeed.1");
      EXPECT_EQ(classesValue(kClsid + "\\VersionIndependentProgID", nullptr), "QORMonitor.RSSFeed");
      EXPECT_EQ(classesValue(kClsid + "\\TypeLib", nullptr), kLibId);
      EXPECT_EQ(classesValue(kClsid, "AppID"), kAppId);
      EXPECT_EQ(classesValue("QORMonitor.RSSFeed\\CurVer", nullptr), "QORMonitor.RSSFeed.1");
      EXPECT_EQ(classesValue("QORMonitor.RSSFeed.1\\CLSID", nullptr),
                "{C9C183FF-D99B-11D7-B444-00D009EF4932}");
      EXPECT_EQ(classesValue("AppID\\" + kAppId, nullptr), "qorMonitor");
      EXPECT_EQ(classesValue("TypeLib\\" + kLibId + "\\1.0", nullptr), "QORMonitor 1.0 Type Library");
      EXPECT_TRUE(exists(activation)) << activation;
    }
    for (const char* spelling : {"-UnregServer", "/UNREGSERVER"}) {
      SCOPED_TRACE(spelling);
      ASSERT_EQ(montest::run({program(), "-RegServer"}), 0);
      ASSERT_EQ(montest::run({program(), spelling}), 0);
      EXPECT_FALSE(registered());
      EXPECT_EQ(classesValue("QORMonitor.RSSFeed", nullptr), "<no key>");
      EXPECT_EQ(classesValue("AppID\\" + kAppId, nullptr), "<no key>");
      EXPECT_FALSE(exists(activation));
    }
  }
}

// The default value of a key below HKEY_LOCAL_MACHINE; "<no key>" when the
// key is missing, "<no value>" when it has none.
std::string machineValue(const std::string& keyPath) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return "<no key>";
  char data[256] = {};
  DWORD size = sizeof data - 1, type = 0;
  const LSTATUS status =
      RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || type != REG_SZ) return "<no value>";
  return std::string(data);
}

TEST_F(ProgramTest, TheServicesEntryComesAndGoesWithTheRegistration) {
  const std::string services = "Software\\QOR\\Lumora\\Services";
  const std::string feeds = services + "\\" + guidToString(CLSID_FeedsService);
  // Another service's entry beside it stays whatever qorMonitor does.
  const std::string other = services + "\\{00000000-1111-2222-3333-444444444444}";
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, other.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>("Other"), 6);
  RegCloseKey(key);

  ASSERT_EQ(montest::run({program(), "-UnregServer"}), 0);
  EXPECT_EQ(machineValue(feeds), "<no key>");
  ASSERT_EQ(montest::run({program(), "-RegServer"}), 0);
  EXPECT_EQ(machineValue(feeds), "Brevimark Lumora Feeds Service");
  // A second registration leaves one entry as it was.
  ASSERT_EQ(montest::run({program(), "/regserver"}), 0);
  EXPECT_EQ(machineValue(feeds), "Brevimark Lumora Feeds Service");

  // Unregistration removes the service's key whole, sub-keys included, and
  // never the keys above it.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (feeds + "\\More").c_str(), 0, nullptr,
                            REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  ASSERT_EQ(montest::run({program(), "-UnregServer"}), 0);
  EXPECT_EQ(machineValue(feeds + "\\More"), "<no key>");
  EXPECT_EQ(machineValue(feeds), "<no key>");
  EXPECT_EQ(machineValue(other), "Other");
  for (const char* kept : {"Software", "Software\\QOR", "Software\\QOR\\Lumora",
                           "Software\\QOR\\Lumora\\Services"})
    EXPECT_NE(machineValue(kept), "<no key>") << kept;
  // With only qorMonitor's entry there, the emptied Services key stays too.
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, other.c_str());
  ASSERT_EQ(montest::run({program(), "-RegServer"}), 0);
  ASSERT_EQ(montest::run({program(), "-UnregServer"}), 0);
  EXPECT_NE(machineValue(services), "<no key>");
}

TEST_F(ProgramTest, OnlyTheFirstSwitchActs) {
  ASSERT_EQ(montest::run({program(), "-UnregServer", "-RegServer"}), 0);
  EXPECT_FALSE(registered());
  ASSERT_EQ(montest::run({program(), "/RegServer", "/UnregServer"}), 0);
  EXPECT_TRUE(registered());
}

TEST_F(ProgramTest, WithoutTheTrayItServesNothing) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(montest::run({program()}), 0);
  EXPECT_EQ(montest::run({program(), "-Embedding"}), 0);
  // It ends at once: nothing waits for an idle end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(montest::ownerPid(kBusName), 0);
  // Started by the bus for a call, it fails the call as it ends, rather
  // than leave the caller to the bus's start time-out (25 s).
  IFeedPtr feed;
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(FAILED(feed.CreateInstance(CLSID_RSSFeed, nullptr, CLSCTX_LOCAL_SERVER)));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 20s);
  EXPECT_EQ(montest::ownerPid(kBusName), 0);
}

TEST_F(ProgramTest, ServesWhileTheTrayRunsAndEndsAfterTheLastRelease) {
  montest::TrayMutex tray;
  IFeedPtr feed;
  ASSERT_EQ(feed.CreateInstance(CLSID_RSSFeed, nullptr, CLSCTX_LOCAL_SERVER), S_OK);
  const pid_t server = montest::ownerPid(kBusName);
  ASSERT_GT(server, 0);

  // Its marks exist while it runs.
  HANDLE running = OpenEventW(EVENT_ALL_ACCESS, FALSE, "Global\\QOR_Lumora_Running");
  EXPECT_NE(running, nullptr);
  if (running) CloseHandle(running);
  HANDLE family = OpenEventW(EVENT_ALL_ACCESS, FALSE, "Global\\QOR_Lumora feeds shutdown event");
  EXPECT_NE(family, nullptr);
  if (family) CloseHandle(family);

  // The threads that serve calls keep the priority the program found.
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, 0);
  const auto priorities = threadPriorities(server);
  ASSERT_FALSE(priorities.empty());
  for (const auto& [threadNice, policy] : priorities) {
    EXPECT_EQ(threadNice, nice);
    EXPECT_NE(policy, SCHED_IDLE);
  }

  BSTR html;
  EXPECT_EQ(feed->item2html("<item><title>x</title></item>", &html), S_OK);
  // A second object keeps it alive after the first goes.
  IFeedPtr second;
  ASSERT_EQ(second.CreateInstance(CLSID_RSSFeed, nullptr, CLSCTX_LOCAL_SERVER), S_OK);
  EXPECT_EQ(montest::ownerPid(kBusName), server);
  feed = nullptr;
  EXPECT_FALSE(montest::processEnds(server, 3000));
  EXPECT_EQ(second->item2html("<item/>", &html), S_OK);

  second = nullptr;
  // One quiet second, then the one-second pause: never sooner.
  EXPECT_FALSE(montest::processEnds(server, 1000));
  EXPECT_TRUE(montest::processEnds(server, 20000));
  EXPECT_EQ(montest::ownerPid(kBusName), 0);
  EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, "Global\\QOR_Lumora_Running"), nullptr);
}

// The stores belong to the store factories of the running monitors: other
// programs make none (a second one would write over the shared one's
// file).
TEST_F(ProgramTest, OtherProgramsMakeNoStore) {
  montest::TrayMutex tray;
  for (const CLSID* clsid : {&CLSID_BasicFeedsStore, &CLSID_BasicMailStore, &CLSID_BasicPimStore,
                             &CLSID_JetFeedsStore, &CLSID_JetMailStore, &CLSID_JetPimStore}) {
    SCOPED_TRACE(guidToString(*clsid));
    IDispatch* store = nullptr;
    EXPECT_EQ(CoCreateInstance(*clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch,
                               reinterpret_cast<void**>(&store)),
              E_ACCESSDENIED);
    EXPECT_EQ(store, nullptr);
  }
  // It serves the other classes as before.
  IFeedPtr feed;
  ASSERT_EQ(feed.CreateInstance(CLSID_RSSFeed, nullptr, CLSCTX_LOCAL_SERVER), S_OK);
  const pid_t server = montest::ownerPid(kBusName);
  ASSERT_GT(server, 0);
  feed = nullptr;
  EXPECT_TRUE(montest::processEnds(server, 20000));
}

}  // namespace
