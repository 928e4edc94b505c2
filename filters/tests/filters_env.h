// What the filter library's tests share: a user session of the test
// program's own (XDG folders, registry and TMPDIR in a new temporary
// folder, logging on), the built programs and libraries, and small file
// helpers. The bus and the servers are started only by the tests that need
// them (startServices).
#pragma once

#include <string>

namespace filterstest {

// The session's root folder, made at the first call.
const std::string& root();
// A new empty folder below root().
std::string newFolder(const std::string& name);
void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);
// A file of the build tree.
std::string built(const std::string& relative);

// Registers the filter library (qorregsvr); true on success. The registry's
// product key says the system is configured unless `configured` is false.
bool registerFilters(bool unregister = false, bool configured = true);

// The installation settings "system.xml" with the document store, the
// default field-property map and one local catalog named `catalog`.
std::string systemSettings(const std::string& catalog);

// Writes system.xml, registers the indexing service and the settings
// server, and starts the session bus (the installation settings are then
// reachable). Once per program.
void startSettingsService(const std::string& catalog);

// startSettingsService, then registers the settings servers, the indexing service,
// the tools library, the content index and the filter library.
void startServices(const std::string& catalog);

// Adds `docs` as a scope of the catalog, starts the indexer when it does
// not run and waits until the catalog has filtered everything.
void indexFolder(const std::string& catalog, const std::string& docs);
// Stops the indexer and waits for it; failures are ignored (tear-down).
void stopIndexer();

// Every log file of the session's "Debug.Filter" folder, one after another.
std::string filterLogs();

}  // namespace filterstest
