// Painting windows: their pixels, WM_PAINT and WM_NCPAINT, window DCs,
// window shapes and layered windows.
#include "platform/ui/gdi_internal.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <map>

using namespace ui_detail;

namespace ui_detail {

// Runs when the last holder lets go. Window DCs hold the state too, so the pixels may outlive the
// window's entry in the map. Each pointer may still be null, as they are filled in on demand.
PaintState::~PaintState() {
  if (surface) cairo_surface_destroy(surface);
  if (invalid) cairo_region_destroy(invalid);
  if (shape) cairo_region_destroy(shape);
  if (appliedShape) cairo_region_destroy(appliedShape);
}

}  // namespace ui_detail

namespace {

// The mutex here guards only the map. The fields of a PaintState are guarded by its own m, so
// painting one window does not hold up another.
struct States {
  std::mutex m;
  std::map<HWND, std::shared_ptr<PaintState>> byWindow;
};
States& states() {
  // Allocated once and not destroyed, so that lookups during exit still find it.
  static auto* s = new States;
  return *s;
}

// Copies the rectangle and the insets of the client area under the UI lock. fitSurface calls this
// while holding ps->m, so the lock order is ps->m first, then lock(); taking ps->m while holding
// lock() could deadlock.
RECT windowRect(const std::shared_ptr<ui_detail::Window>& w, RECT* inset) {
  std::lock_guard hold(lock());
  if (inset) *inset = w->clientInset;
  return w->rect;
}

// The pixels follow the window's size; a new size is painted afresh.
// Under ps->m.
void fitSurface(const std::shared_ptr<ui_detail::Window>& w, PaintState* ps) {
  RECT inset;
  const RECT r = windowRect(w, &inset);
  // At least 1 by 1, so that a window of no size still has a surface to draw on.
  const int width = std::max<int>(1, r.right - r.left), height = std::max<int>(1, r.bottom - r.top);
  if (ps->surface && cairo_image_surface_get_width(ps->surface) == width &&
      cairo_image_surface_get_height(ps->surface) == height)
    return;
  // The old pixels are kept at the top left, which avoids a flash before the repaint. Growing from
  // 300 to 400 wide keeps the first 300 columns; the new ones are black, as cairo clears new
  // surfaces. The very first surface is filled with white.
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(s);
  if (ps->surface) {
    cairo_set_source_surface(cr, ps->surface, 0, 0);
    cairo_paint(cr);
    cairo_surface_destroy(ps->surface);
  } else {
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
  }
  cairo_destroy(cr);
  ps->surface = s;
  // The invalid region is in client coordinates, so it starts at 0,0 and leaves out the insets: a
  // 400 by 300 window with insets 8, 30, 8, 8 (left, top, right, bottom) gives 384 by 262. It
  // covers the whole client area, so the old region can simply be replaced.
  cairo_rectangle_int_t all{0, 0, width - inset.left - inset.right, height - inset.top - inset.bottom};
  if (ps->invalid) cairo_region_destroy(ps->invalid);
  ps->invalid = cairo_region_create_rectangle(&all);
  ps->erase = true;
  ps->frameDirty = true;
}

// The region of the pixels that are not the key, in window coordinates.
cairo_region_t* keyedShape(cairo_surface_t* s, COLORREF key) {
  // Cairo may hold back drawing; the flush makes the memory current before it is read directly.
  cairo_surface_flush(s);
  const int width = cairo_image_surface_get_width(s), height = cairo_image_surface_get_height(s);
  const int stride = cairo_image_surface_get_stride(s);
  const uint8_t* data = cairo_image_surface_get_data(s);
  // A COLORREF has red in its low byte, while the pixels have it in the third. RGB(255, 0, 128) is
  // 0x8000FF as a COLORREF and becomes 0xFF0080 here. The comparisons mask off the top byte, which
  // has no meaning in RGB24.
  const uint32_t k = uint32_t(GetRValue(key)) << 16 | uint32_t(GetGValue(key)) << 8 | GetBValue(key);
  std::vector<cairo_rectangle_int_t> runs;
  for (int y = 0; y < height; ++y) {
    // The stride is in bytes and may exceed the width times four, so rows are found through it.
    const auto* row = reinterpret_cast<const uint32_t*>(data + size_t(y) * stride);
    int x = 0;
    while (x < width) {
      while (x < width && (row[x] & 0xFFFFFF) == k) ++x;
      // With K for the key, a row K K A A K B gives the runs x=2 width 2 and x=5 width 1. A row
      // that ends in the key leaves x equal to x0 and adds no empty run.
      const int x0 = x;
      while (x < width && (row[x] & 0xFFFFFF) != k) ++x;
      if (x > x0) runs.push_back(cairo_rectangle_int_t{x0, y, x - x0, 1});
    }
  }
  return cairo_region_create_rectangles(runs.data(), int(runs.size()));
}

// WM_NCPAINT and WM_PAINT when owed.
void paintOwed(HWND hwnd, const std::shared_ptr<ui_detail::Window>& w, PaintState* ps) {
  // The flags are read under ps->m but the messages go out after it is released, because handlers
  // call BeginPaint and others that take the same mutex. frameDirty is cleared before sending, so
  // a request made by the handler itself is kept for the next draw. The invalid region is left for
  // BeginPaint to take; a handler that neither paints nor validates stays owed.
  bool frame, client;
  {
    std::lock_guard hold(ps->m);
    fitSurface(w, ps);
    frame = ps->frameDirty;
    ps->frameDirty = false;
    client = ps->invalid && !cairo_region_is_empty(ps->invalid) && !ps->updatedLayered;
  }
  if (frame) SendMessageW(hwnd, WM_NCPAINT, 1, 0);
  if (client) SendMessageW(hwnd, WM_PAINT, 0, 0);
}

// The GTK side of painting: first lets the window bring its surface up to date through WM_NCPAINT
// and WM_PAINT, then copies the surface to the screen. Window DCs draw to the surface, so their
// output is seen only once this runs.
gboolean onDraw(GtkWidget*, cairo_t* cr, gpointer data) {
  HWND hwnd = static_cast<HWND>(data);
  auto w = find(hwnd);
  auto ps = paintState(hwnd);
  if (!w || !ps) return FALSE;
  paintOwed(hwnd, w, ps.get());
  cairo_surface_t* s;
  bool keyed;
  {
    std::lock_guard hold(ps->m);
    // The extra reference keeps these pixels alive if a resize replaces ps->surface while they are
    // being copied.
    s = cairo_surface_reference(ps->surface);
    keyed = ps->layeredFlags & LWA_COLORKEY;
  }
  cairo_save(cr);
  // Only the window's own pixels: the clip GTK gives a child may reach
  // beyond it, and there the source would clear what the parent drew.
  cairo_rectangle(cr, 0, 0, cairo_image_surface_get_width(s), cairo_image_surface_get_height(s));
  cairo_clip(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, s, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
  cairo_surface_destroy(s);
  // The keyed shape depends on the pixels, which may just have changed. applyShape does nothing
  // when the shape comes out the same.
  if (keyed) applyShape(w);
  // FALSE lets GTK go on with its own drawing, including child widgets.
  return FALSE;
}

gboolean drawLater(gpointer data) {
  // The window is looked up again because it may have been destroyed between queueing and now.
  HWND hwnd = static_cast<HWND>(data);
  if (auto w = find(hwnd); w && w->area) gtk_widget_queue_draw(w->area);
  return G_SOURCE_REMOVE;
}

// Makes a DC that draws into the window's surface, or returns null for a window without painting
// state. The caller has to end it, normally with ReleaseDC. With whole set, the DC covers the
// frame too and its origin is the window's corner.
Dc* windowDc(HWND hwnd, bool whole) {
  auto w = find(hwnd);
  auto ps = paintState(hwnd);
  if (!w || !ps) return nullptr;
  RECT inset;
  const RECT r = windowRect(w, &inset);
  {
    std::lock_guard hold(ps->m);
    fitSurface(w, ps.get());
  }
  auto* dc = new Dc;
  dc->s.pen = as<Pen>(GetStockObject(BLACK_PEN));
  dc->s.brush = as<Brush>(GetStockObject(WHITE_BRUSH));
  dc->s.font = as<ui_detail::Font>(GetStockObject(SYSTEM_FONT));
  dc->hwnd = hwnd;
  // Shares ownership, so drawing stays valid even if the window is destroyed while the DC is in
  // use.
  dc->paint = ps;
  const int width = r.right - r.left, height = r.bottom - r.top;
  // The limit is in window coordinates in both cases. For a 400 by 300 window with insets 8, 30,
  // 8, 8, a client DC gets the origin 8,30 and a limit of 384 by 262 at that point, so it cannot
  // draw over the frame.
  cairo_rectangle_int_t visible{0, 0, width, height};
  if (!whole) {
    dc->origin = POINT{inset.left, inset.top};
    visible = cairo_rectangle_int_t{inset.left, inset.top, std::max(0, int(width - inset.left - inset.right)),
                                    std::max(0, int(height - inset.top - inset.bottom))};
  }
  dc->limit = cairo_region_create_rectangle(&visible);
  adopt(dc);
  return dc;
}

// _NET_WM_WINDOW_OPACITY of the window's X window; 255 removes it.
void setOpacity(GdkWindow* gw, uint8_t alpha) {
  Display* x = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gw));
  const ::Window xid = GDK_WINDOW_XID(gw);
  const Atom atom = XInternAtom(x, "_NET_WM_WINDOW_OPACITY", False);
  if (alpha == 255) {
    XDeleteProperty(x, xid, atom);
  } else {
    // Spreads 0 to 255 over the full 32 bits: 128 becomes 0x80808080. The product needs 64 bits.
    // The variable is an unsigned long because Xlib reads format 32 data as longs, even where
    // these are 8 bytes wide.
    const unsigned long value = (unsigned long)((uint64_t(alpha) * 0xFFFFFFFFull) / 255);
    XChangeProperty(x, xid, atom, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&value), 1);
  }
  XFlush(x);
}

}  // namespace

