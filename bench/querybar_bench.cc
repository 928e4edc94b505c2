// The query bar over the broker benchmarks' catalog of 100,000 documents
// (benchcatalog.h), in one run, on the query-bar session of the viewer's
// tests (a private bus with the services, the query runner in-process):
//
// BM_EnterToFirstRow: each iteration first runs the bar's last request
//   through a query runner of its own from `execute` to its first
//   `fetchProgress` (runner_ms), then types "report" into the bar's box
//   and presses Enter (the key through the box's message filter) until the
//   list's first paint that shows a row (enter_ms). Each search is let run
//   to its end before the next.
// BM_PageDown: with "words OR report" listed (every document), Page Down
//   from the first row until row 5,000 is shown; each page timed from the
//   key to the list's paint at its new top (page_ms). Counted meanwhile:
//   rows the list asked for outside the rows it showed, and the most
//   documents the view held cached.
//
// At the end the medians are compared with the targets: Enter at most 1.3
// times the runner plus 30 ms; a page at most 16 ms, no row asked for
// outside those shown, never more than 200 cached. Run under a display
// (Xvfb), by hand.
#include <benchmark/benchmark.h>

#include "benchcatalog.h"
#include "querybarsession_bench.h"
#include "msidxs_fixture.h"
#include "platform/com/com.h"
#include "platform/com/testing/bustest.h"
#include "platform/ui/atlwin.h"
#include "platform/ui/commctrl.h"
#include "query/qorquery.h"
#include "viewer/querybar/querybar.h"
#include "viewer/querybar/querybarview.h"
#include "viewer/querybar/testing/querybarsession.h"
#include "viewer/search/searchmodel.h"
#include "viewer/search/streammediator.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using querybartest::pumpUntil;

constexpr unsigned kWaitMs = 120000;
constexpr int kPagedRows = 5000;

std::string root;
pid_t bus = -1;
double enterMedian = 0, runnerMedian = 0, pageMedian = 0;
long outsideAsked = -1;
int mostCached = -1;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// What the list and its parent do, seen through their procedures.
struct Watch {
  HWND list = nullptr, view = nullptr;
  WNDPROC listProc = nullptr, viewProc = nullptr;
  // A mark: a key the list took, or its rows cleared for a new search.
  long marks = 0;
  long paintsAtMark = 0;
  // Paints that showed a row; the first one after the last mark.
  long paints = 0;
  Clock::time_point painted;
  long outside = 0;
  // Where an Enter's time goes: the old rows cleared (the runner about to
  // start), the first rows counted in (its first progress).
  Clock::time_point cleared, counted;
  bool countedSinceClear = false;
};
Watch watch;

LRESULT listProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  const LRESULT result = CallWindowProcW(watch.listProc, hwnd, message, wParam, lParam);
  if (message == LVM_DELETEALLITEMS) {
    watch.cleared = Clock::now();
    watch.countedSinceClear = false;
  } else if (message == LVM_SETITEMCOUNT && !watch.countedSinceClear) {
    watch.counted = Clock::now();
    watch.countedSinceClear = true;
  }
  if (message == WM_KEYDOWN || message == LVM_DELETEALLITEMS) {
    ++watch.marks;
    watch.paintsAtMark = watch.paints;
  } else if (message == WM_PAINT && ::SendMessageW(hwnd, LVM_GETITEMCOUNT, 0, 0) > 0) {
    if (++watch.paints == watch.paintsAtMark + 1) {
      watch.painted = Clock::now();
    }
  }
  return result;
}

// True once the list painted a row after the mark that followed `marks`.
bool paintedSince(long marks) { return watch.marks > marks && watch.paints > watch.paintsAtMark; }

