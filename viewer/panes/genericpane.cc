/*
 * Hosts one channel pane at a time in a frame that is either skinned or a plain tool window.
 * setPane() swaps the pane and its title, paneRect() computes the room inside border and caption,
 * and OnSize() stretches the child windows to it. Close requests go to the owning bar.
 */
#include "viewer/panes/genericpane.h"

#include "platform/ui/wingdi.h"

#include <algorithm>

void fillClipBox(HDC dc, COLORREF colour) {
  RECT box;
  if (GetClipBox(dc, &box) == 0) return;
  HBRUSH brush = CreateSolidBrush(colour);
  FillRect(dc, &box, brush);
  DeleteObject(brush);
}

CGenericPane::CGenericPane(CChannelBar* owner, Kivels::CKivel* skin)
    : Kivels::CKivelWindow<CGenericPane>("viewer", "channel-pane", skin), owner_(owner), skin_(skin) {}

HWND CGenericPane::create(HWND parent) {
  parent_ = parent;
  // A skin draws its own caption, so only the plain window asks for a system one.
  if (skin_)
    return Create(parent, RECT{}, "Brevimark Lumora Generic Pane",
                  WS_CHILD | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_BORDER);
  return Create(parent, RECT{}, "Brevimark Lumora Generic Pane",
                WS_CHILD | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_CAPTION | WS_SYSMENU, WS_EX_TOOLWINDOW);
}

// The old pane is hidden before the new one shows. Null just hides it and leaves the title.
void CGenericPane::setPane(CChannelPane* pane) {
  if (pane_) pane_->hide();
  pane_ = pane;
  if (!pane) return;
  const std::string title = pane->getTitle();
  if (Kivels::CKivelComponent* skin = getWindowSkin()) {
    if (auto* caption = dynamic_cast<Kivels::CKivelTextStyle*>(skin->findElement("channel-caption"))) {
      caption->setText(title);
      ::InvalidateRect(m_hWnd, nullptr, TRUE);
    }
  } else {
    SetWindowText(title.c_str());
  }
  pane->show();
  pane->setFocus();
}

// With 1-pixel borders and a 20-pixel skin caption, a 200 by 300 client gives left 3, top 21,
// right 197, bottom 297.
RECT CGenericPane::paneRect() const {
  RECT r;
  ::GetClientRect(m_hWnd, &r);
  const int bw = GetSystemMetrics(SM_CXBORDER), bh = GetSystemMetrics(SM_CYBORDER);
  r.top += bh;
  if (Kivels::CKivelComponent* skin = getWindowSkin())
    if (Kivels::CKivelElement* caption = skin->findElement("channel-caption")) {
      const RECT c = caption->getRect();
      r.top += c.bottom - c.top;
    }
  r.bottom -= 2 + bh;
  r.left += bw + 2;
  r.right -= 2 + bw;
  return r;
}

LRESULT CGenericPane::OnSize(UINT, WPARAM, LPARAM, BOOL& handled) {
  handled = FALSE;
  RECT client;
  GetClientRect(&client);
  if (client.right <= client.left || client.bottom <= client.top) return 0;
  const RECT r = paneRect();
  for (HWND child = ::GetWindow(m_hWnd, GW_CHILD); child; child = ::GetWindow(child, GW_HWNDNEXT))
    ::SetWindowPos(child, nullptr, r.left, r.top, std::max<LONG>(0, r.right - r.left),
                   std::max<LONG>(0, r.bottom - r.top), SWP_NOZORDER | SWP_NOACTIVATE);
  return 0;
}

LRESULT CGenericPane::OnPaint(UINT message, WPARAM wParam, LPARAM, BOOL& handled) {
  if (getWindowSkin()) {
    handled = FALSE;
    return 0;
  }
  // WM_PRINTCLIENT brings its device context in wParam and must not go through BeginPaint().
  if (message == WM_PRINTCLIENT) {
    fillClipBox(reinterpret_cast<HDC>(wParam), GetSysColor(COLOR_BTNFACE));
    return 0;
  }
  PAINTSTRUCT ps;
  HDC dc = ::BeginPaint(m_hWnd, &ps);
  fillClipBox(dc, GetSysColor(COLOR_BTNFACE));
  ::EndPaint(m_hWnd, &ps);
  return 0;
}

// Counts as handled, so default processing does not destroy the window, which would delete this
// object.
LRESULT CGenericPane::OnClose(UINT, WPARAM, LPARAM, BOOL&) {
  if (owner_) owner_->hidePane();
  return 0;
}

LRESULT CGenericPane::OnCloseCommand(WORD, WORD, HWND, BOOL&) {
  if (owner_) owner_->hidePane();
  return 0;
}