namespace ui_detail {

// Null means the window has no painting, either not yet or no more; callers treat that as nothing
// to paint. The shared pointer stays usable after detachPainting.
std::shared_ptr<PaintState> paintState(HWND hwnd) {
  States& s = states();
  std::lock_guard hold(s.m);
  auto it = s.byWindow.find(hwnd);
  return it == s.byWindow.end() ? nullptr : it->second;
}

// The state is entered before the handler is connected, since onDraw looks it up. The handler is
// given the HWND and not the window object, so it does not keep the window alive.
void attachPainting(const std::shared_ptr<ui_detail::Window>& w) {
  {
    States& s = states();
    std::lock_guard hold(s.m);
    s.byWindow[w->hwnd] = std::make_shared<PaintState>();
  }
  // Stops GTK from painting its theme background in the widget.
  gtk_widget_set_app_paintable(w->area, TRUE);
  g_signal_connect(w->area, "draw", G_CALLBACK(onDraw), w->hwnd);
}

void detachPainting(const std::shared_ptr<ui_detail::Window>& w) {
  States& s = states();
  std::lock_guard hold(s.m);
  s.byWindow.erase(w->hwnd);
}

// GTK may be touched only on the main thread, so the request goes there as a one-time idle source;
// this makes the call usable from other threads. The priority is ahead of GTK's own redraw step.
// Several requests may pile up, but GTK joins them into one frame.
void queueDraw(HWND hwnd) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_HIGH_IDLE);
  g_source_set_callback(source, &drawLater, hwnd, nullptr);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

