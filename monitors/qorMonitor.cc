// qorMonitor: the monitor server of the feeds, mail and PIM sources, a
// local COM server.
//   qorMonitor [-RegServer | -UnregServer | -Embedding]
// Switches begin with "-" or "/" and are compared without regard to case;
// the first of RegServer and UnregServer acts and the program ends without
// serving, whether or not the tray program runs; other switches are skipped.
// Otherwise it serves only while the tray program's mutex exists, and ends
// about two seconds after its last object and its last worker are gone.
//
// The threads that serve calls keep the priority the program found, which
// is therefore never changed and never needs restoring: a thread that left
// it for idle scheduling could not come back, so the workers (monitors,
// pipe servers) run at idle on their own.
#include "monitors/qorFeeds/feedsmanager.h"
#include "monitors/qorFeeds/feedsservice.h"
#include "monitors/qorFeeds/feedsstore.h"
#include "monitors/qorFeeds/feedsstoreaccessor.h"
#include "monitors/qorFeeds/rssfeed.h"
#include "monitors/qorMail/mailmanager.h"
#include "monitors/qorMail/mailservice.h"
#include "monitors/qorMail/mailstore.h"
#include "monitors/qorMail/mailstoreaccessor.h"
#include "monitors/qorPim/pimmanager.h"
#include "monitors/qorPim/pimservice.h"
#include "monitors/qorPim/pimstore.h"
#include "monitors/qorPim/pimstoreaccessor.h"
#include "platform/com/module.h"
#include "platform/com/serverloop.h"
#include "platform/win/kernel.h"
#include "platform/win/msgloop.h"
#include "platform/win/registry.h"
#include "runtime/exemodule.h"

#include <glib-unix.h>
#include <signal.h>
#include <strings.h>

#include <cstring>
#include <string>
#include <utility>

namespace {

// Counts the locks of the objects and workers and ends the program when
// they are gone.
CExeModule _Monitor("Global\\QOR_Lumora feeds shutdown event");
// The class table; its locks go to _Monitor.
CComModule _Module;

// The stores are made only by the store factories of this process, one
// per source: a second store object over the same file would write its
// stale view over the shared one's, or clear it. Other programs read them
// through the accessors, so their classes refuse every creation request.
HRESULT refuseStoreCreation(IUnknown*, REFIID, void** object) {
  if (object) *object = nullptr;
  return E_ACCESSDENIED;
}

#define STORE_ENTRY(clsid) {&(clsid), &refuseStoreCreation, nullptr, 0},

BEGIN_OBJECT_MAP(ObjectMap)
STORE_ENTRY(CLSID_BasicFeedsStore)
STORE_ENTRY(CLSID_BasicMailStore)
STORE_ENTRY(CLSID_BasicPimStore)
OBJECT_ENTRY(CLSID_FeedsManager, CFeedsManager)
OBJECT_ENTRY(CLSID_FeedsService, CFeedsService)
OBJECT_ENTRY(CLSID_FeedsStoreAccessor, CFeedsStoreAccessor)
STORE_ENTRY(CLSID_JetFeedsStore)
STORE_ENTRY(CLSID_JetMailStore)
STORE_ENTRY(CLSID_JetPimStore)
OBJECT_ENTRY(CLSID_MailManager, CMailManager)
OBJECT_ENTRY(CLSID_MailService, CMailService)
OBJECT_ENTRY(CLSID_MailStoreAccessor, CMailStoreAccessor)
OBJECT_ENTRY(CLSID_PimManager, CPimManager)
OBJECT_ENTRY(CLSID_PimService, CPimService)
OBJECT_ENTRY(CLSID_PimStoreAccessor, CPimStoreAccessor)
OBJECT_ENTRY(CLSID_RSSFeed, CRSSFeed)
END_OBJECT_MAP()

// The services list that other programs enumerate: one key per service,
// named by its CLSID, its default value the service's display text.
constexpr const char kServicesKey[] = "Software\\QOR\\Lumora\\Services";
const std::pair<const CLSID*, const char*> kServices[] = {
    {&CLSID_FeedsService, CFeedsService::kServicesValue},
    {&CLSID_MailService, CMailService::kServicesValue},
    {&CLSID_PimService, CPimService::kServicesValue}};

HRESULT registerServices() {
  for (const auto& [clsid, text] : kServices) {
    HKEY key = nullptr;
    const std::string path = std::string(kServicesKey) + "\\" + guidToString(*clsid);
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
      return E_FAIL;
    const LSTATUS status = RegSetValueExW(key, nullptr, 0, REG_SZ,
                                          reinterpret_cast<const BYTE*>(text),
                                          DWORD(std::strlen(text) + 1));
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) return E_FAIL;
  }
  return S_OK;
}

void unregisterServices() {
  for (const auto& [clsid, text] : kServices)
    SHDeleteKeyW(HKEY_LOCAL_MACHINE,
                 (std::string(kServicesKey) + "\\" + guidToString(*clsid)).c_str());
}

// A terminating signal ends the loop as the idle end would.
gboolean onTerminate(gpointer) {
  PostQuitMessage(0);
  return G_SOURCE_CONTINUE;
}

// How long the end of the program waits for its workers' ends.
constexpr DWORD kWorkersEndBound = 20000;

// The loop may have ended by a signal while workers run: they are stopped
// and waited for, so that their stores are released (an XML store writes
// its file then) before the program's statics go.
void retireWorkers() {
  CFeedsService::monitorSlot().stop();
  CMailService::monitorSlot().stop();
  CMailService::serverSlot().stop();
  CPimService::monitorSlot().stop();
  CPimService::serverSlot().stop();
  waitForRetiredWorkers(kWorkersEndBound);
}

void serve() {
  _Monitor.StartMonitor();
  _Module.RegisterClassObjects(CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED);
  CoResumeClassObjects();
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) g_unix_signal_add(signal, onTerminate, nullptr);

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0)) DispatchMessageW(&msg);

  _Module.RevokeClassObjects();
  retireWorkers();
  Sleep(1000);
}

}  // namespace

int main(int argc, char** argv) {
  // Marks that a program of the system runs; held until the process ends.
  CreateEventW(nullptr, TRUE, FALSE, "Global\\QOR_Lumora_Running");

  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return -1;
  _Module.Init(ObjectMap, nullptr, &LIBID_QORMonitor);
  _Module.setLockHandlers([] { return _Monitor.Lock(); }, [] { return _Monitor.Unlock(); });
  _Monitor.setSuspendClassObjects([] { CoSuspendClassObjects(); });

  HRESULT exitCode = S_OK;
  bool registration = false;
  for (int i = 1; i < argc && !registration; ++i) {
    const char* arg = argv[i];
    if (arg[0] != '-' && arg[0] != '/') continue;
    if (strcasecmp(arg + 1, "UnregServer") == 0) {
      unregisterServices();
      exitCode = _Module.UnregisterServer(TRUE);
      registration = true;
    } else if (strcasecmp(arg + 1, "RegServer") == 0) {
      exitCode = _Module.RegisterServer(TRUE);
      if (SUCCEEDED(exitCode)) exitCode = registerServices();
      registration = true;
    }
  }

  // The tray program's mutex: only tested, never held.
  if (HANDLE tray = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, "Global\\QOR_Lumora_UI_Running")) {
    CloseHandle(tray);
    if (!registration) serve();
  } else {
    com::declineWaitingCalls();
  }

  _Module.Term();
  CoUninitialize();
  return int(exitCode);
}
