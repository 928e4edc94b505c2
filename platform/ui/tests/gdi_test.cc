// Drawing into memory DCs: copies, masks, DIB sections, text and regions.
#include "platform/ui/wingdi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// The key colour. The drawn pixels of the test source have a blue of 254, so none of them can
// equal it by accident.
constexpr COLORREF kMagenta = RGB(255, 0, 255);

// A 32-bit top-down DIB section selected into a new memory DC.
struct Surface {
  HDC dc = nullptr;
  HBITMAP bitmap = nullptr, before = nullptr;
  uint32_t* bits = nullptr;
  int width, height;
  // The negative height puts the top row first in memory, and 32-bit rows need no padding, so
  // pixel (x, y) is bits[y * width + x]. The DC's first bitmap is kept so that the destructor can
  // put it back.
  Surface(int w, int h) : width(w), height(h) {
    BITMAPINFO bi{};
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = -h;
    bi.bmiHeader.biBitCount = 32;
    void* p = nullptr;
    bitmap = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &p, nullptr, 0);
    bits = static_cast<uint32_t*>(p);
    dc = CreateCompatibleDC(nullptr);
    before = static_cast<HBITMAP>(SelectObject(dc, bitmap));
  }
  // The order matters: a bitmap still selected into a DC is not deleted, so the old one goes back
  // first. The bits pointer is dead once the section is deleted.
  ~Surface() {
    SelectObject(dc, before);
    DeleteDC(dc);
    DeleteObject(bitmap);
  }
  // Gives 0xRRGGBB. The top byte is masked off because it holds no colour and drawing may leave
  // any value there. Coordinates are not checked, so they must lie inside the surface.
  uint32_t at(int x, int y) const { return bits[y * width + x] & 0xFFFFFF; }
  void fill(COLORREF c) {
    HBRUSH b = CreateSolidBrush(c);
    RECT r{0, 0, width, height};
    FillRect(dc, &r, b);
    DeleteObject(b);
  }
};

// A COLORREF keeps red in its low byte, while a 32-bit DIB pixel keeps blue there, so the two are
// swapped: RGB(10, 20, 30) becomes 0x0A141E. Compare at() with this, not with the COLORREF itself.
uint32_t pix(COLORREF c) { return uint32_t(GetRValue(c)) << 16 | uint32_t(GetGValue(c)) << 8 | GetBValue(c); }

// The mask a skin image builds: 1 for drawn pixels, 0 where the source has
// the key, from a 1-bit bottom-up DIB whose table is white then black.
HBITMAP maskFor(HBITMAP source, int w, int h, COLORREF key) {
  // DIB rows are rounded up to whole 4-byte units. For w = 23, 552 bits become 18 units or 72
  // bytes: 69 of pixels and 3 of padding.
  std::vector<uint8_t> src(size_t(((w * 24 + 31) / 32) * 4) * h);
  BITMAPINFO bi{};
  bi.bmiHeader.biWidth = w;
  bi.bmiHeader.biHeight = h;
  bi.bmiHeader.biBitCount = 24;
  HDC screen = GetDC(nullptr);
  EXPECT_EQ(GetDIBits(screen, source, 0, UINT(h), src.data(), &bi, DIB_RGB_COLORS), h);
  // One bit a pixel with the same rounding: 23 pixels take one unit, 4 bytes. Source and mask are
  // both bottom-up, so row y of one is row y of the other and nothing is turned over.
  const int srcStride = ((w * 24 + 31) / 32) * 4, maskStride = ((w + 31) / 32) * 4;
  std::vector<uint8_t> bits(size_t(maskStride) * h, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint8_t* p = &src[size_t(y) * srcStride + size_t(x) * 3];
      // The bytes of a 24-bit pixel are blue, green, red. A key pixel sets its bit, counted from
      // the high end of the byte: x = 10 sets 0x20 in byte 1.
      if (p[0] == GetBValue(key) && p[1] == GetGValue(key) && p[2] == GetRValue(key))
        bits[size_t(y) * maskStride + x / 8] |= uint8_t(0x80 >> (x % 8));
    }
  // BITMAPINFO has room for one colour only, and a 1-bit DIB needs two, so the header and the full
  // table are laid out together here.
  struct {
    BITMAPINFOHEADER h;
    RGBQUAD colours[2];
  } mono{};
  mono.h.biWidth = w;
  mono.h.biHeight = h;
  mono.h.biBitCount = 1;
  // The table turns the bits over: a set bit (key) means black and is stored as 0 in the
  // monochrome mask, a clear bit means white and is stored as 1.
  mono.colours[0] = RGBQUAD{255, 255, 255, 0};
  mono.colours[1] = RGBQUAD{0, 0, 0, 0};
  // The caller owns the mask and must delete it.
  HBITMAP mask = CreateBitmap(w, h, 1, 1, nullptr);
  EXPECT_EQ(SetDIBits(screen, mask, 0, UINT(h), bits.data(), reinterpret_cast<BITMAPINFO*>(&mono), DIB_RGB_COLORS), h);
  ReleaseDC(nullptr, screen);
  return mask;
}

