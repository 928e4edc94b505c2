// MessageBeep, and a class made from another by superclassing
// (GetClassInfoEx, then CallWindowProc for what the new class leaves).
#include "platform/ui/beep.h"
#include "platform/ui/superclass.h"
#include "platform/ui/window.h"

#include <gtest/gtest.h>

namespace {

// Registers a window class, reads it back with GetClassInfoEx and registers a second class from
// the same record with another procedure and name. Messages to the new class reach `derived`
// first; what it does not answer goes through `baseProc` to `base`, and from there to
// DefWindowProc. The beep test stands apart and only compares the counter before and after two
// calls.
constexpr UINT kBaseMessage = WM_USER + 1;
constexpr UINT kOwnMessage = WM_USER + 2;
WNDPROC baseProc = nullptr;

LRESULT base(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kBaseMessage) return 10 + LRESULT(wParam);
  // A marker value: seeing -1 instead of 20 would mean the message slipped past `derived`.
  if (message == kOwnMessage) return -1;
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

LRESULT derived(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kOwnMessage) return 20;
  return CallWindowProcW(baseProc, hwnd, message, wParam, lParam);
}

}  // namespace

TEST(MessageBeep, RingsTheDisplaysBellAndCountsIt) {
  const uint64_t before = MessageBeepCount();
  EXPECT_TRUE(MessageBeep(MB_ICONASTERISK));
  EXPECT_TRUE(MessageBeep(0xFFFFFFFF));
  EXPECT_EQ(MessageBeepCount(), before + 2);
}

TEST(Superclass, TheNewClassHandlesItsOwnAndPassesTheRestToTheOld) {
  WNDCLASSEXW wc{};
  wc.lpfnWndProc = &base;
  wc.lpszClassName = "BeepTestBase";
  ASSERT_NE(RegisterClassExW(&wc), 0);
  WNDCLASSEXW info{};
  ASSERT_TRUE(GetClassInfoExW(nullptr, "beeptestbase", &info));  // without case
  EXPECT_EQ(info.lpfnWndProc, &base);
  // Set before the window is created, since `derived` forwards the creation messages through this
  // pointer too.
  baseProc = info.lpfnWndProc;
  info.lpfnWndProc = &derived;
  info.lpszClassName = "BeepTestDerived";
  ASSERT_NE(RegisterClassExW(&info), 0);
  WNDCLASSEXW missing{};
  EXPECT_FALSE(GetClassInfoExW(nullptr, "BeepTestMissing", &missing));
  EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);

  HWND hwnd = CreateWindowExW(0, "BeepTestDerived", "", WS_OVERLAPPEDWINDOW, 0, 0, 50, 50,
                              nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(hwnd, nullptr);
  EXPECT_EQ(SendMessageW(hwnd, kOwnMessage, 0, 0), 20);
  // 5 goes through `derived` to `base`, which adds 10.
  EXPECT_EQ(SendMessageW(hwnd, kBaseMessage, 5, 0), 15);
  char name[64];
  EXPECT_EQ(GetClassNameW(hwnd, name, sizeof name), 15);
  EXPECT_STREQ(name, "BeepTestDerived");
  // A buffer of 5 holds four characters and the terminating null, so the result is 4.
  EXPECT_EQ(GetClassNameW(hwnd, name, 5), 4);  // cut to fit
  EXPECT_STREQ(name, "Beep");
  DestroyWindow(hwnd);
  EXPECT_EQ(GetClassNameW(hwnd, name, sizeof name), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}
