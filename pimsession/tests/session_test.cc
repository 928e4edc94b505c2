// The Outlook PIM session in this process: the item document of each kind
// against golden files, the value rules that the mail layer's items cannot
// show, the failures of a fetch, and the deletion's retries under the
// system-wide log-on mutex.
#include "pim_support.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"

#include "pimsession/outlooksession.h"
#include "platform/mail/mapi.h"
#include "runtime/locks.h"

#include <gtest/gtest.h>

#include <fstream>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

namespace {

namespace fs = std::filesystem;
using pimtest::CTestPimStore;

const bool session [[maybe_unused]] = pimtest::addSession();

// The object model's answer while it refuses calls.
constexpr HRESULT RPC_E_CALL_REJECTED = HRESULT(0x80010001u);

std::string golden(const std::string& name) {
  return pimtest::readFile(std::string(LUMORA_TEST_SOURCE_DIR) + "/tests/golden/" + name);
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, since it would then be found everywhere
// and the loop would not end.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string dateValueText(DATE date) {
  return _bstr_t(static_cast<const VARIANT&>(_variant_t(date, VT_DATE))).str();
}

// Each test gets a freshly written profile, the same two settings and a session of its own.
// object_ is a plain pointer to the class behind the interface, and session_ holds the reference,
// so object_ is good only while some reference lives.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    pimtest::Profile::write();
    pimtest::setPimSetting("recurring-events", "true");
    pimtest::setPimSetting("recurring-cutoff", "30");
    ASSERT_EQ(CComObject<COutlookSession>::CreateInstance(&object_), S_OK);
    session_ = IPimSessionPtr(static_cast<IPimSession*>(object_));
    folder_ = pimtest::Profile::root() + "/out";
    fs::create_directories(folder_);
  }
  void TearDown() override {
    // Refusals still left over, as from the test that asks for a million, must not reach the next
    // test; the session is let go of while COM is still initialised.
    mapi::refuseObjectModelCalls(0, S_OK);
    session_ = nullptr;
    CoUninitialize();
  }

  // The identifier of the listed item of a type at a local date.
  std::string idAt(long type, DATE date) {
    // Lists all four kinds into a new store and picks the match: 15 is 1 + 2 + 4 + 8, the types
    // the tests ask for. A DATE is a floating-point number of days, so the dates are compared as
    // text and not bit by bit. No match is recorded as a failure and gives an empty identifier.
    CComObject<CTestPimStore>* store = nullptr;
    IPimStorePtr storePtr = pimtest::newStore(&store);
    VARIANT_BOOL completed = 0;
    EXPECT_EQ(session_->getItemIDs(storePtr, 15, &completed), S_OK);
    for (const auto& insert : store->inserts())
      if (insert.type == type && pimtest::dateText(insert.date) == pimtest::dateText(date))
        return insert.id;
    ADD_FAILURE() << "no item of type " << type << " at " << pimtest::dateText(date);
    return {};
  }

  std::string fetch(const std::string& id, long type) {
    // One path serves each call, so the file of an earlier fetch is removed first; otherwise a
    // fetch that wrote nothing would pass for a success with the old contents.
    const std::string path = folder_ + "/item.xml";
    fs::remove(path);
    EXPECT_EQ(session_->fetchItem(id, type, path), S_OK);
    return fs::exists(path) ? pimtest::readFile(path) : std::string();
  }

  CComObject<COutlookSession>* object_ = nullptr;
  IPimSessionPtr session_;
  std::string folder_;
};

TEST_F(SessionTest, ItemDocumentsOfEachKindMatchTheirGoldenFiles) {
  // DATE counts days with the time as a fraction: 15 + 4.5 / 24 is fifteen days and four and a
  // half hours after the series' start, and 21 is three weeks after it at the same hour.
  const DATE start = pimtest::Profile::seriesStart();
  struct Row {
    const char* file;
    long type;
    DATE date;
  };
  const Row rows[] = {
      {"contact.xml", 1, pimtest::localDate(2026, 2, 1, 9, 0)},
      {"task.xml", 8, pimtest::localDate(2026, 3, 31, 19, 0)},
      {"note.xml", 4, pimtest::localDate(2026, 2, 13, 8, 0)},
      {"appointment.xml", 2, pimtest::localDate(2026, 3, 10, 9, 0)},
      // The moved occurrence has the changed fields; another the series'.
      {"occurrence-moved.xml", 2, start + 15 + 4.5 / 24},
      {"occurrence.xml", 2, start + 21},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    const std::string id = idAt(row.type, row.date);
    ASSERT_FALSE(id.empty());
    std::string expected = golden(row.file);
    expected = replaced(expected, "@SERIES_START@", dateValueText(start));
    expected = replaced(expected, "@MOVED_START@", dateValueText(start + 15 + 4.5 / 24));
    EXPECT_EQ(fetch(id, row.type), expected);
  }
}

