// The document record.
#include "runtime/document.h"

#include "platform/xml/markup.h"
#include "runtime/exceptions.h"
#include "runtime/files.h"
#include "runtime/utf16.h"

#include <mutex>
#include <stdexcept>
#include <vector>

namespace {

constexpr char kEmptyRecord[] = "<document><properties/></document>";

MSXML2::IXMLDOMDocument2Ptr createRecordDom() {
  MSXML2::IXMLDOMDocument2Ptr dom = MSXML2::createDOMDocument(true);
  if (!dom) _com_issue_error(E_POINTER);
  dom->setProperty("SelectionLanguage", "XPath");
  return dom;
}

// Characters XML 1.0 can carry: tab, line feed, carriage return and
// everything from U+0020 except the surrogates and U+FFFE/U+FFFF.
bool isXmlChar(char32_t c) {
  if (c == 0x9 || c == 0xA || c == 0xD) return true;
  if (c < 0x20) return false;
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  return c != 0xFFFE && c != 0xFFFF;
}

std::mutex& resolverLock() {
  static std::mutex lock;
  return lock;
}

ApplicationDataPathResolver& currentResolver() {
  static ApplicationDataPathResolver resolver;
  return resolver;
}

// Splits an id into its last three characters (the folder) and the rest
// (the file name), counting characters, not bytes.
std::pair<std::string, std::string> splitId(const std::string& id) {
  std::vector<size_t> starts;
  for (size_t pos = 0; pos < id.size();) {
    starts.push_back(pos);
    char32_t c;
    nextUtf8(id, pos, c);
  }
  if (starts.size() < 3) throw std::out_of_range("The id is shorter than three characters: " + id);
  const size_t cut = starts[starts.size() - 3];
  return {id.substr(cut), id.substr(0, cut)};
}

// A part of a composed path must stay one name in the folder it is put in:
// ids and catalog types come with records from other programs.
const std::string& checkedPart(const std::string& part) {
  if (part.find('/') != std::string::npos || part.find('\0') != std::string::npos ||
      part == "." || part == "..")
    throw std::invalid_argument("Not a file name: " + part);
  return part;
}

}  // namespace

std::optional<std::string> xpathStringLiteral(const std::string& text) {
  for (size_t pos = 0; pos < text.size();) {
    char32_t c;
    if (!nextUtf8(text, pos, c) || !isXmlChar(c)) return std::nullopt;
  }
  if (text.find('\'') == std::string::npos) return "'" + text + "'";
  if (text.find('"') == std::string::npos) return "\"" + text + "\"";
  // Both quotes: the apostrophes go as "'" pieces between '...' pieces.
  std::string out = "concat(";
  size_t from = 0;
  for (;;) {
    const size_t quote = text.find('\'', from);
    out += "'" + text.substr(from, quote - from) + "'";
    if (quote == std::string::npos) break;
    out += ", \"'\", ";
    from = quote + 1;
  }
  return out + ")";
}

// ---------------------------------------------------------------- record

namespace {

// `text` as an attribute value in double quotes that a parse reads back
// unchanged; false for text a record cannot carry.
bool appendAttributeValue(std::string& out, const std::string& text) {
  for (size_t pos = 0; pos < text.size();) {
    char32_t c;
    if (!nextUtf8(text, pos, c) || !isXmlChar(c)) return false;
  }
  MSXML2::appendXmlAttribute(out, text);
  return true;
}

}  // namespace

CLumoraDocument::CLumoraDocument(const std::string& key) : CLumoraDocument(key, {}) {}

CLumoraDocument::CLumoraDocument(const std::string& key,
                                 const std::vector<std::pair<std::string, std::string>>& properties) {
  dom_ = createRecordDom();
  std::string xml = "<document><properties>";
  bool plain = true;
  // Names are kept by address, so each must outlive the loop below: the
  // key's name is no temporary made for one call.
  static const std::string kKeyName = "key";
  std::vector<const std::string*> names;
  auto add = [&](const std::string& name, const std::string& value) {
    for (const std::string* earlier : names)
      if (*earlier == name) plain = false;
    names.push_back(&name);
    xml += "<property name=\"";
    plain = plain && appendAttributeValue(xml, name);
    xml += "\" value=\"";
    plain = plain && appendAttributeValue(xml, value);
    xml += "\"/>";
  };
  add(kKeyName, key);
  for (const auto& [name, value] : properties) add(name, value);
  // Names twice, or text a record cannot carry: one property at a time, with
  // setProperty's answers.
  if (plain && dom_->loadXML(xml + "</properties></document>") == VARIANT_TRUE) return;
  dom_->loadXML(kEmptyRecord);
  setProperty("key", key);
  for (const auto& [name, value] : properties) setProperty(name, value);
}

