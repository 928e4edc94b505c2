// Device contexts, bitmaps, pens, brushes and the copying of pixels.
#include "platform/ui/gdi_internal.h"
#include "platform/ui/icon.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_set>
#include <utility>

namespace ui_detail {

namespace {

// The objects that exist now. A handle is the object's address, so membership here is what tells a
// live handle from a stale one without reading its memory.
struct Registry {
  std::mutex m;
  std::unordered_set<GdiObject*> live;
};
// Created on first use and not destroyed, so it still answers while static objects are torn down
// at exit.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

}  // namespace

// Turns a new object into a handle. Until this call lookup does not find the object, so functions
// that take a handle would refuse it.
HGDIOBJ adopt(GdiObject* object) {
  Registry& r = registry();
  std::lock_guard hold(r.m);
  r.live.insert(object);
  return object;
}

// Null for a null handle, an unknown one or one of another kind. The lock covers the test alone:
// the caller must see to it that the object is not deleted while the result is in use.
GdiObject* lookup(HGDIOBJ handle, GdiKind kind) {
  if (!handle) return nullptr;
  auto* o = static_cast<GdiObject*>(handle);
  Registry& r = registry();
  std::lock_guard hold(r.m);
  // Membership is tested first, since the kind of a deleted object must not be read.
  if (!r.live.count(o) || o->kind != kind) return nullptr;
  return o;
}

template <>
Bitmap* as<Bitmap>(HGDIOBJ h) { return static_cast<Bitmap*>(lookup(h, GdiKind::Bitmap)); }
template <>
Dc* as<Dc>(HGDIOBJ h) { return static_cast<Dc*>(lookup(h, GdiKind::Dc)); }
template <>
Pen* as<Pen>(HGDIOBJ h) { return static_cast<Pen*>(lookup(h, GdiKind::Pen)); }
template <>
Brush* as<Brush>(HGDIOBJ h) { return static_cast<Brush*>(lookup(h, GdiKind::Brush)); }
template <>
Font* as<Font>(HGDIOBJ h) { return static_cast<Font*>(lookup(h, GdiKind::Font)); }
template <>
Region* as<Region>(HGDIOBJ h) { return static_cast<Region*>(lookup(h, GdiKind::Region)); }

// Bits that are not owned are the surface's own memory and go with it; freeing them here would
// free them twice.
Bitmap::~Bitmap() {
  if (surface) cairo_surface_destroy(surface);
  if (dibOwned) g_free(dibBits);
}

namespace {

// A COLORREF holds red in its low byte, a Cairo pixel holds it in the third: RGB(255, 0, 0),
// 0x000000FF, becomes 0xFFFF0000.
inline uint32_t pixelOf(COLORREF c) {
  return 0xFF000000u | uint32_t(GetRValue(c)) << 16 | uint32_t(GetGValue(c)) << 8 | GetBValue(c);
}
inline COLORREF colourOf(uint32_t p) { return RGB((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF); }
// The rule for reducing a colour to one bit: grey 128 sums to 384 and counts as white, grey 127
// sums to 381 and counts as black.
inline bool whiteish(uint32_t p) {
  return ((p >> 16) & 0xFF) + ((p >> 8) & 0xFF) + (p & 0xFF) >= 384;
}
// Cairo's 1-bit surfaces hold the first pixel in the lowest bit on this
// (little-endian) machine.
inline bool a1Get(const uint8_t* row, int x) { return (reinterpret_cast<const uint32_t*>(row)[x >> 5] >> (x & 31)) & 1; }
// Pixel 33 is bit 1 of the second word: 33 >> 5 is 1 and 33 & 31 is 1.
inline void a1Set(uint8_t* row, int x, bool v) {
  uint32_t& word = reinterpret_cast<uint32_t*>(row)[x >> 5];
  if (v) word |= 1u << (x & 31);
  else word &= ~(1u << (x & 31));
}

// Makes the bitmap but does not register it; the caller adopts it. An empty one keeps its size of
// 0 but gets a surface of one pixel, so that the drawing code has a valid surface.
Bitmap* makeBitmap(int width, int height, bool mono) {
  auto* b = new Bitmap;
  b->width = std::max(width, 0);
  b->height = std::max(height, 0);
  b->mono = mono;
  b->surface = newImageSurface(mono ? CAIRO_FORMAT_A1 : CAIRO_FORMAT_RGB24, std::max(b->width, 1),
                               std::max(b->height, 1));
  return b;
}

// The one-pixel monochrome bitmap that stands for "none selected". It is shared by the DCs and
// marked as stock, so DeleteObject leaves it alone.
Bitmap* stockBitmap() {
  static Bitmap* b = [] {
    Bitmap* s = makeBitmap(1, 1, true);
    s->stock = true;
    adopt(s);
    return s;
  }();
  return b;
}

// Bytes in a DIB row, padded to 32 bits: 3 pixels of 24 bits are 72 bits, which take 3 words or 12
// bytes.
int dibStride(int width, int bpp) { return ((width * bpp + 31) / 32) * 4; }

}  // namespace

// The bits of a DIB section and its surface: converted both ways.
void Bitmap::pull() {
  // Brings the surface up to date with what the caller may have written into the bits, so it has
  // to run before the surface is read or drawn on. A bitmap without bits has nothing to bring in.
  if (!dibBits) return;
  if (!dibOwned) {
    // The caller may have written the shared bits: Cairo must not take the
    // surface for the blank one it made.
    cairo_surface_mark_dirty(surface);
    return;
  }
  cairo_surface_flush(surface);
  uint8_t* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const uint32_t zero = pixelOf(RGB(dibColors[0].rgbRed, dibColors[0].rgbGreen, dibColors[0].rgbBlue));
  const uint32_t one = pixelOf(RGB(dibColors[1].rgbRed, dibColors[1].rgbGreen, dibColors[1].rgbBlue));
  for (int y = 0; y < height; ++y) {
    // A bottom-up DIB stores its last row first: with a height of 4, surface row 0 comes from
    // stored row 3.
    const auto* src = static_cast<const uint8_t*>(dibBits) + size_t(dibTopDown ? y : height - 1 - y) * dibStride;
    uint8_t* dst = data + size_t(y) * stride;
    auto* out = reinterpret_cast<uint32_t*>(dst);
    if (mono) {
      // The palette decides which bit value is white, so a DIB whose colour 0 is white comes out
      // right.
      monoRowToA1(src, dst, width, whiteish(zero), whiteish(one));
    } else if (dibBpp == 8) {
      // An index other than 0 takes the second colour.
      for (int x = 0; x < width; ++x) out[x] = src[x] ? one : zero;
    } else if (dibBpp == 24) {
      for (int x = 0; x < width; ++x)
        out[x] = 0xFF000000u | uint32_t(src[x * 3 + 2]) << 16 | uint32_t(src[x * 3 + 1]) << 8 | src[x * 3];
    } else {
      const auto* in = reinterpret_cast<const uint32_t*>(src);
      // The fourth byte of a 32-bit DIB pixel means nothing here; it is filled so that pixels read
      // from the surface compare equal to those of pixelOf.
      for (int x = 0; x < width; ++x) out[x] = in[x] | 0xFF000000u;
    }
  }
  // The pixels were written behind Cairo's back; without this it might go on using what it knew of
  // the old ones.
  cairo_surface_mark_dirty(surface);
}

// The way back: carries the surface into the caller's bits after drawing. Bits that are shared
// with the surface need no copy.
void Bitmap::push() {
  if (!dibBits || !dibOwned) return;
  cairo_surface_flush(surface);
  const uint8_t* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  // If the second colour is the dark one, the bits are turned over on their way out.
  const bool whiteIsOne = dibColors[1].rgbRed + dibColors[1].rgbGreen + dibColors[1].rgbBlue >= 384;
  for (int y = 0; y < height; ++y) {
    auto* dst = static_cast<uint8_t*>(dibBits) + size_t(dibTopDown ? y : height - 1 - y) * dibStride;
    const uint8_t* src = data + size_t(y) * stride;
    const auto* in = reinterpret_cast<const uint32_t*>(src);
    if (mono) {
      a1RowToMono(src, dst, width, !whiteIsOne);
    } else if (dibBpp == 8) {
      // The nearer of the two palette colours.
      auto distance = [](uint32_t p, const RGBQUAD& c) {
        return std::abs(int((p >> 16) & 0xFF) - c.rgbRed) + std::abs(int((p >> 8) & 0xFF) - c.rgbGreen) +
               std::abs(int(p & 0xFF) - c.rgbBlue);
      };
      // Runs of one colour (text on a plain ground) are judged once.
      uint32_t judged = 0;
      uint8_t index = 0;
      for (int x = 0; x < width; ++x) {
        if (x == 0 || in[x] != judged) {
          judged = in[x];
          index = distance(judged, dibColors[1]) < distance(judged, dibColors[0]) ? 1 : 0;
        }
        dst[x] = index;
      }
    } else if (dibBpp == 24) {
      for (int x = 0; x < width; ++x) {
        dst[x * 3] = uint8_t(in[x]);
        dst[x * 3 + 1] = uint8_t(in[x] >> 8);
        dst[x * 3 + 2] = uint8_t(in[x] >> 16);
      }
    } else {
      auto* out = reinterpret_cast<uint32_t*>(dst);
      // The unused byte goes out as zero, while pull sets it to 0xFF.
      for (int x = 0; x < width; ++x) out[x] = in[x] & 0x00FFFFFFu;
    }
  }
}

// The selected objects are not deleted with the DC; it frees the regions, which are its own.
Dc::~Dc() {
  // Lets the bitmap be deleted or selected into another DC again.
  if (bitmap) --bitmap->selectedIn;
  if (limit) cairo_region_destroy(limit);
  if (s.clip) cairo_region_destroy(s.clip);
  // SaveDC gave each saved state its own copy of the clip.
  for (auto& st : saved)
    if (st.clip) cairo_region_destroy(st.clip);
}

// The surface that the DC draws on, as a new reference that the caller destroys, or null if there
// is none. A paint surface takes precedence over a bitmap.
cairo_surface_t* Dc::target() {
  if (paint) {
    // Holds the surface pointer still until the reference is taken; after that the surface lives
    // on even if the pointer is replaced.
    std::lock_guard hold(paint->m);
    return paint->surface ? cairo_surface_reference(paint->surface) : nullptr;
  }
  if (bitmap) return cairo_surface_reference(bitmap->surface);
  return nullptr;
}

// The part of the surface open to drawing: the DC's own limit cut by the clip the program chose.
// Null means unlimited, which is not the same as an empty region; the caller destroys the result.
cairo_region_t* effectiveClip(Dc* dc) {
  cairo_region_t* r = nullptr;
  if (dc->limit) r = cairo_region_copy(dc->limit);
  if (dc->s.clip) {
    if (r) cairo_region_intersect(r, dc->s.clip);
    else r = cairo_region_copy(dc->s.clip);
  }
  return r;
}

// Opens one drawing operation. A null DC or one without a surface leaves no Cairo context, which
// callers detect with !canvas; the destructor then does nothing.
Canvas::Canvas(Dc* dc, bool writes) : dc_(dc), writes_(writes) {
  if (!dc) return;
  cairo_surface_t* target = dc->target();
  if (!target) return;
  // Changes the caller made to the DIB's bits must reach the surface first, or push would
  // overwrite them with older pixels.
  if (dc->bitmap) dc->bitmap->pull();
  cr_ = cairo_create(target);
  // The context holds its own reference to the surface.
  cairo_surface_destroy(target);
  if (cairo_region_t* clip = effectiveClip(dc)) {
    // The region is in device pixels, so its rectangles go in before the translation below. An
    // empty region adds none, and clipping to an empty path shuts out all drawing.
    for (int i = 0, n = cairo_region_num_rectangles(clip); i < n; ++i) {
      cairo_rectangle_int_t r;
      cairo_region_get_rectangle(clip, i, &r);
      cairo_rectangle(cr_, r.x, r.y, r.width, r.height);
    }
    cairo_clip(cr_);
    cairo_region_destroy(clip);
  }
  // From here on coordinates are logical: the DC's origin on the surface and the program's
  // viewport are added by Cairo.
  cairo_translate(cr_, dc->origin.x + dc->s.viewport.x, dc->origin.y + dc->s.viewport.y);
  // GDI pixels are either drawn or not; smoothing would leave mixed colours at the edges.
  cairo_set_antialias(cr_, CAIRO_ANTIALIAS_NONE);
}

// Ends the drawing, then carries it into the DIB's bits. The DC and its bitmap must therefore stay
// as they are while a Canvas is open.
Canvas::~Canvas() {
  if (!cr_) return;
  cairo_destroy(cr_);
  if (writes_ && dc_->bitmap) dc_->bitmap->push();
}

// On a 1-bit surface only the alpha counts: 1 is white, 0 is black. Black then needs the SOURCE
// operator, because painting alpha 0 over a pixel would leave it unchanged.
void setSourceColour(cairo_t* cr, COLORREF c) {
  if (cairo_image_surface_get_format(cairo_get_target(cr)) == CAIRO_FORMAT_A1) {
    cairo_set_source_rgba(cr, 0, 0, 0, whiteish(pixelOf(c)) ? 1 : 0);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    return;
  }
  cairo_set_source_rgb(cr, GetRValue(c) / 255.0, GetGValue(c) / 255.0, GetBValue(c) / 255.0);
}

}  // namespace ui_detail

using namespace ui_detail;

namespace {

Dc* dcOf(HDC hdc) { return as<Dc>(hdc); }

// A DC with GDI's starting tools, not registered yet and without anything to draw on.
Dc* newDc() {
  auto* dc = new Dc;
  dc->s.pen = as<Pen>(GetStockObject(BLACK_PEN));
  dc->s.brush = as<Brush>(GetStockObject(WHITE_BRUSH));
  dc->s.font = as<Font>(GetStockObject(SYSTEM_FONT));
  return dc;
}

// The surface of a DC for reading, with the device offset of its logical
// origin; a new reference.
cairo_surface_t* sourceOf(Dc* dc, POINT* offset) {
  cairo_surface_t* s = dc->target();
  if (!s) return nullptr;
  if (dc->bitmap) dc->bitmap->pull();
  // The callers may read the pixels directly, so pending drawing has to be finished first.
  cairo_surface_flush(s);
  *offset = POINT{dc->origin.x + dc->s.viewport.x, dc->origin.y + dc->s.viewport.y};
  return s;
}

bool isMono(cairo_surface_t* s) { return cairo_image_surface_get_format(s) == CAIRO_FORMAT_A1; }

// Reads one pixel by surface coordinates; outside the surface it gives 0 and sets *inside to
// false. A 1-bit pixel comes back as full white or black, so callers can treat both formats alike.
// The surface must have been flushed.
uint32_t readPixel(cairo_surface_t* s, int x, int y, bool* inside) {
  const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
  *inside = x >= 0 && y >= 0 && x < w && y < h;
  if (!*inside) return 0;
  const uint8_t* row = cairo_image_surface_get_data(s) + size_t(y) * cairo_image_surface_get_stride(s);
  if (isMono(s)) return a1Get(row, x) ? 0xFFFFFFFFu : 0xFF000000u;
  return reinterpret_cast<const uint32_t*>(row)[x];
}

// The code is a truth table: its bit number i holds the result for pattern, source and destination
// bits taken from i as 4, 2 and 1. 0xCC has bits 2, 3, 6 and 7 set, just those with the source
// bit, so the result is the source.
uint32_t applyRop3(uint8_t rop3, uint32_t p, uint32_t s, uint32_t d) {
  uint32_t r = 0;
  for (int i = 0; i < 8; ++i)
    if ((rop3 >> i) & 1) r |= ((i & 4) ? p : ~p) & ((i & 2) ? s : ~s) & ((i & 1) ? d : ~d);
  return r;
}

// Compares the table's half for source 1 with its half for source 0. 0xCC gives 0x33 against 0x00
// and needs a source; 0xF0 gives 0x30 against 0x30 and does not.
bool ropUsesSource(uint8_t rop3) { return ((rop3 >> 2) & 0x33) != (rop3 & 0x33); }

// The general copy: every pixel through the raster operations (with a
// mask, the foreground one where the mask is 1). The result is painted
// through the destination's clip.
bool blitGeneric(Dc* dest, int x, int y, int width, int height, Dc* src, int xs, int ys,
                 Bitmap* mask, int xm, int ym, DWORD rop) {
  // The foreground operation is in bits 16 to 23, the background one in bits 24 to 31. Without a
  // mask both are the same.
  const uint8_t fore = uint8_t(rop >> 16), back = mask ? uint8_t(rop >> 24) : fore;
  Canvas canvas(dest);
  if (!canvas) return false;
  cairo_surface_t* dsurf = cairo_get_target(canvas.cr());
  // The destination's old pixels are read directly below.
  cairo_surface_flush(dsurf);
  const POINT dOff{dest->origin.x + dest->s.viewport.x, dest->origin.y + dest->s.viewport.y};
  POINT sOff{};
  cairo_surface_t* ssurf = src ? sourceOf(src, &sOff) : nullptr;
  // An operation that needs a source cannot run without one; others go on with a source of 0.
  if ((ropUsesSource(fore) || ropUsesSource(back)) && !ssurf) return false;
  if (mask) cairo_surface_flush(mask->surface);
  // Patterns are plain colours; a missing or null brush counts as black.
  const uint32_t pattern = dest->s.brush && !dest->s.brush->null ? pixelOf(dest->s.brush->colour) : 0xFF000000u;
  const uint32_t textPix = pixelOf(dest->s.text), bkPix = pixelOf(dest->s.bk);
  const uint32_t srcBk = src ? pixelOf(src->s.bk) : 0;
  const bool destMono = isMono(dsurf);
  const bool srcMono = ssurf && isMono(ssurf);
  // The result is collected apart from the destination. A copy within one bitmap so does not read
  // pixels it has just written, and the clip is applied when the result is painted.
  cairo_surface_t* out = cairo_image_surface_create(destMono ? CAIRO_FORMAT_A1 : CAIRO_FORMAT_RGB24,
                                                    std::max(width, 1), std::max(height, 1));
  uint8_t* odata = cairo_image_surface_get_data(out);
  const int ostride = cairo_image_surface_get_stride(out);
  for (int j = 0; j < height; ++j) {
    uint8_t* orow = odata + size_t(j) * ostride;
    for (int i = 0; i < width; ++i) {
      bool in;
      uint32_t d = readPixel(dsurf, x + i + dOff.x, y + j + dOff.y, &in);
      uint32_t s = 0;
      if (ssurf) {
        bool sin;
        s = readPixel(ssurf, xs + i + sOff.x, ys + j + sOff.y, &sin);
        // From 1 bit to colour, white becomes the destination's background colour and black its
        // text colour.
        if (srcMono && !destMono) s = (s & 0xFFFFFF) ? bkPix : textPix;
        else if (!srcMono && destMono) s = (s & 0xFFFFFF) == (srcBk & 0xFFFFFF) ? 0xFFFFFFFFu : 0xFF000000u;
      }
      uint8_t op = fore;
      if (mask) {
        bool min;
        // Beyond the mask's edge readPixel gives 0, so the background operation applies there.
        op = (readPixel(mask->surface, xm + i, ym + j, &min) & 0xFFFFFF) ? fore : back;
      }
      uint32_t p = pattern;
      // A 1-bit destination knows two colours, so the brush is reduced before the operation, not
      // after.
      if (destMono) p = whiteish(p) ? 0xFFFFFFFFu : 0xFF000000u;
      // The operation also ran on the top byte and may have cleared it.
      const uint32_t r = applyRop3(op, p, s, d) | 0xFF000000u;
      if (destMono) a1Set(orow, i, whiteish(r));
      else reinterpret_cast<uint32_t*>(orow)[i] = r;
    }
  }
  cairo_surface_mark_dirty(out);
  if (ssurf) cairo_surface_destroy(ssurf);
  cairo_t* cr = canvas.cr();
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  // The canvas is translated already, so the result goes to logical x, y, while the pixel reads
  // above had to add the offset themselves.
  cairo_set_source_surface(cr, out, x, y);
  cairo_rectangle(cr, x, y, width, height);
  cairo_fill(cr);
  cairo_surface_destroy(out);
  return true;
}

}  // namespace

// ---------------------------------------------------------------- objects
HGDIOBJ GetStockObject(int index) {
  // The table is filled once, on the first call from whichever thread; indices without an entry
  // stay null.
  static HGDIOBJ stock[20] = {};
  static std::once_flag once;
  std::call_once(once, [] {
    auto brush = [](COLORREF c, bool null) {
      auto* b = new Brush;
      b->colour = c;
      b->null = null;
      b->stock = true;
      return adopt(b);
    };
    auto pen = [](COLORREF c, int style) {
      auto* p = new Pen;
      p->colour = c;
      p->style = style;
      p->stock = true;
      return adopt(p);
    };
    auto font = [](int height, int weight) {
      LOGFONTW lf;
      lf.lfHeight = height;
      lf.lfWeight = weight;
      strcpy(lf.lfFaceName, "MS Shell Dlg");
      // CreateFontIndirectW returns a handle, so the font is not adopted here; it just gets its
      // stock mark.
      auto* f = as<Font>(CreateFontIndirectW(&lf));
      f->stock = true;
      return HGDIOBJ(f);
    };
    stock[WHITE_BRUSH] = brush(RGB(255, 255, 255), false);
    stock[LTGRAY_BRUSH] = brush(RGB(192, 192, 192), false);
    stock[GRAY_BRUSH] = brush(RGB(128, 128, 128), false);
    stock[DKGRAY_BRUSH] = brush(RGB(64, 64, 64), false);
    stock[BLACK_BRUSH] = brush(RGB(0, 0, 0), false);
    // The null brush makes fillPath and brushColour paint nothing, whatever its colour.
    stock[NULL_BRUSH] = brush(0, true);
    stock[WHITE_PEN] = pen(RGB(255, 255, 255), PS_SOLID);
    stock[BLACK_PEN] = pen(RGB(0, 0, 0), PS_SOLID);
    stock[NULL_PEN] = pen(0, PS_NULL);
    // A negative height asks for the height of the characters, not of the whole line cell.
    stock[SYSTEM_FONT] = font(-13, FW_BOLD);
    stock[DEFAULT_GUI_FONT] = font(-11, FW_NORMAL);
  });
  return index >= 0 && index < 20 ? stock[index] : nullptr;
}

// One brush per system colour, made on first request and kept. Its colour is the one in force at
// that moment.
HBRUSH GetSysColorBrush(int index) {
  static std::mutex m;
  static HGDIOBJ brushes[32] = {};
  if (index < 0 || index >= 32) return nullptr;
  // Held while adopt takes the registry's lock, so code that holds the registry's lock must not
  // call this function.
  std::lock_guard hold(m);
  if (!brushes[index]) {
    auto* b = new Brush;
    b->colour = GetSysColor(index);
    b->stock = true;
    brushes[index] = adopt(b);
  }
  return static_cast<HBRUSH>(brushes[index]);
}

HPEN CreatePen(int style, int width, COLORREF colour) {
  auto* p = new Pen;
  p->style = style;
  // A width of 0 also means a line of one pixel.
  p->width = std::max(width, 1);
  p->colour = colour;
  return static_cast<HPEN>(adopt(p));
}

HBRUSH CreateSolidBrush(COLORREF colour) {
  auto* b = new Brush;
  b->colour = colour;
  return static_cast<HBRUSH>(adopt(b));
}

// Deletes a live object that is neither a DC nor stock. Only bitmaps are counted while selected; a
// pen, brush or font has to be selected out first, as the DC keeps a plain pointer to it.
BOOL DeleteObject(HGDIOBJ object) {
  if (!object) return FALSE;
  auto* o = static_cast<GdiObject*>(object);
  {
    Registry& r = registry();
    std::lock_guard hold(r.m);
    if (!r.live.count(o) || o->kind == GdiKind::Dc) return FALSE;
    // Reports success without deleting, so programs may pass stock objects here like their own.
    if (o->stock) return TRUE;
    // A bitmap still selected into a DC is not deleted (as on Win32).
    if (o->kind == GdiKind::Bitmap && static_cast<Bitmap*>(o)->selectedIn > 0) return FALSE;
    // Taken out under the lock that checked it, so of two threads deleting the same handle one
    // gets FALSE.
    r.live.erase(o);
  }
  delete o;
  return TRUE;
}

// Finds out the object's kind by trying one after another, and returns the object it replaces so
// that the caller can select it back.
HGDIOBJ SelectObject(HDC hdc, HGDIOBJ object) {
  Dc* dc = dcOf(hdc);
  if (!dc || !object) return nullptr;
  if (Pen* p = as<Pen>(object)) return std::exchange(dc->s.pen, p);
  if (Brush* b = as<Brush>(object)) return std::exchange(dc->s.brush, b);
  if (Font* f = as<Font>(object)) return std::exchange(dc->s.font, f);
  // A region sets the clip; what comes back is the result code of SelectClipRgn, not an earlier
  // region.
  if (as<Region>(object)) return HGDIOBJ(intptr_t(SelectClipRgn(hdc, static_cast<HRGN>(object))));
  if (Bitmap* b = as<Bitmap>(object)) {
    // Window and screen DCs draw on a surface of their own and take no bitmap.
    if (dc->hwnd || dc->screen) return nullptr;
    // A bitmap lives in one memory DC at a time.
    if (b->selectedIn > 0 && b != dc->bitmap && !b->stock) return nullptr;
    Bitmap* before = dc->bitmap ? dc->bitmap : stockBitmap();
    // The old bitmap is counted down before the new one is counted up, so selecting the same
    // bitmap again leaves its count unchanged.
    if (dc->bitmap) --dc->bitmap->selectedIn;
    dc->bitmap = b;
    ++b->selectedIn;
    // The drawing limit follows the bitmap's size; the old limit would cut off a larger bitmap.
    if (dc->limit) cairo_region_destroy(dc->limit);
    cairo_rectangle_int_t all{0, 0, b->width, b->height};
    dc->limit = cairo_region_create_rectangle(&all);
    return before;
  }
  return nullptr;
}

HGDIOBJ GetCurrentObject(HDC hdc, UINT type) {
  Dc* dc = dcOf(hdc);
  if (!dc) return nullptr;
  switch (type) {
    case OBJ_PEN: return dc->s.pen;
    case OBJ_BRUSH: return dc->s.brush;
    case OBJ_FONT: return dc->s.font;
    // A DC without a bitmap names the stock one, so the caller gets a valid handle.
    case OBJ_BITMAP: return dc->bitmap ? dc->bitmap : stockBitmap();
    default: return nullptr;
  }
}

// Describes a bitmap or a font. A null buffer asks for the size needed, a buffer too small gives
// 0, and so do other kinds of object.
int GetObjectW(HGDIOBJ object, int size, void* buffer) {
  if (Bitmap* b = as<Bitmap>(object)) {
    BITMAP bm;
    bm.bmWidth = b->width;
    bm.bmHeight = b->height;
    bm.bmPlanes = 1;
    bm.bmBitsPixel = WORD(b->mono ? 1 : b->dibBits ? b->dibBpp : 32);
    // Rows of a plain bitmap are counted in 16-bit units: 17 pixels of 1 bit take 4 bytes. A DIB
    // section reports its real row length.
    bm.bmWidthBytes = b->dibBits ? b->dibStride : ((b->width * bm.bmBitsPixel + 15) / 16) * 2;
    bm.bmBits = b->dibBits;
    if (!buffer) return sizeof bm;
    if (size < int(sizeof bm)) return 0;
    memcpy(buffer, &bm, sizeof bm);
    return sizeof bm;
  }
  if (Font* f = as<Font>(object)) {
    if (!buffer) return sizeof(LOGFONTW);
    if (size < int(sizeof(LOGFONTW))) return 0;
    memcpy(buffer, &f->lf, sizeof(LOGFONTW));
    return sizeof(LOGFONTW);
  }
  return 0;
}

// ---------------------------------------------------------------- device contexts
HDC CreateCompatibleDC(HDC) {
  // The new DC holds the one-pixel monochrome stock bitmap, so until another is selected drawing
  // is limited to that pixel.
  Dc* dc = newDc();
  dc->bitmap = stockBitmap();
  ++dc->bitmap->selectedIn;
  cairo_rectangle_int_t all{0, 0, 1, 1};
  dc->limit = cairo_region_create_rectangle(&all);
  return static_cast<HDC>(adopt(dc));
}

BOOL DeleteDC(HDC hdc) {
  Dc* dc = dcOf(hdc);
  // A window's DC is not ended here.
  if (!dc || dc->hwnd) return FALSE;
  {
    Registry& r = registry();
    std::lock_guard hold(r.m);
    r.live.erase(dc);
  }
  delete dc;
  return TRUE;
}

// Returns the depth of the stack, which RestoreDC accepts as a level. The selected bitmap and its
// limit are not part of the state and stay as they are.
int SaveDC(HDC hdc) {
  Dc* dc = dcOf(hdc);
  if (!dc) return 0;
  Dc::State copy = dc->s;
  // The copied state would share the region's pointer; with its own copy, either one can be
  // destroyed or changed alone.
  if (copy.clip) copy.clip = cairo_region_copy(copy.clip);
  dc->saved.push_back(copy);
  return int(dc->saved.size());
}

BOOL RestoreDC(HDC hdc, int saved) {
  Dc* dc = dcOf(hdc);
  if (!dc) return FALSE;
  const int n = int(dc->saved.size());
  // A negative number counts back from the newest: with three states saved, -1 is level 3 and -3
  // is level 1.
  const int level = saved < 0 ? n + saved + 1 : saved;
  if (level < 1 || level > n) return FALSE;
  if (dc->s.clip) cairo_region_destroy(dc->s.clip);
  // Takes over the saved state together with its clip region, which is therefore not destroyed
  // below.
  dc->s = dc->saved[size_t(level - 1)];
  // Levels above the restored one are dropped. The restored state has index level - 1, so starting
  // at `level` passes over it.
  for (int i = level; i < n; ++i)
    if (dc->saved[size_t(i)].clip) cairo_region_destroy(dc->saved[size_t(i)].clip);
  dc->saved.resize(size_t(level - 1));
  return TRUE;
}

int GetDeviceCaps(HDC hdc, int index) {
  switch (index) {
    // Logical and physical pixels are treated alike, at a fixed 96 to the inch.
    case LOGPIXELSX: case LOGPIXELSY: return 96;
    case BITSPIXEL: {
      Dc* dc = dcOf(hdc);
      return dc && dc->bitmap && dc->bitmap->mono ? 1 : 32;
    }
    case HORZRES: return GetSystemMetrics(SM_CXSCREEN);
    case VERTRES: return GetSystemMetrics(SM_CYSCREEN);
    default: return 0;
  }
}

COLORREF SetTextColor(HDC hdc, COLORREF c) {
  Dc* dc = dcOf(hdc);
  // This value marks an invalid DC; no colour made by RGB has its top byte set.
  return dc ? std::exchange(dc->s.text, c) : 0xFFFFFFFF;
}
COLORREF GetTextColor(HDC hdc) {
  Dc* dc = dcOf(hdc);
  return dc ? dc->s.text : 0xFFFFFFFF;
}
COLORREF SetBkColor(HDC hdc, COLORREF c) {
  Dc* dc = dcOf(hdc);
  return dc ? std::exchange(dc->s.bk, c) : 0xFFFFFFFF;
}
COLORREF GetBkColor(HDC hdc) {
  Dc* dc = dcOf(hdc);
  return dc ? dc->s.bk : 0xFFFFFFFF;
}
int SetBkMode(HDC hdc, int mode) {
  Dc* dc = dcOf(hdc);
  // An unknown mode changes nothing; 0 is neither of the two modes, so it tells of the failure.
  if (!dc || (mode != OPAQUE && mode != TRANSPARENT)) return 0;
  return std::exchange(dc->s.bkMode, mode);
}
int GetBkMode(HDC hdc) {
  Dc* dc = dcOf(hdc);
  return dc ? dc->s.bkMode : 0;
}
UINT SetTextAlign(HDC hdc, UINT align) {
  Dc* dc = dcOf(hdc);
  return dc ? std::exchange(dc->s.align, align) : 0xFFFFFFFF;
}
BOOL SetViewportOrgEx(HDC hdc, int x, int y, POINT* before) {
  Dc* dc = dcOf(hdc);
  if (!dc) return FALSE;
  if (before) *before = dc->s.viewport;
  dc->s.viewport = POINT{x, y};
  return TRUE;
}
BOOL GetViewportOrgEx(HDC hdc, POINT* origin) {
  Dc* dc = dcOf(hdc);
  if (!dc || !origin) return FALSE;
  *origin = dc->s.viewport;
  return TRUE;
}
// Logical and device units are both pixels; only the viewport moves them.
BOOL DPtoLP(HDC hdc, POINT* points, int count) {
  // With a viewport at (10, 5) the device point (12, 9) is the logical point (2, 4). The DC's own
  // origin on its surface is not counted in.
  Dc* dc = dcOf(hdc);
  if (!dc || !points) return FALSE;
  for (int i = 0; i < count; ++i) {
    points[i].x -= dc->s.viewport.x;
    points[i].y -= dc->s.viewport.y;
  }
  return TRUE;
}
BOOL LPtoDP(HDC hdc, POINT* points, int count) {
  Dc* dc = dcOf(hdc);
  if (!dc || !points) return FALSE;
  for (int i = 0; i < count; ++i) {
    points[i].x += dc->s.viewport.x;
    points[i].y += dc->s.viewport.y;
  }
  return TRUE;
}

// ---------------------------------------------------------------- bitmaps
HBITMAP CreateCompatibleBitmap(HDC hdc, int width, int height) {
  Dc* dc = dcOf(hdc);
  // A fresh memory DC holds the monochrome stock bitmap, so a program that wants a colour bitmap
  // has to pass another DC, such as the window's.
  if (!dc || width < 0 || height < 0) return nullptr;
  // A memory DC holding a monochrome bitmap makes monochrome ones.
  const bool mono = dc->bitmap && dc->bitmap->mono;
  return static_cast<HBITMAP>(adopt(makeBitmap(width, height, mono)));
}

// Wraps the caller's rows in a DIB header and lets SetDIBits convert them. A depth other than 1
// makes a 32-bit bitmap, and its bits are read as 32 bits a pixel.
HBITMAP CreateBitmap(int width, int height, UINT, UINT bitsPerPixel, const void* bits) {
  if (width < 0 || height < 0) return nullptr;
  const bool mono = bitsPerPixel == 1;
  Bitmap* b = makeBitmap(width, height, mono);
  if (bits) {
    BITMAPINFO info{};
    // BITMAPINFO has room for one colour; a 1-bit DIB needs two, so the header is laid over a
    // larger buffer.
    uint8_t storage[sizeof(BITMAPINFOHEADER) + 2 * sizeof(RGBQUAD)] = {};
    auto* bi = reinterpret_cast<BITMAPINFO*>(storage);
    bi->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi->bmiHeader.biWidth = width;
    // Negative for top-down: the rows given to CreateBitmap start at the top.
    bi->bmiHeader.biHeight = -height;
    bi->bmiHeader.biBitCount = WORD(mono ? 1 : 32);
    (void)info;
    if (mono) {
      bi->bmiColors[0] = RGBQUAD{0, 0, 0, 0};
      reinterpret_cast<RGBQUAD*>(storage + sizeof(BITMAPINFOHEADER))[1] = RGBQUAD{255, 255, 255, 0};
      // Rows of CreateBitmap are padded to 16 bits, a DIB's to 32.
      const int wordRow = ((width + 15) / 16) * 2, dibRow = dibStride(width, 1);
      // For 10 pixels a source row has 2 bytes and a DIB row 4. The source row is not the longer
      // one for any width, so the copy stays within its row.
      std::vector<uint8_t> rows(size_t(dibRow) * height);
      for (int y = 0; y < height; ++y)
        memcpy(rows.data() + size_t(y) * dibRow, static_cast<const uint8_t*>(bits) + size_t(y) * wordRow, size_t(wordRow));
      // Registered before the bits are set, because SetDIBits looks the handle up.
      HBITMAP h = static_cast<HBITMAP>(adopt(b));
      SetDIBits(nullptr, h, 0, UINT(height), rows.data(), bi, DIB_RGB_COLORS);
      return h;
    }
    HBITMAP h = static_cast<HBITMAP>(adopt(b));
    SetDIBits(nullptr, h, 0, UINT(height), bits, bi, DIB_RGB_COLORS);
    return h;
  }
  return static_cast<HBITMAP>(adopt(b));
}

// Makes a bitmap whose bits the program can also write directly. Where the layouts match, bits and
// surface are one memory; otherwise pull and push convert between two. Sizes, depths and
// compression outside the list below give null.
HBITMAP CreateDIBSection(HDC, const BITMAPINFO* info, UINT, void** bits, void*, DWORD) {
  if (!info) return nullptr;
  const BITMAPINFOHEADER& h = info->bmiHeader;
  const int width = h.biWidth, height = std::abs(h.biHeight);
  // Eight bits a pixel only with a palette of two colours: one byte a pixel,
  // each the index of its colour.
  const bool twoColour8 = h.biBitCount == 8 && h.biClrUsed == 2;
  if (width <= 0 || height == 0 || h.biCompression != BI_RGB ||
      (h.biBitCount != 1 && h.biBitCount != 24 && h.biBitCount != 32 && !twoColour8))
    return nullptr;
  Bitmap* b = makeBitmap(width, height, h.biBitCount == 1);
  b->dibBpp = h.biBitCount;
  // The sign of the height gives the row order; its size was taken above.
  b->dibTopDown = h.biHeight < 0;
  b->dibStride = dibStride(width, h.biBitCount);
  if (b->mono || twoColour8) {
    b->dibColors[0] = info->bmiColors[0];
    // The colours follow the header, whose length is biSize. The second is reached through bytes,
    // as the structure declares one.
    b->dibColors[1] = reinterpret_cast<const RGBQUAD*>(reinterpret_cast<const uint8_t*>(info) + h.biSize)[1];
  }
  // Both layouts have four bytes a pixel, the same byte order, no padding and the top row first.
  if (h.biBitCount == 32 && b->dibTopDown) {
    // Shared with the surface: no copying.
    b->dibBits = cairo_image_surface_get_data(b->surface);
  } else {
    b->dibBits = g_malloc0(size_t(b->dibStride) * height);
    b->dibOwned = true;
    // Writes the new black surface out in the DIB's own terms, so both sides agree from the start.
    // If colour 0 is white, black pixels are not zero bits.
    b->push();
  }
  if (bits) *bits = b->dibBits;
  return static_cast<HBITMAP>(adopt(b));
}

// Copies rows out in the depth and row order that the caller's header asks for, whatever the
// bitmap has itself. Returns the number of rows written, or 0 for an unsupported depth.
int GetDIBits(HDC, HBITMAP bitmap, UINT start, UINT lines, void* bits, BITMAPINFO* info, UINT) {
  Bitmap* b = as<Bitmap>(bitmap);
  if (!b || !info) return 0;
  BITMAPINFOHEADER& h = info->bmiHeader;
  // Without a buffer this is a question: the header is filled in, keeping a depth the caller has
  // set, so that the caller can allocate biSizeImage bytes.
  if (!bits) {
    h.biWidth = b->width;
    h.biHeight = b->height;
    h.biPlanes = 1;
    if (!h.biBitCount) h.biBitCount = WORD(b->mono ? 1 : 32);
    h.biCompression = BI_RGB;
    h.biSizeImage = DWORD(dibStride(b->width, h.biBitCount) * b->height);
    return b->height;
  }
  const int bpp = h.biBitCount;
  if (bpp != 1 && bpp != 24 && bpp != 32) return 0;
  const bool topDown = h.biHeight < 0;
  const int stride = dibStride(b->width, bpp);
  // Fetches what the program has written straight into a DIB section.
  b->pull();
  cairo_surface_flush(b->surface);
  if (bpp == 1) {
    // Entry 0 black, entry 1 white.
    auto* colours = reinterpret_cast<RGBQUAD*>(reinterpret_cast<uint8_t*>(info) + h.biSize);
    colours[0] = RGBQUAD{0, 0, 0, 0};
    colours[1] = RGBQUAD{255, 255, 255, 0};
  }
  const uint8_t* data = cairo_image_surface_get_data(b->surface);
  const int sstride = cairo_image_surface_get_stride(b->surface);
  // One row of full pixels, needed just when a 1-bit bitmap is read in colour.
  std::vector<uint32_t> pixels(b->mono && bpp != 1 ? size_t(b->width) : 0);
  int done = 0;
  // Stops at the bitmap's last row, so asking for too many lines is harmless and shows in the
  // result.
  for (UINT line = start; line < start + lines && int(line) < b->height; ++line, ++done) {
    // DIB line 0 is the bottom row unless the DIB is top-down.
    const int y = topDown ? int(line) : b->height - 1 - int(line);
    // The first row asked for goes to the start of the buffer, whatever `start` is.
    auto* dst = static_cast<uint8_t*>(bits) + size_t(line - start) * stride;
    // Clears the padding at the row's end too, so the caller gets no leftover bytes.
    memset(dst, 0, size_t(stride));
    const uint8_t* row = data + size_t(y) * sstride;
    const auto* in = reinterpret_cast<const uint32_t*>(row);
    if (b->mono && bpp == 1) {
      a1RowToMono(row, dst, b->width, false);
      continue;
    }
    if (b->mono) {
      a1ToPixels(row, pixels.data(), b->width, 0xFF000000u, 0xFFFFFFFFu);
      in = pixels.data();
    }
    if (bpp == 1) {
      pixelsToMono(in, dst, b->width);
    } else if (bpp == 24) {
      for (int x = 0; x < b->width; ++x) {
        dst[x * 3] = uint8_t(in[x]);
        dst[x * 3 + 1] = uint8_t(in[x] >> 8);
        dst[x * 3 + 2] = uint8_t(in[x] >> 16);
      }
    } else {
      auto* out = reinterpret_cast<uint32_t*>(dst);
      for (int x = 0; x < b->width; ++x) out[x] = in[x] & 0x00FFFFFFu;
    }
  }
  return done;
}

// Copies rows of a DIB into a bitmap and converts the depth. The part that both have in common is
// written; the rest of the bitmap keeps its pixels.
int SetDIBits(HDC, HBITMAP bitmap, UINT start, UINT lines, const void* bits, const BITMAPINFO* info, UINT) {
  Bitmap* b = as<Bitmap>(bitmap);
  if (!b || !info || !bits) return 0;
  const BITMAPINFOHEADER& h = info->bmiHeader;
  const int bpp = h.biBitCount;
  if (bpp != 1 && bpp != 24 && bpp != 32) return 0;
  const int width = std::min<int>(h.biWidth, b->width);
  const int dibHeight = std::abs(h.biHeight);
  const bool topDown = h.biHeight < 0;
  // Computed from the DIB's full width, not the clipped one, or the rows after the first would be
  // read from the wrong place.
  const int stride = dibStride(h.biWidth, bpp);
  const auto* colours = reinterpret_cast<const RGBQUAD*>(reinterpret_cast<const uint8_t*>(info) + h.biSize);
  // push at the end rewrites the DIB section's bits from the whole surface, so pixels the program
  // wrote there, outside these rows, must be taken in first.
  b->pull();
  cairo_surface_flush(b->surface);
  uint8_t* data = cairo_image_surface_get_data(b->surface);
  const int sstride = cairo_image_surface_get_stride(b->surface);
  // Only 1-bit bits come with a colour table.
  const uint32_t zero = bpp == 1 ? pixelOf(RGB(colours[0].rgbRed, colours[0].rgbGreen, colours[0].rgbBlue)) : 0;
  const uint32_t one = bpp == 1 ? pixelOf(RGB(colours[1].rgbRed, colours[1].rgbGreen, colours[1].rgbBlue)) : 0;
  std::vector<uint32_t> pixels(b->mono && bpp != 1 ? size_t(std::max(width, 0)) : 0);
  int done = 0;
  for (UINT line = start; line < start + lines && int(line) < dibHeight; ++line, ++done) {
    const int y = topDown ? int(line) : dibHeight - 1 - int(line);
    // Rows the bitmap is too low for are passed over, yet counted in the result.
    if (y < 0 || y >= b->height) continue;
    const auto* src = static_cast<const uint8_t*>(bits) + size_t(line - start) * stride;
    uint8_t* row = data + size_t(y) * sstride;
    if (bpp == 1 && b->mono) {
      monoRowToA1(src, row, width, whiteish(zero), whiteish(one));
      continue;
    }
    // A 1-bit target cannot take colour pixels directly: the row is built in a buffer and reduced
    // by pixelsToA1 below.
    auto* out = b->mono ? pixels.data() : reinterpret_cast<uint32_t*>(row);
    if (bpp == 1) {
      // The leftmost pixel is the highest bit of its byte: x = 0 reads bit 7, x = 9 reads bit 6 of
      // the second byte.
      for (int x = 0; x < width; ++x) out[x] = (src[x >> 3] >> (7 - (x & 7))) & 1 ? one : zero;
    } else if (bpp == 24) {
      for (int x = 0; x < width; ++x)
        out[x] = 0xFF000000u | uint32_t(src[x * 3 + 2]) << 16 | uint32_t(src[x * 3 + 1]) << 8 | src[x * 3];
    } else {
      const auto* in = reinterpret_cast<const uint32_t*>(src);
      for (int x = 0; x < width; ++x) out[x] = in[x] | 0xFF000000u;
    }
    if (b->mono) pixelsToA1(out, row, width);
  }
  cairo_surface_mark_dirty(b->surface);
  b->push();
  return done;
}

// Loads an icon from a file or resource, or a bitmap from a file. A bitmap keeps the size it has
// in the file; cx and cy count for icons.
HANDLE LoadImageW(HINSTANCE instance, const char* name, UINT type, int cx, int cy, UINT flags) {
  if (type == IMAGE_ICON) {
    // The system's icon size is used only if the caller gave neither side and asked for the
    // default.
    if (cx <= 0 && cy <= 0 && (flags & LR_DEFAULTSIZE)) {
      cx = GetSystemMetrics(SM_CXICON);
      cy = GetSystemMetrics(SM_CYICON);
    }
    return (flags & LR_LOADFROMFILE) ? loadIconFile(name, cx, cy) : loadIconResource(instance, name, cx, cy);
  }
  if (type != IMAGE_BITMAP || !name || !(flags & LR_LOADFROMFILE)) return nullptr;
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(name, &error);
  if (!pixbuf) {
    g_clear_error(&error);
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf), rowstride = gdk_pixbuf_get_rowstride(pixbuf);
  const uint8_t* pixels = gdk_pixbuf_get_pixels(pixbuf);
  HBITMAP h;
  // 24 bits a pixel and bottom-up, so the section has bits of its own that push fills below.
  if (flags & LR_CREATEDIBSECTION) {
    BITMAPINFO bi{};
    bi.bmiHeader.biWidth = width;
    bi.bmiHeader.biHeight = height;
    bi.bmiHeader.biBitCount = 24;
    h = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, nullptr, nullptr, 0);
  } else {
    h = static_cast<HBITMAP>(adopt(makeBitmap(width, height, false)));
  }
  // Also catches a failed CreateDIBSection, as looking up a null handle gives null.
  Bitmap* b = as<Bitmap>(h);
  if (!b) {
    g_object_unref(pixbuf);
    return nullptr;
  }
  uint8_t* data = cairo_image_surface_get_data(b->surface);
  const int stride = cairo_image_surface_get_stride(b->surface);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // A pixel has three bytes, or four with alpha, which is ignored; rows may be padded, hence
      // the separate row stride.
      const uint8_t* p = pixels + size_t(y) * rowstride + size_t(x) * channels;
      reinterpret_cast<uint32_t*>(data + size_t(y) * stride)[x] =
          0xFF000000u | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    }
  cairo_surface_mark_dirty(b->surface);
  // Carries the picture into the bits of a DIB section; a plain bitmap has none and is left alone.
  b->push();
  g_object_unref(pixbuf);
  return h;
}

