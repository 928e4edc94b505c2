// preview_bench's floors: a window of the preview frame's size and place
// that shows the first term's highlight colour, linking GTK (and poppler)
// only.
//   preview_bench_window                 the whole window in that colour
//   preview_bench_window FILE.pdf TERM   FILE's first page as the preview
//                                        draws it, TERM's boxes in that
//                                        colour: GTK and poppler doing
//                                        the preview's drawing alone
#include <gtk/gtk.h>
#include <poppler.h>
#include <stdlib.h>

namespace {

PopplerPage* gPage = nullptr;
GList* gBoxes = nullptr;  // PopplerRectangle*, in points from the page's bottom
double gPageHeight = 0;

gboolean drawPage(GtkWidget*, cairo_t* cr, gpointer) {
  constexpr double kScale = 96.0 / 72.0;
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_scale(cr, kScale, kScale);
  cairo_set_source_rgb(cr, 1.0, 0xE6 / 255.0, 0.0);
  for (GList* b = gBoxes; b; b = b->next) {
    const auto* r = static_cast<PopplerRectangle*>(b->data);
    cairo_rectangle(cr, r->x1, gPageHeight - r->y2, r->x2 - r->x1, r->y2 - r->y1);
  }
  cairo_fill(cr);
  poppler_page_render(gPage, cr);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  const bool pdf = argc == 3;
  // As the preview starts the toolkit.
  if (pdf) setenv("GDK_GL", "disable", 0);
  gtk_init(nullptr, nullptr);
  if (pdf) {
    gchar* uri = g_filename_to_uri(argv[1], nullptr, nullptr);
    PopplerDocument* document = uri ? poppler_document_new_from_file(uri, nullptr, nullptr) : nullptr;
    g_free(uri);
    if (!document || !(gPage = poppler_document_get_page(document, 0))) return 1;
    double width = 0;
    poppler_page_get_size(gPage, &width, &gPageHeight);
    gBoxes = poppler_page_find_text(gPage, argv[2]);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 720, 520);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS  // the screen's size, as the programs take it
  GdkScreen* screen = gdk_screen_get_default();
  gtk_window_move(GTK_WINDOW(window), gdk_screen_get_width(screen) / 2 - 360, gdk_screen_get_height(screen) / 2 - 260);
  G_GNUC_END_IGNORE_DEPRECATIONS
  GtkWidget* area = gtk_drawing_area_new();
  if (pdf)
    g_signal_connect(area, "draw", G_CALLBACK(drawPage), nullptr);
  else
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
