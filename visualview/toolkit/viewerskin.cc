/*
 * Fills the colours, fonts and picture names of the view's themes from a skin's XML, and later
 * loads the pictures so named. load finds the viewer window and hands it to loadFromWindow, which
 * runs one loader per section. Each loader goes through a CThemeReader, giving an XPath and the
 * value to use when nothing is found there. The defaults come from the same loaders run with a
 * null node, so both cases share one list of values. Loading a theme stores picture names only;
 * loadImage and loadBackgroundImage open the files on request, using skinFolder.
 */
#include "visualview/toolkit/viewerskin.h"

#include "runtime/files.h"
#include "skin/kivel.h"
#include "visualview/toolkit/fonts.h"
#include "visualview/toolkit/imagecache.h"

#include <SDL/SDL_image.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace {

using MSXML2::IXMLDOMElementPtr;
using MSXML2::IXMLDOMNodePtr;

// A node that is no element counts as none.
IXMLDOMElementPtr elementAt(const IXMLDOMNodePtr& node, const std::string& xpath) {
  // A null node passes through as a null element, which is how a reader without a node comes to
  // give defaults. A failing query throws _com_error, which is not caught here but in
  // loadFromWindow.
  if (!node) return nullptr;
  IXMLDOMNodePtr found = node->selectSingleNode(xpath);
  if (!found || found->get_nodeType() != MSXML2::NODE_ELEMENT) return nullptr;
  return found;
}

// In each pair, index 0 is the file looked for in the skin and index 1 the built-in picture used
// when that one cannot be loaded.
struct NavigationDefault {
  const char* name;
  const char* normal[2];
  const char* hover[2];
  const char* pressed[2];
};

// The rows must keep the order of SkinNavigationButton, since navigation uses one index for this
// table and for the theme's array.
const NavigationDefault kNavigation[kNavButtons] = {
    {"left-nav", {"left-nav.png", "leftnav.png"}, {"left-nav-hover.png", "leftnav_highlight.png"},
     {"left-nav-pressed.png", "leftnav_pressed.png"}},
    {"right-nav", {"right-nav.png", "rightnav.png"}, {"right-nav-hover.png", "rightnav_highlight.png"},
     {"right-nav-pressed.png", "rightnav_pressed.png"}},
    {"left-page", {"left-page.png", "leftpagenav.png"}, {"left-page-hover.png", "leftpagenav_highlight.png"},
     {"left-page-pressed.png", "leftpagenav_pressed.png"}},
    {"right-page", {"right-page.png", "rightpagenav.png"}, {"right-page-hover.png", "rightpagenav_highlight.png"},
     {"right-page-pressed.png", "rightpagenav_pressed.png"}},
    {"left-home", {"left-home.png", "homenav.png"}, {"left-home-hover.png", "homenav_highlight.png"},
     {"left-home-pressed.png", "homenav_pressed.png"}},
    {"right-end", {"right-end.png", "endnav.png"}, {"right-end-hover.png", "endnav_highlight.png"},
     {"right-end-pressed.png", "endnav_pressed.png"}},
};

// In the order of SkinButtonState; the names are also the last step of the buttons' XPath keys.
const char* const kStateNames[3] = {"normal", "hover", "pressed"};

// Reads one theme's rows in order from its view node; a null node gives
// every default.
class CThemeReader {
 public:
  explicit CThemeReader(const IXMLDOMNodePtr& node) : node_(node) {}

