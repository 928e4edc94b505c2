// The catalog activity model over the build tree's content index and
// indexing service on a private bus.
#include "console/catalogactivity.h"

#include "catalog/catalogaccessor.h"
#include "catalog/ciutility.h"
#include "console_env.h"
#include "platform/index/ciquery.h"

#include <gtest/gtest.h>

#include <memory>

#include <chrono>

namespace {

// The attributes are single-quoted and there is no paused attribute, so a catalog built here has
// no mark until something writes one to the settings.
std::string catalogElement(const std::string& type, const std::string& name) {
  return "<catalog catalog-type='" + type + "' catalog-name='" + name + "'><scopes/></catalog>";
}

// The "paused" mark of the catalog's element in the saved settings.
std::string markIn(const std::string& file, const std::string& name) {
  // Matches the double-quoted form only. An element still written with single quotes, as
  // catalogElement builds it, would give "<no catalog>".
  const size_t at = file.find("catalog-name=\"" + name + "\"");
  if (at == std::string::npos) return "<no catalog>";
  // Widens from the name to the whole start tag, so a paused attribute is found on either side of
  // the name and a neighbouring catalog's mark is never picked up.
  const size_t begin = file.rfind('<', at), end = file.find('>', at);
  const std::string element = file.substr(begin, end - begin);
  const size_t mark = element.find("paused=\"");
  if (mark == std::string::npos) return "<absent>";
  // 8 is the length of paused=" including the quote. With the mark at 10, the value starts at 18;
  // for "true" the closing quote is at 22, and 22 - 10 - 8 gives 4 characters.
  return element.substr(mark + 8, element.find('"', mark + 8) - mark - 8);
}

// Asks the index itself, so the pause test does not depend on the model's own answers. A failed
// call is reported under the catalog's name but does not end the test.
DWORD catalogState(const std::string& name) {
  DWORD state = 0;
  EXPECT_EQ(SetCatalogState(name.c_str(), ".", CICAT_GET_STATE, &state), S_OK) << name;
  return state;
}

// Each test gets three started catalogs, of which only LumoraLocal has a scope, holding two files.
// The settings list the catalogs in another order and add one more.
class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    constest::useSession();
    made_ = std::make_unique<CCIUtility>();
    // A fatal failure here keeps the test body from running, so no test works on an index that did
    // not start.
    ASSERT_TRUE(made_->startCI(30)) << constest::logs();
    scope_ = constest::newFolder("docs");
    constest::writeFile(scope_ + "/a.txt", "alpha words");
    constest::writeFile(scope_ + "/b.txt", "beta words");
    made_->createCatalog("LumoraLocal", constest::newFolder("catalog"));
    made_->addScope("LumoraLocal", CCatalogScope(scope_, false));
    made_->createCatalog("LumoraEmail", constest::newFolder("catalog"));
    made_->createCatalog("LumoraArchive", constest::newFolder("catalog"));
    for (const char* name : {"LumoraLocal", "LumoraEmail", "LumoraArchive"}) made_->startCatalog(name, 20);
    // "net" is configured but the index has no such catalog.
    constest::setSystemXml(constest::systemXml(
        "<CIS><catalogs>" + catalogElement("archive", "LumoraArchive") + catalogElement("local", "LumoraLocal") +
        catalogElement("net", "LumoraNet") + catalogElement("email", "LumoraEmail") + "</catalogs></CIS>"));
  }

  // Made once the session exists: it creates its administration object.
  std::unique_ptr<CCIUtility> made_;
  std::string scope_;
};

