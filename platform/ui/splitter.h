// CSplitterWindow: a vertical splitter, two child panes side by side with
// a bar between them that the user drags. The panes are windows created
// as children of the splitter; the splitter keeps them sized to its client
// area on every WM_SIZE. Disabling the splitter disables its panes with it
// (they are its children). The panes' notifications and commands go on
// to the splitter's parent.
#pragma once

#include "platform/ui/atlwin.h"

class CSplitterWindow : public CWindowImpl<CSplitterWindow> {
 public:
  DECLARE_WND_CLASS("LumoraSplitter")

  static constexpr int kBarWidth = 4;

  void SetSplitterPanes(HWND left, HWND right);
  // The left pane's width; kept within the client area.
  void SetSplitterPos(int x);
  int GetSplitterPos() const { return position_; }
  HWND leftPane() const { return left_; }
  HWND rightPane() const { return right_; }

  BEGIN_MSG_MAP(CSplitterWindow)
    MESSAGE_HANDLER(WM_SIZE, OnSize)
    MESSAGE_HANDLER(WM_LBUTTONDOWN, OnButtonDown)
    MESSAGE_HANDLER(WM_MOUSEMOVE, OnMouseMove)
    MESSAGE_HANDLER(WM_LBUTTONUP, OnButtonUp)
    MESSAGE_HANDLER(WM_NOTIFY, OnForward)
    MESSAGE_HANDLER(WM_COMMAND, OnForward)
  END_MSG_MAP()

 private:
  LRESULT OnSize(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnButtonDown(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnMouseMove(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnButtonUp(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnForward(UINT message, WPARAM wParam, LPARAM lParam, BOOL&);
  void layout();

  HWND left_ = nullptr, right_ = nullptr;
  int position_ = 0;
  bool dragging_ = false;
};
