/*
 * Borders and backgrounds are drawn onto SDL surfaces here and checked by reading pixels back. The
 * tests paint a known colour, set a decoration's bounds, draw with or without a clip, and probe
 * pixels on both sides of the expected edges. The stretched-picture tests also count scaled
 * copies, both within one background and in a store that backgrounds share and that is emptied by
 * an explicit call.
 */
#include "visualview/toolkit/decoration.h"

#include "sdl_fixture.h"
#include "visualview/toolkit/sprite.h"

#include <vector>

namespace {

// SDL_Rect's fields are 16 bits wide, and brace initialisation refuses to narrow an int without a
// cast. Values out of range wrap silently: a width of -1 becomes 65535.
SDL_Rect R(int x, int y, int w, int h) {
  return SDL_Rect{static_cast<Sint16>(x), static_cast<Sint16>(y), static_cast<Uint16>(w), static_cast<Uint16>(h)};
}

class DecorationTest : public SdlTest {
 protected:
  // Pixels are stored row by row, so (x, y) lies at index y * w + x, and a reader must use the
  // same w that was passed here.
  std::vector<Rgba> snapshot(int w, int h) {
    std::vector<Rgba> pixels;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) pixels.push_back(colourOnScreen(screen, x, y));
    return pixels;
  }
  void fillScreen(Uint8 grey) { SDL_FillRect(screen, nullptr, SDL_MapRGB(screen->format, grey, grey, grey)); }
};

TEST_F(DecorationTest, RaisedBorderPixels) {
  fillScreen(50);
  CDecoration decoration;
  decoration.style = CDecoration::kRaised;
  decoration.setBounds(10, 10, 100, 20);
  decoration.drawBorder(screen);
  // The bounds cover x 10 to 109 and y 10 to 29. Right and bottom are black on the outer line and
  // 127 on the line inside it; left and top are 224. The corners (109, 10) and (10, 29) are black,
  // so the dark outer lines win them, but (108, 10) is 224, so the inner dark line starts below
  // the top row. The 50s are the interior and one pixel beyond each side.
  struct Case {
    int x, y;
    Uint8 grey;
  } cases[] = {
      {109, 15, 0},   {109, 10, 0},   {50, 29, 0},    {10, 29, 0},    {10, 15, 224}, {50, 10, 224},
      {10, 10, 224},  {108, 15, 127}, {50, 28, 127},  {108, 10, 224}, {50, 15, 50},  {9, 15, 50},
      {110, 15, 50},  {50, 9, 50},    {50, 30, 50},   {108, 28, 127},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(colourOnScreen(screen, c.x, c.y), rgb(c.grey, c.grey, c.grey)) << c.x << "," << c.y;
  }
}

// A border that placed its lines by the clip instead of by its own bounds would show a false left
// edge at x 60 and fail here.
TEST_F(DecorationTest, AClippedBorderPaintsWhatAFullDrawPaintsThere) {
  for (int style : {CDecoration::kSolid, CDecoration::kRaised, CDecoration::kSunken}) {
    CDecoration decoration;
    decoration.style = style;
    decoration.borderWidth = 2;
    decoration.borderColour[1] = 200;
    decoration.setBounds(10, 10, 100, 40);
    fillScreen(50);
    decoration.drawBorder(screen);
    std::vector<Rgba> full = snapshot(130, 60);
    fillScreen(50);
    SDL_Rect rightHalf = R(60, 10, 50, 40);
    decoration.drawBorder(screen, &rightHalf);
    std::vector<Rgba> half = snapshot(130, 60);
    for (int y = 0; y < 60; ++y) {
      for (int x = 0; x < 130; ++x) {
        // Inside the clip the full drawing is the reference; outside it the grey fill must
        // survive, even where the left half of the border would be. The 130 is the snapshot's
        // width.
        Rgba expected = pointInRect(rightHalf, x, y) ? full[y * 130 + x] : rgb(50, 50, 50);
        // The fatal form ends the test at the first wrong pixel instead of reporting up to 7800 of
        // them for each style.
        ASSERT_EQ(half[y * 130 + x], expected) << "style " << style << " at " << x << "," << y;
      }
    }
  }
}



TEST_F(DecorationTest, SolidBordersGrowInward) {
  fillScreen(0);
  CDecoration decoration;
  decoration.style = CDecoration::kSolid;
  decoration.borderWidth = 3;
  decoration.borderColour[0] = 255;
  // The height of 4 is less than two borders of 3: the top band takes rows 10 to 12 and the bottom
  // band rows 11 to 13, and neither may spill into row 14.
  decoration.setBounds(10, 10, 20, 4);
  decoration.drawBorder(screen);
  for (int y = 10; y < 14; ++y) {
    EXPECT_EQ(colourOnScreen(screen, 20, y), rgb(255, 0, 0)) << y;  // top and bottom overlap
  }
  EXPECT_EQ(colourOnScreen(screen, 20, 14), rgb(0, 0, 0));
  // The columns now run from 40 to 59, so the border takes 40 to 42 and 57 to 59, and 43 and 56
  // are the first ones left black.
  decoration.setBounds(40, 40, 20, 20);
  decoration.drawBorder(screen);
  EXPECT_EQ(colourOnScreen(screen, 42, 50), rgb(255, 0, 0));
  EXPECT_EQ(colourOnScreen(screen, 43, 50), rgb(0, 0, 0));
  EXPECT_EQ(colourOnScreen(screen, 57, 50), rgb(255, 0, 0));
  EXPECT_EQ(colourOnScreen(screen, 56, 50), rgb(0, 0, 0));
}