  void colour(const char* key, CSkinColour* out, Uint8 r, Uint8 g, Uint8 b) {
    CViewerSkin::readColor(elementAt(node_, key), out, r, g, b);
  }
  // One element carries both font and colour, and the colour falls back to black. A row with
  // another default colour has to be read separately, as selectedRow is in loadTabularTheme.
  void font(const char* key, CSkinFont* out, CFont* fallback) {
    out->font = getFontFromXml(elementAt(node_, key), fallback);
    CViewerSkin::readColor(elementAt(node_, key), &out->colour, 0, 0, 0);
  }
  CFont* fontOnly(const char* key, CFont* fallback) { return getFontFromXml(elementAt(node_, key), fallback); }
  // The fallback is kept as a bare pointer, so it must be a literal or come from a static table.
  // An element that is present but empty gives an empty name, not the default, and loadImage then
  // goes straight to the fallback.
  void image(const char* key, CSkinImage* out, const char* name, const char* fallback) {
    out->name = CViewerSkin::readText(node_, key, name);
    out->fallback = fallback;
  }
  void background(CSkinImage* image, std::string* mode, const char* name) {
    // The parameter hides the method of the same name, hence "this->".
    this->image("background", image, name, "background.jpg");
    *mode = CViewerSkin::readAttribute(elementAt(node_, "background"), "mode", "stretched");
  }
  void navigation(CSkinImage (*buttons)[3]) {
    for (int state = 0; state < 3; ++state) {
      for (int button = 0; button < kNavButtons; ++button) {
        const NavigationDefault& d = kNavigation[button];
        const char* const* names = state == 0 ? d.normal : state == 1 ? d.hover : d.pressed;
        // For button 0 in state 1 the key is "navigation/button[@name='left-nav']/hover", the
        // default name "left-nav-hover.png" and the fallback "leftnav_highlight.png".
        const std::string key = std::string("navigation/button[@name='") + d.name + "']/" + kStateNames[state];
        image(key.c_str(), &buttons[button][state], names[0], names[1]);
      }
    }
  }

 private:
  IXMLDOMNodePtr node_;
};

// The view node of that name in the "viewer" window, or null.
IXMLDOMNodePtr viewNode(const IXMLDOMNodePtr& window, const char* name) {
  return window->selectSingleNode(std::string("view[@name='") + name + "']");
}

}  // namespace

// Constructed at the first call with null fonts and empty picture names; load or the four default
// setters must run before the themes are of use.
CViewerSkin& CViewerSkin::instance() {
  static CViewerSkin skin;
  return skin;
}

// A null skin, a missing document and a COM error all end in a null window, which loadFromWindow
// answers with the defaults. A folder read before the failure is still passed on.
void CViewerSkin::load(Kivels::CKivel* skin) {
  IXMLDOMNodePtr window;
  std::string folder;
  try {
    if (skin) {
      folder = skin->getSkinFolder();
      MSXML2::IXMLDOMDocument2Ptr document = skin->getDocument();
      if (document)
        window = document->selectSingleNode("/*/components/component[@name='viewer']/window[@name='viewer']");
    }
  } catch (const _com_error&) {
    window = nullptr;
  }
  loadFromWindow(window, folder);
}

// The sections are taken all or none: if just the tabular node is missing, the shared, stream and
// thumbnail values already read give way to defaults too. skinFolder is set before anything can
// fail and stays set, so the default names are still looked up in the skin's images folder.
void CViewerSkin::loadFromWindow(const IXMLDOMNodePtr& window, const std::string& folder) {
  skinFolder = folder;
  try {
    if (!window) throw std::runtime_error("no viewer window");
    // A missing "all" node is no failure, since loadShared fills in defaults for a null node; the
    // nodes of the three views are required.
    loadShared(viewNode(window, "all"), false);
    const IXMLDOMNodePtr streamNode = viewNode(window, "stream");
    if (!streamNode) throw std::runtime_error("no stream node");
    loadStreamTheme(streamNode, false);
    const IXMLDOMNodePtr thumbnailNode = viewNode(window, "thumbnail");
    if (!thumbnailNode) throw std::runtime_error("no thumbnail node");
    loadThumbnailTheme(thumbnailNode, false);
    const IXMLDOMNodePtr tabularNode = viewNode(window, "tabular");
    if (!tabularNode) throw std::runtime_error("no tabular node");
    loadTabularTheme(tabularNode, false);
  } catch (const std::exception&) {
    setSharedDefaults();
    setStreamDefaults();
    setThumbnailDefaults();
    setTabularDefaults();
  } catch (const _com_error&) {
    // _com_error does not derive from std::exception, so it needs a handler of its own.
    setSharedDefaults();
    setStreamDefaults();
    setThumbnailDefaults();
    setTabularDefaults();
  }
}

void CViewerSkin::setSharedDefaults() { loadShared(nullptr, true); }
void CViewerSkin::setStreamDefaults() { loadStreamTheme(nullptr, true); }
void CViewerSkin::setThumbnailDefaults() { loadThumbnailTheme(nullptr, true); }
void CViewerSkin::setTabularDefaults() { loadTabularTheme(nullptr, true); }

