// The base of every element of the view's widget tree: a sprite with a
// place in a parent, a z-order with listeners, alignment, a tag, a tooltip
// and one running animation, and the empty input handlers the tree calls.
#pragma once

#include "visualview/toolkit/sprite.h"

#include <string>
#include <vector>

class CAnimation;
class CDirtyRegion;
class CWidget;
struct CUserEvent;

struct CMouseEvent {
  int button = 0;  // 1 left, 2 middle, 3 right, 4 and 5 the wheel
  int x = 0;
  int y = 0;
};

struct CPoint {
  int x = 0;
  int y = 0;
};

class CZOrderListener {
 public:
  virtual void zOrderChanged(CWidget* widget, int oldZOrder) = 0;

 protected:
  ~CZOrderListener() = default;
};

// Shows tooltips for the widgets: the view window's tooltip control stands
// behind it once the view exists. Without one, tooltips are not shown.
class CTooltipHost {
 public:
  // A window (opaque) showing `text` over the view window's client
  // rectangle `rect`, or null.
  virtual void* showTooltip(const std::string& text, const SDL_Rect& rect) = 0;
  virtual void destroyTooltip(void* window) = 0;

 protected:
  ~CTooltipHost() = default;
};
void setTooltipHost(CTooltipHost* host);

// The text buffer of a tooltip, in UTF-16 units with the terminator.
constexpr size_t kTooltipBufferUnits = 512;
// The longest start of `text` that the buffer holds, never inside a character.
std::string cutToTooltipBuffer(const std::string& text);

class CWidget : public CSprite {
 public:
  CWidget(int x, int y, int zOrder);
  ~CWidget() override;

  void addLayerAt(SDL_Surface* surface, int x, int y, int width, int height, bool convert) override;
  void addLayer(SDL_Surface* surface, SDL_Rect* rect, bool convert) override;
  using CSprite::addLayer;
  using CSprite::addLayerAt;
  void translate(int dx, int dy) override;

  virtual void setTag(int tag);
  virtual int getTag() const;
  virtual void addZOrderListener(CZOrderListener* listener);
  virtual void setAnimation(CAnimation* animation);
  virtual void setLayerPosition(size_t index, int x, int y);
  virtual void setLayerSize(size_t index, int width, int height);
  virtual int homeX() const;
  virtual int homeY() const;
  virtual int zOrder() const;
  virtual int width();
  virtual int height();
  virtual int x() const;
  virtual int y() const;
  virtual void setHAlign(int align);
  virtual void setVAlign(int align);
  virtual void align(int parentWidth, int parentHeight);
  virtual void setOffset(int offsetX, int offsetY);
  virtual void shift(int dx, int dy);
  virtual void moveTo(int x, int y);
  virtual void setZOrder(int z);
  virtual bool isContainer() const;
  virtual void prepare();
  virtual void onMouseDown(CMouseEvent* event, CDirtyRegion* region);
  virtual void onMouseHold(CMouseEvent* event, CDirtyRegion* region);
  virtual void onMouseUp(CMouseEvent* event, CDirtyRegion* region);
  virtual void onClick(CMouseEvent* event, CDirtyRegion* region);
  virtual void onDoubleClick(CMouseEvent* event, CDirtyRegion* region);
  virtual void onMouseMove(CPoint* point, CDirtyRegion* region);
  virtual void onMouseEnter(CDirtyRegion* region);
  virtual void onMouseLeave(CDirtyRegion* region);
  virtual void onDrag(CMouseEvent* event, CDirtyRegion* region);
  virtual void onKey(int* key, CDirtyRegion* region);
  virtual void onUserEvent(CUserEvent* event, CDirtyRegion* region);
  virtual void onHiddenKeySequence(void* arg, CDirtyRegion* region);
  virtual void onTick(int* tick, CDirtyRegion* region);
  virtual void onDragEnd(CDirtyRegion* region);
  virtual CAnimation* nextAnimation();
  // Whether drawing this widget paints every pixel of `rect` opaquely, so
  // that nothing behind it needs drawing there.
  virtual bool coversOpaquely(const SDL_Rect& rect);

  // Line feeds, tabs and carriage returns become spaces.
  void setTooltipText(const std::string& text);
  const std::string& tooltipText() const { return tooltipText_; }
  CAnimation* animation() const { return animation_; }

 protected:
  // Moves the layers by the change of the screen position.
  void placeAt(int newX, int newY);

  int homeX_;
  int homeY_;
  int zOrder_;
  int x_;
  int y_;
  std::vector<CZOrderListener*> zOrderListeners_;
  CAnimation* animation_ = nullptr;
  std::string tooltipText_;
  void* tooltipWindow_ = nullptr;
  int hAlign_ = 0;
  int vAlign_ = 0;
  int tag_ = -1;
};
