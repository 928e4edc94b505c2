// The worker-thread base.
//
// A subclass supplies the body of the thread in `run` and may prepare and
// clean up in `initInstance` and `exitInstance`, all three on the new
// thread. The base owns the thread's name, an optional stop event (manual
// reset) that asks the thread to end, and an optional running event (manual
// reset) that is set while `run` executes. Exceptions never leave the
// thread: each is caught and logged to "Daemon.log" as
// "CDaemon::ThreadProc: uncaught exception in <name> thread".
//
// The starter keeps a `ThreadHandles` record and stops the thread through
// it, so `stop`, `isRunning` and `closeHandles` work even after an object
// with the delete-on-exit flag has deleted itself.
//
// A thread cannot be suspended or killed here. `stop` sets the stop event,
// raises the thread's priority as far as the user may, and waits; a thread
// that does not end in time is, with `force`, abandoned: it keeps running
// on its own, the abandonment is logged to "Daemon.log", and `stop` returns
// true.
#pragma once

#include "platform/win/kernel.h"

#include <atomic>
#include <string>

class CDaemon {
 public:
  struct ThreadHandles {
    HANDLE thread = nullptr;
    DWORD threadId = 0;
    HANDLE stopEvent = nullptr;     // a handle of its own on the stop event, or null
    HANDLE runningEvent = nullptr;  // a handle of its own on the running event, or null
  };

  CDaemon(const std::string& name, bool deleteOnExit, bool withStopEvent, bool withRunningEvent);
  CDaemon(const CDaemon&) = delete;
  CDaemon& operator=(const CDaemon&) = delete;
  // Closes the events; neither stops nor waits for the thread.
  virtual ~CDaemon();

  // Starts the thread at `priority` and fills `handles` when not null (the
  // starter then owns them and closes them with `closeHandles`). Returns the
  // thread id; 0 when a thread already runs for this object or none can be
  // created. After it returns, a delete-on-exit object may be gone.
  DWORD start(ThreadHandles* handles = nullptr, int priority = THREAD_PRIORITY_NORMAL);

  // True when the thread has ended (at once, or within `timeoutMilliseconds`
  // after the stop request), or when `force` abandons it; false otherwise.
  static bool stop(ThreadHandles* handles, DWORD timeoutMilliseconds, bool force);
  // Whether the record's thread has not ended, tested without waiting.
  static bool isRunning(const ThreadHandles* handles);
  // Closes the record's handles and clears all its fields.
  static void closeHandles(ThreadHandles* handles);

 protected:
  virtual bool initInstance() { return true; }
  virtual DWORD run() = 0;
  virtual void exitInstance() {}

  const std::string& getName() const { return name_; }
  HANDLE getStopEvent() const { return stopEvent_; }

 private:
  static DWORD ThreadProc(void* object);

  std::string name_;
  bool deleteOnExit_;
  HANDLE stopEvent_ = nullptr;
  HANDLE runningEvent_ = nullptr;
  std::atomic<DWORD> threadId_{0};
};
