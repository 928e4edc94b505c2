/*
 * Text rendering, the font cache and the mouse cursors are checked on real surfaces. Rendered text
 * is compared pixel by pixel, either with fixed colours or with a second rendering of the text it
 * should have become. Fonts come from a shared cache that is emptied after each test, so the tests
 * use the pointers without deleting them, while every rendered surface is freed by the test that
 * asked for it.
 */
#include "visualview/toolkit/fonts.h"

#include "sdl_fixture.h"
#include "visualview/toolkit/cursorpictures.h"

#include <set>

namespace {

const Uint8 kRed[3] = {200, 10, 20};

class FontTest : public SdlTest {
 protected:
  void TearDown() override { freeFonts(); }

  // The set of distinct alpha values tells whether glyph edges are smoothed: {0, 255} means that
  // pixels are either fully lit or fully clear.
  static std::set<int> alphas(SDL_Surface* s) {
    std::set<int> values;
    for (int y = 0; y < s->h; ++y)
      for (int x = 0; x < s->w; ++x) values.insert(pixelAt(s, x, y).a);
    return values;
  }
  // Counts the pixels that are not clear in columns x0 up to but not including x1, stopping at the
  // surface's edge.
  static int litIn(SDL_Surface* s, int x0, int x1) {
    int n = 0;
    for (int y = 0; y < s->h; ++y)
      for (int x = x0; x < x1 && x < s->w; ++x) n += pixelAt(s, x, y).a != 0;
    return n;
  }
  // The two surfaces show the same pixels in their first `width` columns.
  static void expectSameColumns(SDL_Surface* a, SDL_Surface* b, int width) {
    ASSERT_EQ(a->h, b->h);
    for (int y = 0; y < a->h; ++y)
      for (int x = 0; x < width; ++x) ASSERT_EQ(pixelAt(a, x, y), pixelAt(b, x, y)) << x << "," << y;
  }
};

TEST_F(FontTest, SurfacesAreTheTextSizePlusTwoAndEitherLitOrClear) {
  CFont* font = defaultFont();
  const std::string text = "Brevimark Lumora keeps everything";
  const int width = font->textWidth(text);
  ASSERT_GT(width, 100);
  // Zero and negative limits mean no limit. A limit of 100 gives a surface of exactly 102, while a
  // limit wider than the text does not pad it.
  struct Case {
    int maxWidth;
    int expected;
  } cases[] = {{0, width + 2}, {-1, width + 2}, {100, 102}, {width + 50, width + 2}};
  for (const Case& c : cases) {
    SDL_Surface* s = font->renderTextEllipsis(text, kRed, c.maxWidth);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->w, c.expected) << c.maxWidth;
    EXPECT_EQ(s->h, font->height() + 2);
    EXPECT_EQ(alphas(s), (std::set<int>{0, 255})) << c.maxWidth;
    for (int y = 0; y < s->h; ++y)
      for (int x = 0; x < s->w; ++x) {
        Rgba p = pixelAt(s, x, y);
        if (p.a) ASSERT_EQ(p, rgb(200, 10, 20));
        else ASSERT_EQ(p, (Rgba{0, 0, 0, 0}));
      }
    SDL_FreeSurface(s);
  }
}

TEST_F(FontTest, AWordEllipsisEndsTheCutText) {
  CFont* font = defaultFont();
  const std::string text = "alpha beta gamma delta epsilon";
  const std::string cut = "alpha beta gamma\u2026";
  const int maxWidth = font->textWidth(cut) + 1;
  // Makes sure that one more word would not fit; otherwise the expected cut would be wrong for
  // this font.
  ASSERT_LT(maxWidth, font->textWidth("alpha beta gamma delta\u2026"));
  SDL_Surface* cutSurface = font->renderTextEllipsis(text, kRed, maxWidth);
  SDL_Surface* expected = font->renderText(cut, kRed);
  ASSERT_NE(cutSurface, nullptr);
  ASSERT_NE(expected, nullptr);
  // The surface takes its width from the limit, not from the shortened text, so it is one column
  // wider than the expected one and only the shared columns are compared.
  EXPECT_EQ(cutSurface->w, maxWidth + 2);
  expectSameColumns(cutSurface, expected, expected->w);
  EXPECT_GT(litIn(cutSurface, expected->w - 8, expected->w), 0) << "the ellipsis";
  SDL_FreeSurface(cutSurface);
  SDL_FreeSurface(expected);
}

