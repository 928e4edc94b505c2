// Implementing COM objects: reference counting, interface maps, creation,
// class factories and connection points.
//
// Stands in for ATL's object side, under ATL's names, so that a class is written
// the way the system's classes are described:
//
//   class CFoo : public CComObjectRootEx<CComSingleThreadModel>,
//                public CComCoClass<CFoo, &CLSID_Foo>,
//                public IConnectionPointContainerImpl<CFoo>,
//                public CProxy_IFooEvents<CFoo>,         // generated
//                public IDispatchImpl<IFoo> {            // dispatch.h
//    public:
//     BEGIN_COM_MAP(CFoo)
//       COM_INTERFACE_ENTRY(IFoo)
//       COM_INTERFACE_ENTRY(IDispatch)
//       COM_INTERFACE_ENTRY(IConnectionPointContainer)
//     END_COM_MAP()
//     BEGIN_CONNECTION_POINT_MAP(CFoo)
//       CONNECTION_POINT_ENTRY(DIID__IFooEvents)
//     END_CONNECTION_POINT_MAP()
//     HRESULT bar(BSTR x, LONG* y) override;
//   };
//
// The first entry of the COM map is the object's identity (IUnknown).
// Every CComObject holds one lock for its life on the module (module.h) of
// the program or library whose code made it.
// Classes are aggregatable unless they say DECLARE_NOT_AGGREGATABLE.
// CComMultiThreadModel classes are free-threaded: called from other
// processes in the MTA; others in the apartment that made them.
#pragma once

#include "platform/com/com.h"
#include "platform/com/dispatch.h"
#include "platform/com/ptr.h"

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

class CComModule;

namespace com {

struct ComMapEntry {
  const IID* iid;
  IUnknown* (*cast)(void* self);
};
// QueryInterface over a COM map; an agile object also answers IAgileObject.
HRESULT internalQueryInterface(void* self, const ComMapEntry* entries, REFIID iid, void** object,
                               bool agile);

struct ConnectionMapEntry {
  const IID* iid;
  IConnectionPoint* (*point)(void* self);
};

// Marks what must be compiled into, and stay inside, each program and
// in-process library that includes these headers: its own copy, never one
// shared with (or taken over from) another binary of the process.
#define COM_MODULE_LOCAL [[gnu::visibility("hidden")]]

namespace detail {
// The module of the binary (program or library) this code is compiled
// into: set by the first CComModule constructed there (module.h).
COM_MODULE_LOCAL inline CComModule* thisModule = nullptr;
}  // namespace detail

// Locks and unlocks `module`; nothing for null.
void lockModule(CComModule* module);
void unlockModule(CComModule* module);

// The module lock of the module (program or library) that holds the
// calling code; see module.h. Nothing when the module has none.
COM_MODULE_LOCAL inline void moduleLock() { lockModule(detail::thisModule); }
COM_MODULE_LOCAL inline void moduleUnlock() { unlockModule(detail::thisModule); }

}  // namespace com

// ---------------------------------------------------------------- threading models
class CComFakeCriticalSection {
 public:
  void lock() {}
  void unlock() {}
};

class CComSingleThreadModel {
 public:
  static constexpr bool agile = false;
  using AutoCriticalSection = CComFakeCriticalSection;
};

class CComMultiThreadModel {
 public:
  static constexpr bool agile = true;
  using AutoCriticalSection = std::recursive_mutex;
};

using CComObjectThreadModel = CComSingleThreadModel;

// ---------------------------------------------------------------- object root
class CComObjectRootBase {
 public:
  HRESULT FinalConstruct() { return S_OK; }
  void FinalRelease() {}

  // Set when the object is aggregated: its IUnknown calls go there.
  IUnknown* m_pOuterUnknown = nullptr;

 protected:
  std::atomic<LONG> m_dwRef{0};
};

template <class ThreadModel>
class CComObjectRootEx : public CComObjectRootBase {
 public:
  using _ThreadModel = ThreadModel;

  ULONG InternalAddRef() { return ULONG(++m_dwRef); }
  ULONG InternalRelease() { return ULONG(--m_dwRef); }
  // The object's critical section (a no-op for single-threaded objects).
  void Lock() { m_critsec.lock(); }
  void Unlock() { m_critsec.unlock(); }

  class ObjectLock {
   public:
    explicit ObjectLock(CComObjectRootEx* object) : object_(object) { object_->Lock(); }
    ~ObjectLock() { object_->Unlock(); }
    ObjectLock(const ObjectLock&) = delete;
    ObjectLock& operator=(const ObjectLock&) = delete;

