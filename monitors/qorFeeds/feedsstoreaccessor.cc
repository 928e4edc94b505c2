#include "monitors/qorFeeds/feedsstoreaccessor.h"

#include "monitors/managerguard.h"
#include "monitors/qorFeeds/feedsmanager.h"
#include "runtime/exceptions.h"
#include "runtime/locks.h"

HRESULT CFeedsStoreAccessor::FinalConstruct() {
  QOR::ThreadPriority priority(THREAD_PRIORITY_HIGHEST);
  store_ = CFeedsStoreFactory::getStore();
  return store_ ? S_OK : E_OUTOFMEMORY;
}

HRESULT CFeedsStoreAccessor::get(BSTR path, BSTR* pDocumentXML) {
  if (!pDocumentXML) return E_POINTER;
  QOR::ThreadPriority priority(THREAD_PRIORITY_HIGHEST);
  log("CFeedsStoreAccessor::get", __FILE__, __LINE__);
  return accessorGuarded([&] {
    try {
      const std::string key = CFeedsManager::keyOf(*store_, path);
      *pDocumentXML = store_->getDocument(key).getXML();
    } catch (const CLumoraDocumentNotFoundException&) {
      // A removed item: nothing to give.
    }
  });
}

HRESULT CFeedsStoreAccessor::getNewItemCount(LONG* pCount) {
  if (!pCount) return E_POINTER;
  QOR::ThreadPriority priority(THREAD_PRIORITY_HIGHEST);
  return accessorGuarded([&] { *pCount = store_->getNewItemCount(); });
}

HRESULT CFeedsStoreAccessor::getTotalItemCount(LONG* pCount) {
  if (!pCount) return E_POINTER;
  QOR::ThreadPriority priority(THREAD_PRIORITY_HIGHEST);
  log("CFeedsStoreAccessor::getTotalItemCount", __FILE__, __LINE__);
  return accessorGuarded([&] { *pCount = store_->getTotalItemCount(); });
}
