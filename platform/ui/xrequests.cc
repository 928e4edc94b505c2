// Serials of X requests and events, kept apart from the layer's own
// names (Xlib's `Window` and others).
#include "platform/ui/internal.h"

#include <gdk/gdkx.h>
#include <X11/Xlib.h>

namespace ui_detail {

unsigned long nextRequestSerial() { return XNextRequest(GDK_DISPLAY_XDISPLAY(gdk_display_get_default())); }

bool configureSerial(const void* native, unsigned long* serial, SIZE* size) {
  const auto* x = static_cast<const XEvent*>(native);
  if (x->type != ConfigureNotify || x->xconfigure.event != x->xconfigure.window) return false;
  *serial = x->xany.serial;
  *size = SIZE{x->xconfigure.width, x->xconfigure.height};
  return true;
}

}  // namespace ui_detail