BOOL GdiFlush() { return TRUE; }

// ---------------------------------------------------------------- copying
BOOL BitBlt(HDC hdest, int x, int y, int width, int height, HDC hsrc, int xs, int ys, DWORD rop) {
  // Plain copies between surfaces of the same format are left to Cairo; whatever needs a raster
  // operation or a change between 1 bit and colour goes through blitGeneric.
  Dc* dest = dcOf(hdest);
  Dc* src = dcOf(hsrc);
  // An empty rectangle counts as done, a negative size as a failure.
  if (!dest || width <= 0 || height <= 0) return width == 0 || height == 0;
  const uint8_t rop3 = uint8_t(rop >> 16);
  if (rop == SRCCOPY && src) {
    POINT off{};
    cairo_surface_t* s = sourceOf(src, &off);
    if (!s) return FALSE;
    Canvas canvas(dest);
    // Between 1 bit and colour the DCs' text and background colours come in, which a Cairo copy
    // knows nothing of.
    bool fast = canvas && isMono(s) == isMono(cairo_get_target(canvas.cr()));
    if (fast) {
      cairo_t* cr = canvas.cr();
      cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
      // Places the source so that its pixel (xs, ys) lands on (x, y): copying from 3 to 10 puts
      // the source's left edge at 7.
      cairo_set_source_surface(cr, s, x - xs - off.x, y - ys - off.y);
      cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
      cairo_rectangle(cr, x, y, width, height);
      cairo_fill(cr);
    }
    cairo_surface_destroy(s);
    if (fast) return TRUE;
  }
  // Operations on the pattern and destination alone may come without a source DC.
  if (ropUsesSource(rop3) && !src) return FALSE;
  return blitGeneric(dest, x, y, width, height, src, xs, ys, nullptr, 0, 0, rop);
}

