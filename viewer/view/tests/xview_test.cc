// The visual view's bridge with a library view of the test's own make that
// runs requests through a real query runner object, as the library's view
// thread does: searches reach the query object, never a waitress, and the
// statuses come from its events.
#include "viewer/search/searchmodel.h"
#include "viewer/search/streammediator.h"
#include "viewer/search/substreamsmodel.h"
#include "viewer/view/xview.h"

#include "session.h"
#include "viewtest.h"

#include "msidxs_fixture.h"
#include "platform/com/com.h"
#include "platform/com/testing/sessionenv.h"
#include "query/qorquery.h"
#include "visualview/host/viewwindow.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using viewtest::pumpUntil;

// Creates a real query object in createView and runs every request through it from runQuery,
// noting each request first so that a test can compare what arrived with what the order holds. The
// mediator reaches the same object through getWaitress.
class QueryViewImpl : public CLumoraXViewImpl {
 public:
  QueryViewImpl() : CLumoraXViewImpl(nullptr) {}
  // Makes no window of its own: the parent comes back as the view window, which is why SetUp
  // expects `host_`. Null means the query object could not be created.
  HWND createView(HWND parent) override {
    if (FAILED(CoCreateInstance(CLSID_LumoraQuery, nullptr, CLSCTX_INPROC_SERVER, IID_ILumoraQuery,
                                reinterpret_cast<void**>(&query))))
      return nullptr;
    return parent;
  }
  // Clearing the pointer makes a second call harmless and lets getWaitress answer null from then
  // on.
  void destroyView() override {
    if (query) query->Release();
    query = nullptr;
  }
  // What the request was, and how many rows the query object held then.
  void runQuery(IUnknown* object) override {
    MSXML2::IXMLDOMDocument* document = nullptr;
    if (FAILED(object->QueryInterface(MSXML2::IID_IXMLDOMDocument, reinterpret_cast<void**>(&document)))) {
      // Recorded rather than thrown, so the test's comparison of the request text shows what went
      // wrong.
      runs.push_back({"not a document", -1});
      return;
    }
    // The count is read before put_request and execute touch the object, so rows left by an
    // earlier search would show up here.
    LONG count = -1;
    query->get_count(&count);
    runs.push_back({document->get_xml(), count});
    HRESULT hr = query->put_request(document);
    document->Release();
    if (SUCCEEDED(hr)) hr = query->execute(VARIANT_TRUE);
    // The error passes through the mediator's loadView, which releases its document and rethrows.
    if (FAILED(hr)) ComThrow(hr);
  }
  IUnknown* getWaitress() override {
    // The caller gets a reference of its own, apart from the one destroyView releases.
    if (query) query->AddRef();
    return query;
  }

  ILumoraQuery* query = nullptr;
  struct Run {
    std::string request;
    LONG rowsBefore;
  };
  std::vector<Run> runs;
};

// Keeps each status in order of arrival, with the document count of the latest one; -1 means that
// no status has come yet.
class Statuses : public CMediatorEventReceiver {
 public:
  std::vector<std::pair<int, std::string>> entries;
  int documents = -1;
  void onStatus(int code, std::string text, CSearchStatusInfo& status) override {
    entries.emplace_back(code, text);
    documents = status.documentCount;
  }
  // Counts ended searches: a 200 with any text but "fetching", or a 205. The entries 203, 200
  // "fetching", 200 "Ready" count as 1.
  size_t finals() const {
    size_t n = 0;
    for (const auto& [code, text] : entries)
      if ((code == 200 && text != "fetching") || code == 205) ++n;
    return n;
  }
};

class XViewTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // S_OK is required exactly, so a thread where COM was already initialized fails here too.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    const std::string root = bustest::SessionEnvironment::root();
    std::filesystem::create_directories(root + "/catalogs");
    catalog_ = new msxtest::Catalog(viewtest::kLocalCatalog, root + "/catalogs/xview");
    catalog_->cacheSystemProperties();
    // The catalog's only document, and it holds the word every test searches for; hence the single
    // row and the document count of 1 expected below.
    msxtest::Document d;
    d.path = root + "/fixture/kestrel.txt";
    d.write = msxtest::ticks(2020, 1, 1);
    d.contents = "kestrel";
    d.values = {msxtest::text(msxtest::kLumoraSet, 3, "text/plain"),
                msxtest::text(msxtest::kLumoraSet, 11, "Kestrel")};
    catalog_->add(d);
  }
  static void TearDownTestSuite() {
    delete catalog_;
    CoUninitialize();
  }
  void SetUp() override {
    auto impl = std::make_unique<QueryViewImpl>();
    // The view takes ownership on the next line; this plain pointer stays usable until TearDown
    // resets `view_`.
    impl_ = impl.get();
    view_ = std::make_unique<CLumoraXView>(std::move(impl));
    host_ = viewtest::hostWindow();
    ASSERT_EQ(view_->createView(host_), host_);
    mediator_ = view_->getMediator();
    mediator_->hookEvent(model_);
    mediator_->hookStatusEvent(&statuses_, &CMediatorEventReceiver::onStatus);
    model_.setQuery("kestrel", false);
  }
  // The hooks go first because the view's destructor deletes the mediator they are registered
  // with. The host window goes last, as it doubles as the view window.
  void TearDown() override {
    mediator_->unhookStatusEvent(&statuses_);
    model_.unhookAll(mediator_);
    view_->destroyView();
    view_.reset();
    if (IsWindow(host_)) DestroyWindow(host_);
  }
  // Waits for `n` ended searches in total since SetUp, not `n` further ones, so a test passes 1,
  // 2, 3 and so on. On a timeout the message lists the runs and every status seen.
  testing::AssertionResult waitForFinals(size_t n) {
    if (pumpUntil([&] { return statuses_.finals() >= n; }, 60)) return testing::AssertionSuccess();
    auto failure = testing::AssertionFailure() << impl_->runs.size() << " runs; statuses:";
    for (const auto& [code, text] : statuses_.entries) failure << " " << code << " '" << text << "'";
    return failure;
  }

  static msxtest::Catalog* catalog_;
  // Declared before `model_`, which is given its address: members are built in this order and
  // destroyed in reverse.
  CSubstreamsModel substreams_;
  CSearchModel model_{&substreams_, nullptr};
  std::unique_ptr<CLumoraXView> view_;
  QueryViewImpl* impl_ = nullptr;
  CStreamMediator* mediator_ = nullptr;
  Statuses statuses_;
  HWND host_ = nullptr;
};

