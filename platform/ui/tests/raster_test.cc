// Regions of polygons and masked copies, each against a pixel-by-pixel
// reference of its rule; DIB rows in and out of 1-bit and colour bitmaps.
#include "platform/ui/wingdi.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------- polygons

// Whether the centre of pixel (x, y) is inside, by the fill rule, with
// whole numbers only: an edge counts where the scan line through the centre
// crosses it at or left of the centre, its lower end in, its upper end out.
bool insideByRule(const std::vector<POINT>& pts, int fillMode, int x, int y) {
  int winding = 0, crossings = 0;
  const size_t n = pts.size();
  // The edge from the last point back to the first closes the polygon, so callers leave the
  // closing point out.
  for (size_t i = 0; i < n; ++i) {
    const POINT a = pts[i], b = pts[(i + 1) % n];
    // A horizontal edge lies on whole y, which no pixel centre does, so it can never be crossed,
    // and its dy of 0 could not serve as a divisor.
    if (a.y == b.y) continue;
    const int64_t lo = std::min(a.y, b.y), hi = std::max(a.y, b.y);
    // Heights are doubled so that the centre, y + 1/2, becomes the odd whole number 2y + 1.
    // Doubled end points are even, so the two never tie. An edge from y 3 to 9 covers rows 3 to 8:
    // row 8 gives 17 < 18, row 9 gives 19 and is out.
    if (!(2 * lo <= 2 * int64_t(y) + 1 && 2 * int64_t(y) + 1 < 2 * hi)) continue;
    // The crossing is (2 a.x dy + (2y + 1 - 2 a.y) dx) / (2 dy).
    const int64_t dx = int64_t(b.x) - a.x, dy = int64_t(b.y) - a.y;
    // The formula's numerator, left undivided so that nothing is rounded. The products are taken
    // in 64 bits.
    const int64_t num = 2 * int64_t(a.x) * dy + (2 * int64_t(y) + 1 - 2 * int64_t(a.y)) * dx;
    const int64_t centre = (2 * int64_t(x) + 1) * dy;
    // Both sides are multiplied by dy, which turns the comparison round for an upward edge. A tie
    // counts as left: for the edge (0,0) to (1,1) and pixel (0,0), num and centre are both 1, and
    // the pixel is in.
    const bool left = dy > 0 ? num <= centre : num >= centre;
    if (!left) continue;
    ++crossings;
    // Downward edges add one and upward edges take one away, so an outline and its reverse give
    // opposite sums but the same answer under WINDING.
    winding += dy > 0 ? 1 : -1;
  }
  return fillMode == WINDING ? winding != 0 : (crossings % 2) == 1;
}

// A closed staircase walk like a traced outline: unit steps, many of them.
std::vector<POINT> staircase() {
  std::vector<POINT> p;
  int x = 0, y = 0;
  // The treads are 1, 2 and 3 pixels wide in turn, each one row below the last. After 20 steps x
  // is 39 and y is 20, so the two closing points lie at y 25, within the window the test scans.
  for (int i = 0; i < 20; ++i) {
    p.push_back({x, y});
    p.push_back({x + 1 + i % 3, y});
    x += 1 + i % 3;
    y += 1;
  }
  p.push_back({x, y + 5});
  p.push_back({0, y + 5});
  return p;
}

// The same seed gives the same points on each run, so a failure can be repeated. x falls in
// -20..40 and y in -15..37, inside the window the test scans. The shift drops the low bits, which
// repeat quickly in a generator of this kind.
std::vector<POINT> scattered(int count, uint32_t seed) {
  std::vector<POINT> p;
  for (int i = 0; i < count; ++i) {
    seed = seed * 1103515245u + 12345u;
    const int x = int((seed >> 8) % 61) - 20;
    seed = seed * 1103515245u + 12345u;
    const int y = int((seed >> 8) % 53) - 15;
    p.push_back({x, y});
  }
  return p;
}

