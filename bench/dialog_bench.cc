// The HTML dialog under Xvfb, on a session of its own (private bus, XDG
// folders): a page's `showModalDialog` until the dialog's page has loaded,
// and its `close()` until the call returns (times taken by the pages); the
// floor beside them: the layer's browser control in a plain window loading
// the same page, and a plain window until its first draw.
// Run by hand under a display: build/bench/dialog_bench
#include "platform/com/com.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/html/browser.h"
#include "platform/ui/tests/uitest.h"

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <vector>
#include <string>

extern "C" const char* toolsTestPagesModule();

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

HWND hostWindow(const char* title) {
  static const bool registered = [] {
    WNDCLASSEXW wc;
    wc.lpfnWndProc = &DefWindowProcW;
    wc.lpszClassName = "DialogBenchHost";
    return RegisterClassExW(&wc) != 0;
  }();
  if (!registered) return nullptr;
  return CreateWindowExW(0, "DialogBenchHost", title, WS_POPUP | WS_VISIBLE, 0, 0, 600, 400, nullptr, nullptr,
                         nullptr, nullptr);
}

// The session and the registered library, once.
void session() {
  static const bool started = [] {
    auto* env = new bustest::SessionEnvironment("dialog-bench", bustest::SessionEnvironment::kWithBus);
    env->start();
    std::string err;
    if (!bustest::registerLibrary(std::string(LUMORA_BUILD_DIR) + "/tools/libqortools.so", false, &err))
      fprintf(stderr, "dialog_bench: the library was not registered: %s\n", err.c_str());
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    return true;
  }();
  (void)started;
}

std::string page(const char* name) { return std::string("res://") + toolsTestPagesModule() + "/" + name; }

struct Loads : html::WebBrowserEvents {
  int completes = 0;
  void DocumentComplete(const std::string&) override { ++completes; }
};

void BM_PageModalDialog(benchmark::State& state) {
  session();
  HWND host = hostWindow("opener");
  html::WebBrowser browser(host, RECT{0, 0, 600, 400}, 1);
  Loads loads;
  browser.Advise(&loads);
  browser.Navigate(page("benchopener.htm"));
  uitest::pumpUntil([&] { return loads.completes > 0; }, 60);
  std::vector<double> closes, loadsMs;
  for (auto _ : state) {
    VARIANT result;
    if (FAILED(browser.CallScriptFunction("", "openOne", {}, &result)) || result.vt != VT_BSTR) {
      state.SkipWithError("the dialog did not run");
      break;
    }
    const std::string times = result.bstrVal;
    const size_t bar = times.find('|');
    loadsMs.push_back(std::stod(times.substr(0, bar)));
    state.SetIterationTime(loadsMs.back() / 1000.0);
    closes.push_back(std::stod(times.substr(bar + 1)));
  }
  state.counters["median_load_ms"] = median(loadsMs);
  state.counters["median_close_to_return_ms"] = median(closes);
  browser.Advise(nullptr);
  DestroyWindow(host);
}
BENCHMARK(BM_PageModalDialog)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

// The floor: a new plain window with the browser control loading the page.
void BM_FloorBrowserInAPlainWindow(benchmark::State& state) {
  session();
  std::vector<double> times;
  for (auto _ : state) {
    const auto start = Clock::now();
    HWND host = hostWindow("floor");
    {
      html::WebBrowser browser(host, RECT{0, 0, 300, 200}, 1);
      Loads loads;
      browser.Advise(&loads);
      browser.Navigate(page("benchdialog.htm"));
      uitest::pumpUntil([&] { return loads.completes > 0; }, 60);
      times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      state.SetIterationTime(times.back());
      browser.Advise(nullptr);
    }
    DestroyWindow(host);
  }
  state.counters["median_ms"] = median(times) * 1000;
}
BENCHMARK(BM_FloorBrowserInAPlainWindow)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

// A plain GTK window until its first draw.
void BM_PlainWindowToFirstDraw(benchmark::State& state) {
  session();
  gtk_init_check(nullptr, nullptr);
  std::vector<double> times;
  for (auto _ : state) {
    const auto start = Clock::now();
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 300, 200);
    bool drawn = false;
    g_signal_connect(window, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer data) -> gboolean {
                       *static_cast<bool*>(data) = true;
                       return FALSE;
                     }),
                     &drawn);
    gtk_widget_show(window);
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (!drawn && Clock::now() < end) g_main_context_iteration(nullptr, TRUE);
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    state.SetIterationTime(times.back());
    gtk_widget_destroy(window);
  }
  state.counters["median_ms"] = median(times) * 1000;
}
BENCHMARK(BM_PlainWindowToFirstDraw)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace
