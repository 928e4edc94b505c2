// COM server modules: the class table of a program or library, its lock
// count, class-object registration and "RegServer".
//
// Stands in for ATL's CComModule (with its object map) and WTL's
// CServerAppModule (idle shutdown of a local server). Each program and
// each in-process library has one module object of its own, however many
// of them share a process: the first module constructed in a binary
// becomes that binary's module. CComObject locks the module of the binary
// whose code made it, so a library answers DllCanUnloadNow for its own
// objects only and a program's idle exit waits for its own objects only.
//
// Registration comes from the type library descriptions of the classes in
// the object map (their ProgIDs, description, threading model, single-use
// mark), see registration.h.
#pragma once

#include "platform/com/com.h"
#include "platform/com/object.h"
#include "platform/win/kernel.h"

#include <atomic>
#include <deque>
#include <functional>
#include <string>

namespace com {

struct ObjectMapEntry {
  const CLSID* clsid;
  HRESULT (*create)(IUnknown* outer, REFIID iid, void** object);
  // Filled by RegisterClassObjects.
  IClassFactory* classObject;
  DWORD cookie;
};

namespace detail {
// The OBJECT_ENTRY_AUTO entries of the binary this code is compiled into.
COM_MODULE_LOCAL inline std::deque<ObjectMapEntry>& autoObjectEntries() {
  static std::deque<ObjectMapEntry> entries;
  return entries;
}
}  // namespace detail

// OBJECT_ENTRY_AUTO: entries that add themselves to the map of the module
// of their program or library.
COM_MODULE_LOCAL inline bool addAutoObjectEntry(
    const CLSID* clsid, HRESULT (*create)(IUnknown* outer, REFIID iid, void** object)) {
  detail::autoObjectEntries().push_back(ObjectMapEntry{clsid, create, nullptr, 0});
  return true;
}

}  // namespace com

#define BEGIN_OBJECT_MAP(x) static ::com::ObjectMapEntry x[] = {
#define OBJECT_ENTRY(clsid, class) {&(clsid), &class ::_CreateInstance, nullptr, 0},
#define END_OBJECT_MAP() \
  { nullptr, nullptr, nullptr, 0 } \
  };
#define OBJECT_ENTRY_AUTO(clsid, class)                                               \
  static const bool _objectEntryAuto_##class [[maybe_unused]] =                       \
      ::com::addAutoObjectEntry(&(clsid), &class ::_CreateInstance);

class CComModule {
 public:
  // Compiled into the binary that constructs the module, so that it finds
  // that binary's own slot and entries.
  COM_MODULE_LOCAL CComModule()
      : slot_(&com::detail::thisModule), autoEntries_(&com::detail::autoObjectEntries()) {
    if (!*slot_) *slot_ = this;
  }
  virtual ~CComModule();
  CComModule(const CComModule&) = delete;
  CComModule& operator=(const CComModule&) = delete;

  // `map` may be null (only automatic entries); `instance` is not used.
  HRESULT Init(com::ObjectMapEntry* map, void* instance = nullptr, const GUID* libid = nullptr);
  // Revokes class objects still registered.
  void Term();

  // One lock per live object of this module's binary, per LockServer(TRUE)
  // on its class objects, per running worker the program counts. Unlock of
  // the last lock calls OnLastUnlock.
  virtual LONG Lock();
  virtual LONG Unlock();
  // The locks taken through this module.
  LONG GetLockCount() const { return m_nLockCnt.load(); }
  // A program whose lock count lives in another module object (runtime's
  // CExeModule) passes its locks on: Lock and Unlock also call these and
  // return their result.
  void setLockHandlers(std::function<LONG()> lock, std::function<LONG()> unlock);

  // Class objects of every map entry, CoRegisterClassObject with these
  // flags (REGCLS_SINGLEUSE for a class described as single-use), in the
  // calling thread's apartment.
  HRESULT RegisterClassObjects(DWORD context, DWORD flags);
  HRESULT RevokeClassObjects();
  // For DllGetClassObject: a new class object of a map entry.
  HRESULT GetClassObject(REFCLSID clsid, REFIID iid, void** object);

  // Registration of every class in the map (or of `clsid` alone), and of
  // the type library and AppID of their descriptions when asked. A module
  // in a program registers LocalServer32 and the bus activation file; a
  // module in a library registers InprocServer32 with its ThreadingModel.
  HRESULT RegisterServer(BOOL registerTypeLib = FALSE, const CLSID* clsid = nullptr);
  HRESULT UnregisterServer(BOOL unregisterTypeLib = FALSE, const CLSID* clsid = nullptr);

  // The file of the module: the program, or the library holding this object.
  std::string modulePath() const;
  bool isProgram() const;

  // The thread that called Init (a server's message loop thread).
  DWORD dwThreadID = 0;

 protected:
  // Called when Unlock drops the count to zero.
  virtual void OnLastUnlock() {}

  com::ObjectMapEntry* m_pObjMap = nullptr;
  const GUID* m_libid = nullptr;
  std::atomic<LONG> m_nLockCnt{0};

 private:
  // The binary's module slot (com::detail::thisModule) and auto entries.
  CComModule** slot_;
  std::deque<com::ObjectMapEntry>* autoEntries_;
  std::function<LONG()> lockHandler_;
  std::function<LONG()> unlockHandler_;
  template <class F>
  HRESULT forEachEntry(F&& f);
};

// A local server's module with the usual idle shutdown: when the lock count
// falls to zero, the monitor thread waits m_dwTimeOut ms again and again
// while locks come and go; when the count is still zero it suspends the
// class objects (the bus name is released, so the next creation starts a
// new server) and, still zero, posts WM_QUIT to dwThreadID. The program then
// revokes its class objects and sleeps m_dwPause before it ends.
class CServerAppModule : public CComModule {
 public:
  ~CServerAppModule() override;
  LONG Unlock() override;
  // Starts the monitor thread; false when it cannot be started.
  bool StartMonitor();
  // Ends the monitor thread (without quitting the loop) and waits for it.
  void StopMonitor();

  DWORD m_dwTimeOut = 5000;
  DWORD m_dwPause = 1000;
  std::atomic<bool> bActivity{false};

 private:
  static DWORD monitorThread(void* self);
  void monitorShutdown();

  HANDLE hEventShutdown_ = nullptr;
  HANDLE hThread_ = nullptr;
  std::atomic<bool> stopping_{false};
};
