// The feeds road end to end over the session bus: FeedsService in a real
// qorMonitor (with the tray program's mutex held), the settings servers,
// feeds served from 127.0.0.1, stubs in the user's feeds folder and their
// records read back through FeedsStoreAccessor. Turbo makes a minute of
// interval 60 ms.
#include "monitor_support.h"
#include "runtime/logger.h"
#include "runtime/testing/httpserver.h"
#include "settings/qorproperties.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;
using httptest::HttpAnswer;
using httptest::HttpRequest;
using httptest::HttpServer;

namespace {

constexpr const char kBusName[] = "com.brevimark.Lumora.qorMonitor";

bool waitFor(const std::function<bool()>& condition, int seconds = 30) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

std::string rss(const std::string& title, const std::vector<std::string>& items) {
  std::string text = "<?xml version='1.0'?><rss version='2.0'><channel><title>" + title +
                     "</title><link>http://example.org/</link>";
  for (const std::string& item : items) text += item;
  return text + "</channel></rss>";
}

std::string item(const std::string& id, const std::string& title, const std::string& date) {
  return "<item><title>" + title + "</title><link>http://example.org/" + id +
         "</link><guid>http://example.org/" + id + "</guid><pubDate>" + date +
         "</pubDate><description>About " + title + "</description></item>";
}

// The stubs of the feeds folder by path.
std::map<std::string, std::string> stubs(const std::string& folder) {
  std::map<std::string, std::string> found;
  if (!fs::exists(folder)) return found;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.path().extension() == ".qzitem") found[entry.path()] = montest::readFile(entry.path());
  return found;
}

class FeedServer {
 public:
  FeedServer()
      : server_([this](const HttpRequest& request) {
          std::lock_guard<std::mutex> hold(lock_);
          HttpAnswer answer;
          const auto found = feeds_.find(request.path);
          if (found == feeds_.end()) {
            answer.status = 404;
            answer.reason = "Not Found";
            return answer;
          }
          answer.body = found->second;
          return answer;
        }) {}
  void set(const std::string& path, const std::string& body) {
    std::lock_guard<std::mutex> hold(lock_);
    feeds_[path] = body;
  }
  std::string url(const std::string& path) const { return server_.url(path); }
  size_t requestCount() const { return server_.requests().size(); }

 private:
  std::mutex lock_;
  std::map<std::string, std::string> feeds_;
  HttpServer server_;
};

class FeedsServiceTest : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() { tray_ = new montest::TrayMutex; }
  static void TearDownTestSuite() { delete tray_; }

  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    ASSERT_NO_FATAL_FAILURE(
        montest::useSettingsServers(montest::systemSettings(GetParam(), "<feeds rescan-catalog='false'/>")));
    folder_ = montest::feedsFolder();
    fs::remove_all(folder_);
    fs::remove_all(folder_ + ".system");
  }
  void TearDown() override {
    if (service_) service_->stop();
    service_ = nullptr;
    // The next test begins with a new process and a new store.
    const pid_t pid = montest::ownerPid(kBusName);
    if (pid > 0) {
      EXPECT_TRUE(montest::processEnds(pid, 30000));
    }
    CoUninitialize();
  }

  void setUserSettings(const std::string& feedsAttributes, const std::string& feeds) {
    IqorPropertiesPtr user;
    ASSERT_EQ(user.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL), S_OK);
    ASSERT_EQ(user->setXPath("/", _variant_t("<properties><feeds " + feedsAttributes +
                                             "><feeds-list>" + feeds +
                                             "</feeds-list></feeds></properties>")),
              S_OK);
  }
  void startService() {
    ASSERT_EQ(service_.CreateInstance(CLSID_FeedsService, nullptr, CLSCTX_ALL), S_OK);
    ASSERT_EQ(service_->start(), S_OK);
  }
  std::string record(const std::string& stub) {
    IFeedsStoreAccessorPtr accessor;
    EXPECT_EQ(accessor.CreateInstance(CLSID_FeedsStoreAccessor, nullptr, CLSCTX_ALL), S_OK);
    if (!accessor) return {};
    BSTR xml;
    EXPECT_EQ(accessor->get(stub, &xml), S_OK);
    return xml;
  }

  static montest::TrayMutex* tray_;
  FeedServer server_;
  std::string folder_;
  ILumoraControlPtr service_;
};

