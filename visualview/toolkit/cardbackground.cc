/*
 * Paints bordered card rectangles of varying size out of one prepared picture. The constructor
 * paints the picture once; `setBounds` works out which quarter of it serves which corner of the
 * card, and must therefore run before drawing. An opaque card is drawn by the cheapest way that
 * works: filled rectangles, then unblended copies in bands, then blended quarters. The shared
 * decoration owns no picture: it lends its bounds to one of two global cards just before each
 * draw, so those two carry no position from one draw to the next.
 */
#include "visualview/toolkit/cardbackground.h"

#include "visualview/toolkit/sprite.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

std::unique_ptr<CCardBackground> g_opaqueCard;
std::unique_ptr<CCardBackground> g_translucentCard;

// The pitch counts bytes, so the row is found on a byte pointer before the cast. The surface must
// have 4 bytes per pixel.
Uint32* rowOf(SDL_Surface* surface, int y) {
  return reinterpret_cast<Uint32*>(static_cast<Uint8*>(surface->pixels) + static_cast<size_t>(y) * surface->pitch);
}

}  // namespace

CCardBackground::CCardBackground(int width, int height, const Uint8* fillColour, const Uint8* borderColour)
    : pictureWidth_(width), pictureHeight_(height) {
  std::memcpy(fillColour_, fillColour, 3);
  std::memcpy(borderColour_, borderColour, 3);
  SDL_Surface* rgba = createRgbaSurface(width, height);
  if (!rgba) {
    return;
  }
  // The display's own alpha format makes later blits cheap, but SDL needs a video mode for this
  // conversion. If it fails, `picture_` stays null and drawing does nothing.
  picture_ = SDL_DisplayFormatAlpha(rgba);
  SDL_FreeSurface(rgba);
  if (!picture_ || picture_->format->BytesPerPixel != 4) {
    return;
  }
  const Uint32 fill = SDL_MapRGBA(picture_->format, fillColour_[0], fillColour_[1], fillColour_[2], 255);
  const Uint32 border = SDL_MapRGBA(picture_->format, borderColour_[0], borderColour_[1], borderColour_[2], 255);
  bool locked = SDL_MUSTLOCK(picture_) && SDL_LockSurface(picture_) == 0;
  // Rows by pitch: a display surface may pad them.
  for (int y = 0; y < height; ++y) {
    Uint32* row = rowOf(picture_, y);
    for (int x = 0; x < width; ++x) {
      row[x] = fill;
    }
  }
  // The border leaves out the four corner pixels, which are cut below.
  for (int x = 1; x <= width - 2; ++x) {
    rowOf(picture_, 0)[x] = border;
    rowOf(picture_, height - 1)[x] = border;
  }
  for (int y = 1; y <= height - 2; ++y) {
    rowOf(picture_, y)[0] = border;
    rowOf(picture_, y)[width - 1] = border;
  }
  // One dot diagonally inside each corner closes the border around the cut pixel, so that the
  // corner looks rounded.
  if (width > 2 && height > 2) {
    rowOf(picture_, 1)[1] = border;
    rowOf(picture_, 1)[width - 2] = border;
    rowOf(picture_, height - 2)[1] = border;
    rowOf(picture_, height - 2)[width - 2] = border;
  }
  cutCorners();
  if (locked) {
    SDL_UnlockSurface(picture_);
  }
}

CCardBackground::~CCardBackground() {
  makeSolid(false);
  if (picture_) {
    SDL_FreeSurface(picture_);
  }
}

// Drops the old copy in any case, and makes a new one just for an opaque picture. Call it with
// false whenever the picture's pixels change, or drawing would go on using outdated ones;
// `drawBackground` makes the copy again when it needs it.
void CCardBackground::makeSolid(bool make) {
  if (solid_) {
    SDL_FreeSurface(solid_);
    solid_ = nullptr;
  }
  if (make && opaque_ && picture_) {
    // Converted without its alpha: the colours copied as they are.
    const Uint32 flags = picture_->flags & (SDL_SRCALPHA | SDL_RLEACCELOK);
    const Uint8 alpha = picture_->format->alpha;
    SDL_SetAlpha(picture_, 0, alpha);
    solid_ = SDL_DisplayFormat(picture_);
    // The blending flags must come back, since the picture itself is still blended when no solid
    // copy can be used.
    SDL_SetAlpha(picture_, flags, alpha);
  }
}