TEST(Gdi, MaskBltLeavesTheEarlierPixelsInTheKeysHolesBitExact) {
  // A width of 23 leaves padding in the source rows and a partly used last byte in the mask rows,
  // and the offset of 5 does not fall on a byte boundary of a mask.
  constexpr int W = 23, H = 17, X = 5, Y = 7;
  Surface dest(40, 40);
  // Neighbouring pixels differ, so a pixel kept from the wrong place would show.
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 40; ++x) dest.bits[y * 40 + x] = uint32_t(x * 6) << 16 | uint32_t(y * 6) << 8 | uint32_t((x ^ y) * 5);
  // Taken before the blit, since the expected values of all kept pixels come from here.
  const std::vector<uint32_t> before(dest.bits, dest.bits + 40 * 40);

  // A 24-bit bottom-up source with a magenta ring and scattered key pixels.
  BITMAPINFO bi{};
  bi.bmiHeader.biWidth = W;
  bi.bmiHeader.biHeight = H;
  bi.bmiHeader.biBitCount = 24;
  void* p = nullptr;
  HBITMAP source = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &p, nullptr, 0);
  ASSERT_NE(source, nullptr);
  auto* bytes = static_cast<uint8_t*>(p);
  const int stride = ((W * 24 + 31) / 32) * 4;
  // A filled disc about (11, 8) plus a scatter. (15, 8) is keyed, as 16 < 20; (16, 8) is not, as
  // 25 is too far and 136 % 11 is 4.
  auto keyed = [&](int x, int y) { return (x - 11) * (x - 11) + (y - 8) * (y - 8) < 20 || (x * 7 + y * 3) % 11 == 0; };
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      // Row 0 of the bits is the bottom row.
      uint8_t* q = bytes + size_t(H - 1 - y) * stride + size_t(x) * 3;
      const COLORREF c = keyed(x, y) ? kMagenta : RGB(200 - x, 10 + y * 3, 254);
      q[0] = GetBValue(c);
      q[1] = GetGValue(c);
      q[2] = GetRValue(c);
    }
  HBITMAP mask = maskFor(source, W, H, kMagenta);
  HDC sdc = CreateCompatibleDC(dest.dc);
  HGDIOBJ old = SelectObject(sdc, source);
  // The rop is SRCCOPY with AA in its top byte: copy where the mask is 1, leave the destination
  // where it is 0.
  ASSERT_TRUE(MaskBlt(dest.dc, X, Y, W, H, sdc, 0, 0, mask, 0, 0, 0xAACC0020));
  SelectObject(sdc, old);
  DeleteDC(sdc);
  int copied = 0, kept = 0;
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 40; ++x) {
      // The copied rectangle covers x 5 to 27 and y 7 to 23. Everything around it must be
      // unchanged too.
      const bool inside = x >= X && x < X + W && y >= Y && y < Y + H;
      const uint32_t expected = inside && !keyed(x - X, y - Y) ? pix(RGB(200 - (x - X), 10 + (y - Y) * 3, 254))
                                                                : before[size_t(y) * 40 + x] & 0xFFFFFF;
      ASSERT_EQ(dest.at(x, y), expected) << x << "," << y;
      if (inside) (keyed(x - X, y - Y) ? kept : copied)++;
    }
  // Both counts are checked so that the loop cannot pass with a mask that is all holes or has
  // almost none.
  EXPECT_GT(kept, 20);
  EXPECT_GT(copied, 200);
  DeleteObject(mask);
  DeleteObject(source);
}