// The flag has no name because these defaults are the same for a missing entry and for a failed
// load.
void CViewerSkin::loadShared(const IXMLDOMNodePtr& node, bool) {
  CThemeReader r(node);
  r.image("sbar/top-bar", &statusBar, "sbar.png", "sbar.png");
  r.image("sbar/button[name='sbar']/normal", &statusBarTab[kSkinNormal], "sbartab_normal.png",
          "sbartab_normal.png");
  r.image("sbar/button[name='sbar']/hover", &statusBarTab[kSkinHover], "sbartab_hover.png", "sbartab_hover.png");
  r.image("sbar/button[name='sbar']/pressed", &statusBarTab[kSkinPressed], "sbartab_clicked.png",
          "sbartab_clicked.png");
  static const char* const kViews[3] = {"stream", "thumbnail", "tabular"};
  // Rows follow SkinViewMode and columns SkinButtonState: [2][1], the tabular button under the
  // pointer, is "list_hover.png". Each name serves both as the skin's file and as the built-in
  // fallback.
  static const char* const kFiles[3][3] = {{"stream.png", "stream_hover.png", "stream_pressed.png"},
                                           {"thumbnail.png", "thumbnail_hover.png", "thumbnail_pressed.png"},
                                           {"list.png", "list_hover.png", "list_pressed.png"}};
  for (int view = 0; view < 3; ++view) {
    for (int state = 0; state < 3; ++state) {
      const std::string key =
          std::string("view-buttons/button[name='") + kViews[view] + "']/" + kStateNames[state];
      r.image(key.c_str(), &viewButtons[view][state], kFiles[view][state], kFiles[view][state]);
    }
  }
}

// The flag is true only for the call from setStreamDefaults, and the title font of the glance is
// the one value that depends on it.
void CViewerSkin::loadStreamTheme(const IXMLDOMNodePtr& node, bool defaults) {
  CThemeReader r(node);
  CStreamTheme& t = stream;
  r.colour("card/background[@name='normal']", &t.cardBackground, 250, 250, 255);
  r.colour("card/border[@name='normal']", &t.cardBorder, 20, 20, 30);
  r.colour("card/background[@name='selected']", &t.cardSelectedBackground, 244, 220, 112);
  r.font("card/font[@name='title']", &t.cardTitle, getFont("Arial", 10));
  r.font("card/font[@name='meta-data']", &t.cardMetaData, defaultFont());
  r.colour("glance/background[@name='normal']", &t.glanceBackground, 250, 250, 250);
  r.colour("glance/border[@name='normal']", &t.glanceBorder, 0, 0, 0);
  r.colour("glance/background[@name='hover']", &t.glanceHoverBackground, 235, 235, 240);
  r.colour("glance/border[@name='hover']", &t.glanceHoverBorder, 0, 0, 0);
  // A failed load keeps the older, smaller title font.
  r.font("glance/font[@name='title']", &t.glanceTitle, getFont("Arial Bold", defaults ? 10 : 11));
  r.font("glance/font[@name='meta-data']", &t.glanceMetaData, defaultFont());
  r.font("glance/font[@name='meta-data-label']", &t.glanceLabel, defaultBoldFont());
  r.font("glance/font[@name='summary']", &t.glanceSummary, defaultFont());
  r.colour("glance/font[@name='hyperlink']", &t.glanceLink, 25, 25, 225);
  r.font("navigation/font[@name='caption']", &t.navigationCaption, getFont("Tahoma Bold", 10));
  r.background(&t.background, &t.backgroundMode, "stream-bg.png");
  r.image("logo", &t.logo, "stream-logo.png", "lumoraQOR.png");
  r.navigation(t.navigation);
}

