// The up-down control ("msctls_updown32"): two arrows that step a
// position within a range, shown in (and read back from) a buddy edit box.
// The position read back is the buddy's number when its text is one inside
// the range; otherwise the control keeps its last good position and says
// so: in the high word of UDM_GETPOS's answer, through UDM_GETPOS32's flag.
#include "platform/ui/commctrl_internal.h"
#include "platform/ui/internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>

using namespace ui_detail;

namespace {

// Steps a number when an arrow is pressed and keeps it in line with the buddy window. Each control
// has an UpDown record in a map under a mutex, made at WM_CREATE and dropped at WM_NCDESTROY. A
// press goes to step(), which reads the position back from the buddy, lets the parent alter or
// refuse the change, fits it to the range, shows it and reports it by scroll messages. The ends of
// the range may come in either order, so limits are taken through low() and high().
struct UpDown {
  HWND hwnd = nullptr;
  DWORD style = 0;
  HWND buddy = nullptr;
  int lower = 100, upper = 0;  // Win32's default range runs backwards
  int position = 0;
  int pressed = 0;  // +1 up arrow, -1 down arrow held
};

std::mutex gMutex;
std::map<HWND, std::shared_ptr<UpDown>>& controls() {
  static auto* m = new std::map<HWND, std::shared_ptr<UpDown>>;
  return *m;
}
// The shared copy keeps the record alive for the message in hand, even if the window is destroyed
// meanwhile.
std::shared_ptr<UpDown> control(HWND hwnd) {
  std::lock_guard hold(gMutex);
  auto it = controls().find(hwnd);
  return it == controls().end() ? nullptr : it->second;
}

int low(const UpDown& u) { return std::min(u.lower, u.upper); }
int high(const UpDown& u) { return std::max(u.lower, u.upper); }

std::string format(const UpDown& u, int value) {
  // Widened to 64 bits before the sign is changed, as the smallest int has no positive
  // counterpart.
  const std::string digits = std::to_string(value < 0 ? -int64_t(value) : int64_t(value));
  std::string out = value < 0 ? "-" : "";
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes wherever the digits left are a multiple of three: 1234567 gets one with 6 left
    // and one with 3 left, giving 1,234,567.
    if (i && (digits.size() - i) % 3 == 0 && !(u.style & UDS_NOTHOUSANDS)) out += ',';
    out += digits[i];
  }
  return out;
}

// The buddy's number, when its text is one (thousands separators allowed).
bool parse(const std::string& text, int* value) {
  std::string plain;
  for (char c : text)
    if (c != ',' && c != ' ') plain += c;
  if (plain.empty()) return false;
  char* end = nullptr;
  // strtoll reports overflow only through errno and does not clear it, so an old value would look
  // like a failure.
  errno = 0;
  const long long v = strtoll(plain.c_str(), &end, 10);
  // `*end` rejects text after the number, such as "12a"; the limits reject what does not fit an
  // int. `value` is left alone on failure.
  if (errno || !end || *end || v < INT32_MIN || v > INT32_MAX) return false;
  *value = int(v);
  return true;
}

void showInBuddy(const UpDown& u) {
  if (u.buddy && (u.style & UDS_SETBUDDYINT)) SetWindowTextW(u.buddy, format(u, u.position).c_str());
}

// The position as the buddy says it; `error` when it cannot.
int readPosition(UpDown& u, bool* error) {
  *error = false;
  if (u.buddy && (u.style & UDS_SETBUDDYINT)) {
    int v = 0;
    // A good number replaces the stored position; otherwise the stored one stays and is what the
    // caller gets.
    if (parse(GetWindowTextString(u.buddy), &v) && v >= low(u) && v <= high(u)) u.position = v;
    else *error = true;
  }
  return u.position;
}

