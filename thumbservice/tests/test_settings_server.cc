// thumbTestSettings: the system settings class of the indexing service for
// the thumbnail service's tests: IqorProperties over "system.xml" in the
// machine's application-data folder, read anew for every call so that a
// test can change it between calls. The executable folder is the one of
// the build's thumbnail maker unless "/*/test/@executables" names another
// (a test's stand-in maker); the application-data folder is the machine's.
//   thumbTestSettings [-RegServer | -UnregServer | -Embedding]
#include "platform/com/module.h"
#include "platform/win/msgloop.h"
#include "runtime/files.h"
#include "settings/propertyserver.h"
#include "thumbservice/tests/thumbtest.h"

#include <strings.h>

namespace {

CServerAppModule _Module;

std::string systemXml() {
  return makePath(getCommonApplicationDataFolder(true), "system", "xml");
}

class CSystemProperties : public CComObjectRootEx<CComSingleThreadModel>,
                          public CComCoClass<CSystemProperties, &CLSID_SystemProperties>,
                          public IDispatchImpl<IqorProperties> {
 public:
  BEGIN_COM_MAP(CSystemProperties)
  COM_INTERFACE_ENTRY(IqorProperties)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT getXPath(BSTR xpath, VARIANT defaultValue, VARIANT* value) override {
    try {
      CPropertyServer server;
      server.load(systemXml());
      *value = server.getXPath(xpath, defaultValue);
      return S_OK;
    } catch (...) {
      return ComResultOfCurrentException();
    }
  }
  HRESULT setXPath(BSTR xpath, VARIANT value) override {
    try {
      CPropertyServer server;
      server.load(systemXml());
      server.setXPath(xpath, value);
      server.save(systemXml());
      return S_OK;
    } catch (...) {
      return ComResultOfCurrentException();
    }
  }
  // The thumbnail agents find the maker here.
  HRESULT getExecutableDirectoryPath(BSTR* path) override {
    if (!path) return E_POINTER;
    try {
      CPropertyServer server;
      server.load(systemXml());
      const std::string folder =
          _bstr_t(server.getXPath("/*/test/@executables", _variant_t(""))).str();
      *path = folder.empty() ? std::string(LUMORA_BUILD_DIR "/thumbmaker") : folder;
      return S_OK;
    } catch (...) {
      return ComResultOfCurrentException();
    }
  }
  HRESULT getApplicationDataPath(BSTR* path) override {
    if (!path) return E_POINTER;
    *path = getCommonApplicationDataFolder(true);
    return S_OK;
  }
  HRESULT getTempPath(BSTR*) override { return E_NOTIMPL; }
};

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_SystemProperties, CSystemProperties)
END_OBJECT_MAP()

}  // namespace

int main(int argc, char** argv) {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  _Module.Init(ObjectMap, nullptr, &LIBID_ThumbTestSettingsLib);
  _Module.m_dwTimeOut = 1000;
  _Module.m_dwPause = 100;
  for (int i = 1; i < argc; ++i) {
    if (strcasecmp(argv[i], "-UnregServer") == 0) return _Module.UnregisterServer(TRUE) == S_OK ? 0 : 1;
    if (strcasecmp(argv[i], "-RegServer") == 0) return _Module.RegisterServer(TRUE) == S_OK ? 0 : 1;
  }
  _Module.StartMonitor();
  _Module.RegisterClassObjects(CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED);
  CoResumeClassObjects();
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0)) DispatchMessageW(&msg);
  _Module.RevokeClassObjects();
  Sleep(_Module.m_dwPause);
  _Module.StopMonitor();
  _Module.Term();
  CoUninitialize();
  return 0;
}
