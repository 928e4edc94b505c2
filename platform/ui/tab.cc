// The tab strip ("SysTabControl32") a property sheet shows its pages by:
// one row of tabs; a click asks the parent (TCN_SELCHANGING, non-zero
// keeps the current tab) and then tells it (TCN_SELCHANGE).
#include "platform/ui/commctrl_internal.h"
#include "platform/ui/internal.h"

#include <algorithm>
#include <map>

using namespace ui_detail;

namespace {

struct Tab {
  std::string text;
  LPARAM param = 0;
  // In pixels, set by measure() as the text's extent plus 16; tabRect() adds these up to place the
  // tabs.
  int width = 0;
};

struct TabStrip {
  HWND hwnd = nullptr;
  std::vector<Tab> tabs;
  // Index into tabs, or -1 while the strip has none. The first tab inserted becomes current
  // without a notice to the parent.
  int current = -1;
  // The bottom of the tab row and the top of the page body. It holds 22 until measure() replaces
  // it with the font's height plus 8.
  int height = 22;
  // Set by WM_SETFONT and not deleted here, so the sender must keep the font alive. Null means
  // DEFAULT_GUI_FONT.
  HFONT font = nullptr;
};

// Covers the map of strips, not the fields of a strip, which are used after the lock is released.
std::mutex gMutex;
std::map<HWND, std::shared_ptr<TabStrip>>& strips() {
  static auto* m = new std::map<HWND, std::shared_ptr<TabStrip>>;
  return *m;
}
// Returns a shared pointer so that a strip outlives its map entry while a message is being
// handled, for instance when the parent destroys the control from within a notice sent by
// choose().
std::shared_ptr<TabStrip> strip(HWND hwnd) {
  std::lock_guard hold(gMutex);
  auto it = strips().find(hwnd);
  return it == strips().end() ? nullptr : it->second;
}

// Refreshes the tab widths and the row height from the current font. It has to run after a change
// of text or font, since painting and hit testing both use the stored numbers.
void measure(TabStrip& ts) {
  HDC dc = GetDC(ts.hwnd);
  HGDIOBJ old = SelectObject(dc, ts.font ? HGDIOBJ(ts.font) : GetStockObject(DEFAULT_GUI_FONT));
  for (Tab& t : ts.tabs) {
    SIZE size;
    GetTextExtentPoint32W(dc, t.text.c_str(), int(t.text.size()), &size);
    t.width = size.cx + 16;
  }
  TEXTMETRICW tm;
  GetTextMetricsW(dc, &tm);
  ts.height = tm.tmHeight + 8;
  SelectObject(dc, old);
  ReleaseDC(ts.hwnd, dc);
}

// The index must be that of an existing tab. With widths 40 and 50 the first tab spans x from 2 to
// 42 and the second from 42 to 92.
RECT tabRect(const TabStrip& ts, int index) {
  int x = 2;
  for (int i = 0; i < index; ++i) x += ts.tabs[size_t(i)].width;
  return {x, 2, x + ts.tabs[size_t(index)].width, ts.height};
}

void paint(TabStrip& ts) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(ts.hwnd, &ps);
  if (!dc) return;
  RECT c;
  GetClientRect(ts.hwnd, &c);
  FillRect(dc, &c, GetSysColorBrush(COLOR_BTNFACE));
  RECT body{0, ts.height, c.right, c.bottom};
  // The body's edge is drawn before the tabs so that the current tab can paint over part of it.
  DrawEdge(dc, &body, EDGE_RAISED, BF_RECT);
  HGDIOBJ old = SelectObject(dc, ts.font ? HGDIOBJ(ts.font) : GetStockObject(DEFAULT_GUI_FONT));
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, GetSysColor(COLOR_BTNTEXT));
  for (int i = 0; i < int(ts.tabs.size()); ++i) {
    RECT r = tabRect(ts, i);
    // The current tab grows 2 pixels upward and 1 downward. The extra row at the bottom covers the
    // first line of the body's edge, which joins the tab to its page.
    if (i == ts.current) {
      r.top -= 2;
      r.bottom += 1;
    }
    FillRect(dc, &r, GetSysColorBrush(COLOR_BTNFACE));
    DrawEdge(dc, &r, EDGE_RAISED, BF_RECT & ~0x8);  // no bottom edge
    DrawTextW(dc, ts.tabs[size_t(i)].text.c_str(), -1, &r, DT_SINGLELINE | DT_VCENTER | DT_CENTER);
  }
  SelectObject(dc, old);
  EndPaint(ts.hwnd, &ps);
}

// The order matters to a parent that asks for the selection inside a notice: during
// TCN_SELCHANGING it still reads the old index, during TCN_SELCHANGE the new one. A click on the
// current tab sends neither.
bool choose(TabStrip& ts, int index) {
  if (index == ts.current || index < 0 || index >= int(ts.tabs.size())) return false;
  NMHDR hdr;
  if (notifyParent(ts.hwnd, TCN_SELCHANGING, &hdr)) return false;
  ts.current = index;
  InvalidateRect(ts.hwnd, nullptr, TRUE);
  notifyParent(ts.hwnd, TCN_SELCHANGE, &hdr);
  return true;
}

