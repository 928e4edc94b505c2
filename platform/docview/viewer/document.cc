/*
 * Opens a file as a ShownDocument that can report its size, draw itself and find the box of a text
 * span. openDocument picks the kind: Poppler pages, text laid out by Pango, a picture decoded by
 * SDL_image, or HTML passed to openHtml, with a one-line notice as the last resort. Text positions
 * are byte offsets counted through all chunks_, and locate turns them into pixels with the same
 * offsets and scale that draw uses. Each class owns the library object it draws from and releases
 * it in its destructor.
 */
#include "platform/docview/viewer/document.h"
#include "platform/docview/picturebudget.h"
#include "platform/win/memorybound.h"

#include <SDL_image.h>
#include <cairo.h>
#include <dlfcn.h>
#include <pango/pangocairo.h>
#include <poppler.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace docview {

namespace {

// PDF sizes are in points, 72 to the inch, and are shown at 96 pixels to the inch: a width of 612
// points becomes 816 pixels.
constexpr double kPixelsPerPoint = 96.0 / 72.0;
constexpr int kPageGap = 8;
constexpr size_t kChunkLimit = 64 * 1024;
constexpr int kTextMargin = 4;

// n may be at most 8, the size of head. A file that cannot be opened, or is shorter than n bytes,
// does not match.
bool startsWith(const std::string& path, const char* magic, size_t n) {
  char head[8] = {};
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  const size_t read = std::fread(head, 1, n, file);
  std::fclose(file);
  return read == n && std::memcmp(head, magic, n) == 0;
}

// The extensions are given with their dot and compared without regard to case. A dot before the
// last slash belongs to a directory, so "/a.b/notes" has no extension.
bool hasExtension(const std::string& path, std::initializer_list<const char*> extensions) {
  const size_t dot = path.find_last_of('.');
  const size_t slash = path.find_last_of('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  for (const char* e : extensions)
    if (strcasecmp(path.c_str() + dot, e) == 0) return true;
  return false;
}

bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return !in.bad();
}

// ---------------------------------------------------------------- PDF
class PdfDocument : public ShownDocument {
 public:
  // Takes over the caller's reference to pdf. Pages are stacked downwards with a gap after each,
  // and their texts are numbered as one run without separators.
  explicit PdfDocument(PopplerDocument* pdf) : pdf_(pdf) {
    const int count = poppler_document_get_n_pages(pdf);
    uint32_t position = 0;
    double top = 0;
    for (int i = 0; i < count; ++i) {
      Page page;
      page.page = poppler_document_get_page(pdf, i);
      // A page that cannot be had is left out of both lists: locate relies on pages_[i] and
      // chunks_[i] being the same page.
      if (!page.page) continue;
      double w = 0, h = 0;
      poppler_page_get_size(page.page, &w, &h);
      page.top = top;
      page.height = h * kPixelsPerPoint;
      width_ = std::max(width_, int(w * kPixelsPerPoint + 0.5));
      // After a first page of 792 points, 1056 pixels high, the second starts at 1064.
      top += page.height + kPageGap;
      char* text = poppler_page_get_text(page.page);
      std::string chunk = text ? text : "";
      g_free(text);
      // An entry is added even for a page without text, to keep the two lists in step.
      chunks_.push_back(Chunk{position, std::move(chunk)});
      position += uint32_t(chunks_.back().text.size());
      pages_.push_back(std::move(page));
    }
    height_ = std::max(1, int(top));
  }
  ~PdfDocument() override {
    for (Page& p : pages_) g_object_unref(p.page);
    g_object_unref(pdf_);
  }
  int width() const override { return std::max(width_, 1); }
  int height() const override { return height_; }
  void draw(cairo_t* cr) override {
    // Only the pages that reach the surface: rendering the others costs as
    // much and shows nothing.
    double left = 0, top = 0, right = 0, bottom = 0;
    cairo_clip_extents(cr, &left, &top, &right, &bottom);
    for (const Page& p : pages_) {
      if (p.top + p.height < top || p.top > bottom) continue;
      cairo_save(cr);
      // Moved before scaling, because top is in pixels while Poppler draws in points.
      cairo_translate(cr, 0, p.top);
      cairo_scale(cr, kPixelsPerPoint, kPixelsPerPoint);
      poppler_page_render(p.page, cr);
      cairo_restore(cr);
    }
  }
  // Only the page holding start is searched, and a span running on to the next page is cut at the
  // end of this one. A page without text has an empty range and never matches.
  bool locate(uint32_t start, uint32_t end, Box& box) override {
    for (size_t i = 0; i < pages_.size(); ++i) {
      const Chunk& c = chunks_[i];
      if (start < c.first || start >= c.first + c.text.size()) continue;
      Page& p = pages_[i];
      // The flag is set even when Poppler gives no layout; the boxes then stay empty, and later
      // calls answer false without asking again.
      if (!p.laidOut) {
        // Measured when first asked: most pages are never asked.
        p.laidOut = true;
        PopplerRectangle* boxes = nullptr;
        guint n = 0;
        if (poppler_page_get_text_layout(p.page, &boxes, &n)) {
          p.boxes.assign(boxes, boxes + n);
          g_free(boxes);
        }
        // One box per character of the text: where each starts.
        for (size_t b = 0; b < c.text.size(); b = size_t(g_utf8_next_char(c.text.data() + b) - c.text.data()))
          p.characterStarts.push_back(uint32_t(b));
      }
      const uint32_t from = start - c.first, to = std::min<uint32_t>(end - c.first, c.text.size());
      // Turns bytes into character indexes. For characters starting at bytes 0, 1 and 3, the span
      // 2 to 3 gives a = 1 and b = 2: a start inside a character takes the whole character.
      auto first = std::upper_bound(p.characterStarts.begin(), p.characterStarts.end(), from);
      auto last = std::lower_bound(p.characterStarts.begin(), p.characterStarts.end(), to);
      size_t a = size_t(first - p.characterStarts.begin()) - 1, b = size_t(last - p.characterStarts.begin());
      bool any = false;
      for (size_t k = a; k < b && k < p.boxes.size(); ++k) {
        const PopplerRectangle& r = p.boxes[k];
        // A box that begins below everything gathered so far belongs to a lower line, and only the
        // first line is wanted.
        if (any && r.y1 * kPixelsPerPoint + p.top > box.bottom) break;  // the next line
        const Box one{r.x1 * kPixelsPerPoint, r.y1 * kPixelsPerPoint + p.top,
                      r.x2 * kPixelsPerPoint, r.y2 * kPixelsPerPoint + p.top};
        if (!any) {
          box = one;
          any = true;
        } else {
          box.left = std::min(box.left, one.left);
          box.right = std::max(box.right, one.right);
          box.top = std::min(box.top, one.top);
          box.bottom = std::max(box.bottom, one.bottom);
        }
      }
      return any;
    }
    return false;
  }

