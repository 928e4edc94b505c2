/*
 * Gives a widget two positions: a home place and the current place on screen, where its sprite
 * layers are drawn. translate and moveTo change both, while placeAt, used by setOffset and shift,
 * changes only the current one, so an offset can be undone. onTick drives the one owned animation
 * and reports the area to repaint. Mouse enter and leave open and close a tooltip window through
 * one host shared by the widgets, and most other input handlers are empty for subclasses to fill.
 */
#include "visualview/toolkit/widget.h"

#include "runtime/utf16.h"
#include "visualview/toolkit/animation.h"
#include "visualview/toolkit/dirtyregion.h"

#include <atomic>

namespace {

// Not owned here. Each user loads it once into a local, so the null check and the call see the
// same host even if the pointer is replaced in between.
std::atomic<CTooltipHost*> g_tooltipHost{nullptr};

// The longest prefix of `text` whose UTF-16 form fits `units` code units,
// never splitting a character.
std::string cutToUtf16Units(const std::string& text, size_t units) {
  size_t pos = 0;
  size_t used = 0;
  while (pos < text.size()) {
    size_t start = pos;
    char32_t c;
    nextUtf8(text, pos, c);
    // Characters above U+FFFF take a surrogate pair. With 3 units left for "ab" plus such a
    // character, 2 + 2 exceeds 3 and the cut falls after "ab".
    size_t width = c > 0xFFFF ? 2 : 1;
    if (used + width > units) {
      return text.substr(0, start);
    }
    used += width;
  }
  return text;
}

}  // namespace

void setTooltipHost(CTooltipHost* host) { g_tooltipHost.store(host); }

// One unit is kept for the terminator, so at most 511 units of text remain.
std::string cutToTooltipBuffer(const std::string& text) { return cutToUtf16Units(text, kTooltipBufferUnits - 1); }

CWidget::CWidget(int x, int y, int zOrder) : homeX_(x), homeY_(y), zOrder_(zOrder), x_(x), y_(y) {}

CWidget::~CWidget() {
  if (tooltipWindow_) {
    if (CTooltipHost* host = g_tooltipHost.load()) {
      host->destroyTooltip(tooltipWindow_);
    }
  }
  delete animation_;
}

void CWidget::addLayerAt(SDL_Surface* surface, int x, int y, int width, int height, bool convert) {
  CSprite::addLayerAt(surface, x, y, width, height, convert);
}

// Takes a rectangle relative to the widget and turns it into screen coordinates in the caller's
// own object, so the same rectangle must not be passed twice expecting the same place. A null
// rectangle goes on unchanged.
void CWidget::addLayer(SDL_Surface* surface, SDL_Rect* rect, bool convert) {
  if (rect) {
    rect->x = static_cast<Sint16>(rect->x + x_);
    rect->y = static_cast<Sint16>(rect->y + y_);
  }
  CSprite::addLayer(surface, rect, convert);
}

void CWidget::translate(int dx, int dy) {
  CSprite::translate(dx, dy);
  homeX_ += dx;
  homeY_ += dy;
  x_ += dx;
  y_ += dy;
}

void CWidget::setTag(int tag) { tag_ = tag; }

int CWidget::getTag() const { return tag_; }

void CWidget::addZOrderListener(CZOrderListener* listener) { zOrderListeners_.push_back(listener); }

// Takes ownership: the animation set before is deleted, and null simply stops animating.
void CWidget::setAnimation(CAnimation* animation) {
  delete animation_;
  animation_ = animation;
}

void CWidget::setLayerPosition(size_t index, int x, int y) {
  if (SDL_Rect* rect = layerRect(index)) {
    rect->x = static_cast<Sint16>(x + x_);
    rect->y = static_cast<Sint16>(y + y_);
  }
}

void CWidget::setLayerSize(size_t index, int width, int height) {
  if (SDL_Rect* rect = layerRect(index)) {
    rect->w = static_cast<Uint16>(width);
    rect->h = static_cast<Uint16>(height);
  }
}

int CWidget::homeX() const { return homeX_; }

int CWidget::homeY() const { return homeY_; }

int CWidget::zOrder() const { return zOrder_; }

int CWidget::width() {
  SDL_Rect* bounds = getBounds();
  return bounds ? bounds->w : 0;
}

int CWidget::height() {
  SDL_Rect* bounds = getBounds();
  return bounds ? bounds->h : 0;
}

int CWidget::x() const { return x_; }

int CWidget::y() const { return y_; }

void CWidget::setHAlign(int align) { hAlign_ = align; }

void CWidget::setVAlign(int align) { vAlign_ = align; }

