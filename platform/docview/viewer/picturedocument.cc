// The picture module, libqorDocViewPicture.so: pictures decoded by
// SDL_image. A module of its own because SDL brings some twenty libraries
// (sound among them) that every other kind of document would otherwise load
// at the viewer's start.
#include "platform/docview/viewer/document.h"

#include <SDL_image.h>
#include <cairo.h>

namespace docview {

namespace {

// Owns the one surface it is given and destroys it at its end; size and drawing both come straight
// from that surface. locate() answers false because a picture has no text to find.
class Picture : public ShownDocument {
 public:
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

cairo_surface_t* loadPicture(const std::string& path) {
  SDL_Surface* loaded = IMG_Load(path.c_str());
  if (!loaded) return nullptr;
  // Describes four bytes a pixel, with red first in memory on a little-endian machine, since its
  // mask is the lowest byte. The copy loop below reads the bytes in that order.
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
  SDL_Surface* p = SDL_ConvertSurface(loaded, &format, SDL_SWSURFACE);
  // Read before the free below: the flag belongs to the loaded surface, and without it the picture
  // counts as opaque.
  const bool alpha = loaded->flags & SDL_SRCALPHA;
  SDL_FreeSurface(loaded);
  if (!p) return nullptr;
  cairo_surface_t* picture = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, p->w, p->h);
  auto* out = cairo_image_surface_get_data(picture);
  const int stride = cairo_image_surface_get_stride(picture);
  const auto* in = static_cast<const uint8_t*>(p->pixels);
  for (int y = 0; y < p->h; ++y) {
    // Source rows start a pitch apart and target rows a stride apart, since either may carry
    // padding.
    const uint8_t* src = in + size_t(y) * p->pitch;
    auto* dst = reinterpret_cast<uint32_t*>(out + size_t(y) * stride);
    for (int x = 0; x < p->w; ++x, src += 4) {
      // Cairo wants colours multiplied by alpha, packed as alpha, red, green, blue from the top
      // byte. Red 200, green 100, blue 50 at alpha 128 become 100, 50 and 25, stored as
      // 0x80643219.
      const unsigned a = alpha ? src[3] : 255;
      dst[x] = a << 24 | (src[0] * a / 255) << 16 | (src[1] * a / 255) << 8 | src[2] * a / 255;
    }
  }
  SDL_FreeSurface(p);
  // Cairo has to be told of pixels written directly into its memory.
  cairo_surface_mark_dirty(picture);
  return picture;
}

}  // namespace

}  // namespace docview

// Gives null when the picture cannot be loaded; otherwise the caller owns the new object. C
// linkage keeps the exported name plain, for a lookup by name.
extern "C" __attribute__((visibility("default"))) docview::ShownDocument* qorDocViewOpenPicture(const char* path) {
  cairo_surface_t* picture = docview::loadPicture(path);
  return picture ? new docview::Picture(picture) : nullptr;
}
