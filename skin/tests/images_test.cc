// Bitmaps, masks and regions of skin images, on image surfaces.
#include "skintest.h"

#include <gtest/gtest.h>

using namespace Kivels;
using namespace skintest;

namespace {

// One resource "r" over "p.bmp" with the segment "all" covering it.
class ImageTest : public ::testing::Test {
 protected:
  // Returns a pointer owned by skin_, or null when the skin does not load. A second call replaces
  // the skin and with it the earlier resource.
  CKivelResource* load(const Picture& p, const std::string& key = "255,0,255") {
    skins_.picture("s/p.bmp", p);
    skins_.write("s/skin.xml",
                 description("", "",
                             "<resource name='r' location='p.bmp' transparency-color='" + key +
                                 "'><segment name='all'><area left='0' top='0' right='" +
                                 std::to_string(p.width) + "' bottom='" + std::to_string(p.height) +
                                 "'/></segment></resource>"));
    skin_ = std::make_unique<CKivel>(skins_.root());
    if (!skin_->load("s")) return nullptr;
    return skin_->getResource("r");
  }
  // Cuts the whole picture out as a masked image and runs extractBitmap, so tests get one ready to
  // draw. It is built on the resource's bitmap, so skin_ has to stay alive as long as the image is
  // used.
  std::unique_ptr<CKivelMaskedImage> image(const Picture& p) {
    CKivelResource* r = load(p);
    if (!r) return nullptr;
    auto m = std::make_unique<CKivelMaskedImage>(skin_.get(), r->getBitmap(), r->getTransparencyColor(),
                                                 r->getSegment("all"));
    m->extractBitmap();
    return m;
  }
  SkinsFolder skins_;
  std::unique_ptr<CKivel> skin_;
};

TEST_F(ImageTest, PaddedBottomUpRowsLoadToTheExactPixels) {
  // Width 5: rows of 15 bytes padded to 16; every pixel distinct.
  Picture p(5, 3);
  // Position is coded into the colour, so flipped rows, swapped channels or a wrong row stride
  // would show. Pixel (4, 2), for example, is (14, 102, 4 * 7 + 2 * 50 = 128).
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) p.at(x, y) = Rgb{uint8_t(10 + x), uint8_t(100 + y), uint8_t(x * 7 + y * 50)};
  CKivelResource* r = load(p);
  ASSERT_NE(r, nullptr);
  Surface s(5, 3);
  HDC mem = CreateCompatibleDC(s.dc());
  HGDIOBJ old = SelectObject(mem, r->getBitmap());
  BitBlt(s.dc(), 0, 0, 5, 3, mem, 0, 0, SRCCOPY);
  // Put the old bitmap back before deleting the DC; the loaded one belongs to the resource and
  // must not stay selected.
  SelectObject(mem, old);
  DeleteDC(mem);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) EXPECT_EQ(s.at(x, y), ref(p.at(x, y))) << x << "," << y;
}

// A new Picture is filled with magenta, the key colour. The first three pixels differ from it by
// one in a single channel, so any tolerance in the comparison would turn them into holes.
TEST_F(ImageTest, KeyColourIsAHoleAndOneOffInAnyByteIsDrawn) {
  Picture p(4, 2);
  p.at(0, 0) = Rgb{254, 0, 255};
  p.at(1, 0) = Rgb{255, 1, 255};
  p.at(2, 0) = Rgb{255, 0, 254};
  p.at(3, 0) = Rgb{0, 0, 0};
  // Row 1 stays magenta: holes.
  auto m = image(p);
  ASSERT_NE(m, nullptr);
  Surface s(6, 4, RGB(9, 9, 9));
  // Drawing at (1, 1) shifts the picture by one, so its row 0 lands on surface row 1 and its row
  // of holes on row 2, where the background must survive.
  m->draw(s.dc(), RECT{1, 1, 5, 3});
  EXPECT_EQ(s.at(1, 1), RGB(254, 0, 255));
  EXPECT_EQ(s.at(2, 1), RGB(255, 1, 255));
  EXPECT_EQ(s.at(3, 1), RGB(255, 0, 254));
  EXPECT_EQ(s.at(4, 1), RGB(0, 0, 0));
  for (int x = 1; x < 5; ++x) EXPECT_EQ(s.at(x, 2), RGB(9, 9, 9)) << x;
  EXPECT_EQ(s.at(0, 1), RGB(9, 9, 9));
}

