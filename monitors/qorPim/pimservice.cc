/*
 * Supplies the PIM worker slots, the worker factories and the enabled test that the shared service
 * code works with.
 */
#include "monitors/qorPim/pimservice.h"

#include "runtime/exceptions.h"

CWorkerSlot<CPimMonitor>& CPimService::monitorSlot() {
  static CWorkerSlot<CPimMonitor> slot(CPimMonitor::kBeaconName, [](CPimMonitor* monitor) {
    // The monitor must have stopped before it is deleted, hence the wait without a time limit.
    monitor->stop(INFINITE);
    delete monitor;
  });
  return slot;
}

CWorkerSlot<CPimServer>& CPimService::serverSlot() {
  static CWorkerSlot<CPimServer> slot(CPimServer::kBeaconName, &CPimServer::finish);
  return slot;
}

bool CPimService::isEnabled() {
  return statusSettings_.xpath("//pim/*[@enabled='true']/@enabled", "false") == "true";
}

CPimMonitor* CPimService::makeMonitor() { return new CPimMonitor(); }

CPimServer* CPimService::makeServer() { return new CPimServer(); }
