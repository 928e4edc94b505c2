// The bars: toolbar buttons clicked, checked and dropped down by XTest,
// their hot image read back from the screen, tips asked of the parent;
// status bar parts and tips; rebar bands in rows with a chevron; the
// command bar's menus; tracking tooltips placed by their owner.
#include "platform/ui/atlctrlw.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/icon.h"
#include "platform/ui/superclass.h"

#include <gtest/gtest.h>
// After GoogleTest, before the input helper undefines X11's words.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "shownmenu.h"
#include "uitest.h"
#include "xinput.h"

#include <cairo.h>
#include <glib.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

namespace {

// Created during static initialisation so that GoogleTest sets the display up before the first
// test. GoogleTest owns the object from here on.
const auto* const gDisplay = ::testing::AddGlobalTestEnvironment(new uitest::PrivateDisplayEnvironment);

constexpr COLORREF kRed = RGB(255, 0, 0), kGreen = RGB(0, 255, 0), kMagenta = RGB(255, 0, 255);

// What the host window was told.
struct Told {
  UINT message = 0;  // WM_COMMAND, or the WM_NOTIFY code
  WPARAM wParam = 0;
  // The sending control for WM_COMMAND and WM_NOTIFY. For WM_MENUSELECT it holds the menu handle
  // from lParam, cast to HWND, and null there marks a closed menu.
  HWND from = nullptr;
  UINT_PTR id = 0;
  int item = 0;  // TBN_DROPDOWN's button, RBN_CHEVRONPUSHED's band
  RECT rect;
};
// Filled by hostProc in order of arrival, on the thread that pumps messages. The input threads do
// not touch it, so it has no lock.
std::vector<Told> gTold;
// The text the host gives tooltips, by tool id.
std::map<UINT_PTR, std::string> gTips;
// Called for TTN_SHOW: non-zero when it placed the tip.
std::function<LRESULT(NMHDR*)> gOnShow;
// The popup menu handle and raw lParam of each WM_INITMENUPOPUP, in order of arrival.
std::vector<std::pair<HMENU, LPARAM>> gMenuPopups;
// The command of the last entry highlighted in a menu the host heard of.
std::atomic<unsigned> gHighlighted{0};

// Records what the controls under test tell their parent, so that a test can act first and compare
// afterwards. It also plays the parent's part where a control asks something: it supplies tip
// texts from gTips and lets gOnShow answer TTN_SHOW.
LRESULT hostProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_COMMAND:
      gTold.push_back(Told{WM_COMMAND, wParam, reinterpret_cast<HWND>(lParam), 0, 0, RECT{}});
      return 0;
    case WM_INITMENUPOPUP:
      gMenuPopups.emplace_back(reinterpret_cast<HMENU>(wParam), lParam);
      return 0;
    case WM_MENUSELECT:
      gTold.push_back(Told{WM_MENUSELECT, wParam, reinterpret_cast<HWND>(lParam), 0, 0, RECT{}});
      // Kept apart from gTold, as an atomic, because a driver thread polls it while this thread
      // goes on appending to the vector.
      if (HIWORD(wParam) & MF_HILITE) gHighlighted = LOWORD(wParam);
      return 0;
    case WM_NOTIFY: {
      auto* hdr = reinterpret_cast<NMHDR*>(lParam);
      Told t{hdr->code, wParam, hdr->hwndFrom, hdr->idFrom, 0, RECT{}};
      if (hdr->code == TBN_DROPDOWN) {
        auto* nm = reinterpret_cast<NMTOOLBARW*>(lParam);
        t.item = nm->iItem;
        t.rect = nm->rcButton;
      } else if (hdr->code == RBN_CHEVRONPUSHED) {
        auto* nm = reinterpret_cast<NMREBARCHEVRON*>(lParam);
        t.item = int(nm->uBand);
        t.rect = nm->rc;
        // A chevron notice stores the band's id in place of the message's wParam, so that a test
        // can check both the band's index (item) and its id.
        t.wParam = nm->wID;
      } else if (hdr->code == TTN_GETDISPINFOW) {
        auto* info = reinterpret_cast<NMTTDISPINFOW*>(lParam);
        auto it = gTips.find(hdr->idFrom);
        // For an id that is not in gTips the text stays as the control sent it, which lets the
        // control fall back on a text of its own.
        if (it != gTips.end()) std::strncpy(info->szText, it->second.c_str(), sizeof info->szText - 1);
      }
      // Stored before gOnShow runs, so the TTN_SHOW is counted even when the callback causes
      // further messages.
      gTold.push_back(t);
      if (hdr->code == TTN_SHOW && gOnShow) return gOnShow(hdr);
      return 0;
    }
    default:
      return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

size_t count(UINT message) {
  return size_t(std::count_if(gTold.begin(), gTold.end(), [&](const Told& t) { return t.message == message; }));
}
// Searches from the newest entry back. The pointer leads into gTold and goes stale with the next
// message recorded or a clear(), so use it before pumping again.
const Told* last(UINT message) {
  for (auto it = gTold.rbegin(); it != gTold.rend(); ++it)
    if (it->message == message) return &*it;
  return nullptr;
}

// A 24-bit strip of 16x16 images, image i filled with colours[i] but for
// a magenta key square in its top-left corner.
HBITMAP strip(const std::vector<COLORREF>& colours) {
  BITMAPINFO bi{};
  bi.bmiHeader.biWidth = LONG(16 * colours.size());
  // The negative height makes the rows run from top to bottom, so y = 0 in the loop below is the
  // top row that carries the key square.
  bi.bmiHeader.biHeight = -16;
  bi.bmiHeader.biBitCount = 24;
  void* bits = nullptr;
  HBITMAP b = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!b) return nullptr;
  // Rows of a DIB are padded to a multiple of 4 bytes. Three images are 48 pixels wide, which is
  // 144 bytes and needs no padding.
  const int stride = ((bi.bmiHeader.biWidth * 3) + 3) & ~3;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < bi.bmiHeader.biWidth; ++x) {
      // The column picks the image: x = 18 is column 2 of image 1 and magenta in the top four
      // rows, while x = 20 is column 4 and has that image's own colour.
      const COLORREF c = (x % 16 < 4 && y < 4) ? kMagenta : colours[size_t(x / 16)];
      auto* p = static_cast<uint8_t*>(bits) + y * stride + x * 3;
      // A 24-bit DIB stores blue first, then green, then red.
      p[0] = GetBValue(c);
      p[1] = GetGValue(c);
      p[2] = GetRValue(c);
    }
  return b;
}

// Magenta becomes the transparent colour of each image. The list copies the pixels, so the strip
// can be deleted at once. The caller owns the list returned and normally hands it to keep().
HIMAGELIST imageList(const std::vector<COLORREF>& colours) {
  HIMAGELIST list = ImageList_Create(16, 16, ILC_COLOR24 | ILC_MASK, 0, 0);
  HBITMAP b = strip(colours);
  ImageList_AddMasked(list, b, kMagenta);
  DeleteObject(b);
  return list;
}

