/*
 * Serves COM calls from the PIM store: calls that need a store instance go through helpers
 * inherited from the accessor base, which take the actual read as a callable or member pointer.
 */
#include "monitors/qorPim/pimstoreaccessor.h"

#include "monitors/qorPim/pimmanager.h"

HRESULT CPimStoreAccessor::get(BSTR path, BSTR* pDocumentXML) {
  if (!pDocumentXML) return E_POINTER;
  log("CPimStoreAccessor::get", __FILE__, __LINE__);
  return getRecord(path, pDocumentXML, &CPimManager::keyOf);
}

HRESULT CPimStoreAccessor::getContactsModifiedCount(LONG* pCount) {
  // The counter comes from a static function, so this call touches no store_.
  if (!pCount) return E_POINTER;
  *pCount = CPimStore::getContactsModifiedCount();
  return S_OK;
}

HRESULT CPimStoreAccessor::getContactsXML(BSTR* pContactsXML) {
  if (!pContactsXML) return E_POINTER;
  QOR::ThreadPriority priority(THREAD_PRIORITY_HIGHEST);
  log("CPimStoreAccessor::getContactsXML", __FILE__, __LINE__);
  return accessorGuarded([&] { *pContactsXML = store_->getContactsXML()->get_xml(); });
}

HRESULT CPimStoreAccessor::getTotalItemCount(LONG* pCount) {
  return getCount(pCount, [](CPimStore& store) { return store.getTotalItemCount(); });
}