CLumoraDocument::CLumoraDocument(const _bstr_t& xml) {
  reset();
  setXML(xml);
}

void CLumoraDocument::reset() {
  dom_ = nullptr;
  dom_ = createRecordDom();
  dom_->loadXML(kEmptyRecord);
}

void CLumoraDocument::setXML(const _bstr_t& xml) {
  try {
    dom_->loadXML(xml.str());
  } catch (const _com_error& e) {
    throw CLumoraDocumentException("Cannot set document XML", e.Error());
  }
}

_bstr_t CLumoraDocument::getXML() const {
  try {
    return _bstr_t(dom_->get_xml());
  } catch (const _com_error& e) {
    throw CLumoraDocumentException("Cannot get document XML", e.Error());
  }
}

namespace {

// An element of no namespace with this name, as a step of a path without
// prefixes matches it.
bool isPlainElement(const MSXML2::IXMLDOMNodePtr& node, const char* name) {
  return node && node->get_nodeType() == MSXML2::NODE_ELEMENT && node->get_nodeName() == name &&
         node->get_namespaceURI().empty();
}

// Calls `visit` with each child of `parent` that is a plain element `name`,
// in document order, until it answers true; that child, or null.
template <class Visit>
MSXML2::IXMLDOMNodePtr findChild(const MSXML2::IXMLDOMNodePtr& parent, const char* name,
                                 Visit&& visit) {
  for (MSXML2::IXMLDOMNodePtr child = parent->get_firstChild(); child;
       child = child->get_nextSibling())
    if (isPlainElement(child, name) && visit(child)) return child;
  return nullptr;
}

}  // namespace

// A walk of the tree in place of the path "/document/properties" (and
// "/property[@name=...]" below it): the same first match, without
// compiling and evaluating an expression for each property read.
MSXML2::IXMLDOMNodePtr CLumoraDocument::findProperties() const {
  MSXML2::IXMLDOMNodePtr root = dom_->get_documentElement();
  if (!isPlainElement(root, "document")) return nullptr;
  return findChild(root, "properties", [](const MSXML2::IXMLDOMNodePtr&) { return true; });
}

MSXML2::IXMLDOMElementPtr CLumoraDocument::findPropertyElement(const std::string& name) const {
  if (!xpathStringLiteral(name))
    _com_issue_errorex(E_INVALIDARG, "The property name cannot be matched: " + name);
  MSXML2::IXMLDOMNodePtr root = dom_->get_documentElement();
  if (!isPlainElement(root, "document")) return nullptr;
  MSXML2::IXMLDOMElementPtr found;
  findChild(root, "properties", [&](const MSXML2::IXMLDOMNodePtr& properties) {
    // The name first: most children are other properties, and one read of
    // it rules them out.
    for (MSXML2::IXMLDOMNodePtr child = properties->get_firstChild(); child;
         child = child->get_nextSibling()) {
      MSXML2::IXMLDOMElementPtr element = child;
      if (!element) continue;
      const _variant_t value = element->getAttribute("name");
      if (value.vt != VT_BSTR || std::string(value.bstrVal) != name) continue;
      if (isPlainElement(child, "property")) {
        found = element;
        return true;
      }
    }
    return false;
  });
  return found;
}

void CLumoraDocument::setProperty(const std::string& name, const std::string& value) {
  try {
    MSXML2::IXMLDOMElementPtr property = findPropertyElement(name);
    if (!property) {
      property = dom_->createElement("property");
      MSXML2::IXMLDOMNodePtr properties = findProperties();
      properties->appendChild(property);
    }
    property->setAttribute("name", name);
    property->setAttribute("value", value);
  } catch (const _com_error& e) {
    throw CLumoraDocumentException("Cannot set document property", e.Error());
  }
}

