// Card backgrounds: a bordered rectangle with cut corners drawn at any size
// up to its picture's from the picture's four corners, and the decoration
// that draws a card through one of the two shared ones.
#pragma once

#include "visualview/toolkit/decoration.h"

class CCardBackground : public CDecoration {
 public:
  CCardBackground(int width, int height, const Uint8* fillColour, const Uint8* borderColour);
  ~CCardBackground() override;
  void setAlpha(Uint8 alpha) override;
  void setBounds(int x, int y, int width, int height) override;
  using CDecoration::setBounds;
  void drawBackground(SDL_Surface* target, const SDL_Rect* clip) override;
  void drawBackground(SDL_Surface* target) override;

  // The caller may change it: the copy drawn from is made again.
  SDL_Surface* picture() {
    makeSolid(false);
    asMade_ = false;
    return picture_;
  }

 private:
  void cutCorners();
  // The picture as made, drawn opaque at no more than its size: its border,
  // inner corner dots and fill, as filled rectangles instead of copies.
  bool fillPlain(SDL_Surface* target, const SDL_Rect& clip);

  int pictureWidth_;
  int pictureHeight_;
  Uint8 fillColour_[3];
  Uint8 borderColour_[3];
  SDL_Rect topLeftPart_{0, 0, 0, 0};
  SDL_Rect topRightPart_{0, 0, 0, 0};
  SDL_Rect bottomLeftPart_{0, 0, 0, 0};
  SDL_Rect bottomRightPart_{0, 0, 0, 0};
  int offsetX_ = 0;
  int offsetY_ = 0;
  SDL_Surface* picture_ = nullptr;
  // The picture without alpha while it is opaque but for its cut corners:
  // copied around them instead of blended.
  SDL_Surface* solid_ = nullptr;
  bool opaque_ = true;
  // No caller has had the picture to change it.
  bool asMade_ = true;
  void makeSolid(bool make);
};

class CSharedCardBackground : public CDecoration {
 public:
  CSharedCardBackground();
  ~CSharedCardBackground() override;
  void setAlpha(Uint8 alpha) override;
  void drawBackground(SDL_Surface* target, const SDL_Rect* clip) override;
  void drawBackground(SDL_Surface* target) override;

 private:
  bool opaque_ = true;
};

// Makes the two shared 300 x 300 card backgrounds of the card theme's
// colours, the second translucent (alpha 21); again, they are replaced.
void createSharedCardBackgrounds(const Uint8* fillColour, const Uint8* borderColour);
void freeSharedCardBackgrounds();
