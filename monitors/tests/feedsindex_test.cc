// The feeds road into the content index: FeedsService in a real qorMonitor
// stubs the items of a feed served from 127.0.0.1 into the user's feeds
// folder, the scope of the feeds catalog; the monitor starts the indexer and
// asks it for rescans through the real IndexerAccessor of the indexing
// service; the content index (ciservice with the system's filter library)
// indexes the stubs through the feed item filter. The indexer works at idle
// priority: its waits are long.
#include "index_support.h"
#include "monitor_support.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/index/client.h"
#include "platform/index/config.h"
#include "platform/win/registry.h"
#include "runtime/testing/httpserver.h"
#include "settings/qorproperties.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using httptest::HttpAnswer;
using httptest::HttpRequest;
using httptest::HttpServer;

namespace {

constexpr const char kBusName[] = "com.brevimark.Lumora.qorMonitor";
constexpr const char kCatalog[] = "LumoraFeeds";
constexpr const char kLumoraSet[] = "AA69B8CB-2620-4097-81F9-1CC3D0E15C2C";
constexpr int kTitle = 11;
constexpr int kFeedName = 16;

bool waitFor(const std::function<bool()>& condition, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return condition();
}

std::string rss(const std::string& title) {
  return "<?xml version='1.0'?><rss version='2.0'><channel><title>Coast News</title>"
         "<link>http://example.org/</link><item><title>" +
         title +
         "</title><link>http://example.org/1</link><guid>http://example.org/1</guid>"
         "<pubDate>Mon, 01 Mar 2004 13:05:00 GMT</pubDate><description>Counted at dawn"
         "</description></item></channel></rss>";
}

std::string systemSettings(bool rescan) {
  return montest::systemSettings(
      "jet", std::string("<feeds rescan-catalog='") + (rescan ? "true" : "false") +
                 "'/><CIS><catalogs><catalog catalog-type='feeds' catalog-name='" + kCatalog +
                 "'/></catalogs></CIS>");
}

// The content index, the indexing service's administration library and the
// filter library registered into the session; the feeds catalog made with
// the feeds folder as its scope.
void prepareIndex(const std::string& location) {
  ASSERT_NO_FATAL_FAILURE(montest::prepareIndex(kCatalog, location, montest::feedsFolder()));
  HKEY key = nullptr;
  const std::string properties =
      std::string(ci::kContentIndexKey) + "\\Catalogs\\" + kCatalog + "\\Properties";
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, properties.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  for (int id : {kTitle, kFeedName}) {
    const char type[] = "31,4,1,1";
    RegSetValueExW(key, (std::string(kLumoraSet) + " " + std::to_string(id)).c_str(), 0, REG_SZ,
                   reinterpret_cast<const BYTE*>(type), sizeof type);
  }
  RegCloseKey(key);
}

class FeedServer {
 public:
  FeedServer()
      : server_([this](const HttpRequest&) {
          std::lock_guard<std::mutex> hold(lock_);
          HttpAnswer answer;
          answer.body = body_;
          return answer;
        }) {}
  void set(const std::string& body) {
    std::lock_guard<std::mutex> hold(lock_);
    body_ = body;
  }
  std::string url() const { return server_.url("/coast.xml"); }
  size_t requestCount() const { return server_.requests().size(); }

