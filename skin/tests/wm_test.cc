// A skinned frame's caption buttons under a window manager (openbox on a
// display of the test's own): minimise and maximise show in the window's
// _NET_WM_STATE, and restoring clears them.
#include "skin/kivelwindow.h"

#include "skintest.h"
#include "windowskin.h"
#include "../../platform/ui/tests/uitest.h"

#include <gtest/gtest.h>
// After GoogleTest: X11 defines None and Bool.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <memory>
#include <set>
#include <string>

#include "../../platform/ui/tests/manageddisplay.h"

using namespace Kivels;
using namespace skintest;

namespace {

// Initialised before main() runs the tests, so the display is registered in time; GoogleTest then
// owns the object and deletes it.
const auto* const gDisplay = ::testing::AddGlobalTestEnvironment(new uitest::ManagedDisplayEnvironment);

// Watches the window from outside: x_ is a connection of the test's own, so states and pixels come
// from the X server, while host_ goes through the window layer. The test waits until both agree.
class ManagedSkinnedWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    x_ = XOpenDisplay(nullptr);
    // A failed assertion here skips the test body but not TearDown(), which therefore has to cope
    // with a null x_ and an empty host_.
    ASSERT_NE(x_, nullptr);
    ASSERT_TRUE(HaveDisplay());
    writeWindowSkin(skins_);
    skin_ = std::make_unique<CKivel>(skins_.root());
    ASSERT_TRUE(skin_->load("s"));
  }
  void TearDown() override {
    // The window goes first, while the skin it was built with still exists; skin_ and skins_ are
    // destroyed later, with the fixture.
    host_.reset();
    if (x_) XCloseDisplay(x_);
  }
  // The client window titled `title`, wherever the manager put it.
  ::Window find(::Window under, const std::string& title) {
    char* name = nullptr;
    if (XFetchName(x_, under, &name) && name) {
      const bool same = title == name;
      XFree(name);
      if (same) return under;
    }
    ::Window root, parent, *children = nullptr, found = 0;
    unsigned n = 0;
    if (!XQueryTree(x_, under, &root, &parent, &children, &n)) return 0;
    // Depth first, since a manager commonly puts the client inside a frame window of its own,
    // below the root's children. The search stops at the first match, and 0 means none.
    for (unsigned i = 0; i < n && !found; ++i) found = find(children[i], title);
    if (children) XFree(children);
    return found;
  }
  std::set<std::string> netState(::Window w) {
    const Atom property = XInternAtom(x_, "_NET_WM_STATE", 0);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::set<std::string> out;
    // The length 64 counts 32-bit units, so up to 64 atoms are read. A window without the property
    // gives type 0 and so an empty set, which hasState() takes as no state at all.
    if (XGetWindowProperty(x_, w, property, 0, 64, 0, XA_ATOM, &type, &format, &count, &after, &data) == 0 &&
        type == XA_ATOM) {
      // Xlib hands out items of format 32 as longs, the size of an Atom, even where a long has 64
      // bits.
      const auto* atoms = reinterpret_cast<const Atom*>(data);
      for (unsigned long i = 0; i < count; ++i)
        if (char* n = XGetAtomName(x_, atoms[i])) {
          out.insert(n);
          XFree(n);
        }
    }
    if (data) XFree(data);
    return out;
  }
  bool hasState(::Window w, const char* state) { return netState(w).count(state) != 0; }
  uint32_t pixel(int sx, int sy) {
    // Read from the root window, so this is what the screen shows at that point, whichever window
    // drew it.
    XImage* image = XGetImage(x_, DefaultRootWindow(x_), sx, sy, 1, 1, AllPlanes, ZPixmap);
    // Outside the 24 bits the other results are masked to, so a failed read never equals a colour.
    if (!image) return 0xFFFFFFFF;
    const uint32_t p = uint32_t(XGetPixel(image, 0, 0)) & 0xFFFFFF;
    XDestroyImage(image);
    return p;
  }
  static uint32_t rgb(Rgb c) { return uint32_t(c.r) << 16 | uint32_t(c.g) << 8 | c.b; }
  RECT rect() {
    RECT r{};
    GetWindowRect(*host_, &r);
    return r;
  }
  // Clicks a caption button `fromRight` pixels left of the frame's right
  // edge, once the button shows where the window now is.
  void clickButton(int fromRight) {
    POINT at{};
    ASSERT_TRUE(uitest::pumpUntil([&] {
      // The rectangle is read anew at each poll, as the manager may move or resize the window. 15
      // below the top is inside the buttons' rows 8 to 21; with the right edge at 400 and
      // `fromRight` 82 the point is x = 318, inside the minimise button's 310 to 325.
      const RECT r = rect();
      at = POINT{r.right - fromRight, r.top + 15};
      return pixel(at.x, at.y) == rgb(kClose);
    }, 30)) << "the button never showed: " << rect().left << "," << rect().top << "-" << rect().right << ","
             << rect().bottom << " " << std::hex << pixel(at.x, at.y) << " frame " << pixel(rect().left + 50, rect().top + 3)
             << " mid " << pixel((rect().left + rect().right) / 2, (rect().top + rect().bottom) / 2);
    XTestFakeMotionEvent(x_, -1, at.x, at.y, 0);
    XTestFakeButtonEvent(x_, 1, 1, 0);
    XTestFakeButtonEvent(x_, 1, 0, 0);
    // Xlib queues requests, so without the flush the click could stay in the client's buffer.
    XFlush(x_);
  }

  Display* x_ = nullptr;
  SkinsFolder skins_;
  std::unique_ptr<CKivel> skin_;
  std::unique_ptr<Host> host_;
};

}  // namespace

