// The splash window as the start-up shows it: its size and place, its
// texts, and a click that closes it before the start-up's own close,
// which then does nothing.
#include "viewer/shell/program/exemodule.h"
#include "viewer/shell/program/splashwindow.h"

#include "frametest.h"
#include "xinput.h"

#include <gtest/gtest.h>

namespace {

// The initialiser runs before main, so the environment is registered by the time the tests start.
// Googletest owns the object and deletes it; the pointer is there only to have something to
// initialise.
const auto* const gDisplay = ::testing::AddGlobalTestEnvironment(new uitest::PrivateDisplayEnvironment);

class SplashTest : public ::testing::Test {
 protected:
  // _Module is shared by all tests of the program. A splash left open by a failed test is
  // destroyed here, and messages are pumped until the pointer is null, so the next showSplash
  // starts without one.
  void TearDown() override {
    if (_Module.splashWindow && _Module.splashWindow->m_hWnd) DestroyWindow(_Module.splashWindow->m_hWnd);
    loop_.pumpUntil([] { return _Module.splashWindow == nullptr; }, 10);
  }
  frametest::ProgramLoop loop_;
};

}  // namespace

TEST_F(SplashTest, CentredAtItsSizeWithTheStartingText) {
  _Module.queryBarMode = false;
  _Module.showSplash();
  ASSERT_NE(_Module.splashWindow, nullptr);
  CSplashWindow* splash = _Module.splashWindow;
  // A second show keeps the one there is.
  _Module.showSplash();
  EXPECT_EQ(_Module.splashWindow, splash);
  RECT r;
  ASSERT_TRUE(GetWindowRect(splash->m_hWnd, &r));
  EXPECT_EQ(r.right - r.left, 400);
  EXPECT_EQ(r.bottom - r.top, 240);
  RECT area;
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
  // The centres are compared with a tolerance of one pixel, since halving an odd sum drops the
  // half.
  EXPECT_LE(std::abs((r.left + r.right) / 2 - (area.left + area.right) / 2), 1);
  EXPECT_LE(std::abs((r.top + r.bottom) / 2 - (area.top + area.bottom) / 2), 1);
  EXPECT_TRUE(GetWindowLongPtrW(splash->m_hWnd, GWL_EXSTYLE) & WS_EX_LAYERED);
  EXPECT_EQ(splash->startingText(), "Starting Viewer...");
  // This splash object is only built, not shown. With true as its last argument its text names the
  // Querybar.
  EXPECT_EQ(CSplashWindow(335, 60000, nullptr, true).startingText(), "Starting Querybar...");
}

TEST_F(SplashTest, AClickClosesItAndTheLaterCloseDoesNothing) {
  _Module.showSplash();
  ASSERT_NE(_Module.splashWindow, nullptr);
  // The handle is kept because _Module.splashWindow is null after the click, and IsWindow still
  // has to be asked about the old window.
  HWND window = _Module.splashWindow->m_hWnd;
  uitest::XInput input;
  ASSERT_TRUE(input.ok());
  ASSERT_TRUE(input.pointAt(window));
  input.clickOn(window);
  ASSERT_TRUE(loop_.pumpUntil([] { return _Module.splashWindow == nullptr; }, 10));
  EXPECT_FALSE(IsWindow(window));
  _Module.closeSplash();
  EXPECT_EQ(_Module.splashWindow, nullptr);
}

// The window is still up when closeSplash is called. The pointer need not be null on return, so
// the test pumps messages until it is.
TEST_F(SplashTest, TheStartUpsCloseEndsIt) {
  _Module.showSplash();
  ASSERT_NE(_Module.splashWindow, nullptr);
  _Module.closeSplash();
  EXPECT_TRUE(loop_.pumpUntil([] { return _Module.splashWindow == nullptr; }, 10));
}
