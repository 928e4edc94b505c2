// The request-text run: a result stream over the query runner's rows of a
// real content-index catalog, run on a test view thread whose loop takes
// the run's user events and the query's own events.
#include "visualview/host/querystream.h"
#include "visualview/host/searchrun.h"
#include "visualview/host/viewloop.h"

#include "db_test_support.h"
#include "msidxs_fixture.h"
#include "platform/com/ocidl.h"
#include "query/lumoraquery.h"
#include "request_support.h"
#include "visualview/toolkit/dirtyregion.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr int kRunTask = 900;

struct Seen {
  int code;
  const CDocumentStream* stream;
  CStatusEntryArray status;
};

// The view thread: a COM apartment with the view's loop. Work is handed to
// it as a user event of its own; the run's events are written down and
// their streams kept, as a view keeps them.
class TestView {
 public:
  TestView()
      : loop_(
            [this](const SDL_Event& event) {
              CUserEvent* record = userEventOf(event);
              if (!record) return;
              if (record->code == kRunTask) {
                std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(record->payload));
                (*task)();
                return;
              }
              {
                std::lock_guard<std::mutex> hold(lock_);
                auto* status = reinterpret_cast<CStatusEntryArray*>(record->value2);
                auto* stream = static_cast<CDocumentStream*>(record->payload);
                seen_.push_back({record->code, stream, status ? *status : CStatusEntryArray()});
                if (stream) kept_.emplace_back(stream);
              }
              releaseSearchEvent(event);
              changed_.notify_all();
            },
            false),
        thread_([this] {
          CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
          loop_.run();
          {
            std::lock_guard<std::mutex> hold(lock_);
            kept_.clear();
          }
          CoUninitialize();
        }) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (loop_.threadId() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  }
  ~TestView() {
    loop_.quit(0);
    thread_.join();
  }

  // Runs `work` on the view thread and waits for it.
  template <class F>
  auto onView(F work) -> decltype(work()) {
    using R = decltype(work());
    auto done = std::make_shared<std::promise<R>>();
    auto result = done->get_future();
    auto* task = new std::function<void()>([work, done]() mutable {
      if constexpr (std::is_void_v<R>) {
        work();
        done->set_value();
      } else {
        done->set_value(work());
      }
    });
    EXPECT_TRUE(pushUserEvent(kRunTask, 0, nullptr, task, 0));
    EXPECT_EQ(result.wait_for(60s), std::future_status::ready);
    return result.get();
  }

  // Waits until `count` events of `code` have come for `stream`.
  bool waitFor(const CDocumentStream* stream, int code, int count = 1, std::chrono::seconds bound = 60s) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, bound, [&] {
      int n = 0;
      for (const Seen& s : seen_) n += s.code == code && s.stream == stream;
      return n >= count;
    });
  }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> hold(lock_);
    return seen_;
  }
  void forget() {
    std::lock_guard<std::mutex> hold(lock_);
    seen_.clear();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
  std::vector<CStreamRef> kept_;
  CViewLoop loop_;
  std::thread thread_;
};

class EndSink : public CComObjectRootEx<CComSingleThreadModel>, public IDispatchImpl<_ILumoraQueryEvents> {
 public:
  BEGIN_COM_MAP(EndSink)
  COM_INTERFACE_ENTRY(_ILumoraQueryEvents)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  HRESULT fetchProgress(LONG, LONG, IDispatch* query) override {
    // As a user who cancels while the first rows come.
    if (cancelAtFirstRows && !ended && query) {
      ILumoraQuery* q = nullptr;
      if (SUCCEEDED(query->QueryInterface(IID_ILumoraQuery, reinterpret_cast<void**>(&q)))) {
        q->cancel();
        q->Release();
      }
    }
    return S_OK;
  }
  HRESULT fetchComplete(IDispatch*) override { return end(); }
  HRESULT error(IDispatch*, IDispatch*) override { return end(); }
  HRESULT cancel(IDispatch*) override { return end(); }
  HRESULT end() {
    ended = true;
    return S_OK;
  }
  std::atomic<bool> ended{false};
  bool cancelAtFirstRows = false;
  DWORD cookie = 0;
};