// The settings put archive first, so the expected order cannot come from them, and the fourth
// configured catalog must not appear in the list.
TEST_F(ModelTest, CatalogsOfTheIndexInTableOrder) {
  CCatalogActivityManager manager;
  const std::vector<CCatalogActivity*> catalogs = manager.getCatalogs();
  ASSERT_EQ(catalogs.size(), 3u);
  EXPECT_EQ(catalogs[0]->name(), "LumoraLocal");
  EXPECT_EQ(catalogs[1]->name(), "LumoraEmail");
  EXPECT_EQ(catalogs[2]->name(), "LumoraArchive");
  const CCatalogActivity& first = *catalogs[0];
  // typeid demands the exact base class; a dynamic_cast would also accept the mail and archive
  // subclasses.
  EXPECT_EQ(typeid(first), typeid(CCatalogActivity));
  EXPECT_NE(dynamic_cast<CMailCatalogActivity*>(catalogs[1]), nullptr);
  EXPECT_NE(dynamic_cast<CArchiveCatalogActivity*>(catalogs[2]), nullptr);
  EXPECT_TRUE(catalogs[0]->isPausable());
  EXPECT_TRUE(catalogs[1]->isPausable());
  EXPECT_FALSE(catalogs[2]->isPausable());
  EXPECT_EQ(manager.findCatalogByName("LumoraArchive"), catalogs[2]);
  // Lookup by name is case-sensitive, and a miss gives null.
  EXPECT_EQ(manager.findCatalogByName("lumoraarchive"), nullptr);
  EXPECT_EQ(manager.findCatalogByType("email"), catalogs[1]);
  EXPECT_EQ(manager.findCatalogByType("net"), nullptr);
}

// Follows one pause through three places that must agree: the state in the index, the mark in the
// settings file and the texts of the model object.
TEST_F(ModelTest, PauseAndResumeACatalog) {
  CCatalogActivityManager manager;
  CCatalogActivity* local = manager.findCatalogByName("LumoraLocal");
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->getStateText(), "Started");
  EXPECT_FALSE(local->isPaused());
  local->setPaused(true);
  EXPECT_EQ(catalogState("LumoraLocal"), CICAT_READONLY);
  EXPECT_EQ(markIn(constest::systemXmlFile(), "LumoraLocal"), "true");
  EXPECT_TRUE(local->isPaused());
  EXPECT_TRUE(local->isPausedInIndexer());
  EXPECT_EQ(local->getStateText(), "Query only");
  EXPECT_NE(local->getStatusText().find("Read Only"), std::string::npos) << local->getStatusText();
  local->setPaused(false);
  EXPECT_EQ(catalogState("LumoraLocal"), CICAT_WRITABLE);
  // Resuming writes "false" and does not remove the attribute, so a resumed catalog differs from
  // one never paused, which reads "<absent>".
  EXPECT_EQ(markIn(constest::systemXmlFile(), "LumoraLocal"), "false");
  EXPECT_FALSE(local->isPaused());
  EXPECT_EQ(local->getStateText(), "Started");
  // Others untouched.
  EXPECT_EQ(catalogState("LumoraArchive"), CICAT_WRITABLE);
  EXPECT_EQ(markIn(constest::systemXmlFile(), "LumoraArchive"), "<absent>");
}

