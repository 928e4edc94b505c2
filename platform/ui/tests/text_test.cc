// Text into two-colour bitmaps: unantialiased pixels, the word ellipsis,
// expanded tabs, and fonts on a thread of their own.
#include "platform/ui/wingdi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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
  // The stride rounds each row up to whole 32-bit units, as DIB rows must be: a width of 10 gives
  // (80 + 31) / 32 = 3 units, or 12 bytes. Pixel access has to step by this and not by the width.
  TwoColour(int w, int h, int quality = 0) : width(w), height(h), stride(((w * 8 + 31) / 32) * 4) {
    // BITMAPINFO itself has room for one colour only, so the header and both palette entries live
    // in a byte buffer of the full size.
    uint8_t storage[sizeof(BITMAPINFOHEADER) + 2 * sizeof(RGBQUAD)] = {};
    auto* bi = reinterpret_cast<BITMAPINFO*>(storage);
    bi->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi->bmiHeader.biWidth = w;
    // A negative height makes the rows run from the top down, so that row 0 in `bits` is the top
    // line of the picture.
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
    // The former font and bitmap go back into the DC first, because a GDI object should not be
    // deleted while it is selected. The bitmap goes last, after the DC that drew on it.
    SelectObject(dc, oldFont);
    DeleteObject(font);
    SelectObject(dc, before);
    DeleteDC(dc);
    DeleteObject(bitmap);
  }
  // Gives the palette index, 0 for black and 1 for white, not a colour. The coordinates are not
  // checked, so callers must stay within width and height.
  uint8_t at(int x, int y) const { return bits[y * stride + x]; }
  int lit() const {
    int n = 0;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) n += at(x, y) != 0;
    return n;
  }
  int textWidth(const char* text) {
    SIZE size{};
    // A length of -1 means that the text ends at its null.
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
  // The sets must match exactly: a smoothed edge would add a third value, and a blank picture
  // would lack the 1.
  EXPECT_EQ(values, (std::set<int>{0, 1}));
  EXPECT_GT(s.lit(), 40);
}

TEST(TwoColourText, OtherEightBitSectionsAreRefused) {
  // biClrUsed stays 0, which in an 8-bit header stands for the full table of 256 colours, so the
  // buffer has room for all of them.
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
    // At 32 bits a row needs no padding, so the pixels can be read as one run of 120 * 20. The
    // mask drops the top byte, which is no part of the colour. Nothing clears the section
    // beforehand; the test counts on it starting out as zeros.
    for (int i = 0; i < 120 * 20; ++i) values.insert(static_cast<uint32_t*>(p)[i] & 0xFFFFFF);
    if (quality == NONANTIALIASED_QUALITY) {
      EXPECT_EQ(values, (std::set<uint32_t>{0, 0xFFFFFF}));
    } else {
      // More than two values means that there are shades between black and white.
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
  // With two pixels to spare for three words, this makes sure that a fourth would not fit, so only
  // one cut is right whatever the font's real widths are.
  ASSERT_LT(width, a.textWidth("alpha beta gamma delta\u2026"));
  RECT r{0, 0, width, 16};
  DrawTextW(a.dc, text, -1, &r, DT_NOPREFIX | DT_WORD_ELLIPSIS);
  RECT all{0, 0, 200, 16};
  DrawTextW(b.dc, expected, -1, &all, DT_NOPREFIX);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 200; ++x) ASSERT_EQ(a.at(x, y), b.at(x, y)) << x << "," << y;
  EXPECT_GT(a.lit(), 30);
}

