// The context menu helper and the glyph under Xvfb, on a session of their
// own (private bus, XDG folders, the desktop's fixtures):
//  - a page's `show` for two files of one folder until the menu is on the
//    screen, beside the same menu shown from C++ (TrackPopupMenu); Escape
//    ends each showing;
//  - `targetPath` of 200 files of one folder;
//  - a page setting 200 glyph paths over 20 content types until every
//    element shows its picture (paths per second in the counters), with
//    the system's icon theme behind the fixtures'; beside it one call
//    between the processes (call_ms), four of which each path takes.
// Run by hand under scripts/test.sh's display: build/bench/menu_bench
#include "platform/com/testing/bustest.h"
#include "platform/html/browser.h"
#include "platform/ui/tests/desktopfixture.h"
#include "platform/ui/tests/shownmenu.h"
#include "platform/ui/tests/uitest.h"
#include "platform/ui/tests/xinput.h"
#include "tools/qortools.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

extern "C" const char* toolsTestPagesModule();

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Session : uitest::DesktopEnvironment {
  Session() : DesktopEnvironment("menu-bench") {}
};

// The session, the registered library and a shown host window, once.
HWND host() {
  static HWND window = [] {
    auto* session = new Session;
    session->start();
    // The system's icon theme behind the fixtures: icons for every type.
    setenv("XDG_DATA_DIRS", (std::string(getenv("XDG_DATA_DIRS")) + ":/usr/share").c_str(), 1);
    std::string err;
    if (!bustest::registerLibrary(std::string(LUMORA_BUILD_DIR) + "/tools/libqortools.so", false, &err))
      fprintf(stderr, "menu_bench: the library was not registered: %s\n", err.c_str());
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    WNDCLASSEXW wc;
    wc.lpfnWndProc = &DefWindowProcW;
    wc.lpszClassName = "MenuBenchHost";
    RegisterClassExW(&wc);
    HWND h = CreateWindowExW(0, "MenuBenchHost", "menu bench", WS_POPUP | WS_VISIBLE, 0, 0, 600, 400, nullptr,
                             nullptr, nullptr, nullptr);
    return h;
  }();
  return window;
}

std::string folderOf(int files, const std::string& name) {
  const std::string dir = uitest::DesktopEnvironment::root() + "/" + name;
  for (int i = 0; i < files; ++i) uitest::writeText(dir + "/f" + std::to_string(1000 + i) + ".txt", "text\n");
  return dir;
}

std::string targets(const std::string& dir, int n) {
  std::string xml = "<targets>";
  for (int i = 0; i < n; ++i) xml += "<target>" + dir + "/f" + std::to_string(1000 + i) + ".txt</target>";
  return xml + "</targets>";
}

VARIANT text(const std::string& value) {
  VARIANT v;
  v.vt = VT_BSTR;
  v.bstrVal = value;
  return v;
}

// Runs `show` (which returns when the menu ends) while a thread of its own
// waits for the menu on the screen and ends it with Escape; the seconds
// from the start to the menu on the screen, or -1.
double timeShow(const std::function<void()>& show) {
  std::atomic<int64_t> shownAt{0};
  const auto start = Clock::now();
  std::thread watcher([&] {
    if (uitest::waitFor([] { return uitest::shownEntries().count("_Open") > 0; }))
      shownAt = (Clock::now() - start).count();
    uitest::XInput keys;
    keys.key(XK_Escape);
  });
  show();
  watcher.join();
  return shownAt ? std::chrono::duration<double>(Clock::duration(shownAt.load())).count() : -1;
}

struct PageView {
  html::WebBrowser browser;
  struct Loaded : html::WebBrowserEvents {
    int completes = 0;
    void DocumentComplete(const std::string&) override { ++completes; }
  } loaded;
  explicit PageView(const std::string& page) : browser(host(), RECT{0, 0, 600, 400}, 1) {
    browser.Advise(&loaded);
    browser.Navigate(std::string("res://") + toolsTestPagesModule() + "/" + page);
    uitest::pumpUntil([&] { return loaded.completes > 0; }, 60);
  }
  ~PageView() { browser.Advise(nullptr); }
  _variant_t call(const char* name, std::vector<VARIANT> args = {}) {
    VARIANT result;
    if (FAILED(browser.CallScriptFunction("", name, args, &result))) return _variant_t();
    return _variant_t(result);
  }
};