std::vector<int> codesOf(const std::vector<Seen>& seen) {
  std::vector<int> codes;
  for (const Seen& s : seen) codes.push_back(s.code);
  return codes;
}

msxtest::Document fixture(const std::string& path, int64_t ticks, const std::string& contents) {
  msxtest::Document d;
  d.path = path;
  d.write = ticks;
  d.contents = contents;
  d.values = {msxtest::text(msxtest::kLumoraSet, 3, "text/plain"), msxtest::text(msxtest::kLumoraSet, 5, path)};
  return d;
}

constexpr int64_t kDay = 864000000000LL;
constexpr int kFuture = 20;
constexpr int kPast = 280;

std::string requestText(const std::string& query, const std::string& sortOrder = "descending",
                        const std::string& sortField = "creation-time") {
  querytest::Order order;
  order.catalogs = {{"ViewRows"}};
  order.query = query;
  order.sortField = sortField;
  order.sortOrder = sortOrder;
  std::string text = querytest::makeRequest(order)->get_xml();
  // The view reads every catalog's four attributes.
  const std::string bare = "<catalog name=\"ViewRows\" type=\"local\" enable=\"yes\"/>";
  const size_t at = text.find(bare);
  EXPECT_NE(at, std::string::npos) << text;
  if (at != std::string::npos) {
    text.replace(at, bare.size(),
                 "<catalog name=\"ViewRows\" type=\"local\" enable=\"yes\" display-name=\"Rows\" "
                 "description=\"The view's rows\"/>");
  }
  return text;
}

class QueryStreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    msxtest::usePrivateRegistry();
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_NOPARACHUTE), 0) << SDL_GetError();
    dir_ = new dbtest::TempDir;
    catalog_ = new msxtest::Catalog("ViewRows", dir_->file("rows"));
    catalog_->cacheSystemProperties();
    sqlite3_exec(catalog_->db(), "BEGIN", nullptr, nullptr, nullptr);
    // 280 documents a day apart from 2020-01-01 on, 20 in 2090, 5 in
    // 2091 that only "later" finds, and one "single".
    for (int i = 0; i < kPast; ++i)
      catalog_->add(fixture("/rows/past" + std::to_string(1000 + i) + ".txt", msxtest::ticks(2020, 1, 1, 12) + i * kDay,
                            "alpha past"));
    for (int i = 0; i < kFuture; ++i)
      catalog_->add(fixture("/rows/future" + std::to_string(100 + i) + ".txt", msxtest::ticks(2090, 1, 1) + i * kDay,
                            "alpha future"));
    for (int i = 0; i < 5; ++i)
      catalog_->add(fixture("/rows/later" + std::to_string(i) + ".txt", msxtest::ticks(2091, 1, 1) + i * kDay, "later"));
    catalog_->add(fixture("/rows/single.txt", msxtest::ticks(2010, 5, 5), "single"));
    sqlite3_exec(catalog_->db(), "COMMIT", nullptr, nullptr, nullptr);
  }
  static void TearDownTestSuite() {
    delete catalog_;
    delete dir_;
    SDL_Quit();
  }
  void SetUp() override {
    view_ = std::make_unique<TestView>();
    view_->onView([] {
      CComObject<CLumoraQuery>* object = nullptr;
      ASSERT_EQ(CComObject<CLumoraQuery>::CreateInstance(&object), S_OK);
      setViewQuery(static_cast<ILumoraQuery*>(object));
    });
  }
  void TearDown() override {
    view_->onView([] { setViewQuery(nullptr); });
    view_.reset();
  }

  // A stream, run on the view thread; the test's reference.
  CStreamRef start(const std::string& text) {
    return view_->onView([&] {
      CResultStream* stream = CResultStream::create();
      stream->run(text);
      return CStreamRef::adopt(stream);
    });
  }
  CResultStream& rows(const CStreamRef& stream) { return static_cast<CResultStream&>(*stream.get()); }

  // A listener of the test's own on the view's query object.
  EndSink* watchQuery() {
    return view_->onView([] {
      CComObject<EndSink>* sink = nullptr;
      EXPECT_EQ(CComObject<EndSink>::CreateInstance(&sink), S_OK);
      sink->AddRef();
      EXPECT_EQ(AtlAdvise(viewQuery(), sink->GetUnknown(), DIID__ILumoraQueryEvents, &sink->cookie), S_OK);
      return static_cast<EndSink*>(sink);
    });
  }
  // Waits until the query reports its end to that listener.
  bool waitForQueryEnd(EndSink* ended) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!ended->ended && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    const bool result = ended->ended;
    view_->onView([&] {
      AtlUnadvise(viewQuery(), DIID__ILumoraQueryEvents, ended->cookie);
      ended->Release();
    });
    return result;
  }

  std::unique_ptr<TestView> view_;
  static dbtest::TempDir* dir_;
  static msxtest::Catalog* catalog_;
};

