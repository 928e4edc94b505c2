// qorCache: the retrieval cache program, a local COM server serving
// Retriever and Download to every client of the session.
//   qorCache [-RegServer | -UnregServer | -Embedding]
// Switches begin with "-" or "/" and are compared without regard to case;
// the first of the two names decides, other switches are skipped. The
// exit code is the registration's result, or 0 after serving until about
// six seconds after the last object was released.
#include "cache/cachefiles.h"
#include "cache/download.h"
#include "cache/retriever.h"
#include "platform/com/module.h"
#include "platform/com/serverloop.h"
#include "platform/win/kernel.h"

#include <strings.h>

namespace {

// Delayed shutdown: 5000 ms without a lock, then a pause of 1000 ms.
CServerAppModule _Module;

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_Retriever, CRetriever)
OBJECT_ENTRY(CLSID_Download, CDownload)
END_OBJECT_MAP()

}  // namespace

int main(int argc, char** argv) {
  // Marks that a program of the system runs; held until the process ends.
  CreateEventW(nullptr, TRUE, FALSE, "Global\\QOR_Lumora_Running");
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return -1;
  qorcache::cacheRoot(true);
  _Module.Init(ObjectMap, nullptr, &LIBID_QORCACHELib);

  HRESULT hr = S_OK;
  bool registration = false;
  for (int i = 1; i < argc && !registration; ++i) {
    const char* arg = argv[i];
    if (arg[0] != '-' && arg[0] != '/') continue;
    if (strcasecmp(arg + 1, "UnregServer") == 0) {
      hr = _Module.UnregisterServer(TRUE);
      registration = true;
    } else if (strcasecmp(arg + 1, "RegServer") == 0) {
      hr = _Module.RegisterServer(TRUE);
      registration = true;
    }
  }
  if (!registration) {
    hr = com::serveClassObjects(_Module, REGCLS_MULTIPLEUSE);
    if (SUCCEEDED(hr)) hr = S_OK;
  }
  _Module.Term();
  CoUninitialize();
  return int(hr);
}