// The name labels a failure; the points are an outline without its closing edge.
struct PolygonCase {
  std::string name;
  std::vector<POINT> points;
};

// The two rings differ only in the direction of the inner square. One way, its winding is 2, so
// WINDING fills the hole and ALTERNATE leaves it; both ways, it is 0 and both rules leave it. The
// bridge from (0,0) to (5,5) is walked there and back and cancels out. The points on one line and
// the two points enclose no pixel.
std::vector<PolygonCase> polygonCases() {
  return {
      {"rectangle", {{2, 3}, {12, 3}, {12, 9}, {2, 9}}},
      {"rectangle counter-clockwise", {{2, 3}, {2, 9}, {12, 9}, {12, 3}}},
      {"slanted triangle", {{0, 0}, {17, 5}, {4, 19}}},
      {"thin sliver", {{0, 0}, {30, 1}, {0, 2}}},
      {"half-pixel crossings", {{0, 0}, {1, 1}, {0, 2}, {3, 2}, {2, 0}}},
      {"pentagram", {{10, 0}, {16, 19}, {0, 7}, {20, 7}, {4, 19}}},
      {"ring one way", {{0, 0}, {20, 0}, {20, 20}, {0, 20}, {0, 0}, {5, 5}, {15, 5}, {15, 15}, {5, 15}, {5, 5}}},
      {"ring both ways", {{0, 0}, {20, 0}, {20, 20}, {0, 20}, {0, 0}, {5, 5}, {5, 15}, {15, 15}, {15, 5}, {5, 5}}},
      {"bow tie", {{0, 0}, {20, 12}, {20, 0}, {0, 12}}},
      {"collinear and repeated points", {{0, 0}, {5, 0}, {5, 0}, {10, 0}, {10, 6}, {10, 6}, {0, 6}, {0, 3}}},
      {"negative coordinates", {{-15, -9}, {-2, -12}, {3, 4}, {-8, 7}}},
      {"all on one line", {{0, 0}, {5, 5}, {10, 10}}},
      {"two points", {{0, 0}, {10, 10}}},
      {"staircase", staircase()},
      {"scattered 9", scattered(9, 7)},
      {"scattered 40", scattered(40, 99)},
  };
}

// The parameter is the fill mode, so each polygon is checked once under ALTERNATE and once under
// WINDING.
class PolygonRegion : public testing::TestWithParam<int> {};

TEST_P(PolygonRegion, EveryPixelFollowsTheFillRule) {
  const int fillMode = GetParam();
  for (const PolygonCase& c : polygonCases()) {
    HRGN r = CreatePolygonRgn(c.points.data(), int(c.points.size()), fillMode);
    // Outlines that enclose nothing must still give a region, an empty one, and not a null handle.
    ASSERT_NE(r, nullptr) << c.name;
    int inside = 0;
    // The window reaches past every polygon on all sides, so pixels wrongly filled just outside an
    // outline are seen as well.
    for (int y = -25; y < 50; ++y)
      for (int x = -25; x < 50; ++x) {
        const bool expected = c.points.size() >= 3 && insideByRule(c.points, fillMode, x, y);
        ASSERT_EQ(bool(PtInRegion(r, x, y)), expected) << c.name << " at " << x << "," << y;
        inside += expected;
      }
    // The box is the pixels' box: nothing outside the window looked at.
    RECT box;
    GetRgnBox(r, &box);
    if (inside == 0) {
      EXPECT_TRUE(IsRectEmpty(&box)) << c.name;
    } else {
      // Right and bottom are exclusive: 50 still means that the last column or row is 49, the last
      // one scanned.
      EXPECT_TRUE(box.left >= -25 && box.top >= -25 && box.right <= 50 && box.bottom <= 50) << c.name;
    }
    DeleteObject(r);
  }
}