// Gives each test a hidden popup host of 600 by 300 pixels at (60, 60), whose procedure records
// notices. Tests build controls as its children, act on them by messages or through drive(), which
// feeds real input from a second thread while this one pumps, and then compare gTold, control
// state or screen pixels.
class BarsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These globals outlive a test, so what the previous one recorded or set has to go before new
    // windows start to send messages.
    gTold.clear();
    gTips.clear();
    gOnShow = nullptr;
    gMenuPopups.clear();
    InitCommonControls();
    // The class stays registered for the life of the process, so this runs for the first test and
    // later ones check the stored result.
    static bool registered = [] {
      WNDCLASSEXW wc;
      wc.lpfnWndProc = &hostProc;
      wc.lpszClassName = "BarsTestHost";
      wc.hbrBackground = GetSysColorBrush(COLOR_WINDOW);
      return RegisterClassExW(&wc) != 0;
    }();
    ASSERT_TRUE(registered);
    host_ = CreateWindowExW(0, "BarsTestHost", "Bars", WS_POPUP, 60, 60, 600, 300, nullptr, nullptr, nullptr,
                            nullptr);
    ASSERT_NE(host_, nullptr);
    // A connection of the test's own, used by pixel() to read the screen independently of the
    // toolkit's connection.
    x_ = XOpenDisplay(nullptr);
    ASSERT_NE(x_, nullptr);
  }
  void TearDown() override {
    // A test's callback may capture locals that no longer exist by now, and destroying windows can
    // still send notices, so it is cleared first.
    gOnShow = nullptr;
    for (HIMAGELIST l : lists_) ImageList_Destroy(l);
    // Some tests destroy the host themselves, hence the check.
    if (IsWindow(host_)) DestroyWindow(host_);
    if (x_) XCloseDisplay(x_);
  }
  // Starts with no size: a style without CCS_NORESIZE lets the bar size itself to the parent, and
  // tests with that style size it by hand or through a rebar band.
  HWND toolbar(DWORD style, DWORD exStyle = 0) {
    HWND tb = CreateWindowExW(0, TOOLBARCLASSNAMEW, "", WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0, host_,
                              reinterpret_cast<HMENU>(intptr_t(59393)), nullptr, nullptr);
    // The structure size has to be announced before the first TB_ADDBUTTONSW, which reads an array
    // of these structures.
    SendMessageW(tb, TB_BUTTONSTRUCTSIZE, sizeof(TBBUTTON), 0);
    SendMessageW(tb, TB_SETEXTENDEDSTYLE, 0, LPARAM(exStyle));
    return tb;
  }
  // Toolbars use an image list without owning it. Lists passed through here live until TearDown
  // and are destroyed there.
  HIMAGELIST keep(HIMAGELIST l) {
    lists_.push_back(l);
    return l;
  }
  // The string argument is an index into the toolbar's string pool, a pointer to a text cast to an
  // integer, or -1 for none. Passing 0 as the state gives a disabled button.
  static TBBUTTON button(int image, int command, BYTE style, intptr_t string, BYTE state = TBSTATE_ENABLED) {
    TBBUTTON b;
    b.iBitmap = image;
    b.idCommand = command;
    b.fsState = state;
    b.fsStyle = style;
    b.iString = string;
    return b;
  }
  static RECT itemRect(HWND tb, int index) {
    RECT r{};
    SendMessageW(tb, TB_GETITEMRECT, WPARAM(index), LPARAM(&r));
    return r;
  }
  // A point of a child window's client area on the screen.
  static POINT onScreen(HWND hwnd, int x, int y) {
    POINT p{x, y};
    ClientToScreen(hwnd, &p);
    return p;
  }
  // Runs `drive` on a thread of its own with the host shown, pumping
  // until it ended and `done`.
  // Input can stay queued in GTK under this bare display until the next
  // input arrives: until `done`, the pointer moves by a pixel and back
  // now and then, which also leaves what the steps did in place.
  void drive(const std::function<void(uitest::XInput&)>& steps, const std::function<bool()>& done) {
    ShowWindow(host_, SW_SHOW);
    // Two flags with different directions: the driver sets ended when its steps are through, and
    // this thread sets finished when it has seen the result and the driver may stop nudging the
    // pointer.
    std::atomic<bool> ended{false}, finished{false};
    std::thread driver([&] {
      uitest::XInput x;
      EXPECT_TRUE(x.pointAt(host_));
      steps(x);
      x.settled();
      ended = true;
      int step = 0;
      // The condition is used as a polling loop: it returns true just when the test has finished,
      // and on every 30th poll it makes the small movement that flushes queued input.
      uitest::waitFor([&] {
        if (finished.load()) return true;
        if (++step % 30 == 0) {
          const POINT p = x.pointer();
          x.moveTo(p.x + 1, p.y);
          x.moveTo(p.x, p.y);
        }
        return false;
      });
    });
    // The windows belong to this thread, so it has to pump while the other one produces input.
    // Requiring ended as well as done() means that all the steps were given before the caller
    // checks the results.
    EXPECT_TRUE(uitest::pumpUntil([&] { return ended.load() && done(); }));
    // Set even if the wait above failed. Without it, join() would wait for the driver's nudging
    // loop to run into its own limit.
    finished = true;
    driver.join();
  }
  // Rests the pointer at `p` until `shown`. A motion can stay queued in
  // GTK after a tooltip's window hid under this bare display until the
  // next input: the pointer then moves by a pixel and back.
  static void hover(uitest::XInput& x, POINT p, const std::function<bool()>& shown) {
    x.moveTo(p.x, p.y);
    x.settled();
    int step = 0;
    uitest::waitFor([&] {
      if (shown()) return true;
      // Alternates between the two positions: the 20th poll moves to p.x + 1, the 40th back to
      // p.x, the 60th to p.x + 1 again. The point should therefore lie at least a pixel inside its
      // target.
      if (++step % 20 == 0) x.moveTo(p.x + (step / 20) % 2, p.y);
      return false;
    });
  }
  uint32_t pixel(POINT p) {
    XImage* image = XGetImage(x_, DefaultRootWindow(x_), p.x, p.y, 1, 1, AllPlanes, ZPixmap);
    // No real pixel can equal this value, since those are masked to 24 bits, so a failed read does
    // not match a colour from rgb().
    if (!image) return 0xFFFFFFFF;
    const uint32_t v = uint32_t(XGetPixel(image, 0, 0)) & 0xFFFFFF;
    XDestroyImage(image);
    return v;
  }
  // A COLORREF has red in its lowest byte, while the screen's pixel has it in the highest of
  // three: kRed is 0x0000FF as a COLORREF and 0xFF0000 here.
  static uint32_t rgb(COLORREF c) { return uint32_t(GetRValue(c)) << 16 | uint32_t(GetGValue(c)) << 8 | GetBValue(c); }

  HWND host_ = nullptr;
  Display* x_ = nullptr;
  std::vector<HIMAGELIST> lists_;
};

// ---------------------------------------------------------------- toolbar

TEST_F(BarsTest, ToolbarButtonsTextsAndStatesReadBack) {
  HWND tb = toolbar(TBSTYLE_FLAT | TBSTYLE_LIST | CCS_NODIVIDER | CCS_NORESIZE | CCS_NOPARENTALIGN);
  SendMessageW(tb, TB_SETIMAGELIST, 0, LPARAM(keep(imageList({kRed, kGreen}))));
  SendMessageW(tb, TB_SETBITMAPSIZE, 0, MAKELONG(16, 16));
  SendMessageW(tb, TB_SETBUTTONSIZE, 0, MAKELONG(16, 16));
  // One call can add several strings, each ended by a zero and the whole by a second zero, which
  // the literal's own terminator provides. The result is the index of the first string added: 0
  // here, and 2 for the next call because two are already there.
  EXPECT_EQ(SendMessageW(tb, TB_ADDSTRINGW, 0, LPARAM("First Match\0Previous Match\0")), 0);
  EXPECT_EQ(SendMessageW(tb, TB_ADDSTRINGW, 0, LPARAM("Next Match\0")), 2);
  const BYTE shown = BTNS_AUTOSIZE | BTNS_SHOWTEXT;
  // The last argument picks the pool string, so command 202 shows "Previous Match". The separator
  // takes index 2, which puts command 201 at index 3.
  TBBUTTON buttons[] = {button(0, 200, shown, 0), button(1, 202, shown, 1), button(0, 0, BTNS_SEP, -1),
                        button(1, 201, shown, 2)};
  ASSERT_TRUE(SendMessageW(tb, TB_ADDBUTTONSW, 4, LPARAM(buttons)));
  EXPECT_EQ(SendMessageW(tb, TB_BUTTONCOUNT, 0, 0), 4);
  EXPECT_EQ(SendMessageW(tb, TB_COMMANDTOINDEX, 201, 0), 3);
  EXPECT_EQ(SendMessageW(tb, TB_COMMANDTOINDEX, 999, 0), -1);
  // Texts by length first, then whole.
  EXPECT_EQ(SendMessageW(tb, TB_GETBUTTONTEXTW, 202, 0), LRESULT(std::strlen("Previous Match")));
  char text[64] = {};
  SendMessageW(tb, TB_GETBUTTONTEXTW, 202, LPARAM(text));
  EXPECT_STREQ(text, "Previous Match");
  // Auto-sized buttons follow their texts, side by side.
  const RECT first = itemRect(tb, 0), second = itemRect(tb, 1), sep = itemRect(tb, 2), fourth = itemRect(tb, 3);
  EXPECT_EQ(second.left, first.right);
  // "Previous Match" is longer than "First Match", so an auto-sized button has to be wider.
  EXPECT_GT(second.right - second.left, first.right - first.left);
  EXPECT_EQ(sep.left, second.right);
  EXPECT_EQ(fourth.left, sep.right);
  EXPECT_GT(sep.right - sep.left, 0);
  // The state table of the note editor's format buttons, through the info.
  for (BYTE state : {BYTE(TBSTATE_INDETERMINATE), BYTE(TBSTATE_CHECKED | TBSTATE_ENABLED), BYTE(TBSTATE_CHECKED),
                     BYTE(TBSTATE_ENABLED)}) {
    TBBUTTONINFOW info;
    info.dwMask = TBIF_STATE;
    // TB_GETBUTTONINFOW returns the button's index, and -1 if the command is unknown. Index 0 is a
    // success, so the test is for not being negative.
    ASSERT_GE(SendMessageW(tb, TB_GETBUTTONINFOW, 201, LPARAM(&info)), 0);
    info.fsState = state;
    ASSERT_TRUE(SendMessageW(tb, TB_SETBUTTONINFOW, 201, LPARAM(&info)));
    EXPECT_EQ(SendMessageW(tb, TB_GETSTATE, 201, 0), state);
    // Both sides are reduced to a bool, because the message may return any non-zero number and the
    // mask yields the flag's own value.
    EXPECT_EQ(SendMessageW(tb, TB_ISBUTTONCHECKED, 201, 0) != 0, (state & TBSTATE_CHECKED) != 0);
  }
  EXPECT_EQ(SendMessageW(tb, TB_GETSTATE, 999, 0), -1);
  // The style field alone, as the main toolbar makes its drop-downs.
  TBBUTTONINFOW style;
  style.dwMask = TBIF_STYLE;
  SendMessageW(tb, TB_GETBUTTONINFOW, 200, LPARAM(&style));
  EXPECT_EQ(style.fsStyle, shown);
  style.fsStyle |= BTNS_DROPDOWN;
  SendMessageW(tb, TB_SETBUTTONINFOW, 200, LPARAM(&style));
  // The expected 0 is the index of command 200, not a failure code.
  EXPECT_EQ(SendMessageW(tb, TB_GETBUTTONINFOW, 200, LPARAM(&style)), 0);
  EXPECT_EQ(style.fsStyle, shown | BTNS_DROPDOWN);
  // A hidden button takes no room; a deleted one is gone.
  SendMessageW(tb, TB_HIDEBUTTON, 202, TRUE);
  // With command 202 hidden, the separator at index 2 moves up to the right edge of the first
  // button. Hidden buttons keep their index.
  EXPECT_EQ(itemRect(tb, 2).left, first.right);
  // Takes an index, not a command: index 1 is the hidden 202. Its removal moves command 201 from
  // index 3 to 2.
  ASSERT_TRUE(SendMessageW(tb, TB_DELETEBUTTON, 1, 0));
  EXPECT_EQ(SendMessageW(tb, TB_COMMANDTOINDEX, 201, 0), 2);
  SIZE ideal{};
  SendMessageW(tb, TB_GETIDEALSIZE, FALSE, LPARAM(&ideal));
  // The ideal width ends where the last button ends, with no extra margin.
  EXPECT_EQ(ideal.cx, itemRect(tb, 2).right);
}

