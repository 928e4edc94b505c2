/*
 * Reads and writes the settings that describe catalogs, and passes index work to a CCIUtility
 * under the catalog name those settings give. An accessor made from a type text goes to the
 * settings for its attributes, while one made by an enumerator answers from the attributes copied
 * out of its element. Writes go to the settings first, then to that copy when there is one. A type
 * text must match the type table before it is built into an XPath. Enumerators walk the table
 * rather than the document, which fixes their order and gives one accessor per kind.
 */
#include "catalog/catalogaccessor.h"

#include "catalog/settings.h"
#include "indexsvc/qorlumorasvc.h"

#include <memory>

using catalog_detail::getSetting;
using catalog_detail::requireTableType;
using catalog_detail::setSetting;

namespace catalog_detail {

std::string getSetting(const std::string& xpath, const _variant_t& defaultValue) {
  IqorPropertiesPtr properties;
  ComCheck(properties.CreateInstance(CLSID_SystemProperties, nullptr, CLSCTX_ALL));
  VARIANT value;
  ComCheck(properties->getXPath(xpath, defaultValue, &value));
  _variant_t held(value);
  if (held.vt == VT_EMPTY || held.vt == VT_NULL) return {};
  return _bstr_t(held).str();
}

void setSetting(const std::string& xpath, const std::string& value) {
  IqorPropertiesPtr properties;
  ComCheck(properties.CreateInstance(CLSID_SystemProperties, nullptr, CLSCTX_ALL));
  ComCheck(properties->setXPath(xpath, _variant_t(value)));
}

void requireTableType(const std::string& type) {
  if (!CCatalogAccessor::findCatalogType(type))
    _com_issue_errorex(E_INVALIDARG, "Not a catalog type: " + type);
}

}  // namespace catalog_detail

namespace {

std::string elementPath(const std::string& type) {
  return "/*/CIS/catalogs/catalog[@catalog-type='" + type + "']";
}

const char* tableText(const std::string& type, const char* CatalogTypeEntry::*field) {
  const CatalogTypeEntry* row = CCatalogAccessor::findCatalogType(type);
  return row ? row->*field : "unknown";
}

}  // namespace

// ---------------------------------------------------------------- life

CCatalogAccessor::CCatalogAccessor() : utility_(new CCIUtility), ownsUtility_(true) {}

CCatalogAccessor::CCatalogAccessor(const std::string& type) : utility_(nullptr), ownsUtility_(true) {
  requireTableType(type);
  // Held by a local unique_ptr until the last statement: the settings read below can throw, and
  // the destructor does not run for an object whose constructor failed.
  auto utility = std::make_unique<CCIUtility>();
  xpath_ = elementPath(type);
  type_ = getSetting(xpath_ + "/@catalog-type", _variant_t("unknown"));
  utility_ = utility.release();
}

CCatalogAccessor::CCatalogAccessor(const std::string& type,
                                   const MSXML2::IXMLDOMElementPtr& element)
    : utility_(nullptr), ownsUtility_(true), element_(Attributes{}) {
  requireTableType(type);
  auto utility = std::make_unique<CCIUtility>();
  xpath_ = elementPath(type);
  MSXML2::IXMLDOMNamedNodeMapPtr attributes = element->get_attributes();
  // A missing attribute map counts as zero attributes. The initialiser already gave element_ an
  // empty map, so read answers from it even when nothing is copied here.
  for (long i = 0, n = attributes ? attributes->get_length() : 0; i < n; ++i) {
    MSXML2::IXMLDOMNodePtr attribute = attributes->get_item(i);
    const _variant_t value = attribute->get_nodeValue();
    (*element_)[attribute->get_nodeName()] =
        value.vt == VT_EMPTY || value.vt == VT_NULL ? std::string() : _bstr_t(value).str();
  }
  type_ = read("catalog-type", "unknown");
  utility_ = utility.release();
}

CCatalogAccessor::CCatalogAccessor(const CCatalogAccessor& other)
    : utility_(other.ownsUtility_ ? new CCIUtility : other.utility_),
      ownsUtility_(other.ownsUtility_),
      type_(other.type_),
      xpath_(other.xpath_),
      element_(other.element_) {}

// When both sides own a utility, the target keeps its own and only the texts and the copied
// attributes change. A new one is made only when the target was sharing.
CCatalogAccessor& CCatalogAccessor::operator=(const CCatalogAccessor& other) {
  if (this == &other) return *this;
  if (other.ownsUtility_) {
    // The copy owns a utility of its own; one it only shared is not its to
    // delete later.
    if (!ownsUtility_) utility_ = new CCIUtility;
  } else {
    if (ownsUtility_) delete utility_;
    utility_ = other.utility_;
  }
  // Set right after the pointer is settled and before the strings, whose copying may throw, so the
  // destructor still deletes exactly what this object owns.
  ownsUtility_ = other.ownsUtility_;
  type_ = other.type_;
  xpath_ = other.xpath_;
  element_ = other.element_;
  return *this;
}

CCatalogAccessor::~CCatalogAccessor() {
  if (ownsUtility_) delete utility_;
}

