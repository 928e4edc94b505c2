// Images cut out of skin bitmaps, their masks and their regions.
#include "skin/elements.h"

#include <cstring>
#include <algorithm>

namespace Kivels {

namespace {

// Rows of a DIB are padded to a multiple of 4 bytes.
int dibStride(int width, int bitsPerPixel) { return ((width * bitsPerPixel + 31) / 32) * 4; }

// BITMAPINFO declares a single colour entry, but a 1-bit DIB has two. This has the same layout
// with room for both, which is why it can be cast.
struct MonoInfo {
  BITMAPINFOHEADER header;
  RGBQUAD colours[2];
};

// Raster operation: where the mask is 1 copy the source, else keep the target.
constexpr DWORD kMaskCopy = 0xAACC0020;

}  // namespace

// ---------------------------------------------------------------- CKivelImage

CKivelImage::~CKivelImage() {
  if (extracted_) DeleteObject(extracted_);
}

// Copies the segment out of source_ into a bitmap this object owns. An empty or inverted segment
// yields no bitmap, and draw then does nothing.
void CKivelImage::extractBitmap() {
  width_ = segment_.right - segment_.left;
  height_ = segment_.bottom - segment_.top;
  HDC screen = GetDC(nullptr);
  HBITMAP bitmap = width_ > 0 && height_ > 0 ? CreateCompatibleBitmap(screen, width_, height_) : nullptr;
  if (bitmap && source_) {
    HDC dest = CreateCompatibleDC(screen);
    HDC src = CreateCompatibleDC(screen);
    HGDIOBJ oldDest = SelectObject(dest, bitmap);
    HGDIOBJ oldSrc = SelectObject(src, source_);
    BitBlt(dest, 0, 0, width_, height_, src, segment_.left, segment_.top, SRCCOPY);
    // GDI lets a bitmap be selected into only one DC at a time, so both are put back before the
    // DCs go; otherwise source_ could not be selected for the next cut.
    SelectObject(src, oldSrc);
    SelectObject(dest, oldDest);
    DeleteDC(src);
    DeleteDC(dest);
  }
  ReleaseDC(nullptr, screen);
  if (extracted_) DeleteObject(extracted_);
  // Both handles change together, since current_ may still name the bitmap just deleted.
  extracted_ = current_ = bitmap;
}

void CKivelImage::draw(HDC hdc, RECT rect) {
  if (!current_) return;
  HDC mem = CreateCompatibleDC(hdc);
  HGDIOBJ old = SelectObject(mem, current_);
  BitBlt(hdc, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top, mem, 0, 0, SRCCOPY);
  SelectObject(mem, old);
  DeleteDC(mem);
}

// ---------------------------------------------------------------- CKivelMaskedImage

CKivelMaskedImage::~CKivelMaskedImage() {
  if (mask_) DeleteObject(mask_);
}

void CKivelMaskedImage::extractBitmap() {
  // Must come first: makeMask reads the width, height and pixels that this sets.
  CKivelImage::extractBitmap();
  if (mask_) DeleteObject(mask_);
  mask_ = makeMask(0);
}

void CKivelMaskedImage::draw(HDC hdc, RECT rect) {
  if (!current_ || !mask_) return;
  HDC mem = CreateCompatibleDC(hdc);
  HGDIOBJ old = SelectObject(mem, current_);
  // Only the corner of rect is used. The size is that of the picture, so the mask and the pixels
  // stay aligned.
  MaskBlt(hdc, rect.left, rect.top, width_, height_, mem, 0, 0, mask_, 0, 0, kMaskCopy);
  SelectObject(mem, old);
  DeleteDC(mem);
}

// Returns a 1-bit bitmap, owned by the caller, with 1 for solid pixels and 0 for holes. The border
// adds a frame of holes on each side: a 10 by 6 picture with border 4 gives 18 by 14. If the
// pixels cannot be read, no holes are marked inside the frame.
HBITMAP CKivelMaskedImage::makeMask(int border) {
  const int b = std::max(border, 0);
  const int w = width_ + 2 * b, h = height_ + 2 * b;
  if (w <= 0 || h <= 0) return nullptr;
  HBITMAP mask = CreateBitmap(w, h, 1, 1, nullptr);
  if (!mask) return nullptr;

  // 1 bits are holes here (black in the table), turned into 0 in the mask.
  const int monoStride = dibStride(w, 1);
  std::vector<uint8_t> bits(size_t(monoStride) * h, 0);
  // The leftmost pixel is the highest bit of its byte: x = 10 falls in byte 1 with the value 0x80
  // >> 2 = 0x20.
  auto setBit = [&](int x, int y) { bits[size_t(y) * monoStride + (x >> 3)] |= uint8_t(0x80 >> (x & 7)); };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (y < b || y >= h - b || x < b || x >= w - b) setBit(x, y);

  if (current_ && width_ > 0 && height_ > 0) {
    // The pixels through a 32-bit top-down DIB section, whose bits the
    // bitmap layer shares: one copy, then plain memory (blue, green, red,
    // unused per pixel, row 0 at the top).
    BITMAPINFO info{};
    info.bmiHeader.biWidth = width_;
    info.bmiHeader.biHeight = -height_;
    info.bmiHeader.biBitCount = 32;
    void* raw = nullptr;
    HBITMAP dib = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &raw, nullptr, 0);
    if (dib && raw) {
      HDC screen = GetDC(nullptr);
      HDC to = CreateCompatibleDC(screen);
      HDC from = CreateCompatibleDC(screen);
      ReleaseDC(nullptr, screen);
      HGDIOBJ oldTo = SelectObject(to, dib);
      HGDIOBJ oldFrom = SelectObject(from, current_);
      const bool read = BitBlt(to, 0, 0, width_, height_, from, 0, 0, SRCCOPY);
      // GDI may still hold the copy in its batch; the memory is only complete after the flush.
      GdiFlush();
      if (read) {
        for (int top = 0; top < height_; ++top) {
          // Rows of 32-bit pixels are multiples of 4 bytes already, so no padding is counted.
          const uint8_t* row = static_cast<const uint8_t*>(raw) + size_t(top) * width_ * 4;
          // Bottom-up in the mask: image row y is mask row y + b.
          const int y = height_ - 1 - top;
          for (int x = 0; x < width_; ++x) {
            const uint8_t* p = row + x * 4;
            // The match is exact: a pixel one step off in any channel is solid. The fourth byte is
            // not compared.
            if (p[0] == transparency_.blue && p[1] == transparency_.green && p[2] == transparency_.red)
              setBit(x + b, y + b);
          }
        }
      }
      SelectObject(from, oldFrom);
      SelectObject(to, oldTo);
      DeleteDC(from);
      DeleteDC(to);
    }
    if (dib) DeleteObject(dib);
  }

