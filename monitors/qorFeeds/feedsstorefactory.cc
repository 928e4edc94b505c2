/*
 * Shares one feeds store among the factory objects of the process. Under a named mutex, a
 * constructor makes the store if there is none and takes a reference; a destructor gives one back.
 */
#include "monitors/qorFeeds/feedsstorefactory.h"

#include "runtime/locks.h"
#include "settings/qorproperties.h"

CFeedsStore* CFeedsStoreFactory::store_ = nullptr;

namespace {

template <class T>
CFeedsStore* create() {
  CComObject<T>* object = nullptr;
  if (FAILED(CComObject<T>::CreateInstance(&object))) return nullptr;
  return object;
}

}  // namespace

CFeedsStoreFactory::CFeedsStoreFactory() {
  CLocalNamedMutex hold(kMutexName, INFINITE);
  // ATL's CreateInstance leaves the count at zero, so the AddRef below is the first reference. A
  // failed creation leaves null here, and the next constructor tries again.
  if (!store_) store_ = createStore();
  if (store_) store_->AddRef();
}

CFeedsStoreFactory::~CFeedsStoreFactory() {
  try {
    CLocalNamedMutex hold(kMutexName, INFINITE);
    // At zero the object has deleted itself; a pointer kept here would be used by the next
    // constructor.
    if (store_ && store_->Release() == 0) store_ = nullptr;
  } catch (...) {
    // The mutex cannot be had: the reference stays rather than race a maker.
  }
}

CFeedsStore* CFeedsStoreFactory::getStore() { return store_; }

CFeedsStore* CFeedsStoreFactory::createStore() {
  std::string type;
  try {
    IqorPropertiesPtr system;
    ComCheck(system.CreateInstance(CLSID_SystemProperties, nullptr, CLSCTX_ALL));
    VARIANT value;
    ComCheck(system->getXPath("/*/stores/storage[@class='feeds' and @selected='true']/@type",
                              _variant_t("jet"), &value));
    type = _bstr_t(value).str();
  } catch (const _com_error&) {
    return nullptr;
  }
  if (type == "jet") return create<CJetFeedsStore>();
  if (type == "xml") return create<CBasicFeedsStore>();
  return nullptr;
}
