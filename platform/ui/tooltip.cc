// Tooltips ("tooltips_class32"): a topmost pop-up showing one tool's text
// after the pointer rested on it, or, for a tracking tool, where and while
// its owner says. The pointer reaches a tooltip through TTM_RELAYEVENT, or
// for TTF_SUBCLASS tools by watching the mouse messages of their windows.
#include "platform/ui/commctrl_internal.h"
#include "platform/ui/internal.h"
#include "platform/ui/widget.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <set>

using namespace ui_detail;

namespace {

constexpr UINT_PTR kShowTimer = 1;   // the pointer rested long enough
constexpr UINT_PTR kWatchTimer = 2;  // while shown: has the pointer left the tool?
constexpr int kPadding = 3;

// Identified by the pair `hwnd` and `id`, not by its place in the list.
struct Tool {
  UINT flags = 0;
  HWND hwnd = nullptr;
  UINT_PTR id = 0;
  // Client coordinates of `hwnd`. Lookups skip it for TTF_IDISHWND tools, whose area is the whole
  // window named by `id`.
  RECT rect;
  std::string text;
  // True when the text is asked for at each showing; `text` is then empty.
  bool callback = false;
  LPARAM lParam = 0;
};

// State of one tooltip window. `hot` follows the pointer and `tracked` follows the owner; while
// `tracked` is set, pointer moves and clicks are ignored. Both are indexes into `tools`, so
// removing a tool has to renumber them.
struct Tooltip {
  HWND hwnd = nullptr;
  DWORD style = 0;
  std::vector<Tool> tools;
  bool active = true;
  int hot = -1;      // the tool under the pointer, waiting or shown
  int tracked = -1;  // the tracking tool shown
  bool shown = false;
  bool suppressed = false;  // a click hid the tip until the pointer leaves the tool
  // Screen position from TTM_TRACKPOSITION, kept even while hidden because the position may be set
  // before the tip is activated.
  POINT trackAt;
  UINT initialMs = 500;
  UINT autopopMs = 5000;
  // Zero or less means one unwrapped line; a positive value is the width in pixels at which the
  // text wraps.
  int maxWidth = -1;
  // Null stands for the default GUI font. The handle is only borrowed: nothing here deletes it.
  HFONT font = nullptr;
  std::string text;  // what is shown
};

// Guards the map. It is not recursive, so it must be released before sending messages, which can
// lead back into tooltipProc and tipOf.
std::mutex gMutex;
std::map<HWND, std::shared_ptr<Tooltip>>& tips() {
  static auto* m = new std::map<HWND, std::shared_ptr<Tooltip>>;
  return *m;
}
// The returned pointer shares ownership, so the state outlives its map entry if the window is
// destroyed during a call.
std::shared_ptr<Tooltip> tipOf(HWND hwnd) {
  std::lock_guard hold(gMutex);
  auto it = tips().find(hwnd);
  return it == tips().end() ? nullptr : it->second;
}

// The window a tool's pointer position is measured in.
HWND toolWindow(const Tool& t) { return (t.flags & TTF_IDISHWND) ? reinterpret_cast<HWND>(t.id) : t.hwnd; }

int findTool(const Tooltip& tip, HWND hwnd, UINT_PTR id) {
  for (size_t i = 0; i < tip.tools.size(); ++i)
    if (tip.tools[i].hwnd == hwnd && tip.tools[i].id == id) return int(i);
  return -1;
}

// The tool at `p` of `window`, or -1.
int toolAt(const Tooltip& tip, HWND window, POINT p) {
  for (size_t i = 0; i < tip.tools.size(); ++i) {
    const Tool& t = tip.tools[i];
    // Tracking tools are shown by TTM_TRACKACTIVATE alone, so the pointer must not find them.
    if (t.flags & TTF_TRACK) continue;
    if (t.flags & TTF_IDISHWND) {
      if (reinterpret_cast<HWND>(t.id) == window) return int(i);
    } else if (t.hwnd == window && PtInRect(&t.rect, p)) {
      // The first match wins, so where rectangles overlap the tool earlier in the list is chosen.
      // PtInRect leaves out the right and bottom edges.
      return int(i);
    }
  }
  return -1;
}

void fromInfo(Tool& t, const TTTOOLINFOW& info) {
  t.flags = info.uFlags;
  t.hwnd = info.hwnd;
  t.id = info.uId;
  t.rect = info.rect;
  t.lParam = info.lParam;
  // The callback value is a marker, not a readable pointer, so it is compared before anything
  // dereferences `lpszText`.
  t.callback = info.lpszText == LPSTR_TEXTCALLBACKW;
  // A null pointer or a resource number gives an empty text, and show() displays no tip for that.
  t.text = (!t.callback && info.lpszText && !IS_INTRESOURCE(info.lpszText)) ? info.lpszText : "";
}

// The tool's text: its own, or what the window it lies in answers.
std::string textOf(Tooltip& tip, int index) {
  // A copy, because the window asked below may add or delete tools while it answers, which would
  // leave a reference dangling.
  Tool t = tip.tools[size_t(index)];
  if (!t.callback) return t.text;
  NMTTDISPINFOW info;
  info.hdr.hwndFrom = tip.hwnd;
  info.hdr.idFrom = t.id;
  info.hdr.code = TTN_GETDISPINFOW;
  info.uFlags = t.flags;
  info.lParam = t.lParam;
  SendMessageW(t.hwnd, WM_NOTIFY, WPARAM(t.id), LPARAM(&info));
  // The answer may be a pointer to the window's own string or text written into `szText`; the
  // pointer is tried first.
  if (info.lpszText && info.lpszText != LPSTR_TEXTCALLBACKW && !IS_INTRESOURCE(info.lpszText))
    return info.lpszText;
  // Ends the buffer by force, in case the window filled it to the last byte.
  info.szText[sizeof info.szText - 1] = 0;
  return info.szText;
}

HFONT fontOf(const Tooltip& tip) {
  return tip.font ? tip.font : reinterpret_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
}

// The text's rectangle made the window's, or the other way.
void adjust(RECT& r, bool larger) {
  // Padding plus one pixel for the frame, 4 on each side: a 100 x 16 text needs a 108 x 24 window.
  const int by = kPadding + 1;
  InflateRect(&r, larger ? by : -by, larger ? by : -by);
}

// Callers change `hot` or `tracked` only after this returns, since TTN_POP is addressed through
// them. Killing both timers also cancels a tip that is still waiting to appear.
void hide(Tooltip& tip) {
  KillTimer(tip.hwnd, kShowTimer);
  KillTimer(tip.hwnd, kWatchTimer);
  if (!tip.shown) return;
  // Cleared before any message goes out, so a nested call to hide() stops at the test above and
  // TTN_POP is not sent twice.
  tip.shown = false;
  const int index = tip.tracked >= 0 ? tip.tracked : tip.hot;
  ShowWindow(tip.hwnd, SW_HIDE);
  if (index >= 0 && size_t(index) < tip.tools.size()) {
    // Copied because the handler of TTN_POP may change the tool list.
    const Tool t = tip.tools[size_t(index)];
    NMHDR hdr;
    hdr.hwndFrom = tip.hwnd;
    hdr.idFrom = t.id;
    hdr.code = TTN_POP;
    SendMessageW(t.hwnd, WM_NOTIFY, WPARAM(t.id), LPARAM(&hdr));
  }
}

// Shows tool `index` with its top left at `at` (screen) unless the tool's
// window places the tip itself (TTN_SHOW answered non-zero).
void show(Tooltip& tip, int index, POINT at) {
  // Asked first, because the size depends on it and an empty answer means there is nothing to
  // show.
  tip.text = textOf(tip, index);
  if (tip.text.empty() || !tip.active) {
    hide(tip);
    return;
  }
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, fontOf(tip));
  // DT_CALCRECT takes the width as the wrapping limit when DT_WORDBREAK is set; for a single line
  // it widens the rectangle itself.
  RECT r{0, 0, tip.maxWidth > 0 ? tip.maxWidth : 0, 0};
  UINT flags = DT_CALCRECT | DT_NOPREFIX;
  if (tip.maxWidth > 0) flags |= DT_WORDBREAK;
  else flags |= DT_SINGLELINE;
  DrawTextW(dc, tip.text.c_str(), -1, &r, flags);
  SelectObject(dc, old);
  DeleteDC(dc);
  adjust(r, true);
  const int width = r.right - r.left, height = r.bottom - r.top;
  const int screenW = GetSystemMetrics(SM_CXSCREEN), screenH = GetSystemMetrics(SM_CYSCREEN);
  // Keeps the whole tip on the screen: 108 wide at x = 1900 on a 1920 screen moves to 1812. The
  // inner max keeps the upper bound from going negative when the tip is larger than the screen, so
  // the top left corner then stays visible.
  at.x = std::clamp(int(at.x), 0, std::max(0, screenW - width));
  at.y = std::clamp(int(at.y), 0, std::max(0, screenH - height));
  // Sized and placed while still hidden, so that the handler of TTN_SHOW finds the final size and
  // can move the window.
  SetWindowPos(tip.hwnd, HWND_TOPMOST, at.x, at.y, width, height, SWP_NOACTIVATE);
  const Tool t = tip.tools[size_t(index)];
  NMHDR hdr;
  hdr.hwndFrom = tip.hwnd;
  hdr.idFrom = t.id;
  hdr.code = TTN_SHOW;
  SendMessageW(t.hwnd, WM_NOTIFY, WPARAM(t.id), LPARAM(&hdr));
  tip.shown = true;
  InvalidateRect(tip.hwnd, nullptr, TRUE);
  // SWP_NOMOVE and SWP_NOSIZE preserve any placement made during TTN_SHOW.
  SetWindowPos(tip.hwnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE | SWP_SHOWWINDOW);
  // A tracking tip stays until its owner ends it, so only pointer tips are watched.
  if (tip.tracked < 0) SetTimer(tip.hwnd, kWatchTimer, 100, nullptr);
}