TEST_F(BarsTest, AClickIsACommandACheckButtonTogglesAndADisabledOneIsDead) {
  HWND tb = toolbar(TBSTYLE_FLAT | CCS_NODIVIDER);
  SendMessageW(tb, TB_SETIMAGELIST, 0, LPARAM(keep(imageList({kRed, kGreen, kRed}))));
  SendMessageW(tb, TB_SETBITMAPSIZE, 0, MAKELONG(16, 16));
  TBBUTTON buttons[] = {button(0, 57600, BTNS_BUTTON, -1), button(1, 32776, BTNS_CHECK | BTNS_AUTOSIZE, -1),
                        button(2, 57603, BTNS_BUTTON, -1, 0)};
  SendMessageW(tb, TB_ADDBUTTONSW, 3, LPARAM(buttons));
  SendMessageW(tb, TB_AUTOSIZE, 0, 0);
  // Without CCS_NORESIZE the bar spans its parent's top.
  RECT bar;
  GetClientRect(tb, &bar);
  EXPECT_EQ(bar.right, 600);
  const RECT check = itemRect(tb, 1), dead = itemRect(tb, 2), plain = itemRect(tb, 0);
  drive(
      [&](uitest::XInput& x) {
        // The disabled button is clicked between the other two. By the time the plain button's
        // command arrives, a wrong command from the disabled one would already be in gTold and
        // break the exact count of 2.
        for (const RECT& r : {check, dead, plain}) {
          const POINT p = onScreen(tb, (r.left + r.right) / 2, (r.top + r.bottom) / 2);
          x.click(p.x, p.y);
          x.settled();
        }
      },
      [&] { return count(WM_COMMAND) >= 2; });
  ASSERT_EQ(count(WM_COMMAND), 2u);
  const Told first = *std::find_if(gTold.begin(), gTold.end(), [](const Told& t) { return t.message == WM_COMMAND; });
  EXPECT_EQ(LOWORD(first.wParam), 32776);
  EXPECT_EQ(HIWORD(first.wParam), BN_CLICKED);
  EXPECT_EQ(first.from, tb);
  // The newest command is the plain button's, so neither of the two came from the disabled 57603.
  EXPECT_EQ(LOWORD(last(WM_COMMAND)->wParam), 57600);
  EXPECT_EQ(SendMessageW(tb, TB_ISBUTTONCHECKED, 32776, 0), 1);
  // A press that leaves the button before its release is no click.
  gTold.clear();
  drive(
      [&](uitest::XInput& x) {
        POINT p = onScreen(tb, (check.left + check.right) / 2, (check.top + check.bottom) / 2);
        x.moveTo(p.x, p.y);
        x.press();
        x.settled();
        // The pointer leaves the toolbar with the button held and releases over the empty part of
        // the host.
        p = onScreen(host_, 300, 200);
        x.moveTo(p.x, p.y);
        x.settled();
        x.release();
        x.settled();
        p = onScreen(tb, (plain.left + plain.right) / 2, (plain.top + plain.bottom) / 2);
        // A real click ends the sequence as a marker. Its command shows that the abandoned press
        // before it has been processed without sending one.
        x.click(p.x, p.y);
      },
      [&] { return count(WM_COMMAND) >= 1; });
  ASSERT_EQ(count(WM_COMMAND), 1u);
  EXPECT_EQ(LOWORD(last(WM_COMMAND)->wParam), 57600);
  // Still checked from the first click: the abandoned press did not toggle it back.
  EXPECT_EQ(SendMessageW(tb, TB_ISBUTTONCHECKED, 32776, 0), 1);
}

TEST_F(BarsTest, TheDropDownArrowSendsTbnDropDownAndTheBodyACommand) {
  HWND tb = toolbar(TBSTYLE_FLAT | CCS_NODIVIDER, TBSTYLE_EX_DRAWDDARROWS);
  SendMessageW(tb, TB_SETIMAGELIST, 0, LPARAM(keep(imageList({kRed, kGreen}))));
  SendMessageW(tb, TB_SETBITMAPSIZE, 0, MAKELONG(16, 16));
  // BTNS_DROPDOWN splits the button into a body that sends a command and an arrow that sends
  // TBN_DROPDOWN. BTNS_WHOLEDROPDOWN has no separate arrow, and a click anywhere on it drops down.
  TBBUTTON buttons[] = {button(0, 118, BTNS_DROPDOWN, -1), button(1, 119, BTNS_WHOLEDROPDOWN, -1)};
  SendMessageW(tb, TB_ADDBUTTONSW, 2, LPARAM(buttons));
  const RECT split = itemRect(tb, 0), whole = itemRect(tb, 1);
  drive(
      [&](uitest::XInput& x) {
        // Four pixels from the right edge lies in the arrow part, six from the left in the body.
        POINT p = onScreen(tb, split.right - 4, (split.top + split.bottom) / 2);
        x.click(p.x, p.y);
        x.settled();
        p = onScreen(tb, split.left + 6, (split.top + split.bottom) / 2);
        x.click(p.x, p.y);
        x.settled();
        p = onScreen(tb, whole.left + 6, (whole.top + whole.bottom) / 2);
        x.click(p.x, p.y);
      },
      [&] { return count(TBN_DROPDOWN) >= 2 && count(WM_COMMAND) >= 1; });
  std::vector<Told> seen;
  // Moving the pointer also records other notices, such as TBN_HOTITEMCHANGE, so the two kinds of
  // interest are picked out in order.
  for (const Told& t : gTold)
    if (t.message == TBN_DROPDOWN || t.message == WM_COMMAND) seen.push_back(t);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].message, TBN_DROPDOWN);
  // iItem carries the button's command, 118, and not its index 0.
  EXPECT_EQ(seen[0].item, 118);
  EXPECT_EQ(seen[0].from, tb);
  EXPECT_EQ(seen[0].rect.left, split.left);
  EXPECT_EQ(seen[0].rect.bottom, split.bottom);
  EXPECT_EQ(seen[1].message, UINT(WM_COMMAND));
  EXPECT_EQ(LOWORD(seen[1].wParam), 118);
  EXPECT_EQ(seen[2].message, TBN_DROPDOWN);
  EXPECT_EQ(seen[2].item, 119);
  // The arrow part makes the split button wider than its image needs.
  EXPECT_GT(split.right - split.left, whole.right - whole.left);
}

TEST_F(BarsTest, TheButtonUnderThePointerIsHotAndShowsTheHotImage) {
  HWND tb = toolbar(TBSTYLE_FLAT | CCS_NODIVIDER);
  // The normal list is all red and the hot one all green, so the colour on the screen tells which
  // list was drawn.
  SendMessageW(tb, TB_SETIMAGELIST, 0, LPARAM(keep(imageList({kRed, kRed}))));
  SendMessageW(tb, TB_SETHOTIMAGELIST, 0, LPARAM(keep(imageList({kGreen, kGreen}))));
  SendMessageW(tb, TB_SETBITMAPSIZE, 0, MAKELONG(16, 16));
  TBBUTTON buttons[] = {button(0, 200, BTNS_BUTTON, -1), button(1, 201, BTNS_BUTTON, -1)};
  SendMessageW(tb, TB_ADDBUTTONSW, 2, LPARAM(buttons));
  const RECT second = itemRect(tb, 1);
  // The image's middle (away from the key square).
  const POINT centre = onScreen(tb, (second.left + second.right) / 2 + 2, (second.top + second.bottom) / 2 + 2);
  ShowWindow(host_, SW_SHOW);
  // Waits for the first paint, so that the change to green below is known to come from the
  // pointer.
  ASSERT_TRUE(uitest::pumpUntil([&] { return pixel(centre) == rgb(kRed); }));
  EXPECT_EQ(SendMessageW(tb, TB_GETHOTITEM, 0, 0), -1);
  drive(
      [&](uitest::XInput& x) {
        x.moveTo(centre.x, centre.y);
        x.settled();
      },
      [&] { return SendMessageW(tb, TB_GETHOTITEM, 0, 0) == 1; });
  ASSERT_TRUE(uitest::pumpUntil([&] { return pixel(centre) == rgb(kGreen); }));
  const Told* hot = last(TBN_HOTITEMCHANGE);
  ASSERT_NE(hot, nullptr);
  // Off the toolbar: nothing is hot, the normal image is back.
  drive(
      [&](uitest::XInput& x) {
        const POINT away = onScreen(host_, 300, 250);
        x.moveTo(away.x, away.y);
        x.settled();
      },
      [&] { return SendMessageW(tb, TB_GETHOTITEM, 0, 0) == -1; });
  EXPECT_TRUE(uitest::pumpUntil([&] { return pixel(centre) == rgb(kRed); }));
}

TEST_F(BarsTest, ATipAsksTheParentAndFallsBackOnAnUnshownButtonText) {
  // With TBSTYLE_EX_MIXEDBUTTONS on a list-style bar a text is drawn just for buttons with
  // BTNS_SHOWTEXT. These two lack it, so their texts are free to serve as tips.
  HWND tb = toolbar(TBSTYLE_FLAT | TBSTYLE_LIST | TBSTYLE_TOOLTIPS | CCS_NODIVIDER, TBSTYLE_EX_MIXEDBUTTONS);
  SendMessageW(tb, TB_SETIMAGELIST, 0, LPARAM(keep(imageList({kRed, kGreen}))));
  SendMessageW(tb, TB_SETBITMAPSIZE, 0, MAKELONG(16, 16));
  TBBUTTON buttons[] = {button(0, 57600, BTNS_BUTTON, intptr_t("New")),
                        button(1, 57603, BTNS_BUTTON, intptr_t("Save"))};
  SendMessageW(tb, TB_ADDBUTTONSW, 2, LPARAM(buttons));
  // The host knows a tip for the first button and none for the second, which covers both the
  // answer of the parent and the fallback.
  gTips[57600] = "New Note";
  HWND tip = reinterpret_cast<HWND>(SendMessageW(tb, TB_GETTOOLTIPS, 0, 0));
  ASSERT_NE(tip, nullptr);
  // Shortens the rest time before a tip to 50 ms to keep the test quick.
  SendMessageW(tip, TTM_SETDELAYTIME, TTDT_INITIAL, 50);
  // Asks the tooltip for a tool's text. A tool is named by its window and id together; the toolbar
  // uses a button's command as the id.
  auto shownText = [&](int command) {
    char text[80] = {};
    TTTOOLINFOW info;
    info.hwnd = tb;
    info.uId = UINT_PTR(command);
    info.lpszText = text;
    SendMessageW(tip, TTM_GETTEXTW, sizeof text, LPARAM(&info));
    return std::string(text);
  };
  const RECT first = itemRect(tb, 0), second = itemRect(tb, 1);
  drive(
      [&](uitest::XInput& x) {
        const POINT p = onScreen(tb, (first.left + first.right) / 2, (first.top + first.bottom) / 2);
        x.moveTo(p.x, p.y);
        x.settled();
      },
      [&] { return IsWindowVisible(tip); });
  EXPECT_EQ(shownText(57600), "New Note");
  const Told* asked = last(TTN_GETDISPINFOW);
  ASSERT_NE(asked, nullptr);
  // The question names the command as its id and the tooltip window, not the toolbar, as its
  // sender.
  EXPECT_EQ(asked->id, 57600u);
  EXPECT_EQ(asked->from, tip);
  // On the next button its own text (only images are shown with mixed
  // buttons).
  drive(
      [&](uitest::XInput& x) {
        hover(x, onScreen(tb, (second.left + second.right) / 2, (second.top + second.bottom) / 2),
              [&] { return IsWindowVisible(tip) != FALSE; });
      },
      [&] { return IsWindowVisible(tip) && shownText(57603) == "Save"; });
  // Off the toolbar the tip goes.
  drive(
      [&](uitest::XInput& x) {
        const POINT p = onScreen(host_, 300, 250);
        x.moveTo(p.x, p.y);
        x.settled();
      },
      [&] { return !IsWindowVisible(tip); });
  EXPECT_GE(count(TTN_POP), 1u);
}

