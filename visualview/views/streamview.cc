/*
 * Shows a stream as a stack of cards around a pivot slot and lets the user walk through it by
 * button, key, wheel or date. The stream keeps the position and the view keeps one card or null
 * per slot, so a move first changes the stream and then shifts or rebuilds the cards. Cards carry
 * their offset from the pivot as tag, while the shared selection holds document indices, which
 * outlive scrolling. Hovering starts a background task whose result comes back as a user event and
 * becomes a glance; a selection has a glance of its own.
 */
#include "visualview/views/streamview.h"

#include "visualview/host/documents.h"
#include "visualview/host/resultstream.h"
#include "visualview/host/selection.h"
#include "visualview/host/utilities.h"
#include "visualview/host/viewwindow.h"
#include "visualview/toolkit/decoration.h"
#include "visualview/toolkit/dirtyregion.h"
#include "visualview/toolkit/localtime.h"
#include "visualview/toolkit/fonts.h"
#include "visualview/toolkit/imagecache.h"
#include "visualview/toolkit/viewerskin.h"
#include "visualview/views/card.h"
#include "visualview/views/glance.h"
#include "visualview/views/hiddensound.h"
#include "visualview/views/layout.h"
#include "visualview/views/timeheader.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>

CStreamView::CStreamView(int x, int y, int zOrder, int width, int height)
    : CModeView(x, y, zOrder, width, height, kSkinStream, viewerSkin().loadStreamBackground(),
                viewerSkin().stream.backgroundMode),
      layout_(createLayout(readLayoutOption(), width, height, readCardsSetting())) {
  // Seeds the random scatter of the pictures in onMouseDown().
  std::srand(unsigned(std::time(nullptr)));
  hiddenOverlay_ = new CContainer(0, 0, 0, width, height);
  hiddenOverlay_->prepare();
  hiddenOverlay_->hide();
  addChild(hiddenOverlay_, true);
  const int count = layout_->getCardCount();
  cards_.assign(size_t(count), nullptr);
  // Slot offsets count from the pivot: seven cards with pivot 4 get -4 to 2. Negative offsets lie
  // in the back direction.
  for (int i = 0; i < count; ++i) offsets_.push_back(i - layout_->getPivot());
  // These coordinates are provisional, as the layout places the buttons. They stay hidden until
  // showControls() finds documents in their direction.
  back_ = makeButton(20, 550, kNavLeft, "Scroll the stream back by one document.");
  backPage_ = makeButton(20, 550, kNavLeftPage, "Scroll the stream back by one page.");
  home_ = makeButton(20, 550, kNavHome, "Scroll the stream back all the way.");
  layout_->placeBackButtons(back_, backPage_, home_);
  forward_ = makeButton(80, 550, kNavRight, "Scroll the stream forward by one document.");
  forwardPage_ = makeButton(80, 550, kNavRightPage, "Scroll the stream forward by one page.");
  end_ = makeButton(80, 550, kNavEnd, "Scroll the stream forward all the way.");
  layout_->placeForwardButtons(forward_, forwardPage_, end_);
  timeHeader_ = new CTimeHeader(0, 0, 0, 220, 23);
  timeHeader_->hide();
  addChild(timeHeader_, true);
  layout_->placeTimeHeader(timeHeader_);
  logo_ = new CImageWidget(0, 0, 5000);
  logo_->setImage(viewerSkin().loadStreamLogo());
  logo_->setTooltipText("Brevimark Lumora");
  addChild(logo_, true);
  placeLogo();
  timeNavigator_ = new CTimeNavigator(0, 0, 0, 300, 300);
  auto* panel = new CColorBackground(210, 200, 200);
  panel->style = CDecoration::kSolid;
  timeNavigator_->setBackground(panel);
  // The panel background was allocated here and is handed over to the navigator.
  timeNavigator_->setOwnsBackground(true);
  timeNavigator_->prepare();
  addChild(timeNavigator_, true);
  timeNavigator_->hide();
}

void CStreamView::placeLogo() { logo_->moveTo(width() - logo_->width() - 10, height() - logo_->height() - 10); }

// Cards and glances were added with false, so they are deleted here. This has to happen before the
// base destructors run, as clearCards() also touches the buttons and the time header. The region
// is a dummy, since nothing is redrawn.
CStreamView::~CStreamView() {
  if (hiddenMode_ && arrowCursor) SDL_SetCursor(arrowCursor);
  clearCards();
  CDirtyRegion unused;
  closeSelectionGlance(&unused);
  removeHoverGlance(&unused);
}

