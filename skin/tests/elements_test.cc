// Elements made from control definitions: the factory, pictures, push
// buttons, text areas and image buttons, on image surfaces.
#include "skintest.h"

#include "platform/ui/dialog.h"

#include <gtest/gtest.h>

using namespace Kivels;
using namespace skintest;

namespace {

// buttons.bmp: three 4 x 3 faces side by side: red (normal), green
// (pressed), blue (selected).
const char* kButtonResource =
    "<resource name='b' location='buttons.bmp' transparency-color='255,0,255'>"
    "<segment name='n'><area left='0' top='0' right='4' bottom='3'/></segment>"
    "<segment name='p'><area left='4' top='0' right='8' bottom='3'/></segment>"
    "<segment name='s'><area left='8' top='0' right='12' bottom='3'/></segment>"
    "</resource>";
// Maps state names to segments of resource b. The same children serve the push button and the
// image button, so each colour means the same state in both groups of tests.
const char* kStates = "<states><normal segment='n'/><pressed segment='p'/><selected segment='s'/></states>";

// Right and bottom are exclusive, so the faces fill columns 0-3, 4-7 and 8-11, the same areas the
// segments in kButtonResource cut out.
Picture buttonPicture() {
  Picture p(12, 3);
  p.fill(0, 0, 4, 3, Rgb{255, 0, 0});
  p.fill(4, 0, 8, 3, Rgb{0, 255, 0});
  p.fill(8, 0, 12, 3, Rgb{0, 0, 255});
  return p;
}

// Builds a one-skin folder and makes controls from it. Call load before make, which reads skin_.
// Members are destroyed in reverse order, so the skin goes before the folder it was loaded from.
class ElementTest : public ::testing::Test {
 protected:
  // Replaces the current skin on every call, so controls made from the previous one should be gone
  // by then. A failed load is recorded but does not stop the test.
  CKivel& load(const std::string& controls) {
    skins_.picture("s/buttons.bmp", buttonPicture());
    skins_.write("s/skin.xml", description("", controls, kButtonResource));
    skin_ = std::make_unique<CKivel>(skins_.root());
    EXPECT_TRUE(skin_->load("s"));
    return *skin_;
  }
  // A null result means either that createControl failed or that the control has another type;
  // callers assert on it before use.
  template <class T>
  std::unique_ptr<T> make(const std::string& name) {
    return std::unique_ptr<T>(dynamic_cast<T*>(skin_->createControl(name)));
  }
  SkinsFolder skins_;
  std::unique_ptr<CKivel> skin_;
};

// An unknown tag is reported in two ways: createControl returns null, while makeElement, called
// directly, throws a parse exception. Image differs from the known tag only in its capital letter
// and is still refused.
TEST_F(ElementTest, TagsAreComparedWithCase) {
  load("<Image name='big' resource='b' segment='n'/><image name='small' resource='b' segment='n'/>"
       "<picture name='other' resource='b' segment='n'/>");
  EXPECT_EQ(skin_->createControl("big"), nullptr);
  EXPECT_EQ(skin_->createControl("other"), nullptr);
  EXPECT_THROW(makeElement(skin_.get(), skin_->getControlDefinition("big")), CKivelParseException);
  auto picture = make<CKivelPicture>("small");
  ASSERT_NE(picture, nullptr);
  // The size comes from the segment's area, 4 - 0 by 3 - 0, not from the 12 x 3 bitmap.
  EXPECT_EQ(picture->getSize().cx, 4);
  EXPECT_EQ(picture->getSize().cy, 3);
}

// An unknown segment is tolerated and gives a picture of zero width, unlike an unknown resource,
// which makes createControl return null.
TEST_F(ElementTest, PictureOfUnknownSegmentIsEmptyAndHiddenPictureStillPaintsAndHits) {
  load("<image name='none' resource='b' segment='missing'/><image name='pic' resource='b' segment='p'/>");
  auto none = make<CKivelPicture>("none");
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->getSize().cx, 0);
  auto pic = make<CKivelPicture>("pic");
  ASSERT_NE(pic, nullptr);
  // The rectangle is exactly one face, 6 - 2 = 4 wide and 4 - 1 = 3 high. Its right edge is
  // exclusive, so x = 5 is the last column that hits and x = 6 misses.
  pic->setRect(RECT{2, 1, 6, 4});
  // For plain pictures the visible flag blocks neither painting nor hit testing. Image buttons
  // differ: a hidden one does neither.
  pic->setVisible(false);
  Surface s(8, 6, RGB(0, 0, 0));
  pic->paint(s.dc());
  EXPECT_EQ(s.at(2, 1), RGB(0, 255, 0));
  EXPECT_TRUE(pic->hitTest(nullptr, POINT{3, 2}, nullptr));
  EXPECT_FALSE(pic->hitTest(nullptr, POINT{6, 2}, nullptr));
}

