// The search model against the real broker (roster, stream manager), the
// settings servers, the monitor program (the feeds service is switched on)
// and catalogs registered with the content index.
#include "viewer/search/searchmodel.h"

#include "session.h"

#include "catalog/catalogaccessor.h"
#include "indexsvc/qorlumorasvc.h"
#include "platform/com/com.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/index/client.h"
#include "viewer/search/searchhistory.h"
#include "viewer/search/substreamsmodel.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

// Drives the search model through its public calls and checks the searches it announces. The suite
// registers the catalogs and makes one saved-streams model for all tests, while each test has its
// own history, model and recorder. A test sets mode, query and filters and calls search(); by the
// time that returns, the recorder holds either a new run, flattened into this struct, or a message
// saying why the search was refused. Settings and saved streams outlive a test, so a test that
// changes them puts them back.
struct SearchRun {
  int mode = -1, saved = -1;
  bool docFilterOn = false, crmOn = false;
  std::string xml;
  std::string query;  // the composed tree's raw query, "" for none
  std::string name;
};

// Keeps each kind of event in a list of its own, so a test can show that a refused search raised a
// message and no run.
class Recorder : public CSearchEventReceiver {
 public:
  std::vector<SearchRun> runs;
  std::vector<std::pair<int, std::string>> evals;
  std::vector<std::string> queries;
  std::vector<SearchRun> changes;

  // The stream comes by reference, so its XML and name are copied as text; what the model does to
  // the stream later cannot alter a recorded run.
  void onSearch(int mode, int saved, bool docFilterOn, bool crmOn, CLumoraStream& stream) override {
    SearchRun run{mode, saved, docFilterOn, crmOn, stream.getXML(), {}, stream.getName()};
    // The node is null when the order has no query element, as in a search for everything without
    // filters; the run's query is then empty.
    MSXML2::IXMLDOMNodePtr raw = stream.getDocument()->selectSingleNode("//order/query/@raw-query");
    run.query = raw ? raw->get_text() : std::string();
    runs.push_back(run);
  }
  void onQueryEval(int code, std::string message) override { evals.emplace_back(code, message); }
  void onQueryChanged(std::string query) override { queries.push_back(query); }
  void onStreamChanged(int mode, int saved, CLumoraStream& stream) override {
    // This event carries no filter flags, so both are recorded as false and say nothing about the
    // model.
    changes.push_back(SearchRun{mode, saved, false, false, stream.getXML(), {}, stream.getName()});
  }
};

// Joins the names of the child elements in document order, so one comparison checks which children
// exist and how they are ordered. The pattern "*" passes over text and attributes.
std::string childNames(const MSXML2::IXMLDOMNodePtr& order) {
  std::string names;
  MSXML2::IXMLDOMNodeListPtr children = order->selectNodes("*");
  for (long i = 0; i < children->get_length(); ++i)
    names += (names.empty() ? "" : ",") + children->get_item(i)->get_nodeName();
  return names;
}

MSXML2::IXMLDOMDocument2Ptr documentOf(const std::string& xml) {
  MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(true);
  // Needed for the tests' paths: in XPath, catalog[1] is the first catalog, not the second.
  document->setProperty("SelectionLanguage", "XPath");
  document->loadXML(xml);
  return document;
}

// Writes straight to the settings, without the model's knowledge. A failed ASSERT leaves only this
// helper, and the calling test goes on.
void setLongDescription(const std::string& text) {
  IqorPropertiesPtr settings;
  ASSERT_EQ(settings.CreateInstance(CLSID_SystemProperties, nullptr, CLSCTX_ALL), S_OK);
  ASSERT_EQ(settings->setXPath("/*/CIS/catalogs/catalog[@catalog-type='local']/@long-description",
                               _variant_t(text)),
            S_OK);
}

std::string text(const MSXML2::IXMLDOMDocument2Ptr& document, const std::string& xpath) {
  MSXML2::IXMLDOMNodePtr node = document->selectSingleNode(xpath);
  return node ? node->get_text() : std::string("<none>");
}

class SearchModelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    const std::string root = bustest::SessionEnvironment::root();
    // The mail catalog is registered like the others, so its absence from the model's list comes
    // from its service and not from the index.
    for (const char* name : {searchtest::kLocalCatalog, searchtest::kMailCatalog,
                             searchtest::kFeedsCatalog}) {
      fs::create_directories(root + "/catalogs/" + name);
      ci::client::createCatalog(name, root + "/catalogs/" + name);
    }
    substreams_ = new CSubstreamsModel;
  }
  static void TearDownTestSuite() {
    // Goes before COM is closed, so that COM objects it holds are released in time.
    delete substreams_;
    CoUninitialize();
  }
  void SetUp() override {
    history_ = std::make_unique<CSearchHistory>(bustest::SessionEnvironment::root() + "/history-" +
                                                ::testing::UnitTest::GetInstance()
                                                    ->current_test_info()
                                                    ->name());
    model_ = std::make_unique<CSearchModel>(substreams_, history_.get());
    // Hooked after construction, so events raised by the constructor are not recorded.
    recorder_.hookEvent(*model_);
  }
  void TearDown() override {
    // The model is unhooked and destroyed before the history is cleared, as it was given a bare
    // pointer to that history.
    model_->unhookAll(&recorder_);
    model_.reset();
    history_->clear();
  }

  // A new search for `query`; the composed query of its run.
  std::string searchFor(const std::string& query) {
    // Mode 0 makes this a new search; a mode 1 left by the test would refine the previous query
    // instead.
    model_->setMode(0);
    model_->setQuery(query, false);
    // The count must rise by exactly one. Checking it again on return keeps an earlier run's query
    // from passing for this one's.
    const size_t before = recorder_.runs.size();
    model_->search();
    EXPECT_EQ(recorder_.runs.size(), before + 1) << query;
    return recorder_.runs.size() > before ? recorder_.runs.back().query : "<no run>";
  }

  static CSubstreamsModel* substreams_;
  // Declared before the model, so it is destroyed after the model that points to it.
  std::unique_ptr<CSearchHistory> history_;
  std::unique_ptr<CSearchModel> model_;
  Recorder recorder_;
};

CSubstreamsModel* SearchModelTest::substreams_ = nullptr;

TEST_F(SearchModelTest, TheCatalogListFollowsTheSettingsAndTheServices) {
  // The mail service is not served: its catalog is left out.
  const std::vector<CatalogInfo>& catalogs = model_->getCatalogs();
  ASSERT_EQ(catalogs.size(), 2u);
  EXPECT_EQ(catalogs[0].type, "local");
  EXPECT_EQ(catalogs[0].name, searchtest::kLocalCatalog);
  EXPECT_EQ(catalogs[0].shortDescription, "Local");
  EXPECT_EQ(catalogs[0].longDescription, "Documents on this computer");
  EXPECT_TRUE(catalogs[0].isDefault);
  EXPECT_EQ(catalogs[1].type, "feeds");
  EXPECT_FALSE(catalogs[1].isDefault);
  // The user's selection: the defaults.
  EXPECT_TRUE(model_->isCatalogEnabled("Documents on this computer"));
  EXPECT_FALSE(model_->isCatalogEnabled("News feeds"));
  EXPECT_FALSE(model_->isCatalogEnabled("no such text"));
  // A newly created filter lists the catalogs with none enabled, although the model's own
  // selection has the local one enabled.
  MSXML2::IXMLDOMDocument2Ptr all = model_->createCatalogFilter();
  EXPECT_EQ(text(all, "//catalog[1]/@enable") + text(all, "//catalog[2]/@enable"), "nono");
  EXPECT_EQ(text(all, "//catalog[2]/@display-name"), "Feeds");
  EXPECT_EQ(text(all, "//catalog[2]/@default"), "no");
  EXPECT_EQ(text(all, "//catalog[1]/@name"), searchtest::kLocalCatalog);
}

TEST_F(SearchModelTest, AnEmptyBoxRunsEverythingAndTheOrderHoldsTheFilters) {
  EXPECT_EQ(searchFor(""), "");
  const SearchRun& run = recorder_.runs.back();
  EXPECT_EQ(run.mode, 0);
  EXPECT_EQ(run.saved, 0);
  MSXML2::IXMLDOMDocument2Ptr copy = documentOf(run.xml);
  // The stream's parameter holds "*" for an empty box, while the composed order has no query at
  // all.
  EXPECT_EQ(text(copy, "//parameter[@name='query']/@value"), "*");
  MSXML2::IXMLDOMNodePtr order = copy->selectSingleNode("//order");
  // Neither query nor hit-list appears here; with a typed query both stand between sort and crm.
  EXPECT_EQ(childNames(order), "fields,sort,crm,filters,date-range,catalogs,feed-query");
  EXPECT_EQ(text(copy, "//order/crm/@enable"), "no");
  EXPECT_EQ(text(copy, "//order/filters/@enable"), "no");
  EXPECT_EQ(text(copy, "//order/catalogs/@force-enable-defaults"), "no");
  EXPECT_EQ(text(copy, "//order/catalogs/@using-defaults"), "yes");
  EXPECT_EQ(text(copy, "//order/catalogs/catalog[@enable='yes']/@type"), "local");
  EXPECT_EQ(text(copy, "//order/feed-query/@enable"), "no");
  EXPECT_TRUE(model_->hasStream());
  // A search for everything gets a history entry too.
  EXPECT_EQ(history_->getCount(), 1);
}

