// The search status bar: a panel at the frame's right edge of which only
// the tab shows until a search starts. Then it slides out, its box drops
// from under the title strip listing the catalogs searched and each
// server's progress, and three seconds after the search has ended the box
// rises and the panel slides back. The tab opens and closes it by hand.
#pragma once

#include "visualview/toolkit/animation.h"
#include "visualview/toolkit/buttons.h"
#include "visualview/toolkit/container.h"

class CDocumentStream;
class CImageWidget;
class CStatusEntryArray;
class CTextLabel;

class CSearchStatusBar : public CContainer, public CButtonListener {
 public:
  enum State { kClosed = 0, kOpen = 1, kSlidingIn = 2, kSlidingOut = 3, kRising = 4, kDropping = 5 };

  static constexpr int kSlideMs = 200;
  static constexpr int kBoxMoveMs = 150;
  static constexpr int kCloseDelayMs = 3000;

  CSearchStatusBar(int x, int y, int zOrder);
  ~CSearchStatusBar() override;

  void setSize(int width, int height) override;
  void onUserEvent(CUserEvent* event, CDirtyRegion* region) override;
  CAnimation* nextAnimation() override;
  void clicked(CMouseEvent* event, CDirtyRegion* region, CButton* button) override;
  void held(CMouseEvent* event, CDirtyRegion* region, CButton* button) override;

  // Docks the panel at the right edge of a parent of that size.
  void dockRight(int parentWidth, int parentHeight);
  virtual void resetBox();
  // Rebuilds the lines of a fresh box; a failure leaves the titles only.
  virtual void showStatus(const CStatusEntryArray* statusList, CDocumentStream* stream);

  State state() const { return state_; }
  CContainer* statusBox() const { return statusBox_; }
  CButton* tabButton() const;
  int closedX() const { return closedX_; }
  int openX() const { return openX_; }
  int barHeight() const { return barHeight_; }
  bool timerPending() const { return static_cast<bool>(timer_); }

 private:
  void empty();
  void slideOut();
  void raiseBox();
  CTextLabel* addLabel(int x, int y, int zOrder, const std::string& text, bool title);
  void addIcon(const char* path, int x, int y);

  CImageWidget* barImage_ = nullptr;
  CImageButton* tabButton_ = nullptr;
  CContainer* statusBox_ = nullptr;
  CWidgetTimer::Handle timer_;
  CTextLabel* catalogsLabel_ = nullptr;
  State state_ = kClosed;
  int closedX_ = 0;
  int closedY_ = 0;
  int openX_ = 0;
  int openY_ = 0;
  int iconX_ = 140;
  int statusX_ = 160;
  int sizeX_ = 330;
  int tabWidth_ = 0;
  int barWidth_ = 0;
  int barHeight_ = 0;
  int catalogsX_ = 32;
  int catalogsY_ = 5;
};
