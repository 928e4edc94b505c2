// CCIUtility driving the build tree's content index: the indexer, catalog
// control with its bounded waits, maintenance and counts.
#include "catalog/ciutility.h"

#include "catalog_env.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Counts the waits' sleeps (each asked for 1000 ms), sleeping a little
// instead, and runs `each` at every sleep.
struct SleepCounter {
  int count = 0;
  std::function<void()> each;
  void install(CCIUtility& utility) {
    // The lambda keeps `this`, so the counter must stay in place for as long as the utility may
    // wait.
    utility.setSleeper([this](DWORD ms) {
      EXPECT_EQ(ms, 1000u);
      ++count;
      if (each) each();
      // The short real sleep gives the service time to act. Five sleeps take about 100 ms here
      // instead of 5 s.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
  }
};

// Joins the three answers instead of picking one, so contradictory answers would show up, as "RP"
// for example, and a catalog for which each is false gives an empty string.
std::string stateOf(CCIUtility& utility, const std::string& name) {
  return std::string(utility.isCatalogRunning(name) ? "R" : "") +
         (utility.isCatalogPaused(name) ? "P" : "") + (utility.isCatalogStopped(name) ? "S" : "");
}

class CIUtilityTest : public ::testing::Test {
 protected:
  // Before the fixture's utility is made.
  static void SetUpTestSuite() { cattest::useSession(); }

  void SetUp() override {
    // Installed before startCI(), whose wait would otherwise sleep for real. The start is needed
    // because an earlier test may have left the indexer stopped.
    sleeps_.install(utility_);
    ASSERT_TRUE(utility_.startCI(30));
    static int n = 0;
    // The index outlives a single test, so each gets a catalog name of its own: Utility1, Utility2
    // and so on.
    name_ = "Utility" + std::to_string(++n);
    location_ = cattest::newFolder("catalog");
    docs_ = cattest::newFolder("docs");
  }

  void TearDown() override {
    try {
      if (utility_.catalogExists(name_)) utility_.removeCatalog(name_);
    } catch (...) {
    }
  }

  // A catalog over `docs_` holding `files` text files, indexed.
  void makeIndexedCatalog(int files) {
    for (int i = 0; i < files; ++i)
      cattest::writeFile(docs_ + "/file" + std::to_string(i) + ".txt", "word" + std::to_string(i));
    utility_.createCatalog(name_, location_);
    utility_.addScope(name_, CCatalogScope(docs_, false));
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(waitForTotal(files));
  }

  bool waitForTotal(int total) {
    return cattest::waitFor(
        [&] {
          // Both are needed: the total alone does not show that filtering has ended. The counts
          // are text, so the "stopped" given for a stopped indexer does not match and the wait
          // goes on.
          return utility_.getTotalDocumentCount(name_) == std::to_string(total) &&
                 utility_.getDocumentsToFilter(name_) == "0";
        },
        60000);
  }

  void stopIndexer() {
    // stopCI() answers whether the indexer still runs, so false means it has stopped.
    ASSERT_FALSE(utility_.stopCI(500));
    ASSERT_FALSE(utility_.isIndexerRunning());
  }

  CCIUtility utility_;
  SleepCounter sleeps_;
  std::string name_, location_, docs_;
};

TEST_F(CIUtilityTest, IndexerStartsAndStopsWithBoundedWaits) {
  // Running already: no request, no wait.
  sleeps_.count = 0;
  EXPECT_TRUE(utility_.startCI(5));
  EXPECT_EQ(sleeps_.count, 0);

  stopIndexer();
  EXPECT_GE(sleeps_.count, 1);
  // Not running: stopCI answers at once.
  sleeps_.count = 0;
  EXPECT_FALSE(utility_.stopCI(5));
  EXPECT_EQ(sleeps_.count, 0);

  // A start waits at least once, even with no time given.
  EXPECT_TRUE(utility_.startCI(0));
  EXPECT_EQ(sleeps_.count, 1);
  EXPECT_TRUE(utility_.isIndexerRunning());
}

TEST_F(CIUtilityTest, CatalogControlActsOnlyWhenTheStateDiffers) {
  utility_.createCatalog(name_, location_);
  ASSERT_EQ(stateOf(utility_, name_), "R");
  // The rows build on one another: each starts in the state the row before it left, from "R" to
  // "P" and back, then to "S" and back. Reordering them changes what is tested.
  const struct {
    void (CCIUtility::*op)(const std::string&, int);
    const char* what;
    bool waits;
    const char* state;
  } steps[] = {
      {&CCIUtility::startCatalog, "start a running catalog", false, "R"},
      {&CCIUtility::continueCatalog, "continue a running catalog", false, "R"},
      {&CCIUtility::pauseCatalog, "pause a running catalog", true, "P"},
      {&CCIUtility::pauseCatalog, "pause a paused catalog", false, "P"},
      {&CCIUtility::continueCatalog, "continue a paused catalog", true, "R"},
      {&CCIUtility::stopCatalog, "stop a running catalog", true, "S"},
      {&CCIUtility::stopCatalog, "stop a stopped catalog", false, "S"},
      {&CCIUtility::startCatalog, "start a stopped catalog", true, "R"},
  };
  for (const auto& step : steps) {
    sleeps_.count = 0;
    (utility_.*step.op)(name_, 10);
    // A change costs exactly one sleep: the wait sleeps before its first test, and the catalog is
    // expected to have its new state by then.
    EXPECT_EQ(sleeps_.count, step.waits ? 1 : 0) << step.what;
    EXPECT_EQ(stateOf(utility_, name_), step.state) << step.what;
  }
}

TEST_F(CIUtilityTest, AWaitEndsAfterMaxSecondsTests) {
  utility_.createCatalog(name_, location_);
  // A catalog that never stops: started again at every sleep.
  CCIUtility other;
  sleeps_.each = [&] {
    // Uses an administration object of its own, because this runs inside a wait of utility_.
    _com_ptr_t<IAdminIndexServer> admin;
    ASSERT_EQ(admin.CreateInstance(CLSID_AdminIndexServer), S_OK);
    IDispatch* object = nullptr;
    ASSERT_EQ(admin->GetCatalogByName(name_, &object), S_OK);
    ICatAdm* catalog = nullptr;
    ASSERT_EQ(object->QueryInterface(uuidof<ICatAdm>(), reinterpret_cast<void**>(&catalog)), S_OK);
    object->Release();
    EXPECT_EQ(catalog->StartCatalog(), S_OK);
    catalog->Release();
  };
  sleeps_.count = 0;
  utility_.stopCatalog(name_, 5);
  // One sleep per second asked for: stopCatalog(name_, 5) gives up after 5 and returns without
  // throwing.
  EXPECT_EQ(sleeps_.count, 5);
  // Such a catalog is not emptied under the running index (it waits 20
  // tests for the stop).
  const std::string database = location_ + "/catalog.wci/catalog.db";
  ASSERT_TRUE(fs::exists(database));
  sleeps_.count = 0;
  try {
    utility_.emptyCatalog(name_);
    ADD_FAILURE() << "emptied";
  } catch (const _com_error& e) {
    // Unlike stopCatalog(), emptying reports the failed stop to the caller, as E_FAIL, and leaves
    // the database in place.
    EXPECT_EQ(e.Error(), E_FAIL);
  }
  EXPECT_EQ(sleeps_.count, 20);
  EXPECT_TRUE(fs::exists(database));
  // Removed before the next calls, or the catalog would be started again during their waits.
  sleeps_.each = nullptr;
  EXPECT_EQ(stateOf(utility_, name_), "R");

  // Continuing waits for running or paused, which a paused catalog already
  // answers: one test.
  utility_.pauseCatalog(name_, 5);
  sleeps_.count = 0;
  utility_.continueCatalog(name_, 5);
  EXPECT_EQ(sleeps_.count, 1);
}

TEST_F(CIUtilityTest, AStoppedIndexerLeavesCatalogsAlone) {
  makeIndexedCatalog(2);
  stopIndexer();
  // With the indexer down a catalog has no state, not even stopped, so stateOf() would give an
  // empty string.
  EXPECT_FALSE(utility_.isCatalogStopped(name_));
  EXPECT_FALSE(utility_.isCatalogRunning(name_));
  EXPECT_FALSE(utility_.isCatalogPaused(name_));
  sleeps_.count = 0;
  for (auto op : {&CCIUtility::startCatalog, &CCIUtility::stopCatalog, &CCIUtility::pauseCatalog,
                  &CCIUtility::continueCatalog})
    (utility_.*op)(name_, 5);
  EXPECT_EQ(sleeps_.count, 0);
  // The counts are text and can carry this word, so a caller has to check before reading them as
  // numbers.
  EXPECT_EQ(utility_.getTotalDocumentCount(name_), "stopped");
  EXPECT_EQ(utility_.getDocumentsToFilter(name_), "stopped");
  EXPECT_EQ(utility_.getDeferredCount(name_), "stopped");
  // Emptying with the indexer stopped deletes the files without waiting.
  const std::string wci = location_ + "/catalog.wci";
  ASSERT_TRUE(fs::exists(wci + "/catalog.db"));
  utility_.emptyCatalog(name_);
  EXPECT_FALSE(fs::exists(wci + "/catalog.db"));
  EXPECT_EQ(sleeps_.count, 0);
  ASSERT_TRUE(utility_.startCI(30));
}

// A catalog folder swapped for a link is not followed while emptying.
TEST_F(CIUtilityTest, EmptyingFollowsNoLinkInPlaceOfTheCatalogFolder) {
  makeIndexedCatalog(1);
  stopIndexer();
  const std::string wci = location_ + "/catalog.wci";
  const std::string outside = cattest::newFolder("outside");
  cattest::writeFile(outside + "/keep.txt", "kept");
  fs::rename(wci, wci + ".real");
  fs::create_directory_symlink(outside, wci);
  utility_.emptyCatalog(name_);
  EXPECT_EQ(cattest::readFile(outside + "/keep.txt"), "kept");
  // Removes the link itself and not its target. It has to go first, since the real folder takes
  // its name back in the next step.
  fs::remove(wci);
  fs::rename(wci + ".real", wci);
  ASSERT_TRUE(utility_.startCI(30));
}

TEST_F(CIUtilityTest, EmptyingKeepsSubFoldersAndReindexingFillsTheCatalogAgain) {
  makeIndexedCatalog(3);
  const std::string wci = location_ + "/catalog.wci";
  // One file lies in a sub folder and one directly in the catalog folder; of the two, emptying
  // deletes only the second.
  cattest::writeFile(wci + "/keep/note.txt", "kept");
  cattest::writeFile(wci + "/stray.tmp", "gone");
  utility_.emptyCatalog(name_);
  EXPECT_TRUE(fs::exists(wci + "/keep/note.txt"));
  EXPECT_FALSE(fs::exists(wci + "/stray.tmp"));
  EXPECT_EQ(stateOf(utility_, name_), "R");
  // Started again on a new database, which the index fills from its scopes.
  ASSERT_TRUE(waitForTotal(3));

  cattest::writeFile(wci + "/stray.tmp", "gone");
  utility_.reindexCatalog(name_);
  EXPECT_FALSE(fs::exists(wci + "/stray.tmp"));
  EXPECT_TRUE(waitForTotal(3));
  EXPECT_TRUE(fs::exists(wci + "/keep/note.txt"));
  // A merge of a running catalog goes through.
  EXPECT_NO_THROW(utility_.forceMerge(name_));
}

TEST_F(CIUtilityTest, ErrorsAreLoggedAndSwallowedOrThrownAsEachOperationSays) {
  cattest::clearLogs();
  const std::string unknown = "NoSuchCatalog";
  EXPECT_FALSE(utility_.catalogExists(unknown));
  EXPECT_EQ(cattest::logs(), "") << "catalogExists logs nothing";

  EXPECT_EQ(utility_.getTotalDocumentCount(unknown), "0");
  // 80070002 is HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) in hex: 80070000 for a Win32 error plus
  // code 2.
  EXPECT_NE(cattest::logs().find("Exception caught. msg: getTotalDocumentCount 80070002 "),
            std::string::npos)
      << cattest::logs();

  sleeps_.count = 0;
  EXPECT_NO_THROW(utility_.startCatalog(unknown, 5));
  EXPECT_EQ(sleeps_.count, 0);
  EXPECT_NE(cattest::logs().find("msg: startCatalog 80070002"), std::string::npos);
  EXPECT_FALSE(utility_.isCatalogRunning(unknown));

  // These log and then let the error reach the caller, where the calls above log and return.
  struct Thrower {
    const char* op;
    std::function<void()> call;
  } throwers[] = {
      {"removeCatalog", [&] { utility_.removeCatalog(unknown); }},
      {"getScopes", [&] { utility_.getScopes(unknown); }},
      {"addScope", [&] { utility_.addScope(unknown, CCatalogScope(docs_, false)); }},
      {"rescanScope", [&] { utility_.rescanScope(unknown, docs_, true); }},
      {"setScopes", [&] { utility_.setScopes(unknown, {}); }},
  };
  for (const auto& t : throwers) {
    try {
      t.call();
      ADD_FAILURE() << t.op << " did not throw";
    } catch (const _com_error& e) {
      EXPECT_EQ(e.Error(), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) << t.op;
    }
    // The log is not cleared between rows; the operation's name in the searched text keeps them
    // apart.
    EXPECT_NE(cattest::logs().find(std::string("msg: ") + t.op + " 80070002"), std::string::npos)
        << t.op;
  }

  // A creation that the index refuses reaches the caller.
  utility_.createCatalog(name_, location_);
  // The name is already taken by the creation just before, which makes the index refuse this one.
  EXPECT_THROW(utility_.createCatalog(name_, location_), _com_error);
  EXPECT_NE(cattest::logs().find("msg: createCatalog "), std::string::npos);
}

TEST_F(CIUtilityTest, CatalogNamesAndTheInactiveMark) {
  utility_.createCatalog(name_, location_);
  const std::vector<std::string> names = utility_.getCatalogNames();
  // Searched for, not compared with a whole list, since the index may hold other catalogs.
  EXPECT_NE(std::find(names.begin(), names.end(), name_), names.end());
  EXPECT_FALSE(CCIUtility::isCatalogInactive(name_));
  CCIUtility::setCatalogInactive(name_, true);
  EXPECT_TRUE(CCIUtility::isCatalogInactive(name_));
  CCIUtility::setCatalogInactive(name_, false);
  EXPECT_FALSE(CCIUtility::isCatalogInactive(name_));
  EXPECT_FALSE(CCIUtility::isCatalogInactive("NoSuchCatalog"));
  // A name that would lead the write into another key writes nothing.
  CCIUtility::setCatalogInactive(name_ + "\\Properties", true);
  // The backslash would make this the Properties subkey of the catalog's key. -1 stands for a
  // missing value, so nothing was written there.
  EXPECT_EQ(cattest::registryDword("System\\CurrentControlSet\\Control\\ContentIndex\\Catalogs\\" +
                                       name_ + "\\Properties",
                                   "CatalogInactive"),
            -1);
}

TEST(CIUtilityWithoutIndex, AnAdministrationObjectThatCannotBeMadeFailsEveryCall) {
  // A plain TEST has no fixture to do this, so the session is joined here, before the utility is
  // made.
  cattest::useSession();
  CCIUtility utility(nullptr);
  EXPECT_FALSE(utility.isIndexerRunning());
  EXPECT_FALSE(utility.startCI(1));
  try {
    utility.createCatalog("x", cattest::root());
    ADD_FAILURE();
  } catch (const _com_error& e) {
    // isIndexerRunning() and startCI() answer false, while createCatalog() passes E_POINTER on to
    // the caller.
    EXPECT_EQ(e.Error(), E_POINTER);
  }
}

}  // namespace
