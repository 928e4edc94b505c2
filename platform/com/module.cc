// Server modules: the object map, class objects, locks and registration.
#include "platform/com/module.h"

#include "platform/com/classobjects.h"
#include "platform/com/registration.h"
#include "platform/win/folders.h"
#include "platform/win/msgloop.h"

#include <set>

// Implements the module object that counts locks, offers class objects to COM, and adds or removes
// registration. Init stores the object map, and forEachEntry walks it followed by the automatic
// entries; registration, revocation and class lookup are callbacks handed to that walk.
// Registering fills classObject and cookie in an entry and revoking clears them, so the entries
// themselves record what is on offer. In a server with a monitor thread, an Unlock that reaches
// zero signals an event, and the monitor ends the message loop once the module has stayed idle.
void com::lockModule(CComModule* module) {
  if (module) module->Lock();
}

void com::unlockModule(CComModule* module) {
  if (module) module->Unlock();
}

CComModule::~CComModule() {
  Term();
  // A module that did not get the slot must leave the other one's pointer alone. Once the slot is
  // null, moduleLock and moduleUnlock do nothing.
  if (*slot_ == this) *slot_ = nullptr;
}

HRESULT CComModule::Init(com::ObjectMapEntry* map, void*, const GUID* libid) {
  m_pObjMap = map;
  m_libid = libid;
  // The idle monitor posts WM_QUIT to this thread, so a server calls Init on the thread that runs
  // its message loop.
  dwThreadID = GetCurrentThreadId();
  return S_OK;
}

void CComModule::Term() { RevokeClassObjects(); }

void CComModule::setLockHandlers(std::function<LONG()> lock, std::function<LONG()> unlock) {
  lockHandler_ = std::move(lock);
  unlockHandler_ = std::move(unlock);
}

LONG CComModule::Lock() {
  LONG n = ++m_nLockCnt;
  // The local count changes even when a handler supplies the result, so GetLockCount does not
  // report the handler's total.
  return lockHandler_ ? lockHandler_() : n;
}

LONG CComModule::Unlock() {
  LONG n = --m_nLockCnt;
  // With a handler, its result is returned and OnLastUnlock is not called, even if the local count
  // is zero.
  if (unlockHandler_) return unlockHandler_();
  if (n == 0) OnLastUnlock();
  return n;
}

