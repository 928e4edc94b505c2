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

#include <map>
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
  // What scanItems keeps across its stubs.
  struct CScan {
    // The feed address and version of stored items as their records held
    // them before their stubs were queued, by key, to be put back should a
    // stub fail.
    std::map<std::string, std::pair<std::string, std::string>> previous;
    // Stubs written in this cycle, by feed address.
    std::map<std::string, size_t> perFeed;
    // The stubs of records inserted in the open run of records, to be
    // removed should the run's commit fail and take their records back.
    std::vector<std::string> insertedStubs;
  };
  // `unstored`: the item had no document when the new items were listed.
  // A stub of direct bytes goes to `writer`, which tells of its failure.
  // False also for an item left for a later cycle.
  bool createStub(CFeedsStore& store, const std::string& key,
                  const CFeedsStore::CItemFields& fields, bool unstored,
                  CStubWriter& writer, CScan& scan);

 public:
  // New or changed items of one feed stubbed in one cycle at most, the
  // newest first; the others stay new for the cycles after it.
  static constexpr size_t kNewItemsPerFeed = 1000;

 private:
  DWORD readCheckInterval();

  bool turboExpiration_ = false;
};
