// Window borders composed of bitmap segments.
#include "skintest.h"

#include "platform/ui/nonclient.h"

#include <gtest/gtest.h>

using namespace Kivels;
using namespace skintest;

namespace {

// A flat colour for each piece lets one pixel tell which piece was painted there; a new piece
// needs a colour not yet in this list.
constexpr Rgb cTopLeft{200, 0, 0}, cTop{0, 200, 0}, cTopRight{0, 0, 200}, cLeft{200, 200, 0},
    cRight{0, 200, 200}, cBottomLeft{100, 100, 100}, cBottom{250, 120, 0}, cBottomRight{240, 240, 240},
    cLeftTop{120, 0, 120};

// The fills cover the same rectangles as the areas in `kResource`, with right and bottom exclusive
// in both. Change the two together, or a segment would cut across colours.
Picture borderPicture() {
  Picture p(60, 60);
  p.fill(0, 0, 20, 20, cTopLeft);
  p.fill(20, 0, 27, 20, cTop);
  p.fill(30, 0, 50, 20, cTopRight);
  p.fill(0, 20, 5, 25, cLeft);
  p.fill(5, 20, 10, 25, cRight);
  p.fill(0, 30, 20, 50, cBottomLeft);
  p.fill(20, 30, 27, 50, cBottom);
  p.fill(30, 30, 50, 50, cBottomRight);
  p.fill(50, 0, 55, 30, cLeftTop);
  return p;
}

// The top piece is 7 wide, which does not divide the space between two 20-pixel corners of a
// 100-pixel window, so tiling has to overshoot. The side pieces are narrower than the corners.
const char* kResource =
    "<resource name='f' location='f.bmp' transparency-color='255,0,255'>"
    "<segment name='tl'><area left='0' top='0' right='20' bottom='20'/></segment>"
    "<segment name='t'><area left='20' top='0' right='27' bottom='20'/></segment>"
    "<segment name='tr'><area left='30' top='0' right='50' bottom='20'/></segment>"
    "<segment name='l'><area left='0' top='20' right='5' bottom='25'/></segment>"
    "<segment name='r'><area left='5' top='20' right='10' bottom='25'/></segment>"
    "<segment name='bl'><area left='0' top='30' right='20' bottom='50'/></segment>"
    "<segment name='b'><area left='20' top='30' right='27' bottom='50'/></segment>"
    "<segment name='br'><area left='30' top='30' right='50' bottom='50'/></segment>"
    "<segment name='lt'><area left='50' top='0' right='55' bottom='30'/></segment>"
    "</resource>";

// `sizeable` is pasted in as raw attribute text, so an empty string leaves the attribute out
// altogether. `extra` follows the eight standard pieces inside the same `segments` element.
std::string border(const std::string& name, const std::string& sizeable, const std::string& extra = "") {
  return "<border name='" + name + "' resource='f' " + sizeable +
         "><segments><top-left segment='tl'/><top segment='t'/><top-right segment='tr'/><left segment='l'/>"
         "<right segment='r'/><bottom-left segment='bl'/><bottom segment='b'/><bottom-right segment='br'/>" +
         extra + "</segments></border>";
}

class BorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    skins_.picture("s/f.bmp", borderPicture());
    // The broken "unsized" border does not keep the skin from loading: its missing attribute shows
    // when `createControl` builds the control from its definition.
    skins_.write("s/skin.xml",
                 description("",
                             border("plain", "sizeable='true'") +
                                 border("pieces", "sizeable='true'", "<left-top segment='lt'/>") +
                                 border("grouped", "sizeable='true'", "<right-top segment='lt'/>") +
                                 border("capital", "sizeable='True'") + border("unsized", ""),
                             kResource));
    skin_ = std::make_unique<CKivel>(skins_.root());
    ASSERT_TRUE(skin_->load("s"));
  }
  std::unique_ptr<CKivelBorder> make(const char* name) {
    return std::unique_ptr<CKivelBorder>(dynamic_cast<CKivelBorder*>(skin_->createControl(name)));
  }
  CKivelBorderImage* image(CKivelBorder& b) { return dynamic_cast<CKivelBorderImage*>(b.getImage()); }
  SkinsFolder skins_;
  std::unique_ptr<CKivel> skin_;
};

