// qorTMonitor: the thumbnail service program, a local COM server.
//   qorTMonitor [-RegServer | -Service | -UnregServer | -Embedding]
// Switches begin with "-" or "/" and are compared without regard to case;
// other switches are skipped. "RegServer" registers the program as a local
// server, "Service" also marks it as a service (the AppID's "LocalService"),
// "UnregServer" removes it all; each first stops an instance that is
// running (the owner of the program's bus name), since it would go on in
// the mode it was started in. As a local server the program serves until a
// few seconds after its last object is released; as a service until it is
// stopped (SIGTERM). The exit code is the HRESULT of the registration or of
// the server (the system keeps its low byte).
#include "platform/com/module.h"
#include "platform/com/serverloop.h"
#include "platform/com/wire.h"
#include "platform/win/folders.h"
#include "platform/win/kernel.h"
#include "platform/win/msgloop.h"
#include "platform/win/registry.h"
#include "thumbservice/jitthumbnail.h"
#include "thumbservice/thumbnailactivitymonitor.h"
#include "thumbservice/thumbnailmonitoraccessor.h"
#include "thumbservice/thumbnailqueue.h"
#include "thumbservice/thumbnailservice.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

// Delayed shutdown: 5000 ms without a lock, then a pause of 1000 ms.
CServerAppModule _Module;

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_ThumbnailMonitorAccessor, CThumbnailMonitorAccessor)
OBJECT_ENTRY(CLSID_ThumbnailService, CThumbnailService)
OBJECT_ENTRY(CLSID_JitThumbnail, CJitThumbnail)
OBJECT_ENTRY(CLSID_ThumbnailActivityMonitor, CThumbnailActivityMonitor)
END_OBJECT_MAP()

constexpr char kServiceName[] = "QORTMonitor";
constexpr char kAppIdKey[] = "AppID\\{8C716046-1DD3-457E-BA81-D934CDC87B60}";
// How long a registration waits for a running instance to end.
constexpr int kStopWaitMs = 60000;

void report(const char* text) {
  std::fprintf(stderr, "%s: %s\n", kServiceName, text);
  syslog(LOG_ERR, "%s", text);
}

bool registeredAsService() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, kAppIdKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return false;
  DWORD size = 0;
  const bool found =
      RegQueryValueExW(key, "LocalService", nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS;
  RegCloseKey(key);
  return found;
}

void removeServiceValue() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, kAppIdKey, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
  RegDeleteValueW(key, "LocalService");
  RegCloseKey(key);
}

// The process owning this program's bus name; 0 when none does.
pid_t runningInstance() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return 0;
  const std::string name = com::busNameForProgram(folders::executable());
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return 0;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return pid_t(pid) == getpid() ? 0 : pid_t(pid);
}

// Stops a running instance and waits for its end; false when it cannot be
// stopped or does not end in time.
bool stopRunningInstance() {
  const pid_t pid = runningInstance();
  if (pid == 0) return true;
  const int process = int(syscall(SYS_pidfd_open, pid, 0));
  if (process < 0) return errno == ESRCH;
  bool ended = false;
  if (kill(pid, SIGTERM) == 0 || errno == ESRCH) {
    pollfd wait{process, POLLIN, 0};
    int ready;
    do {
      ready = poll(&wait, 1, kStopWaitMs);
    } while (ready < 0 && errno == EINTR);
    ended = ready > 0;
  }
  close(process);
  if (!ended) report("Could not stop service");
  return ended;
}

HRESULT registerServer(bool asService) {
  if (!stopRunningInstance()) return E_FAIL;
  removeServiceValue();
  HRESULT hr = _Module.RegisterServer(TRUE);
  if (SUCCEEDED(hr) && asService) {
    HKEY key = nullptr;
    LSTATUS status = RegCreateKeyExW(HKEY_CLASSES_ROOT, kAppIdKey, 0, nullptr,
                                     REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                                     nullptr);
    if (status == ERROR_SUCCESS) {
      status = RegSetValueExW(key, "LocalService", 0, REG_SZ,
                              reinterpret_cast<const BYTE*>(kServiceName), sizeof kServiceName);
      RegCloseKey(key);
    }
    if (status != ERROR_SUCCESS) {
      report("Could not start service");
      hr = E_FAIL;
    }
  }
  return hr;
}

HRESULT unregisterServer() {
  if (!stopRunningInstance()) return E_FAIL;
  removeServiceValue();
  return _Module.UnregisterServer(TRUE);
}

gboolean onTerminate(gpointer) {
  PostQuitMessage(0);
  return G_SOURCE_CONTINUE;
}

// As a service the program lives until it is stopped, whatever its
// clients do: no delayed shutdown.
HRESULT serveAsService() {
  HRESULT hr = _Module.RegisterClassObjects(CLSCTX_LOCAL_SERVER,
                                            REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED);
  if (FAILED(hr)) return hr;
  if (!_Module.dwThreadID) _Module.dwThreadID = GetCurrentThreadId();
  hr = CoResumeClassObjects();
  if (FAILED(hr)) {
    _Module.RevokeClassObjects();
    return hr;
  }
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) g_unix_signal_add(signal, onTerminate, nullptr);
  syslog(LOG_INFO, "Service started");
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0)) DispatchMessageW(&msg);
  return S_OK;
}

}  // namespace

int main(int argc, char** argv) {
  openlog(kServiceName, LOG_PID, LOG_USER);
  // Marks that a program of the system runs; held until the process ends.
  CreateEventW(nullptr, TRUE, FALSE, "Global\\QOR_Lumora_Running");

  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return -1;
  _Module.Init(ObjectMap, nullptr, &LIBID_qorTMonitorLib);

  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg[0] != '-' && arg[0] != '/') continue;
    HRESULT hr;
    if (strcasecmp(arg + 1, "UnregServer") == 0) {
      hr = unregisterServer();
    } else if (strcasecmp(arg + 1, "RegServer") == 0) {
      hr = registerServer(false);
    } else if (strcasecmp(arg + 1, "Service") == 0) {
      hr = registerServer(true);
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

  const bool service = registeredAsService();
  HRESULT hr = service ? serveAsService() : com::serveClassObjects(_Module, REGCLS_MULTIPLEUSE);
  // The shutdown sequence.
  CThumbnailQueue::instance().releaseDocument();
  CThumbnailMonitorAccessor::reap();
  if (service) {
    _Module.RevokeClassObjects();
    syslog(LOG_INFO, "Service stopped");
  }
  _Module.Term();
  CoUninitialize();
  return int(hr);
}