INSTANTIATE_TEST_SUITE_P(FillModes, PolygonRegion, testing::Values(ALTERNATE, WINDING),
                         [](const testing::TestParamInfo<int>& i) {
                           // The text becomes the end of the test's name, where gtest takes only
                           // letters, digits and underscores.
                           return std::string(i.param == WINDING ? "Winding" : "Alternate");
                         });

TEST(PolygonRegionRules, ThePentagramsMiddleDependsOnTheRule) {
  // Guards the reference itself: the two rules differ where they must.
  const std::vector<POINT> star{{10, 0}, {16, 19}, {0, 7}, {20, 7}, {4, 19}};
  // On the scan line through (10, 10) two upward edges lie left of the centre, at about x 4.7 and
  // 6.7. The winding is -2, so WINDING has the pixel in, while two crossings are even and
  // ALTERNATE has it out.
  EXPECT_TRUE(insideByRule(star, WINDING, 10, 10));
  EXPECT_FALSE(insideByRule(star, ALTERNATE, 10, 10));
  // In the top arm only one edge lies to the left, at about x 8.9, so one crossing puts the pixel
  // in.
  EXPECT_TRUE(insideByRule(star, ALTERNATE, 10, 3));
  EXPECT_FALSE(insideByRule(star, WINDING, 1, 1));
}

// ---------------------------------------------------------------- masked copies

// Top-down 32-bit rows of a bitmap, 0x00RRGGBB.
std::vector<uint32_t> pixelsOf(HBITMAP b, int w, int h) {
  std::vector<uint32_t> px(size_t(w) * h);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bi.bmiHeader.biWidth = w;
  // A negative height asks for the top row first, so pixel (x, y) is at y * w + x; rows of 32-bit
  // pixels need no padding.
  bi.bmiHeader.biHeight = -h;
  bi.bmiHeader.biBitCount = 32;
  EXPECT_EQ(GetDIBits(nullptr, b, 0, UINT(h), px.data(), &bi, DIB_RGB_COLORS), h);
  return px;
}

// The shift leaves the top byte 0, the form pixelsOf is compared in, so a pattern can serve both
// as a bitmap's content and as its expected pixels.
std::vector<uint32_t> pattern(int w, int h, uint32_t seed) {
  std::vector<uint32_t> px(size_t(w) * h);
  for (auto& p : px) {
    seed = seed * 1664525u + 1013904223u;
    p = seed >> 8;
  }
  return px;
}

// A mask of random bits with long runs of both values in it; rows of
// CreateBitmap are padded to 16 bits.
HBITMAP randomMask(int w, int h, uint32_t seed, std::vector<bool>* bits) {
  // A width of 70 needs 9 bytes and is padded to 10.
  const int row = ((w + 15) / 16) * 2;
  std::vector<uint8_t> bytes(size_t(row) * h);
  bits->assign(size_t(w) * h, false);
  for (int y = 0; y < h; ++y) {
    seed = seed * 1664525u + 1013904223u;
    const int kind = int(seed >> 28) % 4;  // 0 random, 1 all off, 2 all on, 3 one run
    // a is at most w - 1, so the second modulus is at least 2, and b ends in a..w. When b equals a
    // the run is empty and the row is all off.
    const int a = int((seed >> 8) % uint32_t(w)), b = a + int((seed >> 16) % uint32_t(w - a + 1));
    for (int x = 0; x < w; ++x) {
      // The generator steps for each pixel whatever the row's kind, so the kind of one row does
      // not shift the values of the rows after it.
      seed = seed * 1664525u + 1013904223u;
      const bool on = kind == 0 ? (seed >> 20) & 1 : kind == 2 || (kind == 3 && x >= a && x < b);
      (*bits)[size_t(y) * w + x] = on;
      // The leftmost pixel is the highest bit: x 10 sets 0x20 in the row's second byte. The vector
      // in bits has no padding and is indexed by y * w + x.
      if (on) bytes[size_t(y) * row + x / 8] |= uint8_t(0x80 >> (x % 8));
    }
  }
  // The caller owns the bitmap and deletes it.
  return CreateBitmap(w, h, 1, 1, bytes.data());
}

