// The window layer's drawing and posting beside what it is built on, in
// the same run (under Xvfb, or any X display):
// - an 800x600 BitBlt through memory DCs against cairo_paint of the same
//   surfaces, and MaskBlt 0xAACC0020 against cairo_mask_surface with a
//   1-bit mask; goal: at most 1.3 times the baseline's time;
// - a post reaching its window procedure in the same process against
//   g_main_context_invoke of a function on the same thread's context;
//   goal: at most 2 times;
// - posts to another program's window found by its title against one-way
//   g_dbus_connection_call()s of the same arguments to a plain object of
//   that program, each batch closed by a message whose arrival the other
//   program reports; goal: at least 0.8 times the baseline's rate.
// The run has a session bus of its own.
//   build/bench/ui_bench [--benchmark_filter=...]
#include "platform/com/testing/bustest.h"
#include "platform/ui/wingdi.h"

#include <benchmark/benchmark.h>
#include <cairo.h>
#include <gio/gio.h>
#include <glib.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A session bus of the run's own, set up before anything reaches for one.
struct Session {
  std::string root;
  pid_t bus = -1;
  Session() {
    root = bustest::makeSessionRoot("ui-bench");
    if (root.empty()) return;
    bustest::useSessionFolders(root);
    std::string address;
    bus = bustest::startBus(root, &address);
    if (bus > 0) setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  ~Session() {
    if (bus > 0) bustest::stopBus(bus);
  }
} gSession;

constexpr int W = 800, H = 600;

struct Dcs {
  HDC src, dest;
  HBITMAP srcBitmap, destBitmap, mask;
  Dcs() {
    src = CreateCompatibleDC(nullptr);
    dest = CreateCompatibleDC(nullptr);
    HDC screen = GetDC(nullptr);
    srcBitmap = CreateCompatibleBitmap(screen, W, H);
    destBitmap = CreateCompatibleBitmap(screen, W, H);
    ReleaseDC(nullptr, screen);
    SelectObject(src, srcBitmap);
    SelectObject(dest, destBitmap);
    RECT all{0, 0, W, H};
    HBRUSH b = CreateSolidBrush(RGB(12, 34, 56));
    FillRect(src, &all, b);
    DeleteObject(b);
    // A mask with holes every few pixels.
    std::vector<uint8_t> bits(size_t(((W + 15) / 16) * 2) * H);
    for (size_t i = 0; i < bits.size(); ++i) bits[i] = uint8_t(0xF0 ^ (i * 37));
    mask = CreateBitmap(W, H, 1, 1, bits.data());
  }
};

void BM_BitBlt(benchmark::State& state) {
  static Dcs d;
  for (auto _ : state) BitBlt(d.dest, 0, 0, W, H, d.src, 0, 0, SRCCOPY);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BitBlt);

void BM_CairoPaint(benchmark::State& state) {
  cairo_surface_t* src = cairo_image_surface_create(CAIRO_FORMAT_RGB24, W, H);
  cairo_surface_t* dest = cairo_image_surface_create(CAIRO_FORMAT_RGB24, W, H);
  for (auto _ : state) {
    cairo_t* cr = cairo_create(dest);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, src, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
  }
  cairo_surface_destroy(src);
  cairo_surface_destroy(dest);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CairoPaint);

void BM_MaskBlt(benchmark::State& state) {
  static Dcs d;
  for (auto _ : state) MaskBlt(d.dest, 0, 0, W, H, d.src, 0, 0, d.mask, 0, 0, 0xAACC0020);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MaskBlt);

void BM_CairoMaskSurface(benchmark::State& state) {
  cairo_surface_t* src = cairo_image_surface_create(CAIRO_FORMAT_RGB24, W, H);
  cairo_surface_t* dest = cairo_image_surface_create(CAIRO_FORMAT_RGB24, W, H);
  cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A1, W, H);
  memset(cairo_image_surface_get_data(mask), 0x5A, size_t(cairo_image_surface_get_stride(mask)) * H);
  cairo_surface_mark_dirty(mask);
  for (auto _ : state) {
    cairo_t* cr = cairo_create(dest);
    cairo_set_source_surface(cr, src, 0, 0);
    cairo_mask_surface(cr, mask, 0, 0);
    cairo_destroy(cr);
  }
  cairo_surface_destroy(src);
  cairo_surface_destroy(dest);
  cairo_surface_destroy(mask);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CairoMaskSurface);

// ---------------------------------------------------------------- posts
int gArrived = 0;

