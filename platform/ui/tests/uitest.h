// Helpers of the window layer's tests: pumping the thread's loop with a
// bound, and programs started beside the test.
#pragma once

#include "platform/ui/widget.h"
#include "platform/ui/window.h"
#include "platform/ui/wingdi.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace uitest {

// Dispatches the thread's messages until `done` or `seconds` pass.
inline bool pumpUntil(const std::function<bool()>& done, int seconds = 10) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  MSG msg;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
  return true;
}

// A program of this folder's build, its standard output read by line.
class Program {
 public:
  // `display`: the X display it opens, when not the test's own.
  explicit Program(const std::vector<std::string>& argv, const std::string& display = {}) {
    std::vector<const char*> args;
    for (auto& a : argv) args.push_back(a.c_str());
    args.push_back(nullptr);
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE);
    if (!display.empty()) g_subprocess_launcher_setenv(launcher, "DISPLAY", display.c_str(), TRUE);
    GError* error = nullptr;
    process_ = g_subprocess_launcher_spawnv(launcher, args.data(), &error);
    g_object_unref(launcher);
    if (!process_) {
      g_error_free(error);
      return;
    }
    out_ = g_data_input_stream_new(g_subprocess_get_stdout_pipe(process_));
  }
  ~Program() {
    kill();
    if (out_) g_object_unref(out_);
    if (process_) g_object_unref(process_);
  }
  bool started() const { return process_ != nullptr; }
  // The next line; empty at the end. Blocks (the child prints promptly).
  std::string readLine() {
    if (!out_) return {};
    gsize n = 0;
    char* line = g_data_input_stream_read_line(out_, &n, nullptr, nullptr);
    std::string s = line ? line : "";
    g_free(line);
    return s;
  }
  void kill() {
    if (process_ && !waited_) {
      g_subprocess_force_exit(process_);
      g_subprocess_wait(process_, nullptr, nullptr);
      waited_ = true;
    }
  }
  void signal(int number) {
    if (process_ && !waited_) g_subprocess_send_signal(process_, number);
  }
  int wait() {
    if (!process_) return -1;
    g_subprocess_wait(process_, nullptr, nullptr);
    waited_ = true;
    return g_subprocess_get_if_exited(process_) ? g_subprocess_get_exit_status(process_) : -1;
  }

 private:
  GSubprocess* process_ = nullptr;
  GDataInputStream* out_ = nullptr;
  bool waited_ = false;
};

// The cursor type GDK shows over a window (a top-level's own, or a child's
// surface); kNoCursor when it has none of its own, -1 without a surface.
constexpr int kNoCursor = 9999;
inline int shownCursor(HWND hwnd) {
  GtkWidget* widget = GetWindowSurfaceWidget(hwnd);
  if (!widget) return -1;
  if (!(GetWindowLongPtrW(hwnd, GWL_STYLE) & WS_CHILD)) widget = gtk_widget_get_toplevel(widget);
  GdkWindow* surface = gtk_widget_get_window(widget);
  if (!surface) return -1;
  GdkCursor* cursor = gdk_window_get_cursor(surface);
  return cursor ? int(gdk_cursor_get_cursor_type(cursor)) : kNoCursor;
}

inline std::string binary(const char* name) { return std::string(LUMORA_TEST_BINARY_DIR) + "/" + name; }

// A 16 x 16 picture drawn by `draw` over a colour no picture uses; empty
// when `draw` fails.
inline std::vector<COLORREF> drawn16(const std::function<bool(HDC)>& draw) {
  HDC screen = GetDC(nullptr);
  HDC dc = CreateCompatibleDC(screen);
  HBITMAP bitmap = CreateCompatibleBitmap(screen, 16, 16);
  ReleaseDC(nullptr, screen);
  HGDIOBJ old = SelectObject(dc, bitmap);
  RECT all{0, 0, 16, 16};
  HBRUSH back = CreateSolidBrush(RGB(1, 2, 3));
  FillRect(dc, &all, back);
  std::vector<COLORREF> pixels;
  if (draw(dc))
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) pixels.push_back(GetPixel(dc, x, y));
  SelectObject(dc, old);
  DeleteObject(bitmap);
  DeleteObject(back);
  DeleteDC(dc);
  return pixels;
}

}  // namespace uitest