// Combines the window region, the colour key and the alpha, and hands the result to GTK and X if
// it differs from what was last applied. It has to run on the main thread: onDraw is already
// there, and the other callers here go through runOnMain.
void applyShape(const std::shared_ptr<ui_detail::Window>& w) {
  auto ps = paintState(w->hwnd);
  GtkWidget* widget = w->top ? w->top : w->area;
  if (!ps || !widget) return;
  GdkWindow* gw = gtk_widget_get_window(widget);
  if (!gw) return;
  cairo_region_t* shape = nullptr;
  uint8_t alpha;
  DWORD flags;
  {
    std::lock_guard hold(ps->m);
    flags = ps->layeredFlags;
    alpha = ps->alpha;
    if (ps->shape) shape = cairo_region_copy(ps->shape);
    if ((flags & LWA_COLORKEY) && ps->surface) {
      cairo_region_t* keyed = keyedShape(ps->surface, ps->key);
      if (shape) {
        // With both a region and a key, a pixel shows only if it lies in the region and is not in
        // the key colour.
        cairo_region_intersect(shape, keyed);
        cairo_region_destroy(keyed);
      } else {
        shape = keyed;
      }
    }
  }
  // Without LWA_ALPHA the stored alpha is ignored and the window is opaque.
  const int opacity = (flags & LWA_ALPHA) ? alpha : 255;
  bool same;
  {
    std::lock_guard hold(ps->m);
    // A window with a colour key comes here on each draw, so unchanged results are dropped to
    // spare needless requests to the X server. A null shape means a plain rectangle and is told
    // apart from an empty region through the shaped flag.
    same = ps->shaped == (shape != nullptr) && ps->appliedAlpha == opacity &&
           (!shape || (ps->appliedShape && cairo_region_equal(shape, ps->appliedShape)));
    if (!same) {
      if (ps->appliedShape) cairo_region_destroy(ps->appliedShape);
      ps->appliedShape = shape ? cairo_region_copy(shape) : nullptr;
      ps->shaped = shape != nullptr;
      ps->appliedAlpha = opacity;
    }
  }
  if (!same) {
    // Through GTK, which keeps them and gives them again to a new X window.
    gtk_widget_shape_combine_region(widget, shape);
    // The input shape lets clicks outside the visible part reach what lies behind. A null shape
    // resets both to the full rectangle.
    gtk_widget_input_shape_combine_region(widget, shape);
    // Set for top-level windows only; a child's alpha is not applied.
    if (w->top) setOpacity(gw, uint8_t(opacity));
    gdk_display_flush(gdk_window_get_display(gw));
  }
  if (shape) cairo_region_destroy(shape);
}

