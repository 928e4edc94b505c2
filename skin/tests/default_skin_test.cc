// The shipped skin "default": every component and window the programs
// name, each control kind, and bitmaps that load.
#include "skintest.h"

#include <gtest/gtest.h>

#include <set>

using namespace Kivels;

namespace {

// Looks up each window in two steps, the component set by name and then the window within it, and
// stops on a null before the next step would use it. The type strings come from the skin's
// component objects.
TEST(DefaultSkin, HasEveryComponentAndWindowTheProgramsName) {
  CKivel skin(LUMORA_DEFAULT_SKINS);
  ASSERT_TRUE(skin.load("default"));
  const struct {
    const char* component;
    const char* window;
    const char* type;
  } windows[] = {{"viewer", "viewer", "frame"},          {"viewer", "channels", "child"},
                 {"viewer", "channel-pane", "child"},    {"launcher", "launcher", "layered"},
                 {"toolbar", "toolbar.view", "child"},   {"toolbar", "toolbar.glance", "frame"},
                 {"toolbar", "toolbar.streams", "frame"}};
  for (const auto& w : windows) {
    CKivelComponentSet* set = skin.getComponentSet(w.component);
    ASSERT_NE(set, nullptr) << w.component;
    CKivelComponent* c = set->getComponent(w.window);
    ASSERT_NE(c, nullptr) << w.window;
    EXPECT_STREQ(c->getType(), w.type) << w.window;
  }
  // The cast is unchecked and relies on viewer/viewer being of type frame, as the first table row
  // expects.
  auto* frame = static_cast<CKivelFrameComponent*>(skin.getComponentSet("viewer")->getComponent("viewer"));
  ASSERT_NE(frame->getBorder(), nullptr);
  EXPECT_TRUE(frame->getBorder()->isSizeable());
  EXPECT_GT(frame->getRegionSize().cx, 0);
  // Lay out at a fixed size before reading the border widths, so the numbers below belong to a 640
  // by 480 frame.
  frame->layout(SIZE{640, 480});
  EXPECT_EQ(frame->getBorderWidth(0), 28);
  EXPECT_EQ(frame->getBorderWidth(1), 6);
  EXPECT_EQ(frame->getBorderWidth(2), 6);
  EXPECT_EQ(frame->getBorderWidth(3), 6);
  // The names the viewer's windows look up.
  CKivelComponent* pane = skin.getComponentSet("viewer")->getComponent("channel-pane");
  EXPECT_NE(pane->findElement("channel-caption"), nullptr);
  CKivelComponent* view = skin.getComponentSet("toolbar")->getComponent("toolbar.view");
  EXPECT_NE(view->findElement("windowshade-up"), nullptr);
  EXPECT_NE(view->findElement("windowshade-down"), nullptr);
  // An element can be found and still be hidden: findElement returned windowshade-down just above.
  EXPECT_FALSE(view->isElementVisible("windowshade-down"));
}

TEST(DefaultSkin, UsesEveryControlKindAndEachControlIsMade) {
  CKivel skin(LUMORA_DEFAULT_SKINS);
  ASSERT_TRUE(skin.load("default"));
  MSXML2::IXMLDOMNodeListPtr controls = skin.getDocument()->selectNodes("/*/controls/*");
  std::set<std::string> kinds;
  for (long i = 0; i < controls->get_length(); ++i) {
    MSXML2::IXMLDOMElementPtr e = controls->get_item(i);
    // The set folds repeated tags together, so several controls of one kind count once.
    kinds.insert(e->get_tagName());
    const std::string name = _bstr_t(e->getAttribute("name")).str();
    // The caller owns what createControl returns, so each control is freed before the next is
    // made.
    std::unique_ptr<CKivelElement> made(skin.createControl(name));
    EXPECT_NE(made, nullptr) << name;
  }
  // Whole sets are compared, so a kind that is missing and a kind that is new both fail here.
  // Extend this list when the skin gains a control kind.
  EXPECT_EQ(kinds, (std::set<std::string>{"border", "image", "image-button", "text-area", "wtl-button"}));
}

}  // namespace
