// What the common controls share, and image lists.
#include "platform/ui/commctrl_internal.h"

#include "platform/ui/controls_internal.h"
#include "platform/ui/gdi_internal.h"
#include "platform/ui/icon.h"
#include "platform/ui/widget.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <utility>
#include <cstring>
#include <vector>

using namespace ui_detail;

namespace {

// Attached to an entry by editEntry and read by widgetOwnsKeys. GObject finds the data by the text
// of this key, so both must use the same string.
constexpr char kOwnsKeys[] = "lumora-owns-keys";

}  // namespace

// ---------------------------------------------------------------- image lists
// The images side by side in one ARGB surface, transparent pixels at alpha 0.
struct _IMAGELIST {
  // A plain std::mutex, not recursive: a function holding it must not call another ImageList
  // function that locks the same list, or it would deadlock.
  std::mutex m;
  // Set by ImageList_Create before the handle is handed out and not changed afterwards, which is
  // why ImageList_GetIconSize reads both without the lock.
  int cx = 16, cy = 16;
  UINT flags = 0;
  // CLR_NONE means no background. The colour is kept apart from the pixels and is applied when
  // drawing, or by ImageList_ReplaceIcon when an icon is stored.
  COLORREF bk = CLR_NONE;
  // Kept in step with the surface, which is count * cx pixels wide. At zero images the surface is
  // null, so drawing code checks for both.
  int count = 0;
  cairo_surface_t* surface = nullptr;
  ~_IMAGELIST() {
    if (surface) cairo_surface_destroy(surface);
  }
};

namespace {

// The pixels of a bitmap as 32-bit rows, top-down; empty when it is not one.
std::vector<uint32_t> pixelsOf(HBITMAP bitmap, int* width, int* height) {
  BITMAP info{};
  if (!bitmap || !GetObjectW(bitmap, sizeof info, &info)) return {};
  *width = info.bmWidth;
  *height = info.bmHeight;
  // Row by row without padding: pixel (x, y) is at y * width + x, the layout that append and the
  // transparency tests index by.
  std::vector<uint32_t> pixels(size_t(info.bmWidth) * size_t(info.bmHeight));
  BITMAPINFO bi{};
  bi.bmiHeader.biWidth = info.bmWidth;
  // A negative height asks GetDIBits for the top row first; a positive one would deliver the rows
  // bottom-up and flip the images.
  bi.bmiHeader.biHeight = -info.bmHeight;
  bi.bmiHeader.biBitCount = 32;
  HDC dc = CreateCompatibleDC(nullptr);
  const int lines = GetDIBits(dc, bitmap, 0, UINT(info.bmHeight), pixels.data(), &bi, DIB_RGB_COLORS);
  DeleteDC(dc);
  // A partial read counts as a failure, so callers never see a vector with some rows left at zero.
  if (lines != info.bmHeight) return {};
  return pixels;
}

// Appends images from `pixels` (0x00RRGGBB); `transparent(x, y)` decides.
template <class Transparent>
int append(HIMAGELIST list, const std::vector<uint32_t>& pixels, int width, int height, Transparent transparent) {
  // Held until the new surface and count are both in place. Callers must not hold the lock
  // already.
  std::lock_guard hold(list->m);
  // Whole images only: a bitmap 100 wide with cx 16 gives 6 images, and its last 4 columns are
  // dropped. Rows below cy are ignored too, while a bitmap shorter than cy is refused.
  const int added = width / list->cx;
  if (added <= 0 || height < list->cy) return -1;
  const int first = list->count;
  const int total = first + added;
  cairo_surface_t* grown = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, total * list->cx, list->cy);
  // The old images are copied to the left end, so indexes handed out earlier stay valid. The old
  // surface is released only after the copy.
  if (list->surface) {
    cairo_t* cr = cairo_create(grown);
    cairo_set_source_surface(cr, list->surface, 0, 0);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(list->surface);
  }
  // Cairo requires a flush before its pixels are touched directly and a mark_dirty afterwards;
  // without them pending drawing or cached contents could disagree with the memory.
  cairo_surface_flush(grown);
  uint8_t* data = cairo_image_surface_get_data(grown);
  const int stride = cairo_image_surface_get_stride(grown);
  // Transparency counts only in a list made with ILC_MASK. In others each pixel is stored opaque,
  // whatever the mask or key colour says.
  const bool masked = list->flags & ILC_MASK;
  for (int y = 0; y < list->cy; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(data + y * stride);
    for (int x = 0; x < added * list->cx; ++x) {
      const uint32_t p = pixels[size_t(y) * size_t(width) + size_t(x)] & 0xFFFFFF;
      // Alpha is either 0 or 255, so the colour needs no premultiplying. With cx 16 and 3 images
      // present, column 0 of the new pixels lands in column 48.
      row[first * list->cx + x] = masked && transparent(x, y) ? 0 : (0xFF000000u | p);
    }
  }
  cairo_surface_mark_dirty(grown);
  list->surface = grown;
  list->count = total;
  return first;
}

}  // namespace

