// The GTK surface of a window, for layers that place a GTK widget of their
// own inside a window of this layer (the browser control puts its web view
// there).
#pragma once

#include "platform/ui/window.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GdkEventKey GdkEventKey;
typedef union _GdkEvent GdkEvent;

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

// A window whose pixels another library draws by the X window id (a video
// surface): the window's surface gets an X window of its own, which GTK no
// longer paints and the X server no longer clears. Its X window id, or 0
// for a window without a GTK part. Any thread (carried to the main thread).
unsigned long GetWindowNativeId(HWND hwnd);

// Every GTK event of the window's surface goes first to `handler`, on the
// main thread; an event it answers true for goes no further (the window's
// procedure never sees it). Null removes it. Any thread.
using WindowEventHandler = std::function<bool(const GdkEvent* event)>;
BOOL SetWindowEventHandler(HWND hwnd, WindowEventHandler handler);
