/*
 * Turns thumb drags, arrow clicks and track clicks into calls on a scroll listener, and content
 * positions into places of the thumb. prepare builds the parts, setRange then sizes the thumb and
 * sets its drag limits, and setPosition and thumbMoved convert between content units and pixels
 * over the same free room. A drag runs from onDrag through thumbMoved to the listener's
 * scrolledTo, while arrow and track clicks reach it as scrolledBy. The parts are null before
 * prepare, which the other methods allow for.
 */
#include "visualview/toolkit/scrollbar.h"

#include "visualview/toolkit/decoration.h"
#include "visualview/toolkit/dirtyregion.h"
#include "visualview/toolkit/imagecache.h"

#include <algorithm>

CScrollThumb::CScrollThumb(int x, int y, int zOrder, int width, int height, CThumbListener* listener)
    : CContainer(x, y, zOrder, width, height), listener_(listener) {}

CScrollThumb::~CScrollThumb() = default;

void CScrollThumb::onMouseDown(CMouseEvent* event, CDirtyRegion*) {
  if (event->button != 1) return;
  // Keeps the pointer at the same spot of the thumb during a drag: pressed at 40 on a thumb at 30,
  // the offset is 10, and a drag to 55 moves the thumb by 55 - 10 - 30 = 15.
  grabOffset_ = event->y - y();
  dragging_ = true;
}

void CScrollThumb::onMouseUp(CMouseEvent*, CDirtyRegion*) { dragging_ = false; }

void CScrollThumb::onMouseEnter(CDirtyRegion*) {}

void CScrollThumb::onMouseLeave(CDirtyRegion*) {}

void CScrollThumb::onDrag(CMouseEvent* event, CDirtyRegion* region) {
  if (!dragging_) return;
  const int oldY = homeY();
  // The bounds go into the region before and after the move, so that the strip the thumb leaves is
  // repainted too.
  region->addCopy(getBounds());
  translate(0, event->y - grabOffset_ - y());
  if (homeY() + height() > maxY) moveTo(homeX(), maxY - height());
  // A thumb taller than its track stays at the top.
  if (homeY() < minY) moveTo(homeX(), minY);
  region->addCopy(getBounds());
  if (listener_) listener_->thumbMoved(oldY, homeY(), region);
}

void CScrollThumb::onDragEnd(CDirtyRegion*) { dragging_ = false; }

CScrollArrowButton::CScrollArrowButton(int x, int y, int zOrder, SDL_Surface* picture, bool isDown)
    : CImageButton(x, y, zOrder, picture), isDown_(isDown) {}

CScrollArrowButton::~CScrollArrowButton() = default;

void CScrollArrowButton::prepare() {
  setPressedImage(CImageCache::instance().load(isDown_ ? "images\\scrollbar_downarrow_pressed.png"
                                                       : "images\\scrollbar_uparrow_pressed.png"));
  CImageButton::prepare();
}

CScrollbar::CScrollbar(int x, int y, int zOrder, int width, int height) : CContainer(x, y, zOrder, width, height) {}

CScrollbar::~CScrollbar() { deleteParts(); }

void CScrollbar::deleteParts() {
  for (CWidget* part : {static_cast<CWidget*>(thumb_), static_cast<CWidget*>(upButton_),
                        static_cast<CWidget*>(downButton_)}) {
    if (!part) continue;
    // Taken out of the container first, so that it keeps no pointer to a deleted child.
    removeChild(part);
    delete part;
  }
  thumb_ = nullptr;
  upButton_ = downButton_ = nullptr;
}

void CScrollbar::prepare() {
  deleteParts();
  // The height 50 is provisional and both drag limits start at 0: setRange must follow to set
  // them.
  thumb_ = new CScrollThumb(0, kArrowHeight, 0, width(), 50, this);
  auto* face = new CColorBackground(220, 220, 220);
  face->style = CDecoration::kRaised;
  thumb_->setBackground(face);
  addChild(thumb_, false);
  upButton_ = new CScrollArrowButton(0, 0, 50, CImageCache::instance().load("images\\scrollbar_uparrow.png"), false);
  upButton_->setListener(this);
  addChild(upButton_, false);
  downButton_ = new CScrollArrowButton(0, height() - kArrowHeight, 50,
                                       CImageCache::instance().load("images\\scrollbar_downarrow.png"), true);
  downButton_->setListener(this);
  addChild(downButton_, false);
  if (CDecoration* old = background()) delete old;
  setBackground(new CColorBackground(240, 240, 240));
  setOwnsBackground(true);
  CContainer::prepare();
}

