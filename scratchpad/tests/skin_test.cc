// The scratch pad's start with the user's skin settings, and the toolbars'
// pictures: the selected skin bound to the note window with its colour on
// the rebar and the status bar, a skin that cannot load told once and the
// program going on unskinned, skins switched off; the pictures of bitmaps
// 204 and 205 on the toolbars' buttons, read back from the screen.
#include "scratchpad/noteframe.h"
#include "scratchpad/scratchpad.h"

#include "platform/com/com.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/ui/dialog.h"
#include "settings/qorproperties.h"
#include "skin/selectedskin.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "../../platform/ui/tests/xinput.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// The initialiser registers the environment while the program's globals are set up, so GoogleTest
// has it before it runs the first test. GoogleTest owns the object; the pointer is kept only to
// give the call a place at namespace scope.
const auto* const display [[maybe_unused]] =
    ::testing::AddGlobalTestEnvironment(new uitest::PrivateDisplayEnvironment);

using scratchpad::CNoteFrame;

// `skins` is pasted into the XML as it stands, so it must be well formed itself. The path "/"
// addresses the document as a whole, so one case's settings do not linger into the next.
void setSkins(const std::string& skins) {
  IqorPropertiesPtr user;
  ASSERT_EQ(user.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL), S_OK);
  ASSERT_EQ(user->setXPath("/", _variant_t("<properties>" + skins + "</properties>")), S_OK);
}

// What the window showed once its note was attached.
struct Seen {
  // Written by the watching thread and read after that thread is joined. It stays empty when no
  // box came up.
  std::string box;  // the text of a box captioned "Brevimark Lumora"
  bool skinned = false;
  COLORREF rebarColour = 0;
  bool grip = false;
};

class NoteSkin : public ::testing::Test {
 protected:
  // S_OK is asked for, not just success: CoInitializeEx returns S_FALSE on a thread where COM is
  // already initialised, so an unbalanced earlier test shows here.
  void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK); }
  void TearDown() override { CoUninitialize(); }

  // Runs the program's start; `look` runs on the window's thread once the
  // note is attached, then the window closes.
  Seen run(const std::function<void(CNoteFrame&)>& look = {}) {
    Seen seen;
    std::atomic<bool> over{false};
    // A modal box holds the thread that runs the program until somebody answers it, so a second
    // thread has to look for it. This one answers a single box and ends; a second box would find
    // nobody to close it.
    std::thread boxes([&] {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!over && std::chrono::steady_clock::now() < end) {
        HWND box = FindWindowW("#32770", "Brevimark Lumora");
        if (box && IsWindowVisible(box)) {
          // The text is read before IDOK is posted, because the box may be gone right after.
          seen.box = GetWindowTextString(GetDlgItem(box, 0xFFFF));
          PostMessageW(box, WM_COMMAND, IDOK, 0);
          return;
        }
        Sleep(20);
      }
    });
    // GLib takes a plain function and one pointer, so the callback cannot capture; what it needs
    // travels in this struct. The struct and what it points to live in this call's frame and must
    // outlast the idle source.
    struct Probe {
      CNoteFrame* frame = nullptr;
      Seen* seen;
      const std::function<void(CNoteFrame&)>* look;
    } probe{nullptr, &seen, &look};
    scratchpad::runScratchPad("", SW_SHOWNORMAL, [&](CNoteFrame& frame) {
      probe.frame = &frame;
      // At low priority the check runs when no more urgent source is ready. Returning TRUE keeps
      // it for another round, returning FALSE removes it.
      g_idle_add_full(
          G_PRIORITY_LOW,
          [](gpointer data) {
            auto* p = static_cast<Probe*>(data);
            // A window that is already gone ends the polling, and `seen` keeps its defaults.
            if (!p->frame->IsWindow()) return gboolean(FALSE);
            if (!p->frame->documentAttached() || p->frame->documentCompletions() == 0) return gboolean(TRUE);
            p->seen->skinned = p->frame->getWindowSkin() != nullptr;
            p->seen->rebarColour = COLORREF(SendMessageW(p->frame->rebar(), RB_GETBKCOLOR, 0, 0));
            p->seen->grip = (GetWindowLongPtrW(p->frame->statusBar(), GWL_STYLE) & SBARS_SIZEGRIP) != 0;
            if (*p->look) (*p->look)(*p->frame);
            // Cleared before the close, so that nothing `look` did to the note counts as an
            // unsaved change.
            p->frame->editor()->SetDirty(false);
            // Posted rather than sent, so this callback returns before the window handles its
            // close.
            p->frame->PostMessage(WM_CLOSE);
            return gboolean(FALSE);
          },
          &probe, nullptr);
    });
    // The flag ends the watcher at its next round when no box came. The join must come before
    // `seen` is returned, since the thread writes to it by reference.
    over = true;
    boxes.join();
    return seen;
  }
};

