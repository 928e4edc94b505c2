// Loading a skin: the description, its resources, segments and controls,
// and the folders and locations it may reach.
#include "skintest.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace Kivels;
using namespace skintest;

namespace {

// The minus signs matter here: "-5" must come back as the value 5 with the sign flag -1, and "-0"
// as the value 0 with the flag -1. Each test that uses this text decides for itself whether
// images/frame.bmp exists.
const char* kResource =
    "<resource name='frame' location='images/frame.bmp' transparency-color='255,0,255'>"
    "<segment name='a'><area left='1' top='2' right='-5' bottom='-0'/></segment>"
    "</resource>";

// The folder exists but holds no skin.xml. On a first load that fails this way, getSkinFolder
// still names the folder that was tried; after an earlier good load it keeps the good one, as the
// failed-reload test checks.
TEST(KivelLoad, FolderWithoutDescriptionAnswersFalseAndFindsNoComponent) {
  SkinsFolder skins;
  skins.write("empty/readme.txt", "no description here");
  CKivel skin(skins.root());
  EXPECT_FALSE(skin.load("empty"));
  EXPECT_FALSE(skin.isLoaded());
  for (const char* name : {"viewer", "launcher", ""}) EXPECT_EQ(skin.getComponentSet(name), nullptr) << name;
  EXPECT_EQ(skin.getSkinFolder(), skins.root() + "/empty");
  EXPECT_EQ(skin.getSkinsFolder(), skins.root());
}

// The tags are never closed, so this fails as XML and load answers false. Well-formed XML that
// breaks a rule of the skin format throws instead, as with the control that has no name.
TEST(KivelLoad, NotWellFormedDescriptionAnswersFalse) {
  SkinsFolder skins;
  skins.write("bad/skin.xml", "<skin><components>");
  CKivel skin(skins.root());
  EXPECT_FALSE(skin.load("bad"));
}

// An image and a text-area share the name 'pic', so control names are one space across all the
// kinds used here. Of the two bitmaps only two.bmp is written; if the first resource won,
// getResource would throw for the missing file.
TEST(KivelLoad, LaterResourceAndControlOfOneNameWin) {
  SkinsFolder skins;
  skins.write("s/skin.xml",
              description("",
                          "<image name='pic' resource='first' segment='x'/>"
                          "<text-area name='pic'><default-text>second</default-text></text-area>",
                          "<resource name='r' location='one.bmp' transparency-color='1,2,3'/>"
                          "<resource name='r' location='two.bmp' transparency-color='4,5,6'/>"));
  skins.picture("s/two.bmp", Picture(2, 2));
  CKivel skin(skins.root());
  ASSERT_TRUE(skin.load("s"));
  CKivelResource* r = skin.getResource("r");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->getLocation(), "two.bmp");
  EXPECT_EQ(r->getTransparencyColor(), (CKivelColor{4, 5, 6}));
  // The caller owns what createControl returns, hence the unique_ptr.
  std::unique_ptr<CKivelElement> e(skin.createControl("pic"));
  ASSERT_NE(e, nullptr);
  // The static_cast on the next line is only valid for a text element, so a wrong kind has to stop
  // the test here.
  ASSERT_TRUE(e->isTextElement());
  EXPECT_EQ(static_cast<CKivelTextStyle*>(e.get())->getText(), "second");
}

