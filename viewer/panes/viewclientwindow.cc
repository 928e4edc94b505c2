/*
 * Shares out the client rectangle: the panes take their strips from the left in the order they
 * were added, and the result view's window gets what remains. A size message or a new view window
 * runs the layout again. Host messages are posted on to the owner, and the close message to the
 * pane windows.
 */
#include "viewer/panes/viewclientwindow.h"

#include "platform/ui/wingdi.h"

#include <algorithm>

HWND CViewClientWindow::create(HWND parent) {
  owner_ = parent;
  return Create(parent, RECT{}, "Brevimark Lumora Viewer Client",
                WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN);
}

void CViewClientWindow::addPane(CViewClientPane* pane) {
  if (std::find(panes_.begin(), panes_.end(), pane) == panes_.end()) panes_.push_back(pane);
}

void CViewClientWindow::setViewWindow(HWND view) {
  viewWindow_ = view;
  if (m_hWnd) layout();
}

void CViewClientWindow::layout() {
  RECT r;
  GetClientRect(&r);
  constexpr UINT flags = SWP_NOZORDER | SWP_NOACTIVATE;
  for (CViewClientPane* pane : panes_) {
    const RECT own = pane->layout(r);
    ::SetWindowPos(pane->getPaneWindow(), nullptr, own.left, own.top, own.right - own.left,
                   own.bottom - own.top, flags);
    // The free area's left edge moves past the pane but not beyond the right edge: a pane 27 wide
    // leaves 27 to 800 of a width of 800, and nothing of a width of 20.
    r.left = std::min(r.right, std::max(r.left, own.right));
  }
  if (viewWindow_ && ::IsWindow(viewWindow_))
    ::SetWindowPos(viewWindow_, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top, flags);
}

LRESULT CViewClientWindow::OnSize(UINT, WPARAM, LPARAM, BOOL& handled) {
  layout();
  handled = FALSE;
  return 0;
}

LRESULT CViewClientWindow::OnEraseBackground(UINT, WPARAM wParam, LPARAM, BOOL&) {
  HDC dc = reinterpret_cast<HDC>(wParam);
  RECT r;
  GetClientRect(&r);
  HBRUSH brush = CreateSolidBrush(background_);
  FillRect(dc, &r, brush);
  DeleteObject(brush);
  // Nonzero tells Windows that the background is done.
  return 1;
}

LRESULT CViewClientWindow::OnHostMessage(UINT message, WPARAM wParam, LPARAM lParam, BOOL&) {
  ::PostMessageW(owner_, message, wParam, lParam);
  return 0;
}

LRESULT CViewClientWindow::OnClosePanes(UINT message, WPARAM wParam, LPARAM lParam, BOOL&) {
  for (CViewClientPane* pane : panes_) ::PostMessageW(pane->getPaneWindow(), message, wParam, lParam);
  return 0;
}
