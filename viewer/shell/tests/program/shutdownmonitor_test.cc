// The shutdown monitor: which of the system's events close the main
// window in each mode, an event already set at its start, and a stop
// before any event (nothing posted).
#include "viewer/shell/program/shutdownmonitor.h"

#include "platform/com/testing/sessionenv.h"
#include "platform/win/kernel.h"
#include "platform/win/msgloop.h"
#include "platform/ui/window.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

// Runs a CShutdownMonitor on its own thread and counts the WM_CLOSE messages it posts to a
// message-only window. run() starts the monitor, lets a callback set events, stops it if asked,
// waits for the thread and then pumps; gCloses and gLastWParam are worth reading only after that,
// as recordingProc writes them during dispatch. SetUp fixes the indexes in events_: 0 kShutdown, 1
// kViewer, 2 kQueryBar.
constexpr const char* kShutdown = "Global\\QOR_Lumora shutdown event";
constexpr const char* kViewer = "Global\\QOR_Lumora_Viewer_Shutdown";
constexpr const char* kQueryBar = "Global\\QOR_Lumora_QueryBar_Shutdown";

int gCloses = 0;
WPARAM gLastWParam = 0;

LRESULT recordingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_CLOSE) {
    ++gCloses;
    gLastWParam = wParam;
    // DefWindowProcW would destroy the window on WM_CLOSE, and later runs in the same test still
    // need it.
    return 0;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

class ShutdownMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gCloses = 0;
    gLastWParam = 0;
    // A class name can be registered once per process, so the result is kept for the tests that
    // follow.
    static const bool registered = [] {
      WNDCLASSEXW wc;
      wc.lpfnWndProc = &recordingProc;
      wc.lpszClassName = "ShutdownMonitorTestMain";
      return RegisterClassExW(&wc) != 0;
    }();
    ASSERT_TRUE(registered);
    window_ = CreateWindowExW(0, "ShutdownMonitorTestMain", "main", 0, 0, 0, 10, 10, HWND_MESSAGE, nullptr,
                              nullptr, nullptr);
    ASSERT_NE(window_, nullptr);
    // Manual-reset: a set event stays set until someone resets it.
    for (const char* name : {kShutdown, kViewer, kQueryBar}) events_.push_back(CreateEventW(nullptr, TRUE, FALSE, name));
  }
  void TearDown() override {
    for (HANDLE e : events_) {
      // A named event lives on while any handle is open, so it is not left set for the next test.
      ResetEvent(e);
      CloseHandle(e);
    }
    DestroyWindow(window_);
  }

  // Runs a monitor; `during` sets events while it waits. Returns whether
  // its thread ended within the bound after `during`.
  bool run(bool queryBar, const std::function<void()>& during, bool stop) {
    CShutdownMonitor monitor(queryBar, [this] { return window_; });
    CDaemon::ThreadHandles handles;
    if (!monitor.start(&handles)) return false;
    during();
    if (stop) CDaemon::stop(&handles, 5000, false);
    // Without a stop, only an event can have ended the thread.
    const bool ended = WaitForSingleObject(handles.thread, 10000) == WAIT_OBJECT_0;
    CDaemon::closeHandles(&handles);
    pump();
    return ended;
  }
  void pump() {
    MSG msg;
    // Pumps the full 200 milliseconds, even after a close, so that a second or an unwanted one is
    // counted too.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (std::chrono::steady_clock::now() < end) {
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    }
  }

  HWND window_ = nullptr;
  std::vector<HANDLE> events_;
};

}  // namespace

// The events that close the main window in each mode.
TEST_F(ShutdownMonitorTest, EachEventThatClosesByMode) {
  const struct {
    bool queryBar;
    int event;
  } rows[] = {{false, 0}, {false, 1}, {true, 0}, {true, 2}};
  // The two pairs left out, query bar with event 1 and main frame with event 2, must not close and
  // have tests of their own.
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.queryBar) + " " + std::to_string(row.event));
    gCloses = 0;
    EXPECT_TRUE(run(row.queryBar, [&] { SetEvent(events_[size_t(row.event)]); }, false));
    // Event 0 serves two rows and must not start the later one already set.
    ResetEvent(events_[size_t(row.event)]);
    EXPECT_EQ(gCloses, 1);
    EXPECT_EQ(gLastWParam, WPARAM(1079));
  }
}

TEST_F(ShutdownMonitorTest, TheQueryBarResetsTheViewersEventAndKeepsWaiting) {
  EXPECT_TRUE(run(true,
                  [&] {
                    SetEvent(events_[1]);
                    // Reset by the monitor, which goes on waiting.
                    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                    // Polling does not reset the event. Returning earlier would let the stop
                    // overtake the monitor's reset.
                    while (WaitForSingleObject(events_[1], 0) == WAIT_OBJECT_0 &&
                           std::chrono::steady_clock::now() < end)
                      Sleep(10);
                  },
                  true));
  EXPECT_EQ(WaitForSingleObject(events_[1], 0), DWORD(WAIT_TIMEOUT));
  EXPECT_EQ(gCloses, 0);
}

TEST_F(ShutdownMonitorTest, AMainFrameDoesNotWatchTheQueryBarsEvent) {
  // Stays set throughout, so a monitor watching it would have posted a close.
  SetEvent(events_[2]);
  EXPECT_TRUE(run(false, [] {}, true));
  EXPECT_EQ(gCloses, 0);
}

TEST_F(ShutdownMonitorTest, AnEventAlreadySetClosesAtOnce) {
  SetEvent(events_[0]);
  EXPECT_TRUE(run(false, [] {}, false));
  EXPECT_EQ(gCloses, 1);
}

TEST_F(ShutdownMonitorTest, StoppedBeforeAnyEventPostsNothing) {
  EXPECT_TRUE(run(false, [] {}, true));
  EXPECT_EQ(gCloses, 0);
}
