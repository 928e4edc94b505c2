/*
 * Runs the tooltip windows on the view window's thread from requests queued by the view thread. A
 * request goes into g_queue, a posted kViewMessageTooltips announces it, and handleTooltipMessage
 * takes the whole queue in order. Widget tips live in a map under ids handed out before their
 * windows exist; the single card tip is driven by a delay timer and a watch timer. g_widgetTips
 * and g_cardTip have no lock and belong to the window's thread, while the card's owner and window
 * handle are atomics that other threads can read.
 */
#include "visualview/host/viewtips.h"

#include "platform/ui/commctrl.h"
#include "visualview/host/viewwindow.h"
#include "visualview/toolkit/widget.h"

#include <gdk/gdk.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>

namespace {

// While the card tooltip exists: has the viewer's window moved or lost
// its activation? Nothing tells a child window of either.
constexpr UINT_PTR kCardWatchTimer = 43;
constexpr UINT kCardWatchMs = 100;

// The kind decides which fields count: a widget tip's show uses id, text and rect, its destroy the
// id alone, a card tip's show uses card, and its destroy none.
struct CRequest {
  enum Kind { kShowWidgetTip, kDestroyWidgetTip, kShowCardTip, kDestroyCardTip } kind;
  explicit CRequest(Kind kind) : kind(kind) {}
  uintptr_t id = 0;
  std::string text;
  RECT rect{};
  CCardTooltipRequest card;
};

std::mutex g_queueLock;
std::deque<CRequest> g_queue;

// The message is posted after the push, so it cannot arrive ahead of its request. If three
// requests are queued before the first message is handled, that message takes all three and the
// other two find an empty queue. Without a view window the request is dropped.
void enqueue(CRequest request) {
  HWND view = viewWindow();
  if (!view) return;
  {
    std::lock_guard<std::mutex> hold(g_queueLock);
    g_queue.push_back(std::move(request));
  }
  PostMessageW(view, kViewMessageTooltips, 0, 0);
}

// --- view thread

class CViewTooltipHost : public CTooltipHost {
 public:
  // The returned pointer is a disguised id, not a window, and must not be dereferenced;
  // destroyTooltip casts it back. Ids start at 1, so the first handle is not null. The rectangle
  // changes from size to corners: x 10, y 20, w 100, h 30 becomes 10, 20, 110, 50.
  void* showTooltip(const std::string& text, const SDL_Rect& rect) override {
    CRequest request{CRequest::kShowWidgetTip};
    request.id = nextId_++;
    request.text = text;
    request.rect = RECT{rect.x, rect.y, rect.x + rect.w, rect.y + rect.h};
    const uintptr_t id = request.id;
    enqueue(std::move(request));
    return reinterpret_cast<void*>(id);
  }
  void destroyTooltip(void* window) override {
    CRequest request{CRequest::kDestroyWidgetTip};
    request.id = reinterpret_cast<uintptr_t>(window);
    enqueue(std::move(request));
  }

