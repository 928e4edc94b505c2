// The skin's toolbar descriptions read into CSkinToolbar: texts, sizes,
// flags, the transparency colour and the strip bitmaps of a skin written
// by the test; the shipped skin's "main" toolbar.
#include "viewer/shell/program/skintoolbar.h"

#include "skin/kivel.h"
#include "skin/tests/skintest.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace skintest;

// Makes the NUL separators visible: each NUL becomes '|', so "Home" followed by two NULs reads
// "Home||". The loop runs over the whole std::string, so it goes on past the first NUL, where a C
// string would end. A '|' in a label itself looks the same in the result.
std::string strings(const std::string& nulSeparated) {
  std::string shown;
  for (char c : nulSeparated) shown += c ? std::string(1, c) : std::string("|");
  return shown;
}

// Each call of skin() writes the same skin folder again and replaces skin_. The reference it
// returned before is dead from then on, so the tests that loop over cases fetch a new one in every
// pass.
class SkinToolbarTest : public ::testing::Test {
 protected:
  // A skin whose window "viewer" holds `toolbars` and whose view "bar"
  // holds `viewToolbars`.
  Kivels::CKivel& skin(const std::string& toolbars, const std::string& viewToolbars = {}) {
    // The strip is 48 wide, so cells of 16 give 48 / 16 = 3 images, the count the bitmap test
    // expects. Only the first cell is painted red here.
    Picture strip(48, 16);
    strip.fill(0, 0, 16, 16, Rgb{255, 0, 0});
    folder_.picture("s/images/strip.bmp", strip);
    // Toolbars passed first become direct children of the window, the others sit inside its view
    // "bar". That lets a test tell a lookup in the window from one in the view.
    folder_.write("s/skin.xml", description("<component name='viewer'><window name='viewer' type='child'>" +
                                                toolbars + "<view name='bar'>" + viewToolbars +
                                                "</view></window></component>",
                                            "", ""));
    skin_ = std::make_unique<Kivels::CKivel>(folder_.root());
    EXPECT_TRUE(skin_->load("s"));
    return *skin_;
  }
  // Declared before skin_, so it is destroyed after it: the folder object outlives the skin that
  // was loaded from it.
  SkinsFolder folder_;
  std::unique_ptr<Kivels::CKivel> skin_;
};

// The name goes between double quotes, so it may hold an apostrophe. The attributes are pasted in
// as they are and use single quotes.
std::string toolbar(const std::string& name, const std::string& attributes, const std::string& bitmap = {}) {
  return "<toolbar name=\"" + name + "\" " + attributes + ">" + bitmap + "</toolbar>";
}

// A complete bitmap description. Both pictures come from the same strip, so a row using it expects
// a normal and a hot image list.
constexpr char kBitmap[] =
    "<bitmap button-width='16' button-height='16' transparency-color='255,0,255' normal-bitmap='images/strip.bmp' "
    "hot-bitmap='images/strip.bmp'/>";

