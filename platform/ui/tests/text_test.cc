// Text into two-colour bitmaps: unantialiased pixels, the word ellipsis,
// expanded tabs, and fonts on a thread of their own.
#include "platform/ui/wingdi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>

namespace {

// An 8-bit top-down DIB section with the palette black, white, selected
// into a new memory DC: white text on black.
struct TwoColour {
  HDC dc = nullptr;
  HBITMAP bitmap = nullptr, before = nullptr;
  uint8_t* bits = nullptr;
  int width, height, stride;
  HFONT font = nullptr;
  HGDIOBJ oldFont = nullptr;
  TwoColour(int w, int h, int quality = 0) : width(w), height(h), stride(((w * 8 + 31) / 32) * 4) {
    uint8_t storage[sizeof(BITMAPINFOHEADER) + 2 * sizeof(RGBQUAD)] = {};
    auto* bi = reinterpret_cast<BITMAPINFO*>(storage);
    bi->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi->bmiHeader.biWidth = w;
    bi->bmiHeader.biHeight = -h;
    bi->bmiHeader.biPlanes = 1;
    bi->bmiHeader.biBitCount = 8;
    bi->bmiHeader.biClrUsed = 2;
    bi->bmiHeader.biClrImportant = 2;
    bi->bmiHeader.biSizeImage = DWORD(stride * h);
    reinterpret_cast<RGBQUAD*>(storage + sizeof(BITMAPINFOHEADER))[0] = RGBQUAD{0, 0, 0, 0};
    reinterpret_cast<RGBQUAD*>(storage + sizeof(BITMAPINFOHEADER))[1] = RGBQUAD{255, 255, 255, 0};
    void* p = nullptr;
    bitmap = CreateDIBSection(nullptr, bi, DIB_RGB_COLORS, &p, nullptr, 0);
    bits = static_cast<uint8_t*>(p);
    dc = CreateCompatibleDC(nullptr);
    before = static_cast<HBITMAP>(SelectObject(dc, bitmap));
    font = CreateFontW(-11, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, BYTE(quality), 0, "Tahoma");
    oldFont = SelectObject(dc, font);
    SetBkColor(dc, RGB(0, 0, 0));
    SetTextColor(dc, RGB(255, 255, 255));
  }
  ~TwoColour() {
    SelectObject(dc, oldFont);
    DeleteObject(font);
    SelectObject(dc, before);
    DeleteDC(dc);
    DeleteObject(bitmap);
  }
  uint8_t at(int x, int y) const { return bits[y * stride + x]; }
  int lit() const {
    int n = 0;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) n += at(x, y) != 0;
    return n;
  }
  int textWidth(const char* text) {
    SIZE size{};
    GetTextExtentPoint32W(dc, text, -1, &size);
    return size.cx;
  }
};

TEST(TwoColourText, AnEightBitTwoColourSectionHoldsOnlyZeroAndOne) {
  TwoColour s(120, 20);
  ASSERT_NE(s.bitmap, nullptr);
  ASSERT_NE(s.bits, nullptr);
  std::memset(s.bits, 0, size_t(s.stride * s.height));
  RECT r{1, 1, 119, 21};
  DrawTextW(s.dc, "Lumora WAV", -1, &r, DT_NOPREFIX);
  std::set<int> values;
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < s.width; ++x) values.insert(s.at(x, y));
  EXPECT_EQ(values, (std::set<int>{0, 1}));
  EXPECT_GT(s.lit(), 40);
}

TEST(TwoColourText, OtherEightBitSectionsAreRefused) {
  uint8_t storage[sizeof(BITMAPINFOHEADER) + 256 * sizeof(RGBQUAD)] = {};
  auto* bi = reinterpret_cast<BITMAPINFO*>(storage);
  bi->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bi->bmiHeader.biWidth = 4;
  bi->bmiHeader.biHeight = 4;
  bi->bmiHeader.biBitCount = 8;
  void* bits = nullptr;
  EXPECT_EQ(CreateDIBSection(nullptr, bi, DIB_RGB_COLORS, &bits, nullptr, 0), nullptr);
}

