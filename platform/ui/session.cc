// The end of the session: SIGTERM, or the display closing.
#include "platform/ui/internal.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>

// Last: Xlib's names would shadow the layer's.
#include <gdk/gdkx.h>

namespace ui_detail {

namespace {

gboolean onTerminate(gpointer) {
  if (endSession(false)) PostQuitMessage(0);
  return G_SOURCE_CONTINUE;
}

gboolean onDisplayGone(gpointer) {
  endSession(true);
  exit(0);
}

// GDK's own handler ends the process at once; the windows hear of it first.
int onDisplayLost(Display*) {
  g_warning("the display closed: the session ends");
  return 0;
}

// Xlib has marked the display dead, so GTK calls made while the windows
// are told do nothing; they are told outside whatever X call failed.
void onDisplayDead(Display*, void*) {
  static std::atomic<bool> once{false};
  if (!once.exchange(true)) g_idle_add_full(G_PRIORITY_HIGH, &onDisplayGone, nullptr, nullptr);
}

}  // namespace

void watchSessionEnd() {
  g_unix_signal_add(SIGTERM, &onTerminate, nullptr);
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  XSetIOErrorHandler(&onDisplayLost);
  XSetIOErrorExitHandler(GDK_DISPLAY_XDISPLAY(display), &onDisplayDead, nullptr);
}

}  // namespace ui_detail
