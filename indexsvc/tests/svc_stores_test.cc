// The service's two document stores over the installation settings: the
// Jet store with its extra columns and the hashtable store, each finding its
// file through SystemProperties (served in this process, as in the program).
#include "indexsvc/qorLumoraSvc/basicdocumentstore.h"
#include "indexsvc/qorLumoraSvc/jetdocumentstore.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <utime.h>

#include <atomic>
#include <cmath>
#include <set>
#include <thread>
#include <vector>

#include "svc_support.h"

namespace {

// The stores' folder while the settings name no repository location. stateFolder() makes the
// parent but not "docs", so a file found here shows that the store made the folder itself.
std::string docsFolder() { return svctest::Session::get().stateFolder() + "/docs"; }

// The names of an SQLite file's columns of "Documents" and of its indexes.
std::set<std::string> sqliteNames(const std::string& file, const char* sql, int column) {
  std::set<std::string> names;
  sqlite3* db = nullptr;
  // Read-only, so that asking about a file that does not exist cannot create it.
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK)
      while (sqlite3_step(statement) == SQLITE_ROW)
        names.insert(reinterpret_cast<const char*>(sqlite3_column_text(statement, column)));
    // Finalizing a null statement does nothing, so this also serves when the prepare failed.
    sqlite3_finalize(statement);
  }
  // SQLite hands out a connection even when the open fails, so the close stands outside the check.
  sqlite3_close(db);
  return names;
}

// A DATE counts days, with the time of day as the fraction: noon is .5. Differences between two of
// them are therefore compared in fractions of a day.
DATE utcNow() {
  SYSTEMTIME now;
  GetSystemTime(&now);
  DATE date = 0;
  SystemTimeToVariantTime(&now, &date);
  return date;
}

DATE localNow() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  DATE date = 0;
  SystemTimeToVariantTime(&now, &date);
  return date;
}

// One second in the unit of a DATE. It serves as the tolerance of the comparisons below, since a
// time may lose its part below a second on the way.
constexpr double kSecond = 1.0 / 86400;

// ---------------------------------------------------------------- the Jet store

class JetStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Far from UTC, so that a local time stands out.
    setenv("TZ", "IST-5:30", 1);
    // Makes the C library take the new TZ. The sign in a POSIX zone counts westward, so IST-5:30
    // lies five and a half hours ahead of UTC.
    tzset();
    // The settings must be served before the store starts, because start() looks up its file
    // through them.
    svctest::serveInProcess(svctest::systemSettings());
    ASSERT_NO_THROW(store.start());
  }
  void TearDown() override { store.stop(); }

  // Reads one column straight from the table, past the conversion to document properties, so that
  // a test sees the stored type as well as the value. The column name is joined into the text
  // because SQL cannot bind a name; the key is bound. A row for the key must exist.
  _variant_t column(const std::string& key, const std::string& name) {
    // Declared before the recordset and so destroyed after it: the shared lock covers the query,
    // the read and the release of the rows.
    CADOStore::CSharedLock hold(store);
    ADODB::_RecordsetPtr rows =
        store.query("select " + name + " from Documents where DocumentKey = ?", key);
    return rows->Fields->GetItem(name.c_str())->GetValue();
  }

  CJetDocumentStore store;
};

TEST_F(JetStoreTest, ANewDatabaseHasTheExtraColumnsAndTheirIndex) {
  EXPECT_EQ(store.getFilePath(), docsFolder() + "/docs.qzstore");
  ASSERT_TRUE(svctest::exists(store.getFilePath()));
  // Both checks read the file through a connection of their own while the store still has it open,
  // so they see what has really been written to it.
  const std::set<std::string> columns =
      sqliteNames(store.getFilePath(), "pragma table_info(Documents)", 1);
  for (const char* name : {"DocumentKey", "DocumentXML", "LocalId", "ThumbnailFlag", "StreamTime",
                           "CatalogType"})
    EXPECT_TRUE(columns.count(name)) << name;
  EXPECT_TRUE(sqliteNames(store.getFilePath(), "pragma index_list(Documents)", 1).count("StreamTime"));
}