LRESULT viewProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NOTIFY) {
    const auto* header = reinterpret_cast<const NMHDR*>(lParam);
    if (header->hwndFrom == watch.list && header->code == LVN_GETDISPINFOW) {
      const int row = reinterpret_cast<const NMLVDISPINFOW*>(lParam)->item.iItem;
      const int top = int(::SendMessageW(watch.list, LVM_GETTOPINDEX, 0, 0));
      const int page = int(::SendMessageW(watch.list, LVM_GETCOUNTPERPAGE, 0, 0));
      // The row partly shown below the last whole one counts as shown.
      if (row < top || row > top + page) ++watch.outside;
    }
  }
  return CallWindowProcW(watch.viewProc, hwnd, message, wParam, lParam);
}

// The runner's events: its first progress, and its end.
class RunnerSink : public CComObjectRootEx<CComSingleThreadModel>, public IDispatchImpl<_ILumoraQueryEvents> {
 public:
  BEGIN_COM_MAP(RunnerSink)
  COM_INTERFACE_ENTRY(_ILumoraQueryEvents)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  HRESULT fetchProgress(LONG, LONG, IDispatch*) override {
    if (!progressed) at = Clock::now();
    progressed = true;
    return S_OK;
  }
  HRESULT fetchComplete(IDispatch*) override {
    ended = true;
    return S_OK;
  }
  HRESULT error(IDispatch*, IDispatch*) override {
    failed = ended = true;
    return S_OK;
  }
  HRESULT cancel(IDispatch*) override { return S_OK; }
  bool progressed = false, ended = false, failed = false;
  Clock::time_point at;
};

// The mediator's "Searching...": the order about to be made.
struct Searching : CMediatorEventReceiver {
  Clock::time_point at;
  void onStatus(int code, std::string, CSearchStatusInfo&) override {
    if (code == 203) at = Clock::now();
  }
};

struct Owner : CWindowImpl<Owner> {
  BEGIN_MSG_MAP(Owner)
  END_MSG_MAP()
};

// The bar as the launcher owns it, shown, with the loop whose filter
// turns Enter in the box into a search.
struct Bar {
  CMessageLoop loop;
  Owner owner;
  CQueryBar* bar = nullptr;
  CQueryBarView* view = nullptr;
  // Hears the view's own runner end each search.
  CComObject<RunnerSink>* ends = nullptr;
  DWORD endsCookie = 0;
  Searching searching;
  bool make() {
    HWND o = owner.Create(nullptr, RECT{0, 0, 10, 10}, "owner", WS_POPUP);
    bar = new CQueryBar(nullptr, &loop);
    if (!o || !bar->create(o) || !(view = bar->getView())) return false;
    bar->showQueryBar();
    watch.view = view->m_hWnd;
    watch.list = view->getList();
    watch.viewProc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(watch.view, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&viewProc)));
    watch.listProc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(watch.list, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&listProc)));
    view->getMediator()->hookStatusEvent(&searching, &CMediatorEventReceiver::onStatus);
    CComObject<RunnerSink>::CreateInstance(&ends);
    ends->AddRef();
    return watch.viewProc && watch.listProc && view->getQuery() &&
           SUCCEEDED(AtlAdvise(view->getQuery(), ends->GetUnknown(), DIID__ILumoraQueryEvents, &endsCookie));
  }
  ~Bar() {
    if (!bar) return;
    view->getMediator()->unhookStatusEvent(&searching);
    if (endsCookie) AtlUnadvise(view->getQuery(), DIID__ILumoraQueryEvents, endsCookie);
    if (ends) ends->Release();
    bar->destroy();
    delete bar;
    owner.DestroyWindow();
  }
  // The thread's loop with the filter, as the program runs it.
  bool pump(const std::function<bool()>& done, unsigned ms = kWaitMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    MSG msg;
    while (!done()) {
      if (Clock::now() > deadline) return false;
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
      while (!done() && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
        if (!loop.PreTranslateMessage(&msg)) DispatchMessageW(&msg);
    }
    return true;
  }
  std::string status() {
    char text[512] = {};
    ::SendMessageW(view->getStatusBar(), SB_GETTEXTW, 0, LPARAM(text));
    return text;
  }
  int rows() { return int(::SendMessageW(watch.list, LVM_GETITEMCOUNT, 0, 0)); }
  // Enter in the box with `text` typed; true once the list painted a row.
  bool enter(const std::string& text) {
    view->getQueryBox().setQueryText(text);
    ends->ended = ends->failed = false;
    const long marks = watch.marks;
    ::PostMessageW(view->getQueryBox().getComboWindow(), WM_KEYDOWN, VK_RETURN, 0);
    // The search clears the old rows first: the paint after that counts.
    return pump([&] { return paintedSince(marks); });
  }
  // The view's runner has read every row.
  bool finished() { return pump([&] { return ends->ended; }) && !ends->failed; }
};