montest::TrayMutex* FeedsServiceTest::tray_ = nullptr;

TEST_P(FeedsServiceTest, CyclesStubChangeAndDelete) {
  server_.set("/a.xml", rss("A", {item("a1", "Alpha one", "Mon, 01 Mar 2004 13:05:00 GMT"),
                                  item("a2", "Alpha two", "Tue, 02 Mar 2004 08:00:00 GMT")}));
  server_.set("/b.xml", rss("B", {item("b1", "Beta one", "Wed, 03 Mar 2004 10:00:00 GMT")}));
  setUserSettings("check-interval='1' turbo='true'",
                  "<feed url='" + server_.url("/a.xml") + "' enabled='true'/><feed url='" +
                      server_.url("/b.xml") + "' enabled='true'/>");
  ASSERT_NO_FATAL_FAILURE(startService());
  // The item dates (13:05 GMT is 08:05 in New York, taken as local time and
  // back to UTC) as both times, looked at before any read changes the
  // access time. They follow the file's writing: wait for them.
  const std::multiset<time_t> dates = {1078146300, 1078214400, 1078308000};
  std::multiset<time_t> times;
  EXPECT_TRUE(waitFor([&] {
    times.clear();
    if (!fs::exists(folder_)) return false;
    for (const auto& entry : fs::recursive_directory_iterator(folder_)) {
      struct stat info {};
      if (entry.path().extension() != ".qzitem" || stat(entry.path().c_str(), &info) != 0)
        continue;
      times.insert(info.st_mtime);
      if (info.st_atime != info.st_mtime) times.insert(-1);
    }
    return times == dates;
  })) << times.size();
  ASSERT_EQ(stubs(folder_).size(), 3u);

  for (const auto& [path, text] : stubs(folder_)) {
    // <feeds folder>/<two digits>/<local id>.qzitem
    const fs::path stub(path);
    const std::string localId = stub.stem();
    EXPECT_EQ(stub.parent_path().filename().string(),
              (localId.size() < 2 ? "0" : "") + localId.substr(localId.size() < 2 ? 0 : localId.size() - 2));
    EXPECT_NE(text.find("<item>"), std::string::npos) << text;
    // Reading the stub above changed its access time; look at it once the
    // record is there.
    const std::string xml = record(path);
    EXPECT_NE(xml.find("item-version"), std::string::npos) << xml;
    EXPECT_NE(xml.find("item-birthdate"), std::string::npos) << xml;
    EXPECT_NE(xml.find(server_.url("/")), std::string::npos) << xml;
  }

  // A new title: the same stub is written again.
  std::string alphaOne;
  for (const auto& [path, text] : stubs(folder_))
    if (text.find("Alpha one") != std::string::npos) alphaOne = path;
  ASSERT_FALSE(alphaOne.empty());
  server_.set("/a.xml", rss("A", {item("a1", "Alpha renamed", "Mon, 01 Mar 2004 13:05:00 GMT"),
                                  item("a2", "Alpha two", "Tue, 02 Mar 2004 08:00:00 GMT")}));
  EXPECT_TRUE(waitFor([&] {
    return montest::readFile(alphaOne).find("Alpha renamed") != std::string::npos;
  }));
  EXPECT_EQ(stubs(folder_).size(), 3u);
  // Rewritten whole: no temporary file stays beside the stubs.
  for (const auto& entry : fs::recursive_directory_iterator(folder_))
    if (entry.is_regular_file()) EXPECT_EQ(entry.path().extension(), ".qzitem") << entry.path();

  // Feed B disabled: its stub goes at the next cycle.
  setUserSettings("check-interval='1' turbo='true'",
                  "<feed url='" + server_.url("/a.xml") + "' enabled='true'/><feed url='" +
                      server_.url("/b.xml") + "' enabled='false'/>");
  EXPECT_TRUE(waitFor([&] { return stubs(folder_).size() == 2; }));
  for (const auto& [path, text] : stubs(folder_)) EXPECT_EQ(text.find("Beta"), std::string::npos);
}

