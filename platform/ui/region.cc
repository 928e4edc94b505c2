// Regions (Cairo's banded rectangle lists) and the clipping of DCs.
#include "platform/ui/gdi_internal.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

using namespace ui_detail;

namespace ui_detail {
// Each region handle owns one cairo region, released here. The creating functions turn rectangles,
// polygons, ellipses and rectangle lists into cairo regions and wrap them as handles, which the
// combining and query functions then read or change in place. The clipping functions keep a cairo
// region of their own in the DC, in device coordinates, adding the DC's offsets on the way in and
// taking them off again in GetClipBox. Functions that report a kind of region get it from
// complexity().
Region::~Region() {
  if (r) cairo_region_destroy(r);
}
}  // namespace ui_detail

namespace {

Region* regionOf(HRGN h) { return as<Region>(h); }

// Takes over the caller's reference without copying, so a caller must not destroy r afterwards;
// the Region's destructor does that.
HRGN adoptRegion(cairo_region_t* r) {
  auto* region = new Region;
  region->r = r;
  return static_cast<HRGN>(adopt(region));
}

// Counts the rectangles of the banded list, not the shapes drawn: an L made of two rectangles is
// already COMPLEXREGION.
int complexity(cairo_region_t* r) {
  const int n = cairo_region_num_rectangles(r);
  return n == 0 ? NULLREGION : n == 1 ? SIMPLEREGION : COMPLEXREGION;
}

// Edges may come in either order: l = 10, r = 4 becomes x = 4 with width 6. Right and bottom are
// exclusive, so equal edges give an empty region.
cairo_region_t* rectRegion(int l, int t, int r, int b) {
  if (r < l) std::swap(l, r);
  if (b < t) std::swap(t, b);
  cairo_rectangle_int_t rect{l, t, r - l, b - t};
  return cairo_region_create_rectangle(&rect);
}

// Scan conversion at pixel centres: pixel (x, y) is inside when its centre
// is, by the fill rule; so a rectangle's right and bottom edges stay out.
// Only the edges that cross a scan line are looked at (an edge table), and
// scan lines with the same spans become one band.
cairo_region_t* polygonRegion(const POINT* pts, int count, int fillMode) {
  struct Edge {
    int top, bottom;  // the scan lines whose centres it crosses
    POINT a, b;
  };
  std::vector<Edge> edges;
  if (count >= 3) {
    edges.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
      const POINT& a = pts[i];
      // The modulo joins the last point to the first, so the caller need not repeat the first
      // point.
      const POINT& b = pts[(i + 1) % count];
      // A level edge crosses no scan line's centre, and its zero height would be the divisor in
      // the crossing formula below.
      if (a.y == b.y) continue;
      edges.push_back(Edge{int(std::min(a.y, b.y)), int(std::max(a.y, b.y)), a, b});
    }
    // Sorted by top, the edges can be taken up by one index that only moves forward as y grows.
    std::sort(edges.begin(), edges.end(), [](const Edge& l, const Edge& r) { return l.top < r.top; });
  }
  std::vector<cairo_rectangle_int_t> out;
  // Points into edges, which must therefore not grow or be reordered from here on.
  std::vector<const Edge*> active;
  std::vector<std::pair<double, int>> crossings;
  std::vector<std::pair<int, int>> spans, band;
  int bandTop = 0;
  // Writes the pending band out as rectangles from bandTop down to bottom, exclusive. With an
  // empty band it writes nothing, so it may be called at any change.
  auto close = [&](int bottom) {
    for (auto [x0, x1] : band) out.push_back(cairo_rectangle_int_t{x0, bandTop, x1 - x0, bottom - bandTop});
    band.clear();
  };
  size_t next = 0;
  int y = edges.empty() ? 0 : edges.front().top;
  while (next < edges.size() || !active.empty()) {
    if (active.empty() && edges[next].top > y) {
      close(y);
      y = edges[next].top;
    }
    while (next < edges.size() && edges[next].top <= y) active.push_back(&edges[next++]);
    const double yc = y + 0.5;
    crossings.clear();
    for (const Edge* e : active) {
      const POINT& a = e->a;
      const POINT& b = e->b;
      const double x = a.x + (yc - a.y) * double(b.x - a.x) / double(b.y - a.y);
      crossings.emplace_back(x, b.y > a.y ? 1 : -1);
    }
    std::sort(crossings.begin(), crossings.end());
    spans.clear();
    int winding = 0;
    // Each crossing opens the stretch up to the next one, so the last opens none. In the alternate
    // mode the stretches after crossings 0, 2, 4 and so on are inside.
    for (size_t k = 0; k + 1 < crossings.size(); ++k) {
      winding += crossings[k].second;
      const bool inside = fillMode == WINDING ? winding != 0 : (k % 2) == 0;
      if (!inside) continue;
      // The first pixel whose centre is at or right of the crossing: 2.5 gives 2, 2.6 gives 3. The
      // same rounding for x1 makes it exclusive, so two shapes sharing an edge neither overlap nor
      // leave a gap.
      const int x0 = int(std::ceil(crossings[k].first - 0.5));
      const int x1 = int(std::ceil(crossings[k + 1].first - 0.5));
      if (x1 <= x0) continue;
      // Stretches that touch or overlap are joined, so lines covering the same pixels compare
      // equal below and share a band.
      if (!spans.empty() && spans.back().second >= x0) spans.back().second = std::max(spans.back().second, x1);
      else spans.emplace_back(x0, x1);
    }
    // While the spans repeat, the band just grows with y; a change ends it above this line and
    // starts the next one here.
    if (spans != band) {
      close(y);
      band = spans;
      bandTop = y;
    }
    ++y;
    std::erase_if(active, [y](const Edge* e) { return e->bottom <= y; });
  }
  // y is now one past the last scan line, which is the exclusive bottom of the last band.
  close(y);
  return cairo_region_create_rectangles(out.data(), int(out.size()));
}

}  // namespace

