/*
 * Places two child windows around a bar from one stored position. New panes, a new position and a
 * resize all end in layout(); a drag is a button press on the bar, moves that set the position,
 * then the release.
 */
#include "platform/ui/splitter.h"

#include <algorithm>

void CSplitterWindow::SetSplitterPanes(HWND left, HWND right) {
  left_ = left;
  right_ = right;
  layout();
}

void CSplitterWindow::SetSplitterPos(int x) {
  position_ = std::max(0, x);
  layout();
}

void CSplitterWindow::layout() {
  // A position set before the window exists stays in position_ for a later layout.
  if (!m_hWnd) return;
  RECT c;
  GetClientRect(&c);
  const int width = c.right - c.left, height = c.bottom - c.top;
  // The clamp leaves position_ alone, so a squeezed pane regrows with the window: position 300 in
  // a client 200 wide gives 196.
  const int left = std::clamp(position_, 0, std::max(0, width - kBarWidth));
  if (left_) ::MoveWindow(left_, 0, 0, left, height, TRUE);
  if (right_) ::MoveWindow(right_, left + kBarWidth, 0, std::max(0, width - left - kBarWidth), height, TRUE);
}

LRESULT CSplitterWindow::OnSize(UINT, WPARAM, LPARAM, BOOL&) {
  layout();
  return 0;
}

LRESULT CSplitterWindow::OnButtonDown(UINT, WPARAM, LPARAM lParam, BOOL&) {
  const int x = GET_X_LPARAM(lParam);
  if (x >= position_ && x < position_ + kBarWidth) {
    dragging_ = true;
    ::SetCapture(m_hWnd);
  }
  return 0;
}

LRESULT CSplitterWindow::OnMouseMove(UINT, WPARAM, LPARAM lParam, BOOL&) {
  if (dragging_) SetSplitterPos(GET_X_LPARAM(lParam));
  return 0;
}

LRESULT CSplitterWindow::OnButtonUp(UINT, WPARAM, LPARAM, BOOL&) {
  if (dragging_) {
    dragging_ = false;
    ::ReleaseCapture();
  }
  return 0;
}

LRESULT CSplitterWindow::OnForward(UINT message, WPARAM wParam, LPARAM lParam, BOOL&) {
  HWND parent = ::GetParent(m_hWnd);
  return parent ? ::SendMessageW(parent, message, wParam, lParam) : 0;
}
