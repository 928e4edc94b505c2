// The trackbar ("msctls_trackbar32"): a thumb on a channel, a position in a
// range, moved by the mouse (dragged, or a page per click beside it) and by
// the arrow and page keys; each move is told to the parent by WM_HSCROLL
// (WM_VSCROLL when vertical) and ends with TB_ENDTRACK.
#include "platform/ui/commctrl_internal.h"
#include "platform/ui/internal.h"

#include <algorithm>
#include <utility>
#include <map>

using namespace ui_detail;

namespace {

constexpr int kThumbLength = 10;
// Free space at each end of the channel. It exceeds half the thumb length (5), so the thumb stays
// inside the window at both ends of the range.
constexpr int kMargin = 8;

struct Trackbar {
  HWND hwnd = nullptr;
  DWORD style = 0;
  // Changes to the position or range clamp `position` again, so that the thumb stays on the
  // channel.
  int low = 0, high = 100, position = 0;
  int page = 20, line = 1;
  int ticFrequency = 1;
  bool dragging = false;
};

std::mutex gMutex;
std::map<HWND, std::shared_ptr<Trackbar>>& controls() {
  static auto* m = new std::map<HWND, std::shared_ptr<Trackbar>>;
  return *m;
}
// Shares ownership, so the state survives a parent that destroys the trackbar while handling a
// notification.
std::shared_ptr<Trackbar> control(HWND hwnd) {
  std::lock_guard hold(gMutex);
  auto it = controls().find(hwnd);
  return it == controls().end() ? nullptr : it->second;
}

bool vertical(const Trackbar& t) { return t.style & TBS_VERT; }

// The channel's length in pixels, and where a position lies on it.
int span(const Trackbar& t) {
  RECT c;
  GetClientRect(t.hwnd, &c);
  // At least 1, because positionAt() divides by it. A client width of 216 gives 200.
  return std::max(1, int(vertical(t) ? c.bottom : c.right) - 2 * kMargin);
}
int offsetOf(const Trackbar& t, int position) {
  const int range = std::max(1, t.high - t.low);
  // Multiplies in 64 bits, so a wide range cannot overflow. With range 0 to 100 and a span of 200,
  // position 25 lies at 8 + 50 = 58.
  return kMargin + int(int64_t(position - t.low) * span(t) / range);
}
int positionAt(const Trackbar& t, int offset) {
  const int range = std::max(1, t.high - t.low);
  // The reverse of offsetOf(), with half a span added to round to the nearest position: in that
  // example offset 59 gives (5100 + 100) / 200 = 26.
  const int p = t.low + int((int64_t(offset - kMargin) * range + span(t) / 2) / span(t));
  // Offsets beyond the channel, usual during a captured drag, end at the nearest limit.
  return std::clamp(p, t.low, t.high);
}

void tell(Trackbar& t, WORD code) {
  // The high word carries the position only for the two thumb codes. It holds 16 bits, so for
  // larger ranges the parent has to ask with TBM_GETPOS.
  SendMessageW(GetParent(t.hwnd), vertical(t) ? WM_VSCROLL : WM_HSCROLL,
               MAKEWPARAM(code, (code == TB_THUMBTRACK || code == TB_THUMBPOSITION) ? t.position : 0),
               LPARAM(t.hwnd));
}

void moveTo(Trackbar& t, int position, WORD code) {
  position = std::clamp(position, t.low, t.high);
  if (position != t.position) {
    // Stored before the parent is told, so TBM_GETPOS in its handler answers the new position.
    t.position = position;
    InvalidateRect(t.hwnd, nullptr, TRUE);
  }
  // Sent even when the position did not change, for instance on a page key at the end of the
  // range.
  tell(t, code);
}

void paint(Trackbar& t) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(t.hwnd, &ps);
  if (!dc) return;
  RECT c;
  GetClientRect(t.hwnd, &c);
  FillRect(dc, &c, GetSysColorBrush(COLOR_BTNFACE));
  const bool v = vertical(t);
  const int middle = v ? c.right / 2 : c.bottom / 2;
  RECT channel = v ? RECT{middle - 2, kMargin, middle + 2, kMargin + span(t)}
                   : RECT{kMargin, middle - 2, kMargin + span(t), middle + 2};
  DrawEdge(dc, &channel, EDGE_SUNKEN, BF_RECT);
  // A frequency of 0 means no ticks; without this test the loop below would not advance.
  if (!(t.style & TBS_NOTICKS) && t.ticFrequency > 0 && t.high > t.low) {
    // Ticks count from `low`, so `high` gets one only if the steps meet it: 0 to 100 by 30 gives
    // 0, 30, 60 and 90.
    for (int p = t.low; p <= t.high; p += t.ticFrequency) {
      const int at = offsetOf(t, p);
      if (v) {
        MoveToEx(dc, c.right - 4, at, nullptr);
        LineTo(dc, c.right - 1, at);
      } else {
        MoveToEx(dc, at, c.bottom - 4, nullptr);
        LineTo(dc, at, c.bottom - 1);
      }
    }
  }
  const int at = offsetOf(t, t.position);
  RECT thumb = v ? RECT{middle - 8, at - kThumbLength / 2, middle + 8, at + kThumbLength / 2}
                 : RECT{at - kThumbLength / 2, middle - 8, at + kThumbLength / 2, middle + 8};
  // Painted after the channel, so that it covers the part beneath it.
  FillRect(dc, &thumb, GetSysColorBrush(COLOR_BTNFACE));
  DrawEdge(dc, &thumb, EDGE_RAISED, BF_RECT);
  if (GetFocus() == t.hwnd) DrawFocusRect(dc, &c);
  EndPaint(t.hwnd, &ps);
}

