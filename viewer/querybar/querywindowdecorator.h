// The query box's colours in the query bar: the frame and the drop button
// follow the box's state (0 idle, 1 focused, 2 under the mouse, 3 dropped
// down). The decorator keeps the state's inputs and answers the colours.
#pragma once

#include "platform/ui/window.h"

class CQueryWindowDecorator {
 public:
  // Takes the box (its edit and combo controls are the box's); the frame
  // colour becomes the highlight colour and the fills follow the window
  // colour at 0.75 and 0.6.
  void subclass(HWND box, HWND edit, HWND combo);
  void setFrameColor(COLORREF colour) { frameColor_ = colour; }
  // The hot fill is c darkened to `hot` (c itself from 1.0 on), the
  // dropped fill c darkened to `dropped`.
  void setColors(COLORREF c, float hot, float dropped);
  int getState() const;
  COLORREF getFrameColor(int state) const;
  COLORREF getBackColor(int state) const;

  void setEditHot(bool hot) { editHot_ = hot; }
  void setComboHot(bool hot) { comboHot_ = hot; }
  void setDropped(bool dropped) { dropped_ = dropped; }
  HWND getBox() const { return box_; }
  COLORREF getHotBackColor() const { return hotBackColor_; }
  COLORREF getDroppedBackColor() const { return droppedBackColor_; }

  // c darkened towards black by the factor.
  static COLORREF blend(COLORREF c, float factor);

 private:
  HWND box_ = nullptr, edit_ = nullptr, combo_ = nullptr;
  bool editHot_ = false, comboHot_ = false, dropped_ = false;
  COLORREF hotBackColor_ = 0, droppedBackColor_ = 0, frameColor_ = 0;
};
