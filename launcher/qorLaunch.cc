// qorLaunch: the launcher program, a local COM server.
//   qorLaunch [-RegServer | -UnregServer | -Embedding]
// Switches begin with "-" or "/" and are compared without regard to case;
// other switches are skipped. Its classes are single-use: each object gets
// a launcher process of its own, which ends about 100 ms after the release.
#include "launcher/exemodule.h"
#include "launcher/launch.h"
#include "platform/com/module.h"
#include "platform/win/kernel.h"
#include "platform/win/msgloop.h"

#include <glib-unix.h>
#include <signal.h>
#include <strings.h>

namespace {

CServerAppModule _Module;

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_Launch, CLaunch)
OBJECT_ENTRY(CLSID_Launch2, CLaunch2)
END_OBJECT_MAP()

gboolean onTerminate(gpointer) {
  PostQuitMessage(0);
  return G_SOURCE_CONTINUE;
}

HRESULT runServer() {
  HRESULT hr = _Module.RegisterClassObjects(CLSCTX_LOCAL_SERVER,
                                            REGCLS_SINGLEUSE | REGCLS_SUSPENDED);
  if (FAILED(hr)) return hr;
  if (!_Module.StartMonitor()) {
    _Module.RevokeClassObjects();
    return E_FAIL;
  }
  hr = CoResumeClassObjects();
  if (FAILED(hr)) {
    _Module.RevokeClassObjects();
    _Module.StopMonitor();
    return hr;
  }
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) g_unix_signal_add(signal, onTerminate, nullptr);
  CExeModule::log("Launch server started", __FILE__, __LINE__);

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0)) DispatchMessageW(&msg);

  CExeModule::log("Launch server ended", __FILE__, __LINE__);
  _Module.RevokeClassObjects();
  Sleep(_Module.m_dwPause);
  _Module.StopMonitor();
  return S_OK;
}

}  // namespace

int main(int argc, char** argv) {
  // Marks that a program of the system runs; held until the process ends.
  CreateEventW(nullptr, TRUE, FALSE, "Global\\QOR_Lumora_Running");
  // One launcher serves one object: it ends soon after the release.
  _Module.m_dwTimeOut = 100;
  _Module.m_dwPause = 0;

  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return -1;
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

  HRESULT hr = runServer();
  _Module.Term();
  CoUninitialize();
  return int(hr);
}