// ---------------------------------------------------------------- the table

const CatalogTypeEntry* CCatalogAccessor::findCatalogTypeById(int32_t id) {
  for (int32_t i = 0; i < CatalogTypeTableSize; ++i)
    if (CatalogTypeTable[i].id == id) return &CatalogTypeTable[i];
  return nullptr;
}

const CatalogTypeEntry* CCatalogAccessor::findCatalogType(const std::string& type) {
  for (int32_t i = 0; i < CatalogTypeTableSize; ++i)
    if (type == CatalogTypeTable[i].type) return &CatalogTypeTable[i];
  return nullptr;
}

int32_t CCatalogAccessor::getTypeId(const std::string& type) {
  const CatalogTypeEntry* row = findCatalogType(type);
  return row ? row->id : 0;
}

std::string CCatalogAccessor::getTypeName(int32_t id) {
  const CatalogTypeEntry* row = findCatalogTypeById(id);
  return row ? row->type : "unknown";
}

bool CCatalogAccessor::isStandardCatalog() const {
  const CatalogTypeEntry* row = findCatalogType(type_);
  return row ? row->standard : true;
}

bool CCatalogAccessor::isReindexable() const {
  const CatalogTypeEntry* row = findCatalogType(type_);
  return row ? row->reindexable : true;
}

// ---------------------------------------------------------------- settings

std::string CCatalogAccessor::read(const char* attribute, const char* fallback) const {
  // Without a copy, each call reads the settings. With one, the fallback is used only for an
  // attribute that is missing; one present but empty is returned as empty.
  if (!element_) return getSetting(xpath_ + "/@" + attribute, _variant_t(fallback));
  const auto found = element_->find(attribute);
  return found == element_->end() ? fallback : found->second;
}

void CCatalogAccessor::write(const char* attribute, const std::string& value) {
  // The settings come first: if that write throws, the copy keeps its old value and does not run
  // ahead of what is stored. Other accessors' copies and an enumerator's document are not updated.
  setSetting(xpath_ + "/@" + attribute, value);
  if (element_) (*element_)[attribute] = value;
}

std::string CCatalogAccessor::getCatalogType() const { return type_; }

std::string CCatalogAccessor::getCatalogName() const { return read("catalog-name", "unknown"); }

std::string CCatalogAccessor::getCatalogLocation() const {
  return read("catalog-location", "unknown");
}

void CCatalogAccessor::setCatalogLocation(const std::string& location) {
  write("catalog-location", location);
}

std::string CCatalogAccessor::getShortDescription() const {
  return read("short-description", tableText(type_, &CatalogTypeEntry::shortDescription));
}

std::string CCatalogAccessor::getLongDescription() const {
  return read("long-description", tableText(type_, &CatalogTypeEntry::longDescription));
}

bool CCatalogAccessor::isDefault() const {
  const char* fallback = type_ == "feeds" || type_ == "archive" ? "false" : "true";
  return read("is-default", fallback) == "true";
}

void CCatalogAccessor::setDefault(bool isDefault) {
  write("is-default", isDefault ? "true" : "false");
}

bool CCatalogAccessor::isConfigCreate() const { return read("config-create", "false") == "true"; }

// ---------------------------------------------------------------- the index

bool CCatalogAccessor::exists() {
  try {
    // The name is read inside the try as well, so false can mean that the catalog is absent or
    // that the settings or the index could not be asked.
    return utility_->catalogExists(getCatalogName());
  } catch (const _com_error&) {
    return false;
  }
}

void CCatalogAccessor::remove() { utility_->removeCatalog(getCatalogName()); }

void CCatalogAccessor::reindex() {
  if (!isReindexable()) return;
  utility_->reindexCatalog(getCatalogName());
}

bool CCatalogAccessor::isPaused() { return utility_->isCatalogPaused(getCatalogName()); }

void CCatalogAccessor::getScopes(std::vector<CCatalogScope>& scopes) {
  scopes = utility_->getScopes(getCatalogName());
}

void CCatalogAccessor::setScopes(const std::vector<CCatalogScope>& scopes) {
  utility_->setScopes(getCatalogName(), scopes);
}

void CCatalogAccessor::addScope(const CCatalogScope& scope) {
  utility_->addScope(getCatalogName(), scope);
}

// ---------------------------------------------------------------- the paused mark

bool CCatalogAccessor::isMarkedPaused() const { return read("paused", "false") == "true"; }

bool CCatalogAccessor::isMarkedPaused(const std::string& type) {
  if (!findCatalogType(type)) return false;  // only the table's texts go into a path
  return getSetting(elementPath(type) + "/@paused", _variant_t("false")) == "true";
}

void CCatalogAccessor::setMarkedPaused(bool paused) { write("paused", paused ? "true" : "false"); }

void CCatalogAccessor::start() {
  // A settings failure while reading the name ends the call before the index is asked or the mark
  // changed; pause and resume run in the same order.
  utility_->startCatalog(getCatalogName(), kControlSeconds);
  setMarkedPaused(false);
}

