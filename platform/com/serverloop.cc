/*
 * Runs a server thread's message loop between publishing its class objects and revoking them; Unix
 * signals arrive as GLib sources, so onTerminate posts the quit message from the main loop and not
 * from inside a signal handler.
 */
#include "platform/com/serverloop.h"

#include "platform/win/msgloop.h"

#include <glib-unix.h>
#include <signal.h>

namespace com {
namespace {

// A terminating signal ends the loop as the idle shutdown would.
gboolean onTerminate(gpointer) {
  PostQuitMessage(0);
  return G_SOURCE_CONTINUE;
}

}  // namespace

HRESULT serveClassObjects(CServerAppModule& module, DWORD flags,
                          const std::function<void()>& serving) {
  // Suspended, so that no client is served before the monitor runs; CoResumeClassObjects opens
  // them.
  HRESULT hr = module.RegisterClassObjects(CLSCTX_LOCAL_SERVER, flags | REGCLS_SUSPENDED);
  if (FAILED(hr)) return hr;
  if (!module.StartMonitor()) {
    module.RevokeClassObjects();
    return E_FAIL;
  }
  hr = CoResumeClassObjects();
  if (FAILED(hr)) {
    module.RevokeClassObjects();
    module.StopMonitor();
    return hr;
  }
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) g_unix_signal_add(signal, onTerminate, nullptr);
  if (serving) serving();

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0)) DispatchMessageW(&msg);

  module.RevokeClassObjects();
  Sleep(module.m_dwPause);
  module.StopMonitor();
  return S_OK;
}

}  // namespace com