TEST_F(BarsTest, ClippedButtonsAreHiddenAndNotHit) {
  HWND tb = toolbar(TBSTYLE_FLAT | CCS_NODIVIDER | CCS_NORESIZE | CCS_NOPARENTALIGN, TBSTYLE_EX_HIDECLIPPEDBUTTONS);
  SendMessageW(tb, TB_SETBITMAPSIZE, 0, MAKELONG(16, 16));
  SendMessageW(tb, TB_SETIMAGELIST, 0, LPARAM(keep(imageList({kRed, kRed, kRed}))));
  TBBUTTON buttons[] = {button(0, 1, BTNS_BUTTON, -1), button(1, 2, BTNS_BUTTON, -1), button(2, 3, BTNS_BUTTON, -1)};
  SendMessageW(tb, TB_ADDBUTTONSW, 3, LPARAM(buttons));
  const RECT third = itemRect(tb, 2);
  // The bar ends 4 pixels into the third button, so that button is cut and has to be hidden as a
  // whole.
  MoveWindow(tb, 0, 0, third.left + 4, third.bottom, TRUE);
  // Two pixels into the third button, a point that lies within the bar's own area. A plain
  // rectangle test would hit it; the negative result shows that a clipped button counts as absent.
  POINT inside{third.left + 2, 5};
  EXPECT_LT(SendMessageW(tb, TB_HITTEST, 0, LPARAM(&inside)), 0);
  POINT second{itemRect(tb, 1).left + 2, 5};
  EXPECT_EQ(SendMessageW(tb, TB_HITTEST, 0, LPARAM(&second)), 1);
}

// ---------------------------------------------------------------- status bar

TEST_F(BarsTest, StatusBarPartsTextsAndSimpleMode) {
  HWND sb = CreateWindowExW(0, STATUSCLASSNAMEW, "", WS_CHILD | WS_VISIBLE | SBARS_TOOLTIPS, 0, 0, 0, 0, host_,
                            nullptr, nullptr, nullptr);
  ASSERT_NE(sb, nullptr);
  // The viewer's layout over a 600-pixel frame.
  const int w = 600;
  // Right edges of the parts: with w = 600 they are 226, 565 and 585, which leaves the last 15
  // pixels outside any part.
  int edges[3] = {int(0.4 * (w - 35)), w - 35, w - 15};
  ASSERT_TRUE(SendMessageW(sb, SB_SETPARTS, 3, LPARAM(edges)));
  SendMessageW(sb, SB_SETMINHEIGHT, 20, 0);
  // A WM_SIZE with zero parameters makes the bar place itself: along the bottom of its parent and
  // across its whole width, as checked next.
  SendMessageW(sb, WM_SIZE, 0, 0);
  RECT r;
  GetWindowRect(sb, &r);
  RECT host;
  GetClientRect(host_, &host);
  POINT bottom{0, host.bottom};
  ClientToScreen(host_, &bottom);
  EXPECT_EQ(r.bottom, bottom.y);
  EXPECT_EQ(r.right - r.left, 600);
  EXPECT_GE(r.bottom - r.top, 20);
  int read[4] = {};
  // Offers room for 4 edges, and the result is the real number of parts, 3.
  EXPECT_EQ(SendMessageW(sb, SB_GETPARTS, 4, LPARAM(read)), 3);
  EXPECT_EQ(read[0], edges[0]);
  EXPECT_EQ(read[2], edges[2]);
  RECT part;
  ASSERT_TRUE(SendMessageW(sb, SB_GETRECT, 1, LPARAM(&part)));
  // The part may start a little right of the previous edge because of the gap between parts, but
  // it ends exactly on its own edge.
  EXPECT_GE(part.left, edges[0]);
  EXPECT_EQ(part.right, edges[1]);
  // Parts count from 0, so 3 is one past the last.
  EXPECT_FALSE(SendMessageW(sb, SB_GETRECT, 3, LPARAM(&part)));
  // Texts with their drawing flags.
  ASSERT_TRUE(SendMessageW(sb, SB_SETTEXTW, 1 | SBT_NOBORDERS, LPARAM(" 12 results")));
  // The length is in the low word and the flags in the high word. " 12 results" has 11 characters,
  // counting the leading space.
  EXPECT_EQ(SendMessageW(sb, SB_GETTEXTLENGTHW, 1, 0), MAKELONG(11, SBT_NOBORDERS));
  char text[64] = {};
  EXPECT_EQ(LOWORD(uintptr_t(SendMessageW(sb, SB_GETTEXTW, 1, LPARAM(text)))), 11);
  EXPECT_STREQ(text, " 12 results");
  EXPECT_FALSE(SendMessageW(sb, SB_SETTEXTW, 7, LPARAM("no such part")));
  // The window's text is the text of part 0.
  SetWindowTextW(sb, "Ready");
  SendMessageW(sb, SB_GETTEXTW, 0, LPARAM(text));
  EXPECT_STREQ(text, "Ready");
  // Simple mode has a text of its own and keeps the parts'.
  SendMessageW(sb, SB_SIMPLE, TRUE, 0);
  EXPECT_TRUE(SendMessageW(sb, SB_ISSIMPLE, 0, 0));
  // SB_SIMPLEID takes the place of a part number and addresses the simple text. The checks below
  // show that part 0 and part 1 come through simple mode unchanged.
  SendMessageW(sb, SB_SETTEXTW, SB_SIMPLEID, LPARAM("Opening the menu"));
  EXPECT_EQ(GetWindowTextString(sb), "Opening the menu");
  SendMessageW(sb, SB_SIMPLE, FALSE, 0);
  EXPECT_EQ(GetWindowTextString(sb), "Ready");
  SendMessageW(sb, SB_GETTEXTW, 1, LPARAM(text));
  EXPECT_STREQ(text, " 12 results");
}

namespace {

// A 16 x 16 red icon whose top-left 6 x 6 corner is transparent, as a PNG
// file in the test's temporary folder.
std::string redIconFile() {
  // The process id in the name keeps test processes that run at the same time from overwriting
  // each other's file.
  const std::string path = std::string(g_get_tmp_dir()) + "/bars-icon-" + std::to_string(getpid()) + ".png";
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 16, 16);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 1, 0, 0);
  cairo_paint(cr);
  // After the red fill, CLEAR sets the pixels of the rectangle to fully transparent instead of
  // painting over them.
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  cairo_rectangle(cr, 0, 0, 6, 6);
  cairo_fill(cr);
  cairo_destroy(cr);
  cairo_surface_write_to_png(s, path.c_str());
  cairo_surface_destroy(s);
  return path;
}

}  // namespace

