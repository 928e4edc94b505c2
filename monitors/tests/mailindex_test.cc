// The mail road end to end: MailService in a real qorMonitor lists a
// Maildir profile of the mail layer through the real qorMailSession, stubs
// every message under the user's e-mail folder and asks the indexer to
// rescan; this process fetches a message over the message pipe from the
// monitor's message server as the mail filter does, and the content index
// (ciservice with the system's filter library) reads each stub through the
// mail filter. The indexer works at idle priority: its waits are long.
#include "index_support.h"
#include "mail_support.h"
#include "monitor_support.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/mail/mapi.h"
#include "platform/mail/testing/mailfixture.h"
#include "runtime/logger.h"
#include "runtime/pipeclients.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

constexpr const char kBusName[] = "com.brevimark.Lumora.qorMonitor";
constexpr const char kCatalog[] = "LumoraEmail";

// Before the session's bus starts: qorMailSession finds the mail layer
// beside it only once installed.
const bool layerPath [[maybe_unused]] = [] {
  const std::string layer = mailtest::libraryPath();
  setenv("LD_LIBRARY_PATH", layer.substr(0, layer.rfind('/')).c_str(), 1);
  return true;
}();

struct Letter {
  const char* folder;   // its Maildir++ folder, "" for the inbox
  const char* file;     // its name in the folder's cur/
  const char* subject;  // one word of it is found by the index
  int day;              // of March 2026, 08:00 UTC
};

const Letter kLetters[] = {
    // Nested folders as servers make them: ".Lists" without ".Lists.Team",
    // ".Archive" not at all.
    {"/.Lists.Team.Notices", "1773100000.M1P1.host:2,S", "Invoice from Quillfeather Shipping", 3},
    {"", "1773200000.M2P1.host:2,S", "Minutes of the rowing club", 5},
    {"/.Archive.2025", "1773300000.M3P1.host:2,", "Tickets for the zeppelin tour", 9},
};

std::string letterText(const Letter& letter, int n) {
  char date[64];
  std::snprintf(date, sizeof date, "%s, %02d Mar 2026 08:00:00 +0000",
                letter.day == 3 ? "Tue" : letter.day == 5 ? "Thu" : "Mon", letter.day);
  return std::string("From: Jane Doe <jane@example.org>\r\nTo: Bob <bob@example.org>\r\n") +
         "Subject: " + letter.subject + "\r\nDate: " + date + "\r\nMessage-ID: <letter" +
         std::to_string(n) + "@example.org>\r\nMIME-Version: 1.0\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n\r\nThe body of letter " +
         std::to_string(n) + ".\r\n";
}

std::string writeProfile() {
  const std::string base = bustest::SessionEnvironment::root() + "/mailbox";
  std::error_code ec;
  fs::remove_all(base, ec);
  for (const char* folder : {"", "/.Lists", "/.Lists.Team.Notices", "/.Archive.2025"})
    for (const char* sub : {"/cur", "/new", "/tmp"}) fs::create_directories(base + "/Mail" + folder + sub);
  int n = 0;
  for (const Letter& letter : kLetters)
    mailtest::ProfileFixture::write(base + "/Mail" + letter.folder + "/cur/" + letter.file, letterText(letter, ++n));
  mapi::Profile profile;
  profile.maildirs = {base + "/Mail"};
  profile.composeCommand = "true";
  EXPECT_EQ(profile.write(), S_OK);
  return base;
}

// The value of the property `name` of a record's XML; empty when absent.
std::string field(const std::string& xml, const std::string& name) {
  const std::string open = "<property name=\"" + name + "\" value=\"";
  const size_t at = xml.find(open);
  if (at == std::string::npos) return {};
  const size_t end = xml.find('"', at + open.size());
  return end == std::string::npos ? std::string() : xml.substr(at + open.size(), end - at - open.size());
}

// The text of the mail monitor thread's logs.
std::string monitorLog() {
  std::string out;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(bustest::SessionEnvironment::root(), ec))
    if (entry.path().filename().string().rfind("EML", 0) == 0 &&
        entry.path().parent_path().filename() == "Debug")
      out += montest::readFile(entry.path());
  return out;
}

