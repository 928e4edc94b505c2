// The view in a host's window (needs an X server: run under Xvfb), beside
// what it is built on, in the same run:
// - an XTest click into the view to the frame's handleMouseDown, against
//   SDL_PushEvent of the same press to handleMouseDown; goal: the median at
//   most 3 ms more;
// - createView until the loop runs, and destroyView until it returns;
//   goals: medians at most 300 and 100 ms.
//   xvfb-run -a build/bench/visualview_host_bench
#include "platform/ui/window.h"
#include "visualview/host/viewloop.h"
#include "visualview/host/viewwindow.h"

#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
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

}  // namespace