// Returns true if the message was dealt with, with the answer in result. Frame messages are
// offered to defNonClient first, so what it takes does not reach the switch.
bool defWindowProcGdi(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  if (defNonClient(hwnd, message, wParam, lParam, result)) return true;
  switch (message) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      // Even with nothing drawn, BeginPaint takes the invalid region and has the background
      // erased. Without it the region would stay and each draw would send WM_PAINT again.
      BeginPaint(hwnd, &ps);
      EndPaint(hwnd, &ps);
      *result = 0;
      return true;
    }
    case WM_ERASEBKGND: {
      auto w = find(hwnd);
      HBRUSH background;
      {
        std::lock_guard hold(lock());
        background = w ? w->background : nullptr;
      }
      *result = 0;
      // The answer 0 says that nothing was erased, and BeginPaint then reports fErase as TRUE to
      // the program.
      if (!background) return true;
      HDC hdc = GetDC(hwnd);
      RECT client;
      GetClientRect(hwnd, &client);
      *result = FillRect(hdc, &client, background) ? 1 : 0;
      ReleaseDC(hwnd, hdc);
      return true;
    }
    case WM_NCPAINT:
    case WM_PRINTCLIENT:
      *result = 0;
      return true;
    default:
      return false;
  }
}

}  // namespace ui_detail

// ---------------------------------------------------------------- window DCs
HDC GetDC(HWND hwnd) {
  if (!hwnd) {
    // The screen's: colour, and 1 by 1 (a reference for compatible objects).
    static HBITMAP screenBitmap = [] {
      HBITMAP b = CreateBitmap(1, 1, 1, 32, nullptr);
      as<Bitmap>(b)->stock = true;
      return b;
    }();
    HDC dc = CreateCompatibleDC(nullptr);
    SelectObject(dc, screenBitmap);
    // Tells ReleaseDC that there is no window behind this DC, so it is just deleted and no draw is
    // queued.
    as<Dc>(dc)->screen = true;
    return dc;
  }
  return static_cast<HDC>(static_cast<HGDIOBJ>(windowDc(hwnd, false)));
}

HDC GetWindowDC(HWND hwnd) {
  if (!hwnd) return GetDC(nullptr);
  return static_cast<HDC>(static_cast<HGDIOBJ>(windowDc(hwnd, true)));
}

HDC GetDCEx(HWND hwnd, HRGN clip, DWORD flags) {
  HDC hdc = (flags & DCX_WINDOW) ? GetWindowDC(hwnd) : GetDC(hwnd);
  Dc* dc = as<Dc>(hdc);
  // Only a window's DC can be narrowed this way; the screen's has no window and is returned as it
  // is.
  if (dc && dc->hwnd && (flags & DCX_INTERSECTRGN)) {
    if (ui_detail::Region* r = as<ui_detail::Region>(clip)) {
      // The region is in screen coordinates.
      RECT wr;
      GetWindowRect(hwnd, &wr);
      cairo_region_t* c = cairo_region_copy(r->r);
      // The limit is in window coordinates even for a client DC, so the window's corner is
      // subtracted: for a window at 100,50 a region starting at 120,60 moves to 20,10. The copy
      // leaves the caller's region as it was.
      cairo_region_translate(c, -wr.left, -wr.top);
      cairo_region_intersect(dc->limit, c);
      cairo_region_destroy(c);
    }
  }
  return hdc;
}