TEST_F(DecorationTest, ColourFillStaysInsideBoundsAndClip) {
  fillScreen(0);
  CColorBackground background(1, 2, 3);
  background.setBounds(10, 10, 20, 20);
  // The clip ends at x 14 and the bounds begin at x 10, so columns 10 to 14 are filled. The clip
  // is taller than the bounds, so rows 10 to 29 are all kept.
  SDL_Rect clip = R(0, 0, 15, 100);
  background.drawBackground(screen, &clip);
  EXPECT_EQ(colourOnScreen(screen, 10, 10), rgb(1, 2, 3));
  EXPECT_EQ(colourOnScreen(screen, 14, 29), rgb(1, 2, 3));
  EXPECT_EQ(colourOnScreen(screen, 15, 20), rgb(0, 0, 0));
  EXPECT_EQ(colourOnScreen(screen, 9, 20), rgb(0, 0, 0));
  background.setColour(9, 9, 9);
  background.drawBackground(screen);
  EXPECT_EQ(colourOnScreen(screen, 29, 29), rgb(9, 9, 9));
  EXPECT_EQ(colourOnScreen(screen, 30, 29), rgb(0, 0, 0));
}

TEST_F(DecorationTest, TilesCoverTheRectangleAndAreCutByTheClip) {
  fillScreen(0);
  SDL_Surface* tile = filledSurface(32, 32, 0, 0, 0);
  // A marker pixel at each tile's corner.
  SDL_Rect corner = R(0, 0, 1, 1);
  SDL_FillRect(tile, &corner, SDL_MapRGBA(tile->format, 255, 255, 255, 255));
  CImageBackground background(tile, CImageBackground::kTiled);
  // Neither side is a multiple of 32. Columns start at 0, 32, 64 and 96 and rows at 0 and 32, so
  // the last column shows 4 pixels of its tile and the last row shows 18.
  background.setBounds(0, 0, 100, 50);
  SDL_Rect clip = R(0, 0, 100, 50);
  background.drawBackground(screen, &clip);
  for (int row = 0; row < 2; ++row) {
    for (int column = 0; column < 4; ++column) {
      EXPECT_EQ(colourOnScreen(screen, column * 32, row * 32), rgb(255, 255, 255)) << column << "," << row;
    }
  }
  EXPECT_EQ(colourOnScreen(screen, 100, 0), rgb(0, 0, 0));
  EXPECT_EQ(colourOnScreen(screen, 96, 50), rgb(0, 0, 0));
  // This pixel is inside the bounds but falls on row 17 of its tile, where the tile itself is
  // black.
  EXPECT_EQ(colourOnScreen(screen, 96, 49), rgb(0, 0, 0));
  EXPECT_EQ(colourOnScreen(screen, 96, 32), rgb(255, 255, 255));
}

TEST_F(DecorationTest, AStretchedPictureIsScaledOncePerTargetSize) {
  SDL_Surface* picture = filledSurface(10, 10, 0, 100, 0);
  CImageBackground background(picture, CImageBackground::kStretched);
  background.setBounds(0, 0, 640, 480);
  background.drawBackground(screen);
  background.drawBackground(screen);
  EXPECT_EQ(background.stretchCount(), 1);
  EXPECT_EQ(colourOnScreen(screen, 639, 479), rgb(0, 100, 0));
  SDL_Surface* other = SDL_CreateRGBSurface(SDL_SWSURFACE, 200, 100, 32, screen->format->Rmask,
                                            screen->format->Gmask, screen->format->Bmask, 0);
  // A new size costs one more scaling, and the second draw at that size must reuse the result.
  background.setBounds(0, 0, 200, 100);
  background.drawBackground(other);
  background.drawBackground(other);
  EXPECT_EQ(background.stretchCount(), 2);
  EXPECT_EQ(colourOnScreen(other, 199, 99), rgb(0, 100, 0));
  SDL_FreeSurface(other);
}

