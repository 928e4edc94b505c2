// The main frame's status bar in a window of its own: its parts, what each
// status code shows, the spinner, and the skinned form.
#include "viewer/shell/program/statusbar.h"

#include "platform/ui/animate.h"
#include "platform/ui/commbars.h"
#include "platform/ui/tests/uitest.h"
#include "platform/ui/icon.h"
#include "viewer/panes/viewericons.h"
#include "viewer/search/streammediator.h"

#include "frametest.h"
#include "xinput.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

namespace {

// Registered before main runs, so the display is set up ahead of the first window. Googletest
// takes ownership of the object.
const auto* const gDisplay = ::testing::AddGlobalTestEnvironment(new uitest::PrivateDisplayEnvironment);

// SB_GETTEXT is told no buffer size, so the buffer has to be longer than any text the tests set.
// It starts zeroed, and a part without text gives an empty string.
std::string partText(HWND bar, int part) {
  char text[512] = {};
  SendMessageW(bar, SB_GETTEXT, WPARAM(part), LPARAM(text));
  return text;
}

// An icon's 16 x 16 pixels drawn over a colour no icon uses.
std::vector<COLORREF> iconPixels(HICON icon) {
  // Icons are compared by their pixels because two loads of the same picture give different
  // handles.
  return uitest::drawn16([&](HDC dc) { return DrawIconEx(dc, 0, 0, icon, 16, 16, 0, nullptr, DI_NORMAL); });
}

// The picture of the viewer's icon file `id`.
std::vector<COLORREF> filePixels(int id) {
  HICON icon = loadViewerIcon(id);
  // EXPECT and not ASSERT, because ASSERT can only be used in a function returning void. The icon
  // belongs to this function and is destroyed once it is drawn.
  EXPECT_NE(icon, nullptr) << id;
  std::vector<COLORREF> pixels = iconPixels(icon);
  if (icon) DestroyIcon(icon);
  return pixels;
}

// Each test gets a new frame window and puts one bar into it with make(). The frame has to exist
// first, as it is the bar's parent.
class StatusBarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A window class can be registered once per process, and SetUp runs for every test. The static
    // keeps the first result for all of them.
    static const bool registered = [] {
      WNDCLASSEXW wc;
      wc.lpfnWndProc = &DefWindowProcW;
      wc.lpszClassName = "StatusBarTestFrame";
      return RegisterClassExW(&wc) != 0;
    }();
    ASSERT_TRUE(registered);
    // A client area 835 wide.
    frame_ = CreateWindowExW(0, "StatusBarTestFrame", "frame", WS_POPUP | WS_VISIBLE, 0, 0, 835, 300, nullptr,
                             nullptr, nullptr, nullptr);
    ASSERT_NE(frame_, nullptr);
  }
  // The bar's window goes with the frame's, before the bar object.
  void TearDown() override {
    DestroyWindow(frame_);
    bar_.reset();
  }

  CStatusBar& make(std::unique_ptr<CStatusBar> bar) {
    bar_ = std::move(bar);
    EXPECT_NE(bar_->create(frame_), nullptr);
    // The frame's procedure is DefWindowProcW, which passes no size message on to its children.
    // The bar is therefore told itself, so that it lays out its parts along the parent.
    bar_->SendMessage(WM_SIZE, 0, 0);
    return *bar_;
  }
  static CSearchStatusInfo found(int count) {
    CSearchStatusInfo s;
    s.documentCount = count;
    s.queryText = "report";
    return s;
  }

  HWND frame_ = nullptr;
  std::unique_ptr<CStatusBar> bar_;
  frametest::ProgramLoop loop_;
};

}  // namespace

TEST_F(StatusBarTest, ThreePartsAlongTheParentsWidth) {
  CStatusBar& bar = make(std::make_unique<CStatusBar>());
  int edges[3] = {};
  // The edges lie 515, 35 and 15 in from the right of the 835 wide client area: 835 - 515 = 320,
  // 835 - 35 = 800 and 835 - 15 = 820.
  ASSERT_EQ(bar.SendMessage(SB_GETPARTS, 3, LPARAM(edges)), 3);
  EXPECT_EQ(edges[0], 320);
  EXPECT_EQ(edges[1], 800);
  EXPECT_EQ(edges[2], 820);
  // Unskinned: a size grip.
  EXPECT_TRUE(bar.GetStyle() & SBARS_SIZEGRIP);
}