HRGN CreateRectRgn(int left, int top, int right, int bottom) {
  return adoptRegion(rectRegion(left, top, right, bottom));
}

HRGN CreateRectRgnIndirect(const RECT* r) {
  return r ? CreateRectRgn(r->left, r->top, r->right, r->bottom) : nullptr;
}

HRGN CreatePolygonRgn(const POINT* points, int count, int fillMode) {
  if (!points || count < 0) return nullptr;
  return adoptRegion(polygonRegion(points, count, fillMode));
}

HRGN CreateRoundRectRgn(int l, int t, int r, int b, int w, int h) {
  // An ellipse's corners, one scan line at a time.
  if (r < l) std::swap(l, r);
  if (b < t) std::swap(t, b);
  // The corner ellipse is held to the box, so oversized corners meet in the middle. A zero width
  // or height leaves the inset at 0 and the result a plain rectangle.
  const double rx = std::min(w, r - l) / 2.0, ry = std::min(h, b - t) / 2.0;
  std::vector<cairo_rectangle_int_t> spans;
  for (int y = t; y < b; ++y) {
    const double yc = y + 0.5;
    double inset = 0;
    if (ry > 0 && rx > 0) {
      double dy = 0;
      if (yc < t + ry) dy = t + ry - yc;
      else if (yc > b - ry) dy = yc - (b - ry);
      if (dy > 0) inset = rx - rx * std::sqrt(std::max(0.0, 1 - (dy * dy) / (ry * ry)));
    }
    const int x0 = l + int(std::lround(inset)), x1 = r - int(std::lround(inset));
    if (x1 > x0) spans.push_back(cairo_rectangle_int_t{x0, y, x1 - x0, 1});
  }
  return adoptRegion(cairo_region_create_rectangles(spans.data(), int(spans.size())));
}

HRGN CreateEllipticRgn(int l, int t, int r, int b) {
  return CreateRoundRectRgn(l, t, r, b, r - l, b - t);
}

