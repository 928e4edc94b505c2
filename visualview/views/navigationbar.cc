/*
 * Builds the thumbnail view's navigation buttons and caption and lays them out from the strip's
 * size. prepare() creates the widgets, so the public pointers are null until it has run, and the
 * owner must wait for that before using them. It makes a new set at each call and is meant to run
 * once. Later caption changes go through setCaption(), which aligns the text again.
 */
#include "visualview/views/navigationbar.h"

#include "visualview/toolkit/buttons.h"
#include "visualview/toolkit/fonts.h"
#include "visualview/toolkit/textwidgets.h"
#include "visualview/toolkit/viewerskin.h"

#include <algorithm>

namespace {

// The position given here is provisional, since prepare() moves the button. Hover and pressed
// pictures are optional and are set just when the skin has them.
CImageButton* makeButton(SkinNavigationButton which, const char* tooltip) {
  const CViewerSkin& skin = viewerSkin();
  auto* button = new CImageButton(0, 2, 0, skin.load(skin.thumbnail.navigation[which][kSkinNormal]));
  if (SDL_Surface* hover = skin.load(skin.thumbnail.navigation[which][kSkinHover])) button->setHoverImage(hover);
  if (SDL_Surface* pressed = skin.load(skin.thumbnail.navigation[which][kSkinPressed]))
    button->setPressedImage(pressed);
  button->setTooltipText(tooltip);
  return button;
}

}  // namespace

CNavigationBar::CNavigationBar(int x, int y, int zOrder, int width, int height)
    : CContainer(x, y, zOrder, width, height) {}

CNavigationBar::~CNavigationBar() = default;

void CNavigationBar::prepare() {
  const CSkinFont& font = viewerSkin().thumbnail.navigationCaption;
  // The text is a placeholder until setCaption() is called; a skin without a font for the caption
  // gets the default bold one.
  caption = new CTextLabel(75, 4, 0, "Text goes here.", font.font ? font.font : defaultBoldFont());
  std::copy(font.colour.rgb, font.colour.rgb + 3, caption->colour);
  caption->setHAlign(3);
  caption->prepare();
  caption->align(width(), height());
  addChild(caption, true);

  homeButton = makeButton(kNavHome, "Scroll the stream back all the way.");
  homeButton->moveTo(2, 2);
  backPageButton = makeButton(kNavLeftPage, "Scroll the stream back by one page.");
  // A button's place follows from its neighbour's position and width, so the order of these steps
  // matters. With buttons 20 wide, the left group starts at 2, 22 and 42.
  backPageButton->moveTo(homeButton->homeX() + homeButton->width(), 2);
  backButton = makeButton(kNavLeft, "Scroll the stream back by one document.");
  backButton->moveTo(backPageButton->homeX() + backPageButton->width(), 2);
  endButton = makeButton(kNavEnd, "Scroll the stream forward all the way.");
  // The right group is packed inwards from the edge: a strip 400 wide with buttons 20 wide puts
  // them at 380, 360 and 340.
  endButton->moveTo(width() - endButton->width(), 2);
  forwardPageButton = makeButton(kNavRightPage, "Scroll the stream forward by one page.");
  forwardPageButton->moveTo(endButton->homeX() - forwardPageButton->width(), 2);
  forwardButton = makeButton(kNavRight, "Scroll the stream forward by one document.");
  forwardButton->moveTo(forwardPageButton->homeX() - forwardButton->width(), 2);
  for (CImageButton* button : {homeButton, backPageButton, backButton, endButton, forwardPageButton, forwardButton}) {
    button->prepare();
    addChild(button, true);
  }
}

// Before prepare() there is no label and the text is dropped. Afterwards the label is aligned
// again, as its old place was worked out for the old text.
void CNavigationBar::setCaption(const std::string& text) {
  if (!caption) return;
  caption->setText(text);
  caption->prepare();
  caption->align(width(), height());
}