TEST(Gdi, MaskBltWithoutTheMaskPathGivesTheSameResult) {
  // The pixel-by-pixel path (a monochrome destination is not the fast
  // path's) agrees with the rule: copy where 1, keep where 0.
  HBITMAP mask = CreateBitmap(8, 1, 1, 1, nullptr);
  const uint8_t row[2] = {0xA5, 0};  // 1010 0101, left pixel first
  struct {
    BITMAPINFOHEADER h;
    RGBQUAD c[2];
  } mono{};
  mono.h.biWidth = 8;
  mono.h.biHeight = 1;
  mono.h.biBitCount = 1;
  // Here the table is black then white, so a set bit stays 1 in the mask, the reverse of maskFor.
  mono.c[0] = RGBQUAD{0, 0, 0, 0};
  mono.c[1] = RGBQUAD{255, 255, 255, 0};
  // A DIB row takes at least 4 bytes, so the single mask byte is padded.
  uint8_t padded[4] = {row[0], 0, 0, 0};
  ASSERT_EQ(SetDIBits(nullptr, mask, 0, 1, padded, reinterpret_cast<BITMAPINFO*>(&mono), DIB_RGB_COLORS), 1);
  Surface dest(8, 1), src(8, 1);
  dest.fill(RGB(0, 0, 255));
  src.fill(RGB(0, 255, 0));
  // A source rop other than SRCCOPY takes the general path.
  ASSERT_TRUE(MaskBlt(dest.dc, 0, 0, 8, 1, src.dc, 0, 0, mask, 0, 0, MAKEROP4(SRCPAINT, 0x00AA0029)));
  // SRCPAINT ORs green into blue, which tells a combined pixel from a plain copy. 0xA5 is read
  // from its high bit: x = 0 gives 1 and the mixed colour, x = 1 gives 0 and the blue that was
  // there.
  for (int x = 0; x < 8; ++x)
    EXPECT_EQ(dest.at(x, 0), ((0xA5 >> (7 - x)) & 1) ? pix(RGB(0, 255, 255)) : pix(RGB(0, 0, 255))) << x;
  DeleteObject(mask);
}

TEST(Gdi, BitBltCopiesAndIsClippedToTheDestination) {
  Surface a(10, 10), b(10, 10);
  a.fill(RGB(10, 20, 30));
  b.fill(RGB(1, 2, 3));
  // Only 4 x 4 of the 10 x 10 pixels fit when placed at (6, 6), so (9, 9) is the last one written.
  ASSERT_TRUE(BitBlt(b.dc, 6, 6, 10, 10, a.dc, 0, 0, SRCCOPY));
  EXPECT_EQ(b.at(5, 5), pix(RGB(1, 2, 3)));
  EXPECT_EQ(b.at(6, 6), pix(RGB(10, 20, 30)));
  EXPECT_EQ(b.at(9, 9), pix(RGB(10, 20, 30)));
  // The right and bottom edges of a clip rectangle are outside it: (2, 2) can still be drawn, (3,
  // 3) cannot.
  IntersectClipRect(b.dc, 0, 0, 3, 3);
  ASSERT_TRUE(BitBlt(b.dc, 0, 0, 10, 10, a.dc, 0, 0, SRCCOPY));
  EXPECT_EQ(b.at(2, 2), pix(RGB(10, 20, 30)));
  EXPECT_EQ(b.at(3, 3), pix(RGB(1, 2, 3)));
}

TEST(Gdi, ABottomUp24BitSectionShowsWhatIsDrawnAndWhatIsWritten) {
  BITMAPINFO bi{};
  bi.bmiHeader.biWidth = 5;
  bi.bmiHeader.biHeight = 3;
  bi.bmiHeader.biBitCount = 24;
  void* p = nullptr;
  HBITMAP section = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &p, nullptr, 0);
  ASSERT_NE(section, nullptr);
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, section);
  RECT top{0, 0, 5, 1};
  HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
  FillRect(dc, &top, red);
  // The top row is the last row of the bits.
  const auto* bytes = static_cast<uint8_t*>(p);
  // Five pixels take 120 bits, rounded up to 128, hence 16 bytes a row.
  const int stride = 16;
  // Offset 2 is the red byte of the first pixel, offset 0 its blue byte.
  EXPECT_EQ(bytes[2 * stride + 2], 255);
  EXPECT_EQ(bytes[2 * stride + 0], 0);
  EXPECT_EQ(bytes[0], 0);
  // Written by hand into the bottom row, read through the DC.
  static_cast<uint8_t*>(p)[0] = 0x11;
  static_cast<uint8_t*>(p)[1] = 0x22;
  static_cast<uint8_t*>(p)[2] = 0x33;
  // The bytes 11, 22, 33 are blue, green, red, so red reads back as 0x33. Row 2 of the DC is the
  // first row in memory.
  EXPECT_EQ(GetPixel(dc, 0, 2), RGB(0x33, 0x22, 0x11));
  SelectObject(dc, old);
  DeleteDC(dc);
  DeleteObject(red);
  BITMAP bm;
  ASSERT_EQ(GetObjectW(section, sizeof bm, &bm), int(sizeof bm));
  EXPECT_EQ(bm.bmWidth, 5);
  EXPECT_EQ(bm.bmBitsPixel, 24);
  EXPECT_EQ(bm.bmWidthBytes, 16);
  // The section reports the very pointer that CreateDIBSection gave out, not a copy of the bits.
  EXPECT_EQ(bm.bmBits, p);
  DeleteObject(section);
}

