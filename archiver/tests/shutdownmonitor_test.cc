// The shutdown watcher: the system-wide event closes the main window; a
// stop ends the wait without closing anything.
#include "archiver/shutdownmonitor.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/ui/window.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

// Runs the monitor's thread against a real window and a named event, and counts the WM_CLOSE
// messages that reach the window. The fixture makes both afresh for each test. The tests set
// g_mainWindow before they start the thread, and where a close is expected they pump messages,
// because the window belongs to the test's thread. The thread is stopped before its handles are
// closed and before TearDown destroys the window.
const auto* const session =
    ::testing::AddGlobalTestEnvironment(new bustest::SessionEnvironment("shutdownmonitor-test"));

// Needs no lock: a window procedure runs on the thread that made the window, here the test's.
int closes = 0;

// WM_CLOSE is kept from DefWindowProcW, which would destroy the window; it stays alive for
// TearDown, and a second close would be counted too.
LRESULT frameProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_CLOSE) {
    ++closes;
    return 0;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

bool pumpUntil(const std::function<bool()>& done, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  MSG msg;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // Wakes after 20 ms even without a message, so that `done` and the deadline are looked at
    // again.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
  return true;
}

class ShutdownMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A static, so the class is registered once per process; registering the same name again would
    // fail.
    static const bool registered = [] {
      WNDCLASSEXW wc{};
      wc.lpfnWndProc = &frameProc;
      wc.lpszClassName = "ShutdownMonitorTestFrame";
      return RegisterClassExW(&wc) != 0;
    }();
    ASSERT_TRUE(registered);
    window_ = CreateWindowExW(0, "ShutdownMonitorTestFrame", "frame", WS_OVERLAPPEDWINDOW, 0, 0,
                              100, 100, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(window_, nullptr);
    closes = 0;
    event_ = CreateEventW(nullptr, TRUE, FALSE, kShutdownEventName);
    ASSERT_NE(event_, nullptr);
    // CreateEventW ignores the initial state when the name already exists, so a signal left there
    // is cleared here.
    ResetEvent(event_);
  }
  void TearDown() override {
    g_mainWindow = nullptr;
    if (window_) DestroyWindow(window_);
    if (event_) {
      ResetEvent(event_);
      CloseHandle(event_);
    }
  }
  HWND window_ = nullptr;
  HANDLE event_ = nullptr;
};

}  // namespace

TEST_F(ShutdownMonitorTest, TheEventClosesTheMainWindow) {
  g_mainWindow = window_;
  shutdownMonitor monitor;
  CDaemon::ThreadHandles handles;
  ASSERT_NE(monitor.start(&handles, 0), 0u);
  SetEvent(event_);
  EXPECT_TRUE(pumpUntil([] { return closes > 0; }, 20));
  EXPECT_TRUE(CDaemon::stop(&handles, 5000, false));
  CDaemon::closeHandles(&handles);
  EXPECT_EQ(closes, 1);
}

TEST_F(ShutdownMonitorTest, AnEventAlreadySetClosesTheWindowAtOnce) {
  // The event is manual-reset and stays signalled, so a wait begun later still sees it.
  SetEvent(event_);
  g_mainWindow = window_;
  shutdownMonitor monitor;
  CDaemon::ThreadHandles handles;
  ASSERT_NE(monitor.start(&handles, 0), 0u);
  EXPECT_TRUE(pumpUntil([] { return closes > 0; }, 20));
  EXPECT_TRUE(CDaemon::stop(&handles, 5000, false));
  CDaemon::closeHandles(&handles);
}

TEST_F(ShutdownMonitorTest, StopEndsTheWaitWellWithinItsBoundAndClosesNothing) {
  g_mainWindow = window_;
  shutdownMonitor monitor;
  CDaemon::ThreadHandles handles;
  ASSERT_NE(monitor.start(&handles, 0), 0u);
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(CDaemon::stop(&handles, 5000, false));
  // Below the 5000 given to stop, so a stop that merely ran out its time fails here.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(4000));
  EXPECT_FALSE(CDaemon::isRunning(&handles));
  CDaemon::closeHandles(&handles);
  pumpUntil([] { return false; }, 0);
  EXPECT_EQ(closes, 0);
}

TEST_F(ShutdownMonitorTest, WithoutAMainWindowTheSignalIsSkipped) {
  g_mainWindow = nullptr;
  shutdownMonitor monitor;
  CDaemon::ThreadHandles handles;
  ASSERT_NE(monitor.start(&handles, 0), 0u);
  SetEvent(event_);
  // The thread ends by itself once it has seen the event.
  EXPECT_EQ(WaitForSingleObject(handles.thread, 20000), WAIT_OBJECT_0);
  CDaemon::stop(&handles, 5000, false);
  CDaemon::closeHandles(&handles);
  EXPECT_EQ(closes, 0);
}
