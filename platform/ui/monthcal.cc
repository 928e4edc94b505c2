// The month calendar ("SysMonthCal32"): one month with its selected day,
// drawn by this layer. The arrows of the title turn the months; a click on
// a day selects it and tells the parent.
#include "platform/ui/commctrl_internal.h"
#include "platform/ui/internal.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

using namespace ui_detail;
namespace chr = std::chrono;

namespace {

// Painting, hit tests and the minimum size all derive from these four, so a change here moves what
// is drawn and what can be clicked together.
constexpr int kCell = 24;     // a day's cell, square
constexpr int kTitle = 26;    // the title row
constexpr int kWeekdays = 20; // the row of weekday letters
constexpr int kMargin = 4;

const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};
const char* const kDays[] = {"S", "M", "T", "W", "T", "F", "S"};

// The state of one control, made in WM_CREATE. `shown` and `selected` are separate: the title
// arrows change only `shown`, so the selected day may lie outside the month on view.
struct MonthCal {
  HWND hwnd = nullptr;
  chr::year_month_day selected{};
  chr::year_month shown{};
  // Set at creation and by MCM_SETTODAY only; it does not move on by itself at midnight.
  chr::year_month_day today{};
  HFONT font = nullptr;
};

// Guards the map, not the fields of a MonthCal, which the window procedure reads and writes
// without it.
std::mutex gMutex;
// Allocated once and not freed, so the map stays usable while other statics are destroyed at exit.
std::map<HWND, std::shared_ptr<MonthCal>>& controls() {
  static auto* m = new std::map<HWND, std::shared_ptr<MonthCal>>;
  return *m;
}
// Hands out a shared owner, so the state outlives its map entry if the window is destroyed while a
// message is still being handled.
std::shared_ptr<MonthCal> control(HWND hwnd) {
  std::lock_guard hold(gMutex);
  auto it = controls().find(hwnd);
  return it == controls().end() ? nullptr : it->second;
}

// Does no checking: a date such as 30 February passes through, and callers test ok() on dates that
// come from outside.
chr::year_month_day dayOf(const SYSTEMTIME& st) {
  return chr::year_month_day{chr::year{st.wYear}, chr::month{st.wMonth}, chr::day{st.wDay}};
}
SYSTEMTIME timeOf(const chr::year_month_day& d) {
  SYSTEMTIME st;
  st.wYear = WORD(int(d.year()));
  st.wMonth = WORD(unsigned(d.month()));
  st.wDay = WORD(unsigned(d.day()));
  // Both sides count from Sunday as 0, so the number needs no conversion.
  st.wDayOfWeek = WORD(chr::weekday{chr::sys_days{d}}.c_encoding());
  return st;
}
chr::year_month_day localToday() {
  SYSTEMTIME st;
  GetLocalTime(&st);
  return dayOf(st);
}

HFONT fontOf(const MonthCal& mc) {
  return mc.font ? mc.font : reinterpret_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
}

int width() { return 2 * kMargin + 7 * kCell; }
// Six rows are needed when a 31-day month starts on a Saturday: day 31 is at 6 + 31 - 1 = 36,
// which is row 5 counted from 0. The whole is 176 by 198.
int height() { return kTitle + kWeekdays + 6 * kCell + 2 * kMargin; }

// The cell of a day of the shown month: its column and row.
std::pair<int, int> cellOf(const MonthCal& mc, unsigned day) {
  // The weekday of the 1st is the number of blank cells before it. For a month starting on
  // Wednesday (3), day 31 is at 3 + 31 - 1 = 33: column 5, row 4.
  const unsigned first = chr::weekday{chr::sys_days{mc.shown / chr::day{1}}}.c_encoding();
  const unsigned at = first + day - 1;
  return {int(at % 7), int(at / 7)};
}
RECT cellRect(int column, int row) {
  const int x = kMargin + column * kCell, y = kTitle + kWeekdays + row * kCell;
  return RECT{x, y, x + kCell, y + kCell};
}
// Both arrows are 22 by 22 squares, used by painting and by the click test alike.
RECT previousArrow() { return RECT{kMargin, 2, kMargin + 22, kTitle - 2}; }
RECT nextArrow() { return RECT{width() - kMargin - 22, 2, width() - kMargin, kTitle - 2}; }