BOOL PatBlt(HDC hdc, int x, int y, int width, int height, DWORD rop) {
  // There is no source here, so codes that use one are refused.
  if (ropUsesSource(uint8_t(rop >> 16))) return FALSE;
  return BitBlt(hdc, x, y, width, height, nullptr, 0, 0, rop);
}

BOOL MaskBlt(HDC hdest, int x, int y, int width, int height, HDC hsrc, int xs, int ys,
             HBITMAP hmask, int xm, int ym, DWORD rop) {
  Bitmap* mask = as<Bitmap>(hmask);
  // Without a mask this is an ordinary copy; the top byte, the background operation, is cut off.
  if (!hmask) return BitBlt(hdest, x, y, width, height, hsrc, xs, ys, rop & 0x00FFFFFF);
  Dc* dest = dcOf(hdest);
  Dc* src = dcOf(hsrc);
  // A handle that is not a live 1-bit bitmap is a failure, unlike a null one.
  if (!dest || !mask || !mask->mono) return FALSE;
  if (width <= 0 || height <= 0) return TRUE;
  // The second code, 0xAA in the table, keeps the destination. This pair draws a picture with
  // transparent parts and has a quicker way.
  if (rop == MAKEROP4(SRCCOPY, 0x00AA0029) && src) {
    // Source where the mask is 1, the destination left alone where 0.
    POINT off{};
    cairo_surface_t* s = sourceOf(src, &off);
    if (!s) return FALSE;
    Canvas canvas(dest);
    const bool fast = canvas && !isMono(s) && !isMono(cairo_get_target(canvas.cr()));
    if (fast) {
      cairo_t* cr = canvas.cr();
      const int sx = x - xs - off.x, sy = y - ys - off.y;  // where the source's (0, 0) lands
      // Sources are opaque, so this is a copy of the mask's runs: Cairo has
      // no quick way with a 1-bit mask, but has one with boxes.
      cairo_region_t* runs = a1Runs(mask->surface, xm, ym, width, height);
      // From the mask's coordinates to the destination's: mask pixel (xm, ym) belongs to (x, y).
      cairo_region_translate(runs, x - xm, y - ym);
      const cairo_rectangle_int_t from{sx, sy, cairo_image_surface_get_width(s), cairo_image_surface_get_height(s)};
      // Outside the source there are no pixels to copy; with the SOURCE operator Cairo would write
      // blank ones there instead of leaving the destination.
      cairo_region_intersect_rectangle(runs, &from);
      const int n = cairo_region_num_rectangles(runs);
      for (int i = 0; i < n; ++i) {
        cairo_rectangle_int_t r;
        cairo_region_get_rectangle(runs, i, &r);
        cairo_rectangle(cr, r.x, r.y, r.width, r.height);
      }
      cairo_region_destroy(runs);
      // No rectangles means that nothing in the mask is set within reach of the source, and the
      // destination stays as it is.
      if (n > 0) {
        cairo_clip(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_set_source_surface(cr, s, sx, sy);
        cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
        cairo_paint(cr);
      }
    }
    cairo_surface_destroy(s);
    if (fast) return TRUE;
  }
  return blitGeneric(dest, x, y, width, height, src, xs, ys, mask, xm, ym, rop);
}

namespace {

// Scales a part of a surface into the DC, taking the nearest pixel instead of blending. StretchBlt
// and StretchDIBits share it; the surface stays the caller's.
bool stretch(Dc* dest, int x, int y, int w, int h, cairo_surface_t* s, double sx, double sy, int sw,
             int sh) {
  // Nothing to draw counts as success, and it keeps the divisions below from a zero.
  if (!w || !h || !sw || !sh) return true;
  Canvas canvas(dest);
  if (!canvas) return false;
  cairo_t* cr = canvas.cr();
  // Negative sizes mirror.
  const double fx = double(w) / sw, fy = double(h) / sh;
  // Clips in the destination's coordinates, so it must come before the scaling. With x = 20 and w
  // = -10 the box runs from 10 to 20.
  cairo_rectangle(cr, std::min(x, x + w), std::min(y, y + h), std::abs(w), std::abs(h));
  cairo_clip(cr);
  // Source pixel (sx, sy) lands on (x, y). For 10 pixels stretched to 20 the scale is 2, and pixel
  // sx + 3 starts at x + 6.
  cairo_translate(cr, x, y);
  cairo_scale(cr, fx, fy);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, s, -sx, -sy);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
  cairo_paint(cr);
  return true;
}

}  // namespace