// The pointer at `p` (client coordinates of `window`), or gone (-1, -1).
void pointerAt(Tooltip& tip, HWND window, POINT p, bool gone) {
  if (tip.tracked >= 0) return;
  const int index = gone ? -1 : toolAt(tip, window, p);
  // Moves within one tool stop here, so they neither restart the waiting time nor make a shown tip
  // follow the pointer.
  if (index == tip.hot) return;
  // Read before hide() clears it; it decides between showing at once and waiting.
  const bool wasShown = tip.shown;
  hide(tip);
  // Recorded even while the tooltip is inactive, so a later TTM_ACTIVATE does not bring up a tip
  // until the pointer enters another tool.
  tip.hot = index;
  tip.suppressed = false;
  if (index < 0 || !tip.active) return;
  if (wasShown) {
    // Moving from one tip to the next shows it at once.
    POINT at;
    GetCursorPos(&at);
    // 20 pixels below the hot spot, so the tip does not start under the pointer.
    show(tip, index, POINT{at.x, at.y + 20});
  } else {
    SetTimer(tip.hwnd, kShowTimer, tip.initialMs, nullptr);
  }
}

void relay(Tooltip& tip, HWND window, UINT message, LPARAM lParam) {
  switch (message) {
    case WM_MOUSEMOVE:
      // After a click, moves over the same tool are dropped. The first move to another tool, or to
      // none, reaches pointerAt(), which lifts the suppression.
      if (!tip.suppressed || toolAt(tip, window, POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)}) != tip.hot)
        pointerAt(tip, window, POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)}, false);
      break;
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
    case WM_MBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_RBUTTONUP:
    case WM_MBUTTONUP:
      if (tip.tracked < 0) {
        // `hot` is left alone: later moves compare with it to tell whether the pointer is still on
        // the clicked tool.
        hide(tip);
        tip.suppressed = true;
      }
      break;
    case WM_MOUSELEAVE:
      pointerAt(tip, window, POINT{-1, -1}, true);
      break;
    default:
      break;
  }
}