TEST_F(SearchModelTest, RefinementRows) {
  struct Case {
    const char* typed;
    const char* composed;
  } cases[] = {
      {"beta", "(beta) and (alpha)"},
      {"*", "alpha"},
      {"", "alpha"},
      {"alpha", "alpha"},
  };
  // A refinement joins the typed words to the base query. An empty box or "*" adds no condition,
  // and repeating the base does not double it.
  for (const Case& c : cases) {
    // Starts each row from "alpha" again; otherwise the second row would build on "(beta) and
    // (alpha)" from the first.
    searchFor("alpha");
    model_->setMode(1);
    model_->setQuery(c.typed, false);
    model_->search();
    EXPECT_EQ(recorder_.runs.back().mode, 1) << c.typed;
    EXPECT_EQ(recorder_.runs.back().query, c.composed) << c.typed;
    // The composed query becomes the base for the next refinement.
    EXPECT_EQ(model_->getBaseQuery(), c.composed) << c.typed;
  }
}

TEST_F(SearchModelTest, TheFiltersJoinTheQueryInTheirOrderAndOnlyInTheCopy) {
  const std::string types = "content-type = \"text/plain\"";
  const std::string dates = "creation-time >= today";
  model_->setDocFilterEnabled(true);
  model_->setDocFilterQuery(types);
  // With "*" there is nothing to join, so the filter stands alone, without parentheses.
  EXPECT_EQ(searchFor("*"), types);
  EXPECT_EQ(searchFor("alpha"), "(alpha) and (" + types + ")");
  EXPECT_TRUE(recorder_.runs.back().docFilterOn);
  // The current stream and the history keep the typed query.
  CLumoraStream current = model_->getStream();
  EXPECT_EQ(text(current.getDocument(), "//order/query/@raw-query"), "alpha");
  EXPECT_EQ(childNames(current.getDocument()->selectSingleNode("//order")),
            "fields,sort,query,hit-list,crm,filters,date-range,catalogs,feed-query");
  EXPECT_EQ(text(current.getDocument(), "//order/filters/@raw-query"), types);
  EXPECT_EQ(text((*history_)[0].getDocument(), "//order/query/@raw-query"), "alpha");

  model_->setDateFilterEnabled(true);
  model_->setDateFilterQuery(dates);
  // The filters wrap from the inside out: "alpha" is joined with the document filter first, and
  // that whole is then joined with the date filter.
  EXPECT_EQ(searchFor("alpha"), "((alpha) and (" + types + ")) and (" + dates + ")");

  // Feeds: with the feeds catalog chosen and a feed query F.
  model_->setDocFilterEnabled(false);
  model_->setDateFilterEnabled(false);
  model_->setCatalogEnabled("News feeds", true);
  model_->setFeedQuery("feed-name = \"F\"");
  // Whatever is not a feed item passes the first half; a feed item passes only when it comes from
  // feed F.
  const std::string part =
      "(content-type != \"application/x-lumora-feed-item\") or (feed-name = \"F\")";
  EXPECT_EQ(searchFor("*"), part);
  // With typed words the feed part puts one more pair of parentheses around the whole than the
  // other filters do.
  EXPECT_EQ(searchFor("alpha"), "((alpha) and (" + part + "))");
  // The contact filter takes the feed part away.
  model_->setCrmEnabled(true);
  EXPECT_EQ(searchFor("alpha"), "alpha");
  EXPECT_TRUE(recorder_.runs.back().crmOn);
  MSXML2::IXMLDOMDocument2Ptr copy = documentOf(recorder_.runs.back().xml);
  EXPECT_EQ(text(copy, "//order/crm/@enable"), "yes");
  // Only the feed part of the query is dropped; the feeds catalog itself stays chosen beside the
  // local one.
  EXPECT_EQ(copy->selectNodes("//order/catalogs/catalog[@enable='yes']")->get_length(), 2);
  model_->clearChannelFilters();
  EXPECT_FALSE(model_->isCrmEnabled());
}

