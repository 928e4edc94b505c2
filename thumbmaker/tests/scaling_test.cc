// The fit rules, the reductions and the JPEG writers.
#include "thumbmaker/strategy.h"

#include "pictures.h"
#include "thumbtest.h"

#include <SDL/SDL.h>
#include <gtest/gtest.h>

namespace {

// A strategy that only writes.
class Writer : public ThumbnailStrategy {
 public:
  // Only writeJpeg needs an object; the fit and scaling functions are static and are called
  // without one.
  explicit Writer(const std::string& destination)
      : ThumbnailStrategy("", destination, 200, 200) {}
  bool createThumbnail() override { return false; }
};

}  // namespace

TEST(ThumbnailFit, BoxRule) {
  const struct {
    PictureSize picture;
    int maxWidth, maxHeight;
    // Empty when the picture already lies within the box and needs no reduction, as 150 x 150 does
    // in 200 x 200.
    std::optional<PictureSize> fit;
  } cases[] = {
      {{600, 400}, 200, 200, PictureSize{200, 133}},
      {{400, 600}, 200, 200, PictureSize{133, 200}},
      {{150, 150}, 200, 200, std::nullopt},
      {{850, 1000}, 200, 200, PictureSize{170, 200}},
      {{600, 600}, 200, 200, PictureSize{200, 200}},
      // A box that is not square never makes the picture larger.
      {{300, 100}, 400, 50, PictureSize{300, 100}},
      {{100, 300}, 50, 400, PictureSize{100, 300}},
  };
  for (const auto& c : cases) {
    // The longer side is brought to its limit and the other follows, rounded down: 400 * 200 / 600
    // = 133.3 gives 133. The shorter side is not held to its own limit, so 300 x 100 in a 400 x 50
    // box keeps its height of 100.
    const auto fit = ThumbnailStrategy::boxFit(c.picture, c.maxWidth, c.maxHeight);
    // Fatal, so that *c.fit below is only read when it holds a value.
    ASSERT_EQ(fit.has_value(), c.fit.has_value()) << c.picture.width << "x" << c.picture.height;
    if (fit) {
      EXPECT_EQ(*fit, *c.fit) << c.picture.width << "x" << c.picture.height;
    }
  }
}

TEST(ThumbnailFit, AspectAndSurfaceRules) {
  // 850 * 200 / 1100 = 154.5 is cut to 154, not rounded up. The expected sizes stand in
  // parentheses because the macro would otherwise split them at the comma.
  EXPECT_EQ(ThumbnailStrategy::aspectFit({850, 1100}, 200, 200), (PictureSize{154, 200}));
  EXPECT_EQ(ThumbnailStrategy::aspectFit({1100, 850}, 200, 200), (PictureSize{200, 154}));
  // A side equal to its limit counts as fitting, so there is nothing to reduce.
  EXPECT_FALSE(ThumbnailStrategy::aspectFit({200, 100}, 200, 200));
  const struct {
    PictureSize picture, fit;
  } cases[] = {
      {{600, 400}, {200, 133}}, {{400, 600}, {133, 200}}, {{150, 150}, {150, 150}},
      {{300, 300}, {200, 200}}, {{3000, 2}, {200, 1}},    {{2, 3000}, {1, 200}},
  };
  // Unlike the other two rules, surfaceFit returns a size in every case, and no side drops to
  // nothing: 2 * 200 / 3000 is 0.13, which becomes 1.
  for (const auto& c : cases)
    EXPECT_EQ(ThumbnailStrategy::surfaceFit(c.picture, 200, 200), c.fit)
        << c.picture.width << "x" << c.picture.height;
}

TEST(ThumbnailScaling, BoxFilterAveragesBlocks) {
  // 4 x 2 to 2 x 1: each target pixel is the mean of a 2 x 2 block.
  BitmapBits source = ThumbnailStrategy::allocateBitmapBuffer(4, 2);
  // Every sample tells its place, 10 per column, 100 per row and 1 per channel, so a wrong pixel
  // or channel shifts the mean. The largest, 132, fits in a byte.
  const size_t row = bitmapRowLength(4);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x)
      for (int c = 0; c < 3; ++c) source[y * row + x * 3 + c] = uint8_t(10 * x + 100 * y + c);
  BitmapBits target = ThumbnailStrategy::allocateBitmapBuffer(2, 1);
  ThumbnailStrategy::scaleBitmap(target.data(), 2, 1, source.data(), 4, 2);
  // The means are exact, 220 / 4 = 55, 228 / 4 = 57 and 300 / 4 = 75, so the test does not depend
  // on rounding.
  EXPECT_EQ(target[0], (0 + 10 + 100 + 110) / 4);
  EXPECT_EQ(target[2], (2 + 12 + 102 + 112) / 4);
  EXPECT_EQ(target[3], (20 + 30 + 120 + 130) / 4);
  // Asked to enlarge, it repeats pixels instead of dividing by nothing.
  BitmapBits larger = ThumbnailStrategy::allocateBitmapBuffer(8, 4);
  ThumbnailStrategy::scaleBitmap(larger.data(), 8, 4, source.data(), 4, 2);
  EXPECT_EQ(larger[0], source[0]);
}