Bar* theBar = nullptr;

// The request the view's runner last ran, as text.
std::string lastRequest(CQueryBarView* view) {
  IUnknown* unknown = nullptr;
  if (!view->getQuery() || FAILED(view->getQuery()->get_request(&unknown)) || !unknown) return {};
  MSXML2::IXMLDOMDocument2Ptr doc;
  MSXML2::IXMLDOMDocument2* raw = nullptr;
  if (SUCCEEDED(unknown->QueryInterface(MSXML2::IID_IXMLDOMDocument2, reinterpret_cast<void**>(&raw))) && raw) {
    doc = raw;
    raw->Release();
  }
  unknown->Release();
  return doc ? std::string(doc->get_xml()) : std::string();
}

// From `execute` to the first progress of a runner of its own; -1 on failure.
double runnerAlone(const std::string& requestText) {
  ILumoraQueryPtr query;
  if (FAILED(query.CreateInstance(CLSID_LumoraQuery, nullptr, CLSCTX_INPROC_SERVER))) return -1;
  CComObject<RunnerSink>* sink = nullptr;
  CComObject<RunnerSink>::CreateInstance(&sink);
  sink->AddRef();
  DWORD cookie = 0;
  double ms = -1;
  if (SUCCEEDED(AtlAdvise(query, sink->GetUnknown(), DIID__ILumoraQueryEvents, &cookie))) {
    MSXML2::IXMLDOMDocument2Ptr request = MSXML2::createDOMDocument(false);
    request->setProperty("SelectionLanguage", "XPath");
    if (request->loadXML(requestText) == VARIANT_TRUE &&
        SUCCEEDED(query->put_request(static_cast<IUnknown*>(request.GetInterfacePtr())))) {
      const auto start = Clock::now();
      if (SUCCEEDED(query->execute(VARIANT_TRUE)) && theBar->pump([&] { return sink->progressed || sink->ended; }) &&
          sink->progressed) {
        ms = std::chrono::duration<double, std::milli>(sink->at - start).count();
        theBar->pump([&] { return sink->ended; });
      }
    }
    AtlUnadvise(query, DIID__ILumoraQueryEvents, cookie);
  }
  query->cancel();
  sink->Release();
  return ms;
}

void setUp() {
  root = benchsession::prepare("querybar-bench");
  bus = benchsession::start(root);
  theBar = new Bar;
  if (!theBar->make()) {
    std::fprintf(stderr, "no query bar\n");
    std::exit(1);
  }
}

