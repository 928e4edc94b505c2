// Painting real windows under an X server of the test's own: pixels read
// back with XGetImage, shapes with the X Shape extension, input by XTest.
// Tests beside it would cover these windows and move the one pointer.
#include "platform/ui/nonclient.h"
#include "platform/ui/wingdi.h"

#include "uitest.h"

#include <gtest/gtest.h>
// After GoogleTest: X11 defines None and Bool (xinput.h undefines them).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
// Last: it undefines the X names that clash with other headers.
#include "xinput.h"

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

namespace {

// Each test puts real windows on an X display and checks the result from outside the toolkit, over
// a second X connection that reads pixels, shapes and properties and sends fake input. make()
// creates a window and ties it to a handler; testProc() offers that handler each message first and
// falls back to DefWindowProcW. Painting and input go through the message loop, so checks wait
// with pumpUntil or waitPixel instead of reading once. Windows share one screen and one pointer,
// so a test shows a window and waits for its pixels before it sends input.
const auto* const gDisplay = ::testing::AddGlobalTestEnvironment(new uitest::PrivateDisplayEnvironment);

using Handler = std::function<bool(HWND, UINT, WPARAM, LPARAM, LRESULT*)>;
// Keyed by window so that one window procedure can serve windows with different behaviour. An
// entry may hold an empty handler, which leaves that window to DefWindowProcW.
std::map<HWND, Handler> gHandlers;
// Stands in while CreateWindowExW runs, when messages already arrive but the new handle is not yet
// in gHandlers. Outside make() it is empty.
Handler gCreating;

// The map is searched before gCreating, so a parent that gets messages while its child is being
// created still uses its own handler. A handler that returns false passes the message on to
// DefWindowProcW, and whatever it put in r is dropped.
LRESULT testProc(HWND hwnd, UINT m, WPARAM w, LPARAM l) {
  // A copy, so the running handler stays alive even if gHandlers changes during the call.
  Handler h;
  if (auto it = gHandlers.find(hwnd); it != gHandlers.end()) h = it->second;
  else if (gCreating) h = gCreating;
  LRESULT r = 0;
  if (h && h(hwnd, m, w, l, &r)) return r;
  return DefWindowProcW(hwnd, m, w, l);
}

// Creates a window whose handler sees the creation messages too. A null parent gives a top-level
// window; with a parent, the menu argument carries the child id 1 instead.
HWND make(DWORD ex, DWORD style, const char* title, int x, int y, int w, int h, Handler handler,
          HWND parent = nullptr) {
  // A static local, so the class is registered on the first call and later calls reuse the result.
  static bool registered = [] {
    WNDCLASSEXW wc;
    wc.lpfnWndProc = &testProc;
    wc.lpszClassName = "LumoraPaintTest";
    // A class brush may be a system colour index plus one; the one keeps index 0 distinct from "no
    // brush".
    wc.hbrBackground = reinterpret_cast<HBRUSH>(intptr_t(COLOR_WINDOW + 1));
    return RegisterClassExW(&wc) != 0;
  }();
  EXPECT_TRUE(registered);
  // Set before creation because WM_NCCALCSIZE, for one, can come before the handle is returned;
  // the inset test depends on its answer.
  gCreating = handler;
  HWND hwnd = CreateWindowExW(ex, "LumoraPaintTest", title, style, x, y, w, h, parent,
                              parent ? reinterpret_cast<HMENU>(intptr_t(1)) : nullptr, nullptr, nullptr);
  gCreating = nullptr;
  gHandlers[hwnd] = handler;
  return hwnd;
}

void fill(HDC dc, const RECT& r, COLORREF c) {
  HBRUSH b = CreateSolidBrush(c);
  FillRect(dc, &r, b);
  DeleteObject(b);
}

// A handler painting the client area in one colour (and a second colour
// into a square, when given).
Handler painter(COLORREF* colour, RECT square = {}, COLORREF inner = 0) {
  // Captures by value, but colour is a pointer: a test can change its variable and the next
  // WM_PAINT uses the new value. That variable must outlive the handler's last message.
  return [=](HWND hwnd, UINT m, WPARAM, LPARAM, LRESULT* r) {
    if (m != WM_PAINT) return false;
    PAINTSTRUCT ps;
    // BeginPaint and EndPaint mark the area as painted; without them WM_PAINT would keep coming
    // back.
    HDC dc = BeginPaint(hwnd, &ps);
    RECT client;
    GetClientRect(hwnd, &client);
    fill(dc, client, *colour);
    // The default square is empty and is skipped. The square goes on after the full fill, or the
    // fill would cover it.
    if (!IsRectEmpty(&square)) fill(dc, square, inner);
    EndPaint(hwnd, &ps);
    *r = 0;
    return true;
  };
}

// Owns the second X connection and the windows a test tracks, so both are released even when an
// ASSERT ends the test early.
class Screen : public testing::Test {
 protected:
  void SetUp() override {
    x_ = XOpenDisplay(nullptr);
    ASSERT_NE(x_, nullptr);
    ASSERT_TRUE(HaveDisplay());
  }
  void TearDown() override {
    // The handlers refer to the test's locals: gone before the windows.
    gHandlers.clear();
    // A test may have destroyed a window itself, so each handle is checked first.
    for (HWND h : made_)
      if (IsWindow(h)) DestroyWindow(h);
    XCloseDisplay(x_);
  }
  // Returns its argument so that it can wrap make(). Children need no tracking, as they go with
  // their parent.
  HWND track(HWND h) {
    made_.push_back(h);
    return h;
  }
  // Reads the root window, so the answer is what shows at that screen point, whichever window drew
  // it. The result is 0xRRGGBB while a COLORREF is 0xBBGGRR: RGB(255, 0, 0) is stored as 0x0000FF
  // but read back here as 0xFF0000.
  uint32_t pixel(int sx, int sy) {
    XImage* image = XGetImage(x_, DefaultRootWindow(x_), sx, sy, 1, 1, AllPlanes, ZPixmap);
    // The top byte is masked off a real pixel, so this failure value cannot equal any colour a
    // test waits for.
    if (!image) return 0xFFFFFFFF;
    const uint32_t p = uint32_t(XGetPixel(image, 0, 0)) & 0xFFFFFF;
    XDestroyImage(image);
    return p;
  }
  bool waitPixel(int sx, int sy, uint32_t want) {
    return uitest::pumpUntil([&] { return pixel(sx, sy) == want; });
  }
  ::Window xWindow(const char* title) {
    ::Window root, parent, *children = nullptr;
    unsigned n = 0;
    ::Window found = 0;
    // Other tests share the display: a window listed here may be gone
    // when its name is read, an error that must not end this process.
    const auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    // Lists the root's direct children, so a top-level window is found by its title. The first
    // match wins, which is why a test gives the window it looks up a title of its own.
    XQueryTree(x_, DefaultRootWindow(x_), &root, &parent, &children, &n);
    for (unsigned i = 0; i < n && !found; ++i) {
      char* name = nullptr;
      if (XFetchName(x_, children[i], &name) && name) {
        if (std::string(name) == title) found = children[i];
        XFree(name);
      }
    }
    if (children) XFree(children);
    // Waits until the server has answered everything sent so far, so a late error meets the
    // temporary handler and not the restored one.
    XSync(x_, 0);
    XSetErrorHandler(previous);
    return found;
  }
  // Gives rectangles as x, y, width, height in window coordinates. Sorting makes the comparison
  // independent of the order the server lists them in.
  std::vector<std::tuple<int, int, int, int>> shape(::Window w, int kind) {
    int count = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(x_, w, kind, &count, &ordering);
    std::vector<std::tuple<int, int, int, int>> out;
    for (int i = 0; i < count; ++i) out.emplace_back(rects[i].x, rects[i].y, rects[i].width, rects[i].height);
    if (rects) XFree(rects);
    std::sort(out.begin(), out.end());
    return out;
  }
  // The server itself picks the window under the point, so window shapes count as they would for a
  // real mouse.
  void click(int sx, int sy, unsigned button = 1) {
    XTestFakeMotionEvent(x_, -1, sx, sy, 0);
    XTestFakeButtonEvent(x_, button, 1, 0);
    XTestFakeButtonEvent(x_, button, 0, 0);
    // No reply is read here, so without a flush the requests could stay in the client's buffer.
    XFlush(x_);
  }
  // Press at one point, move through steps, release at the last.
  void dragPointer(int x0, int y0, int x1, int y1) {
    XTestFakeMotionEvent(x_, -1, x0, y0, 0);
    XTestFakeButtonEvent(x_, 1, 1, 0);
    XFlush(x_);
    // The condition is never true and the time is zero: this gives the loop a turn to take the
    // press before the pointer moves.
    uitest::pumpUntil([] { return false; }, 0);
    for (int i = 1; i <= 5; ++i) {
      // Multiplying before dividing makes the fifth step land exactly on the end point. From 450
      // to 500, x goes 460, 470, 480, 490, 500.
      XTestFakeMotionEvent(x_, -1, x0 + (x1 - x0) * i / 5, y0 + (y1 - y0) * i / 5, 0);
      XFlush(x_);
      MSG msg;
      // Several rounds, because the queue can be empty for a moment while the motion is still on
      // its way from the server. Handling each step before the next gives the drag intermediate
      // positions.
      for (int k = 0; k < 5; ++k)
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    }
    XTestFakeButtonEvent(x_, 1, 0, 0);
    XFlush(x_);
  }