// The view update reads every catalog's mark at once; each answer is the
// catalog's own read.
TEST(PausedMarksTest, OneReadGivesEachCatalogsOwnMark) {
  constest::useSession();
  // Only the exact text "true" means paused: 'TRUE', ' true' and a missing attribute all read as
  // false, yet their types still get an entry in the map.
  const struct {
    const char* catalogs;
    std::map<std::string, bool> marks;
  } cases[] = {
      {"<catalog catalog-type='local' paused='true'/><catalog catalog-type='net' paused='false'/>"
       "<catalog catalog-type='email' paused='TRUE'/><catalog catalog-type='pim'/>"
       "<catalog catalog-type='archive' paused=' true'/>",
       {{"local", true}, {"net", false}, {"email", false}, {"pim", false}, {"archive", false}}},
      // The first element of a kind counts; an unknown kind is no catalog.
      {"<catalog catalog-type='feeds' paused='true'/><catalog catalog-type='feeds' paused='false'/>"
       "<catalog catalog-type='notes' paused='true'/>",
       {{"feeds", true}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.catalogs);
    constest::setSystemXml(constest::systemXml(std::string("<CIS><catalogs>") + c.catalogs + "</catalogs></CIS>"));
    const std::map<std::string, bool> marks = console::readPausedMarks();
    EXPECT_EQ(marks, c.marks);
    // Goes through the whole type table, so types missing from the settings are compared too; a
    // type with no entry in the map counts as not paused.
    for (int32_t i = 0; i < CatalogTypeTableSize; ++i) {
      const std::string type = CatalogTypeTable[i].type;
      const auto mark = marks.find(type);
      EXPECT_EQ(mark != marks.end() && mark->second, CCatalogAccessor::isMarkedPaused(type)) << type;
    }
  }
}

TEST_F(ModelTest, RefreshReadsTheCounts) {
  CCatalogActivityManager manager;
  CCatalogActivity* local = manager.findCatalogByName("LumoraLocal");
  ASSERT_NE(local, nullptr);
  // The index lists both files, then filters them: the counts hold still.
  ASSERT_TRUE(constest::waitFor(
      [&] {
        // Both conditions are needed: zero documents to filter could also hold before the files
        // are listed, and the total of 2 rules that out.
        return made_->getTotalDocumentCount("LumoraLocal") == "2" &&
               made_->getDocumentsToFilter("LumoraLocal") == "0";
      },
      60000));
  // The callback is the stop request; false lets the refresh run through all its steps.
  manager.refresh([] { return false; });
  EXPECT_EQ(local->toIndex(), console::toInt32(made_->getDocumentsToFilter("LumoraLocal")));
  EXPECT_EQ(local->deferred(), console::toInt32(made_->getDeferredCount("LumoraLocal")));
  EXPECT_EQ(local->total(), local->toIndex() + local->indexed());
  EXPECT_GE(manager.overallPercent(), 0);
  EXPECT_LE(manager.overallPercent(), 100);
  // The thumbnail service has an empty queue: complete.
  EXPECT_EQ(manager.thumbnailTotal(), 0);
  // An empty queue has to give 100, although 0 of 0 has no ratio.
  EXPECT_EQ(manager.thumbnailPercent(), 100);
}

TEST_F(ModelTest, StoppedIndexerFreezesTheCountsAndShowsStopped) {
  CCatalogActivityManager manager;
  CCatalogActivity* local = manager.findCatalogByName("LumoraLocal");
  ASSERT_NE(local, nullptr);
  // The third value is the one toIndex() returns, so 5 is the number that must survive the failed
  // reads below.
  local->setCounts(9, 4, 5);
  ASSERT_FALSE(made_->stopCI(30));
  // Called directly, the count throws once the indexer is stopped. The refresh below must not let
  // that exception out, and must leave the old count in place.
  EXPECT_THROW(local->calculateToIndexCount(), _com_error);
  EXPECT_EQ(local->toIndex(), 5);
  manager.refresh([] { return false; });
  EXPECT_EQ(local->toIndex(), 5);
  EXPECT_EQ(local->getStateText(), "Stopped");
  EXPECT_NE(constest::logs().find("Exception caught. msg: calculateToIndexCount"), std::string::npos);
}

TEST_F(ModelTest, RefreshEndsAtTheStopRequest) {
  CCatalogActivityManager manager;
  CCatalogActivity* local = manager.findCatalogByName("LumoraLocal");
  ASSERT_NE(local, nullptr);
  ASSERT_TRUE(constest::waitFor([&] { return made_->getTotalDocumentCount("LumoraLocal") == "2"; }, 60000));
  // With two files in the catalog, 77 cannot be a real count, so any recalculation would show.
  local->setCounts(0, 0, 77);
  int asked = 0;
  // Answers true the first time it is asked, so a count of 1 also proves that refresh does not ask
  // again after a yes.
  manager.refresh([&] { return ++asked >= 1; });
  EXPECT_EQ(asked, 1);
  // No catalog step ran.
  EXPECT_EQ(local->toIndex(), 77);
  // A completed refresh gives 100 here, so 0 shows that the thumbnail step was skipped as well.
  EXPECT_EQ(manager.thumbnailPercent(), 0);
}

TEST_F(ModelTest, WorkerRefreshesAndStops) {
  CCatalogActivityManager* manager = getCatalogActivityManager();
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(getCatalogActivityManager(), manager);
  // The test never calls refresh itself, so reaching 100 shows that the worker did.
  ASSERT_TRUE(constest::waitFor([&] { return manager->thumbnailPercent() == 100; }, 30000));
  const auto start = std::chrono::steady_clock::now();
  stopCatalogActivityManager();
  // Stopping must interrupt the worker promptly, even if it is waiting between refreshes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  CCatalogActivityManager* again = getCatalogActivityManager();
  ASSERT_NE(again, nullptr);
  // The second worker must be stopped too, or it would run on after the fixture is gone.
  stopCatalogActivityManager();
}

}  // namespace
