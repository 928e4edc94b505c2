// Icons: pictures with transparency loaded from files (.ico, .png), drawn
// into device contexts, and shown by the status bar in a part.
#pragma once

#include "platform/ui/wingdi.h"

// LoadImageW's type for icons: with LR_LOADFROMFILE it loads the file at
// cx x cy pixels (0 x 0: the picture's own size, or the system's icon size
// with LR_DEFAULTSIZE); without it, the module resource `name` (below).
constexpr UINT IMAGE_ICON = 1;
constexpr UINT LR_DEFAULTSIZE = 0x40;

struct _IMAGELIST;
using HIMAGELIST = _IMAGELIST*;

// An icon among a module's resources (lumora_resources): a number
// (MAKEINTRESOURCE) names the resource "<number>.ico", or "<number>.png"
// when there is none; a text names the resource itself, without case.
// `instance` is any address inside the module, null for the program.
// Loaded at the system's icon size (SM_CXICON); null with
// ERROR_RESOURCE_NAME_NOT_FOUND (1814) when the module has no such icon.
HICON LoadIconW(HINSTANCE instance, const char* name);
inline HICON LoadIcon(HINSTANCE instance, const char* name) { return LoadIconW(instance, name); }

// The icon scaled to the list's image size, in place of image `index`, or
// appended for -1; the image's index, -1 when the list, index or icon is
// not one. Pixels at least half opaque are the image, the others are
// transparent in a masked list and the list's background colour (black
// without one) in another.
int ImageList_ReplaceIcon(HIMAGELIST list, int index, HICON icon);
inline int ImageList_AddIcon(HIMAGELIST list, HICON icon) { return ImageList_ReplaceIcon(list, -1, icon); }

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

typedef struct _GdkPixbuf GdkPixbuf;
typedef struct _cairo_surface cairo_surface_t;

namespace ui_detail {
// An icon from a file (gdk-pixbuf reads the format), or null.
HICON loadIconFile(const char* path, int cx, int cy);
// An icon among the module's resources (LoadIconW's names), or null.
HICON loadIconResource(HINSTANCE instance, const char* name, int cx, int cy);
// An icon of the picture's pixels; the picture stays the caller's.
HICON iconFromPixbuf(GdkPixbuf* pixbuf);
// The icon's pixels (a reference the caller releases), null for no icon.
cairo_surface_t* iconSurface(HICON icon);
}  // namespace ui_detail
