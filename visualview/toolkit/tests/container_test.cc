/*
 * Tests widgets and the containers that hold them: placement, stacking order, mouse routing,
 * clipped drawing and ownership. A child has a home position relative to its parent and a
 * resulting position on the screen, and moving a container carries its children along. Children
 * are listed by rising z-order with index 0 in front, and clicks and hover go by that list. Probe
 * children write what reaches them to a log that the tests compare in order, while the drawing
 * tests compare screen pixels.
 */
#include "visualview/toolkit/container.h"

#include "sdl_fixture.h"
#include "visualview/toolkit/animation.h"
#include "visualview/toolkit/decoration.h"
#include "visualview/toolkit/dirtyregion.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

// The casts are needed because braces refuse to narrow an int to the 16-bit fields. Values outside
// their range would wrap, a negative width to a huge one.
SDL_Rect R(int x, int y, int w, int h) {
  return SDL_Rect{static_cast<Sint16>(x), static_cast<Sint16>(y), static_cast<Uint16>(w), static_cast<Uint16>(h)};
}

// A widget that records what reaches it, with one layer of one colour.
class Probe : public CWidget {
 public:
  // The log may be null for probes that only serve as list entries, but then no event may reach
  // them: the destructor alone tests for it.
  Probe(std::string name, std::vector<std::string>* log, int x, int y, int z, int w = 10, int h = 10)
      : CWidget(x, y, z), name_(std::move(name)), log_(log) {
    addLayerAt(filledSurface(w, h, 0, 0, 0), 0, 0, w, h);
  }
  ~Probe() override {
    if (log_) log_->push_back(name_ + " deleted");
  }
  void onClick(CMouseEvent*, CDirtyRegion*) override { log_->push_back(name_ + " click"); }
  void onMouseEnter(CDirtyRegion*) override { log_->push_back(name_ + " enter"); }
  void onMouseLeave(CDirtyRegion*) override { log_->push_back(name_ + " leave"); }
  void onKey(int* key, CDirtyRegion*) override { log_->push_back(name_ + " key " + std::to_string(*key)); }
  void forgetLog() { log_ = nullptr; }

 private:
  std::string name_;
  std::vector<std::string>* log_;
};

class ZListener : public CZOrderListener {
 public:
  void zOrderChanged(CWidget*, int old) override { olds.push_back(old); }
  std::vector<int> olds;
};

class WidgetTest : public SdlTest {};

// x and y are screen positions, homeX and homeY are relative to the parent: 100 + 10 = 110. moveTo
// takes a home position, so (0, 0) lands at (100, 50). Shifting the parent moves the child and its
// layer but leaves its home alone.
TEST_F(WidgetTest, PlacementFollowsTheParent) {
  CContainer parent(100, 50, 0, 200, 100);
  auto* child = new CWidget(10, 20, 0);
  parent.addChild(child);
  EXPECT_EQ(child->x(), 110);
  EXPECT_EQ(child->y(), 70);
  EXPECT_EQ(child->homeX(), 10);
  EXPECT_EQ(child->homeY(), 20);
  child->addLayerAt(filledSurface(16, 16, 0, 0, 0), 0, 0, 16, 16);
  SDL_Rect* layer = child->layerRect(0);
  EXPECT_EQ(layer->x, 110);
  EXPECT_EQ(layer->y, 70);
  EXPECT_EQ(layer->w, 16);
  child->moveTo(0, 0);
  EXPECT_EQ(child->x(), 100);
  EXPECT_EQ(child->y(), 50);
  EXPECT_EQ(child->homeX(), 0);
  EXPECT_EQ(layer->x, 100);
  parent.shift(5, 5);
  EXPECT_EQ(child->x(), 105);
  EXPECT_EQ(child->y(), 55);
  EXPECT_EQ(child->homeX(), 0);
  EXPECT_EQ(layer->x, 105);
  EXPECT_EQ(layer->y, 55);
}

