// qorLumoraSvc: the indexing and storage service program.
//   qorLumoraSvc [RegServer | Service | UnregServer | -Embedding]
// Words may carry a leading "-" or "/" and are compared without regard to
// case. "RegServer" registers the program's classes, its type library, its
// bus activation and its entry in the services list; "Service" also marks
// it as a service (the AppID's "LocalService"), which then does not end when
// its last object is released but only when stopped (SIGTERM);
// "UnregServer" removes all of it. Otherwise the program serves.
#include "idle/idle.h"
#include "indexsvc/qorLumoraSvc/documentmonitor.h"
#include "indexsvc/qorLumoraSvc/filtermonitor.h"
#include "indexsvc/qorLumoraSvc/service.h"
#include "platform/win/msgloop.h"
#include "platform/win/registry.h"

#include <glib-unix.h>
#include <signal.h>
#include <strings.h>
#include <syslog.h>

#include <cstdio>
#include <string>

using qorlumorasvc::_Module;

namespace {

constexpr const char kServiceName[] = "qorLumoraSvc";
constexpr const char kServicesKey[] = "Software\\QOR\\Lumora\\Services";
constexpr const char kServiceDisplayText[] = "Brevimark Lumora Index Service";
constexpr DWORD kFilterMonitorStopTimeout = 5000;

std::string appIdKey() {
  return "AppID\\" + guidToString(*com::findCoClassInfo(CLSID_IndexService)->typeLib->appId);
}

LSTATUS setText(HKEY root, const std::string& path, const char* name, const std::string& text) {
  HKEY key = nullptr;
  LSTATUS status = RegCreateKeyExW(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                   KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return status;
  status = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          DWORD(text.size() + 1));
  RegCloseKey(key);
  return status;
}

void deleteValue(HKEY root, const std::string& path, const char* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
  RegDeleteValueW(key, name);
  RegCloseKey(key);
}

bool registeredAsService() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, appIdKey().c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return false;
  DWORD size = 0;
  const bool found =
      RegQueryValueExW(key, "LocalService", nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS;
  RegCloseKey(key);
  return found;
}

int registerServer(bool asService) {
  HRESULT hr = _Module.RegisterServer(TRUE);
  if (SUCCEEDED(hr) &&
      setText(HKEY_LOCAL_MACHINE, kServicesKey, guidToString(CLSID_IndexService).c_str(),
              kServiceDisplayText) != ERROR_SUCCESS)
    hr = E_FAIL;
  if (SUCCEEDED(hr) && asService &&
      setText(HKEY_CLASSES_ROOT, appIdKey(), "LocalService", kServiceName) != ERROR_SUCCESS)
    hr = E_FAIL;
  if (FAILED(hr)) std::fprintf(stderr, "qorLumoraSvc: registration failed: 0x%08X\n", unsigned(hr));
  return FAILED(hr) ? 1 : 0;
}

int unregisterServer() {
  deleteValue(HKEY_CLASSES_ROOT, appIdKey(), "LocalService");
  deleteValue(HKEY_LOCAL_MACHINE, kServicesKey, guidToString(CLSID_IndexService).c_str());
  HRESULT hr = _Module.UnregisterServer(TRUE);
  if (FAILED(hr))
    std::fprintf(stderr, "qorLumoraSvc: unregistration failed: 0x%08X\n", unsigned(hr));
  return FAILED(hr) ? 1 : 0;
}

// A stop (SIGTERM) or an interrupt ends the loop like the last release
// does, so everything is put away in order.
gboolean onTerminate(gpointer) {
  PostQuitMessage(0);
  return G_SOURCE_CONTINUE;
}

int run() {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  qorlumorasvc::loadSystemSettings();

  const bool service = registeredAsService();
  if (!service) _Module.StartMonitor();
  qorlumorasvc::registerClassObjects(CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED);
  CoResumeClassObjects();
  syslog(LOG_INFO, "Service started");
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) g_unix_signal_add(signal, onTerminate, nullptr);

  // The program serves without either of these when they cannot be had.
  CIdleHook* idleHook = CIdleHook::createIdleHook();
  auto* filterMonitor = new CFilterMonitor();
  CDaemon::ThreadHandles filterMonitorThread;
  if (!filterMonitor->start(&filterMonitorThread, THREAD_PRIORITY_NORMAL))
    _Module.logger.write("The filter registration monitor cannot start.\n", __FILE__, __LINE__);

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0)) DispatchMessageW(&msg);

  _Module.closing = true;
  // The monitor object goes only once its thread has ended.
  if (!CDaemon::stop(&filterMonitorThread, kFilterMonitorStopTimeout, false) &&
      filterMonitorThread.thread) {
    _Module.logger.write("The filter registration monitor did not end within 5000 ms; waiting.\n",
                         __FILE__, __LINE__);
    WaitForSingleObject(filterMonitorThread.thread, INFINITE);
  }
  CDaemon::closeHandles(&filterMonitorThread);
  CDocumentMonitor::releaseInstance();
  releaseDocumentStore();
  delete idleHook;

  _Module.RevokeClassObjects();
  Sleep(_Module.m_dwPause);
  _Module.StopMonitor();
  qorlumorasvc::unloadSystemSettings();
  CoUninitialize();
  delete filterMonitor;
  syslog(LOG_INFO, "Service stopped");
  return 0;
}

std::string word(const char* argument) {
  while (*argument == '-' || *argument == '/') ++argument;
  return argument;
}

}  // namespace

int main(int argc, char** argv) {
  openlog(kServiceName, LOG_PID, LOG_USER);
  signal(SIGPIPE, SIG_IGN);
  // Marks that a program of the system runs; never signalled, never closed.
  CreateEventW(nullptr, TRUE, FALSE, "Global\\QOR_Lumora_Running");
  qorlumorasvc::installFolderResolvers();
  _Module.Init(qorlumorasvc::objectMap(), nullptr, &LIBID_QORLUMORASVCLib);

  for (int i = 1; i < argc; ++i) {
    const std::string w = word(argv[i]);
    if (strcasecmp(w.c_str(), "RegServer") == 0) return registerServer(false);
    if (strcasecmp(w.c_str(), "Service") == 0) return registerServer(true);
    if (strcasecmp(w.c_str(), "UnregServer") == 0) return unregisterServer();
  }
  return run();
}
