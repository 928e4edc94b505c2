// The process-wide worker thread of a service (a source monitor or a pipe
// server), shared by every object of the service class, whoever made it.
//
// A running worker is known by its running beacon, a named mutex that its
// thread owns while it runs. `start` makes a new worker unless one runs; a
// worker found without its beacon (ended by itself, or not begun yet) is
// retired first. `stop` retires the current worker. Retiring never waits:
// a detached thread runs the worker's own ending (stop, wait, delete), then
// gives back the module lock that the worker held since it was started, so
// the process lives until every worker thread has ended.
#pragma once

#include "platform/com/object.h"
#include "runtime/locks.h"

#include <functional>
#include <string>

// Whether the named mutex exists (opened with full access).
bool namedMutexExists(const char* name);

// Runs `finish` on a detached thread, then gives back one module lock.
void retireOnThread(std::function<void()> finish);

// Waits until every worker retired so far has ended, for at most
// `milliseconds`; false when some still run. The program calls it before
// it ends, so that no worker outlives what it uses.
bool waitForRetiredWorkers(DWORD milliseconds);

template <class Worker>
class CWorkerSlot {
 public:
  // `finish` stops, waits for and deletes a retired worker; it runs on the
  // stopping thread.
  CWorkerSlot(const char* beaconName, std::function<void(Worker*)> finish)
      : beaconName_(beaconName), finish_(std::move(finish)) {}
  CWorkerSlot(const CWorkerSlot&) = delete;
  CWorkerSlot& operator=(const CWorkerSlot&) = delete;

  // Starts a worker made by `make` unless one runs; true when it did.
  // The worker holds one module lock from here on.
  bool start(const std::function<Worker*()>& make, const std::function<void(Worker*)>& begin) {
    QOR::Mutex hold(lock_);
    if (current_ && namedMutexExists(beaconName_)) return false;
    if (current_) retire();
    current_ = make();
    com::moduleLock();
    begin(current_);
    return true;
  }

  // Retires the current worker; true when there was one.
  bool stop() {
    QOR::Mutex hold(lock_);
    if (!current_) return false;
    retire();
    return true;
  }

  // Calls `use` with the current worker (null when none) under the lock.
  template <class F>
  auto withCurrent(F&& use) {
    QOR::Mutex hold(lock_);
    return use(current_);
  }

 private:
  void retire() {
    Worker* worker = current_;
    current_ = nullptr;
    auto finish = finish_;
    retireOnThread([finish, worker] { finish(worker); });
  }

  const char* beaconName_;
  std::function<void(Worker*)> finish_;
  QOR::CriticalSection lock_;
  Worker* current_ = nullptr;
};