// The order of calls counts: getSegment on an unknown name stores an empty segment under that
// name, so hasSegment answers false before it and true after it.
TEST(KivelLoad, UnknownSegmentIsEmptyWithSignsOneAndIsListed) {
  SkinsFolder skins;
  skins.write("s/skin.xml", description("", "", kResource));
  skins.picture("s/images/frame.bmp", Picture(4, 4));
  CKivel skin(skins.root());
  ASSERT_TRUE(skin.load("s"));
  CKivelResource* r = skin.getResource("frame");
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(r->hasSegment("nothing"));
  const CKivelBitmapSegment s = r->getSegment("nothing");
  EXPECT_EQ(s.left, 0);
  EXPECT_EQ(s.top, 0);
  EXPECT_EQ(s.right, 0);
  EXPECT_EQ(s.bottom, 0);
  EXPECT_EQ(s.leftSign, 1);
  EXPECT_EQ(s.topSign, 1);
  EXPECT_EQ(s.rightSign, 1);
  EXPECT_EQ(s.bottomSign, 1);
  EXPECT_EQ(s.name, "");
  EXPECT_TRUE(r->hasSegment("nothing"));
  // A written segment keeps its minus signs as flags.
  const CKivelBitmapSegment a = r->getSegment("a");
  EXPECT_EQ(a.name, "a");
  EXPECT_EQ(a.right, 5);
  EXPECT_EQ(a.rightSign, -1);
  // An integer has no negative zero, so for "-0" the sign flag is the only trace of the minus.
  EXPECT_EQ(a.bottom, 0);
  EXPECT_EQ(a.bottomSign, -1);
  EXPECT_EQ(a.leftSign, 1);
}

// The doubled backslash is a C++ escape; the file holds a single one. Both spellings must end up
// as the same location string and open the same 3 by 2 picture.
TEST(KivelLoad, ForwardAndBackSlashLocationsFindOneFile) {
  SkinsFolder skins;
  skins.write("s/skin.xml",
              description("", "",
                          "<resource name='fwd' location='images/frame.bmp' transparency-color='0,0,0'/>"
                          "<resource name='back' location='images\\frame.bmp' transparency-color='0,0,0'/>"));
  skins.picture("s/images/frame.bmp", Picture(3, 2, Rgb{1, 2, 3}));
  CKivel skin(skins.root());
  ASSERT_TRUE(skin.load("s"));
  CKivelResource* fwd = skin.getResource("fwd");
  CKivelResource* back = skin.getResource("back");
  ASSERT_NE(fwd, nullptr);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(fwd->getLocation(), back->getLocation());
  BITMAP a, b;
  GetObjectW(fwd->getBitmap(), sizeof a, &a);
  GetObjectW(back->getBitmap(), sizeof b, &b);
  EXPECT_EQ(a.bmWidth, 3);
  EXPECT_EQ(b.bmWidth, 3);
  EXPECT_EQ(b.bmHeight, 2);
}

// Each number keeps its low eight bits, so 300 becomes 300 - 256 = 44. Empty fields are skipped
// rather than read as zero: in "12,,34" the 34 becomes green, and in ",7" the 7 becomes red.
// Colours left without a number are 0, spaces are ignored and a fourth number is dropped.
TEST(KivelLoad, TransparencyColourTable) {
  const struct {
    const char* text;
    CKivelColor colour;
  } cases[] = {{"255,0,255", {255, 0, 255}}, {"300,0,0", {44, 0, 0}}, {"12,,34", {12, 34, 0}},
               {"", {0, 0, 0}},              {",7", {7, 0, 0}},       {" 1, 2 ,3,9", {1, 2, 3}}};
  // Every row gets its own folder and its own CKivel, so no colour or bitmap carries over from the
  // row before.
  for (const auto& c : cases) {
    SkinsFolder skins;
    skins.write("s/skin.xml", description("", "",
                                          std::string("<resource name='r' location='x.bmp' transparency-color='") +
                                              c.text + "'/>"));
    // Only the colour is under test, but getResource also loads the bitmap and throws without it.
    skins.picture("s/x.bmp", Picture(1, 1));
    CKivel skin(skins.root());
    ASSERT_TRUE(skin.load("s"));
    ASSERT_NE(skin.getResource("r"), nullptr);
    EXPECT_EQ(skin.getResource("r")->getTransparencyColor(), c.colour) << c.text;
  }
}

