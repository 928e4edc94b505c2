// The viewer's main frame over the broker benchmarks' catalog of 100,000
// documents (benchcatalog.h), in one run, on the query-bar session of the
// viewer's tests (a private bus with the services, the tray's mutex held):
//
// BM_EnterToFirstCard: the frame made as the start-up makes it (in this
//   process, real WebKit). Each iteration first hands the frame's last
//   order's request to a waitress from C++ until its orderStatus
//   OS_COMPLETE (waitress_ms), then types "report" into the "Find" box and
//   presses Enter (the key through the loop's filters) until the "view"
//   frame has painted its first card of the new search (enter_ms: the page
//   notes the time after the frame that first shows a card with its
//   document, on the same wall clock).
// BM_StartToFrameset: `qorView` started as the user starts it, with the
//   system up (the services running, the tray's mutex and window): from the
//   start to its frame telling the tray that it exists (1329, process_ms);
//   and the frame made in this process from its creation to its frameset
//   loaded (frameset_ms), each time a new frame. Their sum is the start to
//   the frameset loaded. The frames are unskinned (the build tree has no
//   installed skins).
//
// At the end the medians are compared with the targets: Enter at most 1.5
// times the waitress plus 100 ms; the start at most 1.5 s. Run under a
// display (Xvfb), by hand.
#include <benchmark/benchmark.h>

#include "benchcatalog.h"
#include "querybarsession_bench.h"
#include "broker/qorlumora.h"
#include "frametest.h"
#include "msidxs_fixture.h"
#include "platform/com/com.h"
#include "platform/com/ocidl.h"
#include "platform/com/testing/bustest.h"
#include "platform/win/kernel.h"
#include "viewer/panes/querywindow.h"
#include "viewer/querybar/testing/querybarsession.h"
#include "viewer/search/streammediator.h"
#include "viewer/shell/program/application.h"
#include "viewer/shell/program/statusbar.h"
#include "viewer/view/lumoraview.h"
#include "viewtest.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWaitSeconds = 120;

std::string root;
pid_t bus = -1;
double enterMedian = -1, waitressMedian = -1, processMedian = -1, framesetMedian = -1;

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Milliseconds since the epoch, as the page's performance.timeOrigin counts.
double wallMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Watches the "view" frame for the first card that shows a document of an
// order other than the one current when it was armed; notes the time once
// the frame showing it has been painted.
const char kArmCardWatch[] = R"JS(
(function () {
  var stream = document.getElementById("stream");
  var before = stream ? stream.docs : null;
  window.benchCardPainted = 0;
  function look() {
    var s = document.getElementById("stream");
    var shown = s && s.docs && s.docs !== before &&
        Array.from(document.querySelectorAll("lumora-card")).some(function (c) { return c.doc; });
    if (!shown) { requestAnimationFrame(look); return; }
    // The frame is painted after its animation callbacks: a task posted
    // from one runs after that paint.
    setTimeout(function () { window.benchCardPainted = performance.timeOrigin + performance.now(); }, 0);
  }
  requestAnimationFrame(look);
  return "armed";
})()
)JS";

class OrderSink : public CComObjectRootEx<CComSingleThreadModel>, public IDispatchImpl<_IWaitressEvents> {
 public:
  BEGIN_COM_MAP(OrderSink)
  COM_INTERFACE_ENTRY(_IWaitressEvents)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  HRESULT orderStatus(tagOrderStatus status, IDispatch*) override {
    if (status == OS_COMPLETE || status == OS_ERROR) done = true;
    return S_OK;
  }
  bool done = false;
};

std::string partText(HWND bar, int part) {
  char text[512] = {};
  SendMessageW(bar, SB_GETTEXT, WPARAM(part), LPARAM(text));
  return text;
}

