// A request that names no enabled catalog is searched over the catalogs of
// the installation settings, read from the real settings server at every
// execute; the request's own `catalogs` element is back in place after.
#include "db_test_support.h"
#include "request_support.h"
#include "runner_support.h"
#include "settings_support.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace querytest;

namespace {

namespace fs = std::filesystem;

// Each test gets its own runner and event sink, while the two catalogs are built once for the
// suite. Every document contains "alpha", three in ConfLocal and two in ConfMail, so a row count
// alone tells what was searched: 3, 2 or, for both, 5.
class ConfiguredTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    useSettingsServer();
    dir_ = new dbtest::TempDir;
    local_ = new msxtest::Catalog("ConfLocal", dir_->file("local"));
    local_->cacheSystemProperties();
    for (int i = 0; i < 3; ++i)
      local_->add(document("/docs/" + std::to_string(i) + ".txt", msxtest::ticks(2003, 1, 1) + i, "alpha", "L"));
    mail_ = new msxtest::Catalog("ConfMail", dir_->file("mail"));
    mail_->cacheSystemProperties();
    for (int i = 0; i < 2; ++i)
      mail_->add(document("/mail/" + std::to_string(i) + ".qzm", msxtest::ticks(2005, 2, 1) + i, "alpha", "M"));
  }
  // The catalogs go before the folder that holds their files.
  static void TearDownTestSuite() {
    delete mail_;
    delete local_;
    delete dir_;
  }
  void SetUp() override {
    runner = makeRunner();
    events = advise(runner.query);
  }

  // Runs the request to its end: its events.
  std::vector<std::string> run(const MSXML2::IXMLDOMDocument2Ptr& doc) {
    // saved() finds a debug document by the start of its name, so one left by an earlier run could
    // be taken for this run's.
    for (const auto& entry : fs::directory_iterator(debugFolder())) fs::remove(entry.path());
    // ended() looks at the last line of the log only; a "complete" left there would stop the pump
    // before this run has reported anything.
    events.sink->log.clear();
    EXPECT_EQ(runner.query->put_request(static_cast<IUnknown*>(doc.GetInterfacePtr())), S_OK);
    EXPECT_EQ(runner.query->execute(VARIANT_TRUE), S_OK);
    EXPECT_TRUE(pumpUntil([&] { return events.sink->ended(); }, 10000));
    return events.sink->log;
  }
  LONG count() {
    // No real count is -1, so a call that writes nothing cannot pass for an empty result.
    LONG n = -1;
    EXPECT_EQ(runner.query->get_count(&n), S_OK);
    return n;
  }
  // The last run's debug document of that name.
  static MSXML2::IXMLDOMDocument2Ptr saved(const std::string& prefix) {
    MSXML2::IXMLDOMDocument2Ptr doc = MSXML2::createDOMDocument(false);
    for (const auto& entry : fs::directory_iterator(debugFolder()))
      if (entry.path().filename().string().rfind(prefix, 0) == 0) doc->load(_variant_t(entry.path().string()));
    return doc;
  }
  // The catalogs the last run searched, as the request held them then.
  static std::string resolved() {
    MSXML2::IXMLDOMNodePtr catalogs = saved("CATREQUEST")->selectSingleNode("/request/command/order/catalogs");
    return catalogs ? std::string(catalogs->get_xml()) : "<none>";
  }
  static std::string fromClause() {
    MSXML2::IXMLDOMNodePtr query = saved("SQL")->selectSingleNode("/sql/query");
    if (!query) return "<none>";
    const std::string text = query->get_text();
    // " FROM " is six characters long. With it at 20 and " WHERE " at 45 the clause is substr(26,
    // 19), the text between the two words. If either is absent the whole statement comes back, so
    // a failed comparison shows it.
    const size_t from = text.find(" FROM "), where = text.find(" WHERE ");
    return from == std::string::npos || where == std::string::npos ? text : text.substr(from + 6, where - from - 6);
  }

  static dbtest::TempDir* dir_;
  static msxtest::Catalog* local_;
  static msxtest::Catalog* mail_;
  Runner runner;
  Advised events;
};