  Display* x_ = nullptr;
  std::vector<HWND> made_;
};

// Turns a region into the same sorted x, y, width, height form as shape(), so the two compare
// directly.
std::vector<std::tuple<int, int, int, int>> rectsOf(HRGN rgn) {
  // With no buffer, GetRegionData returns the size needed: a header followed by the rectangles.
  const DWORD n = GetRegionData(rgn, 0, nullptr);
  std::vector<char> buffer(n);
  auto* data = reinterpret_cast<RGNDATA*>(buffer.data());
  GetRegionData(rgn, n, data);
  std::vector<std::tuple<int, int, int, int>> out;
  const auto* r = reinterpret_cast<const RECT*>(data->Buffer);
  for (DWORD i = 0; i < data->rdh.nCount; ++i)
    out.emplace_back(r[i].left, r[i].top, r[i].right - r[i].left, r[i].bottom - r[i].top);
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(Screen, WmPaintReachesTheScreenAndInvalidateRepaints) {
  COLORREF colour = RGB(255, 0, 0);
  // The square covers client 5 to 14, so screen point (106, 106) at client (6, 6) is blue and
  // (150, 150) is outside it.
  HWND h = track(make(0, WS_POPUP, "paint", 100, 100, 120, 80, painter(&colour, RECT{5, 5, 15, 15}, RGB(0, 0, 255))));
  ShowWindow(h, SW_SHOWNA);
  ASSERT_TRUE(waitPixel(150, 150, 0xFF0000));
  EXPECT_TRUE(waitPixel(106, 106, 0x0000FF));
  colour = RGB(0, 255, 0);
  // The colour change alone draws nothing; this makes the handler run again with the new value.
  InvalidateRect(h, nullptr, FALSE);
  EXPECT_TRUE(waitPixel(150, 150, 0x00FF00));
  // GetDC draws outside WM_PAINT too.
  HDC dc = GetDC(h);
  fill(dc, RECT{100, 60, 120, 80}, RGB(255, 255, 0));
  ReleaseDC(h, dc);
  EXPECT_TRUE(waitPixel(210, 170, 0xFFFF00));
}

TEST_F(Screen, TheClassBrushErasesTheBackground) {
  // With no handler, the white can come only from the class brush.
  HWND h = track(make(0, WS_POPUP, "erase", 300, 100, 60, 60, nullptr));
  ShowWindow(h, SW_SHOWNA);
  EXPECT_TRUE(waitPixel(330, 130, 0xFFFFFF));
  HDC dc = GetDC(h);
  fill(dc, RECT{0, 0, 60, 60}, RGB(1, 2, 3));
  ReleaseDC(h, dc);
  EXPECT_TRUE(waitPixel(330, 130, 0x010203));
  // TRUE asks for an erase, which is what puts the brush back over the colour drawn through GetDC.
  InvalidateRect(h, nullptr, TRUE);
  EXPECT_TRUE(waitPixel(330, 130, 0xFFFFFF));
}

TEST_F(Screen, ARingRegionShapesTheWindowAndAClickInTheHoleReachesTheWindowBelow) {
  COLORREF grey = RGB(128, 128, 128), blue = RGB(0, 0, 255);
  std::vector<POINT> belowClicks, ringClicks;
  Handler belowPaint = painter(&grey);
  HWND below = track(make(0, WS_POPUP, "below", 180, 380, 140, 140,
                          [&](HWND hwnd, UINT m, WPARAM w, LPARAM l, LRESULT* r) {
                            if (m == WM_LBUTTONDOWN) belowClicks.push_back(POINT{GET_X_LPARAM(l), GET_Y_LPARAM(l)});
                            return belowPaint(hwnd, m, w, l, r);
                          }));
  ShowWindow(below, SW_SHOWNA);
  // The lower window is on screen before the ring is shown, so the ring ends up above it.
  ASSERT_TRUE(waitPixel(250, 450, 0x808080));
  Handler ringPaint = painter(&blue);
  HWND ring = track(make(0, WS_POPUP, "ring", 200, 400, 100, 100,
                         [&](HWND hwnd, UINT m, WPARAM w, LPARAM l, LRESULT* r) {
                           if (m == WM_LBUTTONDOWN) ringClicks.push_back(POINT{GET_X_LPARAM(l), GET_Y_LPARAM(l)});
                           return ringPaint(hwnd, m, w, l, r);
                         }));
  // One outline draws both squares. The outer runs clockwise and the inner the other way, so under
  // WINDING the counts in the middle cancel to zero and leave a hole from 30 to 70. The line
  // joining the squares is walked there and back and adds no area.
  const POINT pts[] = {{0, 0}, {100, 0}, {100, 100}, {0, 100}, {0, 0}, {30, 30}, {30, 70}, {70, 70}, {70, 30}, {30, 30}};
  HRGN region = CreatePolygonRgn(pts, 10, WINDING);
  // Read before SetWindowRgn, because a successful call hands the region over to the system.
  const auto expected = rectsOf(region);
  ASSERT_EQ(SetWindowRgn(ring, region, TRUE), 1);
  ShowWindow(ring, SW_SHOWNA);
  ASSERT_TRUE(waitPixel(205, 405, 0x0000FF));
  // The hole shows the window below.
  EXPECT_TRUE(waitPixel(250, 450, 0x808080));
  const ::Window xw = xWindow("ring");
  ASSERT_NE(xw, 0u);
  EXPECT_EQ(shape(xw, ShapeBounding), expected);
  EXPECT_EQ(shape(xw, ShapeInput), expected);
  // The hole's centre. The lower window starts at (180, 380), so it should see client (70, 70).
  click(250, 450);
  ASSERT_TRUE(uitest::pumpUntil([&] { return !belowClicks.empty(); }));
  EXPECT_EQ(belowClicks[0].x, 70);
  EXPECT_EQ(belowClicks[0].y, 70);
  // On the ring itself, at client (10, 10). The lower window's count must stay at one.
  click(210, 410);
  ASSERT_TRUE(uitest::pumpUntil([&] { return !ringClicks.empty(); }));
  EXPECT_EQ(ringClicks[0].x, 10);
  EXPECT_EQ(belowClicks.size(), 1u);
  // Removing the region removes the shape.
  SetWindowRgn(ring, nullptr, TRUE);
  EXPECT_TRUE(waitPixel(250, 450, 0x0000FF));
}

TEST_F(Screen, ALayeredWindowKeyedOnMagentaWithAlpha175) {
  COLORREF magenta = RGB(255, 0, 255);
  HWND h = track(make(WS_EX_LAYERED, WS_POPUP, "layered", 500, 100, 80, 60,
                      painter(&magenta, RECT{20, 10, 60, 50}, RGB(255, 0, 0))));
  ASSERT_TRUE(SetLayeredWindowAttributes(h, magenta, 175, LWA_COLORKEY | LWA_ALPHA));
  ShowWindow(h, SW_SHOWNA);
  const ::Window xw = xWindow("layered");
  ASSERT_NE(xw, 0u);
  // The painted square, from (20, 10) to (60, 50), as position and size. The magenta around it is
  // the key and drops out of the shape.
  const std::vector<std::tuple<int, int, int, int>> square = {{20, 10, 40, 40}};
  // The shape follows from what was painted, so it may arrive some time after the window is shown.
  ASSERT_TRUE(uitest::pumpUntil([&] { return shape(xw, ShapeBounding) == square; }));
  EXPECT_EQ(shape(xw, ShapeInput), square);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  ASSERT_EQ(XGetWindowProperty(x_, xw, XInternAtom(x_, "_NET_WM_WINDOW_OPACITY", 0), 0, 1, 0,
                               XA_CARDINAL, &type, &format, &n, &after, &data),
            0);  // Success
  ASSERT_EQ(n, 1u);
  // Xlib returns 32-bit property items as unsigned long, which may be wider, so only the low 32
  // bits are kept.
  const uint64_t opacity = *reinterpret_cast<unsigned long*>(data) & 0xFFFFFFFFu;
  XFree(data);
  // Scales the 32-bit opacity back to 0 to 255 with rounding; 0xAFAFAFAF, for example, gives
  // exactly 175.
  EXPECT_EQ((opacity * 255 + 0x7FFFFFFF) / 0xFFFFFFFFull, 175u);
  BYTE alpha = 0;
  DWORD flags = 0;
  COLORREF key = 0;
  ASSERT_TRUE(GetLayeredWindowAttributes(h, &key, &alpha, &flags));
  EXPECT_EQ(key, magenta);
  EXPECT_EQ(alpha, 175);
}

TEST_F(Screen, ACompositorBlendsTheLayeredWindowOverWhite) {
  if (!g_file_test("/usr/bin/xcompmgr", G_FILE_TEST_IS_EXECUTABLE)) GTEST_SKIP() << "xcompmgr is not installed";
  COLORREF white = RGB(255, 255, 255), magenta = RGB(255, 0, 255);
  HWND under = track(make(0, WS_POPUP, "white", 600, 300, 120, 120, painter(&white)));
  ShowWindow(under, SW_SHOWNA);
  ASSERT_TRUE(waitPixel(660, 360, 0xFFFFFF));
  HWND h = track(make(WS_EX_LAYERED, WS_POPUP, "translucent", 620, 320, 80, 80,
                      painter(&magenta, RECT{10, 10, 70, 70}, RGB(200, 0, 40))));
  SetLayeredWindowAttributes(h, magenta, 175, LWA_COLORKEY | LWA_ALPHA);
  ShowWindow(h, SW_SHOWNA);
  uitest::Program compositor({"/usr/bin/xcompmgr"});
  ASSERT_TRUE(compositor.started());
  // 175/255 of the window's colour over white.
  auto blend = [](int c) { return (c * 175 + 255 * 80 + 127) / 255; };
  const int r = blend(200), g = blend(0), b = blend(40);
  // Allows 3 either way per channel, since a compositor may round differently.
  auto near = [&](uint32_t p) {
    return std::abs(int(p >> 16 & 0xFF) - r) <= 3 && std::abs(int(p >> 8 & 0xFF) - g) <= 3 &&
           std::abs(int(p & 0xFF) - b) <= 3;
  };
  EXPECT_TRUE(uitest::pumpUntil([&] { return near(pixel(660, 360)); })) << std::hex << pixel(660, 360);
  // The key's pixels are outside the window: white shows there.
  EXPECT_TRUE(waitPixel(625, 325, 0xFFFFFF)) << std::hex << pixel(625, 325);
  compositor.kill();
}

TEST_F(Screen, UpdateLayeredWindowShowsAComposedBitmapWithoutWmPaint) {
  int paints = 0;
  // Starts at (0, 0) and 10 by 10, so the later checks prove that UpdateLayeredWindow set the
  // place and size. The handler counts WM_PAINT without answering it.
  HWND h = track(make(WS_EX_LAYERED | WS_EX_TOOLWINDOW, WS_POPUP, "composed", 0, 0, 10, 10,
                      [&](HWND, UINT m, WPARAM, LPARAM, LRESULT*) {
                        if (m == WM_PAINT) ++paints;
                        return false;
                      }));
  HDC screen = GetDC(nullptr);
  HDC mem = CreateCompatibleDC(screen);
  HBITMAP bitmap = CreateCompatibleBitmap(screen, 60, 40);
  HGDIOBJ old = SelectObject(mem, bitmap);
  fill(mem, RECT{0, 0, 60, 40}, RGB(255, 0, 255));
  fill(mem, RECT{10, 10, 30, 30}, RGB(0, 0, 255));
  POINT pos{700, 600}, origin{0, 0};
  SIZE size{60, 40};
  // The last 0 means the bitmap has no alpha of its own; 175 applies to it as a whole.
  BLENDFUNCTION blend{AC_SRC_OVER, 0, 175, 0};
  ASSERT_TRUE(UpdateLayeredWindow(h, screen, &pos, &size, mem, &origin, RGB(255, 0, 255), &blend,
                                  ULW_COLORKEY | ULW_ALPHA));
  // A bitmap still selected into a DC cannot be deleted. The sources go before the window is
  // shown, so the window must have kept its own copy of the picture.
  SelectObject(mem, old);
  DeleteObject(bitmap);
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);
  ShowWindow(h, SW_SHOWNA);
  // Client (15, 15), inside the blue square. With no compositor running the opacity does not
  // change the pixel, so it is pure blue.
  EXPECT_TRUE(waitPixel(715, 615, 0x0000FF));
  RECT r;
  GetWindowRect(h, &r);
  EXPECT_EQ(r.left, 700);
  EXPECT_EQ(r.bottom - r.top, 40);
  const ::Window xw = xWindow("composed");
  ASSERT_NE(xw, 0u);
  const std::vector<std::tuple<int, int, int, int>> square = {{10, 10, 20, 20}};
  EXPECT_TRUE(uitest::pumpUntil([&] { return shape(xw, ShapeBounding) == square; }));
  EXPECT_EQ(paints, 0);
  // A window that is not layered is refused.
  HWND plain = track(make(0, WS_POPUP, "plain", 0, 0, 10, 10, nullptr));
  EXPECT_FALSE(UpdateLayeredWindow(plain, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0));
  EXPECT_FALSE(SetLayeredWindowAttributes(plain, 0, 100, LWA_ALPHA));
}

// A frameless window: a caption strip on top, a grip at the bottom right,
// a WM_MOVING handler that keeps it in the work area.
struct Frameless {
  std::vector<UINT> seen;
  std::vector<RECT> moving;
  // The lambda keeps this, so the struct must outlive the window's last handled message.
  Handler handler() {
    return [this](HWND hwnd, UINT m, WPARAM, LPARAM l, LRESULT* r) {
      if (m == WM_NCHITTEST) {
        // WM_NCHITTEST carries screen coordinates, so they are compared with the window rectangle
        // and not the client one.
        POINT p{GET_X_LPARAM(l), GET_Y_LPARAM(l)};
        RECT w;
        GetWindowRect(hwnd, &w);
        if (p.x >= w.right - 10 && p.y >= w.bottom - 10 && p.x < w.right && p.y < w.bottom) *r = HTBOTTOMRIGHT;
        else if (p.y >= w.top && p.y < w.top + 20 && p.x >= w.left && p.x < w.right) *r = HTCAPTION;
        else return false;
        return true;
      }
      if (m == WM_MOVING) {
        auto* rect = reinterpret_cast<RECT*>(l);
        RECT work;
        SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
        // The size is taken before the edges change, so clamping moves the window without resizing
        // it. The window must fit in the work area, since std::clamp needs its low bound no
        // greater than its high one.
        const int w = rect->right - rect->left, h = rect->bottom - rect->top;
        rect->left = std::clamp<LONG>(rect->left, work.left, work.right - w);
        rect->top = std::clamp<LONG>(rect->top, work.top, work.bottom - h);
        rect->right = rect->left + w;
        rect->bottom = rect->top + h;
        moving.push_back(*rect);
        // The new position goes back through the rectangle lParam points to, so the message can
        // still go on to DefWindowProcW.
        return false;
      }
      if (m == WM_ENTERSIZEMOVE || m == WM_EXITSIZEMOVE || m == WM_SIZING) seen.push_back(m);
      return false;
    };
  }
};

TEST_F(Screen, AFramelessWindowMovesByItsCaptionAndSizesByItsGrip) {
  Frameless f;
  HWND h = track(make(0, WS_POPUP, "frameless", 400, 300, 200, 150, f.handler()));
  ShowWindow(h, SW_SHOWNA);
  ASSERT_TRUE(waitPixel(500, 400, 0xFFFFFF));
  // Starts 10 pixels down, inside the 20-pixel caption strip. Moving by (50, 30) takes the window
  // from (400, 300) to (450, 330).
  dragPointer(450, 310, 500, 340);
  RECT r{};
  ASSERT_TRUE(uitest::pumpUntil([&] {
    GetWindowRect(h, &r);
    return r.left == 450 && r.top == 330;
  })) << r.left << "," << r.top;
  EXPECT_EQ(r.right - r.left, 200);
  ASSERT_TRUE(uitest::pumpUntil([&] { return std::count(f.seen.begin(), f.seen.end(), WM_EXITSIZEMOVE) == 1; }));
  EXPECT_EQ(f.seen.front(), WM_ENTERSIZEMOVE);
  EXPECT_FALSE(f.moving.empty());
  // The grip: 649,479 is inside the bottom-right 10 pixels.
  dragPointer(645, 475, 685, 495);
  ASSERT_TRUE(uitest::pumpUntil([&] {
    GetWindowRect(h, &r);
    return r.right - r.left == 240 && r.bottom - r.top == 170;
  })) << r.right - r.left << "x" << r.bottom - r.top;
  EXPECT_EQ(r.left, 450);
  EXPECT_NE(std::find(f.seen.begin(), f.seen.end(), WM_SIZING), f.seen.end());
  RECT client;
  GetClientRect(h, &client);
  EXPECT_EQ(client.right, 240);
  // Dragged far off the left edge, the handler keeps it in the work area.
  dragPointer(470, 340, 0, 340);
  ASSERT_TRUE(uitest::pumpUntil([&] {
    return std::count(f.seen.begin(), f.seen.end(), WM_EXITSIZEMOVE) == 3;
  }));
  // Keeps the loop running a little longer, so that a late move would show in the rectangle read
  // next.
  uitest::pumpUntil([] { return false; }, 1);
  GetWindowRect(h, &r);
  RECT work;
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  EXPECT_EQ(r.left, work.left);
}

TEST_F(Screen, NonClientLeaveTrackingGivesWmNcMouseLeave) {
  std::vector<UINT> got;
  // Answering HTCAPTION everywhere makes the entire window non-client, so plain mouse messages
  // should not appear.
  HWND h = track(make(0, WS_POPUP, "ncleave", 900, 100, 80, 80, [&](HWND hwnd, UINT m, WPARAM, LPARAM, LRESULT* r) {
    if (m == WM_NCHITTEST) {
      *r = HTCAPTION;
      return true;
    }
    // Tracking is asked for on the first move alone. The push comes later in the handler, so got
    // is still empty here that one time.
    if (m == WM_NCMOUSEMOVE && got.empty()) {
      TRACKMOUSEEVENT t;
      // TME_NONCLIENT selects WM_NCMOUSELEAVE; TME_LEAVE by itself would ask for WM_MOUSELEAVE.
      t.dwFlags = TME_LEAVE | TME_NONCLIENT;
      t.hwndTrack = hwnd;
      TrackMouseEvent(&t);
    }
    if (m == WM_NCMOUSEMOVE || m == WM_NCMOUSELEAVE || m == WM_MOUSELEAVE || m == WM_MOUSEMOVE) got.push_back(m);
    return false;
  }));
  ShowWindow(h, SW_SHOWNA);
  ASSERT_TRUE(waitPixel(940, 140, 0xFFFFFF));
  XTestFakeMotionEvent(x_, -1, 930, 130, 0);
  XFlush(x_);
  ASSERT_TRUE(uitest::pumpUntil([&] { return !got.empty(); }));
  // Well outside the window, which spans 900 to 979 across and 100 to 179 down.
  XTestFakeMotionEvent(x_, -1, 1100, 300, 0);
  XFlush(x_);
  ASSERT_TRUE(uitest::pumpUntil([&] { return std::count(got.begin(), got.end(), WM_NCMOUSELEAVE) == 1; }));
  EXPECT_EQ(std::count(got.begin(), got.end(), WM_MOUSELEAVE), 0);
  EXPECT_EQ(std::count(got.begin(), got.end(), WM_MOUSEMOVE), 0);
  EXPECT_EQ(got.front(), WM_NCMOUSEMOVE);
}

TEST_F(Screen, NcCalcSizeInsetsTheClientAreaAndItsChildren) {
  COLORREF blue = RGB(0, 0, 255), green = RGB(0, 255, 0);
  int ncPaints = 0;
  Handler parentPaint = painter(&blue);
  HWND h = track(make(0, WS_POPUP, "inset", 100, 600, 120, 100, [&](HWND hwnd, UINT m, WPARAM w, LPARAM l, LRESULT* r) {
    if (m == WM_NCCALCSIZE) {
      // Both forms of this message begin with the window's rectangle, so the cast holds whatever
      // wParam says. Shrinking it by 10 on each side turns 120 by 100 into a client area of 100 by
      // 80.
      auto* rect = reinterpret_cast<RECT*>(l);
      InflateRect(rect, -10, -10);
      *r = 0;
      return true;
    }
    if (m == WM_NCPAINT) {
      ++ncPaints;
      // A window DC counts from the window's own corner, so this rectangle spans the frame and the
      // client area alike. The later pixel checks show the client's and child's colours where they
      // belong.
      HDC dc = GetWindowDC(hwnd);
      fill(dc, RECT{0, 0, 120, 100}, RGB(255, 255, 0));
      ReleaseDC(hwnd, dc);
      *r = 0;
      return true;
    }
    return parentPaint(hwnd, m, w, l, r);
  }));
  HWND child = make(0, WS_CHILD | WS_VISIBLE, "", 0, 0, 20, 20, painter(&green), h);
  ASSERT_NE(child, nullptr);
  RECT client;
  GetClientRect(h, &client);
  EXPECT_EQ(client.right, 100);
  EXPECT_EQ(client.bottom, 80);
  ShowWindow(h, SW_SHOWNA);
  EXPECT_TRUE(waitPixel(102, 602, 0xFFFF00));   // frame
  EXPECT_TRUE(waitPixel(112, 612, 0x00FF00));   // the child at client (0, 0)
  EXPECT_TRUE(waitPixel(150, 650, 0x0000FF));   // the client area
  EXPECT_GE(ncPaints, 1);
  POINT p{0, 0};
  // 100 + 10 and 600 + 10: the child's origin includes the parent's inset.
  ClientToScreen(child, &p);
  EXPECT_EQ(p.x, 110);
  EXPECT_EQ(p.y, 610);
}

}  // namespace