int ReleaseDC(HWND hwnd, HDC hdc) {
  Dc* dc = as<Dc>(hdc);
  if (!dc) return 0;
  if (dc->screen) {
    DeleteDC(hdc);
    return 1;
  }
  // A DC of another window is refused, while a null hwnd is accepted for any window DC.
  if (dc->hwnd != hwnd && hwnd) return 0;
  HWND owner = dc->hwnd;
  dc->hwnd = nullptr;  // DeleteDC refuses window DCs
  DeleteDC(hdc);
  // What was drawn so far is only in the surface; this draw brings it to the screen.
  queueDraw(owner);
  return 1;
}

HDC BeginPaint(HWND hwnd, PAINTSTRUCT* ps) {
  if (!ps) return nullptr;
  *ps = PAINTSTRUCT{};
  auto state = paintState(hwnd);
  // Must come before the region is taken: windowDc fits the surface, and after a size change that
  // marks the whole client area invalid.
  Dc* dc = state ? windowDc(hwnd, false) : nullptr;
  if (!dc) return nullptr;
  cairo_region_t* update;
  bool erase;
  {
    std::lock_guard hold(state->m);
    // Takes the region over and leaves none behind, so whatever is invalidated from here on, even
    // by the paint handler, counts for the next WM_PAINT.
    update = state->invalid ? state->invalid : cairo_region_create();
    state->invalid = nullptr;
    erase = state->erase;
    state->erase = false;
  }
  cairo_rectangle_int_t e;
  cairo_region_get_extents(update, &e);
  ps->rcPaint = cairo_region_is_empty(update) ? RECT{} : RECT{e.x, e.y, e.x + e.width, e.y + e.height};
  // rcPaint is given in client coordinates, but the limit is in window coordinates, so the region
  // is moved by the client origin before it clips the DC.
  cairo_region_translate(update, dc->origin.x, dc->origin.y);
  cairo_region_intersect(dc->limit, update);
  cairo_region_destroy(update);
  ps->hdc = static_cast<HDC>(static_cast<HGDIOBJ>(dc));
  // Sent without ps->m held, because the handler may draw or invalidate, and after the clip is
  // set, so drawing through this DC stays inside the update region.
  if (erase) ps->fErase = SendMessageW(hwnd, WM_ERASEBKGND, WPARAM(ps->hdc), 0) ? FALSE : TRUE;
  return ps->hdc;
}

BOOL EndPaint(HWND hwnd, const PAINTSTRUCT* ps) {
  if (!ps || !ps->hdc) return FALSE;
  ReleaseDC(hwnd, ps->hdc);
  return TRUE;
}

// Adds to what the next WM_PAINT has to cover and queues a draw; no message is sent from here. A
// null rect stands for the whole client area.
BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase) {
  auto w = find(hwnd);
  if (!w) return FALSE;
  auto ps = paintState(hwnd);
  if (!ps) return TRUE;  // nothing shown, nothing to paint
  RECT client;
  GetClientRect(hwnd, &client);
  RECT r = rect ? *rect : client;
  // Cut to the client area: in a 200 by 100 client, the rectangle from 150,80 to 300,300 shrinks
  // to 50 by 20. If nothing is left the region does not grow, but the erase request and the draw
  // still count.
  IntersectRect(&r, &r, &client);
  {
    std::lock_guard hold(ps->m);
    if (!ps->invalid) ps->invalid = cairo_region_create();
    cairo_rectangle_int_t c{r.left, r.top, r.right - r.left, r.bottom - r.top};
    if (c.width > 0 && c.height > 0) cairo_region_union_rectangle(ps->invalid, &c);
    // Set but not cleared here: a later call without erase must not cancel an earlier request.
    // BeginPaint clears it.
    if (erase) ps->erase = true;
  }
  queueDraw(hwnd);
  return TRUE;
}