LRESULT trackbarProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_CREATE) {
    auto t = std::make_shared<Trackbar>();
    t->hwnd = hwnd;
    t->style = DWORD(reinterpret_cast<CREATESTRUCTW*>(lParam)->style);
    std::lock_guard hold(gMutex);
    controls()[hwnd] = t;
    return 0;
  }
  if (message == WM_NCDESTROY) {
    std::lock_guard hold(gMutex);
    controls().erase(hwnd);
    return DefWindowProcW(hwnd, message, wParam, lParam);
  }
  auto t = control(hwnd);
  if (!t) return DefWindowProcW(hwnd, message, wParam, lParam);
  switch (message) {
    case WM_PAINT:
      paint(*t);
      return 0;
    case WM_ERASEBKGND:
      return 1;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
      InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    case WM_LBUTTONDOWN: {
      SetFocus(hwnd);
      const int along = vertical(*t) ? GET_Y_LPARAM(lParam) : GET_X_LPARAM(lParam);
      const int at = offsetOf(*t, t->position);
      // Within 5 pixels of the thumb's centre counts as grabbing it: for a thumb at 58, clicks
      // from 53 to 63.
      if (std::abs(along - at) <= kThumbLength / 2) {
        t->dragging = true;
        // Capture keeps the moves and the button release coming when the pointer leaves the
        // window.
        SetCapture(hwnd);
        return 0;
      }
      // Beside the thumb: a page towards the click.
      if (along < at) moveTo(*t, t->position - t->page, TB_PAGEUP);
      else moveTo(*t, t->position + t->page, TB_PAGEDOWN);
      tell(*t, TB_ENDTRACK);
      return 0;
    }
    case WM_MOUSEMOVE:
      if (t->dragging)
        moveTo(*t, positionAt(*t, vertical(*t) ? GET_Y_LPARAM(lParam) : GET_X_LPARAM(lParam)), TB_THUMBTRACK);
      return 0;
    case WM_LBUTTONUP:
      if (t->dragging) {
        t->dragging = false;
        ReleaseCapture();
        // Reports the position of the last move; the release point itself is not evaluated.
        // TB_ENDTRACK comes last to close the series.
        tell(*t, TB_THUMBPOSITION);
        tell(*t, TB_ENDTRACK);
      }
      return 0;
    case WM_KEYDOWN: {
      switch (wParam) {
        // Left and up both lower the position, whichever way the bar lies.
        case VK_LEFT: case VK_UP: moveTo(*t, t->position - t->line, TB_LINEUP); break;
        case VK_RIGHT: case VK_DOWN: moveTo(*t, t->position + t->line, TB_LINEDOWN); break;
        case VK_PRIOR: moveTo(*t, t->position - t->page, TB_PAGEUP); break;
        case VK_NEXT: moveTo(*t, t->position + t->page, TB_PAGEDOWN); break;
        case VK_HOME: moveTo(*t, t->low, TB_TOP); break;
        case VK_END: moveTo(*t, t->high, TB_BOTTOM); break;
        // Other keys return here, so that no TB_ENDTRACK is sent without a move before it.
        default: return 0;
      }
      tell(*t, TB_ENDTRACK);
      return 0;
    }
    case TBM_GETPOS:
      return t->position;
    case TBM_GETRANGEMIN:
      return t->low;
    case TBM_GETRANGEMAX:
      return t->high;
    case TBM_SETPOS:
      // Set by the program, so the parent gets no notification, unlike moves made through
      // moveTo().
      t->position = std::clamp(int(lParam), t->low, t->high);
      InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    case TBM_SETRANGE:
      // Each word is read as signed: 0xFFF6 is -10. TBM_SETRANGEMIN and TBM_SETRANGEMAX take wider
      // values.
      t->low = int16_t(LOWORD(uintptr_t(lParam)));
      t->high = int16_t(HIWORD(uintptr_t(lParam)));
      // std::clamp needs ordered bounds, hence the max for a `high` below `low`.
      t->position = std::clamp(t->position, t->low, std::max(t->low, t->high));
      InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    case TBM_SETRANGEMIN:
      t->low = int(lParam);
      t->position = std::max(t->position, t->low);
      InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    case TBM_SETRANGEMAX:
      t->high = int(lParam);
      t->position = std::min(t->position, t->high);
      InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    case TBM_SETTICFREQ:
      // Negative values become 0, which paint() takes as no ticks.
      t->ticFrequency = std::max(0, int(wParam));
      InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    case TBM_SETPAGESIZE:
      // Answers the former page size, as TBM_SETLINESIZE does for the line size.
      return std::exchange(t->page, int(lParam));
    case TBM_GETPAGESIZE:
      return t->page;
    case TBM_SETLINESIZE:
      return std::exchange(t->line, int(lParam));
    case TBM_GETLINESIZE:
      return t->line;
    default:
      return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

}  // namespace

namespace ui_detail {

void registerTrackbarClass() {
  // Registers the class on the first call; later calls find the static already initialized and do
  // nothing.
  static bool done = [] {
    WNDCLASSEXW wc;
    wc.lpfnWndProc = &trackbarProc;
    wc.lpszClassName = TRACKBAR_CLASSW;
    RegisterClassExW(&wc);
    return true;
  }();
  (void)done;
}

}  // namespace ui_detail