// The bitmap is read on getResource, not on load, so a skin with a missing picture still loads. A
// failure is not remembered: once the file is written, the third call succeeds on the same CKivel.
TEST(KivelLoad, MissingBitmapThrowsAndTheNextUseTriesAgain) {
  SkinsFolder skins;
  skins.write("s/skin.xml", description("", "", kResource));
  CKivel skin(skins.root());
  ASSERT_TRUE(skin.load("s"));
  EXPECT_THROW(skin.getResource("frame"), CKivelIOException);
  EXPECT_THROW(skin.getResource("frame"), CKivelIOException);
  skins.picture("s/images/frame.bmp", Picture(5, 5));
  CKivelResource* r = skin.getResource("frame");
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->isLoaded());
  // An undeclared name gives null, while a declared one whose file is missing throws; callers have
  // to handle both.
  EXPECT_EQ(skin.getResource("no such resource"), nullptr);
}

TEST(KivelLoad, ControlWithoutNameIsAParseErrorAndLeavesTheSkinUnloaded) {
  SkinsFolder skins;
  skins.write("s/skin.xml", description("", "<image resource='r' segment='a'/>", ""));
  CKivel skin(skins.root());
  EXPECT_THROW(skin.load("s"), CKivelParseException);
  EXPECT_FALSE(skin.isLoaded());
}

// Mend: a skin name from the settings may not leave the skins folder.
TEST(KivelLoad, SkinNameWithSeparatorOrDotDotIsRefused) {
  SkinsFolder skins;
  skins.write("good/skin.xml", description("<component name='c'/>", "", ""));
  skins.write("good/inner/skin.xml", description("<component name='c'/>", "", ""));
  // The skins folder is "good" itself, so "../good", "inner/..", "" and "." all lead to a folder
  // that really has a skin.xml. For those names a false answer can only come from the check on the
  // name, not from a missing file.
  CKivel skin(skins.root() + "/good");
  for (const char* name : {"..", "../good", "inner/..", "..\\good", "a/b", "", "."}) {
    EXPECT_FALSE(skin.load(name)) << name;
    EXPECT_FALSE(skin.isLoaded()) << name;
  }
  // The refusals leave the object usable: a plain folder name still loads afterwards.
  EXPECT_TRUE(skin.load("inner"));
}

// Mend: a bitmap location from the skin file may not leave the skin folder.
TEST(KivelLoad, LocationOutsideTheSkinFolderIsAnIOError) {
  SkinsFolder skins;
  skins.picture("outside.bmp", Picture(2, 2));
  skins.picture("s/inside.bmp", Picture(2, 2));
  // The link lies inside the skin folder and its name looks harmless, so only following it to its
  // target shows that it leads outside.
  ASSERT_EQ(symlink((skins.root() + "/outside.bmp").c_str(), (skins.root() + "/s/link.bmp").c_str()), 0);
  // This path points at a file inside the skin folder, yet it must be refused for being absolute.
  const std::string absolute = skins.root() + "/s/inside.bmp";
  skins.write("s/skin.xml",
              description("", "",
                          "<resource name='up' location='../outside.bmp' transparency-color='0,0,0'/>"
                          "<resource name='upback' location='..\\outside.bmp' transparency-color='0,0,0'/>"
                          "<resource name='abs' location='" + absolute + "' transparency-color='0,0,0'/>"
                          "<resource name='link' location='link.bmp' transparency-color='0,0,0'/>"
                          "<resource name='mid' location='x/../inside.bmp' transparency-color='0,0,0'/>"
                          "<resource name='ok' location='inside.bmp' transparency-color='0,0,0'/>"));
  CKivel skin(skins.root());
  // The load itself succeeds with all six locations; a bad one is only reported when its resource
  // is asked for, so the others stay usable.
  ASSERT_TRUE(skin.load("s"));
  for (const char* name : {"up", "upback", "abs", "link", "mid"})
    EXPECT_THROW(skin.getResource(name), CKivelIOException) << name;
  EXPECT_NE(skin.getResource("ok"), nullptr);
}