TEST_F(NoteSkin, TheSelectedSkinColoursTheBarsAndOneThatCannotLoadIsToldOnce) {
  // An empty `box` means that no message may appear. The last case expects the same as disabled
  // skins: 'TRUE' in capitals does not switch them on, so the missing Aqua is not even reported.
  const struct {
    const char* skins;
    const char* box;
    bool skinned;
  } cases[] = {
      {"<skins enabled='true' selected='default'/>", "", true},
      {"<skins enabled='true' selected='Aqua'/>",
       "Error: The selected skin: Aqua cannot be loaded. Brevimark Lumora will proceed without using a skin.", false},
      {"<skins enabled='false' selected='Aqua'/>", "", false},
      {"<skins enabled='TRUE' selected='Aqua'/>", "", false},
  };
  for (const auto& c : cases) {
    setSkins(c.skins);
    const Seen seen = run();
    EXPECT_EQ(seen.box, c.box) << c.skins;
    EXPECT_EQ(seen.skinned, c.skinned) << c.skins;
    // The shipped skin's frame colour; else the system's, with a grip.
    if (c.skinned) EXPECT_EQ(seen.rebarColour, RGB(236, 233, 216)) << c.skins;
    else EXPECT_NE(seen.rebarColour, RGB(236, 233, 216)) << c.skins;
    EXPECT_EQ(seen.grip, !c.skinned) << c.skins;
  }
  EXPECT_EQ(Kivels::skinFailureMessage("x"),
            "Error: The selected skin: x cannot be loaded. Brevimark Lumora will proceed without using a skin.");
}

// The share of the screen rectangle's pixels that have this colour.
double shareOfColour(int left, int top, int width, int height, uint32_t rgb) {
  Display* x = XOpenDisplay(nullptr);
  // -1 means that nothing could be measured. It fails a test for "more than 0.03" and also one for
  // "exactly 0", so a failed reading never passes as a good one.
  if (!x || width <= 0 || height <= 0) return -1;
  XImage* image = XGetImage(x, DefaultRootWindow(x), left, top, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
  int hits = 0;
  if (image) {
    for (int py = 0; py < height; ++py)
      for (int px = 0; px < width; ++px)
        if ((XGetPixel(image, px, py) & 0xFFFFFF) == rgb) ++hits;
    XDestroyImage(image);
  }
  XCloseDisplay(x);
  return image ? double(hits) / (width * height) : -1;
}

// `look` runs inside a callback on the window's thread, so the program's own loop stands still
// meanwhile. Messages are dispatched here, or the toolbar could not paint while the test waits for
// it.
bool pumpUntil(const std::function<bool()>& done, int seconds = 30) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  MSG msg;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // Sleeps until a message arrives or 20 ms pass, so `done` is asked again even when no message
    // comes.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
  return true;
}