TEST_F(ElementTest, PictureOfUndefinedResourceFailsToPrepare) {
  load("<image name='pic' resource='nowhere' segment='n'/>");
  EXPECT_EQ(skin_->createControl("pic"), nullptr);
  // Making the element succeeds even though its resource does not exist; only prepare looks far
  // enough to throw. createControl reports the same failure as null.
  std::unique_ptr<CKivelElement> e(makeElement(skin_.get(), skin_->getControlDefinition("pic")));
  EXPECT_THROW(e->prepare(), CKivelPrepareException);
}

TEST_F(ElementTest, PushButtonCentresTruncatingAndShowsPressedWhileHeld) {
  load(std::string("<wtl-button name='push' resource='b' command-id='7'>") + kStates + "</wtl-button>");
  auto button = make<CKivelWTLButton>("push");
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->getCommandId(), 7);
  // 9 wide, image 4: x = (9 - 4) * 0.5 = 2.5, truncated to 2.
  Surface s(9, 5);
  // Vertically the offset is (5 - 3) * 0.5 = 1, so the face covers columns 2-5 and rows 1-3. The
  // pixels on either side, at x = 1 and x = 6, must show the system button colour.
  button->drawItem(s.dc(), RECT{0, 0, 9, 5}, 0);
  EXPECT_EQ(s.at(1, 1), GetSysColor(COLOR_BTNFACE));
  EXPECT_EQ(s.at(2, 1), RGB(255, 0, 0));
  EXPECT_EQ(s.at(5, 1), RGB(255, 0, 0));
  EXPECT_EQ(s.at(6, 1), GetSysColor(COLOR_BTNFACE));
  // ODS_SELECTED is the system's flag for a button being held down, so it picks the pressed
  // segment (green), not the one named selected (blue).
  button->drawItem(s.dc(), RECT{0, 0, 9, 5}, ODS_SELECTED);
  EXPECT_EQ(s.at(2, 2), RGB(0, 255, 0));
}

TEST_F(ElementTest, PushButtonWindowHoverShowsSelectedAndPressedWinsOverHover) {
  load(std::string("<wtl-button name='push' resource='b'>") + kStates + "</wtl-button>");
  auto button = make<CKivelWTLButton>("push");
  ASSERT_NE(button, nullptr);
  HWND parent = plainWindow();
  ASSERT_NE(parent, nullptr);
  // Only WS_CHILD is passed in, so the owner-draw style checked next has to be added by the button
  // class itself.
  ASSERT_NE(button->Create(parent, RECT{0, 0, 9, 5}, "", WS_CHILD, 0, 5), nullptr);
  EXPECT_EQ(button->GetStyle() & BS_OWNERDRAW, BS_OWNERDRAW);
  // Sending the message runs the window procedure at once, so hover is set without moving the real
  // cursor.
  SendMessageW(*button, WM_MOUSEMOVE, 0, MAKELPARAM(3, 2));
  EXPECT_TRUE(button->isHover());
  Surface s(9, 5);
  DRAWITEMSTRUCT dis;
  dis.hDC = s.dc();
  dis.rcItem = RECT{0, 0, 9, 5};
  // OCM_DRAWITEM is the reflected form of WM_DRAWITEM. Sending it straight to the button means the
  // plain parent window need not reflect anything.
  SendMessageW(*button, OCM_DRAWITEM, 0, LPARAM(&dis));
  EXPECT_EQ(s.at(3, 2), RGB(0, 0, 255));
  // Hover is still on from the mouse move, so green here shows that the pressed state outranks it.
  dis.itemState = ODS_SELECTED;
  SendMessageW(*button, OCM_DRAWITEM, 0, LPARAM(&dis));
  EXPECT_EQ(s.at(3, 2), RGB(0, 255, 0));
  // Destroy the child window while its C++ object still exists to handle the last messages; the
  // parent follows.
  button->DestroyWindow();
  DestroyWindow(parent);
}