LRESULT tabProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_CREATE) {
    auto ts = std::make_shared<TabStrip>();
    ts->hwnd = hwnd;
    std::lock_guard hold(gMutex);
    strips()[hwnd] = ts;
    return 0;
  }
  if (message == WM_NCDESTROY) {
    std::lock_guard hold(gMutex);
    strips().erase(hwnd);
    return DefWindowProcW(hwnd, message, wParam, lParam);
  }
  // Messages that come before WM_CREATE or after WM_NCDESTROY find no strip and get the default
  // handling.
  auto ts = strip(hwnd);
  if (!ts) return DefWindowProcW(hwnd, message, wParam, lParam);
  switch (message) {
    case WM_PAINT:
      paint(*ts);
      return 0;
    case WM_ERASEBKGND:
      // Claims the erase as done, because paint() fills the whole client area itself; this avoids
      // a flicker.
      return 1;
    case WM_SETFONT:
      ts->font = reinterpret_cast<HFONT>(wParam);
      measure(*ts);
      return 0;
    case WM_LBUTTONDOWN: {
      const POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
      for (int i = 0; i < int(ts->tabs.size()); ++i) {
        const RECT r = tabRect(*ts, i);
        if (PtInRect(&r, p)) choose(*ts, i);
      }
      return 0;
    }
    case TCM_GETITEMCOUNT:
      return LRESULT(ts->tabs.size());
    case TCM_INSERTITEMW: {
      auto* item = reinterpret_cast<const TCITEMW*>(lParam);
      if (!item) return -1;
      Tab t;
      if ((item->mask & TCIF_TEXT) && item->pszText) t.text = item->pszText;
      if (item->mask & TCIF_PARAM) t.param = item->lParam;
      // A position past the end appends: 100 in a strip of 3 tabs becomes 3, and that real index
      // is returned.
      const int at = std::clamp(int(wParam), 0, int(ts->tabs.size()));
      ts->tabs.insert(ts->tabs.begin() + at, t);
      // Keeps the selection on the same tab: with tab 1 current, an insert at 0 makes it 2. In an
      // empty strip -1 stays below the position, and the next line selects the new tab.
      if (ts->current >= at) ++ts->current;
      if (ts->current < 0) ts->current = 0;
      measure(*ts);
      InvalidateRect(hwnd, nullptr, TRUE);
      return at;
    }
    case TCM_SETITEMW:
    case TCM_GETITEMW: {
      auto* item = reinterpret_cast<TCITEMW*>(lParam);
      // wParam is unsigned, so an index of -1 turns into a huge number and is refused here as
      // well.
      if (!item || wParam >= ts->tabs.size()) return FALSE;
      Tab& t = ts->tabs[wParam];
      if (message == TCM_GETITEMW) {
        if ((item->mask & TCIF_TEXT) && item->pszText) copyText(t.text, item->pszText, item->cchTextMax);
        if (item->mask & TCIF_PARAM) item->lParam = t.param;
      } else {
        if (item->mask & TCIF_TEXT) t.text = item->pszText ? item->pszText : "";
        if (item->mask & TCIF_PARAM) t.param = item->lParam;
        measure(*ts);
        InvalidateRect(hwnd, nullptr, TRUE);
      }
      return TRUE;
    }
    case TCM_DELETEITEM:
      if (wParam >= ts->tabs.size()) return FALSE;
      ts->tabs.erase(ts->tabs.begin() + long(wParam));
      if (ts->current >= int(ts->tabs.size())) ts->current = int(ts->tabs.size()) - 1;
      InvalidateRect(hwnd, nullptr, TRUE);
      return TRUE;
    case TCM_DELETEALLITEMS:
      ts->tabs.clear();
      ts->current = -1;
      InvalidateRect(hwnd, nullptr, TRUE);
      return TRUE;
    case TCM_GETCURSEL:
      return ts->current;
    case TCM_SETCURSEL: {
      // Unlike a click, a selection set by message does not go through choose(), so the parent
      // gets no notice and cannot refuse it. The result is the previous index, or -1 for a bad
      // one.
      if (int(wParam) < 0 || wParam >= ts->tabs.size()) return -1;
      const int before = ts->current;
      ts->current = int(wParam);
      InvalidateRect(hwnd, nullptr, TRUE);
      return before;
    }
    default:
      return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

}  // namespace

namespace ui_detail {

void registerTabClass() {
  // The static's initialiser runs once per process, so repeated calls register the class a single
  // time.
  static bool done = [] {
    WNDCLASSEXW wc;
    wc.lpfnWndProc = &tabProc;
    wc.lpszClassName = WC_TABCONTROLW;
    RegisterClassExW(&wc);
    return true;
  }();
  (void)done;
}

// Gives 0 for a window that has no strip, such as one of another class.
int tabStripHeight(HWND tab) {
  auto ts = strip(tab);
  return ts ? ts->height : 0;
}

}  // namespace ui_detail
