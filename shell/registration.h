// The registration of the stub file types: the registry scripts, run as
// the ATL registrar runs them (a ForceRemove key is deleted before it is
// made again; on removal every key not marked NoRemove goes with its
// subkeys), and the desktop's side: one MIME type per stub type and one
// desktop entry per verb, made the type's default.
#pragma once

#include "platform/win/types.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qorshell {

struct ScriptKey {
  std::string name;
  bool forceRemove = false;
  bool noRemove = false;
  std::optional<std::string> value;
  std::vector<std::pair<std::string, std::string>> values;
  std::vector<ScriptKey> children;
};

// Script 101, 102, 104, 105, 108 or 109 under HKEY_CLASSES_ROOT, with
// "%SHORTPATH%" and "%MODULE%" the library's path and "%APPID%" its AppID;
// a doubled percent sign stands for one, and "%L" of a command is "%f".
std::vector<ScriptKey> registryScript(int id, const std::string& libraryPath);
HRESULT runScript(const std::vector<ScriptKey>& script, bool install);

struct StubType {
  const char* extension;  // ".qzm"
  const char* mimeType;   // "application/x-lumora-message"
  const char* comment;
  const char* verb;       // "OpenMessage"
  int icon;               // 203: the picture "<icons folder>/203.png"
};
const std::vector<StubType>& stubTypes();

// The program that runs the entry points: beside the library in the build
// tree, in "bin" beside "lib" when installed.
std::string rundll32Path(const std::string& libraryPath);
std::string desktopEntryPath(const std::string& verb);
// The type's icon in the user's icon theme, named after the MIME type
// ("application-x-lumora-message"), and the folder of the drawn pictures.
std::string iconName(const StubType& type);
std::string iconThemePath(const StubType& type);
std::string iconsFolder(const std::string& libraryPath);

HRESULT registerLibrary(const std::string& libraryPath);
HRESULT unregisterLibrary(const std::string& libraryPath);

}  // namespace qorshell
