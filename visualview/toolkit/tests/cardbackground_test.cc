/*
 * Checks a card background: a bordered picture with cut corners, drawn at other sizes by joining
 * pieces taken from its four corners. Pixels are read from the picture itself or from the screen
 * after a draw. Whole draws are compared with the same card drawn in clipped pieces, and the last
 * test works out each expected pixel from the picture. The shared variant draws from backgrounds
 * that are created before its first use and freed after its last.
 */
#include "visualview/toolkit/cardbackground.h"

#include "sdl_fixture.h"

#include <utility>
#include <vector>

namespace {

const Uint8 kFill[3] = {240, 240, 200};
const Uint8 kBorder[3] = {20, 40, 60};

class CardBackgroundTest : public SdlTest {
 protected:
  std::vector<Rgba> snapshot(int x0, int y0, int w, int h) {
    std::vector<Rgba> v;
    for (int y = y0; y < y0 + h; ++y)
      for (int x = x0; x < x0 + w; ++x) v.push_back(colourOnScreen(screen, x, y));
    return v;
  }
};

// The border is two pixels thick, so (1, 1) still belongs to it and (2, 2) is the first of the
// fill. Just one pixel is cut from each corner.
TEST_F(CardBackgroundTest, ThePictureIsABorderedRectangleWithCutCorners) {
  CCardBackground card(300, 300, kFill, kBorder);
  SDL_Surface* p = card.picture();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(pixelAt(p, 0, 0).a, 0);
  EXPECT_EQ(pixelAt(p, 299, 299).a, 0);
  EXPECT_EQ(pixelAt(p, 1, 0), rgb(20, 40, 60));
  EXPECT_EQ(pixelAt(p, 0, 150), rgb(20, 40, 60));
  EXPECT_EQ(pixelAt(p, 1, 1), rgb(20, 40, 60));
  EXPECT_EQ(pixelAt(p, 298, 298), rgb(20, 40, 60));
  EXPECT_EQ(pixelAt(p, 2, 2), rgb(240, 240, 200));
}

TEST_F(CardBackgroundTest, AlphaIsSetOnceAndCornersStayCut) {
  CCardBackground card(300, 300, kFill, kBorder);
  card.setAlpha(21);
  Rgba once = pixelAt(card.picture(), 50, 50);
  // The same alpha again must give the same pixel. Scaling the alpha already there would take 21
  // down to 21 * 21 / 255, below 2.
  card.setAlpha(21);
  EXPECT_EQ(pixelAt(card.picture(), 50, 50), once);
  EXPECT_EQ(once.a, 21);
  EXPECT_EQ(pixelAt(card.picture(), 0, 0).a, 0);
  card.setAlpha(255);
  EXPECT_EQ(pixelAt(card.picture(), 50, 50).a, 255);
  // Going back to full alpha must not fill in the cut corners, which stay at 0.
  EXPECT_EQ(pixelAt(card.picture(), 299, 0).a, 0);
}

// The 301 columns split into 151 from the picture's start, columns 0 to 150, and 150 from its end,
// columns 150 to 299. Column 150 is thus read twice and shows at card columns 150 and 151.
TEST_F(CardBackgroundTest, A301By120CardRepeatsTheMiddleColumn) {
  CCardBackground card(300, 300, kFill, kBorder);
  // A marker in column 150 of the picture shows where each half reads from.
  SDL_Surface* p = card.picture();
  SDL_Rect column{150, 0, 1, 300};
  SDL_FillRect(p, &column, SDL_MapRGBA(p->format, 200, 0, 0, 255));
  card.setBounds(10, 20, 301, 120);
  card.drawBackground(screen);
  EXPECT_EQ(colourOnScreen(screen, 10 + 150, 60), rgb(200, 0, 0));
  EXPECT_EQ(colourOnScreen(screen, 10 + 151, 60), rgb(200, 0, 0));
  EXPECT_EQ(colourOnScreen(screen, 10 + 149, 60), rgb(240, 240, 200));
  EXPECT_EQ(colourOnScreen(screen, 10 + 152, 60), rgb(240, 240, 200));
  EXPECT_EQ(colourOnScreen(screen, 10 + 300, 60), rgb(20, 40, 60));  // the right border
  EXPECT_EQ(colourOnScreen(screen, 50, 20 + 119), rgb(20, 40, 60));  // the bottom border
  EXPECT_EQ(colourOnScreen(screen, 10 + 300, 20), rgb(0, 0, 0));     // the cut corner shows what was there
  EXPECT_EQ(colourOnScreen(screen, 10 + 301, 60), rgb(0, 0, 0));
  std::vector<Rgba> full = snapshot(0, 0, 330, 150);
  SDL_FillRect(screen, nullptr, 0);
  // The pieces meet at card column 150 and card row 60, at or next to the joins between the
  // halves, where a clip applied to the wrong half would show.
  for (SDL_Rect clip : {SDL_Rect{0, 0, 160, 150}, SDL_Rect{160, 0, 170, 80}, SDL_Rect{160, 80, 170, 70}}) {
    card.drawBackground(screen, &clip);
  }
  EXPECT_EQ(snapshot(0, 0, 330, 150), full);
}

// An opaque card is copied rather than blended, around its corners: on a
// coloured ground the four corner pixels keep the ground, whole or clipped,
// and a card made translucent and opaque again draws the same.
TEST_F(CardBackgroundTest, AnOpaqueCardLeavesTheGroundAtItsCutCorners) {
  const Uint32 ground = SDL_MapRGB(screen->format, 200, 0, 0);
  struct Case {
    SDL_Rect bounds;
    std::vector<SDL_Rect> clips;
  };
  // The clip lists part the corner pixels from the rest: in the second case the first clip ends
  // before (11, 21) and so holds just the card's corner at (10, 20).
  const std::vector<Case> cases = {
      {{10, 20, 120, 80}, {{0, 0, 400, 300}}},
      {{10, 20, 120, 80}, {{0, 0, 11, 21}, {11, 0, 300, 21}, {0, 21, 300, 300}}},
      {{5, 5, 3, 3}, {{0, 0, 100, 100}}},
      {{40, 30, 301, 120}, {{40, 30, 1, 1}, {41, 30, 300, 1}, {40, 31, 301, 118}, {40, 149, 301, 1}}},
  };
  for (const Case& c : cases) {
    CCardBackground card(300, 300, kFill, kBorder);
    card.setBounds(c.bounds.x, c.bounds.y, c.bounds.w, c.bounds.h);
    SDL_FillRect(screen, nullptr, ground);
    for (const SDL_Rect& clip : c.clips) card.drawBackground(screen, &clip);
    const int right = c.bounds.x + c.bounds.w - 1;
    const int bottom = c.bounds.y + c.bounds.h - 1;
    for (auto [x, y] : {std::pair{int(c.bounds.x), int(c.bounds.y)}, std::pair{right, int(c.bounds.y)},
                        std::pair{int(c.bounds.x), bottom}, std::pair{right, bottom}})
      EXPECT_EQ(colourOnScreen(screen, x, y), rgb(200, 0, 0)) << x << "," << y;
    EXPECT_EQ(colourOnScreen(screen, c.bounds.x + 1, c.bounds.y), rgb(20, 40, 60));
    EXPECT_EQ(colourOnScreen(screen, c.bounds.x, c.bounds.y + 1), rgb(20, 40, 60));
    EXPECT_EQ(colourOnScreen(screen, right + 1, bottom), rgb(200, 0, 0));
    // In the 3 by 3 card this place is the far corner, which shows the ground and not the fill.
    if (c.bounds.w > 4) EXPECT_EQ(colourOnScreen(screen, c.bounds.x + 2, c.bounds.y + 2), rgb(240, 240, 200));
    std::vector<Rgba> first = snapshot(0, 0, 360, 160);
    card.setAlpha(21);
    card.setAlpha(255);
    SDL_FillRect(screen, nullptr, ground);
    card.drawBackground(screen);
    EXPECT_EQ(snapshot(0, 0, 360, 160), first);
  }
}

TEST_F(CardBackgroundTest, SharedBackgroundsChooseByAlpha) {
  createSharedCardBackgrounds(kFill, kBorder);
  CSharedCardBackground card;
  card.setBounds(0, 0, 100, 60);
  card.setAlpha(128);
  SDL_FillRect(screen, nullptr, 0);
  card.drawBackground(screen);
  Rgba translucent = colourOnScreen(screen, 50, 30);
  // 240 * 21 / 255 is about 20, whereas drawing at the 128 asked for would give about 120.
  EXPECT_LT(translucent.r, 60);  // alpha 21 over black
  card.setAlpha(255);
  card.drawBackground(screen);
  EXPECT_EQ(colourOnScreen(screen, 50, 30), rgb(240, 240, 200));
  freeSharedCardBackgrounds();
}

}  // namespace