TEST_F(SearchModelTest, NoCatalogAndAQueryThatDoesNotParse) {
  // The local catalog is the only one enabled by default, so this leaves none.
  model_->setCatalogEnabled("Documents on this computer", false);
  model_->setQuery("alpha", false);
  model_->search();
  EXPECT_TRUE(recorder_.runs.empty());
  ASSERT_EQ(recorder_.evals.size(), 1u);
  // Code 1 reports a missing catalog. A query that does not parse comes with code 0 and the
  // composed text, as seen below.
  EXPECT_EQ(recorder_.evals[0], std::make_pair(1, std::string("At least one catalog must be selected!")));
  // Brings the local catalog back; without it the searches below would be refused for the same
  // reason.
  model_->resetCatalogFilter();

  searchFor("alpha");
  // A refinement that does not parse changes nothing: the next one still
  // builds on "alpha".
  model_->setMode(1);
  model_->setQuery("(beta", false);
  model_->search();
  ASSERT_EQ(recorder_.evals.size(), 2u);
  // The message shows the query after composing: "(beta" is wrapped and joined with the base,
  // giving three opening and two closing parentheses.
  EXPECT_EQ(recorder_.evals[1], std::make_pair(0, std::string("((beta) and (alpha)")));
  EXPECT_EQ(model_->getBaseQuery(), "alpha");
  model_->setQuery("gamma", false);
  model_->search();
  EXPECT_EQ(recorder_.runs.back().query, "(gamma) and (alpha)");
  // A filter query that does not parse: the run is refused after the fact.
  model_->setMode(0);
  model_->setDocFilterEnabled(true);
  model_->setDocFilterQuery("(broken");
  const size_t runs = recorder_.runs.size();
  model_->setQuery("delta", false);
  model_->search();
  EXPECT_EQ(recorder_.runs.size(), runs);
  // "delta" itself is sound; the filter's open parenthesis spoils the joined query, and the
  // message again shows the whole.
  EXPECT_EQ(recorder_.evals.back(), std::make_pair(0, std::string("(delta) and ((broken)")));
}

TEST_F(SearchModelTest, ASelectionOfUnknownTypesFallsBackToTheDefaults) {
  // Two catalogs are enabled, but one has a type the model does not list and the other has no
  // type, so nothing usable is chosen and the defaults are forced.
  MSXML2::IXMLDOMDocument2Ptr source = documentOf(
      "<CatalogFilter><catalogs enable='yes'><catalog enable='yes' type='archive'/>"
      "<catalog enable='yes'/></catalogs></CatalogFilter>");
  MSXML2::IXMLDOMDocument2Ptr effective = model_->getEffectiveCatalogFilter(source);
  EXPECT_EQ(text(effective, "//catalogs/@force-enable-defaults"), "yes");
  EXPECT_EQ(text(effective, "//catalogs/@using-defaults"), "yes");
  EXPECT_EQ(text(effective, "//catalog[@type='local']/@enable"), "yes");
  EXPECT_EQ(text(effective, "//catalog[@type='feeds']/@enable"), "no");
  // The feeds catalog alone is no default selection.
  source = documentOf("<CatalogFilter><catalogs><catalog enable='yes' type='feeds'/></catalogs>"
                      "</CatalogFilter>");
  effective = model_->getEffectiveCatalogFilter(source);
  // Feeds is a known type, so the selection stands as it is and the local catalog stays off.
  EXPECT_EQ(text(effective, "//catalogs/@force-enable-defaults"), "no");
  EXPECT_EQ(text(effective, "//catalogs/@using-defaults"), "no");
  EXPECT_EQ(text(effective, "//catalog[@type='local']/@enable"), "no");
  // No catalogs element at all.
  effective = model_->getEffectiveCatalogFilter(documentOf("<CatalogFilter/>"));
  EXPECT_EQ(text(effective, "//catalogs/@force-enable-defaults"), "yes");
}