// Colours are parsed leniently. Absent trailing parts become 0, so 255,0 gives (255, 0, 0). Parts
// keep only their low byte, so 300 becomes 300 - 256 = 44. Empty parts are skipped rather than
// read as 0, so 10,,30 gives (10, 30, 0). A lone number leaves the text black.
TEST_F(ElementTest, TextAreaAttributeTable) {
  const struct {
    const char* font;
    COLORREF text, back;
    int weight, points;
    bool transparent, fill;
  } cases[] = {
      {"", RGB(0, 0, 0), RGB(255, 255, 255), 400, 10, false, false},
      {"text-color='255'", RGB(0, 0, 0), RGB(255, 255, 255), 400, 10, false, false},
      {"text-color='255,0'", RGB(255, 0, 0), RGB(255, 255, 255), 400, 10, false, false},
      {"text-color='300,0,0'", RGB(44, 0, 0), RGB(255, 255, 255), 400, 10, false, false},
      {"back-color='10,,30'", RGB(0, 0, 0), RGB(10, 30, 0), 400, 10, false, false},
      {"weight='BOLD'", RGB(0, 0, 0), RGB(255, 255, 255), 700, 10, false, false},
      {"weight='semibold'", RGB(0, 0, 0), RGB(255, 255, 255), 400, 10, false, false},
      {"weight='Heavy'", RGB(0, 0, 0), RGB(255, 255, 255), 900, 10, false, false},
      {"transparent='True'", RGB(0, 0, 0), RGB(255, 255, 255), 400, 10, true, false},
      {"transparent='yes'", RGB(0, 0, 0), RGB(255, 255, 255), 400, 10, false, false},
      {"back-fill='TRUE' transparent='1'", RGB(0, 0, 0), RGB(255, 255, 255), 400, 10, false, true},
      {"point-size='large'", RGB(0, 0, 0), RGB(255, 255, 255), 400, 0, false, false},
      {"point-size=' 14pt'", RGB(0, 0, 0), RGB(255, 255, 255), 400, 14, false, false},
  };
  // Weight names ignore case, and an unknown one such as semibold gives 400. Flags are true only
  // for the word true in any case; yes and 1 count as false. A point size is read from its leading
  // digits after blanks, so 14pt gives 14, while a word without digits gives 0 and not the default
  // 10.
  for (const auto& c : cases) {
    // Each row gets its own folder and skin instead of the fixture's, so nothing carries over from
    // one font definition to the next.
    SkinsFolder skins;
    skins.write("s/skin.xml",
                description("", std::string("<text-area name='t'><font ") + c.font + "/></text-area>", ""));
    CKivel skin(skins.root());
    ASSERT_TRUE(skin.load("s"));
    std::unique_ptr<CKivelTextStyle> t(dynamic_cast<CKivelTextStyle*>(skin.createControl("t")));
    ASSERT_NE(t, nullptr) << c.font;
    EXPECT_EQ(t->getTextColor(), c.text) << c.font;
    EXPECT_EQ(t->getBackColor(), c.back) << c.font;
    EXPECT_EQ(t->getWeight(), c.weight) << c.font;
    EXPECT_EQ(t->getPointSize(), c.points) << c.font;
    EXPECT_EQ(t->isTransparent(), c.transparent) << c.font;
    EXPECT_EQ(t->hasBackFill(), c.fill) << c.font;
  }
}

TEST_F(ElementTest, TextAreaWithoutFontIsNoTextInTenPointArial) {
  load("<text-area name='t'/>");
  auto t = make<CKivelTextStyle>("t");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->getText(), "No Text");
  EXPECT_EQ(t->getFaceName(), "Arial");
  EXPECT_EQ(t->getPointSize(), 10);
  EXPECT_EQ(t->getWeight(), 400);
  EXPECT_FALSE(t->isTransparent());
  EXPECT_FALSE(t->hasBackFill());
  const RECT m = t->getMargins();
  EXPECT_EQ(m.left + m.top + m.right + m.bottom, 0);
  ASSERT_NE(t->getFont(), nullptr);
  LOGFONTW lf;
  GetObjectW(t->getFont(), sizeof lf, &lf);
  EXPECT_STREQ(lf.lfFaceName, "Arial");
  // The height is worked out in tenths of a point: 10 points are 100 tenths, and an inch has 720.
  // At 96 dots per inch that is 96 * 100 / 720 = 13 after truncation, stored as -13. The minus
  // sign asks GDI for character height rather than cell height.
  EXPECT_EQ(lf.lfHeight, -(GetDeviceCaps(GetDC(nullptr), LOGPIXELSY) * 100 / 720));
  EXPECT_EQ(lf.lfWeight, 400);
  EXPECT_TRUE(t->isTextElement());
  t->setText("changed");
  EXPECT_EQ(t->getText(), "changed");
  // The "enabled" flag is stored only.
  EXPECT_TRUE(t->isEnabled());
  t->setEnabled(false);
  EXPECT_FALSE(t->isEnabled());
}