TEST_F(ManagedSkinnedWindow, MinimiseAndMaximiseShowInTheWindowStateAndRestoreClearsThem) {
  host_ = std::make_unique<Host>("app", "main", skin_.get());
  host_->Create(nullptr, RECT{100, 100, 400, 300}, "host", WS_POPUP, 0, 0);
  ASSERT_NE(host_->m_hWnd, nullptr);
  ASSERT_NE(host_->getWindowSkin(), nullptr);
  SetWindowTextW(*host_, "managed-frame");
  ShowWindow(*host_, SW_SHOW);
  ::Window xw = 0;
  ASSERT_TRUE(uitest::pumpUntil([&] { return (xw = find(DefaultRootWindow(x_), "managed-frame")) != 0; }, 30));

  // Minimise: the manager hides it; restoring shows it again.
  clickButton(82);
  EXPECT_TRUE(uitest::pumpUntil([&] { return hasState(xw, "_NET_WM_STATE_HIDDEN") && IsIconic(*host_); }, 30));
  // A minimised window shows no button to click, so the restore goes through ShowWindow().
  ShowWindow(*host_, SW_RESTORE);
  EXPECT_TRUE(uitest::pumpUntil([&] { return !hasState(xw, "_NET_WM_STATE_HIDDEN") && !IsIconic(*host_); }, 30));

  // Maximise, then the same button restores.
  clickButton(62);
  EXPECT_TRUE(uitest::pumpUntil([&] {
    return hasState(xw, "_NET_WM_STATE_MAXIMIZED_VERT") && hasState(xw, "_NET_WM_STATE_MAXIMIZED_HORZ") &&
           IsZoomed(*host_);
  }, 30));
  RECT work{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  // The state can change before the new size arrives, so the width has a wait of its own.
  EXPECT_TRUE(uitest::pumpUntil([&] { return rect().right - rect().left == work.right - work.left; }, 30))
      << rect().right - rect().left;
  clickButton(62);
  EXPECT_TRUE(uitest::pumpUntil([&] {
    return !hasState(xw, "_NET_WM_STATE_MAXIMIZED_VERT") && !hasState(xw, "_NET_WM_STATE_MAXIMIZED_HORZ") &&
           !IsZoomed(*host_);
  }, 30)) << "still maximised";
  // Back to the width it was created with: 400 - 100.
  EXPECT_TRUE(uitest::pumpUntil([&] { return rect().right - rect().left == 300; }, 30)) << rect().right - rect().left;
}
