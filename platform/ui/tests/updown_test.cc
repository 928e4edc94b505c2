// The up-down control and the trackbar: positions read back through the
// buddy edit box (with the error the settings pages test for), clicks on
// the arrows, keys on the trackbar, and what the parent is told.
#include "platform/ui/commctrl.h"

#include "uitest.h"
#include "xinput.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

const auto* const gDisplay = ::testing::AddGlobalTestEnvironment(new uitest::PrivateDisplayEnvironment);

constexpr int kEdit = 1119, kUpDown = 1032, kTrack = 1165;
std::vector<MSG> gTold;  // WM_HSCROLL, WM_VSCROLL and UDN_DELTAPOS the host saw

LRESULT hostProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // Scroll messages are noted with both parameters as they came, then still get the default
  // handling below.
  if (message == WM_HSCROLL || message == WM_VSCROLL) gTold.push_back(MSG{hwnd, message, wParam, lParam, 0});
  // The notification's structure belongs to the sender, so its numbers are copied out: the
  // position before the step goes into wParam and the step into lParam. A step from 41 to 42 is
  // kept as 41 and 1.
  if (message == WM_NOTIFY && reinterpret_cast<NMHDR*>(lParam)->code == UDN_DELTAPOS) {
    auto* nm = reinterpret_cast<NMUPDOWN*>(lParam);
    gTold.push_back(MSG{hwnd, UDN_DELTAPOS, WPARAM(nm->iPos), nm->iDelta, 0});
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

class UpDownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The list outlives each test, so what an earlier one was told must go.
    gTold.clear();
    InitCommonControls();
    static bool registered = [] {
      WNDCLASSEXW wc;
      wc.lpfnWndProc = &hostProc;
      wc.lpszClassName = "UpDownTestHost";
      wc.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
      return RegisterClassExW(&wc) != 0;
    }();
    ASSERT_TRUE(registered);
    host_ = CreateWindowExW(0, "UpDownTestHost", "Settings", WS_OVERLAPPEDWINDOW, 80, 80, 300, 200, nullptr,
                            nullptr, nullptr, nullptr);
    edit_ = CreateWindowExW(0, "Edit", "", WS_CHILD | WS_VISIBLE | WS_BORDER, 10, 10, 80, 22, host_,
                            reinterpret_cast<HMENU>(intptr_t(kEdit)), nullptr, nullptr);
    // UDS_SETBUDDYINT makes the control write its position into the buddy, and UDS_ALIGNRIGHT
    // places it at the buddy's right edge. Its own x and y of 0 therefore do not matter once the
    // buddy is set.
    upDown_ = CreateWindowExW(0, UPDOWN_CLASSW, "",
                              WS_CHILD | WS_VISIBLE | UDS_SETBUDDYINT | UDS_ALIGNRIGHT | UDS_ARROWKEYS, 0, 0, 16, 22,
                              host_, reinterpret_cast<HMENU>(intptr_t(kUpDown)), nullptr, nullptr);
    ASSERT_TRUE(host_ && edit_ && upDown_);
    SendMessageW(upDown_, UDM_SETBUDDY, WPARAM(edit_), 0);
    // The lower bound goes in wParam and the upper in lParam: 1 to 1440.
    SendMessageW(upDown_, UDM_SETRANGE32, 1, 1440);
  }
  void TearDown() override { DestroyWindow(host_); }
  HWND host_ = nullptr, edit_ = nullptr, upDown_ = nullptr;
};

TEST_F(UpDownTest, TheBuddysTextIsThePositionOrAnError) {
  SendMessageW(upDown_, UDM_SETPOS32, 0, 15);
  EXPECT_EQ(GetWindowTextString(edit_), "15");
  // The answer has the position in its low word and the error flag in its high word, so 15 without
  // an error is MAKELONG(15, 0).
  EXPECT_EQ(SendMessageW(upDown_, UDM_GETPOS, 0, 0), MAKELONG(15, 0));
  struct Case {
    const char* text;
    int position;
    bool error;
  };
  // After each case the last good position stays.
  const Case cases[] = {{"1,200", 1200, false}, {"abc", 1200, true}, {"5000", 1200, true},
                        {"", 1200, true},       {"1440", 1440, false}, {"0", 1440, true}};
  // The order matters, since a bad text reports the position left by the case before. "1,200" is
  // read with its separator and sets 1200, which "abc", the empty text and 5000 (above 1440) then
  // leave alone; "0" is below 1 and keeps 1440.
  for (const Case& c : cases) {
    SetWindowTextW(edit_, c.text);
    BOOL error = FALSE;
    EXPECT_EQ(SendMessageW(upDown_, UDM_GETPOS32, 0, LPARAM(&error)), c.position) << c.text;
    EXPECT_EQ(error != FALSE, c.error) << c.text;
    // With an error the high word is not zero, which adds at least 65536: 1200 then reads as 66736
    // or more, far above 1440.
    const LRESULT packed = SendMessageW(upDown_, UDM_GETPOS, 0, 0);
    EXPECT_EQ(LOWORD(uintptr_t(packed)), c.position) << c.text;
    // An error makes the whole answer larger than any maximum.
    EXPECT_EQ(packed > 1440, c.error) << c.text;
  }
  // Positions set are kept within the range.
  SendMessageW(upDown_, UDM_SETPOS32, 0, 0);
  EXPECT_EQ(GetWindowTextString(edit_), "1");
  SendMessageW(upDown_, UDM_SETPOS32, 0, 86400);
  // 86400 is cut to the upper bound and written with a thousands separator, the form read back
  // above.
  EXPECT_EQ(GetWindowTextString(edit_), "1,440");
  // The control sits at the right edge of its buddy, which gave up the room.
  RECT e, u;
  GetWindowRect(edit_, &e);
  GetWindowRect(upDown_, &u);
  EXPECT_EQ(u.left, e.right);
  // The edit box was made 80 wide; it and the control together still cover exactly that.
  EXPECT_EQ(u.right - e.left, 80);
}

