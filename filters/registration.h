// Registration of the filter library beyond its COM classes: the
// persistent handlers of its filter classes, the proxy filter put in front
// of every persistent handler's filter (and taken away again), the
// per-extension handler changes that the document type manager queues,
// and the library's place in the content index's "DLLsToRegister".
//
// Registry values of the proxy installation (HKEY_CLASSES_ROOT):
//   CLSID\{handler}\PersistentAddinsRegistered\{89BCB740-...}
//       default                  the proxy's class id while installed
//       "QORLumoraSavedFilterKey" the filter the proxy stands in front of
//   .ext\PersistentHandler
//       default                  the extension's handler
//       "QORLumoraNewExtensionKey"   a handler queued for the extension
//       "QORLumoraSavedExtensionKey" the handler a queued change replaced
//
// The functions that build and apply the documents throw _com_error; the
// exports catch it (see filtersmodule.cc).
#pragma once

#include "platform/win/types.h"

#include <set>
#include <string>
#include <vector>

namespace qorfilters {

inline constexpr CLSID CLSID_LumoraCISProxyFilterClass =
    makeGuid("A71A5A80-E4CA-46C0-9183-0CBC48108EA7");
inline constexpr const char kSavedFilterValue[] = "QORLumoraSavedFilterKey";
inline constexpr const char kSavedExtensionValue[] = "QORLumoraSavedExtensionKey";
inline constexpr const char kNewExtensionValue[] = "QORLumoraNewExtensionKey";

// "PersistentAddinsRegistered\{89BCB740-6119-101A-BCB7-00DD010655AF}".
std::string addinSubkey();

// What a filter class registers beside its COM class: its persistent
// handler and the extensions that use it.
struct ExtensionScript {
  const char* extension;     // with its dot
  const char* defaultValue;  // the extension key's default value, or null
  const char* contentType;   // the extension key's "content-type", or null
};
struct FilterClassScript {
  CLSID clsid;
  const char* handler;             // braced, or null: the class has no handler
  const char* handlerDescription;
  std::vector<ExtensionScript> extensions;
};
// Every filter class of the library, in the table order of its type library.
const std::vector<FilterClassScript>& filterClassScripts();

// Writes (or removes) the handler keys of the classes in `classes`.
// Unregistration removes the handler's class key and an extension's
// "PersistentHandler" key only while they still name this library's
// handler and filter.
HRESULT registerHandlers(const std::set<GUID>& classes);
HRESULT unregisterHandlers(const std::set<GUID>& classes);

// The registered-filters document: "registered-filters" with one "filter"
// per persistent handler ("PersistentHandler", "IFilter", "proxy", the
// description as text).
std::string buildRegisteredFilters();
void applyRegisteredFilters(const std::string& xml, bool registering);

// The extension inventory: "inventory-extensions-ret/extensions" with one
// "extension" ("name", "persistent-handler") per extension with a handler.
std::string buildExtensionInventory();
void applyExtensionInventory(const std::string& xml, bool registering);

// Puts `libraryPath` last in "DLLsToRegister" (a PDF filter's entry just
// before it), or takes it out. Entries keep their spelling.
void updateDllsToRegister(const std::string& libraryPath, bool registering);

// The library's whole registration after its COM classes: the order of
// the exports. `configured`: whether the proxy work is done.
HRESULT registerLibrary(const std::string& libraryPath, const std::set<GUID>& classes,
                        bool configured);
HRESULT unregisterLibrary(const std::string& libraryPath, const std::set<GUID>& classes);

}  // namespace qorfilters
