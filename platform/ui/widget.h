// The GTK surface of a window, for layers that place a GTK widget of their
// own inside a window of this layer (the browser control puts its web view
// there).
#pragma once

#include "platform/ui/window.h"

typedef struct _GtkWidget GtkWidget;

// The window's own surface (a GtkLayout sized to the window), or null for a
// window without a GTK part. Main thread only; the surface lives until the
// window is destroyed.
GtkWidget* GetWindowSurfaceWidget(HWND hwnd);
