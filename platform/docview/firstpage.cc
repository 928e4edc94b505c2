#include "platform/docview/firstpage.h"
#include "platform/docview/picturebudget.h"

#include <SDL_image.h>
#include <cairo.h>
#include <poppler.h>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace docview {

namespace {

// The codes the steps report.
constexpr long kCannotOpen = -3;
constexpr long kNoPage = -4;
constexpr long kCannotDraw = -5;

bool isPdf(const std::string& path) {
  char head[5] = {};
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  const size_t read = std::fread(head, 1, sizeof head, file);
  std::fclose(file);
  return read == sizeof head && std::memcmp(head, "%PDF-", 5) == 0;
}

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

struct FirstPageViewer::Document {
  PopplerDocument* pdf = nullptr;
  PopplerPage* page = nullptr;
  SDL_Surface* picture = nullptr;  // 32-bit, red in the lowest byte

  ~Document() {
    if (page) g_object_unref(page);
    if (pdf) g_object_unref(pdf);
    if (picture) SDL_FreeSurface(picture);
  }
};

FirstPageViewer::FirstPageViewer() = default;
FirstPageViewer::~FirstPageViewer() { delete document_; }

void FirstPageViewer::viewFile(const std::string& path) {
  delete document_;
  document_ = new Document;
  if (isPdf(path)) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    document_->pdf = uri ? poppler_document_new_from_file(uri, nullptr, nullptr) : nullptr;
    g_free(uri);
    if (!document_->pdf) throw ViewerError("SCCVW_VIEWFILE", kCannotOpen);
    document_->page = poppler_document_get_page(document_->pdf, 0);
    if (!document_->page) throw ViewerError("SCCVW_VIEWFILE", kNoPage);
    return;
  }
  if (!picturebudget::refusal(path).empty()) throw ViewerError("SCCVW_VIEWFILE", kCannotOpen);
  SDL_Surface* loaded = IMG_Load(path.c_str());
  if (!loaded) throw ViewerError("SCCVW_VIEWFILE", kCannotOpen);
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

void FirstPageViewer::pageSize(int& width, int& height) {
  if (!document_) throw ViewerError("SCCVW_GETDRAWPAGEINFO", kNoPage);
  if (document_->page) {
    double w = 0, h = 0;
    poppler_page_get_size(document_->page, &w, &h);
    width = int(w * kScreenPixelsPerInch / 72);
    height = int(h * kScreenPixelsPerInch / 72);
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
  cairo_scale(cr, double(width) / pageWidth, double(height) / pageHeight);
  if (document_->page) {
    cairo_scale(cr, kScreenPixelsPerInch / 72, kScreenPixelsPerInch / 72);
    poppler_page_render(document_->page, cr);
  } else {
    SDL_Surface* p = document_->picture;
    cairo_surface_t* picture =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, p->w, p->h);
    auto* out = cairo_image_surface_get_data(picture);
    const int stride = cairo_image_surface_get_stride(picture);
    const auto* in = static_cast<const uint8_t*>(p->pixels);
    for (int y = 0; y < p->h; ++y) {
      const uint8_t* src = in + size_t(y) * p->pitch;
      auto* dst = reinterpret_cast<uint32_t*>(out + size_t(y) * stride);
      for (int x = 0; x < p->w; ++x, src += 4) {
        const unsigned a = src[3];
        // Cairo keeps colours premultiplied.
        dst[x] = a << 24 | (src[0] * a / 255) << 16 | (src[1] * a / 255) << 8 | src[2] * a / 255;
      }
    }
    cairo_surface_mark_dirty(picture);
    cairo_set_source_surface(cr, picture, 0, 0);
    cairo_paint(cr);
    cairo_surface_destroy(picture);
  }
  const cairo_status_t status = cairo_status(cr);
  cairo_destroy(cr);
  if (status != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    throw ViewerError("SCCVW_DRAWPAGE", kCannotDraw);
  }
  cairo_surface_flush(surface);
  return surface;
}

}  // namespace docview