TEST(Gdi, ABitmapSelectedIntoADcIsNotDeleted) {
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP b = CreateCompatibleBitmap(dc, 4, 4);
  HGDIOBJ old = SelectObject(dc, b);
  // The refusal leaves the bitmap usable: the same handle is deleted successfully once it is out
  // of the DC.
  EXPECT_FALSE(DeleteObject(b));
  SelectObject(dc, old);
  EXPECT_TRUE(DeleteObject(b));
  // A handle already deleted is recognised and refused.
  EXPECT_FALSE(DeleteObject(b));
  DeleteDC(dc);
}

TEST(Gdi, AMaskReadOneLineAtATimeGivesItsRunsFromTheTop) {
  // 12 x 3, rows top-down: a run at 2..5 in row 0, 9..11 in row 2.
  HBITMAP mask = CreateBitmap(12, 3, 1, 1, nullptr);
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, mask);
  RECT all{0, 0, 12, 3}, a{2, 0, 6, 1}, b{9, 2, 12, 3};
  FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
  FillRect(dc, &a, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  FillRect(dc, &b, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  // The mask leaves the DC before it is read, because GetDIBits requires a bitmap that is not
  // selected.
  SelectObject(dc, old);
  struct {
    BITMAPINFOHEADER h;
    RGBQUAD c[2];
  } bi{};
  bi.h.biWidth = 12;
  bi.h.biHeight = -3;  // line 0 is the top row
  bi.h.biBitCount = 1;
  // Twelve bits round up to one 4-byte row, so this holds exactly one line.
  uint8_t row[4];
  ASSERT_EQ(GetDIBits(dc, mask, 0, 1, row, reinterpret_cast<BITMAPINFO*>(&bi), DIB_RGB_COLORS), 1);
  // 0x3C is 0011 1100: pixels 2 to 5.
  EXPECT_EQ(row[0], 0x3C);  // bit 7 is the leftmost pixel
  EXPECT_EQ(row[1], 0x00);
  // GetDIBits also fills in the colour table, which is why the struct has room for both entries.
  EXPECT_EQ(bi.c[1].rgbRed, 255);  // 1 is white
  ASSERT_EQ(GetDIBits(dc, mask, 2, 1, row, reinterpret_cast<BITMAPINFO*>(&bi), DIB_RGB_COLORS), 1);
  EXPECT_EQ(row[0], 0x00);
  // 0x70 is 0111 0000: pixel 8 is clear, pixels 9 to 11 are set.
  EXPECT_EQ(row[1], 0x70);
  // Bottom-up, line 0 is the bottom row.
  bi.h.biHeight = 3;
  ASSERT_EQ(GetDIBits(dc, mask, 0, 1, row, reinterpret_cast<BITMAPINFO*>(&bi), DIB_RGB_COLORS), 1);
  EXPECT_EQ(row[1], 0x70);
  DeleteDC(dc);
  DeleteObject(mask);
}

TEST(Gdi, StretchDibitsDrawsATopDownSurfaceUprightWithANegativeHeight) {
  // Rows top-down in memory, described as bottom-up, turned over by the
  // destination's negative height: upright, each pixel doubled.
  const uint32_t bits[4] = {0x0000FF, 0x00FF00, 0xFF0000, 0xFFFF00};
  BITMAPINFO bi{};
  bi.bmiHeader.biWidth = 2;
  bi.bmiHeader.biHeight = 2;
  bi.bmiHeader.biBitCount = 32;
  Surface s(4, 4);
  s.fill(RGB(255, 255, 255));
  // From y = 4 a height of -4 covers rows 3 up to 0. The result is the count of source lines, 2,
  // not of the rows drawn.
  EXPECT_EQ(StretchDIBits(s.dc, 0, 4, 4, -4, 0, 0, 2, 2, bits, &bi, DIB_RGB_COLORS, SRCCOPY), 2);
  EXPECT_EQ(s.at(0, 0), 0x0000FFu);
  EXPECT_EQ(s.at(1, 1), 0x0000FFu);
  EXPECT_EQ(s.at(3, 0), 0x00FF00u);
  // The third value in memory starts the second row, so it must appear in the lower left quarter.
  EXPECT_EQ(s.at(0, 3), 0xFF0000u);
  EXPECT_EQ(s.at(3, 3), 0xFFFF00u);
}

// ---------------------------------------------------------------- text
const char* const kLong = "A long caption that cannot fit into so small a rectangle at all, surely";

// The name becomes the suffix of the test's name, so it must be unique and hold only letters,
// digits or underscores.
struct EllipsisCase {
  const char* name;
  UINT flags;
  RECT rect;
};

// GoogleTest finds this by its signature and shows the case's name in place of its raw bytes.
void PrintTo(const EllipsisCase& c, std::ostream* os) { *os << c.name; }

class EndEllipsis : public testing::TestWithParam<EllipsisCase> {};

TEST_P(EndEllipsis, PaintsNothingOutsideItsRectangle) {
  const EllipsisCase& c = GetParam();
  Surface s(300, 80);
  s.fill(RGB(255, 255, 255));
  HFONT font = CreateFontW(-14, 0, 0, 0, FW_BOLD, 0, 0, 0, DEFAULT_CHARSET, 0, 0, CLEARTYPE_QUALITY, 0, "Tahoma");
  HGDIOBJ old = SelectObject(s.dc, font);
  SetBkMode(s.dc, TRANSPARENT);
  RECT calc = c.rect;
  // Measures the whole text on one line, without the ellipsis and wrapping flags that could
  // shorten it. It works on a copy because DT_CALCRECT writes the result into the rectangle.
  DrawTextW(s.dc, kLong, -1, &calc, (c.flags & ~(DT_END_ELLIPSIS | DT_WORDBREAK)) | DT_SINGLELINE | DT_CALCRECT);
  ASSERT_GT(calc.right - calc.left, c.rect.right - c.rect.left) << "the text must need the ellipsis";
  RECT r = c.rect;
  EXPECT_GT(DrawTextW(s.dc, kLong, -1, &r, c.flags), 0);
  int inside = 0;
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < s.width; ++x) {
      const bool in = x >= c.rect.left && x < c.rect.right && y >= c.rect.top && y < c.rect.bottom;
      if (in) inside += s.at(x, y) != 0xFFFFFF;
      else ASSERT_EQ(s.at(x, y), 0xFFFFFFu) << c.name << " at " << x << "," << y;
    }
  // Without this, a call that painted nothing at all would pass.
  EXPECT_GT(inside, 30);
  SelectObject(s.dc, old);
  DeleteObject(font);
}