 private:
  struct Page {
    PopplerPage* page = nullptr;
    double top = 0, height = 0;
    bool laidOut = false;
    std::vector<PopplerRectangle> boxes;
    std::vector<uint32_t> characterStarts;
  };
  PopplerDocument* pdf_;
  std::vector<Page> pages_;
  int width_ = 0;
  int height_ = 1;
};

// ---------------------------------------------------------------- text
// Laid out by Pango in one block without wrapping, so that a text position
// maps to a byte of the layout's text.
class LaidOutText : public ShownDocument {
 public:
  // `text` is what the chunks carry; `shown` is it with zero bytes and
  // invalid bytes made blanks, byte for byte.
  LaidOutText(const std::string& text, bool monospace, bool withText) {
    if (withText) chunks_ = chunkText(text, kChunkLimit);
    shown_ = text;
    // Each pass checks from i to the end, replaces the first offending byte and goes on after it.
    // One byte replaces one byte, so an offset in shown_ is the same offset in the chunks.
    for (size_t i = 0; i < shown_.size();) {
      const char* end = nullptr;
      if (g_utf8_validate(shown_.data() + i, gssize(shown_.size() - i), &end)) break;
      i = size_t(end - shown_.data());
      if (i < shown_.size()) shown_[i++] = '?';
    }
    std::replace(shown_.begin(), shown_.end(), '\0', ' ');
    // The layout needs a Cairo context to be made and measured; this one-pixel surface is thrown
    // away once the size is known.
    cairo_surface_t* scratch = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
    cairo_t* cr = cairo_create(scratch);
    layout_ = pango_cairo_create_layout(cr);
    PangoFontDescription* font =
        pango_font_description_from_string(monospace ? "Monospace 10" : "Sans 10");
    pango_layout_set_font_description(layout_, font);
    pango_font_description_free(font);
    pango_layout_set_text(layout_, shown_.data(), int(shown_.size()));
    pango_layout_get_pixel_size(layout_, &width_, &height_);
    cairo_destroy(cr);
    cairo_surface_destroy(scratch);
  }
  ~LaidOutText() override { g_object_unref(layout_); }
  int width() const override { return std::max(1, width_ + 2 * kTextMargin); }
  int height() const override { return std::max(1, height_ + 2 * kTextMargin); }
  void draw(cairo_t* cr) override {
    cairo_save(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_move_to(cr, kTextMargin, kTextMargin);
    // The layout was made for the scratch context, so it is adapted to the one now drawn on.
    pango_cairo_update_layout(cr, layout_);
    pango_cairo_show_layout(cr, layout_);
    cairo_restore(cr);
  }
  bool locate(uint32_t start, uint32_t end, Box& box) override {
    // An empty or reversed span has no box, which also makes end - 1 below a valid step back.
    if (start >= shown_.size() || end <= start) return false;
    PangoRectangle a, b;
    pango_layout_index_to_pos(layout_, int(start), &a);
    int line = 0, x = 0;
    pango_layout_index_to_line_x(layout_, int(start), FALSE, &line, &x);
    // The end on the start's line, else that line's end.
    int endLine = 0, endX = 0;
    pango_layout_index_to_line_x(layout_, int(std::min<size_t>(end, shown_.size())), FALSE,
                                 &endLine, &endX);
    pango_layout_index_to_pos(layout_, int(end - 1), &b);
    // Pango gives a negative width to a right-to-left character, whose x is then its right edge.
    // Positions come in Pango units and are divided by PANGO_SCALE to get pixels.
    double right = double(b.x + std::max(b.width, 0)) / PANGO_SCALE;
    // A span that runs past its first line is boxed up to that line's full extent, not to the x of
    // an end on another line.
    if (endLine != line) {
      PangoLayoutLine* l = pango_layout_get_line_readonly(layout_, line);
      PangoRectangle extent;
      pango_layout_line_get_pixel_extents(l, nullptr, &extent);
      right = extent.x + extent.width;
    }
    // The margin is added because draw shifts the layout by the same amount.
    box.left = double(a.x) / PANGO_SCALE + kTextMargin;
    box.right = right + kTextMargin;
    box.top = double(a.y) / PANGO_SCALE + kTextMargin;
    box.bottom = double(a.y + a.height) / PANGO_SCALE + kTextMargin;
    return box.right > box.left;
  }

 private:
  std::string shown_;
  PangoLayout* layout_ = nullptr;
  int width_ = 0, height_ = 0;
};

// ---------------------------------------------------------------- pictures
class Picture : public ShownDocument {
 public:
  // Takes ownership of the surface, which the destructor releases.
  explicit Picture(cairo_surface_t* picture) : picture_(picture) {}
  ~Picture() override { cairo_surface_destroy(picture_); }
  int width() const override { return cairo_image_surface_get_width(picture_); }
  int height() const override { return cairo_image_surface_get_height(picture_); }
  void draw(cairo_t* cr) override {
    cairo_set_source_surface(cr, picture_, 0, 0);
    cairo_paint(cr);
  }
  bool locate(uint32_t, uint32_t, Box&) override { return false; }