// A stub that cannot be written (a folder holds its path) leaves no record:
// the other item is stubbed, and the next cycle finds the item new again
// and stubs it under a new local id.
TEST_P(FeedsServiceTest, AStubThatCannotBeWrittenLeavesNoRecord) {
  server_.set("/a.xml", rss("A", {item("a1", "Alpha one", "Mon, 01 Mar 2004 13:05:00 GMT"),
                                  item("a2", "Alpha two", "Tue, 02 Mar 2004 08:00:00 GMT")}));
  // The newest item comes first and gets the first local id.
  const std::string blocked = folder_ + "/01/1.qzitem";
  fs::create_directories(blocked);
  setUserSettings("check-interval='1' turbo='true'",
                  "<feed url='" + server_.url("/a.xml") + "' enabled='true'/>");
  ASSERT_NO_FATAL_FAILURE(startService());
  auto written = [&] {
    std::map<std::string, std::string> files = stubs(folder_);
    files.erase(blocked);
    return files;
  };
  EXPECT_TRUE(waitFor([&] { return written().size() == 2; })) << written().size();
  EXPECT_TRUE(fs::is_directory(blocked));
  EXPECT_EQ(record(blocked), "");
  for (const auto& [path, text] : written())
    EXPECT_NE(record(path).find("item-version"), std::string::npos) << path;
}

// A changed item whose stub cannot be written again (a folder holds its
// path) keeps its record: no stub is left without one, and none comes under
// a new local id. Once the path is free the stub is written there.
TEST_P(FeedsServiceTest, AStubThatCannotBeRewrittenKeepsItsRecord) {
  server_.set("/a.xml", rss("A", {item("a1", "Alpha one", "Mon, 01 Mar 2004 13:05:00 GMT")}));
  setUserSettings("check-interval='1' turbo='true'",
                  "<feed url='" + server_.url("/a.xml") + "' enabled='true'/>");
  ASSERT_NO_FATAL_FAILURE(startService());
  ASSERT_TRUE(waitFor([&] { return stubs(folder_).size() == 1; }));
  const std::string stub = stubs(folder_).begin()->first;
  ASSERT_TRUE(fs::remove(stub));
  ASSERT_TRUE(fs::create_directories(stub + "/blocked"));
  auto others = [&] {
    std::set<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder_))
      if (entry.is_regular_file()) found.insert(entry.path());
    return found;
  };
  server_.set("/a.xml", rss("A", {item("a1", "Alpha renamed", "Mon, 01 Mar 2004 13:05:00 GMT")}));
  const size_t fetched = server_.requestCount();
  ASSERT_TRUE(waitFor([&] { return server_.requestCount() >= fetched + 3; }));
  // A rewrite may be under way when the third fetch is seen: its temporary
  // file is there until the rename fails. Every attempt names its own, so
  // one left behind would keep this from ever holding.
  EXPECT_TRUE(waitFor([&] { return others().empty(); })) << others().size();
  EXPECT_NE(record(stub).find("item-version"), std::string::npos);
  fs::remove_all(stub);
  EXPECT_TRUE(waitFor([&] {
    return fs::is_regular_file(stub) && montest::readFile(stub).find("Alpha renamed") != std::string::npos;
  }));
  EXPECT_EQ(others(), std::set<std::string>{stub});
}

// An unchecked feed's stub that cannot be deleted (a folder stands at its
// path) keeps its record, so that a later cycle still finds it and deletes
// it.
TEST_P(FeedsServiceTest, AStubThatCannotBeDeletedKeepsItsRecord) {
  server_.set("/a.xml", rss("A", {item("a1", "Alpha one", "Mon, 01 Mar 2004 13:05:00 GMT")}));
  server_.set("/b.xml", rss("B", {item("b1", "Beta one", "Wed, 03 Mar 2004 10:00:00 GMT")}));
  auto feeds = [&](const char* aEnabled) {
    return "<feed url='" + server_.url("/a.xml") + "' enabled='" + aEnabled + "'/><feed url='" +
           server_.url("/b.xml") + "' enabled='true'/>";
  };
  setUserSettings("check-interval='1' turbo='true'", feeds("true"));
  ASSERT_NO_FATAL_FAILURE(startService());
  ASSERT_TRUE(waitFor([&] { return stubs(folder_).size() == 2; }));
  std::string alpha;
  for (const auto& [path, text] : stubs(folder_))
    if (text.find("Alpha one") != std::string::npos) alpha = path;
  ASSERT_FALSE(alpha.empty());
  ASSERT_TRUE(fs::remove(alpha));
  ASSERT_TRUE(fs::create_directories(alpha + "/held"));

  setUserSettings("check-interval='1' turbo='true'", feeds("false"));
  const size_t fetched = server_.requestCount();
  ASSERT_TRUE(waitFor([&] { return server_.requestCount() >= fetched + 3; }));
  EXPECT_TRUE(fs::is_directory(alpha));
  EXPECT_NE(record(alpha).find("item-version"), std::string::npos);

  fs::remove_all(alpha);
  std::ofstream(alpha).put('x');
  EXPECT_TRUE(waitFor([&] { return !fs::exists(alpha) && record(alpha).empty(); }));
  EXPECT_EQ(stubs(folder_).size(), 1u);
}