BOOL InvalidateRgn(HWND hwnd, HRGN rgn, BOOL erase) {
  ui_detail::Region* r = as<ui_detail::Region>(rgn);
  if (!r) return InvalidateRect(hwnd, nullptr, erase);
  // Goes through InvalidateRect piece by piece, so that each piece is cut to the client area and
  // the gaps between them stay valid.
  for (int i = 0, n = cairo_region_num_rectangles(r->r); i < n; ++i) {
    cairo_rectangle_int_t c;
    cairo_region_get_rectangle(r->r, i, &c);
    RECT rect{c.x, c.y, c.x + c.width, c.y + c.height};
    InvalidateRect(hwnd, &rect, erase);
  }
  return TRUE;
}

BOOL ValidateRect(HWND hwnd, const RECT* rect) {
  auto ps = paintState(hwnd);
  if (!ps) return find(hwnd) ? TRUE : FALSE;
  std::lock_guard hold(ps->m);
  if (!ps->invalid) return TRUE;
  if (!rect) {
    cairo_region_destroy(ps->invalid);
    ps->invalid = nullptr;
    return TRUE;
  }
  cairo_rectangle_int_t c{rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top};
  // This may leave an empty region rather than null; the code that asks whether a paint is owed
  // checks for both.
  cairo_region_subtract_rectangle(ps->invalid, &c);
  return TRUE;
}

// Reports the bounding box, which may cover more than the region itself. The region stays invalid.
BOOL GetUpdateRect(HWND hwnd, RECT* rect, BOOL) {
  auto ps = paintState(hwnd);
  RECT r{};
  if (ps) {
    std::lock_guard hold(ps->m);
    if (ps->invalid && !cairo_region_is_empty(ps->invalid)) {
      cairo_rectangle_int_t e;
      cairo_region_get_extents(ps->invalid, &e);
      r = RECT{e.x, e.y, e.x + e.width, e.y + e.height};
    }
  }
  if (rect) *rect = r;
  return !IsRectEmpty(&r);
}

// Sends WM_PAINT at once instead of waiting for the next draw, and sends none if nothing is
// invalid. A window filled through UpdateLayeredWindow is left out, as its pixels come from there.
BOOL UpdateWindow(HWND hwnd) {
  auto ps = paintState(hwnd);
  if (!ps) return find(hwnd) ? TRUE : FALSE;
  bool owed;
  {
    std::lock_guard hold(ps->m);
    owed = ps->invalid && !cairo_region_is_empty(ps->invalid) && !ps->updatedLayered;
  }
  if (owed) SendMessageW(hwnd, WM_PAINT, 0, 0);
  return TRUE;
}

// The order matters: the area is marked first, so that RDW_UPDATENOW finds something to paint.
// That flag paints the client area only; a dirty frame waits for the queued draw, where paintOwed
// sends WM_NCPAINT.
BOOL RedrawWindow(HWND hwnd, const RECT* rect, HRGN rgn, UINT flags) {
  if (flags & RDW_FRAME)
    if (auto ps = paintState(hwnd)) {
      std::lock_guard hold(ps->m);
      ps->frameDirty = true;
    }
  if (flags & RDW_INVALIDATE) {
    if (rgn) InvalidateRgn(hwnd, rgn, flags & RDW_ERASE);
    else InvalidateRect(hwnd, rect, flags & RDW_ERASE);
  }
  if (flags & RDW_UPDATENOW) UpdateWindow(hwnd);
  queueDraw(hwnd);
  return TRUE;
}

// ---------------------------------------------------------------- shapes
int SetWindowRgn(HWND hwnd, HRGN rgn, BOOL redraw) {
  auto w = find(hwnd);
  if (!w) return 0;
  ui_detail::Region* r = as<ui_detail::Region>(rgn);
  if (auto ps = paintState(hwnd)) {
    std::lock_guard hold(ps->m);
    if (ps->shape) cairo_region_destroy(ps->shape);
    // A null region gives the window its rectangle back. A copy is stored because the caller's
    // object is deleted below.
    ps->shape = r ? cairo_region_copy(r->r) : nullptr;
  }
  // The region is the window's now.
  if (r) DeleteObject(rgn);
  runOnMain([&] { applyShape(w); });
  if (redraw) RedrawWindow(hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_FRAME | RDW_ERASE);
  return 1;
}

int GetWindowRgn(HWND hwnd, HRGN rgn) {
  auto ps = paintState(hwnd);
  ui_detail::Region* r = as<ui_detail::Region>(rgn);
  if (!ps || !r) return ERROR;
  std::lock_guard hold(ps->m);
  if (!ps->shape) return ERROR;
  // The caller's handle stays the same; only the cairo region inside it is exchanged.
  cairo_region_destroy(r->r);
  r->r = cairo_region_copy(ps->shape);
  const int n = cairo_region_num_rectangles(r->r);
  return n == 0 ? NULLREGION : n == 1 ? SIMPLEREGION : COMPLEXREGION;
}

