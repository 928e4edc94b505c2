// The thread of a source monitor (feeds, mail, PIM): the loop that waits
// on its interval, its wake-up event and (in idle mode) the user's idle
// state, and runs one cycle of its road each time; the machine-wide running
// beacon it holds while it runs; the error-storm guard (three errors within
// one second stop the thread); the rescan request after a cycle that
// changed something; and the empty, dated stub files of the mail and PIM
// roads. Before every wait the road reads its settings (`prepareWait`).
#pragma once

#include "monitors/idlelistener.h"
#include "runtime/locks.h"

#include <ctime>
#include <string>

// What names a road's monitor.
struct CSourceMonitorNames {
  const char* threadName;       // "CMailMonitor", also its idle monitor's name
  const char* logPrefix;        // "EML"
  const char* element;          // the user settings element: "email"
  const char* catalogKind;      // the catalog's "catalog-type": "email"
  int catalogType;              // CATTYPE_EMAIL
  const char* scopeWords;       // "email", in the rescan and folder texts
  const char* beaconName;
  const char* wakeupEventName;
  const char* backgroundLabel;  // what the wait line begins with out of idle mode
};

class CSourceMonitor : public CIdleListeningMonitor {
 public:
  explicit CSourceMonitor(const CSourceMonitorNames& names);
  ~CSourceMonitor() override;

  // The thread's own set-up and end, public so that a cycle can be run
  // without the thread.
  bool initInstance() override;
  void exitInstance() override;

 protected:
  DWORD run() override;

  // The road's folder; throws _com_error.
  virtual std::string userFolder() = 0;
  // Reads the road's flags beyond "tracing" and "turbo".
  virtual void readFlags() {}
  // Reads the settings of the next wait (and sets idle mode); its time-out.
  virtual DWORD prepareWait() = 0;
  // One cycle, holding the road's shared store; false when no store could
  // be had, which ends the thread.
  virtual bool runCycle() = 0;

  // A "true" attribute of the road's element (logged when set).
  bool flag(const char* name);
  std::string attribute(const char* name);
  void setAttribute(const char* name, const std::string& value);
  // A number attribute, at least 1; _com_error when it is none.
  LONG number(const char* name);

  bool catalogPaused();
  void requestRescan();
  void onError();
  // An empty stub file at `path` (replacing one there) dated `localDate`;
  // false, logged, when the file cannot be made.
  bool writeEmptyStub(const std::string& path, DATE localDate);
  // Deletes the stub at `path`; true when it is gone, also when it was
  // gone before. False, logged, when it stays: its record must stay with
  // it, or nothing would ever find and delete it.
  bool removeStub(const std::string& path);

  const CSourceMonitorNames names_;
  bool ready_ = false;
  bool tracing_ = false;
  bool turbo_ = false;
  std::string folder_;
  QOR::CAutoHandle wakeupEvent_;

 private:
  LONG errorCount_ = 0;
  time_t lastErrorTime_ = 0;
};
