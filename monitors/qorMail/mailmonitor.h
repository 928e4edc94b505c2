// The mail monitor: the worker thread that keeps the mail store in step
// with the user's mail client and writes one empty ".qzm" stub per message
// into the e-mail folder, dated with the message's date.
//
// Before every wait it reads the "email" settings: in background mode it
// runs one cycle each "check-interval" minutes; in idle mode ("idle-mode")
// only once the user has been idle for "idle-trigger" minutes, and it gives
// way when the user is back. "turbo" makes a minute 60 ms. The named
// wake-up event starts a cycle at once (in idle mode only when idle). The
// cycle is the listing cycle (monitors/listingmonitor.h) over the mailbox,
// listed through the enabled client's session; the check size follows
// "message-rate". The first cycle runs as soon as the thread holds the
// running beacon. Three errors within one second stop the thread.
#pragma once

#include "monitors/listingmonitor.h"
#include "monitors/qorMail/mailstorefactory.h"

#include <string>
#include <vector>

// The mail road of the listing cycle.
struct CMailRoad {
  using Store = CMailStore;
  using Factory = CMailStoreFactory;
  static constexpr const char kFactoryName[] = "CMailStoreFactory";
  static constexpr const char kRateAttribute[] = "message-rate";
  static constexpr const char kUnits[] = "messages";
  static constexpr const char kListingName[] = "getMessageIDs";
  static constexpr const char kScanName[] = "scanMessages";
  static LONG listedCount(CMailStore& store) { return store.getMessageCount(); }
  static void putTotalCount(CMailStore& store, LONG count) { store.putTotalMessageCount(count); }
  static void newKeys(CMailStore& store, std::vector<std::string>& keys, LONG maxCount) {
    store.getNewMessageKeys(keys, maxCount);
  }
  static std::string listedID(CMailStore& store, const std::string& key) {
    return store.getMessageID(key);
  }
  static DATE listedDate(CMailStore& store, const std::string& key) {
    return store.getMessageDate(key);
  }
  static void record(CMailStore& store, const std::string& key, const std::string& messageID);
  static std::string stubPath(CMailStore& store, const std::string& folder,
                              const std::string& key);
};

class CMailMonitor : public CListingMonitor<CMailRoad> {
 public:
  CMailMonitor();
  ~CMailMonitor() override;

  static constexpr const char kBeaconName[] = "Global\\QOR_Lumora mail monitor running beacon";
  static constexpr const char kWakeupEventName[] = "Global\\QOR_Lumora mail monitor wakeup event";

 protected:
  std::string userFolder() override;
  Listing listItems(CMailStore& store) override;
};
