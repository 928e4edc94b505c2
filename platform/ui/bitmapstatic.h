// Picture statics: a "Static" control of style SS_BITMAP shows the bitmap
// that STM_SETIMAGE gives it at its top left and takes that bitmap's size.
// The control never deletes the bitmap (the caller owns it and deletes it
// after the control is gone or holds another); without one it paints
// nothing and stays an ordinary window.
#pragma once

#include "platform/ui/dialog.h"
#include "platform/ui/wingdi.h"

constexpr DWORD SS_BITMAP = 0x000E;
constexpr UINT STM_SETIMAGE = 0x0172;
constexpr UINT STM_GETIMAGE = 0x0173;

namespace ui_detail {

// Whether a "Static" window is a picture static (its style, read now).
bool isBitmapStatic(HWND hwnd);
LRESULT bitmapStaticProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace ui_detail