TEST_F(ImageTest, LargerRectangleDrawsTheImageOnceUnstretched) {
  Picture p(2, 2, Rgb{200, 100, 50});
  auto m = image(p);
  ASSERT_NE(m, nullptr);
  Surface s(10, 10, RGB(1, 1, 1));
  // The target is 7 by 6 but the picture only 2 by 2. It must appear once in the top left corner,
  // columns 3-4 and rows 4-5, with no stretching or tiling.
  m->draw(s.dc(), RECT{3, 4, 10, 10});
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 10; ++x) {
      const bool inside = x >= 3 && x < 5 && y >= 4 && y < 6;
      EXPECT_EQ(s.at(x, y), inside ? RGB(200, 100, 50) : RGB(1, 1, 1)) << x << "," << y;
    }
}

TEST_F(ImageTest, MakeMaskWithBorderHasTheHoleBorder) {
  auto m = image(Picture(10, 6, Rgb{1, 2, 3}));
  ASSERT_NE(m, nullptr);
  // The border is added on all four sides: 10 + 2 * 4 = 18 wide and 6 + 2 * 4 = 14 high. The
  // caller owns the returned bitmap and deletes it below.
  HBITMAP mask = m->makeMask(4);
  ASSERT_NE(mask, nullptr);
  BITMAP bm;
  GetObjectW(mask, sizeof bm, &bm);
  EXPECT_EQ(bm.bmWidth, 18);
  EXPECT_EQ(bm.bmHeight, 14);
  EXPECT_EQ(bm.bmBitsPixel, 1);
  Surface s(18, 14);
  HDC mem = CreateCompatibleDC(s.dc());
  HGDIOBJ old = SelectObject(mem, mask);
  BitBlt(s.dc(), 0, 0, 18, 14, mem, 0, 0, SRCCOPY);
  SelectObject(mem, old);
  DeleteDC(mem);
  DeleteObject(mask);
  for (int y = 0; y < 14; ++y)
    for (int x = 0; x < 18; ++x) {
      // In the mask white stands for drawn pixels and black for holes, and the image sits 4 pixels
      // in from each edge.
      const bool drawn = x >= 4 && x < 14 && y >= 4 && y < 10;
      EXPECT_EQ(s.at(x, y), drawn ? RGB(255, 255, 255) : RGB(0, 0, 0)) << x << "," << y;
    }
}

TEST_F(ImageTest, OpaqueImageRunRegionIsOneRectanglePerRow) {
  auto m = image(Picture(10, 6, Rgb{1, 2, 3}));
  ASSERT_NE(m, nullptr);
  std::vector<RECT> runs;
  RECT bounds{};
  // Each run is a rectangle one row high with exclusive right and bottom edges. A full row of ten
  // pixels gives one run, from 0 to 10, and equal rows are not merged.
  ASSERT_TRUE(m->collectRuns(runs, bounds));
  ASSERT_EQ(runs.size(), 6u);
  for (int y = 0; y < 6; ++y) {
    EXPECT_EQ(runs[y].left, 0);
    EXPECT_EQ(runs[y].top, y);
    EXPECT_EQ(runs[y].right, 10);
    EXPECT_EQ(runs[y].bottom, y + 1);
  }
  EXPECT_EQ(bounds.right, 10);
  EXPECT_EQ(bounds.bottom, 6);
  HRGN run = m->makeRunRegion();
  ASSERT_NE(run, nullptr);
  RECT box;
  GetRgnBox(run, &box);
  EXPECT_EQ(box.left, 0);
  EXPECT_EQ(box.right, 10);
  EXPECT_EQ(box.bottom, 6);
  DeleteObject(run);
}

// Mend: the outline region is exactly the traced shape, columns 0 to 9.
TEST_F(ImageTest, OpaqueImageOutlineCoversColumnsZeroToNine) {
  auto m = image(Picture(10, 6, Rgb{1, 2, 3}));
  ASSERT_NE(m, nullptr);
  HRGN outline = m->makeOutlineRegion();
  ASSERT_NE(outline, nullptr);
  RECT box;
  GetRgnBox(outline, &box);
  EXPECT_EQ(box.left, 0);
  EXPECT_EQ(box.top, 0);
  // The region's right edge is exclusive: 10 means that column 9 is the last one inside.
  EXPECT_EQ(box.right, 10);
  EXPECT_EQ(box.bottom, 6);
  EXPECT_FALSE(PtInRegion(outline, -1, 0));
  EXPECT_TRUE(PtInRegion(outline, 9, 5));
  DeleteObject(outline);
}