// Rectangle and clip are in the destination's logical coordinates, so a moved viewport shifts
// both.
struct MaskCase {
  const char* name;
  int x, y, w, h;     // destination rectangle
  int xs, ys;         // source point
  int xm, ym;         // mask point
  RECT clip;          // on the destination; empty: none
  POINT viewport;     // of the destination
};

TEST(MaskedCopy, EveryPixelIsTheSourceWhereTheMaskIsSetAndElseUntouched) {
  constexpr int DW = 90, DH = 60, SW = 70, SH = 50, MW = 70, MH = 45;
  const MaskCase cases[] = {
      {"aligned, whole mask", 0, 0, 70, 45, 0, 0, 0, 0, {}, {}},
      {"odd offsets", 7, 5, 61, 33, 3, 4, 2, 9, {}, {}},
      {"rectangle past the mask", 10, 10, 80, 50, 0, 0, 0, 0, {}, {}},
      {"source partly outside", 5, 5, 60, 40, 30, 25, 0, 0, {}, {}},
      {"negative source point", 5, 5, 60, 40, -8, -3, 0, 0, {}, {}},
      {"negative mask point", 5, 5, 60, 40, 0, 0, -6, -2, {}, {}},
      {"destination partly outside", -10, 40, 60, 40, 0, 0, 0, 0, {}, {}},
      {"clipped", 0, 0, 70, 45, 0, 0, 0, 0, {12, 8, 50, 30}, {}},
      {"viewport moved", 0, 0, 70, 45, 0, 0, 0, 0, {}, {11, 6}},
      {"viewport and clip", 3, 2, 64, 40, 1, 1, 5, 3, {0, 0, 40, 20}, {-4, 9}},
      {"one pixel", 33, 21, 1, 1, 40, 30, 31, 32, {}, {}},
      {"mask entirely outside", 0, 0, 40, 40, 0, 0, 80, 0, {}, {}},
  };
  const std::vector<uint32_t> destBefore = pattern(DW, DH, 1), source = pattern(SW, SH, 2);
  int copiedAll = 0;
  for (const MaskCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<bool> on;
    // The seed depends on x and xm, so cases with equal values share a mask: the aligned, clipped
    // and moved-viewport cases differ only in clip and viewport. A negative x wraps round in the
    // unsigned sum, which is well defined.
    HBITMAP mask = randomMask(MW, MH, 3 + uint32_t(c.x * 31 + c.xm), &on);
    // Each case starts from a fresh destination, so no copy is judged on top of an earlier one.
    HBITMAP dest = CreateBitmap(DW, DH, 1, 32, destBefore.data());
    HBITMAP src = CreateBitmap(SW, SH, 1, 32, source.data());
    ASSERT_TRUE(mask && dest && src);
    HDC ddc = CreateCompatibleDC(nullptr), sdc = CreateCompatibleDC(nullptr);
    HGDIOBJ oldD = SelectObject(ddc, dest), oldS = SelectObject(sdc, src);
    // The origin is set before the clip because the clip rectangle is converted from logical
    // coordinates when it is set; the other way round it would not move with the viewport as the
    // check below expects.
    SetViewportOrgEx(ddc, c.viewport.x, c.viewport.y, nullptr);
    const bool clipped = !IsRectEmpty(&c.clip);
    if (clipped) IntersectClipRect(ddc, c.clip.left, c.clip.top, c.clip.right, c.clip.bottom);
    // The first operation applies where the mask bit is set, the second where it is clear, and
    // there the destination must stay as it was.
    ASSERT_TRUE(MaskBlt(ddc, c.x, c.y, c.w, c.h, sdc, c.xs, c.ys, mask, c.xm, c.ym, MAKEROP4(SRCCOPY, 0x00AA0029)));
    // GetDIBits wants a bitmap that is not selected into a device context, so both are taken out
    // before the pixels are read.
    SelectObject(ddc, oldD);
    SelectObject(sdc, oldS);
    DeleteDC(ddc);
    DeleteDC(sdc);
    const std::vector<uint32_t> after = pixelsOf(dest, DW, DH);
    int copied = 0;
    for (int py = 0; py < DH; ++py)
      for (int px = 0; px < DW; ++px) {
        // Logical point of this pixel, then its source and mask pixels.
        const int lx = px - c.viewport.x, ly = py - c.viewport.y;
        // i and j are offsets from the rectangle's corner, shared by source and mask. In the case
        // with viewport and clip, pixel (0, 12) is logical (4, 3), so i and j are 1, the source
        // pixel is (2, 2) and the mask pixel (6, 4).
        const int i = lx - c.x, j = ly - c.y;
        const int sx = c.xs + i, sy = c.ys + j, mx = c.xm + i, my = c.ym + j;
        // The mask's bounds are tested before its bit is read, which keeps the index inside the
        // vector. A pixel beyond the mask or beyond the source counts as untouched.
        const bool take = i >= 0 && j >= 0 && i < c.w && j < c.h &&
                          (!clipped || (lx >= c.clip.left && lx < c.clip.right && ly >= c.clip.top && ly < c.clip.bottom)) &&
                          mx >= 0 && my >= 0 && mx < MW && my < MH && on[size_t(my) * MW + mx] && sx >= 0 && sy >= 0 &&
                          sx < SW && sy < SH;
        const uint32_t expected = (take ? source[size_t(sy) * SW + sx] : destBefore[size_t(py) * DW + px]) & 0xFFFFFF;
        ASSERT_EQ(after[size_t(py) * DW + px], expected) << "pixel " << px << "," << py;
        copied += take;
      }
    // Keeps a case from passing because nothing was copied at all. The single pixel may fall on a
    // clear bit, and the mask that lies entirely outside must copy nothing, so both are left out.
    if (c.w > 1 && c.xm < MW) {
      EXPECT_GT(copied, c.w);
    }
    copiedAll += copied;
    for (HBITMAP b : {mask, dest, src}) DeleteObject(b);
  }
  EXPECT_GT(copiedAll, 5000);
}

