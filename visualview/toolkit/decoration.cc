#include "visualview/toolkit/decoration.h"

#include "visualview/toolkit/dirtyregion.h"
#include "visualview/toolkit/imagecache.h"
#include "visualview/toolkit/sprite.h"

#include <algorithm>
#include <cmath>

void fillRectClipped(SDL_Surface* target, int x, int y, int width, int height, const SDL_Rect* clip, Uint8 red,
                     Uint8 green, Uint8 blue) {
  int left = x;
  int top = y;
  int right = x + width;
  int bottom = y + height;
  if (clip) {
    left = std::max<int>(left, clip->x);
    top = std::max<int>(top, clip->y);
    right = std::min<int>(right, clip->x + clip->w);
    bottom = std::min<int>(bottom, clip->y + clip->h);
  }
  if (right <= left || bottom <= top) {
    return;
  }
  SDL_Rect rect{static_cast<Sint16>(left), static_cast<Sint16>(top), static_cast<Uint16>(right - left),
                static_cast<Uint16>(bottom - top)};
  SDL_FillRect(target, &rect, SDL_MapRGBA(target->format, red, green, blue, 255));
}

CDecoration::~CDecoration() = default;

void CDecoration::setAlpha(Uint8) {}

void CDecoration::setBounds(const SDL_Rect& rect) { setBounds(rect.x, rect.y, rect.w, rect.h); }

void CDecoration::setBounds(int x, int y, int width, int height) {
  bounds_ = SDL_Rect{static_cast<Sint16>(x), static_cast<Sint16>(y), static_cast<Uint16>(width),
                     static_cast<Uint16>(height)};
}

void CDecoration::drawBackgroundRegion(SDL_Surface* target, CDirtyRegion* region) {
  for (int i = 0; i < region->count(); ++i) {
    drawBackground(target, region->rectAt(i));
  }
}

void CDecoration::drawBackground(SDL_Surface*, const SDL_Rect*) {}

void CDecoration::drawBackground(SDL_Surface*) {}

void CDecoration::drawBorderRegion(SDL_Surface* target, CDirtyRegion* region) {
  for (int i = 0; i < region->count(); ++i) {
    drawBorder(target, region->rectAt(i));
  }
}

void CDecoration::drawBorder(SDL_Surface* target, const SDL_Rect* clip) {
  const int x = bounds_.x;
  const int y = bounds_.y;
  const int w = bounds_.w;
  const int h = bounds_.h;
  auto line = [&](int lx, int ly, int lw, int lh, Uint8 grey) { fillRectClipped(target, lx, ly, lw, lh, clip, grey, grey, grey); };
  switch (style) {
    case kSolid: {
      const int t = borderWidth;
      auto r = static_cast<Uint8>(borderColour[0]);
      auto g = static_cast<Uint8>(borderColour[1]);
      auto b = static_cast<Uint8>(borderColour[2]);
      fillRectClipped(target, x, y, w, t, clip, r, g, b);
      fillRectClipped(target, x, y + h - t, w, t, clip, r, g, b);
      fillRectClipped(target, x, y, t, h, clip, r, g, b);
      fillRectClipped(target, x + w - t, y, t, h, clip, r, g, b);
      break;
    }
    case kRaised:
      line(x, y, w - 1, 1, 224);
      line(x, y, 1, h - 1, 224);
      line(x + w - 1, y, 1, h, 0);
      line(x + w - 2, y + 1, 1, h - 2, 127);
      line(x, y + h - 1, w, 1, 0);
      line(x + 1, y + h - 2, w - 2, 1, 127);
      break;
    case kSunken:
      line(x + w - 1, y + 1, 1, h - 1, 224);
      line(x + w - 2, y + 2, 1, h - 3, 156);
      line(x + 1, y + h - 1, w - 1, 1, 224);
      line(x + 2, y + h - 2, w - 3, 1, 156);
      line(x, y, w, 1, 127);
      line(x + 1, y + 1, w - 2, 1, 0);
      line(x, y, 1, h, 127);
      line(x + 1, y + 1, 1, h - 2, 0);
      break;
    default:
      break;
  }
}

void CDecoration::drawBorder(SDL_Surface* target) { drawBorder(target, nullptr); }

void CDecoration::reset() {}

bool CDecoration::isOpaque() const { return false; }

CColorBackground::CColorBackground(int red, int green, int blue) : fillColour_{red, green, blue} {}

CColorBackground::~CColorBackground() = default;

void CColorBackground::drawBackground(SDL_Surface* target, const SDL_Rect* clip) {
  fillRectClipped(target, bounds_.x, bounds_.y, bounds_.w, bounds_.h, clip, static_cast<Uint8>(fillColour_[0]),
                  static_cast<Uint8>(fillColour_[1]), static_cast<Uint8>(fillColour_[2]));
}

void CColorBackground::drawBackground(SDL_Surface* target) { drawBackground(target, nullptr); }

bool CColorBackground::isOpaque() const { return true; }

void CColorBackground::setColour(int red, int green, int blue) {
  fillColour_[0] = red;
  fillColour_[1] = green;
  fillColour_[2] = blue;
}

