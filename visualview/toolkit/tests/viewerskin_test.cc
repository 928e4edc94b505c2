/*
 * Checks how a viewer skin is read from its XML description and where its pictures come from. Each
 * test builds a window node, loads it with a temporary skin folder and then compares names,
 * colours, fonts and picture widths with the expected values. A value comes from the description
 * or from a default, and a picture from the skin's images folder or from the built-in set. The
 * test picture is 2 pixels wide, so its width alone tells which source was used.
 */
#include "visualview/toolkit/viewerskin.h"

#include "sdl_fixture.h"
#include "visualview/toolkit/fonts.h"
#include "visualview/toolkit/imagecache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace {

// A 2 x 2 picture: the skin's own, told from the built-in ones by size.
const unsigned char kPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x02,
    0x00, 0x00, 0x00, 0x02, 0x08, 0x06, 0x00, 0x00, 0x00, 0x72, 0xb6, 0x0d, 0x24, 0x00, 0x00, 0x00, 0x15, 0x49, 0x44, 0x41,
    0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x0c, 0x81, 0xf4, 0x7f, 0x2e, 0x11, 0xb9, 0x06, 0x00, 0x40, 0xf2,
    0x06, 0xb7, 0x1b, 0x84, 0x15, 0x43, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// Wraps the views in the window element that loadFromWindow takes. Callers use the node after the
// local document pointer is gone, so the node has to keep its document alive.
MSXML2::IXMLDOMNodePtr windowOf(const std::string& views) {
  MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument();
  EXPECT_EQ(document->loadXML("<window name='viewer'>" + views + "</window>"), VARIANT_TRUE);
  return document->get_documentElement();
}

// The three theme nodes that must all be present, or the skin drops to its defaults.
const char kThemes[] = "<view name='stream'/><view name='thumbnail'/><view name='tabular'/>";

class ViewerSkinTest : public SdlTest {
 protected:
  void SetUp() override {
    SdlTest::SetUp();
    setViewDataFolder(std::string(LUMORA_BUILD_DIR) + "/share/lumora/visualview");
    // Must be a writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/viewerskin-test-XXXXXX";
    folder = mkdtemp(pattern);
    mkdir((folder + "/images").c_str(), 0700);
    mkdir((folder + "/backgrounds").c_str(), 0700);
  }
  void TearDown() override { std::system(("rm -rf '" + folder + "'").c_str()); }

  void writePicture(const std::string& relative) {
    // The temporary stream closes at the end of the statement, so the picture is on disk before a
    // skin looks for it. The subfolder must exist already.
    std::ofstream(folder + "/" + relative, std::ios::binary).write(reinterpret_cast<const char*>(kPng), sizeof kPng);
  }
  // Takes over the surface and frees it, so a loaded picture can be measured in one expression. -1
  // stands for no picture.
  static int widthOf(SDL_Surface* surface) {
    const int w = surface ? surface->w : -1;
    if (surface) SDL_FreeSurface(surface);
    return w;
  }

  CViewerSkin skin;
  std::string folder;
};

TEST_F(ViewerSkinTest, ColoursChangeOnlyTheComponentsTheirTextSupplies) {
  struct Case {
    const char* element;
    Uint8 expected[3];
  } cases[] = {
      {"<c color='10,20'/>", {10, 20, 3}},
      {"<c color='300,0,0'/>", {44, 0, 0}},
      {"<c color='x'/>", {1, 2, 3}},
      {"<c/>", {7, 8, 9}},
  };
  for (const Case& c : cases) {
    MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument();
    ASSERT_EQ(document->loadXML(c.element), VARIANT_TRUE);
    CSkinColour colour;
    // Starting values unlike the defaults 7, 8, 9, so a component left alone differs from one set
    // to its default. '10,20' keeps the 3 for blue, 300 wraps to 300 - 256 = 44, and only a
    // missing attribute brings in the defaults.
    colour.rgb[0] = 1, colour.rgb[1] = 2, colour.rgb[2] = 3;
    CViewerSkin::readColor(document->get_documentElement(), &colour, 7, 8, 9);
    EXPECT_EQ(colour.r(), c.expected[0]) << c.element;
    EXPECT_EQ(colour.g(), c.expected[1]) << c.element;
    EXPECT_EQ(colour.b(), c.expected[2]) << c.element;
  }
  CSkinColour none;
  CViewerSkin::readColor(nullptr, &none, 7, 8, 9);
  EXPECT_EQ(none.b(), 9);
}

