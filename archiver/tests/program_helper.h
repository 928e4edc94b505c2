// What the tests of the program qorArchiver share: the session on the
// test's bus with the settings server, the indexing service and the content
// index of the build tree; a program of the build as a child; the tray's
// window recording what it is posted.
#pragma once

#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/ui/tests/uitest.h"
#include "platform/win/kernel.h"
#include "platform/win/window.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace archivertest {

namespace fs = std::filesystem;

inline std::string built(const std::string& relative) { return std::string(LUMORA_BUILD_DIR) + "/" + relative; }

inline constexpr char kStateFolder[] = "/state/Brevimark/Lumora";

class Session : public bustest::SessionEnvironment {
 public:
  explicit Session(const char* name = "archiver-program-test")
      : SessionEnvironment(name, kWithBus, "ARCHIVER_TEST_KEEP") {}

 protected:
  void prepareFolders() override {
    fs::create_directories(root() + kStateFolder);
    fs::create_directories(root() + "/data/Brevimark/Lumora");
    bustest::writeFile(root() + kStateFolder + "/system.xml",
                       "<properties><user name='me'/><repository><user location=''/>"
                       "<system location='" + root() + kStateFolder + "'/></repository>"
                       "<CIS><catalogs/></CIS></properties>");
  }
  void setUpSession() override {
    std::string err;
    for (const char* program : {"platform/index/ciservice", "indexsvc/qorLumoraSvc", "settings/qorProperties"})
      ASSERT_TRUE(bustest::registerServer(built(program), &err)) << program << ": " << err;
    ASSERT_TRUE(bustest::registerLibrary(built("platform/index/libindexadmin.so"), false, &err)) << err;
  }
};

inline const std::string& root() { return bustest::SessionEnvironment::root(); }

// A program of the build, its standard error in a file.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::string& errors, bool display = true) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (display || std::strncmp(*e, "DISPLAY=", 8) != 0) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Pumps this thread's messages until the program ends.
  bool ends(int seconds) {
    return uitest::pumpUntil(
        [&] {
          int status = 0;
          if (!ended_ && waitpid(pid_, &status, WNOHANG) == pid_) {
            ended_ = true;
            code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          }
          return ended_;
        },
        seconds);
  }
  // The exit code, or 128 and the signal's number.
  int code() const { return code_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  int code_ = -1;
};

// The tray's window, recording what it is posted.
struct TrayRecorder {
  static LRESULT proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_USER + 315) ++received;
    return DefWindowProcW(hwnd, message, wParam, lParam);
  }
  TrayRecorder() {
    WNDCLASSEXW cls{};
    cls.lpfnWndProc = &proc;
    cls.lpszClassName = "ArchiverTestTray";
    RegisterClassExW(&cls);
    hwnd = CreateWindowExW(0, "ArchiverTestTray", "Lumora TrayUI", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                           nullptr, nullptr);
    winwindow::setAccepted(hwnd, {WM_USER + 315});
  }
  ~TrayRecorder() { DestroyWindow(hwnd); }
  HWND hwnd = nullptr;
  static inline int received = 0;
};

inline bool eventExists(const char* name) {
  HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, name);
  if (!event) return false;
  CloseHandle(event);
  return true;
}

}  // namespace archivertest