// Mend: loading another skin starts empty, so windows never mix two skins.
TEST(KivelLoad, AnotherSkinEmptiesComponentsResourcesAndControls) {
  SkinsFolder skins;
  skins.write("one/skin.xml",
              description("<component name='only-one'><window name='w' type='child'/></component>",
                          "<text-area name='one-text'/>",
                          "<resource name='one-res' location='x.bmp' transparency-color='0,0,0'/>"));
  skins.picture("one/x.bmp", Picture(1, 1));
  skins.write("two/skin.xml", description("<component name='only-two'/>", "", ""));
  CKivel skin(skins.root());
  ASSERT_TRUE(skin.load("one"));
  // These lookups come before the second load to prove that the names did exist; otherwise the
  // nulls below would prove nothing.
  ASSERT_NE(skin.getComponentSet("only-one"), nullptr);
  ASSERT_NE(skin.getResource("one-res"), nullptr);
  std::unique_ptr<CKivelElement> text(skin.createControl("one-text"));
  ASSERT_NE(text, nullptr);
  ASSERT_TRUE(skin.load("two"));
  EXPECT_EQ(skin.getComponentSet("only-one"), nullptr);
  EXPECT_EQ(skin.getResource("one-res"), nullptr);
  EXPECT_EQ(skin.createControl("one-text"), nullptr);
  EXPECT_NE(skin.getComponentSet("only-two"), nullptr);
}

// Mend: a reload that fails, by answer or by exception, keeps the skin in
// use whole, so windows made later are skinned and components already
// handed out stay valid.
TEST(KivelLoad, AFailedReloadKeepsTheSkinInUse) {
  SkinsFolder skins;
  skins.write("good/skin.xml", description("<component name='kept'/>", "<text-area name='kept-text'/>",
                                           "<resource name='kept-res' location='x.bmp' transparency-color='0,0,0'/>"));
  skins.picture("good/x.bmp", Picture(1, 1));
  // The component 'other' is valid and stands before the faulty control. A load that filled the
  // live skin as it read would leave 'other' behind, which the loop checks for.
  skins.write("nameless/skin.xml", description("<component name='other'/>", "<image resource='r' segment='a'/>", ""));
  skins.write("colourless/skin.xml", description("", "", "<resource name='r' location='x.bmp'/>"));
  skins.write("broken/skin.xml", "<skin><components>");
  CKivel skin(skins.root());
  ASSERT_TRUE(skin.load("good"));
  CKivelComponentSet* component = skin.getComponentSet("kept");
  CKivelResource* resource = skin.getResource("kept-res");
  ASSERT_NE(component, nullptr);
  ASSERT_NE(resource, nullptr);
  const std::string folder = skin.getSkinFolder();
  for (const char* name : {"nameless", "colourless", "broken", "missing"}) {
    // Both ways of failing are accepted: an answer of false, or a CKivelException. Only an answer
    // of true, or an exception of another type, fails the test.
    try {
      EXPECT_FALSE(skin.load(name)) << name;
    } catch (const CKivelException&) {
    }
    EXPECT_TRUE(skin.isLoaded()) << name;
    EXPECT_EQ(skin.getName(), "good") << name;
    EXPECT_EQ(skin.getSkinFolder(), folder) << name;
    // This compares pointers, not contents: the component handed out before the failed load must
    // still be the very same object, because callers may be holding it.
    EXPECT_EQ(skin.getComponentSet("kept"), component) << name;
    EXPECT_EQ(skin.getComponentSet("other"), nullptr) << name;
    EXPECT_EQ(skin.getResource("kept-res"), resource) << name;
    std::unique_ptr<CKivelElement> text(skin.createControl("kept-text"));
    EXPECT_NE(text, nullptr) << name;
  }
}

TEST(KivelLoad, DefaultSkinsFolderIsTheInstallationsDataSide) {
  CKivel skin;
  const std::string folder = skin.getSkinsFolder();
  const std::string tail = "/share/lumora/skins";
  // Without this check a folder shorter than the 19 characters of the tail would wrap the unsigned
  // subtraction below, and substr would throw.
  ASSERT_GE(folder.size(), tail.size());
  EXPECT_EQ(folder.substr(folder.size() - tail.size()), tail);
}

}  // namespace
