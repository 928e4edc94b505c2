// qorLumoraMeter as a program on a private bus under Xvfb: the single
// instance, the tray program's start, the messages to the tray and the
// system's shutdown event.
#include "console/consoleframe.h"
#include "console_env.h"
#include "platform/win/kernel.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>

extern char** environ;

namespace {

namespace fs = std::filesystem;

class CTrayRecorder : public CWindowImpl<CTrayRecorder> {
 public:
  DECLARE_WND_CLASS("ConsoleProgramTestTray")
  std::vector<UINT> received;
  bool got(UINT message) const { return std::find(received.begin(), received.end(), message) != received.end(); }
  BEGIN_MSG_MAP(CTrayRecorder)
    MESSAGE_RANGE_HANDLER(1331, 1338, OnTray)
  END_MSG_MAP()
  LRESULT OnTray(UINT message, WPARAM, LPARAM, BOOL&) {
    received.push_back(message);
    return 0;
  }
};

pid_t startConsole() {
  const std::string program = std::string(LUMORA_BUILD_DIR) + "/console/qorLumoraMeter";
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
}

// The exit code, or -1 when the process has not ended within `seconds`.
int waitExit(pid_t pid, int seconds) {
  int status = 0;
  const bool ended = constest::waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, seconds * 1000);
  if (!ended) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    constest::useSession(false);
    standins_ = constest::root() + "/standins.log";
    setenv("LUMORA_TRAY_STANDIN_LOG", standins_.c_str(), 1);
    constest::setSystemXml(constest::systemXml("<CIS><catalogs/></CIS>"));
    ASSERT_TRUE(tray_.Create(nullptr, RECT{0, 0, 10, 10}, console::kTrayWindow, WS_POPUP));
    AcceptFromOtherPrograms(tray_.m_hWnd, {1331, 1332, 1335, 1336, 1337, 1338});
  }
  void TearDown() override {
    for (pid_t pid : started_) {
      if (waitpid(pid, nullptr, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
    if (tray_.m_hWnd) tray_.DestroyWindow();
  }
  pid_t start() {
    const pid_t pid = startConsole();
    if (pid > 0) started_.push_back(pid);
    return pid;
  }
  std::string standins() {
    return fs::exists(standins_) ? constest::readText(standins_) : std::string();
  }

  std::string standins_;
  CTrayRecorder tray_;
  std::vector<pid_t> started_;
};

TEST_F(ProgramTest, SingleInstanceTrayStartAndShutdown) {
  const pid_t first = start();
  ASSERT_GT(first, 0);
  ASSERT_TRUE(constest::waitFor([] { return FindWindowW(nullptr, console::kTitle) != nullptr; }, 30000));
  HWND window = FindWindowW(nullptr, console::kTitle);
  // Without the tray program's mutex the console started it first.
  ASSERT_TRUE(constest::waitFor([&] { return standins().find("qorLmrUI\n") != std::string::npos; }, 10000))
      << standins();
  ASSERT_TRUE(constest::waitFor([&] { return tray_.got(console::kMeterOpened); }, 30000));

  // A second start ends at once with 0; the first window stays the only one.
  const pid_t second = start();
  ASSERT_GT(second, 0);
  EXPECT_EQ(waitExit(second, 30), 0);
  EXPECT_EQ(FindWindowW(nullptr, console::kTitle), window);
  EXPECT_EQ(FindWindowExW(nullptr, window, nullptr, console::kTitle), nullptr);

  // The system's shutdown event closes the console, which tells the tray.
  HANDLE shutdown = CreateEventW(nullptr, TRUE, FALSE, "Global\\QOR_Lumora shutdown event");
  ASSERT_NE(shutdown, nullptr);
  SetEvent(shutdown);
  EXPECT_EQ(waitExit(first, 30), 0);
  ResetEvent(shutdown);
  CloseHandle(shutdown);
  EXPECT_TRUE(constest::waitFor([&] { return tray_.got(console::kMeterClosed); }, 10000));
  EXPECT_EQ(FindWindowW(nullptr, console::kTitle), nullptr);
}

}  // namespace