TEST_F(SearchModelTest, WithoutADefaultCatalogTheFirstBecomesTheDefaultAndReloadFollowsChanges) {
  CCatalogAccessor local("local");
  // Changes the stored setting from outside. The fixture's model read its list before this, so a
  // new model is made below to see it.
  local.setDefault(false);
  {
    // A model also works without a history.
    CSearchModel model(substreams_, nullptr);
    ASSERT_FALSE(model.getCatalogs().empty());
    EXPECT_TRUE(model.getCatalogs()[0].isDefault);
    EXPECT_TRUE(model.isCatalogEnabled("Documents on this computer"));
    // A second selection of the defaults finds it a default still.
    model.resetCatalogFilter();
    EXPECT_TRUE(model.getCatalogs()[0].isDefault);
  }
  // Restored before the fixture's model reloads, so the stored default again equals the one it
  // read at the start.
  local.setDefault(true);
  // Nothing that the list shows changed: it is not read again, so a new
  // description is not seen yet; a changed default makes it read again.
  setLongDescription("Changed");
  model_->reloadCatalogs();
  EXPECT_EQ(model_->getCatalogs()[0].longDescription, "Documents on this computer");
  local.setDefault(false);
  model_->reloadCatalogs();
  // The reload shows the stored flag as it is, whereas the new model above had turned its first
  // catalog into a default.
  EXPECT_FALSE(model_->getCatalogs()[0].isDefault);
  EXPECT_EQ(model_->getCatalogs()[0].longDescription, "Changed");
  // Later tests share these settings and expect the local catalog to be the default with its usual
  // description.
  local.setDefault(true);
  setLongDescription("Documents on this computer");
}

TEST_F(SearchModelTest, ReloadFollowsAKindWhoseCatalogWasReplaced) {
  const std::string root = bustest::SessionEnvironment::root();
  const std::string other = std::string(searchtest::kLocalCatalog) + "Other";
  fs::create_directories(root + "/catalogs/" + other);
  // The second catalog must exist in the index before the settings name it for the local kind.
  ci::client::createCatalog(other, root + "/catalogs/" + other);
  IqorPropertiesPtr settings;
  ASSERT_EQ(settings.CreateInstance(CLSID_SystemProperties, nullptr, CLSCTX_ALL), S_OK);
  const char* name = "/*/CIS/catalogs/catalog[@catalog-type='local']/@catalog-name";
  auto localName = [&]() -> std::string {
    for (const CatalogInfo& c : model_->getCatalogs())
      if (c.type == "local") return c.name;
    return "<none>";
  };
  // Replacing a kind's catalog must change its entry and neither add nor drop one, so the count
  // has to stay the same.
  const size_t count = model_->getCatalogs().size();
  // Each step: the local kind's catalog in the settings, what the list shows after a reload.
  const struct {
    // The repeated step reloads with nothing changed and must keep the replacement. The last step
    // returns to the usual catalog, which also restores the settings for later tests.
    std::string configured, listed;
  } steps[] = {{other, other}, {other, other}, {searchtest::kLocalCatalog, searchtest::kLocalCatalog}};
  for (const auto& step : steps) {
    ASSERT_EQ(settings->setXPath(name, _variant_t(step.configured)), S_OK);
    model_->reloadCatalogs();
    EXPECT_EQ(localName(), step.listed) << step.configured;
    EXPECT_EQ(model_->getCatalogs().size(), count) << step.configured;
  }
}