// What a word ellipsis must show, worked out from measured widths alone:
// the longest run of whole words whose text and ellipsis fit; the line
// itself when it fits; an end ellipsis when not even one word fits.
std::string expectedWordCut(TwoColour& s, const std::string& text, int width, UINT* flags) {
  *flags = DT_NOPREFIX;
  // The line without a cut comes first, because it may fit where its last words plus an ellipsis
  // would not.
  if (s.textWidth(text.c_str()) <= width) return text;
  std::string best;
  // Starts at 1 so that text[i - 1] exists. A cut is tried only at the first blank after a word:
  // in "  one  two" that is index 5, while the leading blanks and the second blank at 6 are passed
  // over. The end of the text is no cut, as the whole line was tried above.
  for (size_t i = 1; i < text.size(); ++i) {
    const bool blank = text[i] == ' ' || text[i] == '\t';
    const bool wordBefore = text[i - 1] != ' ' && text[i - 1] != '\t';
    if (!blank || !wordBefore) continue;
    const std::string cut = text.substr(0, i) + "\u2026";
    // Goes on after a cut that is too wide, and each later one that fits replaces the earlier, so
    // the longest wins.
    if (s.textWidth(cut.c_str()) <= width) best = cut;
  }
  // Reached when the first word is too wide or the text has no blanks, as in one of the CJK lines.
  // The text is returned whole and the flag leaves the cutting to DrawText.
  if (best.empty()) {
    *flags |= DT_END_ELLIPSIS;
    return text;
  }
  return best;
}

struct WordCase {
  const char* name;
  std::string text;
  // The width: the width of this text plus `extra`, or `extra` alone.
  std::string fitOf;
  int extra;
};

// The cut is found from one layout's word positions; whatever the text,
// the pixels equal those of the expected text drawn as it is.
TEST(TwoColourText, AWordEllipsisShowsTheLongestRunOfWordsThatFits) {
  const std::string latin = "Quarterly report 12 for the northern region and its partners, draft 5";
  // Pairs such as "AV" and "To" are drawn closer together than their single widths suggest, so a
  // cut placed by adding up letters would miss by some pixels.
  const std::string kerned = "AVAY To We Ty LT AWAY Yo TAVA Fly";
  const std::vector<WordCase> cases = {
      {"long line", latin, "", 180},
      {"exact fit of three words", latin, "Quarterly report 12\u2026", 0},
      {"a pixel short of three words", latin, "Quarterly report 12\u2026", -1},
      {"a pixel over three words", latin, "Quarterly report 12\u2026", 1},
      {"exact fit of the line", latin, latin, 0},
      {"kerned pairs at every cut", kerned, "", 97},
      {"kerned exact fit", kerned, "AVAY To We\u2026", 0},
      {"long words", "Supercalifragilistic expialidocious antidisestablishment", "", 150},
      {"one word too wide", "Supercalifragilisticexpialidocious", "", 60},
      {"first word too wide", "Supercalifragilisticexpialidocious is long", "", 60},
      {"blanks doubled and leading", "  one  two   three    four five six seven", "", 90},
      {"tabs between words", "one\ttwo\tthree\tfour\tfive\tsix", "", 70},
      {"CJK without blanks", "\u6771\u4eac\u90fd\u306e\u5929\u6c17\u4e88\u5831\u3068\u5927\u962a", "", 60},
      {"CJK with blanks", "\u6771\u4eac\u90fd \u306e\u5929\u6c17 \u4e88\u5831\u3068 \u5927\u962a\u306e", "", 70},
      {"combining marks", "Cafe\u0301 re\u0301sume\u0301 nai\u0308ve fac\u0327ade co\u00f6perate", "", 100},
      {"right to left words", "\u05e9\u05dc\u05d5\u05dd \u05e2\u05d5\u05dc\u05dd \u05de\u05d4 \u05e9\u05dc\u05d5\u05de\u05da \u05d4\u05d9\u05d5\u05dd", "", 60},
      {"mixed directions", "hello \u05e9\u05dc\u05d5\u05dd world \u05e2\u05d5\u05dc\u05dd again", "", 90},
      {"empty", "", "", 40},
      {"no room at all", latin, "", 0},
  };
  for (const WordCase& c : cases) {
    SCOPED_TRACE(c.name);
    TwoColour a(260, 20), b(260, 20);
    // With `fitOf` empty the width is `extra` alone; otherwise `extra` moves it off the exact fit,
    // so -1 leaves the three words one pixel short.
    const int width = (c.fitOf.empty() ? 0 : a.textWidth(c.fitOf.c_str())) + c.extra;
    UINT flags = 0;
    // Worked out on `b`, so the many trial measurements do not come between the measuring and the
    // drawing on `a`.
    const std::string expected = expectedWordCut(b, c.text, width, &flags);
    // Measured first, as callers do; the drawing may reuse that layout.
    a.textWidth(c.text.c_str());
    RECT r{1, 1, 1 + width, 19};
    DrawTextW(a.dc, c.text.c_str(), -1, &r, DT_NOPREFIX | DT_WORD_ELLIPSIS);
    RECT e{1, 1, 1 + width, 19};
    // Drawn without DT_WORD_ELLIPSIS, so the feature under test never supplies its own expected
    // picture.
    DrawTextW(b.dc, expected.c_str(), -1, &e, flags);
    int differing = 0;
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < 260; ++x) differing += a.at(x, y) != b.at(x, y);
    EXPECT_EQ(differing, 0) << "expected \"" << expected << "\" in " << width;
    // Two blank pictures would also be equal, so something must be lit. Very narrow widths are
    // left out, as there may be no room for a mark.
    if (!c.text.empty() && width > 20) EXPECT_GT(a.lit(), 10);
  }
}