void CViewerSkin::loadThumbnailTheme(const IXMLDOMNodePtr& node, bool defaults) {
  CThemeReader r(node);
  CThumbnailTheme& t = thumbnail;
  r.colour("card/background[@name='normal']", &t.tileBackground, 238, 233, 233);
  r.colour("card/background[@name='hover']", &t.tileHoverBackground, 224, 238, 238);
  r.colour("card/background[@name='selected']", &t.tileSelectedBackground, 0, 0, 139);
  r.font("card/font[@name='title']", &t.title, defaultFont());
  // Font and colour of the hover and selected titles come from two elements, card/font and
  // card/background, so the reader's font method, which takes both from one, does not fit.
  t.hoveredTitleFont = r.fontOnly("card/font[@name='title-hover']", defaultBoldFont());
  r.colour("card/background[@name='title-hover']", &t.hoveredTitleColour, 0, 0, 0);
  t.selectedTitleFont = r.fontOnly("card/font[@name='title-selected']", defaultFont());
  r.colour("card/background[@name='title-selected']", &t.selectedTitleColour, 255, 255, 255);
  r.colour("glance/background[@name='normal']", &t.glanceBackground, 255, 255, 255);
  // A skin that loads but gives no opacity gets 180, a failed load 160.
  t.glanceOpacity =
      readIntAttribute(elementAt(node, "glance/background[@name='normal']"), "opacity", defaults ? 160 : 180);
  r.colour("glance/border[@name='normal']", &t.glanceBorder, 0, 0, 0);
  r.font("glance/font[@name='meta-data']", &t.glanceMetaData, defaultFont());
  r.font("glance/font[@name='meta-data-label']", &t.glanceLabel, defaultBoldFont());
  r.font("glance/font[@name='summary']", &t.glanceSummary, defaultFont());
  r.colour("glance/font[@name='hyperlink']", &t.glanceLink, 25, 25, 225);
  r.font("navigation/font[@name='caption']", &t.navigationCaption, getFont("Tahoma Bold", 10));
  r.background(&t.background, &t.backgroundMode, "thumbnail-bg.png");
  r.image("glance/button[@name='glance-pullout']/normal", &t.pullout[kSkinNormal], "tnglance-pullout.png",
          "tn_metadata_button.png");
  r.image("glance/button[@name='glance-pullout']/hover", &t.pullout[kSkinHover], "tnglance-pullout-hover.png",
          "tn_metadata_button_highlight.png");
  r.image("glance/button[@name='glance-pullout']/pressed", &t.pullout[kSkinPressed],
          "tnglance-pullout-pressed.png", "tn_metadata_button_pressed.png");
  r.navigation(t.navigation);
}

void CViewerSkin::loadTabularTheme(const IXMLDOMNodePtr& node, bool defaults) {
  CThemeReader r(node);
  CTabularTheme& t = tabular;
  r.colour("table/background[@name='normal']", &t.tableBackground, 255, 255, 255);
  r.colour("table/background[@name='header']", &t.headerBackground, 200, 200, 210);
  r.font("table/font[@name='header']", &t.header, defaultBoldFont());
  r.colour("table/background[@name='row-odd']", &t.rowOdd, 255, 255, 255);
  r.colour("table/background[@name='row-even']", &t.rowEven, 245, 245, 245);
  r.colour("table/background[@name='row-hover']", &t.rowHover, 255, 248, 220);
  r.colour("table/background[@name='row-selected']", &t.rowSelected, 0, 0, 139);
  r.font("table/font[@name='row-normal']", &t.row, defaultFont());
  // Read without r.font, whose default colour is black: the selected row's background is dark by
  // default (0, 0, 139), so its text defaults to a light 250, 250, 250. The font falls back to
  // bold if the skin names none, and to the plain default after a failed load.
  t.selectedRow.font =
      getFontFromXml(elementAt(node, "table/font[@name='row-selected']"), defaults ? defaultFont() : defaultBoldFont());
  readColor(elementAt(node, "table/font[@name='row-selected']"), &t.selectedRow.colour, 250, 250, 250);
  r.colour("glance/background[@name='normal']", &t.glanceBackground, 255, 255, 255);
  r.colour("glance/border[@name='normal']", &t.glanceBorder, 0, 0, 0);
  r.font("glance/font[@name='title']", &t.glanceTitle, getFont("Tahoma Bold", 10));
  r.font("glance/font[@name='meta-data']", &t.glanceMetaData, defaultFont());
  r.font("glance/font[@name='meta-data-label']", &t.glanceLabel, defaultBoldFont());
  r.font("glance/font[@name='summary']", &t.glanceSummary, defaultFont());
  r.colour("glance/font[@name='hyperlink']", &t.glanceLink, 25, 25, 225);
  r.background(&t.background, &t.backgroundMode, "tabular-bg.png");
}

std::string CViewerSkin::imageFolder() const { return skinFolder + "/images/"; }

namespace {

// A name from the skin's description names a picture of its images folder
// only: nothing that climbs out, through ".." or a link (a skin may come
// from anyone). Empty when it would leave.
std::string pictureOfFolder(const std::string& folder, const std::string& name) {
  const std::string path = folder + name;
  return isPathUnder(folder, path, false) ? path : std::string();
}

}  // namespace

