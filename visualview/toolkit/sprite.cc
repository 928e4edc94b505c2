/*
 * Draws sprites as stacks of layers and supplies the surface work beneath them: clipped blits,
 * scaling down by averaging, and alpha writes. A surface enters through addLayer, is turned into
 * the display's format, and belongs to the sprite with its rectangle while it is in the list.
 * Drawing runs from drawRegion through drawRect to blitLayerClipped, one dirty rectangle after
 * another and from the first layer to the last, so later layers cover earlier ones. Methods that
 * take a layer index ignore one out of range or return null for it.
 */
#include "visualview/toolkit/sprite.h"

#include "visualview/toolkit/dirtyregion.h"

#include <algorithm>
#include <cmath>

namespace {

// Locks a surface for the lifetime of the guard when SDL requires it.
class SurfaceLock {
 public:
  explicit SurfaceLock(SDL_Surface* surface) : surface_(surface) {
    // True only when a lock was needed and obtained, so the destructor never unlocks a surface
    // that this guard did not lock.
    locked_ = SDL_MUSTLOCK(surface_) && SDL_LockSurface(surface_) == 0;
  }
  ~SurfaceLock() {
    if (locked_) {
      SDL_UnlockSurface(surface_);
    }
  }
  SurfaceLock(const SurfaceLock&) = delete;
  SurfaceLock& operator=(const SurfaceLock&) = delete;

 private:
  SDL_Surface* surface_;
  bool locked_ = false;
};

Uint32* pixelRow(SDL_Surface* surface, int row) {
  // The offset is counted in bytes before the cast, because the pitch may be larger than the width
  // times four.
  return reinterpret_cast<Uint32*>(static_cast<Uint8*>(surface->pixels) + static_cast<size_t>(row) * surface->pitch);
}

}  // namespace

SDL_Surface* createRgbaSurface(int width, int height) {
  return SDL_CreateRGBSurface(SDL_SWSURFACE | SDL_SRCALPHA, width, height, 32, kRedMask, kGreenMask, kBlueMask,
                              kAlphaMask);
}

bool pointInRect(const SDL_Rect& rect, int x, int y) {
  // The right and bottom edges lie outside: a rectangle at x 10 with width 5 holds 14 but not 15.
  return rect.x <= x && x < rect.x + rect.w && rect.y <= y && y < rect.y + rect.h;
}

bool rectsIntersect(const SDL_Rect& a, const SDL_Rect& b) {
  // Compares last pixels, so rectangles that merely touch do not intersect: one from 0 with width
  // 10 ends at 9 and misses one starting at 10. An empty rectangle inside another can still pass;
  // blitLayerClipped then finds no width or height and draws nothing.
  return a.x <= b.x + b.w - 1 && b.x <= a.x + a.w - 1 && a.y <= b.y + b.h - 1 && b.y <= a.y + a.h - 1;
}

void blitLayerClipped(SDL_Surface* target, const SDL_Rect& clip, SDL_Surface* surface, const SDL_Rect& rect) {
  int visibleWidth = std::min<int>(rect.w, clip.x + clip.w - rect.x);
  int visibleHeight = std::min<int>(rect.h, clip.y + clip.h - rect.y);
  // Skips the columns left of the clip. A layer at x 10 with width 50 and a clip at 30 with width
  // 10 give a visible width of 30, sx 20 and a width of 10: source column 20 lands on target
  // column 30.
  int sx = clip.x < rect.x ? 0 : clip.x - rect.x;
  int sy = clip.y < rect.y ? 0 : clip.y - rect.y;
  int width = visibleWidth - sx;
  int height = visibleHeight - sy;
  if (width <= 0 || height <= 0) {
    return;
  }
  SDL_Rect source{static_cast<Sint16>(sx), static_cast<Sint16>(sy), static_cast<Uint16>(width),
                  static_cast<Uint16>(height)};
  SDL_Rect destination{static_cast<Sint16>(rect.x + sx), static_cast<Sint16>(rect.y + sy), 0, 0};
  SDL_UpperBlit(surface, &source, target, &destination);
}

void blitLayerClippedAt(SDL_Surface* target, const SDL_Rect& clip, SDL_Surface* surface, const SDL_Rect& place,
                        const SDL_Rect& part, int srcX, int srcY, int dx, int dy) {
  // From here on the edges are relative to the origin of `place`, as `part` is. With place at 100,
  // a clip at 110 of width 20 and a part at 5 of width 50, left is 10 and right is 30, so 20
  // columns are read from srcX + 10 on.
  int left = clip.x - place.x;
  int top = clip.y - place.y;
  int right = std::min(part.x + part.w, left + clip.w);
  int bottom = std::min(part.y + part.h, top + clip.h);
  left = std::max({left, static_cast<int>(part.x), 0});
  top = std::max({top, static_cast<int>(part.y), 0});
  int width = std::min<int>(right - left, part.w);
  int height = std::min<int>(bottom - top, part.h);
  if (width <= 0 || height <= 0) {
    return;
  }
  SDL_Rect source{static_cast<Sint16>(srcX + left), static_cast<Sint16>(srcY + top), static_cast<Uint16>(width),
                  static_cast<Uint16>(height)};
  SDL_Rect destination{static_cast<Sint16>(dx + place.x + left), static_cast<Sint16>(dy + place.y + top), 0, 0};
  SDL_UpperBlit(surface, &source, target, &destination);
}

