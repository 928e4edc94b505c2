// The root of the view's widget tree: the view of the current mode, the
// search status bar at the right edge and the bar of three mode buttons at
// the bottom left. Each input runs the tree's handlers with a fresh dirty
// region and then redraws and puts on the display just what they marked.
#pragma once

#include "visualview/host/eventloop.h"
#include "visualview/toolkit/buttons.h"
#include "visualview/toolkit/container.h"

#include <vector>

class CModeView;
class CSearchStatusBar;

class CMainFrame : public CContainer, public CButtonListener, public CRootFrame {
 public:
  static constexpr const char* kModePath = "view/viewer[@name='x']/view";
  static constexpr int kModeBarWidth = 136;
  static constexpr int kModeBarHeight = 44;

  explicit CMainFrame(SDL_Surface* screen);
  ~CMainFrame() override;

  void setSize(int width, int height) override;
  void clicked(CMouseEvent* event, CDirtyRegion* region, CButton* button) override;
  void held(CMouseEvent* event, CDirtyRegion* region, CButton* button) override;

  void handleKey(int code) override;
  void handleMouseDown(const CMouseEvent& event) override;
  void handleClick(const CMouseEvent& event) override;
  void handleDoubleClick(const CMouseEvent& event) override;
  void handleMouseHold(const CMouseEvent& event) override;
  void handleMouseUp(const CMouseEvent& event) override;
  void handleMouseMove(int x, int y) override;
  void handleDrag(int x, int y) override;
  void handleDragEnd() override;
  void handleTick(int* tick) override;
  void handleUserEvent(CUserEvent* event) override;
  void handleHiddenKeySequence(int value) override;
  void setScreen(SDL_Surface* screen) override { screen_ = screen; }
  void redrawAll() override;

  CModeView* currentView() const { return currentView_; }
  CSearchStatusBar* statusBar() const { return statusBar_; }
  CContainer* modeBar() const { return modeBar_; }
  const std::vector<CImageButton*>& modeButtons() const { return modeButtons_; }
  // What the last entry point put on the display (tests).
  int lastUpdateCount() const { return lastUpdateCount_; }

 private:
  enum Update { kSingle, kList };
  // Redraws what the region holds and updates the display.
  void finish(CDirtyRegion& region, Update update);

  SDL_Surface* screen_;
  CSearchStatusBar* statusBar_ = nullptr;
  CModeView* currentView_ = nullptr;
  CContainer* modeBar_ = nullptr;
  std::vector<CImageButton*> modeButtons_;
  int lastUpdateCount_ = 0;
};
