// The entries of the menus on screen, for tests that click them by XTest.
#pragma once

#include "platform/ui/internal.h"
#include "platform/ui/window.h"

#include <gtk/gtk.h>

#include <map>
#include <string>

namespace uitest {

struct ShownEntry {
  RECT rect;          // on the screen
  std::string right;  // the right-aligned part of a name with a tab
  int rightX = 0;     // where that part starts, on the screen
  bool icon = false;  // shows a picture
  RECT iconRect{};    // where its picture (or the empty place of one) is, on the screen
  int textX = 0;      // where its text starts, on the screen (0 for a plain entry)
  bool sensitive = true;  // can be chosen (a greyed entry cannot)
};

// By label: a text entry's GTK label ("_Open"), or an entry's shown name.
inline std::map<std::string, ShownEntry> shownEntries() {
  std::map<std::string, ShownEntry> items;
  ui_detail::runOnMain([&] {
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next) {
      GtkWidget* top = GTK_WIDGET(l->data);
      GtkWidget* child = gtk_bin_get_child(GTK_BIN(top));
      if (!child || !GTK_IS_MENU(child) || !gtk_widget_get_mapped(top)) continue;
      int ox = 0, oy = 0;
      gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
      GList* kids = gtk_container_get_children(GTK_CONTAINER(child));
      for (GList* k = kids; k; k = k->next) {
        GtkWidget* item = GTK_WIDGET(k->data);
        if (!GTK_IS_MENU_ITEM(item) || GTK_IS_SEPARATOR_MENU_ITEM(item)) continue;
        int x = 0, y = 0;
        gtk_widget_translate_coordinates(item, top, 0, 0, &x, &y);
        GtkAllocation a;
        gtk_widget_get_allocation(item, &a);
        ShownEntry e;
        e.rect = RECT{ox + x, oy + y, ox + x + a.width, oy + y + a.height};
        e.sensitive = gtk_widget_get_sensitive(item);
        std::string label;
        if (const char* l = gtk_menu_item_get_label(GTK_MENU_ITEM(item))) label = l;
        GtkWidget* inner = gtk_bin_get_child(GTK_BIN(item));
        if (inner && GTK_IS_BOX(inner)) {
          GList* parts = gtk_container_get_children(GTK_CONTAINER(inner));
          int labels = 0;
          for (GList* p = parts; p; p = p->next) {
            GtkWidget* w = GTK_WIDGET(p->data);
            int px = 0, py = 0;
            gtk_widget_translate_coordinates(w, top, 0, 0, &px, &py);
            GtkAllocation pa;
            gtk_widget_get_allocation(w, &pa);
            if (GTK_IS_IMAGE(w)) {
              e.icon = gtk_image_get_storage_type(GTK_IMAGE(w)) != GTK_IMAGE_EMPTY;
              e.iconRect = RECT{ox + px, oy + py, ox + px + pa.width, oy + py + pa.height};
            }
            if (!GTK_IS_LABEL(w)) continue;
            if (labels++ == 0) {
              label = gtk_label_get_text(GTK_LABEL(w));
              e.textX = ox + px;
            } else {
              e.right = gtk_label_get_text(GTK_LABEL(w));
              int rx = 0, ry = 0;
              gtk_widget_translate_coordinates(w, top, 0, 0, &rx, &ry);
              e.rightX = ox + rx;
            }
          }
          g_list_free(parts);
        }
        items[label] = e;
      }
      g_list_free(kids);
    }
    g_list_free(tops);
  });
  return items;
}

inline POINT centreOf(const RECT& r) { return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2}; }

}  // namespace uitest
