// qorTMonitor: the thumbnail service program, a local COM server.
//   qorTMonitor [-RegServer | -UnregServer | -Embedding]
// Switches begin with "-" or "/" and are compared without regard to case;
// other switches are skipped. Without RegServer or UnregServer the program
// serves its classes until a few seconds after its last object is released.
// The exit code is the HRESULT of the registration or of the server (the
// system keeps its low byte).
#include "platform/com/module.h"
#include "platform/com/serverloop.h"
#include "platform/win/kernel.h"
#include "platform/win/msgloop.h"
#include "platform/win/registry.h"
#include "thumbservice/thumbnailmonitoraccessor.h"
#include "thumbservice/thumbnailqueue.h"
#include "thumbservice/thumbnailservice.h"

#include <strings.h>

namespace {

// Delayed shutdown: 5000 ms without a lock, then a pause of 1000 ms.
CServerAppModule _Module;

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_ThumbnailMonitorAccessor, CThumbnailMonitorAccessor)
OBJECT_ENTRY(CLSID_ThumbnailService, CThumbnailService)
END_OBJECT_MAP()

constexpr char kAppIdKey[] = "AppID\\{8C716046-1DD3-457E-BA81-D934CDC87B60}";

}  // namespace

int main(int argc, char** argv) {
  // Marks that a program of the system runs; held until the process ends.
  CreateEventW(nullptr, TRUE, FALSE, "Global\\QOR_Lumora_Running");

  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return -1;
  _Module.Init(ObjectMap, nullptr, &LIBID_qorTMonitorLib);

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

  // A program that was never registered does not serve.
  HKEY appId = nullptr;
  LSTATUS status = RegOpenKeyExW(HKEY_CLASSES_ROOT, kAppIdKey, 0, KEY_READ, &appId);
  if (status != ERROR_SUCCESS) return int(status);
  RegCloseKey(appId);

  HRESULT hr = com::serveClassObjects(_Module, REGCLS_MULTIPLEUSE);
  CThumbnailQueue::instance().releaseDocument();
  CThumbnailMonitorAccessor::reap();
  _Module.Term();
  CoUninitialize();
  return int(hr);
}
