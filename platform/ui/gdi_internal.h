// What the drawing files of the window layer share: the objects behind
// the handles, and a window's pixels.
#pragma once

#include "platform/ui/internal.h"
#include "platform/ui/wingdi.h"

#include <cairo.h>

#include <memory>
#include <mutex>
#include <vector>

typedef struct _PangoFontDescription PangoFontDescription;
typedef union _GdkEvent GdkEvent;

namespace ui_detail {

enum class GdiKind { Dc, Bitmap, Pen, Brush, Font, Region };

struct GdiObject {
  explicit GdiObject(GdiKind k) : kind(k) {}
  virtual ~GdiObject() = default;
  GdiKind kind;
  bool stock = false;
};

// Registers a new object and answers its handle.
HGDIOBJ adopt(GdiObject* object);
// The live object of that kind behind a handle, or null.
GdiObject* lookup(HGDIOBJ handle, GdiKind kind);
template <class T>
T* as(HGDIOBJ handle);

struct Bitmap : GdiObject {
  Bitmap() : GdiObject(GdiKind::Bitmap) {}
  ~Bitmap() override;
  int width = 0, height = 0;
  bool mono = false;
  cairo_surface_t* surface = nullptr;  // RGB24, or A1 when mono
  // A DIB section's own bits, when they are not the surface's.
  void* dibBits = nullptr;
  bool dibOwned = false;
  int dibBpp = 0, dibStride = 0;
  bool dibTopDown = false;
  RGBQUAD dibColors[2];
  int selectedIn = 0;
  void pull();  // bits → surface
  void push();  // surface → bits
};

struct Pen : GdiObject {
  Pen() : GdiObject(GdiKind::Pen) {}
  int style = PS_SOLID, width = 1;
  COLORREF colour = 0;
};

struct Brush : GdiObject {
  Brush() : GdiObject(GdiKind::Brush) {}
  bool null = false;
  COLORREF colour = 0;
};

struct Font : GdiObject {
  Font() : GdiObject(GdiKind::Font) {}
  ~Font() override;
  LOGFONTW lf;
  PangoFontDescription* desc = nullptr;
};

struct Region : GdiObject {
  Region() : GdiObject(GdiKind::Region) {}
  ~Region() override;
  cairo_region_t* r = nullptr;
};

// A window's pixels (whole window, window coordinates) and what is to be
// painted. Read by GTK's draw on the main thread, written by the window's
// painting on its own thread: under `m`.
struct PaintState {
  std::mutex m;
  cairo_surface_t* surface = nullptr;
  cairo_region_t* invalid = nullptr;  // client coordinates
  bool erase = false;
  bool frameDirty = true;  // WM_NCPAINT owed
  // SetWindowRgn (window coordinates), owned.
  cairo_region_t* shape = nullptr;
  // Layered windows.
  DWORD layeredFlags = 0;
  COLORREF key = 0;
  uint8_t alpha = 255;
  bool updatedLayered = false;  // the pixels came from UpdateLayeredWindow
  // What X was last given (main thread), so an unchanged shape is not sent
  // again from every draw.
  cairo_region_t* appliedShape = nullptr;
  bool shaped = false;
  int appliedAlpha = 255;
  ~PaintState();
};

struct Dc : GdiObject {
  Dc() : GdiObject(GdiKind::Dc) {}
  ~Dc() override;
  HWND hwnd = nullptr;  // window DCs
  std::shared_ptr<PaintState> paint;
  Bitmap* bitmap = nullptr;  // memory DCs
  bool screen = false;
  POINT origin;                  // of logical (0, 0) on the surface
  cairo_region_t* limit = nullptr;  // device coordinates: the visible part
  struct State {
    Pen* pen = nullptr;
    Brush* brush = nullptr;
    Font* font = nullptr;
    COLORREF text = 0, bk = RGB(255, 255, 255);
    int bkMode = OPAQUE;
    UINT align = 0;
    POINT current;
    POINT viewport;
    cairo_region_t* clip = nullptr;  // device coordinates, owned; null: none
  } s;
  std::vector<State> saved;
  // The surface drawn on (a new reference), or null.
  cairo_surface_t* target();
};

// A cairo context on the DC's surface: logical coordinates, clipped to the
// visible part and the clip region. Copies DIB sections in and out.
class Canvas {
 public:
  explicit Canvas(Dc* dc, bool writes = true);
  ~Canvas();
  cairo_t* cr() const { return cr_; }
  explicit operator bool() const { return cr_ != nullptr; }
  Dc* dc() const { return dc_; }

 private:
  Dc* dc_;
  cairo_t* cr_ = nullptr;
  bool writes_;
};

// A new zeroed image surface (bitmap.cc); large ones reuse the memory of
// surfaces finished before.
cairo_surface_t* newImageSurface(cairo_format_t format, int width, int height);
// One row of `width` pixels, from one layout to another (bitmap.cc). DIB
// rows are 1 bit a pixel, first pixel in the high bit; A1 rows are a 1-bit
// surface's. Bits past the width keep their value.
void monoRowToA1(const uint8_t* src, uint8_t* dst, int width, bool zeroWhite, bool oneWhite);
void a1RowToMono(const uint8_t* src, uint8_t* dst, int width, bool invert);
void pixelsToA1(const uint32_t* src, uint8_t* dst, int width);    // white-ish pixels are 1
void pixelsToMono(const uint32_t* src, uint8_t* dst, int width);  // white-ish pixels are 1
void a1ToPixels(const uint8_t* src, uint32_t* dst, int width, uint32_t zero, uint32_t one);
// The set pixels of a 1-bit surface within a rectangle, as a region.
cairo_region_t* a1Runs(cairo_surface_t* a1, int left, int top, int width, int height);

void setSourceColour(cairo_t* cr, COLORREF c);
// The device-coordinate clip of the DC (visible part ∩ clip region), new.
cairo_region_t* effectiveClip(Dc* dc);

// Painting of windows (paint.cc), hooked into the window layer.
void attachPainting(const std::shared_ptr<Window>& w);
void detachPainting(const std::shared_ptr<Window>& w);
std::shared_ptr<PaintState> paintState(HWND hwnd);
// Asks GTK (from any thread) to show the window's pixels again.
void queueDraw(HWND hwnd);
// Shape and opacity of a top-level or child window to X (main thread).
void applyShape(const std::shared_ptr<Window>& w);
// DefWindowProc's part for drawing and the non-client area; true when
// the message is one of them.
bool defWindowProcGdi(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);

// The non-client area (nonclient.cc). A mouse event of a window's GTK
// part: true when taken as non-client (or by a drag); else its point is
// made relative to the client area.
bool nonClientMouse(HWND hwnd, GdkEvent* event);
// WM_NCCALCSIZE, and the children moved by a new client origin.
void recalcClientInset(HWND hwnd);
// Where a child's (0, 0) lies in the parent's GTK area.
POINT childOrigin(HWND parent);
bool defNonClient(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);

}  // namespace ui_detail