class MailIndexTest : public ::testing::TestWithParam<const char*> {
 protected:
  static void SetUpTestSuite() {
    std::string err;
    ASSERT_TRUE(bustest::registerServer(montest::built("mailsession/qorMailSession"), &err)) << err;
    // The layer's registration names it as the client "Microsoft Outlook".
    ASSERT_TRUE(bustest::registerLibrary(mailtest::libraryPath(), false, &err)) << err;
    fs::create_directories(getDefaultLogDirectory());
    fs::create_directories(getDefaultLogDirectory() + ".Filter");
    // The monitor logs into the repository's folder once it knows it.
    fs::create_directories(bustest::SessionEnvironment::root() + "/repository/Debug");
  }

  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    tray_ = std::make_unique<montest::TrayMutex>();
    ASSERT_NO_FATAL_FAILURE(montest::useSettingsServers(mailtest::systemSettings(
        GetParam(), std::string("<email rescan-catalog='true'/><CIS><catalogs><catalog "
                                "catalog-type='email' catalog-name='") +
                        kCatalog + "'/></catalogs></CIS><repository><user location='" +
                        bustest::SessionEnvironment::root() + "/repository'/></repository>")));
    profile_ = writeProfile();
    folder_ = mailtest::emailFolder();
    std::error_code ec;
    fs::remove_all(folder_, ec);
    fs::remove_all(folder_ + ".system", ec);
    fs::create_directories(folder_);
    location_ = bustest::SessionEnvironment::root() + "/mailcatalogs-" + GetParam();
    ASSERT_NO_FATAL_FAILURE(montest::prepareIndex(kCatalog, location_, folder_));
  }

  void TearDown() override {
    if (service_) service_->stop();
    service_ = nullptr;
    const pid_t pid = montest::ownerPid(kBusName);
    if (pid > 0) {
      EXPECT_TRUE(montest::processEnds(pid, 60000));
    }
    if (HasFailure()) {
      for (const auto& entry : fs::recursive_directory_iterator(bustest::SessionEnvironment::root()))
        if (entry.path().extension() == ".log" || entry.path().extension() == ".csv" ||
            entry.path().parent_path().filename() == "Debug.Filter")
          std::cerr << "---- " << entry.path() << "\n" << montest::readFile(entry.path()) << "\n";
    }
    montest::stopIndexerQuietly();
    tray_.reset();
    CoUninitialize();
  }

  void start() {
    ASSERT_NO_FATAL_FAILURE(mailtest::setUserEmail(
        "enabled='true' client-name='Microsoft Outlook' check-interval='1' idle-trigger='1' "
        "message-rate='400' turbo='true'"));
    ASSERT_EQ(service_.CreateInstance(CLSID_MailService, nullptr, CLSCTX_ALL), S_OK);
    ASSERT_EQ(service_->start(), S_OK);
  }

  std::set<std::string> stubs() {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(folder_, ec))
      if (entry.is_regular_file()) out.insert(entry.path());
    return out;
  }

  std::string record(const std::string& stub) {
    IMailStoreAccessorPtr accessor;
    if (FAILED(accessor.CreateInstance(CLSID_MailStoreAccessor, nullptr, CLSCTX_ALL))) return {};
    BSTR xml;
    if (FAILED(accessor->get(_bstr_t(stub.c_str()), &xml))) return {};
    return std::string(xml);
  }

  LONG total() {
    IMailStoreAccessorPtr accessor;
    LONG count = -1;
    if (SUCCEEDED(accessor.CreateInstance(CLSID_MailStoreAccessor, nullptr, CLSCTX_ALL)))
      accessor->getTotalMessageCount(&count);
    return count;
  }

  // The Jet store's Filtered column of a key: -1 without a row, NULL as 0.
  int jetFiltered(const std::string& key) {
    std::string path;
    for (const auto& entry : fs::recursive_directory_iterator(bustest::SessionEnvironment::root()))
      if (entry.path().filename() == "email.qzstore") path = entry.path();
    sqlite3* db = nullptr;
    int out = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 5000);
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT IFNULL(Filtered, 0) FROM Documents WHERE DocumentKey = ?",
                             -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(st) == SQLITE_ROW) out = sqlite3_column_int(st, 0);
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
  }

  std::unique_ptr<montest::TrayMutex> tray_;
  std::string profile_;
  std::string folder_;
  std::string location_;
  ILumoraControlPtr service_;
};