void CStreamView::closeSelectionGlance(CDirtyRegion* region) {
  if (!selectionGlance_) return;
  // The bounds are marked while the glance still exists, so the area it covered gets redrawn.
  region->addCopy(selectionGlance_->getBounds());
  removeChild(selectionGlance_);
  delete selectionGlance_;
  selectionGlance_ = nullptr;
}

void CStreamView::removeHoverGlance(CDirtyRegion* region) {
  if (!hoverGlance_) return;
  region->addCopy(hoverGlance_->getBounds());
  removeChild(hoverGlance_);
  delete hoverGlance_;
  hoverGlance_ = nullptr;
}

void CStreamView::onGlanceReady(CUserEvent* event, CDirtyRegion* region) {
  // Taking the document out of the event at once means that the early returns below free it.
  std::unique_ptr<CResultDocument> document(static_cast<CResultDocument*>(event->payload));
  event->payload = nullptr;
  CWidget* hovered = hoveredChild();
  // The source is just compared, not followed, because the card may have been deleted while the
  // task ran. A null source can match an empty slot, but that slot differs from the hovered widget
  // and is turned away below.
  auto it = std::find(cards_.begin(), cards_.end(), static_cast<CWidget*>(event->source));
  // A glance whose card is no longer under the pointer is never shown.
  if (!document || !hovered || it == cards_.end() || *it != hovered) return;
  const int index = (*it)->getDocumentIndex();
  // The selection glance already shows this document, so a second glance would repeat it.
  if (selectionGlance_ && selectionGlance_->getTag() == index) return;
  removeHoverGlance(region);
  auto* glance = new CDocumentGlance(10, 300, 2000, 350, 400);
  glance->setTag(index);
  glance->setDocument(document.release());
  const CStreamTheme& theme = viewerSkin().stream;
  glance->setColours(theme.glanceHoverBackground.rgb, theme.glanceHoverBorder.rgb);
  layout_->sizeGlance(glance);
  glance->prepare();
  hoverGlance_ = glance;
  addChild(glance, false);
  layout_->placeGlance(glance);
  region->addCopy(glance->getBounds());
}

// One selected document gets a full document glance, several get a summary over the stream, and an
// empty selection just closes the old glance. The tag set for a single document lets
// onGlanceReady() recognise it.
void CStreamView::showSelectionGlance(CDirtyRegion* region) {
  closeSelectionGlance(region);
  CDocumentStream* s = stream();
  const std::vector<int>& chosen = selection().selected;
  if (!s || chosen.empty()) return;
  CGlance* glance;
  if (chosen.size() == 1) {
    auto* single = new CDocumentGlance(10, 300, 2000, 350, 400);
    single->setTag(chosen[0]);
    single->setDocument(s->getDocumentAt(chosen[0]));
    glance = single;
  } else {
    glance = new CGlance(0, 0, 50, 400, 400);
    glance->setStream(s);
  }
  layout_->sizeGlance(glance);
  glance->prepare();
  selectionGlance_ = glance;
  addChild(glance, false);
  layout_->placeGlance(glance);
  region->addCopy(glance->getBounds());
}

CImageButton* CStreamView::makeButton(int x, int y, int navigation, const char* tooltip) {
  const CViewerSkin& skin = viewerSkin();
  const auto button = static_cast<SkinNavigationButton>(navigation);
  auto* widget = new CImageButton(x, y, 0, skin.streamNavigationImage(button, kSkinNormal));
  if (SDL_Surface* hover = skin.streamNavigationImage(button, kSkinHover)) widget->setHoverImage(hover);
  if (SDL_Surface* pressed = skin.streamNavigationImage(button, kSkinPressed)) widget->setPressedImage(pressed);
  widget->setListener(this);
  widget->setTooltipText(tooltip);
  widget->prepare();
  widget->hide();
  addChild(widget, true);
  return widget;
}

// Returns null for a slot past either end of the stream, so code walking cards_ must expect gaps.
// The index runs against the offset: with 10 preceding documents, offset -2 is document 12 and
// offset 1 is document 9.
CCard* CStreamView::makeCard(int slot) {
  CDocumentStream* s = stream();
  const int offset = offsets_[size_t(slot)];
  if (!s || !s->hasDocument(offset)) return nullptr;
  CCard* card = CCard::create(s, s->getPrecedingCount() - offset);
  card->setTag(offset);
  card->prepare();
  addChild(card, false);
  ++cardsMade_;
  return card;
}