TEST_F(FontTest, APathEllipsisKeepsTheFileName) {
  CFont* font = defaultFont();
  const std::string path = "/home/user/Documents/Projects/Lumora/report-2026.odt";
  // The folders in the middle give way to the ellipsis, while the start of the path and the whole
  // file name stay.
  const std::string shortened = "/home/\u2026/report-2026.odt";
  const int maxWidth = font->textWidth(shortened) + 1;
  SDL_Surface* cut = font->renderPathEllipsis(path, kRed, maxWidth);
  SDL_Surface* expected = font->renderText(shortened, kRed);
  ASSERT_NE(cut, nullptr);
  expectSameColumns(cut, expected, expected->w);
  SDL_FreeSurface(cut);
  SDL_FreeSurface(expected);
}

TEST_F(FontTest, ABlockWrapsExpandsTabsAndIsCutAtTheBottom) {
  CFont* font = defaultFont();
  const int line = font->height();
  // Room for two and a half lines between margins of 2, with more words than two lines of 76
  // pixels can hold, so the text has to wrap and then be cut by the bottom edge.
  SDL_Surface* block = renderTextBlock(font->handle(), kRed,
                                       "one two three four five six seven eight nine ten eleven twelve", 80,
                                       line * 2 + line / 2, 2, 2, 2, 2);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->w, 80);
  EXPECT_EQ(block->h, line * 2 + line / 2);
  // Lit rows in the first and the second line, and the third cut.
  auto rowLit = [&](int y) {
    for (int x = 0; x < block->w; ++x)
      if (pixelAt(block, x, y).a) return true;
    return false;
  };
  bool first = false;
  bool second = false;
  for (int y = 2; y < 2 + line; ++y) first |= rowLit(y);
  for (int y = 2 + line; y < 2 + 2 * line && y < block->h; ++y) second |= rowLit(y);
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  EXPECT_EQ(litIn(block, 78, 80), 0) << "the right margin";
  EXPECT_EQ(alphas(block), (std::set<int>{0, 255}));
  SDL_FreeSurface(block);

  SDL_Surface* tabbed = renderTextBlock(font->handle(), kRed, "\tX", 200, line + 4, 0, 0, 0, 0);
  ASSERT_NE(tabbed, nullptr);
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, font->handle());
  TEXTMETRICW tm{};
  GetTextMetricsW(dc, &tm);
  // The font must be selected out before the device context is deleted, and it still belongs to
  // the CFont.
  SelectObject(dc, old);
  DeleteDC(dc);
  // A tab advances by eight average character widths. The bound is one column short of that, so
  // the X may begin one pixel early.
  EXPECT_EQ(litIn(tabbed, 0, 8 * tm.tmAveCharWidth - 1), 0) << "the tab's space";
  EXPECT_GT(litIn(tabbed, 8 * tm.tmAveCharWidth - 1, 200), 0);
  SDL_FreeSurface(tabbed);
}

