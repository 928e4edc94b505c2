/*
 * Checks the geometry helpers, the layered sprite and the surface scaling and blitting by reading
 * back real pixels. The geometry tests need no video, while the sprite tests draw on the screen
 * that the fixture clears before each one. Surfaces given to addLayerAt are left to the sprite,
 * but the scaling and blitting tests free both their sources and their results. Many checks sample
 * the last pixel inside an area and the first one outside, so an error of one pixel shows.
 */
#include "visualview/toolkit/sprite.h"

#include "sdl_fixture.h"

#include <vector>

namespace {

// Narrows to SDL's 16-bit fields. Positions may be negative, but sizes are unsigned and must not
// be.
SDL_Rect R(int x, int y, int w, int h) {
  return SDL_Rect{static_cast<Sint16>(x), static_cast<Sint16>(y), static_cast<Uint16>(w), static_cast<Uint16>(h)};
}

TEST(Geometry, PointInRectCountsTheLastColumnAndRow) {
  struct Case {
    int x, y;
    bool inside;
  } cases[] = {{0, 0, true}, {9, 9, true}, {10, 0, false}, {0, 10, false}, {-1, 5, false}, {5, 9, true}};
  // A rectangle 10 wide from 0 covers columns 0 to 9, so 9 is inside and 10 is not; rows work the
  // same way.
  for (const Case& c : cases) {
    EXPECT_EQ(pointInRect(R(0, 0, 10, 10), c.x, c.y), c.inside) << c.x << "," << c.y;
  }
}

TEST(Geometry, RectanglesTouchingAtAnEdgePixelIntersect) {
  struct Case {
    SDL_Rect a, b;
    bool meet;
  } cases[] = {
      {R(0, 0, 10, 10), R(9, 9, 5, 5), true},   {R(0, 0, 10, 10), R(10, 0, 5, 5), false},
      {R(0, 0, 10, 10), R(0, 10, 5, 5), false}, {R(5, 5, 1, 1), R(0, 0, 10, 10), true},
      {R(-5, -5, 6, 6), R(0, 0, 1, 1), true},   {R(-5, -5, 5, 5), R(0, 0, 1, 1), false},
  };
  // Sharing one pixel is enough: 6 wide from -5 ends at column 0 and meets the rectangle there,
  // while 5 wide ends at -1 and does not. Both argument orders must agree.
  for (const Case& c : cases) {
    EXPECT_EQ(rectsIntersect(c.a, c.b), c.meet);
    EXPECT_EQ(rectsIntersect(c.b, c.a), c.meet);
  }
}

TEST(Geometry, DistanceCutsTheFractionAndCountCharCounts) {
  EXPECT_EQ(distance(0, 0, 3, 4), 5);
  EXPECT_EQ(distance(0, 0, 7, 7), 9);  // 9.899 cut
  EXPECT_EQ(distance(2, 2, 2, 2), 0);
  EXPECT_EQ(countChar("", 'a'), 0);
  EXPECT_EQ(countChar("a\\b\\c", '\\'), 2);
}

class SpriteTest : public SdlTest {};

TEST_F(SpriteTest, DrawClipsToLayerZeroButADirtyRectangleShowsEveryLayer) {
  CSprite sprite;
  sprite.addLayerAt(filledSurface(20, 20, 255, 0, 0), 10, 10, 20, 20);
  sprite.addLayerAt(filledSurface(10, 10, 0, 255, 0), 40, 10, 10, 10);
  sprite.draw(screen);
  EXPECT_EQ(colourOnScreen(screen, 15, 15), rgb(255, 0, 0));
  // The second layer starts at x 40, outside layer zero's columns 10 to 29, so a plain draw cuts
  // it away.
  EXPECT_EQ(colourOnScreen(screen, 45, 15), rgb(0, 0, 0));
  SDL_Rect dirty = R(0, 0, 100, 100);
  // Here the clip is the dirty rectangle instead of layer zero, so the second layer appears too.
  // It ends at column 49, which leaves 50 black.
  sprite.drawRect(screen, &dirty);
  EXPECT_EQ(colourOnScreen(screen, 45, 15), rgb(0, 255, 0));
  EXPECT_EQ(colourOnScreen(screen, 50, 15), rgb(0, 0, 0));
}

TEST_F(SpriteTest, ADirtyRectangleDrawsOnlyTheLayerPartsInsideIt) {
  CSprite sprite;
  sprite.addLayerAt(filledSurface(50, 50, 0, 0, 255), 0, 0, 50, 50);
  // Covers columns 10 to 14 and rows 20 to 24. The checks take two opposite corners and then one
  // pixel past the right, bottom and left edges.
  SDL_Rect dirty = R(10, 20, 5, 5);
  sprite.drawRect(screen, &dirty);
  EXPECT_EQ(colourOnScreen(screen, 10, 20), rgb(0, 0, 255));
  EXPECT_EQ(colourOnScreen(screen, 14, 24), rgb(0, 0, 255));
  EXPECT_EQ(colourOnScreen(screen, 15, 24), rgb(0, 0, 0));
  EXPECT_EQ(colourOnScreen(screen, 14, 25), rgb(0, 0, 0));
  EXPECT_EQ(colourOnScreen(screen, 9, 20), rgb(0, 0, 0));
}

TEST_F(SpriteTest, HiddenSpritesAndLayersAreNeitherDrawnNorHit) {
  CSprite sprite;
  sprite.addLayerAt(filledSurface(10, 10, 255, 0, 0), 0, 0, 10, 10);
  sprite.addLayerAt(filledSurface(10, 10, 0, 255, 0), 20, 0, 10, 10);
  SDL_Rect all = R(0, 0, 100, 100);
  sprite.hideLayer(1);
  EXPECT_TRUE(sprite.contains(5, 5));
  EXPECT_FALSE(sprite.contains(25, 5));
  // Exactly the hidden layer's area, so no other layer can make the test true.
  SDL_Rect second = R(20, 0, 10, 10);
  EXPECT_FALSE(sprite.intersects(&second));
  sprite.drawRect(screen, &all);
  EXPECT_EQ(colourOnScreen(screen, 25, 5), rgb(0, 0, 0));
  sprite.hide();
  EXPECT_FALSE(sprite.contains(5, 5));
  EXPECT_FALSE(sprite.intersects(&all));
  // The earlier drawRect left the first layer's red at (5, 5), which would hide whether the hidden
  // sprite is drawn.
  SDL_FillRect(screen, nullptr, 0);
  sprite.drawRect(screen, &all);
  EXPECT_EQ(colourOnScreen(screen, 5, 5), rgb(0, 0, 0));
  sprite.show();
  sprite.hideLayer(7);  // past the end: ignored
  EXPECT_EQ(sprite.layerSurface(7), nullptr);
  EXPECT_EQ(sprite.layerRect(7), nullptr);
}

TEST_F(SpriteTest, RemoveLastLayerOnAnEmptySpriteChangesNothing) {
  CSprite sprite;
  sprite.removeLastLayer(true);
  EXPECT_EQ(sprite.layerCount(), 0u);
  EXPECT_EQ(sprite.getBounds(), nullptr);
  // A null surface adds no layer, so later layer indexes do not count it.
  sprite.addLayerAt(nullptr, 0, 0, 10, 10);
  EXPECT_EQ(sprite.layerCount(), 0u);
}

TEST_F(SpriteTest, AlphaInARectangleSparesMagentaButLayerAlphaDoesNot) {
  CSprite sprite;
  SDL_Surface* picture = filledSurface(4, 1, 10, 20, 30);
  // Pixel 1 becomes magenta between ordinary pixels, so the pass must skip it and still carry on
  // to pixel 3.
  SDL_Rect key = R(1, 0, 1, 1);
  SDL_FillRect(picture, &key, SDL_MapRGBA(picture->format, 255, 0, 255, 255));
  sprite.addLayerAt(picture, 0, 0, 4, 1);
  SDL_Surface* layer = sprite.layerSurface(0);
  SDL_Rect all = R(0, 0, 4, 1);
  sprite.setAlphaInRect(128, layer, &all);
  EXPECT_EQ(pixelAt(layer, 0, 0).a, 128);
  EXPECT_EQ(pixelAt(layer, 1, 0).a, 255);
  EXPECT_EQ(pixelAt(layer, 3, 0).a, 128);
  // Writes the alpha of each pixel in the layer, magenta included, and replaces the 128 set
  // before. The colour stays as it was.
  sprite.setLayerAlpha(64, 0);
  EXPECT_EQ(pixelAt(layer, 1, 0).a, 64);
  EXPECT_EQ(pixelAt(layer, 0, 0).a, 64);
  EXPECT_EQ(opaque(pixelAt(layer, 0, 0)), rgb(10, 20, 30));
}

// A layer whose rectangle is larger than its surface, on a surface whose rows
// are padded: only the surface's own pixels change.
TEST_F(SpriteTest, LayerAlphaStaysInsideTheSurfaceAndFollowsThePitch) {
  const int width = 3;
  const int height = 2;
  // Each row is 3 * 4 = 12 bytes of pixels and 8 of padding, so a pitch of 20. Code that took
  // width * 4 as the row length would start the second row in the padding.
  const int pitch = width * 4 + 8;
  // The fill value marks the padding and 64 bytes past the end, so a stray write shows up in the
  // loops below.
  std::vector<Uint8> memory(pitch * height + 64, 0xAB);
  for (int row = 0; row < height; ++row) {
    std::fill_n(memory.begin() + row * pitch, width * 4, 0x00);
  }
  // SDL uses this memory in place and never frees it, so the vector must outlive the surface. With
  // this alpha mask, alpha is the fourth byte of a pixel on a little-endian machine.
  SDL_Surface* surface = SDL_CreateRGBSurfaceFrom(memory.data(), width, height, 32, pitch, 0x00FF0000, 0x0000FF00,
                                                  0x000000FF, 0xFF000000);
  ASSERT_NE(surface, nullptr);
  CSprite sprite;
  // The rectangle claims 10 x 10 on a surface of 3 x 2, so the loop bounds must come from the
  // surface.
  sprite.addLayer(surface, new SDL_Rect(R(0, 0, 10, 10)), false);
  sprite.setLayerAlpha(200, 0);
  for (int row = 0; row < height; ++row) {
    for (int column = 0; column < width; ++column) {
      EXPECT_EQ(memory[row * pitch + column * 4 + 3], 200) << row << "," << column;
    }
    for (int pad = width * 4; pad < pitch; ++pad) {
      EXPECT_EQ(memory[row * pitch + pad], 0xAB) << "padding of row " << row;
    }
  }
  for (size_t guard = pitch * height; guard < memory.size(); ++guard) {
    EXPECT_EQ(memory[guard], 0xAB) << "past the surface at " << guard;
  }
  sprite.clearLayers();
}

TEST_F(SpriteTest, ScaleSurfaceFitsTheBoxAndNeverEnlarges) {
  struct Case {
    int srcW, srcH, boxW, boxH, w, h;
  } cases[] = {
      {400, 200, 100, 100, 100, 50}, {200, 400, 100, 100, 50, 100}, {300, 300, 100, 80, 100, 80},
      {50, 50, 100, 100, 50, 50},    {1000, 1, 10, 10, 10, 1},      {400, 300, 100, 50, 66, 50},
  };
  // The side that shrinks more sets the scale: 400 x 300 into 100 x 50 gives 400 * 50 / 300 = 66,
  // the fraction cut. 1000 x 1 would shrink to no height and keeps one row. A square picture takes
  // the box's own shape, as 300 x 300 into 100 x 80 shows.
  for (const Case& c : cases) {
    SDL_Surface* source = filledSurface(c.srcW, c.srcH, 1, 2, 3);
    SDL_Surface* scaled = scaleSurface(source, R(0, 0, c.boxW, c.boxH));
    ASSERT_NE(scaled, nullptr);
    EXPECT_EQ(scaled->w, c.w) << c.srcW << "x" << c.srcH << " into " << c.boxW << "x" << c.boxH;
    EXPECT_EQ(scaled->h, c.h) << c.srcW << "x" << c.srcH << " into " << c.boxW << "x" << c.boxH;
    // Even a picture that already fits comes back as a new surface, which is why both are freed.
    EXPECT_NE(scaled, source);
    EXPECT_EQ(opaque(pixelAt(scaled, c.w - 1, c.h - 1)), rgb(1, 2, 3));
    SDL_FreeSurface(scaled);
    SDL_FreeSurface(source);
  }
}

TEST_F(SpriteTest, ScalingEightByOneAveragesBoxes) {
  SDL_Surface* source = filledSurface(8, 1, 0, 0, 0);
  const Uint8 reds[8] = {200, 10, 20, 30, 41, 90, 90, 90};
  for (int i = 0; i < 8; ++i) {
    SDL_Rect p = R(i, 0, 1, 1);
    SDL_FillRect(source, &p, SDL_MapRGBA(source->format, reds[i], 255 - reds[i], 7, 100));
  }
  SDL_Surface* scaled = scaleSurface(source, R(0, 0, 2, 2));
  ASSERT_NE(scaled, nullptr);
  ASSERT_EQ(scaled->w, 2);
  ASSERT_EQ(scaled->h, 1);
  // The first result pixel is source pixel 0 alone, not an average: pixels 0 to 3 would give a red
  // of 65.
  EXPECT_EQ(pixelAt(scaled, 0, 0), rgb(200, 55, 7));
  // (10 + 20 + 30 + 41) / 4 = 25, the fraction cut; alpha dropped.
  EXPECT_EQ(pixelAt(scaled, 1, 0), rgb(25, 229, 7));
  SDL_FreeSurface(scaled);
  SDL_FreeSurface(source);
}

TEST_F(SpriteTest, ASquarePictureIntoATallerBoxRepeatsRowsInsteadOfDividingByZero) {
  SDL_Surface* source = filledSurface(4, 4, 9, 8, 7);
  // Six rows come out of four. In whole numbers 4 / 6 is 0, so a count of source rows per result
  // row cannot be used as a divisor here.
  SDL_Surface* scaled = scaleSurface(source, R(0, 0, 2, 6));
  ASSERT_NE(scaled, nullptr);
  EXPECT_EQ(scaled->w, 2);
  EXPECT_EQ(scaled->h, 6);
  for (int y = 0; y < 6; ++y) {
    EXPECT_EQ(pixelAt(scaled, 1, y), rgb(9, 8, 7)) << y;
  }
  SDL_FreeSurface(scaled);
  SDL_FreeSurface(source);
}

TEST_F(SpriteTest, BlitOfAPictureParttakesOnlyThePartInsideTheClip) {
  SDL_Surface* picture = filledSurface(20, 20, 0, 0, 0);
  SDL_Rect rightHalf = R(10, 0, 10, 20);
  SDL_FillRect(picture, &rightHalf, SDL_MapRGBA(picture->format, 0, 200, 0, 255));
  // SDL converts to the display's format, so a video mode must be set. The result is a new surface
  // with its own SDL_FreeSurface below.
  SDL_Surface* converted = SDL_DisplayFormatAlpha(picture);
  // The right half of the picture, placed at (100, 100) with its origin, cut to the clip.
  SDL_Rect clip = R(112, 100, 100, 5);
  // The picture's origin goes to (100, 100), so its right half lands on columns 110 to 119. The
  // clip cuts that to columns 112 to 119 and rows 100 to 104.
  blitLayerClippedAt(screen, clip, converted, R(100, 100, 20, 20), R(10, 0, 10, 20), 0, 0, 0, 0);
  EXPECT_EQ(colourOnScreen(screen, 111, 102), rgb(0, 0, 0));
  EXPECT_EQ(colourOnScreen(screen, 112, 102), rgb(0, 200, 0));
  EXPECT_EQ(colourOnScreen(screen, 119, 104), rgb(0, 200, 0));
  EXPECT_EQ(colourOnScreen(screen, 119, 105), rgb(0, 0, 0));
  EXPECT_EQ(colourOnScreen(screen, 120, 102), rgb(0, 0, 0));
  SDL_FreeSurface(converted);
  SDL_FreeSurface(picture);
}

}  // namespace