// The frame as the start-up makes it, shown, its frameset loaded.
struct Frame {
  frametest::ProgramLoop& loop;
  CComObject<CApplication>* app = nullptr;
  html::WebBrowser* browser = nullptr;
  double createdToFrameset = -1;
  explicit Frame(frametest::ProgramLoop& l) : loop(l) {
    const auto start = Clock::now();
    if (FAILED(CComObject<CApplication>::CreateInstance(&app))) {
      app = nullptr;
      return;
    }
    app->AddRef();
    app->put_visible(VARIANT_TRUE);
    if (!loop.pumpUntil([&] { return app->startupDone(); }, kWaitSeconds)) return;
    createdToFrameset = msSince(start);
    browser = app->getView()->getWebBrowser();
  }
  ~Frame() {
    if (!app) return;
    if (app->m_hWnd) app->quit();
    loop.pumpUntil([&] { return app->m_hWnd == nullptr; }, 30);
    app->Release();
  }
  bool ready() {
    return browser && loop.pumpUntil(
                          [&] {
                            return viewtest::evaluate(browser, "view",
                                                      "typeof newOrder == 'function' && document.readyState") ==
                                   "complete";
                          },
                          kWaitSeconds);
  }
  std::string status() { return partText(app->getStatusBar()->m_hWnd, 0); }
  bool searchEnded() {
    return loop.pumpUntil([&] { return status().find("documents found.") != std::string::npos; }, kWaitSeconds);
  }
  // Enter in the box with `text` typed; the wall time of the first card
  // painted, or -1.
  double enter(const std::string& text) {
    if (viewtest::evaluate(browser, "view", kArmCardWatch) != "armed") return -1;
    CLumoraQueryWindow& box = app->getQueryWindow();
    box.setQueryText(text);
    ::PostMessageW(box.getComboWindow(), WM_KEYDOWN, VK_RETURN, 0);
    double painted = 0;
    if (!loop.pumpUntil(
            [&] {
              painted = std::strtod(viewtest::evaluate(browser, "view", "window.benchCardPainted").c_str(), nullptr);
              return painted > 0;
            },
            kWaitSeconds))
      return -1;
    return painted;
  }
};

frametest::ProgramLoop* theLoop = nullptr;

void setUp() {
  root = benchsession::prepare("viewer-bench");
  {
    // The build tree has no installed skins: the frame goes unskinned
    // rather than stopping at the missing skin's message.
    const std::string user = root + "/data/Brevimark/Lumora/user.xml";
    std::ifstream in(user);
    std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    xml.insert(xml.rfind("</properties>"), "<skins enabled='false'/>");
    bustest::writeFile(user, xml);
  }
  bus = benchsession::start(root);
  theLoop = new frametest::ProgramLoop;
}

// One order through a waitress from C++ to OS_COMPLETE; -1 on failure.
double waitressOrder(const std::string& request) {
  IWaitressPtr waitress;
  if (request.empty() || FAILED(waitress.CreateInstance(CLSID_Waitress))) return -1;
  CComObject<OrderSink>* sink = nullptr;
  CComObject<OrderSink>::CreateInstance(&sink);
  sink->AddRef();
  DWORD cookie = 0;
  double ms = -1;
  if (SUCCEEDED(AtlAdvise(waitress, sink->GetUnknown(), DIID__IWaitressEvents, &cookie))) {
    const auto start = Clock::now();
    IOrderPtr order;
    order.CreateInstance(CLSID_order);
    if (order && SUCCEEDED(order->put_request(request)) && SUCCEEDED(waitress->order(order, VARIANT_TRUE)) &&
        theLoop->pumpUntil([&] { return sink->done; }, kWaitSeconds))
      ms = msSince(start);
    AtlUnadvise(waitress, DIID__IWaitressEvents, cookie);
  }
  sink->Release();
  return ms;
}