// The "unclipped" case has no clipping to hide an overrun, so there the shortened text itself must
// fit the rectangle.
INSTANTIATE_TEST_SUITE_P(
    Flags, EndEllipsis,
    testing::Values(
        EllipsisCase{"centred", DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS, {20, 10, 140, 30}},
        EllipsisCase{"left", DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS, {6, 3, 100, 17}},
        EllipsisCase{"unclipped", DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS | DT_NOCLIP, {30, 20, 130, 40}},
        EllipsisCase{"wrapped", DT_WORDBREAK | DT_NOPREFIX | DT_END_ELLIPSIS, {10, 10, 110, 45}}),
    [](const testing::TestParamInfo<EllipsisCase>& i) { return std::string(i.param.name); });

TEST(Gdi, PathEllipsisKeepsTheFileNameAndAsMuchOfTheStartAsFits) {
  const char* path = "/home/user/Documents/Projects/Lumora/report-2026.odt";
  const char* expected = "/home/\u2026/report-2026.odt";
  // One surface gets the shortened path, the other the expected string drawn plainly. Comparing
  // them pixel by pixel needs no knowledge of the glyphs.
  Surface a(300, 20), b(300, 20);
  a.fill(RGB(255, 255, 255));
  b.fill(RGB(255, 255, 255));
  SIZE ext;
  GetTextExtentPoint32W(a.dc, expected, -1, &ext);
  // One pixel wider than the expected text, so that text fits and there is no room to keep another
  // folder name.
  RECT r{0, 0, ext.cx + 1, 20};
  DrawTextW(a.dc, path, -1, &r, DT_SINGLELINE | DT_NOPREFIX | DT_PATH_ELLIPSIS);
  RECT all{0, 0, 300, 20};
  DrawTextW(b.dc, expected, -1, &all, DT_SINGLELINE | DT_NOPREFIX);
  int inked = 0;
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 300; ++x) {
      ASSERT_EQ(a.at(x, y), b.at(x, y)) << x << "," << y;
      inked += a.at(x, y) != 0xFFFFFF;
    }
  EXPECT_GT(inked, 50);
}

TEST(Gdi, TheNamedFacesAreLiberationSans) {
  HDC dc = CreateCompatibleDC(nullptr);
  // The width of a long sentence stands in for the face: equal widths are taken as the same font,
  // and a different font is expected to differ. Each font leaves the DC before it is deleted.
  auto extent = [&](const char* face) {
    HFONT f = CreateFontW(-13, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, face);
    HGDIOBJ old = SelectObject(dc, f);
    SIZE s;
    GetTextExtentPoint32W(dc, "The quick brown fox jumps over the lazy dog", -1, &s);
    SelectObject(dc, old);
    DeleteObject(f);
    return s.cx;
  };
  const LONG liberation = extent("Liberation Sans");
  EXPECT_EQ(extent("Arial"), liberation);
  EXPECT_EQ(extent("TAHOMA"), liberation);
  EXPECT_EQ(extent("MS Sans Serif"), liberation);
  EXPECT_NE(extent("DejaVu Sans"), liberation);
  DeleteDC(dc);
}

