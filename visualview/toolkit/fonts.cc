/*
 * Makes and caches GDI fonts, renders text into SDL surfaces and builds the mouse cursors. A
 * render call measures the text, takes the thread's kept bitmap at the needed size, lets DrawTextW
 * write into its bytes and turns those bytes into RGBA pixels. Scratch DCs are thread-local and
 * get the stock font back after use, so a font can be deleted while they live on. Cached fonts
 * stay valid until freeFonts, while the two default fonts are function statics outside the cache.
 */
#include "visualview/toolkit/fonts.h"

#include "visualview/toolkit/cursorpictures.h"
#include "visualview/toolkit/sprite.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

SDL_Cursor* arrowCursor = nullptr;
SDL_Cursor* handCursor = nullptr;
SDL_Cursor* columnCursor = nullptr;
SDL_Cursor* crossCursor = nullptr;

namespace {

HFONT createFont(const std::string& face, LONG height, int weight) {
  LOGFONTW lf;
  lf.lfHeight = height;
  lf.lfWeight = weight;
  lf.lfCharSet = DEFAULT_CHARSET;
  // At most 31 bytes of the face, never cut inside a character.
  size_t n = std::min<size_t>(face.size(), LF_FACESIZE - 1);
  // Bytes of the form 10xxxxxx continue a UTF-8 character. If the first byte left out is one of
  // these, the cut moves back until it falls on a character's start.
  while (n > 0 && n < face.size() && (static_cast<unsigned char>(face[n]) & 0xC0) == 0x80) {
    --n;
  }
  std::memcpy(lf.lfFaceName, face.data(), n);
  return CreateFontIndirectW(&lf);
}

// A font of `size` points on the screen.
HFONT createPointFont(const std::string& face, int size, int weight) {
  HDC screen = GetDC(nullptr);
  // Points become pixels in whole numbers: 10 points at 96 dots per inch is 96 * 10 * 10 / 720 =
  // 13.
  POINT p{0, GetDeviceCaps(screen, LOGPIXELSY) * size * 10 / 720};
  DPtoLP(screen, &p, 1);
  ReleaseDC(nullptr, screen);
  // A negative height asks GDI for that character height; a positive one would mean the cell
  // height, which includes internal leading.
  return createFont(face, -std::abs(p.y), weight);
}

// A static inside the function is built on first use, so it does not depend on the order in which
// globals are initialised.
std::map<std::string, std::unique_ptr<CFont>>& fontCache() {
  static std::map<std::string, std::unique_ptr<CFont>> cache;
  return cache;
}

// The two-colour bitmap that text is drawn into: white on black.
struct TextBitmap {
  HDC dc = nullptr;
  HBITMAP bitmap = nullptr;
  HGDIOBJ previousBitmap = nullptr;
  HGDIOBJ previousFont = nullptr;
  uint8_t* bits = nullptr;
  int width;
  int height;
  int stride;

  // DIB rows are padded to four bytes: a width of 5 gives (40 + 31) / 32 = 2 words, a stride of 8.
  // On failure the constructor returns early with `bits` still null, which is what operator bool
  // tests.
  TextBitmap(HFONT font, int w, int h) : width(w), height(h), stride(((w * 8 + 31) / 32) * 4) {
    HDC screen = GetDC(nullptr);
    dc = CreateCompatibleDC(screen);
    ReleaseDC(nullptr, screen);
    // BITMAPINFO has room for just one palette entry, so the header and both colours are laid out
    // in a buffer of their own.
    uint8_t storage[sizeof(BITMAPINFOHEADER) + 2 * sizeof(RGBQUAD)] = {};
    auto* info = reinterpret_cast<BITMAPINFO*>(storage);
    info->bmiHeader.biSize = 40;
    info->bmiHeader.biWidth = w;
    // A negative height makes the rows run from top to bottom, the same order as the SDL surface,
    // so toSurface can copy row by row without flipping.
    info->bmiHeader.biHeight = -h;
    info->bmiHeader.biPlanes = 1;
    // One byte per pixel holds a palette index, so a pixel can be tested without shifting bits.
    info->bmiHeader.biBitCount = 8;
    info->bmiHeader.biCompression = BI_RGB;
    info->bmiHeader.biSizeImage = static_cast<DWORD>(stride * h);
    info->bmiHeader.biClrUsed = 2;
    info->bmiHeader.biClrImportant = 2;
    auto* colours = reinterpret_cast<RGBQUAD*>(storage + sizeof(BITMAPINFOHEADER));
    colours[0] = RGBQUAD{0, 0, 0, 0};
    colours[1] = RGBQUAD{255, 255, 255, 0};
    void* pixels = nullptr;
    bitmap = CreateDIBSection(dc, info, DIB_RGB_COLORS, &pixels, nullptr, 0);
    if (!dc || !bitmap) {
      return;
    }
    bits = static_cast<uint8_t*>(pixels);
    std::memset(bits, 0, static_cast<size_t>(stride) * h);
    previousBitmap = SelectObject(dc, bitmap);
    previousFont = SelectObject(dc, font);
    SetBkColor(dc, RGB(0, 0, 0));
    SetTextColor(dc, RGB(255, 255, 255));
    SetBkMode(dc, TRANSPARENT);
  }
  ~TextBitmap() {
    if (dc) {
      // GDI does not delete a bitmap or font properly while it is selected into a DC, so the
      // earlier objects go back first and the bitmap is deleted last.
      if (previousFont) SelectObject(dc, previousFont);
      if (previousBitmap) SelectObject(dc, previousBitmap);
      DeleteDC(dc);
    }
    if (bitmap) DeleteObject(bitmap);
  }
  explicit operator bool() const { return bits != nullptr; }

