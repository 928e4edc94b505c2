// The feeds monitor: the worker thread that turns the user's feeds into
// ".qzitem" stubs for the indexer.
//
// On its interval ("check-interval" minutes of the feeds settings, at least
// one; with "turbo" a minute is 60 ms), or at once when the named wake-up
// event is set, one cycle:
//   1. reads every enabled feed (a feed element whose "enabled" is "true"
//      or absent) into the feeds store's item table; a feed that cannot be
//      opened or read is logged and skipped, an interrupted read ends the
//      cycle;
//   2. deletes the stubs and documents of items whose feed is no longer
//      enabled, and deletes the stubs of items past their feed's expiry
//      (marking their documents "item-expired"), preserved stubs excepted;
//   3. writes one stub per new or changed item, dated with the item's date;
//   4. asks the indexer to rescan the feeds folder when anything changed.
// The first cycle runs as soon as the thread holds the machine-wide
// running beacon. Three errors within one second stop the thread.
#pragma once

#include "monitors/qorFeeds/feedsstore.h"
#include "monitors/sourcemonitor.h"

#include <string>

class CStubWriter;

class CFeedsMonitor : public CSourceMonitor {
 public:
  CFeedsMonitor();
  ~CFeedsMonitor() override;

  static constexpr const char kBeaconName[] = "Global\\QOR_Lumora feeds monitor running beacon";
  static constexpr const char kWakeupEventName[] = "Global\\QOR_Lumora feeds monitor wakeup event";

 protected:
  std::string userFolder() override;
  void readFlags() override;
  DWORD prepareWait() override;
  bool runCycle() override;

 private:
  bool getFeedItems(CFeedsStore& store);
  int syncDeletions(CFeedsStore& store, bool expire);
  int scanItems(CFeedsStore& store);
  // `unstored`: the item had no document when the new items were listed.
  // A stub of direct bytes goes to `writer`, which tells of its failure.
  bool createStub(CFeedsStore& store, const std::string& key,
                  const CFeedsStore::CItemFields& fields, bool unstored,
                  CStubWriter& writer);
  DWORD readCheckInterval();

  bool turboExpiration_ = false;
};