void CCardBackground::cutCorners() {
  const int w = picture_->w;
  const int h = picture_->h;
  // Pixel value 0 has alpha 0 whatever the channel order, so the corners are fully transparent. In
  // the solid copy that transparency is lost, which is why drawing from it goes around them.
  rowOf(picture_, 0)[0] = 0;
  rowOf(picture_, 0)[w - 1] = 0;
  rowOf(picture_, h - 1)[0] = 0;
  rowOf(picture_, h - 1)[w - 1] = 0;
}

void CCardBackground::setAlpha(Uint8 alpha) {
  if (!picture_ || picture_->format->BytesPerPixel != 4) {
    return;
  }
  bool locked = SDL_MUSTLOCK(picture_) && SDL_LockSurface(picture_) == 0;
  // The byte of the alpha channel within a pixel: a shift of 24 gives 24 / 8 = 3, the highest byte
  // on a little-endian machine.
  const int byteOffset = picture_->format->Ashift / 8;
  for (int y = 0; y < picture_->h; ++y) {
    auto* bytes = reinterpret_cast<Uint8*>(rowOf(picture_, y));
    for (int x = 0; x < picture_->w; ++x) {
      bytes[x * 4 + byteOffset] = alpha;
    }
  }
  // The loop gave the corners the new alpha as well, so they are cut again.
  cutCorners();
  if (locked) {
    SDL_UnlockSurface(picture_);
  }
  opaque_ = alpha == 255;
  makeSolid(false);
}

void CCardBackground::setBounds(int x, int y, int width, int height) {
  CDecoration::setBounds(x, y, width, height);
  // An odd size gives its extra pixel to the left and top parts. For width 101 on a 300 wide
  // picture the parts are 51 and 50, and the offset is 300 - 101 = 199: the right part, at 51 in
  // the card, is read from 51 + 199 = 250, where `topRightPart_` starts.
  const int cw1 = width / 2 + width % 2;
  const int cw2 = width / 2;
  const int ch1 = height / 2 + height % 2;
  const int ch2 = height / 2;
  auto rect = [](int rx, int ry, int rw, int rh) {
    return SDL_Rect{static_cast<Sint16>(rx), static_cast<Sint16>(ry), static_cast<Uint16>(rw), static_cast<Uint16>(rh)};
  };
  topLeftPart_ = rect(0, 0, cw1, ch1);
  topRightPart_ = rect(pictureWidth_ - cw2, 0, cw2, ch1);
  bottomLeftPart_ = rect(0, pictureHeight_ - ch2, cw1, ch2);
  bottomRightPart_ = rect(pictureWidth_ - cw2, pictureHeight_ - ch2, cw2, ch2);
  offsetX_ = pictureWidth_ - width;
  offsetY_ = pictureHeight_ - height;
}

// Returns false, with nothing drawn, when rectangles cannot stand in for the picture: a caller may
// have changed it, the card is larger than it, or the target has less than 2 bytes per pixel. True
// means the card is done, even if the clip left nothing to fill. The caller ensures an opaque card
// of at least 3 x 3, so no part has a negative size.
bool CCardBackground::fillPlain(SDL_Surface* target, const SDL_Rect& clip) {
  const int x = bounds_.x, y = bounds_.y, w = bounds_.w, h = bounds_.h;
  if (!asMade_ || !target || w > pictureWidth_ || h > pictureHeight_ || target->format->BytesPerPixel < 2) return false;
  const Uint32 fill = SDL_MapRGB(target->format, fillColour_[0], fillColour_[1], fillColour_[2]);
  const Uint32 border = SDL_MapRGB(target->format, borderColour_[0], borderColour_[1], borderColour_[2]);
  struct Part {
    int x, y, w, h;
    Uint32 colour;
  };
  // In order: the fill, then the border and the dots inside its corners;
  // the four corner pixels are left as they were.
  const Part parts[] = {{x + 1, y + 1, w - 2, h - 2, fill},  {x + 1, y, w - 2, 1, border},
                        {x + 1, y + h - 1, w - 2, 1, border}, {x, y + 1, 1, h - 2, border},
                        {x + w - 1, y + 1, 1, h - 2, border}, {x + 1, y + 1, 1, 1, border},
                        {x + w - 2, y + 1, 1, 1, border},     {x + 1, y + h - 2, 1, 1, border},
                        {x + w - 2, y + h - 2, 1, 1, border}};
  for (const Part& part : parts) {
    const int left = std::max<int>(part.x, clip.x);
    const int top = std::max<int>(part.y, clip.y);
    const int right = std::min<int>(part.x + part.w, clip.x + clip.w);
    const int bottom = std::min<int>(part.y + part.h, clip.y + clip.h);
    // This test must precede the casts: a negative difference would wrap to a huge Uint16 size.
    if (right <= left || bottom <= top) continue;
    SDL_Rect r{Sint16(left), Sint16(top), Uint16(right - left), Uint16(bottom - top)};
    SDL_FillRect(target, &r, part.colour);
  }
  return true;
}