TEST(ThumbnailScaling, FitSurfaceSamplesFromColumnZeroAndSkipsTheLast) {
  SDL_Surface* picture =
      SDL_CreateRGBSurface(SDL_SWSURFACE, 400, 2, 32, 0xFF, 0xFF00, 0xFF0000, 0xFF000000);
  ASSERT_NE(picture, nullptr);
  auto* pixels = static_cast<uint8_t*>(picture->pixels);
  for (int y = 0; y < 2; ++y) {
    pixels[y * picture->pitch + 0] = 255;          // column 0, red
    // Four bytes per pixel, with green as the second. Alpha is left at zero throughout, which
    // gives the opacity check at the end its meaning.
    pixels[y * picture->pitch + 399 * 4 + 1] = 255;  // column 399, green
  }
  bool allocated = false;
  SDL_Surface* fitted = ThumbnailStrategy::fitSurface(picture, 200, 200, allocated);
  ASSERT_NE(fitted, nullptr);
  EXPECT_TRUE(allocated);
  EXPECT_EQ(fitted->w, 200);
  EXPECT_EQ(fitted->h, 1);
  const auto* out = static_cast<const uint8_t*>(fitted->pixels);
  EXPECT_EQ(out[0], 255);  // column 0 alone
  EXPECT_EQ(out[4], 0);    // columns 1 and 2
  // Target column x takes source columns 2x - 1 and 2x, so the last one, 199, takes 397 and 398.
  EXPECT_EQ(out[199 * 4 + 1], 0);  // column 399 is never sampled
  EXPECT_EQ(out[3], 255);
  // The flag from fitSurface must be handed back with the surface. The picture remains the test's
  // own and is freed separately.
  ThumbnailStrategy::freeFittedSurface(fitted, allocated);
  SDL_FreeSurface(picture);
}

TEST(ThumbnailJpeg, QualityNinetyYCbCrChromaHalved) {
  thumbtest::PrivateHome home;
  Writer writer(home / "out.jpg");
  // Bottom-up rows: the first stored row is the bottom of the picture.
  const int width = 64, height = 32;
  BitmapBits bits = ThumbnailStrategy::allocateBitmapBuffer(width, height);
  const size_t row = bitmapRowLength(width);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // Pixels are stored blue, green, red. Each half is 16 rows, the height of one JPEG block
      // group at this chroma sampling, so the colours do not mix at the border.
      uint8_t* p = &bits[y * row + x * 3];
      if (y < height / 2)
        p[0] = 255;  // blue at the bottom
      else
        p[2] = 255;  // red at the top
    }
  writer.writeJpeg(bits.data(), width, height);
  const thumbtest::JpegFacts facts = thumbtest::readJpeg(home / "out.jpg");
  ASSERT_TRUE(facts.read);
  EXPECT_EQ(facts.width, width);
  EXPECT_EQ(facts.height, height);
  EXPECT_EQ(facts.components, 3);
  EXPECT_EQ(facts.space, JCS_YCbCr);
  EXPECT_EQ(facts.sampling[0][0], 2);
  EXPECT_EQ(facts.sampling[0][1], 2);
  EXPECT_EQ(facts.sampling[1][0], 1);
  EXPECT_EQ(facts.sampling[2][1], 1);
  // The standard luminance table's first entry, 16, at quality 90.
  EXPECT_EQ(facts.firstLumaQuant, 3);
  // JPEG is lossy, hence limits instead of exact values. Red on top and blue below show that the
  // rows were turned over and the channels swapped.
  EXPECT_GT(facts.top[0], 200);
  EXPECT_LT(facts.top[2], 60);
  EXPECT_GT(facts.bottom[2], 200);
  EXPECT_LT(facts.bottom[0], 60);
}

TEST(ThumbnailJpeg, AFailedWriteLeavesNoFileAndRaises) {
  thumbtest::PrivateHome home;
  // The folder is never created, so the file cannot be opened.
  Writer writer(home / "missing-folder/out.jpg");
  BitmapBits bits = ThumbnailStrategy::allocateBitmapBuffer(8, 8);
  try {
    writer.writeJpeg(bits.data(), 8, 8);
    ADD_FAILURE() << "no error";
  } catch (const ThumbnailError& e) {
    // The line number itself is left out of the comparison, so that edits to strategy.cc do not
    // break the test.
    EXPECT_NE(std::string(e.what()).find("strategy.cc, line "), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(": ijlWrite failed"), std::string::npos) << e.what();
  }
}
