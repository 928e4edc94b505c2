// The paused mark of a catalog and the four control operations that keep
// it, against the build tree's content index and indexing service.
#include "catalog/catalogaccessor.h"

#include "catalog_env.h"

#include <gtest/gtest.h>

namespace {

// `more` is pasted into the tag as it stands, so a caller passes one whole attribute or nothing.
// Attributes get single quotes here, while markIn searches for double quotes, so it can find an
// element only once the file has been written out in that form.
std::string catalogElement(const std::string& type, const std::string& name,
                           const std::string& more = "") {
  return "<catalog catalog-type='" + type + "' catalog-name='" + name + "' " + more +
         "><scopes/></catalog>";
}

// Searches the text of the one element that has this name, from its '<' to its '>', so the mark of
// a neighbouring catalog is never taken for it. The placeholders keep a missing catalog, a missing
// attribute and an empty mark ("") apart.
std::string markIn(const std::string& file, const std::string& name) {
  const size_t at = file.find("catalog-name=\"" + name + "\"");
  if (at == std::string::npos) return "<no catalog>";
  const size_t end = file.find('>', at);
  const size_t begin = file.rfind('<', at);
  const std::string element = file.substr(begin, end - begin);
  const size_t mark = element.find("paused=\"");
  if (mark == std::string::npos) return "<absent>";
  // 8 is the length of paused=" with its quote. For paused="true" at offset 0 the closing quote is
  // at 12, and 12 - 0 - 8 leaves the four characters of the value.
  return element.substr(mark + 8, element.find('"', mark + 8) - mark - 8);
}

class PausedMarkTest : public ::testing::Test {
 protected:
  void SetUp() override { cattest::useSession(); }
};

TEST_F(PausedMarkTest, OnlyExactlyTrueIsPaused) {
  // The rows must stand in the order in which the enumerator yields the catalogs, because the last
  // loop pairs them by position.
  const struct {
    const char* type;
    const char* attribute;
    bool paused;
  } cases[] = {
      {"local", "paused='true'", true}, {"net", "paused='TRUE'", false},
      {"email", "paused='yes'", false}, {"pim", "paused='false'", false},
      {"feeds", "", false},             {"archive", "paused=''", false},
  };
  std::string section = "<catalogs>";
  for (const auto& c : cases)
    section += catalogElement(c.type, std::string("Mark_") + c.type, c.attribute);
  cattest::setSystemXml(cattest::systemXml(section + "</catalogs>"));
  for (const auto& c : cases) EXPECT_EQ(CCatalogAccessor(c.type).isMarkedPaused(), c.paused) << c.type;
  // Read by type alone, without an accessor, the same; a type outside the
  // table is never paused.
  for (const auto& c : cases) EXPECT_EQ(CCatalogAccessor::isMarkedPaused(c.type), c.paused) << c.type;
  // Pasted between single quotes into an XPath predicate, this type would match every catalog,
  // among them "local", which is marked, and the answer would be true.
  EXPECT_FALSE(CCatalogAccessor::isMarkedPaused("local' or '1'='1"));
  // An enumerated accessor answers the same from its copy.
  CCatalogEnumerator enumerator;
  CCatalogAccessor accessor;
  for (const auto& c : cases) {
    // The same accessor is refilled on each turn, so an answer kept from the previous catalog
    // would show up as a mismatch.
    enumerator.next(accessor);
    EXPECT_EQ(accessor.isMarkedPaused(), c.paused) << c.type;
  }
}

TEST_F(PausedMarkTest, SetMarkedPausedWritesTheAttribute) {
  cattest::setSystemXml(
      cattest::systemXml("<catalogs>" + catalogElement("pim", "MarkPim") + "</catalogs>"));
  CCatalogAccessor pim("pim");
  pim.setMarkedPaused(true);
  EXPECT_TRUE(pim.isMarkedPaused());
  EXPECT_EQ(markIn(cattest::systemXmlFile(), "MarkPim"), "true");
  pim.setMarkedPaused(false);
  // A fresh accessor is asked, so the answer cannot come from state held in `pim`.
  EXPECT_FALSE(CCatalogAccessor("pim").isMarkedPaused());
  EXPECT_EQ(markIn(cattest::systemXmlFile(), "MarkPim"), "false");
}

TEST_F(PausedMarkTest, ControlOperationsMoveTheCatalogAndKeepTheMark) {
  CCIUtility utility;
  ASSERT_TRUE(utility.startCI(30));
  // The index and the settings are joined by name alone: the names created here must equal those
  // in the settings below.
  utility.createCatalog("MarkedLocal", cattest::newFolder("catalog"));
  utility.createCatalog("MarkedArchive", cattest::newFolder("catalog"));
  cattest::setSystemXml(cattest::systemXml("<catalogs>" + catalogElement("local", "MarkedLocal") +
                                           catalogElement("archive", "MarkedArchive") +
                                           "</catalogs>"));
  CCatalogAccessor local("local");
  CCatalogAccessor archive("archive");
  // Started beforehand, so that "running" after the later pause shows that the pause changed
  // nothing.
  utility.startCatalog("MarkedArchive", 20);
  ASSERT_TRUE(utility.isCatalogRunning("MarkedArchive"));

  // Each step: the operation, then the index's state and the mark.
  const struct {
    // The steps build on each other: each one starts from the state its predecessor left, so rows
    // cannot be reordered freely.
    void (CCatalogAccessor::*operation)();
    const char* state;
    const char* mark;
  } steps[] = {
      {&CCatalogAccessor::start, "running", "false"},
      {&CCatalogAccessor::pause, "paused", "true"},
      {&CCatalogAccessor::resume, "running", "false"},
      {&CCatalogAccessor::pause, "paused", "true"},
      // Stopping leaves the mark as it was.
      {&CCatalogAccessor::stop, "stopped", "true"},
      {&CCatalogAccessor::start, "running", "false"},
  };
  // Paused is asked first, so a catalog that also answered as running would still count as paused.
  // "?" means that none of the three applied.
  auto state = [&](const std::string& name) {
    return utility.isCatalogPaused(name)    ? "paused"
           : utility.isCatalogRunning(name) ? "running"
           : utility.isCatalogStopped(name) ? "stopped"
                                            : "?";
  };
  int i = 0;
  for (const auto& s : steps) {
    (local.*s.operation)();
    // One side is made a std::string so that the texts are compared and not the two pointers.
    EXPECT_EQ(state("MarkedLocal"), std::string(s.state)) << "step " << i;
    EXPECT_EQ(markIn(cattest::systemXmlFile(), "MarkedLocal"), s.mark) << "step " << i;
    ++i;
  }

  // An archive catalog is never paused, and its mark is not written.
  archive.pause();
  EXPECT_EQ(state("MarkedArchive"), std::string("running"));
  EXPECT_EQ(markIn(cattest::systemXmlFile(), "MarkedArchive"), "<absent>");

  utility.removeCatalog("MarkedLocal");
  utility.removeCatalog("MarkedArchive");
}

TEST_F(PausedMarkTest, MarksAreWrittenWhileTheIndexerIsDown) {
  CCIUtility utility;
  utility.stopCI(30);
  ASSERT_FALSE(utility.isIndexerRunning());
  cattest::setSystemXml(
      cattest::systemXml("<catalogs>" + catalogElement("feeds", "DownFeeds") + "</catalogs>"));
  CCatalogAccessor feeds("feeds");
  feeds.pause();
  EXPECT_EQ(markIn(cattest::systemXmlFile(), "DownFeeds"), "true");
  feeds.resume();
  EXPECT_EQ(markIn(cattest::systemXmlFile(), "DownFeeds"), "false");
  // Marks the catalog again first; otherwise the "false" expected after start could be left over
  // from resume.
  feeds.pause();
  feeds.start();
  EXPECT_EQ(markIn(cattest::systemXmlFile(), "DownFeeds"), "false");
}

}  // namespace