SDL_Surface* CViewerSkin::loadImage(const std::string& name, const std::string& fallbackName) const {
  SDL_Surface* surface = nullptr;
  // Without a skin folder imageFolder would give "/images/", a path from the root, so the skin is
  // skipped. A name refused by pictureOfFolder leaves the path empty too and is treated like a
  // missing file.
  const std::string path = name.empty() || skinFolder.empty() ? std::string() : pictureOfFolder(imageFolder(), name);
  if (!path.empty()) surface = IMG_Load(path.c_str());
  // IMG_Load gives null both for a missing file and for one it cannot decode, so either ends here.
  // With an empty fallback name the result stays null.
  if (!surface && !fallbackName.empty()) surface = CImageCache::instance().load("images\\" + fallbackName);
  return surface;
}

// Differs from loadImage only in the fallback's folder, "backgrounds" instead of "images"; the
// skin's own background is still looked for among its images.
SDL_Surface* CViewerSkin::loadBackgroundImage(const std::string& name, const std::string& fallbackName) const {
  SDL_Surface* surface = nullptr;
  const std::string path = name.empty() || skinFolder.empty() ? std::string() : pictureOfFolder(imageFolder(), name);
  if (!path.empty()) surface = IMG_Load(path.c_str());
  if (!surface && !fallbackName.empty()) surface = CImageCache::instance().load("backgrounds\\" + fallbackName);
  return surface;
}

// The three background loaders pass the fallback as a literal, the same name that
// CThemeReader::background stores; changing the stored one alone has no effect here.
SDL_Surface* CViewerSkin::loadStreamBackground() const {
  return loadBackgroundImage(stream.background.name, "background.jpg");
}
SDL_Surface* CViewerSkin::loadThumbnailBackground() const {
  return loadBackgroundImage(thumbnail.background.name, "background.jpg");
}
SDL_Surface* CViewerSkin::loadTabularBackground() const {
  return loadBackgroundImage(tabular.background.name, "background.jpg");
}

std::string CViewerSkin::readText(const IXMLDOMNodePtr& node, const std::string& xpath,
                                  const std::string& fallback) {
  if (!node) return fallback;
  try {
    IXMLDOMNodePtr found = node->selectSingleNode(xpath);
    return found ? found->get_text() : fallback;
  } catch (const _com_error&) {
    return fallback;
  }
}

std::string CViewerSkin::readAttribute(const IXMLDOMNodePtr& element, const std::string& name,
                                       const std::string& fallback) {
  if (!element) return fallback;
  try {
    IXMLDOMElementPtr e = element;
    if (!e) return fallback;
    _variant_t value = e->getAttribute(name);
    // A missing attribute comes back as a variant that holds no string and gives the fallback; one
    // that is present but empty gives the empty string.
    return value.vt == VT_BSTR ? static_cast<std::string>(value) : fallback;
  } catch (const _com_error&) {
    return fallback;
  }
}

int CViewerSkin::readIntAttribute(const IXMLDOMNodePtr& element, const std::string& name, int fallback) {
  if (!element) return fallback;
  try {
    IXMLDOMElementPtr e = element;
    if (!e) return fallback;
    _variant_t value = e->getAttribute(name);
    if (value.vt != VT_BSTR) return fallback;
    // atoi stops at the first character that is no digit, so "75%" gives 75; text that does not
    // start with a number gives 0, not the fallback.
    return std::atoi(static_cast<std::string>(value).c_str());
  } catch (const _com_error&) {
    return fallback;
  }
}

void CViewerSkin::readColor(const IXMLDOMNodePtr& element, CSkinColour* colour, Uint8 red, Uint8 green,
                            Uint8 blue) {
  // XML text cannot hold a NUL character, so a string of just that one marks a missing attribute
  // and cannot be confused with a real value, the empty one included.
  const std::string text = readAttribute(element, "color", std::string(1, '\0'));
  if (text.size() == 1 && text[0] == '\0') {
    colour->rgb[0] = red;
    colour->rgb[1] = green;
    colour->rgb[2] = blue;
    return;
  }
  int parts[3];
  const int read = std::sscanf(text.c_str(), "%d,%d,%d", &parts[0], &parts[1], &parts[2]);
  // sscanf returns how many numbers it read, or a negative value for empty text, so unfilled parts
  // are not touched. "300,10" sets red to 300 & 0xFF = 44 and green to 10, and leaves blue as it
  // was.
  for (int i = 0; i < read && i < 3; ++i) colour->rgb[i] = Uint8(parts[i] & 0xFF);
}