// A TTF_TRANSPARENT tip lets the pointer through to what lies below, so
// that a tip over its own tool never makes the pointer leave the tool.
void passPointerThrough(HWND hwnd) {
  // GTK calls belong on the main thread, while this may be called from the thread that owns the
  // tooltip.
  runOnMain([hwnd] {
    GtkWidget* area = GetWindowSurfaceWidget(hwnd);
    GtkWidget* top = area ? gtk_widget_get_toplevel(area) : nullptr;
    if (!top) return;
    // An empty input region means that no point of the window takes the pointer. It applies to the
    // whole tooltip, so one TTF_TRANSPARENT tool affects the tips of its other tools too.
    cairo_region_t* none = cairo_region_create();
    gtk_widget_input_shape_combine_region(top, none);
    cairo_region_destroy(none);
  });
}

// Tooltips watching windows of TTF_SUBCLASS tools.
void observeMouse(HWND hwnd, UINT message, WPARAM, LPARAM lParam) {
  // Matches are gathered under the lock and served after it is released, since relay() sends
  // messages whose handlers can need the same lock. The shared pointers keep each tooltip alive
  // meanwhile.
  std::vector<std::shared_ptr<Tooltip>> watching;
  {
    std::lock_guard hold(gMutex);
    for (auto& [_, tip] : tips())
      for (const Tool& t : tip->tools)
        if ((t.flags & TTF_SUBCLASS) && toolWindow(t) == hwnd) {
          watching.push_back(tip);
          // One matching tool is enough; going on would relay the same event twice to this
          // tooltip.
          break;
        }
  }
  for (auto& tip : watching)
    if (GetWindowThreadProcessId(tip->hwnd, nullptr) == GetCurrentThreadId()) relay(*tip, hwnd, message, lParam);
}

