// The non-client area of windows: hit tests, non-client mouse messages,
// moving and sizing by the frame, and the client insets.
#include "platform/ui/nonclient.h"

#include "platform/ui/gdi_internal.h"

#include <gtk/gtk.h>

#include <algorithm>

using namespace ui_detail;

namespace {

// The one move or size the user is doing (one pointer): main thread and
// the window's thread, under its mutex.
struct Drag {
  std::mutex m;
  HWND hwnd = nullptr;
  LRESULT hit = 0;
  POINT start;
  RECT startRect;
};
Drag& drag() {
  static auto* d = new Drag;
  return *d;
}

WPARAM sizingEdge(LRESULT hit) {
  switch (hit) {
    case HTLEFT: return WMSZ_LEFT;
    case HTRIGHT: return WMSZ_RIGHT;
    case HTTOP: return WMSZ_TOP;
    case HTTOPLEFT: return WMSZ_TOPLEFT;
    case HTTOPRIGHT: return WMSZ_TOPRIGHT;
    case HTBOTTOM: return WMSZ_BOTTOM;
    case HTBOTTOMLEFT: return WMSZ_BOTTOMLEFT;
    case HTBOTTOMRIGHT: return WMSZ_BOTTOMRIGHT;
    default: return 0;
  }
}

void follow(HWND hwnd, LRESULT hit, POINT start, RECT r, int x, int y) {
  const int dx = x - start.x, dy = y - start.y;
  if (hit == HTCAPTION) {
    OffsetRect(&r, dx, dy);
    SendMessageW(hwnd, WM_MOVING, 0, LPARAM(&r));
    SetWindowPos(hwnd, nullptr, r.left, r.top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    return;
  }
  if (hit == HTLEFT || hit == HTTOPLEFT || hit == HTBOTTOMLEFT) r.left = std::min<LONG>(r.left + dx, r.right - 1);
  if (hit == HTRIGHT || hit == HTTOPRIGHT || hit == HTBOTTOMRIGHT) r.right = std::max<LONG>(r.right + dx, r.left + 1);
  if (hit == HTTOP || hit == HTTOPLEFT || hit == HTTOPRIGHT) r.top = std::min<LONG>(r.top + dy, r.bottom - 1);
  if (hit == HTBOTTOM || hit == HTBOTTOMLEFT || hit == HTBOTTOMRIGHT) r.bottom = std::max<LONG>(r.bottom + dy, r.top + 1);
  SendMessageW(hwnd, WM_SIZING, sizingEdge(hit), LPARAM(&r));
  SetWindowPos(hwnd, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top, SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace

namespace ui_detail {

// The GTK mouse events of a window, before they become client messages.
// True when they were taken here (a drag, or the non-client area); for the
// client area the event's point is made relative to the client origin.
bool nonClientMouse(HWND hwnd, GdkEvent* e) {
  double xr = 0, yr = 0;
  gdk_event_get_root_coords(e, &xr, &yr);
  // The point as this layer places windows (GetWindowRect, ClientToScreen):
  // a window manager's frame puts a top-level's pixels below and right of
  // the origin its rectangle has.
  {
    auto w = find(hwnd);
    GdkWindow* gw = w && w->area ? gtk_widget_get_window(w->area) : nullptr;
    RECT r;
    if (gw && GetWindowRect(hwnd, &r)) {
      int ox = 0, oy = 0;
      gdk_window_get_origin(gw, &ox, &oy);
      xr += r.left - ox;
      yr += r.top - oy;
    }
  }
  Drag& d = drag();
  {
    std::unique_lock hold(d.m);
    if (d.hwnd == hwnd) {
      const LRESULT hit = d.hit;
      const POINT start = d.start;
      const RECT r = d.startRect;
      if (e->type == GDK_BUTTON_RELEASE) {
        d.hwnd = nullptr;
        hold.unlock();
        follow(hwnd, hit, start, r, int(xr), int(yr));
        SendMessageW(hwnd, WM_EXITSIZEMOVE, 0, 0);
      } else if (e->type == GDK_MOTION_NOTIFY) {
        hold.unlock();
        follow(hwnd, hit, start, r, int(xr), int(yr));
      }
      return true;
    }
  }
  if (e->type == GDK_2BUTTON_PRESS || e->type == GDK_3BUTTON_PRESS) return false;
  const LPARAM screen = MAKELPARAM(int(xr), int(yr));
  const LRESULT hit = SendMessageW(hwnd, WM_NCHITTEST, 0, screen);
  if (hit == HTCLIENT) {
    auto w = find(hwnd);
    if (!w) return true;
    RECT inset;
    {
      std::lock_guard hold(lock());
      inset = w->clientInset;
    }
    if (e->type == GDK_MOTION_NOTIFY) {
      e->motion.x -= inset.left;
      e->motion.y -= inset.top;
    } else {
      e->button.x -= inset.left;
      e->button.y -= inset.top;
    }
    return false;
  }
  UINT message = 0;
  if (e->type == GDK_MOTION_NOTIFY) {
    message = WM_NCMOUSEMOVE;
  } else {
    const bool down = e->type == GDK_BUTTON_PRESS;
    switch (e->button.button) {
      case 1: message = down ? WM_NCLBUTTONDOWN : WM_NCLBUTTONUP; break;
      case 2: message = down ? WM_NCMBUTTONDOWN : WM_NCMBUTTONUP; break;
      case 3: message = down ? WM_NCRBUTTONDOWN : WM_NCRBUTTONUP; break;
      default: return true;
    }
  }
  SendMessageW(hwnd, message, WPARAM(hit), screen);
  return true;
}

// WM_NCCALCSIZE: the client rectangle within the window, and the children
// moved with it.
void recalcClientInset(HWND hwnd) {
  auto w = find(hwnd);
  if (!w || w->messageOnly) return;
  RECT r;
  {
    std::lock_guard hold(lock());
    r = w->rect;
  }
  RECT c = r;
  SendMessageW(hwnd, WM_NCCALCSIZE, FALSE, LPARAM(&c));
  const RECT inset{std::max<LONG>(0, c.left - r.left), std::max<LONG>(0, c.top - r.top),
                   std::max<LONG>(0, r.right - c.right), std::max<LONG>(0, r.bottom - c.bottom)};
  std::vector<HWND> children;
  {
    std::lock_guard hold(lock());
    const RECT& old = w->clientInset;
    if (old.left == inset.left && old.top == inset.top && old.right == inset.right && old.bottom == inset.bottom)
      return;
    w->clientInset = inset;
    children = w->children;
  }
  const bool ownFrame = inset.left || inset.top || inset.right || inset.bottom;
  runOnMain([&] {
    if (!w->area) return;
    // A top-level that draws its own non-client area (a skinned frame)
    // has no frame of the window manager's as well.
    if (w->top && ownFrame) gtk_window_set_decorated(GTK_WINDOW(w->top), FALSE);
    for (HWND child : children) {
      auto cw = find(child);
      if (!cw || !cw->area) continue;
      RECT cr;
      {
        std::lock_guard hold(lock());
        cr = cw->rect;
      }
      gtk_layout_move(GTK_LAYOUT(w->area), cw->area, cr.left + inset.left, cr.top + inset.top);
    }
  });
  RedrawWindow(hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_FRAME | RDW_ERASE);
}

// Where a child's (0, 0) lies in its parent's GTK area.
POINT childOrigin(HWND parent) {
  auto p = find(parent);
  if (!p) return POINT{};
  std::lock_guard hold(lock());
  return POINT{p->clientInset.left, p->clientInset.top};
}

bool defNonClient(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  switch (message) {
    case WM_NCHITTEST: {
      const POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
      RECT window, client;
      GetWindowRect(hwnd, &window);
      GetClientRect(hwnd, &client);
      POINT origin{0, 0};
      ClientToScreen(hwnd, &origin);
      OffsetRect(&client, origin.x, origin.y);
      *result = PtInRect(&client, p) ? HTCLIENT : PtInRect(&window, p) ? HTBORDER : HTNOWHERE;
      return true;
    }
    case WM_NCCALCSIZE:
      *result = 0;
      return true;
    case WM_NCLBUTTONDOWN: {
      *result = 0;
      const LRESULT hit = LRESULT(wParam);
      if (hit != HTCAPTION && !sizingEdge(hit)) return true;
      auto w = find(hwnd);
      if (!w || w->child) return true;
      RECT r;
      GetWindowRect(hwnd, &r);
      {
        Drag& d = drag();
        std::lock_guard hold(d.m);
        d.hwnd = hwnd;
        d.hit = hit;
        d.start = POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        d.startRect = r;
      }
      SendMessageW(hwnd, WM_ENTERSIZEMOVE, 0, 0);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace ui_detail
