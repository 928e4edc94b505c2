// The month calendar: the selected day set and read back as the time
// navigator does, its least size, and days and months chosen by XTest.
#include "platform/ui/commctrl.h"

#include "uitest.h"
#include "xinput.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Checks a month calendar control through its messages and through injected pointer clicks. For
// each test the fixture creates a hidden host window with a calendar child, and the host's window
// procedure appends selection notifications to gTold, which SetUp empties first. One test sets
// dates and reads them back with selected(). The other clicks from a second thread while the test
// thread pumps messages, then checks the order and dates of what gTold recorded.
const auto* const gDisplay = ::testing::AddGlobalTestEnvironment(new uitest::PrivateDisplayEnvironment);

std::vector<std::pair<UINT, SYSTEMTIME>> gTold;

LRESULT hostProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // lParam is read as NMSELCHANGE for every notification, but only the common header is touched
  // until the code shows that a selection follows it.
  if (message == WM_NOTIFY) {
    auto* nm = reinterpret_cast<NMSELCHANGE*>(lParam);
    if (nm->nmhdr.code == MCN_SELECT || nm->nmhdr.code == MCN_SELCHANGE) gTold.emplace_back(nm->nmhdr.code, nm->stSelStart);
    return 0;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

SYSTEMTIME day(int year, int month, int d) {
  SYSTEMTIME st;
  st.wYear = WORD(year);
  st.wMonth = WORD(month);
  st.wDay = WORD(d);
  st.wHour = 13;  // the calendar keeps days only
  return st;
}

class MonthCalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gTold.clear();
    INITCOMMONCONTROLSEX icc;
    icc.dwICC = ICC_DATE_CLASSES;
    ASSERT_TRUE(InitCommonControlsEx(&icc));
    // The static initialiser runs once per process, so later tests of the fixture reuse the
    // registered class instead of registering the name again.
    static bool registered = [] {
      WNDCLASSEXW wc;
      wc.lpfnWndProc = &hostProc;
      wc.lpszClassName = "MonthCalTestHost";
      return RegisterClassExW(&wc) != 0;
    }();
    ASSERT_TRUE(registered);
    host_ = CreateWindowExW(0, "MonthCalTestHost", "Calendar", WS_POPUP, 100, 100, 400, 300, nullptr, nullptr,
                            nullptr, nullptr);
    // Created with no size: the message test needs none, and the click test gives it the least
    // size before showing it.
    calendar_ = CreateWindowExW(0, MONTHCAL_CLASSW, nullptr, WS_CHILD | WS_BORDER, 0, 0, 0, 0, host_, nullptr,
                                nullptr, nullptr);
    ASSERT_TRUE(host_ && calendar_);
  }
  void TearDown() override { DestroyWindow(host_); }
  SYSTEMTIME selected() {
    SYSTEMTIME st;
    SendMessageW(calendar_, MCM_GETCURSEL, 0, LPARAM(&st));
    return st;
  }
  HWND host_ = nullptr, calendar_ = nullptr;
};

TEST_F(MonthCalTest, TheSelectedDayIsSetAndReadBackWithoutItsTime) {
  // Today by default.
  SYSTEMTIME today;
  GetLocalTime(&today);
  SYSTEMTIME st = selected();
  EXPECT_EQ(st.wYear, today.wYear);
  EXPECT_EQ(st.wMonth, today.wMonth);
  EXPECT_EQ(st.wDay, today.wDay);
  struct Case {
    SYSTEMTIME set;
    bool taken;
    WORD dayOfWeek;
  };
  const Case cases[] = {{day(2002, 11, 1), true, 5}, {day(2024, 2, 29), true, 4}, {day(2023, 2, 29), false, 0},
                        {day(2026, 13, 1), false, 0}, {day(2026, 12, 31), true, 4}};
  // The day that a refused date must leave in place. February 29, 2023 and month 13 both come
  // after February 29, 2024 was taken, so both must still read back as that leap day. The hour 13
  // that day() puts in must come back as 0.
  SYSTEMTIME kept = st;
  for (const Case& c : cases) {
    EXPECT_EQ(SendMessageW(calendar_, MCM_SETCURSEL, 0, LPARAM(&c.set)) != 0, c.taken) << c.set.wYear;
    st = selected();
    const SYSTEMTIME want = c.taken ? c.set : kept;
    EXPECT_EQ(st.wYear, want.wYear);
    EXPECT_EQ(st.wMonth, want.wMonth);
    EXPECT_EQ(st.wDay, want.wDay);
    EXPECT_EQ(st.wHour, 0);
    if (c.taken) {
      EXPECT_EQ(st.wDayOfWeek, c.dayOfWeek);
      kept = st;
    }
  }
  RECT least;
  ASSERT_TRUE(SendMessageW(calendar_, MCM_GETMINREQRECT, 0, LPARAM(&least)));
  EXPECT_EQ(least.left, 0);
  EXPECT_GT(least.right, 7 * 16);
  EXPECT_GT(least.bottom, 7 * 16);
}