TEST_F(NoteSkin, TheToolbarsShowThePicturesOfBitmaps204And205) {
  setSkins("<skins enabled='false'/>");
  const struct {
    int resource;
    int pictures;
    int button;   // a button's index on its bar
    int picture;  // its picture's index in the bitmap
    uint32_t colour;
    const char* tip;
    bool onScreen;  // read back from the screen, else drawn from the list
  } bars[] = {
      {204, 9, 7, 5, 0x141414, "Copy", false},  // two pages drawn in ink
      {205, 10, 0, 0, 0x141414, "Bold", true},
  };
  // Gathered during the run and checked after it, so a fault on one bar does not keep the other
  // from being examined.
  std::vector<std::string> faults;
  run([&](CNoteFrame& frame) {
    for (const auto& b : bars) {
      HWND bar = frame.toolbar(b.resource);
      const auto images = HIMAGELIST(SendMessageW(bar, TB_GETIMAGELIST, 0, 0));
      int cx = 0, cy = 0;
      if (!images || ImageList_GetImageCount(images) != b.pictures || !ImageList_GetIconSize(images, &cx, &cy) ||
          cx != 16 || cy != 15) {
        faults.push_back(std::to_string(b.resource) + ": no image list of 16 x 15 pictures under " +
                         CNoteFrame::bitmapFolder());
        continue;
      }
      TBBUTTON button{};
      SendMessageW(bar, TB_GETBUTTON, WPARAM(b.button), LPARAM(&button));
      if (button.iBitmap != b.picture) faults.push_back(std::to_string(b.resource) + ": another picture");
      RECT r;
      SendMessageW(bar, TB_GETITEMRECT, WPARAM(b.button), LPARAM(&r));
      // The picture alone; its text is the button's tip.
      char text[64] = {};
      TBBUTTONINFOW info;
      // With TBIF_BYINDEX the message takes `b.button` as a position; without it the number would
      // be read as a command id.
      info.dwMask = TBIF_BYINDEX | TBIF_TEXT;
      info.pszText = text;
      info.cchText = sizeof text;
      SendMessageW(bar, TB_GETBUTTONINFOW, WPARAM(b.button), LPARAM(&info));
      if (std::string(text) != b.tip) faults.push_back(std::to_string(b.resource) + ": the tip is " + text);
      // A picture is 16 wide; a label shown beside it would push the button past 30.
      if (r.right - r.left > 30)
        faults.push_back(std::to_string(b.resource) + ": a button " + std::to_string(r.right - r.left) + " wide");
      // The picture drawn from the toolbar's own list onto white.
      HDC memory = CreateCompatibleDC(nullptr);
      BITMAPINFO bitmap{};
      bitmap.bmiHeader.biSize = sizeof bitmap.bmiHeader;
      bitmap.bmiHeader.biWidth = 16;
      // A negative height makes the bitmap top-down, with row 0 at the top.
      bitmap.bmiHeader.biHeight = -15;
      bitmap.bmiHeader.biPlanes = 1;
      bitmap.bmiHeader.biBitCount = 32;
      void* bits = nullptr;
      HBITMAP canvas = CreateDIBSection(memory, &bitmap, DIB_RGB_COLORS, &bits, nullptr, 0);
      HGDIOBJ old = SelectObject(memory, canvas);
      RECT all{0, 0, 16, 15};
      HBRUSH white = CreateSolidBrush(RGB(255, 255, 255));
      FillRect(memory, &all, white);
      DeleteObject(white);
      ImageList_Draw(images, b.picture, memory, 0, 0, ILD_TRANSPARENT);
      // Transparent pixels leave the white ground alone, so any magenta here means the mask colour
      // was drawn as part of the picture. At least 20 of the 240 pixels must be ink.
      int inked = 0, magenta = 0;
      for (int py = 0; py < 15; ++py)
        for (int px = 0; px < 16; ++px) {
          const COLORREF c = GetPixel(memory, px, py);
          if (c == RGB(0x14, 0x14, 0x14)) ++inked;
          if (c == RGB(255, 0, 255)) ++magenta;
        }
      // The canvas is deselected first, since GDI does not delete a bitmap that is still selected
      // into a device context.
      SelectObject(memory, old);
      DeleteObject(canvas);
      DeleteDC(memory);
      if (inked < 20 || magenta)
        faults.push_back(std::to_string(b.resource) + ": the list's picture has " + std::to_string(inked) +
                         " ink and " + std::to_string(magenta) + " magenta pixels");
      if (!b.onScreen) continue;
      POINT origin{0, 0};
      ClientToScreen(bar, &origin);
      // Painting may lag, so the screen is read repeatedly. `r` is relative to the bar, hence the
      // added origin. For a button of 23 x 22, or 506 pixels, a share above 0.03 takes at least 16
      // pixels of ink.
      if (!pumpUntil([&] {
            return shareOfColour(origin.x + r.left, origin.y + r.top, r.right - r.left, r.bottom - r.top,
                                 b.colour) > 0.03;
          }))
        faults.push_back(std::to_string(b.resource) + ": the picture's colour is not on the screen at " +
                         std::to_string(origin.x + r.left) + "," + std::to_string(origin.y + r.top) + " " +
                         std::to_string(r.right - r.left) + "x" + std::to_string(r.bottom - r.top) + " share " +
                         std::to_string(shareOfColour(origin.x + r.left, origin.y + r.top, r.right - r.left,
                                                      r.bottom - r.top, b.colour)) +
                         (IsWindowVisible(bar) ? " visible" : " hidden") + " state " +
                         std::to_string(SendMessageW(bar, TB_GETSTATE, WPARAM(button.idCommand), 0)));
      RECT whole;
      GetClientRect(bar, &whole);
      if (shareOfColour(origin.x, origin.y, whole.right, whole.bottom, 0xFF00FF) != 0)
        faults.push_back(std::to_string(b.resource) + ": magenta shows");
    }
  });
  EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
}

}  // namespace