// The calendar library resolves the last day, leap years included: February 2024 gives 29.
unsigned daysIn(chr::year_month ym) { return unsigned((ym / chr::last).day()); }

// Fills the whole client area first, because WM_ERASEBKGND leaves the background to it.
void paint(MonthCal& mc) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(mc.hwnd, &ps);
  if (!dc) return;
  RECT c;
  GetClientRect(mc.hwnd, &c);
  FillRect(dc, &c, GetSysColorBrush(COLOR_WINDOW));
  RECT title{0, 0, c.right, kTitle};
  FillRect(dc, &title, GetSysColorBrush(COLOR_HIGHLIGHT));
  HGDIOBJ old = SelectObject(dc, fontOf(mc));
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, GetSysColor(COLOR_HIGHLIGHTTEXT));
  char text[64];
  std::snprintf(text, sizeof text, "%s %d", kMonths[unsigned(mc.shown.month()) - 1], int(mc.shown.year()));
  DrawTextW(dc, text, -1, &title, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  RECT prev = previousArrow(), next = nextArrow();
  DrawTextW(dc, "<", -1, &prev, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  DrawTextW(dc, ">", -1, &next, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
  for (int i = 0; i < 7; ++i) {
    RECT r{kMargin + i * kCell, kTitle, kMargin + (i + 1) * kCell, kTitle + kWeekdays};
    DrawTextW(dc, kDays[i], -1, &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  }
  const unsigned days = daysIn(mc.shown);
  for (unsigned d = 1; d <= days; ++d) {
    auto [column, row] = cellOf(mc, d);
    RECT r = cellRect(column, row);
    const chr::year_month_day day = mc.shown / chr::day{d};
    const bool selected = day == mc.selected;
    if (selected) FillRect(dc, &r, GetSysColorBrush(COLOR_HIGHLIGHT));
    // Drawn after the selection's fill, so today's frame still shows when today is selected.
    if (day == mc.today) FrameRect(dc, &r, GetSysColorBrush(COLOR_HOTLIGHT));
    SetTextColor(dc, GetSysColor(selected ? COLOR_HIGHLIGHTTEXT : COLOR_WINDOWTEXT));
    std::snprintf(text, sizeof text, "%u", d);
    DrawTextW(dc, text, -1, &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  }
  SelectObject(dc, old);
  // Drawn last and inside the client area, so that no fill covers it.
  if (GetWindowLongPtrW(mc.hwnd, GWL_STYLE) & WS_BORDER) FrameRect(dc, &c, GetSysColorBrush(COLOR_WINDOWFRAME));
  EndPaint(mc.hwnd, &ps);
}

// A single day is selected, so the range sent to the parent starts and ends on it.
void tell(MonthCal& mc, UINT code) {
  NMSELCHANGE nm;
  nm.stSelStart = nm.stSelEnd = timeOf(mc.selected);
  notifyParent(mc.hwnd, code, &nm.nmhdr);
}

LRESULT monthCalProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_CREATE) {
    auto mc = std::make_shared<MonthCal>();
    mc->hwnd = hwnd;
    mc->today = mc->selected = localToday();
    mc->shown = mc->selected.year() / mc->selected.month();
    std::lock_guard hold(gMutex);
    controls()[hwnd] = mc;
    return 0;
  }
  if (message == WM_NCDESTROY) {
    std::lock_guard hold(gMutex);
    controls().erase(hwnd);
    return DefWindowProcW(hwnd, message, wParam, lParam);
  }
  // Null before WM_CREATE and after WM_NCDESTROY; such messages get default handling. Otherwise
  // `p` keeps the state alive until this call returns, even if the parent destroys the control
  // from a notification.
  auto p = control(hwnd);
  if (!p) return DefWindowProcW(hwnd, message, wParam, lParam);
  MonthCal& mc = *p;
  switch (message) {
    case WM_PAINT:
      paint(mc);
      return 0;
    case WM_ERASEBKGND:
      return 1;
    case WM_SETFONT:
      // The handle is only kept, not copied or deleted here, so the font must outlive its use by
      // the control.
      mc.font = reinterpret_cast<HFONT>(wParam);
      InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    case WM_GETFONT:
      return LRESULT(mc.font);
    case WM_LBUTTONDOWN: {
      SetFocus(hwnd);
      const POINT pt{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
      const RECT prev = previousArrow(), next = nextArrow();
      if (PtInRect(&prev, pt) || PtInRect(&next, pt)) {
        // Adding months carries into the year: December 2024 plus 1 is January 2025. The selection
        // stays and the parent is not told.
        mc.shown = mc.shown + chr::months{PtInRect(&prev, pt) ? -1 : 1};
        InvalidateRect(hwnd, nullptr, TRUE);
        return 0;
      }
      // Tries the same cells that paint draws; a click on a blank cell or the weekday row matches
      // none and changes nothing.
      for (unsigned d = 1; d <= daysIn(mc.shown); ++d) {
        auto [column, row] = cellOf(mc, d);
        const RECT r = cellRect(column, row);
        if (!PtInRect(&r, pt)) continue;
        // Stored before the parent is told, so MCM_GETCURSEL from its handler already gives the
        // new day. Both notifications go out even when the day was selected before.
        mc.selected = mc.shown / chr::day{d};
        InvalidateRect(hwnd, nullptr, TRUE);
        tell(mc, MCN_SELCHANGE);
        tell(mc, MCN_SELECT);
        return 0;
      }
      return 0;
    }
    case MCM_GETCURSEL: {
      auto* st = reinterpret_cast<SYSTEMTIME*>(lParam);
      if (!st) return FALSE;
      *st = timeOf(mc.selected);
      return TRUE;
    }
    case MCM_SETCURSEL: {
      auto* st = reinterpret_cast<const SYSTEMTIME*>(lParam);
      // An impossible date is refused before anything changes. A date set this way also brings its
      // month into view, without a notification.
      if (!st || !dayOf(*st).ok()) return FALSE;
      mc.selected = dayOf(*st);
      mc.shown = mc.selected.year() / mc.selected.month();
      InvalidateRect(hwnd, nullptr, TRUE);
      return TRUE;
    }
    case MCM_GETTODAY: {
      auto* st = reinterpret_cast<SYSTEMTIME*>(lParam);
      if (!st) return FALSE;
      *st = timeOf(mc.today);
      return TRUE;
    }
    case MCM_SETTODAY: {
      auto* st = reinterpret_cast<const SYSTEMTIME*>(lParam);
      // A null or impossible date goes back to the local date.
      mc.today = st && dayOf(*st).ok() ? dayOf(*st) : localToday();
      InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    }
    case MCM_GETMINREQRECT: {
      auto* r = reinterpret_cast<RECT*>(lParam);
      if (!r) return FALSE;
      // With room for the border it draws.
      const int border = (GetWindowLongPtrW(hwnd, GWL_STYLE) & WS_BORDER) ? 2 : 0;
      *r = RECT{0, 0, width() + border, height() + border};
      return TRUE;
    }
    default:
      return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

}  // namespace

namespace ui_detail {

void registerMonthCalClass() {
  // The static's initializer runs once, even with several threads calling, so later calls do not
  // register the class again.
  static bool done = [] {
    WNDCLASSEXW wc;
    wc.lpfnWndProc = &monthCalProc;
    wc.lpszClassName = MONTHCAL_CLASSW;
    RegisterClassExW(&wc);
    return true;
  }();
  (void)done;
}

}  // namespace ui_detail
