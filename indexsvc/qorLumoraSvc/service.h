// qorLumoraSvc: the indexing and storage service's program state.
//
// The program is a user daemon on the session bus. It owns the installation
// settings document "system.xml" (served as SystemProperties), the document
// store of every indexed document, the document monitor that turns filter
// hooks into document records, document activity events and the filter
// registration monitor. Its COM objects are free-threaded: calls run on the
// worker pool, in parallel.
//
// The module (`_Module`) holds what every class of the program reaches: the
// one settings document and the program's log. A program that links this
// library without running `Run` (a test) loads the settings with
// `loadSystemSettings` and offers the classes with `registerClassObjects`.
//
// Errors: the settings helpers throw _com_error; nothing here shows a
// message to a user.
#pragma once

#include "indexsvc/qorlumorasvc.h"
#include "platform/com/module.h"
#include "runtime/locks.h"
#include "runtime/logger.h"
#include "settings/propertyserver.h"

#include <atomic>
#include <memory>
#include <string>

namespace qorlumorasvc {

// The program's module: idle shutdown as a local server, the log "qorLumoraSvc.log"
// and the installation settings.
class CServiceModule : public CServerAppModule {
 public:
  CServiceModule();

  CSimpleLogger logger;
  // The settings document while the program serves; null before
  // `loadSystemSettings` and after `unloadSystemSettings`. Each call holds
  // the document it began with, so that a document replaced or unloaded
  // meanwhile goes only once its calls have ended.
  std::atomic<std::shared_ptr<CPropertyServer>> server;
  // Orders a write of the settings with the save that follows it.
  QOR::CriticalSection settingsWrite;
  // Set once the program began to end: singletons are no longer made.
  std::atomic<bool> closing{false};
};

extern CServiceModule _Module;

// The program's classes (the object map of the module).
com::ObjectMapEntry* objectMap();
// Offers every class of the map in this process (the program: local server,
// multiple use, suspended until CoResumeClassObjects).
HRESULT registerClassObjects(DWORD context, DWORD flags);

// The files in the machine's application-data folder of the product
// (created when missing): "system.xml", "config.xml",
// "config_converted.xml" and "DocumentQueue.xml".
std::string systemXmlPath();
std::string configXmlPath();
std::string convertedConfigXmlPath();
std::string documentQueuePath();

// Loads "system.xml"; when it cannot be loaded, the older "config.xml",
// saved as "system.xml" and renamed "config_converted.xml"; else the empty
// document "<properties/>". Never throws: failures are logged.
void loadSystemSettings();
// From now on calls are refused (E_UNEXPECTED); the document is deleted
// once the calls still running have ended (waited for up to
// `kSettingsDrainTimeout`, after which the last of them deletes it).
void unloadSystemSettings();
constexpr DWORD kSettingsDrainTimeout = 5000;

// The loaded settings document, held for as long as the caller keeps it;
// _com_error (E_UNEXPECTED) when none is loaded.
std::shared_ptr<CPropertyServer> systemSettings();
// Writes `value` at `xpath` and saves "system.xml", as one step against
// other writers.
void writeSystemSettings(const std::string& xpath, const _variant_t& value);
// "/*/repository/system/@location", by default the machine's
// application-data folder of the product (created when missing).
std::string applicationDataPath();

// Points the log folder (the user repository "/*/repository/user/@location")
// and the document record's application-data folder at this program's own
// settings document; each falls back to its default while no document is
// loaded or the document names no folder.
void installFolderResolvers();

// A SystemProperties object (in-process in the program itself, from the
// program through the bus elsewhere); _com_error when none can be made.
IqorPropertiesPtr createSystemProperties();

// The hexadecimal text of an HRESULT, as the logs write it.
std::string hexCode(HRESULT hr);
// A COM error as the logs write it: its hexadecimal code and description.
std::string describe(const _com_error& e);

}  // namespace qorlumorasvc
