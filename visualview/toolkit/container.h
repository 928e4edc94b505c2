// Widgets that hold widgets: children kept sorted by z-order (a depth, the
// smaller value in front; among equal values the one added last in front),
// moved with the container, drawn clipped to it over its decoration, and
// given the input, user events and ticks of the tree.
#pragma once

#include "visualview/toolkit/widget.h"

#include <vector>

class CDecoration;

class CSortedList {
 public:
  struct Node {
    virtual ~Node() = default;
    Node* next = nullptr;
  };

  CSortedList() = default;
  CSortedList(const CSortedList&) = delete;
  CSortedList& operator=(const CSortedList&) = delete;

  // In front of the first node `cur` with compare(cur, node) >= 0.
  virtual void insert(Node* node);
  virtual Node* nodeAt(int index) const;
  // Unlinks without deleting; the caller owns the node.
  virtual Node* removeAt(int index);
  virtual int compare(const Node* a, const Node* b) const;
  virtual ~CSortedList();
  virtual int count() const;
  virtual void clear();
  // Takes every node off and inserts them again in their old order.
  virtual void resort();

 protected:
  // The nodes in list order, rebuilt at the first lookup after a change:
  // a view walks its children by index, and a stack of a thousand cards
  // would walk the links a million times a frame.
  void forgetIndex() { indexValid_ = false; }

  Node* head_ = nullptr;
  int count_ = 0;

 private:
  mutable std::vector<Node*> index_;
  mutable bool indexValid_ = false;
};

class CChildList : public CSortedList, public CZOrderListener {
 public:
  struct ChildNode : Node {
    ~ChildNode() override;
    CWidget* widget = nullptr;
    bool owned = false;
  };

  int compare(const Node* a, const Node* b) const override;
  ~CChildList() override;
  void zOrderChanged(CWidget* widget, int oldZOrder) override;

  // The list stays registered as the widget's z-order listener for good.
  void addWidget(CWidget* widget, bool owned);
  // Deletes the node and an owned widget; false when it is not listed.
  bool removeWidget(CWidget* widget);
  CWidget* childAt(int index) const;
};

class CContainer : public CWidget {
 public:
  CContainer(int x, int y, int zOrder, int width, int height);
  ~CContainer() override;

  SDL_Rect* getBounds() override;
  void translate(int dx, int dy) override;
  void drawRect(SDL_Surface* target, const SDL_Rect* clip) override;
  void draw(SDL_Surface* target) override;
  // Draws the whole tree while `painted`, a child, already has its
  // background on `target`: that background is not copied a second time.
  void drawOverBackgroundOf(SDL_Surface* target, CContainer* painted);
  // drawRect without this container's own background.
  void drawRectOverBackground(SDL_Surface* target, const SDL_Rect* clip);
  bool intersects(const SDL_Rect* rect) override;
  bool contains(int x, int y) override;
  int width() override;
  int height() override;
  void setOffset(int offsetX, int offsetY) override;
  void shift(int dx, int dy) override;
  bool isContainer() const override;
  bool coversOpaquely(const SDL_Rect& rect) override;
  void prepare() override;
  void onMouseDown(CMouseEvent* event, CDirtyRegion* region) override;
  void onMouseHold(CMouseEvent* event, CDirtyRegion* region) override;
  void onMouseUp(CMouseEvent* event, CDirtyRegion* region) override;
  void onClick(CMouseEvent* event, CDirtyRegion* region) override;
  void onDoubleClick(CMouseEvent* event, CDirtyRegion* region) override;
  void onMouseMove(CPoint* point, CDirtyRegion* region) override;
  void onMouseEnter(CDirtyRegion* region) override;
  void onMouseLeave(CDirtyRegion* region) override;
  void onDrag(CMouseEvent* event, CDirtyRegion* region) override;
  void onKey(int* key, CDirtyRegion* region) override;
  void onUserEvent(CUserEvent* event, CDirtyRegion* region) override;
  void onHiddenKeySequence(void* arg, CDirtyRegion* region) override;
  void onTick(int* tick, CDirtyRegion* region) override;
  void onDragEnd(CDirtyRegion* region) override;

  virtual void dispatchMouseDown(CWidget* child, CMouseEvent* event, CDirtyRegion* region);
  virtual void dispatchMouseHold(CWidget* child, CMouseEvent* event, CDirtyRegion* region);
  virtual void dispatchMouseUp(CWidget* child, CMouseEvent* event, CDirtyRegion* region);
  virtual void dispatchClick(CWidget* child, CMouseEvent* event, CDirtyRegion* region);
  virtual void dispatchDoubleClick(CWidget* child, CMouseEvent* event, CDirtyRegion* region);
  virtual void dispatchMouseMove(CWidget* child, CPoint* point, CDirtyRegion* region);
  virtual void dispatchMouseEnter(CWidget* child, CDirtyRegion* region);
  virtual void dispatchMouseLeave(CWidget* child, CDirtyRegion* region);
  virtual void dispatchDrag(CWidget* child, CMouseEvent* event, CDirtyRegion* region);
  virtual void dispatchKey(CWidget* child, int* key, CDirtyRegion* region);
  virtual void dispatchUserEvent(CWidget* child, CUserEvent* event, CDirtyRegion* region);
  virtual void dispatchTick(CWidget* child, int* tick, CDirtyRegion* region);
  virtual int right() const;
  virtual int bottom() const;
  virtual CDecoration* background() const;
  // An earlier background is not deleted.
  virtual void setBackground(CDecoration* decoration);
  virtual void setOwnsBackground(bool owns);
  virtual void setSize(int width, int height);
  virtual void addChild(CWidget* widget, bool owned);
  virtual void addChild(CWidget* widget);
  virtual bool removeChild(CWidget* widget);
  virtual CWidget* childAt(int index) const;

  void removeAllChildren();
  int childCount() const { return children_.count(); }
  CWidget* hoveredChild() const { return hoveredChild_; }

 protected:
  // Paints the background inside `clip`; a container whose children paint
  // part of it opaquely may leave that part out.
  virtual void drawBackgroundIn(SDL_Surface* target, const SDL_Rect& clip);

 private:
  void placeBackground();
  void drawClipped(SDL_Surface* target, const SDL_Rect* rect, bool withBackground);
  // The first child in front-to-back order that contains the point.
  CWidget* childUnder(int x, int y) const;

  CWidget* hoveredChild_ = nullptr;
  CChildList children_;
  CDecoration* background_ = nullptr;
  bool ownsBackground_ = true;
  int containerWidth_;
  int containerHeight_;
  SDL_Rect ownRect_;
};
