// Helpers of the skin tests: skin folders written by the test, bitmaps
// drawn pixel by pixel, and image surfaces to paint into and read back.
#pragma once

#include "skin/components.h"
#include "runtime/files.h"

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace skintest {

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};
constexpr Rgb kMagenta{255, 0, 255};

// A picture to be written as a 24-bit bottom-up BMP (rows padded to 4).
struct Picture {
  int width = 0, height = 0;
  std::vector<Rgb> pixels;
  Picture(int w, int h, Rgb fill = kMagenta) : width(w), height(h), pixels(size_t(w) * h, fill) {}
  Rgb& at(int x, int y) { return pixels[size_t(y) * width + x]; }
  void fill(int l, int t, int r, int b, Rgb c) {
    for (int y = t; y < b; ++y)
      for (int x = l; x < r; ++x) at(x, y) = c;
  }
  void save(const std::string& path) const {
    const int stride = (width * 3 + 3) / 4 * 4;
    std::vector<uint8_t> data(size_t(stride) * height, 0xEE);  // padding bytes never read
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const Rgb& c = pixels[size_t(y) * width + x];
        uint8_t* p = data.data() + size_t(height - 1 - y) * stride + x * 3;
        p[0] = c.b;
        p[1] = c.g;
        p[2] = c.r;
      }
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("BM", 2);
    u32(uint32_t(54 + data.size()));
    u32(0);
    u32(54);
    u32(40);
    u32(uint32_t(width));
    u32(uint32_t(height));
    u16(1);
    u16(24);
    u32(0);
    u32(uint32_t(data.size()));
    u32(2835);
    u32(2835);
    u32(0);
    u32(0);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  }
};

// A skins folder of the test's own, removed at the end.
class SkinsFolder {
 public:
  SkinsFolder() : root_(createTempDirectory({}, std::string("skn"), std::string("dir"))) {}
  ~SkinsFolder() { deleteFiles(root_, "*.*", true, true, true, true); }
  const std::string& root() const { return root_; }
  std::string skin(const std::string& name) const { return root_ + "/" + name; }
  void write(const std::string& relative, const std::string& text) const {
    createDirectories(getDirectoryPath(root_ + "/" + relative));
    std::ofstream(root_ + "/" + relative, std::ios::binary) << text;
  }
  void picture(const std::string& relative, const Picture& p) const {
    createDirectories(getDirectoryPath(root_ + "/" + relative));
    p.save(root_ + "/" + relative);
  }

 private:
  std::string root_;
};

// A skin description from its three sections.
inline std::string description(const std::string& components, const std::string& controls,
                               const std::string& resources) {
  return "<skin><components>" + components + "</components><controls>" + controls + "</controls><resources>" +
         resources + "</resources></skin>";
}

// A colour bitmap selected into a memory DC, filled with one colour.
class Surface {
 public:
  Surface(int w, int h, COLORREF fill = RGB(10, 20, 30)) : width_(w), height_(h) {
    HDC screen = GetDC(nullptr);
    dc_ = CreateCompatibleDC(screen);
    bitmap_ = CreateCompatibleBitmap(screen, w, h);
    ReleaseDC(nullptr, screen);
    old_ = SelectObject(dc_, bitmap_);
    HBRUSH brush = CreateSolidBrush(fill);
    RECT all{0, 0, w, h};
    FillRect(dc_, &all, brush);
    DeleteObject(brush);
  }
  ~Surface() {
    SelectObject(dc_, old_);
    DeleteObject(bitmap_);
    DeleteDC(dc_);
  }
  HDC dc() const { return dc_; }
  COLORREF at(int x, int y) const { return GetPixel(dc_, x, y); }
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  int width_, height_;
  HDC dc_;
  HBITMAP bitmap_;
  HGDIOBJ old_;
};

// A window of the test's own class that takes every message by default.
inline HWND plainWindow(HWND parent = HWND_MESSAGE, DWORD style = 0, int w = 100, int h = 100) {
  static const bool registered = [] {
    WNDCLASSEXW wc;
    wc.lpfnWndProc = &DefWindowProcW;
    wc.lpszClassName = "SkinTestPlain";
    return RegisterClassExW(&wc) != 0;
  }();
  (void)registered;
  return CreateWindowExW(0, "SkinTestPlain", "", style, 0, 0, w, h, parent, nullptr, nullptr, nullptr);
}

inline COLORREF ref(Rgb c) { return RGB(c.r, c.g, c.b); }

// The pixels of a region, row by row, as '#' and '.' over the box given.
inline std::string regionPicture(HRGN rgn, int left, int top, int right, int bottom) {
  std::string s;
  for (int y = top; y < bottom; ++y) {
    for (int x = left; x < right; ++x) s += PtInRegion(rgn, x, y) ? '#' : '.';
    s += '\n';
  }
  return s;
}

}  // namespace skintest
