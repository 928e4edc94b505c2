/*
 * Draws text as a line or a block and, in the link variants, turns mouse events into a change of
 * look and an opened target. A hover event swaps colour and font through HoverState, calls prepare
 * to render anew and adds the widget's bounds to the dirty region. A left click goes through the
 * virtual open to openLinkTarget, which picks an action by the target's scheme and hands most of
 * them to the current shell, a process-wide pointer that setViewShell can swap.
 */
#include "visualview/toolkit/textwidgets.h"

#include "platform/ui/dialog.h"
#include "platform/ui/shell.h"
#include "runtime/files.h"
#include "runtime/logger.h"
#include "visualview/toolkit/dirtyregion.h"

#include <cstring>

namespace {

class DesktopShell : public CViewShell {
 public:
  bool openDocument(const std::string& path) override {
    SHELLEXECUTEINFOW info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpFile = path.c_str();
    info.nShow = SW_SHOWNORMAL;
    bool ok = ShellExecuteExW(&info);
    if (info.hProcess) CloseHandle(info.hProcess);
    return ok;
  }
  void exploreDocument(const std::string& path) override {
    // A folder is shown itself, a file in its folder.
    std::string folder = isDirectory(path) ? path : getDirectoryPath(path);
    // ShellExecuteW reports success by a value above 32.
    if (reinterpret_cast<intptr_t>(ShellExecuteW(nullptr, "explore", folder.c_str(), nullptr, nullptr, SW_SHOWNORMAL)) <= 32) {
      showError("Failed to explore document.");
    }
  }
  void openAddress(const std::string& address) override {
    ShellExecuteW(nullptr, nullptr, address.c_str(), nullptr, nullptr, 5);
  }
  void showError(const std::string& text) override {
    MessageBoxW(nullptr, text.c_str(), "Brevimark Lumora Error", MB_OK);
  }
};

DesktopShell g_desktopShell;
CViewShell* g_shell = &g_desktopShell;

CSimpleLogger& linkLog() {
  static CSimpleLogger log("QView.log", false, true);
  return log;
}

// The hover look of a link: the widget renders again with it.
struct HoverState {
  // Pointers into the widget, so its own colour and font change although the HoverState is a
  // temporary that lives for one call.
  Uint8* colour;
  CFont** font;
  Uint8* savedColour;
  CFont** savedFont;
  const Uint8* hoverColour;
  CFont* hoverFont;

  // There is room for one saved look, so calls must alternate with leave: a second enter in a row
  // would save the hover colour as the normal one.
  void enter() {
    std::memcpy(savedColour, colour, 3);
    *savedFont = *font;
    if (hoverFont) *font = hoverFont;
    std::memcpy(colour, hoverColour, 3);
  }
  void leave() {
    if (*savedFont) *font = *savedFont;
    // Overwrites any colour given to the widget while the pointer was over it.
    std::memcpy(colour, savedColour, 3);
  }
};

}  // namespace

CViewShell& viewShell() { return *g_shell; }

// The pointer is kept, not owned: a shell passed in must stay alive until another call replaces
// it.
void setViewShell(CViewShell* shell) { g_shell = shell ? shell : &g_desktopShell; }

void openLinkTarget(const std::string& target) {
  // A widget without a target is no link.
  if (target.empty()) return;
  size_t colon = target.find(':');
  std::string scheme = colon == std::string::npos ? target : target.substr(0, colon);
  std::string rest = colon == std::string::npos || colon + 3 > target.size() ? std::string() : target.substr(colon + 3);
  if (colon == std::string::npos) {
    // A typed web address without its scheme.
    viewShell().openAddress("http://" + target);
  } else if (scheme == "explore") {
    viewShell().exploreDocument(rest);
  } else if (scheme == "file") {
    if (!viewShell().openDocument(rest)) {
      viewShell().showError("Failed to open document.");
    }
  } else if (scheme == "qevent") {
    if (rest == "USER_EVENT_SHOW_TIME_NAVIGATOR") {
      pushUserEvent(USER_EVENT_SHOW_TIME_NAVIGATOR, 0, nullptr, nullptr, 0);
    }
  } else if (scheme == "http" || scheme == "https" || scheme == "mailto") {
    // A mail address has no slashes after its colon, so the whole target is passed on instead of
    // rest.
    viewShell().openAddress(target);
  } else {
    linkLog().write("A link of the scheme \"" + scheme + "\" was not opened.\n");
  }
}

std::string dataLinkTarget(const std::string& address) {
  const size_t colon = address.find(':');
  if (colon == std::string::npos) return address;
  const std::string scheme = address.substr(0, colon);
  return scheme == "http" || scheme == "https" || scheme == "mailto" ? address : std::string();
}

CTextLabel::CTextLabel(int x, int y, int zOrder, const std::string& text, CFont* font, int maxWidth)
    : CWidget(x, y, zOrder), text_(text), font_(font), maxWidth_(maxWidth) {}

CTextLabel::~CTextLabel() = default;

int CTextLabel::width() { return renderedWidth_; }

int CTextLabel::height() { return renderedHeight_; }

// Without a font or a surface the label has no layer, while width and height still report the last
// picture.
void CTextLabel::prepare() {
  clearLayers();
  if (!font_) {
    return;
  }
  SDL_Surface* surface = pathEllipsis ? font_->renderPathEllipsis(text_, colour, maxWidth_)
                                      : font_->renderTextEllipsis(text_, colour, maxWidth_);
  if (surface) {
    renderedWidth_ = surface->w;
    renderedHeight_ = surface->h;
    addLayerAt(surface, 0, 0, surface->w, surface->h);
  }
}

