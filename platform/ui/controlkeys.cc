#include "platform/ui/controlkeys.h"

#include "platform/ui/internal.h"
#include "platform/ui/widget.h"

#include <gtk/gtk.h>

namespace {

// GTK's thread asks the control's own thread, whose filter it is.
gboolean onControlKey(GtkWidget*, GdkEventKey* e, gpointer data) {
  HWND hwnd = static_cast<HWND>(data);
  auto w = ui_detail::find(hwnd);
  if (!w || !w->inbox) return FALSE;
  if (w->inbox == ui_detail::currentInbox()) return FilterWidgetKey(hwnd, e);
  BOOL taken = FALSE;
  ui_detail::runOn(w->inbox, [&] { taken = FilterWidgetKey(hwnd, e); });
  return taken;
}

// The widget that takes the control's keys: a combo box's entry, else the
// control's own widget when it can take the focus.
GtkWidget* keyWidget(GtkWidget* surface) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(surface));
  GtkWidget* widget = children ? GTK_WIDGET(children->data) : nullptr;
  g_list_free(children);
  if (!widget) return nullptr;
  if (GTK_IS_COMBO_BOX(widget)) {
    if (!gtk_combo_box_get_has_entry(GTK_COMBO_BOX(widget))) return widget;
    return gtk_bin_get_child(GTK_BIN(widget));
  }
  if (GTK_IS_SCROLLED_WINDOW(widget)) return gtk_bin_get_child(GTK_BIN(widget));
  return gtk_widget_get_can_focus(widget) ? widget : nullptr;
}

}  // namespace

BOOL PassControlKeysToFilter(HWND control) {
  if (!IsWindow(control)) return FALSE;
  BOOL done = FALSE;
  ui_detail::runOnMain([&] {
    GtkWidget* surface = GetWindowSurfaceWidget(control);
    GtkWidget* widget = surface ? keyWidget(surface) : nullptr;
    if (!widget) return;
    g_signal_connect(widget, "key-press-event", G_CALLBACK(onControlKey), control);
    g_signal_connect(widget, "key-release-event", G_CALLBACK(onControlKey), control);
    done = TRUE;
  });
  return done;
}