void CCatalogAccessor::pause() {
  if (!isStandardCatalog()) return;
  utility_->pauseCatalog(getCatalogName(), kControlSeconds);
  setMarkedPaused(true);
}

void CCatalogAccessor::resume() {
  utility_->continueCatalog(getCatalogName(), kControlSeconds);
  setMarkedPaused(false);
}

void CCatalogAccessor::stop() { utility_->stopCatalog(getCatalogName(), kControlSeconds); }

// ---------------------------------------------------------------- the section

std::string CCatalogAccessor::getCatalogEntry(const std::string& type) {
  requireTableType(type);
  return getSetting(elementPath(type), _variant_t(""));
}

void CCatalogAccessor::setCatalogEntry(const std::string& type, const std::string& name,
                                       const std::string& location, bool paused, bool isDefault,
                                       bool configCreate) {
  requireTableType(type);
  MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(false);
  document->setProperty("SelectionLanguage", "XPath");
  document->loadXML(getSetting("/*/CIS/catalogs", _variant_t("<catalogs/>")));
  MSXML2::IXMLDOMElementPtr root = document->get_documentElement();
  // The result of loadXML is not tested, but text that does not parse leaves no document element.
  // Stopping here keeps an unreadable section from being overwritten.
  if (!root) _com_issue_errorex(E_FAIL, "The catalogs section of the settings does not parse");
  MSXML2::IXMLDOMElementPtr catalog =
      root->selectSingleNode("catalog[@catalog-type='" + type + "']");
  // Only a new element gets its type and an empty scopes child. An existing one keeps its scopes
  // and its description attributes, since only the attributes set below change.
  if (!catalog) {
    catalog = document->createElement("catalog");
    root->appendChild(catalog);
    catalog->setAttribute("catalog-type", _variant_t(type));
    catalog->appendChild(document->createElement("scopes"));
  }
  catalog->setAttribute("catalog-name", _variant_t(name));
  catalog->setAttribute("catalog-location", _variant_t(location));
  catalog->setAttribute("pause", _variant_t(paused ? "true" : "false"));
  catalog->setAttribute("is-default", _variant_t(isDefault ? "true" : "false"));
  catalog->setAttribute("config-create", _variant_t(configCreate ? "true" : "false"));
  setSetting("/*/CIS/catalogs", document->get_xml());
}

// ---------------------------------------------------------------- enumerators

CCatalogEnumerator::CCatalogEnumerator() : CCatalogEnumerator(readSection()) {}

CCatalogEnumerator::CCatalogEnumerator(const std::string& section)
    : catalogs_(MSXML2::createDOMDocument(false)) {
  catalogs_->setProperty("SelectionLanguage", "XPath");
  // A section that does not parse leaves the document empty: nothing is
  // enumerated.
  catalogs_->loadXML(section);
}

std::string CCatalogEnumerator::readSection() {
  return getSetting("/*/CIS/catalogs", _variant_t("<catalogs/>"));
}

CCatalogEnumerator::~CCatalogEnumerator() = default;

// With only feeds and local configured, in either order, from 0 gives 0, from 1 gives 4, and from
// 5 gives 6, the end mark. Elements whose type is outside the table are never found.
int32_t CCatalogEnumerator::findConfigured(int32_t from) const {
  for (int32_t i = from; i < CatalogTypeTableSize; ++i) {
    const std::string path =
        std::string("/*/catalog[@catalog-type='") + CatalogTypeTable[i].type + "']";
    if (catalogs_->selectSingleNode(path)) return i;
  }
  return CatalogTypeTableSize;
}

// The index must come from findConfigured and lie below the table size, since the private
// constructor uses the element without a null check.
CCatalogAccessor CCatalogEnumerator::accessorAt(int32_t index) const {
  const char* type = CatalogTypeTable[index].type;
  // The first element of the kind, as a settings read of its xpath finds.
  MSXML2::IXMLDOMElementPtr element =
      catalogs_->selectSingleNode(std::string("/*/catalog[@catalog-type='") + type + "']");
  return CCatalogAccessor(type, element);
}

void CCatalogEnumerator::next(CCatalogAccessor& accessor) {
  index_ = findConfigured(index_);
  // At the end index_ stays at the table size, so further calls throw again until reset, and
  // accessor is left as it was.
  if (index_ >= CatalogTypeTableSize) throw CEOFException();
  // The index moves on before the accessor is built, so a failure there does not make the next
  // call meet the same kind again.
  accessor = accessorAt(index_++);
}

// Goes back to the start of the section already loaded; seeing settings changed since then takes a
// new enumerator.
void CCatalogEnumerator::reset() { index_ = 0; }

void CActiveCatalogEnumerator::next(CCatalogAccessor& accessor) {
  for (;;) {
    index_ = findConfigured(index_);
    if (index_ >= CatalogTypeTableSize) throw CEOFException();
    // Tried in a local accessor, so the caller's one changes only for a catalog that is handed
    // out. Because exists turns errors into false, a catalog the index cannot answer for is
    // skipped as well.
    CCatalogAccessor candidate = accessorAt(index_++);
    if (candidate.exists()) {
      accessor = candidate;
      return;
    }
  }
}
