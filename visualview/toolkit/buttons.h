// Clickable and picture widgets: buttons that report clicks and holds to a
// listener, image buttons with normal, hover and pressed pictures, image
// widgets, and framed pictures with a soft drop shadow.
#pragma once

#include "visualview/toolkit/widget.h"

class CButton;

class CButtonListener {
 public:
  virtual void clicked(CMouseEvent* event, CDirtyRegion* region, CButton* button) = 0;
  virtual void held(CMouseEvent* event, CDirtyRegion* region, CButton* button) = 0;

 protected:
  ~CButtonListener() = default;
};

class CButton : public CWidget {
 public:
  CButton(int x, int y, int zOrder);
  ~CButton() override;
  void onMouseHold(CMouseEvent* event, CDirtyRegion* region) override;
  void onClick(CMouseEvent* event, CDirtyRegion* region) override;
  void onDoubleClick(CMouseEvent* event, CDirtyRegion* region) override;
  virtual void disable();
  virtual void enable();
  virtual void setListener(CButtonListener* listener);
  bool isDisabled() const { return disabled_; }

 protected:
  CButtonListener* listener_ = nullptr;
  bool disabled_ = false;
};

class CImageButton : public CButton {
 public:
  // Takes the picture.
  CImageButton(int x, int y, int zOrder, SDL_Surface* normalPicture);
  ~CImageButton() override;
  int width() override;
  int height() override;
  void prepare() override;
  void onMouseDown(CMouseEvent* event, CDirtyRegion* region) override;
  void onMouseUp(CMouseEvent* event, CDirtyRegion* region) override;
  void onDoubleClick(CMouseEvent* event, CDirtyRegion* region) override;
  void onMouseEnter(CDirtyRegion* region) override;
  void onMouseLeave(CDirtyRegion* region) override;
  void disable() override;

  void setHoverImage(SDL_Surface* picture);
  void setPressedImage(SDL_Surface* picture);

 private:
  size_t hoverLayer() const { return 1; }
  size_t pressedLayer() const { return hasHover_ ? 2 : 1; }
  void markChanged(CDirtyRegion* region);

  SDL_Surface* pendingNormal_;
  SDL_Surface* pendingHover_ = nullptr;
  SDL_Surface* pendingPressed_ = nullptr;
  bool hasHover_ = false;
  bool hasPressed_ = false;
};

class CImageWidget : public CWidget {
 public:
  CImageWidget(int x, int y, int zOrder);
  int width() override;
  int height() override;
  // Takes the picture; it becomes the only layer.
  virtual void setImage(SDL_Surface* picture);
};

class CFramedImage : public CImageWidget {
 public:
  CFramedImage(int frameWidth, int x, int y, int zOrder);
  CFramedImage(int frameWidth, int x, int y, int zOrder, const std::string& imagePath);
  ~CFramedImage() override;
  virtual void setFrameWidth(int width);
  virtual void setFrameColour(Uint8 red, Uint8 green, Uint8 blue);
  // Takes the picture and makes the framed layer of it.
  virtual void frameImage(SDL_Surface* picture);
  void setImage(SDL_Surface* picture) override;

 private:
  int frameWidth_;
  Uint8 frameColour_[3] = {0, 0, 0};
};