  // Every lit byte the colour, every other pixel clear.
  SDL_Surface* toSurface(const Uint8* colour) const {
    // The pixels are written as Uint32, so createRgbaSurface has to give four bytes per pixel.
    // Source and target rows advance by their own stride and pitch, which may differ. `colour`
    // supplies three bytes, red, green and blue; alpha is fixed at 255.
    SDL_Surface* surface = createRgbaSurface(width, height);
    if (!surface) {
      return nullptr;
    }
    bool locked = SDL_MUSTLOCK(surface) && SDL_LockSurface(surface) == 0;
    const Uint32 lit = SDL_MapRGBA(surface->format, colour[0], colour[1], colour[2], 255);
    const Uint32 clear = SDL_MapRGBA(surface->format, 0, 0, 0, 0);
    for (int y = 0; y < height; ++y) {
      auto* row = reinterpret_cast<Uint32*>(static_cast<Uint8*>(surface->pixels) + y * surface->pitch);
      const uint8_t* in = bits + static_cast<size_t>(y) * stride;
      for (int x = 0; x < width; ++x) {
        row[x] = in[x] ? lit : clear;
      }
    }
    if (locked) {
      SDL_UnlockSurface(surface);
    }
    return surface;
  }
};

// The thread's last text bitmap, cleared and given the font, kept for the
// next text of its size: a view draws many lines of one size.
class KeptTextBitmap {
 public:
  // All instances on a thread share one kept bitmap, so only one may be alive at a time: a second
  // of another size would free the bitmap the first points to.
  KeptTextBitmap(HFONT font, int w, int h) {
    thread_local std::unique_ptr<TextBitmap> kept;
    if (kept && *kept && kept->width == w && kept->height == h) {
      std::memset(kept->bits, 0, static_cast<size_t>(kept->stride) * h);
    } else {
      // The old bitmap is released before the new one is made, so two are not held at once.
      kept.reset();
      kept = std::make_unique<TextBitmap>(nullptr, w, h);
    }
    bitmap_ = kept.get();
    if (*bitmap_) {
      // The kept bitmap was made without a font, and each use selects its own here.
      SelectObject(bitmap_->dc, font);
    }
  }
  ~KeptTextBitmap() {
    // The font may be deleted while the bitmap is kept.
    if (*bitmap_) {
      SelectObject(bitmap_->dc, GetStockObject(SYSTEM_FONT));
    }
  }
  KeptTextBitmap(const KeptTextBitmap&) = delete;
  KeptTextBitmap& operator=(const KeptTextBitmap&) = delete;
  explicit operator bool() const { return static_cast<bool>(*bitmap_); }
  TextBitmap* operator->() const { return bitmap_; }

 private:
  TextBitmap* bitmap_;
};

// Lines are measured in a DC of two colours, like the bitmaps they are
// drawn into, so that drawing them reuses what measuring laid out.
SIZE measure(HFONT font, const std::string& text) {
  // A 1 by 1 bitmap is enough, because measuring draws nothing. If it could not be made, the size
  // stays 0 by 0.
  thread_local TextBitmap probe(nullptr, 1, 1);
  SIZE size{0, 0};
  if (!probe) {
    return size;
  }
  SelectObject(probe.dc, font);
  GetTextExtentPoint32W(probe.dc, text.c_str(), static_cast<int>(text.size()), &size);
  // The font may be deleted while the probe lives on.
  SelectObject(probe.dc, GetStockObject(SYSTEM_FONT));
  return size;
}

// Case is ignored; an empty or unknown word gives the normal weight, 400.
int weightOf(const std::string& word) {
  static const std::pair<const char*, int> kWeights[] = {
      {"bold", 700}, {"light", 300}, {"thin", 100}, {"medium", 500}, {"heavy", 900}};
  for (const auto& [name, weight] : kWeights) {
    if (strcasecmp(word.c_str(), name) == 0) {
      return weight;
    }
  }
  return 400;
}

}  // namespace