TEST_F(WidgetTest, SetZOrderNotifiesEveryListenerEvenWhenUnchanged) {
  CWidget widget(0, 0, 4);
  ZListener a;
  ZListener b;
  widget.addZOrderListener(&a);
  widget.addZOrderListener(&b);
  widget.setZOrder(4);
  widget.setZOrder(9);
  // Both calls report the value held before them: 4 when going from 4 to 4, and 4 again when going
  // from 4 to 9.
  EXPECT_EQ(a.olds, (std::vector<int>{4, 4}));
  EXPECT_EQ(b.olds, (std::vector<int>{4, 4}));
  EXPECT_EQ(widget.zOrder(), 9);
}

TEST_F(WidgetTest, AlignCentresOnlyWhenAskedTo) {
  struct Case {
    int hAlign;
    int expectedHomeX;
  } cases[] = {{3, 30}, {0, 7}, {1, 7}};
  // Of these values only 3 centres: (101 - 40) / 2 = 30.5, cut to 30. The y position stays at 5
  // because just the horizontal alignment is set.
  for (const Case& c : cases) {
    CWidget widget(7, 5, 0);
    widget.addLayerAt(filledSurface(40, 10, 0, 0, 0), 0, 0, 40, 10);
    widget.setHAlign(c.hAlign);
    widget.align(101, 50);
    EXPECT_EQ(widget.homeX(), c.expectedHomeX) << c.hAlign;
    EXPECT_EQ(widget.homeY(), 5);
    EXPECT_EQ(widget.layerRect(0)->x, c.expectedHomeX);
  }
}

TEST_F(WidgetTest, TooltipTextTurnsTabsAndLineFeedsIntoSpaces) {
  CWidget widget(0, 0, 0);
  widget.setTooltipText("one\ttwo\nthree\r\nfour");
  // Each control character becomes one space, so the carriage return and line feed pair leaves
  // two.
  EXPECT_EQ(widget.tooltipText(), "one two three  four");
}

TEST_F(WidgetTest, AnAnimationFinishedWhileAnotherFollowsIsReplacedInTheSameTick) {
  class Chained : public CWidget {
   public:
    Chained() : CWidget(0, 0, 0) { addLayerAt(filledSurface(10, 10, 0, 0, 0), 0, 0, 10, 10); }
    CAnimation* nextAnimation() override {
      return handedOut++ ? nullptr : new CMoveAnimation(20, 0, 20, 30, 1000);
    }
    int handedOut = 0;
  } widget;
  // A duration of 0 gives no frames, so the first tick jumps to x 20 and ends this animation; the
  // widget takes its successor from nextAnimation within that tick.
  widget.setAnimation(new CMoveAnimation(0, 0, 20, 0, 0));
  int tick = 0;
  CDirtyRegion region;
  widget.onTick(&tick, &region);
  EXPECT_EQ(widget.x(), 20);
  ASSERT_NE(widget.animation(), nullptr);
  EXPECT_EQ(widget.animation()->totalFrames(), 30);
  // The area left at x 0 and the one taken at x 20 are both marked for redrawing.
  ASSERT_EQ(region.count(), 2);
  EXPECT_EQ(region.rectAt(0)->x, 0);
  EXPECT_EQ(region.rectAt(1)->x, 20);
}

class ContainerTest : public SdlTest {};

TEST_F(ContainerTest, EqualZOrdersPutTheLastAddedInFrontAndSwapOnAnyResort) {
  std::vector<std::string> log;
  CContainer container(0, 0, 0, 100, 100);
  auto* first = new Probe("first", &log, 0, 0, 5);
  auto* second = new Probe("second", &log, 0, 0, 5);
  auto* other = new Probe("other", &log, 50, 50, 9);
  container.addChild(first);
  container.addChild(second);
  container.addChild(other);
  EXPECT_EQ(container.childAt(0), second);
  CMouseEvent click{1, 5, 5};
  CDirtyRegion region;
  container.onClick(&click, &region);
  // Setting the same value still resorts. Each child is inserted again in front of its equals, so
  // second, first turns into first, second and the next click goes to the other one.
  other->setZOrder(9);
  EXPECT_EQ(container.childAt(0), first);
  container.onClick(&click, &region);
  EXPECT_EQ(log, (std::vector<std::string>{"second click", "first click"}));
  container.removeAllChildren();
}