TEST_F(SearchModelTest, ApplyingWizardSavedAndOtherStreams) {
  // A wizard stream runs as saved under "Stream Wizard" with a new identity.
  CLumoraStream wizard;
  wizard.setParameter("query", "alpha");
  wizard.setFromWizard(true);
  const std::string wizardGuid = wizard.getGuid();
  model_->applyStream(wizard);
  ASSERT_EQ(recorder_.runs.size(), 1u);
  EXPECT_EQ(recorder_.runs[0].saved, 1);
  EXPECT_EQ(recorder_.runs[0].name, "Stream Wizard");
  EXPECT_TRUE(model_->isSaved());
  EXPECT_NE(model_->getStream().getGuid(), wizardGuid);
  // The text of an applied stream is announced as well, so that a query box can show it.
  EXPECT_EQ(recorder_.queries, std::vector<std::string>{"alpha"});

  // A saved stream is run as it was saved, with the given stream's sort.
  ASSERT_TRUE(substreams_->createStream("Kept", "kept things", "bravo", {}, "title", "ascending"));
  CLumoraStream given;
  // The lower-case name must still find the saved "Kept".
  given.setName("kept");
  // Loading replaces the whole document, so the name is repeated in the XML. Its query and sort
  // both differ from the saved ones, to show which of the two is taken over.
  given.getDocument()->loadXML(
      "<stream><id name='kept' guid='x'/><request><command name='Search'><parameter "
      "name='query' value='other'/><order version='2'><sort field='url' order='descending'/>"
      "</order></command></request></stream>");
  model_->applyStream(given, false);
  EXPECT_EQ(recorder_.runs.back().saved, 1);
  EXPECT_EQ(recorder_.runs.back().name, "Kept");
  // The saved query wins over "other"; the given stream contributes only its sort, checked below.
  EXPECT_EQ(recorder_.runs.back().query, "bravo");
  MSXML2::IXMLDOMDocument2Ptr copy = documentOf(recorder_.runs.back().xml);
  EXPECT_EQ(text(copy, "//order/sort/@field"), "url");
  EXPECT_EQ(text(copy, "//order/sort/@order"), "descending");
  // The one entry is the wizard's run: passing false to applyStream kept this run out of the
  // history.
  EXPECT_EQ(history_->getCount(), 1);

  // Any other stream loses its name and identity.
  CLumoraStream other;
  other.setName("Unsaved");
  other.setDescription("d");
  other.setParameter("query", "charlie");
  const std::string otherGuid = other.getGuid();
  // No saved stream is called "Unsaved", so this runs as an ordinary search with a new GUID and an
  // empty name.
  model_->applyStream(other);
  EXPECT_EQ(recorder_.runs.back().saved, 0);
  EXPECT_EQ(recorder_.runs.back().name, "");
  EXPECT_NE(model_->getStream().getGuid(), otherGuid);
  EXPECT_EQ(model_->getBaseQuery(), "charlie");

  EXPECT_FALSE(model_->openStreamByName("No Such Stream"));
  EXPECT_FALSE(model_->openStreamByName(""));
  const size_t runs = recorder_.runs.size();
  EXPECT_TRUE(model_->openStreamByName("KEPT"));
  EXPECT_EQ(recorder_.runs.size(), runs + 1);

  // Saved, renamed, deleted: the state follows the saved streams.
  model_->refreshSavedState("");
  EXPECT_EQ(recorder_.changes.back().saved, 1);
  CLumoraStream kept;
  ASSERT_TRUE(substreams_->findByName("Kept", kept));
  // Removed behind the model's back; the model learns of it only through the refresh that follows.
  ASSERT_TRUE(substreams_->remove(kept));
  model_->refreshSavedState("");
  EXPECT_EQ(recorder_.changes.back().saved, 0);
  EXPECT_FALSE(model_->isSaved());
  // Each refresh raises one change, even the first, which found the stream still saved. The
  // streams applied before raised none.
  EXPECT_EQ(recorder_.changes.size(), 2u);
}

TEST_F(SearchModelTest, ARefinedSavedStreamKeepsItsNameAndAFailedSearchKeepsItSaved) {
  ASSERT_TRUE(substreams_->createStream("Refined", "", "echo", {}, "", ""));
  ASSERT_TRUE(model_->openStreamByName("Refined"));
  EXPECT_TRUE(model_->isSaved());
  model_->setMode(1);
  model_->setQuery("(broken", false);
  // The broken refinement is refused, and the model must stay on the saved stream with its base
  // "echo".
  model_->search();
  EXPECT_TRUE(model_->isSaved());
  model_->setQuery("foxtrot", false);
  model_->search();
  EXPECT_EQ(recorder_.runs.back().name, "Refined");
  EXPECT_EQ(recorder_.runs.back().saved, 1);
  EXPECT_EQ(recorder_.runs.back().query, "(foxtrot) and (echo)");
  model_->setMode(0);
  // A new search, unlike a refinement, lets go of the saved stream.
  searchFor("golf");
  EXPECT_EQ(recorder_.runs.back().saved, 0);
  CLumoraStream refined;
  ASSERT_TRUE(substreams_->findByName("Refined", refined));
  // The saved streams are shared by the whole suite, so this one is taken out again.
  substreams_->remove(refined);
}

TEST_F(SearchModelTest, RefreshRunsTheCurrentStreamAgainAsANewSearch) {
  // Nothing has been searched yet, so there is no stream to run and no event is raised.
  model_->refresh();
  EXPECT_TRUE(recorder_.runs.empty());
  searchFor("hotel");
  // Set to show that a refresh ignores it: the second run must report mode 0 and plain "hotel".
  model_->setMode(1);
  model_->refresh();
  EXPECT_EQ(recorder_.runs.size(), 2u);
  EXPECT_EQ(recorder_.runs.back().mode, 0);
  EXPECT_EQ(recorder_.runs.back().query, "hotel");
  // Two runs of the same stream leave a single history entry.
  EXPECT_EQ(history_->getCount(), 1);
}

}  // namespace
