#include "monitors/qorMail/mailstoreaccessor.h"

#include "monitors/managerguard.h"
#include "monitors/qorMail/mailmanager.h"
#include "runtime/exceptions.h"
#include "runtime/locks.h"

HRESULT CMailStoreAccessor::FinalConstruct() {
  QOR::ThreadPriority priority(THREAD_PRIORITY_HIGHEST);
  store_ = CMailStoreFactory::getStore();
  return store_ ? S_OK : E_OUTOFMEMORY;
}

HRESULT CMailStoreAccessor::get(BSTR path, BSTR* pDocumentXML) {
  if (!pDocumentXML) return E_POINTER;
  QOR::ThreadPriority priority(THREAD_PRIORITY_HIGHEST);
  log("CMailStoreAccessor::get", __FILE__, __LINE__);
  return accessorGuarded([&] {
    try {
      const std::string key = CMailManager::keyOf(*store_, path);
      *pDocumentXML = store_->getDocument(key).getXML();
    } catch (const CLumoraDocumentNotFoundException&) {
      // A removed message: nothing to give.
    }
  });
}

HRESULT CMailStoreAccessor::getTotalMessageCount(LONG* pCount) {
  if (!pCount) return E_POINTER;
  QOR::ThreadPriority priority(THREAD_PRIORITY_HIGHEST);
  return accessorGuarded([&] { *pCount = store_->getTotalMessageCount(); });
}