std::string feedsStatus();

// A feed of more new items than one cycle takes (1000): the newest are
// stubbed, the others in the next cycle.
TEST_P(FeedsServiceTest, ACycleTakesAtMostAThousandNewItemsOfAFeed) {
  constexpr int kItems = 1050;
  std::vector<std::string> items;
  for (int i = kItems - 1; i >= 0; --i) {
    // A second apart, the higher numbers the newer.
    char date[64];
    std::snprintf(date, sizeof date, "Mon, 01 Mar 2004 %02d:%02d:%02d GMT", 10 + i / 3600,
                  i / 60 % 60, i % 60);
    items.push_back(item("n" + std::to_string(i), "Number " + std::to_string(i) + ".", date));
  }
  server_.set("/a.xml", rss("A", items));
  setUserSettings("check-interval='600'", "<feed url='" + server_.url("/a.xml") + "' enabled='true'/>");
  ASSERT_NO_FATAL_FAILURE(startService());
  auto written = [&] {
    std::set<int> numbers;
    for (const auto& [path, text] : stubs(folder_)) {
      const size_t at = text.find("Number ");
      if (at != std::string::npos) numbers.insert(std::stoi(text.substr(at + 7)));
    }
    return numbers;
  };
  ASSERT_TRUE(waitFor([&] { return feedsStatus() == "Waiting" && !written().empty(); }, 60));
  std::set<int> newest;
  for (int i = kItems - 1000; i < kItems; ++i) newest.insert(i);
  EXPECT_EQ(written(), newest);

  IFeedsMonitorPtr monitor = service_;
  ASSERT_EQ(monitor->wakeup(), S_OK);
  EXPECT_TRUE(waitFor([&] { return written().size() == size_t(kItems); }, 60)) << written().size();
}

// A feed whose server refuses the connection is skipped; the other one is
// still stubbed.
TEST_P(FeedsServiceTest, ARefusedFeedIsSkipped) {
  server_.set("/a.xml", rss("A", {item("a1", "Alpha one", "Mon, 01 Mar 2004 13:05:00 GMT")}));
  std::string refused;
  {
    HttpServer gone([](const HttpRequest&) { return HttpAnswer{}; });
    refused = gone.url("/dead.xml");
  }
  setUserSettings("check-interval='1' turbo='true'",
                  "<feed url='" + refused + "' enabled='true'/><feed url='" +
                      server_.url("/a.xml") + "'/>");
  ASSERT_NO_FATAL_FAILURE(startService());
  EXPECT_TRUE(waitFor([&] { return stubs(folder_).size() == 1; }));
}

