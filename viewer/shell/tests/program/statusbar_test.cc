// The main frame's status bar in a window of its own: its parts, what each
// status code shows, the spinner, and the skinned form.
#include "viewer/shell/program/statusbar.h"

#include "platform/ui/animate.h"
#include "platform/ui/commbars.h"
#include "viewer/search/streammediator.h"

#include "frametest.h"
#include "xinput.h"

#include <gtest/gtest.h>

namespace {

const auto* const gDisplay = ::testing::AddGlobalTestEnvironment(new uitest::PrivateDisplayEnvironment);

std::string partText(HWND bar, int part) {
  char text[512] = {};
  SendMessageW(bar, SB_GETTEXT, WPARAM(part), LPARAM(text));
  return text;
}

class StatusBarTest : public ::testing::Test {
 protected:
  void SetUp() override {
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

  bar.onStatus(203, "report", s);
  EXPECT_EQ(partText(bar, 0), " Searching...");
  EXPECT_EQ(partText(bar, 1), " report");
  EXPECT_TRUE(SendMessageW(spinner, ACM_ISPLAYING, 0, 0));
  EXPECT_TRUE(IsWindowVisible(spinner));

  s = found(12);
  s.saved = 1;
  s.streamName = "Work";
  bar.onStatus(200, "Ready", s);
  EXPECT_EQ(partText(bar, 0), " Work - 12 documents found.");
  EXPECT_EQ(bar.getIcon(), CStatusBar::kStreamIcon);
  EXPECT_FALSE(SendMessageW(spinner, ACM_ISPLAYING, 0, 0));
  EXPECT_FALSE(IsWindowVisible(spinner));

  bar.onStatus(204, "report", s);
  EXPECT_EQ(partText(bar, 0), " Refining...");
  EXPECT_EQ(bar.getIcon(), CStatusBar::kNoIcon);
  EXPECT_TRUE(SendMessageW(spinner, ACM_ISPLAYING, 0, 0));

  bar.onStatus(205, "The catalog is stopped.", s);
  EXPECT_EQ(partText(bar, 0), " ERR: The catalog is stopped.");
  EXPECT_FALSE(SendMessageW(spinner, ACM_ISPLAYING, 0, 0));
}

TEST_F(StatusBarTest, FoundTextsAndIconsByKindOfSearch) {
  CStatusBar& bar = make(std::make_unique<CStatusBar>());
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
  }
}

TEST_F(StatusBarTest, SkinnedHasTheSkinsColourAndNoGrip) {
  CStatusBar& bar = make(std::make_unique<CStatusBar>(RGB(10, 20, 30)));
  EXPECT_FALSE(bar.GetStyle() & SBARS_SIZEGRIP);
  // The colour set is what the next setting gives back.
  EXPECT_EQ(COLORREF(bar.SendMessage(SB_SETBKCOLOR, 0, LPARAM(RGB(1, 2, 3)))), RGB(10, 20, 30));
}
