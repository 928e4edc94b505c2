// Pixel memory of bitmaps, whole rows converted between DIB bits and
// surfaces, and the runs of 1-bit masks.
#include "platform/ui/gdi_internal.h"

#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <deque>

namespace ui_detail {

static_assert(std::endian::native == std::endian::little,
              "1-bit surfaces are read as little-endian words");

namespace {

// A screen-sized bitmap dropped and made again (a window resized, a mask
// rebuilt) would otherwise touch fresh pages, each a fault, on every use:
// a few large buffers are kept for the next one.
constexpr size_t kPooledFrom = size_t(1) << 20;
constexpr size_t kPoolBytes = size_t(32) << 20;
constexpr size_t kPoolBuffers = 4;

struct Buffer {
  void* data;
  size_t size;
};

struct Pool {
  std::mutex m;
  std::deque<Buffer> idle;  // oldest first
  size_t bytes = 0;
};

Pool& pool() {
  // Never destroyed: surfaces may be finished after exit begins.
  static Pool* p = new Pool;
  return *p;
}

cairo_user_data_key_t bufferKey;

void giveBack(void* p) {
  std::unique_ptr<Buffer> b(static_cast<Buffer*>(p));
  Pool& pl = pool();
  std::vector<void*> drop;
  {
    std::lock_guard hold(pl.m);
    if (b->size <= kPoolBytes) {
      pl.idle.push_back(*b);
      pl.bytes += b->size;
    } else {
      drop.push_back(b->data);
    }
    while (pl.idle.size() > kPoolBuffers || pl.bytes > kPoolBytes) {
      drop.push_back(pl.idle.front().data);
      pl.bytes -= pl.idle.front().size;
      pl.idle.pop_front();
    }
  }
  for (void* d : drop) std::free(d);
}

// The smallest idle buffer that holds `bytes` without wasting half of it.
bool takeBuffer(size_t bytes, Buffer* out) {
  Pool& pl = pool();
  std::lock_guard hold(pl.m);
  auto best = pl.idle.end();
  for (auto it = pl.idle.begin(); it != pl.idle.end(); ++it)
    if (it->size >= bytes && it->size / 2 <= bytes && (best == pl.idle.end() || it->size < best->size)) best = it;
  if (best == pl.idle.end()) return false;
  *out = *best;
  pl.bytes -= best->size;
  pl.idle.erase(best);
  return true;
}

constexpr std::array<uint8_t, 256> kReversed = [] {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    int r = 0;
    for (int b = 0; b < 8; ++b)
      if (i & (1 << b)) r |= 0x80 >> b;
    t[size_t(i)] = uint8_t(r);
  }
  return t;
}();

inline bool whiteish(uint32_t p) { return ((p >> 16) & 0xFF) + ((p >> 8) & 0xFF) + (p & 0xFF) >= 384; }

}  // namespace

cairo_surface_t* newImageSurface(cairo_format_t format, int width, int height) {
  const int stride = cairo_format_stride_for_width(format, width);
  const size_t bytes = stride > 0 && height > 0 ? size_t(stride) * size_t(height) : 0;
  if (bytes < kPooledFrom) return cairo_image_surface_create(format, width, height);
  Buffer b;
  if (takeBuffer(bytes, &b)) {
    std::memset(b.data, 0, bytes);
  } else {
    b = Buffer{std::calloc(1, bytes), bytes};
    if (!b.data) return cairo_image_surface_create(format, width, height);
  }
  cairo_surface_t* s =
      cairo_image_surface_create_for_data(static_cast<unsigned char*>(b.data), format, width, height, stride);
  auto* owned = new Buffer(b);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS ||
      cairo_surface_set_user_data(s, &bufferKey, owned, giveBack) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    std::free(b.data);
    delete owned;
    return cairo_image_surface_create(format, width, height);
  }
  return s;
}

// A DIB's first pixel is the high bit of its first byte; a 1-bit surface's
// the low bit. Bits past `width` in the last byte are left as they were.
void monoRowToA1(const uint8_t* src, uint8_t* dst, int width, bool zeroWhite, bool oneWhite) {
  if (width <= 0) return;
  const int full = width >> 3, rest = width & 7;
  auto map = [&](uint8_t byte) -> uint8_t {
    if (zeroWhite == oneWhite) return zeroWhite ? 0xFF : 0x00;
    const uint8_t r = kReversed[byte];
    return oneWhite ? r : uint8_t(~r);
  };
  for (int i = 0; i < full; ++i) dst[i] = map(src[i]);
  if (rest) {
    const uint8_t mine = uint8_t((1u << rest) - 1);
    dst[full] = uint8_t((dst[full] & ~mine) | (map(src[full]) & mine));
  }
}

