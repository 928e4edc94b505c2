// Input by XTest on an X server of the test's own: a test that types or
// clicks must not share the keyboard focus with tests running beside it.
#pragma once

#include "platform/ui/window.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// Xlib's macros that other headers use as names.
#undef None
#undef Bool
#undef Status
#undef True
#undef False
#undef Success

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace uitest {

// Starts Xvfb before GTK opens the display and points DISPLAY at it.
class PrivateDisplayEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    int fds[2];
    ASSERT_TRUE(g_unix_open_pipe(fds, FD_CLOEXEC, nullptr));
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDERR_SILENCE);
    g_subprocess_launcher_take_fd(launcher, fds[1], 3);
    server_ = g_subprocess_launcher_spawn(launcher, nullptr, "Xvfb", "-displayfd", "3", "-screen", "0",
                                          "1024x768x24", "-nolisten", "tcp", nullptr);
    g_object_unref(launcher);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    ASSERT_TRUE(server_ && !number.empty());
    setenv("DISPLAY", (":" + number).c_str(), 1);
  }
  void TearDown() override {
    if (!server_) return;
    g_subprocess_send_signal(server_, SIGTERM);
    // A server that does not end on SIGTERM (seen once on a loaded machine)
    // must not hold the test past its time limit: it is killed after 10 s.
    // Reaped by GLib once it ends: then it has no identifier, and no
    // process has its number.
    if (const char* id = g_subprocess_get_identifier(server_)) {
      const pid_t pid = pid_t(std::atoi(id));
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (::kill(pid, 0) == 0) g_subprocess_force_exit(server_);
    }
    g_subprocess_wait(server_, nullptr, nullptr);
    g_clear_object(&server_);
  }

 private:
  GSubprocess* server_ = nullptr;
};

// Waits (polling, bounded) for `done`; for threads that run no loop.
inline bool waitFor(const std::function<bool()>& done, int seconds = 10) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A connection of its own, usable from a thread that is not GTK's.
class XInput {
 public:
  XInput() : d_(XOpenDisplay(nullptr)) {
    // Keys go to the window under the pointer.
    if (d_) XSetInputFocus(d_, PointerRoot, RevertToPointerRoot, CurrentTime);
  }
  ~XInput() {
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }

  void moveTo(int x, int y) {
    XTestFakeMotionEvent(d_, -1, x, y, 0);
    XSync(d_, 0);
  }
  // Moves onto the window's middle and waits until a window is mapped there.
  bool pointAt(HWND hwnd) {
    RECT r;
    if (!GetWindowRect(hwnd, &r)) return false;
    const int x = (r.left + r.right) / 2, y = (r.top + r.bottom) / 2;
    return waitFor([&] {
      moveTo(x, y);
      Window root, child;
      int rx, ry, wx, wy;
      unsigned mask;
      XQueryPointer(d_, DefaultRootWindow(d_), &root, &child, &rx, &ry, &wx, &wy, &mask);
      return child != 0;
    });
  }
  // Moves to (x, y) and waits until a window is mapped there.
  bool pointAtWindowAt(int x, int y) {
    return waitFor([&] {
      moveTo(x, y);
      Window root, child;
      int rx, ry, wx, wy;
      unsigned mask;
      XQueryPointer(d_, DefaultRootWindow(d_), &root, &child, &rx, &ry, &wx, &wy, &mask);
      return child != 0;
    });
  }
  // Where the pointer is, on the screen.
  POINT pointer() {
    Window root, child;
    int rx = 0, ry = 0, wx, wy;
    unsigned mask;
    XQueryPointer(d_, DefaultRootWindow(d_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return POINT{rx, ry};
  }
  void click(int x, int y, unsigned button = 1) {
    moveTo(x, y);
    XTestFakeButtonEvent(d_, button, 1, 0);
    XTestFakeButtonEvent(d_, button, 0, 0);
    XSync(d_, 0);
  }
  void press(unsigned button = 1) {
    XTestFakeButtonEvent(d_, button, 1, 0);
    XSync(d_, 0);
  }
  void release(unsigned button = 1) {
    XTestFakeButtonEvent(d_, button, 0, 0);
    XSync(d_, 0);
  }
  void clickOn(HWND hwnd, unsigned button = 1) {
    RECT r;
    GetWindowRect(hwnd, &r);
    click((r.left + r.right) / 2, (r.top + r.bottom) / 2, button);
  }
  void key(KeySym sym) {
    const KeyCode code = XKeysymToKeycode(d_, sym);
    XTestFakeKeyEvent(d_, code, 1, 0);
    XTestFakeKeyEvent(d_, code, 0, 0);
    XSync(d_, 0);
  }
  // Waits until GTK's thread has handled the input sent so far. glib runs an
  // idle callback only when no source of a higher priority is ready, X's
  // included; the second round covers events that reached GTK's socket
  // just after the first idle was queued.
  bool settled() {
    XSync(d_, 0);
    for (int round = 0; round < 2; ++round) {
      using Flag = std::shared_ptr<std::atomic<bool>>;
      Flag done = std::make_shared<std::atomic<bool>>(false);
      g_idle_add_full(
          G_PRIORITY_DEFAULT_IDLE,
          [](gpointer p) {
            (*static_cast<Flag*>(p))->store(true);
            return gboolean(G_SOURCE_REMOVE);
          },
          new Flag(done), [](gpointer p) { delete static_cast<Flag*>(p); });
      const bool ran = waitFor([&] { return done->load(); });
      if (!ran) return false;
    }
    return true;
  }
  // `sym` pressed while `modifier` is held.
  void chord(KeySym modifier, KeySym sym) {
    const KeyCode held = XKeysymToKeycode(d_, modifier);
    XTestFakeKeyEvent(d_, held, 1, 0);
    key(sym);
    XTestFakeKeyEvent(d_, held, 0, 0);
    XSync(d_, 0);
  }
  // Letters, digits and spaces.
  void type(const std::string& text) {
    for (char c : text) {
      const char name[2] = {c, 0};
      key(c == ' ' ? XK_space : XStringToKeysym(name));
    }
  }

 private:
  Display* d_;
};

}  // namespace uitest