TEST_F(FontTest, TheCacheKeysAndIdentities) {
  CFont* a = getFont("Tahoma", 9);
  EXPECT_EQ(getFont("Tahoma", 9), a);
  EXPECT_NE(getFont("Tahoma", 10), a);
  EXPECT_EQ(cachedFont("Tahoma9"), a);
  // Name and size form the key, so the two requests for size 9 share an entry and size 10 adds the
  // second.
  EXPECT_EQ(cachedFontCount(), 2u);

  auto doc = MSXML2::createDOMDocument();
  // The face name decides the route. Arial gets a cache key with size and weight, and an element
  // without attributes ends up as Arial 10 at weight 400. Explorer, in either case, stands for the
  // built-in default fonts, bold or regular.
  ASSERT_EQ(doc->loadXML("<t><a face-name='Arial' point-size='12' weight='Bold'/><b/>"
                         "<c face-name='Explorer' weight='bold'/><d face-name='explorer'/></t>"),
            VARIANT_TRUE);
  MSXML2::IXMLDOMElementPtr bold = doc->selectSingleNode("/t/a");
  CFont* fallback = defaultFont();
  CFont* twelve = getFontFromXml(bold, fallback);
  EXPECT_EQ(cachedFont("xml::Arial:12:700"), twelve);
  EXPECT_EQ(getFontFromXml(bold, fallback), twelve);
  CFont* plain = getFontFromXml(doc->selectSingleNode("/t/b"), fallback);
  EXPECT_EQ(cachedFont("xml::Arial:10:400"), plain);
  EXPECT_EQ(getFontFromXml(doc->selectSingleNode("/t/c"), fallback), defaultBoldFont());
  EXPECT_EQ(getFontFromXml(doc->selectSingleNode("/t/d"), nullptr), defaultFont());
  // The fallback is returned as it is when there is no element to read.
  EXPECT_EQ(getFontFromXml(nullptr, fallback), fallback);
  EXPECT_GT(twelve->height(), plain->height());
  freeFonts();
  EXPECT_EQ(cachedFontCount(), 0u);
}

TEST_F(FontTest, ANullFontRendersNothing) {
  // A font without a handle measures as 0 and renders to null, so callers must check the surface
  // before using it.
  CFont font(nullptr);
  EXPECT_EQ(font.height(), 0);
  EXPECT_EQ(font.textWidth("x"), 0);
  EXPECT_EQ(font.renderText("x", kRed), nullptr);
  EXPECT_EQ(renderTextBlock(nullptr, kRed, "x", 10, 10, 0, 0, 0, 0), nullptr);
}

TEST_F(FontTest, CursorsAreThePicturesBitForBit) {
  struct Case {
    const char* const* picture;
    int hotX, hotY;
  } cases[] = {{kArrowPicture, 0, 0}, {kHandPicture, 5, 0}, {kColumnPicture, 8, 8}, {kCrossPicture, 8, 8}};
  for (const Case& c : cases) {
    SDL_Cursor* cursor = cursorFromPicture(c.picture);
    ASSERT_NE(cursor, nullptr);
    EXPECT_EQ(cursor->hot_x, c.hotX);
    EXPECT_EQ(cursor->hot_y, c.hotY);
    EXPECT_EQ(cursor->area.w, 32);
    EXPECT_EQ(cursor->area.h, 32);
    for (int y = 0; y < 32; ++y) {
      for (int x = 0; x < 32; ++x) {
        // The first four strings of a picture are its header, so pixel row y is string 4 + y. The
        // hot spot comes from the picture too, as nothing else is passed in.
        const char ch = c.picture[4 + y][x];
        // A row of 32 pixels takes 4 bytes with the leftmost pixel in the highest bit: x = 10 is
        // bit 5 of the row's second byte. In SDL, data and mask both set is black, mask alone is
        // white, and neither is transparent.
        const bool data = (cursor->data[y * 4 + x / 8] >> (7 - x % 8)) & 1;
        const bool mask = (cursor->mask[y * 4 + x / 8] >> (7 - x % 8)) & 1;
        ASSERT_EQ(data, ch == 'X') << x << "," << y;
        ASSERT_EQ(mask, ch == 'X' || ch == '.') << x << "," << y;
      }
    }
    SDL_FreeCursor(cursor);
  }
  createCursors();
  EXPECT_NE(arrowCursor, nullptr);
  EXPECT_NE(crossCursor, nullptr);
  freeCursors();
  // Freeing also resets the global pointers, so no stale cursor is left behind.
  EXPECT_EQ(arrowCursor, nullptr);
}

}  // namespace
