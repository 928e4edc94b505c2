// qorLumora: the request broker program.
//   qorLumora [-RegServer | -UnregServer | -Embedding]
// Tokens after "-" or "/" are compared without regard to case. Without
// RegServer or UnregServer the program serves until about 5 s after its
// last object is released. On a configured installation it serves only
// while the tray program runs (its mutex "Global\QOR_Lumora_UI_Running").
#include "broker/qorLumora/broker.h"
#include "broker/qorLumora/keptthreads.h"
#include "broker/qorLumora/roster.h"
#include "broker/qorLumora/soapchef.h"
#include "platform/com/serverloop.h"
#include "platform/win/kernel.h"
#include "platform/win/msgloop.h"
#include "runtime/registrykey.h"

#include <glib-unix.h>
#include <malloc.h>
#include <signal.h>
#include <strings.h>

#include <cstdio>
#include <sstream>
#include <string>

using qorlumora::_Module;

namespace {

std::string word(const char* argument) {
  while (*argument == '-' || *argument == '/') ++argument;
  return argument;
}

// An interrupt or a stop ends the loop like the last release does, so the
// server list is written back in order.
gboolean onTerminate(gpointer) {
  PostQuitMessage(0);
  return G_SOURCE_CONTINUE;
}

int finish(int code) {
  _Module.Term();
  CoUninitialize();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  // Every order builds and drops a few megabytes of documents on a worker
  // thread; handing that memory back to the system after each order
  // made the next one fault it in again, page by page, at a cost of about
  // half of an order's time. The heap keeps up to this much instead.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_MMAP_THRESHOLD, 8 << 20);
  MSXML2::IXMLHTTPRequest::setProcessResponseBudget(qorlumora::kResponseBudget);
  // Other programs test for this; never signalled, kept for the program's life.
  CreateEventW(nullptr, TRUE, FALSE, "Global\\QOR_Lumora_Running");
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  _Module.Init(qorlumora::objectMap(), nullptr, &LIBID_QORLUMORALib);

  for (int i = 1; i < argc; ++i) {
    const std::string w = word(argv[i]);
    if (strcasecmp(w.c_str(), "UnregServer") == 0)
      return finish(FAILED(_Module.UnregisterServer(TRUE)) ? 1 : 0);
    if (strcasecmp(w.c_str(), "RegServer") == 0)
      return finish(FAILED(_Module.RegisterServer(TRUE)) ? 1 : 0);
  }

  if (isConfigured()) {
    HANDLE tray = OpenMutexW(SYNCHRONIZE, FALSE, "Global\\QOR_Lumora_UI_Running");
    if (!tray) {
      com::declineWaitingCalls();
      return finish(0);
    }
    CloseHandle(tray);
  }

  const HRESULT loaded = _Module.roster().load();
  if (FAILED(loaded)) {
    CSimpleLogger log("LMR", true, true);
    std::ostringstream text;
    text << "The server list could not be loaded: 0x" << std::hex << uint32_t(loaded) << "\n";
    log.write(text.str());
  }

  _Module.m_dwTimeOut = 5000;
  _Module.StartMonitor();
  _Module.RegisterClassObjects(CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED);
  CoResumeClassObjects();
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) g_unix_signal_add(signal, onTerminate, nullptr);

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0)) DispatchMessageW(&msg);

  _Module.RevokeClassObjects();
  // The orders in hand end first (a running query is never cut); idle
  // workers end at once.
  if (!qorlumora::contentIndexWorkers().close(20000)) {
    CSimpleLogger log("LMR", true, true);
    log.write("Content-index workers still busy 20 s after the end; left to end on their own\n");
  }
  _Module.roster().save();
  Sleep(1000);
  _Module.StopMonitor();
  return finish(0);
}
