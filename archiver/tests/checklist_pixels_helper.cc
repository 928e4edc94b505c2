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
  RunOnMainThread([&] {
    GtkWidget* surface = GetWindowSurfaceWidget(window);
    GdkWindow* top = surface ? gtk_widget_get_window(gtk_widget_get_toplevel(surface)) : nullptr;
    if (!top || !GDK_IS_X11_WINDOW(top)) return;
    top_ = gdk_x11_window_get_xid(top);
    POINT client{0, 0};
    ClientToScreen(window, &client);
    int x = 0, y = 0;
    gdk_window_get_origin(top, &x, &y);
    clientX_ = client.x - x;
    clientY_ = client.y - y;
  });
  if (!top_) return;
  XCompositeRedirectWindow(display_, top_, CompositeRedirectAutomatic);
  XSync(display_, False);
  // What the picture holds from before the redirection is not to be
  // trusted: paint it again.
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