TEST_F(JetStoreTest, StreamTimeOfAFileIsItsLastWriteTimeInUtc) {
  const std::string file = svctest::Session::get().root() + "/home/report.txt";
  svctest::writeFile(file, "text");
  // 2024-03-01 12:00:00 UTC
  struct utimbuf times {1709294400, 1709294400};
  // Sets the access and the modification time to the same past moment, so that the time of storing
  // cannot pass for the file's time.
  ASSERT_EQ(utime(file.c_str(), &times), 0);
  CLumoraDocument document(file);
  document.setProperty("thumbnail-flag", "2");
  document.setProperty("catalog-type", "local");
  store.insertDocument(document);

  _variant_t stored = column(file, "StreamTime");
  ASSERT_EQ(stored.vt, VT_DATE);
  // The third field of a SYSTEMTIME is the day of the week: 5 is Friday, and the 1 after it is the
  // day of the month.
  SYSTEMTIME expected{2024, 3, 5, 1, 12, 0, 0, 0};
  DATE date = 0;
  ASSERT_TRUE(SystemTimeToVariantTime(&expected, &date));
  EXPECT_NEAR(stored.date, date, kSecond);
  // The properties went in as text; the flag comes out of its column as a number.
  EXPECT_EQ(int32_t(column(file, "ThumbnailFlag")), 2);
  EXPECT_EQ(std::string(column(file, "CatalogType")), "local");
}

TEST_F(JetStoreTest, StreamTimeWithoutAFileIsTheMomentOfStoringInUtc) {
  const std::string key = "/no/such/folder/gone.txt";
  // Braces, because with parentheses this would declare a function that takes a string named key.
  CLumoraDocument document{std::string(key)};
  // The two readings bracket the insert, so the stored time must lie between them, give or take
  // the second that rounding may cost.
  const DATE before = utcNow();
  store.insertDocument(document);
  const DATE after = utcNow();

  _variant_t stored = column(key, "StreamTime");
  ASSERT_EQ(stored.vt, VT_DATE);
  EXPECT_GE(stored.date, before - kSecond);
  EXPECT_LE(stored.date, after + kSecond);
  // Five and a half hours away from what a local clock says.
  EXPECT_GT(std::fabs(localNow() - stored.date), 5 * 3600 * kSecond);
  // The missing file does not fail the insert; it only leaves a line in the log, with code 2 for a
  // file not found.
  const std::string logs = svctest::logs();
  const std::string line = "CJetDocumentStore::getStreamTime: FindFirstFile failed, code = 2, file = " + key;
  EXPECT_NE(logs.find(line), std::string::npos) << logs;
  // The first and the last occurrence are the same, so the line was written exactly once for this
  // insert.
  EXPECT_EQ(logs.find(line), logs.rfind(line));
}

// Each document is stored with flag 0 and updated to 2. Only the exact text "false" in
// "force-thumbnail" keeps the 0; "true", "False" and no property at all let the 2 through.
TEST_F(JetStoreTest, UpdateSetsTheThumbnailFlagUnlessForceIsFalse) {
  const struct {
    const char* force;  // null: no such property
    int expected;
  } cases[] = {{"false", 0}, {"true", 2}, {nullptr, 2}, {"False", 2}};
  int n = 0;
  for (const auto& c : cases) {
    // A key of its own for each case, so that no row carries a flag over from the case before.
    const std::string key = "/k" + std::to_string(n++);
    CLumoraDocument document{std::string(key)};
    document.setProperty("thumbnail-flag", "0");
    store.insertDocument(document);
    // The update starts from the document as read back, so it carries what the store added at the
    // insert.
    CLumoraDocument changed = store.getDocument(key);
    changed.setProperty("thumbnail-flag", "2");
    if (c.force) changed.setProperty("force-thumbnail", c.force);
    store.updateDocument(changed);
    EXPECT_EQ(int32_t(column(key, "ThumbnailFlag")), c.expected) << (c.force ? c.force : "none");
  }
}

