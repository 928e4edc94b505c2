/*
 * Shows the progress of a search in a sliding panel driven by user events and a small state
 * machine. A new stream empties the panel and slides it out, status events for the current query
 * rebuild its lines, and the end of the search starts a timer that closes it. Opening and closing
 * take two animations each, chained by nextAnimation() through state_. The bar, tab, box and
 * catalogs title live as long as the panel; the other labels and icons are thrown away and made
 * anew for each status.
 */
#include "visualview/views/statusbar.h"

#include "visualview/host/resultstream.h"
#include "visualview/host/searchrun.h"
#include "visualview/toolkit/decoration.h"
#include "visualview/toolkit/dirtyregion.h"
#include "visualview/toolkit/fonts.h"
#include "visualview/toolkit/imagecache.h"
#include "visualview/toolkit/textwidgets.h"
#include "visualview/toolkit/viewerskin.h"

#include <algorithm>

namespace {

const char kBoxPicture[] = "images\\searchstatusbox.png";
const char kCheckPicture[] = "images\\serv_check.png";
const char kAlertPicture[] = "images\\serv_alert.png";

}  // namespace

CSearchStatusBar::CSearchStatusBar(int x, int y, int zOrder) : CContainer(x, y, zOrder, 0, 0) {
  const CViewerSkin& skin = viewerSkin();
  SDL_Surface* bar = skin.statusBarImage();
  SDL_Surface* tab = skin.statusBarTabImage(kSkinNormal);
  SDL_Surface* tabHover = skin.statusBarTabImage(kSkinHover);
  SDL_Surface* tabPressed = skin.statusBarTabImage(kSkinPressed);
  // The layout is derived from the picture sizes, and a missing picture counts as zero wide and
  // high.
  tabWidth_ = tab ? tab->w : 0;
  barWidth_ = bar ? bar->w : 0;
  barHeight_ = bar ? bar->h : 0;

  barImage_ = new CImageWidget(tabWidth_, 0, 1);
  barImage_->setImage(bar);
  barImage_->prepare();
  tabButton_ = new CImageButton(0, 0, 1, tab);
  if (tabHover) tabButton_->setHoverImage(tabHover);
  if (tabPressed) tabButton_->setPressedImage(tabPressed);
  tabButton_->setListener(this);
  tabButton_->prepare();

  statusBox_ = new CContainer(tabWidth_ + 1, barHeight_ - 1, 10, barWidth_ - 2, 99 - barHeight_);
  statusBox_->setBackground(new CImageBackground(kBoxPicture, CImageBackground::kTiled));
  catalogsLabel_ = new CTextLabel(catalogsX_, catalogsY_, 0, "Catalogs", getFont("Arial Bold", 10));
  catalogsLabel_->prepare();
  statusBox_->addChild(catalogsLabel_, false);
  addLabel(statusX_, 5, 50, "Search Status", true);
  addLabel(sizeX_, 5, 50, "Size", true);
  addLabel(statusX_, 23, 0, "Waiting for a search...", false);

  addChild(barImage_, false);
  addChild(tabButton_, false);
  addChild(statusBox_, false);
  // The box starts raised, its bottom edge level with barHeight_ - 1. With a bar 20 high the box
  // is 79 high and sits at y = 20 - 79 - 1 = -60, so it ends at 19.
  statusBox_->moveTo(tabWidth_ + 1, barHeight_ - statusBox_->height() - 1);
  // Both ends share one y, so the panel slides sideways; dockRight() fills in the real x
  // positions.
  closedY_ = openY_ = y;
  closedX_ = openX_ = 0;
  CContainer::setSize(tabWidth_ + barWidth_, 100);
  statusBox_->setSize(statusBox_->width(), 100 - barHeight_ - 1);
}

// The permanent widgets were added with false and are deleted here. Both containers are emptied
// first, so neither is left holding a deleted child.
CSearchStatusBar::~CSearchStatusBar() {
  removeAllChildren();
  statusBox_->removeAllChildren();
  delete barImage_;
  delete tabButton_;
  delete statusBox_;
  delete catalogsLabel_;
}

CButton* CSearchStatusBar::tabButton() const { return tabButton_; }

CTextLabel* CSearchStatusBar::addLabel(int x, int y, int zOrder, const std::string& text, bool title) {
  auto* label = new CTextLabel(x, y, zOrder, text, title ? getFont("Arial Bold", 10) : defaultFont());
  label->prepare();
  statusBox_->addChild(label, true);
  return label;
}

void CSearchStatusBar::addIcon(const char* path, int x, int y) {
  auto* icon = new CImageWidget(x, y, 50);
  icon->setImage(CImageCache::instance().load(path));
  icon->prepare();
  statusBox_->addChild(icon, true);
}

// The box takes the height left below the bar, less one pixel: 100 with a bar of 20 gives 79.
void CSearchStatusBar::setSize(int width, int height) {
  CContainer::setSize(width, height);
  statusBox_->setSize(statusBox_->width(), height - barHeight_ - 1);
}

// With a parent 800 wide, a tab of 20 and a bar of 400, the closed x is 781, which leaves the tab
// showing, and the open x is 380. A panel at rest moves at once; during an animation just the
// stored ends change.
void CSearchStatusBar::dockRight(int parentWidth, int) {
  closedX_ = parentWidth - tabWidth_ + 1;
  openX_ = parentWidth - width();
  if (state_ == kClosed) moveTo(closedX_, homeY());
  if (state_ == kOpen) moveTo(openX_, homeY());
}

// Takes everything out of both containers, the permanent widgets included, so resetBox() has to
// follow before the panel is shown again.
void CSearchStatusBar::empty() {
  statusBox_->removeAllChildren();
  removeAllChildren();
}