SDL_Surface* scaleSurface(SDL_Surface* src, const SDL_Rect& box) {
  SDL_Surface* scaled = scaleSurfaceRgba(src, box);
  if (!scaled) {
    return nullptr;
  }
  SDL_Surface* result = SDL_DisplayFormatAlpha(scaled);
  SDL_FreeSurface(scaled);
  if (result) {
    // Turns blending off for the result, so that a later blit copies its pixels instead of mixing
    // them with the target.
    SDL_SetAlpha(result, 0, 0);
  }
  return result;
}

// Returns a new surface that the caller must free; the source is left as it is. A picture that
// already fits is only converted and keeps its alpha, while a scaled one comes out fully opaque.
SDL_Surface* scaleSurfaceRgba(SDL_Surface* src, const SDL_Rect& box) {
  if (!src) {
    return nullptr;
  }
  int srcW = src->w;
  int srcH = src->h;
  int boxW = box.w;
  int boxH = box.h;
  if (boxW >= srcW && boxH >= srcH) {
    // Made only for its pixel format, which SDL_ConvertSurface needs as a model.
    SDL_Surface* format = createRgbaSurface(1, 1);
    if (!format) {
      return nullptr;
    }
    SDL_Surface* copy = SDL_ConvertSurface(src, format->format, SDL_SWSURFACE);
    SDL_FreeSurface(format);
    return copy;
  }
  int dstW;
  int dstH;
  // Fits the longer side first and falls back to the other if that overflows the box. A 400 x 300
  // picture in a box of 100 x 50 first gives 100 x 75; 75 is too high, so it becomes 66 x 50.
  if (srcW < srcH) {
    dstH = boxH;
    dstW = srcW * boxH / srcH;
    if (boxW < dstW) {
      dstW = boxW;
      dstH = srcH * boxW / srcW;
    }
  } else if (srcH < srcW) {
    dstW = boxW;
    dstH = srcH * boxW / srcW;
    if (boxH < dstH) {
      dstW = srcW * boxH / srcH;
      dstH = boxH;
    }
  } else {
    dstW = boxW;
    dstH = boxH;
  }
  // A very thin picture can round to nothing: 1000 x 2 in 100 x 100 gives height 0. At least 1 is
  // needed here, as the steps below divide by both sizes.
  dstW = std::max(dstW, 1);
  dstH = std::max(dstH, 1);

  SDL_Surface* scaled = createRgbaSurface(dstW, dstH);
  if (!scaled) {
    return nullptr;
  }
  SDL_Surface* source = SDL_ConvertSurface(src, scaled->format, SDL_SWSURFACE);
  if (!source) {
    SDL_FreeSurface(scaled);
    return nullptr;
  }
  {
    // The guards end with this block, so both surfaces are unlocked before the source is freed and
    // the result is returned.
    SurfaceLock scaledLock(scaled);
    SurfaceLock sourceLock(source);
    for (int row = 0; row < dstH; ++row) {
      std::fill_n(pixelRow(scaled, row), dstW, 0xFF00FF00u);
    }
    // Source pixels per destination pixel in 16.16 fixed point: 400 to 100 gives 4 * 65536. Source
    // sides must stay below 65536 for the product to fit 32 bits.
    const Uint32 stepX = static_cast<Uint32>(srcW) * 65536u / static_cast<Uint32>(dstW);
    const Uint32 stepY = static_cast<Uint32>(srcH) * 65536u / static_cast<Uint32>(dstH);
    // The block of source rows (or columns) that destination index j averages.
    // Where the picture is enlarged along one side a block holds no source
    // pixel: the pixel at the block's end stands in for it.
    auto block = [](int j, Uint32 step, int limit, int* first, int* last) {
      // Index 0 takes source pixel 0 alone. With a step of 4 pixels, index 1 then averages pixels
      // 1 to 4 and index 2 averages 5 to 8.
      if (j == 0) {
        *first = *last = 0;
        return;
      }
      *first = static_cast<int>((static_cast<Uint64>(j - 1) * step) >> 16) + 1;
      *last = static_cast<int>((static_cast<Uint64>(j) * step) >> 16);
      *last = std::min(*last, limit - 1);
      *first = std::min(*first, *last);
    };
    for (int j = 0; j < dstH; ++j) {
      int rowFirst;
      int rowLast;
      block(j, stepY, srcH, &rowFirst, &rowLast);
      Uint32* out = pixelRow(scaled, j);
      for (int i = 0; i < dstW; ++i) {
        int columnFirst;
        int columnLast;
        block(i, stepX, srcW, &columnFirst, &columnLast);
        Uint64 red = 0;
        Uint64 green = 0;
        Uint64 blue = 0;
        Uint64 count = 0;
        for (int sy = rowFirst; sy <= rowLast; ++sy) {
          const Uint32* in = pixelRow(source, sy);
          for (int sx = columnFirst; sx <= columnLast; ++sx) {
            Uint32 pixel = in[sx];
            red += (pixel >> 24) & 0xFF;
            green += (pixel >> 16) & 0xFF;
            blue += (pixel >> 8) & 0xFF;
            ++count;
          }
        }
        // The count is at least 1, since a block's first index never exceeds its last. The
        // source's alpha is not averaged: the low byte is set to opaque.
        out[i] = static_cast<Uint32>(red / count) << 24 | static_cast<Uint32>(green / count) << 16 |
                 static_cast<Uint32>(blue / count) << 8 | 0xFFu;
      }
    }
  }
  SDL_FreeSurface(source);
  return scaled;
}