void BM_PageShowToMenuOnScreen(benchmark::State& state) {
  host();
  PageView page("contextmenu.htm");
  const std::string dir = folderOf(2, "two");
  if (page.call("build", {text(targets(dir, 2))}).vt != VT_BSTR) {
    state.SkipWithError("the page's menu was not built");
    return;
  }
  std::vector<double> times;
  for (auto _ : state) {
    const double seconds = timeShow([&] { page.call("choose"); });
    if (seconds < 0) {
      state.SkipWithError("the menu did not show");
      return;
    }
    times.push_back(seconds);
    state.SetIterationTime(seconds);
  }
  state.counters["median_ms"] = median(times) * 1000;
}
BENCHMARK(BM_PageShowToMenuOnScreen)->UseManualTime()->Iterations(30)->Repetitions(1)->Unit(benchmark::kMillisecond);

void BM_ProgramShowToMenuOnScreen(benchmark::State& state) {
  HWND owner = host();
  IContextMenuHelperPtr helper;
  const std::string dir = folderOf(2, "two");
  if (helper.CreateInstance("qortools.ContextMenuHelper") != S_OK ||
      helper->put_targetPath(targets(dir, 2)) != S_OK ||
      helper->put_hwndOwner(LONGLONG(reinterpret_cast<intptr_t>(owner))) != S_OK) {
    state.SkipWithError("no menu");
    return;
  }
  std::vector<double> times;
  for (auto _ : state) {
    const double seconds = timeShow([&] {
      IUnknown* chosen = nullptr;
      helper->show(_variant_t(60L), _variant_t(60L), &chosen);
      if (chosen) chosen->Release();
    });
    if (seconds < 0) {
      state.SkipWithError("the menu did not show");
      return;
    }
    times.push_back(seconds);
    state.SetIterationTime(seconds);
  }
  state.counters["median_ms"] = median(times) * 1000;
}
BENCHMARK(BM_ProgramShowToMenuOnScreen)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

void BM_TargetPathOf200FilesOfOneFolder(benchmark::State& state) {
  host();
  const std::string dir = folderOf(200, "many");
  const std::string xml = targets(dir, 200);
  IContextMenuHelperPtr helper;
  if (helper.CreateInstance("qortools.ContextMenuHelper") != S_OK) {
    state.SkipWithError("no helper");
    return;
  }
  for (auto _ : state)
    if (helper->put_targetPath(xml) != S_OK) state.SkipWithError("refused");
  // Shown by the benchmark as the mean of the iterations.
}
BENCHMARK(BM_TargetPathOf200FilesOfOneFolder)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_PageSets200GlyphPathsOver20Types(benchmark::State& state) {
  host();
  static const char* const kExtensions[] = {"txt", "html", "pdf", "png", "jpg", "xml", "csv", "zip", "mp3", "odt",
                                            "c",   "py",   "sh",  "json", "css", "js", "svg", "gif", "wav", "tar"};
  const std::string dir = uitest::DesktopEnvironment::root() + "/types";
  std::string paths;
  for (int i = 0; i < 200; ++i) {
    const std::string path = dir + "/g" + std::to_string(i) + "." + kExtensions[i % 20];
    uitest::writeText(path, "x\n");
    paths += (i ? "\n" : "") + path;
  }
  PageView page("glyphs.htm");
  const _variant_t placed = page.call("place", {_variant_t(200L)});
  if (!uitest::pumpUntil([&] {
        const _variant_t n = page.call("controls");
        return n.vt == VT_I4 && n.lVal == 200;
      }, 60)) {
    state.SkipWithError("the glyphs did not become controls");
    return;
  }
  for (auto _ : state) {
    const _variant_t ms = page.call("setPaths", {text(paths)});
    double value = -1;
    if (ms.vt == VT_R8) value = ms.dblVal;
    else if (ms.vt == VT_I4) value = ms.lVal;
    if (value < 0) {
      state.SkipWithError("not every glyph shows a picture");
      return;
    }
    state.SetIterationTime(value / 1000.0);
    state.counters["paths_per_s"] = benchmark::Counter(200.0 / (value / 1000.0));
    // One call between the processes, the same way a path's four go (the
    // path, the picture into the page, width, height).
    const _variant_t floor = page.call("reads", {_variant_t(200L)});
    if (floor.vt == VT_R8) state.counters["call_ms"] = floor.dblVal / 200.0;
    else if (floor.vt == VT_I4) state.counters["call_ms"] = floor.lVal / 200.0;
  }
  (void)placed;
}
BENCHMARK(BM_PageSets200GlyphPathsOver20Types)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