TEST_F(JetStoreTest, InsertNewDocumentAddsAKeyNotStoredAndLeavesAStoredOneAsItIs) {
  CLumoraDocument first{std::string("/n/a.txt")};
  first.setProperty("id", "FIRST");
  first.setProperty("catalog-type", "local");
  ASSERT_TRUE(store.insertNewDocument(first));
  // The insert also writes to the caller's document: it has a "local-id" afterwards that the test
  // never set.
  EXPECT_FALSE(first.getProperty("local-id").empty());
  CLumoraDocument second{std::string("/n/a.txt")};
  second.setProperty("id", "SECOND");
  second.setProperty("catalog-type", "email");
  EXPECT_FALSE(store.insertNewDocument(second));
  // The id and the catalog type are checked apart because the type also has a column of its own; a
  // refused insert must change neither.
  EXPECT_EQ(store.getDocument("/n/a.txt").getId(), "FIRST");
  EXPECT_EQ(_bstr_t(column("/n/a.txt", "CatalogType")).str(), "local");
  // The refusal leaves no transaction behind: the store goes on.
  CLumoraDocument other{std::string("/n/b.txt")};
  EXPECT_TRUE(store.insertNewDocument(other));
  // An empty condition counts every row: "/n/a.txt" once, despite the two attempts, and
  // "/n/b.txt".
  EXPECT_EQ(store.getDocumentCount(""), 2);
}

// The flag column always gets a number: with no property or with the text "x" it is 0, and "3"
// becomes 3. Reading the document turns it back into text, so a property that was never set
// returns as "0", not as empty.
TEST_F(JetStoreTest, MissingPropertiesStoreDefaultsAndReadsComeBackAsText) {
  const struct {
    const char* flag;
    int expected;
  } cases[] = {{nullptr, 0}, {"x", 0}, {"3", 3}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string key = "/m" + std::to_string(n++);
    CLumoraDocument document{std::string(key)};
    if (c.flag) document.setProperty("thumbnail-flag", c.flag);
    store.insertDocument(document);
    EXPECT_EQ(int32_t(column(key, "ThumbnailFlag")), c.expected);
    // A missing catalog type is stored as empty text; the conversion to a string here would not
    // suit a null.
    EXPECT_EQ(std::string(column(key, "CatalogType")), "");
    CLumoraDocument back = store.getDocument(key);
    EXPECT_EQ(back.getProperty("thumbnail-flag"), std::to_string(c.expected));
    EXPECT_EQ(back.getProperty("catalog-type"), "");
    EXPECT_FALSE(back.getProperty("stream-time").empty());
  }
}

// The plan SQLite gives a statement with one parameter bound to 2, one
// line per step.
std::string queryPlan(const std::string& file, const std::string& sql) {
  // Stays empty when the file or the statement fails, which makes the searches for a plan step in
  // the tests fail too.
  std::string plan;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &statement, nullptr) ==
        SQLITE_OK) {
      sqlite3_bind_int(statement, 1, 2);
      // Column 3 of a plan row is the text of the step; the numbers before it only place the step
      // in the tree.
      while (sqlite3_step(statement) == SQLITE_ROW)
        plan += std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, 3))) + "\n";
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return plan;
}

TEST_F(JetStoreTest, AStoreMadeBeforeTheThumbnailIndexGetsItWhenOpenedAndKeepsItsRows) {
  for (const char* key : {"/old/a.txt", "/old/b.txt"}) {
    CLumoraDocument document{std::string(key)};
    document.setProperty("thumbnail-flag", "2");
    store.insertDocument(document);
  }
  // The store lets go of the file first, so that the index can be dropped through another
  // connection and the next start is a real opening.
  store.stop();
  // The file as the schema before the index made it.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(store.getFilePath().c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "DROP INDEX IF EXISTS IX_Documents_ThumbnailFlag", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  // Makes sure that the index is really gone; otherwise the check after the start would prove
  // nothing.
  ASSERT_FALSE(sqliteNames(store.getFilePath(), "pragma index_list(Documents)", 1)
                   .count("IX_Documents_ThumbnailFlag"));

  ASSERT_NO_THROW(store.start());
  EXPECT_TRUE(sqliteNames(store.getFilePath(), "pragma index_list(Documents)", 1)
                  .count("IX_Documents_ThumbnailFlag"));
  // Both rows were stored with flag 2 before the index was dropped, so the count shows that the
  // new index covers rows older than itself.
  EXPECT_EQ(store.getDocumentCount("WHERE ThumbnailFlag = 2"), 2);
  EXPECT_EQ(store.getDocument("/old/b.txt").getProperty("thumbnail-flag"), "2");
  // A second opening finds it there and leaves the file as it is.
  store.stop();
  ASSERT_NO_THROW(store.start());
  EXPECT_EQ(store.getDocumentCount(""), 2);
}

TEST_F(JetStoreTest, TheThumbnailServiceQueriesSearchTheThumbnailIndex) {
  // The statements the store makes of the thumbnail service's constraints
  // (the flag is a bound value): its list, its counts and its counts by
  // catalog type. Searched, not scanned, and the list needs no sorting.
  const char* const queries[] = {
      "select _rowid_, * from Documents WHERE ThumbnailFlag = ? ORDER BY StreamTime DESC",
      "select count(*) as DocumentCount from Documents WHERE ThumbnailFlag = ?",
      ("SELECT CatalogType, COUNT(CatalogType) FROM Documents WHERE ThumbnailFlag = ? GROUP BY "
       "CatalogType")};
  for (const char* sql : queries) {
    const std::string plan = queryPlan(store.getFilePath(), sql);
    // SQLite writes SEARCH for a step that goes through an index or key and SCAN for one that
    // walks the whole table.
    EXPECT_NE(plan.find("SEARCH Documents USING"), std::string::npos) << sql << "\n" << plan;
    EXPECT_NE(plan.find("IX_Documents_ThumbnailFlag (ThumbnailFlag=?)"), std::string::npos)
        << sql << "\n" << plan;
  }
  // A plan that has to sort names a temporary b-tree "FOR ORDER BY". Without it, the index itself
  // delivers the rows of one flag in StreamTime order.
  EXPECT_EQ(queryPlan(store.getFilePath(), queries[0]).find("ORDER BY"), std::string::npos);
}

// The store takes its place from the settings alone. A path given to open() is refused with an
// exception, the path in use stays and no file appears at the other one.
TEST_F(JetStoreTest, OpenWithAPathIsRefused) {
  try {
    store.open("/tmp/elsewhere.qzstore");
    FAIL() << "open was accepted";
  } catch (const CLumoraStorageException& e) {
    EXPECT_EQ(e.getMessage(), "Undefined exception");
    EXPECT_EQ(e.getCode(), -1);
  }
  EXPECT_EQ(store.getFilePath(), docsFolder() + "/docs.qzstore");
  EXPECT_FALSE(svctest::exists("/tmp/elsewhere.qzstore"));
}

TEST(JetStoreStart, SettingsWithoutTheStorageElementFail) {
  // These settings load without trouble but hold no storage element, so the failure comes from the
  // store's lookup and not from the loading.
  svctest::serveInProcess("<properties/>");
  CJetDocumentStore store;
  try {
    store.start();
    FAIL() << "the store started";
  } catch (const CLumoraStorageException& e) {
    EXPECT_EQ(e.getMessage(), "CJetDocumentStore::start: _com_error");
    // The code is that of the COM error behind the failure, and a failed HRESULT is negative.
    EXPECT_LT(e.getCode(), 0);
  }
  EXPECT_NE(svctest::logs().find("start: _com_error"), std::string::npos);
}

