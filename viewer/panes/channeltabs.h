// The channel bar's vertical tab strip when the viewer runs without a skin:
// one owner-drawn tab per channel, its label running downwards; a press on
// a tab asks the owner (WM_USER+100, lParam the tab's command) to select it.
#pragma once

#include "platform/ui/atlwin.h"
#include "platform/ui/commctrl.h"

#include <string>
#include <vector>

struct TabItem {
  std::string label;
  int image = -1;
  bool enabled = true;
  int command = 0;
  RECT rect{};
};

class CChannelTabs : public CWindowImpl<CChannelTabs> {
 public:
  DECLARE_WND_CLASS_EX("QORCChannelTabs", CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS, COLOR_WINDOW)
  static constexpr UINT kSelect = WM_USER + 100;

  HWND create(HWND owner, const RECT& rect);
  void addTab(const TabItem& tab) { tabs_.push_back(tab); }
  // Lays the strip out again and repaints it, so a tab switched at run
  // time shows at once.
  void setTabEnabled(int index, bool enabled);
  // The strip owns the list from now on.
  void setImageList(HIMAGELIST list) { images_ = list; }

  // For tests and the bar.
  const std::vector<TabItem>& tabs() { return tabs_; }
  void layoutTabs();
  int hitTest(POINT p) const;
  int hotTab() const { return tracking_ ? hot_ : -1; }
  COLORREF fill(bool hot) const { return hot ? hotFill_ : normalFill_; }

  BEGIN_MSG_MAP(CChannelTabs)
  MESSAGE_HANDLER(WM_CREATE, OnCreate)
  MESSAGE_HANDLER(WM_DESTROY, OnDestroy)
  MESSAGE_HANDLER(WM_SIZE, OnSize)
  MESSAGE_HANDLER(WM_MOUSEMOVE, OnMouseMove)
  MESSAGE_HANDLER(WM_MOUSELEAVE, OnMouseLeave)
  MESSAGE_HANDLER(WM_LBUTTONDOWN, OnLButtonDown)
  MESSAGE_HANDLER(WM_PAINT, OnPaint)
  MESSAGE_HANDLER(WM_ERASEBKGND, OnEraseBackground)
  END_MSG_MAP()

 private:
  LRESULT OnCreate(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnDestroy(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnSize(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnMouseMove(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnMouseLeave(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnLButtonDown(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnPaint(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnEraseBackground(UINT, WPARAM, LPARAM, BOOL&);
  void invalidateTabs(int a, int b);

  HWND owner_ = nullptr;
  HIMAGELIST images_ = nullptr;
  std::vector<TabItem> tabs_;
  bool layoutValid_ = false;
  bool tracking_ = false;
  int hot_ = -1;
  HFONT font_ = nullptr;
  int textOffset_ = 14;
  COLORREF background_ = 0, normalFill_ = 0, hotFill_ = 0, text_ = 0, normalBorder_ = 0, hotBorder_ = 0;
};
