/*
 * Builds a toolbar description from a skin's XML: cell sizes, button texts, text placement and,
 * when there is a bitmap element, the normal and hot image lists. The static loaders find the
 * toolbar element by name and hand it to create(), whose constructor reads all the attributes. A
 * missing mandatory attribute raises a COM error, which the loaders turn into a null result.
 */
#include "viewer/shell/program/skintoolbar.h"

#include "platform/ui/wingdi.h"
#include "runtime/textcase.h"
#include "skin/components.h"
#include "skin/kivel.h"

#include <sys/stat.h>

namespace {

// Strips spaces only, not tabs; text made up of nothing but spaces comes back empty.
std::string trimBlanks(const std::string& text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// An attribute the description must have: its absence is an error.
std::string required(const MSXML2::IXMLDOMElementPtr& element, const char* name) {
  // An absent attribute comes back as a variant that is not a BSTR, so the type test detects it.
  // An attribute that is present but empty passes.
  const _variant_t value = element->getAttribute(name);
  if (value.vt != VT_BSTR) _com_issue_error(E_FAIL);
  return value.bstrVal;
}

// The toolbar of that name among the node's "toolbar" children, compared
// in code: a name may hold any character.
MSXML2::IXMLDOMElementPtr findToolbar(const MSXML2::IXMLDOMNodePtr& node, const std::string& name) {
  if (!node) return nullptr;
  MSXML2::IXMLDOMNodeListPtr toolbars = node->selectNodes("toolbar");
  // A null list skips the loop. The comparison is case-sensitive and the first match wins.
  for (long i = 0; toolbars && i < toolbars->get_length(); ++i) {
    MSXML2::IXMLDOMElementPtr toolbar = toolbars->get_item(i);
    if (!toolbar) continue;
    const _variant_t value = toolbar->getAttribute("name");
    if (value.vt == VT_BSTR && std::string(value.bstrVal) == name) return toolbar;
  }
  return nullptr;
}

Kivels::CKivelComponent* windowOf(Kivels::CKivel* skin, const std::string& component, const std::string& window) {
  if (!skin) return nullptr;
  Kivels::CKivelComponentSet* set = skin->getComponentSet(component);
  return set ? set->getComponent(window) : nullptr;
}

}  // namespace

// Returns a new object that the caller must delete, or null without a skin or element. Errors
// thrown while reading attributes pass through to a direct caller, as only the two loaders catch
// them.
CSkinToolbar* CSkinToolbar::create(Kivels::CKivel* skin, const MSXML2::IXMLDOMElementPtr& element) {
  if (!skin || !element) return nullptr;
  return new CSkinToolbar(skin, element);
}

CSkinToolbar* CSkinToolbar::load(Kivels::CKivel* skin, const std::string& component, const std::string& window,
                                 const std::string& view, const std::string& toolbar) {
  try {
    Kivels::CKivelComponent* description = windowOf(skin, component, window);
    if (!description) return nullptr;
    // A name that isn't found gives a null element, which create() turns into a null result.
    return create(skin, findToolbar(description->getView(view), toolbar));
  } catch (const _com_error&) {
    return nullptr;
  } catch (const std::exception&) {
    return nullptr;
  }
}

CSkinToolbar* CSkinToolbar::loadFromWindow(Kivels::CKivel* skin, const std::string& component,
                                           const std::string& window, const std::string& toolbar) {
  try {
    Kivels::CKivelComponent* description = windowOf(skin, component, window);
    if (!description) return nullptr;
    // Searches directly under the window's own element, where load() searches under one of its
    // views.
    return create(skin, findToolbar(description->getXmlElement(), toolbar));
  } catch (const _com_error&) {
    return nullptr;
  } catch (const std::exception&) {
    return nullptr;
  }
}

CSkinToolbar::CSkinToolbar(Kivels::CKivel* skin, const MSXML2::IXMLDOMElementPtr& element)
    : skin_(skin), element_(element) {
  readToolbarAttributes();
  MSXML2::IXMLDOMElementPtr bitmap = element_->selectSingleNode("bitmap");
  if (bitmap) readBitmapAttributes(bitmap);
}

CSkinToolbar::~CSkinToolbar() = default;

// Skips leading blanks, takes an optional sign and stops at the first non-digit: " -12px" gives
// -12, and text without digits gives 0.
int CSkinToolbar::toInt(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Clamping after every digit keeps long input from overflowing the accumulator; the lowest
    // possible result is therefore -2147483647.
    if (value > INT32_MAX) value = INT32_MAX;
  }
  return int(negative ? -value : value);
}