// A line measured in one font and drawn in another, or measured and then
// drawn turned, shows what it shows without the measuring before it.
TEST(TwoColourText, MeasuringFirstNeverChangesWhatIsDrawn) {
  struct Font {
    int height, weight, escapement;
    bool underline;
  };
  // Each pair changes one property only: weight, underline, height or angle. A layout wrongly kept
  // across that change would show up in its own case. Escapement counts tenths of a degree, so 900
  // is a quarter turn.
  const std::vector<std::pair<Font, Font>> pairs = {
      {{-11, FW_NORMAL, 0, false}, {-11, FW_BOLD, 0, false}},
      {{-11, FW_NORMAL, 0, false}, {-11, FW_NORMAL, 0, true}},
      {{-11, FW_NORMAL, 0, false}, {-13, FW_NORMAL, 0, false}},
      {{-12, FW_NORMAL, 0, false}, {-12, FW_NORMAL, 900, false}},
  };
  const char* text = "Measured once, drawn twice and more";
  auto make = [](const Font& f) {
    // The angle is passed both as escapement and as orientation, so the letters turn together with
    // their baseline.
    return CreateFontW(f.height, 0, f.escapement, f.escapement, f.weight, 0, f.underline, 0, DEFAULT_CHARSET, 0, 0,
                       0, 0, "Tahoma");
  };
  for (const auto& [measured, drawn] : pairs) {
    HFONT m = make(measured);
    int measuredWidth = 0;
    {
      // The probe lives in its own block and is gone before the comparisons start; the font `m`
      // outlives it and is used again below.
      TwoColour probe(10, 10);
      SelectObject(probe.dc, m);
      measuredWidth = probe.textWidth(text);
      SelectObject(probe.dc, probe.font);
    }
    // The whole line, a cut one, and the measured line's own width.
    for (int width : {380, 120, measuredWidth}) {
      TwoColour plain(400, 220), after(400, 220);
      for (TwoColour* s : {&plain, &after}) {
        HFONT d = make(drawn);
        SelectObject(s->dc, m);
        // Both sides measure in the font `m`, but only `after` measures the line that is drawn
        // next. A layout kept from measuring could therefore be reused in `after` but not in
        // `plain`, and the pictures would differ if that reuse were wrong.
        s->textWidth(s == &after ? text : "something else");
        SelectObject(s->dc, d);
        // Starts halfway down the bitmap because the line turned by 900 runs upwards from there,
        // out of the rectangle; DT_NOCLIP lets it.
        RECT r{10, 110, 10 + width, 210};
        DrawTextW(s->dc, text, -1, &r, DT_NOPREFIX | DT_WORD_ELLIPSIS | DT_NOCLIP);
        SelectObject(s->dc, s->font);
        DeleteObject(d);
      }
      int differing = 0;
      for (int y = 0; y < 220; ++y)
        for (int x = 0; x < 400; ++x) differing += plain.at(x, y) != after.at(x, y);
      EXPECT_EQ(differing, 0) << drawn.weight << " " << drawn.height << " " << drawn.escapement << " in " << width;
      EXPECT_GT(after.lit(), 30);
    }
    // Shared by all three widths of this pair, so it is deleted only after the last of them.
    DeleteObject(m);
  }
}