void place(UpDown& u) {
  if (!u.buddy || !(u.style & (UDS_ALIGNRIGHT | UDS_ALIGNLEFT))) return;
  RECT b;
  GetWindowRect(u.buddy, &b);
  POINT origin{b.left, b.top};
  // GetWindowRect answers in screen coordinates, but MoveWindow places a child in its parent's.
  ScreenToClient(GetParent(u.hwnd), &origin);
  RECT self;
  GetWindowRect(u.hwnd, &self);
  const int width = std::max<int>(12, self.right - self.left);
  const int height = b.bottom - b.top;
  // The control takes its width out of the buddy: with a buddy of 100 and a control of 16, aligned
  // right, the buddy becomes 84 wide and the control starts 84 in.
  const int buddyWidth = std::max<int>(1, (b.right - b.left) - width);
  if (u.style & UDS_ALIGNRIGHT) {
    MoveWindow(u.buddy, origin.x, origin.y, buddyWidth, height, TRUE);
    MoveWindow(u.hwnd, origin.x + buddyWidth, origin.y, width, height, TRUE);
  } else {
    MoveWindow(u.hwnd, origin.x, origin.y, width, height, TRUE);
    MoveWindow(u.buddy, origin.x + width, origin.y, buddyWidth, height, TRUE);
  }
}

void step(UpDown& u, int delta) {
  bool error = false;
  // Starts from what the buddy shows, so a number typed by the user is stepped from there.
  const int from = readPosition(u, &error);
  // The up arrow goes towards `upper`, whichever way the range runs.
  if (u.upper < u.lower) delta = -delta;
  NMUPDOWN nm;
  nm.iPos = from;
  nm.iDelta = delta;
  // A nonzero answer cancels the step. The parent may instead change nm.iDelta, which is why it is
  // read back below.
  if (notifyParent(u.hwnd, UDN_DELTAPOS, &nm.hdr)) return;
  int to = from + nm.iDelta;
  // In a range of 0 to 10, stepping up from 10 gives 11, which wraps to 0 with UDS_WRAP and
  // otherwise stays at 10.
  if (to > high(u)) to = (u.style & UDS_WRAP) ? low(u) : high(u);
  if (to < low(u)) to = (u.style & UDS_WRAP) ? high(u) : low(u);
  u.position = to;
  showInBuddy(u);
  HWND parent = GetParent(u.hwnd);
  const UINT message = (u.style & UDS_HORZ) ? WM_HSCROLL : WM_VSCROLL;
  // The position travels in 16 bits of wParam; UDM_GETPOS32 gives the whole value.
  SendMessageW(parent, message, MAKEWPARAM(SB_THUMBPOSITION, to), LPARAM(u.hwnd));
  SendMessageW(parent, message, MAKEWPARAM(SB_ENDSCROLL, to), LPARAM(u.hwnd));
}

void paint(UpDown& u) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(u.hwnd, &ps);
  if (!dc) return;
  RECT c;
  GetClientRect(u.hwnd, &c);
  RECT up{0, 0, c.right, c.bottom / 2}, down{0, c.bottom / 2, c.right, c.bottom};
  for (RECT* r : {&up, &down}) {
    FillRect(dc, r, GetSysColorBrush(COLOR_BTNFACE));
    RECT edge = *r;
    const bool sunk = (r == &up && u.pressed > 0) || (r == &down && u.pressed < 0);
    DrawEdge(dc, &edge, sunk ? EDGE_SUNKEN : EDGE_RAISED, BF_RECT);
    const int cx = (r->left + r->right) / 2, cy = (r->top + r->bottom) / 2;
    const int dir = r == &up ? -1 : 1;
    // `dir` flips the triangle: for the up arrow the base is at cy + 1 and the tip at cy - 2.
    const POINT arrow[3] = {{cx - 3, cy - dir}, {cx + 3, cy - dir}, {cx, cy + 2 * dir}};
    HBRUSH black = GetSysColorBrush(COLOR_BTNTEXT);
    HGDIOBJ oldBrush = SelectObject(dc, black);
    Polygon(dc, arrow, 3);
    SelectObject(dc, oldBrush);
  }
  EndPaint(u.hwnd, &ps);
}