dbtest::TempDir* QueryStreamTest::dir_ = nullptr;
msxtest::Catalog* QueryStreamTest::catalog_ = nullptr;

// Events 0 and 1 first, 1 only with growing counts once placed, then 1, 2
// and 3; the current document the newest one not after the present.
TEST_F(QueryStreamTest, ARunRaisesItsEventsAndEndsAtThePresent) {
  CStreamRef stream = start(requestText("alpha"));
  ASSERT_TRUE(view_->waitFor(stream.get(), USER_EVENT_SEARCH_DONE));
  std::vector<Seen> seen = view_->seen();
  std::vector<int> codes = codesOf(seen);
  ASSERT_GE(codes.size(), 5u);
  EXPECT_EQ(codes[0], USER_EVENT_NEW_STREAM);
  EXPECT_EQ(codes[1], USER_EVENT_SERVER_STATUS);
  EXPECT_EQ(seen[1].status.at(0).name, "My Computer");
  EXPECT_EQ(seen[1].status.at(0).status, "In Progress");
  EXPECT_EQ(seen[1].status.at(0).count, 0);
  const size_t n = codes.size();
  EXPECT_EQ(std::vector<int>(codes.end() - 3, codes.end()),
            (std::vector<int>{USER_EVENT_SERVER_STATUS, USER_EVENT_STREAM_CHANGED, USER_EVENT_SEARCH_DONE}));
  EXPECT_EQ(seen[n - 3].status.at(0).status, "Complete");
  EXPECT_EQ(seen[n - 3].status.at(0).count, kPast + kFuture);
  int last = 0;
  for (size_t i = 2; i + 3 < n; ++i) {
    EXPECT_EQ(codes[i], USER_EVENT_SERVER_STATUS);
    EXPECT_EQ(seen[i].status.at(0).status, "Retrieving");
    EXPECT_GE(seen[i].status.at(0).count, last);
    last = seen[i].status.at(0).count;
  }
  view_->onView([&] {
    EXPECT_EQ(rows(stream).getCount(), kPast + kFuture);
    EXPECT_EQ(rows(stream).currentRow(), kFuture);
    EXPECT_EQ(rows(stream).getProperty(0, "url"), "/rows/past1279.txt");
    EXPECT_EQ(rows(stream).getProperty(1, "url"), "/rows/future100.txt");
    EXPECT_EQ(rows(stream).getPrecedingCount(), kFuture);
    EXPECT_EQ(rows(stream).getFollowingCount(), kPast - 1);
    EXPECT_EQ(rows(stream).sortField, "creation-time");
    EXPECT_TRUE(rows(stream).sortDescending);
  });
}