// The font stays selected in a DC of its own for the object's whole life, so textWidth can measure
// without selecting it again.
CFont::CFont(HFONT font) : font_(font) {
  HDC screen = GetDC(nullptr);
  memoryDC_ = CreateCompatibleDC(screen);
  ReleaseDC(nullptr, screen);
  if (font_) {
    previousFont_ = SelectObject(memoryDC_, font_);
    GetTextMetricsW(memoryDC_, &metrics_);
  }
}

CFont::~CFont() {
  if (memoryDC_) {
    // The font must leave the DC before it is deleted below.
    if (previousFont_) SelectObject(memoryDC_, previousFont_);
    DeleteDC(memoryDC_);
  }
  if (font_) {
    DeleteObject(font_);
  }
}

int CFont::height() const { return valid_ && font_ ? metrics_.tmHeight : 0; }

int CFont::textWidth(const std::string& text) const {
  if (!valid_ || !font_) {
    return 0;
  }
  SIZE size{0, 0};
  GetTextExtentPoint32W(memoryDC_, text.c_str(), static_cast<int>(text.size()), &size);
  return size.cx;
}

SDL_Surface* CFont::renderText(const std::string& text, const Uint8* colour) const {
  return valid_ ? renderTextSurface(font_, colour, text, -1, false) : nullptr;
}

SDL_Surface* CFont::renderTextEllipsis(const std::string& text, const Uint8* colour, int maxWidth) const {
  return valid_ ? renderTextSurface(font_, colour, text, maxWidth, false) : nullptr;
}

SDL_Surface* CFont::renderPathEllipsis(const std::string& text, const Uint8* colour, int maxWidth) const {
  return valid_ ? renderTextSurface(font_, colour, text, maxWidth, true) : nullptr;
}

CFont* defaultFont() {
  static CFont font(createFont("Tahoma", -11, 400));
  return &font;
}

CFont* defaultBoldFont() {
  static CFont font(createFont("Tahoma", -11, 700));
  return &font;
}

// The key for "Arial" at 10 is "Arial10", which keeps these fonts apart from the "xml::" keys of
// getFontFromXml. Weight 0 leaves the choice to GDI. A font that could not be made is cached too,
// as a CFont with a null handle that renders null.
CFont* getFont(const std::string& face, int size) {
  std::string key = face + std::to_string(size);
  auto& cache = fontCache();
  auto it = cache.find(key);
  if (it == cache.end()) {
    it = cache.emplace(key, std::make_unique<CFont>(createPointFont(face, size, 0))).first;
  }
  return it->second.get();
}

CFont* getFontFromXml(const MSXML2::IXMLDOMElementPtr& element, CFont* fallback) {
  if (!element) {
    return fallback;
  }
  std::string face = "Arial";
  int size = 10;
  std::string weightWord;
  // Each attribute has its own try block, so one that fails keeps its default and the others are
  // still read. A missing attribute does not arrive as VT_BSTR and is passed over.
  try {
    _variant_t v = element->getAttribute("face-name");
    if (v.vt == VT_BSTR) face = static_cast<std::string>(v);
  } catch (...) {
  }
  try {
    _variant_t v = element->getAttribute("point-size");
    if (v.vt == VT_BSTR) {
      std::string text = static_cast<std::string>(v);
      char* end = nullptr;
      long parsed = std::strtol(text.c_str(), &end, 10);
      // Leading digits are enough, so "12pt" gives 12; text without a number keeps 10.
      if (end != text.c_str()) size = static_cast<int>(parsed);
    }
  } catch (...) {
  }
  try {
    _variant_t v = element->getAttribute("weight");
    if (v.vt == VT_BSTR) weightWord = static_cast<std::string>(v);
  } catch (...) {
  }
  int weight = weightOf(weightWord);
  // This face name stands for the default fonts: the size is ignored, and any weight other than
  // 700 gives the regular one.
  if (strcasecmp(face.c_str(), "explorer") == 0) {
    return weight == 700 ? defaultBoldFont() : defaultFont();
  }
  std::string key = "xml::" + face + ":" + std::to_string(size) + ":" + std::to_string(weight);
  auto& cache = fontCache();
  auto it = cache.find(key);
  if (it != cache.end()) {
    return it->second.get();
  }
  HFONT font = createPointFont(face, size, weight);
  // The failure is not cached, so the next call with the same attributes tries again.
  if (!font) {
    return fallback;
  }
  return cache.emplace(key, std::make_unique<CFont>(font)).first->second.get();
}

