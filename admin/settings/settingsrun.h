// The settings run of qorLmrAdmin "/admin": the tray told when the sheet
// opens and when it is gone, and the sheet closed as Cancel when the
// system shuts down.
#pragma once

#include "runtime/daemon.h"

#include <string>

// Waits for "Global\QOR_Lumora shutdown event" while the settings sheet is
// shown, then closes the sheet's window.
class CAdminDaemon : public CDaemon {
 public:
  CAdminDaemon() : CDaemon("shutdownMonitor", false, true, false) {}

 protected:
  DWORD run() override;
};

// Posts 1324 to "Lumora TrayUI", runs the sheet (opened on `startPage`)
// under the shutdown watcher, posts 1325. The exit code: 0.
int runSettingsSheet(const std::string& startPage);