TEST_F(ContainerTest, EveryResortOrdersAsInsertingEachChildAgainInItsOldOrder) {
  // The order a resort must give, worked out the slow way: every child
  // inserted again, one by one, in front of the first with a z-order not
  // below its own.
  CWidget* moved = nullptr;
  // Stands in for the z-order of the moved widget, so the expected order can be worked out before
  // the widget itself is touched.
  int movedZ = 0;
  auto zOf = [&](CWidget* w) { return w == moved ? movedZ : w->zOrder(); };
  auto reinserted = [&](const std::vector<CWidget*>& old) {
    std::vector<CWidget*> order;
    // Two equals listed A, B come out as B, A: the scan stops at the first child whose z-order is
    // not lower, and B goes in front of it.
    for (CWidget* w : old) {
      auto at = order.begin();
      while (at != order.end() && zOf(*at) < zOf(w)) ++at;
      order.insert(at, w);
    }
    return order;
  };
  CContainer container(0, 0, 0, 100, 100);
  std::vector<CWidget*> children;
  for (int i = 0; i < 40; ++i) {
    children.push_back(new Probe("c" + std::to_string(i), nullptr, 0, 0, i % 7));
    container.addChild(children.back());
  }
  auto listed = [&] {
    std::vector<CWidget*> order;
    for (int i = 0; i < container.childCount(); ++i) order.push_back(container.childAt(i));
    return order;
  };
  unsigned seed = 7;
  for (int change = 0; change < 300; ++change) {
    // The fixed seed makes a failing change repeatable. The shifts below skip the low bits, which
    // have short cycles in this kind of generator.
    seed = seed * 1103515245u + 12345u;
    CWidget* target = children[(seed >> 8) % children.size()];
    // Unchanged values among them: the runs of equals still turn round.
    const int z = change % 5 == 0 ? target->zOrder() : int((seed >> 16) % 9);
    const int old = target->zOrder();
    std::vector<CWidget*> expected = listed();
    moved = target;
    // Three changes are made with no lookup between them, yet the list must come out as if each
    // had resorted it. When z equals old, three turns leave each run of equals reversed once.
    for (int value : {z, old, z}) {
      movedZ = value;
      expected = reinserted(expected);
    }
    moved = nullptr;
    target->setZOrder(z);
    target->setZOrder(old);
    target->setZOrder(z);
    ASSERT_EQ(listed(), expected) << "change " << change;
  }
  // Removing and adding keep the index lookups in step with the list.
  container.removeChild(children[3]);
  EXPECT_EQ(container.childCount(), 39);
  const std::vector<CWidget*> left = listed();
  // The container owned children[3] and has deleted it by now, so its address is compared but
  // never followed.
  EXPECT_EQ(std::count(left.begin(), left.end(), children[3]), 0);
  EXPECT_EQ(container.childAt(39), nullptr);
  auto* added = new Probe("added", nullptr, 0, 0, -1);
  container.addChild(added);
  EXPECT_EQ(container.childAt(0), added);
}

TEST_F(ContainerTest, ChildrenAreListedByZOrderAndTheFrontOneTakesTheClick) {
  std::vector<std::string> log;
  CContainer container(0, 0, 0, 100, 100);
  container.addChild(new Probe("five", &log, 0, 0, 5));
  container.addChild(new Probe("three", &log, 0, 0, 3));
  container.addChild(new Probe("seven", &log, 0, 0, 7));
  std::vector<int> zs;
  for (int i = 0; i < container.childCount(); ++i) zs.push_back(container.childAt(i)->zOrder());
  EXPECT_EQ(zs, (std::vector<int>{3, 5, 7}));
  EXPECT_EQ(container.childAt(3), nullptr);
  CMouseEvent click{1, 2, 2};
  CDirtyRegion region;
  container.onClick(&click, &region);
  EXPECT_EQ(log, (std::vector<std::string>{"three click"}));
  log.clear();
  container.removeAllChildren();
  EXPECT_EQ(log.size(), 3u);
}

struct HoverStep {
  int x, y;
  std::vector<std::string> events;
};