TEST(JetStoreStart, TheRepositoryLocationPlacesTheFile) {
  const std::string repository = svctest::Session::get().root() + "/repository";
  // The location takes the place of the state folder, and the rest of the path stays:
  // "docs/docs.qzstore" below it. The test does not create the folder, so starting the store must.
  svctest::serveInProcess(svctest::systemSettings(
      false, "<repository><system location='" + repository + "'/></repository>"));
  CJetDocumentStore store;
  store.start();
  EXPECT_EQ(store.getFilePath(), repository + "/docs/docs.qzstore");
  EXPECT_TRUE(svctest::exists(store.getFilePath()));
  store.stop();
}

// ---------------------------------------------------------------- the hashtable store

class BasicStoreTest : public ::testing::Test {
 protected:
  // True selects the hashtable store. Each test makes its own store object, because some need two
  // of them or one that is never started.
  void SetUp() override { svctest::serveInProcess(svctest::systemSettings(true)); }
};

// Leaves one updated and one removed document behind, then opens the same file with a second
// object: the update must have reached the file, and the removal too. The inner block ends the
// first store before the second one starts.
TEST_F(BasicStoreTest, FirstStartCreatesTheFileAndASecondFindsTheDocuments) {
  {
    CBasicDocumentStore store;
    ASSERT_NO_THROW(store.start());
    EXPECT_EQ(store.getFilePath(), docsFolder() + "/docs.stg");
    EXPECT_TRUE(svctest::exists(store.getFilePath()));
    CLumoraDocument document(std::string("/home/u/a.txt"));
    document.setProperty("content-type", "text/plain");
    store.insertDocument(document);
    CLumoraDocument changed = store.getDocument("/home/u/a.txt");
    changed.setProperty("thumbnail-flag", "2");
    store.updateDocument(changed);
    CLumoraDocument gone(std::string("/home/u/b.txt"));
    store.insertDocument(gone);
    store.removeDocument("/home/u/b.txt");
    store.stop();
  }
  CBasicDocumentStore again;
  again.start();
  CLumoraDocument found = again.getDocument("/home/u/a.txt");
  EXPECT_EQ(found.getProperty("content-type"), "text/plain");
  EXPECT_EQ(found.getProperty("thumbnail-flag"), "2");
  EXPECT_THROW(again.getDocument("/home/u/b.txt"), CLumoraDocumentNotFoundException);
  again.stop();
}

TEST_F(BasicStoreTest, InsertNewDocumentAddsAKeyNotStoredAndLeavesAStoredOneAsItIs) {
  CBasicDocumentStore store;
  ASSERT_NO_THROW(store.start());
  CLumoraDocument first{std::string("/n/a.txt")};
  first.setProperty("id", "FIRST");
  ASSERT_TRUE(store.insertNewDocument(first));
  CLumoraDocument second{std::string("/n/a.txt")};
  second.setProperty("id", "SECOND");
  // A refusal is a return value here, not an exception, and the stored document keeps its id.
  EXPECT_FALSE(store.insertNewDocument(second));
  EXPECT_EQ(store.getDocument("/n/a.txt").getId(), "FIRST");
  store.stop();
}

TEST_F(BasicStoreTest, ClearLeavesAnEmptyStoreWhoseFileExists) {
  CBasicDocumentStore store;
  store.start();
  for (const char* key : {"/a", "/b", "/c"}) {
    CLumoraDocument document{std::string(key)};
    store.insertDocument(document);
  }
  // Clearing leaves the store started: the file is there again and the insert below works without
  // another start().
  store.clear();
  EXPECT_TRUE(svctest::exists(store.getFilePath()));
  EXPECT_TRUE(store.getKeys().empty());
  CLumoraDocument after(std::string("/d"));
  store.insertDocument(after);
  // Comparing the whole list shows that none of the three earlier keys came back with the new one.
  EXPECT_EQ(store.getKeys(), std::vector<std::string>{"/d"});
  store.stop();
}