  MonoInfo info{};
  info.header.biWidth = w;
  // A positive height means bottom-up, which fits the flipped y above. With height 6 and border 4,
  // the picture's top row has y = 5 and goes to buffer row 9 of 14, which is row 4 from the top.
  info.header.biHeight = h;
  info.header.biBitCount = 1;
  info.colours[0] = RGBQUAD{255, 255, 255, 0};
  info.colours[1] = RGBQUAD{0, 0, 0, 0};
  SetDIBits(nullptr, mask, 0, UINT(h), bits.data(), reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS);
  return mask;
}

// Appends one rectangle, a single row high, for each unbroken stretch of solid pixels, and grows
// bounds to cover them. On false the list may already hold the runs of earlier rows.
bool CKivelMaskedImage::collectRuns(std::vector<RECT>& list, RECT& bounds) {
  if (!mask_) return false;
  BITMAP bm;
  GetObjectW(mask_, sizeof bm, &bm);
  const int w = bm.bmWidth, h = bm.bmHeight;
  std::vector<uint8_t> line(size_t(dibStride(w, 1)));
  MonoInfo info{};
  info.header.biWidth = w;
  info.header.biHeight = -h;  // top-down: line y is row y
  info.header.biBitCount = 1;
  // With an empty list the first run replaces bounds; otherwise the bounds passed in are extended.
  bool first = list.empty();
  for (int y = 0; y < h; ++y) {
    if (GetDIBits(nullptr, mask_, UINT(y), 1, line.data(), reinterpret_cast<BITMAPINFO*>(&info),
                  DIB_RGB_COLORS) != 1)
      return false;
    auto bit = [&](int x) { return (line[size_t(x >> 3)] >> (7 - (x & 7))) & 1; };
    int x = 0;
    while (x < w) {
      while (x < w && !bit(x)) ++x;
      if (x >= w) break;
      const int x0 = x;
      while (x < w && bit(x)) ++x;
      // The right and bottom edges are exclusive: the row 0110 gives x0 = 1 and x = 3, a run two
      // pixels wide.
      const RECT r{x0, y, x, y + 1};
      list.push_back(r);
      if (first) {
        bounds = r;
        first = false;
      } else {
        UnionRect(&bounds, &bounds, &r);
      }
    }
  }
  return true;
}

// Builds the region from the runs in one call instead of combining them one by one. The caller
// owns the result.
HRGN CKivelMaskedImage::makeRunRegion() {
  if (!mask_) return nullptr;
  std::vector<RECT> runs;
  runs.reserve(1000);
  RECT bounds{};
  collectRuns(runs, bounds);
  std::vector<uint8_t> data(sizeof(RGNDATAHEADER) + runs.size() * sizeof(RECT));
  RGNDATAHEADER header;
  header.nCount = DWORD(runs.size());
  header.rcBound = bounds;
  std::memcpy(data.data(), &header, sizeof header);
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!runs.empty()) std::memcpy(data.data() + sizeof header, runs.data(), runs.size() * sizeof(RECT));
  return ExtCreateRegion(nullptr, DWORD(data.size()), reinterpret_cast<const RGNDATA*>(data.data()));
}

