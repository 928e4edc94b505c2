#include "platform/ui/widget.h"

#include "platform/ui/internal.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

GtkWidget* GetWindowSurfaceWidget(HWND hwnd) {
  if (!ui_detail::onMainThread()) return nullptr;
  auto w = ui_detail::find(hwnd);
  if (!w) return nullptr;
  std::lock_guard<std::mutex> hold(ui_detail::lock());
  return w->area;
}

namespace {

constexpr char kEventHandler[] = "lumora-window-event-handler";

gboolean offerEvent(GtkWidget* area, GdkEvent* event, gpointer) {
  auto* handler = static_cast<WindowEventHandler*>(g_object_get_data(G_OBJECT(area), kEventHandler));
  return handler && (*handler)(event);
}

// GTK paints by its frame clock, not by expose events: the handler learns
// of a lost area as an expose of the clip.
gboolean paintNothing(GtkWidget* area, cairo_t* cr, gpointer) {
  GdkRectangle clip;
  if (!gdk_cairo_get_clip_rectangle(cr, &clip)) return TRUE;
  GdkEventExpose expose{};
  expose.type = GDK_EXPOSE;
  expose.window = gtk_layout_get_bin_window(GTK_LAYOUT(area));
  expose.send_event = FALSE;
  expose.area = clip;
  offerEvent(area, reinterpret_cast<GdkEvent*>(&expose), nullptr);
  return TRUE;
}

void deleteHandler(gpointer data) { delete static_cast<WindowEventHandler*>(data); }

}  // namespace

unsigned long GetWindowNativeId(HWND hwnd) {
  unsigned long id = 0;
  RunOnMainThread([&] {
    GtkWidget* area = GetWindowSurfaceWidget(hwnd);
    if (!area) return;
    gtk_widget_realize(area);
    GdkWindow* bin = gtk_layout_get_bin_window(GTK_LAYOUT(area));
    if (!bin || !GDK_IS_X11_WINDOW(bin) || !gdk_window_ensure_native(bin)) return;
    if (!g_object_get_data(G_OBJECT(area), "lumora-foreign-painted")) {
      // The window's own painting (WM_PAINT) and GTK's would cover the
      // other library's pixels at every expose.
      g_signal_handlers_disconnect_matched(area, GSignalMatchType(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA),
                                           g_signal_lookup("draw", GTK_TYPE_WIDGET), 0, nullptr, nullptr, hwnd);
      g_signal_connect(area, "draw", G_CALLBACK(paintNothing), nullptr);
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      gtk_widget_set_double_buffered(area, FALSE);  // a GTK buffer would be copied over them
      G_GNUC_END_IGNORE_DEPRECATIONS
      g_object_set_data(G_OBJECT(area), "lumora-foreign-painted", GINT_TO_POINTER(1));
    }
    id = gdk_x11_window_get_xid(bin);
    XSetWindowBackgroundPixmap(GDK_WINDOW_XDISPLAY(bin), id, 0 /* None */);
    // The other library opens a connection of its own: the window must
    // exist on the server first.
    gdk_display_sync(gdk_window_get_display(bin));
  });
  return id;
}

BOOL SetWindowEventHandler(HWND hwnd, WindowEventHandler handler) {
  BOOL done = FALSE;
  RunOnMainThread([&] {
    GtkWidget* area = GetWindowSurfaceWidget(hwnd);
    if (!area) return;
    if (!g_object_get_data(G_OBJECT(area), "lumora-event-offered")) {
      g_signal_connect(area, "event", G_CALLBACK(offerEvent), nullptr);
      g_object_set_data(G_OBJECT(area), "lumora-event-offered", GINT_TO_POINTER(1));
    }
    g_object_set_data_full(G_OBJECT(area), kEventHandler,
                           handler ? new WindowEventHandler(std::move(handler)) : nullptr, &deleteHandler);
    done = TRUE;
  });
  return done;
}