// Rows that all lie after the run's start: no progress event, nothing
// placed; the first row is current.
TEST_F(QueryStreamTest, RowsAllInTheFutureRaiseNoProgressAndKeepTheFirstRow) {
  CStreamRef stream = start(requestText("later"));
  ASSERT_TRUE(view_->waitFor(stream.get(), USER_EVENT_SEARCH_DONE));
  std::vector<Seen> seen = view_->seen();
  EXPECT_EQ(codesOf(seen), (std::vector<int>{USER_EVENT_NEW_STREAM, USER_EVENT_SERVER_STATUS, USER_EVENT_SERVER_STATUS,
                                             USER_EVENT_STREAM_CHANGED, USER_EVENT_SEARCH_DONE}));
  view_->onView([&] {
    EXPECT_EQ(rows(stream).currentRow(), 0);
    EXPECT_EQ(rows(stream).getProperty(0, "url"), "/rows/later4.txt");
    EXPECT_FALSE(rows(stream).hasReachedPresent());
  });
}

TEST_F(QueryStreamTest, DocumentsAtBothEnds) {
  CStreamRef stream = start(requestText("alpha"));
  ASSERT_TRUE(view_->waitFor(stream.get(), USER_EVENT_SEARCH_DONE));
  view_->onView([&] {
    CResultStream& s = rows(stream);
    struct Case {
      int row;       // made current
      int relative;  // asked
      const char* url;
    } cases[] = {
        {0, 0, "/rows/future119.txt"},   {0, 1, nullptr},  {0, -1, "/rows/future118.txt"},
        {299, 0, "/rows/past1000.txt"}, {299, -1, nullptr}, {299, 1, "/rows/past1001.txt"},
        {299, 299, "/rows/future119.txt"}, {299, 300, nullptr}, {0, -299, "/rows/past1000.txt"},
        {0, -300, nullptr},
    };
    for (const Case& c : cases) {
      while (s.currentRow() > c.row && s.movePrevious()) {
      }
      while (s.currentRow() < c.row && s.moveNext()) {
      }
      ASSERT_EQ(s.currentRow(), c.row);
      SCOPED_TRACE(std::to_string(c.row) + " " + std::to_string(c.relative));
      EXPECT_EQ(s.hasDocument(c.relative), c.url != nullptr);
      std::unique_ptr<CResultDocument> document(s.getDocument(c.relative));
      EXPECT_EQ(document != nullptr, c.url != nullptr);
      EXPECT_EQ(s.getProperty(c.relative, "url"), c.url ? c.url : "");
      if (document && c.url) {
        EXPECT_EQ(document->getAttribute("url"), c.url);
      }
      std::unique_ptr<CResultDocument> absolute(s.getDocumentAt(c.row - c.relative));
      EXPECT_EQ(absolute != nullptr, c.url != nullptr);
    }
    // The ends do not move further.
    ASSERT_EQ(s.currentRow(), 0);
    EXPECT_FALSE(s.movePrevious());
    while (s.moveNext()) {
    }
    EXPECT_EQ(s.currentRow(), kPast + kFuture - 1);
    EXPECT_FALSE(s.moveNext());
    while (s.movePrevious()) {
    }
    std::unique_ptr<CResultDocument> first(s.getDocument(0));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->getCreationTime(), "2090-01-20T00:00:00.000000000");
    EXPECT_EQ(s.getValue(0, "no-such-column").vt, VT_ERROR);
  });
}