// What the mail layer never stores: an address type "EX", and importance
// and status values outside the named ones.
TEST_F(SessionTest, ValueRulesWithoutAStore) {
  struct Row {
    const char* file;
    long type;
    CMapiUtilities::ValueMap values;
  };
  const Row rows[] = {
      {"contact-ex.xml",
       1,
       {{"email1", _variant_t("/o=Acme/cn=jane")},
        {"email1-addresstype", _variant_t("EX")},
        {"email1-displayname", _variant_t("Jane Doe")},
        {"email2", _variant_t("jd@example.org")},
        {"email2-addresstype", _variant_t("ex")},
        {"email2-displayname", _variant_t("J. Doe")},
        {"selected-address", _variant_t(int32_t(4))},
        {"home-address", _variant_t("1 Home St")},
        {"title", _variant_t("Doe, Jane")}}},
      {"task-digits.xml",
       8,
       {{"priority", _variant_t(int32_t(5))},
        {"status", _variant_t(int32_t(7))},
        {"title", _variant_t("Odd task")},
        {"body", _variant_t("")}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    const std::string path = folder_ + "/" + row.file;
    // Builds the document straight from the row's values, so nothing needs to be stored or listed
    // first. The rows take the address type in both spellings, EX and ex.
    buildItemDocument(row.values, row.type, *object_)->save(_variant_t(path));
    EXPECT_EQ(pimtest::readFile(path), golden(row.file));
  }
}

TEST_F(SessionTest, FetchFailures) {
  const std::string note = idAt(4, pimtest::localDate(2026, 2, 13, 8, 0));
  pimtest::LogCursor log;
  EXPECT_EQ(session_->fetchItem(note, 3, folder_ + "/three.xml"), E_FAIL);
  EXPECT_NE(log.text().find("COutlookSession::fetchItem: invalid itemType"), std::string::npos);
  EXPECT_FALSE(fs::exists(folder_ + "/three.xml"));

  const std::string missing = folder_ + "/no such folder/item.xml";
  // The fetch does not make the missing folder; the caller gets the system's path error here and
  // not the E_FAIL of the other two cases.
  EXPECT_EQ(session_->fetchItem(note, 4, missing), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
  EXPECT_FALSE(fs::exists(missing));

  EXPECT_EQ(session_->fetchItem("0011", 4, folder_ + "/bar.xml"), E_FAIL);
}

TEST_F(SessionTest, ADeletionRefusedTwiceSucceedsAtTheThirdAttempt) {
  const std::string task = idAt(8, pimtest::localDate(2026, 2, 12, 8, 0));
  ASSERT_FALSE(task.empty());
  pimtest::LogCursor log;
  // The first attempt and retry 1 use up the two refusals and retry 2 goes through, so the log has
  // no third. The missing file shows that the item is gone and not only reported so.
  mapi::refuseObjectModelCalls(2, RPC_E_CALL_REJECTED);
  EXPECT_EQ(session_->deleteItem(task, 8), S_OK);
  const std::string text = log.text();
  EXPECT_NE(text.find("COutlookSession::deleteItem: retry 1\n"), std::string::npos);
  EXPECT_NE(text.find("COutlookSession::deleteItem: retry 2\n"), std::string::npos);
  EXPECT_EQ(text.find("COutlookSession::deleteItem: retry 3\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(pimtest::Profile::root() + "/Tasks/plants.ics"));
}

// Refused every time: nineteen retries a tenth of a second apart, then the
// last refusal; the log-on mutex is held throughout, so a log-on of another
// thread waits until the deletion has given up.
TEST_F(SessionTest, ADeletionRefusedAlwaysFailsAfterNineteenRetriesHoldingTheLogonMutex) {
  const std::string task = idAt(8, pimtest::localDate(2026, 2, 12, 8, 0));
  ASSERT_FALSE(task.empty());
  pimtest::LogCursor log;
  // Far more refusals than the twenty attempts, the first and nineteen retries, can use up.
  mapi::refuseObjectModelCalls(1000000, RPC_E_CALL_REJECTED);
  using Clock = std::chrono::steady_clock;
  const auto begun = Clock::now();
  // The deletion has its own thread, and so its own COM initialisation. A future from std::async
  // waits in its destructor, so even when an ASSERT below leaves the test early, the thread ends
  // before the locals it refers to.
  auto deletion = std::async(std::launch::async, [&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const HRESULT hr = object_->deleteItem(task, 8);
    const auto ended = Clock::now();
    CoUninitialize();
    return std::make_pair(hr, ended);
  });
  // The first retry in the log shows that the deletion already holds the mutex; started earlier,
  // the log-on could have taken it first.
  ASSERT_TRUE(log.waitFor("COutlookSession::deleteItem: retry 1\n", 20000));
  auto logon = std::async(std::launch::async, [] {
    CNamedMutex hold("Global\\QOR_Lumora_MAPI_Logon_Mutex", INFINITE);
    return Clock::now();
  });
  EXPECT_NE(logon.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  const auto [hr, ended] = deletion.get();
  EXPECT_EQ(hr, RPC_E_CALL_REJECTED);
  // Nineteen pauses of 100 ms make 1900 ms; the bound leaves 100 ms of slack.
  EXPECT_GE(ended - begun, std::chrono::milliseconds(1800));
  ASSERT_EQ(logon.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // The deletion's own end is read after it let go of the mutex, so the
  // log-on may get it a moment before that reading: it waited out the
  // retries all the same.
  EXPECT_GE(logon.get() - begun, std::chrono::milliseconds(1800));
  const std::string text = log.text();
  // The line end belongs to the searched text: without it, retry 1 would also be found in retry 10
  // to 19.
  for (int n = 1; n <= 19; ++n)
    EXPECT_NE(text.find("COutlookSession::deleteItem: retry " + std::to_string(n) + "\n"),
              std::string::npos)
        << n;
  EXPECT_EQ(text.find("COutlookSession::deleteItem: retry 20\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(pimtest::Profile::root() + "/Tasks/plants.ics"));
}

// A fresh empty file in the repository's "temp" folder, or in the
// repository itself when "temp" cannot be made.
TEST_F(SessionTest, TempFilesAreNewFilesInTheRepositorysTempFolder) {
  const std::string repository = bustest::SessionEnvironment::root() + "/repository";
  // Without the folder at the start, the first call has to make it. rfind from position 0 finds
  // the text only at the very beginning, so it tests the prefix.
  fs::remove_all(repository + "/temp");
  const std::string first = object_->getTempFile();
  const std::string second = object_->getTempFile();
  EXPECT_NE(first, second);
  for (const std::string& path : {first, second}) {
    EXPECT_EQ(path.rfind(repository + "/temp/qor", 0), 0u) << path;
    EXPECT_TRUE(fs::is_regular_file(path)) << path;
    EXPECT_EQ(fs::file_size(path), 0u) << path;
  }
  fs::remove_all(repository + "/temp");
  pimtest::LogCursor log;
  // A plain file of that name makes the folder impossible; the temporary stream closes it at the
  // end of the statement. It is removed below so that later calls can make the folder again.
  std::ofstream(repository + "/temp") << "a file where the folder would be";
  const std::string fallback = object_->getTempFile();
  EXPECT_EQ(fallback.rfind(repository + "/qor", 0), 0u) << fallback;
  EXPECT_NE(log.text().find("CPimSession::getTempFile: Could not create temp directory."), std::string::npos);
  fs::remove(fallback);
  fs::remove(repository + "/temp");
}

// The last reference let go of during the walk: the session lives to its end.
TEST_F(SessionTest, TheLastReleaseDuringTheWalkWaitsForItsEnd) {
  // Drops the session's last reference in the second insert, while getItemIDs is still running on
  // that session.
  class CReleasingStore : public CTestPimStore {
   public:
    HRESULT insert(BSTR itemID, LONG itemType, DATE itemDate, BSTR itemVersion) override {
      const HRESULT hr = CTestPimStore::insert(itemID, itemType, itemDate, itemVersion);
      if (++calls_ == 2) {
        session_->disconnect();
        session_ = nullptr;
      }
      return hr;
    }
    IPimSessionPtr session_;
    int calls_ = 0;
  };
  CComObject<CTestPimStore>* plain = nullptr;
  IPimStorePtr plainHolder = pimtest::newStore(&plain);
  VARIANT_BOOL completed = VARIANT_FALSE;
  // An undisturbed walk gives the number of inserts to expect; the same number from the second
  // walk shows that it went on to the end after the release.
  ASSERT_EQ(session_->getItemIDs(plainHolder, 15, &completed), S_OK);
  const size_t expected = plain->inserts().size();

  CComObject<CReleasingStore>* store = nullptr;
  ASSERT_EQ(CComObject<CReleasingStore>::CreateInstance(&store), S_OK);
  IPimStorePtr holder(static_cast<IPimStore*>(store));
  // A raw pointer, since a smart one would be a further reference and the release in the store
  // would not be the last. Neither it nor object_ may be used after the walk.
  IPimSession* raw = session_;
  store->session_ = session_;
  session_ = nullptr;  // the store holds the last reference
  completed = VARIANT_FALSE;
  EXPECT_EQ(raw->getItemIDs(holder, 15, &completed), S_OK);
  EXPECT_EQ(completed, VARIANT_TRUE);
  EXPECT_EQ(store->inserts().size(), expected);
  EXPECT_FALSE(store->session_);
}

TEST_F(SessionTest, ClientNameAndConnect) {
  // Starts as another text, so that the empty name must have been written by getClientName.
  std::string name = "x";
  EXPECT_EQ(session_->setClientName(""), S_OK);
  EXPECT_EQ(session_->getClientName(&name), S_OK);
  EXPECT_EQ(name, "");
  EXPECT_EQ(session_->setClientName("Outlook"), S_OK);
  EXPECT_EQ(session_->getClientName(&name), S_OK);
  EXPECT_EQ(name, "Outlook");
  EXPECT_EQ(session_->connect("", ""), S_OK);
  EXPECT_EQ(session_->disconnect(), S_OK);
}

}  // namespace
