// The view's look, taken from the host's skin: the skin's folder, the
// names of every skinned picture, and the colours and fonts of the three
// views' themes. One process-wide instance, loaded when a view is created
// (before the view thread starts) and only read afterwards.
//
// Pictures are loaded on request: first from the skin's "images" folder,
// else the built-in picture of the fallback name through the image cache.
#pragma once

#include "platform/xml/msxml.h"

#include <SDL/SDL.h>

#include <string>

namespace Kivels {
class CKivel;
}
class CFont;

// A picture name with its built-in fallback.
struct CSkinImage {
  std::string name;
  const char* fallback = "";
};

struct CSkinColour {
  Uint8 rgb[3] = {0, 0, 0};
  Uint8 r() const { return rgb[0]; }
  Uint8 g() const { return rgb[1]; }
  Uint8 b() const { return rgb[2]; }
};

struct CSkinFont {
  CFont* font = nullptr;
  CSkinColour colour;
};

enum SkinButtonState { kSkinNormal = 0, kSkinHover = 1, kSkinPressed = 2 };
enum SkinViewMode { kSkinStream = 0, kSkinThumbnail = 1, kSkinTabular = 2 };
// The navigation buttons of the stream and thumbnail views.
enum SkinNavigationButton { kNavLeft, kNavRight, kNavLeftPage, kNavRightPage, kNavHome, kNavEnd, kNavButtons };

struct CStreamTheme {
  CSkinColour cardBackground, cardBorder, cardSelectedBackground;
  CSkinFont cardTitle, cardMetaData;
  CSkinColour glanceBackground, glanceBorder, glanceHoverBackground, glanceHoverBorder;
  CSkinFont glanceTitle, glanceMetaData, glanceLabel, glanceSummary;
  CSkinColour glanceLink;
  CSkinFont navigationCaption;
  CSkinImage background;
  std::string backgroundMode;
  CSkinImage logo;
  CSkinImage navigation[kNavButtons][3];
};

struct CThumbnailTheme {
  CSkinColour tileBackground, tileHoverBackground, tileSelectedBackground;
  CSkinFont title;
  CFont* hoveredTitleFont = nullptr;
  CSkinColour hoveredTitleColour;
  CFont* selectedTitleFont = nullptr;
  CSkinColour selectedTitleColour;
  CSkinColour glanceBackground;
  int glanceOpacity = 0;
  CSkinColour glanceBorder;
  CSkinFont glanceMetaData, glanceLabel, glanceSummary;
  CSkinColour glanceLink;
  CSkinFont navigationCaption;
  CSkinImage background;
  std::string backgroundMode;
  CSkinImage pullout[3];
  CSkinImage navigation[kNavButtons][3];
};

struct CTabularTheme {
  CSkinColour tableBackground, headerBackground;
  CSkinFont header;
  CSkinColour rowOdd, rowEven, rowHover, rowSelected;
  CSkinFont row, selectedRow;
  CSkinColour glanceBackground, glanceBorder;
  CSkinFont glanceTitle, glanceMetaData, glanceLabel, glanceSummary;
  CSkinColour glanceLink;
  CSkinImage background;
  std::string backgroundMode;
};

class CViewerSkin {
 public:
  CViewerSkin() = default;
  CViewerSkin(const CViewerSkin&) = delete;
  CViewerSkin& operator=(const CViewerSkin&) = delete;
  virtual ~CViewerSkin() = default;

  static CViewerSkin& instance();

  // Reads the skin's component "viewer", window "viewer", its view nodes
  // "all", "stream", "thumbnail" and "tabular". Any failure (a null skin
  // included) leaves every section at its defaults; nothing is reported.
  void load(Kivels::CKivel* skin);
  // The same from the "viewer" window element and the skin's folder.
  void loadFromWindow(const MSXML2::IXMLDOMNodePtr& window, const std::string& skinFolder);

  // The skin folder followed by "/images/".
  std::string imageFolder() const;
  // New surfaces, the caller's, or null.
  SDL_Surface* loadImage(const std::string& name, const std::string& fallbackName) const;
  SDL_Surface* loadBackgroundImage(const std::string& name, const std::string& fallbackName) const;
  SDL_Surface* load(const CSkinImage& image) const { return loadImage(image.name, image.fallback); }

  SDL_Surface* statusBarImage() const { return load(statusBar); }
  SDL_Surface* statusBarTabImage(SkinButtonState state) const { return load(statusBarTab[state]); }
  SDL_Surface* viewButtonImage(SkinViewMode view, SkinButtonState state) const {
    return load(viewButtons[view][state]);
  }
  SDL_Surface* loadStreamBackground() const;
  SDL_Surface* loadThumbnailBackground() const;
  SDL_Surface* loadTabularBackground() const;
  SDL_Surface* loadStreamLogo() const { return load(stream.logo); }
  SDL_Surface* streamNavigationImage(SkinNavigationButton button, SkinButtonState state) const {
    return load(stream.navigation[button][state]);
  }

  // The readers: every failure gives the default.
  static std::string readText(const MSXML2::IXMLDOMNodePtr& node, const std::string& xpath,
                              const std::string& fallback);
  static std::string readAttribute(const MSXML2::IXMLDOMNodePtr& element, const std::string& name,
                                   const std::string& fallback);
  static int readIntAttribute(const MSXML2::IXMLDOMNodePtr& element, const std::string& name, int fallback);
  // Components the "color" text does not supply keep their value.
  static void readColor(const MSXML2::IXMLDOMNodePtr& element, CSkinColour* colour, Uint8 red, Uint8 green,
                        Uint8 blue);

  void setSharedDefaults();
  void setStreamDefaults();
  void setThumbnailDefaults();
  void setTabularDefaults();

  std::string skinFolder;
  CSkinImage statusBar;
  CSkinImage statusBarTab[3];
  CSkinImage viewButtons[3][3];
  CStreamTheme stream;
  CThumbnailTheme thumbnail;
  CTabularTheme tabular;

 private:
  void loadShared(const MSXML2::IXMLDOMNodePtr& node, bool defaults);
  void loadStreamTheme(const MSXML2::IXMLDOMNodePtr& node, bool defaults);
  void loadThumbnailTheme(const MSXML2::IXMLDOMNodePtr& node, bool defaults);
  void loadTabularTheme(const MSXML2::IXMLDOMNodePtr& node, bool defaults);
};

inline CViewerSkin& viewerSkin() { return CViewerSkin::instance(); }
