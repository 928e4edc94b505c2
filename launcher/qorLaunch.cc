// qorLaunch: the launcher program, a local COM server.
//   qorLaunch [-RegServer | -UnregServer | -Embedding]
// Switches begin with "-" or "/" and are compared without regard to case;
// other switches are skipped. Its classes are single-use: each object gets
// a launcher process of its own, which ends about 100 ms after the release.
#include "indexsvc/client/systemsettings.h"
#include "launcher/exemodule.h"
#include "launcher/launch.h"
#include "platform/com/module.h"
#include "platform/com/serverloop.h"
#include "platform/win/kernel.h"
#include "platform/win/msgloop.h"

#include <strings.h>

namespace {

CServerAppModule _Module;

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_Launch, CLaunch)
OBJECT_ENTRY(CLSID_Launch2, CLaunch2)
END_OBJECT_MAP()

}  // namespace

int main(int argc, char** argv) {
  // Marks that a program of the system runs; held until the process ends.
  CreateEventW(nullptr, TRUE, FALSE, "Global\\QOR_Lumora_Running");
  // One launcher serves one object: it ends soon after the release.
  _Module.m_dwTimeOut = 100;
  _Module.m_dwPause = 0;

  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return -1;
  // The log folder is the "Debug" folder of the repository the system
  // settings name.
  installSystemSettingsResolvers();
  _Module.Init(ObjectMap, nullptr, &LIBID_QORLAUNCHLib);

  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg[0] != '-' && arg[0] != '/') continue;
    HRESULT hr;
    if (strcasecmp(arg + 1, "UnregServer") == 0) {
      hr = _Module.UnregisterServer(TRUE);
    } else if (strcasecmp(arg + 1, "RegServer") == 0) {
      hr = _Module.RegisterServer(TRUE);
    } else {
      continue;
    }
    _Module.Term();
    CoUninitialize();
    return int(hr);
  }

  HRESULT hr = com::serveClassObjects(_Module, REGCLS_SINGLEUSE, [] {
    CExeModule::log("Launch server started", __FILE__, __LINE__);
  });
  if (SUCCEEDED(hr)) CExeModule::log("Launch server ended", __FILE__, __LINE__);
  _Module.Term();
  CoUninitialize();
  return int(hr);
}