// A feed without "enabled" is read, and its stubs stay from cycle to cycle
// (a rewrite would give the file a new inode).
TEST_P(FeedsServiceTest, AFeedWithoutEnabledKeepsItsStubs) {
  server_.set("/a.xml", rss("A", {item("a1", "Alpha one", "Mon, 01 Mar 2004 13:05:00 GMT")}));
  server_.set("/b.xml", rss("B", {item("b1", "Beta one", "Wed, 03 Mar 2004 10:00:00 GMT")}));
  // The service runs while some feed says "true".
  setUserSettings("check-interval='1' turbo='true'",
                  "<feed url='" + server_.url("/a.xml") + "'/><feed url='" +
                      server_.url("/b.xml") + "' enabled='true'/>");
  ASSERT_NO_FATAL_FAILURE(startService());
  std::string stub;
  ASSERT_TRUE(waitFor([&] {
    for (const auto& [path, text] : stubs(folder_))
      if (text.find("Alpha one") != std::string::npos) stub = path;
    return !stub.empty();
  }));
  struct stat before {};
  ASSERT_EQ(stat(stub.c_str(), &before), 0);
  const size_t fetched = server_.requestCount();
  ASSERT_TRUE(waitFor([&] { return server_.requestCount() >= fetched + 5; }));
  struct stat after {};
  ASSERT_EQ(stat(stub.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

// With turbo expiration an "expire-interval" of 0 expires an item a second
// after its stub was written: the stub goes, the record stays marked, and
// no new stub comes while the version stays.
TEST_P(FeedsServiceTest, ExpiredItemsLoseTheirStubs) {
  server_.set("/a.xml", rss("A", {item("a1", "Alpha one", "Mon, 01 Mar 2004 13:05:00 GMT")}));
  setUserSettings("check-interval='1' turbo='true' turbo-expiration='true'",
                  "<feed url='" + server_.url("/a.xml") +
                      "' enabled='true' expire='true' expire-interval='0'/>");
  ASSERT_NO_FATAL_FAILURE(startService());
  std::string stub;
  ASSERT_TRUE(waitFor([&] {
    if (fs::exists(folder_))
      for (const auto& entry : fs::recursive_directory_iterator(folder_))
        if (entry.path().extension() == ".qzitem") stub = entry.path();
    return !stub.empty();
  }));
  ASSERT_TRUE(waitFor([&] { return !fs::exists(stub); }));
  // The stub goes first, then the record is marked.
  EXPECT_TRUE(waitFor([&] { return record(stub).find("item-expired") != std::string::npos; }))
      << record(stub);
  const size_t fetched = server_.requestCount();
  ASSERT_TRUE(waitFor([&] { return server_.requestCount() >= fetched + 5; }));
  EXPECT_TRUE(stubs(folder_).empty());
}

INSTANTIATE_TEST_SUITE_P(Stores, FeedsServiceTest, ::testing::Values("xml", "jet"));

// ---------------------------------------------------------------- the control calls

class ServiceControlTest : public FeedsServiceTest {};

TEST_P(ServiceControlTest, PauseStopAndTheErrorGuard) {
  server_.set("/a.xml", rss("A", {item("a1", "Alpha one", "Mon, 01 Mar 2004 13:05:00 GMT")}));
  const std::string feeds = "<feed url='" + server_.url("/a.xml") + "' enabled='true'/>";
  setUserSettings("check-interval='1' turbo='true' paused='True'", feeds);
  ASSERT_EQ(service_.CreateInstance(CLSID_FeedsService, nullptr, CLSCTX_ALL), S_OK);
  IFeedsMonitorPtr monitor = service_;
  ASSERT_NE(monitor, nullptr);
  VARIANT_BOOL value = VARIANT_FALSE;
  ASSERT_EQ(monitor->get_interrupted(&value), S_OK);
  EXPECT_EQ(value, VARIANT_TRUE);
  ASSERT_EQ(service_->get_paused(&value), S_OK);
  EXPECT_EQ(value, VARIANT_FALSE);  // "True" is not "true"
  EXPECT_EQ(monitor->wakeup(), S_OK);

  ASSERT_EQ(service_->start(), S_OK);
  ASSERT_TRUE(waitFor([&] { return stubs(folder_).size() == 1; }));
  ASSERT_EQ(monitor->get_interrupted(&value), S_OK);
  EXPECT_EQ(value, VARIANT_FALSE);

  // A second client sees the same monitor and the same pause.
  ILumoraControlPtr other;
  ASSERT_EQ(other.CreateInstance(CLSID_FeedsService, nullptr, CLSCTX_ALL), S_OK);
  ASSERT_EQ(other->pause(VARIANT_TRUE), S_OK);
  ASSERT_EQ(service_->get_paused(&value), S_OK);
  EXPECT_EQ(value, VARIANT_TRUE);
  ASSERT_EQ(monitor->get_interrupted(&value), S_OK);
  EXPECT_EQ(value, VARIANT_TRUE);
  ASSERT_EQ(other->pause(VARIANT_FALSE), S_OK);
  ASSERT_EQ(monitor->get_interrupted(&value), S_OK);
  EXPECT_EQ(value, VARIANT_FALSE);

  // A check interval that is no number: the error guard ends the thread;
  // the next start runs a new monitor.
  setUserSettings("check-interval='abc' turbo='true'", feeds);
  ASSERT_EQ(service_->updateFromSettings(), S_OK);
  EXPECT_TRUE(waitFor([&] {
    VARIANT_BOOL interrupted = VARIANT_FALSE;
    return monitor->get_interrupted(&interrupted) == S_OK && interrupted == VARIANT_TRUE;
  }));
  setUserSettings("check-interval='1' turbo='true'", feeds);
  ASSERT_EQ(service_->start(), S_OK);
  EXPECT_TRUE(waitFor([&] {
    VARIANT_BOOL interrupted = VARIANT_TRUE;
    return monitor->get_interrupted(&interrupted) == S_OK && interrupted == VARIANT_FALSE;
  }));

  // Disabled: start stops the monitor. Released objects and no monitor:
  // the process ends by itself.
  setUserSettings("check-interval='1' turbo='true'",
                  "<feed url='" + server_.url("/a.xml") + "' enabled='false'/>");
  ASSERT_EQ(service_->start(), S_OK);
  ASSERT_EQ(monitor->get_interrupted(&value), S_OK);
  EXPECT_EQ(value, VARIANT_TRUE);
  const pid_t pid = montest::ownerPid(kBusName);
  ASSERT_GT(pid, 0);
  monitor = nullptr;
  other = nullptr;
  service_ = nullptr;
  EXPECT_TRUE(montest::processEnds(pid, 30000));
}

constexpr const char kBeacon[] = "Global\\QOR_Lumora feeds monitor running beacon";

// Whether a monitor thread holds the running beacon (the named mutex exists
// while a thread has it open).
bool beaconExists() {
  HANDLE beacon = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, kBeacon);
  if (!beacon) return false;
  CloseHandle(beacon);
  return true;
}

std::string feedsStatus() {
  IPropertiesPtr user;
  if (FAILED(user.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL))) return {};
  BSTR value;
  if (FAILED(user->getAttributeByPath("feeds", "status", &value))) return {};
  return value;
}

// A fetch that never gets its answer is ended by stop: the thread ends far
// sooner than the fetch's 30-second receive limit.
TEST_P(ServiceControlTest, StopEndsAStalledFetch) {
  HttpServer stalled([](const HttpRequest&) {
    HttpAnswer answer;
    answer.never = true;
    return answer;
  });
  setUserSettings("check-interval='1' turbo='true'",
                  "<feed url='" + stalled.url("/stall.xml") + "' enabled='true'/>");
  ASSERT_NO_FATAL_FAILURE(startService());
  ASSERT_TRUE(waitFor([&] { return !stalled.requests().empty(); }));
  ASSERT_TRUE(beaconExists());
  const pid_t pid = montest::ownerPid(kBusName);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(service_->stop(), S_OK);
  IFeedsMonitorPtr monitor = service_;
  VARIANT_BOOL interrupted = VARIANT_FALSE;
  ASSERT_EQ(monitor->get_interrupted(&interrupted), S_OK);
  EXPECT_EQ(interrupted, VARIANT_TRUE);
  EXPECT_TRUE(waitFor([] { return !beaconExists(); }, 10));
  monitor = nullptr;
  service_ = nullptr;
  EXPECT_TRUE(montest::processEnds(pid, 15000));
}

// stop never waits for the thread, and the process lives until the thread
// has ended. The thread is held in its cycle by the store factory's mutex,
// which the test owns until it lets go.
TEST_P(ServiceControlTest, StopReturnsBeforeTheThreadEnds) {
  server_.set("/a.xml", rss("A", {item("a1", "Alpha one", "Mon, 01 Mar 2004 13:05:00 GMT")}));
  HANDLE factoryMutex = CreateMutexW(nullptr, TRUE, "Local\\hell bug mutex");
  ASSERT_NE(factoryMutex, nullptr);
  setUserSettings("check-interval='1' turbo='true'",
                  "<feed url='" + server_.url("/a.xml") + "' enabled='true'/>");
  ASSERT_NO_FATAL_FAILURE(startService());
  // The first cycle has begun and waits for the factory.
  ASSERT_TRUE(waitFor([] { return feedsStatus() == "Scanning"; }));
  const pid_t pid = montest::ownerPid(kBusName);
  ASSERT_GT(pid, 0);

  std::promise<HRESULT> stopped;
  std::thread caller([&] {
    ILumoraControlPtr other;
    HRESULT hr = other.CreateInstance(CLSID_FeedsService, nullptr, CLSCTX_ALL);
    if (SUCCEEDED(hr)) hr = other->stop();
    stopped.set_value(hr);
  });
  std::future<HRESULT> result = stopped.get_future();
  const bool returned = result.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "stop waits for the thread";
  if (returned) {
    EXPECT_EQ(result.get(), S_OK);
  }
  // The thread cannot end while the test holds the mutex.
  EXPECT_TRUE(beaconExists());
  service_ = nullptr;
  EXPECT_FALSE(montest::processEnds(pid, 3000));
  EXPECT_TRUE(beaconExists());

  ReleaseMutex(factoryMutex);
  CloseHandle(factoryMutex);
  caller.join();
  EXPECT_TRUE(waitFor([] { return !beaconExists(); }));
  EXPECT_TRUE(montest::processEnds(pid, 30000));
  // Its fetches were stopped: nothing of the feed was stubbed.
  EXPECT_TRUE(stubs(folder_).empty());
}

// A qorMonitor killed while its cycles run keeps what its finished cycles
// did: after a new start the stubs are the same files with the same items.
// Had the records been lost, the items would be new again and take the
// local ids (so the stubs) from the first one on.
TEST_P(ServiceControlTest, AKilledServerLosesAtMostTheCycleItWasIn) {
  server_.set("/a.xml", rss("A", {item("a1", "Alpha one", "Mon, 01 Mar 2004 13:05:00 GMT"),
                                  item("a2", "Alpha two", "Tue, 02 Mar 2004 08:00:00 GMT")}));
  setUserSettings("check-interval='1' turbo='true'",
                  "<feed url='" + server_.url("/a.xml") + "' enabled='true'/>");
  ASSERT_NO_FATAL_FAILURE(startService());
  // A reader holds the store open across the cycles, as the viewer does:
  // no cycle's end stops the store and writes its file that way.
  IFeedsStoreAccessorPtr reader;
  ASSERT_EQ(reader.CreateInstance(CLSID_FeedsStoreAccessor, nullptr, CLSCTX_ALL), S_OK);
  ASSERT_TRUE(waitFor([&] { return stubs(folder_).size() == 2; }));
  // A second cycle that changes something: a1 leaves the feed (its stub
  // and record stay), a3 comes.
  server_.set("/a.xml", rss("A", {item("a2", "Alpha two", "Tue, 02 Mar 2004 08:00:00 GMT"),
                                  item("a3", "Alpha three", "Wed, 03 Mar 2004 08:00:00 GMT")}));
  ASSERT_TRUE(waitFor([&] { return stubs(folder_).size() == 3; }));
  // The cycle that wrote it has ended once a later one has fetched.
  const size_t fetched = server_.requestCount();
  ASSERT_TRUE(waitFor([&] { return server_.requestCount() >= fetched + 2; }));
  const std::map<std::string, std::string> before = stubs(folder_);

  const pid_t pid = montest::ownerPid(kBusName);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_TRUE(montest::processEnds(pid, 30000));
  reader = nullptr;
  service_ = nullptr;

  ASSERT_NO_FATAL_FAILURE(startService());
  ASSERT_NE(montest::ownerPid(kBusName), pid);
  const size_t again = server_.requestCount();
  ASSERT_TRUE(waitFor([&] { return server_.requestCount() >= again + 3; }));
  EXPECT_EQ(stubs(folder_), before);
  for (const auto& [path, text] : before)
    EXPECT_NE(record(path).find("item-version"), std::string::npos) << path;
}

// A terminating signal (the session's end) ends the program only after its
// monitor has ended in order, its fetch in flight stopped, rather than
// under a thread that still runs.
TEST_P(ServiceControlTest, ATerminatingSignalEndsTheMonitorFirst) {
  const std::string repository = fs::path(folder_).parent_path().string() + "/repository-term";
  fs::remove_all(repository);
  // The monitor logs into the repository's folder, or the default one
  // when it does not know the repository; logs are written while their
  // folder exists.
  fs::create_directories(repository + "/Debug");
  fs::create_directories(getDefaultLogDirectory());
  ASSERT_NO_FATAL_FAILURE(montest::useSettingsServers(montest::systemSettings(
      GetParam(), "<feeds rescan-catalog='false'/><repository><user location='" + repository +
                      "'/></repository>")));
  HttpServer stalled([](const HttpRequest&) {
    HttpAnswer answer;
    answer.never = true;
    return answer;
  });
  setUserSettings("check-interval='1' turbo='true'",
                  "<feed url='" + stalled.url("/stall.xml") + "' enabled='true'/>");
  ASSERT_NO_FATAL_FAILURE(startService());
  ASSERT_TRUE(waitFor([&] { return !stalled.requests().empty(); }));
  const pid_t pid = montest::ownerPid(kBusName);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_TRUE(montest::processEnds(pid, 30000));
  service_ = nullptr;
  std::string log;
  for (const std::string& folder : {repository + "/Debug", getDefaultLogDirectory()})
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.path().filename().string().rfind("FDM", 0) == 0) log += montest::readFile(entry.path());
  EXPECT_NE(log.find("Exiting monitor."), std::string::npos) << log;
}

