/*
 * Paints decorations onto SDL surfaces: borders drawn from thin filled strips, plain colour fills,
 * and pictures that are tiled, centred or stretched. Drawing works from bounds_, so setBounds has
 * to come before the first draw. Fills and borders go through fillRectClipped, which cuts them to
 * the clip. A stretched picture is scaled at draw time to the target's size and taken from a short
 * process-wide list under a lock, where SDL reference counts let several backgrounds and the list
 * hold the same surface.
 */
#include "visualview/toolkit/decoration.h"

#include "visualview/toolkit/dirtyregion.h"
#include "visualview/toolkit/imagecache.h"
#include "visualview/toolkit/sprite.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <list>
#include <mutex>
#include <vector>

// Intersects the rectangle with `clip` in int arithmetic and fills what is left with an opaque
// colour; a null clip means no cutting. For example x 10, width 20 and a clip from 25 to 35 leave
// 25 to 30, a fill 5 wide.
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
  // Must come before the casts below: a negative width turned into Uint16 would become a huge one.
  // It also lets callers pass zero or negative sizes, as drawBorder does for very small bounds.
  if (right <= left || bottom <= top) {
    return;
  }
  SDL_Rect rect{static_cast<Sint16>(left), static_cast<Sint16>(top), static_cast<Uint16>(right - left),
                static_cast<Uint16>(bottom - top)};
  SDL_FillRect(target, &rect, SDL_MapRGBA(target->format, red, green, blue, 255));
}

CDecoration::~CDecoration() = default;

// Does nothing here; a decoration that supports transparency has to override it.
void CDecoration::setAlpha(Uint8) {}

void CDecoration::setBounds(const SDL_Rect& rect) { setBounds(rect.x, rect.y, rect.w, rect.h); }

// SDL_Rect holds 16-bit fields, so positions must fit Sint16 and sizes must be neither negative
// nor above 65535.
void CDecoration::setBounds(int x, int y, int width, int height) {
  bounds_ = SDL_Rect{static_cast<Sint16>(x), static_cast<Sint16>(y), static_cast<Uint16>(width),
                     static_cast<Uint16>(height)};
}

void CDecoration::drawBackgroundRegion(SDL_Surface* target, CDirtyRegion* region) {
  for (int i = 0; i < region->count(); ++i) {
    drawBackground(target, region->rectAt(i));
  }
}

// Both background overloads are empty in the base class, so a plain decoration can draw a border
// alone.
void CDecoration::drawBackground(SDL_Surface*, const SDL_Rect*) {}

void CDecoration::drawBackground(SDL_Surface*) {}

void CDecoration::drawBorderRegion(SDL_Surface* target, CDirtyRegion* region) {
  for (int i = 0; i < region->count(); ++i) {
    drawBorder(target, region->rectAt(i));
  }
}

// Draws just inside the bounds, so the border covers the outermost pixels of the background and
// has to be painted after it. A null clip draws the border whole.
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
      // The four strips overlap at the corners, which is harmless as they share one colour. With
      // height 50 and borderWidth 2 the bottom strip starts at y + 48.
      fillRectClipped(target, x, y, w, t, clip, r, g, b);
      fillRectClipped(target, x, y + h - t, w, t, clip, r, g, b);
      fillRectClipped(target, x, y, t, h, clip, r, g, b);
      fillRectClipped(target, x + w - t, y, t, h, clip, r, g, b);
      break;
    }
    case kRaised:
      // The light top and left lines stop one pixel short, so the dark right and bottom lines own
      // the corners where they meet. The strips of different greys never overlap, so their order
      // does not matter.
      line(x, y, w - 1, 1, 224);
      line(x, y, 1, h - 1, 224);
      line(x + w - 1, y, 1, h, 0);
      line(x + w - 2, y + 1, 1, h - 2, 127);
      line(x, y + h - 1, w, 1, 0);
      line(x + 1, y + h - 2, w - 2, 1, 127);
      break;
    case kSunken:
      // The reverse of the raised case: here the dark top and left lines run the full length and
      // own the shared corners, while the light ones start one pixel in.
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

// The cautious default: a decoration that has not promised to cover its bounds counts as
// see-through.
bool CDecoration::isOpaque() const { return false; }

CColorBackground::CColorBackground(int red, int green, int blue) : fillColour_{red, green, blue} {}

CColorBackground::~CColorBackground() = default;

void CColorBackground::drawBackground(SDL_Surface* target, const SDL_Rect* clip) {
  fillRectClipped(target, bounds_.x, bounds_.y, bounds_.w, bounds_.h, clip, static_cast<Uint8>(fillColour_[0]),
                  static_cast<Uint8>(fillColour_[1]), static_cast<Uint8>(fillColour_[2]));
}