LRESULT countingProc(HWND hwnd, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_USER + 1) {
    ++gArrived;
    return 0;
  }
  return DefWindowProcW(hwnd, m, w, l);
}

constexpr int kBatch = 1000;

void BM_PostToProcedure(benchmark::State& state) {
  static HWND hwnd = [] {
    WNDCLASSEXW wc;
    wc.lpfnWndProc = &countingProc;
    wc.lpszClassName = "LumoraUiBench";
    RegisterClassExW(&wc);
    return CreateWindowExW(0, "LumoraUiBench", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  }();
  MSG msg;
  for (auto _ : state) {
    gArrived = 0;
    for (int i = 0; i < kBatch; ++i) PostMessageW(hwnd, WM_USER + 1, 0, i);
    // As the message loop takes them (CMessageLoop::Run).
    while (gArrived < kBatch && GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PostToProcedure);

gboolean countInvoke(gpointer) {
  ++gArrived;
  return G_SOURCE_REMOVE;
}

void BM_MainContextInvoke(benchmark::State& state) {
  // Not the thread's default context: the function is queued (as a post
  // is), not called at once.
  GMainContext* context = g_main_context_new();
  for (auto _ : state) {
    gArrived = 0;
    for (int i = 0; i < kBatch; ++i) g_main_context_invoke_full(context, G_PRIORITY_DEFAULT, &countInvoke, nullptr, nullptr);
    while (gArrived < kBatch) g_main_context_iteration(context, FALSE);
  }
  g_main_context_unref(context);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_MainContextInvoke);

// ---------------------------------------------------------------- between programs
constexpr int kRemoteBatch = 2000;

// The other program, started once.
struct Sink {
  GSubprocess* process = nullptr;
  GDataInputStream* out = nullptr;
  std::string busName;
  Sink() {
    const std::string path = std::string(LUMORA_BUILD_DIR) + "/bench/ui_bench_sink";
    process = g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE, nullptr, path.c_str(), nullptr);
    if (!process) return;
    out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(process));
    const std::string ready = line();
    if (ready.rfind("ready ", 0) == 0) busName = ready.substr(6);
  }
  ~Sink() {
    if (process) {
      g_subprocess_force_exit(process);
      g_subprocess_wait(process, nullptr, nullptr);
    }
  }
  std::string line() {
    gsize n = 0;
    char* l = out ? g_data_input_stream_read_line(out, &n, nullptr, nullptr) : nullptr;
    std::string s = l ? l : "";
    g_free(l);
    return s;
  }
};

Sink& sink() {
  static Sink s;
  return s;
}

void BM_PostToAnotherProgramsWindow(benchmark::State& state) {
  Sink& k = sink();
  HWND target = FindWindowW(nullptr, "Lumora UiBench Sink");
  if (!target) {
    state.SkipWithError("the other program's window is not found");
    return;
  }
  for (auto _ : state) {
    for (int i = 0; i < kRemoteBatch; ++i) PostMessageW(target, WM_USER + 1, WPARAM(i), -LPARAM(i));
    PostMessageW(target, WM_USER + 2, 0, 0);
    if (k.line() != "done " + std::to_string(kRemoteBatch)) {
      state.SkipWithError("posts were lost");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kRemoteBatch);
}
BENCHMARK(BM_PostToAnotherProgramsWindow)->UseRealTime();

void BM_OneWayBusCalls(benchmark::State& state) {
  Sink& k = sink();
  GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!c || k.busName.empty()) {
    state.SkipWithError("no bus or no other program");
    return;
  }
  const char* iface = "com.brevimark.Lumora.UiBenchSink";
  for (auto _ : state) {
    // Without a callback GDBus asks for no reply: one way, as a post.
    for (int i = 0; i < kRemoteBatch; ++i)
      g_dbus_connection_call(c, k.busName.c_str(), "/bench", iface, "PostMessage",
                             g_variant_new("(utx)", WM_USER + 1, guint64(i), -gint64(i)), nullptr,
                             G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
    g_dbus_connection_call(c, k.busName.c_str(), "/bench", iface, "Done", nullptr, nullptr,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
    if (k.line() != "done " + std::to_string(kRemoteBatch)) {
      state.SkipWithError("calls were lost");
      return;
    }
  }
  g_object_unref(c);
  state.SetItemsProcessed(state.iterations() * kRemoteBatch);
}
BENCHMARK(BM_OneWayBusCalls)->UseRealTime();

}  // namespace