void paint(Tooltip& tip) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(tip.hwnd, &ps);
  if (!dc) return;
  RECT c;
  GetClientRect(tip.hwnd, &c);
  FillRect(dc, &c, GetSysColorBrush(COLOR_INFOBK));
  FrameRect(dc, &c, GetSysColorBrush(COLOR_INFOTEXT));
  // Undoes the enlargement made in show(), so the text gets the rectangle it was measured for.
  adjust(c, false);
  HGDIOBJ old = SelectObject(dc, fontOf(tip));
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, GetSysColor(COLOR_INFOTEXT));
  // The wrapping choice has to match the one in show(), or the lines would break differently from
  // the measured size.
  DrawTextW(dc, tip.text.c_str(), -1, &c, DT_NOPREFIX | (tip.maxWidth > 0 ? DT_WORDBREAK : DT_SINGLELINE));
  SelectObject(dc, old);
  EndPaint(tip.hwnd, &ps);
}

LRESULT tooltipProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_CREATE) {
    auto tip = std::make_shared<Tooltip>();
    tip->hwnd = hwnd;
    tip->style = DWORD(reinterpret_cast<CREATESTRUCTW*>(lParam)->style);
    std::lock_guard hold(gMutex);
    // From here on messages find their state; those arriving before WM_CREATE go to
    // DefWindowProcW.
    tips()[hwnd] = tip;
    return 0;
  }
  if (message == WM_NCDESTROY) {
    std::lock_guard hold(gMutex);
    tips().erase(hwnd);
    return DefWindowProcW(hwnd, message, wParam, lParam);
  }
  // Held for the whole call, so `t` stays valid even if a notified window destroys the tooltip.
  auto tip = tipOf(hwnd);
  if (!tip) return DefWindowProcW(hwnd, message, wParam, lParam);
  Tooltip& t = *tip;
  // Meaningful only for messages that pass a tool; the others reinterpret `lParam` themselves.
  auto* info = reinterpret_cast<TTTOOLINFOW*>(lParam);
  switch (message) {
    case WM_PAINT:
      paint(t);
      return 0;
    case WM_ERASEBKGND:
      // paint() fills the whole client area, so erasing first would only flicker.
      return 1;
    case WM_SETFONT:
      t.font = reinterpret_cast<HFONT>(wParam);
      return 0;
    case WM_GETFONT:
      return LRESULT(t.font);
    case WM_TIMER:
      if (wParam == kShowTimer) {
        // Window timers repeat, and this one is meant to fire once per wait.
        KillTimer(hwnd, kShowTimer);
        if (t.hot >= 0 && size_t(t.hot) < t.tools.size()) {
          POINT at;
          GetCursorPos(&at);
          show(t, t.hot, POINT{at.x, at.y + 20});
        }
      } else if (wParam == kWatchTimer && t.hot >= 0 && size_t(t.hot) < t.tools.size()) {
        const Tool& tool = t.tools[size_t(t.hot)];
        POINT p;
        GetCursorPos(&p);
        HWND window = toolWindow(tool);
        RECT r;
        if (tool.flags & TTF_IDISHWND) {
          GetWindowRect(window, &r);
        } else {
          r = tool.rect;
          POINT o{0, 0};
          ClientToScreen(window, &o);
          // Brings the rectangle to screen coordinates like the pointer's: left 10 with a client
          // origin at x = 200 becomes 210.
          OffsetRect(&r, o.x, o.y);
        }
        if (!PtInRect(&r, p) || !IsWindowVisible(window)) {
          hide(t);
          // Forgotten after hide() has used it for TTN_POP, so coming back to the tool starts a
          // new wait.
          t.hot = -1;
        }
      }
      return 0;
    case TTM_ACTIVATE:
      t.active = wParam != 0;
      if (!t.active) hide(t);
      return 0;
    case TTM_SETDELAYTIME:
      if (wParam == TTDT_INITIAL || wParam == TTDT_AUTOMATIC)
        t.initialMs = LOWORD(uintptr_t(lParam)) == 0xFFFF ? 500 : LOWORD(uintptr_t(lParam));
      else if (wParam == TTDT_AUTOPOP)
        t.autopopMs = LOWORD(uintptr_t(lParam));
      return 0;
    case TTM_GETDELAYTIME:
      return wParam == TTDT_AUTOPOP ? t.autopopMs : t.initialMs;
    case TTM_SETMAXTIPWIDTH:
      return std::exchange(t.maxWidth, int(lParam));
    case TTM_ADDTOOLW: {
      if (!info) return FALSE;
      Tool tool;
      fromInfo(tool, *info);
      const int existing = findTool(t, tool.hwnd, tool.id);
      // A known tool is replaced in place, which keeps the indexes in `hot` and `tracked` right.
      if (existing >= 0) t.tools[size_t(existing)] = tool;
      else t.tools.push_back(tool);
      if (tool.flags & TTF_TRANSPARENT) passPointerThrough(hwnd);
      return TRUE;
    }
    case TTM_DELTOOLW: {
      if (!info) return 0;
      const int index = findTool(t, info->hwnd, info->uId);
      if (index < 0) return 0;
      // Must come before the erase, while the index still names this tool for TTN_POP.
      if (index == t.hot || index == t.tracked) hide(t);
      t.tools.erase(t.tools.begin() + index);
      // Renumbers after the erase: deleting tool 1 turns 3 into 2, leaves 0 as it is and turns 1
      // into -1.
      auto shift = [&](int& i) { i = i == index ? -1 : i > index ? i - 1 : i; };
      shift(t.hot);
      shift(t.tracked);
      return 0;
    }
    case TTM_NEWTOOLRECTW: {
      const int index = info ? findTool(t, info->hwnd, info->uId) : -1;
      if (index >= 0) t.tools[size_t(index)].rect = info->rect;
      return 0;
    }
    case TTM_UPDATETIPTEXTW: {
      const int index = info ? findTool(t, info->hwnd, info->uId) : -1;
      if (index < 0) return 0;
      Tool& tool = t.tools[size_t(index)];
      tool.callback = info->lpszText == LPSTR_TEXTCALLBACKW;
      tool.text = (!tool.callback && info->lpszText && !IS_INTRESOURCE(info->lpszText)) ? info->lpszText : "";
      if (t.shown && (index == t.hot || index == t.tracked)) {
        t.text = textOf(t, index);
        InvalidateRect(hwnd, nullptr, TRUE);
      }
      return 0;
    }
    case TTM_GETTOOLINFOW: {
      const int index = info ? findTool(t, info->hwnd, info->uId) : -1;
      if (index < 0) return FALSE;
      const Tool& tool = t.tools[size_t(index)];
      info->uFlags = tool.flags;
      info->rect = tool.rect;
      info->lParam = tool.lParam;
      return TRUE;
    }
    case TTM_GETTEXTW: {
      // The text shown for the tool, or its own when it is not shown.
      const int index = info ? findTool(t, info->hwnd, info->uId) : -1;
      if (index < 0 || !info->lpszText) return 0;
      const bool current = t.shown && (index == t.hot || index == t.tracked);
      // A callback tool has no text of its own, so its text can be read only while shown. A
      // `wParam` of 0 gives a limit of 80.
      copyText(current ? t.text : t.tools[size_t(index)].text, info->lpszText, wParam ? int(wParam) : 80);
      return 0;
    }
    case TTM_GETTOOLCOUNT:
      return LRESULT(t.tools.size());
    case TTM_RELAYEVENT: {
      auto* msg = reinterpret_cast<const MSG*>(lParam);
      if (msg) relay(t, msg->hwnd, msg->message, msg->lParam);
      return 0;
    }
    case TTM_TRACKPOSITION:
      t.trackAt = POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
      // A hidden tip just remembers the point; TTM_TRACKACTIVATE uses it later.
      if (t.shown && t.tracked >= 0)
        SetWindowPos(hwnd, nullptr, t.trackAt.x, t.trackAt.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    case TTM_TRACKACTIVATE: {
      const int index = info ? findTool(t, info->hwnd, info->uId) : -1;
      if (wParam) {
        if (index < 0) return 0;
        // Takes down the former tip while `hot` and `tracked` still name its tool. `tracked` is
        // then set before show(), which reads it to leave out the watch timer.
        hide(t);
        t.tracked = index;
        show(t, index, t.trackAt);
      } else if (index >= 0 && index == t.tracked) {
        hide(t);
        t.tracked = -1;
      }
      return 0;
    }
    case TTM_POP:
      hide(t);
      return 0;
    case TTM_UPDATE:
      if (t.shown) {
        const int index = t.tracked >= 0 ? t.tracked : t.hot;
        // Asks again, so a callback tool can supply a changed text.
        if (index >= 0) t.text = textOf(t, index);
        InvalidateRect(hwnd, nullptr, TRUE);
      }
      return 0;
    case TTM_ADJUSTRECT: {
      auto* r = reinterpret_cast<RECT*>(lParam);
      if (!r) return 0;
      // Non-zero `wParam` turns a text rectangle into a window rectangle, zero does the reverse.
      adjust(*r, wParam != 0);
      return 1;
    }
    default:
      return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

}  // namespace

namespace ui_detail {

void registerTooltipClass() {
  // The static's initializer runs once even with several calling threads, so class and observer
  // are set a single time.
  static bool done = [] {
    WNDCLASSEXW wc;
    wc.lpfnWndProc = &tooltipProc;
    wc.lpszClassName = TOOLTIPS_CLASSW;
    RegisterClassExW(&wc);
    setMouseObserver(&observeMouse);
    return true;
  }();
  (void)done;
}

HWND createTooltip(HWND owner) {
  // Needs the class to be registered already. The window starts hidden and without size, as show()
  // gives it both size and place; WS_EX_NOACTIVATE keeps it from taking the activation.
  return CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, TOOLTIPS_CLASSW, "",
                         WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX, 0, 0, 0, 0, owner, nullptr, nullptr, nullptr);
}

}  // namespace ui_detail