// The steps depend on each other: the container remembers the hovered child from one move to the
// next, while the log is emptied before each move.
void runHover(CContainer& container, std::vector<std::string>& log, const std::vector<HoverStep>& steps) {
  for (const HoverStep& step : steps) {
    log.clear();
    CPoint point{step.x, step.y};
    CDirtyRegion region;
    container.onMouseMove(&point, &region);
    EXPECT_EQ(log, step.events) << "at " << step.x << "," << step.y;
  }
}

// The two overlap from 20 to 39 in both directions, and there z-order 2 wins over 10. The leave
// comes before the matching enter, and a move within the same child reports nothing.
TEST_F(ContainerTest, HoverPassesToTheChildInFront) {
  std::vector<std::string> log;
  CContainer container(0, 0, 0, 100, 100);
  container.addChild(new Probe("back", &log, 0, 0, 10, 40, 40));
  container.addChild(new Probe("front", &log, 20, 20, 2, 40, 40));
  runHover(container, log,
           {
               {5, 5, {"back enter"}},
               {25, 25, {"back leave", "front enter"}},
               {30, 30, {}},
               {5, 5, {"front leave", "back enter"}},
               {90, 90, {"back leave"}},
           });
  container.removeAllChildren();
}

// The names follow the list, not the order of adding: the child added last goes in front of its
// equal, to index 0. Where both lie under the mouse each further move repeats leave and enter; at
// (5, 5) just the other one is hit.
TEST_F(ContainerTest, EqualZOverlapLeavesAndEntersAgainOnEveryMove) {
  std::vector<std::string> log;
  CContainer container(0, 0, 0, 100, 100);
  container.addChild(new Probe("later", &log, 0, 0, 4, 40, 40));
  container.addChild(new Probe("earlier", &log, 20, 0, 4, 40, 40));
  ASSERT_EQ(container.childAt(0)->x(), 20);
  runHover(container, log,
           {
               {25, 5, {"earlier enter"}},
               {26, 5, {"earlier leave", "earlier enter"}},
               {27, 5, {"earlier leave", "earlier enter"}},
               {5, 5, {"earlier leave", "later enter"}},
           });
  container.removeAllChildren();
}

TEST_F(ContainerTest, AHiddenChildIsNeitherHoveredNorHitNorDrawn) {
  std::vector<std::string> log;
  CContainer container(0, 0, 0, 100, 100);
  auto* child = new Probe("child", &log, 0, 0, 1);
  container.addChild(child);
  runHover(container, log, {{5, 5, {"child enter"}}});
  child->hide();
  // A child hidden under the mouse still gets its leave, once, on the next move; later moves over
  // its place report nothing.
  runHover(container, log, {{6, 6, {"child leave"}}, {7, 7, {}}});
  CMouseEvent click{1, 5, 5};
  CDirtyRegion region;
  container.onClick(&click, &region);
  EXPECT_TRUE(log.empty());
  container.removeAllChildren();
}

TEST_F(ContainerTest, ADirtyRectangleIsCutToTheContainer) {
  CContainer container(100, 50, 0, 200, 100);
  auto* background = new CColorBackground(0, 0, 200);
  background->style = CDecoration::kSolid;
  background->borderColour[0] = 250;
  container.setBackground(background);
  auto* child = new CWidget(0, 0, 0);
  // The layer runs from (50, 0) to (350, 300) on the screen, past all four edges of the container,
  // so only cutting can keep it inside.
  child->addLayerAt(filledSurface(300, 300, 0, 220, 0), -50, -50, 300, 300);
  container.addChild(child);
  SDL_Rect dirty = R(80, 40, 50, 50);
  container.drawRect(screen, &dirty);
  // Inside (100, 50, 30, 40): the border on the container's edge, the child within.
  EXPECT_EQ(colourOnScreen(screen, 100, 50), rgb(250, 0, 0));
  EXPECT_EQ(colourOnScreen(screen, 101, 51), rgb(0, 220, 0));
  EXPECT_EQ(colourOnScreen(screen, 129, 89), rgb(0, 220, 0));
  // Outside the cut rectangle nothing changed, even where the child's layer reaches.
  for (auto [x, y] : std::vector<std::pair<int, int>>{{99, 60}, {110, 49}, {130, 60}, {110, 90}, {85, 45}}) {
    // (85, 45) lies in the dirty rectangle but outside the container, while (130, 60) and (110,
    // 90) lie in the container just past the dirty rectangle.
    EXPECT_EQ(colourOnScreen(screen, x, y), rgb(0, 0, 0)) << x << "," << y;
  }
}

