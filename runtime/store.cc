// The document store interface and its default operations.
#include "runtime/store.h"

#include "runtime/exceptions.h"

CStore::CStore() {
  configuration = MSXML2::createDOMDocument(true);
  configuration->setProperty("SelectionLanguage", "XPath");
}

CStore::~CStore() = default;

// Fetches the document just to see whether that succeeds; any exception, not only "not found",
// reads as absent.
bool CStore::containsKey(const std::string& key) {
  try {
    getDocument(key);
    return true;
  } catch (...) {
    return false;
  }
}

// Unlike containsKey, only "not found" becomes an empty result; other failures reach the caller.
std::optional<CLumoraDocument> CStore::findDocument(const std::string& key) {
  try {
    return getDocument(key);
  } catch (const CLumoraDocumentNotFoundException&) {
    return std::nullopt;
  }
}

// False means the key was already present and insertDocument was not called.
bool CStore::insertNewDocument(CLumoraDocument& document) {
  if (containsKey(document.getKey())) return false;
  insertDocument(document);
  return true;
}

LONG CStore::getDocumentCount(const std::string&) { return 0; }

_bstr_t CStore::getAggregateCounts(const std::string&, const std::string&) {
  return _bstr_t("<counts/>");
}

std::vector<std::string> CStore::getKeys() {
  std::vector<std::string> keys;
  getKeys(keys);
  return keys;
}

// The default gives a null pointer, so callers must test the result before using it.
MSXML2::IXMLDOMDocument2Ptr CStore::toXML(const std::string&, LONG) { return nullptr; }
