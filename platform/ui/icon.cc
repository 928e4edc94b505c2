// Icons as ARGB surfaces, known by a table so that a destroyed one is
// never drawn.
#include "platform/ui/icon.h"

#include "platform/ui/dialog.h"
#include "platform/ui/gdi_internal.h"
#include "platform/win/folders.h"

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdk.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

using namespace ui_detail;

namespace {

// One loaded icon; an HICON is the address of this record. `width` and `height` are the surface's
// own size in pixels, and DrawIconEx divides by them to scale. The record holds one reference to
// `surface`, which DestroyIcon gives back.
struct Icon {
  cairo_surface_t* surface = nullptr;
  int width = 0, height = 0;
};

// Guards the table below. DrawIconEx keeps it for the whole drawing, so a DestroyIcon from another
// thread waits until the surface is no longer in use there.
std::mutex gMutex;
std::set<Icon*>& icons() {
  // Allocated once and never deleted, so the table can still be used while other static objects
  // are torn down at exit.
  static auto* s = new std::set<Icon*>;
  return *s;
}

}  // namespace

HICON ui_detail::iconFromPixbuf(GdkPixbuf* pixbuf) {
  if (!pixbuf) return nullptr;
  auto* icon = new Icon;
  icon->width = gdk_pixbuf_get_width(pixbuf);
  icon->height = gdk_pixbuf_get_height(pixbuf);
  icon->surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, icon->width, icon->height);
  cairo_t* cr = cairo_create(icon->surface);
  gdk_cairo_set_source_pixbuf(cr, pixbuf, 0, 0);
  // SOURCE writes the picture's pixels with their alpha as they are, instead of blending them over
  // the new surface.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_destroy(cr);
  std::lock_guard hold(gMutex);
  icons().insert(icon);
  return reinterpret_cast<HICON>(icon);
}

HICON ui_detail::loadIconFile(const char* path, int cx, int cy) {
  if (!path) return nullptr;
  GError* error = nullptr;
  // Scaling needs both sizes to be positive; FALSE lets the picture be stretched to exactly cx x
  // cy without keeping its proportions.
  GdkPixbuf* pixbuf = cx > 0 && cy > 0 ? gdk_pixbuf_new_from_file_at_scale(path, cx, cy, FALSE, &error)
                                       : gdk_pixbuf_new_from_file(path, &error);
  if (!pixbuf) {
    g_clear_error(&error);
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  HICON icon = iconFromPixbuf(pixbuf);
  g_object_unref(pixbuf);
  return icon;
}

HICON ui_detail::loadIconResource(HINSTANCE instance, const char* name, int cx, int cy) {
  constexpr DWORD kNotFound = 1814;  // ERROR_RESOURCE_NAME_NOT_FOUND
  if (!name) {
    SetLastError(kNotFound);
    return nullptr;
  }
  std::vector<std::string> names;
  // A small integer passed as the name pointer is a number: 101 gives "101.ico" and then
  // "101.png", tried in that order.
  if (IS_INTRESOURCE(name)) {
    const std::string number = std::to_string(uintptr_t(name));
    names = {number + ".ico", number + ".png"};
  } else {
    names = {name};
  }
  // Resources live under their module's file name (lumora_resources).
  std::string module = folders::moduleFile(instance);
  // Keeps what follows the last slash. Without a slash rfind gives npos, and npos + 1 wraps to 0,
  // which keeps the whole name.
  module = module.substr(module.rfind('/') + 1);
  for (std::string& n : names) {
    // Resource paths are compared with case, so the lookup expects names stored in capitals. The
    // module's part of the path keeps its case.
    for (char& c : n) c = char(g_ascii_toupper(c));
    const std::string path = "/com/brevimark/Lumora/res/" + module + "/" + n;
    if (!g_resources_get_info(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr, nullptr, nullptr)) continue;
    GError* error = nullptr;
    GdkPixbuf* pixbuf = cx > 0 && cy > 0
                            ? gdk_pixbuf_new_from_resource_at_scale(path.c_str(), cx, cy, FALSE, &error)
                            : gdk_pixbuf_new_from_resource(path.c_str(), &error);
    if (!pixbuf) {
      // A resource by that name that is no picture is not an icon either.
      g_warning("icon: resource %s is no picture: %s", path.c_str(), error ? error->message : "");
      g_clear_error(&error);
      break;
    }
    HICON icon = iconFromPixbuf(pixbuf);
    g_object_unref(pixbuf);
    return icon;
  }
  SetLastError(kNotFound);
  return nullptr;
}

HICON LoadIconW(HINSTANCE instance, const char* name) {
  return loadIconResource(instance, name, GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON));
}

cairo_surface_t* ui_detail::iconSurface(HICON handle) {
  auto* icon = reinterpret_cast<Icon*>(handle);
  std::lock_guard hold(gMutex);
  // The reference is taken under the lock, so the caller's surface outlives a DestroyIcon that
  // comes right after.
  return icons().count(icon) ? cairo_surface_reference(icon->surface) : nullptr;
}

BOOL DestroyIcon(HICON handle) {
  auto* icon = reinterpret_cast<Icon*>(handle);
  {
    std::lock_guard hold(gMutex);
    // The handle is looked up by address before anything behind it is read, so destroying an icon
    // twice answers FALSE.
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
  // With DI_MASK alone nothing is drawn, yet the call succeeds.
  if (!(flags & DI_IMAGE)) return TRUE;
  // Each side falls back on its own: a 32 x 32 icon drawn with cx 16 and cy 0 becomes 16 wide and
  // 32 high, scaled by 0.5 and 1.
  const int width = cx > 0 ? cx : icon->width, height = cy > 0 ? cy : icon->height;
  Canvas canvas(dc);
  if (!canvas) return FALSE;
  cairo_t* cr = canvas.cr();
  cairo_save(cr);
  cairo_rectangle(cr, x, y, width, height);
  // The clip is set before translating and scaling, so it is exactly the target rectangle in the
  // DC's logical coordinates.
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