BOOL SetLayeredWindowAttributes(HWND hwnd, COLORREF key, BYTE alpha, DWORD flags) {
  auto w = find(hwnd);
  auto ps = paintState(hwnd);
  if (!w) return FALSE;
  {
    std::lock_guard hold(lock());
    // As in Win32, the window must already have the WS_EX_LAYERED style.
    if (!(w->exStyle & WS_EX_LAYERED)) return FALSE;
  }
  if (!ps) return TRUE;
  {
    std::lock_guard hold(ps->m);
    // Other bits are dropped, as the stored flags are later handed out by
    // GetLayeredWindowAttributes.
    ps->layeredFlags = flags & (LWA_COLORKEY | LWA_ALPHA);
    ps->key = key;
    ps->alpha = alpha;
  }
  // Painted now, so that a window not yet shown is shaped before it maps
  // (a compositor may take the shape only then).
  if (flags & LWA_COLORKEY) paintOwed(hwnd, w, ps.get());
  runOnMain([&] { applyShape(w); });
  queueDraw(hwnd);
  return TRUE;
}

BOOL GetLayeredWindowAttributes(HWND hwnd, COLORREF* key, BYTE* alpha, DWORD* flags) {
  auto ps = paintState(hwnd);
  if (!ps) return FALSE;
  std::lock_guard hold(ps->m);
  if (key) *key = ps->key;
  if (alpha) *alpha = ps->alpha;
  if (flags) *flags = ps->layeredFlags;
  return TRUE;
}

// Moves and sizes the window, copies the given pixels into its surface and sets the key and alpha,
// each step only if its argument is there.
BOOL UpdateLayeredWindow(HWND hwnd, HDC, const POINT* position, const SIZE* size, HDC hsrc,
                         const POINT* srcPoint, COLORREF key, const BLENDFUNCTION* blend, DWORD flags) {
  auto w = find(hwnd);
  if (!w) return FALSE;
  {
    std::lock_guard hold(lock());
    if (!(w->exStyle & WS_EX_LAYERED)) return FALSE;
  }
  // Done before the copy, so that the surface already has the new size when GetWindowDC fits it. A
  // missing position or size keeps the present one.
  if (position || size) {
    RECT r;
    GetWindowRect(hwnd, &r);
    const int x = position ? position->x : r.left, y = position ? position->y : r.top;
    const int cx = size ? size->cx : r.right - r.left, cy = size ? size->cy : r.bottom - r.top;
    SetWindowPos(hwnd, nullptr, x, y, cx, cy, SWP_NOZORDER | SWP_NOACTIVATE);
  }
  auto ps = paintState(hwnd);
  if (!ps) return TRUE;
  if (hsrc) {
    HDC dc = GetWindowDC(hwnd);
    RECT r;
    GetWindowRect(hwnd, &r);
    BitBlt(dc, 0, 0, r.right - r.left, r.bottom - r.top, hsrc, srcPoint ? srcPoint->x : 0,
           srcPoint ? srcPoint->y : 0, SRCCOPY);
    Dc* d = as<Dc>(dc);
    // The DC is ended by hand because ReleaseDC would queue a draw before the new key and alpha
    // are set. The draw is queued at the end instead.
    d->hwnd = nullptr;
    DeleteDC(dc);
  }
  {
    std::lock_guard hold(ps->m);
    // From now on paintOwed and UpdateWindow send no WM_PAINT, which would draw over the pixels
    // supplied here.
    ps->updatedLayered = true;
    // Starts afresh on each call: without ULW_COLORKEY or ULW_ALPHA an earlier key or alpha no
    // longer applies.
    ps->layeredFlags = 0;
    if (flags & ULW_COLORKEY) {
      ps->layeredFlags |= LWA_COLORKEY;
      ps->key = key;
    }
    if ((flags & ULW_ALPHA) && blend) {
      ps->layeredFlags |= LWA_ALPHA;
      // One alpha for the whole window; the surface is RGB24 and keeps no alpha per pixel.
      ps->alpha = blend->SourceConstantAlpha;
    }
  }
  runOnMain([&] { applyShape(w); });
  queueDraw(hwnd);
  return TRUE;
}