TEST(Icons, LoadingDrawingAndDestroyingRefuseWhatIsNoIcon) {
  const std::string good = redIconFile();
  const std::string junk = std::string(g_get_tmp_dir()) + "/bars-junk-" + std::to_string(getpid()) + ".ico";
  // The temporary stream is closed at the end of this statement, so the file is complete before it
  // is loaded.
  std::ofstream(junk) << "not a picture";
  struct Case {
    std::string path;
    UINT flags;
    bool loads;
  };
  const std::vector<Case> cases = {
      {good, LR_LOADFROMFILE, true},
      {good, LR_DEFAULTCOLOR, false},  // resources are not files
      {junk, LR_LOADFROMFILE, false},
      {good + ".missing", LR_LOADFROMFILE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HICON icon = static_cast<HICON>(LoadImageW(nullptr, c.path.c_str(), IMAGE_ICON, 16, 16, c.flags));
    EXPECT_EQ(icon != nullptr, c.loads);
    if (icon) EXPECT_TRUE(DestroyIcon(icon));
  }
  // Drawn into a memory DC: red where it is opaque, the earlier pixels in
  // its transparent corner; scaled to 32 x 32 when asked.
  HDC screen = GetDC(nullptr);
  HDC dc = CreateCompatibleDC(screen);
  // Made from the screen's DC, because a new memory DC has a one-colour bitmap selected and a
  // bitmap compatible with it would have no colours.
  HBITMAP bitmap = CreateCompatibleBitmap(screen, 40, 40);
  ReleaseDC(nullptr, screen);
  HGDIOBJ old = SelectObject(dc, bitmap);
  RECT all{0, 0, 40, 40};
  HBRUSH blue = CreateSolidBrush(RGB(0, 0, 255));
  // A blue ground makes both cases visible: pixels the icon leaves alone stay blue, opaque ones
  // turn red.
  FillRect(dc, &all, blue);
  // Width and height 0 without LR_DEFAULTSIZE keep the picture's own size of 16 by 16.
  HICON icon = static_cast<HICON>(LoadImageW(nullptr, good.c_str(), IMAGE_ICON, 0, 0, LR_LOADFROMFILE));
  ASSERT_NE(icon, nullptr);
  // Drawn at (4, 4) and doubled, the icon covers pixels 4 to 35 and its clear corner 4 to 15.
  // Pixel 17 maps to (17 - 4) / 2 = 6, the first opaque column; pixel 36 is the first one past the
  // end.
  EXPECT_TRUE(DrawIconEx(dc, 4, 4, icon, 32, 32, 0, nullptr, DI_NORMAL));
  EXPECT_EQ(GetPixel(dc, 2, 2), RGB(0, 0, 255));     // outside
  EXPECT_EQ(GetPixel(dc, 8, 8), RGB(0, 0, 255));     // the transparent corner, doubled
  EXPECT_EQ(GetPixel(dc, 17, 17), RGB(255, 0, 0));   // opaque, doubled
  EXPECT_EQ(GetPixel(dc, 35, 35), RGB(255, 0, 0));   // its last pixel, doubled
  EXPECT_EQ(GetPixel(dc, 36, 36), RGB(0, 0, 255));   // past it
  EXPECT_TRUE(DestroyIcon(icon));
  // A second destroy and a draw with the dead handle must both be refused instead of touching
  // freed data.
  EXPECT_FALSE(DestroyIcon(icon));
  EXPECT_FALSE(DrawIconEx(dc, 0, 0, icon, 16, 16, 0, nullptr, DI_NORMAL));
  // The bitmap is taken out of the DC before it is deleted, since a selected object must not be
  // deleted.
  SelectObject(dc, old);
  DeleteObject(bitmap);
  DeleteObject(blue);
  DeleteDC(dc);
  remove(good.c_str());
  remove(junk.c_str());
}

TEST_F(BarsTest, AStatusPartShowsItsIconLeftOfItsTextUntilCleared) {
  HWND sb = CreateWindowExW(0, STATUSCLASSNAMEW, "", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, host_, nullptr, nullptr,
                            nullptr);
  ASSERT_NE(sb, nullptr);
  // An edge of -1 extends the last part to the right end of the bar.
  int edges[2] = {300, -1};
  SendMessageW(sb, SB_SETPARTS, 2, LPARAM(edges));
  SendMessageW(sb, SB_SETMINHEIGHT, 20, 0);
  SendMessageW(sb, WM_SIZE, 0, 0);
  // A green ground differs from both the red icon and the dark text, so a single pixel tells which
  // of the three is there.
  SendMessageW(sb, SB_SETBKCOLOR, 0, LPARAM(kGreen));
  SendMessageW(sb, SB_SETTEXTW, 0, LPARAM(" Doe, John - 3 documents found."));
  ShowWindow(host_, SW_SHOW);
  const std::string file = redIconFile();
  HICON icon = static_cast<HICON>(LoadImageW(nullptr, file.c_str(), IMAGE_ICON, 16, 16, LR_LOADFROMFILE));
  ASSERT_NE(icon, nullptr);
  RECT part;
  ASSERT_TRUE(SendMessageW(sb, SB_GETRECT, 0, LPARAM(&part)));
  // Where the icon goes: the part's left inset, centred in its height.
  const int left = part.left + 4, top = (part.top + part.bottom - 16) / 2;
  // The first point lies in the icon's opaque area, the second within its transparent 6 by 6
  // corner, where the bar's colour must show through.
  const POINT opaque = onScreen(sb, left + 10, top + 10), corner = onScreen(sb, left + 2, top + 2);
  ASSERT_TRUE(uitest::pumpUntil([&] { return pixel(opaque) == rgb(kGreen); }));
  EXPECT_EQ(SendMessageW(sb, SB_GETICON, 0, 0), 0);
  // There are two parts, so number 5 is refused and must not change part 0.
  EXPECT_FALSE(SendMessageW(sb, SB_SETICON, 5, LPARAM(icon)));
  ASSERT_TRUE(SendMessageW(sb, SB_SETICON, 0, LPARAM(icon)));
  EXPECT_EQ(reinterpret_cast<HICON>(SendMessageW(sb, SB_GETICON, 0, 0)), icon);
  EXPECT_TRUE(uitest::pumpUntil([&] { return pixel(opaque) == rgb(kRed); }));
  EXPECT_EQ(pixel(corner), rgb(kGreen));
  // The text moved right of the icon: no text pixel over the icon, some after it.
  auto darkBetween = [&](int from, int to) {
    for (int x = from; x < to; ++x)
      for (int y = part.top + 3; y < part.bottom - 3; ++y) {
        const uint32_t p = pixel(onScreen(sb, x, y));
        // Looks at the green byte: the ground has 0xFF there and dark text has less than 0x80. Red
        // also has 0 there, so the icon's colour is ruled out by name.
        if (p != rgb(kGreen) && p != rgb(kRed) && (p & 0xFF00) < 0x8000) return true;
      }
    return false;
  };
  EXPECT_FALSE(darkBetween(left, left + 16));
  EXPECT_TRUE(darkBetween(left + 16, left + 60));
  ASSERT_TRUE(SendMessageW(sb, SB_SETICON, 0, 0));
  // Compared with red and not with green, because without the icon the text moves left again and
  // may cover this very point.
  EXPECT_TRUE(uitest::pumpUntil([&] { return pixel(opaque) != rgb(kRed); }));
  EXPECT_EQ(SendMessageW(sb, SB_GETICON, 0, 0), 0);
  DestroyIcon(icon);
  remove(file.c_str());
}

TEST_F(BarsTest, AStatusPartShowsItsTipOnlyWhenItsTextIsCut) {
  HWND sb = CreateWindowExW(0, STATUSCLASSNAMEW, "", WS_CHILD | WS_VISIBLE | SBARS_TOOLTIPS, 0, 0, 0, 0, host_,
                            nullptr, nullptr, nullptr);
  // Part 0 is 60 pixels wide, too narrow for the long text, while " Done" fits in the rest of the
  // bar.
  int edges[2] = {60, -1};
  SendMessageW(sb, SB_SETPARTS, 2, LPARAM(edges));
  const std::string longText = " Searching every catalog for the words typed";
  SendMessageW(sb, SB_SETTEXTW, 0, LPARAM(longText.c_str()));
  SendMessageW(sb, SB_SETTIPTEXTW, 0, LPARAM(longText.c_str()));
  SendMessageW(sb, SB_SETTEXTW, 1, LPARAM(" Done"));
  SendMessageW(sb, SB_SETTIPTEXTW, 1, LPARAM(" Done"));
  char tipText[128] = {};
  // The low word names the part, the high word gives the size of the buffer.
  SendMessageW(sb, SB_GETTIPTEXTW, MAKEWPARAM(0, sizeof tipText), LPARAM(tipText));
  EXPECT_EQ(tipText, longText);
  HWND tip = nullptr;
  // The status bar's tooltip is a window of this thread, found here by its class while hidden. The
  // callback has no captures, so that it converts to a plain function pointer, and it hands the
  // handle back through lParam. Returning TRUE goes on to the end, so the last match wins.
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND h, LPARAM out) {
        char name[64] = {};
        if (GetClassNameW(h, name, sizeof name) && std::strcmp(name, TOOLTIPS_CLASSW) == 0 && !IsWindowVisible(h))
          *reinterpret_cast<HWND*>(out) = h;
        return TRUE;
      },
      LPARAM(&tip));
  ASSERT_NE(tip, nullptr);
  SendMessageW(tip, TTM_SETDELAYTIME, TTDT_INITIAL, 50);
  RECT cut, fits;
  SendMessageW(sb, SB_GETRECT, 0, LPARAM(&cut));
  SendMessageW(sb, SB_GETRECT, 1, LPARAM(&fits));
  drive(
      [&](uitest::XInput& x) {
        hover(x, onScreen(sb, (cut.left + cut.right) / 2, (cut.top + cut.bottom) / 2),
              [&] { return IsWindowVisible(tip) != FALSE; });
      },
      [&] { return IsWindowVisible(tip); });
  char shown[128] = {};
  TTTOOLINFOW tool;
  tool.hwnd = sb;
  // The tool's id is the part's number.
  tool.uId = 0;
  tool.lpszText = shown;
  SendMessageW(tip, TTM_GETTEXTW, sizeof shown, LPARAM(&tool));
  EXPECT_EQ(shown, longText);
  // The question the tip asks of a part whose text fits gets no text.
  auto answer = [&](UINT_PTR part) {
    NMTTDISPINFOW info;
    info.hdr.hwndFrom = tip;
    info.hdr.idFrom = part;
    info.hdr.code = TTN_GETDISPINFOW;
    SendMessageW(sb, WM_NOTIFY, part, LPARAM(&info));
    return std::string(info.szText);
  };
  // Part 1 has the tip " Done" set, yet answers with nothing, because the same text is already
  // shown in full.
  EXPECT_EQ(answer(1), "");
  EXPECT_EQ(answer(0), longText);
  SendMessageW(sb, SB_SETTEXTW, 1, LPARAM(""));
  EXPECT_EQ(answer(1), " Done");  // a part without text shows its tip
}

// ---------------------------------------------------------------- rebar