 private:
  uintptr_t nextId_ = 1;
};

CViewTooltipHost g_host;
// Kept for comparing identities; nothing here dereferences it.
std::atomic<const void*> g_cardOwner{nullptr};

// --- the view window's thread

std::map<uintptr_t, HWND> g_widgetTips;

// Keeps a copy of the request because the text, anchor and strip are needed again when the tip is
// shown and placed, long after the queued request is gone.
struct CCardTip {
  HWND tip = nullptr;
  CCardTooltipRequest request;
  POINT origin{};  // the view's screen origin when the tip was made
};
CCardTip g_cardTip;
std::atomic<HWND> g_cardTipWindow{nullptr};

// Activation belongs to a top-level window and the view is a child, so GetActiveWindow is compared
// with the end of the parent chain.
HWND rootOf(HWND view) {
  HWND root = view;
  while (HWND parent = GetParent(root)) root = parent;
  return root;
}

// The view's client corner in screen coordinates changes when any ancestor moves, which the watch
// timer uses to notice a move that sends the view no WM_MOVE.
POINT screenOrigin(HWND view) {
  POINT origin{0, 0};
  ClientToScreen(view, &origin);
  return origin;
}

// The tooltip class must be registered before the window is created. TTS_NOPREFIX keeps ampersands
// in the text as they are. Returns null on failure, which both callers treat as no tip.
HWND createTip(HWND view) {
  INITCOMMONCONTROLSEX icc;
  icc.dwICC = ICC_TAB_CLASSES;
  InitCommonControlsEx(&icc);
  HWND tip = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP,
                             CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, view, nullptr, nullptr,
                             nullptr);
  // SWP_NOACTIVATE matters: a tip that took the activation would make the card tip's own
  // GetActiveWindow checks fail.
  if (tip) SetWindowPos(tip, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  return tip;
}

// The tool points into `text` without copying it, so the string must outlive the message the tool
// is sent with. The view and id 0 together name the tool, so later messages find the one that was
// added.
TTTOOLINFOW toolOf(HWND view, UINT flags, const RECT& rect, std::string& text) {
  TTTOOLINFOW tool;
  tool.uFlags = flags;
  tool.hwnd = view;
  tool.uId = 0;
  tool.rect = rect;
  tool.lpszText = text.data();
  return tool;
}

void relay(HWND tip, HWND view, UINT message, WPARAM wParam, LPARAM lParam) {
  MSG msg{view, message, wParam, lParam, GetTickCount()};
  SendMessageW(tip, TTM_RELAYEVENT, 0, LPARAM(&msg));
}

void showWidgetTip(HWND view, CRequest& request) {
  HWND tip = createTip(view);
  if (!tip) return;
  // Not a subclassing tool: the view's input never reaches its procedure
  // (it becomes SDL's), so it is relayed to the tip instead.
  TTTOOLINFOW tool = toolOf(view, 0, request.rect, request.text);
  SendMessageW(tip, TTM_ADDTOOLW, 0, LPARAM(&tool));
  // A tip that could not be created is not entered here, so the later destroy for its id does
  // nothing.
  g_widgetTips[request.id] = tip;
  // The pointer that entered the widget may rest there from now on.
  POINT p;
  if (GetCursorPos(&p) && ScreenToClient(view, &p)) relay(tip, view, WM_MOUSEMOVE, 0, MAKELPARAM(p.x, p.y));
}

void destroyWidgetTip(uintptr_t id) {
  auto it = g_widgetTips.find(id);
  if (it == g_widgetTips.end()) return;
  HWND tip = it->second;
  // Erased before the window goes, so nothing that runs during DestroyWindow can find the dying
  // handle in the map.
  g_widgetTips.erase(it);
  DestroyWindow(tip);
}

void destroyCardTip(HWND view) {
  if (!g_cardTip.tip) return;
  KillTimer(view, kCardTooltipTimer);
  KillTimer(view, kCardWatchTimer);
  HWND tip = g_cardTip.tip;
  // Cleared before DestroyWindow, so a message handled during the destruction sees no card tip and
  // does not destroy it again.
  g_cardTip = CCardTip{};
  g_cardTipWindow.store(nullptr);
  DestroyWindow(tip);
}

void showCardTip(HWND view, CRequest& request) {
  destroyCardTip(view);
  // The old tip is gone even when this returns: an inactive viewer gets no new card tip.
  if (GetActiveWindow() != rootOf(view)) return;
  HWND tip = createTip(view);
  if (!tip) return;
  g_cardTip.tip = tip;
  g_cardTip.request = request.card;
  g_cardTip.origin = screenOrigin(view);
  g_cardTipWindow.store(tip);
  // A tracking tool stays hidden until TTM_TRACKACTIVATE, which the delay timer sends. The text
  // comes from the stored copy in g_cardTip, not from the request, which is about to go.
  TTTOOLINFOW tool =
      toolOf(view, TTF_TRACK | TTF_ABSOLUTE | TTF_TRANSPARENT, g_cardTip.request.tool, g_cardTip.request.text);
  SendMessageW(tip, TTM_ADDTOOLW, 0, LPARAM(&tool));
  if (g_cardTip.request.font) SendMessageW(tip, WM_SETFONT, WPARAM(g_cardTip.request.font), FALSE);
  SetTimer(view, kCardTooltipTimer, kCardTooltipDelayMs, nullptr);
  SetTimer(view, kCardWatchTimer, kCardWatchMs, nullptr);
}

void takeRequests(HWND view) {
  std::deque<CRequest> taken;
  {
    std::lock_guard<std::mutex> hold(g_queueLock);
    // Swapping empties the queue in one step, so the tips are created and destroyed without the
    // lock and the view thread can queue more meanwhile.
    taken.swap(g_queue);
  }
  for (CRequest& request : taken) {
    switch (request.kind) {
      case CRequest::kShowWidgetTip: showWidgetTip(view, request); break;
      case CRequest::kDestroyWidgetTip: destroyWidgetTip(request.id); break;
      case CRequest::kShowCardTip: showCardTip(view, request); break;
      case CRequest::kDestroyCardTip: destroyCardTip(view); break;
    }
  }
}

void setCardTipShown(HWND view, bool shown) {
  // The flags are 0 because this tool only identifies the one added by showCardTip.
  TTTOOLINFOW tool = toolOf(view, 0, g_cardTip.request.tool, g_cardTip.request.text);
  SendMessageW(g_cardTip.tip, TTM_TRACKACTIVATE, shown ? TRUE : FALSE, LPARAM(&tool));
}

// The tip's text starts where the card's title does.
LRESULT placeCardTip(HWND view) {
  // The anchor and strip give the text's rectangle on the screen, and TTM_ADJUSTRECT with TRUE
  // widens it to the window's. With the text at 300, 200 and margins of 3 pixels, the window goes
  // to 297, 197. The result 1 tells the tooltip control that the position is set, so it does not
  // apply its own.
  POINT at = g_cardTip.request.anchor;
  ClientToScreen(view, &at);
  RECT r{at.x, at.y, at.x + g_cardTip.request.strip.cx, at.y + g_cardTip.request.strip.cy};
  SendMessageW(g_cardTip.tip, TTM_ADJUSTRECT, TRUE, LPARAM(&r));
  SetWindowPos(g_cardTip.tip, nullptr, r.left, r.top, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE | SWP_NOZORDER);
  return 1;
}

}  // namespace

