/*
 * Turns mouse events into listener calls and layer switches, and builds framed pictures with a
 * shadow. A plain button passes clicks and holds to its listener unless it is disabled. An image
 * button keeps its pictures pending until `prepare` stacks them as layers; from then on the mouse
 * handlers show one layer, hide the others and report the bounds to the dirty region. Hover and
 * pressed pictures therefore have to be set before `prepare`. Image widgets hold a single layer,
 * which the framed variant composes from shadow, frame and picture.
 */
#include "visualview/toolkit/buttons.h"

#include "visualview/toolkit/dirtyregion.h"
#include "visualview/toolkit/imagecache.h"

#include <cstring>

namespace {

// Alpha of the shadow's black pixels: 15 rows (the first eight and the last
// seven of the picture), a left part of eight values and a fill, a right
// part of nine.
constexpr Uint8 kShadowLeft[15][9] = {
    {0, 0, 1, 2, 3, 4, 5, 6, 6},        {0, 1, 3, 7, 12, 16, 18, 19, 20},   {6, 20, 0, 0, 0, 0, 0, 0, 0},
    {6, 20, 0, 0, 0, 0, 0, 0, 0},       {6, 20, 0, 0, 0, 0, 0, 0, 0},       {6, 20, 0, 0, 0, 0, 0, 0, 0},
    {6, 20, 0, 0, 0, 0, 0, 0, 0},       {6, 20, 0, 0, 0, 0, 0, 0, 0},       {5, 18, 0, 0, 0, 0, 0, 0, 0},
    {5, 16, 40, 79, 124, 163, 187, 199, 204}, {3, 12, 30, 60, 90, 124, 142, 151, 155}, {2, 7, 19, 38, 60, 79, 91, 96, 99},
    {1, 3, 9, 19, 30, 40, 46, 48, 50},  {0, 1, 3, 7, 12, 16, 18, 19, 20},   {0, 0, 1, 2, 3, 4, 5, 6, 6},
};
constexpr Uint8 kShadowRight[15][9] = {
    {6, 6, 5, 4, 3, 2, 1, 0, 0},         {20, 20, 18, 16, 12, 7, 3, 1, 0},    {0, 0, 0, 40, 30, 19, 9, 3, 1},
    {0, 0, 0, 79, 60, 38, 19, 7, 2},     {0, 0, 0, 124, 94, 60, 30, 12, 3},   {0, 0, 0, 163, 124, 79, 40, 16, 5},
    {0, 0, 0, 187, 142, 91, 46, 18, 5},  {0, 0, 0, 202, 154, 98, 50, 20, 6},  {0, 0, 0, 187, 142, 91, 46, 18, 5},
    {202, 199, 187, 163, 124, 79, 40, 16, 5}, {154, 151, 142, 124, 94, 60, 30, 12, 3}, {98, 96, 91, 79, 60, 38, 19, 7, 2},
    {49, 48, 46, 40, 30, 19, 9, 3, 1},   {19, 19, 18, 16, 12, 7, 3, 1, 0},    {5, 5, 5, 4, 3, 2, 1, 0, 0},
};

// Writes one row of the shadow from row `table` of both tables: columns 0 to 7 from the left one,
// the last nine from the right one, and the left table's ninth value in between. At width 40 the
// right part starts at x = 31, so x = 33 reads entry 2. With `edgesOnly` the middle pixels keep
// what they had.
void writeShadowRow(Uint32* row, int width, int table, bool edgesOnly) {
  for (int x = 0; x < width; ++x) {
    int alpha;
    if (x < 8) {
      alpha = kShadowLeft[table][x];
    } else if (x >= width - 9) {
      alpha = kShadowRight[table][x - (width - 9)];
    } else if (edgesOnly) {
      continue;
    } else {
      alpha = kShadowLeft[table][8];
    }
    row[x] = static_cast<Uint32>(alpha);  // black, RGBA: alpha in the low byte
  }
}

}  // namespace

CButton::CButton(int x, int y, int zOrder) : CWidget(x, y, zOrder) {}

CButton::~CButton() = default;

// A disabled button, or one without a listener, swallows the hold silently.
void CButton::onMouseHold(CMouseEvent* event, CDirtyRegion* region) {
  if (listener_ && !disabled_) {
    listener_->held(event, region, this);
  }
}

void CButton::onClick(CMouseEvent* event, CDirtyRegion* region) {
  if (listener_ && !disabled_) {
    listener_->clicked(event, region, this);
  }
}

// The second press of a double click is treated as an ordinary press.
void CButton::onDoubleClick(CMouseEvent* event, CDirtyRegion* region) { onMouseDown(event, region); }

void CButton::disable() { disabled_ = true; }

void CButton::enable() { disabled_ = false; }