// A new view's background (each mode switch makes one) takes the copy an
// earlier background of the same picture made for the same size; another
// picture or size makes its own (stretched copies are opaque); a tiled
// picture's translucent pixels still blend.
TEST_F(DecorationTest, BackgroundsOfOnePictureShareTheirStretchedCopy) {
  // Each call builds a separate surface, opaque except for the top left pixel, whose alpha the
  // caller picks. Equal arguments therefore give equal pixels in different surfaces.
  auto picture = [](Uint8 green, Uint8 alpha) {
    SDL_Surface* p = SDL_CreateRGBSurface(SDL_SWSURFACE, 8, 8, 32, 0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000);
    SDL_FillRect(p, nullptr, SDL_MapRGBA(p->format, 0, green, 0, 255));
    SDL_Rect corner{0, 0, 1, 1};
    SDL_FillRect(p, &corner, SDL_MapRGBA(p->format, 0, green, 0, alpha));
    return p;
  };
  // The rows depend on their order: the second finds the copy made for the first. The last differs
  // from the first only in the alpha of one pixel, and that is enough to need a copy of its own.
  const struct {
    Uint8 green;
    Uint8 alpha;
    int width;
    int made;  // stretched copies made by this background
    Rgba corner;  // over a red target
  } cases[] = {
      {100, 255, 320, 1, rgb(0, 100, 0)},  {100, 255, 320, 0, rgb(0, 100, 0)}, {100, 255, 300, 1, rgb(0, 100, 0)},
      {120, 255, 320, 1, rgb(0, 120, 0)},  {100, 0, 320, 1, rgb(0, 100, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.green) << " " << int(c.alpha) << " " << c.width);
    const int before = stretchedBackgroundsMade();
    {
      // The background is destroyed at the end of this block, so a copy that a later row takes
      // over has to outlive it.
      CImageBackground background(picture(c.green, c.alpha), CImageBackground::kStretched);
      background.setBounds(0, 0, c.width, 200);
      SDL_Surface* target = SDL_CreateRGBSurface(SDL_SWSURFACE, c.width, 200, 32, screen->format->Rmask,
                                                 screen->format->Gmask, screen->format->Bmask, 0);
      SDL_FillRect(target, nullptr, SDL_MapRGB(target->format, 255, 0, 0));
      background.drawBackground(target);
      background.drawBackground(target);
      EXPECT_EQ(stretchedBackgroundsMade() - before, c.made);
      // This is 1 even in the row that made no copy, so it cannot tell whether any scaling took
      // place.
      EXPECT_EQ(background.stretchCount(), 1);
      EXPECT_EQ(colourOnScreen(target, 0, 0), c.corner);
      EXPECT_EQ(colourOnScreen(target, c.width - 1, 199), rgb(0, c.green, 0));
      SDL_FreeSurface(target);
    }
  }
  freeStretchedBackgrounds();
  fillScreen(0);
  SDL_FillRect(screen, nullptr, SDL_MapRGB(screen->format, 255, 0, 0));
  CImageBackground tiled(picture(100, 0), CImageBackground::kTiled);
  // The 8 pixel tiles repeat twice each way, so (8, 0) is the clear corner of the second tile and
  // lets the red through, while (9, 1) is opaque.
  tiled.setBounds(0, 0, 16, 16);
  tiled.drawBackground(screen);
  EXPECT_EQ(colourOnScreen(screen, 8, 0), rgb(255, 0, 0));
  EXPECT_EQ(colourOnScreen(screen, 9, 1), rgb(0, 100, 0));
}

TEST_F(DecorationTest, BilinearStretchBlendsNeighbours) {
  SDL_Surface* source = SDL_CreateRGBSurface(SDL_SWSURFACE, 2, 1, 32, screen->format->Rmask, screen->format->Gmask,
                                             screen->format->Bmask, 0xFF000000);
  auto* pixels = static_cast<Uint32*>(source->pixels);
  pixels[0] = SDL_MapRGBA(source->format, 0, 0, 0, 255);
  pixels[1] = SDL_MapRGBA(source->format, 200, 100, 40, 255);
  SDL_Surface* wide = stretchSurface(source, 4, 1);
  ASSERT_NE(wide, nullptr);
  // sx = i / 4: 0, 0.25, 0.5, 0.75 of the way from pixel 0 to pixel 1.
  EXPECT_EQ(pixelAt(wide, 0, 0), rgb(0, 0, 0));
  EXPECT_EQ(pixelAt(wide, 1, 0), rgb(50, 25, 10));
  EXPECT_EQ(pixelAt(wide, 2, 0), rgb(100, 50, 20));
  // The last column stops three quarters of the way, 0.75 * 200 = 150, so the right pixel's full
  // colour is never reached.
  EXPECT_EQ(pixelAt(wide, 3, 0), rgb(150, 75, 30));
  SDL_FreeSurface(wide);
  SDL_FreeSurface(source);
}

TEST_F(DecorationTest, APictureBackgroundWithoutAPictureStillDrawsItsBorder) {
  fillScreen(0);
  CImageBackground background(nullptr, CImageBackground::kCentred);
  background.style = CDecoration::kSolid;
  background.borderColour[2] = 255;
  background.setBounds(0, 0, 50, 50);
  // Without a picture this call paints nothing, so the centre stays black; the border comes from
  // its own call and does not need the picture.
  background.drawBackground(screen);
  background.drawBorder(screen);
  EXPECT_EQ(colourOnScreen(screen, 0, 25), rgb(0, 0, 255));
  EXPECT_EQ(colourOnScreen(screen, 25, 25), rgb(0, 0, 0));
}

}  // namespace