   private:
    CComObjectRootEx* object_;
  };

 private:
  typename ThreadModel::AutoCriticalSection m_critsec;
};

using CComObjectRoot = CComObjectRootEx<CComObjectThreadModel>;

#define BEGIN_COM_MAP(x)                                       \
 public:                                                       \
  using _ComMapClass = x;                                      \
  static const ::com::ComMapEntry* _GetEntries() {             \
    static const ::com::ComMapEntry _entries[] = {
#define COM_INTERFACE_ENTRY(I)                                         \
  {&uuidof<I>(), [](void* self) -> IUnknown* {                        \
     return static_cast<I*>(static_cast<_ComMapClass*>(self));        \
   }},
// An interface reached through one of its bases (IDispatch of a class with
// two dual interfaces): COM_INTERFACE_ENTRY2(IDispatch, IFoo).
#define COM_INTERFACE_ENTRY2(I, via)                                                   \
  {&uuidof<I>(), [](void* self) -> IUnknown* {                                        \
     return static_cast<I*>(static_cast<via*>(static_cast<_ComMapClass*>(self)));     \
   }},
#define COM_INTERFACE_ENTRY_IID(iid, I)                                \
  {&(iid), [](void* self) -> IUnknown* {                               \
     return static_cast<I*>(static_cast<_ComMapClass*>(self));        \
   }},
#define END_COM_MAP()                                                                     \
  {nullptr, nullptr}                                                                      \
  }                                                                                       \
  ;                                                                                       \
  return _entries;                                                                        \
  }                                                                                       \
  HRESULT _InternalQueryInterface(REFIID iid, void** object) {                            \
    return ::com::internalQueryInterface(this, _GetEntries(), iid, object,                \
                                         _ComMapClass::_ThreadModel::agile);              \
  }                                                                                       \
  IUnknown* GetUnknown() { return _GetEntries()[0].cast(this); }

// ---------------------------------------------------------------- objects
// The object a class becomes: reference counted, deleted by its last
// Release. CreateInstance gives it with a count of 0.
template <class Base>
class CComObject final : public Base {
 public:
  CComObject() { com::moduleLock(); }
  ~CComObject() {
    this->FinalRelease();
    com::moduleUnlock();
  }
  ULONG AddRef() override { return this->InternalAddRef(); }
  ULONG Release() override {
    ULONG n = this->InternalRelease();
    if (n == 0) delete this;
    return n;
  }
  HRESULT QueryInterface(REFIID iid, void** object) override {
    return this->_InternalQueryInterface(iid, object);
  }

  static HRESULT CreateInstance(CComObject** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    auto* p = new (std::nothrow) CComObject;
    if (!p) return E_OUTOFMEMORY;
    // A FinalConstruct that hands out and drops a reference must not free the object.
    p->InternalAddRef();
    HRESULT hr = p->FinalConstruct();
    p->InternalRelease();
    if (FAILED(hr)) {
      delete p;
      return hr;
    }
    *object = p;
    return S_OK;
  }
};

// As CComObject, but without a lock on the module: for an object that lives
// as long as something of the program's own and must not keep an idle
// program from ending. Made with new; FinalConstruct is the maker's to call.
template <class Base>
class CComObjectNoLock final : public Base {
 public:
  ~CComObjectNoLock() { this->FinalRelease(); }
  ULONG AddRef() override { return this->InternalAddRef(); }
  ULONG Release() override {
    ULONG n = this->InternalRelease();
    if (n == 0) delete this;
    return n;
  }
  HRESULT QueryInterface(REFIID iid, void** object) override {
    return this->_InternalQueryInterface(iid, object);
  }
};

// A class's part of an aggregate: its IUnknown is the outer object's.
template <class Base>
class CComContainedObject final : public Base {
 public:
  explicit CComContainedObject(IUnknown* outer) { this->m_pOuterUnknown = outer; }
  ULONG AddRef() override { return this->m_pOuterUnknown->AddRef(); }
  ULONG Release() override { return this->m_pOuterUnknown->Release(); }
  HRESULT QueryInterface(REFIID iid, void** object) override {
    return this->m_pOuterUnknown->QueryInterface(iid, object);
  }
};