// The corners take 20 pixels at both ends of 100 and leave 60 for the top edge. Eight tiles of 7
// fill 56, so a ninth is added and the edge's rectangle is 63 wide, from 20 to 83, reaching 3
// pixels under the right corner.
TEST_F(BorderTest, HundredPixelWindowTilesTheTopEdgeNineTimes) {
  auto b = make("plain");
  ASSERT_NE(b, nullptr);
  b->setSize(SIZE{100, 100});
  EXPECT_EQ(b->getSize().cx, 100);
  const RECT top = image(*b)->getSegmentRect(kTop);
  EXPECT_EQ(top.left, 20);
  EXPECT_EQ(top.right, 83);
  int code = -1;
  // x 82 lies in the top edge's rectangle and in the top-right corner's, which starts at 80. The
  // hit test answers with the edge, although painting shows the corner from 80 on.
  EXPECT_TRUE(b->hitTest(nullptr, POINT{82, 5}, &code));
  EXPECT_EQ(code, int(HTTOP));
  Surface s(100, 100, RGB(1, 1, 1));
  b->paint(s.dc());
  EXPECT_EQ(s.at(20, 5), ref(cTop));
  EXPECT_EQ(s.at(79, 5), ref(cTop));  // the ninth tile, 4 wide: 76 to 79
  EXPECT_EQ(s.at(80, 5), ref(cTopRight));
  EXPECT_EQ(s.at(5, 5), ref(cTopLeft));
  EXPECT_EQ(s.at(95, 95), ref(cBottomRight));
  // The inside is a hole: drawing leaves it.
  EXPECT_EQ(s.at(50, 50), RGB(1, 1, 1));
  // The sides are inset by the 5-pixel edge pieces, 100 - 5 = 95, and the top and bottom by 20,
  // 100 - 20 = 80.
  const RECT inner = b->getInnerRect();
  EXPECT_EQ(inner.left, 5);
  EXPECT_EQ(inner.top, 20);
  EXPECT_EQ(inner.right, 95);
  EXPECT_EQ(inner.bottom, 80);
  const std::pair<POINT, LRESULT> hits[] = {{{5, 5}, HTTOPLEFT},    {{95, 5}, HTTOPRIGHT},
                                            {{2, 50}, HTLEFT},      {{97, 50}, HTRIGHT},
                                            {{50, 90}, HTBOTTOM},   {{5, 95}, HTBOTTOMLEFT},
                                            {{95, 95}, HTBOTTOMRIGHT}};
  for (const auto& [p, want] : hits) {
    code = -1;
    EXPECT_TRUE(b->hitTest(nullptr, p, &code)) << p.x << "," << p.y;
    EXPECT_EQ(code, int(want)) << p.x << "," << p.y;
  }
}

TEST_F(BorderTest, WindowNarrowerThanItsCornersDrawsNoTopEdge) {
  auto b = make("plain");
  ASSERT_NE(b, nullptr);
  // Two 20-pixel corners need 40 pixels and the window has 30, so the space between them would be
  // -10. The edge's width stops at 0.
  b->setSize(SIZE{30, 60});
  const RECT top = image(*b)->getSegmentRect(kTop);
  EXPECT_EQ(top.right - top.left, 0);
  Surface s(30, 60, RGB(1, 1, 1));
  b->paint(s.dc());
  // The top-right corner lies over the top-left one from x 10.
  EXPECT_EQ(s.at(5, 5), ref(cTopLeft));
  EXPECT_EQ(s.at(15, 5), ref(cTopRight));
  for (int x = 0; x < 30; ++x) EXPECT_NE(s.at(x, 5), ref(cTop)) << x;
}

TEST_F(BorderTest, LeftTopPieceMovesTheLeftEdgeDown) {
  auto with = make("pieces");
  auto without = make("plain");
  ASSERT_NE(with, nullptr);
  ASSERT_NE(without, nullptr);
  with->setSize(SIZE{100, 100});
  without->setSize(SIZE{100, 100});
  // The left-top piece is 30 high and begins at the window's top, so the left edge starts at 30
  // and not right below the 20-pixel corner.
  EXPECT_EQ(image(*with)->getSegmentRect(kLeft).top, 30);
  EXPECT_EQ(image(*without)->getSegmentRect(kLeft).top, 20);
  // Where the piece lies over the corner the lower index, the corner, wins.
  int code = -1;
  EXPECT_TRUE(with->hitTest(nullptr, POINT{2, 10}, &code));
  EXPECT_EQ(code, int(HTTOPLEFT));
  EXPECT_TRUE(with->hitTest(nullptr, POINT{2, 25}, &code));
  EXPECT_EQ(code, int(HTLEFT));
  EXPECT_TRUE(without->hitTest(nullptr, POINT{2, 25}, &code));
  EXPECT_EQ(code, int(HTLEFT));
}