TEST(Gdi, FontHeightsAndMetrics) {
  HDC dc = CreateCompatibleDC(nullptr);
  // A negative height asks for the character height. The cell height in tmHeight also includes the
  // internal leading, so it comes out larger than 20.
  HFONT f = CreateFontW(-20, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, "Arial");
  SelectObject(dc, f);
  TEXTMETRICW tm;
  ASSERT_TRUE(GetTextMetricsW(dc, &tm));
  // A character height of 20: the cell is a little taller.
  EXPECT_GE(tm.tmHeight, 21);
  EXPECT_LE(tm.tmHeight, 25);
  EXPECT_EQ(tm.tmHeight, tm.tmAscent + tm.tmDescent);
  SIZE s;
  GetTextExtentPoint32W(dc, "", 0, &s);
  EXPECT_EQ(s.cx, 0);
  LOGFONTW lf;
  ASSERT_EQ(GetObjectW(f, sizeof lf, &lf), int(sizeof lf));
  // GetObjectW gives back what was asked for, including the name "Arial", even though the text is
  // drawn with another face.
  EXPECT_EQ(lf.lfHeight, -20);
  EXPECT_STREQ(lf.lfFaceName, "Arial");
  // The font's predecessor was not kept, so a stock font takes its place to free it for deletion.
  SelectObject(dc, GetStockObject(SYSTEM_FONT));
  DeleteObject(f);
  DeleteDC(dc);
}

TEST(Gdi, Escapement2700RunsDownwards) {
  Surface s(120, 160);
  s.fill(RGB(255, 255, 255));
  LOGFONTW lf;
  lf.lfHeight = -14;
  // Escapement counts tenths of a degree counter-clockwise: 2700 is 270 degrees, a quarter turn
  // clockwise.
  lf.lfEscapement = 2700;
  strcpy(lf.lfFaceName, "Tahoma");
  HFONT f = CreateFontIndirectW(&lf);
  SelectObject(s.dc, f);
  SetBkMode(s.dc, TRANSPARENT);
  TextOutW(s.dc, 60, 10, "Downwards text", -1);
  // The starting values lie outside the surface, so the first inked pixel replaces them all. A
  // maxX still at -1 means nothing was painted.
  int minX = 1000, maxX = -1, minY = 1000, maxY = -1;
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < s.width; ++x)
      if (s.at(x, y) != 0xFFFFFF) {
        minX = std::min(minX, x), maxX = std::max(maxX, x);
        minY = std::min(minY, y), maxY = std::max(maxY, y);
      }
  ASSERT_GE(maxX, 0);
  EXPECT_GT(maxY - minY, 3 * (maxX - minX));
  EXPECT_GE(minY, 10);
  // Turned clockwise about its start: the letters lie left of x = 60.
  EXPECT_LE(maxX, 60);
  SelectObject(s.dc, GetStockObject(SYSTEM_FONT));
  DeleteObject(f);
}

TEST(Gdi, CalcRectMeasuresWithoutPainting) {
  Surface s(200, 50);
  s.fill(RGB(255, 255, 255));
  // Starts empty, so the size found afterwards can only come from the text.
  RECT r{10, 10, 10, 10};
  const int h = DrawTextW(s.dc, "Catalogs", -1, &r, DT_CALCRECT | DT_SINGLELINE);
  EXPECT_GT(h, 5);
  EXPECT_EQ(r.bottom - r.top, h);
  SIZE ext;
  GetTextExtentPoint32W(s.dc, "Catalogs", -1, &ext);
  EXPECT_EQ(r.right - r.left, ext.cx);
  for (int y = 0; y < 50; ++y)
    for (int x = 0; x < 200; ++x) ASSERT_EQ(s.at(x, y), 0xFFFFFFu);
}

