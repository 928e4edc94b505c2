// The status bar ("msctls_statusbar32"): a strip along its parent's bottom
// edge cut into parts, each with a text and, with SBARS_TOOLTIPS, a tip
// shown when the part's text does not fit; or, in simple mode, one text
// across the whole bar.
#include "platform/ui/commctrl_internal.h"
#include "platform/ui/icon.h"
#include "platform/ui/internal.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

using namespace ui_detail;

namespace {

constexpr int kGrip = 14;   // the size grip's square
constexpr int kInset = 4;   // text from its part's left edge
constexpr int kBorder = 2;  // above the parts

struct Part {
  int right = -1;  // -1: to the end
  std::string text;
  UINT flags = 0;
  std::string tip;
  HICON icon = nullptr;
};

struct StatusBar {
  HWND hwnd = nullptr;
  // Copied from the creation data at WM_CREATE; the drawing and placing code reads this copy, not
  // the window's current style.
  DWORD style = 0;
  // Starts with one part, and SB_SETPARTS refuses a count of zero, so parts[0] exists for the
  // window-text handlers.
  std::vector<Part> parts{Part{}};
  bool simple = false;
  std::string simpleText;
  UINT simpleFlags = 0;
  HICON simpleIcon = nullptr;
  int minHeight = 0;
  COLORREF background = CLR_DEFAULT;
  HFONT font = nullptr;
  HWND tooltip = nullptr;
  // True while place() is inside SetWindowPos, so that the WM_SIZE this causes does not place the
  // bar again.
  bool placing = false;
};

// Guards the map only; the fields of a StatusBar are read and written without it.
std::mutex gMutex;
std::map<HWND, std::shared_ptr<StatusBar>>& controls() {
  // Allocated once and not freed, so the map stays usable while other static objects are being
  // destroyed at exit.
  static auto* m = new std::map<HWND, std::shared_ptr<StatusBar>>;
  return *m;
}
std::shared_ptr<StatusBar> control(HWND hwnd) {
  std::lock_guard hold(gMutex);
  auto it = controls().find(hwnd);
  return it == controls().end() ? nullptr : it->second;
}

HFONT fontOf(const StatusBar& sb) {
  return sb.font ? sb.font : reinterpret_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
}

// The larger of the requested minimum and what the font needs, borders included. With a font 13
// high and no minimum that is 13 + 4 + 6 = 23; a minimum of 30 gives 34.
int height(const StatusBar& sb) {
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, fontOf(sb));
  TEXTMETRICW tm{};
  GetTextMetricsW(dc, &tm);
  SelectObject(dc, old);
  DeleteDC(dc);
  return std::max(sb.minHeight + 2 * kBorder, int(tm.tmHeight) + 2 * kBorder + 6);
}

bool grip(const StatusBar& sb) { return sb.style & SBARS_SIZEGRIP; }

// Part i's rectangle in client coordinates.
RECT partRect(const StatusBar& sb, size_t i) {
  RECT c;
  GetClientRect(sb.hwnd, &c);
  if (sb.simple) return RECT{0, kBorder, c.right, c.bottom};
  // The grip's square is taken off the end. In a client 300 wide with a grip, end is 286, and
  // right edges {100, 200, -1} give the spans 0-100, 102-200 and 202-286.
  const int end = c.right - (grip(sb) ? kGrip : 0);
  const int left = i == 0 ? 0 : std::min(end, sb.parts[i - 1].right < 0 ? end : sb.parts[i - 1].right + kBorder);
  const int right = sb.parts[i].right < 0 ? end : std::min(end, sb.parts[i].right);
  // A right edge that lies before the left one gives an empty rectangle, not a negative width.
  return RECT{left, kBorder, std::max(left, right), c.bottom};
}

// Whether part i's text is cut by its rectangle.
bool textCut(const StatusBar& sb, size_t i) {
  const RECT r = partRect(sb, i);
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, fontOf(sb));
  SIZE s{0, 0};
  const std::string& t = sb.parts[i].text;
  GetTextExtentPoint32W(dc, t.c_str(), int(t.size()), &s);
  SelectObject(dc, old);
  DeleteDC(dc);
  // The inset counts on both sides: in a part 100 wide, text of 92 fits and text of 93 is cut.
  return s.cx > r.right - r.left - 2 * kInset;
}

