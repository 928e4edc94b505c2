// Sprites: an ordered stack of layers, each an SDL surface placed at a
// screen rectangle, drawn clipped to dirty rectangles; and the surface and
// geometry helpers that the whole view uses.
//
// Surfaces made here are 32-bit RGBA (red 0xFF000000 ... alpha 0x000000FF)
// and become the display format with alpha when they turn into layers, so a
// sprite can only be filled once the view's video surface exists.
#pragma once

#include <SDL/SDL.h>

#include <string>
#include <vector>

class CDirtyRegion;

// The masks of every surface the view makes itself.
constexpr Uint32 kRedMask = 0xFF000000u;
constexpr Uint32 kGreenMask = 0x00FF0000u;
constexpr Uint32 kBlueMask = 0x0000FF00u;
constexpr Uint32 kAlphaMask = 0x000000FFu;
// The colour key of the view's pictures, spared by alpha changes.
constexpr Uint32 kColourKey = 0xFF00FFu;

// A new RGBA surface of the view's format, or null.
SDL_Surface* createRgbaSurface(int width, int height);

bool pointInRect(const SDL_Rect& rect, int x, int y);
bool rectsIntersect(const SDL_Rect& a, const SDL_Rect& b);
// The part of `surface`, drawn at `rect`, that lies inside `clip`.
void blitLayerClipped(SDL_Surface* target, const SDL_Rect& clip, SDL_Surface* surface, const SDL_Rect& rect);
// The part `part` of a picture whose origin is drawn at place + (dx, dy),
// read from (srcX, srcY) on, cut to `clip`.
void blitLayerClippedAt(SDL_Surface* target, const SDL_Rect& clip, SDL_Surface* surface, const SDL_Rect& place,
                        const SDL_Rect& part, int srcX, int srcY, int dx, int dy);
// A new display-format surface with alpha that fits `box` (never enlarged).
// View thread only: the display's format changes with a resize.
SDL_Surface* scaleSurface(SDL_Surface* surface, const SDL_Rect& box);
// The same in the fixed RGBA format of createRgbaSurface, which needs no
// display: for worker threads.
SDL_Surface* scaleSurfaceRgba(SDL_Surface* surface, const SDL_Rect& box);

int distance(int x1, int y1, int x2, int y2);
int countChar(const std::string& text, char ch);

struct Layer {
  SDL_Surface* surface = nullptr;
  SDL_Rect* rect = nullptr;
  bool hidden = false;
  bool flag = true;
};

class CSprite {
 public:
  CSprite() = default;
  CSprite(const CSprite&) = delete;
  CSprite& operator=(const CSprite&) = delete;
  virtual ~CSprite();

  virtual void setLayerAlpha(Uint8 alpha, size_t index);
  virtual void setAlphaInRect(Uint8 alpha, SDL_Surface* surface, const SDL_Rect* rect);
  virtual void setAlpha(Uint8 alpha);
  virtual void makeOpaqueInRect(SDL_Surface* surface, const SDL_Rect* rect);
  virtual void makeOpaque();
  virtual bool isOpaque() const;
  virtual void addLayerAt(SDL_Surface* surface, int x, int y, int width, int height, bool convert);
  virtual void addLayerAt(SDL_Surface* surface, int x, int y, int width, int height);
  // Takes both surface and rectangle (allocated with new).
  virtual void addLayer(SDL_Surface* surface, SDL_Rect* rect, bool convert);
  virtual void addLayer(SDL_Surface* surface, SDL_Rect* rect);
  virtual void hideLayer(size_t index);
  virtual void showLayer(size_t index);
  virtual void setLayerFlag(size_t index, bool value);
  virtual SDL_Surface* layerSurface(size_t index) const;
  virtual SDL_Rect* getBounds();
  virtual SDL_Rect* layerRect(size_t index) const;
  virtual void removeLastLayer(bool free);
  virtual void removeLastLayer();
  virtual void clearLayers();
  virtual void translate(int dx, int dy);
  virtual void drawRegion(SDL_Surface* target, CDirtyRegion* region);
  virtual void drawRect(SDL_Surface* target, const SDL_Rect* clip);
  virtual void draw(SDL_Surface* target);
  virtual bool intersects(const SDL_Rect* rect);
  virtual bool contains(int x, int y);
  virtual bool isHidden() const;
  virtual void hide();
  virtual void show();

  size_t layerCount() const { return layers_.size(); }

 protected:
  std::vector<Layer*> layers_;
  bool hidden_ = false;
  bool opaque_ = true;
};
