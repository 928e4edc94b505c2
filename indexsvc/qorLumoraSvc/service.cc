/*
 * Keeps the program's module and its one settings document, and offers its COM classes. Loading
 * fills a property server privately and then publishes it through an atomic shared pointer.
 * Readers take their own reference with `systemSettings`, which lets unloading swap in null and
 * wait for them to finish. The folder resolvers answer from the same document and are guarded
 * against being entered again on a thread that is already resolving.
 */
#include "indexsvc/qorLumoraSvc/service.h"

#include "indexsvc/qorLumoraSvc/cifilterhook.h"
#include "indexsvc/qorLumoraSvc/documentactivity.h"
#include "indexsvc/qorLumoraSvc/indexeraccessor.h"
#include "indexsvc/qorLumoraSvc/indexservice.h"
#include "indexsvc/qorLumoraSvc/qordocumentmonitor.h"
#include "indexsvc/qorLumoraSvc/storageaccessor.h"
#include "indexsvc/qorLumoraSvc/systemproperties.h"
#include "runtime/document.h"
#include "runtime/files.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <sstream>
#include <thread>

namespace qorlumorasvc {

CServiceModule _Module;

CServiceModule::CServiceModule() : logger("qorLumoraSvc.log", false, true) {}

namespace {

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_CIFilterHook, CCIFilterHook)
OBJECT_ENTRY(CLSID_LumoraStorageAccessor, CLumoraStorageAccessor)
OBJECT_ENTRY(CLSID_LumoraDocumentAccessor, CLumoraDocumentAccessor)
OBJECT_ENTRY(CLSID_SystemProperties, CSystemProperties)
OBJECT_ENTRY(CLSID_QORDocumentMonitor, CQORDocumentMonitor)
OBJECT_ENTRY(CLSID_DocumentActivityMonitor, CDocumentActivityMonitor)
OBJECT_ENTRY(CLSID_IndexService, CIndexService)
OBJECT_ENTRY(CLSID_IndexCatalog, CIndexCatalog)
OBJECT_ENTRY(CLSID_IndexerAccessor, CIndexerAccessor)
END_OBJECT_MAP()

std::string commonFile(const char* name) {
  return makePath(getCommonApplicationDataFolder(true), name, "xml");
}

}  // namespace

com::ObjectMapEntry* objectMap() { return ObjectMap; }

HRESULT registerClassObjects(DWORD context, DWORD flags) {
  // A thread id of zero means the module was not initialised yet. `main` does that itself; a host
  // that only links the library gets it done here.
  if (!_Module.dwThreadID) _Module.Init(ObjectMap, nullptr, &LIBID_QORLUMORASVCLib);
  return _Module.RegisterClassObjects(context, flags);
}

std::string systemXmlPath() { return commonFile("system"); }
std::string configXmlPath() { return commonFile("config"); }
std::string convertedConfigXmlPath() { return commonFile("config_converted"); }
std::string documentQueuePath() { return commonFile("DocumentQueue"); }

void loadSystemSettings() {
  CSimpleLogger& log = _Module.logger;
  auto server = std::make_shared<CPropertyServer>();
  try {
    // "config.xml" is tried only when this load returns false; an exception from it goes straight
    // to the handlers below.
    if (server->load(systemXmlPath())) {
      log.write("system.xml loaded.\n");
    } else if (server->load(configXmlPath())) {
      // Only a conversion that reached the disk retires the old file.
      server->save(systemXmlPath());
      std::rename(configXmlPath().c_str(), convertedConfigXmlPath().c_str());
      log.write("config.xml converted to system.xml.\n");
    } else {
      server->setXPath("/", "<properties/>");
      log.write("Unable to load system.xml or config.xml. No properties!\n");
    }
  } catch (const _com_error& e) {
    std::ostringstream text;
    text << "COM Error: 0x" << std::hex << uint32_t(e.Error()) << " " << e.ErrorMessage()
         << " loading the system settings.\n";
    log.write(text.str());
  } catch (...) {
    log.write("Unspecified exception caught loading the system settings.\n");
  }
  // Reached after a caught exception too, so a document is published on each path and
  // `systemSettings` does not refuse calls because loading failed.
  _Module.server.store(std::move(server));
}

void unloadSystemSettings() {
  // Taking the module's reference first stops new calls from getting the document, so the count
  // below can only drain.
  std::shared_ptr<CPropertyServer> server = _Module.server.exchange(nullptr);
  if (!server) return;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kSettingsDrainTimeout);
  // A count of 1 is this function's own reference; anything above it is a call still running. The
  // count is polled every 10 ms until the deadline.
  while (server.use_count() > 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (server.use_count() > 1)
    _Module.logger.write("The system settings are still in use; the last call deletes them.\n");
}

std::shared_ptr<CPropertyServer> systemSettings() {
  // One load serves both the test and the result; a second could return null if an unload came in
  // between.
  std::shared_ptr<CPropertyServer> server = _Module.server.load();
  if (!server) _com_issue_errorex(E_UNEXPECTED, "The system settings are not loaded.");
  return server;
}

void writeSystemSettings(const std::string& xpath, const _variant_t& value) {
  // Held over both the change and the save, so that another writer's change cannot come between
  // them. Readers do not take this lock.
  QOR::Mutex hold(_Module.settingsWrite);
  std::shared_ptr<CPropertyServer> server = systemSettings();
  server->setXPath(xpath, value);
  server->save(systemXmlPath());
}

std::string applicationDataPath() {
  // The default is an argument and so is worked out first: the common folder is created when
  // missing even if the document names another location.
  return _bstr_t(systemSettings()->getXPath("/*/repository/system/@location",
                                           _variant_t(getCommonApplicationDataFolder(true))));
}

IqorPropertiesPtr createSystemProperties() {
  IqorPropertiesPtr properties;
  HRESULT hr = properties.CreateInstance(
      CLSID_SystemProperties, nullptr,
      CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER);
  if (FAILED(hr)) ComThrow(hr);
  return properties;
}

namespace {

// A read of the settings that logs would ask the resolver again: such a
// nested question gets the default.
thread_local bool t_resolving = false;

template <class Read>
std::optional<std::string> resolveFolder(Read read) {
  // No value makes the caller use its default folder. The flag is per thread, so one thread's
  // look-up does not turn away another's.
  if (t_resolving || !_Module.server.load()) return std::nullopt;
  t_resolving = true;
  // Clears the flag when `read` throws as well; left set, it would give this thread the defaults
  // from then on.
  struct Reset {
    ~Reset() { t_resolving = false; }
  } reset;
  return read();
}

}  // namespace

void installFolderResolvers() {
  setRepositoryLocationResolver([]() -> std::optional<std::string> {
    return resolveFolder([]() -> std::optional<std::string> {
      // vtMissing as the default tells an absent attribute from one that is present but empty.
      _variant_t location = systemSettings()->getXPath("/*/repository/user/@location", vtMissing);
      if (location.isMissing()) return std::nullopt;
      return _bstr_t(location).str();
    });
  });
  setApplicationDataPathResolver([]() -> std::optional<std::string> {
    return resolveFolder([]() -> std::optional<std::string> { return applicationDataPath(); });
  });
}

// Gives no "0x" prefix and no padding: E_INVALIDARG becomes "80070057" and S_OK becomes "0".
std::string hexCode(HRESULT hr) {
  std::ostringstream text;
  text << std::hex << uint32_t(hr);
  return text.str();
}

std::string describe(const _com_error& e) { return hexCode(e.Error()) + " " + e.Description().str(); }

}  // namespace qorlumorasvc
