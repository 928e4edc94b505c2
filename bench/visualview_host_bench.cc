// The view in a host's window (needs an X server: run under Xvfb), beside
// what it is built on, in the same run:
// - an XTest click into the view to the frame's handleMouseDown, against
//   SDL_PushEvent of the same press to handleMouseDown; goal: the median at
//   most 3 ms more;
// - createView until the loop runs, and destroyView until it returns;
//   goals: medians at most 300 and 100 ms;
// - the mode switch at 1024 x 768 (a click on a mode button of the main
//   frame holding 1,000 documents, through the new view's making, drawing
//   and the display's update), and the new view's full redraw alone once it
//   holds the documents, against SDL_UpdateRect of the whole screen alone;
//   goal: the full redraw at most 3 times.
//   xvfb-run -a build/bench/visualview_host_bench
#include "platform/com/com.h"
#include "platform/ui/window.h"
#include "platform/xml/msxml.h"
#include "visualview/host/resultstream.h"
#include "visualview/host/roster.h"
#include "visualview/host/viewloop.h"
#include "visualview/host/viewwindow.h"
#include "visualview/toolkit/buttons.h"
#include "visualview/toolkit/decoration.h"
#include "visualview/toolkit/imagecache.h"
#include "visualview/toolkit/viewerskin.h"
#include "visualview/views/mainframe.h"
#include "visualview/views/modeview.h"

#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int> g_downs{0};

class CountingFrame : public CRootFrame {
 public:
  void handleKey(int) override {}
  void handleMouseDown(const CMouseEvent&) override { ++g_downs; }
  void handleClick(const CMouseEvent&) override {}
  void handleDoubleClick(const CMouseEvent&) override { ++g_downs; }
  void handleMouseHold(const CMouseEvent&) override {}
  void handleMouseUp(const CMouseEvent&) override {}
  void handleMouseMove(int, int) override {}
  void handleDrag(int, int) override {}
  void handleDragEnd() override {}
  void handleTick(int*) override {}
  void handleUserEvent(CUserEvent*) override {}
  void handleHiddenKeySequence(int) override {}
  void setScreen(SDL_Surface*) override {}
  void setSize(int, int) override {}
  void redrawAll() override {}
};

// Serves the host thread until `done`.
void pumpUntil(const std::function<bool()>& done) {
  MSG msg;
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (!done() && Clock::now() < end) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 1, QS_ALLINPUT);
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
}

