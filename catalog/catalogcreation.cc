// Creating a catalog and the content index's registry settings, written
// through the indexing service (IndexerAccessor::regWrite).
#include "catalog/catalogaccessor.h"
#include "catalog/detail.h"
#include "catalog/settings.h"
#include "platform/win/registry.h"
#include "runtime/datetime.h"

#include <cctype>

using catalog_detail::getSetting;

namespace {

MSXML2::IXMLDOMDocument2Ptr loadSection(const std::string& xpath, const char* fallback) {
  MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(false);
  // Needed because older MSXML versions select by XSLPattern unless told otherwise, while the
  // paths used here are XPath.
  document->setProperty("SelectionLanguage", "XPath");
  document->loadXML(getSetting(xpath, _variant_t(fallback)));
  return document;
}

// An attribute the element lacks does not come back as VT_BSTR and raises E_FAIL. In
// registerFieldPropertyMap that drops one field; in writeTypedKeys it ends the loop with the
// earlier keys already written.
std::string attribute(const MSXML2::IXMLDOMElementPtr& element, const char* name) {
  _variant_t value = element->getAttribute(name);
  if (value.vt != VT_BSTR) _com_issue_errorex(E_FAIL, std::string("No attribute ") + name);
  return _bstr_t(value).str();
}

// Any text but the exact words lazy and instant counts as normal speed, 1.
int speedOf(const std::string& text) {
  if (text == "lazy") return 0;
  if (text == "instant") return 2;
  return 1;
}

// A property set id as a value name part: a GUID, braces optional.
bool isGuidText(std::string text) {
  // 38 is the 36 characters of the bare form plus two braces; a single brace gives 37 and is
  // refused. Only this copy loses the braces, so the caller still writes the text as it was given.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}')
    text = text.substr(1, 36);
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // Groups of 8, 4, 4, 4 and 12 digits put the dashes at 8, 13, 18 and 23, as in 8 + 1 + 4 = 13.
    // The cast matters because isxdigit is undefined for a negative char.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// The indexer and catalog keys: each "key" of `xpath` under `element`,
// written below `base` as its type says.
void writeTypedKeys(const MSXML2::IXMLDOMElementPtr& element, const char* xpath,
                    const std::string& base) {
  MSXML2::IXMLDOMNodeListPtr keys = element->selectNodes(xpath);
  for (long i = 0; i < keys->get_length(); ++i) {
    MSXML2::IXMLDOMElementPtr key = keys->get_item(i);
    if (!key) continue;
    const std::string name = base + attribute(key, "name");
    const std::string type = attribute(key, "type");
    // A key of another type is passed over without a sign, and its value attribute is not read.
    if (type == "REG_DWORD")
      catalog_detail::regWrite(name, catalog_detail::dwordOf(attribute(key, "value")));
    else if (type == "REG_SZ")
      catalog_detail::regWrite(name, _variant_t(attribute(key, "value")));
  }
}

}  // namespace

// ---------------------------------------------------------------- CCatalogAccessor

void CCatalogAccessor::createCatalog(const std::string& location) {
  setCatalogLocation(location);
  // This has to come before registerFieldPropertyMap, which raises E_FAIL when the catalog's
  // registry key cannot be opened.
  utility_->createCatalog(getCatalogName(), location);
  registerFieldPropertyMap();
  setRegistryKeys();
}

void CCatalogAccessor::registerFieldPropertyMap() {
  const std::string name = getCatalogName();
  catalog_detail::checkCatalogKeyName(name);
  HKEY key = nullptr;
  const std::string catalogKey = std::string(catalog_detail::kIndexerBase) + "Catalogs\\" + name;
  // The key is opened only to learn whether it is there; the writing goes through regWrite. Any
  // failure to open it counts as no catalog.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, catalogKey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    _com_issue_errorex(E_FAIL, "The content index has no catalog " + name);
  RegCloseKey(key);
  const std::string base = "SYSTEM\\CurrentControlSet\\Control\\ContentIndex\\Catalogs\\" + name +
                           "\\Properties\\";
  MSXML2::IXMLDOMDocument2Ptr fields =
      loadSection("/*/CIS/field-property-map/fields", "<fields/>");
  MSXML2::IXMLDOMNodeListPtr list = fields->selectNodes("fields/field");
  for (long i = 0; i < list->get_length(); ++i) {
    try {
      MSXML2::IXMLDOMElementPtr field = list->get_item(i);
      if (!field) continue;
      _variant_t marked = field->getAttribute("register-property");
      if (marked.vt != VT_BSTR || _bstr_t(marked).str() != "true") continue;
      const std::string set = attribute(field, "property-set-id");
      const std::string id = attribute(field, "property-id");
      // The value name is "<set> <id>": neither may lead the write into
      // another key.
      if (!isGuidText(set) || id.empty() || id.find('\\') != std::string::npos) continue;
      // All four attributes are read before the write, so a field lacking one leaves no partial
      // entry. The values 31, 512, 1 and 0 would give "31,512,1,0".
      const std::string value = attribute(field, "property-var-type") + "," +
                                attribute(field, "size-in-bytes") + "," +
                                attribute(field, "storage-level") + "," +
                                attribute(field, "modifiability");
      catalog_detail::regWrite(base + set + " " + id, _variant_t(value));
    } catch (...) {
      // One field that cannot be registered does not keep the others out.
    }
  }
}

void CCatalogAccessor::setRegistryKeys() {
  // The settings reads and the name lookup sit inside the try, so a _com_error from them is
  // silenced too; other exceptions pass through.
  try {
    const int speed = speedOf(getSetting("/*/CIS/@indexing-speed", _variant_t()));
    MSXML2::IXMLDOMDocument2Ptr keys = loadSection("/*/CIS/registry-keys", "<registry-keys/>");
    utility_->setCatalogRegistryKeys(keys->get_documentElement(), getCatalogName(), speed);
  } catch (const _com_error&) {
  }
}

// ---------------------------------------------------------------- CCIUtility

void CCIUtility::setRegistryKeys(const MSXML2::IXMLDOMElementPtr& registryKeys, int speed) {
  try {
    const char* performance = CUtilities::isWindows2000()
                                  ? "key[@id='performance' and @w2k='true']"
                                  : "key[@id='performance' and @wxp='true']";
    // The speed number picks which attribute of a performance key is read: 2 instant, 0 lazy,
    // anything else normal, matching speedOf.
    const char* speedAttribute = speed == 2 ? "instant" : speed == 0 ? "lazy" : "normal";
    MSXML2::IXMLDOMNodeListPtr keys = registryKeys->selectNodes(performance);
    for (long i = 0; i < keys->get_length(); ++i) {
      MSXML2::IXMLDOMElementPtr key = keys->get_item(i);
      if (!key) continue;
      catalog_detail::regWrite(catalog_detail::kIndexerBase + attribute(key, "name"),
                               catalog_detail::dwordOf(attribute(key, speedAttribute)));
    }
    writeTypedKeys(registryKeys, "key[@id='indexer']", catalog_detail::kIndexerBase);
  } catch (const _com_error& e) {
    // Logged here and thrown on, so the caller decides what a failure means; keys written before
    // it stay.
    logComError("setRegistryKeys", e);
    throw _com_error(e);
  }
}

void CCIUtility::setCatalogRegistryKeys(const MSXML2::IXMLDOMElementPtr& registryKeys,
                                        const std::string& name, int) {
  try {
    // The name becomes part of a registry path, so it is checked before any key is written.
    catalog_detail::checkCatalogKeyName(name);
    writeTypedKeys(registryKeys, "key[@id='catalog']", catalog_detail::catalogBase(name));
  } catch (const _com_error& e) {
    logComError("setCatalogRegistryKeys", e);
    throw _com_error(e);
  }
}

void CCIUtility::setCatalogInactive(const std::string& name, bool inactive) {
  // Every exception, one from the name check included, is swallowed, so the caller cannot tell
  // whether the value was written.
  try {
    catalog_detail::checkCatalogKeyName(name);
    catalog_detail::regWrite(catalog_detail::catalogBase(name) + "CatalogInactive",
                             _variant_t(int32_t(inactive ? 1 : 0), VT_INT));
  } catch (...) {
  }
}