// The slots are overwritten without deleting what they held, so clearCards() must have run before.
void CStreamView::createCards() {
  for (int i = cardCount() - 1; i >= 0; --i) cards_[size_t(i)] = makeCard(i);
}

// Besides the cards this hides the buttons, time header and navigator, and removes the hover
// glance, which belonged to one of the cards. The selection glance stays; callers that want it
// gone close it themselves.
void CStreamView::clearCards() {
  for (CCard*& card : cards_) {
    if (!card) continue;
    removeChild(card);
    delete card;
    card = nullptr;
  }
  for (CImageButton* button : {back_, backPage_, home_, forward_, forwardPage_, end_}) {
    if (button) button->hide();
  }
  if (timeHeader_) timeHeader_->hide();
  if (timeNavigator_) timeNavigator_->hide();
  CDirtyRegion unused;
  removeHoverGlance(&unused);
}

void CStreamView::layoutAll() {
  // The layout works on CLayoutCard pointers, and a vector of CCard pointers can't be passed as
  // such, so they are copied. Empty slots stay null.
  std::vector<CLayoutCard*> slots(cards_.begin(), cards_.end());
  layout_->placeCards(slots.data());
  layout_->placeGlance(selectionGlance_);
  layout_->sizeCards(slots.data());
  layout_->sizeGlance(selectionGlance_);
  layout_->placeBackButtons(back_, backPage_, home_);
  layout_->placeForwardButtons(forward_, forwardPage_, end_);
  layout_->placeTimeHeader(timeHeader_);
  // The navigator is centred on the header and stands on its top edge, so the header must be
  // placed first. A header at x 300 and 220 wide puts the 300 wide navigator at 300 + (220 - 300)
  // / 2 = 260.
  timeNavigator_->moveTo(timeHeader_->homeX() + (timeHeader_->width() - timeNavigator_->width()) / 2,
                         timeHeader_->homeY() - timeNavigator_->height());
}

// Header and navigator follow the pivot card's document. With no pivot card they keep their last
// values, and a date that can't be parsed leaves the navigator as it was.
void CStreamView::updateTimeHeader() {
  CCard* pivot = cards_[size_t(layout_->getPivot())];
  CDocumentStream* s = stream();
  if (!pivot || !s) return;
  std::unique_ptr<CResultDocument> document(s->getDocumentAt(pivot->getDocumentIndex()));
  if (!document) return;
  const std::string created = document->getCreationTime();
  timeHeader_->setText(formatLongDate(created));
  const CDate date = parseIsoDateTime(created);
  SYSTEMTIME day;
  if (date.status == CDate::kValid && VariantTimeToSystemTime(date.date, &day)) timeNavigator_->setDate(day);
}

void CStreamView::navigateToDate(CDirtyRegion* region) {
  CDocumentStream* s = stream();
  if (!s) return;
  // The navigator holds a local date and the stream is searched in universal time. If the stream
  // doesn't move, the cards stay as they are.
  if (!s->goToTime(localToUniversalTime(timeNavigator_->getDate()))) return;
  clearCards();
  createCards();
  layoutAll();
  showControls();
  region->add(getBounds(), false);
}

// This shows controls but hides none, so it relies on clearCards() having hidden them before.
void CStreamView::showControls() {
  CDocumentStream* s = stream();
  if (!s) return;
  // The page buttons stay hidden.
  if (s->hasDocument(-1)) {
    back_->show();
    home_->show();
  }
  if (s->hasDocument(1)) {
    forward_->show();
    end_->show();
  }
  if (s->hasDocument(0)) {
    updateTimeHeader();
    timeHeader_->show();
  }
}

void CStreamView::rebuild(CDirtyRegion* region) {
  clearCards();
  createCards();
  layoutAll();
  showControls();
  region->add(getBounds(), false);
}

void CStreamView::setStream(CDocumentStream* newStream) {
  // The base must take the stream first, because makeCard() reads it through stream().
  CModeView::setStream(newStream);
  try {
    if (newStream && newStream->hasDocument(0)) {
      createCards();
      layoutAll();
    }
    selection().anchor = 0;
  } catch (const std::exception&) {
    // Cards made before the failure are removed and the stream is given up, so the view ends up
    // empty rather than half filled.
    clearCards();
    CModeView::setStream(nullptr);
  }
}