// Three threads insert and read while this one clears the store eight times and then stops it. The
// threads may find a document gone, but they may see a storage error only after the stop, and then
// only E_UNEXPECTED.
TEST_F(BasicStoreTest, ThreadsWorkWhileTheStoreIsClearedAndStopped) {
  CBasicDocumentStore store;
  store.start();
  std::atomic<bool> working{true};
  std::atomic<bool> stopped{false};
  std::atomic<int> done{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> workers;
  // The worker number is captured by value, since the loop changes w while the threads run.
  for (int w = 0; w < 3; ++w)
    workers.emplace_back([&, w] {
      for (int i = 0; working; ++i) {
        // Ten keys for each worker, such as "/w1/7", so that inserts keep meeting stored documents
        // and no two workers share a key. A clear between the insert and the read removes the
        // document, which is why not finding it is no failure.
        const std::string key = "/w" + std::to_string(w) + "/" + std::to_string(i % 10);
        try {
          CLumoraDocument document(key);
          store.insertDocument(document);
          store.getDocument(key);
          ++done;
          // A gap now and then: the monitor does not queue exclusive
          // requests ahead of shared ones.
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } catch (const CLumoraDocumentNotFoundException&) {
        } catch (const CLumoraStorageException& e) {
          // A clear is one step: only a stopped store refuses work.
          if (!stopped || e.getCode() != E_UNEXPECTED) ++failed;
        }
      }
    });
  // Each clear waits for more finished work: 3 pairs of calls before the first, 24 before the
  // eighth. So the clears fall among running calls, and the final count is at least 24.
  for (int round = 0; round < 8; ++round) {
    while (done < (round + 1) * 3) std::this_thread::yield();
    store.clear();
  }
  // Set before the stop, so that a worker refused by the stop already finds the flag. The workers
  // run on until after stop(), so calls may also meet the stopped store.
  stopped = true;
  store.stop();
  working = false;
  // The threads use this function's variables by reference, so they must end before it returns.
  for (std::thread& t : workers) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_GE(done, 8 * 3);
}

TEST_F(BasicStoreTest, OpenWithAPathIsRefused) {
  CBasicDocumentStore store;
  // The store was never started here, so the refusal does not depend on a file being open already.
  EXPECT_THROW(store.open(docsFolder() + "/other.stg"), CLumoraStorageException);
  EXPECT_FALSE(svctest::exists(docsFolder() + "/other.stg"));
}

TEST(BasicStoreStart, AFailedStartIsReportedAndTheStoreRefusesWork) {
  // Renames the type of the selected storage element, so that no selected element has a type the
  // store knows. The text is built twice, the same each time, so the position found in one fits
  // the other; 16 is the length of type='hashtable' with its quotes.
  svctest::serveInProcess(svctest::systemSettings(true).replace(
      svctest::systemSettings(true).find("type='hashtable'"), 16, "type='other'"));
  CBasicDocumentStore store;
  try {
    store.start();
    FAIL() << "the store started";
  } catch (const CLumoraStorageException& e) {
    EXPECT_EQ(e.getMessage(), "CBasicDocumentStore::start: _com_error");
  }
  // After the failed start each call must throw instead of working on a store without a file.
  CLumoraDocument document(std::string("/a"));
  EXPECT_THROW(store.insertDocument(document), CLumoraStorageException);
  EXPECT_THROW(store.getDocument("/a"), CLumoraStorageException);
  EXPECT_THROW(store.removeDocument("/a"), CLumoraStorageException);
}

}  // namespace
