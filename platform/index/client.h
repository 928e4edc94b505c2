// The client side of the content index: what the administration objects,
// the query library and ciadmin call. Stands in for the Indexing Service's
// control surface; each function is one call of the daemon's D-Bus
// interface (com.brevimark.Lumora.ciservice at /ciservice on the session
// bus) or, for configuration, the registry (config.h).
//
// Nothing here starts the indexer except startIndexer: calls that only the
// running daemon can answer fail with CI_E_NOT_RUNNING while it is not
// running, and configuration changes made while it is not running go to
// the registry, where the daemon finds them when it starts. Failures throw
// ci::Error with the daemon's HRESULT.
#pragma once

#include "platform/index/config.h"

#include <optional>
#include <string>
#include <vector>

namespace ci::client {

// The indexer runs when its bus name has an owner (asked without starting
// anything).
bool isIndexerRunning();
// Starts the daemon through bus activation; returns when its name is owned.
void startIndexer();
// Asks the daemon to end (nothing when it is not running); does not wait.
void stopIndexer();
// Waits until isIndexerRunning() == running, at most timeoutMs; the answer.
bool waitForIndexer(bool running, int timeoutMs);

struct CatalogStatus {
  std::string state;  // "running", "paused", "stopped"
  uint32_t total = 0;
  uint32_t toFilter = 0;
  uint32_t delayed = 0;
  uint32_t failed = 0;
  uint32_t skippedNames = 0;
  uint32_t unreadableFolders = 0;
  uint32_t failedWrites = 0;
  std::string reason;  // why the catalog is stopped or cannot write; empty when well
  uint32_t pendingScans = 0;
  uint32_t pendingChanges = 0;
  uint32_t filteredSinceStart = 0;
  bool scanning = false;
  bool merging = false;
  bool userActive = false;
  uint64_t indexSize = 0;
};

config::CatalogInfo createCatalog(const std::string& name, const std::string& location);
void removeCatalog(const std::string& name, bool deleteFiles);
std::vector<config::CatalogInfo> catalogs();
std::optional<config::CatalogInfo> findCatalog(const std::string& name);

// Need the running daemon:
std::string catalogState(const std::string& name);
CatalogStatus catalogStatus(const std::string& name);
void startCatalog(const std::string& name);
void stopCatalog(const std::string& name);
void pauseCatalog(const std::string& name);
void continueCatalog(const std::string& name);
void forceMasterMerge(const std::string& name);
void rescanScope(const std::string& catalog, const std::string& path, bool full);
void rescanCatalog(const std::string& catalog, bool full);
// Waits until the catalog has nothing to filter, scan or write (polling);
// false when timeoutMs passed first.
bool waitUntilIdle(const std::string& catalog, int timeoutMs);

void setCatalogInactive(const std::string& name, bool inactive);
void addScope(const std::string& catalog, const config::ScopeInfo& scope);
void removeScope(const std::string& catalog, const std::string& path);
std::vector<config::ScopeInfo> scopes(const std::string& catalog);
void setScopeExclude(const std::string& catalog, const std::string& path, bool exclude);
void setScopeLogon(const std::string& catalog, const std::string& path, const std::string& logon);

}  // namespace ci::client