CDocumentStream* CStreamView::releaseStream() {
  // With the mark cleared, the next stream event is shown in full again.
  shown_ = false;
  return CModeView::releaseStream();
}

// The redraw of the whole view is left to removeDeletedDocuments(), which marks it after this
// call.
void CStreamView::documentsRemoved(CDirtyRegion* region) {
  closeSelectionGlance(region);
  clearCards();
  createCards();
  layoutAll();
  showControls();
}

void CStreamView::show(CDocumentStream* newStream, CDirtyRegion* region) {
  clearCards();
  shown_ = true;
  setStream(newStream);
  showControls();
  region->add(getBounds(), false);
}

// Shifts the cards by one slot after the stream has moved, so just one new card is made. With
// cards A B C D, n = 1 gives B C D and a new card, and any other value gives a new card and A B C.
void CStreamView::scrollBy(int n) {
  const int count = cardCount();
  if (n == 1) {
    if (CCard* gone = cards_[0]) {
      removeChild(gone);
      delete gone;
    }
    for (int i = 0; i + 1 < count; ++i) {
      cards_[size_t(i)] = cards_[size_t(i + 1)];
      // The card keeps its document, but its offset has changed and the tag must follow. With 10
      // preceding documents, index 8 sits at offset 2; one step forward leaves 9 preceding, and
      // the same card is at offset 1.
      if (cards_[size_t(i)]) cards_[size_t(i)]->setTag(offsets_[size_t(i)]);
    }
    cards_[size_t(count - 1)] = makeCard(count - 1);
  } else {
    if (CCard* gone = cards_[size_t(count - 1)]) {
      removeChild(gone);
      delete gone;
    }
    for (int i = count - 1; i > 0; --i) {
      cards_[size_t(i)] = cards_[size_t(i - 1)];
      if (cards_[size_t(i)]) cards_[size_t(i)]->setTag(offsets_[size_t(i)]);
    }
    cards_[0] = makeCard(0);
  }
  for (CCard* card : cards_) {
    // A card faded by hovering may have moved away from the pointer, so full opacity is restored.
    if (card) card->setAlpha(255);
  }
  layoutAll();
  updateTimeHeader();
}

void CStreamView::step(bool back, CDirtyRegion* region) {
  CDocumentStream* s = stream();
  if (!s) return;
  try {
    // The stream refuses to move at its end, and then nothing changes.
    if (!(back ? s->moveNext() : s->movePrevious())) return;
    scrollBy(back ? -1 : 1);
    region->add(getBounds(), false);
    // The near buttons continue in the direction just taken and the far ones lead back. Near ones
    // are hidden when that end is reached; far ones appear once there is something to return to.
    // Index 1, the page button, is skipped when showing.
    CImageButton* const near[3] = {back ? back_ : forward_, back ? backPage_ : forwardPage_, back ? home_ : end_};
    CImageButton* const far[3] = {back ? forward_ : back_, back ? forwardPage_ : backPage_, back ? end_ : home_};
    if (!s->hasDocument(back ? -1 : 1)) {
      for (CImageButton* b : near) {
        b->hide();
        region->addCopy(b->getBounds());
      }
    }
    if (far[0]->isHidden() && s->hasDocument(back ? 1 : -1)) {
      far[0]->show();
      far[2]->show();
      for (CImageButton* b : far) region->addCopy(b->getBounds());
    }
  } catch (const std::exception&) {
    clearCards();
    region->add(getBounds(), false);
  }
}

// Runs the stream to its end first and rebuilds the cards once, instead of making new ones for
// each document passed.
void CStreamView::stepAll(bool back, CDirtyRegion* region) {
  CDocumentStream* s = stream();
  if (!s) return;
  bool moved = false;
  while (back ? s->moveNext() : s->movePrevious()) moved = true;
  if (moved) rebuild(region);
}