// The two unnamed parameters have no effect: no surface is made here, and append allocates exactly
// what the images need.
HIMAGELIST ImageList_Create(int cx, int cy, UINT flags, int, int) {
  if (cx <= 0 || cy <= 0) return nullptr;
  auto* list = new _IMAGELIST;
  list->cx = cx;
  list->cy = cy;
  list->flags = flags;
  return list;
}

BOOL ImageList_Destroy(HIMAGELIST list) {
  // Takes no lock, so no other call may still be using the list. Deleting null does nothing, and
  // the result is then FALSE.
  delete list;
  return list != nullptr;
}

int ImageList_GetImageCount(HIMAGELIST list) {
  if (!list) return 0;
  std::lock_guard hold(list->m);
  return list->count;
}

BOOL ImageList_GetIconSize(HIMAGELIST list, int* cx, int* cy) {
  if (!list || !cx || !cy) return FALSE;
  *cx = list->cx;
  *cy = list->cy;
  return TRUE;
}

// The mask is addressed in the coordinates of the whole strip, not of one image. Pixels beyond a
// smaller mask, or with a mask that could not be read, count as opaque.
int ImageList_Add(HIMAGELIST list, HBITMAP image, HBITMAP mask) {
  if (!list) return -1;
  int width = 0, height = 0, mw = 0, mh = 0;
  const std::vector<uint32_t> pixels = pixelsOf(image, &width, &height);
  if (pixels.empty()) return -1;
  std::vector<uint32_t> maskPixels;
  if (mask) maskPixels = pixelsOf(mask, &mw, &mh);
  return append(list, pixels, width, height, [&](int x, int y) {
    // The mask's set (white) bits are the transparent ones.
    if (maskPixels.empty() || x >= mw || y >= mh) return false;
    return (maskPixels[size_t(y) * size_t(mw) + size_t(x)] & 0xFFFFFF) != 0;
  });
}

// The key is turned round once to match the pixel layout: RGB(255, 0, 128) is 0x008000FF as a
// COLORREF and 0x00FF0080 as a pixel. The match is exact, so near shades stay opaque.
int ImageList_AddMasked(HIMAGELIST list, HBITMAP image, COLORREF key) {
  if (!list) return -1;
  int width = 0, height = 0;
  const std::vector<uint32_t> pixels = pixelsOf(image, &width, &height);
  if (pixels.empty()) return -1;
  // 0x00RRGGBB against the COLORREF's 0x00BBGGRR.
  const uint32_t wanted = uint32_t(GetRValue(key)) << 16 | uint32_t(GetGValue(key)) << 8 | GetBValue(key);
  return append(list, pixels, width, height, [&](int x, int y) {
    return (pixels[size_t(y) * size_t(width) + size_t(x)] & 0xFFFFFF) == wanted;
  });
}