// The listener is borrowed: the button does not delete it, so it must outlive the button or be
// replaced with null first.
void CButton::setListener(CButtonListener* listener) { listener_ = listener; }

CImageButton::CImageButton(int x, int y, int zOrder, SDL_Surface* normalPicture)
    : CButton(x, y, zOrder), pendingNormal_(normalPicture) {}

// Frees just the pictures that never became layers; `prepare` clears each pointer it hands over.
CImageButton::~CImageButton() {
  for (SDL_Surface* pending : {pendingNormal_, pendingHover_, pendingPressed_}) {
    if (pending) SDL_FreeSurface(pending);
  }
}

// Before `prepare` the size comes from the pending picture, afterwards from layer 0, so layout can
// ask for it at either time. Without both it is 0.
int CImageButton::width() {
  if (pendingNormal_) return pendingNormal_->w;
  SDL_Surface* normal = layerSurface(0);
  return normal ? normal->w : 0;
}

int CImageButton::height() {
  if (pendingNormal_) return pendingNormal_->h;
  SDL_Surface* normal = layerSurface(0);
  return normal ? normal->h : 0;
}

// Takes the picture and frees one that is still pending. Null removes the hover state, which also
// moves the pressed layer from index 2 to 1.
void CImageButton::setHoverImage(SDL_Surface* picture) {
  if (pendingHover_) SDL_FreeSurface(pendingHover_);
  pendingHover_ = picture;
  hasHover_ = picture != nullptr;
}

void CImageButton::setPressedImage(SDL_Surface* picture) {
  if (pendingPressed_) SDL_FreeSurface(pendingPressed_);
  pendingPressed_ = picture;
  hasPressed_ = picture != nullptr;
}

// Does its work once: the normal picture is no longer pending after the first call, so later calls
// return at once.
void CImageButton::prepare() {
  if (!pendingNormal_) {
    return;
  }
  addLayerAt(pendingNormal_, 0, 0, pendingNormal_->w, pendingNormal_->h);
  pendingNormal_ = nullptr;
  // The order of adding fixes the indices that `hoverLayer` and `pressedLayer` return: normal 0,
  // hover 1, pressed 2, or pressed 1 when there is no hover picture. Both extra layers start
  // hidden.
  if (hasHover_ && pendingHover_) {
    addLayerAt(pendingHover_, 0, 0, pendingHover_->w, pendingHover_->h);
    hideLayer(layerCount() - 1);
    pendingHover_ = nullptr;
  }
  if (hasPressed_ && pendingPressed_) {
    addLayerAt(pendingPressed_, 0, 0, pendingPressed_->w, pendingPressed_->h);
    hideLayer(layerCount() - 1);
    pendingPressed_ = nullptr;
  }
}

// Without bounds there is nothing on screen to repaint, so null is skipped.
void CImageButton::markChanged(CDirtyRegion* region) {
  if (SDL_Rect* bounds = getBounds()) {
    region->addCopy(bounds);
  }
}

void CImageButton::onMouseEnter(CDirtyRegion* region) {
  CWidget::onMouseEnter(region);
  if (hasHover_ && !disabled_) {
    hideLayer(0);
    showLayer(hoverLayer());
    if (hasPressed_) hideLayer(pressedLayer());
    markChanged(region);
  }
}

// Unlike entering, leaving does not look at `disabled_`: a button disabled under the pointer still
// goes back to its normal picture.
void CImageButton::onMouseLeave(CDirtyRegion* region) {
  CWidget::onMouseLeave(region);
  if (hasHover_) {
    showLayer(0);
    hideLayer(hoverLayer());
    if (hasPressed_) hideLayer(pressedLayer());
    markChanged(region);
  }
}

void CImageButton::onMouseDown(CMouseEvent*, CDirtyRegion* region) {
  if (hasPressed_ && !disabled_) {
    hideLayer(0);
    if (hasHover_) hideLayer(hoverLayer());
    showLayer(pressedLayer());
    markChanged(region);
  }
}

void CImageButton::onDoubleClick(CMouseEvent* event, CDirtyRegion* region) { onMouseDown(event, region); }

void CImageButton::onMouseUp(CMouseEvent*, CDirtyRegion* region) {
  if (hasPressed_) {
    // After the release the pointer is normally still over the button, so the hover picture
    // returns; a disabled button or one without a hover picture falls back to the normal one.
    if (!hasHover_ || disabled_) {
      showLayer(0);
    } else {
      hideLayer(0);
      showLayer(hoverLayer());
    }
    hideLayer(pressedLayer());
    markChanged(region);
  }
}

// Puts the normal picture back at once if there is a hover picture. No region is at hand here, so
// the change is not reported for repainting.
void CImageButton::disable() {
  CButton::disable();
  if (hasHover_) {
    showLayer(0);
    hideLayer(hoverLayer());
    if (hasPressed_) hideLayer(pressedLayer());
  }
}