HRGN ExtCreateRegion(const XFORM* xform, DWORD size, const RGNDATA* data) {
  // The size test comes first because the header may only be read once it is known to fit. The
  // count is widened to 64 bits before multiplying, so a huge one can't wrap round to a small
  // size.
  if (!data || size < sizeof(RGNDATAHEADER) || data->rdh.dwSize != sizeof(RGNDATAHEADER) ||
      data->rdh.iType != RDH_RECTANGLES ||
      size < sizeof(RGNDATAHEADER) + uint64_t(data->rdh.nCount) * sizeof(RECT))
    return nullptr;
  const auto* rects = reinterpret_cast<const RECT*>(data->Buffer);
  std::vector<cairo_rectangle_int_t> out;
  out.reserve(data->rdh.nCount);
  for (DWORD i = 0; i < data->rdh.nCount; ++i) {
    RECT r = rects[i];
    if (xform) {
      // Scaling and moving only: each corner to the nearest pixel.
      auto tx = [&](double x, double y) { return int(std::lround(x * xform->eM11 + y * xform->eM21 + xform->eDx)); };
      auto ty = [&](double x, double y) { return int(std::lround(x * xform->eM12 + y * xform->eM22 + xform->eDy)); };
      RECT t{tx(r.left, r.top), ty(r.left, r.top), tx(r.right, r.bottom), ty(r.right, r.bottom)};
      // A negative scale turns the corners round: with eM11 = -1, 0 to 10 becomes 0 to -10, and is
      // swapped to -10 to 0.
      if (t.right < t.left) std::swap(t.left, t.right);
      if (t.bottom < t.top) std::swap(t.top, t.bottom);
      r = t;
    }
    if (r.right > r.left && r.bottom > r.top)
      out.push_back(cairo_rectangle_int_t{r.left, r.top, r.right - r.left, r.bottom - r.top});
  }
  return adoptRegion(cairo_region_create_rectangles(out.data(), int(out.size())));
}

int CombineRgn(HRGN dest, HRGN src1, HRGN src2, int mode) {
  Region* d = regionOf(dest);
  Region* a = regionOf(src1);
  Region* b = mode == RGN_COPY ? nullptr : regionOf(src2);
  if (!d || !a || (mode != RGN_COPY && !b)) return ERROR;
  // Working on a copy lets dest be one of the sources too, and leaves dest as it was when the mode
  // is unknown or cairo fails.
  cairo_region_t* r = cairo_region_copy(a->r);
  cairo_status_t st = CAIRO_STATUS_SUCCESS;
  switch (mode) {
    case RGN_AND: st = cairo_region_intersect(r, b->r); break;
    case RGN_OR: st = cairo_region_union(r, b->r); break;
    case RGN_XOR: st = cairo_region_xor(r, b->r); break;
    case RGN_DIFF: st = cairo_region_subtract(r, b->r); break;
    case RGN_COPY: break;
    default:
      cairo_region_destroy(r);
      return ERROR;
  }
  if (st != CAIRO_STATUS_SUCCESS) {
    cairo_region_destroy(r);
    return ERROR;
  }
  cairo_region_destroy(d->r);
  d->r = r;
  return complexity(r);
}

BOOL EqualRgn(HRGN a, HRGN b) {
  Region* x = regionOf(a);
  Region* y = regionOf(b);
  return x && y && cairo_region_equal(x->r, y->r);
}

int OffsetRgn(HRGN rgn, int x, int y) {
  Region* r = regionOf(rgn);
  if (!r) return ERROR;
  cairo_region_translate(r->r, x, y);
  return complexity(r->r);
}

BOOL PtInRegion(HRGN rgn, int x, int y) {
  Region* r = regionOf(rgn);
  return r && cairo_region_contains_point(r->r, x, y);
}

BOOL RectInRegion(HRGN rgn, const RECT* rect) {
  Region* r = regionOf(rgn);
  if (!r || !rect) return FALSE;
  cairo_rectangle_int_t c{rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top};
  // A partial overlap counts as well as full containment.
  return cairo_region_contains_rectangle(r->r, &c) != CAIRO_REGION_OVERLAP_OUT;
}

int GetRgnBox(HRGN rgn, RECT* rect) {
  Region* r = regionOf(rgn);
  if (!r || !rect) return ERROR;
  cairo_rectangle_int_t e;
  cairo_region_get_extents(r->r, &e);
  *rect = cairo_region_is_empty(r->r) ? RECT{} : RECT{e.x, e.y, e.x + e.width, e.y + e.height};
  return complexity(r->r);
}

