// The XML-file document store.
#include "runtime/xmlstore.h"

#include "runtime/exceptions.h"
#include "runtime/files.h"
#include "runtime/identifiers.h"

#include <cerrno>
#include <cstring>

namespace {

MSXML2::IXMLDOMDocument2Ptr createStoreDom() {
  MSXML2::IXMLDOMDocument2Ptr dom = MSXML2::createDOMDocument(true);
  if (!dom) _com_issue_error(E_POINTER);
  dom->setProperty("SelectionLanguage", "XPath");
  return dom;
}

}  // namespace

CXMLStore::CXMLStore() : logger_("XMS", true, true) {}

CXMLStore::~CXMLStore() = default;

void CXMLStore::insertDocument(CLumoraDocument& document) {
  const std::string key = document.getKey();
  if (key.empty()) throw CLumoraStorageException("CXMLStore::insertDocument: Empty or missing key");
  if (document.getId().empty()) document.setId(createGuidString());
  if (document.getProperty("local-id").empty()) {
    const LONG localId = ++counter_;
    try {
      document.setProperty("local-id", std::to_string(localId));
      localIds_[localId] = key;
    } catch (const CLumoraDocumentException& e) {
      // The record is stored without a local id.
      logger_.write(_com_error(e.getCode(), e.getMessage()), __FILE__, __LINE__);
    }
  }
  records_[key] = document.getXML();
}

void CXMLStore::updateDocument(CLumoraDocument& document) { insertDocument(document); }

void CXMLStore::removeDocument(const std::string& key) {
  if (records_.erase(key) == 0) throw CLumoraDocumentNotFoundException(key);
}

bool CXMLStore::containsKey(const std::string& key) { return records_.count(key) != 0; }

CLumoraDocument CXMLStore::getDocument(const std::string& key) {
  auto found = records_.find(key);
  if (found == records_.end()) throw CLumoraDocumentNotFoundException(key);
  return CLumoraDocument(found->second);
}

CLumoraDocument CXMLStore::getDocument(LONG localId) {
  auto found = localIds_.find(localId);
  if (found == localIds_.end()) throw CLumoraDocumentNotFoundException(std::to_string(localId));
  return getDocument(found->second);
}

void CXMLStore::commit() {}

void CXMLStore::clear() { records_.clear(); }

LONG CXMLStore::getDocumentCount(const std::string& constraint) {
  if (!constraint.empty())
    throw CLumoraStorageException("CXMLStore::getDocumentCount: Unsupported non-empty constraint");
  return LONG(records_.size());
}

void CXMLStore::getKeys(std::vector<std::string>& keys) {
  keys.clear();
  for (const auto& record : records_) keys.push_back(record.first);
}

MSXML2::IXMLDOMDocument2Ptr CXMLStore::toXML() {
  try {
    MSXML2::IXMLDOMDocument2Ptr documents = createStoreDom();
    documents->loadXML("<documents/>");
    MSXML2::IXMLDOMElementPtr root = documents->get_documentElement();
    for (const auto& [key, xml] : records_) {
      MSXML2::IXMLDOMDocument2Ptr record = createStoreDom();
      record->loadXML(xml.str());
      MSXML2::IXMLDOMElementPtr element = record->get_documentElement();
      element->setAttribute("key", key);
      root->appendChild(element);
    }
    return documents;
  } catch (const _com_error& e) {
    logger_.write(e, __FILE__, __LINE__);
    throw CLumoraStorageException("CXMLStore::toXML: _com_error", e.Error());
  }
}

void CXMLStore::open(const std::string& path) {
  path_ = path;
  // This class's own start: a derived store that finds its file in its own
  // start calls open from there.
  CXMLStore::start();
}

void CXMLStore::start() {
  if (path_.empty()) throw CLumoraStorageException("CXMLStore::start: Missing or empty store path");
  clear();
  try {
    MSXML2::IXMLDOMDocument2Ptr documents = createStoreDom();
    unread_ = false;
    if (documents->load(_variant_t(path_)) != VARIANT_TRUE) {
      keepUnreadFile(documents->get_parseError());
      documents->loadXML("<documents/>");
    }
    MSXML2::IXMLDOMNodeListPtr elements = documents->selectNodes("/*/document");
    for (long i = 0; i < elements->get_length(); ++i) {
      MSXML2::IXMLDOMElementPtr element = elements->get_item(i);
      const std::string key = _bstr_t(element->getAttribute("key")).str();
      records_[key] = _bstr_t(element->get_xml());
      try {
        MSXML2::IXMLDOMElementPtr property =
            element->selectSingleNode("properties/property[@name='local-id']");
        const LONG localId = LONG(_variant_t(property->getAttribute("value")));
        localIds_[localId] = key;
        if (localId >= counter_) counter_ = localId + 1;
      } catch (const _com_error& e) {
        logger_.write(e, __FILE__, __LINE__);
      }
    }
  } catch (const _com_error& e) {
    logger_.write(e, __FILE__, __LINE__);
    throw CLumoraStorageException("CXMLStore::start: _com_error", e.Error());
  }
}

// A missing file is an empty store. A file that is there but was not read
// must never be saved over: one that does not parse is kept aside under a
// name of its own, one that cannot be read now stays where it is and the
// store refuses to start (and to save) until a start reads it.
void CXMLStore::keepUnreadFile(const MSXML2::IXMLDOMParseErrorPtr& error) {
  const HRESULT code = error->get_errorCode();
  if (code == MSXML2::XML_E_FILENOTFOUND) return;
  logger_.write("cannot load " + path_ + ": " + error->get_reason() + "\n", __FILE__, __LINE__);
  if (!MSXML2::isLoadReadError(code)) {
    const std::string kept = moveAside(path_, ".bad");
    if (!kept.empty()) {
      logger_.write("the store file that does not parse is kept as " + kept + "\n", __FILE__,
                    __LINE__);
      return;
    }
    logger_.write("cannot keep " + path_ + " aside: " + std::strerror(errno) + "\n", __FILE__,
                  __LINE__);
  }
  unread_ = true;
  throw CLumoraStorageException("CXMLStore::start: The store file cannot be read", code);
}

void CXMLStore::stop() {
  if (path_.empty()) throw CLumoraStorageException("CXMLStore::stop: Missing or empty store path");
  if (unread_)
    throw CLumoraStorageException("CXMLStore::stop: The store file was not read; it is left as it is");
  MSXML2::IXMLDOMDocument2Ptr documents = toXML();
  try {
    documents->save(_variant_t(path_));
  } catch (const _com_error& e) {
    logger_.write(e, __FILE__, __LINE__);
    throw CLumoraStorageException("CXMLStore::stop: Failed to save DOM");
  }
}

bool CXMLStore::flush() {
  try {
    stop();
    return true;
  } catch (const CLumoraStorageException& e) {
    logger_.write(e, __FILE__, __LINE__);
    return false;
  }
}