void CStreamView::clicked(CMouseEvent*, CDirtyRegion* region, CButton* button) {
  if (!stream()) return;
  if (button == back_) {
    step(true, region);
  } else if (button == forward_) {
    step(false, region);
  } else if (button == home_) {
    stepAll(true, region);
  } else if (button == end_) {
    stepAll(false, region);
  } else if (button == backPage_ || button == forwardPage_) {
    // A page is the number of slots after the pivot: seven cards with pivot 4 give 7 - 4 - 1 = 2.
    // The loop stops early where the stream ends.
    const int page = cardCount() - layout_->getPivot() - 1;
    CDocumentStream* s = stream();
    int done = 0;
    while (done < page && (button == backPage_ ? s->moveNext() : s->movePrevious())) ++done;
    if (done > 0) rebuild(region);
  }
}

// Holding a button acts like clicking it, so scrolling goes on while the hold is reported.
void CStreamView::held(CMouseEvent* event, CDirtyRegion* region, CButton* button) { clicked(event, region, button); }

// The value 100 turns on the hidden mode, in which onMouseDown() takes the presses away from the
// cards. It lasts until a button other than 1 is pressed.
void CStreamView::onHiddenKeySequence(void* arg, CDirtyRegion* region) {
  if (arg && *static_cast<int*>(arg) == 100) {
    if (crossCursor) SDL_SetCursor(crossCursor);
    hiddenOverlay_->show();
    hiddenMode_ = true;
  }
  CModeView::onHiddenKeySequence(arg, region);
}

void CStreamView::onMouseDown(CMouseEvent* event, CDirtyRegion* region) {
  if (hiddenMode_) {
    if (event->button == 1) {
      for (int i = 0; i < 20; ++i) {
        SDL_Surface* shot = CImageCache::instance().load("images\\sshot.png");
        if (!shot) break;
        // The pictures scatter from -20 to +19 pixels around the pointer: a press at x 100 puts
        // them between 80 and 119.
        const int x = event->x - 20 + std::rand() % 40, y = event->y - 20 + std::rand() % 40;
        hiddenOverlay_->addLayer(shot, new SDL_Rect{Sint16(x), Sint16(y), Uint16(shot->w), Uint16(shot->h)}, true);
      }
      playHiddenSound();
    } else {
      if (arrowCursor) SDL_SetCursor(arrowCursor);
      hiddenOverlay_->clearLayers();
      hiddenOverlay_->hide();
      hiddenMode_ = false;
    }
    region->add(getBounds(), false);
    return;
  }
  CModeView::onMouseDown(event, region);
  if (!stream()) return;
  // SDL reports the wheel as buttons 4 and 5; up moves forward and down moves back.
  if (event->button == 4) clicked(event, region, forward_);
  if (event->button == 5) clicked(event, region, back_);
}

void CStreamView::onKey(int* code, CDirtyRegion* region) {
  CDocumentStream* s = stream();
  if (!s || !code) return;
  CMouseEvent press;
  switch (*code) {
    case 0:
      // Keys reuse the button path with a made-up press, so stepping by key updates cards and
      // buttons just as a click does.
      press = CMouseEvent{1, back_->homeX(), back_->homeY()};
      clicked(&press, region, back_);
      break;
    case 1:
      press = CMouseEvent{1, forward_->homeX(), forward_->homeY()};
      clicked(&press, region, forward_);
      break;
    case 4:
      stepAll(true, region);
      break;
    case 5:
      stepAll(false, region);
      break;
    case 6:
      if (CCard* pivot = cards_[size_t(layout_->getPivot())]) {
        press = CMouseEvent{1, pivot->homeX(), pivot->homeY()};
        pivot->onMouseDown(&press, region);
      }
      break;
    case 10: {
      const CSelection& chosen = selection();
      if (chosen.selected.empty()) break;
      // The menu goes to the anchor's card if it is selected and in view, otherwise to the last
      // selected card found. If no selected card is in view, it opens at the pointer.
      CCard* target = nullptr;
      for (CCard* card : cards_) {
        if (!card || card->isHidden() || !card->isSelected()) continue;
        if (card->getDocumentIndex() == chosen.anchor) {
          target = card;
          break;
        }
        target = card;
      }
      if (target) {
        press = CMouseEvent{3, target->x() + 40, target->y() + 5};
        target->onClick(&press, region);
      } else {
        int x = 0, y = 0;
        viewMouseState(&x, &y);
        auto* point = new CPoint{x, y};
        if (HWND window = viewWindow()) {
          POINT p{x, y};
          ClientToScreen(window, &p);
          point->x = p.x;
          point->y = p.y;
        }
        // The handler of the event frees the point; if the event isn't accepted, it is freed here.
        if (!pushUserEvent(USER_EVENT_CONTEXT_MENU, 0, nullptr, point, 0)) delete point;
      }
      break;
    }
    case 11:
      if (!selection().selected.empty()) requestDeleteCommand();
      break;
    case 7:
      for (int index : selection().selected) {
        std::unique_ptr<CResultDocument> document(s->getDocumentAt(index));
        if (document) document->open();
      }
      break;
    default:
      break;
  }
}

void CStreamView::setSize(int width, int height) {
  CModeView::setSize(width, height);
  hiddenOverlay_->setSize(width, height);
  // The layout must know the new size before layoutAll() asks it for positions.
  layout_->setSize(width, height);
  layoutAll();
  placeLogo();
}

// Here a lower z-order means in front. Cards that overlap the given one and lie before it get the
// new alpha, so the same call with 255 undoes the fade.
void CStreamView::fadeCardsInFront(CCard* card, Uint8 alpha, CDirtyRegion* region) {
  const SDL_Rect bounds = *card->getBounds();
  for (CCard* other : cards_) {
    if (!other || other == card || other->zOrder() >= card->zOrder() || !other->intersects(&bounds)) continue;
    other->setAlpha(alpha);
    region->addCopy(other->getBounds());
  }
}

void CStreamView::dispatchMouseEnter(CWidget* child, CDirtyRegion* region) {
  // Changes are gathered in a region of their own and passed on as one enclosing rectangle,
  // because fading can touch many overlapping cards.
  CDirtyRegion local;
  CModeView::dispatchMouseEnter(child, &local);
  auto it = std::find(cards_.begin(), cards_.end(), child);
  if (it != cards_.end()) {
    removeHoverGlance(&local);
    // The task reads its own copy of the document.
    CDocumentStream* s = stream();
    if (s) startGlanceTask(static_cast<CWidget*>(*it), s->getDocumentAt((*it)->getDocumentIndex()));
    if (cardTransparency()) fadeCardsInFront(*it, 21, &local);
  }
  if (SDL_Rect* all = local.bounds()) region->addCopy(all);
}

void CStreamView::dispatchMouseLeave(CWidget* child, CDirtyRegion* region) {
  CDirtyRegion local;
  CModeView::dispatchMouseLeave(child, &local);
  auto it = std::find(cards_.begin(), cards_.end(), child);
  if (it != cards_.end()) {
    removeHoverGlance(&local);
    // The overlapping cards get back the full opacity they lost on entering.
    if (cardTransparency()) fadeCardsInFront(*it, 255, &local);
  }
  if (SDL_Rect* all = local.bounds()) region->addCopy(all);
}

CCard* CStreamView::cardOfIndex(int documentIndex) const {
  for (CCard* card : cards_) {
    if (card && card->getDocumentIndex() == documentIndex) return card;
  }
  return nullptr;
}

void CStreamView::onDocumentClicked(CUserEvent* event, CDirtyRegion* region) {
  // The card may have gone with a step since the press was posted.
  auto* clicked = static_cast<CWidget*>(event->source);
  auto it = std::find(cards_.begin(), cards_.end(), clicked);
  // A null source could match an empty slot in the search, so it is checked separately.
  if (!clicked || it == cards_.end()) return;
  CCard* card = *it;
  const int d = card->getDocumentIndex();
  CSelection& chosen = selection();
  const SDLMod modifiers = static_cast<SDLMod>(event->value);
  if (modifiers & KMOD_SHIFT) {
    chosen.selected.clear();
    // Shift selects from the anchor to the clicked document in either direction and leaves the
    // anchor in place for the next shift click. Anchor 3 and document 6 give 3, 4, 5, 6; document
    // 1 gives 3, 2, 1. The loop stops short of the clicked document, which is added after it.
    const int stepDir = d >= chosen.anchor ? 1 : -1;
    for (int i = chosen.anchor; i != d; i += stepDir) chosen.selected.push_back(i);
    if (!chosen.contains(d)) chosen.selected.push_back(d);
  } else if (modifiers & KMOD_CTRL) {
    // Ctrl toggles one document and makes it the new anchor, even when it is being deselected.
    chosen.anchor = d;
    if (card->isSelected()) {
      chosen.remove(d);
    } else {
      chosen.selected.push_back(d);
    }
  } else {
    chosen.anchor = d;
    // Clicking the sole selected document again changes nothing, so its glance isn't rebuilt.
    if (card->isSelected() && chosen.selected.size() == 1 && chosen.selected[0] == d) return;
    chosen.selected.assign(1, d);
  }
  for (CCard* c : cards_) {
    if (!c) continue;
    // The cards are matched to the index list, and just those that change are redrawn. Selected
    // documents without a card remain in the list.
    const bool wanted = chosen.contains(c->getDocumentIndex());
    if (wanted == c->isSelected()) continue;
    if (wanted) c->select();
    else c->deselect();
    region->addCopy(c->getBounds());
  }
  showSelectionGlance(region);
  publishMenuTargets();
}