// Moves the bar to its parent's bottom edge, its parent's width.
void place(StatusBar& sb) {
  // Either style leaves size and position to the owner. The placing test stops the recursion
  // through WM_SIZE.
  if (sb.placing || (sb.style & (CCS_NORESIZE | CCS_NOPARENTALIGN))) return;
  HWND parent = GetParent(sb.hwnd);
  if (!parent) return;
  RECT pc;
  GetClientRect(parent, &pc);
  const int h = height(sb);
  sb.placing = true;
  // In a parent client of 400 by 300, a bar 23 high goes to y = 277 with width 400.
  SetWindowPos(sb.hwnd, nullptr, 0, pc.bottom - h, pc.right, h, SWP_NOZORDER | SWP_NOACTIVATE);
  sb.placing = false;
}

// Brings the tooltip's tools in line with the parts, one tool per part with the part's index as
// its id. Call it after a change of the part count, the bar's size or simple mode, as the tools
// hold copies of the rectangles.
void syncTools(StatusBar& sb) {
  if (!sb.tooltip) return;
  // Ids run from 0, so the last tool's id is the count less one. Going from five parts to three
  // removes id 4, then id 3.
  while (SendMessageW(sb.tooltip, TTM_GETTOOLCOUNT, 0, 0) > LRESULT(sb.parts.size())) {
    TTTOOLINFOW info;
    info.hwnd = sb.hwnd;
    info.uId = UINT_PTR(SendMessageW(sb.tooltip, TTM_GETTOOLCOUNT, 0, 0) - 1);
    SendMessageW(sb.tooltip, TTM_DELTOOLW, 0, LPARAM(&info));
  }
  for (size_t i = 0; i < sb.parts.size(); ++i) {
    TTTOOLINFOW info;
    info.hwnd = sb.hwnd;
    info.uId = i;
    // In simple mode the tools stay but get empty rectangles, so the pointer is over none of them.
    info.rect = sb.simple ? RECT{0, 0, 0, 0} : partRect(sb, i);
    // The text is asked for through TTN_GETDISPINFOW when a tip is due, so a changed text or tip
    // needs no new sync.
    info.lpszText = LPSTR_TEXTCALLBACKW;
    SendMessageW(sb.tooltip, TTM_ADDTOOLW, 0, LPARAM(&info));
  }
}

// Draws one part, or the simple text. The rectangle is a copy, so insetting it and moving it past
// the icon does not affect the caller.
void drawText(HDC dc, RECT r, const std::string& text, UINT flags, HICON icon) {
  if (!(flags & SBT_NOBORDERS)) DrawEdge(dc, &r, (flags & SBT_POPOUT) ? BDR_RAISEDINNER : BDR_SUNKENOUTER, BF_RECT);
  InflateRect(&r, -kInset, -1);
  // The icon at the part's left, small-icon sized; the text after it.
  if (icon) {
    const int side = GetSystemMetrics(SM_CXSMICON);
    // The text moves right only when the icon was really drawn; a failed draw leaves no gap.
    if (DrawIconEx(dc, r.left, (r.top + r.bottom - side) / 2, icon, side, side, 0, nullptr, DI_NORMAL))
      r.left += side + kInset;
  }
  // A tab centres what follows it, a second one right-aligns the rest.
  std::string parts[3];
  size_t at = 0;
  for (char c : text) {
    // Only the first two tabs split the text; later ones stay in the right-aligned piece.
    // "a\tb\tc" gives "a" left, "b" centred and "c" right.
    if (c == '\t' && at < 2) ++at;
    else parts[at] += c;
  }
  const UINT common = DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS;
  DrawTextW(dc, parts[0].c_str(), -1, &r, common | DT_LEFT);
  if (!parts[1].empty()) DrawTextW(dc, parts[1].c_str(), -1, &r, common | DT_CENTER);
  if (!parts[2].empty()) DrawTextW(dc, parts[2].c_str(), -1, &r, common | DT_RIGHT);
}