HWND makeHost() {
  WNDCLASSEXW wc;
  if (!GetClassInfoExW(nullptr, "ViewBenchHost", &wc)) {
    wc.lpfnWndProc = &DefWindowProcW;
    wc.lpszClassName = "ViewBenchHost";
    RegisterClassExW(&wc);
  }
  return CreateWindowExW(0, "ViewBenchHost", "View bench", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 820, 620, nullptr,
                         nullptr, nullptr, nullptr);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void BM_CreateAndDestroyView(benchmark::State& state) {
  setRootFrameFactory([](SDL_Surface*) { return new CountingFrame; });
  HWND host = makeHost();
  std::vector<double> creates, destroys;
  for (auto _ : state) {
    CLumoraXViewImpl view(nullptr);
    auto start = Clock::now();
    HWND window = view.createView(host);
    auto ready = Clock::now();
    view.destroyView();
    auto end = Clock::now();
    if (!window) state.SkipWithError("createView failed");
    creates.push_back(std::chrono::duration<double, std::milli>(ready - start).count());
    destroys.push_back(std::chrono::duration<double, std::milli>(end - ready).count());
  }
  state.counters["createView_median_ms"] = median(creates);
  state.counters["destroyView_median_ms"] = median(destroys);
  DestroyWindow(host);
}
BENCHMARK(BM_CreateAndDestroyView)->Iterations(20)->Unit(benchmark::kMillisecond);

// Presses 600 ms apart in time would be slow to run: each press here is at
// another place, so none pairs into a double click (which counts too).
void BM_PressToFrame(benchmark::State& state) {
  const bool throughX = state.range(0) == 1;
  setRootFrameFactory([](SDL_Surface*) { return new CountingFrame; });
  HWND host = makeHost();
  CLumoraXViewImpl view(nullptr);
  HWND window = view.createView(host);
  Display* display = XOpenDisplay(nullptr);
  if (!window || !display) {
    state.SkipWithError("no view or no display");
    return;
  }
  POINT origin{0, 0};
  ClientToScreen(window, &origin);
  pumpUntil([] { return false; });
  std::vector<double> latencies;
  int step = 0;
  for (auto _ : state) {
    const int x = 50 + (step * 37) % 700, y = 50 + (step * 53) % 500;
    ++step;
    const int before = g_downs.load();
    auto start = Clock::now();
    if (throughX) {
      XTestFakeMotionEvent(display, -1, origin.x + x, origin.y + y, 0);
      XTestFakeButtonEvent(display, 1, 1, 0);
      XTestFakeButtonEvent(display, 1, 0, 0);
      XFlush(display);
    } else {
      SDL_Event press{};
      press.button.type = SDL_MOUSEBUTTONDOWN;
      press.button.button = 1;
      press.button.x = Uint16(x);
      press.button.y = Uint16(y);
      SDL_Event release = press;
      release.button.type = SDL_MOUSEBUTTONUP;
      SDL_PushEvent(&press);
      SDL_PushEvent(&release);
      CViewLoop::wakeRunning();
    }
    pumpUntil([&] { return g_downs.load() > before; });
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  state.counters["median_ms"] = median(latencies);
  XCloseDisplay(display);
  view.destroyView();
  DestroyWindow(host);
}
BENCHMARK(BM_PressToFrame)->Arg(0)->Arg(1)->Iterations(200)->Unit(benchmark::kMillisecond);

// The main frame on this thread's own SDL window (the views above are gone).
SDL_Surface* frameScreen() {
  static SDL_Surface* screen = [] {
    unsetenv("SDL_WINDOWID");
    SDL_Init(SDL_INIT_VIDEO | SDL_INIT_NOPARACHUTE);
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    setViewDataFolder(std::string(LUMORA_BUILD_DIR) + "/share/lumora/visualview");
    viewerSkin().load(nullptr);
    return SDL_SetVideoMode(1024, 768, 32, SDL_SWSURFACE);
  }();
  return screen;
}

CDocumentStream* documents(int count) {
  std::string xml = "<response><server name='My Computer' status='complete'/><server merged='yes'>";
  xml += "<stream-size>" + std::to_string(count) + "</stream-size>";
  for (int i = 0; i < count; ++i) {
    char created[32];
    std::snprintf(created, sizeof created, "2020-%02d-%02dT10:00:00", 12 - (i / 28) % 12, 28 - i % 28);
    xml += "<document><meta-data><attributes><attribute><name>id</name><value>" + std::to_string(i) +
           "</value></attribute><attribute><name>title</name><value>Document number " + std::to_string(i) +
           "</value></attribute><attribute><name>url</name><value>/home/u/documents/document-" + std::to_string(i) +
           ".pdf</value></attribute><attribute><name>creation-time</name><value>" + created +
           "</value></attribute></attributes></meta-data></document>";
  }
  xml += "</server></response>";
  MSXML2::IXMLDOMDocument2Ptr dom = MSXML2::createDOMDocument(true);
  dom->loadXML(xml);
  CXmlResultStream* stream = CXmlResultStream::create();
  stream->setResultDocument(dom, "2100-01-01T00:00:00");
  return stream;
}

// Hands the frame what the switch posted (the stream for the new view).
void deliverPosted(CMainFrame& frame) {
  SDL_Event event;
  while (SDL_PollEvent(&event)) {
    if (CUserEvent* record = userEventOf(event)) {
      frame.handleUserEvent(record);
      delete record;
    }
  }
}

// A prepared frame whose view holds `count` documents.
std::unique_ptr<CMainFrame> frameWithDocuments(SDL_Surface* screen, int count) {
  auto frame = std::make_unique<CMainFrame>(screen);
  frame->prepare();
  frame->redrawAll();
  CUserEvent changed{USER_EVENT_STREAM_CHANGED, 0, nullptr, documents(count), 0};
  frame->handleUserEvent(&changed);
  static_cast<CDocumentStream*>(changed.payload)->release();
  deliverPosted(*frame);
  return frame;
}

void BM_ModeSwitchRedraw(benchmark::State& state) {
  SDL_Surface* screen = frameScreen();
  if (!screen) {
    state.SkipWithError("no screen");
    return;
  }
  auto frame = frameWithDocuments(screen, 1000);
  int next = 1;
  std::vector<double> times, redraws, copies, trees;
  for (auto _ : state) {
    CImageButton* button = frame->modeButtons()[size_t(next)];
    const auto start = Clock::now();
    frame->handleClick(CMouseEvent{1, button->x() + 5, button->y() + 5});
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    state.PauseTiming();
    deliverPosted(*frame);
    // The new view's full redraw alone, with its documents, put on the display.
    const auto redraw = Clock::now();
    frame->redrawAll();
    redraws.push_back(std::chrono::duration<double, std::milli>(Clock::now() - redraw).count());
    // Its parts: the copy of the background alone and the tree drawn over it.
    if (CDecoration* background = frame->currentView()->background()) {
      const auto copy = Clock::now();
      background->drawBackground(screen);
      copies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - copy).count());
      const auto tree = Clock::now();
      frame->drawOverBackgroundOf(screen, frame->currentView());
      trees.push_back(std::chrono::duration<double, std::milli>(Clock::now() - tree).count());
    }
    next = (next + 1) % 3;
    state.ResumeTiming();
  }
  state.counters["switch_median_ms"] = median(times);
  state.counters["redraw_median_ms"] = median(redraws);
  state.counters["redraw_min_ms"] = *std::min_element(redraws.begin(), redraws.end());
  if (!copies.empty()) {
    state.counters["background_copy_median_ms"] = median(copies);
    state.counters["tree_over_background_median_ms"] = median(trees);
  }
  frame.reset();
  CRosterDocument::release();
}
BENCHMARK(BM_ModeSwitchRedraw)->Iterations(60)->Unit(benchmark::kMillisecond);

