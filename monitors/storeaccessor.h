// What the store accessors of the source roads share: each object holds
// the shared store of its road for its lifetime (its creation fails with
// E_OUTOFMEMORY when no store can be had), and every call runs at the
// highest thread priority behind the accessors' COM boundary
// (managerguard.h). `get` of a stub whose document is gone answers S_OK
// and leaves the XML as the caller set it.
#pragma once

#include "monitors/managerguard.h"
#include "runtime/exceptions.h"
#include "runtime/locks.h"

template <class Factory>
class CStoreAccessorBase {
 public:
  using Store = typename Factory::Store;

  HRESULT FinalConstruct() {
    QOR::ThreadPriority priority(THREAD_PRIORITY_HIGHEST);
    store_ = factory_.store();
    return store_ ? S_OK : E_OUTOFMEMORY;
  }

 protected:
  // The record of the stub `path`, whose key `keyOf(store, path)` gives.
  template <class KeyOf>
  HRESULT getRecord(BSTR path, BSTR* pDocumentXML, KeyOf&& keyOf) {
    if (!pDocumentXML) return E_POINTER;
    QOR::ThreadPriority priority(THREAD_PRIORITY_HIGHEST);
    return accessorGuarded([&] {
      try {
        *pDocumentXML = store_->getDocument(keyOf(*store_, std::string(path))).getXML();
      } catch (const CLumoraDocumentNotFoundException&) {
        // A removed item: nothing to give.
      }
    });
  }
  // A count that `read(store)` gives.
  template <class Read>
  HRESULT getCount(LONG* pCount, Read&& read) {
    if (!pCount) return E_POINTER;
    QOR::ThreadPriority priority(THREAD_PRIORITY_HIGHEST);
    return accessorGuarded([&] { *pCount = read(*store_); });
  }

  Factory factory_;
  Store* store_ = nullptr;
};
