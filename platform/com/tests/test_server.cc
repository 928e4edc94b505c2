// A local server program for the COM layer's tests, built once per class
// set (COM_TEST_SERVER selects it), so that a test that watches a server
// end has a server of its own.
//   <program> -RegServer | -UnregServer | -Embedding
#include "platform/com/module.h"
#include "platform/com/tests/calculator.h"
#include "platform/win/msgloop.h"
#include "platform/win/registry.h"

#include <dlfcn.h>
#include <strings.h>

using CCalculator = CCalculatorT<&CLSID_Calculator>;
using CFreeCalculator = CCalculatorT<&CLSID_FreeCalculator, CComMultiThreadModel>;
using CSolo = CCalculatorT<&CLSID_Solo>;
using CIdleCalculator = CCalculatorT<&CLSID_IdleCalculator>;
using CKillCalculator = CCalculatorT<&CLSID_KillCalculator>;
using CRegCalculator = CCalculatorT<&CLSID_RegCalculator>;
using CSuspendCalculator = CCalculatorT<&CLSID_SuspendCalculator>;

CServerAppModule _Module;

#if COM_TEST_SERVER == 6
// The in-process object the host keeps; it outlives the host objects.
CComPtr<ICalculator> g_held;

// Lets a client in another process steer an in-process object: hold creates it here, canUnloadNow
// asks its library whether it is still in use, and drop gives it up. The object sits in a global,
// so it is shared by all CHost objects and stays when the client releases its host.
class CHost : public CComObjectRootEx<CComSingleThreadModel>,
              public CComCoClass<CHost, &CLSID_Host>,
              public IDispatchImpl<IHost> {
 public:
  BEGIN_COM_MAP(CHost)
  COM_INTERFACE_ENTRY(IHost)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT hold(BSTR progId) override {
    CLSID clsid;
    HRESULT hr = CLSIDFromProgID(progId.c_str(), &clsid);
    if (FAILED(hr)) return hr;
    CComPtr<ICalculator> object;
    hr = object.CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER);
    if (FAILED(hr)) return hr;
    // A true result means that the object lives elsewhere. The call then fails and g_held keeps
    // what it held before.
    if (com::objectLocation(object, nullptr, nullptr))
      return Error("The object is not in the host's process", IID_IHost, E_UNEXPECTED);
    // Replaces and releases an object held earlier, so there is one held object at a time.
    g_held = object;
    return S_OK;
  }
  HRESULT drop() override {
    g_held.Release();
    return S_OK;
  }
  // Returns two results: the HRESULT tells whether the question could be put, and *result carries
  // the library's own answer, so an S_FALSE from the library arrives as data. *result is set only
  // when the entry point was found.
  HRESULT canUnloadNow(BSTR progId, LONG* result) override {
    CLSID clsid;
    HRESULT hr = CLSIDFromProgID(progId.c_str(), &clsid);
    if (FAILED(hr)) return hr;
    const std::string key = "CLSID\\" + guidToString(clsid) + "\\InprocServer32";
    HKEY server = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &server) != ERROR_SUCCESS)
      return REGDB_E_CLASSNOTREG;
    char path[4096];
    DWORD size = sizeof path;
    LSTATUS status =
        RegQueryValueExW(server, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(path), &size);
    RegCloseKey(server);
    if (status != ERROR_SUCCESS) return REGDB_E_CLASSNOTREG;
    // The stored size counts the terminating null, which is dropped here: 6 bytes for "/a.so" give
    // a path of 5 characters.
    const std::string file(path, size ? size - 1 : 0);
    // Only a library this process has loaded already.
    void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!library) return Error("Not loaded: " + file, IID_IHost, E_FAIL);
    auto entry = reinterpret_cast<HRESULT (*)()>(dlsym(library, "DllCanUnloadNow"));
    hr = entry ? S_OK : E_FAIL;
    if (entry) *result = LONG(entry());
    // RTLD_NOLOAD still adds a reference to a library that is loaded, so this close balances it
    // and leaves the library loaded as before.
    dlclose(library);
    return hr;
  }
  HRESULT get_lockCount(LONG* count) override {
    *count = _Module.GetLockCount();
    return S_OK;
  }
  HRESULT processId(LONG* pid) override {
    *pid = LONG(getpid());
    return S_OK;
  }
};
#endif

BEGIN_OBJECT_MAP(ObjectMap)
#if COM_TEST_SERVER == 1
OBJECT_ENTRY(CLSID_Calculator, CCalculator)
OBJECT_ENTRY(CLSID_FreeCalculator, CFreeCalculator)
OBJECT_ENTRY(CLSID_Solo, CSolo)
#elif COM_TEST_SERVER == 2
OBJECT_ENTRY(CLSID_IdleCalculator, CIdleCalculator)
#elif COM_TEST_SERVER == 3
OBJECT_ENTRY(CLSID_KillCalculator, CKillCalculator)
#elif COM_TEST_SERVER == 4
OBJECT_ENTRY(CLSID_RegCalculator, CRegCalculator)
#elif COM_TEST_SERVER == 5
OBJECT_ENTRY(CLSID_SuspendCalculator, CSuspendCalculator)
#elif COM_TEST_SERVER == 6
OBJECT_ENTRY(CLSID_Host, CHost)
#endif
END_OBJECT_MAP()

int main(int argc, char** argv) {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  CTextDocument::installMarshaller();
  _Module.Init(ObjectMap, nullptr, &LIBID_ComTestLib);
  // Short, so that the tests of idle exit are quick.
  _Module.m_dwTimeOut = 1000;
  _Module.m_dwPause = 200;
  // A switch starts with - or / and its case is ignored. The first registration switch ends the
  // program; other arguments, -Embedding among them, are passed over and the program goes on to
  // serve.
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg[0] != '-' && arg[0] != '/') continue;
    const bool unregister = strcasecmp(arg + 1, "UnregServer") == 0;
    if (unregister || strcasecmp(arg + 1, "RegServer") == 0) {
      const HRESULT hr = unregister ? _Module.UnregisterServer(TRUE) : _Module.RegisterServer(TRUE);
      // Only S_OK counts as success, so a success code such as S_FALSE is also printed and ends
      // with status 1.
      if (hr == S_OK) return 0;
      // The tests print what a registration that failed wrote here.
      std::string why;
      ComGetErrorInfo(&why);
      fprintf(stderr, "%s: 0x%08x %s\n", arg + 1, unsigned(hr), why.c_str());
      return 1;
    }
  }
  _Module.StartMonitor();
  // The classes are registered suspended and opened together by CoResumeClassObjects, so no
  // activation arrives while some of them are still unregistered.
  _Module.RegisterClassObjects(CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED);
  CoResumeClassObjects();
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0)) DispatchMessageW(&msg);
#if COM_TEST_SERVER == 6
  // Must come before Term and CoUninitialize: left to the static destructor, the release would run
  // after COM was shut down.
  g_held.Release();
#endif
  _Module.RevokeClassObjects();
  // Revoking first keeps new activations out; the pause then gives work already under way time to
  // end before the module is torn down.
  Sleep(_Module.m_dwPause);
  _Module.StopMonitor();
  _Module.Term();
  CoUninitialize();
  return 0;
}