TEST_F(BarsTest, RebarBandsTakeTheirWindowsIntoRowsAndFollowShowBand) {
  HWND rebar = CreateSimpleReBarCtrl(host_, ATL_SIMPLE_REBAR_NOBORDER_STYLE | RBS_DBLCLKTOGGLE | CCS_TOP);
  ASSERT_NE(rebar, nullptr);
  HWND edit = toolbar(ATL_SIMPLE_TOOLBAR_PANE_STYLE);
  SendMessageW(edit, TB_SETBITMAPSIZE, 0, MAKELONG(16, 15));
  SendMessageW(edit, TB_SETIMAGELIST, 0, LPARAM(keep(imageList({kRed, kGreen, kRed}))));
  TBBUTTON buttons[] = {button(0, 57600, BTNS_BUTTON, -1), button(1, 57603, BTNS_BUTTON, -1),
                        button(2, 57607, BTNS_BUTTON, -1)};
  SendMessageW(edit, TB_ADDBUTTONSW, 3, LPARAM(buttons));
  HWND subject = CreateWindowExW(0, "Edit", "", WS_CHILD | WS_VISIBLE | WS_BORDER, 0, 0, 300, 22, host_, nullptr,
                                 nullptr, nullptr);
  ASSERT_TRUE(edit && subject);
  ASSERT_TRUE(AddSimpleReBarBandCtrl(rebar, edit));
  // The arguments after the window are id 0, the title, a new row, a width of 300 and full width.
  // The new row gives the band RBBS_BREAK, which is why two bands make two rows.
  ASSERT_TRUE(AddSimpleReBarBandCtrl(rebar, subject, 0, "Subject", TRUE, 300, TRUE));
  EXPECT_EQ(SendMessageW(rebar, RB_GETBANDCOUNT, 0, 0), 2);
  EXPECT_EQ(SendMessageW(rebar, RB_GETROWCOUNT, 0, 0), 2);
  // The rebar holds the bands' windows, inside their bands.
  EXPECT_EQ(GetParent(edit), rebar);
  EXPECT_EQ(GetParent(subject), rebar);
  RECT band, child;
  SendMessageW(rebar, RB_GETRECT, 1, LPARAM(&band));
  GetWindowRect(subject, &child);
  // RB_GETRECT answers in the rebar's client coordinates and GetWindowRect in the screen's, so the
  // band's corner is converted before the two are compared.
  POINT o{band.left, band.top};
  ClientToScreen(rebar, &o);
  EXPECT_GT(child.left, o.x);  // after the title
  EXPECT_GE(child.top, o.y);
  EXPECT_EQ(child.bottom - child.top, 22);
  // Along the parent's top, the parent's width, as high as its rows.
  RECT bar;
  GetWindowRect(rebar, &bar);
  EXPECT_EQ(bar.right - bar.left, 600);
  const LRESULT height = SendMessageW(rebar, RB_GETBARHEIGHT, 0, 0);
  EXPECT_EQ(bar.bottom - bar.top, height);
  // The sum of the two rows at least: the edit's 22 pixels and the toolbar's buttons.
  EXPECT_GE(height, 22 + itemRect(edit, 0).bottom);
  EXPECT_GE(count(RBN_HEIGHTCHANGE), 1u);
  EXPECT_GE(count(RBN_AUTOSIZE), 1u);
  // Band ids from the first band id upward; the title reads back.
  EXPECT_EQ(SendMessageW(rebar, RB_IDTOINDEX, ATL_IDW_BAND_FIRST + 1, 0), 1);
  char title[32] = {};
  REBARBANDINFOW info;
  info.fMask = RBBIM_TEXT | RBBIM_STYLE;
  info.lpText = title;
  info.cch = sizeof title;
  ASSERT_TRUE(SendMessageW(rebar, RB_GETBANDINFOW, 1, LPARAM(&info)));
  EXPECT_STREQ(title, "Subject");
  EXPECT_TRUE(info.fStyle & RBBS_BREAK);
  // Hiding the second row's band hides its window and the row.
  ShowWindow(host_, SW_SHOW);
  EXPECT_TRUE(IsWindowVisible(subject));
  // Drops the height changes recorded while the bands were added, so that the count of 1 below
  // belongs to the hiding alone.
  gTold.clear();
  SendMessageW(rebar, RB_SHOWBAND, 1, FALSE);
  EXPECT_FALSE(IsWindowVisible(subject));
  EXPECT_EQ(SendMessageW(rebar, RB_GETROWCOUNT, 0, 0), 1);
  EXPECT_LT(SendMessageW(rebar, RB_GETBARHEIGHT, 0, 0), height);
  EXPECT_EQ(count(RBN_HEIGHTCHANGE), 1u);
  SendMessageW(rebar, RB_SHOWBAND, 1, TRUE);
  EXPECT_TRUE(IsWindowVisible(subject));
  // Showing the band again restores the old height exactly, so its row and size were kept while it
  // was hidden.
  EXPECT_EQ(SendMessageW(rebar, RB_GETBARHEIGHT, 0, 0), height);
  // What a band's toolbar tells reaches the rebar's parent.
  ShowWindow(host_, SW_SHOW);
  const RECT save = itemRect(edit, 1);
  drive(
      [&](uitest::XInput& x) {
        const POINT p = onScreen(edit, (save.left + save.right) / 2, (save.top + save.bottom) / 2);
        x.click(p.x, p.y);
      },
      [&] { return count(WM_COMMAND) >= 1; });
  // The toolbar is now a child of the rebar, so this command reaches the host just because the
  // rebar passes it on.
  EXPECT_EQ(LOWORD(last(WM_COMMAND)->wParam), 57603);
}

TEST_F(BarsTest, AShortBandShowsAChevronWhoseClickTellsTheParent) {
  // Narrows the host to 200 pixels, too little for six buttons with texts, which is what brings up
  // the chevron.
  MoveWindow(host_, 60, 60, 200, 120, TRUE);
  HWND rebar = CreateSimpleReBarCtrl(host_, ATL_SIMPLE_REBAR_NOBORDER_STYLE | CCS_TOP);
  HWND tb = toolbar(ATL_SIMPLE_TOOLBAR_PANE_STYLE | TBSTYLE_LIST);
  SendMessageW(tb, TB_SETIMAGELIST, 0, LPARAM(keep(imageList({kRed}))));
  SendMessageW(tb, TB_SETBITMAPSIZE, 0, MAKELONG(16, 16));
  std::vector<TBBUTTON> buttons;
  const char* names[] = {"Home", "Mail", "Files", "Contacts", "Feeds", "Notes"};
  for (int i = 0; i < 6; ++i) buttons.push_back(button(0, 5254 + i, BTNS_AUTOSIZE | BTNS_SHOWTEXT, intptr_t(names[i])));
  SendMessageW(tb, TB_ADDBUTTONSW, buttons.size(), LPARAM(buttons.data()));
  ASSERT_TRUE(AddSimpleReBarBandCtrl(rebar, tb, 0xEB03, "Streams "));
  RECT band;
  SendMessageW(rebar, RB_GETRECT, 0, LPARAM(&band));
  EXPECT_EQ(band.right, 200);
  // The last button lies beyond the band: hidden, not hit.
  RECT lastButton = itemRect(tb, 5);
  RECT shown;
  GetClientRect(tb, &shown);
  ASSERT_GT(lastButton.right, shown.right);
  // A pixel inside the last button, or the last pixel of the toolbar if that button starts beyond
  // it. Either way the point is within the toolbar, so a miss means that the button is hidden.
  POINT inLast{std::min(lastButton.left + 1, shown.right - 1), 5};
  EXPECT_LT(SendMessageW(tb, TB_HITTEST, 0, LPARAM(&inLast)), 0);
  // The chevron sits at the band's right end.
  RECT tbOnScreen;
  GetWindowRect(tb, &tbOnScreen);
  // Nine pixels left of the band's right end. The next check shows that the toolbar stops before
  // this point and leaves the room to the chevron.
  POINT bandRight{band.right - 9, (band.top + band.bottom) / 2};
  ClientToScreen(rebar, &bandRight);
  EXPECT_GE(bandRight.x, tbOnScreen.right);
  // The press as the rebar gets it (a click at a screen point may reach
  // another test's window on the shared display).
  POINT chevron{band.right - 9, (band.top + band.bottom) / 2};
  // Sent messages are handled before SendMessageW returns, so the notice is in gTold without any
  // pumping.
  SendMessageW(rebar, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(chevron.x, chevron.y));
  SendMessageW(rebar, WM_LBUTTONUP, 0, MAKELPARAM(chevron.x, chevron.y));
  const Told* pushed = last(RBN_CHEVRONPUSHED);
  ASSERT_NE(pushed, nullptr);
  EXPECT_EQ(pushed->item, 0);
  // This is the band's id, which hostProc stores here in place of the message's own wParam.
  EXPECT_EQ(pushed->wParam, WPARAM(0xEB03));
  EXPECT_EQ(pushed->from, rebar);
  EXPECT_LE(pushed->rect.right, band.right);
  EXPECT_GT(pushed->rect.right - pushed->rect.left, 0);
}

// ---------------------------------------------------------------- command bar

std::vector<MenuTemplateItem> previewMenu() {
  // The popups have id 0 and are told apart by position: 0 is File, 1 is View. "Previous Match" is
  // greyed so that a test can click an entry that must not be chosen.
  return {{"&File", 0, MF_POPUP, {{"E&xit", 57665, MF_STRING, {}}}},
          {"&View",
           0,
           MF_POPUP,
           {{"&First Match", 200, MF_STRING, {}},
            {"&Next Match", 201, MF_STRING, {}},
            {"&Previous Match", 202, MF_GRAYED, {}},
            {"&Last Match", 203, MF_STRING, {}}}}};
}

// Records each request to open a menu and claims the first item for itself. True from
// OnOpeningMenu means that the override has dealt with it, so File shows no menu while View opens
// as usual.
class OwnFileMenu : public CCommandBarCtrl {
 public:
  std::vector<std::pair<int, POINT>> opened;

 protected:
  bool OnOpeningMenu(int index, POINT at) override {
    opened.emplace_back(index, at);
    return index == 0;
  }
};