void CTextLabel::setMaxWidth(int width) {
  maxWidth_ = width;
  // With a rendered width of 100, a limit of 80 renders again, 120 does so if the full text
  // measures more than 95, and 100 is only stored. The default -1 is below every rendered width
  // and takes the first branch.
  if (width < renderedWidth_ || (width > renderedWidth_ && font_ && font_->textWidth(text_) > renderedWidth_ - 5)) {
    prepare();
  }
}

CLinkLabel::CLinkLabel(const std::string& target, int x, int y, int zOrder, const std::string& text, CFont* font,
                       int maxWidth)
    : CTextLabel(x, y, zOrder, text, font, maxWidth), target_(target) {}

CLinkLabel::~CLinkLabel() = default;

void CLinkLabel::onMouseEnter(CDirtyRegion* region) {
  CTextLabel::onMouseEnter(region);
  if (handCursor) SDL_SetCursor(handCursor);
  // The new look must be in place before prepare, which draws with colour and font_. The bounds
  // are asked for afterwards, when the rendered size is that of the new picture.
  HoverState{colour, &font_, savedColour_, &savedFont_, hoverColour_, hoverFont_}.enter();
  prepare();
  if (SDL_Rect* bounds = getBounds()) region->add(bounds, false);
}

void CLinkLabel::onMouseLeave(CDirtyRegion* region) {
  CTextLabel::onMouseLeave(region);
  if (arrowCursor) SDL_SetCursor(arrowCursor);
  HoverState{colour, &font_, savedColour_, &savedFont_, hoverColour_, hoverFont_}.leave();
  prepare();
  if (SDL_Rect* bounds = getBounds()) region->add(bounds, false);
}

void CLinkLabel::onClick(CMouseEvent* event, CDirtyRegion*) {
  if (event->button == 1) open();
}

// Shows from the next onMouseEnter on; a link already under the pointer keeps its present picture.
void CLinkLabel::setHoverColour(Uint8 red, Uint8 green, Uint8 blue) {
  hoverColour_[0] = red;
  hoverColour_[1] = green;
  hoverColour_[2] = blue;
}

CFont* CLinkLabel::hoverFont() const { return hoverFont_; }

// Null keeps the normal font on hover, so that only the colour changes.
void CLinkLabel::setHoverFont(CFont* font) { hoverFont_ = font; }

void CLinkLabel::setTarget(const std::string& target) { target_ = target; }

void CLinkLabel::open() { openLinkTarget(target_); }

CTextBox::CTextBox(int x, int y, int zOrder, int width, int height, const std::string& text)
    : CContainer(x, y, zOrder, width, height), text_(text), font_(getFont("Arial", 12)) {}

CTextBox::~CTextBox() = default;

void CTextBox::setColour(Uint8 red, Uint8 green, Uint8 blue) {
  colour_[0] = red;
  colour_[1] = green;
  colour_[2] = blue;
}

// A hidden box, a missing font or an empty text returns before the clearing, so layers from an
// earlier call stay.
void CTextBox::prepare() {
  if (isHidden() || !font_ || text_.empty()) {
    return;
  }
  CSprite::clearLayers();
  // The margins go in as left, right, top, bottom, while setMargins takes left, top, right,
  // bottom.
  SDL_Surface* surface = renderTextBlock(font_->handle(), colour_, text_, width(), height(), leftMargin_, rightMargin_,
                                         topMargin_, bottomMargin_);
  if (surface) {
    addLayerAt(surface, 0, 0, width(), height());
  }
  CContainer::prepare();
}

CLinkBox::CLinkBox(const std::string& target, int x, int y, int zOrder, int width, int height,
                   const std::string& text)
    : CTextBox(x, y, zOrder, width, height, text), target_(target) {}

CLinkBox::~CLinkBox() = default;

void CLinkBox::onMouseEnter(CDirtyRegion* region) {
  CTextBox::onMouseEnter(region);
  if (handCursor) SDL_SetCursor(handCursor);
  // The same steps as in CLinkLabel, on the box's colour_ instead of the label's public colour.
  HoverState{colour_, &font_, savedColour_, &savedFont_, hoverColour_, hoverFont_}.enter();
  prepare();
  if (SDL_Rect* bounds = getBounds()) region->add(bounds, false);
}

void CLinkBox::onMouseLeave(CDirtyRegion* region) {
  CTextBox::onMouseLeave(region);
  if (arrowCursor) SDL_SetCursor(arrowCursor);
  HoverState{colour_, &font_, savedColour_, &savedFont_, hoverColour_, hoverFont_}.leave();
  prepare();
  if (SDL_Rect* bounds = getBounds()) region->add(bounds, false);
}

void CLinkBox::onClick(CMouseEvent* event, CDirtyRegion* region) {
  CTextBox::onClick(event, region);
  if (event->button == 1) open();
}

void CLinkBox::setHoverColour(Uint8 red, Uint8 green, Uint8 blue) {
  hoverColour_[0] = red;
  hoverColour_[1] = green;
  hoverColour_[2] = blue;
}

CFont* CLinkBox::hoverFont() const { return hoverFont_; }

void CLinkBox::setHoverFont(CFont* font) { hoverFont_ = font; }

void CLinkBox::setTarget(const std::string& target) { target_ = target; }

void CLinkBox::open() { openLinkTarget(target_); }