void CStreamView::onUserEvent(CUserEvent* event, CDirtyRegion* region) {
  switch (event->code) {
    case USER_EVENT_NEW_STREAM:
      shown_ = false;
      clearCards();
      closeSelectionGlance(region);
      region->add(getBounds(), false);
      CModeView::setStream(nullptr);
      break;
    case USER_EVENT_SERVER_STATUS: {
      auto* newStream = static_cast<CDocumentStream*>(event->payload);
      if (!shown_) {
        // Before the stack is shown, the first server's count decides: with seven cards it must
        // reach 14. A stream with fewer results waits for the stream-changed event.
        auto* status = reinterpret_cast<const CStatusEntryArray*>(event->value2);
        // The stack waits for two screens of results or the stream's change.
        if (!newStream || !status || status->count() == 0 || status->at(0).count < 2 * cardCount()) break;
        show(newStream, region);
      } else if (newStream == stream()) {
        // The stream on show may have grown, so buttons hidden at its former end can appear now.
        if (back_->isHidden() && newStream->hasDocument(-1)) {
          back_->show();
          home_->show();
          for (CImageButton* b : {back_, backPage_, home_}) region->addCopy(b->getBounds());
        }
        if (forward_->isHidden() && newStream->hasDocument(1)) {
          forward_->show();
          end_->show();
          for (CImageButton* b : {forward_, forwardPage_, end_}) region->addCopy(b->getBounds());
        }
      }
      break;
    }
    case USER_EVENT_STREAM_CHANGED:
      if (!shown_ && event->payload) show(static_cast<CDocumentStream*>(event->payload), region);
      // This goes past CModeView on purpose: its branch would call setStream() again, and
      // createCards() would overwrite slots whose cards are still in the tree.
      CContainer::onUserEvent(event, region);
      return;
    case USER_EVENT_DOCUMENT_CLICKED:
      onDocumentClicked(event, region);
      return;
    case USER_EVENT_GLANCE_READY:
      onGlanceReady(event, region);
      return;
    case USER_EVENT_NAVIGATE_TO_DATE:
      navigateToDate(region);
      break;
    case USER_EVENT_WIDGET_CHANGED: {
      // Its document is gone: out of the stream, and the stack made anew.
      auto it = std::find(cards_.begin(), cards_.end(), static_cast<CWidget*>(event->payload));
      CDocumentStream* s = stream();
      if (it == cards_.end() || !*it || !s) break;
      // With false the argument is the offset held in the card's tag; removeDeletedDocuments()
      // passes true with a document index.
      if (s->removeDocument((*it)->getTag(), false)) {
        // The extra reference keeps the stream alive while the view drops its own; setStream()
        // then takes a new one and this one is released.
        s->addRef();
        clearCards();
        CModeView::setStream(nullptr);
        setStream(s);
        s->release();
        showControls();
        region->add(getBounds(), false);
      }
      return;
    }
    case USER_EVENT_CONTEXT_MENU: {
      // The point belongs to this handler from here on and is freed even when no menu is
      // requested.
      std::unique_ptr<CPoint> point(static_cast<CPoint*>(event->payload));
      event->payload = nullptr;
      if (selection().selected.empty()) return;
      auto it = std::find(cards_.begin(), cards_.end(), static_cast<CWidget*>(event->source));
      // -1 stands for no particular card, as when the menu was opened at the pointer.
      const int primary = it != cards_.end() && *it ? (*it)->getDocumentIndex() : -1;
      if (point) requestContextMenu(primary, point->x, point->y);
      return;
    }
    default:
      break;
  }
  CModeView::onUserEvent(event, region);
}