// In a 32-bit section grey shades show where the text would be smoothed;
// a font of NONANTIALIASED_QUALITY leaves none.
TEST(TwoColourText, NonAntialiasedFontsLeaveNoShades) {
  for (BYTE quality : {BYTE(0), NONANTIALIASED_QUALITY}) {
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = 120;
    bi.bmiHeader.biHeight = -20;
    bi.bmiHeader.biBitCount = 32;
    void* p = nullptr;
    HBITMAP bitmap = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &p, nullptr, 0);
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ before = SelectObject(dc, bitmap);
    HFONT font = CreateFontW(-11, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, quality, 0, "Tahoma");
    HGDIOBJ oldFont = SelectObject(dc, font);
    SetTextColor(dc, RGB(255, 255, 255));
    SetBkMode(dc, TRANSPARENT);
    RECT r{1, 1, 119, 19};
    DrawTextW(dc, "Lumora sees all", -1, &r, DT_NOPREFIX);
    std::set<uint32_t> values;
    for (int i = 0; i < 120 * 20; ++i) values.insert(static_cast<uint32_t*>(p)[i] & 0xFFFFFF);
    if (quality == NONANTIALIASED_QUALITY) {
      EXPECT_EQ(values, (std::set<uint32_t>{0, 0xFFFFFF}));
    } else {
      EXPECT_GT(values.size(), 2u) << "the default quality smooths";
    }
    SelectObject(dc, oldFont);
    DeleteObject(font);
    SelectObject(dc, before);
    DeleteDC(dc);
    DeleteObject(bitmap);
  }
}

// The word ellipsis leaves the same pixels as the whole words and the
// ellipsis drawn without cutting.
TEST(TwoColourText, AWordEllipsisEndsAfterTheLastWordThatFits) {
  const char* text = "alpha beta gamma delta epsilon";
  const char* expected = "alpha beta gamma\u2026";
  TwoColour a(200, 16), b(200, 16);
  const int width = a.textWidth(expected) + 2;
  ASSERT_LT(width, a.textWidth("alpha beta gamma delta\u2026"));
  RECT r{0, 0, width, 16};
  DrawTextW(a.dc, text, -1, &r, DT_NOPREFIX | DT_WORD_ELLIPSIS);
  RECT all{0, 0, 200, 16};
  DrawTextW(b.dc, expected, -1, &all, DT_NOPREFIX);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 200; ++x) ASSERT_EQ(a.at(x, y), b.at(x, y)) << x << "," << y;
  EXPECT_GT(a.lit(), 30);
}

TEST(TwoColourText, ExpandedTabsStopEveryEightAverageCharacters) {
  TwoColour a(300, 16);
  TEXTMETRICW tm{};
  GetTextMetricsW(a.dc, &tm);
  RECT r{0, 0, 300, 16};
  DrawTextW(a.dc, "\tX", -1, &r, DT_NOPREFIX | DT_EXPANDTABS);
  int first = -1;
  for (int x = 0; x < 300 && first < 0; ++x)
    for (int y = 0; y < 16; ++y)
      if (a.at(x, y)) {
        first = x;
        break;
      }
  EXPECT_GE(first, 8 * tm.tmAveCharWidth - 1);
  EXPECT_LE(first, 8 * tm.tmAveCharWidth + 2);
}

TEST(TwoColourText, FontsMeasureAndDrawOnAnotherThread) {
  int here = 0;
  {
    TwoColour s(100, 16);
    here = s.textWidth("Threads of text");
  }
  int there = -1;
  int lit = 0;
  std::thread([&] {
    TwoColour s(100, 16);
    there = s.textWidth("Threads of text");
    RECT r{0, 0, 100, 16};
    DrawTextW(s.dc, "Threads of text", -1, &r, DT_NOPREFIX);
    lit = s.lit();
  }).join();
  EXPECT_EQ(there, here);
  EXPECT_GT(lit, 30);
}

}  // namespace