void BM_EnterToFirstCard(benchmark::State& state) {
  Frame frame(*theLoop);
  // The start-up's stream first, then one search to have its order.
  if (!frame.ready() || !frame.searchEnded() || frame.enter("report") < 0 || !frame.searchEnded()) {
    state.SkipWithError(("the frame did not search: " + (frame.app ? frame.status() : "")).c_str());
    return;
  }
  std::string request;
  BSTR text;
  if (IOrder* order = frame.app->getView()->getMediator()->getOrder())
    if (SUCCEEDED(order->get_request(&text))) request = text;
  std::vector<double> enter, waitress;
  for (auto _ : state) {
    const double alone = waitressOrder(request);
    if (alone < 0) {
      state.SkipWithError("the waitress's order failed");
      break;
    }
    waitress.push_back(alone);
    const double start = wallMs();
    const double painted = frame.enter("report");
    if (painted < 0) {
      state.SkipWithError(("no card was painted: " + frame.status()).c_str());
      break;
    }
    enter.push_back(painted - start);
    if (!frame.searchEnded()) {
      state.SkipWithError(("the search did not end: " + frame.status()).c_str());
      break;
    }
  }
  enterMedian = median(enter);
  waitressMedian = median(waitress);
  state.counters["enter_ms"] = enterMedian;
  state.counters["waitress_ms"] = waitressMedian;
}
BENCHMARK(BM_EnterToFirstCard)->UseRealTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// The tray program's window: hears the frame come (1329).
Clock::time_point frameHeard;
bool heard = false;
LRESULT trayProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_USER + 305 && !heard) {
    frameHeard = Clock::now();
    heard = true;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

void BM_StartToFrameset(benchmark::State& state) {
  WNDCLASSEXW wc;
  wc.lpfnWndProc = &trayProc;
  wc.lpszClassName = "ViewerBenchTray";
  RegisterClassExW(&wc);
  HWND tray = CreateWindowExW(0, "ViewerBenchTray", "Lumora TrayUI", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                              nullptr, nullptr);
  AcceptFromOtherPrograms(tray, {WM_USER + 305, WM_USER + 306});
  const std::string viewer = std::string(LUMORA_BUILD_DIR) + "/viewer/shell/qorView";
  std::vector<double> process, frameset;
  for (auto _ : state) {
    heard = false;
    ProcessStart start;
    start.argv = {viewer};
    DWORD pid = 0;
    const auto started = Clock::now();
    HANDLE child = CreateProcessArgv(start, &pid);
    if (!child || !theLoop->pumpUntil([&] { return heard || WaitForSingleObject(child, 0) == WAIT_OBJECT_0; },
                                      kWaitSeconds) ||
        !heard) {
      DWORD code = DWORD(-1);
      if (child && WaitForSingleObject(child, 0) == WAIT_OBJECT_0) GetExitCodeProcess(child, &code);
      else if (child) TerminateProcess(child, 9);
      state.SkipWithError(("the viewer's frame never came; its exit code " + std::to_string(long(code))).c_str());
      break;
    }
    process.push_back(std::chrono::duration<double, std::milli>(frameHeard - started).count());
    // The frame takes no WM_CLOSE from other programs: the child is ended.
    TerminateProcess(child, 9);
    WaitForSingleObject(child, 30000);
    CloseHandle(child);
    Frame frame(*theLoop);
    if (frame.createdToFrameset < 0) {
      state.SkipWithError("the frameset did not load");
      break;
    }
    frameset.push_back(frame.createdToFrameset);
  }
  DestroyWindow(tray);
  processMedian = median(process);
  framesetMedian = median(frameset);
  state.counters["process_ms"] = processMedian;
  state.counters["frameset_ms"] = framesetMedian;
}
BENCHMARK(BM_StartToFrameset)->UseRealTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  setUp();
  benchmark::RunSpecifiedBenchmarks();
  if (enterMedian >= 0) {
    const double bound = 1.5 * waitressMedian + 100;
    std::printf("Enter to the first card painted %.1f ms, the waitress to OS_COMPLETE %.1f ms: target at most "
                "%.1f ms, %s\n",
                enterMedian, waitressMedian, bound, enterMedian <= bound ? "met" : "MISSED");
  }
  if (processMedian >= 0) {
    const double total = processMedian + framesetMedian;
    std::printf("qorView started to its frame %.1f ms + the frame to its frameset loaded %.1f ms = %.1f ms: "
                "target at most 1500 ms, %s\n",
                processMedian, framesetMedian, total, total <= 1500 ? "met" : "MISSED");
  }
  delete theLoop;
  benchmark::Shutdown();
  CoUninitialize();
  querybartest::stopServices();
  bustest::stopBus(bus);
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
