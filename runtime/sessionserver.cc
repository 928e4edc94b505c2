// The start-up of the session server programs.
#include "runtime/sessionserver.h"

#include "platform/com/serverloop.h"
#include "platform/win/kernel.h"
#include "platform/win/memorybound.h"
#include "platform/win/msgloop.h"
#include "runtime/locks.h"

#include <glib-unix.h>
#include <signal.h>
#include <strings.h>

namespace QOR {

namespace {

// A terminating signal ends the loop as the idle end would.
gboolean onTerminate(gpointer) {
  PostQuitMessage(0);
  return G_SOURCE_CONTINUE;
}

void serve(CComModule& module, CExeModule& exeModule) {
  // A session reads what any sender made: a hostile message must fail its
  // own allocation, not take the machine's memory.
  memorybound::limitProcess(memorybound::serverShare());
  QOR::PriorityClass idle(IDLE_PRIORITY_CLASS);
  if (!exeModule.StartMonitor()) return;
  if (FAILED(module.RegisterClassObjects(CLSCTX_LOCAL_SERVER, REGCLS_SINGLEUSE))) return;
  guint sources[3];
  int n = 0;
  for (int signal : {SIGINT, SIGTERM, SIGHUP})
    sources[n++] = g_unix_signal_add(signal, onTerminate, nullptr);

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0)) DispatchMessageW(&msg);

  for (guint source : sources) g_source_remove(source);
  module.RevokeClassObjects();
  Sleep(1000);
}

}  // namespace

ServerSwitch scanServerSwitches(const std::vector<std::string>& arguments) {
  // The command line as one text, its words joined by blanks.
  std::string line;
  for (const std::string& word : arguments) {
    if (!line.empty()) line += ' ';
    line += word;
  }
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '-' && line[i] != '/') continue;
    const char* rest = line.c_str() + i + 1;
    if (strcasecmp(rest, "UnregServer") == 0) return ServerSwitch::kUnregServer;
    if (strcasecmp(rest, "RegServer") == 0) return ServerSwitch::kRegServer;
  }
  return ServerSwitch::kNone;
}

int runSessionServer(CComModule& module, CExeModule& exeModule, com::ObjectMapEntry* objectMap,
                     const GUID* libid, int argc, char** argv,
                     const ServerRegistration& ownEntries) {
  CreateEventW(nullptr, TRUE, FALSE, "Global\\QOR_Lumora_Running");

  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return -1;
  module.Init(objectMap, nullptr, libid);
  module.setLockHandlers([&exeModule] { return exeModule.Lock(); },
                         [&exeModule] { return exeModule.Unlock(); });
  exeModule.setSuspendClassObjects([] { CoSuspendClassObjects(); });

  HRESULT exitCode = S_OK;
  const ServerSwitch choice = scanServerSwitches(std::vector<std::string>(argv + 1, argv + argc));
  if (choice == ServerSwitch::kUnregServer) {
    if (ownEntries) ownEntries(false);
    exitCode = module.UnregisterServer(TRUE);
  } else if (choice == ServerSwitch::kRegServer) {
    if (ownEntries) ownEntries(true);
    exitCode = module.RegisterServer(TRUE);
  } else if (HANDLE tray = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, "Global\\QOR_Lumora_UI_Running")) {
    // Only tested, never held.
    CloseHandle(tray);
    serve(module, exeModule);
  } else {
    com::declineWaitingCalls();
  }

  module.Term();
  CoUninitialize();
  return int(exitCode);
}

}  // namespace QOR
