// Registration of filter libraries: what a filter library's
// DllRegisterServer / DllUnregisterServer write under HKEY_CLASSES_ROOT.
//
//   CLSID\{filter}                  = description
//   CLSID\{filter}\InprocServer32   = library path, "ThreadingModel" = "Both"
//   CLSID\{handler}                 = handler description
//   CLSID\{handler}\PersistentAddinsRegistered\{89BCB740-...} = {filter}
//   .<ext>\PersistentHandler        = {handler}
//
// A handler's filter and an extension's handler are written only where
// none is set: a filter installed in front of ours (or a handler chosen
// for an extension) is left alone. Unregistration removes only what still
// names this library's classes.
#pragma once

#include "platform/win/types.h"

#include <string>
#include <vector>

namespace ci {

struct FilterRegistration {
  CLSID filter;
  std::string description;
  CLSID handler;
  std::string handlerDescription;
  std::vector<std::string> extensions;  // with their dots
};

// HRESULT of the first failing write.
HRESULT registerFilters(const std::vector<FilterRegistration>& filters,
                        const std::string& libraryPath);
HRESULT unregisterFilters(const std::vector<FilterRegistration>& filters);

}  // namespace ci