TEST_F(ImageTest, LonePixelOutlineIsExactlyThatPixel) {
  Picture p(3, 3);
  p.at(1, 1) = Rgb{0, 0, 0};
  auto m = image(p);
  ASSERT_NE(m, nullptr);
  HRGN outline = m->makeOutlineRegion();
  ASSERT_NE(outline, nullptr);
  // The printed window starts at -1, so the mark in the third column and third row is pixel (1,
  // 1). The margin around it would reveal an outline that is one pixel too wide.
  EXPECT_EQ(regionPicture(outline, -1, -1, 4, 4), ".....\n.....\n..#..\n.....\n.....\n");
  DeleteObject(outline);
}

// The two regions answer different questions. The outline follows the outer edge and fills what it
// encloses; the run region holds only drawn pixels. A skin shape with holes in it needs the run
// region to keep them.
TEST_F(ImageTest, RingOutlineIncludesItsMiddleAndRunRegionDoesNot) {
  Picture p(5, 5, Rgb{0, 0, 200});
  p.fill(1, 1, 4, 4, kMagenta);
  auto m = image(p);
  ASSERT_NE(m, nullptr);
  HRGN outline = m->makeOutlineRegion();
  HRGN run = m->makeRunRegion();
  ASSERT_NE(outline, nullptr);
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(regionPicture(outline, 0, 0, 5, 5), "#####\n#####\n#####\n#####\n#####\n");
  EXPECT_EQ(regionPicture(run, 0, 0, 5, 5), "#####\n#...#\n#...#\n#...#\n#####\n");
  DeleteObject(outline);
  DeleteObject(run);
}

TEST_F(ImageTest, AllKeyImageDrawsNothingHasEmptyRunsAndNoOutline) {
  auto m = image(Picture(4, 3));
  ASSERT_NE(m, nullptr);
  Surface s(4, 3, RGB(7, 7, 7));
  m->draw(s.dc(), RECT{0, 0, 4, 3});
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(s.at(x, y), RGB(7, 7, 7));
  // With nothing to draw the two calls differ: the run region is a valid but empty handle that
  // still has to be deleted, while the outline is null. Callers must check the outline before
  // using it.
  HRGN run = m->makeRunRegion();
  ASSERT_NE(run, nullptr);
  RECT box;
  EXPECT_EQ(GetRgnBox(run, &box), NULLREGION);
  DeleteObject(run);
  EXPECT_EQ(m->makeOutlineRegion(), nullptr);
}

// The masked image refuses resize and getInnerRect, and the plain base image also refuses
// makeRunRegion and paintMask, which the masked one supports. The null DC is fine here because the
// call throws.
TEST_F(ImageTest, PlainImageOperationsAreNotImplemented) {
  auto m = image(Picture(2, 2, Rgb{1, 1, 1}));
  ASSERT_NE(m, nullptr);
  EXPECT_THROW(m->resize(SIZE{3, 3}), CKivelNotImplementedException);
  EXPECT_THROW(m->getInnerRect(), CKivelNotImplementedException);
  CKivelImage plain(skin_.get(), skin_->getResource("r")->getBitmap(), RECT{0, 0, 2, 2});
  EXPECT_THROW(plain.makeRunRegion(), CKivelNotImplementedException);
  EXPECT_THROW(plain.paintMask(nullptr), CKivelNotImplementedException);
}

TEST_F(ImageTest, DiagnosticsPaintBitmapMaskAndGreenRegion) {
  Picture p(3, 2, Rgb{50, 60, 70});
  p.at(2, 1) = kMagenta;
  auto m = image(p);
  ASSERT_NE(m, nullptr);
  Surface s(3, 2, RGB(1, 1, 1));
  // The bitmap is painted whole, so the key colour shows as magenta instead of being skipped as
  // draw does. The mask then goes over it on the same surface, with white for drawn and black for
  // the hole.
  m->paintBitmap(s.dc());
  EXPECT_EQ(s.at(0, 0), RGB(50, 60, 70));
  EXPECT_EQ(s.at(2, 1), RGB(255, 0, 255));
  m->paintMask(s.dc());
  EXPECT_EQ(s.at(0, 0), RGB(255, 255, 255));
  EXPECT_EQ(s.at(2, 1), RGB(0, 0, 0));
  Surface g(3, 2, RGB(1, 1, 1));
  m->paintRegion(g.dc());
  EXPECT_EQ(g.at(0, 0), RGB(0, 128, 0));
}

}  // namespace