// The first failing HRESULT from the callback ends the walk and is returned, so a callback can
// also use a failure code to stop early.
template <class F>
HRESULT CComModule::forEachEntry(F&& f) {
  if (m_pObjMap)
    for (com::ObjectMapEntry* e = m_pObjMap; e->clsid; ++e) {
      HRESULT hr = f(*e);
      if (FAILED(hr)) return hr;
    }
  for (com::ObjectMapEntry& e : *autoEntries_) {
    HRESULT hr = f(e);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT CComModule::RegisterClassObjects(DWORD context, DWORD flags) {
  // The classes are offered together: a client that started this process
  // for one of them asks for it as soon as the first is offered.
  std::vector<DWORD> registered;
  HRESULT hr = forEachEntry([&](com::ObjectMapEntry& e) -> HRESULT {
    if (e.classObject) return S_OK;
    IClassFactory* factory = CComClassFactory::create(e.create, this);
    DWORD cookie = 0;
    // A class its description calls single-use is offered so whatever the flags.
    DWORD classFlags = flags | REGCLS_SUSPENDED;
    const com::CoClassInfo* info = com::findCoClassInfo(*e.clsid);
    // REGCLS_SINGLEUSE is 0, so single use means clearing bits: REGCLS_MULTIPLEUSE (1) with
    // REGCLS_SUSPENDED (4) goes from 5 to 4.
    if (info && info->singleUse) classFlags &= ~(REGCLS_MULTIPLEUSE | REGCLS_MULTI_SEPARATE);
    HRESULT hr = CoRegisterClassObject(*e.clsid, factory, context, classFlags, &cookie);
    if (FAILED(hr)) {
      factory->Release();
      return hr;
    }
    e.classObject = factory;
    e.cookie = cookie;
    registered.push_back(cookie);
    return S_OK;
  });
  // Runs even when a later entry failed, or the classes already registered would stay suspended. A
  // caller that passed REGCLS_SUSPENDED does the resuming itself.
  if (!(flags & REGCLS_SUSPENDED) && !registered.empty()) com::resumeClassObjects(registered);
  return hr;
}

HRESULT CComModule::RevokeClassObjects() {
  return forEachEntry([](com::ObjectMapEntry& e) -> HRESULT {
    // Skipping empty entries makes a repeated call do nothing, as when Term runs again from the
    // destructor.
    if (!e.classObject) return S_OK;
    CoRevokeClassObject(e.cookie);
    e.classObject->Release();
    e.classObject = nullptr;
    e.cookie = 0;
    return S_OK;
  });
}

HRESULT CComModule::GetClassObject(REFCLSID clsid, REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  HRESULT found = CLASS_E_CLASSNOTAVAILABLE;
  // The walk's result is ignored because a match ends it with E_ABORT even on success; the answer
  // is in found.
  forEachEntry([&](com::ObjectMapEntry& e) -> HRESULT {
    if (*e.clsid != clsid) return S_OK;
    IClassFactory* factory = CComClassFactory::create(e.create, this);
    found = factory->QueryInterface(iid, object);
    factory->Release();
    return E_ABORT;  // stop at the first entry of the class
  });
  return found;
}

std::string CComModule::modulePath() const { return folders::moduleFile(this); }

bool CComModule::isProgram() const { return modulePath() == folders::executable(); }

HRESULT CComModule::RegisterServer(BOOL registerTypeLib, const CLSID* clsid) {
  const std::string path = modulePath();
  const bool program = isProgram();
  // A set, so a type library shared by several classes is handled once.
  std::set<const com::TypeLibInfo*> libs;
  HRESULT hr = forEachEntry([&](com::ObjectMapEntry& e) -> HRESULT {
    if (clsid && *clsid != *e.clsid) return S_OK;
    const com::CoClassInfo* info = com::findCoClassInfo(*e.clsid);
    if (!info)
      return ComReportError(SELFREG_E_CLASS, "The class " + guidToString(*e.clsid) +
                                                 " has no type library description");
    if (info->typeLib) libs.insert(info->typeLib);
    return com::registerClass(*info, path, program);
  });
  if (FAILED(hr)) return hr;
  for (const com::TypeLibInfo* lib : libs) {
    // The module's own type library, when it names one.
    if (m_libid && *lib->libid != *m_libid) continue;
    if (registerTypeLib) hr = com::registerTypeLibrary(*lib, path);
    if (SUCCEEDED(hr) && program) hr = com::registerAppId(*lib, path);
    if (FAILED(hr)) return hr;
  }
  if (program && !clsid) hr = com::writeActivationFile(path);
  return hr;
}

HRESULT CComModule::UnregisterServer(BOOL unregisterTypeLib, const CLSID* clsid) {
  const std::string path = modulePath();
  const bool program = isProgram();
  std::set<const com::TypeLibInfo*> libs;
  HRESULT hr = forEachEntry([&](com::ObjectMapEntry& e) -> HRESULT {
    if (clsid && *clsid != *e.clsid) return S_OK;
    const com::CoClassInfo* info = com::findCoClassInfo(*e.clsid);
    // Unlike in RegisterServer, a class without a description is skipped, so the remaining entries
    // are still unregistered.
    if (!info) return S_OK;
    if (info->typeLib) libs.insert(info->typeLib);
    return com::unregisterClass(*info);
  });
  if (FAILED(hr)) return hr;
  for (const com::TypeLibInfo* lib : libs) {
    if (m_libid && *lib->libid != *m_libid) continue;
    if (unregisterTypeLib) hr = com::unregisterTypeLibrary(*lib);
    if (SUCCEEDED(hr) && program) hr = com::unregisterAppId(*lib, path);
    if (FAILED(hr)) return hr;
  }
  if (program && !clsid) hr = com::removeActivationFile(path);
  return hr;
}

// ---------------------------------------------------------------- CServerAppModule
CServerAppModule::~CServerAppModule() { StopMonitor(); }

LONG CServerAppModule::Unlock() {
  LONG n = CComModule::Unlock();
  if (n == 0) {
    bActivity = true;
    if (hEventShutdown_) SetEvent(hEventShutdown_);
  }
  return n;
}

bool CServerAppModule::StartMonitor() {
  if (hThread_) return true;
  if (!dwThreadID) dwThreadID = GetCurrentThreadId();
  // Auto-reset: a wait that succeeds consumes the signal, and several unlocks before the monitor
  // wakes count as one.
  hEventShutdown_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!hEventShutdown_) return false;
  DWORD id = 0;
  hThread_ = CreateThread(nullptr, 0, &CServerAppModule::monitorThread, this, 0, &id);
  return hThread_ != nullptr;
}

void CServerAppModule::StopMonitor() {
  if (hThread_) {
    // Set before the signal, because the monitor reads it on waking to tell a stop request from an
    // unlock.
    stopping_ = true;
    SetEvent(hEventShutdown_);
    WaitForSingleObject(hThread_, INFINITE);
    CloseHandle(hThread_);
    hThread_ = nullptr;
  }
  if (hEventShutdown_) {
    CloseHandle(hEventShutdown_);
    hEventShutdown_ = nullptr;
  }
}

DWORD CServerAppModule::monitorThread(void* self) {
  static_cast<CServerAppModule*>(self)->monitorShutdown();
  return 0;
}

void CServerAppModule::monitorShutdown() {
  for (;;) {
    WaitForSingleObject(hEventShutdown_, INFINITE);
    if (stopping_) return;
    DWORD wait;
    do {
      bActivity = false;
      // Each further signal restarts the idle period. With 5000 ms, last unlocks at 0 and 3000 ms
      // let the wait expire at about 8000 ms.
      wait = WaitForSingleObject(hEventShutdown_, m_dwTimeOut);
      if (stopping_) return;
    } while (wait == WAIT_OBJECT_0);
    // A timeout alone does not prove idleness: a lock may still be held, or one may have come and
    // gone since the wait ended, leaving the count at zero but bActivity set.
    if (!bActivity && GetLockCount() == 0) {
      CoSuspendClassObjects();
      // A client may have taken a lock before the suspension took effect, so both conditions are
      // tested again before quitting.
      if (!bActivity && GetLockCount() == 0) break;
    }
  }
  PostThreadMessageW(dwThreadID, WM_QUIT, 0, 0);
}
