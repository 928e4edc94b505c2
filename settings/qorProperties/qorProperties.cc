// qorProperties: the user settings server program.
//   qorProperties [-RegServer | -UnregServer | -Embedding]
// Tokens are separated by "-", "/" or blanks and compared without regard to
// case; without RegServer or UnregServer the program serves until a few
// seconds after its last object is released.
#include "settings/qorProperties/properties.h"

#include "platform/win/folders.h"
#include "platform/win/kernel.h"
#include "platform/win/msgloop.h"
#include "runtime/files.h"

#include <glib-unix.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <vector>

namespace qorproperties {

CExeModule _Module;

}  // namespace qorproperties

namespace {

using qorproperties::_Module;

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_Properties, CProperties)
END_OBJECT_MAP()

std::vector<std::string> commandTokens(int argc, char** argv) {
  std::vector<std::string> tokens;
  for (int i = 1; i < argc; ++i) {
    std::string token;
    for (const char* p = argv[i];; ++p) {
      if (*p == '\0' || *p == '-' || *p == '/' || *p == ' ' || *p == '\t') {
        if (!token.empty()) tokens.push_back(token);
        token.clear();
        if (*p == '\0') break;
      } else {
        token += *p;
      }
    }
  }
  return tokens;
}

// The settings document: "user.xml", else the older "config.xml" converted
// once, else an empty document.
void loadProperties() {
  CSimpleLogger& log = _Module.logger;
  try {
    _Module.server = new CPropertyServer();
    if (_Module.server->load(qorproperties::userXmlPath())) {
      log.write("user.xml loaded.\n");
      return;
    }
    log.write("Unable to load user.xml.\n");
    log.write("Attempting to locate previous version of config.xml.\n");
    if (_Module.server->load(qorproperties::configXmlPath())) {
      // Only a conversion that reached the disk retires the old file.
      _Module.server->save(qorproperties::userXmlPath());
      std::rename(qorproperties::configXmlPath().c_str(),
                  qorproperties::convertedConfigXmlPath().c_str());
    } else {
      _Module.server->setXPath("/", "<properties/>");
      log.write("Unable to load config.xml. No properties!\n");
    }
  } catch (const _com_error& e) {
    std::ostringstream text;
    text << "COM Error: 0x" << std::hex << uint32_t(e.Error()) << " " << e.ErrorMessage()
         << " loading backing properties XML.";
    log.write(text.str() + "\n");
  } catch (...) {
    log.write("Unspecified exception caught loading backing properties XML\n");
  }
}

// The console control handler: an interrupt or a termination ends the loop
// like the last release does, so the document is put away in order.
gboolean onTerminate(gpointer) {
  PostQuitMessage(0);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  // Marks that a program of the system runs; never signalled, never closed.
  CreateEventW(nullptr, TRUE, FALSE, "Global\\QOR_Lumora_Running");

  CoInitialize(nullptr);
  _Module.Init(ObjectMap, nullptr, &LIBID_QORProperties);

  for (const std::string& token : commandTokens(argc, argv)) {
    HRESULT hr = S_OK;
    if (strcasecmp(token.c_str(), "UnregServer") == 0)
      hr = _Module.UnregisterServer(TRUE);
    else if (strcasecmp(token.c_str(), "RegServer") == 0)
      hr = _Module.RegisterServer(TRUE);
    else
      continue;
    _Module.Term();
    CoUninitialize();
    return FAILED(hr) ? 1 : 0;
  }

  // One settings server per user, whatever the bus or runtime folder: two
  // would each save their own copy of user.xml over the other's. So the
  // lock lies beside the file. A predecessor that is ending (its last
  // release, or killed) is waited for.
  long holder = 0;
  std::string why;
  const int userLock = folders::holdUserLock(getUserApplicationDataFolder(true), "qorProperties",
                                             10000, &holder, &why);
  if (userLock < 0) {
    if (why.empty())
      why = "the settings server of this user is already running (process " + std::to_string(holder) +
            "); this one ends";
    _Module.logger.write(why + "\n");
    std::fprintf(stderr, "qorProperties: %s\n", why.c_str());
    _Module.Term();
    CoUninitialize();
    return 1;
  }

  loadProperties();

  _Module.StartMonitor();
  _Module.RegisterClassObjects(CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED);
  CoResumeClassObjects();
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) g_unix_signal_add(signal, onTerminate, nullptr);

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0)) DispatchMessageW(&msg);

  _Module.RevokeClassObjects();
  Sleep(_Module.m_dwPause);
  _Module.StopMonitor();
  delete _Module.server;
  _Module.server = nullptr;
  close(userLock);
  _Module.Term();
  CoUninitialize();
  return 0;
}