BOOL StretchBlt(HDC hdest, int x, int y, int width, int height, HDC hsrc, int xs, int ys, int ws,
                int hs, DWORD rop) {
  // Equal sizes need no scaling, and BitBlt knows the raster operations.
  if (width == ws && height == hs) return BitBlt(hdest, x, y, width, height, hsrc, xs, ys, rop);
  Dc* dest = dcOf(hdest);
  Dc* src = dcOf(hsrc);
  if (!dest || !src) return FALSE;
  POINT off{};
  cairo_surface_t* s = sourceOf(src, &off);
  if (!s) return FALSE;
  const bool ok = stretch(dest, x, y, width, height, s, xs + off.x, ys + off.y, ws, hs);
  cairo_surface_destroy(s);
  return ok;
}

int StretchDIBits(HDC hdc, int xd, int yd, int wd, int hd, int xs, int ys, int ws, int hs,
                  const void* bits, const BITMAPINFO* info, UINT usage, DWORD) {
  Dc* dest = dcOf(hdc);
  if (!dest || !bits || !info) return 0;
  const BITMAPINFOHEADER& h = info->bmiHeader;
  // The DIB is first turned into a 32-bit bitmap of its full size, from which the wanted part is
  // scaled; both ways out below delete it.
  HBITMAP tmp = CreateBitmap(h.biWidth, std::abs(h.biHeight), 1, 32, nullptr);
  if (!SetDIBits(nullptr, tmp, 0, UINT(std::abs(h.biHeight)), bits, info, usage)) {
    DeleteObject(tmp);
    return 0;
  }
  Bitmap* b = as<Bitmap>(tmp);
  // The source rectangle counts from the DIB's bottom row when bottom-up.
  const int sy = h.biHeight > 0 ? h.biHeight - ys - hs : ys;
  // For a bottom-up DIB of 10 rows, ys = 0 and hs = 4 mean its lowest four rows, so sy is 6.
  const bool ok = stretch(dest, xd, yd, wd, hd, b->surface, xs, sy, ws, hs);
  DeleteObject(tmp);
  // The number of source rows used, as a positive number even when mirrored.
  return ok ? std::abs(hs) : 0;
}