TEST_F(StatusBarTest, WhatEachStatusShows) {
  CStatusBar& bar = make(std::make_unique<CStatusBar>());
  HWND spinner = bar.getAnimation();
  CSearchStatusInfo s = found(0);

  // A running search shows a fixed text in part 0 and the query in part 1, each behind a blank,
  // and starts the spinner.
  bar.onStatus(203, "report", s);
  EXPECT_EQ(partText(bar, 0), " Searching...");
  EXPECT_EQ(partText(bar, 1), " report");
  EXPECT_TRUE(SendMessageW(spinner, ACM_ISPLAYING, 0, 0));
  EXPECT_TRUE(IsWindowVisible(spinner));

  // A saved search puts the stream's name before the count. The message "Ready" that comes with
  // status 200 is not shown.
  s = found(12);
  s.saved = 1;
  s.streamName = "Work";
  bar.onStatus(200, "Ready", s);
  EXPECT_EQ(partText(bar, 0), " Work - 12 documents found.");
  EXPECT_EQ(bar.getIcon(), CStatusBar::kStreamIcon);
  EXPECT_FALSE(SendMessageW(spinner, ACM_ISPLAYING, 0, 0));
  EXPECT_FALSE(IsWindowVisible(spinner));

  // Asks the control for the icon it really has and compares it with the file's picture, besides
  // the kind that getIcon() reports.
  EXPECT_EQ(iconPixels(HICON(bar.SendMessage(SB_GETICON, 0, 0))), filePixels(253));

  // The same saved information as before, but a refinement clears the stream's icon again, both in
  // the bar's own record and in the control.
  bar.onStatus(204, "report", s);
  EXPECT_EQ(partText(bar, 0), " Refining...");
  EXPECT_EQ(bar.getIcon(), CStatusBar::kNoIcon);
  EXPECT_EQ(bar.SendMessage(SB_GETICON, 0, 0), 0);
  EXPECT_TRUE(SendMessageW(spinner, ACM_ISPLAYING, 0, 0));

  // For an error the message itself is the text, behind " ERR: ", and the spinner stops.
  bar.onStatus(205, "The catalog is stopped.", s);
  EXPECT_EQ(partText(bar, 0), " ERR: The catalog is stopped.");
  EXPECT_FALSE(SendMessageW(spinner, ACM_ISPLAYING, 0, 0));
}

// The spinner's display waits on GTK's thread, and the apartment's calls
// are served meanwhile: a newer status can arrive in the middle of showing
// an older one. The stand-in spinner raises it right after its own work.
static WNDPROC gSpinnerProc = nullptr;
// The message after which the spinner runs gInterruption. Both are set anew for each case before
// the older status is raised.
static UINT gInterruptOn = 0;
static std::function<void()> gInterruption;

static LRESULT interruptingSpinner(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  const LRESULT result = CallWindowProcW(gSpinnerProc, hwnd, message, wParam, lParam);
  // The function is emptied before it is called. The newer status sends the spinner messages of
  // its own, and with the function still set they would raise it again from inside itself.
  if (message == gInterruptOn && gInterruption) std::exchange(gInterruption, nullptr)();
  return result;
}