TEST(Gdi, ShapesUseThePenAndTheBrush) {
  Surface s(20, 20);
  s.fill(RGB(255, 255, 255));
  HPEN pen = CreatePen(PS_SOLID, 1, RGB(0, 0, 0));
  HBRUSH brush = CreateSolidBrush(RGB(0, 0, 255));
  HGDIOBJ op = SelectObject(s.dc, pen), ob = SelectObject(s.dc, brush);
  // The right and bottom edges are exclusive: the outline runs along 2 and 9, and (10, 10) stays
  // white.
  Rectangle(s.dc, 2, 2, 10, 10);
  EXPECT_EQ(s.at(2, 2), 0u);
  EXPECT_EQ(s.at(9, 9), 0u);
  EXPECT_EQ(s.at(5, 5), pix(RGB(0, 0, 255)));
  EXPECT_EQ(s.at(10, 10), 0xFFFFFFu);
  RECT frame{12, 12, 18, 18};
  HBRUSH green = CreateSolidBrush(RGB(0, 255, 0));
  // FrameRect draws a border one pixel wide with the brush and leaves the inside alone, unlike
  // Rectangle, which fills it.
  FrameRect(s.dc, &frame, green);
  EXPECT_EQ(s.at(12, 12), pix(RGB(0, 255, 0)));
  EXPECT_EQ(s.at(17, 17), pix(RGB(0, 255, 0)));
  EXPECT_EQ(s.at(14, 14), 0xFFFFFFu);
  // Pen and brush must be out of the DC before they are deleted.
  SelectObject(s.dc, op);
  SelectObject(s.dc, ob);
  DeleteObject(pen);
  DeleteObject(brush);
  DeleteObject(green);
}

// ---------------------------------------------------------------- regions
std::vector<RECT> rectsOf(HRGN rgn) {
  // Asked with no buffer, the call gives the number of bytes needed. The second call must then
  // fill exactly that many.
  const DWORD n = GetRegionData(rgn, 0, nullptr);
  std::vector<char> buffer(n);
  auto* data = reinterpret_cast<RGNDATA*>(buffer.data());
  EXPECT_EQ(GetRegionData(rgn, n, data), n);
  // The header is four 32-bit fields and one RECT, 16 + 16 bytes, and the rectangles follow it
  // directly.
  EXPECT_EQ(data->rdh.dwSize, 32u);
  EXPECT_EQ(data->rdh.iType, RDH_RECTANGLES);
  const auto* r = reinterpret_cast<const RECT*>(data->Buffer);
  return std::vector<RECT>(r, r + data->rdh.nCount);
}

TEST(Regions, AWindingRingLeavesItsHoleOut) {
  // Outer square clockwise, inner square counter-clockwise: the winding
  // numbers cancel in the hole.
  const POINT ring[] = {{0, 0}, {100, 0}, {100, 100}, {0, 100}, {0, 0}, {30, 30}, {30, 70}, {70, 70}, {70, 30}, {30, 30}};
  // All ten points form one outline. The step from (0, 0) to (30, 30) and the closing step back
  // run along the same line in opposite directions, so they cancel and leave no seam.
  HRGN r = CreatePolygonRgn(ring, 10, WINDING);
  EXPECT_TRUE(PtInRegion(r, 10, 10));
  EXPECT_TRUE(PtInRegion(r, 99, 99));
  // Right and bottom edges are outside: 99 is in, 100 is out. For the hole this means 30 to 69 is
  // missing and 70 is in again.
  EXPECT_FALSE(PtInRegion(r, 100, 50));
  EXPECT_FALSE(PtInRegion(r, 50, 50));
  EXPECT_TRUE(PtInRegion(r, 29, 50));
  EXPECT_FALSE(PtInRegion(r, 30, 50));
  EXPECT_TRUE(PtInRegion(r, 70, 50));
  RECT box;
  EXPECT_EQ(GetRgnBox(r, &box), COMPLEXREGION);
  EXPECT_TRUE(EqualRect(&box, &(const RECT&)RECT{0, 0, 100, 100}));
  const auto rects = rectsOf(r);
  ASSERT_EQ(rects.size(), 4u);  // top band, two sides, bottom band
  // CombineRgn writes into an existing region, so diff is created empty first.
  HRGN outer = CreateRectRgn(0, 0, 100, 100), hole = CreateRectRgn(30, 30, 70, 70), diff = CreateRectRgn(0, 0, 0, 0);
  EXPECT_EQ(CombineRgn(diff, outer, hole, RGN_DIFF), COMPLEXREGION);
  EXPECT_TRUE(EqualRgn(diff, r));
  for (HRGN h : {r, outer, hole, diff}) DeleteObject(h);
}