// ---------------------------------------------------------------- DIB rows

struct Mono {
  // BITMAPINFO has room for one colour, while a 1-bit DIB needs two right behind the header; this
  // layout supplies both and is cast at each call.
  BITMAPINFOHEADER h;
  RGBQUAD c[2];
};

// A negative h describes rows from the top down. The fields left at zero mean uncompressed rows
// and a colour table of the default size.
Mono monoInfo(int w, int h, RGBQUAD zero, RGBQUAD one) {
  Mono m{};
  m.h.biSize = sizeof(BITMAPINFOHEADER);
  m.h.biWidth = w;
  m.h.biHeight = h;
  m.h.biBitCount = 1;
  m.c[0] = zero;
  m.c[1] = one;
  return m;
}

// The grey's channels add up to 360, just below the 384 at which the test below counts a colour as
// white.
constexpr RGBQUAD kBlack{0, 0, 0, 0}, kWhite{255, 255, 255, 0}, kGrey{120, 120, 120, 0};

TEST(DibRows, OneBitRowsGoInThroughTheirColourTableAndComeBackOut) {
  struct Case {
    int width;
    RGBQUAD zero, one;
  };
  // The widths lie on and around the byte and the 32-bit row boundaries. The last case has white
  // for both bit values, so its bits must not matter.
  const Case cases[] = {{1, kBlack, kWhite}, {7, kWhite, kBlack},  {8, kBlack, kWhite},
                        {13, kWhite, kBlack}, {33, kBlack, kWhite}, {70, kWhite, kBlack},
                        {9, kBlack, kGrey},  {9, kWhite, kWhite}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    constexpr int H = 5;
    const int stride = ((c.width + 31) / 32) * 4;
    std::vector<uint8_t> in(size_t(stride) * H);
    uint32_t seed = uint32_t(c.width);
    // Padding bits get random values too, which the check for clear padding relies on.
    for (auto& b : in) b = uint8_t((seed = seed * 1664525u + 1013904223u) >> 24);
    // This grey falls on the dark side of the line between black and white.
    auto white = [](RGBQUAD q) { return q.rgbRed + q.rgbGreen + q.rgbBlue >= 384; };
    // A 1-bit target reduces both colours to black or white, while a 32-bit one keeps them
    // exactly: the grey reads back as 0x787878 there, yet as 0 in 1-bit rows.
    for (bool monoTarget : {true, false}) {
      HBITMAP b = CreateBitmap(c.width, H, 1, monoTarget ? 1 : 32, nullptr);
      Mono info = monoInfo(c.width, H, c.zero, c.one);
      ASSERT_EQ(SetDIBits(nullptr, b, 0, H, in.data(), reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS), H);
      // Out as 1 bit (white is 1) and as 32 bits.
      Mono back = monoInfo(c.width, H, kGrey, kGrey);
      // The filler has bits set in each byte, so padding that is never written shows up as set.
      std::vector<uint8_t> out(in.size(), 0xEE);
      ASSERT_EQ(GetDIBits(nullptr, b, 0, H, out.data(), reinterpret_cast<BITMAPINFO*>(&back), DIB_RGB_COLORS), H);
      // The table went in grey, so 255 here shows that the call filled in its own colours.
      EXPECT_EQ(back.c[1].rgbRed, 255);
      BITMAPINFO wide{};
      wide.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
      wide.bmiHeader.biWidth = c.width;
      wide.bmiHeader.biHeight = H;
      wide.bmiHeader.biBitCount = 32;
      std::vector<uint32_t> px(size_t(c.width) * H);
      ASSERT_EQ(GetDIBits(nullptr, b, 0, H, px.data(), &wide, DIB_RGB_COLORS), H);
      for (int y = 0; y < H; ++y) {
        // Runs over the whole stride and not just the width: a width of 13 has 32 bits a row, 19
        // of them padding.
        for (int x = 0; x < stride * 8; ++x) {
          const bool bit = (in[size_t(y) * stride + x / 8] >> (7 - x % 8)) & 1;
          const bool got = (out[size_t(y) * stride + x / 8] >> (7 - x % 8)) & 1;
          if (x >= c.width) {
            ASSERT_FALSE(got) << "padding at " << x << "," << y;  // padding comes out clear
            continue;
          }
          const RGBQUAD colour = bit ? c.one : c.zero;
          if (monoTarget) {
            ASSERT_EQ(got, white(colour)) << x << "," << y;
            ASSERT_EQ(px[size_t(y) * c.width + x], white(colour) ? 0xFFFFFFu : 0u) << x << "," << y;
          } else {
            ASSERT_EQ(px[size_t(y) * c.width + x],
                      uint32_t(colour.rgbRed) << 16 | uint32_t(colour.rgbGreen) << 8 | colour.rgbBlue)
                << x << "," << y;
            ASSERT_EQ(got, white(colour)) << x << "," << y;
          }
        }
      }
      DeleteObject(b);
    }
  }
}