void BM_EnterToFirstRow(benchmark::State& state) {
  Bar& bar = *theBar;
  // The first search opens the catalog and expands the bar: not counted.
  if (!bar.enter("report") || !bar.finished()) {
    state.SkipWithError(("the first search failed: " + bar.status()).c_str());
    return;
  }
  const std::string request = lastRequest(bar.view);
  std::vector<double> enter, runner, toClear, toCount, toSearching;
  for (auto _ : state) {
    const double alone = runnerAlone(request);
    if (alone < 0) {
      state.SkipWithError("the runner alone failed");
      break;
    }
    runner.push_back(alone);
    const auto start = Clock::now();
    if (!bar.enter("report")) {
      state.SkipWithError(("no row painted: " + bar.status()).c_str());
      break;
    }
    enter.push_back(std::chrono::duration<double, std::milli>(watch.painted - start).count());
    toSearching.push_back(std::chrono::duration<double, std::milli>(bar.searching.at - start).count());
    toClear.push_back(std::chrono::duration<double, std::milli>(watch.cleared - start).count());
    toCount.push_back(std::chrono::duration<double, std::milli>(watch.counted - start).count());
    if (!bar.finished()) {
      state.SkipWithError(("the search did not end: " + bar.status()).c_str());
      break;
    }
  }
  enterMedian = median(enter);
  runnerMedian = median(runner);
  state.counters["enter_ms"] = enterMedian;
  state.counters["runner_ms"] = runnerMedian;
  // From the key: the mediator's "Searching...", the view's runner about
  // to run, its first rows in.
  state.counters["to_searching_ms"] = median(toSearching);
  state.counters["to_run_ms"] = median(toClear);
  state.counters["to_rows_ms"] = median(toCount);
  state.counters["rows"] = bar.rows();
}
BENCHMARK(BM_EnterToFirstRow)->UseRealTime()->Iterations(15)->Unit(benchmark::kMillisecond);

void BM_PageDown(benchmark::State& state) {
  Bar& bar = *theBar;
  if (!bar.enter("words OR report") || !bar.finished() || bar.rows() != benchcatalog::kDocuments) {
    state.SkipWithError(("not every document listed: " + bar.status()).c_str());
    return;
  }
  std::vector<double> pages;
  watch.outside = 0;
  mostCached = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ::SetFocus(watch.list);
    long marks = watch.marks;
    ::SendMessageW(watch.list, WM_KEYDOWN, VK_HOME, 0);
    bar.pump([&] { return paintedSince(marks); }, 10000);
    state.ResumeTiming();
    while (::SendMessageW(watch.list, LVM_GETTOPINDEX, 0, 0) +
               ::SendMessageW(watch.list, LVM_GETCOUNTPERPAGE, 0, 0) <
           kPagedRows) {
      marks = watch.marks;
      const auto start = Clock::now();
      ::PostMessageW(watch.list, WM_KEYDOWN, VK_NEXT, 0);
      if (!bar.pump([&] { return paintedSince(marks); })) {
        state.SkipWithError("a page was not painted");
        break;
      }
      pages.push_back(std::chrono::duration<double, std::milli>(watch.painted - start).count());
      mostCached = std::max(mostCached, bar.view->cachedCount());
    }
  }
  pageMedian = median(pages);
  outsideAsked = watch.outside;
  state.counters["page_ms"] = pageMedian;
  state.counters["pages"] = double(pages.size());
  state.counters["outside_rows"] = double(outsideAsked);
  state.counters["most_cached"] = mostCached;
}
BENCHMARK(BM_PageDown)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  setUp();
  benchmark::RunSpecifiedBenchmarks();
  const double bound = 1.3 * runnerMedian + 30;
  std::printf("Enter to the first row painted %.1f ms, the runner alone to its first progress %.1f ms: "
              "target at most %.1f ms, %s\n",
              enterMedian, runnerMedian, bound, enterMedian <= bound ? "met" : "MISSED");
  std::printf("Page Down painted %.2f ms (median): target at most 16 ms, %s\n", pageMedian,
              pageMedian <= 16 ? "met" : "MISSED");
  std::printf("rows asked for outside those shown: %ld, %s; most cached: %d, %s\n", outsideAsked,
              outsideAsked == 0 ? "met" : "MISSED", mostCached,
              mostCached >= 0 && mostCached <= CQueryBarView::kCacheSize ? "met" : "MISSED");
  delete theBar;
  benchmark::Shutdown();
  CoUninitialize();
  querybartest::stopServices();
  bustest::stopBus(bus);
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