namespace {

// An opaque card up to the picture's size, whole or clipped, against the
// picture's own pixels placed as the four corners put them: the left and
// top halves from the picture's start, the others from its end.
TEST_F(CardBackgroundTest, AnOpaqueCardShowsThePicturesCornersPixelForPixel) {
  CCardBackground source(300, 300, kFill, kBorder);
  SDL_Surface* picture = source.picture();
  const Uint32 ground = SDL_MapRGB(screen->format, 200, 0, 0);
  const SDL_Rect sizes[] = {{7, 9, 3, 3}, {7, 9, 4, 5}, {30, 20, 120, 80}, {0, 0, 299, 300}, {1, 1, 300, 300},
                            {50, 3, 17, 250}};
  for (const SDL_Rect& b : sizes) {
    for (int clipped = 0; clipped < 2; ++clipped) {
      SCOPED_TRACE(std::to_string(b.w) + "x" + std::to_string(b.h) + (clipped ? " clipped" : ""));
      CCardBackground card(300, 300, kFill, kBorder);
      card.setBounds(b.x, b.y, b.w, b.h);
      SDL_FillRect(screen, nullptr, ground);
      // For the 120 by 80 card at (30, 20) the clip starts at (70, 21) and is 61 by 78. The max
      // keeps at least one row for very low cards.
      const SDL_Rect clip = clipped ? SDL_Rect{Sint16(b.x + b.w / 3), Sint16(b.y + 1), Uint16(b.w / 2 + 1),
                                               Uint16(std::max(b.h - 2, 1))}
                                    : SDL_Rect{0, 0, 400, 400};
      card.drawBackground(screen, &clip);
      // An odd size gives its extra column or row to the left or top half, so 17 splits into 9 and
      // 8.
      const int cw1 = b.w / 2 + b.w % 2, ch1 = b.h / 2 + b.h % 2;
      int wrong = 0;
      for (int y = 0; y < 320; ++y) {
        for (int x = 0; x < 320; ++x) {
          const int cx = x - b.x, cy = y - b.y;
          const bool inCard = cx >= 0 && cy >= 0 && cx < b.w && cy < b.h;
          const bool inClip = x >= clip.x && y >= clip.y && x < clip.x + clip.w && y < clip.y + clip.h;
          const bool corner = (cx == 0 || cx == b.w - 1) && (cy == 0 || cy == b.h - 1);
          Rgba expected = rgb(200, 0, 0);
          if (inCard && inClip && !corner) {
            // With a width of 120, columns 0 to 59 are read in place, and column 60 comes from 60
            // + 300 - 120 = 240, so that column 119 falls on the picture's last, 299.
            const int px = cx < cw1 ? cx : cx + 300 - b.w, py = cy < ch1 ? cy : cy + 300 - b.h;
            expected = opaque(pixelAt(picture, px, py));
          }
          // Counted and checked once at the end, so a broken card gives one failure and not up to
          // 102400.
          if (!(colourOnScreen(screen, x, y) == expected)) ++wrong;
        }
      }
      EXPECT_EQ(wrong, 0);
    }
  }
}

}  // namespace