// The inner, non-delegating IUnknown of an aggregated object.
template <class Contained>
class CComAggObject final : public IUnknown {
 public:
  explicit CComAggObject(IUnknown* outer) : m_contained(outer) { com::moduleLock(); }
  ~CComAggObject() {
    m_contained.FinalRelease();
    com::moduleUnlock();
  }
  ULONG AddRef() override { return ULONG(++m_dwRef); }
  ULONG Release() override {
    ULONG n = ULONG(--m_dwRef);
    if (n == 0) delete this;
    return n;
  }
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    if (iid == IID_IUnknown) {
      *object = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    return m_contained._InternalQueryInterface(iid, object);
  }
  HRESULT FinalConstruct() { return m_contained.FinalConstruct(); }

  CComContainedObject<Contained> m_contained;

 private:
  std::atomic<LONG> m_dwRef{0};
};

namespace com::detail {

template <class T>
HRESULT createObject(IUnknown* outer, REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  CComObject<T>* p = nullptr;
  HRESULT hr = CComObject<T>::CreateInstance(&p);
  if (FAILED(hr)) return hr;
  p->AddRef();
  hr = p->QueryInterface(iid, object);
  p->Release();
  return hr;
}

template <class T>
HRESULT createAggregatable(IUnknown* outer, REFIID iid, void** object) {
  if (!outer) return createObject<T>(nullptr, iid, object);
  if (!object) return E_POINTER;
  *object = nullptr;
  // An aggregate hands its inner IUnknown to the outer object only.
  if (iid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
  auto* p = new (std::nothrow) CComAggObject<T>(outer);
  if (!p) return E_OUTOFMEMORY;
  p->AddRef();
  HRESULT hr = p->FinalConstruct();
  if (SUCCEEDED(hr)) hr = p->QueryInterface(iid, object);
  p->Release();
  return hr;
}

}  // namespace com::detail

#define DECLARE_AGGREGATABLE(x)                                                  \
 public:                                                                         \
  static HRESULT _CreateInstance(IUnknown* outer, REFIID iid, void** object) {  \
    return ::com::detail::createAggregatable<x>(outer, iid, object);            \
  }
#define DECLARE_NOT_AGGREGATABLE(x)                                              \
 public:                                                                         \
  static HRESULT _CreateInstance(IUnknown* outer, REFIID iid, void** object) {  \
    return ::com::detail::createObject<x>(outer, iid, object);                  \
  }

// A creatable class: its CLSID, its creator (aggregatable by default) and
// ATL's Error helper.
template <class T, const CLSID* pclsid = &GUID_NULL>
class CComCoClass {
 public:
  DECLARE_AGGREGATABLE(T)

  static const CLSID& GetObjectCLSID() { return *pclsid; }
  // Sets the thread's error info and returns hr (DISP_E_EXCEPTION when 0).
  static HRESULT Error(const std::string& description, REFIID iid = GUID_NULL, HRESULT hr = 0) {
    (void)iid;
    return ComReportError(hr ? hr : DISP_E_EXCEPTION, description);
  }
  template <class Q>
  static HRESULT CreateInstance(IUnknown* outer, Q** object) {
    return T::_CreateInstance(outer, uuidof<Q>(), reinterpret_cast<void**>(object));
  }
  template <class Q>
  static HRESULT CreateInstance(Q** object) {
    return CreateInstance(nullptr, object);
  }
};

// ---------------------------------------------------------------- class factory
// The class object of a class: CreateInstance makes a new object each time.
// LockServer holds the module the class object belongs to.
class CComClassFactory final : public IClassFactory {
 public:
  using Creator = HRESULT (*)(IUnknown* outer, REFIID iid, void** object);
  CComClassFactory(Creator creator, CComModule* module) : creator_(creator), module_(module) {}

  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override { return ULONG(++refs_); }
  ULONG Release() override;
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override;
  HRESULT LockServer(BOOL lock) override;

  // A new class object (count 1) for `creator` whose LockServer locks
  // `module`: by default the module of the calling code.
  static IClassFactory* create(Creator creator, CComModule* module = com::detail::thisModule);

 private:
  ~CComClassFactory() = default;
  Creator creator_;
  CComModule* module_;
  std::atomic<LONG> refs_{0};
};

// ---------------------------------------------------------------- connection points
// The sinks of one connection point, walked by index: GetAt gives null for
// a slot whose sink was unadvised. Cookies are slot index + 1. Guard with
// the owner's Lock() when other threads advise.
class CComDynamicUnkArray {
 public:
  ~CComDynamicUnkArray();
  int GetSize() const { return int(items_.size()); }
  IUnknown* GetAt(int i) const { return i >= 0 && i < GetSize() ? items_[size_t(i)] : nullptr; }
  // Keeps `sink` (already AddRef'ed); returns its cookie.
  DWORD Add(IUnknown* sink);
  // Drops and returns the sink of `cookie` (the caller releases it), or null.
  IUnknown* Remove(DWORD cookie);