// Pointers handed out by getFont and getFontFromXml dangle after this; those from defaultFont and
// defaultBoldFont stay valid.
void freeFonts() { fontCache().clear(); }

size_t cachedFontCount() { return fontCache().size(); }

CFont* cachedFont(const std::string& key) {
  auto it = fontCache().find(key);
  return it == fontCache().end() ? nullptr : it->second.get();
}

SDL_Surface* renderTextSurface(HFONT font, const Uint8* colour, const std::string& text, int maxWidth,
                               bool pathEllipsis) {
  if (!font) {
    return nullptr;
  }
  SIZE extent = measure(font, text);
  // The two extra pixels leave a border of one on each side. Text 120 wide with maxWidth 100 gives
  // a surface of 102 and a rectangle from 1 to 101, so exactly 100 pixels are left for text. A
  // maxWidth of zero or less sets no limit.
  int width = (maxWidth <= 0 ? extent.cx : std::min<int>(maxWidth, extent.cx)) + 2;
  int height = extent.cy + 2;
  KeptTextBitmap bitmap(font, width, height);
  if (!bitmap) {
    return nullptr;
  }
  RECT rect{1, 1, width - 1, height + 1};
  // A single line that fits needs no ellipsis, nor the measuring it costs.
  const bool fits = extent.cx <= width - 2 && text.find_first_of("\r\n") == std::string::npos;
  DrawTextW(bitmap->dc, text.c_str(), static_cast<int>(text.size()), &rect,
            DT_NOPREFIX | (fits ? 0 : pathEllipsis ? DT_PATH_ELLIPSIS : DT_WORD_ELLIPSIS));
  return bitmap->toSurface(colour);
}

// The surface always has the size asked for, and text that does not fit the rectangle after
// wrapping is cut off. Width 100 with side margins of 5 leaves x from 5 to 94.
SDL_Surface* renderTextBlock(HFONT font, const Uint8* colour, const std::string& text, int width, int height,
                             int leftMargin, int rightMargin, int topMargin, int bottomMargin) {
  if (!font || width <= 0 || height <= 0) {
    return nullptr;
  }
  KeptTextBitmap bitmap(font, width, height);
  if (!bitmap) {
    return nullptr;
  }
  RECT rect{leftMargin, topMargin, width - rightMargin - 1, height - bottomMargin - 1};
  DrawTextW(bitmap->dc, text.c_str(), static_cast<int>(text.size()), &rect,
            DT_NOPREFIX | DT_EXPANDTABS | DT_WORDBREAK);
  return bitmap->toSurface(colour);
}

// Needs at least 37 strings: four of XPM header, 32 rows of pixels and the hot spot as "x,y". A
// row that ends early leaves the rest of its pixels clear.
SDL_Cursor* cursorFromPicture(const char* const* picture) {
  Uint8 data[128] = {};
  Uint8 mask[128] = {};
  for (int row = 0; row < 32; ++row) {
    const char* line = picture[4 + row];
    for (int column = 0; column < 32 && line[column]; ++column) {
      // Eight pixels share a byte, leftmost in the highest bit: row 2, column 10 is byte 2 * 4 + 1
      // = 9, bit 0x20.
      const int index = row * 4 + column / 8;
      const Uint8 bit = static_cast<Uint8>(0x80 >> (column % 8));
      // SDL shows black where data and mask are both set, white where just the mask is set, and
      // the screen where neither is.
      if (line[column] == 'X') {
        data[index] |= bit;
        mask[index] |= bit;
      } else if (line[column] == '.') {
        mask[index] |= bit;
      }
    }
  }
  // The hot spot stays at the top left corner if the last string holds no numbers.
  int hotX = 0;
  int hotY = 0;
  std::sscanf(picture[4 + 32], "%d,%d", &hotX, &hotY);
  return SDL_CreateCursor(data, mask, 32, 32, hotX, hotY);
}

void createCursors() {
  arrowCursor = cursorFromPicture(kArrowPicture);
  handCursor = cursorFromPicture(kHandPicture);
  columnCursor = cursorFromPicture(kColumnPicture);
  crossCursor = cursorFromPicture(kCrossPicture);
}

void freeCursors() {
  // Goes through the addresses of the globals so that they become null themselves, and a second
  // call frees nothing.
  for (SDL_Cursor** cursor : {&arrowCursor, &handCursor, &columnCursor, &crossCursor}) {
    if (*cursor) {
      SDL_FreeCursor(*cursor);
      *cursor = nullptr;
    }
  }
}