TEST_F(SkinToolbarTest, TheDescriptionsAttributesAsTheOwnerReadsThem) {
  struct Case {
    std::string attributes;
    std::string strings;  // '|' for each NUL
    int cellWidth, cellHeight;
    bool showText, textRight;
  };
  const std::string sizes = "button-width='30' button-height='28' ";
  // Each label ends in a NUL and one more NUL closes the list: 'Back,Forward,,Home' loses its
  // empty item and gives "Back|Forward|Home||". A text of commas alone stays whole as one label.
  // 'yes' and 'true' switch the text on in either case, '1' does not. A size of 0, below 0 or
  // without a number falls back to 24, while ' 40px' reads as 40.
  const Case cases[] = {
      {sizes + "text='Back,Forward,,Home' showText='yes' textAlign='right'", "Back|Forward|Home||", 30, 28, true,
       true},
      {sizes + "text=',,,' showText='TRUE' textAlign='RIGHT'", ",,,||", 30, 28, true, true},
      {sizes + "text='A|B' showText='1' textAlign='bottom'", "A|B||", 30, 28, false, false},
      {sizes + "text=' Search ' showText=' no ' textAlign=''", "Search||", 30, 28, false, false},
      {"button-width='0' button-height='-5' text='x' showText='yes' textAlign='right'", "x||", 24, 24, true, true},
      {"button-width='wide' button-height=' 40px' text='x' showText='true' textAlign='left'", "x||", 24, 40, true,
       false},
  };
  for (const Case& c : cases) {
    Kivels::CKivel& s = skin(toolbar("main", c.attributes));
    std::unique_ptr<CSkinToolbar> bar(CSkinToolbar::loadFromWindow(&s, "viewer", "viewer", "main"));
    ASSERT_TRUE(bar) << c.attributes;
    EXPECT_EQ(strings(bar->getButtonStrings()), c.strings) << c.attributes;
    EXPECT_EQ(bar->getCellWidth(), c.cellWidth) << c.attributes;
    EXPECT_EQ(bar->getCellHeight(), c.cellHeight) << c.attributes;
    EXPECT_EQ(bar->isShowText(), c.showText) << c.attributes;
    EXPECT_EQ(bar->isTextRight(), c.textRight) << c.attributes;
    // No bitmap child: the defaults, no image lists.
    EXPECT_EQ(bar->getButtonWidth(), 24);
    EXPECT_FALSE(bar->hasNormalBitmap());
    EXPECT_EQ(bar->getNormalImageList(), nullptr);
  }
}

TEST_F(SkinToolbarTest, MissingPartsGiveNoDescription) {
  // Leaves out textAlign on purpose. The first case uses it as it stands and must fail for that
  // alone; the others add the attribute so that something else is what is missing.
  const std::string good = "button-width='30' button-height='28' text='x' showText='yes' ";
  struct Case {
    std::string toolbars;
    std::string name;
  };
  const Case cases[] = {
      {toolbar("main", good), "main"},                                   // no textAlign
      {toolbar("main", good + "textAlign='right'"), "other"},             // no such toolbar
      {toolbar("main", good + "textAlign='right'", "<bitmap button-width='16'/>"), "main"},  // bitmap incomplete
  };
  for (const Case& c : cases) {
    Kivels::CKivel& s = skin(c.toolbars);
    EXPECT_EQ(CSkinToolbar::loadFromWindow(&s, "viewer", "viewer", c.name), nullptr) << c.toolbars;
  }
  // This toolbar is complete, so each null below comes from the one wrong name in the call: the
  // window, the component or the view.
  Kivels::CKivel& s = skin(toolbar("main", good + "textAlign='right'"));
  EXPECT_EQ(CSkinToolbar::loadFromWindow(&s, "viewer", "nowindow", "main"), nullptr);
  EXPECT_EQ(CSkinToolbar::loadFromWindow(&s, "nocomponent", "viewer", "main"), nullptr);
  EXPECT_EQ(CSkinToolbar::load(&s, "viewer", "viewer", "noview", "main"), nullptr);
  EXPECT_EQ(CSkinToolbar::create(nullptr, nullptr), nullptr);
}

TEST_F(SkinToolbarTest, NamesWithAnApostropheAreFoundInViewsToo) {
  const std::string attributes = "button-width='30' button-height='28' text='x' showText='yes' textAlign='right'";
  // The window's own toolbars are empty here, so the name can be found through the view only. The
  // last check relies on that.
  Kivels::CKivel& s = skin("", toolbar("Joe's", attributes));
  std::unique_ptr<CSkinToolbar> bar(CSkinToolbar::load(&s, "viewer", "viewer", "bar", "Joe's"));
  ASSERT_TRUE(bar);
  EXPECT_EQ(bar->getCellWidth(), 30);
  // In the view, not in the window's own element.
  EXPECT_EQ(CSkinToolbar::loadFromWindow(&s, "viewer", "viewer", "Joe's"), nullptr);
}

