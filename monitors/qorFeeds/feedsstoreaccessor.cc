/*
 * Answers the COM calls on the feeds store by handing each to an inherited helper: get passes the
 * key function along, and the counters each pass a lambda that asks the store for its number.
 */
#include "monitors/qorFeeds/feedsstoreaccessor.h"

#include "monitors/qorFeeds/feedsmanager.h"

HRESULT CFeedsStoreAccessor::get(BSTR path, BSTR* pDocumentXML) {
  if (!pDocumentXML) return E_POINTER;
  log("CFeedsStoreAccessor::get", __FILE__, __LINE__);
  return getRecord(path, pDocumentXML, &CFeedsManager::keyOf);
}

HRESULT CFeedsStoreAccessor::getNewItemCount(LONG* pCount) {
  return getCount(pCount, [](CFeedsStore& store) { return store.getNewItemCount(); });
}

HRESULT CFeedsStoreAccessor::getTotalItemCount(LONG* pCount) {
  // A null pointer is not logged but still goes on to getCount.
  if (pCount) log("CFeedsStoreAccessor::getTotalItemCount", __FILE__, __LINE__);
  return getCount(pCount, [](CFeedsStore& store) { return store.getTotalItemCount(); });
}