TEST_F(UpDownTest, AClickOnTheUpArrowStepsAndTellsTheParent) {
  SendMessageW(upDown_, UDM_SETPOS32, 0, 41);
  ShowWindow(host_, SW_SHOW);
  std::atomic<bool> clicked{false};
  std::thread driver([&] {
    uitest::XInput x;
    ASSERT_TRUE(x.pointAt(host_));
    RECT r;
    GetWindowRect(upDown_, &r);
    // The up arrow is the upper half of the control, so a point 3 pixels below the top edge,
    // halfway across, hits it.
    x.click((r.left + r.right) / 2, r.top + 3);
    clicked = true;
  });
  ASSERT_TRUE(uitest::pumpUntil([&] { return clicked.load() && GetWindowTextString(edit_) == "42"; }));
  driver.join();
  // Further notices may follow the first two, so the length is only a lower bound. What is fixed
  // is the order: the step is announced with the old position before the scroll message reports
  // the new one.
  ASSERT_GE(gTold.size(), 2u);
  EXPECT_EQ(gTold[0].message, UDN_DELTAPOS);
  EXPECT_EQ(int(gTold[0].wParam), 41);
  EXPECT_EQ(gTold[0].lParam, 1);
  EXPECT_EQ(gTold[1].message, WM_VSCROLL);
  EXPECT_EQ(LOWORD(gTold[1].wParam), SB_THUMBPOSITION);
  EXPECT_EQ(HIWORD(gTold[1].wParam), 42);
}

TEST_F(UpDownTest, ATrackbarMovesByKeysWithinItsRange) {
  HWND track = CreateWindowExW(0, TRACKBAR_CLASSW, "", WS_CHILD | WS_VISIBLE | TBS_HORZ | TBS_NOTICKS, 10, 60, 200,
                               30, host_, reinterpret_cast<HMENU>(intptr_t(kTrack)), nullptr, nullptr);
  ASSERT_NE(track, nullptr);
  // The range is packed with the minimum in the low word and the maximum in the high word: 0 to 2.
  SendMessageW(track, TBM_SETRANGE, TRUE, MAKELONG(0, 2));
  SendMessageW(track, TBM_SETPOS, TRUE, 1);
  EXPECT_EQ(SendMessageW(track, TBM_GETPOS, 0, 0), 1);
  // 7 is beyond the maximum and ends at 2.
  SendMessageW(track, TBM_SETPOS, TRUE, 7);
  EXPECT_EQ(SendMessageW(track, TBM_GETPOS, 0, 0), 2);
  // Starts at 1, so the first key reaches the end of the range and the second has nowhere to go.
  SendMessageW(track, TBM_SETPOS, TRUE, 1);
  ShowWindow(host_, SW_SHOW);
  std::atomic<bool> typed{false};
  std::thread driver([&] {
    uitest::XInput x;
    ASSERT_TRUE(x.pointAt(host_));
    x.clickOn(track);  // on the thumb, in the middle: takes the focus
    // The keys go to whatever has the focus, so they must wait until the trackbar has it.
    ASSERT_TRUE(uitest::waitFor([&] { return GetFocus() == track; }));
    x.key(XK_Right);
    x.key(XK_Right);
    typed = true;
  });
  // Both presses must be reported, including the second, which cannot move the thumb.
  ASSERT_TRUE(uitest::pumpUntil([&] {
    return typed.load() && std::count_if(gTold.begin(), gTold.end(), [](const MSG& m) {
                             return m.message == WM_HSCROLL && LOWORD(m.wParam) == TB_LINEDOWN;
                           }) == 2;
  }));
  driver.join();
  EXPECT_EQ(SendMessageW(track, TBM_GETPOS, 0, 0), 2);
  EXPECT_EQ(gTold.back().message, UINT(WM_HSCROLL));
  EXPECT_EQ(LOWORD(gTold.back().wParam), TB_ENDTRACK);
  // The scroll message carries the trackbar's handle in lParam, which tells the parent which
  // control moved.
  EXPECT_EQ(HWND(gTold.back().lParam), track);
}

}  // namespace
