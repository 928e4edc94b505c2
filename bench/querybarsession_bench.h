// The session of the benchmarks that run the viewer's query-bar services: a
// private folder and registry with the query bar's settings, then the bench
// catalog and the services on a private bus. A session that cannot start
// ends the program.
#pragma once

#include "benchcatalog.h"
#include "platform/com/com.h"
#include "platform/com/testing/bustest.h"
#include "viewer/querybar/testing/querybarsession.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace benchsession {

// The session's root folder, its settings written; `name` names the folder.
inline std::string prepare(const char* name) {
  const std::string root = bustest::makeSessionRoot(name);
  bustest::useSessionFolders(root);
  msxtest::usePrivateRegistry();
  querybartest::writeSettings(root);
  return root;
}

// Writes the bench catalog, starts the bus and the services and enters an
// STA; the bus's process.
inline pid_t start(const std::string& root) {
  std::filesystem::create_directories(root + "/catalogs");
  benchcatalog::write(querybartest::kLocalCatalog, root + "/catalogs/bench");
  std::string address, err;
  const pid_t bus = bustest::startBus(root, &address);
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  if (bus <= 0 || !querybartest::startServices(LUMORA_BUILD_DIR, &err)) {
    std::fprintf(stderr, "the session did not start: %s\n", err.c_str());
    std::exit(1);
  }
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  return bus;
}

}  // namespace benchsession