// Text drawn turned leaves no turn behind: the same line drawn before and
// after it gives the same pixels; and the turned line is the same after a
// level one as on a thread that drew nothing before.
TEST(TwoColourText, ATurnedLineLeavesTheNextLineUnturned) {
  HFONT turned = CreateFontW(-12, 0, 450, 450, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, "Tahoma");
  TwoColour before(160, 60), between(160, 160), after(160, 60), alone(160, 160);
  RECT r{2, 2, 158, 58};
  DrawTextW(before.dc, "Level text, then turned", -1, &r, DT_NOPREFIX);
  SelectObject(between.dc, turned);
  // Begins near the lower left corner, since text at 450, or 45 degrees, climbs to the right.
  TextOutW(between.dc, 20, 140, "Turned text", -1);
  SelectObject(between.dc, between.font);
  DrawTextW(after.dc, "Level text, then turned", -1, &r, DT_NOPREFIX);
  // A new thread has no text state of its own from earlier drawing, which makes its picture the
  // reference for `between`. The join must come before the font is deleted and the pixels are
  // read.
  std::thread([&] {
    SelectObject(alone.dc, turned);
    TextOutW(alone.dc, 20, 140, "Turned text", -1);
    SelectObject(alone.dc, alone.font);
  }).join();
  DeleteObject(turned);
  EXPECT_GT(between.lit(), 30);
  for (int y = 0; y < 160; ++y)
    for (int x = 0; x < 160; ++x) ASSERT_EQ(between.at(x, y), alone.at(x, y)) << x << "," << y;
  int rows = 0;
  for (int y = 0; y < 60; ++y) {
    bool lit = false;
    for (int x = 0; x < 160; ++x) {
      ASSERT_EQ(before.at(x, y), after.at(x, y)) << x << "," << y;
      lit = lit || after.at(x, y);
    }
    // Adds 1 for a row with any lit pixel. A 12-pixel font on a level line lights few rows, while
    // a leftover turn would spread the text over many more; the lower bound rules out an empty
    // picture.
    rows += lit;
  }
  EXPECT_LE(rows, 14) << "a level line is a few rows high";
  EXPECT_GT(rows, 5);
}

TEST(TwoColourText, ExpandedTabsStopEveryEightAverageCharacters) {
  TwoColour a(300, 16);
  TEXTMETRICW tm{};
  GetTextMetricsW(a.dc, &tm);
  RECT r{0, 0, 300, 16};
  DrawTextW(a.dc, "\tX", -1, &r, DT_NOPREFIX | DT_EXPANDTABS);
  int first = -1;
  // Scans column by column to find the leftmost lit pixel. The break leaves only the inner loop;
  // the test on `first` ends the outer one.
  for (int x = 0; x < 300 && first < 0; ++x)
    for (int y = 0; y < 16; ++y)
      if (a.at(x, y)) {
        first = x;
        break;
      }
  // The tab comes first, so the X starts at the first stop. The margin allows for the space or
  // overhang at the letter's left edge: with an average width of 5 the stop is at 40, and 39 to 42
  // pass.
  EXPECT_GE(first, 8 * tm.tmAveCharWidth - 1);
  EXPECT_LE(first, 8 * tm.tmAveCharWidth + 2);
}

TEST(TwoColourText, FontsMeasureAndDrawOnAnotherThread) {
  int here = 0;
  {
    TwoColour s(100, 16);
    here = s.textWidth("Threads of text");
  }
  // No text has a width of -1, so a thread that failed to measure cannot match `here` by chance.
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