// Walks along the edges between solid pixels and holes, clockwise with the solid side on the
// right, and turns the corners passed into a polygon. Only the piece with the first solid pixel in
// reading order is traced, and holes enclosed by it are not cut out. The caller owns the region.
HRGN CKivelMaskedImage::makeOutlineRegion() {
  constexpr int kBorder = 4;
  HBITMAP m = makeMask(kBorder);
  if (!m) return nullptr;
  BITMAP bm;
  GetObjectW(m, sizeof bm, &bm);
  const int w = bm.bmWidth, h = bm.bmHeight;
  const int stride = dibStride(w, 1);
  std::vector<uint8_t> bits(size_t(stride) * h);
  MonoInfo info{};
  info.header.biWidth = w;
  info.header.biHeight = -h;
  info.header.biBitCount = 1;
  const bool read = GetDIBits(nullptr, m, 0, UINT(h), bits.data(), reinterpret_cast<BITMAPINFO*>(&info),
                              DIB_RGB_COLORS) == h;
  // Freed before the check so that both outcomes release it.
  DeleteObject(m);
  if (!read) return nullptr;
  // Pixels outside the mask count as holes, so the walk may look past an edge.
  auto set = [&](int x, int y) {
    if (x < 0 || y < 0 || x >= w || y >= h) return false;
    return ((bits[size_t(y) * stride + (x >> 3)] >> (7 - (x & 7))) & 1) != 0;
  };
  POINT start{-1, -1};
  for (int y = 0; y < h && start.x < 0; ++y)
    for (int x = 0; x < w; ++x)
      if (set(x, y)) {
        start = POINT{x, y};
        break;
      }
  if (start.x < 0) return nullptr;

  enum Move { kUp, kDown, kLeft, kRight };
  std::vector<POINT> points{start};
  POINT p = start;
  // Not consulted at the start: nothing above the first pixel is solid, so the first index is 1 or
  // 3, and only 6 and 9 look at the previous move.
  Move previous = kDown;
  // A closed walk visits each block corner at most four times.
  const size_t limit = size_t(w + 1) * size_t(h + 1) * 4;
  do {
    // The index describes the four pixels around the corner: 1 lower left, 2 lower right, 4 upper
    // left, 8 upper right. A lone pixel gives 1, 4, 8, 2, thus down, left, up, right, and the walk
    // is closed.
    const int index = (set(p.x, p.y) ? 1 : 0) | (set(p.x + 1, p.y) ? 2 : 0) | (set(p.x, p.y - 1) ? 4 : 0) |
                      (set(p.x + 1, p.y - 1) ? 8 : 0);
    Move move;
    switch (index) {
      case 1: case 5: case 13: move = kDown; break;
      case 2: case 3: case 7: move = kRight; break;
      case 4: case 12: case 14: move = kLeft; break;
      case 8: case 10: case 11: move = kUp; break;
      // In cases 6 and 9 two solid pixels touch only diagonally. The turn depends on the way in
      // and crosses to the other pixel, so both belong to one outline.
      case 6: move = previous == kDown ? kRight : kLeft; break;
      case 9: move = previous == kRight ? kUp : kDown; break;
      default: return nullptr;
    }
    switch (move) {
      case kUp: --p.y; break;
      case kDown: ++p.y; break;
      case kLeft: --p.x; break;
      case kRight: ++p.x; break;
    }
    previous = move;
    points.push_back(p);
    if (points.size() > limit) return nullptr;
  } while (p.x != start.x || p.y != start.y);

  // A walk position (x, y) is the corner between pixels x and x + 1 of the
  // rows y - 1 and y: the corner point (x + 1, y), less the border.
  for (POINT& q : points) {
    // The picture's first pixel is at (4, 4) in the mask. Its walk position (4, 4) becomes (1, 0),
    // the pixel's upper right corner in picture coordinates.
    q.x += 1 - kBorder;
    q.y -= kBorder;
  }
  return CreatePolygonRgn(points.data(), int(points.size()), WINDING);
}

void CKivelMaskedImage::paintBitmap(HDC hdc) {
  if (!current_) return;
  HDC mem = CreateCompatibleDC(hdc);
  HGDIOBJ old = SelectObject(mem, current_);
  BitBlt(hdc, 0, 0, width_, height_, mem, 0, 0, SRCCOPY);
  SelectObject(mem, old);
  DeleteDC(mem);
}

void CKivelMaskedImage::paintMask(HDC hdc) {
  if (!mask_) return;
  BITMAP bm;
  GetObjectW(mask_, sizeof bm, &bm);
  HDC mem = CreateCompatibleDC(hdc);
  HGDIOBJ old = SelectObject(mem, mask_);
  BitBlt(hdc, 0, 0, bm.bmWidth, bm.bmHeight, mem, 0, 0, SRCCOPY);
  SelectObject(mem, old);
  DeleteDC(mem);
}

void CKivelMaskedImage::paintRegion(HDC hdc) {
  // The region is in picture coordinates, so it is filled from the origin of hdc, as in
  // paintBitmap.
  HRGN region = makeOutlineRegion();
  if (!region) return;
  HBRUSH brush = CreateSolidBrush(RGB(0, 128, 0));
  FillRgn(hdc, region, brush);
  DeleteObject(brush);
  DeleteObject(region);
}

}  // namespace Kivels
