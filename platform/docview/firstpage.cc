/*
 * Opens a document as a PDF, a picture or plain text, in that order of trial, and draws its first
 * page on white. `viewFile` fills one `Document`, and the measuring and drawing steps choose their
 * branch by which of its fields are set, so both need a `viewFile` that returned normally.
 * `drawPage` asks `pageSize` for the natural size and scales from it to the size the caller wants.
 */
#include "platform/docview/firstpage.h"
#include "platform/docview/picturebudget.h"

#include <SDL_image.h>
#include <cairo.h>
#include <pango/pangocairo.h>
#include <gio/gio.h>
#include <poppler.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace docview {

namespace {

// The codes the steps report.
constexpr long kCannotOpen = -3;
constexpr long kNoPage = -4;
constexpr long kCannotDraw = -5;

// The signature must be the very first five bytes; a shorter file is not a PDF.
bool isPdf(const std::string& path) {
  char head[5] = {};
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  const size_t read = std::fread(head, 1, sizeof head, file);
  std::fclose(file);
  return read == sizeof head && std::memcmp(head, "%PDF-", 5) == 0;
}

// A text page: US Letter at screen resolution with inch margins; what it
// shows of a file is never more than its first bytes.
constexpr int kTextPageWidth = 816, kTextPageHeight = 1056, kTextMargin = 96;
constexpr size_t kTextPageBytes = 64 * 1024;

// The first page of a regular, non-empty file of text: UTF-8 (a character
// cut at the end is dropped) with no control characters but tabs, line and
// page breaks; false for anything else.
bool readText(const std::string& path, std::string& text) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  text.resize(kTextPageBytes);
  in.read(text.data(), std::streamsize(text.size()));
  text.resize(size_t(in.gcount()));
  const char* end = nullptr;
  // UTF-8 characters have at most 4 bytes, so a cut leaves at most 3 of one. If a full 65536-byte
  // read ends with 2 bytes of a 3-byte character, `end` is 2 bytes before the end, and the text is
  // trimmed to 65534.
  if (!g_utf8_validate(text.data(), gssize(text.size()), &end)) {
    // Only a character cut by the read may be incomplete.
    if (text.size() < kTextPageBytes || text.size() - size_t(end - text.data()) >= 4) return false;
    text.resize(size_t(end - text.data()));
  }
  // The bytes are taken as unsigned because, where `char` is signed, those of non-ASCII characters
  // would be negative and count as control characters.
  for (unsigned char c : text)
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') return false;
  // Pages and mail are drawn by the browser engine, which this viewer never
  // loads: their source is not their first page.
  gchar* type = g_content_type_guess(nullptr, reinterpret_cast<const guchar*>(text.data()), text.size(), nullptr);
  bool markup = false;
  for (const char* kind : {"text/html", "application/xhtml+xml", "message/rfc822", "multipart/related"})
    markup = markup || g_content_type_is_a(type, kind);
  g_free(type);
  return !markup;
}

// Cairo reports failure through a surface in an error state, not a null pointer; that surface is
// destroyed too, and the caller gets null.
cairo_surface_t* whiteSurface(int width, int height) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return nullptr;
  }
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_destroy(cr);
  return surface;
}

}  // namespace

// Holds what `viewFile` opened: `pdf` with `page`, or `picture`, or `isText` with `text`. It owns
// the objects and releases whichever are set, so a half-opened document is freed as well.
struct FirstPageViewer::Document {
  PopplerDocument* pdf = nullptr;
  PopplerPage* page = nullptr;
  SDL_Surface* picture = nullptr;  // 32-bit, red in the lowest byte
  bool isText = false;
  std::string text;

  ~Document() {
    if (page) g_object_unref(page);
    if (pdf) g_object_unref(pdf);
    if (picture) SDL_FreeSurface(picture);
  }
};

FirstPageViewer::FirstPageViewer() = default;
FirstPageViewer::~FirstPageViewer() { delete document_; }

void FirstPageViewer::viewFile(const std::string& path) {
  // The old document goes first, so a failed open does not bring it back. The new one is stored
  // before anything can throw, which leaves its cleanup to the next call or the destructor.
  delete document_;
  document_ = new Document;
  if (isPdf(path)) {
    // Poppler wants a URI. The conversion needs an absolute path; a relative one gives null and
    // ends as `kCannotOpen`.
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    document_->pdf = uri ? poppler_document_new_from_file(uri, nullptr, nullptr) : nullptr;
    g_free(uri);
    if (!document_->pdf) throw ViewerError("SCCVW_VIEWFILE", kCannotOpen);
    document_->page = poppler_document_get_page(document_->pdf, 0);
    if (!document_->page) throw ViewerError("SCCVW_VIEWFILE", kNoPage);
    return;
  }
  // Must come before `IMG_Load`, which decodes the whole picture. A declared 10000 by 10000 is
  // 100,000,000 pixels, above the limit of 52,428,800, so it is refused here and not tried as text
  // either.
  if (!picturebudget::refusal(path).empty()) throw ViewerError("SCCVW_VIEWFILE", kCannotOpen);
  SDL_Surface* loaded = IMG_Load(path.c_str());
  if (!loaded) {
    if (!readText(path, document_->text)) throw ViewerError("SCCVW_VIEWFILE", kCannotOpen);
    document_->isText = true;
    return;
  }
  // Describes the layout `drawPage` reads; `Rshift` stays 0 from the initialiser, matching red in
  // the lowest byte.
  SDL_PixelFormat format{};
  format.BitsPerPixel = 32;
  format.BytesPerPixel = 4;
  format.Rmask = 0x000000FF;
  format.Gmask = 0x0000FF00;
  format.Bmask = 0x00FF0000;
  format.Amask = 0xFF000000;
  format.Gshift = 8;
  format.Bshift = 16;
  format.Ashift = 24;
  format.alpha = 255;
  document_->picture = SDL_ConvertSurface(loaded, &format, SDL_SWSURFACE);
  // Read before `loaded` is freed; it decides whether the alpha bytes are kept or overwritten.
  const bool alpha = loaded->flags & SDL_SRCALPHA;
  SDL_FreeSurface(loaded);
  if (!document_->picture) throw ViewerError("SCCVW_VIEWFILE", kCannotOpen);
  if (!alpha) {
    // Opaque pictures convert with an alpha of 0: make them opaque.
    auto* pixels = static_cast<uint8_t*>(document_->picture->pixels);
    for (int y = 0; y < document_->picture->h; ++y)
      for (int x = 0; x < document_->picture->w; ++x)
        pixels[size_t(y) * document_->picture->pitch + size_t(x) * 4 + 3] = 255;
  }
}