int distance(int x1, int y1, int x2, int y2) {
  double dx = x2 - x1;
  double dy = y2 - y1;
  // The fraction is cut off: offsets of 1 and 1 give 1, offsets of 3 and 4 give 5.
  return static_cast<int>(std::sqrt(dx * dx + dy * dy));
}

int countChar(const std::string& text, char ch) { return static_cast<int>(std::count(text.begin(), text.end(), ch)); }

namespace {

// A layer owns its surface and its rectangle, so both go with it.
void freeLayer(Layer* layer) {
  if (layer->surface) {
    SDL_FreeSurface(layer->surface);
  }
  delete layer->rect;
  delete layer;
}

// Sets the alpha byte of the pixels of `area` (cut to the surface), sparing
// colour-key pixels when asked. Rows are addressed by pitch.
void writeAlpha(SDL_Surface* surface, SDL_Rect area, Uint8 alpha, bool spareKey) {
  if (surface->format->BytesPerPixel != 4) {
    return;
  }
  int left = std::max<int>(area.x, 0);
  int top = std::max<int>(area.y, 0);
  int right = std::min<int>(area.x + area.w, surface->w);
  int bottom = std::min<int>(area.y + area.h, surface->h);
  if (left >= right || top >= bottom) {
    return;
  }
  // Turns the alpha shift into a byte position within the pixel, which holds for little-endian
  // memory: a shift of 24 is byte 3. Without an alpha mask the fourth byte is written.
  int byteOffset = surface->format->Amask ? surface->format->Ashift / 8 : 3;
  SurfaceLock lock(surface);
  for (int row = top; row < bottom; ++row) {
    Uint32* pixels = pixelRow(surface, row);
    for (int column = left; column < right; ++column) {
      // Only the low 24 bits are compared, so a key pixel is recognised whatever its top byte
      // holds.
      if (spareKey && (pixels[column] & 0xFFFFFFu) == kColourKey) {
        continue;
      }
      reinterpret_cast<Uint8*>(&pixels[column])[byteOffset] = alpha;
    }
  }
}

}  // namespace

CSprite::~CSprite() {
  for (Layer* layer : layers_) {
    freeLayer(layer);
  }
}

void CSprite::setLayerAlpha(Uint8 alpha, size_t index) {
  if (index >= layers_.size() || !layers_[index]->surface || !layers_[index]->rect) {
    return;
  }
  const SDL_Rect& rect = *layers_[index]->rect;
  // The area starts at 0, 0 because the layer's rectangle is a place on the screen, while alpha is
  // written in the surface's own coordinates.
  writeAlpha(layers_[index]->surface, SDL_Rect{0, 0, rect.w, rect.h}, alpha, false);
}

void CSprite::setAlphaInRect(Uint8 alpha, SDL_Surface* surface, const SDL_Rect* rect) {
  if (!surface || !rect) {
    return;
  }
  writeAlpha(surface, *rect, alpha, true);
}

void CSprite::setAlpha(Uint8 alpha) {
  if (alpha == 255) {
    opaque_ = true;
  }
  for (size_t i = 0; i < layers_.size(); ++i) {
    setLayerAlpha(alpha, i);
  }
}

void CSprite::makeOpaqueInRect(SDL_Surface* surface, const SDL_Rect* rect) { setAlphaInRect(255, surface, rect); }