 private:
  std::vector<IUnknown*> items_;
};

// One connection point of T for the dispatch interface *piid (generated
// CProxy_ classes derive from it and add the Fire_ methods). Advise asks the
// sink for *piid and keeps that reference.
template <class T, const IID* piid>
class IConnectionPointImpl {
 public:
  // Calls `dispid` with `count` arguments (in reverse order) on every sink,
  // one after the other, as a method; the sinks' results are ignored.
  HRESULT FireInvoke(DISPID dispid, VARIANT* reversedArgs, UINT count) {
    T* owner = static_cast<T*>(this);
    for (int i = 0;; ++i) {
      CComPtr<IUnknown> sink;
      owner->Lock();
      bool more = i < m_vec.GetSize();
      if (more) sink = m_vec.GetAt(i);
      owner->Unlock();
      if (!more) break;
      if (!sink) continue;
      DISPPARAMS params{reversedArgs, nullptr, count, 0};
      static_cast<IDispatch*>(static_cast<IUnknown*>(sink))
          ->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr,
                   nullptr, nullptr);
    }
    return S_OK;
  }

  IConnectionPoint* connectionPoint() { return &m_point; }

  CComDynamicUnkArray m_vec;

 private:
  class Point final : public IConnectionPoint {
   public:
    explicit Point(IConnectionPointImpl* impl) : impl_(impl) {}
    HRESULT QueryInterface(REFIID iid, void** object) override {
      if (!object) return E_POINTER;
      if (iid == IID_IUnknown || iid == IID_IConnectionPoint) {
        *object = static_cast<IConnectionPoint*>(this);
        AddRef();
        return S_OK;
      }
      *object = nullptr;
      return E_NOINTERFACE;
    }
    // A connection point lives as long as its object.
    ULONG AddRef() override { return owner()->GetUnknown()->AddRef(); }
    ULONG Release() override { return owner()->GetUnknown()->Release(); }
    HRESULT GetConnectionInterface(IID* iid) override {
      if (!iid) return E_POINTER;
      *iid = *piid;
      return S_OK;
    }
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) override {
      if (!container) return E_POINTER;
      return owner()->GetUnknown()->QueryInterface(IID_IConnectionPointContainer,
                                                   reinterpret_cast<void**>(container));
    }
    HRESULT Advise(IUnknown* sink, DWORD* cookie) override {
      if (!sink || !cookie) return E_POINTER;
      *cookie = 0;
      IUnknown* held = nullptr;
      if (FAILED(sink->QueryInterface(*piid, reinterpret_cast<void**>(&held))) || !held)
        return CONNECT_E_CANNOTCONNECT;
      owner()->Lock();
      *cookie = impl_->m_vec.Add(held);
      owner()->Unlock();
      return S_OK;
    }
    HRESULT Unadvise(DWORD cookie) override {
      owner()->Lock();
      IUnknown* sink = impl_->m_vec.Remove(cookie);
      owner()->Unlock();
      if (!sink) return CONNECT_E_NOCONNECTION;
      sink->Release();
      return S_OK;
    }

   private:
    T* owner() { return static_cast<T*>(impl_); }
    IConnectionPointImpl* impl_;
  };

  Point m_point{this};
};

template <class T>
class IConnectionPointContainerImpl : public IConnectionPointContainer {
 public:
  HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) override {
    if (!point) return E_POINTER;
    *point = nullptr;
    for (const com::ConnectionMapEntry* e = T::_GetConnMap(); e->iid; ++e) {
      if (*e->iid == iid) {
        *point = e->point(static_cast<T*>(this));
        (*point)->AddRef();
        return S_OK;
      }
    }
    return CONNECT_E_NOCONNECTION;
  }
};

#define BEGIN_CONNECTION_POINT_MAP(x)                        \
 public:                                                     \
  using _CPMapClass = x;                                     \
  static const ::com::ConnectionMapEntry* _GetConnMap() {    \
    static const ::com::ConnectionMapEntry _points[] = {
#define CONNECTION_POINT_ENTRY(iid)                                                       \
  {&(iid), [](void* self) -> IConnectionPoint* {                                         \
     return static_cast<IConnectionPointImpl<_CPMapClass, &(iid)>*>(                     \
                static_cast<_CPMapClass*>(self))                                          \
         ->connectionPoint();                                                             \
   }},
#define END_CONNECTION_POINT_MAP() \
  {nullptr, nullptr}               \
  }                                \
  ;                                \
  return _points;                  \
  }