TEST_F(BorderTest, ShortPiecesAreOneGroupEndedByTheFirstMissing) {
  auto b = make("grouped");
  ASSERT_NE(b, nullptr);
  // "grouped" names a right-top piece, yet its name comes back empty: the missing left-top before
  // it ends the reading of the group.
  EXPECT_EQ(b->getSegmentName(kRightTop), "");
  EXPECT_EQ(b->getSegmentName(kLeftTop), "");
  auto p = make("pieces");
  EXPECT_EQ(p->getSegmentName(kLeftTop), "lt");
}

TEST_F(BorderTest, ResizingToTheSameSizeRebuildsNothing) {
  auto b = make("plain");
  ASSERT_NE(b, nullptr);
  b->setSize(SIZE{100, 80});
  const int composed = image(*b)->composeCount();
  // An unchanged count and the same mask handle together show that the second call kept the
  // composed picture. One pixel more in width composes it once again.
  HBITMAP mask = image(*b)->getMask();
  b->setSize(SIZE{100, 80});
  EXPECT_EQ(image(*b)->composeCount(), composed);
  EXPECT_EQ(image(*b)->getMask(), mask);
  b->setSize(SIZE{101, 80});
  EXPECT_EQ(image(*b)->composeCount(), composed + 1);
}

TEST_F(BorderTest, InsideAnswersFalseWithNowhere) {
  auto b = make("plain");
  ASSERT_NE(b, nullptr);
  b->setSize(SIZE{100, 100});
  int code = -1;
  EXPECT_FALSE(b->hitTest(nullptr, POINT{50, 50}, &code));
  EXPECT_EQ(code, int(HTNOWHERE));
  EXPECT_FALSE(b->hitTest(nullptr, POINT{150, 50}, &code));
  // With no place for a code, the same point in the hole answers true; a caller that must tell
  // border from hole has to pass a pointer.
  EXPECT_TRUE(b->hitTest(nullptr, POINT{50, 50}, nullptr));
}

TEST_F(BorderTest, CapitalTrueIsNotSizeableAndMissingSizeableDoesNotLoad) {
  auto b = make("capital");
  ASSERT_NE(b, nullptr);
  EXPECT_FALSE(b->isSizeable());
  EXPECT_THROW(b->setSize(SIZE{50, 50}), CKivelNotImplementedException);
  EXPECT_THROW(b->getInnerRect(), CKivelNotImplementedException);
  b->setRect(RECT{0, 0, 50, 50});
  int code = -1;
  EXPECT_TRUE(b->hitTest(nullptr, POINT{25, 25}, &code));
  EXPECT_EQ(code, int(HTBORDER));
  EXPECT_EQ(skin_->createControl("unsized"), nullptr);
  EXPECT_THROW(makeElement(skin_.get(), skin_->getControlDefinition("unsized")), CKivelParseException);
}

// Mend: the outline is exactly the border's shape, columns 0 to cx - 1.
TEST_F(BorderTest, OutlineOfAFullRectangleBorderIsTheWindow) {
  auto b = make("plain");
  ASSERT_NE(b, nullptr);
  b->setSize(SIZE{120, 90});
  HRGN outline = b->getOutlineRegion();
  ASSERT_NE(outline, nullptr);
  RECT box;
  // A region's box excludes its right and bottom, so 120 and 90 mean that the last pixel is 119,
  // 89. The caller owns the region and deletes it.
  GetRgnBox(outline, &box);
  EXPECT_EQ(box.left, 0);
  EXPECT_EQ(box.top, 0);
  EXPECT_EQ(box.right, 120);
  EXPECT_EQ(box.bottom, 90);
  EXPECT_TRUE(PtInRegion(outline, 60, 45));  // the client hole is part of the window
  EXPECT_TRUE(PtInRegion(outline, 119, 89));
  DeleteObject(outline);
}

}  // namespace
