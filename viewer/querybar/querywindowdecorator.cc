/*
 * Reduces the mouse, drop and focus inputs to one state number, and turns such a number into a
 * frame or fill colour. Callers fetch the number from getState and pass it back in.
 */
#include "viewer/querybar/querywindowdecorator.h"

COLORREF CQueryWindowDecorator::blend(COLORREF c, float factor) {
  // The product is cut to a whole byte, not rounded: 255 at 0.75 is 191.25 and becomes 191.
  auto part = [&](uint8_t v) { return BYTE(float(v) * factor); };
  return RGB(part(GetRValue(c)), part(GetGValue(c)), part(GetBValue(c)));
}

void CQueryWindowDecorator::subclass(HWND box, HWND edit, HWND combo) {
  box_ = box;
  edit_ = edit;
  combo_ = combo;
  frameColor_ = GetSysColor(COLOR_HIGHLIGHT);
  setColors(GetSysColor(COLOR_WINDOW), 0.75f, 0.6f);
}

void CQueryWindowDecorator::setColors(COLORREF c, float hot, float dropped) {
  hotBackColor_ = hot < 1.0f ? blend(c, hot) : c;
  droppedBackColor_ = blend(c, dropped);
}

int CQueryWindowDecorator::getState() const {
  // Dropped wins over hot and hot over focus.
  if (dropped_) return 3;
  if (editHot_ || comboHot_) return 2;
  const HWND focus = GetFocus();
  if (focus && (focus == edit_ || focus == combo_ || focus == box_)) return 1;
  return 0;
}

COLORREF CQueryWindowDecorator::getFrameColor(int state) const {
  if (state == 2 || state == 3) return frameColor_;
  if (state == 1) return blend(GetSysColor(COLOR_BTNFACE), 0.8f);
  return GetSysColor(COLOR_BTNFACE);
}

COLORREF CQueryWindowDecorator::getBackColor(int state) const {
  if (state == 2) return hotBackColor_;
  if (state == 3) return droppedBackColor_;
  return GetSysColor(COLOR_BTNFACE);
}