// How many rows of the rectangle hold a dark pixel (of the letters).
int rowsWith(const Surface& s, COLORREF, const RECT& r) {
  // All three channels must be below 110, so smoothed grey edges of letters count, while the white
  // fill and the red (200, 0, 0) surface do not. The break makes a row count once however many
  // dark pixels it has.
  int rows = 0;
  for (int y = r.top; y < r.bottom; ++y)
    for (int x = r.left; x < r.right; ++x)
      if (const COLORREF p = s.at(x, y); GetRValue(p) < 110 && GetGValue(p) < 110 && GetBValue(p) < 110) {
        ++rows;
        break;
      }
  return rows;
}

TEST_F(ElementTest, LineBreakGivesTwoLinesAndALongLineIsCutAtTheRightMargin) {
  load("<text-area name='t'><font text-color='0,0,0' back-color='255,255,255' back-fill='true' "
       "right-margin='20' point-size='10'/><default-text>I</default-text></text-area>");
  auto t = make<CKivelTextStyle>("t");
  ASSERT_NE(t, nullptr);
  t->setRect(RECT{0, 0, 120, 60});
  // The surface starts red, so a white corner pixel later can only come from the text area's own
  // fill.
  Surface one(120, 60, RGB(200, 0, 0));
  t->setText("MMMM");
  t->paint(one.dc());
  Surface two(120, 60, RGB(200, 0, 0));
  t->setText("MMMM\nMMMM");
  t->paint(two.dc());
  // The fill covers the whole rectangle; the text lies on one band or two.
  EXPECT_EQ(one.at(119, 59), RGB(255, 255, 255));
  const int oneRows = rowsWith(one, RGB(0, 0, 0), RECT{0, 0, 120, 60});
  const int twoRows = rowsWith(two, RGB(0, 0, 0), RECT{0, 0, 120, 60});
  ASSERT_GT(oneRows, 0);
  // Both lines hold the same letters, so two bands should have twice the dark rows of one; the - 1
  // allows a single row of slack.
  EXPECT_GE(twoRows, 2 * oneRows - 1);
  // A long line stops at the right margin: nothing black right of 100.
  Surface cut(120, 60, RGB(200, 0, 0));
  // Sixty letters are far too wide for the 100 columns left of the margin (120 - 20). The three
  // checks show that text reaches the strip just before the margin, that none passes it, and that
  // none lies below row 20, so the line is cut and not wrapped.
  t->setText(std::string(60, 'M'));
  t->paint(cut.dc());
  EXPECT_GT(rowsWith(cut, RGB(0, 0, 0), RECT{80, 0, 100, 60}), 0);
  EXPECT_EQ(rowsWith(cut, RGB(0, 0, 0), RECT{100, 0, 120, 60}), 0);
  EXPECT_EQ(rowsWith(cut, RGB(0, 0, 0), RECT{0, 20, 120, 60}), 0);
}

// ---------------------------------------------------------------- image buttons

std::vector<MSG> takePosted(HWND hwnd) {
  // Removes the window's messages without dispatching them, so a posted command can be counted
  // instead of being handled.
  std::vector<MSG> out;
  MSG m;
  while (PeekMessageW(&m, hwnd, 0, 0, PM_REMOVE)) out.push_back(m);
  return out;
}

// Gives each test a real window to receive posted commands, and a button at a known place in it.
// Points inside the rectangle, such as (11, 11), are hits; (30, 30) is well outside.
class ImageButtonTest : public ElementTest {
 protected:
  void SetUp() override {
    window_ = plainWindow();
    ASSERT_NE(window_, nullptr);
    // Drop whatever creating the window posted, so that commands() starts from an empty queue.
    takePosted(window_);
  }
  void TearDown() override { DestroyWindow(window_); }
  std::unique_ptr<CKivelImageButton> button(const std::string& attributes) {
    load("<image-button name='ib' resource='b' " + attributes + ">" + kStates + "</image-button>");
    auto b = make<CKivelImageButton>("ib");
    // Same size as a face, 4 by 3, placed away from the origin so that a mix-up between window and
    // button coordinates would show.
    if (b) b->setRect(RECT{10, 10, 14, 13});
    return b;
  }
  // When a window is passed, the button expects points offset by that window's origin. With a null
  // window the points are used as they are, as the painting test does.
  POINT at(int x, int y) const {
    const POINT o = windowOrigin(window_);
    return POINT{o.x + x, o.y + y};
  }
  // Empties the queue, so each call counts only commands posted since the one before. lastW_ and
  // lastL_ keep the values of the latest command and stay unchanged when there is none.
  int commands() {
    int n = 0;
    for (const MSG& m : takePosted(window_))
      if (m.message == WM_COMMAND) {
        ++n;
        lastW_ = m.wParam;
        lastL_ = m.lParam;
      }
    return n;
  }
  HWND window_ = nullptr;
  WPARAM lastW_ = 0;
  LPARAM lastL_ = 0;
};

