/*
 * Holds child widgets sorted by z-order, draws them and passes events down to them. The sorted
 * list keeps linked nodes plus an index for access by position; the child list orders them by
 * z-order and re-sorts when a widget reports a change. The lowest z-order comes first and is
 * front-most: hit tests walk forward and stop at the first match, while drawing walks backward.
 * Mouse events go to the child under the pointer; drags, keys, ticks and user events go to all
 * children. Each move passes through `placeBackground`, which keeps the container's rectangle and
 * its background in step with the position.
 */
#include "visualview/toolkit/container.h"

#include "visualview/toolkit/decoration.h"
#include "visualview/toolkit/dirtyregion.h"

#include <algorithm>
#include <cstdint>
#include <vector>

// Walks a pointer to the link rather than to the node, so inserting at the head needs no special
// case. The node goes in front of its equals: with z-orders 10, 20, 20, a new 20 lands at index 1
// and so lies in front of the older two. The list owns the node from here on.
void CSortedList::insert(Node* node) {
  Node** link = &head_;
  while (*link && compare(*link, node) < 0) {
    link = &(*link)->next;
  }
  node->next = *link;
  *link = node;
  ++count_;
  forgetIndex();
}

// Rebuilds the index on the first access after a change, so a loop over all positions costs one
// walk of the list and not one per position. Out of range gives null.
CSortedList::Node* CSortedList::nodeAt(int index) const {
  if (index < 0 || index >= count_) {
    return nullptr;
  }
  if (!indexValid_) {
    index_.clear();
    for (Node* node = head_; node; node = node->next) index_.push_back(node);
    indexValid_ = true;
  }
  return index < int(index_.size()) ? index_[size_t(index)] : nullptr;
}

// Unlinks the node and hands it to the caller, who must delete it. Out of range gives null and
// changes nothing.
CSortedList::Node* CSortedList::removeAt(int index) {
  if (index < 0 || index >= count_) {
    return nullptr;
  }
  Node** link = &head_;
  for (int i = 0; i < index; ++i) {
    link = &(*link)->next;
  }
  Node* node = *link;
  *link = node->next;
  node->next = nullptr;
  --count_;
  forgetIndex();
  return node;
}