// Gives 0xFFFFFFFF for an invalid DC or a point outside the surface. The clip is not consulted.
COLORREF GetPixel(HDC hdc, int x, int y) {
  Dc* dc = dcOf(hdc);
  if (!dc) return 0xFFFFFFFF;
  POINT off{};
  cairo_surface_t* s = sourceOf(dc, &off);
  if (!s) return 0xFFFFFFFF;
  bool in;
  const uint32_t p = readPixel(s, x + off.x, y + off.y, &in);
  cairo_surface_destroy(s);
  return in ? colourOf(p) : 0xFFFFFFFF;
}

COLORREF SetPixel(HDC hdc, int x, int y, COLORREF colour) {
  // A null DC makes an empty canvas, so one test covers both a bad handle and a missing surface.
  Canvas canvas(dcOf(hdc));
  if (!canvas) return 0xFFFFFFFF;
  setSourceColour(canvas.cr(), colour);
  cairo_rectangle(canvas.cr(), x, y, 1, 1);
  cairo_fill(canvas.cr());
  return colour;
}

// ---------------------------------------------------------------- shapes
namespace {

// A brush handle may be a system colour plus one (class backgrounds).
bool brushColour(HBRUSH h, COLORREF* c) {
  const auto v = reinterpret_cast<uintptr_t>(h);
  // A value from 1 to 32 is a colour index plus one, since index 0 would otherwise look like a
  // null handle. Objects do not lie at such low addresses.
  if (v > 0 && v <= 32) {
    *c = GetSysColor(int(v) - 1);
    return true;
  }
  Brush* b = as<Brush>(h);
  // A null brush is no error but has no colour; FillRect and its like then draw nothing and return
  // 0.
  if (!b || b->null) return false;
  *c = b->colour;
  return true;
}

// Fills with the DC's brush and keeps the path. RoundRect strokes the same path afterwards;
// callers with another outline clear it themselves.
void fillPath(Dc* dc, cairo_t* cr) {
  COLORREF c;
  if (dc->s.brush && !dc->s.brush->null) {
    c = dc->s.brush->colour;
    setSourceColour(cr, c);
    cairo_fill_preserve(cr);
  }
}

// Draws the outline with the DC's pen. The path is used up in both cases, with or without a pen,
// so nothing is left over for a later shape.
void strokePath(Dc* dc, cairo_t* cr) {
  Pen* p = dc->s.pen;
  if (!p || p->style == PS_NULL) {
    cairo_new_path(cr);
    return;
  }
  setSourceColour(cr, p->colour);
  cairo_set_line_width(cr, p->width);
  // Lengths in pixels: six drawn and two left out, or one and one. Styles not named here are drawn
  // solid.
  if (p->style == PS_DASH) {
    const double d[] = {6, 2};
    cairo_set_dash(cr, d, 2, 0);
  } else if (p->style == PS_DOT) {
    const double d[] = {1, 1};
    cairo_set_dash(cr, d, 2, 0);
  }
  cairo_stroke(cr);
  cairo_set_dash(cr, nullptr, 0, 0);
}

// The path of a rounded rectangle through pixel centres (as GDI's outline).
void roundRectPath(cairo_t* cr, double l, double t, double r, double b, double ew, double eh) {
  // ew and eh are the full width and height of the corner's ellipse, hence the halves. They are
  // held to half the rectangle, so opposite corners cannot overlap.
  const double rx = std::min(ew / 2, (r - l) / 2), ry = std::min(eh / 2, (b - t) / 2);
  if (rx <= 0 || ry <= 0) {
    cairo_rectangle(cr, l, t, r - l, b - t);
    return;
  }
  // Without this Cairo would join an earlier point to the first arc with a line.
  cairo_new_sub_path(cr);
  // Adds a quarter of a unit circle stretched to rx by ry. The scale is undone at once, so it
  // shapes the path but not the pen that strokes it later.
  auto corner = [&](double cx, double cy, double a0) {
    cairo_save(cr);
    cairo_translate(cr, cx, cy);
    cairo_scale(cr, rx, ry);
    cairo_arc(cr, 0, 0, 1, a0, a0 + M_PI / 2);
    cairo_restore(cr);
  };
  // Clockwise from the top right; cairo_arc itself draws the straight sides between one arc's end
  // and the next one's start.
  corner(r - rx, t + ry, -M_PI / 2);
  corner(r - rx, b - ry, 0);
  corner(l + rx, b - ry, M_PI / 2);
  corner(l + rx, t + ry, M_PI);
  cairo_close_path(cr);
}

}  // namespace