LRESULT upDownProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_CREATE) {
    auto u = std::make_shared<UpDown>();
    u->hwnd = hwnd;
    u->style = DWORD(reinterpret_cast<CREATESTRUCTW*>(lParam)->style);
    if (u->style & UDS_AUTOBUDDY) {
      // The window made just before it, among its siblings.
      HWND previous = nullptr;
      // Stops at the control itself. If it is the first child, `previous` stays null and there is
      // no buddy.
      for (HWND h = GetWindow(GetParent(hwnd), GW_CHILD); h && h != hwnd; h = GetWindow(h, GW_HWNDNEXT)) previous = h;
      u->buddy = previous;
    }
    {
      std::lock_guard hold(gMutex);
      controls()[hwnd] = u;
    }
    place(*u);
    return 0;
  }
  if (message == WM_NCDESTROY) {
    std::lock_guard hold(gMutex);
    controls().erase(hwnd);
    return DefWindowProcW(hwnd, message, wParam, lParam);
  }
  auto u = control(hwnd);
  if (!u) return DefWindowProcW(hwnd, message, wParam, lParam);
  switch (message) {
    case WM_PAINT:
      paint(*u);
      return 0;
    case WM_ERASEBKGND:
      return 1;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK: {
      RECT c;
      GetClientRect(hwnd, &c);
      // The upper half is the up arrow; step() takes the same +1 or -1 as its delta.
      u->pressed = GET_Y_LPARAM(lParam) < c.bottom / 2 ? 1 : -1;
      InvalidateRect(hwnd, nullptr, FALSE);
      step(*u, u->pressed);
      return 0;
    }
    case WM_LBUTTONUP:
      u->pressed = 0;
      InvalidateRect(hwnd, nullptr, FALSE);
      return 0;
    case UDM_SETRANGE:
      // Two signed 16-bit halves, upper end in the low word; the cast turns 0xFFFF into -1.
      u->upper = int16_t(LOWORD(uintptr_t(lParam)));
      u->lower = int16_t(HIWORD(uintptr_t(lParam)));
      u->position = std::clamp(u->position, low(*u), high(*u));
      return 0;
    case UDM_SETRANGE32:
      u->lower = int(wParam);
      u->upper = int(lParam);
      u->position = std::clamp(u->position, low(*u), high(*u));
      return 0;
    case UDM_GETRANGE:
      return MAKELONG(u->upper, u->lower);
    case UDM_GETRANGE32:
      if (auto* l = reinterpret_cast<int*>(wParam)) *l = u->lower;
      if (auto* h = reinterpret_cast<int*>(lParam)) *h = u->upper;
      return 0;
    case UDM_SETPOS:
    case UDM_SETPOS32: {
      bool error = false;
      // Read before the change, because the answer is the previous position, including a number
      // typed into the buddy.
      const int before = readPosition(*u, &error);
      const int wanted = message == UDM_SETPOS ? int(int16_t(LOWORD(uintptr_t(lParam)))) : int(lParam);
      u->position = std::clamp(wanted, low(*u), high(*u));
      showInBuddy(*u);
      return before;
    }
    case UDM_GETPOS: {
      bool error = false;
      const int position = readPosition(*u, &error);
      return MAKELONG(position, error ? 1 : 0);
    }
    case UDM_GETPOS32: {
      bool error = false;
      const int position = readPosition(*u, &error);
      if (auto* flag = reinterpret_cast<BOOL*>(lParam)) *flag = error;
      return position;
    }
    case UDM_SETBUDDY: {
      HWND before = u->buddy;
      u->buddy = reinterpret_cast<HWND>(wParam);
      place(*u);
      return LRESULT(before);
    }
    case UDM_GETBUDDY:
      return LRESULT(u->buddy);
    default:
      return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

}  // namespace

namespace ui_detail {

void registerUpDownClass() {
  static bool done = [] {
    WNDCLASSEXW wc;
    // Makes the second press of a quick pair arrive as WM_LBUTTONDBLCLK, which steps just like the
    // first.
    wc.style = CS_DBLCLKS;
    wc.lpfnWndProc = &upDownProc;
    wc.lpszClassName = UPDOWN_CLASSW;
    RegisterClassExW(&wc);
    return true;
  }();
  (void)done;
}

}  // namespace ui_detail