// The tree over the background alone, in one mode (0 stream, 1 thumbnail,
// 2 table) holding 1,000 documents: our own part of the full redraw.
void BM_TreeOverBackground(benchmark::State& state) {
  SDL_Surface* screen = frameScreen();
  if (!screen) {
    state.SkipWithError("no screen");
    return;
  }
  auto frame = frameWithDocuments(screen, 1000);
  if (state.range(0) != 0) {
    CImageButton* button = frame->modeButtons()[size_t(state.range(0))];
    frame->handleClick(CMouseEvent{1, button->x() + 5, button->y() + 5});
    deliverPosted(*frame);
  }
  frame->redrawAll();
  std::vector<double> trees;
  for (auto _ : state) {
    const auto start = Clock::now();
    frame->drawOverBackgroundOf(screen, frame->currentView());
    trees.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  state.counters["tree_median_ms"] = median(trees);
  frame.reset();
  CRosterDocument::release();
}
BENCHMARK(BM_TreeOverBackground)->Arg(0)->Arg(1)->Arg(2)->Iterations(400)->Unit(benchmark::kMillisecond);

void BM_UpdateWholeScreen(benchmark::State& state) {
  SDL_Surface* screen = frameScreen();
  std::vector<double> times;
  for (auto _ : state) {
    const auto start = Clock::now();
    SDL_UpdateRect(screen, 0, 0, 0, 0);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  state.counters["update_median_ms"] = median(times);
  state.counters["update_min_ms"] = *std::min_element(times.begin(), times.end());
}
BENCHMARK(BM_UpdateWholeScreen)->Iterations(60)->Unit(benchmark::kMillisecond);

}  // namespace