// The right and bottom edges are not filled: a rectangle from 0 to 10 covers pixels 0 to 9.
// Returns 0 when there is no colour or nothing to draw on.
int FillRect(HDC hdc, const RECT* rect, HBRUSH brush) {
  COLORREF c;
  if (!rect || !brushColour(brush, &c)) return 0;
  Canvas canvas(dcOf(hdc));
  if (!canvas) return 0;
  setSourceColour(canvas.cr(), c);
  cairo_rectangle(canvas.cr(), rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top);
  cairo_fill(canvas.cr());
  return 1;
}

int FrameRect(HDC hdc, const RECT* rect, HBRUSH brush) {
  COLORREF c;
  if (!rect || !brushColour(brush, &c)) return 0;
  // An empty rectangle has no frame; that counts as success.
  if (rect->right <= rect->left || rect->bottom <= rect->top) return 1;
  Canvas canvas(dcOf(hdc));
  if (!canvas) return 0;
  cairo_t* cr = canvas.cr();
  setSourceColour(cr, c);
  const int w = rect->right - rect->left, h = rect->bottom - rect->top;
  cairo_rectangle(cr, rect->left, rect->top, w, h);
  // With the even-odd rule the inner rectangle becomes a hole, leaving a ring of one pixel: a 10
  // by 6 frame has an 8 by 4 hole. At two pixels or less there is no inside and the whole is
  // filled.
  if (w > 2 && h > 2) {
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
    cairo_rectangle(cr, rect->left + 1, rect->top + 1, w - 2, h - 2);
  }
  cairo_fill(cr);
  return 1;
}

