/*
 * Offers the document store to other programs as COM methods. The store is fetched once, when the
 * object is constructed; the storage methods then hand a lambda to `forward`, which runs it on the
 * store and turns the exceptions it catches into HRESULTs with an error text. Only the
 * synchronisation of deletions goes to the document monitor instead.
 */
#include "indexsvc/qorLumoraSvc/storageaccessor.h"

#include "indexsvc/qorLumoraSvc/documentmonitor.h"

// A failure returned here makes the creation of the object fail, so the other methods can use
// `store_` without a test.
HRESULT CLumoraStorageAccessor::FinalConstruct() {
  try {
    store_ = getDocumentStore();
    return S_OK;
  } catch (const _com_error&) {
    return ComResultOfCurrentException();
  } catch (const CLumoraStorageException& e) {
    // The exception's code is used only if it is a failing HRESULT. A code of 5 would read as
    // success and leave an object without a store, so it becomes E_FAIL.
    return ComReportError(FAILED(HRESULT(e.getCode())) ? HRESULT(e.getCode()) : E_FAIL,
                          e.getMessage());
  }
}

template <class Body>
HRESULT CLumoraStorageAccessor::forward(Body&& body) {
  try {
    body(*store_);
    // The not-found handler stands before the general storage one, so an unknown key gives
    // E_INVALIDARG and other storage failures E_FAIL.
    return S_OK;
  } catch (const CLumoraDocumentNotFoundException& e) {
    return ComReportError(E_INVALIDARG, "No document has the key " + e.getKey() + ".");
  } catch (const CLumoraStorageException& e) {
    return ComReportError(E_FAIL, e.getMessage());
  } catch (const CLumoraDocumentException& e) {
    return ComReportError(E_FAIL, e.getMessage());
  } catch (const _com_error&) {
    return ComResultOfCurrentException();
  }
}

HRESULT CLumoraStorageAccessor::clearStorage() {
  return forward([](CStore& store) { store.clear(); });
}

HRESULT CLumoraStorageAccessor::insertDocument(BSTR docXML) {
  return forward([&](CStore& store) {
    // Parsed inside the lambda so that `forward` also reports text that is no valid document.
    CLumoraDocument document{_bstr_t(docXML)};
    store.insertDocument(document);
  });
}

HRESULT CLumoraStorageAccessor::updateDocument(BSTR docXML) {
  return forward([&](CStore& store) {
    CLumoraDocument document{_bstr_t(docXML)};
    store.updateDocument(document);
  });
}

HRESULT CLumoraStorageAccessor::removeDocument(BSTR key) {
  return forward([&](CStore& store) { store.removeDocument(key); });
}

HRESULT CLumoraStorageAccessor::getDocument(BSTR key, BSTR* docXML) {
  if (!docXML) return E_POINTER;
  return forward([&](CStore& store) { *docXML = store.getDocument(key).getXML().str(); });
}

HRESULT CLumoraStorageAccessor::getCatalogCounts(BSTR* catalogCountsXML) {
  if (!catalogCountsXML) return E_POINTER;
  return forward([&](CStore& store) {
    *catalogCountsXML = store.getAggregateCounts("CatalogType", "").str();
  });
}

HRESULT CLumoraStorageAccessor::getDocumentCount(BSTR constraint, LONG* count) {
  if (!count) return E_POINTER;
  return forward([&](CStore& store) { *count = store.getDocumentCount(constraint); });
}

HRESULT CLumoraStorageAccessor::getAggregateCounts(BSTR column, BSTR constraint, BSTR* xml) {
  if (!xml) return E_POINTER;
  return forward([&](CStore& store) { *xml = store.getAggregateCounts(column, constraint).str(); });
}

HRESULT CLumoraStorageAccessor::toXML(BSTR constraint, LONG count, BSTR* xml) {
  if (!xml) return E_POINTER;
  return forward([&](CStore& store) {
    MSXML2::IXMLDOMDocument2Ptr list = store.toXML(constraint, count);
    // Thrown here so that a missing list reaches the caller as E_FAIL with this text.
    if (!list) throw CLumoraStorageException("CLumoraStorageAccessor::toXML: no document list");
    *xml = list->get_xml();
  });
}

// Always S_OK: the synchronisation logs its own failures, and a second
// caller while one runs returns at once.
HRESULT CLumoraStorageAccessor::syncDeletions() {
  CDocumentMonitor::Use monitor = CDocumentMonitor::getInstance();
  if (monitor) monitor->syncDeletions();
  return S_OK;
}