// Alt with an item's letter opens its menu and F10 the first, as a click
// on the item does; a letter no item has opens none; Left out of an open
// menu opens the one before it.
TEST_F(BarsTest, AltWithAnItemsLetterAndF10OpenTheCommandBarsMenus) {
  RegisterMenuTemplate(nullptr, 128, previewMenu());
  HMENU menu = LoadMenuW(nullptr, MAKEINTRESOURCEW(128));
  ASSERT_NE(menu, nullptr);
  OwnFileMenu bar;
  ASSERT_NE(bar.Create(host_), nullptr);
  ASSERT_TRUE(bar.AttachMenu(menu));
  ShowWindow(host_, SW_SHOW);
  std::atomic<bool> done{false};
  // An ASSERT in this thread just leaves the lambda. The flag done then stays false, and the wait
  // on the test thread fails at its limit.
  std::thread driver([&] {
    uitest::XInput x;
    ASSERT_TRUE(x.pointAt(host_));
    ASSERT_TRUE(x.settled());
    // No item has this letter, so it must leave no entry in bar.opened; the exact list at the end
    // would show one.
    x.chord(XK_Alt_L, XK_q);  // no item's letter
    ASSERT_TRUE(x.settled());
    x.chord(XK_Alt_L, XK_v);
    // The menu on the screen marks its letters with an underscore, so "&Next Match" appears as
    // "_Next Match".
    ASSERT_TRUE(uitest::waitFor([&] { return uitest::shownEntries().count("_Next Match") > 0; }));
    x.key(XK_Escape);
    ASSERT_TRUE(uitest::waitFor([&] { return uitest::shownEntries().empty(); }));
    // F10 asks for item 0, which the override claims without showing a menu, so there is no entry
    // to wait for and the driver waits for the input to settle.
    x.key(XK_F10);
    ASSERT_TRUE(x.settled());
    // Left out of the open "View" menu opens its neighbour, "File".
    x.chord(XK_Alt_L, XK_v);
    ASSERT_TRUE(uitest::waitFor([&] { return uitest::shownEntries().count("_Next Match") > 0; }));
    x.key(XK_Left);
    // Left closes View and asks for File, which shows nothing, so an empty screen is the expected
    // result.
    ASSERT_TRUE(uitest::waitFor([&] { return uitest::shownEntries().empty(); }));
    ASSERT_TRUE(x.settled());
    done = true;
  });
  EXPECT_TRUE(uitest::pumpUntil([&] { return done.load() && bar.opened.size() >= 4; }));
  driver.join();
  std::vector<int> opened;
  for (auto& [index, at] : bar.opened) opened.push_back(index);
  // In order: Alt+V asks for 1, F10 for 0, Alt+V for 1 again and Left for 0.
  EXPECT_EQ(opened, (std::vector<int>{1, 0, 1, 0}));
  EXPECT_EQ(count(WM_COMMAND), 0u);
  // The host and its bar go while the C++ object is still in scope and before the menu that the
  // bar shows. TearDown then finds no window and skips it.
  DestroyWindow(host_);
  DestroyMenu(menu);
}

TEST_F(BarsTest, TheCommandBarOpensAnItemsMenuWhoseChoiceReachesItsOwner) {
  RegisterMenuTemplate(nullptr, 128, previewMenu());
  HMENU menu = LoadMenuW(nullptr, MAKEINTRESOURCEW(128));
  ASSERT_NE(menu, nullptr);
  OwnFileMenu bar;
  ASSERT_NE(bar.Create(host_), nullptr);
  ASSERT_TRUE(bar.AttachMenu(menu));
  EXPECT_EQ(bar.GetMenu(), menu);
  EXPECT_EQ(SendMessageW(bar, TB_BUTTONCOUNT, 0, 0), 2);
  char text[32] = {};
  // The bar in a rebar band, as the preview frame has it.
  HWND rebar = CreateSimpleReBarCtrl(host_, ATL_SIMPLE_REBAR_NOBORDER_STYLE | CCS_TOP);
  ASSERT_TRUE(AddSimpleReBarBandCtrl(rebar, bar));
  // Moving the bar into the rebar changes its parent, while its owner, the window that gets
  // commands, remains the host.
  EXPECT_EQ(GetParent(bar), rebar);
  EXPECT_EQ(bar.GetOwner(), host_);
  TBBUTTONINFOW info;
  // With TBIF_BYINDEX the number sent below is a position, not a command.
  info.dwMask = TBIF_BYINDEX | TBIF_TEXT;
  info.pszText = text;
  info.cchText = sizeof text;
  ASSERT_GE(SendMessageW(bar, TB_GETBUTTONINFOW, 1, LPARAM(&info)), 0);
  EXPECT_STREQ(text, "&View");
  const RECT file = itemRect(bar, 0), view = itemRect(bar, 1);
  std::atomic<bool> chose{false};
  ShowWindow(host_, SW_SHOW);
  std::thread driver([&] {
    uitest::XInput x;
    ASSERT_TRUE(x.pointAt(host_));
    // "File" is the override's: no menu; then "View" and its greyed item,
    // which keeps the menu open, then "Next Match".
    POINT p = onScreen(bar, (file.left + file.right) / 2, (file.top + file.bottom) / 2);
    x.click(p.x, p.y);
    x.settled();
    p = onScreen(bar, (view.left + view.right) / 2, (view.top + view.bottom) / 2);
    x.click(p.x, p.y);
    std::map<std::string, uitest::ShownEntry> items;
    // Each poll replaces the whole map, so both entries have to be found in the same reading
    // before their rectangles are used.
    ASSERT_TRUE(uitest::waitFor([&] {
      items = uitest::shownEntries();
      return items.count("_Next Match") && items.count("_Previous Match");
    }));
    POINT at = uitest::centreOf(items.at("_Previous Match").rect);
    // The click on the greyed entry must neither send a command nor close the menu; otherwise the
    // next click would miss its target.
    x.click(at.x, at.y);
    x.settled();
    at = uitest::centreOf(items.at("_Next Match").rect);
    x.click(at.x, at.y);
    chose = true;
  });
  EXPECT_TRUE(uitest::pumpUntil([&] { return chose.load() && count(WM_COMMAND) >= 1; }));
  driver.join();
  // Exactly one command, 201, so neither the greyed entry nor the File click produced any.
  ASSERT_EQ(count(WM_COMMAND), 1u);
  EXPECT_EQ(LOWORD(last(WM_COMMAND)->wParam), 201);
  ASSERT_EQ(bar.opened.size(), 2u);
  EXPECT_EQ(bar.opened[0].first, 0);
  // The point handed to OnOpeningMenu is the item's lower left corner in screen coordinates, where
  // a menu would drop down.
  const POINT fileCorner = onScreen(bar, file.left, file.bottom);
  EXPECT_EQ(bar.opened[0].second.x, fileCorner.x);
  EXPECT_EQ(bar.opened[0].second.y, fileCorner.y);
  EXPECT_EQ(bar.opened[1].first, 1);
  // The owner prepared the menu it was shown.
  ASSERT_FALSE(gMenuPopups.empty());
  // The first popup announced to the host is View's own submenu, since File opened none.
  EXPECT_EQ(gMenuPopups.front().first, GetSubMenu(menu, 1));
  DestroyWindow(host_);
  DestroyMenu(menu);
}

// A menu that an override shows with the bar itself as its owner: the
// entries highlighted there and its close still reach the bar's owner.
class BarOwnedFileMenu : public CCommandBarCtrl {
 protected:
  bool OnOpeningMenu(int index, POINT at) override {
    if (index != 0) return false;
    // Does not return until the menu has closed. TPM_RETURNCMD makes a choice the return value
    // instead of a WM_COMMAND, and the value is not used here. Passing m_hWnd sends the menu's
    // messages to the bar, which has to pass them on.
    TrackPopupMenu(GetSubMenu(GetMenu(), 0), TPM_RETURNCMD, at.x, at.y, 0, m_hWnd, nullptr);
    return true;
  }
};

TEST_F(BarsTest, AMenuTheBarOwnsTellsItsHighlightsToTheBarsOwner) {
  RegisterMenuTemplate(nullptr, 128, previewMenu());
  HMENU menu = LoadMenuW(nullptr, MAKEINTRESOURCEW(128));
  ASSERT_NE(menu, nullptr);
  BarOwnedFileMenu bar;
  ASSERT_NE(bar.Create(host_), nullptr);
  ASSERT_TRUE(bar.AttachMenu(menu));
  ShowWindow(host_, SW_SHOW);
  // Cleared before the thread starts, since a value left by an earlier test would end its wait too
  // soon.
  gHighlighted = 0;
  const RECT file = itemRect(bar, 0);
  std::atomic<bool> done{false};
  std::thread driver([&] {
    uitest::XInput x;
    ASSERT_TRUE(x.pointAt(host_));
    std::map<std::string, uitest::ShownEntry> items;
    if (uitest::waitFor([&] { return (items = uitest::shownEntries()).count("E_xit") > 0; })) {
      const POINT at = uitest::centreOf(items.at("E_xit").rect);
      int nudge = 0;
      // Moves the pointer back and forth by a pixel until the host has heard of the highlight. One
      // motion might come before the menu takes input.
      uitest::waitFor([&] {
        x.moveTo(at.x + nudge++ % 2, at.y);
        return gHighlighted.load() == 57665;
      });
    }
    // Runs whether or not the menu was found, because the test thread stays inside TrackPopupMenu
    // until the menu closes. Up to 5 presses are tried, each followed by a bounded wait.
    for (int tries = 0; tries < 5 && !uitest::shownEntries().empty(); ++tries) {
      x.key(XK_Escape);
      uitest::waitFor([] { return uitest::shownEntries().empty(); }, 5);
    }
    done = true;
  });
  // Posted and not sent, so this line returns at once and the menu opens inside the pumping below,
  // where the wait has a limit.
  PostMessageW(bar, WM_LBUTTONDOWN, 0, MAKELPARAM((file.left + file.right) / 2, (file.top + file.bottom) / 2));
  auto closed = [] {
    // A WM_MENUSELECT with 0xFFFF in its high word and no menu handle means that the menu was
    // closed.
    const Told* told = last(WM_MENUSELECT);
    return told && HIWORD(told->wParam) == 0xFFFF && !told->from;
  };
  EXPECT_TRUE(uitest::pumpUntil([&] { return done.load() && closed(); }, 60));
  driver.join();
  // The highlight must carry the right menu too: from holds the handle of File's submenu, cast to
  // HWND.
  const bool heard = std::any_of(gTold.begin(), gTold.end(), [&](const Told& t) {
    return t.message == WM_MENUSELECT && t.wParam == MAKEWPARAM(57665, MF_HILITE) &&
           t.from == reinterpret_cast<HWND>(GetSubMenu(menu, 0));
  });
  EXPECT_TRUE(heard);
  EXPECT_TRUE(closed());
  DestroyWindow(host_);
  DestroyMenu(menu);
}