TEST_F(MonthCalTest, AClickedDaySelectsAndTellsTheParentAndTheArrowsTurnMonths) {
  const SYSTEMTIME start = day(2026, 12, 14);  // a Monday; December 1 is a Tuesday
  SendMessageW(calendar_, MCM_SETCURSEL, 0, LPARAM(&start));
  RECT least;
  SendMessageW(calendar_, MCM_GETMINREQRECT, 0, LPARAM(&least));
  SetWindowPos(calendar_, nullptr, 5, 5, least.right, least.bottom, SWP_NOZORDER);
  ShowWindow(calendar_, SW_SHOW);
  ShowWindow(host_, SW_SHOW);
  // The grid starts below the title and weekday rows: the last row that
  // holds a day of December 2026 (the 27th to the 31st) is its fifth;
  // Sunday is the first column.
  RECT client;
  GetClientRect(calendar_, &client);
  const int cell = (least.right - 8) / 7;
  // Counted up from the bottom edge, past a margin of 4 and six rows of days, so the heights of
  // the title and weekday rows need not be known. With a least size of 204 by 220, cell is (204 -
  // 8) / 7 = 28 and gridTop is 220 - 4 - 168 = 48.
  const int gridTop = least.bottom - 4 - 6 * cell;
  auto cellCentre = [&](int column, int row) {
    POINT p{4 + column * cell + cell / 2, gridTop + row * cell + cell / 2};
    ClientToScreen(calendar_, &p);
    return p;
  };
  std::atomic<bool> done{false};
  std::thread driver([&] {
    uitest::XInput x;
    ASSERT_TRUE(x.pointAt(calendar_));
    const POINT p = cellCentre(0, 4);  // Sunday the 27th
    x.click(p.x, p.y);
    x.settled();
    // The next month's arrow, then its first day, a Friday.
    POINT arrow{least.right - 10, 12};
    ClientToScreen(calendar_, &arrow);
    x.click(arrow.x, arrow.y);
    x.settled();
    const POINT friday = cellCentre(5, 0);
    x.click(friday.x, friday.y);
    done = true;
  });
  // Both conditions are needed: the driver can finish before the last notification has been
  // handled here. gTold is filled and read on this thread only, so it needs no lock.
  ASSERT_TRUE(uitest::pumpUntil([&] { return done.load() && gTold.size() >= 4; }));
  driver.join();
  // Two day clicks account for two entries each, a change and then a selection. The exact count
  // also shows that turning the month with the arrow added no entry.
  ASSERT_EQ(gTold.size(), 4u);
  EXPECT_EQ(gTold[0].first, MCN_SELCHANGE);
  EXPECT_EQ(gTold[1].first, MCN_SELECT);
  EXPECT_EQ(gTold[1].second.wDay, 27);
  EXPECT_EQ(gTold[1].second.wMonth, 12);
  EXPECT_EQ(gTold[3].second.wYear, 2027);
  EXPECT_EQ(gTold[3].second.wMonth, 1);
  EXPECT_EQ(gTold[3].second.wDay, 1);
  EXPECT_EQ(gTold[3].second.wDayOfWeek, 5);
  EXPECT_EQ(selected().wDay, 1);
}

}  // namespace