void CColorBackground::drawBackground(SDL_Surface* target) { drawBackground(target, nullptr); }

// Holds because fillRectClipped always fills with alpha 255 over the whole of the bounds.
bool CColorBackground::isOpaque() const { return true; }

void CColorBackground::setColour(int red, int green, int blue) {
  fillColour_[0] = red;
  fillColour_[1] = green;
  fillColour_[2] = blue;
}

namespace {

// A copy in the target's own format (no alpha on the screen) is blitted by a
// plain copy; the colour channels must lie where the source has them.
Uint32 stretchedAlphaMask(SDL_Surface* source, const SDL_PixelFormat* like) {
  const SDL_PixelFormat* f = source->format;
  if (like && like->BytesPerPixel == 4 && like->Rmask == f->Rmask && like->Gmask == f->Gmask &&
      like->Bmask == f->Bmask) {
    return like->Amask;
  }
  return f->Amask;
}

}  // namespace

// Scales by bilinear interpolation into a new surface that the caller must free. Only 32-bit
// sources are accepted; anything else, an empty size or a failed allocation gives null. The result
// keeps the source's colour masks, so pixels can be mixed byte by byte without conversion.
SDL_Surface* stretchSurface(SDL_Surface* source, int width, int height, const SDL_PixelFormat* like) {
  if (!source || width <= 0 || height <= 0 || source->format->BytesPerPixel != 4) {
    return nullptr;
  }
  SDL_Surface* result = SDL_CreateRGBSurface(SDL_SWSURFACE, width, height, 32, source->format->Rmask,
                                             source->format->Gmask, source->format->Bmask,
                                             stretchedAlphaMask(source, like));
  if (!result) {
    return nullptr;
  }
  bool sourceLocked = SDL_MUSTLOCK(source) && SDL_LockSurface(source) == 0;
  bool resultLocked = SDL_MUSTLOCK(result) && SDL_LockSurface(result) == 0;
  const int srcW = source->w;
  const int srcH = source->h;
  // Neighbours and weights (in 1/256) per column, worked out once.
  std::vector<int> x0s(static_cast<size_t>(width));
  std::vector<int> x1s(static_cast<size_t>(width));
  std::vector<Uint32> fxs(static_cast<size_t>(width));
  for (int i = 0; i < width; ++i) {
    // Maps column i to a position between source columns: 3 source columns stretched to 4 give 0,
    // 0.5, 1 and 1.5, so column 3 mixes source columns 1 and 2 with weight 128 each.
    const double sx = static_cast<double>(i) * (srcW - 1) / width;
    x0s[size_t(i)] = static_cast<int>(sx);
    // The clamp matters for a source one pixel wide, where x0 + 1 would read past the row.
    x1s[size_t(i)] = std::min(x0s[size_t(i)] + 1, srcW - 1);
    fxs[size_t(i)] = static_cast<Uint32>((sx - x0s[size_t(i)]) * 256);
  }
  for (int j = 0; j < height; ++j) {
    const double sy = static_cast<double>(j) * (srcH - 1) / height;
    const int y0 = static_cast<int>(sy);
    const int y1 = std::min(y0 + 1, srcH - 1);
    const Uint32 fy = static_cast<Uint32>((sy - y0) * 256);
    const auto* row0 = reinterpret_cast<const Uint32*>(static_cast<const Uint8*>(source->pixels) + y0 * source->pitch);
    const auto* row1 = reinterpret_cast<const Uint32*>(static_cast<const Uint8*>(source->pixels) + y1 * source->pitch);
    auto* out = reinterpret_cast<Uint32*>(static_cast<Uint8*>(result->pixels) + j * result->pitch);
    for (int i = 0; i < width; ++i) {
      const Uint32 fx = fxs[size_t(i)];
      // The four weights add up to 65536, which the shift by 16 below divides out again; the
      // largest sum, 65536 * 255, still fits 32 bits. With fx 128 and fy 0, values 100 and 200
      // give 32768 * 300 >> 16 = 150.
      const Uint32 w00 = (256 - fx) * (256 - fy);
      const Uint32 w10 = fx * (256 - fy);
      const Uint32 w01 = (256 - fx) * fy;
      const Uint32 w11 = fx * fy;
      const Uint32 p00 = row0[x0s[size_t(i)]];
      const Uint32 p10 = row0[x1s[size_t(i)]];
      const Uint32 p01 = row1[x0s[size_t(i)]];
      const Uint32 p11 = row1[x1s[size_t(i)]];
      // The top byte is set to opaque and only the lower three are interpolated, so the colour
      // channels are expected in the low 24 bits.
      Uint32 value = 0xFF000000u;
      for (int shift = 0; shift < 24; shift += 8) {
        const Uint32 v = w00 * ((p00 >> shift) & 0xFF) + w10 * ((p10 >> shift) & 0xFF) +
                         w01 * ((p01 >> shift) & 0xFF) + w11 * ((p11 >> shift) & 0xFF);
        value |= (v >> 16) << shift;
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
  // Every pixel is opaque: blits copy rather than blend.
  SDL_SetAlpha(result, 0, SDL_ALPHA_OPAQUE);
  return result;
}

namespace {

// Stretched copies shared by every background of the process: each mode
// switch makes a new view whose background would stretch the same picture
// to the same size again. Backgrounds draw on the view thread; the lock
// guards the list, the surfaces are shared by their reference counts.
struct SharedStretch {
  // A private copy of the unscaled picture, kept so that later pictures can be compared with it
  // even after the background that brought it is gone.
  SDL_Surface* source;
  // The list holds one reference of its own; backgrounds using the surface hold theirs.
  SDL_Surface* stretched;
};
constexpr size_t kSharedStretches = 4;
std::mutex g_stretchLock;
// Never destroyed: the process's end frees nothing a view still draws with.
std::list<SharedStretch>& g_stretches = *new std::list<SharedStretch>;
std::atomic<int> g_stretchesMade{0};

// Compares by content, since each background loads and converts its own surface and pointers would
// not match. The size and format test comes first because the row comparison relies on both having
// equal row lengths.
bool samePixels(SDL_Surface* a, SDL_Surface* b) {
  if (a->w != b->w || a->h != b->h || a->format->BitsPerPixel != b->format->BitsPerPixel ||
      a->format->Rmask != b->format->Rmask || a->format->Gmask != b->format->Gmask ||
      a->format->Bmask != b->format->Bmask || a->format->Amask != b->format->Amask) {
    return false;
  }
  // Only the visible bytes of a row are compared; the padding up to the pitch may differ between
  // equal pictures.
  const size_t rowBytes = static_cast<size_t>(a->w) * a->format->BytesPerPixel;
  for (int y = 0; y < a->h; ++y) {
    if (std::memcmp(static_cast<const Uint8*>(a->pixels) + y * a->pitch,
                    static_cast<const Uint8*>(b->pixels) + y * b->pitch, rowBytes) != 0) {
      return false;
    }
  }
  return true;
}

// A stretched copy of `source`, taken from the shared ones or made and
// shared; the caller owns one reference.
SDL_Surface* sharedStretch(SDL_Surface* source, int width, int height, const SDL_PixelFormat* like) {
  // Held through the stretch as well, so two callers wanting the same copy cannot both make it.
  std::lock_guard<std::mutex> hold(g_stretchLock);
  // Worked out as stretchSurface does it, so the search matches exactly the format a new copy
  // would get.
  const Uint32 alphaMask = stretchedAlphaMask(source, like);
  for (auto it = g_stretches.begin(); it != g_stretches.end(); ++it) {
    if (it->stretched->w == width && it->stretched->h == height && it->stretched->format->Amask == alphaMask &&
        samePixels(it->source, source)) {
      // Moves the entry to the front without invalidating `it`, which keeps the list ordered by
      // latest use.
      g_stretches.splice(g_stretches.begin(), g_stretches, it);
      ++it->stretched->refcount;
      return it->stretched;
    }
  }
  SDL_Surface* stretched = stretchSurface(source, width, height, like);
  if (!stretched) {
    return nullptr;
  }
  ++g_stretchesMade;
  SDL_Surface* kept = SDL_ConvertSurface(source, source->format, source->flags);
  // Without a copy to compare against the result cannot be shared, but the caller still gets it
  // with its single reference.
  if (!kept) {
    return stretched;
  }
  // Now two references exist, the caller's and the list's, so either can call SDL_FreeSurface
  // without taking the pixels from the other.
  ++stretched->refcount;
  g_stretches.push_front({kept, stretched});
  // A fifth entry pushes out the one unused for longest. A background still drawing with that
  // surface keeps it alive through its own reference.
  if (g_stretches.size() > kSharedStretches) {
    SDL_FreeSurface(g_stretches.back().source);
    SDL_FreeSurface(g_stretches.back().stretched);
    g_stretches.pop_back();
  }
  return stretched;
}

// Whether every pixel of a surface with alpha is opaque.
bool opaque(SDL_Surface* surface) {
  const Uint32 mask = surface->format->Amask;
  if (!mask) {
    return true;
  }
  if (surface->format->BytesPerPixel != 4) {
    // Pixels of other sizes are not examined, so such a surface counts as not opaque.
    return false;
  }
  bool locked = SDL_MUSTLOCK(surface) && SDL_LockSurface(surface) == 0;
  bool all = true;
  for (int y = 0; y < surface->h && all; ++y) {
    const auto* row = reinterpret_cast<const Uint32*>(static_cast<const Uint8*>(surface->pixels) + y * surface->pitch);
    for (int x = 0; x < surface->w; ++x) {
      if ((row[x] & mask) != mask) {
        all = false;
        break;
      }
    }
  }
  if (locked) {
    SDL_UnlockSurface(surface);
  }
  return all;
}

}  // namespace

int stretchedBackgroundsMade() { return g_stretchesMade.load(); }

// Gives up only the list's references; copies in use by backgrounds live until those release them.
void freeStretchedBackgrounds() {
  std::lock_guard<std::mutex> hold(g_stretchLock);
  for (const SharedStretch& entry : g_stretches) {
    SDL_FreeSurface(entry.source);
    SDL_FreeSurface(entry.stretched);
  }
  g_stretches.clear();
}

// Takes over the caller's reference: the picture is freed on conversion or in the destructor, so
// the caller must not free it.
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
  // If this conversion fails, the picture is kept in the format it came in.
  SDL_Surface* converted = SDL_DisplayFormatAlpha(picture);
  if (converted && converted != picture) {
    SDL_FreeSurface(picture);
    picture = converted;
  }
  // An opaque picture (every photograph) is kept in the screen's own format,
  // which blits as a plain copy.
  if (opaque(picture)) {
    SDL_Surface* plain = SDL_GetVideoSurface() ? SDL_DisplayFormat(picture) : nullptr;
    // A screen of another depth is refused because stretchSurface needs 4 bytes per pixel; the
    // 32-bit picture is then kept with blending turned off.
    if (plain && plain->format->BytesPerPixel == 4) {
      SDL_FreeSurface(picture);
      picture = plain;
      // The conversion keeps the alpha flag with a surface alpha of 0.
      SDL_SetAlpha(picture, 0, SDL_ALPHA_OPAQUE);
    } else {
      if (plain) SDL_FreeSurface(plain);
      SDL_SetAlpha(picture, 0, SDL_ALPHA_OPAQUE);
    }
  }
  picture_ = picture;
}

// Unlike the colour fill, a null clip draws nothing here; the overload without a clip passes the
// bounds instead.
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
    // Tiles are laid out from the corner of the bounds, not of the clip, so the pattern stays
    // aligned however small the redrawn part is. Bounds 100 wide with a picture 40 wide start
    // tiles at x, x + 40 and x + 80.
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
  // The size wanted is the target's, not that of the bounds. Once picture_ has it, later draws
  // skip this block until a target of another size comes.
  if (imageStyle_ == kStretched && (picture_->w != target->w || picture_->h != target->h)) {
    // Always stretches from the unscaled picture, so that repeated size changes do not blur a copy
    // of a copy: an 800x600 picture shown at 1024x768 goes to 1280x1024 from the 800x600 pixels.
    SDL_Surface* source = stretched_ ? unscaled_ : picture_;
    SDL_Surface* copy = sharedStretch(source, target->w, target->h, target->format);
    if (!copy) {
      // Nothing has been changed yet, so the next draw simply tries again.
      return;
    }
    ++stretchCount_;
    // The first stretch moves the original to unscaled_; later ones release the previous copy's
    // reference. This has to follow sharedStretch, which on the first pass reads picture_ itself.
    if (stretched_) {
      SDL_FreeSurface(picture_);
    } else {
      unscaled_ = picture_;
      stretched_ = true;
    }
    picture_ = copy;
  }
  if (imageStyle_ == kCentred || imageStyle_ == kStretched) {
    // A picture larger than the bounds gets a negative offset: 1000 wide in 800 gives -100.
    SDL_Rect place{static_cast<Sint16>((w - picture_->w) / 2), static_cast<Sint16>((h - picture_->h) / 2),
                   static_cast<Uint16>(picture_->w), static_cast<Uint16>(picture_->h)};
    if (rectsIntersect(place, *clip)) {
      blitLayerClipped(target, *clip, picture_, place);
    }
  }
}

void CImageBackground::drawBackground(SDL_Surface* target) { drawBackground(target, &bounds_); }
