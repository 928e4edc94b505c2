// The animation control: a spinner that plays only once a clip is open,
// stops on request or after the turns asked for, and closes its clip.
#include "platform/ui/animate.h"
#include "platform/ui/commctrl.h"

#include "uitest.h"
#include "xinput.h"

#include <gtest/gtest.h>

namespace {

// Created during static initialisation, so GoogleTest knows the environment before it runs the
// first test. GoogleTest also takes ownership of the object and deletes it.
const auto* const gDisplay = ::testing::AddGlobalTestEnvironment(new uitest::PrivateDisplayEnvironment);

class AnimateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitAnimateControl();
    // The window class outlives each test's windows, so it is registered for the first test and
    // the stored result is checked by the later ones.
    static bool registered = [] {
      WNDCLASSEXW wc;
      wc.lpfnWndProc = &DefWindowProcW;
      wc.lpszClassName = "AnimateTestHost";
      return RegisterClassExW(&wc) != 0;
    }();
    ASSERT_TRUE(registered);
    host_ = CreateWindowExW(0, "AnimateTestHost", "animate", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0,
                            200, 100, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(host_, nullptr);
    spinner_ = CreateWindowExW(0, ANIMATE_CLASSW, nullptr, WS_CHILD | WS_VISIBLE | ACS_CENTER | ACS_TRANSPARENT,
                               10, 10, 16, 16, host_, reinterpret_cast<HMENU>(234), nullptr, nullptr);
    ASSERT_NE(spinner_, nullptr);
  }
  // Destroying the host takes the spinner with it, as it is a child window.
  void TearDown() override { DestroyWindow(host_); }

  bool playing() const { return SendMessageW(spinner_, ACM_ISPLAYING, 0, 0) != 0; }

  HWND host_ = nullptr;
  HWND spinner_ = nullptr;
};

TEST_F(AnimateTest, PlaysOnlyWithAClipOpen) {
  // The repeat count -1 means play without end, and MAKELONG(0, -1) means from the first frame to
  // the last. With no clip open the request is refused.
  EXPECT_FALSE(SendMessageW(spinner_, ACM_PLAY, WPARAM(-1), MAKELONG(0, -1)));
  EXPECT_FALSE(playing());
  ASSERT_TRUE(SendMessageW(spinner_, ACM_OPEN, 0, 234));
  EXPECT_TRUE(SendMessageW(spinner_, ACM_PLAY, WPARAM(-1), MAKELONG(0, -1)));
  EXPECT_TRUE(playing());
  SendMessageW(spinner_, ACM_STOP, 0, 0);
  EXPECT_FALSE(playing());
}

TEST_F(AnimateTest, ClosingTheClipStopsIt) {
  SendMessageW(spinner_, ACM_OPEN, 0, 234);
  SendMessageW(spinner_, ACM_PLAY, WPARAM(-1), MAKELONG(0, -1));
  // An ACM_OPEN with a null lParam closes the clip. The refused ACM_PLAY below shows that the clip
  // is gone and not merely stopped.
  SendMessageW(spinner_, ACM_OPEN, 0, 0);
  EXPECT_FALSE(playing());
  EXPECT_FALSE(SendMessageW(spinner_, ACM_PLAY, WPARAM(-1), MAKELONG(0, -1)));
}

TEST_F(AnimateTest, AFiniteRepeatEndsByItself) {
  SendMessageW(spinner_, ACM_OPEN, 0, 234);
  SendMessageW(spinner_, ACM_PLAY, 1, MAKELONG(0, -1));
  // Checked before any message is pumped, so the wait below sees a real change from playing to
  // stopped.
  EXPECT_TRUE(playing());
  EXPECT_TRUE(uitest::pumpUntil([&] { return !playing(); }, 20));
}

TEST_F(AnimateTest, ForEverKeepsTurning) {
  SendMessageW(spinner_, ACM_OPEN, 0, 234);
  SendMessageW(spinner_, ACM_PLAY, WPARAM(-1), MAKELONG(0, -1));
  // Well past one turn's worth of ticks.
  const auto end = GetTickCount() + 1500;
  // The condition looks at the clock alone, so messages are pumped for the full 1500 ms and a
  // spinner that stopped early would be caught by the check after it.
  uitest::pumpUntil([&] { return GetTickCount() > end; }, 10);
  EXPECT_TRUE(playing());
}

}  // namespace
