// The view's vertical scrollbar: arrows at both ends and a draggable thumb
// on a light track. It knows nothing of what it scrolls: it reports steps
// and positions in the content's units to its listener, and its owner
// places the thumb again after scrolling by other means. Holding an arrow
// repeats its step with every hold event of the loop.
#pragma once

#include "visualview/toolkit/buttons.h"
#include "visualview/toolkit/container.h"

class CScrollListener {
 public:
  virtual void scrolledTo(int position, CDirtyRegion* region) = 0;
  virtual void scrolledBy(int delta, CDirtyRegion* region) = 0;

 protected:
  ~CScrollListener() = default;
};

class CThumbListener {
 public:
  // The thumb's home y before and after one drag step.
  virtual void thumbMoved(int oldY, int newY, CDirtyRegion* region) = 0;

 protected:
  ~CThumbListener() = default;
};

class CScrollThumb : public CContainer {
 public:
  CScrollThumb(int x, int y, int zOrder, int width, int height, CThumbListener* listener);
  ~CScrollThumb() override;
  void onMouseDown(CMouseEvent* event, CDirtyRegion* region) override;
  void onMouseUp(CMouseEvent* event, CDirtyRegion* region) override;
  void onMouseEnter(CDirtyRegion* region) override;
  void onMouseLeave(CDirtyRegion* region) override;
  void onDrag(CMouseEvent* event, CDirtyRegion* region) override;
  void onDragEnd(CDirtyRegion* region) override;

  bool dragging() const { return dragging_; }
  // In the scrollbar's coordinates.
  int minY = 0;
  int maxY = 0;

 private:
  CThumbListener* listener_;
  bool dragging_ = false;
  int grabOffset_ = 0;
};

class CScrollArrowButton : public CImageButton {
 public:
  CScrollArrowButton(int x, int y, int zOrder, SDL_Surface* picture, bool isDown);
  ~CScrollArrowButton() override;
  void prepare() override;

 private:
  bool isDown_;
};

class CScrollbar : public CContainer, public CThumbListener, public CButtonListener {
 public:
  static constexpr int kArrowHeight = 16;
  static constexpr int kMinimumThumb = 20;

  CScrollbar(int x, int y, int zOrder, int width, int height);
  ~CScrollbar() override;
  // Each call makes new parts.
  void prepare() override;
  void onClick(CMouseEvent* event, CDirtyRegion* region) override;
  void setSize(int width, int height) override;

  virtual void setStep(int step);
  // Places the thumb for a content position; the listener hears nothing.
  virtual void setPosition(int position);
  virtual void setListener(CScrollListener* listener);
  virtual void setRange(int total, int visible);
  virtual int trackLength();

  void thumbMoved(int oldY, int newY, CDirtyRegion* region) override;
  void clicked(CMouseEvent* event, CDirtyRegion* region, CButton* button) override;
  void held(CMouseEvent* event, CDirtyRegion* region, CButton* button) override;

  CScrollThumb* thumb() const { return thumb_; }
  CScrollArrowButton* upButton() const { return upButton_; }
  CScrollArrowButton* downButton() const { return downButton_; }
  int step() const { return step_; }
  int total() const { return total_; }
  int visible() const { return visible_; }

 private:
  void deleteParts();
  int upHeight();
  // The pixels the thumb can move; 0 when it cannot.
  int thumbRoom();

  CScrollListener* listener_ = nullptr;
  CScrollThumb* thumb_ = nullptr;
  CScrollArrowButton* upButton_ = nullptr;
  CScrollArrowButton* downButton_ = nullptr;
  int step_ = 1;
  int total_ = 0;
  int visible_ = 0;
};