BOOL ImageList_Remove(HIMAGELIST list, int index) {
  if (!list) return FALSE;
  std::lock_guard hold(list->m);
  // Emptying keeps the size, flags and background, so the list can be filled again.
  if (index == -1) {
    if (list->surface) cairo_surface_destroy(list->surface);
    list->surface = nullptr;
    list->count = 0;
    return TRUE;
  }
  if (index < 0 || index >= list->count) return FALSE;
  // Later images move down by one index. Removing index 1 of 4 with cx 16 copies columns 0 to 15
  // as they are, then columns 32 to 63 into 16 to 47.
  const int total = list->count - 1;
  cairo_surface_t* smaller = nullptr;
  if (total > 0) {
    smaller = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, total * list->cx, list->cy);
    cairo_t* cr = cairo_create(smaller);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    // The images before, then those after, one place to the left.
    cairo_rectangle(cr, 0, 0, index * list->cx, list->cy);
    cairo_set_source_surface(cr, list->surface, 0, 0);
    cairo_fill(cr);
    cairo_rectangle(cr, index * list->cx, 0, (total - index) * list->cx, list->cy);
    cairo_set_source_surface(cr, list->surface, -list->cx, 0);
    cairo_fill(cr);
    cairo_destroy(cr);
  }
  // Released after the copy above has read it. When the last image goes, smaller is still null,
  // which restores the empty state that append expects.
  cairo_surface_destroy(list->surface);
  list->surface = smaller;
  list->count = total;
  return TRUE;
}

COLORREF ImageList_SetBkColor(HIMAGELIST list, COLORREF colour) {
  if (!list) return CLR_NONE;
  std::lock_guard hold(list->m);
  // Returns the previous colour. Pixels already stored are not altered.
  return std::exchange(list->bk, colour);
}

COLORREF ImageList_GetBkColor(HIMAGELIST list) {
  if (!list) return CLR_NONE;
  std::lock_guard hold(list->m);
  return list->bk;
}

BOOL ImageList_Draw(HIMAGELIST list, int index, HDC hdc, int x, int y, UINT style) {
  if (!list) return FALSE;
  std::lock_guard hold(list->m);
  if (index < 0 || index >= list->count || !list->surface) return FALSE;
  Dc* dc = as<Dc>(hdc);
  if (!dc) return FALSE;
  Canvas canvas(dc);
  if (!canvas) return FALSE;
  cairo_t* cr = canvas.cr();
  // The clip is needed because the source is the whole strip; without it the neighbouring images
  // would be painted as well.
  cairo_rectangle(cr, x, y, list->cx, list->cy);
  cairo_clip(cr);
  // The background goes down first, so it shows through wherever the image has alpha 0.
  if (!(style & ILD_TRANSPARENT) && list->bk != CLR_NONE) {
    setSourceColour(cr, list->bk);
    cairo_paint(cr);
  }
  if (style & ILD_MASK) {
    // The mask itself: black where the image is, white where it is not.
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_mask_surface(cr, list->surface, x - index * list->cx, y);
    return TRUE;
  }
  // The strip is shifted left so that the wanted image falls on x: with cx 16, index 2 and x 100
  // it starts at 68, and its column 32 lands at 100.
  cairo_set_source_surface(cr, list->surface, x - index * list->cx, y);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
  cairo_paint(cr);
  return TRUE;
}

