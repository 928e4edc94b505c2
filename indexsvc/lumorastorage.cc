// The hashtable document store.
#include "indexsvc/lumorastorage.h"

#include "runtime/identifiers.h"

namespace {

// Runs `body`; a COM error or a storage failure becomes `message` with its
// code.
template <class Body>
auto reported(const char* message, Body body) -> decltype(body()) {
  try {
    return body();
  } catch (const _com_error& e) {
    throw CLumoraStorageException(message, e.Error());
  } catch (const CLumoraDocumentNotFoundException&) {
    // Listed ahead of the storage handler so that getDocument's answer for an absent key keeps its
    // own type and text.
    throw;
  } catch (const CLumoraStorageException& e) {
    // Only the text is replaced: a closed store's E_UNEXPECTED from table() reaches the caller of
    // removeDocument as "Cannot remove document" with E_UNEXPECTED.
    throw CLumoraStorageException(message, e.getCode());
  }
}

MSXML2::IXMLDOMDocument2Ptr newDocument() {
  MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(true);
  // A null document raises a COM error here, which toXML hands on to its caller instead of
  // answering null.
  if (!document) _com_issue_error(E_POINTER);
  document->setProperty("SelectionLanguage", "XPath");
  return document;
}

}  // namespace

CLumoraStorage::CLumoraStorage() = default;

CLumoraStorage::~CLumoraStorage() = default;

CHashtable& CLumoraStorage::table() {
  // Both tests are needed: stop leaves no table at all, while clear leaves one that is closed.
  if (!table_ || !table_->isOpen())
    throw CLumoraStorageException("Hashtable store is not open", E_UNEXPECTED);
  return *table_;
}

void CLumoraStorage::insertDocument(CLumoraDocument& document) {
  const std::string key = document.getKey();
  // Tested outside reported, so this message reaches the caller unchanged.
  if (key.empty()) throw CLumoraStorageException("Invalid key.", E_FAIL);
  // Shared is enough for a write, because the monitor protects the table's lifetime and the
  // storage's own guard orders access to its content.
  QOR::CSharedLock hold(monitor_);
  reported("Cannot insert document", [&] {
    // Fetched first, so a closed store throws before the caller's document is given an id.
    CHashtable& hashtable = table();
    // Must precede getXML below, which produces the text to be stored. The caller's document keeps
    // the new id even if put then fails.
    if (document.getId().empty()) document.setId(createGuidString());
    hashtable.put(key, document.getXML().str());
  });
}

void CLumoraStorage::updateDocument(CLumoraDocument& document) {
  try {
    insertDocument(document);
  } catch (const _com_error& e) {
    throw CLumoraStorageException("Cannot update document", e.Error());
  }
}

void CLumoraStorage::removeDocument(const std::string& key) {
  QOR::CSharedLock hold(monitor_);
  reported("Cannot remove document", [&] { table().remove(key); });
}

CLumoraDocument CLumoraStorage::getDocument(const std::string& key) {
  QOR::CSharedLock hold(monitor_);
  return reported("Cannot get document", [&] {
    try {
      return CLumoraDocument(_bstr_t(table().get(key)));
    } catch (const CLumoraKeyNotFoundException&) {
      throw CLumoraDocumentNotFoundException(key);
    }
  });
}

CLumoraDocument CLumoraStorage::getDocument(LONG) {
  throw CLumoraStorageException("getDocument(long id) not implemented", E_FAIL);
}

void CLumoraStorage::commit() {
  QOR::CSharedLock hold(monitor_);
  reported("Error on commit of storage.", [&] { table().commit(); });
}

void CLumoraStorage::clear() {
  QOR::CExclusiveLock hold(monitor_);
  reported("Error on clear of storage.", [&] { table().clear(); });
}

void CLumoraStorage::getKeys(std::vector<std::string>& keys) {
  // Done before the table is checked, so a closed store also leaves the vector empty.
  keys.clear();
  QOR::CSharedLock hold(monitor_);
  reported("Cannot get keys", [&] {
    std::unique_ptr<CHashtableKeyIterator> walk(table().keys());
    while (walk->hasNext()) keys.push_back(CHashtable::textFromBlob(walk->next()));
  });
}

MSXML2::IXMLDOMDocument2Ptr CLumoraStorage::toXML() {
  QOR::CSharedLock hold(monitor_);
  try {
    MSXML2::IXMLDOMDocument2Ptr result = newDocument();
    MSXML2::IXMLDOMDocument2Ptr scratch = newDocument();
    result->loadXML("<documents/>");
    MSXML2::IXMLDOMElementPtr documents = result->get_documentElement();
    // On a closed store table() throws a storage exception, which ends in the catch-all below as a
    // null result.
    std::unique_ptr<CHashtableValueIterator> walk(table().values());
    while (walk->hasNext()) {
      scratch->loadXML(CHashtable::textFromBlob(walk->next()));
      MSXML2::IXMLDOMElementPtr record = scratch->get_documentElement();
      // Moves the root element out of scratch, which the next record reuses. Records <a/> and <b/>
      // give <documents><a/><b/></documents>.
      scratch->removeChild(record);
      documents->appendChild(record);
    }
    return result;
  } catch (const _com_error&) {
    throw;
  } catch (...) {
    return nullptr;
  }
}

void CLumoraStorage::start() { throw CLumoraStorageException(); }

void CLumoraStorage::stop() {
  QOR::CExclusiveLock hold(monitor_);
  // Emptying the member first means a failed close still leaves the store without a table, and a
  // second stop returns at once.
  std::unique_ptr<CHashtable> closing = std::move(table_);
  if (!closing) return;
  reported("Error on stop of storage.", [&] { closing->close(); });
}

bool CLumoraStorage::flush() { return false; }

void CLumoraStorage::openHashtable(const std::string& path, int bucketCount) {
  QOR::CExclusiveLock hold(monitor_);
  // Set before the attempt, so getPath names this path even when opening fails.
  path_ = path;
  // The table there was holds the file for writing: it goes first.
  std::unique_ptr<CHashtable> previous = std::move(table_);
  if (previous) {
    try {
      previous->close();
    } catch (const CLumoraStorageException&) {
      // Its storage logged the failure; the new table is what matters now.
    }
    // Destroyed even after a failed close, before the new table is constructed, since both may
    // name the same file.
    previous.reset();
  }
  auto hashtable = std::make_unique<CHashtable>(path, 1, bucketCount);
  if (!hashtable->isOpen())
    throw CLumoraStorageException("Cannot open hashtable storage", E_FAIL);
  table_ = std::move(hashtable);
}