// Empty pieces are dropped, so "a,,b," gives "a" and "b". Text consisting only of commas comes
// back whole as a single piece, and empty text gives none.
std::vector<std::string> CSkinToolbar::splitText(const std::string& text) {
  std::vector<std::string> pieces;
  size_t at = 0;
  while (at < text.size()) {
    const size_t comma = text.find(',', at);
    const size_t end = comma == std::string::npos ? text.size() : comma;
    if (end > at) pieces.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (pieces.empty() && !text.empty()) pieces.push_back(text);
  return pieces;
}

void CSkinToolbar::readToolbarAttributes() {
  // A size below 1, or one that isn't a number, leaves the member's earlier value in place.
  if (const int w = toInt(trimBlanks(required(element_, "button-width"))); w >= 1) cellWidth_ = w;
  if (const int h = toInt(trimBlanks(required(element_, "button-height"))); h >= 1) cellHeight_ = h;
  strings_.clear();
  // Builds a double-null-terminated list: "Open,Save" becomes "Open|Save|", then each bar turns
  // into a null and one more null closes the list. A bar inside a text also splits it.
  for (const std::string& piece : splitText(trimBlanks(required(element_, "text")))) strings_ += piece + "|";
  for (char& c : strings_)
    if (c == '|') c = '\0';
  strings_ += '\0';
  const std::string show = trimBlanks(required(element_, "showText"));
  showText_ = QOR::equalsIgnoringCase(show, "yes") || QOR::equalsIgnoringCase(show, "true");
  textRight_ = QOR::equalsIgnoringCase(trimBlanks(required(element_, "textAlign")), "right");
}

void CSkinToolbar::readBitmapAttributes(const MSXML2::IXMLDOMElementPtr& bitmap) {
  // The sizes must be read before the images, because loadImageList() cuts the bitmap by
  // bitmapWidth_.
  if (const int w = toInt(trimBlanks(required(bitmap, "button-width"))); w >= 1) bitmapWidth_ = w;
  if (const int h = toInt(trimBlanks(required(bitmap, "button-height"))); h >= 1) bitmapHeight_ = h;
  const _variant_t colour = bitmap->getAttribute("transparency-color");
  const std::string text = colour.vt == VT_BSTR ? trimBlanks(std::string(colour.bstrVal)) : std::string();
  transparency_ = GetSysColor(COLOR_BTNFACE);
  if (!text.empty()) {
    const std::vector<std::string> pieces = splitText(text);
    // Missing parts count as 0, so "255" gives RGB(255, 0, 0).
    auto part = [&](size_t i) { return i < pieces.size() ? BYTE(toInt(pieces[i])) : BYTE(0); };
    transparency_ = RGB(part(0), part(1), part(2));
    hasTransparency_ = true;
  }
  normal_ = loadImageList(trimBlanks(required(bitmap, "normal-bitmap")), transparency_, hasTransparency_,
                          &normalLoaded_);
  hot_ = loadImageList(trimBlanks(required(bitmap, "hot-bitmap")), transparency_, hasTransparency_, &hotLoaded_);
}

// `loaded` reports that a regular file was found, not that the image list was made; the result can
// still be null when it is true.
HIMAGELIST CSkinToolbar::loadImageList(const std::string& file, COLORREF colour, bool useColour,
                                       bool* loaded) const {
  *loaded = false;
  const std::string path = skin_->getSkinFolder() + "/" + file;
  struct stat st;
  if (file.empty() || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  *loaded = true;
  // The file is cut into images bitmapWidth_ wide, and their height comes from the bitmap itself.
  // CLR_NONE loads it without a colour mask.
  return ImageList_LoadImageW(nullptr, path.c_str(), bitmapWidth_, 1, useColour ? colour : CLR_NONE, IMAGE_BITMAP,
                              LR_LOADFROMFILE | LR_LOADTRANSPARENT | LR_CREATEDIBSECTION);
}