CImageWidget::CImageWidget(int x, int y, int zOrder) : CWidget(x, y, zOrder) {}

int CImageWidget::width() {
  SDL_Surface* s = layerSurface(0);
  return s ? s->w : 0;
}

int CImageWidget::height() {
  SDL_Surface* s = layerSurface(0);
  return s ? s->h : 0;
}

// Null leaves the widget without layers, and its width and height become 0.
void CImageWidget::setImage(SDL_Surface* picture) {
  clearLayers();
  if (picture) {
    addLayerAt(picture, 0, 0, picture->w, picture->h);
  }
}

CFramedImage::CFramedImage(int frameWidth, int x, int y, int zOrder)
    : CImageWidget(x, y, zOrder), frameWidth_(frameWidth) {}

CFramedImage::CFramedImage(int frameWidth, int x, int y, int zOrder, const std::string& imagePath)
    : CFramedImage(frameWidth, x, y, zOrder) {
  // The frame is black here, because no other colour can have been set during construction.
  if (SDL_Surface* picture = CImageCache::instance().load(imagePath)) {
    frameImage(picture);
  }
}

CFramedImage::~CFramedImage() = default;

// Takes effect with the next picture framed; a layer already made keeps its old frame.
void CFramedImage::setFrameWidth(int width) { frameWidth_ = width; }

void CFramedImage::setFrameColour(Uint8 red, Uint8 green, Uint8 blue) {
  frameColour_[0] = red;
  frameColour_[1] = green;
  frameColour_[2] = blue;
}

void CFramedImage::setImage(SDL_Surface* picture) {
  clearLayers();
  frameImage(picture);
}

void CFramedImage::frameImage(SDL_Surface* picture) {
  if (!picture) {
    return;
  }
  const int w = picture->w;
  const int h = picture->h;
  const int b = frameWidth_;
  // Both sides must be at least 20 for a shadow, which adds 8 pixels each way. A 100 x 50 picture
  // with a frame of 3 gives 114 x 64: the frame covers 106 x 56 from (2, 2) and the picture sits
  // at (5, 5), leaving 2 pixels of shadow at the left and top and 6 at the right and bottom.
  const bool shadow = w >= 20 && h >= 20;
  const int width = w + 2 * b + (shadow ? 8 : 0);
  const int height = h + 2 * b + (shadow ? 8 : 0);
  SDL_Surface* framed = createRgbaSurface(width, height);
  if (!framed) {
    SDL_FreeSurface(picture);
    return;
  }
  bool locked = SDL_MUSTLOCK(framed) && SDL_LockSurface(framed) == 0;
  for (int y = 0; y < height; ++y) {
    std::memset(static_cast<Uint8*>(framed->pixels) + y * framed->pitch, 0, static_cast<size_t>(width) * 4);
  }
  if (shadow) {
    auto row = [framed](int y) {
      return reinterpret_cast<Uint32*>(static_cast<Uint8*>(framed->pixels) + y * framed->pitch);
    };
    // The side columns come first; the full top and bottom rows then overwrite row 7 and fill in
    // the rest. Tables 8 to 14 land on the last seven rows, as height - 15 + 8 = height - 7.
    for (int y = 7; y < height - 7; ++y) {
      writeShadowRow(row(y), width, 7, true);
    }
    for (int table = 0; table < 8; ++table) {
      writeShadowRow(row(table), width, table, false);
    }
    for (int table = 8; table < 15; ++table) {
      writeShadowRow(row(height - 15 + table), width, table, false);
    }
  }
  // SDL forbids blitting to a locked surface, so the lock ends before the fill and the blit.
  if (locked) {
    SDL_UnlockSurface(framed);
  }
  SDL_Rect frame = shadow ? SDL_Rect{2, 2, static_cast<Uint16>(w + 2 * b), static_cast<Uint16>(h + 2 * b)}
                          : SDL_Rect{0, 0, static_cast<Uint16>(width), static_cast<Uint16>(height)};
  SDL_FillRect(framed, &frame, SDL_MapRGBA(framed->format, frameColour_[0], frameColour_[1], frameColour_[2], 255));
  SDL_Rect at{static_cast<Sint16>(shadow ? b + 2 : b), static_cast<Sint16>(shadow ? b + 2 : b), 0, 0};
  // With SDL_SRCALPHA off, the blit copies the pixels instead of blending them, so a picture's own
  // alpha channel reaches the framed surface.
  SDL_SetAlpha(picture, 0, 0);
  SDL_BlitSurface(picture, nullptr, framed, &at);
  SDL_FreeSurface(picture);
  // The old layers go only now that the new surface is complete; a failed allocation above leaves
  // them alone.
  clearLayers();
  addLayerAt(framed, 0, 0, width, height);
}