dbtest::TempDir* ConfiguredTest::dir_;
msxtest::Catalog* ConfiguredTest::local_;
msxtest::Catalog* ConfiguredTest::mail_;

}  // namespace

// The settings list the mail catalog first, yet local is expected first in the resolved element
// and in the SQL: the order is not that of the settings.
TEST_F(ConfiguredTest, UnresolvedCatalogsAreTheConfiguredOnesInTableOrder) {
  setConfiguredCatalogs(
      "<catalogs><catalog catalog-type='email' catalog-name='ConfMail'/>"
      "<catalog catalog-type='local' catalog-name='ConfLocal'/></catalogs>");
  // Each case fails to name a catalog to search in a different way: the element's own switch is
  // off, its one catalog is off, it is empty, or it is missing. All must lead to the same five
  // rows, 3 + 2.
  const struct {
    const char* name;
    bool withCatalogs;
    bool enabled;
    std::vector<Catalog> catalogs;
  } cases[] = {
      {"present, not enabled", true, false, {{"ConfLocal"}}},
      {"enabled, no enabled catalog", true, true, {{"ConfLocal", "local", false}}},
      {"enabled, empty", true, true, {}},
      {"absent", false, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Order order;
    order.query = "alpha";
    order.withCatalogs = c.withCatalogs;
    order.catalogsEnabled = c.enabled;
    order.catalogs = c.catalogs;
    MSXML2::IXMLDOMDocument2Ptr doc = makeRequest(order);
    // Kept to compare identity after the run: equal XML would also fit a copy put in the element's
    // place. In the "absent" case both pointers are null.
    MSXML2::IXMLDOMNodePtr own = doc->selectSingleNode("/request/command/order/catalogs");
    const std::string before = doc->get_xml();

    EXPECT_EQ(run(doc).back(), "complete");
    EXPECT_EQ(count(), 5);
    EXPECT_EQ(resolved(),
              "<catalogs enable=\"true\"><catalog name=\"ConfLocal\" type=\"local\" enable=\"yes\"/>"
              "<catalog name=\"ConfMail\" type=\"email\" enable=\"yes\"/></catalogs>");
    EXPECT_EQ(fromClause(), "(TABLE \"ConfLocal\"..SCOPE() UNION ALL TABLE \"ConfMail\"..SCOPE())");
    EXPECT_EQ(doc->get_xml(), before);
    EXPECT_TRUE(doc->selectSingleNode("/request/command/order/catalogs") == own);  // the same element, in place
  }
}

TEST_F(ConfiguredTest, EveryExecuteReadsTheSettingsAnew) {
  Order order;
  order.query = "alpha";
  order.withCatalogs = false;
  // One document serves all the runs, so a configured catalog left behind in it by one run would
  // show in the next.
  MSXML2::IXMLDOMDocument2Ptr doc = makeRequest(order);
  const struct {
    const char* section;
    LONG rows;
    const char* from;
  } cases[] = {
      {"<catalogs><catalog catalog-type='email' catalog-name='ConfMail'/></catalogs>", 2, "\"ConfMail\"..SCOPE()"},
      {"<catalogs><catalog catalog-type='local' catalog-name='ConfLocal'/></catalogs>", 3, "\"ConfLocal\"..SCOPE()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section);
    setConfiguredCatalogs(c.section);
    EXPECT_EQ(run(doc).back(), "complete");  // the same runner and request each time
    EXPECT_EQ(count(), c.rows);
    EXPECT_EQ(fromClause(), c.from);
  }
  // Nothing configured: nothing to search, which the index reports.
  setConfiguredCatalogs("<catalogs/>");
  const std::string before = doc->get_xml();
  const std::vector<std::string> log = run(doc);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind("error 0x", 0), 0u) << log[0];
  EXPECT_EQ(resolved(), "<catalogs enable=\"true\"/>");
  EXPECT_EQ(doc->get_xml(), before);
}
