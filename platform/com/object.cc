// Object helpers: QueryInterface over a COM map, the class factory and the
// sink list of connection points.
#include "platform/com/object.h"

// Answers QueryInterface from a class's interface map, and implements the class factory and the
// slot list that holds connection point sinks. Reference counts tie these together: a successful
// query adds one for the caller, the factory deletes itself at zero, and the list releases the
// sinks it still holds when destroyed.
HRESULT com::internalQueryInterface(void* self, const ComMapEntry* entries, REFIID iid,
                                    void** object, bool agile) {
  if (!object) return E_POINTER;
  *object = nullptr;
  IUnknown* found = nullptr;
  if (iid == IID_IUnknown || (agile && iid == IID_IAgileObject)) {
    // Using the first entry gives one IUnknown pointer per object, which COM clients compare to
    // test identity.
    found = entries[0].cast(self);
  } else {
    for (const ComMapEntry* e = entries; e->iid; ++e) {
      if (*e->iid == iid) {
        found = e->cast(self);
        break;
      }
    }
  }
  if (!found) return E_NOINTERFACE;
  found->AddRef();
  *object = found;
  return S_OK;
}

HRESULT CComClassFactory::QueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  if (iid == IID_IUnknown || iid == IID_IClassFactory) {
    *object = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG CComClassFactory::Release() {
  ULONG n = ULONG(--refs_);
  if (n == 0) delete this;
  return n;
}

HRESULT CComClassFactory::CreateInstance(IUnknown* outer, REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  // C++ exceptions must not cross a COM call, so they become an HRESULT here.
  try {
    return creator_(outer, iid, object);
  } catch (...) {
    return ComResultOfCurrentException();
  }
}

HRESULT CComClassFactory::LockServer(BOOL lock) {
  if (lock) {
    com::lockModule(module_);
  } else {
    com::unlockModule(module_);
  }
  return S_OK;
}

IClassFactory* CComClassFactory::create(Creator creator, CComModule* module) {
  auto* factory = new CComClassFactory(creator, module);
  factory->AddRef();
  return factory;
}

CComDynamicUnkArray::~CComDynamicUnkArray() {
  for (IUnknown* sink : items_)
    if (sink) sink->Release();
}

DWORD CComDynamicUnkArray::Add(IUnknown* sink) {
  // Empty slots are reused first: after cookies 1, 2 and 3, Remove(2) makes the next Add return 2.
  for (size_t i = 0; i < items_.size(); ++i) {
    if (!items_[i]) {
      items_[i] = sink;
      return DWORD(i + 1);
    }
  }
  items_.push_back(sink);
  return DWORD(items_.size());
}

IUnknown* CComDynamicUnkArray::Remove(DWORD cookie) {
  if (cookie == 0 || cookie > items_.size()) return nullptr;
  IUnknown* sink = items_[cookie - 1];
  // Emptied rather than erased, so other cookies and an index walk in progress stay valid.
  items_[cookie - 1] = nullptr;
  return sink;
}
