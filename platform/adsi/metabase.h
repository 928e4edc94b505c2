// The metabase's files and the sites' nginx instances (internal to the
// layer).
#pragma once

#include "platform/win/types.h"

#include <map>
#include <string>
#include <vector>

namespace adsi::detail {

struct CaselessLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Properties = std::map<std::string, VARIANT, CaselessLess>;

// What a path names.
struct ObjectPath {
  enum Kind { kService, kSite, kRoot } kind = kService;
  std::string site;  // decimal, no leading zero
};
bool parsePath(const std::string& path, ObjectPath* parsed);
std::string pathOf(const ObjectPath& path);
// A site number as the metabase spells it; false for anything else.
bool isSiteName(const std::string& name);

// "$XDG_CONFIG_HOME/Brevimark/Lumora/w3svc"; empty when it cannot be made.
std::string metabaseFolder();

// An object's file: its class, GUID and properties.
struct ObjectFile {
  std::string className;
  std::string guid;
  Properties properties;
};
bool readObject(const std::string& file, ObjectFile* object);
// Written whole to a new file and renamed over the old one.
HRESULT writeObject(const std::string& file, const ObjectFile& object);

// S_OK, or E_INVALIDARG for a value this layer refuses to store.
HRESULT checkValue(const std::string& name, const VARIANT& value);
// The strings of a "ServerBindings" value (a string or an array of them).
std::vector<std::string> bindingsOf(const VARIANT& value);

// Writes the site's nginx configuration from its files.
HRESULT renderSite(const std::string& folder);
// The pid of the site's running nginx, 0 when none runs.
pid_t runningNginx(const std::string& folder);
HRESULT startSite(const std::string& folder);
HRESULT stopSite(const std::string& folder);

}  // namespace adsi::detail