// PDF sizes are in points, 72 to the inch: a page of 612 by 792 points gives 816 by 1056 pixels.
// Fractions are cut off, and a size below 1 throws, so `drawPage` can divide by the result.
void FirstPageViewer::pageSize(int& width, int& height) {
  if (!document_) throw ViewerError("SCCVW_GETDRAWPAGEINFO", kNoPage);
  if (document_->page) {
    double w = 0, h = 0;
    poppler_page_get_size(document_->page, &w, &h);
    width = int(w * kScreenPixelsPerInch / 72);
    height = int(h * kScreenPixelsPerInch / 72);
  } else if (document_->isText) {
    width = kTextPageWidth;
    height = kTextPageHeight;
  } else {
    width = document_->picture->w;
    height = document_->picture->h;
  }
  if (width < 1 || height < 1) throw ViewerError("SCCVW_GETDRAWPAGEINFO", kNoPage);
}

cairo_surface_t* FirstPageViewer::drawPage(int width, int height) {
  if (!document_) throw ViewerError("SCCVW_DRAWPAGE", kNoPage);
  int pageWidth = 0, pageHeight = 0;
  pageSize(pageWidth, pageHeight);
  cairo_surface_t* surface = whiteSurface(width, height);
  if (!surface) throw ViewerError("SCCVW_DRAWPAGE", kCannotDraw);
  cairo_t* cr = cairo_create(surface);
  // From here on, drawing is in page pixels: a page 816 wide drawn 408 wide gets a factor of 0.5.
  cairo_scale(cr, double(width) / pageWidth, double(height) / pageHeight);
  if (document_->page) {
    // Poppler draws in points, so this multiplies the scale by 96/72 to bring points to page
    // pixels.
    cairo_scale(cr, kScreenPixelsPerInch / 72, kScreenPixelsPerInch / 72);
    poppler_page_render(document_->page, cr);
  } else if (document_->isText) {
    // Wrapped to the page, as much as the page holds.
    cairo_rectangle(cr, kTextMargin, kTextMargin, kTextPageWidth - 2 * kTextMargin,
                    kTextPageHeight - 2 * kTextMargin);
    // Keeps lines beyond the 624 by 864 area inside the margins from being painted; the layout
    // itself has no height limit.
    cairo_clip(cr);
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* font = pango_font_description_from_string("Monospace 10");
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    pango_layout_set_width(layout, (kTextPageWidth - 2 * kTextMargin) * PANGO_SCALE);
    // Breaks between words where possible, and inside a word that is too long for the line.
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_text(layout, document_->text.data(), int(document_->text.size()));
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_move_to(cr, kTextMargin, kTextMargin);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
  } else {
    SDL_Surface* p = document_->picture;
    cairo_surface_t* picture =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, p->w, p->h);
    auto* out = cairo_image_surface_get_data(picture);
    const int stride = cairo_image_surface_get_stride(picture);
    const auto* in = static_cast<const uint8_t*>(p->pixels);
    for (int y = 0; y < p->h; ++y) {
      // Rows are stepped by each surface's own pitch or stride, since either may pad its rows.
      const uint8_t* src = in + size_t(y) * p->pitch;
      auto* dst = reinterpret_cast<uint32_t*>(out + size_t(y) * stride);
      for (int x = 0; x < p->w; ++x, src += 4) {
        // Unsigned, so that shifting 255 up by 24 bits does not overflow an `int`. With alpha 128,
        // a red of 200 is stored as 200 * 128 / 255 = 100.
        const unsigned a = src[3];
        // Cairo keeps colours premultiplied.
        dst[x] = a << 24 | (src[0] * a / 255) << 16 | (src[1] * a / 255) << 8 | src[2] * a / 255;
      }
    }
    // Cairo must be told that its pixels were written directly, before it uses the surface as a
    // source.
    cairo_surface_mark_dirty(picture);
    cairo_set_source_surface(cr, picture, 0, 0);
    cairo_paint(cr);
    cairo_surface_destroy(picture);
  }
  // A cairo context keeps its first error, so one check after all the drawing is enough, but it
  // must come before the context is destroyed.
  const cairo_status_t status = cairo_status(cr);
  cairo_destroy(cr);
  if (status != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    throw ViewerError("SCCVW_DRAWPAGE", kCannotDraw);
  }
  // Completes pending drawing so that the caller can read the pixels directly.
  cairo_surface_flush(surface);
  return surface;
}

}  // namespace docview
