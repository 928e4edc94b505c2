// The viewer program in query-bar mode as a process: it shows its launcher,
// a second one ends at once, the viewers' shutdown event leaves it alone
// and the query bar's own shutdown event ends it.
#include "session.h"

#include "platform/com/com.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/ui/atlwin.h"
#include "platform/win/kernel.h"
#include "platform/win/window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace {

const std::string kViewer = std::string(LUMORA_BUILD_DIR) + "/viewer/shell/qorView";

bool waitFor(const std::function<bool()>& done, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The tray program's window, looked for by its title.
class Tray : public CWindowImpl<Tray> {
 public:
  BEGIN_MSG_MAP(Tray)
  END_MSG_MAP()
};

HANDLE startViewer(DWORD* pid) {
  ProcessStart start;
  start.argv = {kViewer, "/querybar"};
  return CreateProcessArgv(start, pid);
}

class QueryBarProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    // The program finds its skins in its own folder's share/lumora/skins.
    const fs::path skins = fs::path(LUMORA_BUILD_DIR) / "viewer/shell/share/lumora/skins";
    std::error_code ignored;
    fs::create_directories(skins.parent_path(), ignored);
    if (!fs::exists(skins)) fs::create_directory_symlink(fs::path(LUMORA_BUILD_DIR) / "skin/skins", skins, ignored);
  }
  static void TearDownTestSuite() { CoUninitialize(); }
  void SetUp() override {
    viewtest::setTrayRunning(true);
    ASSERT_NE(tray.Create(nullptr, RECT{0, 0, 10, 10}, "Lumora TrayUI", WS_POPUP), nullptr);
  }
  void TearDown() override { tray.DestroyWindow(); }
  Tray tray;
};

}  // namespace

TEST_F(QueryBarProcessTest, TheLauncherRunsOnceAndOnlyItsOwnShutdownEndsIt) {
  DWORD pid = 0;
  HANDLE first = startViewer(&pid);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(waitFor([] { return FindWindowW("BrevimarkLumoraQuerybarLauncher", nullptr) != nullptr; }, 60));

  // A second query bar ends at once.
  DWORD secondPid = 0;
  HANDLE second = startViewer(&secondPid);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(WaitForSingleObject(second, 30000), WAIT_OBJECT_0);
  DWORD code = 99;
  GetExitCodeProcess(second, &code);
  EXPECT_EQ(code, 0u);
  CloseHandle(second);

  // The viewers' shutdown is taken back and the bar stays.
  HANDLE viewers = CreateEventW(nullptr, TRUE, FALSE, "Global\\QOR_Lumora_Viewer_Shutdown");
  ASSERT_NE(viewers, nullptr);
  SetEvent(viewers);
  EXPECT_TRUE(waitFor([&] { return WaitForSingleObject(viewers, 0) == WAIT_TIMEOUT; }, 30));
  EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_TIMEOUT);
  CloseHandle(viewers);

  HANDLE own = CreateEventW(nullptr, TRUE, FALSE, "Global\\QOR_Lumora_QueryBar_Shutdown");
  ASSERT_NE(own, nullptr);
  SetEvent(own);
  ASSERT_EQ(WaitForSingleObject(first, 30000), WAIT_OBJECT_0);
  code = 99;
  GetExitCodeProcess(first, &code);
  EXPECT_EQ(code, 0u);
  ResetEvent(own);
  CloseHandle(own);
  CloseHandle(first);
}
