// The content index's configuration, kept in the registry where the
// system's code reads and writes it (HKEY_LOCAL_MACHINE, below
// kContentIndexKey = "System\CurrentControlSet\Control\ContentIndex"):
//
//   ContentIndex                       "FilterIdleTimeout" REG_DWORD, ms
//                                      "DLLsToRegister" REG_MULTI_SZ
//   ContentIndex\Catalogs\<name>       "Location" REG_SZ: the folder that
//                                        holds "catalog.wci"
//                                      "CatalogInactive" REG_DWORD: 1 = the
//                                        catalog is not started with the
//                                        indexer
//   ...\<name>\Properties              one value per property of the cache:
//                                        "<set guid> <id or name>" =
//                                        "<vartype>,<size>,<level>,<modifiable>"
//   ...\<name>\Scopes\<nnnnnnnn>       one key per scope, numbered in the
//                                        order added: "Path" REG_SZ (exact
//                                        POSIX path), "Exclude" REG_DWORD,
//                                        "Logon" REG_SZ (no password is kept)
//
// Catalog names are matched without case (registry key names); paths are
// compared exactly. Every process may read this; the daemon applies changes
// it notices (it watches the key), and these functions are what it and the
// administration objects use to change it. Failures throw ci::Error.
#pragma once

#include "platform/index/common.h"

#include <optional>
#include <string>
#include <vector>

namespace ci::config {

struct CatalogInfo {
  std::string name;      // as first written
  std::string location;  // the folder holding "catalog.wci"
  bool inactive = false;
};

struct ScopeInfo {
  std::string path;
  bool exclude = false;
  std::string logon;  // "domain\user" or "user"; empty when none
  friend bool operator==(const ScopeInfo&, const ScopeInfo&) = default;
};

struct PropertyRegistration {
  PropertyKey key;
  VARTYPE vt = VT_LPWSTR;
  uint32_t size = 0;
  uint32_t storageLevel = 1;
  bool modifiable = true;
};

// Default of "FilterIdleTimeout", written when a catalog is created and the
// value is missing.
constexpr DWORD kDefaultFilterIdleTimeoutMs = 600000;

// The catalogs in the registry's enumeration order.
std::vector<CatalogInfo> catalogs();
std::optional<CatalogInfo> findCatalog(const std::string& name);

// "<location>/catalog.wci" and its database file.
std::string catalogFolder(const std::string& location);
std::string databasePath(const std::string& location);

// Creates the catalog's key and "<location>/catalog.wci" with an empty
// database, and writes "FilterIdleTimeout" when none exists. The name: 1 to
// 255 bytes of UTF-8 without '\', '"', '/' or control characters; the
// location an absolute path. CI_E_ALREADY_EXISTS when a catalog of that name
// (or another catalog at that location) exists.
CatalogInfo createCatalog(const std::string& name, const std::string& location);
// Removes the catalog's key; with `deleteFiles` also "<location>/catalog.wci"
// (never the location itself). CI_E_CATALOG_NOT_FOUND when unknown.
void removeCatalog(const std::string& name, bool deleteFiles);
// Deletes the files directly in "<location>/catalog.wci" (not its folders).
void deleteCatalogFiles(const std::string& location);

void setCatalogInactive(const std::string& name, bool inactive);

// CI_E_CATALOG_NOT_FOUND for a name no catalog has.
std::vector<ScopeInfo> scopes(const std::string& catalog);
// The scopes of a catalog as catalogs() listed it, without looking its name
// up again; none when it was removed meanwhile.
std::vector<ScopeInfo> scopes(const CatalogInfo& catalog);
// The path must be absolute; trailing slashes are dropped. CI_E_ALREADY_EXISTS
// for a path the catalog already has.
void addScope(const std::string& catalog, const ScopeInfo& scope);
void removeScope(const std::string& catalog, const std::string& path);
void setScopeExclude(const std::string& catalog, const std::string& path, bool exclude);
void setScopeLogon(const std::string& catalog, const std::string& path, const std::string& logon);
// A path as scopes keep it: absolute, no trailing '/', no empty, "." or ".."
// components. E_INVALIDARG otherwise.
std::string normalizeScopePath(const std::string& path);

// The property cache's registrations (malformed values are skipped).
std::vector<PropertyRegistration> properties(const std::string& catalog);

DWORD filterIdleTimeoutMs();
std::vector<std::string> dllsToRegister();

// The mark of an indexer started in this session and not stopped since
// (in the runtime folder, which a session ends with): an indexer that is
// gone while it is there has died, and the next call that needs it starts
// it again. Empty when there is no runtime folder.
std::string startedMarkPath();
// Whether the mark is there.
bool indexerStartedMark();
// Adds or removes a library of "DLLsToRegister" (exact path).
void addDllToRegister(const std::string& path);
void removeDllToRegister(const std::string& path);

// Whether `path` belongs to a catalog with these scopes: the deepest scope
// that holds it (or is it) decides; a path under no scope does not.
bool inScope(const std::vector<ScopeInfo>& scopes, const std::string& path);

}  // namespace ci::config
