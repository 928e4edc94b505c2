// Whether a catalog answers queries, as every process can see it without
// asking the daemon: while ciservice keeps a catalog stopped, the file
// kStoppedMarker lies in its folder "<location>/catalog.wci". The daemon
// writes it when it stops a catalog (by request, or at its own start for a
// catalog that does not start with it: "CatalogInactive") and removes it
// when it starts one; it leaves the files alone when it ends itself, so the
// state lasts until the daemon's next start applies its rules again.
// A query on a stopped catalog fails with CI_E_CATALOG_STOPPED; a paused
// catalog answers.
#pragma once

#include "platform/win/types.h"

#include <sys/stat.h>

#include <string>

namespace ci {

constexpr HRESULT CI_E_CATALOG_STOPPED = HRESULT_FROM_WIN32(ERROR_NOT_READY);

inline constexpr char kStoppedMarker[] = "stopped";

// `catalogFolder` is "<location>/catalog.wci".
inline bool isCatalogStopped(const std::string& catalogFolder) {
  struct stat st;
  return ::stat((catalogFolder + "/" + kStoppedMarker).c_str(), &st) == 0;
}

// Writes or removes the marker (the daemon only). Throws ci::Error when the
// marker cannot be written; removing a missing one is no error.
void setCatalogStopped(const std::string& catalogFolder, bool stopped);

}  // namespace ci
