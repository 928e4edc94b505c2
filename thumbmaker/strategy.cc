// The services every strategy shares: fitting, reduction and JPEG writing.
#include "thumbmaker/strategy.h"

#include <SDL/SDL.h>
#include <cairo.h>
#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// Turns decoded pictures into thumbnail JPEG files at a strategy's destination. Cairo pictures
// become bottom-up 24-bit BGR rows in readBitmapBits, and scaleAndWrite averages them down if a
// fit is given before writing them. SDL pictures go through fitSurface and writeSurfaceJpeg, and
// the caller then passes the same allocated flag to freeFittedSurface. Both paths end in
// writeJpegFile, which either completes the file or throws. The fit functions only compute sizes
// and touch no pixels.
constexpr Uint32 kRedMask = 0x000000FF;
constexpr Uint32 kGreenMask = 0x0000FF00;
constexpr Uint32 kBlueMask = 0x00FF0000;
constexpr Uint32 kAlphaMask = 0xFF000000;

std::string baseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// libjpeg reports errors by calling error_exit, which must not return.
struct JpegErrors {
  // Must stay the first member: jpegErrorExit receives a pointer to it and casts that to the whole
  // JpegErrors.
  jpeg_error_mgr manager;
  std::jmp_buf back;
};

void jpegErrorExit(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->back, 1);
}

