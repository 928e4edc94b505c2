// Decorations paint a container's background (before its layers and
// children) and border (after them), either whole or inside a clip; both
// paint the same pixels inside the clip.
#pragma once

#include <SDL/SDL.h>

#include <string>

class CDirtyRegion;

class CDecoration {
 public:
  enum Style { kNoBorder = 0, kSolid = 1, kRaised = 2, kSunken = 3 };

  CDecoration() = default;
  CDecoration(const CDecoration&) = delete;
  CDecoration& operator=(const CDecoration&) = delete;
  virtual ~CDecoration();
  virtual void setAlpha(Uint8 alpha);
  virtual void setBounds(const SDL_Rect& rect);
  virtual void setBounds(int x, int y, int width, int height);
  virtual void drawBackgroundRegion(SDL_Surface* target, CDirtyRegion* region);
  virtual void drawBackground(SDL_Surface* target, const SDL_Rect* clip);
  virtual void drawBackground(SDL_Surface* target);
  virtual void drawBorderRegion(SDL_Surface* target, CDirtyRegion* region);
  virtual void drawBorder(SDL_Surface* target, const SDL_Rect* clip);
  virtual void drawBorder(SDL_Surface* target);
  virtual void reset();
  // Whether the background paints every pixel of its bounds opaquely.
  virtual bool isOpaque() const;

  const SDL_Rect& bounds() const { return bounds_; }

  // Owners write these directly.
  int style = kNoBorder;
  int borderColour[3] = {0, 0, 0};
  int borderWidth = 1;

 protected:
  SDL_Rect bounds_{0, 0, 0, 0};
};

// Fills `rect`, cut to `clip` when one is given, with an opaque colour.
void fillRectClipped(SDL_Surface* target, int x, int y, int width, int height, const SDL_Rect* clip, Uint8 red,
                     Uint8 green, Uint8 blue);

class CColorBackground : public CDecoration {
 public:
  CColorBackground(int red, int green, int blue);
  ~CColorBackground() override;
  void drawBackground(SDL_Surface* target, const SDL_Rect* clip) override;
  void drawBackground(SDL_Surface* target) override;
  virtual void setColour(int red, int green, int blue);
  bool isOpaque() const override;

 private:
  int fillColour_[3];
};

class CImageBackground : public CDecoration {
 public:
  enum ImageStyle { kTiled = 1, kCentred = 2, kStretched = 3 };

  // Takes the picture (null allowed: then no background is drawn).
  CImageBackground(SDL_Surface* picture, int imageStyle);
  // Loads the picture by name through the image cache.
  CImageBackground(const std::string& imageName, int imageStyle);
  ~CImageBackground() override;
  void drawBackground(SDL_Surface* target, const SDL_Rect* clip) override;
  void drawBackground(SDL_Surface* target) override;

  // How many stretched copies were made (once per target size).
  int stretchCount() const { return stretchCount_; }

 private:
  void takePicture(SDL_Surface* picture);

  int imageStyle_;
  std::string imageName_;
  SDL_Surface* picture_ = nullptr;
  SDL_Surface* unscaled_ = nullptr;
  bool stretched_ = false;
  bool hasPicture_ = false;
  int stretchCount_ = 0;
};

// A copy of `source` (display format) at the given size, bilinear, opaque;
// in the format `like` when its colour channels match the source's.
SDL_Surface* stretchSurface(SDL_Surface* source, int width, int height, const SDL_PixelFormat* like = nullptr);

// Stretched backgrounds are shared by the process's backgrounds (a few
// picture and size pairs): how many were made, and freeing them at the end.
int stretchedBackgroundsMade();
void freeStretchedBackgrounds();