void installViewTooltips() { setTooltipHost(&g_host); }

void removeViewTooltips() {
  setTooltipHost(nullptr);
  g_cardOwner = nullptr;
}

void showCardTooltip(const void* owner, const CCardTooltipRequest& request) {
  // Must come before the owner is stored, because it resets the owner to null. It also queues the
  // old tip's destruction ahead of the new tip's request.
  destroyCardTooltip();
  g_cardOwner = owner;
  CRequest r{CRequest::kShowCardTip};
  r.card = request;
  enqueue(std::move(r));
}

void destroyCardTooltip() {
  g_cardOwner = nullptr;
  enqueue(CRequest{CRequest::kDestroyCardTip});
}

const void* cardTooltipOwner() { return g_cardOwner; }

bool handleTooltipMessage(HWND view, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  switch (message) {
    case kViewMessageTooltips:
      takeRequests(view);
      *result = 0;
      return true;
    case WM_TIMER:
      if (wParam == kCardTooltipTimer) {
        // Timers repeat, so this one is stopped at its first tick to act as a single delay.
        KillTimer(view, kCardTooltipTimer);
        if (g_cardTip.tip && GetActiveWindow() == rootOf(view)) {
          setCardTipShown(view, true);
        } else {
          destroyCardTip(view);
        }
        *result = 0;
        return true;
      }
      if (wParam == kCardWatchTimer) {
        if (!g_cardTip.tip) {
          KillTimer(view, kCardWatchTimer);
        } else {
          // A moved view destroys the tip, since its screen position no longer fits; lost
          // activation only hides it. The delay timer has done its work by then, so a hidden tip
          // is not shown again when the viewer regains activation.
          const POINT origin = screenOrigin(view);
          if (origin.x != g_cardTip.origin.x || origin.y != g_cardTip.origin.y) {
            destroyCardTip(view);
          } else if (GetActiveWindow() != rootOf(view)) {
            setCardTipShown(view, false);
          }
        }
        *result = 0;
        return true;
      }
      return false;
    case WM_NOTIFY: {
      auto* header = reinterpret_cast<NMHDR*>(lParam);
      // Widget tips fall through here and keep the control's own placement.
      if (!header || !g_cardTip.tip || header->hwndFrom != g_cardTip.tip || header->code != TTN_SHOW) return false;
      *result = placeCardTip(view);
      return true;
    }
    case WM_MOVE:
      destroyCardTip(view);
      // Not reported as taken, so the view's own procedure still handles the move.
      return false;
    default:
      return false;
  }
}

