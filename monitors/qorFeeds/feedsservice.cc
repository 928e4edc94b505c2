#include "monitors/qorFeeds/feedsservice.h"

#include "monitors/qorFeeds/feedsmonitor.h"
#include "monitors/qorFeeds/rssparser.h"
#include "runtime/exceptions.h"
#include "settings/qorproperties.h"

// A fetch in flight would hold the stopping thread for its whole time-out,
// so transfers stop meanwhile.
CWorkerSlot<CFeedsMonitor>& CFeedsService::monitorSlot() {
  static CWorkerSlot<CFeedsMonitor> slot(CFeedsMonitor::kBeaconName, [](CFeedsMonitor* monitor) {
    CRSSParser::stopTransfers();
    monitor->stop(INFINITE);
    delete monitor;
    CRSSParser::allowTransfers();
  });
  return slot;
}

bool CFeedsService::isEnabled() {
  // Some feed enabled: the road has no switch of its own.
  return statusSettings_.xpath("//feeds/feeds-list/feed[@enabled='true']/@enabled", "false") == "true";
}

CFeedsMonitor* CFeedsService::makeMonitor() { return new CFeedsMonitor(); }