std::string CLumoraDocument::readPropertyValue(const std::string& name) const {
  try {
    MSXML2::IXMLDOMElementPtr property = findPropertyElement(name);
    if (!property) return {};
    return _bstr_t(property->getAttribute("value")).str();
  } catch (const _com_error& e) {
    throw CLumoraDocumentException("Cannot get document property", e.Error());
  }
}

std::string CLumoraDocument::getProperty(const std::string& name) const {
  try {
    return readPropertyValue(name);
  } catch (...) {
    return {};
  }
}

void CLumoraDocument::createFromOrderXML(const _bstr_t& xml) {
  try {
    MSXML2::IXMLDOMDocument2Ptr order = createRecordDom();
    order->loadXML(xml.str());
    MSXML2::IXMLDOMNodeListPtr attributes = order->selectNodes("//attribute");
    for (long i = 0; i < attributes->get_length(); ++i) {
      MSXML2::IXMLDOMElementPtr attribute = attributes->get_item(i);
      if (!attribute) break;
      const std::string name = attribute->selectSingleNode("name")->get_text();
      const std::string value = attribute->selectSingleNode("value")->get_text();
      setProperty(name, value);
    }
  } catch (const _com_error& e) {
    throw CLumoraDocumentException("Cannot create Document from Order XML", e.Error());
  }
}

const char* CLumoraDocument::getCachedProperty(const std::string& name) {
  auto found = cache_.find(name);
  if (found != cache_.end()) return found->second.c_str();
  std::string value;
  try {
    value = readPropertyValue(name);
    if (name == "title" && value.empty()) value = readPropertyValue("subject");
    if (name == "title" && value.empty()) value = "No Title";
  } catch (...) {
  }
  return cache_.emplace(name, std::move(value)).first->second.c_str();
}

MSXML2::IXMLDOMElementPtr CLumoraDocument::getElement(const std::string& path) const {
  try {
    return dom_->selectSingleNode(path);
  } catch (...) {
    return nullptr;
  }
}

void CLumoraDocument::appendElement(const std::string& path,
                                    const MSXML2::IXMLDOMElementPtr& element) {
  try {
    if (!element) return;
    MSXML2::IXMLDOMNodePtr parent = dom_->selectSingleNode(path);
    if (!parent) return;
    parent->appendChild(element->cloneNode(VARIANT_TRUE));
  } catch (...) {
  }
}

void CLumoraDocument::removeElement(const std::string& path) {
  try {
    MSXML2::IXMLDOMNodePtr node = dom_->selectSingleNode(path);
    if (!node) return;
    node->get_parentNode()->removeChild(node);
  } catch (...) {
  }
}

std::string CLumoraDocument::getThumbnailPath() const {
  return ::getThumbnailPath(getId(), getProperty("catalog-type"));
}

std::string CLumoraDocument::getPagePath() const { return ::getPagePath(getId()); }

// ---------------------------------------------------------------- paths

void setApplicationDataPathResolver(ApplicationDataPathResolver resolver) {
  std::lock_guard<std::mutex> hold(resolverLock());
  currentResolver() = std::move(resolver);
}

std::string getApplicationDataPath() {
  ApplicationDataPathResolver resolver;
  {
    std::lock_guard<std::mutex> hold(resolverLock());
    resolver = currentResolver();
  }
  if (resolver) {
    if (std::optional<std::string> path = resolver(); path && !path->empty()) return *path;
  }
  return getCommonApplicationDataFolder(true);
}

std::string getThumbnailPath(const std::string& id, const std::string& catalogType) {
  const auto [folder, name] = splitId(id);
  std::string path = makePath(getApplicationDataPath(), "thumbnails", "");
  path = makePath(path, checkedPart(catalogType), "");
  path = makePath(path, checkedPart(folder), "");
  return makePath(path, checkedPart(name + ".jpg"), "");
}

std::string getPagePath(const std::string& id) {
  const auto [folder, name] = splitId(id);
  std::string path = makePath(getApplicationDataPath(), "favorites", "");
  path = makePath(path, checkedPart(folder), "");
  return makePath(path, checkedPart(name + ".html"), "");
}