// Called with null data it returns the bytes needed; a buffer smaller than that is left untouched
// and gives 0.
DWORD GetRegionData(HRGN rgn, DWORD size, RGNDATA* data) {
  Region* r = regionOf(rgn);
  if (!r) return 0;
  const int n = cairo_region_num_rectangles(r->r);
  const DWORD needed = DWORD(sizeof(RGNDATAHEADER) + size_t(n) * sizeof(RECT));
  if (!data) return needed;
  if (size < needed) return 0;
  data->rdh = RGNDATAHEADER{};
  data->rdh.nCount = DWORD(n);
  data->rdh.nRgnSize = DWORD(size_t(n) * sizeof(RECT));
  GetRgnBox(rgn, &data->rdh.rcBound);
  auto* rects = reinterpret_cast<RECT*>(data->Buffer);
  for (int i = 0; i < n; ++i) {
    cairo_rectangle_int_t c;
    cairo_region_get_rectangle(r->r, i, &c);
    rects[i] = RECT{c.x, c.y, c.x + c.width, c.y + c.height};
  }
  return needed;
}

BOOL SetRectRgn(HRGN rgn, int l, int t, int r, int b) {
  Region* region = regionOf(rgn);
  if (!region) return FALSE;
  cairo_region_destroy(region->r);
  region->r = rectRegion(l, t, r, b);
  return TRUE;
}

// ---------------------------------------------------------------- clipping
// The clip region is kept in device coordinates; a selected region is in
// the DC's logical ones (its origin moves it).
int SelectClipRgn(HDC hdc, HRGN rgn) {
  Dc* dc = as<Dc>(hdc);
  if (!dc) return ERROR;
  if (dc->s.clip) cairo_region_destroy(dc->s.clip);
  dc->s.clip = nullptr;
  if (Region* r = regionOf(rgn)) {
    // The DC keeps its own copy, so the caller may change or delete the region afterwards. A null
    // handle just leaves the DC without a clip.
    dc->s.clip = cairo_region_copy(r->r);
    cairo_region_translate(dc->s.clip, dc->origin.x, dc->origin.y);
  } else if (rgn) {
    return ERROR;
  }
  RECT box;
  return GetClipBox(hdc, &box);
}

namespace {

int changeClip(Dc* dc, int l, int t, int r, int b, bool intersect) {
  const int ox = dc->origin.x + dc->s.viewport.x, oy = dc->origin.y + dc->s.viewport.y;
  cairo_region_t* rect = rectRegion(l + ox, t + oy, r + ox, b + oy);
  if (!dc->s.clip) {
    if (intersect) {
      // No clip means nothing is cut off, so intersecting yields the rectangle itself. The DC
      // takes it over, which is why it isn't destroyed on this path.
      dc->s.clip = rect;
    } else {
      // Subtracting needs something to subtract from: the DC's limit, or else a square so large
      // that it stands for everything. Its side of 1 << 29 still fits an int.
      cairo_region_t* all = dc->limit ? cairo_region_copy(dc->limit) : rectRegion(-(1 << 28), -(1 << 28), 1 << 28, 1 << 28);
      cairo_region_subtract(all, rect);
      cairo_region_destroy(rect);
      dc->s.clip = all;
    }
  } else {
    if (intersect) cairo_region_intersect(dc->s.clip, rect);
    else cairo_region_subtract(dc->s.clip, rect);
    cairo_region_destroy(rect);
  }
  return complexity(dc->s.clip);
}

}  // namespace

int IntersectClipRect(HDC hdc, int l, int t, int r, int b) {
  Dc* dc = as<Dc>(hdc);
  return dc ? changeClip(dc, l, t, r, b, true) : ERROR;
}

int ExcludeClipRect(HDC hdc, int l, int t, int r, int b) {
  Dc* dc = as<Dc>(hdc);
  return dc ? changeClip(dc, l, t, r, b, false) : ERROR;
}

int GetClipBox(HDC hdc, RECT* rect) {
  Dc* dc = as<Dc>(hdc);
  if (!dc || !rect) return ERROR;
  cairo_region_t* clip = effectiveClip(dc);
  if (!clip) {
    *rect = RECT{};
    return NULLREGION;
  }
  cairo_rectangle_int_t e;
  cairo_region_get_extents(clip, &e);
  // The reverse of the shift in changeClip: with offsets adding up to 10, a device x of 15 is
  // reported as 5.
  const int ox = dc->origin.x + dc->s.viewport.x, oy = dc->origin.y + dc->s.viewport.y;
  *rect = cairo_region_is_empty(clip) ? RECT{} : RECT{e.x - ox, e.y - oy, e.x + e.width - ox, e.y + e.height - oy};
  const int kind = complexity(clip);
  cairo_region_destroy(clip);
  return kind;
}
