// The skin library under Xvfb, with its baseline in the same run:
//  - painting a 1024 x 768 frame skin (border, caption, three caption
//    buttons, four elements) into its window, against a plain blit of a
//    1024 x 768 surface into the same window (target: at most 2 times);
//  - resizing a 1280 x 1024 frame to a new size: compose, mask, scaled
//    region, new shape (target: at most 5 ms);
//  - the work-area trace when a frame component is first made (at most
//    50 ms);
//  - composing and updating a 400 x 300 layered window (at most 2 ms).
// Run with DISPLAY set (scripts/test.sh starts an Xvfb; or run one).
#include "skin/kivelwindow.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace Kivels;

namespace {

class Host : public CWindowImpl<Host>, public CKivelWindow<Host> {
 public:
  DECLARE_WND_CLASS("SkinBenchHost")
  Host(const char* component, const char* window, CKivel* skin) : CKivelWindow<Host>(component, window, skin) {}
  BEGIN_MSG_MAP(Host)
    CHAIN_MSG_MAP(CKivelWindow<Host>)
  END_MSG_MAP()
};

// A skins folder holding "bench": the default skin's bitmaps with a frame of
// four more elements and a 400 x 300 layered window.
std::string skinsFolder() {
  static const std::string folder = [] {
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / ("skin_bench_" + std::to_string(getpid()));
    fs::create_directories(root / "bench");
    fs::copy(fs::path(LUMORA_BUILD_DIR) / "skin/skins/default/images", root / "bench/images",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    std::ifstream in(fs::path(LUMORA_BUILD_DIR) / "skin/skins/default/skin.xml");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const std::string extra =
        "<element name='e1' control='panel-picture'><position left='40' top='40' right='72' bottom='72'/></element>"
        "<element name='e2' control='panel-picture'><position left='-72' top='40' right='-40' bottom='72'/></element>"
        "<element name='e3' control='windowshade-up'><position left='100' top='-40' right='116' bottom='-26'/></element>"
        "<element name='e4' control='launcher-text'><position left='140' top='-40' right='-140' bottom='-20'/></element>";
    text.replace(text.find("<view name=\"rebar\"/>"), 0, extra);
    text.replace(text.find("</component>\n    <component name=\"toolbar\">"), 0,
                 "<window name='big' type='layered' transparency='200'><image control='launcher-background'/>"
                 "<close control='close-button'><position left='-30' top='25' right='-14' bottom='39'/></close>"
                 "</window>");
    std::ofstream(root / "bench/skin.xml") << text;
    return root.string();
  }();
  return folder;
}

void pump() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
}

struct Fixture {
  CKivel skin{skinsFolder()};
  Fixture() {
    if (!skin.load("bench")) throw std::runtime_error("the bench skin does not load");
  }
};

void BM_PlainBlit1024x768(benchmark::State& state) {
  static const bool registered = [] {
    WNDCLASSEXW wc;
    wc.lpfnWndProc = &DefWindowProcW;
    wc.lpszClassName = "SkinBenchPlain";
    return RegisterClassExW(&wc) != 0;
  }();
  (void)registered;
  HWND hwnd = CreateWindowExW(0, "SkinBenchPlain", "blit", WS_POPUP, 0, 0, 1024, 768, nullptr, nullptr, nullptr, nullptr);
  ShowWindow(hwnd, SW_SHOWNA);
  HDC screen = GetDC(nullptr);
  HDC mem = CreateCompatibleDC(screen);
  HBITMAP bitmap = CreateCompatibleBitmap(screen, 1024, 768);
  ReleaseDC(nullptr, screen);
  HGDIOBJ old = SelectObject(mem, bitmap);
  for (auto _ : state) {
    HDC dc = GetWindowDC(hwnd);
    BitBlt(dc, 0, 0, 1024, 768, mem, 0, 0, SRCCOPY);
    ReleaseDC(hwnd, dc);
    GdiFlush();
  }
  SelectObject(mem, old);
  DeleteObject(bitmap);
  DeleteDC(mem);
  DestroyWindow(hwnd);
}
BENCHMARK(BM_PlainBlit1024x768)->Unit(benchmark::kMicrosecond);

void BM_FramePaint1024x768(benchmark::State& state) {
  Fixture f;
  Host host("viewer", "viewer", &f.skin);
  host.Create(nullptr, RECT{0, 0, 1024, 768}, "frame", WS_POPUP);
  ShowWindow(host, SW_SHOWNA);
  pump();
  CKivelComponent* skin = host.getWindowSkin();
  if (!skin) {
    state.SkipWithError("not bound");
    return;
  }
  for (auto _ : state) {
    HDC dc = GetWindowDC(host);
    skin->paint(host, dc);
    ReleaseDC(host, dc);
    GdiFlush();
  }
  host.DestroyWindow();
}
BENCHMARK(BM_FramePaint1024x768)->Unit(benchmark::kMicrosecond);

void BM_FrameResize1280x1024(benchmark::State& state) {
  Fixture f;
  Host host("viewer", "viewer", &f.skin);
  host.Create(nullptr, RECT{0, 0, 1280, 1024}, "resize", WS_POPUP);
  ShowWindow(host, SW_SHOWNA);
  pump();
  auto* frame = dynamic_cast<CKivelFrameComponent*>(host.getWindowSkin());
  if (!frame) {
    state.SkipWithError("not bound");
    return;
  }
  int i = 0;
  for (auto _ : state) {
    // A new size each time: compose, mask, scaled region, new shape.
    const SIZE size{1280 - (i % 2) * 7 - 1, 1024 - (i % 2) * 5 - 1};
    ++i;
    frame->layout(size);
    SetWindowRgn(host, frame->getRegion(size), TRUE);
  }
  host.DestroyWindow();
}
BENCHMARK(BM_FrameResize1280x1024)->Unit(benchmark::kMillisecond);

void BM_WorkAreaTrace(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto f = std::make_unique<Fixture>();
    f->skin.getResource("frame");  // the bitmap read is not the trace
    state.ResumeTiming();
    benchmark::DoNotOptimize(f->skin.getComponentSet("viewer"));
    state.PauseTiming();
    f.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_WorkAreaTrace)->Unit(benchmark::kMillisecond);

void BM_LayeredCompose400x300(benchmark::State& state) {
  Fixture f;
  Host host("launcher", "big", &f.skin);
  host.Create(nullptr, RECT{0, 0, 400, 300}, "layered", WS_POPUP, WS_EX_LAYERED);
  ShowWindow(host, SW_SHOWNA);
  pump();
  CKivelComponent* skin = host.getWindowSkin();
  if (!skin) {
    state.SkipWithError("not bound");
    return;
  }
  for (auto _ : state) {
    HDC dc = GetWindowDC(host);
    skin->paint(host, dc);
    ReleaseDC(host, dc);
  }
  host.DestroyWindow();
}
BENCHMARK(BM_LayeredCompose400x300)->Unit(benchmark::kMicrosecond);

}  // namespace