// The thumb's height and limits still fit the old track afterwards, until setRange is called
// again.
void CScrollbar::setSize(int width, int height) {
  CContainer::setSize(width, height);
  if (downButton_) downButton_->moveTo(0, height - kArrowHeight);
}

void CScrollbar::setStep(int step) { step_ = step; }

void CScrollbar::setListener(CScrollListener* listener) { listener_ = listener; }

int CScrollbar::upHeight() { return upButton_ ? upButton_->height() : 0; }

int CScrollbar::trackLength() {
  return height() - (upButton_ ? upButton_->height() : 0) - (downButton_ ? downButton_->height() : 0);
}

void CScrollbar::setRange(int total, int visible) {
  total_ = total;
  visible_ = visible;
  if (!thumb_) return;
  // A track of 168 pixels with 250 of 1000 units visible gives a thumb of 42. With more visible
  // than there is in total, the thumb comes out longer than the track and thumbRoom gives 0.
  int thumbHeight = total > 0 ? int(trackLength() * (double(visible) / double(total))) : trackLength();
  thumbHeight = std::max(thumbHeight, kMinimumThumb);
  thumb_->setSize(thumb_->width(), thumbHeight);
  thumb_->minY = upHeight();
  thumb_->maxY = height() - (downButton_ ? downButton_->height() : 0);
}

int CScrollbar::thumbRoom() {
  // Without room for the thumb, or content to scroll, the thumb stays at
  // the top and every position is 0.
  const int room = trackLength() - (thumb_ ? thumb_->height() : 0);
  return room > 0 && total_ > visible_ ? room : 0;
}

void CScrollbar::setPosition(int position) {
  if (!thumb_) return;
  const int room = thumbRoom();
  // Scales the position by the scrollable units, total less visible: with 126 pixels of room and
  // 750 units, position 375 puts the thumb 63 pixels below the up arrow.
  const int y = upHeight() + (room > 0 ? int(double(position) * room / (double(total_) - visible_)) : 0);
  thumb_->translate(0, y - thumb_->homeY());
}

void CScrollbar::thumbMoved(int, int newY, CDirtyRegion* region) {
  if (!listener_) return;
  const int room = thumbRoom();
  // The inverse of setPosition: 63 pixels of 126 over 750 units give 375. Fractions are cut off,
  // so one pixel reports 5 units, not 5.95.
  listener_->scrolledTo(room > 0 ? int(double(newY - upHeight()) * (double(total_) - visible_) / room) : 0, region);
}

void CScrollbar::clicked(CMouseEvent*, CDirtyRegion* region, CButton* button) {
  if (!listener_) return;
  if (button == upButton_) {
    listener_->scrolledBy(-step_, region);
  } else if (button == downButton_) {
    listener_->scrolledBy(step_, region);
  }
}

void CScrollbar::held(CMouseEvent* event, CDirtyRegion* region, CButton* button) { clicked(event, region, button); }

void CScrollbar::onClick(CMouseEvent* event, CDirtyRegion* region) {
  CContainer::onClick(event, region);
  if (event->button != 1 || !listener_ || !thumb_ || !upButton_ || !downButton_) return;
  // A click between an arrow and the thumb scrolls one visible page towards the click; one on the
  // thumb or an arrow falls in neither range.
  if (event->y > upButton_->y() + upButton_->height() && event->y < thumb_->y()) {
    listener_->scrolledBy(-visible_, region);
  } else if (event->y > thumb_->y() + thumb_->height() && event->y < downButton_->y()) {
    listener_->scrolledBy(visible_, region);
  }
}
