// A window drawn by another library through its X window id, its GTK input
// handed to its owner first: under an X server of the test's own, input by
// XTest.
#include "platform/ui/widget.h"

#include "uitest.h"
#include "xinput.h"

#include <gtest/gtest.h>
// After GoogleTest: X11 defines None and Bool.
#include <X11/Xlib.h>

#include <gdk/gdk.h>

#include <atomic>
#include <vector>

namespace {

// Whether the X window is mapped (with all its ancestors) at its full size.
bool viewable(unsigned long id, int width) {
  Display* display = XOpenDisplay(nullptr);
  XWindowAttributes attributes{};
  const bool shown = XGetWindowAttributes(display, id, &attributes) != 0 && attributes.map_state == IsViewable &&
                     attributes.width == width;
  XCloseDisplay(display);
  return shown;
}

const auto* const gDisplay = ::testing::AddGlobalTestEnvironment(new uitest::PrivateDisplayEnvironment);

LRESULT recordingProc(HWND hwnd, UINT m, WPARAM w, LPARAM l) { return DefWindowProcW(hwnd, m, w, l); }

struct Windows {
  Windows() {
    WNDCLASSEXW wc;
    if (!GetClassInfoExW(nullptr, "LumoraNativeTest", &wc)) {
      wc.lpfnWndProc = &recordingProc;
      wc.lpszClassName = "LumoraNativeTest";
      RegisterClassExW(&wc);
    }
    top = CreateWindowExW(0, "LumoraNativeTest", "top", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 300, 200, nullptr,
                          nullptr, nullptr, nullptr);
    child = CreateWindowExW(0, "LumoraNativeTest", "child", WS_CHILD | WS_VISIBLE, 10, 10, 200, 100, top, nullptr,
                            nullptr, nullptr);
  }
  ~Windows() { DestroyWindow(top); }
  HWND top = nullptr;
  HWND child = nullptr;
};

TEST(NativeWindow, AChildGetsAnXWindowOfItsOwnInsideItsParents) {
  Windows w;
  const unsigned long id = GetWindowNativeId(w.child);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(GetWindowNativeId(w.child), id);
  EXPECT_TRUE(uitest::pumpUntil([&] { return viewable(id, 200); }));  // asked again: the same window
  Display* display = XOpenDisplay(nullptr);
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  ASSERT_NE(XQueryTree(display, id, &root, &parent, &children, &count), 0);
  if (children) XFree(children);
  // Its parent is an X window of the top-level's (not the root).
  EXPECT_NE(parent, root);
  XWindowAttributes attributes;
  ASSERT_NE(XGetWindowAttributes(display, id, &attributes), 0);
  EXPECT_EQ(attributes.width, 200);
  EXPECT_EQ(attributes.height, 100);
  XCloseDisplay(display);
  EXPECT_EQ(GetWindowNativeId(HWND(nullptr)), 0u);
}


// The event handler's path (XTest input into such a window reaching its
// owner before the window procedure) is tested with the visual view's
// window, visualview/host/tests/viewwindow_test.cc.
TEST(NativeWindow, AWindowWithoutAGtkPartHasNoIdAndNoHandler) {
  Windows w;  // registers the class
  HWND messageOnly =
      CreateWindowExW(0, "LumoraNativeTest", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  ASSERT_NE(messageOnly, nullptr);
  EXPECT_EQ(GetWindowNativeId(messageOnly), 0u);
  EXPECT_FALSE(SetWindowEventHandler(messageOnly, [](const GdkEvent*) { return true; }));
  DestroyWindow(messageOnly);
}

}  // namespace