 private:
  cairo_surface_t* picture_;
};

// SDL_image and SDL bring some thirty libraries (sound among them) that a
// PDF or a text never needs: they are loaded at the first picture and stay.
struct PictureLibrary {
  // Either all three are set or all are null, so testing one is enough.
  SDL_Surface* (*load)(const char*) = nullptr;
  SDL_Surface* (*convert)(SDL_Surface*, SDL_PixelFormat*, Uint32) = nullptr;
  void (*release)(SDL_Surface*) = nullptr;
};

const PictureLibrary& pictureLibrary() {
  // Runs once, at the first call. A failed load is remembered as well: later pictures get the
  // empty table without another attempt or message.
  static const PictureLibrary library = [] {
    PictureLibrary found;
    void* handle = dlopen("libSDL_image-1.2.so.0", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) {
      const char* error = dlerror();
      std::fprintf(stderr, "qorDocView: %s\n", error ? error : "libSDL_image-1.2.so.0");
      return found;
    }
    found.load = reinterpret_cast<decltype(found.load)>(dlsym(handle, "IMG_Load"));
    found.convert = reinterpret_cast<decltype(found.convert)>(dlsym(handle, "SDL_ConvertSurface"));
    found.release = reinterpret_cast<decltype(found.release)>(dlsym(handle, "SDL_FreeSurface"));
    if (!found.load || !found.convert || !found.release) found = PictureLibrary{};
    return found;
  }();
  return library;
}

// Gives an ARGB32 surface the caller owns, or null when the library, the budget, the decoder or
// the conversion refuses.
cairo_surface_t* loadPicture(const std::string& path) {
  const PictureLibrary& sdl = pictureLibrary();
  if (!sdl.load) return nullptr;
  // A picture's header can claim gigabytes, or rows it does not hold.
  if (!picturebudget::refusal(path).empty()) return nullptr;
  SDL_Surface* loaded = nullptr;
  {
    // The bound lives for this block alone, so it covers the decoder and not the conversion or the
    // Cairo surface after it.
    memorybound::Headroom bound(picturebudget::kDecodeHeadroom);
    loaded = sdl.load(path.c_str());
  }
  if (!loaded) return nullptr;
  // With these masks each pixel lies in memory as red, green, blue, alpha on a little-endian
  // machine, the order the loop below reads.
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
  SDL_Surface* p = sdl.convert(loaded, &format, SDL_SWSURFACE);
  // Read before the loaded surface is released. Without the flag the fourth byte is ignored and
  // the picture is opaque.
  const bool alpha = loaded->flags & SDL_SRCALPHA;
  sdl.release(loaded);
  if (!p) return nullptr;
  cairo_surface_t* picture = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, p->w, p->h);
  auto* out = cairo_image_surface_get_data(picture);
  const int stride = cairo_image_surface_get_stride(picture);
  const auto* in = static_cast<const uint8_t*>(p->pixels);
  for (int y = 0; y < p->h; ++y) {
    const uint8_t* src = in + size_t(y) * p->pitch;
    auto* dst = reinterpret_cast<uint32_t*>(out + size_t(y) * stride);
    for (int x = 0; x < p->w; ++x, src += 4) {
      const unsigned a = alpha ? src[3] : 255;
      // Cairo wants colours already multiplied by alpha: red 200 with alpha 128 is stored as 200 *
      // 128 / 255 = 100.
      dst[x] = a << 24 | (src[0] * a / 255) << 16 | (src[1] * a / 255) << 8 | src[2] * a / 255;
    }
  }
  sdl.release(p);
  // Cairo must be told that the pixels were written behind its back.
  cairo_surface_mark_dirty(picture);
  return picture;
}

}  // namespace