int ImageList_ReplaceIcon(HIMAGELIST list, int index, HICON icon) {
  if (!list) return -1;
  // The surface is this function's to release, done once the scaled copy exists.
  cairo_surface_t* source = iconSurface(icon);
  if (!source) return -1;
  int cx = 0, cy = 0;
  // Size and background come through the locking getters, one after the other, before this
  // function takes the lock itself.
  ImageList_GetIconSize(list, &cx, &cy);
  COLORREF bk = ImageList_GetBkColor(list);
  const uint32_t behind =
      bk == CLR_NONE ? 0 : uint32_t(GetRValue(bk)) << 16 | uint32_t(GetGValue(bk)) << 8 | GetBValue(bk);
  // Scaled to the list's size; cairo's pixels are premultiplied.
  cairo_surface_t* scaled = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, cx, cy);
  cairo_t* cr = cairo_create(scaled);
  cairo_scale(cr, double(cx) / cairo_image_surface_get_width(source),
              double(cy) / cairo_image_surface_get_height(source));
  cairo_set_source_surface(cr, source, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_destroy(source);
  cairo_surface_flush(scaled);
  std::vector<uint32_t> pixels(size_t(cx) * size_t(cy));
  std::vector<bool> clear(pixels.size());
  const uint8_t* data = cairo_image_surface_get_data(scaled);
  const int stride = cairo_image_surface_get_stride(scaled);
  for (int y = 0; y < cy; ++y)
    for (int x = 0; x < cx; ++x) {
      const uint32_t p = reinterpret_cast<const uint32_t*>(data + y * stride)[x];
      const uint32_t a = p >> 24;
      const size_t i = size_t(y) * size_t(cx) + size_t(x);
      // Partial alpha is reduced to all or nothing at the halfway mark. Clear pixels take the
      // background colour, or black without one, which shows only in a list without ILC_MASK.
      if (a < 128) {
        clear[i] = true;
        pixels[i] = behind;
        continue;
      }
      // Undoes the premultiplication with rounding: alpha 128 and a stored 64 give (64 * 255 + 64)
      // / 128 = 128. Alpha is at least 128 here, so there is no division by zero.
      auto channel = [&](int shift) { return std::min(255u, (((p >> shift) & 0xFF) * 255 + a / 2) / a); };
      pixels[i] = channel(16) << 16 | channel(8) << 8 | channel(0);
    }
  cairo_surface_destroy(scaled);
  auto transparent = [&](int x, int y) { return bool(clear[size_t(y) * size_t(cx) + size_t(x)]); };
  // Must come before the lock below, since append takes the same mutex.
  if (index == -1) return append(list, pixels, cx, cy, transparent);
  std::lock_guard hold(list->m);
  // Checked under the lock, because the list may have changed while the icon was being scaled.
  if (index < 0 || index >= list->count || !list->surface) return -1;
  cairo_surface_flush(list->surface);
  uint8_t* to = cairo_image_surface_get_data(list->surface);
  const int toStride = cairo_image_surface_get_stride(list->surface);
  const bool masked = list->flags & ILC_MASK;
  for (int y = 0; y < cy; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(to + y * toStride) + size_t(index) * size_t(cx);
    for (int x = 0; x < cx; ++x)
      row[x] = masked && transparent(x, y) ? 0 : 0xFF000000u | pixels[size_t(y) * size_t(cx) + size_t(x)];
  }
  cairo_surface_mark_dirty(list->surface);
  return index;
}

HIMAGELIST ImageList_LoadImageW(HINSTANCE instance, const char* name, int cx, int, COLORREF key, UINT type,
                                UINT flags) {
  if (type != IMAGE_BITMAP) return nullptr;
  HBITMAP bitmap = static_cast<HBITMAP>(LoadImageW(instance, name, type, 0, 0, flags));
  if (!bitmap) return nullptr;
  BITMAP info{};
  GetObjectW(bitmap, sizeof info, &info);
  // Each image is as high as the bitmap. A cx of zero or less gives a null list, for which the add
  // returns -1, and the failure path below then handles null.
  HIMAGELIST list = ImageList_Create(cx, info.bmHeight, key == CLR_NONE ? ILC_COLOR24 : ILC_COLOR24 | ILC_MASK, 0, 0);
  const int first = key == CLR_NONE ? ImageList_Add(list, bitmap, nullptr) : ImageList_AddMasked(list, bitmap, key);
  DeleteObject(bitmap);
  if (first < 0) {
    ImageList_Destroy(list);
    return nullptr;
  }
  return list;
}