void CCardBackground::drawBackground(SDL_Surface* target) {
  if (target) {
    drawBackground(target, &bounds_);
  }
}

void CCardBackground::drawBackground(SDL_Surface* target, const SDL_Rect* clip) {
  if (!picture_ || !clip) {
    return;
  }
  const int cw1 = topLeftPart_.w;
  const int cw2 = topRightPart_.w;
  const int ch1 = topLeftPart_.h;
  const int ch2 = bottomLeftPart_.h;
  auto rect = [](int rx, int ry, int rw, int rh) {
    return SDL_Rect{static_cast<Sint16>(rx), static_cast<Sint16>(ry), static_cast<Uint16>(rw), static_cast<Uint16>(rh)};
  };
  // Draws the four quarters next to each other at the card's size, each read from its own corner
  // of the picture, so the borders stay intact and the middle of the picture is left out.
  auto quarters = [&](SDL_Surface* from, const SDL_Rect& within) {
    blitLayerClippedAt(target, within, from, bounds_, rect(0, 0, cw1, ch1), 0, 0, 0, 0);
    blitLayerClippedAt(target, within, from, bounds_, rect(cw1, 0, cw2, ch1), offsetX_, 0, 0, 0);
    blitLayerClippedAt(target, within, from, bounds_, rect(0, ch1, cw1, ch2), 0, offsetY_, 0, 0);
    blitLayerClippedAt(target, within, from, bounds_, rect(cw1, ch1, cw2, ch2), offsetX_, offsetY_, 0, 0);
  };
  const int x = bounds_.x;
  const int y = bounds_.y;
  const int w = bounds_.w;
  const int h = bounds_.h;
  if (opaque_ && !solid_) {
    makeSolid(true);
  }
  // Without a solid copy, or with a card too small for the bands, the picture is blended, which
  // handles the transparent corners by itself.
  if (!solid_ || w < 3 || h < 3) {
    quarters(picture_, *clip);
    return;
  }
  if (fillPlain(target, *clip)) return;
  // Everything but the four corner pixels, in three bands.
  const SDL_Rect bands[] = {rect(x + 1, y, w - 2, 1), rect(x, y + 1, w, h - 2), rect(x + 1, y + h - 1, w - 2, 1)};
  for (const SDL_Rect& band : bands) {
    const int left = std::max<int>(band.x, clip->x);
    const int top = std::max<int>(band.y, clip->y);
    const int right = std::min<int>(band.x + band.w, clip->x + clip->w);
    const int bottom = std::min<int>(band.y + band.h, clip->y + clip->h);
    if (right > left && bottom > top) {
      quarters(solid_, rect(left, top, right - left, bottom - top));
    }
  }
}

CSharedCardBackground::CSharedCardBackground() = default;

CSharedCardBackground::~CSharedCardBackground() = default;

// Merely chooses between the two shared cards: 255 picks the opaque one, and any other value, say
// 200, the translucent one with its fixed alpha.
void CSharedCardBackground::setAlpha(Uint8 alpha) { opaque_ = alpha == 255; }

void CSharedCardBackground::drawBackground(SDL_Surface* target, const SDL_Rect* clip) {
  CCardBackground* shared = opaque_ ? g_opaqueCard.get() : g_translucentCard.get();
  if (shared) {
    // Other cards use the same object, so its bounds have to be set anew before each draw.
    shared->setBounds(bounds_.x, bounds_.y, bounds_.w, bounds_.h);
    shared->drawBackground(target, clip);
  }
}

void CSharedCardBackground::drawBackground(SDL_Surface* target) {
  CCardBackground* shared = opaque_ ? g_opaqueCard.get() : g_translucentCard.get();
  if (shared) {
    shared->setBounds(bounds_.x, bounds_.y, bounds_.w, bounds_.h);
    shared->drawBackground(target);
  }
}

// Needs a video mode, like the constructor it calls. Until it has run, shared decorations draw
// nothing.
void createSharedCardBackgrounds(const Uint8* fillColour, const Uint8* borderColour) {
  g_opaqueCard = std::make_unique<CCardBackground>(300, 300, fillColour, borderColour);
  g_translucentCard = std::make_unique<CCardBackground>(300, 300, fillColour, borderColour);
  g_translucentCard->setAlpha(21);
}

// Without this call the cards would live until static destruction at program exit. Decorations may
// outlast them, since they look the pointers up at each draw.
void freeSharedCardBackgrounds() {
  g_opaqueCard.reset();
  g_translucentCard.reset();
}
