// Icons: pictures with transparency loaded from files (.ico, .png), drawn
// into device contexts, and shown by the status bar in a part.
#pragma once

#include "platform/ui/wingdi.h"

// LoadImageW's type for icons: with LR_LOADFROMFILE it loads the file at
// cx x cy pixels (0 x 0: the picture's own size), else null.
constexpr UINT IMAGE_ICON = 1;

// DrawIconEx's flags.
constexpr UINT DI_MASK = 0x1;
constexpr UINT DI_IMAGE = 0x2;
constexpr UINT DI_NORMAL = 0x3;

BOOL DestroyIcon(HICON icon);
// Draws the icon over what is there at cx x cy (0: its own size); FALSE
// for a destroyed or unknown icon. `step` and `brush` are not used.
BOOL DrawIconEx(HDC hdc, int x, int y, HICON icon, int cx, int cy, UINT step, HBRUSH brush, UINT flags);

// The status bar's icon of a part (wParam: the part, SB_SIMPLEID for
// simple mode; lParam: the icon, null to clear). The bar does not own it:
// it draws it left of the part's text until it is replaced or cleared.
constexpr UINT SB_SETICON = WM_USER + 15;
constexpr UINT SB_GETICON = WM_USER + 20;

namespace ui_detail {
// An icon from a file (gdk-pixbuf reads the format), or null.
HICON loadIconFile(const char* path, int cx, int cy);
}  // namespace ui_detail
