// A search from end to end: a local catalog of 40 documents, the search
// model composing the search with its filters, and a mediator whose view
// hands each order to the real broker's waitress, as the HTML view does, or
// runs it through an in-process query runner object, as the visual view
// does.
#include "viewer/search/searchmodel.h"
#include "viewer/search/streammediator.h"
#include "viewer/search/substreamsmodel.h"

#include "session.h"

#include "platform/com/com.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "msidxs_fixture.h"
#include "platform/win/msgloop.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <ctime>

#include <chrono>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace {

// The fixture: every document holds "fixture", every third "kestrel",
// every fifth "osprey"; every fourth is a PDF, the others plain text; the
// first ten were written in the last two days.
constexpr int kDocuments = 40;
constexpr int kRecent = 10;
int matches(int every) { return kDocuments / every; }

bool waitFor(const std::function<bool()>& done, int timeoutMs) {
  GMainContext* context = GetThreadMainContext();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(context, FALSE))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The catalog builder moves the test's registry into a folder of its own
// at its first use. Made here, before the session sets its folders, that
// move happens once and the session's setting wins, so the catalog is
// registered where the session's servers look for it.
const bool g_registryPlaced [[maybe_unused]] = (msxtest::usePrivateRegistry(), true);

class WaitressView : public CStreamMediator {
 public:
  IUnknown* getWaitress() override {
    IUnknown* waitress = nullptr;
    if (FAILED(CoCreateInstance(CLSID_Waitress, nullptr, CLSCTX_ALL, IID_IUnknown,
                                reinterpret_cast<void**>(&waitress))))
      return nullptr;
    return waitress;
  }
  void loadView(IOrder* order) override {
    IWaitress* waitress = nullptr;
    getHeldWaitress()->QueryInterface(IID_IWaitress, reinterpret_cast<void**>(&waitress));
    if (!waitress) _com_issue_error(E_NOINTERFACE);
    const HRESULT hr = waitress->order(order, VARIANT_TRUE);
    waitress->Release();
    if (FAILED(hr)) _com_issue_error(hr);
  }
  bool usesWaitress() override { return true; }
  void cancelSearch(IUnknown* w) override {
    IWaitress* waitress = nullptr;
    if (w) w->QueryInterface(IID_IWaitress, reinterpret_cast<void**>(&waitress));
    if (!waitress) return;
    const HRESULT hr = waitress->abort("");
    waitress->Release();
    if (FAILED(hr)) _com_issue_error(hr);
  }
};

// The visual view's way: an in-process query runner object fetches.
class QueryView : public CStreamMediator {
 public:
  IUnknown* getWaitress() override {
    IUnknown* query = nullptr;
    if (FAILED(CoCreateInstance(CLSID_LumoraQuery, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                reinterpret_cast<void**>(&query))))
      return nullptr;
    return query;
  }
  void loadView(IOrder* order) override {
    BSTR text;
    if (FAILED(order->get_request(&text))) _com_issue_error(E_FAIL);
    MSXML2::IXMLDOMDocument2Ptr request = MSXML2::createDOMDocument(true);
    request->setProperty("SelectionLanguage", "XPath");
    request->loadXML(text);
    if (!catalog.empty()) {
      MSXML2::IXMLDOMElementPtr chosen = request->selectSingleNode("//catalogs/catalog[@enable='yes']");
      if (chosen) chosen->setAttribute("name", catalog);
    }
    ILumoraQuery* query = nullptr;
    getHeldWaitress()->QueryInterface(IID_ILumoraQuery, reinterpret_cast<void**>(&query));
    if (!query) _com_issue_error(E_NOINTERFACE);
    HRESULT hr = query->put_request(static_cast<IUnknown*>(request.GetInterfacePtr()));
    if (SUCCEEDED(hr)) hr = query->execute(VARIANT_TRUE);
    query->Release();
    if (FAILED(hr)) _com_issue_error(hr);
  }
  bool usesWaitress() override { return true; }
  void cancelSearch(IUnknown* w) override {
    ILumoraQuery* query = nullptr;
    if (w) w->QueryInterface(IID_ILumoraQuery, reinterpret_cast<void**>(&query));
    if (!query) return;
    const HRESULT hr = query->cancel();
    query->Release();
    if (FAILED(hr)) _com_issue_error(hr);
  }
  // Names the catalog of the request when not empty.
  std::string catalog;
};

class Statuses : public CMediatorEventReceiver {
 public:
  struct Entry {
    int code;
    std::string text;
    int streamSize, documentCount;
  };
  std::vector<Entry> entries;
  void onStatus(int code, std::string text, CSearchStatusInfo& status) override {
    entries.push_back({code, text, status.streamSize, status.documentCount});
  }
  bool hasFinal(size_t from) const {
    for (size_t i = from; i < entries.size(); ++i)
      if ((entries[i].code == 200 && entries[i].text != "fetching") || entries[i].code == 205)
        return true;
    return false;
  }
};

class SearchEndToEndTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The query runner object is apartment-threaded: it lives on this
    // thread, whose loop the tests run.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    const std::string root = bustest::SessionEnvironment::root();
    fs::create_directories(root + "/catalogs");
    catalog_ = new msxtest::Catalog(searchtest::kLocalCatalog, root + "/catalogs/e2e");
    catalog_->cacheSystemProperties();
    const int64_t now = (int64_t(time(nullptr)) + 11644473600LL) * 10000000LL;
    for (int i = 1; i <= kDocuments; ++i) {
      msxtest::Document d;
      d.path = root + "/fixture/doc" + std::to_string(i) + (i % 4 == 0 ? ".pdf" : ".txt");
      // The first ten of the last two days, the others years ago.
      d.write = i <= kRecent ? now - int64_t(i) * 3600 * 10000000LL
                             : msxtest::ticks(2020, 1, 1) + int64_t(i) * 86400 * 10000000LL;
      d.contents = "fixture document number" + std::to_string(i);
      if (i % 3 == 0) d.contents += " kestrel";
      if (i % 5 == 0) d.contents += " osprey";
      d.values = {msxtest::text(msxtest::kLumoraSet, 3, i % 4 == 0 ? "application/pdf" : "text/plain"),
                  msxtest::text(msxtest::kLumoraSet, 11, "Document " + std::to_string(i))};
      catalog_->add(d);
    }

    // Only the local server is chosen.
    IRosterPtr roster;
    ASSERT_EQ(roster.CreateInstance(CLSID_Roster, nullptr, CLSCTX_ALL), S_OK);
    ASSERT_EQ(roster->setClientXML("My Computer", "ShellUI",
                                   "<settings><buddy selected='true'/></settings>"),
              S_OK);
    ASSERT_EQ(roster->setClientXML("Peer", "ShellUI", "<settings><buddy selected='false'/></settings>"),
              S_OK);
  }
  static void TearDownTestSuite() {
    delete catalog_;
    CoUninitialize();
  }

  static msxtest::Catalog* catalog_;

  // Runs the model's search and waits for its outcome; the statuses raised.
  std::vector<Statuses::Entry> run(CSearchModel& model, Statuses& statuses) {
    const size_t from = statuses.entries.size();
    model.search();
    EXPECT_TRUE(waitFor([&] { return statuses.hasFinal(from); }, 60000));
    return {statuses.entries.begin() + std::ptrdiff_t(from), statuses.entries.end()};
  }
};

msxtest::Catalog* SearchEndToEndTest::catalog_ = nullptr;

TEST_F(SearchEndToEndTest, AFixtureWordIsFoundAndCountedAndARefinementNarrowsIt) {
  CSubstreamsModel substreams;
  CSearchModel model(&substreams, nullptr);
  WaitressView mediator;
  mediator.hookEvent(model);
  Statuses statuses;
  mediator.hookStatusEvent(&statuses, &CMediatorEventReceiver::onStatus);

  model.setQuery("kestrel", false);
  std::vector<Statuses::Entry> got = run(model, statuses);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].code, 203);
  EXPECT_EQ(got[0].text, "kestrel");
  EXPECT_EQ(got[1].code, 200);
  EXPECT_EQ(got[1].text, "Ready");
  EXPECT_EQ(got[1].streamSize, matches(3));
  EXPECT_EQ(got[1].documentCount, matches(3));

  model.setMode(1);
  model.setQuery("osprey", false);
  got = run(model, statuses);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].code, 204);
  EXPECT_EQ(got[0].text, "(osprey) and (kestrel)");
  EXPECT_EQ(got[1].code, 200);
  EXPECT_EQ(got[1].streamSize, matches(15));
  EXPECT_EQ(got[1].documentCount, matches(15));

  // Everything, then only the PDF files, then only the recent ones.
  model.setMode(0);
  model.setQuery("", false);
  got = run(model, statuses);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].streamSize, kDocuments);
  EXPECT_EQ(got[1].documentCount, kDocuments);
  model.setDocFilterEnabled(true);
  model.setDocFilterQuery("content-type = \"application/pdf\"");
  got = run(model, statuses);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].streamSize, kDocuments / 4);
  model.setQuery("kestrel", false);
  got = run(model, statuses);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].streamSize, kDocuments / 12);
  model.setDocFilterEnabled(false);
  model.setDateFilterEnabled(true);
  model.setDateFilterQuery("creation-time >= today-4");
  model.setQuery("", false);
  got = run(model, statuses);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].streamSize, kRecent);
  EXPECT_EQ(got[1].documentCount, kRecent);

  mediator.unhookStatusEvent(&statuses);
  model.unhookAll(&mediator);
}

TEST_F(SearchEndToEndTest, AnInProcessQueryRunnerReportsFetchingReadyAndItsErrors) {
  CSubstreamsModel substreams;
  CSearchModel model(&substreams, nullptr);
  QueryView mediator;
  mediator.hookEvent(model);
  Statuses statuses;
  mediator.hookStatusEvent(&statuses, &CMediatorEventReceiver::onStatus);

  model.setQuery("kestrel", false);
  std::vector<Statuses::Entry> got = run(model, statuses);
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got.front().code, 203);
  EXPECT_EQ(got[1].code, 200);
  EXPECT_EQ(got[1].text, "fetching");
  EXPECT_EQ(got.back().code, 200);
  EXPECT_EQ(got.back().text, "Ready");
  EXPECT_EQ(got.back().streamSize, matches(3));
  EXPECT_EQ(got.back().documentCount, matches(3));

  mediator.catalog = "NoSuchCatalog";
  got = run(model, statuses);
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got.front().code, 203);
  EXPECT_EQ(got.back().code, 205);
  EXPECT_EQ(got.back().text.rfind("Error ", 0), 0u) << got.back().text;
  EXPECT_NE(got.back().text.find(": "), std::string::npos) << got.back().text;

  mediator.unhookStatusEvent(&statuses);
  model.unhookAll(&mediator);
}

}  // namespace