TEST(Regions, CombineAndOffset) {
  HRGN a = CreateRectRgn(0, 0, 10, 10), b = CreateRectRgn(5, 5, 15, 15), d = CreateRectRgn(0, 0, 0, 0);
  EXPECT_EQ(CombineRgn(d, a, b, RGN_AND), SIMPLEREGION);
  RECT box;
  GetRgnBox(d, &box);
  EXPECT_TRUE(EqualRect(&box, &(const RECT&)RECT{5, 5, 10, 10}));
  EXPECT_EQ(CombineRgn(d, a, b, RGN_OR), COMPLEXREGION);
  EXPECT_EQ(CombineRgn(d, a, b, RGN_XOR), COMPLEXREGION);
  // (7, 7) lies in both squares, and XOR keeps only what lies in one.
  EXPECT_FALSE(PtInRegion(d, 7, 7));
  // RGN_COPY uses the first source only, so the second may be null.
  EXPECT_EQ(CombineRgn(d, a, nullptr, RGN_COPY), SIMPLEREGION);
  EXPECT_EQ(OffsetRgn(d, 3, 4), SIMPLEREGION);
  GetRgnBox(d, &box);
  EXPECT_TRUE(EqualRect(&box, &(const RECT&)RECT{3, 4, 13, 14}));
  // An empty result is still a valid region, and d is deleted with the others at the end.
  EXPECT_EQ(CombineRgn(d, a, a, RGN_DIFF), NULLREGION);
  // A value that is no region handle gives ERROR.
  EXPECT_EQ(CombineRgn(d, a, reinterpret_cast<HRGN>(intptr_t(0x1234)), RGN_OR), ERROR);
  for (HRGN h : {a, b, d}) DeleteObject(h);
}

TEST(Regions, RegionDataScalesThroughExtCreateRegion) {
  const POINT ring[] = {{0, 0}, {200, 0}, {200, 100}, {0, 100}, {0, 0}, {50, 20}, {50, 80}, {150, 80}, {150, 20}, {50, 20}};
  HRGN r = CreatePolygonRgn(ring, 10, WINDING);
  const DWORD n = GetRegionData(r, 0, nullptr);
  std::vector<char> buffer(n);
  GetRegionData(r, n, reinterpret_cast<RGNDATA*>(buffer.data()));
  XFORM half;
  half.eM11 = 0.5f;
  half.eM22 = 0.5f;
  HRGN scaled = ExtCreateRegion(&half, n, reinterpret_cast<RGNDATA*>(buffer.data()));
  ASSERT_NE(scaled, nullptr);
  RECT box;
  GetRgnBox(scaled, &box);
  // Half of 200 x 100. The hole shrinks as well, to x 25 to 75 and y 10 to 40, so (50, 25) falls
  // in it and (10, 25) does not.
  EXPECT_TRUE(EqualRect(&box, &(const RECT&)RECT{0, 0, 100, 50}));
  EXPECT_FALSE(PtInRegion(scaled, 50, 25));
  EXPECT_TRUE(PtInRegion(scaled, 10, 25));
  // The same data unscaled is the same region.
  HRGN same = ExtCreateRegion(nullptr, n, reinterpret_cast<RGNDATA*>(buffer.data()));
  EXPECT_TRUE(EqualRgn(same, r));
  // A count larger than the data is refused.
  reinterpret_cast<RGNDATA*>(buffer.data())->rdh.nCount += 1;
  // One more rectangle would need 16 bytes past the n given. This check comes last because it
  // spoils the buffer the earlier calls use.
  EXPECT_EQ(ExtCreateRegion(nullptr, n, reinterpret_cast<RGNDATA*>(buffer.data())), nullptr);
  for (HRGN h : {r, scaled, same}) DeleteObject(h);
}

TEST(Regions, FillRgnAndClipping) {
  Surface s(20, 20);
  s.fill(RGB(255, 255, 255));
  HRGN r = CreateRectRgn(2, 2, 6, 6);
  HBRUSH green = CreateSolidBrush(RGB(0, 128, 0));
  FillRgn(s.dc, r, green);
  EXPECT_EQ(s.at(2, 2), pix(RGB(0, 128, 0)));
  EXPECT_EQ(s.at(6, 6), 0xFFFFFFu);
  // The clip now limits the red fill below, which covers the whole surface, to the 4 x 4 pixels of
  // the region.
  SelectClipRgn(s.dc, r);
  RECT all{0, 0, 20, 20};
  HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
  FillRect(s.dc, &all, red);
  EXPECT_EQ(s.at(3, 3), pix(RGB(255, 0, 0)));
  EXPECT_EQ(s.at(10, 10), 0xFFFFFFu);
  RECT box;
  EXPECT_EQ(GetClipBox(s.dc, &box), SIMPLEREGION);
  EXPECT_TRUE(EqualRect(&box, &(const RECT&)RECT{2, 2, 6, 6}));
  // A null region removes the clip.
  SelectClipRgn(s.dc, nullptr);
  for (HGDIOBJ h : {HGDIOBJ(r), HGDIOBJ(green), HGDIOBJ(red)}) DeleteObject(h);
}

}  // namespace
