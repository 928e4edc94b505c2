// SDL on its dummy video driver, with a 32-bit screen surface, for tests
// that read pixels back.
#pragma once

#include <SDL/SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>

// The video mode is set once per suite and the screen is blackened before each test. A derived
// SetUp must call this one first, or screen stays null.
class SdlTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Must come before SDL_Init, which picks the driver. The 1 replaces a value already in the
    // environment.
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_NOPARACHUTE), 0) << SDL_GetError();
    ASSERT_NE(SDL_SetVideoMode(640, 480, 32, SDL_SWSURFACE), nullptr) << SDL_GetError();
  }
  static void TearDownTestSuite() { SDL_Quit(); }

  void SetUp() override {
    // SDL owns this surface, so tests must not free it.
    screen = SDL_GetVideoSurface();
    SDL_FillRect(screen, nullptr, SDL_MapRGB(screen->format, 0, 0, 0));
  }

  SDL_Surface* screen = nullptr;
};

struct Rgba {
  Uint8 r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Rgba& o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
};

inline std::ostream& operator<<(std::ostream& out, const Rgba& c) {
  // The casts make the bytes print as numbers instead of characters.
  return out << "(" << int(c.r) << "," << int(c.g) << "," << int(c.b) << "," << int(c.a) << ")";
}

// Copies the raw pixel and lets SDL decode it by the surface's own format. Coordinates are not
// checked, so they must lie inside the surface.
inline Rgba pixelAt(SDL_Surface* surface, int x, int y) {
  const Uint8* row = static_cast<const Uint8*>(surface->pixels) + y * surface->pitch;
  Uint32 value = 0;
  memcpy(&value, row + x * surface->format->BytesPerPixel, surface->format->BytesPerPixel);
  Rgba c;
  SDL_GetRGBA(value, surface->format, &c.r, &c.g, &c.b, &c.a);
  return c;
}

inline Rgba rgb(Uint8 r, Uint8 g, Uint8 b) { return Rgba{r, g, b, 255}; }
inline Rgba opaque(Rgba c) { return Rgba{c.r, c.g, c.b, 255}; }
// Alpha is forced to 255 so that a comparison with rgb() looks at the colour alone.
inline Rgba colourOnScreen(SDL_Surface* screen, int x, int y) { return opaque(pixelAt(screen, x, y)); }

// A surface of the view's RGBA format filled with one colour.
inline SDL_Surface* filledSurface(int width, int height, Uint8 r, Uint8 g, Uint8 b, Uint8 a = 255) {
  SDL_Surface* s = SDL_CreateRGBSurface(SDL_SWSURFACE, width, height, 32, 0xFF000000, 0x00FF0000, 0x0000FF00,
                                        0x000000FF);
  SDL_FillRect(s, nullptr, SDL_MapRGBA(s->format, r, g, b, a));
  return s;
}