BOOL Rectangle(HDC hdc, int l, int t, int r, int b) {
  Dc* dc = dcOf(hdc);
  Canvas canvas(dc);
  if (!canvas) return FALSE;
  cairo_t* cr = canvas.cr();
  // Corners may come in either order.
  if (r < l) std::swap(l, r);
  if (b < t) std::swap(t, b);
  // The interior is the rectangle less the right and bottom edges; the
  // pen runs along the outermost pixels inside it.
  cairo_rectangle(cr, l, t, r - l, b - t);
  fillPath(dc, cr);
  // fillPath has kept its path, and the pen runs along a different one.
  cairo_new_path(cr);
  // Moved in by half the pen's width, so the stroke stays within the rectangle. From 0 to 10 with
  // a pen of 1 the line runs at 0.5 and 9.5 and covers pixels 0 and 9.
  const double half = dc->s.pen ? dc->s.pen->width / 2.0 : 0.5;
  cairo_rectangle(cr, l + half, t + half, r - l - 2 * half, b - t - 2 * half);
  strokePath(dc, cr);
  return TRUE;
}

BOOL RoundRect(HDC hdc, int l, int t, int r, int b, int ew, int eh) {
  Dc* dc = dcOf(hdc);
  Canvas canvas(dc);
  if (!canvas) return FALSE;
  cairo_t* cr = canvas.cr();
  // Fill and outline share this path through the pixel centres; the pen then covers the fill's
  // edge.
  roundRectPath(cr, l + 0.5, t + 0.5, r - 0.5, b - 0.5, ew, eh);
  fillPath(dc, cr);
  strokePath(dc, cr);
  return TRUE;
}

BOOL Ellipse(HDC hdc, int l, int t, int r, int b) {
  // With corner ellipses as large as the box, the four quarter arcs meet and no straight sides
  // remain.
  return RoundRect(hdc, l, t, r, b, r - l, b - t);
}

BOOL MoveToEx(HDC hdc, int x, int y, POINT* before) {
  Dc* dc = dcOf(hdc);
  if (!dc) return FALSE;
  if (before) *before = dc->s.current;
  // Kept in logical coordinates and within the saved state, so RestoreDC brings the old position
  // back.
  dc->s.current = POINT{x, y};
  return TRUE;
}

BOOL LineTo(HDC hdc, int x, int y) {
  Dc* dc = dcOf(hdc);
  Canvas canvas(dc);
  if (!canvas) return FALSE;
  cairo_t* cr = canvas.cr();
  const POINT from = dc->s.current;
  // The last pixel is not drawn: the line ends half a pixel short of it.
  const double dx = x - from.x, dy = y - from.y, len = std::hypot(dx, dy);
  // A line without length draws nothing, and dividing by its length would fail.
  if (len > 0) {
    cairo_move_to(cr, from.x + 0.5, from.y + 0.5);
    cairo_line_to(cr, x + 0.5 - dx / len * 0.5, y + 0.5 - dy / len * 0.5);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_SQUARE);
    strokePath(dc, cr);
  }
  // The next line starts at the point asked for, not at the shortened end, so that joined lines
  // leave no gap.
  dc->s.current = POINT{x, y};
  return TRUE;
}

