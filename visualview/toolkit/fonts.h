// Fonts and text for the view: text is drawn white on black, without
// antialiasing, into a two-colour bitmap through platform/ui, and every
// lit pixel becomes a pixel of the wanted colour, every other one
// transparent. Fonts are shared through a cache (view thread only), and
// the four cursors are made from pictures kept here.
#pragma once

#include "platform/ui/wingdi.h"
#include "platform/xml/msxml.h"

#include <SDL/SDL.h>

#include <string>

class CFont {
 public:
  // Takes the font (null allowed: rendering then gives null).
  explicit CFont(HFONT font);
  CFont(const CFont&) = delete;
  CFont& operator=(const CFont&) = delete;
  virtual ~CFont();

  int height() const;
  int textWidth(const std::string& text) const;
  SDL_Surface* renderText(const std::string& text, const Uint8* colour) const;
  // Cut after the last word that fits, with an ellipsis.
  SDL_Surface* renderTextEllipsis(const std::string& text, const Uint8* colour, int maxWidth) const;
  // Shortened in the middle of the path, keeping its end.
  SDL_Surface* renderPathEllipsis(const std::string& text, const Uint8* colour, int maxWidth) const;
  HFONT handle() const { return font_; }

 private:
  HFONT font_;
  TEXTMETRICW metrics_{};
  HDC memoryDC_ = nullptr;
  HGDIOBJ previousFont_ = nullptr;
  bool valid_ = true;
};

// "Tahoma", 11 pixels high, weight 400 and 700; they live as long as the library.
CFont* defaultFont();
CFont* defaultBoldFont();

// The cached font of the face at `size` points (key: face + size).
CFont* getFont(const std::string& face, int size);
// The font a theme element describes ("face-name", "point-size", "weight"),
// or `fallback` for a null element or a font that cannot be made.
CFont* getFontFromXml(const MSXML2::IXMLDOMElementPtr& element, CFont* fallback);
void freeFonts();
// How many fonts the cache holds, and whether it holds `key`.
size_t cachedFontCount();
CFont* cachedFont(const std::string& key);

// New RGBA surfaces, owned by the caller; null for a null font.
SDL_Surface* renderTextSurface(HFONT font, const Uint8* colour, const std::string& text, int maxWidth,
                               bool pathEllipsis);
SDL_Surface* renderTextBlock(HFONT font, const Uint8* colour, const std::string& text, int width, int height,
                             int leftMargin, int rightMargin, int topMargin, int bottomMargin);

extern SDL_Cursor* arrowCursor;
extern SDL_Cursor* handCursor;
extern SDL_Cursor* columnCursor;
extern SDL_Cursor* crossCursor;
void createCursors();
void freeCursors();
// An XPM picture of 32 by 32 pixels: "X" black, "." white, others clear.
SDL_Cursor* cursorFromPicture(const char* const* picture);
