// The main frame's status bar: what the current search is doing (with a
// spinner while it runs), how many documents it found and whose they are,
// and the query text. It hears the stream mediator's status event.
#pragma once

#include "platform/ui/atlwin.h"
#include "viewer/search/events.h"

#include <string>

class CStatusBar : public CWindowImpl<CStatusBar>, public CMediatorEventReceiver {
 public:
  DECLARE_WND_CLASS("BrevimarkLumoraStatusBar")

  // The icons part 0 shows beside its text.
  enum Icon { kNoIcon = 0, kStreamIcon = 253, kPersonIcon = 328, kCompanyIcon = 330, kFeedsIcon = 342 };
  static constexpr int kAnimationId = 234;

  CStatusBar();
  explicit CStatusBar(COLORREF background);
  ~CStatusBar() override;

  HWND create(HWND parent);
  void onStatus(int code, std::string message, CSearchStatusInfo& status) override;

  // Part 0's icon and the picture loaded for each (null when its file is
  // missing: the bar then shows the text alone).
  Icon getIcon() const { return icon_; }
  HICON iconHandle(Icon icon) const;
  HWND getAnimation() const { return animation_; }

  // The part edges for a parent client width.
  static void partEdges(int width, int edges[3]);

  BEGIN_MSG_MAP(CStatusBar)
  MESSAGE_HANDLER(WM_CREATE, OnCreate)
  MESSAGE_HANDLER(WM_DESTROY, OnDestroy)
  MESSAGE_HANDLER(WM_SIZE, OnSize)
  END_MSG_MAP()

 private:
  LRESULT OnCreate(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnDestroy(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnSize(UINT, WPARAM, LPARAM, BOOL&);
  void layout();
  void placeAnimation();
  void setPartText(int part, const std::string& text);
  void setPartTextAndIcon(int part, const std::string& text, Icon icon);
  void loadIcons();

  HWND parent_ = nullptr;
  HWND animation_ = nullptr;
  bool layoutReady_ = false;
  bool hasBackground_ = false;
  COLORREF background_ = 0;
  Icon icon_ = kNoIcon;
  HICON stream_ = nullptr, person_ = nullptr, company_ = nullptr, feeds_ = nullptr;
  // Counts the statuses begun, so that one begun later wins over one whose
  // display it interrupted.
  unsigned long statuses_ = 0;
};