// The PDF signature is tested before any name, so a PDF called "a.txt" opens as a PDF. Once a
// branch is chosen no other is tried: a damaged PDF or an unreadable text goes straight to the
// notice.
std::unique_ptr<ShownDocument> openDocument(const std::string& path) {
  if (startsWith(path, "%PDF-", 5)) {
    // Poppler opens URIs, not paths. The conversion fails for a relative path, which therefore
    // ends at the notice.
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    PopplerDocument* pdf = uri ? poppler_document_new_from_file(uri, nullptr, nullptr) : nullptr;
    g_free(uri);
    if (pdf) return std::make_unique<PdfDocument>(pdf);
  } else if (hasExtension(path, {".htm", ".html", ".xhtml"})) {
    if (auto page = openHtml(path, false)) return page;
  } else if (hasExtension(path, {".eml", ".nws", ".mht", ".mhtml"})) {
    if (auto page = openHtml(path, true)) return page;
  } else if (hasExtension(path, {".txt", ".text", ".log", ".csv"})) {
    std::string text;
    if (readFile(path, text)) return std::make_unique<LaidOutText>(text, true, true);
  } else if (cairo_surface_t* picture = loadPicture(path)) {
    return std::make_unique<Picture>(picture);
  }
  // Made without chunks, so the notice's words do not count as text of the document.
  auto notice = std::make_unique<LaidOutText>(
      "This document cannot be shown in the preview: " + path, false, false);
  return notice;
}

}  // namespace docview
