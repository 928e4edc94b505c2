// The mail monitor: the worker thread that keeps the mail store in step
// with the user's mail client and writes one empty ".qzm" stub per message
// into the e-mail folder, dated with the message's date.
//
// Before every wait it reads the "email" settings: in background mode it
// runs one cycle each "check-interval" minutes; in idle mode ("idle-mode")
// only once the user has been idle for "idle-trigger" minutes, and it gives
// way when the user is back. "turbo" makes a minute 60 ms. The named
// wake-up event starts a cycle at once (in idle mode only when idle). One
// cycle:
//   1. skips itself (asking for a rescan) while more than half a check
//      size of stubs wait to be filtered;
//   2. lists the mailbox through the enabled client's session into the
//      store's scan list; an incomplete listing ends the cycle, so nothing
//      is deleted on a partial view;
//   3. deletes the stubs and records of messages no longer listed;
//   4. writes stubs for at most a check size of new messages, newest first
//      (the check size is "message-rate", or a twentieth of the mailbox
//      rounded to 50 when that is more);
//   5. asks the indexer to rescan the e-mail folder when anything changed.
// The first cycle runs as soon as the thread holds the running beacon.
// Three errors within one second stop the thread.
#pragma once

#include "monitors/idlelistener.h"
#include "monitors/qorMail/mailstore.h"
#include "runtime/locks.h"

#include <ctime>
#include <string>

class CMailMonitor : public CIdleListeningMonitor {
 public:
  CMailMonitor();
  ~CMailMonitor() override;

  // The check size after a listing of `messageCount` messages.
  static LONG checkSizeFor(LONG messageRate, LONG messageCount);
  // Whether a cycle waits for the filters: `checkSize` 0 before the first
  // listing, when the message rate stands in.
  static bool backlogged(LONG unfiltered, LONG checkSize, LONG messageRate);

  // Milliseconds of the parts of the last cycle.
  struct CycleTimes {
    DWORD listing = 0;
    DWORD deletions = 0;
    DWORD stubs = 0;
  };

  // The thread's own set-up and end, public so that a cycle can be run
  // without the thread.
  bool initInstance() override;
  void exitInstance() override;
  // Steps 1 to 5 above over the store; `checkSize` carries from cycle to
  // cycle. False when the cycle ended early.
  bool cycle(CMailStore& store, LONG& checkSize);
  // Reads the "email" settings of the next wait.
  void setPerformance();
  CycleTimes lastCycle() const { return times_; }

  static constexpr const char kBeaconName[] = "Global\\QOR_Lumora mail monitor running beacon";
  static constexpr const char kWakeupEventName[] = "Global\\QOR_Lumora mail monitor wakeup event";

 protected:
  DWORD run() override;

 private:
  bool getMessageIDs(CMailStore& store);
  int syncDeletions(CMailStore& store);
  int scanMessages(CMailStore& store, LONG checkSize);
  bool createStub(CMailStore& store, const std::string& key, const std::string& messageID);
  void requestRescan();
  bool catalogPaused();
  void onError();

  bool ready_ = false;
  bool tracing_ = false;
  bool turbo_ = false;
  LONG errorCount_ = 0;
  time_t lastErrorTime_ = 0;
  LONG messageRate_ = 400;
  DWORD backgroundWait_ = INFINITE;
  DWORD idleWait_ = 60000;
  QOR::CAutoHandle wakeupEvent_;
  std::string emailFolder_;
  CycleTimes times_;
};
