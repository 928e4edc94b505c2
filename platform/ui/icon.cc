// Icons as ARGB surfaces, known by a table so that a destroyed one is
// never drawn.
#include "platform/ui/icon.h"

#include "platform/ui/gdi_internal.h"

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdk.h>

#include <mutex>
#include <set>

using namespace ui_detail;

namespace {

struct Icon {
  cairo_surface_t* surface = nullptr;
  int width = 0, height = 0;
};

std::mutex gMutex;
std::set<Icon*>& icons() {
  static auto* s = new std::set<Icon*>;
  return *s;
}

}  // namespace

HICON ui_detail::loadIconFile(const char* path, int cx, int cy) {
  if (!path) return nullptr;
  GError* error = nullptr;
  GdkPixbuf* pixbuf = cx > 0 && cy > 0 ? gdk_pixbuf_new_from_file_at_scale(path, cx, cy, FALSE, &error)
                                       : gdk_pixbuf_new_from_file(path, &error);
  if (!pixbuf) {
    g_clear_error(&error);
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  auto* icon = new Icon;
  icon->width = gdk_pixbuf_get_width(pixbuf);
  icon->height = gdk_pixbuf_get_height(pixbuf);
  icon->surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, icon->width, icon->height);
  cairo_t* cr = cairo_create(icon->surface);
  gdk_cairo_set_source_pixbuf(cr, pixbuf, 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_destroy(cr);
  g_object_unref(pixbuf);
  std::lock_guard hold(gMutex);
  icons().insert(icon);
  return reinterpret_cast<HICON>(icon);
}

BOOL DestroyIcon(HICON handle) {
  auto* icon = reinterpret_cast<Icon*>(handle);
  {
    std::lock_guard hold(gMutex);
    if (!icons().erase(icon)) return FALSE;
  }
  cairo_surface_destroy(icon->surface);
  delete icon;
  return TRUE;
}

BOOL DrawIconEx(HDC hdc, int x, int y, HICON handle, int cx, int cy, UINT, HBRUSH, UINT flags) {
  auto* icon = reinterpret_cast<Icon*>(handle);
  std::lock_guard hold(gMutex);
  if (!icons().count(icon)) return FALSE;
  Dc* dc = as<Dc>(hdc);
  if (!dc) return FALSE;
  if (!(flags & DI_IMAGE)) return TRUE;
  const int width = cx > 0 ? cx : icon->width, height = cy > 0 ? cy : icon->height;
  Canvas canvas(dc);
  if (!canvas) return FALSE;
  cairo_t* cr = canvas.cr();
  cairo_save(cr);
  cairo_rectangle(cr, x, y, width, height);
  cairo_clip(cr);
  cairo_translate(cr, x, y);
  cairo_scale(cr, double(width) / icon->width, double(height) / icon->height);
  cairo_set_source_surface(cr, icon->surface, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
  // The mask alone leaves the icon's transparent pixels untouched.
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  cairo_paint(cr);
  cairo_restore(cr);
  return TRUE;
}