// Orders by address unless a derived list supplies its own order.
int CSortedList::compare(const Node* a, const Node* b) const {
  auto x = reinterpret_cast<uintptr_t>(a);
  auto y = reinterpret_cast<uintptr_t>(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

CSortedList::~CSortedList() { CSortedList::clear(); }

int CSortedList::count() const { return count_; }

// Empties the list before deleting the nodes, so that code run by their destructors finds an empty
// list and not half-deleted nodes. `next` is read before its node goes.
void CSortedList::clear() {
  Node* node = head_;
  head_ = nullptr;
  count_ = 0;
  forgetIndex();
  while (node) {
    Node* next = node->next;
    delete node;
    node = next;
  }
}

void CSortedList::resort() {
  // What inserting the nodes one by one in their old order gives (each in
  // front of its equals), in n log n: the old order reversed, then sorted
  // keeping the order of equals. A card stack re-sorts once per card moved.
  std::vector<Node*> nodes;
  nodes.reserve(size_t(count_));
  for (Node* node = head_; node; node = node->next) nodes.push_back(node);
  // With a and b at 5 and c at 3 in the order a, b, c, the reversal gives c, b, a and the stable
  // sort keeps that: b is now in front of a. Equals thus change places with each re-sort.
  std::reverse(nodes.begin(), nodes.end());
  std::stable_sort(nodes.begin(), nodes.end(), [this](const Node* a, const Node* b) { return compare(a, b) < 0; });
  head_ = nullptr;
  // Relinks from the back, so each node points at a rest that is already complete.
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    (*it)->next = head_;
    head_ = *it;
  }
  count_ = int(nodes.size());
  forgetIndex();
}

// An owned widget dies with its node; one that is not owned is left to whoever made it.
CChildList::ChildNode::~ChildNode() {
  if (owned) {
    delete widget;
  }
}

int CChildList::compare(const Node* a, const Node* b) const {
  int za = static_cast<const ChildNode*>(a)->widget->zOrder();
  int zb = static_cast<const ChildNode*>(b)->widget->zOrder();
  return za < zb ? -1 : (za > zb ? 1 : 0);
}

// The nodes must go while `compare` is still the child list's.
CChildList::~CChildList() { clear(); }

// One changed widget can break the order at any place, so the whole list is sorted again,
// whichever widget it was.
void CChildList::zOrderChanged(CWidget*, int) { resort(); }

// Listens to the widget so that a later change of its z-order moves it within the list. The
// z-order it has now decides where it is inserted.
void CChildList::addWidget(CWidget* widget, bool owned) {
  auto* node = new ChildNode;
  node->widget = widget;
  node->owned = owned;
  widget->addZOrderListener(this);
  insert(node);
}

// Deletes the node, and with it an owned widget, so the caller's pointer may be dangling after
// true. False means the widget is not in the list.
bool CChildList::removeWidget(CWidget* widget) {
  int index = 0;
  for (Node* node = head_; node; node = node->next, ++index) {
    if (static_cast<ChildNode*>(node)->widget == widget) {
      delete removeAt(index);
      return true;
    }
  }
  return false;
}

CWidget* CChildList::childAt(int index) const {
  Node* node = nodeAt(index);
  return node ? static_cast<ChildNode*>(node)->widget : nullptr;
}

CContainer::CContainer(int x, int y, int zOrder, int width, int height)
    : CWidget(x, y, zOrder),
      containerWidth_(width),
      containerHeight_(height),
      ownRect_{static_cast<Sint16>(x), static_cast<Sint16>(y), static_cast<Uint16>(width), static_cast<Uint16>(height)} {}

CContainer::~CContainer() {
  // The children go first, while the container's other members and its background still exist.
  children_.clear();
  hoveredChild_ = nullptr;
  if (ownsBackground_) {
    delete background_;
  }
}

// Must follow each change of position or size: drawing, hit tests and event routing rely on
// `ownRect_`, and the background keeps bounds of its own.
void CContainer::placeBackground() {
  ownRect_.x = static_cast<Sint16>(x_);
  ownRect_.y = static_cast<Sint16>(y_);
  if (background_) {
    background_->setBounds(x_, y_, containerWidth_, containerHeight_);
  }
}

SDL_Rect* CContainer::getBounds() { return &ownRect_; }

// The children are given the container's new position as their offset, the same call that
// `addChild` makes.
void CContainer::translate(int dx, int dy) {
  CWidget::translate(dx, dy);
  placeBackground();
  for (int i = 0; i < children_.count(); ++i) {
    if (CWidget* child = children_.childAt(i)) {
      child->setOffset(x_, y_);
    }
  }
}

// The base class works out the new position, so the children are moved by the difference it made:
// from x 10 to 25 they shift by 15. The old position must be saved before the base call.
void CContainer::setOffset(int offsetX, int offsetY) {
  int oldX = x_;
  int oldY = y_;
  CWidget::setOffset(offsetX, offsetY);
  placeBackground();
  for (int i = 0; i < children_.count(); ++i) {
    if (CWidget* child = children_.childAt(i)) {
      child->shift(x_ - oldX, y_ - oldY);
    }
  }
}

void CContainer::shift(int dx, int dy) {
  CWidget::shift(dx, dy);
  placeBackground();
  for (int i = 0; i < children_.count(); ++i) {
    if (CWidget* child = children_.childAt(i)) {
      child->shift(dx, dy);
    }
  }
}

// The position stays; the children get the new size to align themselves to.
void CContainer::setSize(int width, int height) {
  containerWidth_ = width;
  containerHeight_ = height;
  ownRect_.w = static_cast<Uint16>(width);
  ownRect_.h = static_cast<Uint16>(height);
  placeBackground();
  for (int i = 0; i < children_.count(); ++i) {
    if (CWidget* child = children_.childAt(i)) {
      child->align(width, height);
    }
  }
}

void CContainer::drawRect(SDL_Surface* target, const SDL_Rect* rect) { drawClipped(target, rect, true); }

void CContainer::drawRectOverBackground(SDL_Surface* target, const SDL_Rect* clip) {
  drawClipped(target, clip, false);
}

void CContainer::drawClipped(SDL_Surface* target, const SDL_Rect* rect, bool withBackground) {
  if (hidden_ || !rect) {
    return;
  }
  int left = std::max<int>(rect->x, ownRect_.x);
  int top = std::max<int>(rect->y, ownRect_.y);
  int right = std::min<int>(rect->x + rect->w, ownRect_.x + ownRect_.w);
  int bottom = std::min<int>(rect->y + rect->h, ownRect_.y + ownRect_.h);
  // Nothing in common with the container: leave before the casts to unsigned sizes, where a
  // negative difference would wrap.
  if (right <= left || bottom <= top) {
    return;
  }
  SDL_Rect clip{static_cast<Sint16>(left), static_cast<Sint16>(top), static_cast<Uint16>(right - left),
                static_cast<Uint16>(bottom - top)};
  // Back to front: the first child is the front-most. What lies behind a
  // child that paints the whole clip opaquely is never seen.
  int cover = -1;
  // Searches from the front, so the first hit is the front-most covering child and the largest
  // saving. With five children and a cover at index 2, just 2, 1 and 0 are drawn, and the
  // container's background and own layers are skipped.
  for (int i = 0; i < children_.count(); ++i) {
    CWidget* child = children_.childAt(i);
    if (child && !child->isHidden() && child->coversOpaquely(clip)) {
      cover = i;
      break;
    }
  }
  if (cover < 0) {
    if (withBackground) drawBackgroundIn(target, clip);
    CSprite::drawRect(target, &clip);
  }
  const int back = cover < 0 ? children_.count() - 1 : cover;
  for (int i = back; i >= 0; --i) {
    CWidget* child = children_.childAt(i);
    if (child && !child->isHidden() && child->intersects(&clip)) {
      child->drawRect(target, &clip);
    }
  }
  // The border comes last, so that it lies over the children.
  if (background_) {
    background_->drawBorder(target, &clip);
  }
}

void CContainer::draw(SDL_Surface* target) { drawOverBackgroundOf(target, nullptr); }

// Draws the whole container, but one child, `painted`, without its background. Null stands for no
// such child: null children are skipped before the comparison, so each visible child is then drawn
// in full.
void CContainer::drawOverBackgroundOf(SDL_Surface* target, CContainer* painted) {
  if (hidden_) {
    return;
  }
  if (background_) {
    background_->drawBackground(target);
  }
  CSprite::drawRect(target, &ownRect_);
  for (int i = children_.count() - 1; i >= 0; --i) {
    CWidget* child = children_.childAt(i);
    if (!child || child->isHidden()) continue;
    if (child == painted) {
      painted->drawRectOverBackground(target, &ownRect_);
    } else {
      child->drawRect(target, &ownRect_);
    }
  }
  if (background_) {
    background_->drawBorder(target);
  }
}

void CContainer::drawBackgroundIn(SDL_Surface* target, const SDL_Rect& clip) {
  if (background_) {
    background_->drawBackground(target, &clip);
  }
}

// A true answer lets a parent skip all that lies behind, so it must hold for each pixel of `rect`.
// The background's bounds are tested too, as they may differ from the container's rectangle.
bool CContainer::coversOpaquely(const SDL_Rect& rect) {
  if (hidden_ || !background_ || !background_->isOpaque()) {
    return false;
  }
  auto inside = [&rect](const SDL_Rect& outer) {
    return rect.x >= outer.x && rect.y >= outer.y && rect.x + rect.w <= outer.x + outer.w &&
           rect.y + rect.h <= outer.y + outer.h;
  };
  return inside(ownRect_) && inside(background_->bounds());
}

bool CContainer::intersects(const SDL_Rect* rect) { return !hidden_ && rect && rectsIntersect(ownRect_, *rect); }

bool CContainer::contains(int x, int y) { return !hidden_ && pointInRect(ownRect_, x, y); }

int CContainer::width() { return containerWidth_; }

int CContainer::height() { return containerHeight_; }

bool CContainer::isContainer() const { return true; }

void CContainer::prepare() {
  if (background_) {
    background_->reset();
  }
  for (int i = 0; i < children_.count(); ++i) {
    if (CWidget* child = children_.childAt(i)) {
      child->prepare();
    }
  }
}

// Returns the front-most child at the point, since the list starts at the front. Null means that
// no child is hit, and the mouse handlers below then drop the event.
CWidget* CContainer::childUnder(int x, int y) const {
  for (int i = 0; i < children_.count(); ++i) {
    CWidget* child = children_.childAt(i);
    if (child && child->contains(x, y)) {
      return child;
    }
  }
  return nullptr;
}

void CContainer::onMouseDown(CMouseEvent* event, CDirtyRegion* region) {
  if (CWidget* child = childUnder(event->x, event->y)) {
    dispatchMouseDown(child, event, region);
  }
}

void CContainer::onMouseHold(CMouseEvent* event, CDirtyRegion* region) {
  if (CWidget* child = childUnder(event->x, event->y)) {
    dispatchMouseHold(child, event, region);
  }
}

void CContainer::onMouseUp(CMouseEvent* event, CDirtyRegion* region) {
  if (CWidget* child = childUnder(event->x, event->y)) {
    dispatchMouseUp(child, event, region);
  }
}

void CContainer::onClick(CMouseEvent* event, CDirtyRegion* region) {
  if (CWidget* child = childUnder(event->x, event->y)) {
    dispatchClick(child, event, region);
  }
}

void CContainer::onDoubleClick(CMouseEvent* event, CDirtyRegion* region) {
  if (CWidget* child = childUnder(event->x, event->y)) {
    dispatchDoubleClick(child, event, region);
  }
}

// Runs in three steps: leave the hovered child if it lost the pointer, enter the new one, then
// pass on the move. A child thus gets its leave before another gets its enter, and the enter
// before the first move.
void CContainer::onMouseMove(CPoint* point, CDirtyRegion* region) {
  const int x = point->x;
  const int y = point->y;
  if (hoveredChild_) {
    for (int i = 0; i < children_.count(); ++i) {
      CWidget* child = children_.childAt(i);
      if (!child) {
        continue;
      }
      // Children further back cannot take the pointer from the hovered one. With A at z-order 1
      // over a hovered B at 5, a point in both makes B leave here and A enter in the next loop.
      if (child->zOrder() > hoveredChild_->zOrder()) {
        break;
      }
      if (child != hoveredChild_) {
        if (child->contains(x, y)) {
          CWidget* left = hoveredChild_;
          // Cleared before the call, so that a handler coming back into this container does not
          // find the old child still hovered.
          hoveredChild_ = nullptr;
          dispatchMouseLeave(left, region);
          break;
        }
      } else if (!child->contains(x, y)) {
        hoveredChild_ = nullptr;
        dispatchMouseLeave(child, region);
        break;
      }
    }
  }
  // If the hovered child was left, this finds the front-most child at the point. If it was kept,
  // the search ends behind its z-order and does not enter it a second time.
  for (int i = 0; i < children_.count(); ++i) {
    CWidget* child = children_.childAt(i);
    if (!child) {
      continue;
    }
    if (hoveredChild_ && child->zOrder() > hoveredChild_->zOrder()) {
      break;
    }
    if (child != hoveredChild_ && child->contains(x, y)) {
      hoveredChild_ = child;
      dispatchMouseEnter(child, region);
      break;
    }
  }
  // Looked up afresh, because the leave and enter handlers may have changed the children.
  if (CWidget* child = childUnder(x, y)) {
    dispatchMouseMove(child, point, region);
  }
}

// An enter event carries no position, so the mouse state is read and handled as a move; that
// enters the right child, and through nested containers the right grandchild.
void CContainer::onMouseEnter(CDirtyRegion* region) {
  int x = 0;
  int y = 0;
  SDL_GetMouseState(&x, &y);
  CPoint point{x, y};
  onMouseMove(&point, region);
}

// Passes the leave on to the hovered child, so that nested containers clear their hover state all
// the way down.
void CContainer::onMouseLeave(CDirtyRegion* region) {
  if (CWidget* child = hoveredChild_) {
    hoveredChild_ = nullptr;
    dispatchMouseLeave(child, region);
  }
}

// Goes to all children and not just the one under the pointer, so a dragged child keeps getting
// events after the pointer has left it. Count and child are read anew in each round, as a handler
// may change the list.
void CContainer::onDrag(CMouseEvent* event, CDirtyRegion* region) {
  for (int i = 0; i < children_.count(); ++i) {
    if (CWidget* child = children_.childAt(i)) {
      dispatchDrag(child, event, region);
    }
  }
}

// All children get the same pointer, so a change one of them makes to the key is seen by those
// after it.
void CContainer::onKey(int* key, CDirtyRegion* region) {
  for (int i = 0; i < children_.count(); ++i) {
    if (CWidget* child = children_.childAt(i)) {
      dispatchKey(child, key, region);
    }
  }
}

void CContainer::onUserEvent(CUserEvent* event, CDirtyRegion* region) {
  for (int i = 0; i < children_.count(); ++i) {
    if (CWidget* child = children_.childAt(i)) {
      dispatchUserEvent(child, event, region);
    }
  }
}

void CContainer::onHiddenKeySequence(void* arg, CDirtyRegion* region) {
  for (int i = 0; i < children_.count(); ++i) {
    if (CWidget* child = children_.childAt(i)) {
      child->onHiddenKeySequence(arg, region);
    }
  }
}

void CContainer::onTick(int* tick, CDirtyRegion* region) {
  // The container handles its own tick before its children get theirs.
  CWidget::onTick(tick, region);
  for (int i = 0; i < children_.count(); ++i) {
    if (CWidget* child = children_.childAt(i)) {
      dispatchTick(child, tick, region);
    }
  }
}

void CContainer::onDragEnd(CDirtyRegion* region) {
  for (int i = 0; i < children_.count(); ++i) {
    if (CWidget* child = children_.childAt(i)) {
      child->onDragEnd(region);
    }
  }
}

// The event handlers above reach children through these forwarding functions;
// `onHiddenKeySequence` and `onDragEnd` call the child directly.
void CContainer::dispatchMouseDown(CWidget* child, CMouseEvent* event, CDirtyRegion* region) {
  child->onMouseDown(event, region);
}
void CContainer::dispatchMouseHold(CWidget* child, CMouseEvent* event, CDirtyRegion* region) {
  child->onMouseHold(event, region);
}
void CContainer::dispatchMouseUp(CWidget* child, CMouseEvent* event, CDirtyRegion* region) {
  child->onMouseUp(event, region);
}
void CContainer::dispatchClick(CWidget* child, CMouseEvent* event, CDirtyRegion* region) {
  child->onClick(event, region);
}
void CContainer::dispatchDoubleClick(CWidget* child, CMouseEvent* event, CDirtyRegion* region) {
  child->onDoubleClick(event, region);
}
void CContainer::dispatchMouseMove(CWidget* child, CPoint* point, CDirtyRegion* region) {
  child->onMouseMove(point, region);
}
void CContainer::dispatchMouseEnter(CWidget* child, CDirtyRegion* region) { child->onMouseEnter(region); }
void CContainer::dispatchMouseLeave(CWidget* child, CDirtyRegion* region) { child->onMouseLeave(region); }
void CContainer::dispatchDrag(CWidget* child, CMouseEvent* event, CDirtyRegion* region) {
  child->onDrag(event, region);
}
void CContainer::dispatchKey(CWidget* child, int* key, CDirtyRegion* region) { child->onKey(key, region); }
void CContainer::dispatchUserEvent(CWidget* child, CUserEvent* event, CDirtyRegion* region) {
  child->onUserEvent(event, region);
}
void CContainer::dispatchTick(CWidget* child, int* tick, CDirtyRegion* region) { child->onTick(tick, region); }

// Counts from `homeX_`, whereas `ownRect_` follows `x_`.
int CContainer::right() const { return homeX_ + containerWidth_; }

int CContainer::bottom() const { return homeY_ + containerHeight_; }

CDecoration* CContainer::background() const { return background_; }

// Does not delete the decoration it replaces. Whether the container deletes the current one at its
// end is set separately by `setOwnsBackground`.
void CContainer::setBackground(CDecoration* decoration) {
  background_ = decoration;
  placeBackground();
}

void CContainer::setOwnsBackground(bool owns) { ownsBackground_ = owns; }

void CContainer::addChild(CWidget* widget, bool owned) {
  // Gives the child the container's position before it joins the list, so it is in place for the
  // first draw or hit test.
  widget->setOffset(x_, y_);
  children_.addWidget(widget, owned);
}

void CContainer::addChild(CWidget* widget) { addChild(widget, true); }

bool CContainer::removeChild(CWidget* widget) {
  // Must come before the removal, which deletes an owned widget and would leave `hoveredChild_`
  // dangling. The child gets no leave event.
  if (hoveredChild_ == widget) {
    hoveredChild_ = nullptr;
  }
  return children_.removeWidget(widget);
}

CWidget* CContainer::childAt(int index) const { return children_.childAt(index); }

void CContainer::removeAllChildren() {
  children_.clear();
  hoveredChild_ = nullptr;
}