TEST_F(ContainerTest, ADirtyRectangleDrawsTheSameAsAFullDraw) {
  auto build = [](CContainer& c) {
    auto* background = new CColorBackground(30, 40, 50);
    background->style = CDecoration::kRaised;
    c.setBackground(background);
    auto* child = new CWidget(20, 10, 0);
    child->addLayerAt(filledSurface(60, 30, 200, 100, 0), 0, 0, 60, 30);
    c.addChild(child);
  };
  CContainer container(10, 10, 0, 100, 50);
  build(container);
  container.draw(screen);
  std::vector<Rgba> full;
  for (int y = 0; y < 70; ++y)
    for (int x = 0; x < 120; ++x) full.push_back(colourOnScreen(screen, x, y));
  SDL_FillRect(screen, nullptr, 0);
  // The halves meet at x 60, within the child's columns 30 to 89, so a seam in its layer or in the
  // background would show.
  SDL_Rect left = R(10, 10, 50, 50);
  SDL_Rect right = R(60, 10, 50, 50);
  container.drawRect(screen, &left);
  container.drawRect(screen, &right);
  size_t i = 0;
  for (int y = 0; y < 70; ++y)
    for (int x = 0; x < 120; ++x) ASSERT_EQ(colourOnScreen(screen, x, y), full[i++]) << x << "," << y;
}

TEST_F(ContainerTest, SetSizeRecentresAlignedChildren) {
  CContainer container(0, 0, 0, 100, 100);
  auto* centred = new CWidget(0, 0, 0);
  centred->addLayerAt(filledSurface(40, 20, 0, 0, 0), 0, 0, 40, 20);
  centred->setHAlign(3);
  centred->setVAlign(3);
  auto* fixed = new CWidget(5, 5, 0);
  fixed->addLayerAt(filledSurface(10, 10, 0, 0, 0), 0, 0, 10, 10);
  container.addChild(centred);
  container.addChild(fixed);
  container.setSize(300, 200);
  // (300 - 40) / 2 = 130 across and (200 - 20) / 2 = 90 down; the child without alignment keeps
  // its home.
  EXPECT_EQ(centred->homeX(), 130);
  EXPECT_EQ(centred->homeY(), 90);
  EXPECT_EQ(fixed->homeX(), 5);
  EXPECT_EQ(container.width(), 300);
  EXPECT_EQ(container.getBounds()->w, 300);
}

TEST_F(ContainerTest, RemoveChildDeletesOnlyOwnedChildren) {
  std::vector<std::string> log;
  CContainer container(0, 0, 0, 100, 100);
  auto* owned = new Probe("owned", &log, 0, 0, 1);
  Probe borrowed("borrowed", &log, 0, 0, 1);
  container.addChild(owned);
  // The false leaves ownership with the test: borrowed lives on the stack and must not be deleted
  // by the container.
  container.addChild(&borrowed, false);
  EXPECT_TRUE(container.removeChild(owned));
  EXPECT_TRUE(container.removeChild(&borrowed));
  EXPECT_FALSE(container.removeChild(&borrowed));
  EXPECT_EQ(log, (std::vector<std::string>{"owned deleted"}));
  EXPECT_EQ(container.childCount(), 0);
  borrowed.forgetLog();
}

