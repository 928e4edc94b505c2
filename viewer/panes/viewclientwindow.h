// The main frame's client area: it lays out its client panes along its
// edges and gives the rest to the result view's window; the visual view's
// host messages go on to the frame.
#pragma once

#include "platform/ui/atlwin.h"

#include <vector>

// A pane of the client window along its left edge: given the rectangle
// still free, the pane's own; the panes after it get what is right of it.
class CViewClientPane {
 public:
  virtual RECT layout(const RECT& available) = 0;
  virtual HWND getPaneWindow() = 0;

 protected:
  ~CViewClientPane() = default;
};

class CViewClientWindow : public CWindowImpl<CViewClientWindow> {
 public:
  DECLARE_WND_CLASS("BrevimarkLumoraViewerClient")

  CViewClientWindow() = default;
  explicit CViewClientWindow(COLORREF background) : background_(background) {}

  HWND create(HWND parent);
  void addPane(CViewClientPane* pane);
  void setViewWindow(HWND view);
  HWND getViewWindow() const { return viewWindow_; }
  COLORREF getBackground() const { return background_; }

  // Made with new: the object goes with its window.
  void OnFinalMessage(HWND) override { delete this; }

  BEGIN_MSG_MAP(CViewClientWindow)
  MESSAGE_HANDLER(WM_SIZE, OnSize)
  MESSAGE_HANDLER(WM_ERASEBKGND, OnEraseBackground)
  MESSAGE_HANDLER(10002, OnHostMessage)
  MESSAGE_HANDLER(10005, OnHostMessage)
  MESSAGE_HANDLER(10006, OnHostMessage)
  MESSAGE_HANDLER(10007, OnHostMessage)
  MESSAGE_HANDLER(10102, OnHostMessage)
  MESSAGE_HANDLER(10104, OnHostMessage)
  MESSAGE_HANDLER(WM_USER + 1001, OnClosePanes)
  END_MSG_MAP()

  // Places the panes and the view in the client rectangle.
  void layout();

 private:
  LRESULT OnSize(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnEraseBackground(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnHostMessage(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnClosePanes(UINT, WPARAM, LPARAM, BOOL&);

  COLORREF background_ = RGB(255, 255, 255);
  HWND owner_ = nullptr;
  HWND viewWindow_ = nullptr;
  std::vector<CViewClientPane*> panes_;
};
