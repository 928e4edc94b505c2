// The GTK surface of a window, for layers that place a GTK widget of their
// own inside a window of this layer (the browser control puts its web view
// there).
#pragma once

#include "platform/ui/window.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GdkEventKey GdkEventKey;

// The window's own surface (a GtkLayout sized to the window), or null for a
// window without a GTK part. Main thread only; the surface lives until the
// window is destroyed.
GtkWidget* GetWindowSurfaceWidget(HWND hwnd);

// A key pressed or released in such a widget passes the window's thread's
// message filter as the window's key message (WM_KEYDOWN, WM_KEYUP, or
// their WM_SYS forms with Alt), so that the window's program sees keys
// its accelerators and filters expect; TRUE when the filter took it (the
// widget should then not act on it). Called on the window's thread.
BOOL FilterWidgetKey(HWND hwnd, const GdkEventKey* e);
