// preview_bench's floor: a bare GTK window of the preview frame's size and
// place, all of it the first term's highlight colour.
#include <gtk/gtk.h>

int main() {
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 720, 520);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS  // the screen's size, as the programs take it
  GdkScreen* screen = gdk_screen_get_default();
  gtk_window_move(GTK_WINDOW(window), gdk_screen_get_width(screen) / 2 - 360, gdk_screen_get_height(screen) / 2 - 260);
  G_GNUC_END_IGNORE_DEPRECATIONS
  GtkWidget* area = gtk_drawing_area_new();
  g_signal_connect(area, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer) {
                     cairo_set_source_rgb(cr, 1.0, 0xE6 / 255.0, 0.0);
                     cairo_paint(cr);
                     return FALSE;
                   }), nullptr);
  gtk_container_add(GTK_CONTAINER(window), area);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