TEST_P(MailIndexTest, MessagesAreStubbedFetchedFoundAndGoWithTheirMessage) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::set<time_t> expected;
  for (const Letter& letter : kLetters) {
    std::tm utc{};
    utc.tm_year = 2026 - 1900;
    utc.tm_mon = 2;
    utc.tm_mday = letter.day;
    utc.tm_hour = 8;
    expected.insert(timegm(&utc));
  }
  // A stub is made, then dated: each is whole once it bears its date.
  auto datesNow = [&] {
    std::set<time_t> seen;
    for (const std::string& path : stubs()) {
      struct stat st {};
      if (stat(path.c_str(), &st) == 0) seen.insert(st.st_mtime);
    }
    return seen;
  };
  ASSERT_TRUE(mailtest::waitFor([&] { return stubs().size() == 3 && datesNow() == expected; }, 60))
      << stubs().size() << " stubs";

  // Empty short-form stubs "NN/rxN.qzm" dated with the message's date.
  std::set<time_t> dates;
  std::map<std::string, std::string> byKey;  // record key -> stub
  for (const std::string& path : stubs()) {
    EXPECT_EQ(fs::file_size(path), 0u) << path;
    const std::string xml = record(path);
    ASSERT_FALSE(xml.empty()) << path;
    EXPECT_EQ(field(xml, "short-stub"), "true") << xml;
    EXPECT_FALSE(field(xml, "message-id").empty()) << xml;
    const std::string localId = field(xml, "local-id");
    ASSERT_FALSE(localId.empty()) << xml;
    EXPECT_EQ(fs::path(path).filename().string(), "rx" + localId + ".qzm");
    char folder[8];
    std::snprintf(folder, sizeof folder, "%02d", std::atoi(localId.c_str()) % 100);
    EXPECT_EQ(fs::path(path).parent_path().filename().string(), folder) << path;
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    dates.insert(st.st_mtime);
    byKey[field(xml, "key")] = path;
  }
  EXPECT_EQ(dates, expected);
  // The cycle that made them asked the indexing service for a rescan.
  EXPECT_TRUE(mailtest::waitFor(
      [] { return monitorLog().find("Requesting a rescan of") != std::string::npos; }, 30))
      << monitorLog();

  // The index reads the empty stubs through the mail filter, which fetches
  // each message through the monitor's message server.
  ASSERT_TRUE(mailtest::waitFor(
      [&] { return montest::indexMatch(location_, "zeppelin").size() == 1; }, 180))
      << "the message was never indexed:\n" << montest::indexDocuments(location_);
  const std::string zeppelin = *montest::indexMatch(location_, "zeppelin").begin();
  EXPECT_EQ(stubs().count(zeppelin), 1u) << zeppelin;
  EXPECT_TRUE(mailtest::waitFor(
      [&] { return montest::indexMatch(location_, "quillfeather").size() == 1; }, 120));
  if (std::string(GetParam()) == "jet") {
    // A fetch of the whole message marks its record filtered.
    const std::string key = field(record(zeppelin), "key");
    EXPECT_TRUE(mailtest::waitFor([&] { return jetFiltered(key) == 1; }, 30))
        << key << ": " << jetFiltered(key);
  }

  // A fetch from this process, as the filter host makes it, hands over the
  // message's whole text.
  const std::string saved = bustest::SessionEnvironment::root() + "/fetched.eml";
  std::string rowing;
  for (const std::string& path : stubs())
    if (path != zeppelin) {
      CMessageServerClient client;
      ASSERT_EQ(client.get(path, saved, true, 30000), S_OK) << path;
      if (montest::readFile(saved).find("rowing club") != std::string::npos) rowing = path;
    }
  ASSERT_FALSE(rowing.empty()) << "no stub fetched the rowing club's minutes";
  EXPECT_NE(montest::readFile(saved).find("The body of letter"), std::string::npos)
      << montest::readFile(saved);

  // A message removed from the Maildir loses its stub and record after the
  // next complete pass; the others stay.
  EXPECT_TRUE(mailtest::waitFor([&] { return total() == 3; }, 30)) << total();
  ASSERT_TRUE(fs::remove(profile_ + "/Mail/cur/" + kLetters[1].file));
  EXPECT_TRUE(mailtest::waitFor([&] { return stubs().size() == 2 && total() == 2; }, 60))
      << stubs().size() << " stubs, " << total() << " records";
  EXPECT_EQ(stubs().count(rowing), 0u);
  // The stub goes first, its record right after it.
  EXPECT_TRUE(mailtest::waitFor([&] { return field(record(rowing), "message-id").empty(); }, 30))
      << record(rowing);
  EXPECT_EQ(stubs().count(zeppelin), 1u);
}

INSTANTIATE_TEST_SUITE_P(Stores, MailIndexTest, ::testing::Values("jet", "xml"));

}  // namespace
