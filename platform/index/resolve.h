// How the filter host finds a file's filter: through the persistent-handler
// registry under HKEY_CLASSES_ROOT.
//
//  1. The extension (".txt": the file name's last "." and what follows; a
//     name without one has no extension). The handler is the default value
//     of "<.ext>\PersistentHandler"; when there is none, the extension key's
//     default value names a program id, whose "CLSID" default value names a
//     class, whose "CLSID\{class}\PersistentHandler" default value is the
//     handler.
//  2. The filter class is the default value of
//     "CLSID\{handler}\PersistentAddinsRegistered\{89BCB740-6119-101A-BCB7-00DD010655AF}".
//  3. A file whose extension has no handler, or whose handler names no
//     filter, is filtered by the null persistent handler's filter
//     ({098F2470-BAE0-11CD-B579-08002B30BFEB}); when even that is missing it
//     gets no filter (the index keeps its file properties only).
// The filter class is then created in-process (its InprocServer32 library,
// loaded by platform/com).
#pragma once

#include "platform/win/types.h"

#include <optional>
#include <string>

namespace ci {

struct FilterChoice {
  std::string extension;  // "" when none
  std::string handler;    // braced class id text, "" when none
  std::optional<CLSID> filter;
};

// The extension of a path's file name with its dot ("" when none).
std::string extensionOf(const std::string& path);
// Step 1 for an extension (with or without its dot); "" when none.
std::string persistentHandlerOf(const std::string& extension);
// Step 2 for a handler; nullopt when it names none (or not a class id).
std::optional<CLSID> filterOfHandler(const std::string& handler);
// Steps 1 to 3.
FilterChoice chooseFilter(const std::string& path);

}  // namespace ci