TEST(DibRows, SomeLinesOfAOneBitBitmapChangeOnlyThoseLines) {
  // Lines 1 and 2 of a bottom-up 11 x 4 DIB set on a white bitmap: rows 2
  // and 1 from the top turn to the bits, rows 0 and 3 stay white.
  constexpr int W = 11, H = 4;
  HBITMAP b = CreateBitmap(W, H, 1, 1, nullptr);
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, b);
  RECT all{0, 0, W, H};
  FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  SelectObject(dc, old);
  DeleteDC(dc);
  const uint8_t lines[8] = {0x0F, 0x00, 0, 0, 0xA0, 0x20, 0, 0};  // line 1, then line 2
  Mono info = monoInfo(W, H, kWhite, kBlack);
  ASSERT_EQ(SetDIBits(nullptr, b, 1, 2, lines, reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS), 2);
  Mono top = monoInfo(W, -H, kBlack, kWhite);
  uint8_t rows[16];
  ASSERT_EQ(GetDIBits(nullptr, b, 0, H, rows, reinterpret_cast<BITMAPINFO*>(&top), DIB_RGB_COLORS), H);
  const uint8_t expected[16] = {0xFF, 0xE0, 0, 0, 0x5F, 0xC0, 0, 0, 0xF0, 0xE0, 0, 0, 0xFF, 0xE0, 0, 0};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(rows[i], expected[i]) << "byte " << i;
  DeleteObject(b);
}