SDL_Surface* stretchSurface(SDL_Surface* source, int width, int height) {
  if (!source || width <= 0 || height <= 0 || source->format->BytesPerPixel != 4) {
    return nullptr;
  }
  SDL_Surface* result = SDL_CreateRGBSurface(SDL_SWSURFACE, width, height, 32, source->format->Rmask,
                                             source->format->Gmask, source->format->Bmask, source->format->Amask);
  if (!result) {
    return nullptr;
  }
  bool sourceLocked = SDL_MUSTLOCK(source) && SDL_LockSurface(source) == 0;
  bool resultLocked = SDL_MUSTLOCK(result) && SDL_LockSurface(result) == 0;
  const int srcW = source->w;
  const int srcH = source->h;
  auto pixel = [source](int px, int py) {
    return reinterpret_cast<const Uint32*>(static_cast<const Uint8*>(source->pixels) + py * source->pitch)[px];
  };
  for (int j = 0; j < height; ++j) {
    double sy = static_cast<double>(j) * (srcH - 1) / height;
    int y0 = static_cast<int>(sy);
    int y1 = std::min(y0 + 1, srcH - 1);
    double fy = sy - y0;
    auto* out = reinterpret_cast<Uint32*>(static_cast<Uint8*>(result->pixels) + j * result->pitch);
    for (int i = 0; i < width; ++i) {
      double sx = static_cast<double>(i) * (srcW - 1) / width;
      int x0 = static_cast<int>(sx);
      int x1 = std::min(x0 + 1, srcW - 1);
      double fx = sx - x0;
      Uint32 p00 = pixel(x0, y0);
      Uint32 p10 = pixel(x1, y0);
      Uint32 p01 = pixel(x0, y1);
      Uint32 p11 = pixel(x1, y1);
      Uint32 value = 0xFF000000u;
      for (int shift = 0; shift < 24; shift += 8) {
        auto c = [shift](Uint32 p) { return static_cast<double>((p >> shift) & 0xFF); };
        double v = (1 - fy) * ((1 - fx) * c(p00) + fx * c(p10)) + fy * ((1 - fx) * c(p01) + fx * c(p11));
        value |= static_cast<Uint32>(v) << shift;
      }
      out[i] = value;
    }
  }
  if (resultLocked) {
    SDL_UnlockSurface(result);
  }
  if (sourceLocked) {
    SDL_UnlockSurface(source);
  }
  return result;
}

CImageBackground::CImageBackground(SDL_Surface* picture, int imageStyle) : imageStyle_(imageStyle) {
  takePicture(picture);
}

CImageBackground::CImageBackground(const std::string& imageName, int imageStyle)
    : imageStyle_(imageStyle), imageName_(imageName) {
  takePicture(CImageCache::instance().load(imageName));
}

CImageBackground::~CImageBackground() {
  if (picture_) {
    SDL_FreeSurface(picture_);
  }
  if (unscaled_) {
    SDL_FreeSurface(unscaled_);
  }
}

void CImageBackground::takePicture(SDL_Surface* picture) {
  hasPicture_ = picture != nullptr;
  if (!picture) {
    return;
  }
  SDL_Surface* converted = SDL_DisplayFormatAlpha(picture);
  if (converted && converted != picture) {
    SDL_FreeSurface(picture);
    picture = converted;
  }
  picture_ = picture;
}

void CImageBackground::drawBackground(SDL_Surface* target, const SDL_Rect* clip) {
  if (!picture_ || !clip) {
    return;
  }
  const int x = bounds_.x;
  const int y = bounds_.y;
  const int w = bounds_.w;
  const int h = bounds_.h;
  const int clipRight = clip->x + clip->w;
  const int clipBottom = clip->y + clip->h;
  if (clipRight < 0 || clipBottom < 0 || clip->x >= x + w || clip->y >= y + h) {
    return;
  }
  if (imageStyle_ == kTiled) {
    if (h == 0) {
      return;
    }
    for (int top = y; top < y + h; top += picture_->h) {
      for (int left = x; left < x + w; left += picture_->w) {
        SDL_Rect tile{static_cast<Sint16>(left), static_cast<Sint16>(top), static_cast<Uint16>(picture_->w),
                      static_cast<Uint16>(picture_->h)};
        if (rectsIntersect(tile, *clip)) {
          blitLayerClipped(target, *clip, picture_, tile);
        }
      }
    }
    return;
  }
  if (imageStyle_ == kStretched && (picture_->w != target->w || picture_->h != target->h)) {
    SDL_Surface* source = stretched_ ? unscaled_ : picture_;
    SDL_Surface* copy = stretchSurface(source, target->w, target->h);
    if (!copy) {
      return;
    }
    ++stretchCount_;
    if (stretched_) {
      SDL_FreeSurface(picture_);
    } else {
      unscaled_ = picture_;
      stretched_ = true;
    }
    picture_ = copy;
  }
  if (imageStyle_ == kCentred || imageStyle_ == kStretched) {
    SDL_Rect place{static_cast<Sint16>((w - picture_->w) / 2), static_cast<Sint16>((h - picture_->h) / 2),
                   static_cast<Uint16>(picture_->w), static_cast<Uint16>(picture_->h)};
    if (rectsIntersect(place, *clip)) {
      blitLayerClipped(target, *clip, picture_, place);
    }
  }
}

void CImageBackground::drawBackground(SDL_Surface* target) { drawBackground(target, &bounds_); }