// ---------------------------------------------------------------- registration
BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* icc) {
  // Null is accepted; a structure with another dwSize is refused before anything is registered.
  if (icc && icc->dwSize != sizeof(INITCOMMONCONTROLSEX)) return FALSE;
  registerControlClasses();
  return TRUE;
}

void InitCommonControls() { registerControlClasses(); }

namespace ui_detail {

cairo_surface_t* imageListPicture(HIMAGELIST list, int index) {
  if (!list) return nullptr;
  std::lock_guard hold(list->m);
  if (index < 0 || index >= list->count || !list->surface) return nullptr;
  // A separate copy that the caller must destroy; it stays valid when the list changes or goes
  // away.
  cairo_surface_t* picture = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, list->cx, list->cy);
  cairo_t* cr = cairo_create(picture);
  cairo_set_source_surface(cr, list->surface, -index * list->cx, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  return picture;
}

}  // namespace ui_detail

namespace ui_detail {

// Fills in the header and sends it synchronously, so hdr may live on the caller's stack and the
// parent's answers in the structure can be read on return. It returns 0 without a parent.
LRESULT notifyParent(HWND control, UINT code, NMHDR* hdr) {
  hdr->hwndFrom = control;
  hdr->idFrom = UINT_PTR(GetDlgCtrlID(control));
  hdr->code = code;
  HWND parent = GetParent(control);
  return parent ? SendMessageW(parent, WM_NOTIFY, WPARAM(hdr->idFrom), LPARAM(hdr)) : 0;
}

void drawCheckBox(HDC dc, const RECT& around, bool checked) {
  const int size = 13;
  RECT box;
  // Centred with whole-number division: in a rectangle from 0 to 20 the box runs from 3 to 16.
  box.left = around.left + (around.right - around.left - size) / 2;
  box.top = around.top + (around.bottom - around.top - size) / 2;
  box.right = box.left + size;
  box.bottom = box.top + size;
  FillRect(dc, &box, GetSysColorBrush(COLOR_WINDOW));
  FrameRect(dc, &box, GetSysColorBrush(COLOR_BTNSHADOW));
  if (!checked) return;
  HPEN pen = CreatePen(PS_SOLID, 2, GetSysColor(COLOR_WINDOWTEXT));
  HGDIOBJ old = SelectObject(dc, pen);
  const POINT tick[3] = {{box.left + 3, box.top + 6}, {box.left + 5, box.top + 9}, {box.left + 10, box.top + 3}};
  Polyline(dc, tick, 3);
  // The pen has to leave the DC before it is deleted.
  SelectObject(dc, old);
  DeleteObject(pen);
}

GtkWidget* editEntry(HWND edit, bool ownsKeys) {
  GtkWidget* area = GetWindowSurfaceWidget(edit);
  if (!area) return nullptr;
  GtkWidget* found = nullptr;
  // The list is a new one and is freed below, but the widgets in it stay owned by the container.
  // If there are several entries, the last one is returned.
  GList* children = gtk_container_get_children(GTK_CONTAINER(area));
  for (GList* c = children; c; c = c->next)
    if (GTK_IS_ENTRY(c->data)) found = GTK_WIDGET(c->data);
  g_list_free(children);
  // The mark is only ever set here: a later call with ownsKeys false does not take it off.
  if (found && ownsKeys) g_object_set_data(G_OBJECT(found), kOwnsKeys, GINT_TO_POINTER(1));
  return found;
}

bool widgetOwnsKeys(GtkWidget* widget) {
  return widget && g_object_get_data(G_OBJECT(widget), kOwnsKeys) != nullptr;
}

int copyText(const std::string& text, char* buffer, int size) {
  if (!buffer || size <= 0) return 0;
  // One byte is kept for the terminator. The check above matters here, as a size of 0 would turn
  // into a huge limit. The result excludes the terminator.
  const std::string cut = cutUtf8(text, size_t(size - 1));
  memcpy(buffer, cut.c_str(), cut.size() + 1);
  return int(cut.size());
}

}  // namespace ui_detail