void paint(StatusBar& sb) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(sb.hwnd, &ps);
  if (!dc) return;
  RECT c;
  GetClientRect(sb.hwnd, &c);
  // A brush exists here only for a colour of the bar's own. It is deleted at the end, while the
  // system brush used otherwise must not be.
  HBRUSH own = sb.background == CLR_DEFAULT ? nullptr : CreateSolidBrush(sb.background);
  FillRect(dc, &c, own ? own : GetSysColorBrush(COLOR_BTNFACE));
  HGDIOBJ old = SelectObject(dc, fontOf(sb));
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, GetSysColor(COLOR_BTNTEXT));
  if (sb.simple) {
    drawText(dc, partRect(sb, 0), sb.simpleText, sb.simpleFlags, sb.simpleIcon);
  } else {
    for (size_t i = 0; i < sb.parts.size(); ++i) drawText(dc, partRect(sb, i), sb.parts[i].text, sb.parts[i].flags, sb.parts[i].icon);
  }
  if (grip(sb)) {
    HPEN shadow = CreatePen(PS_SOLID, 1, GetSysColor(COLOR_BTNSHADOW));
    HGDIOBJ oldPen = SelectObject(dc, shadow);
    // Three diagonals, at 3, 7 and 11 pixels from the corner.
    for (int k = 3; k < kGrip; k += 4) {
      MoveToEx(dc, c.right - k, c.bottom - 1, nullptr);
      LineTo(dc, c.right - 1, c.bottom - k);
    }
    // The old pen goes back first, because a pen still selected into a device context must not be
    // deleted.
    SelectObject(dc, oldPen);
    DeleteObject(shadow);
  }
  SelectObject(dc, old);
  if (own) DeleteObject(own);
  EndPaint(sb.hwnd, &ps);
}