 private:
  std::mutex lock_;
  std::string body_;
  HttpServer server_;
};

class FeedsIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    tray_ = std::make_unique<montest::TrayMutex>();
    ASSERT_NO_FATAL_FAILURE(montest::useSettingsServers(systemSettings(true)));
    folder_ = montest::feedsFolder();
    fs::create_directories(folder_);
    location_ = bustest::SessionEnvironment::root() + "/catalogs";
    ASSERT_NO_FATAL_FAILURE(prepareIndex(location_));
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& entry : fs::recursive_directory_iterator(bustest::SessionEnvironment::root()))
        if (entry.path().extension() == ".log")
          std::cerr << "---- " << entry.path() << "\n" << montest::readFile(entry.path()) << "\n";
    }
    if (service_) service_->stop();
    service_ = nullptr;
    const pid_t pid = montest::ownerPid(kBusName);
    if (pid > 0) {
      EXPECT_TRUE(montest::processEnds(pid, 30000));
    }
    try {
      if (ci::client::isIndexerRunning()) {
        ci::client::stopIndexer();
        ci::client::waitForIndexer(false, 30000);
      }
    } catch (...) {
    }
    tray_.reset();
    CoUninitialize();
  }

  void start(const std::string& title) {
    server_.set(rss(title));
    IqorPropertiesPtr user;
    ASSERT_EQ(user.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL), S_OK);
    ASSERT_EQ(user->setXPath("/", _variant_t("<properties><feeds check-interval='1' turbo='true'>"
                                             "<feeds-list><feed url='" +
                                             server_.url() +
                                             "' enabled='true'/></feeds-list></feeds>"
                                             "</properties>")),
              S_OK);
    ASSERT_EQ(service_.CreateInstance(CLSID_FeedsService, nullptr, CLSCTX_ALL), S_OK);
    ASSERT_EQ(service_->start(), S_OK);
  }

  // The one stub of the feeds folder; empty while there is none.
  std::string stub() {
    std::string found;
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(folder_, ignored))
      if (entry.path().extension() == ".qzitem") found = entry.path();
    return found;
  }

  // The documents of the feeds catalog whose content has `word`.
  std::set<std::string> match(const std::string& word) {
    return montest::indexMatch(location_, word);
  }

  // The catalog's value of the system's property `id` for `path`; "<none>"
  // when it has none.
  std::string property(const std::string& path, int id) {
    std::string value = "<none>";
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(ci::config::databasePath(location_).c_str(), &db, SQLITE_OPEN_READONLY,
                        nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      return value;
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    std::string column;
    sqlite3_prepare_v2(db, "SELECT col FROM properties WHERE propset = ? AND propid = ?", -1, &st,
                       nullptr);
    const std::string braced = std::string("{") + kLumoraSet + "}";
    sqlite3_bind_text(st, 1, braced.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(st, 2, id);
    if (sqlite3_step(st) == SQLITE_ROW)
      column = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    st = nullptr;
    if (!column.empty() &&
        sqlite3_prepare_v2(db, ("SELECT " + column + " FROM documents WHERE path = ?").c_str(), -1,
                           &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(st, 1, path.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL)
        value = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return value;
  }

  bool indexerRunning() {
    try {
      return ci::client::isIndexerRunning();
    } catch (...) {
      return false;
    }
  }

  void stopIndexer() {
    ci::client::stopIndexer();
    ASSERT_TRUE(ci::client::waitForIndexer(false, 60000));
  }

  // Waits for `count` more fetches of the feed: the cycles between the
  // first and the last have run whole.
  bool cycles(size_t count) {
    const size_t fetched = server_.requestCount();
    return waitFor([&] { return server_.requestCount() >= fetched + count; }, 60);
  }

  std::unique_ptr<montest::TrayMutex> tray_;
  FeedServer server_;
  std::string folder_;
  std::string location_;
  ILumoraControlPtr service_;
};

TEST_F(FeedsIndexTest, AQueryFindsAnItemByAWordOfItsTitle) {
  ASSERT_NO_FATAL_FAILURE(start("Pelican census"));
  ASSERT_TRUE(waitFor([&] { return !stub().empty(); }, 60));
  const std::string path = stub();
  // The monitor started the indexer and its catalog itself.
  EXPECT_TRUE(waitFor([&] { return match("pelican") == std::set<std::string>{path}; }, 120))
      << path;
  EXPECT_EQ(match("census"), std::set<std::string>{path});
  EXPECT_TRUE(match("cormorant").empty());
  // Read by the feed item filter.
  EXPECT_EQ(property(path, kTitle), "Pelican census");
  EXPECT_EQ(property(path, kFeedName), "Coast News");
}

// A cycle that changed a stub asks for a rescan, which starts the indexer
// when it does not run; a cycle that changed nothing asks nothing, and with
// "rescan-catalog" false nothing is asked.
TEST_F(FeedsIndexTest, ARescanIsAskedOnlyForACycleThatChangedSomething) {
  ASSERT_NO_FATAL_FAILURE(start("Pelican census"));
  ASSERT_TRUE(waitFor([&] { return !stub().empty(); }, 60));
  const std::string path = stub();
  ASSERT_TRUE(waitFor([&] { return indexerRunning(); }, 60));
  // The stub is written before its cycle asks for the rescan: let that cycle end first.
  ASSERT_TRUE(cycles(1));
  ASSERT_NO_FATAL_FAILURE(stopIndexer());

  ASSERT_TRUE(cycles(5));
  EXPECT_FALSE(indexerRunning()) << "a cycle without changes asked for a rescan";

  server_.set(rss("Cormorant colony"));
  ASSERT_TRUE(waitFor([&] {
    return montest::readFile(path).find("Cormorant") != std::string::npos;
  }, 60));
  EXPECT_TRUE(waitFor([&] { return indexerRunning(); }, 60));
  EXPECT_TRUE(waitFor([&] { return match("cormorant") == std::set<std::string>{path}; }, 120));

  IqorPropertiesPtr system;
  ASSERT_EQ(system.CreateInstance(CLSID_SystemProperties, nullptr, CLSCTX_ALL), S_OK);
  ASSERT_EQ(system->setXPath("/", _variant_t(systemSettings(false))), S_OK);
  ASSERT_NO_FATAL_FAILURE(stopIndexer());
  server_.set(rss("Heron roost"));
  ASSERT_TRUE(waitFor([&] {
    return montest::readFile(path).find("Heron") != std::string::npos;
  }, 60));
  ASSERT_TRUE(cycles(5));
  EXPECT_FALSE(indexerRunning()) << "a rescan was asked with rescan-catalog false";
}

}  // namespace
