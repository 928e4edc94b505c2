// The query-bar session without GoogleTest, so that the folder's tests and
// the benchmarks make the same one: a configured installation with a local
// catalog, the tray program's mutex held, and on the private bus the
// settings server, the indexing service, the broker, the monitors and the
// content index; the query runner and the tools library registered
// in-process.
#pragma once

#include <functional>
#include <string>

namespace querybartest {

inline constexpr const char kLocalCatalog[] = "QueryBarLocal";

// The settings files of the installation under the session folder `root`;
// before the bus starts, since the settings server reads them when it does.
void writeSettings(const std::string& root);

// With the bus up: the configured key, the tray's mutex, the servers and
// libraries of `buildDir`. False with the reason in `error`.
bool startServices(const std::string& buildDir, std::string* error);
// Lets the tray's mutex go.
void stopServices();

// Runs the calling thread's loop until `done` or `ms` passed; false on time-out.
bool pumpUntil(const std::function<bool()>& done, unsigned ms);

}  // namespace querybartest