TEST_F(ContainerTest, BroadcastsReachEveryChildAndMovesCarryThem) {
  std::vector<std::string> log;
  CContainer outer(0, 0, 0, 200, 200);
  auto* inner = new CContainer(10, 10, 0, 100, 100);
  auto* leaf = new Probe("leaf", &log, 5, 5, 0);
  inner->addChild(leaf);
  outer.addChild(inner);
  outer.addChild(new Probe("other", &log, 100, 100, 1));
  int key = 6;
  CDirtyRegion region;
  outer.onKey(&key, &region);
  // The key goes down through inner to leaf, ahead of other because inner has the lower z-order.
  EXPECT_EQ(log, (std::vector<std::string>{"leaf key 6", "other key 6"}));
  EXPECT_EQ(leaf->x(), 15);
  outer.moveTo(20, 30);
  EXPECT_EQ(inner->x(), 30);
  // Homes stay as they were and each level adds its own: 20 + 10 + 5 = 35 across, 30 + 10 + 5 = 45
  // down.
  EXPECT_EQ(leaf->x(), 35);
  EXPECT_EQ(leaf->y(), 45);
  EXPECT_EQ(leaf->layerRect(0)->x, 35);
  inner->moveTo(0, 0);
  EXPECT_EQ(leaf->x(), 25);
  EXPECT_EQ(inner->getBounds()->x, 20);
  log.clear();
  outer.removeAllChildren();
}

}  // namespace

namespace {

// A background that counts its paintings and fills in one colour.
class CountingBackground : public CColorBackground {
 public:
  CountingBackground() : CColorBackground(90, 10, 10) {}
  void drawBackground(SDL_Surface* target, const SDL_Rect* clip) override {
    ++paints;
    CColorBackground::drawBackground(target, clip);
  }
  int paints = 0;
};

}  // namespace

TEST_F(ContainerTest, WhatAnOpaqueChildCoversWholeIsNotPaintedBehindIt) {
  struct Case {
    const char* name;
    SDL_Rect child;   // relative to the parent at (10, 10)
    bool opaque;      // a colour background, else a picture with a clear pixel
    bool hidden;
    SDL_Rect dirty;
    // How often the parent's background is painted for the dirty rectangle: 0 in the one case
    // where a visible child with a background of its own covers it whole.
    int parentPaints;
  };
  const Case cases[] = {
      {"covered whole", R(0, 0, 100, 50), true, false, R(20, 20, 30, 20), 0},
      {"covered in part", R(0, 0, 40, 50), true, false, R(20, 20, 60, 20), 1},
      {"hidden cover", R(0, 0, 100, 50), true, true, R(20, 20, 30, 20), 1},
      {"picture cover", R(0, 0, 100, 50), false, false, R(20, 20, 30, 20), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto drawn = [&](bool skipAllowed, std::vector<Rgba>* pixels) {
      CContainer parent(10, 10, 0, 100, 50);
      auto* behind = new CountingBackground;
      parent.setBackground(behind);
      // z-order 2 puts it behind the child's 1. It reaches from 15 to 34 on the screen, into the
      // dirty rectangle, so a wrong stacking or a wrongly skipped part would change pixels.
      auto* back = new CWidget(5, 5, 2);
      back->addLayerAt(filledSurface(20, 20, 0, 200, 0), 0, 0, 20, 20);
      parent.addChild(back);
      auto* child = new CContainer(c.child.x, c.child.y, 1, c.child.w, c.child.h);
      if (c.opaque) {
        child->setBackground(new CColorBackground(0, 0, 180));
      } else {
        // The picture fills the child in the same colour, but the child has no background of its
        // own, so the parent is still painted behind it.
        auto* inner = new CWidget(0, 0, 0);
        SDL_Surface* picture = filledSurface(c.child.w, c.child.h, 0, 0, 180);
        inner->addLayerAt(picture, 0, 0, c.child.w, c.child.h);
        child->addChild(inner);
      }
      parent.addChild(child);
      if (c.hidden) child->hide();
      SDL_FillRect(screen, nullptr, 0);
      SDL_Rect dirty = c.dirty;
      // drawRect may leave out what is covered, so its paintings are counted; the full draw gives
      // the pixels to compare with.
      if (skipAllowed) {
        parent.drawRect(screen, &dirty);
        EXPECT_EQ(behind->paints, c.parentPaints);
      } else {
        parent.draw(screen);
      }
      for (int y = dirty.y; y < dirty.y + dirty.h; ++y)
        for (int x = dirty.x; x < dirty.x + dirty.w; ++x) pixels->push_back(colourOnScreen(screen, x, y));
    };
    std::vector<Rgba> partial, full;
    drawn(true, &partial);
    drawn(false, &full);
    EXPECT_EQ(partial, full);
  }
}