TEST_F(SkinToolbarTest, StripBitmapsAndTheTransparencyColour) {
  // textAlign='x' is no known side, but the attribute has to be present or no description would be
  // loaded at all, as the test of missing parts shows.
  const std::string attributes = "button-width='30' button-height='28' text='a,b,c' showText='no' textAlign='x'";
  struct Case {
    std::string bitmap;
    bool normal, hot, transparency;
    COLORREF colour;
  };
  // A picture file that is not there costs only its own image list; the description still loads.
  // In the second row 'abc' counts as a transparency colour and reads as black, and the blanks
  // around the hot path are dropped. The third row has no colour attribute, so its 0 is not
  // compared.
  const Case cases[] = {
      {kBitmap, true, true, true, RGB(255, 0, 255)},
      {"<bitmap button-width='16' button-height='16' transparency-color='abc' normal-bitmap='images/missing.bmp' "
       "hot-bitmap=' images/strip.bmp '/>",
       false, true, true, RGB(0, 0, 0)},
      {"<bitmap button-width='16' button-height='16' normal-bitmap='images/strip.bmp' hot-bitmap='none.bmp'/>", true,
       false, false, 0},
  };
  for (const Case& c : cases) {
    Kivels::CKivel& s = skin(toolbar("main", attributes, c.bitmap));
    std::unique_ptr<CSkinToolbar> bar(CSkinToolbar::loadFromWindow(&s, "viewer", "viewer", "main"));
    ASSERT_TRUE(bar) << c.bitmap;
    EXPECT_EQ(bar->getButtonWidth(), 16);
    EXPECT_EQ(bar->hasNormalBitmap(), c.normal) << c.bitmap;
    EXPECT_EQ(bar->hasHotBitmap(), c.hot) << c.bitmap;
    EXPECT_EQ(bar->hasTransparency(), c.transparency) << c.bitmap;
    if (c.transparency) {
      EXPECT_EQ(bar->getTransparencyColor(), c.colour) << c.bitmap;
    }
    if (c.normal) {
      // An ASSERT, because the count and the destruction below need a real list. The test destroys
      // the lists it was given, here and for the hot pictures.
      ASSERT_NE(bar->getNormalImageList(), nullptr);
      EXPECT_EQ(ImageList_GetImageCount(bar->getNormalImageList()), 3);
      ImageList_Destroy(bar->getNormalImageList());
    } else {
      EXPECT_EQ(bar->getNormalImageList(), nullptr);
    }
    if (c.hot) ImageList_Destroy(bar->getHotImageList());
  }
}

TEST(ShippedSkin, TheViewersMainToolbarHasElevenPicturesAndSevenLabels) {
  // The build directory is a macro set at compile time, so this test needs the skins to be in
  // place under it before it runs.
  Kivels::CKivel s(std::string(LUMORA_BUILD_DIR) + "/skin/skins");
  ASSERT_TRUE(s.load("default"));
  std::unique_ptr<CSkinToolbar> bar(CSkinToolbar::loadFromWindow(&s, "viewer", "viewer", "main"));
  ASSERT_TRUE(bar);
  EXPECT_FALSE(bar->isShowText());
  // Both bitmaps are required before the image lists are used. The eleven pictures and the seven
  // labels are counted apart: the label string has seven texts, then the closing NUL, which shows
  // as the second '|' at its end.
  ASSERT_TRUE(bar->hasNormalBitmap());
  ASSERT_TRUE(bar->hasHotBitmap());
  EXPECT_EQ(ImageList_GetImageCount(bar->getNormalImageList()), 11);
  EXPECT_EQ(ImageList_GetImageCount(bar->getHotImageList()), 11);
  EXPECT_EQ(strings(bar->getButtonStrings()), "Search|Refine|Types|Dates|Home|Wizard|L-Note||");
  ImageList_Destroy(bar->getNormalImageList());
  ImageList_Destroy(bar->getHotImageList());
}

}  // namespace
