#include "monitors/qorMail/mailstoreaccessor.h"

#include "monitors/qorMail/mailmanager.h"
#include "runtime/exceptions.h"
#include "runtime/locks.h"

namespace {

template <class Operation>
HRESULT guarded(Operation&& operation) {
  try {
    operation();
    return S_OK;
  } catch (const CLumoraStorageException&) {
    return E_FAIL;
  } catch (const _com_error& e) {
    return e.Error();
  } catch (...) {
    return E_FAIL;
  }
}

}  // namespace

HRESULT CMailStoreAccessor::FinalConstruct() {
  QOR::ThreadPriority priority(THREAD_PRIORITY_HIGHEST);
  store_ = CMailStoreFactory::getStore();
  return store_ ? S_OK : E_OUTOFMEMORY;
}

HRESULT CMailStoreAccessor::get(BSTR path, BSTR* pDocumentXML) {
  if (!pDocumentXML) return E_POINTER;
  QOR::ThreadPriority priority(THREAD_PRIORITY_HIGHEST);
  log("CMailStoreAccessor::get", __FILE__, __LINE__);
  return guarded([&] {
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
  return guarded([&] { *pCount = store_->getTotalMessageCount(); });
}
