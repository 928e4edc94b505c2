// The animation control as a spinner: eight dots round the control's
// centre, one of them dark, the dark one moving on at every tick while the
// control plays. The control keeps its state in its own table, so that
// any thread's window of this class can ask whether it plays.
#include "platform/ui/animate.h"

#include "platform/ui/wingdi.h"
#include "platform/win/msgloop.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

namespace {

// Runs a window class that shows a turning ring of dots. Messages reach animateProc, which looks
// up the window's Spinner in a map guarded by gMutex, changes it, and unlocks before sending
// messages or painting, because the mutex is not recursive and a sent message comes back into the
// same procedure. ACM_OPENW has to come before ACM_PLAY; playing sets a timer, whose ticks advance
// the step and invalidate the window, and WM_PAINT then draws from a copy of the state.
constexpr UINT_PTR kTick = 1;
constexpr UINT kTickMs = 90;
constexpr int kDots = 8;

struct Spinner {
  bool open = false;
  bool playing = false;
  // Counted in ticks rather than whole turns, since ACM_PLAY multiplies the wanted turns by kDots.
  int repeat = 0;  // turns left; -1 for ever
  int step = 0;
};

std::mutex gMutex;
std::map<HWND, Spinner>& spinners() {
  static auto* m = new std::map<HWND, Spinner>;
  return *m;
}

void paint(HWND hwnd, const Spinner& s) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  RECT r;
  GetClientRect(hwnd, &r);
  if (!(GetWindowLongPtrW(hwnd, GWL_STYLE) & ACS_TRANSPARENT)) {
    HBRUSH back = CreateSolidBrush(GetSysColor(COLOR_BTNFACE));
    FillRect(dc, &r, back);
    DeleteObject(back);
  }
  if (s.open) {
    const int size = std::min(r.right - r.left, r.bottom - r.top);
    const double cx = (r.left + r.right) / 2.0, cy = (r.top + r.bottom) / 2.0;
    const double radius = size * 0.36;
    const int dot = std::max(2, size / 6);
    HGDIOBJ oldPen = SelectObject(dc, GetStockObject(NULL_PEN));
    for (int i = 0; i < kDots; ++i) {
      // The dark dot and a fading tail behind it.
      const int behind = (s.step - i + kDots) % kDots;
      // With step 2, dot 2 is 0 behind and gets shade 40, dot 1 gets 70, and dot 3 is 7 behind,
      // where 250 is capped at 200. A stopped ring is an even 160.
      const int shade = s.playing ? std::min(200, 40 + behind * 30) : 160;
      HBRUSH brush = CreateSolidBrush(RGB(shade, shade, shade));
      HGDIOBJ oldBrush = SelectObject(dc, brush);
      const double a = 2 * M_PI * i / kDots;
      // Angle 0 is the top; y grows downwards, so subtracting the cosine makes the ring run
      // clockwise.
      const int x = int(std::lround(cx + radius * std::sin(a))), y = int(std::lround(cy - radius * std::cos(a)));
      Ellipse(dc, x - dot / 2, y - dot / 2, x - dot / 2 + dot, y - dot / 2 + dot);
      // The brush must be out of the DC before it is deleted.
      SelectObject(dc, oldBrush);
      DeleteObject(brush);
    }
    SelectObject(dc, oldPen);
  }
  EndPaint(hwnd, &ps);
}

LRESULT animateProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  std::unique_lock hold(gMutex);
  Spinner& s = spinners()[hwnd];
  switch (message) {
    case WM_CREATE:
      return 0;
    case WM_NCDESTROY:
      spinners().erase(hwnd);
      hold.unlock();
      return DefWindowProcW(hwnd, message, wParam, lParam);
    case ACM_OPENW: {
      s.open = lParam != 0;
      s.playing = false;
      s.step = 0;
      // Worked out under the lock, as s must not be read once it is released.
      const bool autoplay = s.open && (GetWindowLongPtrW(hwnd, GWL_STYLE) & ACS_AUTOPLAY);
      hold.unlock();
      KillTimer(hwnd, kTick);
      InvalidateRect(hwnd, nullptr, TRUE);
      if (autoplay) SendMessageW(hwnd, ACM_PLAY, WPARAM(-1), MAKELONG(0, -1));
      return TRUE;
    }
    case ACM_PLAY: {
      if (!s.open) return FALSE;
      const int repeat = int(wParam);
      if (repeat == 0) return TRUE;
      s.playing = true;
      // Three turns become 24 ticks; any negative count becomes -1, which the timer's test for a
      // positive count never reduces.
      s.repeat = repeat < 0 ? -1 : repeat * kDots;
      hold.unlock();
      SetTimer(hwnd, kTick, kTickMs, nullptr);
      InvalidateRect(hwnd, nullptr, TRUE);
      return TRUE;
    }
    case ACM_STOP:
      s.playing = false;
      hold.unlock();
      KillTimer(hwnd, kTick);
      InvalidateRect(hwnd, nullptr, TRUE);
      return TRUE;
    case ACM_ISPLAYING:
      return s.playing ? TRUE : FALSE;
    case WM_TIMER:
      if (wParam != kTick) break;
      s.step = (s.step + 1) % kDots;
      if (s.repeat > 0 && --s.repeat == 0) {
        s.playing = false;
        hold.unlock();
        KillTimer(hwnd, kTick);
      } else {
        hold.unlock();
      }
      InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    case WM_PAINT: {
      const Spinner copy = s;
      hold.unlock();
      paint(hwnd, copy);
      return 0;
    }
    case WM_ERASEBKGND:
      return 1;
    default:
      break;
  }
  hold.unlock();
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

}  // namespace

void InitAnimateControl() {
  static const bool done = [] {
    WNDCLASSEXW wc;
    wc.lpfnWndProc = &animateProc;
    wc.lpszClassName = ANIMATE_CLASSW;
    RegisterClassExW(&wc);
    return true;
  }();
  (void)done;
}
