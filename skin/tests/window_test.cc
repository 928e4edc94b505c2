// The skinned-window mix-in on real windows under Xvfb: shapes, frame
// pixels, client insets, captions, drags, caption buttons, layered and
// child windows, and windows left unskinned.
#include "skin/kivelwindow.h"

#include "skintest.h"
#include "windowskin.h"
#include "../../platform/ui/tests/uitest.h"

#include <gtest/gtest.h>
// After GoogleTest: X11 defines None and Bool.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <tuple>

#include "../../platform/ui/tests/xinput.h"

using namespace Kivels;
using namespace skintest;

namespace {

// Clicks and drags on an X server of this test's own (1024 x 768).
const auto* const gDisplay = ::testing::AddGlobalTestEnvironment(new uitest::PrivateDisplayEnvironment);

// Each test gets its own X connection, a freshly written skins folder, a loaded skin and a list of
// host windows. Windows are made and moved through the Win32 calls, while x_ reads back what the X
// server really shows and injects mouse input, so a test compares two independent views of one
// window.
class SkinnedWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    x_ = XOpenDisplay(nullptr);
    ASSERT_NE(x_, nullptr);
    ASSERT_TRUE(HaveDisplay());
    writeWindowSkin(skins_);
    skin_ = std::make_unique<CKivel>(skins_.root());
    ASSERT_TRUE(skin_->load("s"));
  }
  void TearDown() override {
    // The hosts were given a plain pointer to the skin, so their windows must go while skin_ still
    // exists.
    hosts_.clear();
    XCloseDisplay(x_);
  }
  // A null skin means the fixture's own. Hosts are held by unique_ptr, so the reference returned
  // stays valid when a later call makes the vector grow. A window with a parent gets the control
  // id 1, one without gets 0.
  Host& make(const char* component, const char* window, DWORD style, DWORD ex, RECT r, HWND parent = nullptr,
             CKivel* skin = nullptr) {
    hosts_.push_back(std::make_unique<Host>(component, window, skin ? skin : skin_.get()));
    Host& h = *hosts_.back();
    h.Create(parent, r, "host", style, ex, parent ? 1 : 0);
    return h;
  }
  // Reads the root window, so the result is what is visible at that screen point, whichever window
  // is on top. Real pixels are masked to 24 bits, so the failure value 0xFFFFFFFF can never equal
  // an expected colour.
  uint32_t pixel(int sx, int sy) {
    XImage* image = XGetImage(x_, DefaultRootWindow(x_), sx, sy, 1, 1, AllPlanes, ZPixmap);
    if (!image) return 0xFFFFFFFF;
    const uint32_t p = uint32_t(XGetPixel(image, 0, 0)) & 0xFFFFFF;
    XDestroyImage(image);
    return p;
  }
  // Painting reaches the server some time after the call that caused it, so the pixel is polled
  // while messages are pumped.
  bool waitPixel(int sx, int sy, uint32_t want) {
    return uitest::pumpUntil([&] { return pixel(sx, sy) == want; });
  }
  // Puts red in the high byte to match pixel(): {255, 128, 0} gives 0xFF8000. A COLORREF has red
  // in the low byte, so the two must not be mixed.
  static uint32_t rgb(Rgb c) { return uint32_t(c.r) << 16 | uint32_t(c.g) << 8 | c.b; }
  // The X window whose title is the window's text.
  ::Window xWindow(const std::string& title) {
    ::Window root, parent, *children = nullptr, found = 0;
    unsigned n = 0;
    // Only direct children of the root are searched, so this finds top-level windows, and only
    // after their title has been set. The answer is 0 when none matches, which lets callers poll
    // for it.
    XQueryTree(x_, DefaultRootWindow(x_), &root, &parent, &children, &n);
    for (unsigned i = 0; i < n && !found; ++i) {
      char* name = nullptr;
      if (XFetchName(x_, children[i], &name) && name) {
        if (title == name) found = children[i];
        XFree(name);
      }
    }
    if (children) XFree(children);
    return found;
  }
  // Lists the window's bounding shape as x, y, width and height. The list is sorted so that it can
  // be compared with rectsOf whatever order the server answers in.
  std::vector<std::tuple<int, int, int, int>> shape(::Window w) {
    int count = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(x_, w, ShapeBounding, &count, &ordering);
    std::vector<std::tuple<int, int, int, int>> out;
    for (int i = 0; i < count; ++i) out.emplace_back(rects[i].x, rects[i].y, rects[i].width, rects[i].height);
    if (rects) XFree(rects);
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::vector<std::tuple<int, int, int, int>> rectsOf(HRGN rgn) {
    // The first call, without a buffer, only answers the number of bytes needed; the second fills
    // the buffer.
    const DWORD n = GetRegionData(rgn, 0, nullptr);
    std::vector<char> buffer(n);
    auto* data = reinterpret_cast<RGNDATA*>(buffer.data());
    GetRegionData(rgn, n, data);
    std::vector<std::tuple<int, int, int, int>> out;
    const auto* r = reinterpret_cast<const RECT*>(data->Buffer);
    // A RECT holds edges while X holds sizes, so the edges are converted: 10,0,290,1 becomes x 10,
    // y 0, width 280, height 1.
    for (DWORD i = 0; i < data->rdh.nCount; ++i)
      out.emplace_back(r[i].left, r[i].top, r[i].right - r[i].left, r[i].bottom - r[i].top);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Each round waits at most 10 ms for input and then empties the queue, so five idle rounds take
  // about 50 ms. It waits for no particular result; use pumpUntil where one is expected.
  void pump(int rounds = 5) {
    MSG msg;
    for (int k = 0; k < rounds; ++k) {
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    }
  }
  // The pointer is moved first so that the press lands on the start point, then goes to the end in
  // five steps: from 300 to 340 it passes 308, 316, 324 and 332. Xlib buffers requests, so without
  // each XFlush the input could still be unsent while pump runs.
  void drag(int x0, int y0, int x1, int y1) {
    XTestFakeMotionEvent(x_, -1, x0, y0, 0);
    XFlush(x_);
    pump();
    XTestFakeButtonEvent(x_, 1, 1, 0);
    XFlush(x_);
    pump();
    for (int i = 1; i <= 5; ++i) {
      XTestFakeMotionEvent(x_, -1, x0 + (x1 - x0) * i / 5, y0 + (y1 - y0) * i / 5, 0);
      XFlush(x_);
      pump(2);
    }
    XTestFakeButtonEvent(x_, 1, 0, 0);
    XFlush(x_);
    pump();
  }
  void click(int sx, int sy) {
    XTestFakeMotionEvent(x_, -1, sx, sy, 0);
    XFlush(x_);
    pump();
    XTestFakeButtonEvent(x_, 1, 1, 0);
    XFlush(x_);
    pump();
    XTestFakeButtonEvent(x_, 1, 0, 0);
    XFlush(x_);
    pump();
  }
  RECT rect(HWND h) {
    RECT r{};
    GetWindowRect(h, &r);
    return r;
  }

  Display* x_ = nullptr;
  SkinsFolder skins_;
  // Declared after skins_, so it is destroyed first and the folder on disk is removed last.
  std::unique_ptr<CKivel> skin_;
  std::vector<std::unique_ptr<Host>> hosts_;
};

TEST_F(SkinnedWindow, FrameShapeFollowsResizesAndTheFrameIsTheComposedBorder) {
  Host& h = make("app", "main", WS_POPUP, 0, RECT{100, 100, 400, 300});
  ASSERT_NE(h.m_hWnd, nullptr);
  ASSERT_NE(h.getWindowSkin(), nullptr);
  SetWindowTextW(h, "skinned-frame");
  ShowWindow(h, SW_SHOWNA);
  auto* frame = static_cast<CKivelFrameComponent*>(h.getWindowSkin());
  ::Window xw = 0;
  ASSERT_TRUE(uitest::pumpUntil([&] { return (xw = xWindow("skinned-frame")) != 0; }));
  auto sameShape = [&](SIZE size) {
    // The region belongs to the caller, so it is deleted once its rectangles have been copied. It
    // is computed once, and only the window's shape is polled.
    HRGN want = frame->getRegion(size);
    const auto wanted = rectsOf(want);
    DeleteObject(want);
    return uitest::pumpUntil([&] { return shape(xw) == wanted; });
  };
  EXPECT_TRUE(sameShape(SIZE{300, 200}));
  // The corner's hole is outside the window; the frame shows the border.
  ASSERT_TRUE(waitPixel(150, 103, rgb(kFrame)));
  // The window covers 100 to 400 across and 100 to 300 down, so these points lie 5 pixels inside
  // the left, right and bottom edges.
  EXPECT_EQ(pixel(105, 200), rgb(kFrame));  // left side
  EXPECT_EQ(pixel(395, 200), rgb(kFrame));  // right side
  EXPECT_EQ(pixel(200, 295), rgb(kFrame));  // bottom
  EXPECT_EQ(pixel(150, 100), 0x0A0A0Au);    // the dark top line
  // The client area is inset by the border widths.
  RECT client;
  GetClientRect(h, &client);
  // The border takes 12 pixels on each side, 30 at the top and 12 at the bottom, leaving a client
  // area of 276 by 158. The same 12 and 30 give the client origin below.
  EXPECT_EQ(client.right, 300 - 24);
  EXPECT_EQ(client.bottom, 200 - 30 - 12);
  POINT origin{0, 0};
  ClientToScreen(h, &origin);
  EXPECT_EQ(origin.x, 112);
  EXPECT_EQ(origin.y, 130);
  SetWindowPos(h, nullptr, 0, 0, 360, 260, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  EXPECT_TRUE(sameShape(SIZE{360, 260}));
  EXPECT_EQ(frame->getSize().cx, 360);
}

TEST_F(SkinnedWindow, SetTextRepaintsTheCaption) {
  Host& h = make("app", "main", WS_POPUP, 0, RECT{100, 400, 500, 600});
  ShowWindow(h, SW_SHOWNA);
  // The text is emptied first so that the check for no white pixels has a known start.
  SetWindowTextW(h, "");
  // The caption's back fill is red; white letters appear once there is text.
  ASSERT_TRUE(waitPixel(120, 410, rgb(kCaption)));
  // Looks for one pure white pixel in a 200 by 20 strip that starts 16 right of and 6 below the
  // window's corner.
  auto whiteInCaption = [&] {
    XImage* image = XGetImage(x_, DefaultRootWindow(x_), 116, 406, 200, 20, AllPlanes, ZPixmap);
    if (!image) return false;
    bool found = false;
    for (int y = 0; y < 20 && !found; ++y)
      for (int x = 0; x < 200 && !found; ++x) found = (XGetPixel(image, x, y) & 0xFFFFFF) == 0xFFFFFF;
    XDestroyImage(image);
    return found;
  };
  EXPECT_FALSE(whiteInCaption());
  SetWindowTextW(h, "MMMM caption");
  EXPECT_TRUE(uitest::pumpUntil(whiteInCaption));
  EXPECT_EQ(h.GetWindowText(), "MMMM caption");
  auto* caption = dynamic_cast<CKivelFrameComponent*>(h.getWindowSkin());
  ASSERT_NE(caption, nullptr);
}

TEST_F(SkinnedWindow, CaptionDragsCornerResizesAndCloseCloses) {
  Host& h = make("app", "main", WS_POPUP, 0, RECT{200, 200, 500, 400});
  SetWindowTextW(h, "dragged");
  ShowWindow(h, SW_SHOWNA);
  ASSERT_TRUE(waitPixel(250, 203, rgb(kFrame)));
  // The press is 100 right of and 15 below the window's corner, on the caption. The move of 40 by
  // 40 takes the corner from 200,200 to 240,240.
  drag(300, 215, 340, 255);
  EXPECT_TRUE(uitest::pumpUntil([&] { return rect(h).left == 240 && rect(h).top == 240; }))
      << rect(h).left << "," << rect(h).top;
  // The bottom-right corner sizes it.
  const RECT r = rect(h);
  // Pressing 3 pixels inside the corner and releasing 37 and 27 beyond it moves the pointer by 40
  // and 30, so 300 by 200 becomes 340 by 230.
  drag(r.right - 3, r.bottom - 3, r.right + 37, r.bottom + 27);
  EXPECT_TRUE(uitest::pumpUntil([&] { return rect(h).right - rect(h).left == 340 && rect(h).bottom - rect(h).top == 230; }))
      << rect(h).right - rect(h).left << "x" << rect(h).bottom - rect(h).top;
  // Sized by the drag, not by the program: the shape follows all the same.
  HRGN want = static_cast<CKivelFrameComponent*>(h.getWindowSkin())->getRegion(SIZE{340, 230});
  const auto wanted = rectsOf(want);
  DeleteObject(want);
  const ::Window xw = xWindow("dragged");
  ASSERT_NE(xw, 0u);
  EXPECT_TRUE(uitest::pumpUntil([&] { return shape(xw) == wanted; })) << "the shape kept its old size";
  // The close button: press and release on it.
  const RECT now = rect(h);
  // Waiting for the button's colour at its new place makes sure that the resized frame has been
  // painted before the click.
  ASSERT_TRUE(waitPixel(now.right - 22, now.top + 15, rgb(kClose)));
  EXPECT_EQ(SendMessageW(h, WM_NCHITTEST, 0, MAKELPARAM(now.right - 22, now.top + 15)), HTCLOSE);
  click(now.right - 22, now.top + 15);
  EXPECT_TRUE(uitest::pumpUntil([&] { return h.closed; }));
}

TEST_F(SkinnedWindow, LayeredWindowDragsFromAnywhereAndItsKeyIsOutside) {
  Host& h = make("app", "float", WS_POPUP, WS_EX_LAYERED, RECT{600, 100, 700, 140});
  SetWindowTextW(h, "layered");
  ShowWindow(h, SW_SHOWNA);
  RECT client;
  GetClientRect(h, &client);
  // The skin leaves this window no client area at all, so the drag below cannot depend on one.
  EXPECT_TRUE(IsRectEmpty(&client));
  ASSERT_TRUE(waitPixel(640, 120, 0x007800));
  ::Window xw = 0;
  ASSERT_TRUE(uitest::pumpUntil([&] { return (xw = xWindow("layered")) != 0; }));
  // The magenta end is no part of the window.
  EXPECT_TRUE(uitest::pumpUntil([&] {
    // The window is 100 wide and its last 20 columns are in the key colour, so no rectangle may
    // reach past 80. An empty list is not accepted, because it would pass the loop without showing
    // anything.
    const auto rects = shape(xw);
    for (const auto& [x, y, w, hgt] : rects)
      if (x + w > 80) return false;
    return !rects.empty();
  }));
  // The press is in the middle of the picture, at 40,20, and the move of 20 by 30 takes the corner
  // from 600,100 to 620,130.
  drag(640, 120, 660, 150);
  EXPECT_TRUE(uitest::pumpUntil([&] { return rect(h).left == 620 && rect(h).top == 130; }))
      << rect(h).left << "," << rect(h).top;
}

TEST_F(SkinnedWindow, ChildPaintsItsElementsAndAButtonClickReachesTheHost) {
  // The skin has no component named "none", so the parent stays plain and what shows in the
  // child's area comes from the child.
  Host& top = make("none", "none", WS_POPUP, 0, RECT{100, 650, 300, 750});
  ASSERT_EQ(top.getWindowSkin(), nullptr);
  Host& child = make("app", "pane", WS_CHILD | WS_VISIBLE, 0, RECT{0, 0, 100, 60}, top);
  ASSERT_NE(child.getWindowSkin(), nullptr);
  ShowWindow(top, SW_SHOWNA);
  ASSERT_TRUE(waitPixel(115, 665, rgb(kClose)));  // the button's normal face
  EXPECT_TRUE(waitPixel(150, 700, 0x000050));    // the background colour
  // The child sits at the parent's corner, 100,650, so this screen point is 15,15 inside the
  // child.
  click(115, 665);
  EXPECT_TRUE(uitest::pumpUntil([&] { return !child.commands.empty(); }));
  // One click must give exactly one command.
  ASSERT_EQ(child.commands.size(), 1u);
  EXPECT_EQ(child.commands[0], WPARAM(32772));
}

// Covers three separate reasons for staying unskinned: a skin that was never loaded, a component
// the skin lacks, and a known component without such a window.
TEST_F(SkinnedWindow, WithoutASkinOrComponentWindowsKeepTheSystemFrame) {
  CKivel off(skins_.root());  // never loaded: skins off
  Host& a = make("app", "main", WS_POPUP, 0, RECT{700, 400, 800, 480}, nullptr, &off);
  Host& b = make("nothing", "main", WS_POPUP, 0, RECT{700, 500, 800, 580});
  Host& c = make("app", "no-such-window", WS_POPUP, 0, RECT{700, 600, 800, 680});
  for (Host* h : {&a, &b, &c}) {
    EXPECT_EQ(h->getWindowSkin(), nullptr);
    RECT client;
    GetClientRect(*h, &client);
    // The client area is as large as the whole window, 100 by 80, so no border was taken off.
    EXPECT_EQ(client.right, 100);
    EXPECT_EQ(client.bottom, 80);
    // GetWindowRgn copies into a region that must already exist. Its answer ERROR means that the
    // window has no region set.
    HRGN rgn = CreateRectRgn(0, 0, 0, 0);
    EXPECT_EQ(GetWindowRgn(*h, rgn), ERROR);
    DeleteObject(rgn);
    EXPECT_FALSE(h->hasBackgroundColor());
    EXPECT_EQ(h->getBackgroundColor(), RGB(255, 255, 255));
  }
}

TEST_F(SkinnedWindow, TwoWindowsOfOneSkinPaintAndHitTestWithTheirOwnLayout) {
  // The two windows are 200 and 400 wide and exist together. A layout shared through the skin
  // would put both close buttons where the window sized last has its own.
  Host& small = make("app", "main", WS_POPUP, 0, RECT{600, 300, 800, 450});
  Host& large = make("app", "main", WS_POPUP, 0, RECT{100, 300, 500, 600});
  ShowWindow(small, SW_SHOWNA);
  ShowWindow(large, SW_SHOWNA);
  // Each close button at its own window's right edge.
  ASSERT_TRUE(waitPixel(800 - 22, 315, rgb(kClose)));
  ASSERT_TRUE(waitPixel(500 - 22, 315, rgb(kClose)));
  // Hit tests take screen coordinates. The button is 22 pixels in from the right edge, at 778 for
  // the small window and 478 for the large one.
  EXPECT_EQ(SendMessageW(small, WM_NCHITTEST, 0, MAKELPARAM(800 - 22, 315)), HTCLOSE);
  EXPECT_EQ(SendMessageW(large, WM_NCHITTEST, 0, MAKELPARAM(500 - 22, 315)), HTCLOSE);
  // Where the small window has its close button, the large one has caption.
  EXPECT_EQ(SendMessageW(large, WM_NCHITTEST, 0, MAKELPARAM(100 + 200 - 22, 315)), HTCAPTION);
  EXPECT_TRUE(small.hasBackgroundColor());
  EXPECT_EQ(small.getBackgroundColor(), RGB(240, 240, 240));
  // Each window gets its own component object from the skin, which is what keeps the layouts
  // apart.
  EXPECT_NE(small.getWindowSkin(), large.getWindowSkin());
}

// Mend: a skin error at binding leaves the window unskinned, logged, and
// never reaches the host.
TEST_F(SkinnedWindow, SkinErrorAtBindingLeavesTheWindowUnbound) {
  SkinsFolder skins;
  skins.picture("s/f.bmp", framePicture());
  skins.write("s/skin.xml",
              description("<component name='app'><window name='main' type='frame'><border control='border'/>"
                          "</window></component>",
                          "<border name='border' resource='f' sizeable='no'><segments><top-left segment='a'/>"
                          "<top segment='a'/><top-right segment='a'/><left segment='a'/><right segment='a'/>"
                          "<bottom-left segment='a'/><bottom segment='a'/><bottom-right segment='a'/>"
                          "</segments></border>",
                          "<resource name='f' location='f.bmp' transparency-color='0,0,0'/>"));
  CKivel skin(skins.root());
  // The description loads without complaint; its error only comes up when a window is bound to it.
  ASSERT_TRUE(skin.load("s"));
  // The count is taken before the window is made and compared afterwards, so exceptions counted
  // earlier in the run do not matter.
  const uint64_t leaked = UnhandledWindowExceptions();
  Host& h = make("app", "main", WS_POPUP, 0, RECT{100, 100, 200, 180}, nullptr, &skin);
  // The window itself must still be created; only its skin is dropped.
  ASSERT_NE(h.m_hWnd, nullptr);
  EXPECT_EQ(h.getWindowSkin(), nullptr);
  EXPECT_EQ(UnhandledWindowExceptions(), leaked);
  RECT client;
  GetClientRect(h, &client);
  // The window is 100 wide, and so is its client area: the failed binding left no inset behind.
  EXPECT_EQ(client.right, 100);
}

}  // namespace