TEST(DibRows, AOneBitSectionShowsDrawingInItsBitsAndKeepsItsPadding) {
  constexpr int W = 13, H = 3;
  // Rows run from the top and take 4 bytes each, so row 1 starts at bits[4].
  Mono info = monoInfo(W, -H, kBlack, kWhite);
  void* p = nullptr;
  HBITMAP section = CreateDIBSection(nullptr, reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS, &p, nullptr, 0);
  ASSERT_NE(section, nullptr);
  auto* bits = static_cast<uint8_t*>(p);
  // Set by hand: a pixel, and bits past the width the drawing must keep.
  bits[4] = 0x80;   // row 1, pixel 0
  // Pixels 8 to 12 take the upper five bits of this byte; the lower three lie past the width of
  // 13.
  bits[1] |= 0x07;  // row 0, padding
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, section);
  // The pixel was written straight into the section's memory, and drawing calls must see it.
  EXPECT_EQ(GetPixel(dc, 0, 1), RGB(255, 255, 255));
  EXPECT_EQ(GetPixel(dc, 1, 1), RGB(0, 0, 0));
  RECT r{2, 0, 12, 1};
  FillRect(dc, &r, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  SelectObject(dc, old);
  DeleteDC(dc);
  // The fill covers pixels 2 to 11, since its right edge of 12 is exclusive: 0011 1111 in the
  // first byte.
  EXPECT_EQ(bits[0], 0x3F);
  EXPECT_EQ(bits[1], 0xF7);  // pixels 8..11 set, 12 clear, the padding kept
  EXPECT_EQ(bits[4], 0x80);
  DeleteObject(section);
}

TEST(DibRows, ALargeBitmapMadeAfterAnotherIsDroppedStartsBlack) {
  // Large bitmaps reuse the memory of dropped ones: none of the old
  // pixels may show.
  constexpr int W = 1024, H = 600;
  // The first round has no filled bitmap before it; the later two follow one that was filled and
  // dropped.
  for (int round = 0; round < 3; ++round) {
    HBITMAP b = CreateBitmap(W, H, 1, 32, nullptr);
    const std::vector<uint32_t> px = pixelsOf(b, W, H);
    size_t lit = 0;
    for (uint32_t v : px) lit += v != 0;
    ASSERT_EQ(lit, 0u) << "round " << round;
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, b);
    RECT all{0, 0, W, H};
    HBRUSH brush = CreateSolidBrush(RGB(200, 100, 50));
    FillRect(dc, &all, brush);
    DeleteObject(brush);
    // The last pixel shows that the fill reached the end, so the next round has old colour to find
    // if memory is not cleared.
    EXPECT_EQ(GetPixel(dc, W - 1, H - 1), RGB(200, 100, 50));
    // The bitmap is taken out of the context first, since one still selected would not be deleted.
    SelectObject(dc, old);
    DeleteDC(dc);
    DeleteObject(b);
  }
}

}  // namespace