// The rows come from `row(i)` for i = 0..height-1, top to bottom, in the
// colour order `space`. Returns false when anything failed; no C++ object
// lives across the jump.
template <typename RowFn>
bool compress(FILE* file, int width, int height, J_COLOR_SPACE space, int components,
              RowFn row) {
  jpeg_compress_struct info;
  JpegErrors errors;
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jpegErrorExit;
  // An error in a libjpeg call below comes back here with a nonzero value. The file is left open,
  // since writeJpegFile closes it on success and failure alike.
  if (setjmp(errors.back)) {
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, file);
  info.image_width = JDIMENSION(width);
  info.image_height = JDIMENSION(height);
  info.input_components = components;
  info.in_color_space = space;
  // Derives its settings from in_color_space, so that field must be set before this call.
  jpeg_set_defaults(&info);
  // Fills the component table afresh, so the sampling factors have to be set after it.
  jpeg_set_colorspace(&info, JCS_YCbCr);
  // Chroma halved horizontally and vertically; luma whole.
  info.comp_info[0].h_samp_factor = 2;
  info.comp_info[0].v_samp_factor = 2;
  info.comp_info[1].h_samp_factor = info.comp_info[1].v_samp_factor = 1;
  info.comp_info[2].h_samp_factor = info.comp_info[2].v_samp_factor = 1;
  // TRUE limits the quantization values to what baseline JPEG allows.
  jpeg_set_quality(&info, 90, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    // libjpeg's row type is not const, but the compressor only reads the row.
    JSAMPROW line = const_cast<JSAMPROW>(row(int(info.next_scanline)));
    jpeg_write_scanlines(&info, &line, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

// Checks the size before opening, so an empty picture throws without truncating a file already at
// the path. Once the file is open, a failure removes it.
template <typename RowFn>
void writeJpegFile(const std::string& path, int width, int height, J_COLOR_SPACE space,
                   int components, RowFn row) {
  if (width < 1 || height < 1) throw THUMBNAIL_ERROR("ijlInit failed");
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) throw THUMBNAIL_ERROR("ijlWrite failed");
  bool written = compress(file, width, height, space, components, row);
  // Closing flushes the buffered end of the file, so a full disk may show up only here.
  if (std::fclose(file) != 0) written = false;
  if (!written) {
    // Never leave a broken picture where a good one is expected.
    unlink(path.c_str());
    throw THUMBNAIL_ERROR("ijlWrite failed");
  }
}

}  // namespace

// The logger is created at first use and never deleted, so it can still be used while static
// objects are being destroyed at exit.
CSimpleLogger& thumbnailLog() {
  static CSimpleLogger* log = new CSimpleLogger("THM", true, true);
  return *log;
}

// Bytes in one 24-bit row, rounded up to a multiple of four. A width of 5 needs 120 bits: (120 +
// 31) / 32 = 4 words, so 16 bytes, the last one padding. Every bitmap buffer here is indexed with
// this length.
size_t bitmapRowLength(int width) { return size_t((width * 24 + 31) / 32) * 4; }

ThumbnailError::ThumbnailError(const char* file, int line, const std::string& message)
    : std::runtime_error(baseName(file) + ", line " + std::to_string(line) + ": " + message) {}

ThumbnailStrategy::ThumbnailStrategy(std::string source, std::string destination, int maxWidth,
                                     int maxHeight)
    : source_(std::move(source)),
      destination_(std::move(destination)),
      maxWidth_(maxWidth),
      maxHeight_(maxHeight) {}

ThumbnailStrategy::~ThumbnailStrategy() = default;

// Null means the picture already fits and needs no scaling. Otherwise the longer side alone
// decides the scale, so in a box that is not square the other side may exceed it: 400 by 300 in
// 200 by 100 gives 200 by 150.
std::optional<PictureSize> ThumbnailStrategy::boxFit(PictureSize p, int maxWidth,
                                                     int maxHeight) {
  if (p.width <= maxWidth && p.height <= maxHeight) return std::nullopt;
  PictureSize fit;
  if (p.width < p.height) {
    fit.height = maxHeight;
    fit.width = int(int64_t(p.width) * maxHeight / p.height);
  } else {
    fit.width = maxWidth;
    fit.height = int(int64_t(p.height) * maxWidth / p.width);
  }
  // The lower bound saves very thin pictures whose short side truncates to 0; the upper bound
  // keeps the result from growing past the picture.
  fit.width = std::clamp(fit.width, 1, p.width);
  fit.height = std::clamp(fit.height, 1, p.height);
  return fit;
}

// Unlike boxFit, compares the picture's proportions with the box's, so both sides stay inside: 400
// by 300 in 200 by 100 gives 133 by 100. Null again means no scaling.
std::optional<PictureSize> ThumbnailStrategy::aspectFit(PictureSize p, int maxWidth,
                                                        int maxHeight) {
  if (p.width <= maxWidth && p.height <= maxHeight) return std::nullopt;
  const double r = double(p.width) / double(p.height);
  PictureSize fit;
  if (r > double(maxWidth) / double(maxHeight)) {
    fit.width = maxWidth;
    // The ratio is narrowed to float on purpose of the result's exact value: 400 by 300 in 200 by
    // 200 has a float ratio just above 4/3, so the height truncates to 149, where double would
    // give 150.
    fit.height = int(maxWidth / double(float(r)));
  } else {
    fit.width = int(maxHeight * r);
    fit.height = maxHeight;
  }
  fit.width = std::max(fit.width, 1);
  fit.height = std::max(fit.height, 1);
  return fit;
}

// Returns the picture's own size when it fits. loadReducedJpeg also calls this to pick a decoding
// reduction that leads to the same final size, so a change in rounding affects that choice too.
PictureSize ThumbnailStrategy::surfaceFit(PictureSize p, int bw, int bh) {
  const int w = p.width, h = p.height;
  if (bw >= w && bh >= h) return p;
  PictureSize fit;
  // The longer side is fitted first, and the other side takes over if it would stick out: 300 by
  // 400 in 100 by 200 first gives 150 by 200, then 100 by 133.
  if (w < h) {
    fit = {int(int64_t(w) * bh / h), bh};
    if (bw < fit.width) fit = {bw, int(int64_t(h) * bw / w)};
  } else if (h < w) {
    fit = {bw, int(int64_t(h) * bw / w)};
    if (bh < fit.height) fit = {int(int64_t(w) * bh / h), bh};
  } else {
    // A square picture takes the box's own size, so its shape is kept when the box is square, like
    // the 200 by 200 used for picture files.
    fit = {bw, bh};
  }
  fit.width = std::max(fit.width, 1);
  fit.height = std::max(fit.height, 1);
  return fit;
}

// Reports an allocation failure as a ThumbnailError, so callers meet the same error type as for a
// failed write.
BitmapBits ThumbnailStrategy::allocateBitmapBuffer(int width, int height) {
  try {
    return BitmapBits(bitmapRowLength(width) * size_t(height));
  } catch (const std::bad_alloc&) {
    throw THUMBNAIL_ERROR("new BYTE[] failed");
  }
}

// Copies a cairo image into the bottom-up BGR layout that scaleBitmap and writeJpeg expect, laying
// transparent pixels over white.
BitmapBits ThumbnailStrategy::readBitmapBits(cairo_surface_t* surface) {
  // Drawing still pending must reach the pixel memory before it is read directly.
  cairo_surface_flush(surface);
  const int width = cairo_image_surface_get_width(surface);
  const int height = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const bool alpha = cairo_image_surface_get_format(surface) == CAIRO_FORMAT_ARGB32;
  const unsigned char* data = cairo_image_surface_get_data(surface);
  if (!data) throw THUMBNAIL_ERROR("GetDIBits failed, error = 0");
  BitmapBits bits = allocateBitmapBuffer(width, height);
  const size_t row = bitmapRowLength(width);
  for (int y = 0; y < height; ++y) {
    // Pixels are read as 32-bit words, so the surface must be ARGB32 or another format with the
    // same pixel size and channel positions.
    const uint32_t* in = reinterpret_cast<const uint32_t*>(data + size_t(y) * stride);
    uint8_t* out = bits.data() + size_t(height - 1 - y) * row;
    for (int x = 0; x < width; ++x) {
      const uint32_t p = in[x];
      // Premultiplied: over white adds what the alpha leaves uncovered.
      const unsigned uncovered = alpha ? 255 - (p >> 24) : 0;
      // The word's low byte is blue, which gives the B, G, R order.
      out[3 * x] = uint8_t((p & 0xFF) + uncovered);
      out[3 * x + 1] = uint8_t(((p >> 8) & 0xFF) + uncovered);
      out[3 * x + 2] = uint8_t(((p >> 16) & 0xFF) + uncovered);
    }
  }
  return bits;
}

// Makes each target pixel the plain average of a block of source pixels. Both buffers use padded
// 24-bit rows, and the target sides must be at least 1 because they divide. Row order is kept, so
// bottom-up input gives bottom-up output.
void ThumbnailStrategy::scaleBitmap(uint8_t* target, int targetWidth, int targetHeight,
                                    const uint8_t* source, int sourceWidth, int sourceHeight) {
  std::ostringstream& log = thumbnailLog().stream();
  char text[96];
  std::snprintf(text, sizeof text, "Scaling the thumbnail from %dX%d to %dX%d.\n", sourceWidth,
                sourceHeight, targetWidth, targetHeight);
  log << text;
  thumbnailLog().write(log, __FILE__, __LINE__);
  // Steps are 16.16 fixed point, in 64 bits because a side of 32768 or more would overflow an int.
  // From 5 columns to 2 the step is 2.5: the first block takes columns 0 and 1, the second 2 to 4.
  const int64_t sx = int64_t(sourceWidth) * 65536 / targetWidth;
  const int64_t sy = int64_t(sourceHeight) * 65536 / targetHeight;
  const size_t sourceRow = bitmapRowLength(sourceWidth);
  const size_t targetRow = bitmapRowLength(targetWidth);
  for (int j = 0; j < targetHeight; ++j) {
    int y0 = int((j * sy) >> 16);
    int y1 = int((j * sy + sy) >> 16);
    // A block is never empty, even where a caller asks to enlarge.
    y0 = std::min(y0, sourceHeight - 1);
    // y0 has to be capped first, since std::clamp requires that y0 + 1 not exceed sourceHeight.
    y1 = std::clamp(y1, y0 + 1, sourceHeight);
    for (int i = 0; i < targetWidth; ++i) {
      int x0 = int((i * sx) >> 16);
      int x1 = int((i * sx + sx) >> 16);
      x0 = std::min(x0, sourceWidth - 1);
      x1 = std::clamp(x1, x0 + 1, sourceWidth);
      unsigned sum[3] = {0, 0, 0};
      for (int y = y0; y < y1; ++y) {
        const uint8_t* p = source + size_t(y) * sourceRow + size_t(x0) * 3;
        for (int x = x0; x < x1; ++x, p += 3) {
          sum[0] += p[0];
          sum[1] += p[1];
          sum[2] += p[2];
        }
      }
      const unsigned count = unsigned((y1 - y0) * (x1 - x0));
      uint8_t* out = target + size_t(j) * targetRow + size_t(i) * 3;
      for (int c = 0; c < 3; ++c) out[c] = uint8_t(sum[c] / count);
    }
  }
  thumbnailLog().write("Scaling complete.\n", __FILE__, __LINE__);
}

// Returns a new 32-bit surface, or null on failure; the input surface stays the caller's. The
// allocated flag says whether the pixels are a separate calloc block that freeFittedSurface must
// release.
SDL_Surface* ThumbnailStrategy::fitSurface(SDL_Surface* surface, int boxWidth, int boxHeight,
                                           bool& allocated) {
  allocated = false;
  const int w = surface->w, h = surface->h;
  // The masks put red in the lowest byte, so on a little-endian machine the bytes lie as R, G, B,
  // A, the order writeSurfaceJpeg passes to libjpeg.
  SDL_PixelFormat format{};
  format.BitsPerPixel = 32;
  format.BytesPerPixel = 4;
  format.Rmask = kRedMask;
  format.Gmask = kGreenMask;
  format.Bmask = kBlueMask;
  format.Amask = kAlphaMask;
  format.Rshift = 0;
  format.Gshift = 8;
  format.Bshift = 16;
  format.Ashift = 24;
  format.alpha = 255;
  // No scaling needed: the converted copy owns its pixels, so allocated stays false.
  if (boxWidth >= w && boxHeight >= h) return SDL_ConvertSurface(surface, &format, SDL_SWSURFACE);

  const PictureSize fit = surfaceFit({w, h}, boxWidth, boxHeight);
  // Rows for the whole box height, as the fitted surface's owner frees them.
  auto* pixels = static_cast<Uint32*>(
      std::calloc(size_t(fit.width) * size_t(std::max(boxHeight, fit.height)), 4));
  if (!pixels) return nullptr;
  // SDL does not take ownership of pixels passed in this way, hence the separate free on failure
  // and in freeFittedSurface.
  SDL_Surface* fitted = SDL_CreateRGBSurfaceFrom(pixels, fit.width, fit.height, 32,
                                                 fit.width * 4, kRedMask, kGreenMask, kBlueMask,
                                                 kAlphaMask);
  SDL_Surface* converted = fitted ? SDL_ConvertSurface(surface, fitted->format, SDL_SWSURFACE)
                                  : nullptr;
  if (!converted) {
    if (fitted) SDL_FreeSurface(fitted);
    std::free(pixels);
    return nullptr;
  }
  if (SDL_MUSTLOCK(converted)) SDL_LockSurface(converted);
  const int64_t fx = int64_t(w) * 65536 / fit.width;
  const int64_t fy = int64_t(h) * 65536 / fit.height;
  const auto* in = static_cast<const uint8_t*>(converted->pixels);
  int previousY = -1;
  for (int j = 0; j < fit.height; ++j) {
    // Here a block runs from the row after the previous block through y1 inclusive, unlike in
    // scaleBitmap. From 400 rows to 200 the blocks are row 0, then 1 to 2, then 3 to 4. The max
    // gives each block at least one row, so count is never zero.
    const int y1 = std::max(int((j * fy) >> 16), previousY + 1);
    auto* out = reinterpret_cast<uint8_t*>(pixels) + size_t(j) * fit.width * 4;
    int previousX = -1;
    for (int i = 0; i < fit.width; ++i) {
      const int x1 = std::max(int((i * fx) >> 16), previousX + 1);
      unsigned sum[3] = {0, 0, 0};
      for (int y = previousY + 1; y <= y1; ++y) {
        const uint8_t* p = in + size_t(y) * converted->pitch + size_t(previousX + 1) * 4;
        for (int x = previousX + 1; x <= x1; ++x, p += 4) {
          sum[0] += p[0];
          sum[1] += p[1];
          sum[2] += p[2];
        }
      }
      const unsigned count = unsigned((y1 - previousY) * (x1 - previousX));
      out[4 * i] = uint8_t(sum[0] / count);
      out[4 * i + 1] = uint8_t(sum[1] / count);
      out[4 * i + 2] = uint8_t(sum[2] / count);
      // The result is opaque; the source's alpha is neither averaged nor blended.
      out[4 * i + 3] = 255;
      previousX = x1;
    }
    previousY = y1;
  }
  if (SDL_MUSTLOCK(converted)) SDL_UnlockSurface(converted);
  SDL_FreeSurface(converted);
  // Set only once the surface is complete, so the failure returns above pair null with false.
  allocated = true;
  return fitted;
}

void ThumbnailStrategy::freeFittedSurface(SDL_Surface* surface, bool allocated) {
  if (!surface) return;
  // The pointer must be fetched before SDL_FreeSurface destroys the structure holding it. When it
  // is null, the free below does nothing.
  void* pixels = allocated ? surface->pixels : nullptr;
  SDL_FreeSurface(surface);
  std::free(pixels);
}

void ThumbnailStrategy::writeJpeg(const uint8_t* bits, int width, int height) const {
  const size_t row = bitmapRowLength(width);
  // Bottom-up rows: the first scan line is the last stored row.
  writeJpegFile(destination_, width, height, JCS_EXT_BGR, 3,
                [&](int y) { return bits + size_t(height - 1 - y) * row; });
}

void ThumbnailStrategy::writeSurfaceJpeg(SDL_Surface* surface) const {
  // Only the pixel size is checked, not the masks: the bytes must already be in the order
  // fitSurface produces.
  if (surface->format->BytesPerPixel != 4) throw THUMBNAIL_ERROR("ijlInit failed");
  if (SDL_MUSTLOCK(surface)) SDL_LockSurface(surface);
  const auto* pixels = static_cast<const uint8_t*>(surface->pixels);
  const int pitch = surface->pitch;
  // The surface must be unlocked even when writing throws, so the error is caught and passed on.
  try {
    writeJpegFile(destination_, surface->w, surface->h, JCS_EXT_RGBX, 4,
                  [&](int y) { return pixels + size_t(y) * pitch; });
  } catch (...) {
    if (SDL_MUSTLOCK(surface)) SDL_UnlockSurface(surface);
    throw;
  }
  if (SDL_MUSTLOCK(surface)) SDL_UnlockSurface(surface);
}

// An empty fit, as boxFit and aspectFit return for a picture within the box, writes the bits at
// their own size without a second buffer.
void ThumbnailStrategy::scaleAndWrite(const BitmapBits& bits, PictureSize size,
                                      std::optional<PictureSize> fit) const {
  if (!fit) {
    writeJpeg(bits.data(), size.width, size.height);
    return;
  }
  BitmapBits target = allocateBitmapBuffer(fit->width, fit->height);
  scaleBitmap(target.data(), fit->width, fit->height, bits.data(), size.width, size.height);
  writeJpeg(target.data(), fit->width, fit->height);
}