TEST_F(ImageButtonTest, PressMoveOffReleasePostsNothingAndShowsNormal) {
  auto b = button("command-id='32772'");
  ASSERT_NE(b, nullptr);
  b->onButtonDown(window_, at(11, 11));
  EXPECT_EQ(b->getCurrentStateName(), "pressed");
  // hitTest is more than a query: it also moves the state. Missing the button while it is pressed
  // puts it back to normal, and that is why the release that follows posts nothing.
  EXPECT_FALSE(b->hitTest(window_, at(30, 30), nullptr));
  EXPECT_EQ(b->getCurrentStateName(), "normal");
  b->onButtonUp(window_, at(30, 30));
  EXPECT_EQ(b->getCurrentStateName(), "normal");
  EXPECT_EQ(commands(), 0);
}

TEST_F(ImageButtonTest, PressAndReleaseInsidePostsOneCommand) {
  auto b = button("command-id='32772'");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->getCommandId(), 32772);
  EXPECT_TRUE(b->hitTest(window_, at(11, 11), nullptr));
  EXPECT_EQ(b->getCurrentStateName(), "selected");
  b->onButtonDown(window_, at(11, 11));
  // While the button is held, a hit inside keeps it pressed; the same call before the press gave
  // selected.
  EXPECT_TRUE(b->hitTest(window_, at(12, 11), nullptr));
  EXPECT_EQ(b->getCurrentStateName(), "pressed");
  b->onButtonUp(window_, at(12, 11));
  EXPECT_EQ(b->getCurrentStateName(), "normal");
  EXPECT_EQ(commands(), 1);
  // The whole wParam equals the id, so the upper word is 0, and lParam is 0 as well.
  EXPECT_EQ(lastW_, WPARAM(32772));
  EXPECT_EQ(lastL_, 0);
}

// An id must be a number as a whole: 12x gives 0, not 12, unlike the point size of a font. An id
// of 0 means no command, so a full press and release posts nothing.
TEST_F(ImageButtonTest, WithoutOrWithABadIdNothingIsPosted) {
  for (const char* attributes : {"", "command-id='12x'", "command-id=''"}) {
    auto b = button(attributes);
    ASSERT_NE(b, nullptr) << attributes;
    EXPECT_EQ(b->getCommandId(), 0) << attributes;
    b->onButtonDown(window_, at(11, 11));
    b->onButtonUp(window_, at(11, 11));
    EXPECT_EQ(commands(), 0) << attributes;
  }
}

TEST_F(ImageButtonTest, HiddenButtonIgnoresEveryEventAndPaintsNothing) {
  auto b = button("command-id='5'");
  ASSERT_NE(b, nullptr);
  b->setVisible(false);
  EXPECT_FALSE(b->hitTest(window_, at(11, 11), nullptr));
  b->onButtonDown(window_, at(11, 11));
  b->onButtonUp(window_, at(11, 11));
  b->onMouseLeave(window_);
  // The state name is empty until an event is accepted, so an empty name shows that none of the
  // four calls got through.
  EXPECT_EQ(b->getCurrentStateName(), "");
  EXPECT_EQ(commands(), 0);
  Surface s(20, 20, RGB(3, 3, 3));
  b->paint(s.dc());
  EXPECT_EQ(s.at(11, 11), RGB(3, 3, 3));
}

TEST_F(ImageButtonTest, PaintsTheCurrentStatesPicture) {
  auto b = button("");
  ASSERT_NE(b, nullptr);
  Surface s(20, 20);
  // No event has arrived yet and the state name is still empty, but the normal face is painted.
  b->paint(s.dc());
  EXPECT_EQ(s.at(10, 10), RGB(255, 0, 0));
  b->onButtonDown(nullptr, POINT{11, 11});
  b->paint(s.dc());
  EXPECT_EQ(s.at(10, 10), RGB(0, 255, 0));
  // Leaving ends the press. Without this the hit test below would keep the button pressed, and the
  // face would stay green instead of turning blue.
  b->onMouseLeave(nullptr);
  b->hitTest(nullptr, POINT{11, 11}, nullptr);
  b->paint(s.dc());
  EXPECT_EQ(s.at(10, 10), RGB(0, 0, 255));
}

}  // namespace