// Alignment 3 centres; other values keep the home coordinate. A widget 100 wide in a parent 300
// wide goes to 100, and one wider than its parent gets a negative coordinate.
void CWidget::align(int parentWidth, int parentHeight) {
  int newX = hAlign_ == 3 ? (parentWidth - width()) / 2 : homeX_;
  int newY = vAlign_ == 3 ? (parentHeight - height()) / 2 : homeY_;
  if (newX != homeX_ || newY != homeY_) {
    moveTo(newX, newY);
  }
}

// Leaves the home place alone. The layers hold screen coordinates, so they move by the difference
// before the new position is stored.
void CWidget::placeAt(int newX, int newY) {
  CSprite::translate(newX - x_, newY - y_);
  x_ = newX;
  y_ = newY;
}

// Measured from home, so repeated calls do not add up, unlike shift.
void CWidget::setOffset(int offsetX, int offsetY) { placeAt(homeX_ + offsetX, homeY_ + offsetY); }

void CWidget::shift(int dx, int dy) { placeAt(x_ + dx, y_ + dy); }

// Moves home to the given point and keeps a current offset: with home 10 and x 15, moving to 30
// gives home 30 and x 35.
void CWidget::moveTo(int x, int y) { translate(x - homeX_, y - homeY_); }

void CWidget::setZOrder(int z) {
  int old = zOrder_;
  zOrder_ = z;
  // Listeners hear of it after the new value is stored, even when it equals the old one. They must
  // not add listeners during the call, since that could invalidate this loop's iterators.
  for (CZOrderListener* listener : zOrderListeners_) {
    listener->zOrderChanged(this, old);
  }
}

bool CWidget::isContainer() const { return false; }

void CWidget::prepare() {}

void CWidget::onMouseDown(CMouseEvent*, CDirtyRegion*) {}

void CWidget::onMouseHold(CMouseEvent*, CDirtyRegion*) {}

void CWidget::onMouseUp(CMouseEvent*, CDirtyRegion*) {}

void CWidget::onClick(CMouseEvent*, CDirtyRegion*) {}

void CWidget::onDoubleClick(CMouseEvent*, CDirtyRegion*) {}

void CWidget::onMouseMove(CPoint*, CDirtyRegion*) {}

void CWidget::onMouseEnter(CDirtyRegion*) {
  CTooltipHost* host = g_tooltipHost.load();
  if (tooltipText_.empty() || !host) {
    return;
  }
  // A window left from an earlier enter is closed first, or its handle would be lost when the new
  // one is stored.
  if (tooltipWindow_) {
    host->destroyTooltip(tooltipWindow_);
    tooltipWindow_ = nullptr;
  }
  SDL_Rect* bounds = getBounds();
  SDL_Rect rect{static_cast<Sint16>(x()), static_cast<Sint16>(y()), static_cast<Uint16>(bounds ? bounds->w : 0),
                static_cast<Uint16>(bounds ? bounds->h : 0)};
  // A longer text is cut to what the control's buffer holds.
  tooltipWindow_ = host->showTooltip(cutToTooltipBuffer(tooltipText_), rect);
}

void CWidget::onMouseLeave(CDirtyRegion*) {
  if (tooltipWindow_) {
    if (CTooltipHost* host = g_tooltipHost.load()) {
      host->destroyTooltip(tooltipWindow_);
    }
    tooltipWindow_ = nullptr;
  }
}

void CWidget::onDrag(CMouseEvent*, CDirtyRegion*) {}

void CWidget::onKey(int*, CDirtyRegion*) {}

void CWidget::onUserEvent(CUserEvent*, CDirtyRegion*) {}

void CWidget::onHiddenKeySequence(void*, CDirtyRegion*) {}

void CWidget::onTick(int* tick, CDirtyRegion* region) {
  if (!animation_ || !tick) {
    return;
  }
  // The area is reported before and after the update, so that both the place the widget leaves and
  // the one it reaches are repainted.
  if (SDL_Rect* bounds = getBounds()) {
    region->addCopy(bounds);
  }
  animation_->update(this, *tick);
  animation_->advance(*tick);
  if (animation_->isFinished()) {
    // Asked for while the finished animation still exists, so an override may look at it. A null
    // result ends the animating.
    CAnimation* next = nextAnimation();
    delete animation_;
    animation_ = next;
  }
  if (SDL_Rect* bounds = getBounds()) {
    region->addCopy(bounds);
  }
}

void CWidget::onDragEnd(CDirtyRegion*) {}

CAnimation* CWidget::nextAnimation() { return nullptr; }

bool CWidget::coversOpaquely(const SDL_Rect&) { return false; }

void CWidget::setTooltipText(const std::string& text) {
  tooltipText_ = text;
  // Bytes can be replaced one by one because those of multi-byte UTF-8 characters never equal
  // these control characters. An open tooltip keeps its text until the next enter.
  for (char& c : tooltipText_) {
    if (c == '\n' || c == '\t' || c == '\r') {
      c = ' ';
    }
  }
}