msxtest::Catalog* XViewTest::catalog_ = nullptr;

}  // namespace

TEST_F(XViewTest, ASearchRunsItsRequestThroughTheViewsQueryObjectAlone) {
  model_.search();
  ASSERT_TRUE(waitForFinals(1));
  ASSERT_FALSE(statuses_.entries.empty());
  EXPECT_EQ(statuses_.entries.front().first, 203);
  EXPECT_EQ(statuses_.entries.back(), std::make_pair(200, std::string("Ready")));
  EXPECT_EQ(statuses_.documents, 1);
  // The view got the order's request document; the order went nowhere.
  ASSERT_EQ(impl_->runs.size(), 1u);
  BSTR request;
  ASSERT_EQ(mediator_->getOrder()->get_request(&request), S_OK);
  // The order's text is parsed and written out again, so both sides of the comparison come from
  // get_xml and differences of formatting alone don't count.
  MSXML2::IXMLDOMDocumentPtr expected = MSXML2::createDOMDocument(true);
  expected->loadXML(request);
  EXPECT_EQ(impl_->runs[0].request, expected->get_xml());
  tagOrderStatus status;
  ASSERT_EQ(mediator_->getOrder()->get_status(&status), S_OK);
  EXPECT_EQ(status, OS_NEW);
  IUnknown* waitress = mediator_->getHeldWaitress();
  ILumoraQuery* query = nullptr;
  ASSERT_TRUE(waitress && SUCCEEDED(waitress->QueryInterface(IID_ILumoraQuery, reinterpret_cast<void**>(&query))));
  EXPECT_EQ(query, impl_->query);
  query->Release();
}

TEST_F(XViewTest, ANewSearchCancelsTheQueryBeforeHandingOverItsRequest) {
  model_.search();
  ASSERT_TRUE(waitForFinals(1));
  LONG rows = 0;
  ASSERT_EQ(impl_->query->get_count(&rows), S_OK);
  ASSERT_EQ(rows, 1);
  // The finished query's rows are gone by the time the new request arrives.
  model_.search();
  // Checked without pumping messages: search() has to hand over the request before it returns.
  ASSERT_EQ(impl_->runs.size(), 2u);
  // Cancelling after the handover would leave the first search's row in place, and this would read
  // 1.
  EXPECT_EQ(impl_->runs[1].rowsBefore, 0);
  ASSERT_TRUE(waitForFinals(2));
  // Two searches at once end once: the first, cancelled, reports nothing
  // after the second started (a busy machine may let it end before).
  model_.search();
  model_.search();
  ASSERT_TRUE(waitForFinals(3));
  // The next search's end comes after anything the cancelled one could send.
  model_.search();
  ASSERT_TRUE(waitForFinals(4));
  // Positions of the 203 that opens each search. Five searches ran: entries 2 and 3 are the pair
  // started at once, entry 4 the last.
  std::vector<size_t> starts;
  for (size_t i = 0; i < statuses_.entries.size(); ++i)
    if (statuses_.entries[i].first == 203) starts.push_back(i);
  ASSERT_EQ(starts.size(), 5u);
  // Applies the rule of finals() to the entries from `from` up to but not including `to`.
  const auto endsBetween = [&](size_t from, size_t to) {
    size_t n = 0;
    for (size_t i = from; i < to; ++i) {
      const auto& [code, text] = statuses_.entries[i];
      if ((code == 200 && text != "fetching") || code == 205) ++n;
    }
    return n;
  };
  // Normally 0, as the first of the pair is cancelled; 1 if it ended before the second began.
  EXPECT_LE(endsBetween(starts[2], starts[3]), 1u);
  EXPECT_EQ(endsBetween(starts[3], starts[4]), 1u);
  EXPECT_EQ(endsBetween(starts[4], statuses_.entries.size()), 1u);
  EXPECT_EQ(statuses_.entries.back(), std::make_pair(200, std::string("Ready")));
  EXPECT_EQ(statuses_.documents, 1);
}
