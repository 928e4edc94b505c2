// The loaded skin and its bitmap resources.
#include "skin/kivel.h"

#include "skin/components.h"
#include "skin/elements.h"
#include "platform/win/folders.h"
#include "runtime/files.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>

namespace Kivels {

namespace detail {

// Returns false and leaves value alone when the node is no element or lacks the attribute. An
// attribute that is present but empty returns true with an empty string.
bool attribute(const MSXML2::IXMLDOMNodePtr& node, const std::string& name, std::string* value) {
  MSXML2::IXMLDOMElementPtr element = node;
  if (!element) return false;
  _variant_t v = element->getAttribute(name);
  if (v.vt != VT_BSTR) return false;
  *value = std::string(v.bstrVal);
  return true;
}

std::string requiredAttribute(const MSXML2::IXMLDOMNodePtr& node, const std::string& name) {
  std::string value;
  if (!attribute(node, name, &value)) throw CKivelParseException();
  return value;
}

bool selectedText(const MSXML2::IXMLDOMNodePtr& node, const std::string& xpath, std::string* value) {
  if (!node) return false;
  MSXML2::IXMLDOMNodePtr found = node->selectSingleNode(xpath);
  if (!found) return false;
  *value = found->get_text();
  return true;
}

// Reads a number the way atoi does, stopping at the first other character: " 12px" gives 12 and
// "abc" gives 0.
int leadingInt(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    // The cap keeps the next multiplication within long long, yet lies beyond the int range, so
    // "99999999999" still ends as INT_MAX in the clamp below.
    value = std::min<long long>(value * 10 + (text[i++] - '0'), 1LL << 32);
  }
  if (negative) value = -value;
  return int(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

std::vector<int> colourPieces(const std::string& text) {
  std::vector<int> pieces;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = text.find(',', start);
    const std::string piece = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // Empty pieces are dropped, not read as 0, so later ones move up: "255,,10" gives 255 and 10.
    if (!piece.empty()) pieces.push_back(leadingInt(piece));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return pieces;
}

bool equalsNoCase(const std::string& a, const char* b) {
  const size_t n = std::char_traits<char>::length(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace detail

using namespace detail;

namespace {

// An area value: a leading minus sign is the edge's sign flag.
int areaValue(const MSXML2::IXMLDOMNodePtr& area, const char* name, int* sign) {
  // The sign is kept apart from the amount because "-0" and "0" differ here: both return 0, but
  // with sign -1 and 1.
  std::string text = requiredAttribute(area, name);
  size_t i = text.find_first_not_of(" \t\r\n");
  if (i != std::string::npos && text[i] == '-') {
    *sign = -1;
    text.erase(0, i + 1);
  } else {
    *sign = 1;
  }
  return leadingInt(text);
}

// The name has to be one plain folder name, since load joins it to the skins folder. Two dots in a
// row are refused anywhere, so "a..b" fails too.
bool isSafeSkinName(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
         name.find("..") == std::string::npos && name != ".";
}

}  // namespace

// ---------------------------------------------------------------- segments

void CKivelBitmapSegment::load(const MSXML2::IXMLDOMNodePtr& node) {
  name = requiredAttribute(node, "name");
  MSXML2::IXMLDOMNodePtr area = node->selectSingleNode("area");
  if (!area) throw CKivelParseException();
  // The edges hold amounts without their minus sign, which is found only in the matching sign
  // field.
  left = areaValue(area, "left", &leftSign);
  right = areaValue(area, "right", &rightSign);
  top = areaValue(area, "top", &topSign);
  bottom = areaValue(area, "bottom", &bottomSign);
}

// ---------------------------------------------------------------- resources

CKivelResource::~CKivelResource() {
  if (bitmap_) DeleteObject(bitmap_);
}

// Reads the description only. The picture itself waits for loadBitmap, so a skin can load although
// one of its bitmap files is missing.
void CKivelResource::load(const MSXML2::IXMLDOMNodePtr& node) {
  try {
    name_ = requiredAttribute(node, "name");
    location_ = requiredAttribute(node, "location");
    // loadBitmap splits the location at forward slashes alone and relies on this.
    std::replace(location_.begin(), location_.end(), '\\', '/');
    const std::vector<int> rgb = colourPieces(requiredAttribute(node, "transparency-color"));
    // Missing pieces count as 0, so "255,0" is pure red. Larger numbers keep their low 8 bits: 256
    // becomes 0.
    transparency_ = CKivelColor{BYTE(rgb.size() > 0 ? rgb[0] : 0), BYTE(rgb.size() > 1 ? rgb[1] : 0),
                                BYTE(rgb.size() > 2 ? rgb[2] : 0)};
    MSXML2::IXMLDOMNodeListPtr list = node->selectNodes("segment");
    for (long i = 0; i < list->get_length(); ++i) {
      CKivelBitmapSegment segment;
      segment.load(list->get_item(i));
      // When two segments share a name, the later one wins.
      segments_[segment.name] = segment;
    }
  } catch (const _com_error&) {
    throw CKivelParseException();
  }
}

// An unknown name is no error: a default segment is added under it and returned, and later calls
// find the same one.
CKivelBitmapSegment CKivelResource::getSegment(const std::string& name) {
  return segments_.try_emplace(name).first->second;
}

// Reads the file once. A failure throws and leaves loaded_ false, so the next call tries again.
void CKivelResource::loadBitmap() {
  if (loaded_) return;
  // The location comes from the skin file: it may not leave the skin.
  const std::string folder = skin_->getSkinFolder();
  if (location_.empty() || location_[0] == '/') throw CKivelIOException();
  size_t start = 0;
  while (start <= location_.size()) {
    const size_t slash = location_.find('/', start);
    // Whole pieces are compared: "img/../x.bmp" is refused while "a..b.bmp" passes.
    if (location_.substr(start, slash == std::string::npos ? std::string::npos : slash - start) == "..")
      throw CKivelIOException();
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  const std::string path = makePath(folder + "/" + getDirectoryPath(location_), getFileName(location_), "");
  // Checks the finished path as well, after makePath has put it together.
  if (!isPathUnder(folder, path, false)) throw CKivelIOException();
  auto bitmap = static_cast<HBITMAP>(
      LoadImageW(nullptr, path.c_str(), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION | LR_LOADFROMFILE));
  if (!bitmap) throw CKivelIOException();
  if (bitmap_) DeleteObject(bitmap_);
  bitmap_ = bitmap;
  loaded_ = true;
}

// ---------------------------------------------------------------- the skin

std::string CKivel::defaultSkinsFolder() { return folders::program() + "/share/lumora/skins"; }

CKivel::CKivel(const std::string& skinsFolder)
    : skinsFolder_(skinsFolder.empty() ? defaultSkinsFolder() : skinsFolder),
      logger_("SKN", true, true) {}

CKivel::~CKivel() { clear(); }

void CKivel::clear() {
  // Components hold elements that draw from the resources: they go first.
  components_.clear();
  resources_.clear();
  controls_.clear();
  loaded_ = false;
}

// Returns false for a refused name, a document that does not load or a COM error raised here.
// Faults in the skin's content come out as exceptions instead, after the old skin has been put
// back.
bool CKivel::load(const std::string& name) {
  if (!isSafeSkinName(name)) return false;
  // The skin in use stays whole until the new one has loaded: windows made
  // later, and hosts that hold its components, keep it when the new one
  // fails.
  // Declared so that components go before the resources they draw from.
  struct Kept {
    // Members are destroyed in reverse order of declaration, which is why components stands after
    // resources.
    bool loaded;
    MSXML2::IXMLDOMDocument2Ptr document;
    std::map<std::string, MSXML2::IXMLDOMElementPtr> controls;
    std::map<std::string, std::unique_ptr<CKivelResource>> resources;
    std::map<std::string, std::unique_ptr<CKivelComponentSet>> components;
    std::string name, skinFolder;
  } kept{loaded_, std::move(document_), std::move(controls_), std::move(resources_), std::move(components_),
         name_, skinFolder_};
  // With no skin in use, the failed one stays as it was left: unloaded.
  const auto restore = [&] {
    if (!kept.loaded) return;
    // Drops whatever the failed skin had already filled in. It also resets loaded_, so the old
    // value has to be set afterwards.
    clear();
    loaded_ = kept.loaded;
    document_ = std::move(kept.document);
    // Moving the maps moves only the owning pointers. The component sets and resources keep their
    // addresses, so pointers to them held elsewhere stay valid.
    components_ = std::move(kept.components);
    resources_ = std::move(kept.resources);
    controls_ = std::move(kept.controls);
    name_ = kept.name;
    skinFolder_ = kept.skinFolder;
  };
  // A moved-from map need not be empty, so the maps are cleared before being filled again. loaded_
  // is false from here until all has succeeded.
  clear();
  name_ = name;
  document_ = nullptr;
  skinFolder_ = makePath(skinsFolder_, name, "");
  const std::string file = makePath(skinFolder_, "skin", "xml");
  try {
    document_ = MSXML2::createDOMDocument();
    document_->setProperty("SelectionLanguage", "XPath");
    // With asynchronous loading, load could return before the document is complete and the queries
    // would miss nodes.
    document_->put_async(VARIANT_FALSE);
    if (document_->load(_variant_t(file)) != VARIANT_TRUE) {
      restore();
      return false;
    }
    loadControlsAndResources();
  } catch (const _com_error&) {
    restore();
    return false;
  } catch (...) {
    restore();
    throw;
  }
  loaded_ = true;
  return true;
}

void CKivel::loadControlsAndResources() {
  try {
    MSXML2::IXMLDOMNodeListPtr list = document_->selectNodes("/*/resources/resource");
    for (long i = 0; i < list->get_length(); ++i) {
      MSXML2::IXMLDOMNodePtr node = list->get_item(i);
      if (node->get_nodeType() != MSXML2::NODE_ELEMENT) continue;
      auto resource = std::make_unique<CKivelResource>(this);
      resource->load(node);
      // A later resource with the same name replaces the earlier one.
      resources_[resource->getName()] = std::move(resource);
    }
    list = document_->selectNodes("/*/controls/*");
    for (long i = 0; i < list->get_length(); ++i) {
      MSXML2::IXMLDOMElementPtr element = list->get_item(i);
      if (!element) continue;
      // Only the definition is stored; createControl builds an element from it on demand. A
      // control without a name fails the whole skin.
      controls_[requiredAttribute(element, "name")] = element;
    }
  } catch (const _com_error&) {
    throw CKivelParseException();
  }
}

MSXML2::IXMLDOMElementPtr CKivel::getControlDefinition(const std::string& name) const {
  auto it = controls_.find(name);
  return it == controls_.end() ? nullptr : it->second;
}

// The set is built on first request and kept under its name. The skin owns it, and the pointer is
// valid until clear or a successful load of another skin. An unknown name gives null.
CKivelComponentSet* CKivel::getComponentSet(const std::string& name) {
  if (auto it = components_.find(name); it != components_.end()) return it->second.get();
  if (!document_) return nullptr;
  MSXML2::IXMLDOMNodePtr node;
  try {
    // Compared here rather than written into the XPath: a name is text.
    MSXML2::IXMLDOMNodeListPtr list = document_->selectNodes("/*/components/component");
    // The search stops at the first match, so of two components with one name the first counts,
    // unlike resources.
    for (long i = 0; i < list->get_length() && !node; ++i) {
      std::string value;
      if (attribute(list->get_item(i), "name", &value) && value == name) node = list->get_item(i);
    }
  } catch (const _com_error&) {
    throw CKivelParseException();
  }
  if (!node) return nullptr;
  auto set = std::make_unique<CKivelComponentSet>(this);
  try {
    set->load(node);
  } catch (const _com_error&) {
    throw CKivelParseException();
  }
  try {
    set->prepare();
  } catch (const _com_error&) {
    // COM errors while preparing are reported as the general exception, since the set's XML has
    // already been read by then.
    throw CKivelException();
  }
  // Stored only once load and prepare have both succeeded, so a failed set is built anew on the
  // next request.
  return components_.emplace(name, std::move(set)).first->second.get();
}

CKivelResource* CKivel::getResource(const std::string& name) {
  auto it = resources_.find(name);
  if (it == resources_.end()) return nullptr;
  // The bitmap is read here, on first use. Null means an unknown name; a bitmap that cannot be
  // read throws CKivelIOException instead.
  it->second->loadBitmap();
  return it->second.get();
}

// Makes a new element on each call, and the caller owns it. Unlike getComponentSet, which throws,
// a failure of any kind gives null here.
CKivelElement* CKivel::createControl(const std::string& name) {
  MSXML2::IXMLDOMElementPtr definition = getControlDefinition(name);
  if (!definition) return nullptr;
  try {
    // Held by a unique_ptr so that the element is freed if prepare throws.
    std::unique_ptr<CKivelElement> element(makeElement(this, definition));
    element->prepare();
    return element.release();
  } catch (...) {
    return nullptr;
  }
}

}  // namespace Kivels