// A cycle stopped in its deletion pass keeps what that pass did even when
// the process then dies: the records of the stubs it deleted do not come
// back (a record whose stub is missing would count as preserved, and so be
// kept for good).
TEST_P(ServiceControlTest, AStoppedDeletionPassSurvivesACrash) {
  constexpr int kItems = 1500;
  std::vector<std::string> items;
  for (int i = 0; i < kItems; ++i)
    items.push_back(item("a" + std::to_string(i), "Alpha " + std::to_string(i),
                         "Mon, 01 Mar 2004 13:05:00 GMT"));
  server_.set("/a.xml", rss("A", items));
  server_.set("/b.xml", rss("B", {item("b1", "Beta one", "Wed, 03 Mar 2004 10:00:00 GMT")}));
  const std::string b = "<feed url='" + server_.url("/b.xml") + "' enabled='true'/>";
  setUserSettings("check-interval='1' turbo='true'",
                  "<feed url='" + server_.url("/a.xml") + "' enabled='true'/>" + b);
  ASSERT_NO_FATAL_FAILURE(startService());
  IFeedsStoreAccessorPtr reader;
  ASSERT_EQ(reader.CreateInstance(CLSID_FeedsStoreAccessor, nullptr, CLSCTX_ALL), S_OK);
  auto count = [&] {
    size_t n = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder_))
      n += entry.path().extension() == ".qzitem";
    return n;
  };
  ASSERT_TRUE(waitFor([&] { return fs::exists(folder_) && count() == kItems + 1; }, 60));
  const size_t fetched = server_.requestCount();
  ASSERT_TRUE(waitFor([&] { return server_.requestCount() >= fetched + 4; }));
  std::vector<std::string> alpha;
  for (const auto& [path, text] : stubs(folder_))
    if (text.find("Beta") == std::string::npos) alpha.push_back(path);
  ASSERT_EQ(alpha.size(), size_t(kItems));

  // Feed A disabled: stopped once its stubs begin to go.
  setUserSettings("check-interval='1' turbo='true'",
                  "<feed url='" + server_.url("/a.xml") + "' enabled='false'/>" + b);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (count() == kItems + 1 && std::chrono::steady_clock::now() < end) {
  }
  ASSERT_EQ(service_->stop(), S_OK);
  ASSERT_TRUE(waitFor([] { return !beaconExists(); }));
  const pid_t pid = montest::ownerPid(kBusName);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_TRUE(montest::processEnds(pid, 30000));
  reader = nullptr;
  service_ = nullptr;

  ASSERT_NO_FATAL_FAILURE(startService());
  const size_t again = server_.requestCount();
  ASSERT_TRUE(waitFor([&] { return server_.requestCount() >= again + 3; }));
  ASSERT_EQ(count(), 1u);
  size_t kept = 0;
  for (const std::string& path : alpha) kept += !record(path).empty();
  EXPECT_EQ(kept, 0u);
}

INSTANTIATE_TEST_SUITE_P(Xml, ServiceControlTest, ::testing::Values("xml"));

}  // namespace