TEST_F(QueryStreamTest, RemovingTheCurrentAnotherAndTheOnlyDocument) {
  CStreamRef stream = start(requestText("alpha"));
  ASSERT_TRUE(view_->waitFor(stream.get(), USER_EVENT_SEARCH_DONE));
  view_->onView([&] {
    CResultStream& s = rows(stream);
    ASSERT_EQ(s.currentRow(), kFuture);
    // The current one: the next older one takes its place.
    EXPECT_TRUE(s.removeDocument(0, false));
    EXPECT_EQ(s.getCount(), kPast + kFuture - 1);
    EXPECT_EQ(s.getProperty(0, "url"), "/rows/past1278.txt");
    // Another one, before it: the current document stays current.
    EXPECT_TRUE(s.removeDocument(0, true));
    EXPECT_EQ(s.getCount(), kPast + kFuture - 2);
    EXPECT_EQ(s.getProperty(0, "url"), "/rows/past1278.txt");
    EXPECT_EQ(s.getPrecedingCount(), kFuture - 1);
    // One after it.
    EXPECT_TRUE(s.removeDocument(-1, false));
    EXPECT_EQ(s.getProperty(0, "url"), "/rows/past1278.txt");
    EXPECT_EQ(s.getProperty(-1, "url"), "/rows/past1276.txt");
    EXPECT_FALSE(s.removeDocument(500, true));
  });
  view_->forget();
  CStreamRef single = start(requestText("single"));
  ASSERT_TRUE(view_->waitFor(single.get(), USER_EVENT_SEARCH_DONE));
  view_->onView([&] {
    CResultStream& s = rows(single);
    ASSERT_EQ(s.getCount(), 1);
    EXPECT_TRUE(s.removeDocument(0, false));
    EXPECT_EQ(s.getCount(), 0);
    EXPECT_EQ(s.currentRow(), 0);
    EXPECT_FALSE(s.hasDocument(0));
    EXPECT_EQ(s.getDocument(0), nullptr);
    EXPECT_FALSE(s.removeDocument(0, false));
    EXPECT_FALSE(s.moveNext());
    EXPECT_FALSE(s.movePrevious());
    EXPECT_EQ(s.currentRow(), 0);
  });
}

TEST_F(QueryStreamTest, GoToTimeLandsOnTheFirstDocumentBeforeTheEndOfTheDay) {
  CStreamRef stream = start(requestText("alpha"));
  ASSERT_TRUE(view_->waitFor(stream.get(), USER_EVENT_SEARCH_DONE));
  view_->onView([&] {
    CResultStream& s = rows(stream);
    SYSTEMTIME day{};
    day.wYear = 2020;
    day.wMonth = 3;
    day.wDay = 1;  // day 60 of the fixture
    EXPECT_TRUE(s.goToTime(day));
    EXPECT_EQ(s.getProperty(0, "url"), "/rows/past1060.txt");
    // Asked again: the same row, no move.
    EXPECT_FALSE(s.goToTime(day));
    day.wYear = 2000;
    EXPECT_TRUE(s.goToTime(day));
    EXPECT_EQ(s.currentRow(), kPast + kFuture - 1);
    day.wYear = 2095;
    EXPECT_TRUE(s.goToTime(day));
    EXPECT_EQ(s.currentRow(), 0);
  });
  CStreamRef ascending = start(requestText("alpha", "ascending"));
  ASSERT_TRUE(view_->waitFor(ascending.get(), USER_EVENT_SEARCH_DONE));
  view_->onView([&] {
    CResultStream& s = rows(ascending);
    ASSERT_EQ(s.getCount(), kPast + kFuture);
    // Not placed at the present either: an ascending stream starts at row 0.
    EXPECT_EQ(s.currentRow(), 0);
    SYSTEMTIME day{};
    day.wYear = 2020;
    day.wMonth = 3;
    day.wDay = 1;
    EXPECT_FALSE(s.goToTime(day));
    EXPECT_EQ(s.currentRow(), 0);
  });
}

// A request without a version-2 sort, or a sort without either attribute:
// "Search Error", "Search Execution Failed", events 2 and 3 after 0 and 1;
// the query's own completion that follows changes nothing.
TEST_F(QueryStreamTest, ARequestWithoutItsSortEndsWithASearchError) {
  std::string noField = requestText("alpha");
  noField.replace(noField.find("field=\"creation-time\""), 21, "");
  std::string noOrder = requestText("alpha");
  noOrder.replace(noOrder.find("order=\"descending\""), 18, "");
  for (const std::string& text : {requestText("alpha", "", ""), noField, noOrder}) {
    SCOPED_TRACE(text);
    view_->forget();
    EndSink* watch = watchQuery();
    CStreamRef stream = start(text);
    ASSERT_TRUE(view_->waitFor(stream.get(), USER_EVENT_SEARCH_DONE));
    EXPECT_EQ(codesOf(view_->seen()), (std::vector<int>{USER_EVENT_NEW_STREAM, USER_EVENT_SERVER_STATUS,
                                                       USER_EVENT_STREAM_CHANGED, USER_EVENT_SEARCH_DONE}));
    // The query itself runs on to its end.
    EXPECT_TRUE(waitForQueryEnd(watch));
    // Its events have been handled on the view thread by now.
    view_->onView([] {});
    EXPECT_EQ(view_->seen().size(), 4u);
    CStatusEntryArray status = stream->getStatus();
    EXPECT_EQ(status.at(0).status, "Search Error");
    EXPECT_EQ(status.at(0).message, "Search Execution Failed");
    EXPECT_EQ(status.at(0).count, 0);
  }
}

