// The end of the session reaching a program's windows.
#include "platform/ui/window.h"

#include "uitest.h"

#include <gtest/gtest.h>

#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <cinttypes>
#include <string>

namespace {

std::string owner() { return uitest::binary("platform_ui_window_owner"); }

// Builds the line the owner program prints for a message, wParam unsigned and lParam signed:
// WM_USER + 1 with 0 and 9 gives "got 1025 0 9".
std::string got(UINT message, WPARAM wParam, LPARAM lParam) {
  return "got " + std::to_string(message) + " " + std::to_string(uint64_t(wParam)) + " " +
         std::to_string(int64_t(lParam));
}

HWND parseHandle(const std::string& line) {
  // The prefix must stand at the very start; the rest is read as hexadecimal. Any other line, an
  // empty one included, gives null.
  if (line.rfind("hwnd ", 0) != 0) return nullptr;
  return reinterpret_cast<HWND>(uintptr_t(strtoull(line.c_str() + 5, nullptr, 16)));
}

TEST(SessionEnd, TerminateAsksTheWindowThenEndsTheLoop) {
  uitest::Program program({owner(), "LumoraSessionClass", "Lumora Session"});
  // Waiting for the handle's line makes sure the window exists before the signal is sent.
  ASSERT_NE(parseHandle(program.readLine()), nullptr);
  program.signal(SIGTERM);
  EXPECT_EQ(program.readLine(), got(WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF));
  EXPECT_EQ(program.readLine(), got(WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF));
  EXPECT_EQ(program.readLine(), "quit");
  EXPECT_EQ(program.wait(), 0);
}

TEST(SessionEnd, ARefusalIsToldAndTheProgramGoesOn) {
  uitest::Program program({owner(), "LumoraSessionClass2", "Lumora Refusing", "refuse-end"});
  HWND hwnd = parseHandle(program.readLine());
  ASSERT_NE(hwnd, nullptr);
  program.signal(SIGTERM);
  EXPECT_EQ(program.readLine(), got(WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF));
  // FALSE tells the window that the session goes on after its refusal.
  EXPECT_EQ(program.readLine(), got(WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF));
  // Still serving its window: a post arrives, and the loop did not end.
  ASSERT_TRUE(PostMessageW(hwnd, WM_USER + 1, 0, 9));
  EXPECT_EQ(program.readLine(), got(WM_USER + 1, 0, 9));
}

// An X server of the test's own, that it can close under a program.
class PrivateDisplay {
 public:
  // On any failure the name stays empty, which the test checks before it uses the display.
  PrivateDisplay() {
    int fds[2];
    if (!g_unix_open_pipe(fds, FD_CLOEXEC, nullptr)) return;
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDERR_SILENCE);
    // The launcher now owns the pipe's write end, which becomes descriptor 3 in the server.
    g_subprocess_launcher_take_fd(launcher, fds[1], 3);
    server_ = g_subprocess_launcher_spawn(launcher, nullptr, "Xvfb", "-displayfd", "3", "-screen",
                                          "0", "640x480x24", "-nolisten", "tcp", nullptr);
    // Dropping the launcher closes this process's write end. Without that, the read below would
    // wait for ever if the server died before writing its number.
    g_object_unref(launcher);
    // Xvfb writes the display's number once it takes connections.
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (server_ && !number.empty()) name_ = ":" + number;
  }
  ~PrivateDisplay() { close(); }
  const std::string& name() const { return name_; }
  // Can be called twice: the pointer is cleared, so the destructor does nothing after a test has
  // closed the display itself. The wait ensures the server is gone on return.
  void close() {
    if (!server_) return;
    g_subprocess_send_signal(server_, SIGTERM);
    g_subprocess_wait(server_, nullptr, nullptr);
    g_clear_object(&server_);
  }

 private:
  GSubprocess* server_ = nullptr;
  std::string name_;
};

TEST(SessionEnd, TheDisplayClosingEndsTheSessionWhateverTheWindowsAnswer) {
  PrivateDisplay display;
  ASSERT_FALSE(display.name().empty());
  uitest::Program program({owner(), "LumoraSessionClass3", "Lumora Display", "refuse-end"},
                          display.name());
  ASSERT_NE(parseHandle(program.readLine()), nullptr);
  display.close();
  // The program was started with "refuse-end", yet WM_ENDSESSION still carries TRUE: with the
  // display gone a refusal has no effect.
  EXPECT_EQ(program.readLine(), got(WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF));
  EXPECT_EQ(program.readLine(), got(WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF));
  // The process ends there, its loop never reaching "quit".
  EXPECT_EQ(program.readLine(), "");
  EXPECT_EQ(program.wait(), 0);
}

}  // namespace