// Puts the permanent widgets back and makes new column titles. It expects empty() to have run, as
// it would otherwise add the same widgets a second time.
void CSearchStatusBar::resetBox() {
  addChild(barImage_, false);
  addChild(tabButton_, false);
  addChild(statusBox_, false);
  catalogsLabel_->moveTo(catalogsX_, catalogsY_);
  statusBox_->addChild(catalogsLabel_, false);
  addLabel(statusX_, 5, 50, "Search Status", true);
  addLabel(sizeX_, 5, 50, "Size", true);
  setSize(width(), 100);
}

void CSearchStatusBar::showStatus(const CStatusEntryArray* statusList, CDocumentStream* stream) {
  try {
    int y = 23;
    for (int i = 0; statusList && i < statusList->count(); ++i) {
      const CStatusEntry& entry = statusList->at(i);
      // A negative count means no number to show; a blank keeps the column empty.
      const std::string count = entry.count < 0 ? " " : std::to_string(entry.count);
      CTextLabel* status = addLabel(statusX_, y, 50, entry.status, false);
      if (!entry.message.empty()) status->setTooltipText(entry.message);
      addLabel(sizeX_, y, 50, count, false);
      if (entry.status == "Complete") {
        addIcon(kCheckPicture, iconX_, y + 2);
      } else if (entry.status != "In Progress" && entry.status != "Retrieving") {
        // Servers still at work get no icon. Any status other than the two running ones and
        // "Complete" counts as a problem and gets the alert.
        addIcon(kAlertPicture, iconX_, y + 1);
      }
      y += 18;
    }
    y = 5 + 20;
    for (int i = 0; stream && i < stream->catalogs.count(); ++i) {
      const CCatalogInfo* catalog = stream->catalogs.at(i);
      if (!catalog) continue;
      CTextLabel* name = addLabel(catalogsX_, y, 50, catalog->displayName, false);
      name->setTooltipText(catalog->description);
      if (catalog->enabled) addIcon(kCheckPicture, 12, y + 2);
      y += defaultFont()->height();
    }
    // The panel grows with the catalog column: five catalogs at a font height of 15 bring y from
    // 25 to 100 and the height to 130. Short lists keep the minimum of 100.
    setSize(width(), std::max(100, y + 30));
  } catch (const std::exception&) {
    // Lines added before the failure are discarded along with the rest, so no half-built list
    // stays on show.
    empty();
    resetBox();
  }
}

void CSearchStatusBar::slideOut() {
  state_ = kSlidingOut;
  setAnimation(new CMoveAnimation(closedX_, closedY_, openX_, openY_, kSlideMs));
}

// The target is worked out from the box's present height, since showStatus() may have changed it
// after the box dropped.
void CSearchStatusBar::raiseBox() {
  state_ = kRising;
  setAnimation(new CTargetMoveAnimation(statusBox_, statusBox_->homeX(), statusBox_->homeY(), statusBox_->homeX(),
                                        barHeight_ - statusBox_->height() - 1, kBoxMoveMs));
}

void CSearchStatusBar::onUserEvent(CUserEvent* event, CDirtyRegion* region) {
  switch (event->code) {
    case USER_EVENT_NEW_STREAM:
      // A close still pending from the last search would otherwise shut the panel during the new
      // one.
      timer_.cancel();
      timer_ = CWidgetTimer::Handle();
      empty();
      resetBox();
      slideOut();
      return;
    case USER_EVENT_SERVER_STATUS: {
      auto* stream = static_cast<CDocumentStream*>(event->payload);
      // Status of a stream other than the current query's is ignored.
      if (!stream || stream != currentQueryStream()) return;
      empty();
      resetBox();
      showStatus(reinterpret_cast<const CStatusEntryArray*>(event->value2), stream);
      region->addCopy(getBounds());
      return;
    }
    case USER_EVENT_SEARCH_DONE:
      timer_.cancel();
      // The old timer is cancelled first, so a second end of search restarts the delay instead of
      // adding another close.
      timer_ = CWidgetTimer::start(new CWidgetTimer(kCloseDelayMs, 0, this, nullptr, 0));
      return;
    case USER_EVENT_WIDGET_TIMER:
      if (event->source != this) return;
      timer_ = CWidgetTimer::Handle();
      // If the panel was closed by hand or is moving when the timer fires, there is nothing to do.
      if (state_ == kOpen) raiseBox();
      return;
    default:
      CContainer::onUserEvent(event, region);
  }
}

// state_ names the animation that has just run; this moves it on and returns the next one, or null
// at rest. Opening goes from kSlidingOut through kDropping to kOpen, 200 + 150 = 350 ms in all,
// and closing from kRising through kSlidingIn to kClosed.
CAnimation* CSearchStatusBar::nextAnimation() {
  switch (state_) {
    case kSlidingOut:
      state_ = kDropping;
      return new CTargetMoveAnimation(statusBox_, statusBox_->homeX(), statusBox_->homeY(), statusBox_->homeX(),
                                      barHeight_ - 1, kBoxMoveMs);
    case kDropping:
      state_ = kOpen;
      return nullptr;
    case kRising:
      state_ = kSlidingIn;
      return new CMoveAnimation(openX_, openY_, closedX_, closedY_, kSlideMs);
    case kSlidingIn:
      state_ = kClosed;
      return nullptr;
    default:
      return nullptr;
  }
}

// Clicks during an animation are ignored, since the state then is neither open nor closed.
void CSearchStatusBar::clicked(CMouseEvent*, CDirtyRegion*, CButton*) {
  if (state_ == kClosed) {
    slideOut();
  } else if (state_ == kOpen) {
    raiseBox();
  }
}

void CSearchStatusBar::held(CMouseEvent*, CDirtyRegion*, CButton*) {}
