#include "archiver/tests/checklist_pixels.h"

#include "platform/ui/widget.h"
#include "platform/ui/wingdi.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>

namespace archivertest {

ChecklistPixels::ChecklistPixels(HWND window) : display_(XOpenDisplay(nullptr)) {
  if (!display_) return;
  // Where the client area lies in the top level: the surface's place in
  // it and the client's in the surface (from the layer's one rectangle).
  // No screen positions: the layer's and the server's can differ for a
  // moment after a move. (Not the surface's X window id either: asking it
  // gives the surface a native window, and the picture then stayed as it
  // was.)
  RunOnMainThread([&] {
    GtkWidget* surface = GetWindowSurfaceWidget(window);
    GtkWidget* toplevel = surface ? gtk_widget_get_toplevel(surface) : nullptr;
    GdkWindow* top = toplevel ? gtk_widget_get_window(toplevel) : nullptr;
    if (!top || !GDK_IS_X11_WINDOW(top)) return;
    int x = 0, y = 0;
    if (!gtk_widget_translate_coordinates(surface, toplevel, 0, 0, &x, &y)) return;
    top_ = gdk_x11_window_get_xid(top);
    POINT client{0, 0};
    ClientToScreen(window, &client);
    RECT frame{};
    GetWindowRect(window, &frame);
    clientX_ = x + client.x - frame.left;
    clientY_ = y + client.y - frame.top;
  });
  if (!top_) return;
  XCompositeRedirectWindow(display_, top_, CompositeRedirectAutomatic);
  XSync(display_, False);
  // The new picture holds whatever the server's memory held (another
  // checklist's rows, even): fill it with a colour no checklist paints,
  // so that only what the window paints from now on reads as a row.
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display_, top_, &attributes)) {
    GC gc = XCreateGC(display_, top_, 0, nullptr);
    XSetForeground(display_, gc, 0xFF00FF);
    XFillRectangle(display_, top_, gc, 0, 0, unsigned(attributes.width), unsigned(attributes.height));
    XFreeGC(display_, gc);
  }
  XSync(display_, False);
  // Then paint it again.
  RunOnMainThread([&] {
    InvalidateRect(window, nullptr, TRUE);
    UpdateWindow(window);
    gdk_display_sync(gdk_display_get_default());
  });
}

ChecklistPixels::~ChecklistPixels() {
  if (display_) XCloseDisplay(display_);
}

int ChecklistPixels::runningRow(int rows) const {
  if (!ready()) return -2;
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display_, top_, &attributes) || attributes.map_state != IsViewable) return -2;
  int running = -1;
  for (int row = 0; row < rows; ++row) {
    XImage* image =
        XGetImage(display_, top_, clientX_ + 41, clientY_ + 46 + 16 * row, 100, 14, AllPlanes, ZPixmap);
    if (!image) return -2;
    int green = 0;
    for (int py = 0; py < 14; ++py)
      for (int px = 0; px < 100; ++px) green += (XGetPixel(image, px, py) & 0xFFFFFF) == 0x008000;
    XDestroyImage(image);
    if (green > 0) running = running == -1 ? row : -3;
  }
  return running;
}

}  // namespace archivertest