// A command bar with a toolbar's pictures: an entry of a command with a
// button shows its picture (its key colour clear), the others an empty
// place so that the texts line up; the choice still reaches the owner.
TEST_F(BarsTest, TheCommandBarsMenusShowTheToolbarsPicturesBesideTheirCommands) {
  constexpr COLORREF kBlue = RGB(0, 0, 255);
  HMENU menu = CreateMenu(), file = CreatePopupMenu();
  AppendMenuW(file, MF_STRING, 57601, "&Open...\tCtrl+O");
  AppendMenuW(file, MF_STRING, 57603, "&Save\tCtrl+S");
  AppendMenuW(file, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(file, MF_STRING, 57665, "E&xit");
  AppendMenuW(menu, MF_POPUP, UINT_PTR(file), "&File");
  CCommandBarCtrl bar;
  ASSERT_NE(bar.Create(host_), nullptr);
  ASSERT_TRUE(bar.AttachMenu(menu));
  // The toolbar's buttons: Save, a separator, Open (its picture the second).
  ASSERT_TRUE(bar.LoadImages(imageList({kRed, kBlue}), {57603, 0, 57601}));
  // A load that fails returns false and must leave the pictures above in place, which the colours
  // below confirm.
  EXPECT_FALSE(bar.LoadImages("/nonexistent/128.bmp", {57603}, 16, kMagenta));
  ShowWindow(host_, SW_SHOW);
  // These maps are written by the driver thread and read here after join(), so they need no lock.
  std::map<std::string, uitest::ShownEntry> items;
  std::map<std::string, uint32_t> centre, corner;
  std::atomic<bool> chose{false};
  std::thread driver([&] {
    uitest::XInput x;
    ASSERT_TRUE(x.pointAt(host_));
    // Read once the menu is drawn (bounded).
    uitest::waitFor([&] {
      items = uitest::shownEntries();
      // Makes sure of all three entries first, because at() throws for a missing one.
      if (!items.count("Open...") || !items.count("Save") || !items.count("Exit")) return false;
      for (const char* name : {"Open...", "Save", "Exit"}) {
        const RECT r = items.at(name).iconRect;
        // One point well inside the picture and one inside its 4 by 4 key square, both relative to
        // the place reserved for the picture.
        centre[name] = pixel(POINT{r.right - 4, r.bottom - 4});
        corner[name] = pixel(POINT{r.left + 1, r.top + 1});
      }
      return centre["Save"] == rgb(kRed) && centre["Open..."] == rgb(kBlue);
    });
    ASSERT_TRUE(items.count("Save"));
    const POINT at = uitest::centreOf(items.at("Save").rect);
    x.click(at.x, at.y);
    chose = true;
  });
  // The point (4, 4) lies in the bar's first item, File.
  PostMessageW(bar, WM_LBUTTONDOWN, 0, MAKELPARAM(4, 4));
  EXPECT_TRUE(uitest::pumpUntil([&] { return chose.load() && count(WM_COMMAND) >= 1; }));
  driver.join();
  ASSERT_EQ(count(WM_COMMAND), 1u);
  EXPECT_EQ(LOWORD(last(WM_COMMAND)->wParam), 57603);
  EXPECT_TRUE(items.at("Save").icon);
  EXPECT_TRUE(items.at("Open...").icon);
  EXPECT_FALSE(items.at("Exit").icon);
  EXPECT_EQ(centre["Save"], rgb(kRed));
  EXPECT_EQ(centre["Open..."], rgb(kBlue));
  // The key corner and the empty place show the menu behind them.
  EXPECT_NE(corner["Save"], rgb(kMagenta));
  EXPECT_NE(corner["Save"], rgb(kRed));
  // The place beside Exit has no picture, so equal colours mean that the key corner is clear down
  // to the menu's ground.
  EXPECT_EQ(corner["Save"], centre["Exit"]);
  // Texts start at the same x with and without a picture, and to the right of the picture's place.
  EXPECT_EQ(items.at("Exit").textX, items.at("Save").textX);
  EXPECT_GT(items.at("Save").textX, items.at("Save").iconRect.right - 1);
  DestroyMenu(menu);
}

// ---------------------------------------------------------------- tooltips

TEST_F(BarsTest, ATrackingTipShowsWhereItsOwnerPlacesIt) {
  HWND tip = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP,
                             CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, host_, nullptr, nullptr,
                             nullptr);
  ASSERT_NE(tip, nullptr);
  char text[] = "Lunch with the team";
  TTTOOLINFOW tool;
  // TTF_TRACK leaves showing and hiding to TTM_TRACKACTIVATE instead of the pointer. TTF_ABSOLUTE
  // takes the tracked position as it is.
  tool.uFlags = TTF_TRACK | TTF_ABSOLUTE;
  tool.hwnd = host_;
  tool.uId = 0;
  tool.lpszText = text;
  ASSERT_TRUE(SendMessageW(tip, TTM_ADDTOOLW, 0, LPARAM(&tool)));
  EXPECT_EQ(SendMessageW(tip, TTM_GETTOOLCOUNT, 0, 0), 1);
  // TTM_ADJUSTRECT turns a text rectangle into the window's and back.
  RECT r{100, 100, 180, 114};
  // TRUE enlarges a text rectangle by the tip's margins, and FALSE takes the same margins off, so
  // the pair has to give back 100 and 114 exactly.
  ASSERT_EQ(SendMessageW(tip, TTM_ADJUSTRECT, TRUE, LPARAM(&r)), 1);
  EXPECT_LT(r.left, 100);
  EXPECT_GT(r.bottom, 114);
  SendMessageW(tip, TTM_ADJUSTRECT, FALSE, LPARAM(&r));
  EXPECT_EQ(r.left, 100);
  EXPECT_EQ(r.bottom, 114);
  ShowWindow(host_, SW_SHOW);
  // Shown where the owner moved it on TTN_SHOW.
  gOnShow = [&](NMHDR* hdr) -> LRESULT {
    SetWindowPos(hdr->hwndFrom, nullptr, 150, 140, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    return 1;
  };
  // Sets (20, 30) before the tip is shown. The owner's (150, 140) wins at first, and this position
  // applies in the last part of the test.
  SendMessageW(tip, TTM_TRACKPOSITION, 0, MAKELPARAM(20, 30));
  SendMessageW(tip, TTM_TRACKACTIVATE, TRUE, LPARAM(&tool));
  EXPECT_TRUE(IsWindowVisible(tip));
  // The notice is sent while TTM_TRACKACTIVATE is being handled, so it can be counted without
  // pumping.
  ASSERT_EQ(count(TTN_SHOW), 1u);
  EXPECT_EQ(last(TTN_SHOW)->from, tip);
  RECT at;
  GetWindowRect(tip, &at);
  EXPECT_EQ(at.left, 150);
  EXPECT_EQ(at.top, 140);
  char shown[64] = {};
  // TTM_GETTEXTW writes through lpszText, so it now points to a buffer. The later messages find
  // the tool by window and id, so the changed pointer does no harm there.
  tool.lpszText = shown;
  SendMessageW(tip, TTM_GETTEXTW, sizeof shown, LPARAM(&tool));
  EXPECT_STREQ(shown, "Lunch with the team");
  // Off again: hidden, and told.
  SendMessageW(tip, TTM_TRACKACTIVATE, FALSE, LPARAM(&tool));
  EXPECT_FALSE(IsWindowVisible(tip));
  EXPECT_EQ(count(TTN_POP), 1u);
  // Without the owner's placing, the tracked position holds.
  gOnShow = nullptr;
  SendMessageW(tip, TTM_TRACKACTIVATE, TRUE, LPARAM(&tool));
  GetWindowRect(tip, &at);
  EXPECT_EQ(at.left, 20);
  EXPECT_EQ(at.top, 30);
  DestroyWindow(tip);
}

TEST_F(BarsTest, ASubclassingToolShowsAfterThePointerRestsAndAClickHidesIt) {
  HWND tip = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP,
                             CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, host_, nullptr, nullptr,
                             nullptr);
  TTTOOLINFOW tool;
  // TTF_SUBCLASS makes the tooltip watch the host's mouse messages itself, so the test has no need
  // to relay them.
  tool.uFlags = TTF_SUBCLASS;
  tool.hwnd = host_;
  tool.uId = 7;
  // In the host's client coordinates: (50, 30) used below is inside and (200, 150) outside.
  tool.rect = RECT{10, 10, 110, 60};
  // Stores no text with the tool. The tooltip asks the host by TTN_GETDISPINFOW when it needs one,
  // and hostProc answers from gTips under id 7.
  tool.lpszText = LPSTR_TEXTCALLBACKW;
  SendMessageW(tip, TTM_ADDTOOLW, 0, LPARAM(&tool));
  SendMessageW(tip, TTM_SETDELAYTIME, TTDT_INITIAL, 50);
  gTips[7] = "Thumbnail of the page";
  drive(
      [&](uitest::XInput& x) {
        const POINT p = onScreen(host_, 200, 150);  // outside the tool first
        x.moveTo(p.x, p.y);
        x.settled();
        const POINT in = onScreen(host_, 50, 30);
        x.moveTo(in.x, in.y);
        x.settled();
      },
      [&] { return IsWindowVisible(tip); });
  char shown[64] = {};
  tool.lpszText = shown;
  SendMessageW(tip, TTM_GETTEXTW, sizeof shown, LPARAM(&tool));
  EXPECT_STREQ(shown, "Thumbnail of the page");
  RECT at;
  GetWindowRect(tip, &at);
  const POINT in = onScreen(host_, 50, 30);
  EXPECT_GT(at.top, in.y);  // below the pointer
  // The click goes to the same point where the pointer rests, so the tip disappears because of the
  // press and not because the pointer left the tool.
  drive([&](uitest::XInput& x) { x.click(in.x, in.y); }, [&] { return !IsWindowVisible(tip); });
  DestroyWindow(tip);
}

}  // namespace