// Turns GDK input into the mouse messages a tooltip control expects and relays them to the widget
// tips. Positions lose their fraction, so 12.7 becomes 12. Buttons other than 1 to 3 are not
// relayed.
void relayTooltipInput(HWND view, const GdkEvent* event) {
  UINT message = 0;
  WPARAM keys = 0;
  LPARAM at = 0;
  switch (event->type) {
    case GDK_MOTION_NOTIFY:
      message = WM_MOUSEMOVE;
      at = MAKELPARAM(int(event->motion.x), int(event->motion.y));
      break;
    case GDK_BUTTON_PRESS:
    case GDK_BUTTON_RELEASE: {
      const bool down = event->type == GDK_BUTTON_PRESS;
      switch (event->button.button) {
        case 1: message = down ? WM_LBUTTONDOWN : WM_LBUTTONUP; keys = MK_LBUTTON; break;
        case 2: message = down ? WM_MBUTTONDOWN : WM_MBUTTONUP; keys = MK_MBUTTON; break;
        case 3: message = down ? WM_RBUTTONDOWN : WM_RBUTTONUP; keys = MK_RBUTTON; break;
        default: return;
      }
      at = MAKELPARAM(int(event->button.x), int(event->button.y));
      break;
    }
    case GDK_ENTER_NOTIFY:
    case GDK_LEAVE_NOTIFY:
      // A tip under the pointer takes no input, so this is the pointer
      // leaving the view (grabs and child windows aside).
      if (event->crossing.mode == GDK_CROSSING_GRAB || event->crossing.mode == GDK_CROSSING_UNGRAB ||
          event->crossing.detail == GDK_NOTIFY_INFERIOR)
        return;
      if (event->type == GDK_ENTER_NOTIFY) {
        // The pointer is on the view again without moving (the view was
        // shown under it, or a window over it went); the widget under it
        // saw no leave and sends no new tip, so the tip it has re-arms.
        message = WM_MOUSEMOVE;
        at = MAKELPARAM(int(event->crossing.x), int(event->crossing.y));
        break;
      }
      message = WM_MOUSELEAVE;
      // Only widget tips receive relayed input, so the card tip has to be ended here directly.
      destroyCardTip(view);
      break;
    default:
      return;
  }
  // A tip's procedure may destroy another: relay to a copy.
  std::vector<HWND> tips;
  for (auto& [id, tip] : g_widgetTips) tips.push_back(tip);
  for (HWND tip : tips) {
    // An earlier relay in this loop may have destroyed this tip, which the copied list still
    // holds.
    if (IsWindow(tip)) relay(tip, view, message, keys, at);
  }
}

void closeViewTooltips(HWND view) {
  {
    std::lock_guard<std::mutex> hold(g_queueLock);
    // Emptied first, so a tooltip message still waiting for the window finds no request that would
    // create a new tip.
    g_queue.clear();
  }
  destroyCardTip(view);
  for (auto& [id, tip] : g_widgetTips) DestroyWindow(tip);
  g_widgetTips.clear();
}

HWND cardTooltipWindow() { return g_cardTipWindow.load(); }

std::vector<HWND> widgetTooltipWindows() {
  std::vector<HWND> tips;
  for (auto& [id, tip] : g_widgetTips) tips.push_back(tip);
  return tips;
}