void a1RowToMono(const uint8_t* src, uint8_t* dst, int width, bool invert) {
  if (width <= 0) return;
  const int full = width >> 3, rest = width & 7;
  const uint8_t flip = invert ? 0xFF : 0x00;
  for (int i = 0; i < full; ++i) dst[i] = kReversed[uint8_t(src[i] ^ flip)];
  if (rest) {
    const uint8_t mine = uint8_t(0xFF00 >> rest);
    dst[full] = uint8_t((dst[full] & ~mine) | (kReversed[uint8_t(src[full] ^ flip)] & mine));
  }
}

void pixelsToA1(const uint32_t* src, uint8_t* dst, int width) {
  if (width <= 0) return;
  const int full = width >> 3, rest = width & 7;
  for (int i = 0; i < full; ++i) {
    uint8_t byte = 0;
    for (int b = 0; b < 8; ++b) byte |= uint8_t(whiteish(src[i * 8 + b]) << b);
    dst[i] = byte;
  }
  if (rest) {
    uint8_t byte = 0;
    for (int b = 0; b < rest; ++b) byte |= uint8_t(whiteish(src[full * 8 + b]) << b);
    const uint8_t mine = uint8_t((1u << rest) - 1);
    dst[full] = uint8_t((dst[full] & ~mine) | byte);
  }
}

void pixelsToMono(const uint32_t* src, uint8_t* dst, int width) {
  if (width <= 0) return;
  const int full = width >> 3, rest = width & 7;
  for (int i = 0; i < full; ++i) {
    uint8_t byte = 0;
    for (int b = 0; b < 8; ++b) byte |= uint8_t(whiteish(src[i * 8 + b]) << (7 - b));
    dst[i] = byte;
  }
  if (rest) {
    uint8_t byte = 0;
    for (int b = 0; b < rest; ++b) byte |= uint8_t(whiteish(src[full * 8 + b]) << (7 - b));
    const uint8_t mine = uint8_t(0xFF00 >> rest);
    dst[full] = uint8_t((dst[full] & ~mine) | byte);
  }
}

void a1ToPixels(const uint8_t* src, uint32_t* dst, int width, uint32_t zero, uint32_t one) {
  for (int x = 0; x < width; ++x) dst[x] = (src[x >> 3] >> (x & 7)) & 1 ? one : zero;
}

cairo_region_t* a1Runs(cairo_surface_t* a1, int left, int top, int width, int height) {
  const int sw = cairo_image_surface_get_width(a1), sh = cairo_image_surface_get_height(a1);
  const int x0 = std::max(left, 0), x1 = int(std::min<int64_t>(int64_t(left) + width, sw));
  const int y0 = std::max(top, 0), y1 = int(std::min<int64_t>(int64_t(top) + height, sh));
  std::vector<cairo_rectangle_int_t> out;
  if (x1 <= x0 || y1 <= y0) return cairo_region_create();
  cairo_surface_flush(a1);
  const uint8_t* data = cairo_image_surface_get_data(a1);
  const int stride = cairo_image_surface_get_stride(a1);
  // Rows with the same runs make one band.
  std::vector<std::pair<int, int>> runs, band;
  int bandTop = y0;
  auto close = [&](int bottom) {
    for (auto [a, b] : band) out.push_back(cairo_rectangle_int_t{a, bandTop, b - a, bottom - bandTop});
  };
  for (int y = y0; y < y1; ++y) {
    const auto* words = reinterpret_cast<const uint32_t*>(data + size_t(y) * size_t(stride));
    runs.clear();
    // From change to change: the next bit that differs from the current
    // state, a word at a time.
    bool on = false;
    int x = x0, start = 0;
    while (x < x1) {
      int word = x >> 5;
      if ((x & 31) == 0) {
        // Whole words without a change, in a tight loop.
        const uint32_t same = on ? ~0u : 0u;
        while (word < (x1 >> 5) && words[word] == same) ++word;
        x = word * 32;
        if (x >= x1) break;
      }
      uint32_t bits = on ? ~words[word] : words[word];
      bits &= ~0u << (x & 31);
      const int change = bits ? word * 32 + std::countr_zero(bits) : (word + 1) * 32;
      if (!bits || change >= x1) {
        x = std::min(change, x1);
        continue;
      }
      if (on) runs.emplace_back(start, change);
      else start = change;
      on = !on;
      x = change;
    }
    if (on) runs.emplace_back(start, x1);
    if (runs != band) {
      close(y);
      band.swap(runs);
      bandTop = y;
    }
  }
  close(y1);
  return cairo_region_create_rectangles(out.data(), int(out.size()));
}

}  // namespace ui_detail
