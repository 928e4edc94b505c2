/*
 * Holds the process's single slots for the mail monitor and the message server, and makes the
 * objects that fill them.
 */
#include "monitors/qorMail/mailservice.h"

#include "monitors/qorMail/mailmonitor.h"
#include "monitors/qorMail/messageserver.h"

CWorkerSlot<CMailMonitor>& CMailService::monitorSlot() {
  // A local static is built once, at first use, even with several threads. The monitor is stopped
  // without a time limit before it is deleted.
  static CWorkerSlot<CMailMonitor> slot(CMailMonitor::kBeaconName, [](CMailMonitor* monitor) {
    monitor->stop(INFINITE);
    delete monitor;
  });
  return slot;
}

CWorkerSlot<CMessageServer>& CMailService::serverSlot() {
  static CWorkerSlot<CMessageServer> slot(CMessageServer::kBeaconName, &CMessageServer::finish);
  return slot;
}

bool CMailService::isEnabled() { return statusSettings_.attribute("email", "enabled") == "true"; }

CMailMonitor* CMailService::makeMonitor() { return new CMailMonitor(); }

CMessageServer* CMailService::makeServer() { return new CMessageServer(); }