// The window procedure. Creation and final destruction maintain the map; the messages between them
// look up the bar's state there and fall back to DefWindowProcW when it has none.
LRESULT statusProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_CREATE) {
    auto sb = std::make_shared<StatusBar>();
    sb->hwnd = hwnd;
    sb->style = DWORD(reinterpret_cast<CREATESTRUCTW*>(lParam)->style);
    {
      std::lock_guard hold(gMutex);
      // Entered before place() below, because the WM_SIZE sent from there finds the bar through
      // the map.
      controls()[hwnd] = sb;
    }
    if (sb->style & SBARS_TOOLTIPS) sb->tooltip = createTooltip(hwnd);
    if (const char* title = reinterpret_cast<CREATESTRUCTW*>(lParam)->lpszName) sb->parts[0].text = title;
    place(*sb);
    syncTools(*sb);
    return 0;
  }
  if (message == WM_NCDESTROY) {
    std::lock_guard hold(gMutex);
    controls().erase(hwnd);
    return DefWindowProcW(hwnd, message, wParam, lParam);
  }
  // This shared pointer keeps the state alive to the end of the call, even if a notification sent
  // from here destroys the window and erases the map entry.
  auto p = control(hwnd);
  if (!p) return DefWindowProcW(hwnd, message, wParam, lParam);
  StatusBar& sb = *p;
  switch (message) {
    case WM_DESTROY:
      // The field is cleared before the window goes, so a message arriving during the destruction
      // finds no tooltip to use.
      if (sb.tooltip) DestroyWindow(std::exchange(sb.tooltip, nullptr));
      return 0;
    case WM_PAINT:
      paint(sb);
      return 0;
    case WM_ERASEBKGND:
      // paint() fills the whole client area itself, so erasing first would only add flicker.
      return 1;
    case WM_SIZE:
      place(sb);
      // Right edges of -1 and the grip follow the client width, so the tools' rectangles are
      // renewed after placing.
      syncTools(sb);
      InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    case WM_SETFONT:
      sb.font = reinterpret_cast<HFONT>(wParam);
      // The bar's height depends on the font.
      place(sb);
      return 0;
    case WM_GETFONT:
      return LRESULT(sb.font);
    case WM_MOUSEMOVE:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case WM_MOUSELEAVE:
      if (sb.tooltip) {
        MSG msg{hwnd, message, wParam, lParam, 0};
        SendMessageW(sb.tooltip, TTM_RELAYEVENT, 0, LPARAM(&msg));
      }
      if (message == WM_MOUSEMOVE) {
        // Leave tracking ends once WM_MOUSELEAVE has been delivered, so each move asks for it
        // again; the tooltip is passed that message too.
        TRACKMOUSEEVENT track;
        track.dwFlags = TME_LEAVE;
        track.hwndTrack = hwnd;
        TrackMouseEvent(&track);
      }
      if (message == WM_LBUTTONUP || message == WM_RBUTTONUP) {
        NMHDR hdr;
        notifyParent(hwnd, message == WM_LBUTTONUP ? NM_CLICK : NM_RCLICK, &hdr);
      }
      return 0;
    case WM_NOTIFY: {
      auto* hdr = reinterpret_cast<NMHDR*>(lParam);
      if (!hdr || hdr->hwndFrom != sb.tooltip || hdr->code != TTN_GETDISPINFOW) return 0;
      auto* info = reinterpret_cast<NMTTDISPINFOW*>(lParam);
      const size_t part = hdr->idFrom;
      // A tip is given only for a part whose text is empty or cut. Otherwise szText is left as it
      // came.
      if (part < sb.parts.size() && (sb.parts[part].text.empty() || textCut(sb, part)))
        copyText(sb.parts[part].tip, info->szText, sizeof info->szText);
      return 0;
    }
    case WM_SETTEXT:
      // The window text is whichever text is in use: the simple one in simple mode, else part 0's.
      // WM_GETTEXT and WM_GETTEXTLENGTH choose the same way.
      if (sb.simple) sb.simpleText = lParam ? reinterpret_cast<const char*>(lParam) : "";
      else sb.parts[0].text = lParam ? reinterpret_cast<const char*>(lParam) : "";
      InvalidateRect(hwnd, nullptr, TRUE);
      return TRUE;
    case WM_GETTEXTLENGTH:
      return LRESULT((sb.simple ? sb.simpleText : sb.parts[0].text).size());
    case WM_GETTEXT:
      return copyText(sb.simple ? sb.simpleText : sb.parts[0].text, reinterpret_cast<char*>(lParam), int(wParam));
    case SB_SETPARTS: {
      auto* rights = reinterpret_cast<const int*>(lParam);
      if (!rights || wParam == 0 || wParam > 256) return FALSE;
      // Parts that remain keep their text, tip and icon; those beyond the new count are dropped
      // with theirs.
      sb.parts.resize(wParam);
      for (size_t i = 0; i < wParam; ++i) sb.parts[i].right = rights[i];
      syncTools(sb);
      InvalidateRect(hwnd, nullptr, TRUE);
      return TRUE;
    }
    case SB_GETPARTS: {
      auto* rights = reinterpret_cast<int*>(lParam);
      // The array is optional, and no more than wParam edges are written; the answer is the full
      // count either way.
      if (rights)
        for (size_t i = 0; i < std::min(size_t(wParam), sb.parts.size()); ++i) rights[i] = sb.parts[i].right;
      return LRESULT(sb.parts.size());
    }
    case SB_GETBORDERS: {
      auto* borders = reinterpret_cast<int*>(lParam);
      if (!borders) return FALSE;
      // Left margin, top margin and the gap between parts, the same values partRect() uses.
      borders[0] = 0;
      borders[1] = kBorder;
      borders[2] = kBorder;
      return TRUE;
    }
    case SB_SETMINHEIGHT:
      // Only stored here: the height changes at the next place(), which WM_SIZE or WM_SETFONT
      // brings.
      sb.minHeight = int(wParam);
      return 0;
    case SB_SIMPLE:
      sb.simple = wParam != 0;
      syncTools(sb);
      InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    case SB_ISSIMPLE:
      return sb.simple;
    case SB_GETRECT: {
      auto* r = reinterpret_cast<RECT*>(lParam);
      if (!r || (!sb.simple && wParam >= sb.parts.size())) return FALSE;
      *r = partRect(sb, sb.simple ? 0 : wParam);
      return TRUE;
    }
    case SB_SETTEXTW: {
      // The low byte names the part and the next byte holds the drawing flags: 0x0201 is part 1
      // with flags 0x0200.
      const UINT part = UINT(wParam) & 0xFF;
      const UINT flags = UINT(wParam) & 0xFF00;
      const std::string text = lParam ? reinterpret_cast<const char*>(lParam) : "";
      if (part == SB_SIMPLEID) {
        // Stored whether or not simple mode is on, so a text set beforehand appears when SB_SIMPLE
        // turns it on.
        sb.simpleText = text;
        sb.simpleFlags = flags;
      } else if (part < sb.parts.size()) {
        sb.parts[part].text = text;
        sb.parts[part].flags = flags;
      } else {
        return FALSE;
      }
      InvalidateRect(hwnd, nullptr, TRUE);
      return TRUE;
    }
    case SB_GETTEXTW:
    case SB_GETTEXTLENGTHW: {
      const UINT part = UINT(wParam) & 0xFF;
      const bool simplePart = part == SB_SIMPLEID;
      if (!simplePart && part >= sb.parts.size()) return 0;
      const std::string& text = simplePart ? sb.simpleText : sb.parts[part].text;
      const UINT flags = simplePart ? sb.simpleFlags : sb.parts[part].flags;
      if (message == SB_GETTEXTW && lParam) {
        // The caller's buffer is taken to hold the whole text, as Win32's.
        std::memcpy(reinterpret_cast<char*>(lParam), text.c_str(), text.size() + 1);
      }
      // Length in the low word, flags in the high word: "Ready" with flags 0x0200 gives
      // 0x02000005.
      return MAKELONG(int(text.size()), int(flags));
    }
    case SB_SETICON: {
      const auto icon = reinterpret_cast<HICON>(lParam);
      // The cast to int accepts -1 whether the caller widened it to 64 bits or not. The handle is
      // only stored; the bar does not destroy the icon.
      if (wParam == SB_SIMPLEID || int(wParam) == -1) sb.simpleIcon = icon;
      else if (wParam < sb.parts.size()) sb.parts[wParam].icon = icon;
      else return FALSE;
      InvalidateRect(hwnd, nullptr, TRUE);
      return TRUE;
    }
    case SB_GETICON:
      if (wParam == SB_SIMPLEID || int(wParam) == -1) return LRESULT(sb.simpleIcon);
      return wParam < sb.parts.size() ? LRESULT(sb.parts[wParam].icon) : 0;
    case SB_SETTIPTEXTW:
      if (wParam < sb.parts.size()) sb.parts[wParam].tip = lParam ? reinterpret_cast<const char*>(lParam) : "";
      return 0;
    case SB_GETTIPTEXTW: {
      // The low word is the part, the high word the size of the caller's buffer.
      const size_t part = LOWORD(wParam);
      if (part < sb.parts.size() && lParam) copyText(sb.parts[part].tip, reinterpret_cast<char*>(lParam), HIWORD(wParam));
      return 0;
    }
    case SB_SETBKCOLOR: {
      // Answers the previous colour. CLR_DEFAULT brings back the system's button face.
      const COLORREF old = std::exchange(sb.background, COLORREF(lParam));
      InvalidateRect(hwnd, nullptr, TRUE);
      return old;
    }
    default:
      return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

}  // namespace

namespace ui_detail {

void registerStatusBarClass() {
  // The initializer of a function-local static runs once, even with several threads calling, so
  // repeated calls do not register the class again.
  static bool done = [] {
    WNDCLASSEXW wc;
    wc.lpfnWndProc = &statusProc;
    wc.lpszClassName = STATUSCLASSNAMEW;
    RegisterClassExW(&wc);
    return true;
  }();
  (void)done;
}

}  // namespace ui_detail
