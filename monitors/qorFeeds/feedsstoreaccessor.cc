#include "monitors/qorFeeds/feedsstoreaccessor.h"

#include "monitors/qorFeeds/feedsmanager.h"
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

HRESULT CFeedsStoreAccessor::FinalConstruct() {
  QOR::ThreadPriority priority(THREAD_PRIORITY_HIGHEST);
  store_ = CFeedsStoreFactory::getStore();
  return store_ ? S_OK : E_OUTOFMEMORY;
}

HRESULT CFeedsStoreAccessor::get(BSTR path, BSTR* pDocumentXML) {
  if (!pDocumentXML) return E_POINTER;
  QOR::ThreadPriority priority(THREAD_PRIORITY_HIGHEST);
  log("CFeedsStoreAccessor::get", __FILE__, __LINE__);
  return guarded([&] {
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
  return guarded([&] { *pCount = store_->getNewItemCount(); });
}

HRESULT CFeedsStoreAccessor::getTotalItemCount(LONG* pCount) {
  if (!pCount) return E_POINTER;
  QOR::ThreadPriority priority(THREAD_PRIORITY_HIGHEST);
  log("CFeedsStoreAccessor::getTotalItemCount", __FILE__, __LINE__);
  return guarded([&] { *pCount = store_->getTotalItemCount(); });
}