TEST_F(StatusBarTest, AStatusRaisedWhileAnOlderOneIsShownStays) {
  struct Case {
    const char* name;
    int older;
    UINT interruptedAt;
    int newer;
    const char* text;
    bool spinning;
  };
  // Each row interrupts at the spinner message its older status sends: ACM_PLAY for 203 and 204,
  // ACM_STOP for 200 and 205. Text, query and spinner must then all be those of the newer status,
  // though the older call returns last.
  const Case cases[] = {
      {"a search ends while its start is shown", 203, ACM_PLAY, 200, " 6 documents found.", false},
      {"a refinement ends while its start is shown", 204, ACM_PLAY, 200, " 6 documents found.", false},
      {"the next search starts while an end is shown", 200, ACM_STOP, 203, " Searching...", true},
      {"the next search starts while an error is shown", 205, ACM_STOP, 203, " Searching...", true},
  };
  CStatusBar& bar = make(std::make_unique<CStatusBar>());
  HWND spinner = bar.getAnimation();
  gSpinnerProc = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(spinner, GWLP_WNDPROC));
  SetWindowLongPtrW(spinner, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&interruptingSpinner));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 24 against 6 documents and two query texts, so anything left over from the older status
    // shows up in the comparison.
    CSearchStatusInfo older = found(24), newer = found(6);
    older.queryText = "older";
    newer.queryText = "newer";
    gInterruptOn = c.interruptedAt;
    gInterruption = [&] { bar.onStatus(c.newer, "Ready", newer); };
    bar.onStatus(c.older, "Ready", older);
    // The spinner procedure empties the function when it fires. If it is still set, no
    // interruption took place and the checks below would prove nothing.
    EXPECT_FALSE(gInterruption) << "the older status never reached the spinner";
    EXPECT_EQ(partText(bar, 0), c.text);
    EXPECT_EQ(partText(bar, 1), " newer");
    EXPECT_EQ(SendMessageW(spinner, ACM_ISPLAYING, 0, 0) != 0, c.spinning);
    EXPECT_EQ(IsWindowVisible(spinner) != 0, c.spinning);
  }
  // The spinner gets its own procedure back before TearDown destroys it with the frame.
  SetWindowLongPtrW(spinner, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(gSpinnerProc));
}

TEST_F(StatusBarTest, FoundTextsAndIconsByKindOfSearch) {
  CStatusBar& bar = make(std::make_unique<CStatusBar>());
  // With crm on, the person flag chooses between the person's and the company's icon, and the
  // contact's name leads the text. Feeds have a fixed name. With none of them only the count is
  // shown, without an icon.
  const struct {
    bool crm, person, feeds;
    const char* text;
    CStatusBar::Icon icon;
  } rows[] = {
      {true, true, false, " Ann Lee - 3 documents found.", CStatusBar::kPersonIcon},
      {true, false, false, " Ann Lee - 3 documents found.", CStatusBar::kCompanyIcon},
      {false, false, true, " RSS Feeds - 3 documents found.", CStatusBar::kFeedsIcon},
      {false, false, false, " 3 documents found.", CStatusBar::kNoIcon},
  };
  for (const auto& row : rows) {
    CSearchStatusInfo s = found(3);
    s.crmOn = row.crm;
    s.contactIsPerson = row.person;
    s.contactFileAs = "Ann Lee";
    s.feedQueryEnabled = row.feeds;
    bar.onStatus(202, "", s);
    EXPECT_EQ(partText(bar, 0), row.text);
    EXPECT_EQ(bar.getIcon(), row.icon) << row.text;
    // The part shows the picture of the kind's own icon file, or none.
    const auto shown = HICON(bar.SendMessage(SB_GETICON, 0, 0));
    if (row.icon == CStatusBar::kNoIcon) {
      EXPECT_EQ(shown, nullptr);
    } else {
      ASSERT_NE(shown, nullptr) << row.text;
      // The values of the Icon enumeration are the icon file numbers, so the row's icon can be
      // passed on as the file to load.
      EXPECT_EQ(iconPixels(shown), filePixels(row.icon)) << row.text;
    }
  }
  // The four pictures differ, and none is blank.
  const std::vector<std::vector<COLORREF>> pictures = {filePixels(253), filePixels(328), filePixels(330),
                                                       filePixels(342)};
  for (size_t i = 0; i < pictures.size(); ++i) {
    ASSERT_EQ(pictures[i].size(), 256u);
    // RGB(1, 2, 3) is the colour behind the drawing. 256 pixels of it, the whole 16 x 16, would
    // mean that nothing was drawn.
    EXPECT_NE(std::count(pictures[i].begin(), pictures[i].end(), RGB(1, 2, 3)), 256);
    for (size_t j = i + 1; j < pictures.size(); ++j) EXPECT_NE(pictures[i], pictures[j]) << i << " " << j;
  }
}

TEST_F(StatusBarTest, SkinnedHasTheSkinsColourAndNoGrip) {
  CStatusBar& bar = make(std::make_unique<CStatusBar>(RGB(10, 20, 30)));
  EXPECT_FALSE(bar.GetStyle() & SBARS_SIZEGRIP);
  // The colour set is what the next setting gives back.
  EXPECT_EQ(COLORREF(bar.SendMessage(SB_SETBKCOLOR, 0, LPARAM(RGB(1, 2, 3)))), RGB(10, 20, 30));
}