TEST_F(QueryStreamTest, AnAdoErrorIsShownWithItsNumber) {
  CStreamRef stream = start(requestText("colour > 1000"));
  ASSERT_TRUE(view_->waitFor(stream.get(), USER_EVENT_SEARCH_DONE));
  std::vector<int> codes = codesOf(view_->seen());
  EXPECT_EQ(std::vector<int>(codes.end() - 2, codes.end()),
            (std::vector<int>{USER_EVENT_STREAM_CHANGED, USER_EVENT_SEARCH_DONE}));
  CStatusEntryArray status = stream->getStatus();
  EXPECT_EQ(status.at(0).status, "Search Error");
  EXPECT_EQ(status.at(0).message.rfind("Error [80040e14]: ", 0), 0u) << status.at(0).message;
  EXPECT_GT(status.at(0).message.size(), 18u);
  EXPECT_EQ(status.at(0).count, 0);
  EXPECT_EQ(queryErrorText(nullptr), "An unknown error occured.");
}

TEST_F(QueryStreamTest, ACancelledRunSaysSo) {
  EndSink* watch = watchQuery();
  watch->cancelAtFirstRows = true;
  CStreamRef stream = start(requestText("alpha"));
  ASSERT_TRUE(view_->waitFor(stream.get(), USER_EVENT_SEARCH_DONE));
  EXPECT_TRUE(waitForQueryEnd(watch));
  std::vector<int> codes = codesOf(view_->seen());
  EXPECT_EQ(std::vector<int>(codes.end() - 2, codes.end()),
            (std::vector<int>{USER_EVENT_STREAM_CHANGED, USER_EVENT_SEARCH_DONE}));
  CStatusEntryArray status = stream->getStatus();
  EXPECT_EQ(status.at(0).status, "Search Canceled");
  EXPECT_EQ(status.at(0).count, 0);
}

// One query object serves both runs: the first stream hears nothing of
// the second run's rows.
TEST_F(QueryStreamTest, ANewerRunTakesTheQueryEventsOver) {
  CStreamRef first = start(requestText("later"));
  ASSERT_TRUE(view_->waitFor(first.get(), USER_EVENT_SEARCH_DONE));
  view_->forget();
  CStreamRef second = start(requestText("alpha"));
  ASSERT_TRUE(view_->waitFor(second.get(), USER_EVENT_SEARCH_DONE));
  for (const Seen& s : view_->seen()) EXPECT_NE(s.stream, first.get());
  EXPECT_EQ(first->getStatus().at(0).count, 5);
  EXPECT_EQ(currentQueryStream(), second.get());
  view_->forget();
  // Both dropped: a third run reaches only its own stream.
  first = CStreamRef();
  second = CStreamRef();
  CStreamRef third = start(requestText("single"));
  ASSERT_TRUE(view_->waitFor(third.get(), USER_EVENT_SEARCH_DONE));
  EXPECT_EQ(third->getStatus().at(0).count, 1);
}

TEST(OleDates, CompareAsMoments) {
  // -1.25 is 1899-12-29 06:00, after -1.0 (midnight) and before -0.5.
  EXPECT_LT(compareOleDates(-1.0, -1.25), 0);
  EXPECT_GT(compareOleDates(-1.25, -2.75), 0);
  EXPECT_LT(compareOleDates(-1.75, 0.0), 0);
  EXPECT_EQ(compareOleDates(2.5, 2.5), 0);
  EXPECT_LT(compareOleDates(1.25, 2.0), 0);
}

}  // namespace