void CSprite::makeOpaque() { setAlpha(255); }

bool CSprite::isOpaque() const { return opaque_; }

void CSprite::addLayerAt(SDL_Surface* surface, int x, int y, int width, int height, bool convert) {
  if (!surface) {
    return;
  }
  // The surface is always converted, whatever `convert` says.
  addLayer(surface, new SDL_Rect{static_cast<Sint16>(x), static_cast<Sint16>(y), static_cast<Uint16>(width),
                                 static_cast<Uint16>(height)});
}

void CSprite::addLayerAt(SDL_Surface* surface, int x, int y, int width, int height) {
  addLayerAt(surface, x, y, width, height, true);
}

// The converted copy replaces the passed surface, which is freed, so the caller must not keep
// using its pointer. If the conversion fails, the original becomes the layer.
void CSprite::addLayer(SDL_Surface* surface, SDL_Rect* rect, bool convert) {
  if (!surface || !rect) {
    return;
  }
  if (convert) {
    SDL_Surface* converted = SDL_DisplayFormatAlpha(surface);
    if (converted && converted != surface) {
      SDL_FreeSurface(surface);
      surface = converted;
    }
  }
  layers_.push_back(new Layer{surface, rect, false, true});
}

void CSprite::addLayer(SDL_Surface* surface, SDL_Rect* rect) { addLayer(surface, rect, true); }

void CSprite::hideLayer(size_t index) {
  if (index < layers_.size()) {
    layers_[index]->hidden = true;
  }
}

void CSprite::showLayer(size_t index) {
  if (index < layers_.size()) {
    layers_[index]->hidden = false;
  }
}

void CSprite::setLayerFlag(size_t index, bool value) {
  if (index < layers_.size()) {
    layers_[index]->flag = value;
  }
}

SDL_Surface* CSprite::layerSurface(size_t index) const {
  return index < layers_.size() ? layers_[index]->surface : nullptr;
}

// The first layer's own rectangle, not a union or a copy: changing it moves that layer. Null
// without layers.
SDL_Rect* CSprite::getBounds() { return layerRect(0); }

SDL_Rect* CSprite::layerRect(size_t index) const { return index < layers_.size() ? layers_[index]->rect : nullptr; }

void CSprite::removeLastLayer(bool free) {
  if (layers_.empty()) {
    return;
  }
  Layer* layer = layers_.back();
  layers_.pop_back();
  if (free) {
    freeLayer(layer);
  }
}

void CSprite::removeLastLayer() { removeLastLayer(false); }

void CSprite::clearLayers() {
  for (Layer* layer : layers_) {
    freeLayer(layer);
  }
  layers_.clear();
}

// Hidden layers move as well, so they are in the right place when shown again.
void CSprite::translate(int dx, int dy) {
  for (Layer* layer : layers_) {
    if (layer->rect) {
      layer->rect->x = static_cast<Sint16>(layer->rect->x + dx);
      layer->rect->y = static_cast<Sint16>(layer->rect->y + dy);
    }
  }
}

void CSprite::drawRegion(SDL_Surface* target, CDirtyRegion* region) {
  if (hidden_ || !region) {
    return;
  }
  for (int i = 0; i < region->count(); ++i) {
    drawRect(target, region->rectAt(i));
  }
}

void CSprite::drawRect(SDL_Surface* target, const SDL_Rect* clip) {
  if (hidden_ || !clip) {
    return;
  }
  for (Layer* layer : layers_) {
    if (layer->surface && layer->rect && !layer->hidden && rectsIntersect(*layer->rect, *clip)) {
      blitLayerClipped(target, *clip, layer->surface, *layer->rect);
    }
  }
}

// Clipped to the first layer, so whatever other layers have outside its rectangle is not drawn. An
// empty sprite has null bounds and draws nothing.
void CSprite::draw(SDL_Surface* target) { drawRect(target, getBounds()); }

bool CSprite::intersects(const SDL_Rect* rect) {
  if (hidden_ || !rect) {
    return false;
  }
  for (Layer* layer : layers_) {
    if (layer->rect && !layer->hidden && rectsIntersect(*layer->rect, *rect)) {
      return true;
    }
  }
  return false;
}

// Tests rectangles, not pixels: a point on a transparent part of a shown layer counts as inside.
bool CSprite::contains(int x, int y) {
  if (hidden_) {
    return false;
  }
  for (Layer* layer : layers_) {
    if (layer->rect && !layer->hidden && pointInRect(*layer->rect, x, y)) {
      return true;
    }
  }
  return false;
}

bool CSprite::isHidden() const { return hidden_; }

void CSprite::hide() { hidden_ = true; }

void CSprite::show() { hidden_ = false; }
