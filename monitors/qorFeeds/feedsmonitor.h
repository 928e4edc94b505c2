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
#include "runtime/daemon.h"
#include "runtime/locks.h"
#include "runtime/logger.h"

#include <ctime>
#include <string>

class CFeedsMonitor : public CDaemon {
 public:
  CFeedsMonitor();
  ~CFeedsMonitor() override;

  // Starts the thread (at idle priority, as the whole process runs).
  void start();
  // Asks the thread to stop and waits up to the time-out; true when it
  // ended.
  bool stop(DWORD timeoutMilliseconds);
  bool isStopped(DWORD waitMilliseconds);
  bool isInterrupted(DWORD waitMilliseconds);
  // Whether the thread has ended (or never started).
  bool hasEnded();

  static constexpr const char kBeaconName[] = "Global\\QOR_Lumora feeds monitor running beacon";
  static constexpr const char kWakeupEventName[] = "Global\\QOR_Lumora feeds monitor wakeup event";

 protected:
  bool initInstance() override;
  DWORD run() override;
  void exitInstance() override;

 private:
  bool getFeedItems(CFeedsStore& store);
  int syncDeletions(CFeedsStore& store, bool expire);
  int scanItems(CFeedsStore& store);
  bool createStub(CFeedsStore& store, const std::string& key);
  void requestRescan();
  bool catalogPaused();
  DWORD readCheckInterval();
  void onError();
  void write(const std::string& text);

  bool initialized_ = false;
  bool tracing_ = false;
  bool turbo_ = false;
  bool turboExpiration_ = false;
  LONG closeErrorCount_ = 0;
  DWORD checkInterval_ = 60000;
  CSimpleLogger logger_;
  time_t lastErrorTime_ = 0;
  QOR::CAutoHandle wakeupEvent_;
  std::string feedsFolder_;
  ThreadHandles handles_;
};