TEST_F(ViewerSkinTest, IntegerAttributesReadLeadingDigits) {
  MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument();
  ASSERT_EQ(document->loadXML("<e a=' -12abc' b='abc' c='40'/>"), VARIANT_TRUE);
  MSXML2::IXMLDOMNodePtr e = document->get_documentElement();
  // Reading skips the space, takes the sign and digits and stops at the first letter. Text without
  // digits gives 0; the default is only for a missing attribute or a null node.
  EXPECT_EQ(CViewerSkin::readIntAttribute(e, "a", 5), -12);
  EXPECT_EQ(CViewerSkin::readIntAttribute(e, "b", 5), 0);
  EXPECT_EQ(CViewerSkin::readIntAttribute(e, "c", 5), 40);
  EXPECT_EQ(CViewerSkin::readIntAttribute(e, "d", 5), 5);
  EXPECT_EQ(CViewerSkin::readIntAttribute(nullptr, "c", 5), 5);
}

TEST_F(ViewerSkinTest, ASkinReadsItsKeysAndTheRestTakeDefaults) {
  skin.loadFromWindow(
      windowOf("<view name='all'><sbar><button><name>sbar</name><hover>tab.png</hover></button></sbar>"
               "<view-buttons><button><name>tabular</name><pressed></pressed></button></view-buttons></view>"
               "<view name='stream'><background mode='tiled'>night.jpg</background>"
               "<card><font name='title' point-size='14'/><background name='selected' color='1,2,3'/></card></view>"
               "<view name='thumbnail'><glance><background name='normal' opacity='99'/></glance></view>"
               "<view name='tabular'/>"),
      folder);
  EXPECT_EQ(skin.statusBar.name, "sbar.png");
  // The button named sbar sets the tab's picture, not the status bar's. Only its hover state is
  // given, so the normal state keeps the default.
  EXPECT_EQ(skin.statusBarTab[kSkinHover].name, "tab.png");
  EXPECT_EQ(skin.statusBarTab[kSkinNormal].name, "sbartab_normal.png");
  // An element that is present but empty gives an empty name, which is not the same as leaving it
  // out: the normal state, not mentioned, gets list.png.
  EXPECT_EQ(skin.viewButtons[kSkinTabular][kSkinPressed].name, "");
  EXPECT_EQ(skin.viewButtons[kSkinTabular][kSkinNormal].name, "list.png");
  EXPECT_EQ(skin.stream.background.name, "night.jpg");
  EXPECT_EQ(skin.stream.backgroundMode, "tiled");
  EXPECT_EQ(skin.stream.logo.name, "stream-logo.png");
  EXPECT_EQ(skin.stream.cardSelectedBackground.g(), 2);
  EXPECT_EQ(skin.stream.cardBackground.r(), 250);
  // Only the point size is given, so the family and weight in the key are defaults. Equal pointers
  // mean that both sides got the same cached font.
  EXPECT_EQ(skin.stream.cardTitle.font, cachedFont("xml::Arial:14:400"));
  // Without this, two failed font lookups would also compare equal above.
  EXPECT_NE(skin.stream.cardTitle.font, nullptr);
  EXPECT_EQ(skin.stream.glanceTitle.font, getFont("Arial Bold", 11));
  EXPECT_EQ(skin.stream.navigation[kNavHome][kSkinHover].name, "left-home-hover.png");
  EXPECT_STREQ(skin.stream.navigation[kNavHome][kSkinHover].fallback, "homenav_highlight.png");
  EXPECT_EQ(skin.thumbnail.glanceOpacity, 99);
  // The same element supplies the opacity but no colour, so the two are filled in separately.
  EXPECT_EQ(skin.thumbnail.glanceBackground.r(), 255);
  EXPECT_EQ(skin.tabular.selectedRow.font, defaultBoldFont());
  EXPECT_EQ(skin.tabular.selectedRow.colour.r(), 250);
}