// Draws through the pixel centres of the points; the DC's current position is neither used nor
// moved.
BOOL Polyline(HDC hdc, const POINT* points, int count) {
  Dc* dc = dcOf(hdc);
  Canvas canvas(dc);
  if (!canvas || !points || count < 2) return FALSE;
  cairo_t* cr = canvas.cr();
  cairo_move_to(cr, points[0].x + 0.5, points[0].y + 0.5);
  for (int i = 1; i < count; ++i) cairo_line_to(cr, points[i].x + 0.5, points[i].y + 0.5);
  strokePath(dc, cr);
  return TRUE;
}

BOOL Polygon(HDC hdc, const POINT* points, int count) {
  Dc* dc = dcOf(hdc);
  Canvas canvas(dc);
  if (!canvas || !points || count < 2) return FALSE;
  cairo_t* cr = canvas.cr();
  // The interior is filled along the whole coordinates, while the outline below goes through pixel
  // centres, so the path is built twice.
  cairo_move_to(cr, points[0].x, points[0].y);
  for (int i = 1; i < count; ++i) cairo_line_to(cr, points[i].x, points[i].y);
  cairo_close_path(cr);
  fillPath(dc, cr);
  cairo_new_path(cr);
  cairo_move_to(cr, points[0].x + 0.5, points[0].y + 0.5);
  for (int i = 1; i < count; ++i) cairo_line_to(cr, points[i].x + 0.5, points[i].y + 0.5);
  cairo_close_path(cr);
  strokePath(dc, cr);
  return TRUE;
}

// Draws up to two rings, an outer and an inner one, whose light and dark sides make the area look
// raised or sunken. Sides without a flag are neither drawn nor taken off the rectangle.
BOOL DrawEdge(HDC hdc, RECT* rect, UINT edge, UINT flags) {
  if (!rect) return FALSE;
  RECT r = *rect;
  // Draws one ring and then shrinks r, so that the next ring lies inside it. Bottom and right come
  // last and so own the corners they share with the other two sides.
  auto line = [&](COLORREF topLeft, COLORREF bottomRight) {
    HBRUSH a = CreateSolidBrush(topLeft), b = CreateSolidBrush(bottomRight);
    RECT s;
    if (flags & BF_TOP) FillRect(hdc, &(s = RECT{r.left, r.top, r.right, r.top + 1}), a);
    if (flags & BF_LEFT) FillRect(hdc, &(s = RECT{r.left, r.top, r.left + 1, r.bottom}), a);
    if (flags & BF_BOTTOM) FillRect(hdc, &(s = RECT{r.left, r.bottom - 1, r.right, r.bottom}), b);
    if (flags & BF_RIGHT) FillRect(hdc, &(s = RECT{r.right - 1, r.top, r.right, r.bottom}), b);
    DeleteObject(a);
    DeleteObject(b);
    if (flags & BF_LEFT) ++r.left;
    if (flags & BF_TOP) ++r.top;
    if (flags & BF_RIGHT) --r.right;
    if (flags & BF_BOTTOM) --r.bottom;
  };
  if (edge & BDR_RAISEDOUTER) line(GetSysColor(COLOR_3DLIGHT), GetSysColor(COLOR_3DDKSHADOW));
  else if (edge & BDR_SUNKENOUTER) line(GetSysColor(COLOR_BTNSHADOW), GetSysColor(COLOR_BTNHIGHLIGHT));
  if (edge & BDR_RAISEDINNER) line(GetSysColor(COLOR_BTNHIGHLIGHT), GetSysColor(COLOR_BTNSHADOW));
  else if (edge & BDR_SUNKENINNER) line(GetSysColor(COLOR_3DDKSHADOW), GetSysColor(COLOR_3DLIGHT));
  // Hands back the area that is left inside the rings.
  if (flags & BF_ADJUST) *rect = r;
  return TRUE;
}

BOOL DrawFocusRect(HDC hdc, const RECT* rect) {
  if (!rect) return FALSE;
  Canvas canvas(dcOf(hdc));
  if (!canvas) return FALSE;
  cairo_t* cr = canvas.cr();
  // The difference from white inverts a pixel, so drawing the same rectangle a second time removes
  // it.
  cairo_set_operator(cr, CAIRO_OPERATOR_DIFFERENCE);
  cairo_set_source_rgb(cr, 1, 1, 1);
  // Every second pixel, from the left corner on, along the top and bottom edges.
  for (int x = rect->left; x < rect->right; x += 2) {
    cairo_rectangle(cr, x, rect->top, 1, 1);
    cairo_rectangle(cr, x, rect->bottom - 1, 1, 1);
  }
  // Starts two below the corner, which the top row has drawn, and stops before the bottom row.
  for (int y = rect->top + 2; y < rect->bottom - 1; y += 2) {
    cairo_rectangle(cr, rect->left, y, 1, 1);
    cairo_rectangle(cr, rect->right - 1, y, 1, 1);
  }
  cairo_fill(cr);
  return TRUE;
}

// The region counts in logical coordinates here, since its boxes pass through the canvas's
// translation; the DC's clip applies as well.
BOOL FillRgn(HDC hdc, HRGN rgn, HBRUSH brush) {
  Region* r = as<Region>(rgn);
  COLORREF c;
  if (!r || !brushColour(brush, &c)) return FALSE;
  Canvas canvas(dcOf(hdc));
  if (!canvas) return FALSE;
  cairo_t* cr = canvas.cr();
  setSourceColour(cr, c);
  for (int i = 0, n = cairo_region_num_rectangles(r->r); i < n; ++i) {
    cairo_rectangle_int_t b;
    cairo_region_get_rectangle(r->r, i, &b);
    cairo_rectangle(cr, b.x, b.y, b.width, b.height);
  }
  cairo_fill(cr);
  return TRUE;
}

int MulDiv(int number, int numerator, int denominator) {
  if (!denominator) return -1;
  // The product of two ints can exceed 32 bits, so it is formed in 64.
  const int64_t p = int64_t(number) * numerator;
  // Rounded half away from zero.
  const int64_t q = (p >= 0) == (denominator > 0) ? (std::abs(p) + std::abs(denominator) / 2) / std::abs(denominator)
                                                    : -((std::abs(p) + std::abs(denominator) / 2) / std::abs(denominator));
  // 7 * 1 / 2 gives (7 + 1) / 2 = 4, and -7 * 1 / 2 gives -4.
  return int(q);
}

// ---------------------------------------------------------------- rectangles
BOOL SetRect(RECT* r, int l, int t, int rr, int b) {
  if (!r) return FALSE;
  *r = RECT{l, t, rr, b};
  return TRUE;
}
BOOL SetRectEmpty(RECT* r) { return SetRect(r, 0, 0, 0, 0); }
// A null pointer counts as empty, and so does a rectangle with its edges swapped.
BOOL IsRectEmpty(const RECT* r) { return !r || r->right <= r->left || r->bottom <= r->top; }
// The left and top edges belong to the rectangle, the right and bottom ones do not, so of two that
// touch only one holds a point on their border.
BOOL PtInRect(const RECT* r, POINT p) {
  return r && p.x >= r->left && p.x < r->right && p.y >= r->top && p.y < r->bottom;
}
BOOL OffsetRect(RECT* r, int dx, int dy) {
  if (!r) return FALSE;
  r->left += dx;
  r->right += dx;
  r->top += dy;
  r->bottom += dy;
  return TRUE;
}
// Moves each side outwards, so the width grows by twice dx; negative values shrink the rectangle
// and may turn it inside out.
BOOL InflateRect(RECT* r, int dx, int dy) {
  if (!r) return FALSE;
  r->left -= dx;
  r->right += dx;
  r->top -= dy;
  r->bottom += dy;
  return TRUE;
}
BOOL IntersectRect(RECT* out, const RECT* a, const RECT* b) {
  if (!out || !a || !b) return FALSE;
  // Built apart from `out`, which may be one of the two inputs.
  RECT r{std::max(a->left, b->left), std::max(a->top, b->top), std::min(a->right, b->right),
         std::min(a->bottom, b->bottom)};
  // Rectangles that only touch have no area in common: the result is set to zeros.
  if (IsRectEmpty(&r)) {
    *out = RECT{};
    return FALSE;
  }
  *out = r;
  return TRUE;
}
BOOL UnionRect(RECT* out, const RECT* a, const RECT* b) {
  if (!out || !a || !b) return FALSE;
  // An empty rectangle adds nothing; without this its corners would stretch the union towards
  // where it lies.
  if (IsRectEmpty(a)) *out = *b;
  else if (IsRectEmpty(b)) *out = *a;
  else
    *out = RECT{std::min(a->left, b->left), std::min(a->top, b->top), std::max(a->right, b->right),
                std::max(a->bottom, b->bottom)};
  return !IsRectEmpty(out);
}
BOOL EqualRect(const RECT* a, const RECT* b) {
  // A null pointer is equal to nothing, not even to another null.
  return a && b && a->left == b->left && a->top == b->top && a->right == b->right && a->bottom == b->bottom;
}
BOOL CopyRect(RECT* out, const RECT* in) {
  if (!out || !in) return FALSE;
  *out = *in;
  return TRUE;
}
