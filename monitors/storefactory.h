// The one shared store of a source (feeds, mail, PIM) in this process,
// held by everyone that holds a factory object of that source: the first
// factory object makes it (the "jet" or "xml" store, as the system
// settings select for the storage class; "jet" when none is selected, none
// for any other type), each holds one reference, and the last one releases
// it. Making and releasing are serialised on the mutex "Local\hell bug
// mutex", which the factories of every source share. A store that failed
// to start is not kept, so the next factory object tries again.
#pragma once

#include "platform/com/object.h"
#include "runtime/locks.h"

#include <stdexcept>
#include <string>

inline constexpr const char kStoreFactoryMutexName[] = "hell bug mutex";

// The type of the selected storage row of the class ("feeds", "email",
// "pim"); "jet" when none is selected. Throws _com_error.
std::string selectedStorageType(const char* storageClass);

// A new store object of class T (a CComObject), as its base, or null when
// it does not start.
template <class Base, class T>
Base* createStoreObject() {
  CComObject<T>* object = nullptr;
  if (FAILED(CComObject<T>::CreateInstance(&object))) return nullptr;
  return object;
}

// `Traits` names the source: `Store` (the abstract store), `Jet` and `Xml`
// (the two coclasses), `kStorageClass` and `kFactoryName`.
template <class Traits>
class CSharedStoreFactory {
 public:
  using Store = typename Traits::Store;

  CSharedStoreFactory() {
    CLocalNamedMutex hold(kStoreFactoryMutexName, INFINITE);
    if (!store_) store_ = createStore();
    if (store_) store_->AddRef();
    held_ = store_;
  }
  CSharedStoreFactory(const CSharedStoreFactory&) = delete;
  CSharedStoreFactory& operator=(const CSharedStoreFactory&) = delete;
  virtual ~CSharedStoreFactory() {
    if (!held_) return;
    try {
      CLocalNamedMutex hold(kStoreFactoryMutexName, INFINITE);
      if (held_->Release() == 0 && store_ == held_) store_ = nullptr;
    } catch (...) {
      // The mutex cannot be had: the reference stays rather than race a maker.
    }
  }

  // The store this factory holds a reference to; null when none could be
  // made when it was. Another factory's store, made later by another
  // thread, is never handed out here: this one does not keep it alive.
  Store* store() const { return held_; }
  // The same; std::runtime_error "<method>: <factory>::getStore failed"
  // when there is none.
  Store& require(const std::string& method) const {
    if (!held_)
      throw std::runtime_error(method + ": " + Traits::kFactoryName + "::getStore failed");
    return *held_;
  }
  // The shared store as it is now, without a reference: for tests that
  // look whether the last factory released it.
  static Store* getStore() {
    CLocalNamedMutex hold(kStoreFactoryMutexName, INFINITE);
    return store_;
  }

 private:
  static Store* createStore() {
    std::string type;
    try {
      type = selectedStorageType(Traits::kStorageClass);
    } catch (...) {
      return nullptr;
    }
    if (type == "jet") return createStoreObject<Store, typename Traits::Jet>();
    if (type == "xml") return createStoreObject<Store, typename Traits::Xml>();
    return nullptr;
  }

  static inline Store* store_ = nullptr;
  Store* held_ = nullptr;
};