TEST_F(ViewerSkinTest, AMissingThemeNodeLeavesEverySectionAtItsDefaults) {
  skin.loadFromWindow(windowOf("<view name='all'><sbar><top-bar>mine.png</top-bar></sbar></view>"
                               "<view name='stream'><background>night.jpg</background></view>"
                               "<view name='thumbnail'/>"),
                      folder);
  // There is no tabular node here, so even the values the description does give, mine.png and
  // night.jpg, are ignored.
  EXPECT_EQ(skin.statusBar.name, "sbar.png");
  EXPECT_EQ(skin.stream.background.name, "stream-bg.png");
  EXPECT_EQ(skin.stream.glanceTitle.font, getFont("Arial Bold", 10));
  EXPECT_EQ(skin.thumbnail.glanceOpacity, 160);
  EXPECT_EQ(skin.tabular.selectedRow.font, defaultFont());
  // The folder is kept although the description was not used.
  EXPECT_EQ(skin.skinFolder, folder);

  // A null argument resets the skin to its defaults and clears the folder left by the load before.
  skin.load(nullptr);
  EXPECT_EQ(skin.thumbnail.glanceOpacity, 160);
  EXPECT_EQ(skin.skinFolder, "");
}

TEST_F(ViewerSkinTest, PicturesComeFromTheSkinsImagesFolderElseBuiltIn) {
  writePicture("images/sbar.png");
  writePicture("backgrounds/other.png");
  skin.loadFromWindow(windowOf(std::string("<view name='all'/>") + kThemes), folder);
  EXPECT_EQ(widthOf(skin.statusBarImage()), 2);
  // Not in the skin: the built-in one.
  EXPECT_EQ(widthOf(skin.statusBarTabImage(kSkinNormal)), 18);
  // An empty name always falls back.
  skin.statusBar.name.clear();
  EXPECT_EQ(widthOf(skin.statusBarImage()), 400);
  // Backgrounds: the skin's images folder, else the built-in backgrounds
  // folder; never the skin's own backgrounds folder.
  EXPECT_EQ(widthOf(skin.loadBackgroundImage("other.png", "background.jpg")), 64);
  writePicture("images/other.png");
  // The same call now finds the new file, so the earlier fallback was not remembered.
  EXPECT_EQ(widthOf(skin.loadBackgroundImage("other.png", "background.jpg")), 2);
  // Neither the skin nor the built-in set has this name, so no surface comes back.
  EXPECT_EQ(widthOf(skin.loadImage("missing.png", "missing.png")), -1);
}

// Names from the description that would leave the images folder, by ".."
// or through a link, name no picture: the built-in one shows.
TEST_F(ViewerSkinTest, PictureNamesStayInsideTheSkinsImagesFolder) {
  writePicture("backgrounds/outside.png");
  writePicture("images/inside.png");
  // The link sits inside images but leads to the backgrounds folder, where outside.png really
  // exists. A refusal below therefore comes from the place, not from a missing file.
  ASSERT_EQ(symlink((folder + "/backgrounds").c_str(), (folder + "/images/link").c_str()), 0);
  const struct {
    const char* name;
    int width;
  } cases[] = {
      {"../backgrounds/outside.png", 400},
      {"link/outside.png", 400},
      {"inside.png", 2},
      {"../images/inside.png", 2},
  };
  // The place a name finally leads to decides, not its spelling: ../images/inside.png steps out
  // and back in and is accepted, while the two that end in backgrounds get the built-in picture of
  // width 400.
  for (const auto& c : cases) {
    skin.loadFromWindow(windowOf(std::string("<view name='all'><sbar><top-bar>") + c.name +
                                 "</top-bar></sbar></view>" + kThemes),
                        folder);
    EXPECT_EQ(widthOf(skin.statusBarImage()), c.width) << c.name;
    // Backgrounds follow the same rule, with a built-in width of 64 in place of 400.
    EXPECT_EQ(widthOf(skin.loadBackgroundImage(c.name, "background.jpg")), c.width == 2 ? 2 : 64) << c.name;
  }
}

}  // namespace

namespace {

TEST_F(ViewerSkinTest, TheShippedSkinHasTheFourViewNodes) {
  MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument();
  ASSERT_EQ(document->load(std::string(LUMORA_SOURCE_SKIN)), VARIANT_TRUE);
  skin.loadFromWindow(
      document->selectSingleNode("/*/components/component[@name='viewer']/window[@name='viewer']"), folder);
  // 11 points only when no section fell back to its defaults.
  EXPECT_EQ(skin.stream.glanceTitle.font, getFont("Arial Bold", 11));
  // The default is 160, so 180 can only have come from the skin's description.
  EXPECT_EQ(skin.thumbnail.glanceOpacity, 180);
}

}  // namespace
