// The reader/writer monitor that guards the document stores.
//
// Any number of threads may hold shared access at once; one thread at a time
// holds exclusive access, and while it does no other thread holds any
// access. Both kinds are re-entrant for the thread that holds them, and the
// exclusive owner may also enter (and leave) shared access. A thread that
// holds shared access may ask for exclusive access: it gets it once every
// other thread has left its shared access (upgrade). Two threads that both
// hold shared access and both ask for exclusive access wait for each other
// for ever; callers make sure that at most one thread upgrades at a time.
//
// A waiting thread sleeps on a wake-up event of its own, which the monitor
// sets whenever access is given back; it then tests its condition again.
// There is no fairness between readers and writers.
//
// Misuse (leaving what the thread does not hold, unbalanced calls) and
// failures of the thread-local slot or of the wait throw std::exception
// (std::runtime_error) with one of these texts:
//   "Current thread does not have shared access!"
//   "Unbalanced call to leaveShared!"
//   "Current thread does not have exclusive access!"
//   "Unbalanced call to leaveExclusive!"
//   "TlsAlloc failed!", "TlsSetValue failed!", "WaitForSingleObject failed!"
// The monitor's state is then as it was before the call.
#pragma once

#include "platform/win/kernel.h"
#include "runtime/locks.h"

#include <pthread.h>

#include <set>

namespace QOR {

class CSharedMonitor {
 public:
  CSharedMonitor();
  CSharedMonitor(const CSharedMonitor&) = delete;
  CSharedMonitor& operator=(const CSharedMonitor&) = delete;
  // REQUIRES: no thread holds or waits for access.
  virtual ~CSharedMonitor();

  // Waits while another thread holds exclusive access.
  void enterShared();
  void leaveShared();
  // Waits until no other thread holds shared or exclusive access.
  void enterExclusive();
  void leaveExclusive();

 private:
  // REQUIRES: the calling thread holds guard_ exactly once.
  void wait();
  // REQUIRES: the calling thread holds guard_.
  void notifyAll();
  long ownCount() const;
  void setOwnCount(long count);

  CriticalSection guard_;
  DWORD owner_ = 0;
  LONG depth_ = 0;
  LONG sharedCount_ = 0;
  // Each thread's own number of shared entries; every monitor has its own
  // slot, so a thread's counts in two monitors are independent.
  pthread_key_t slot_;
  std::set<void*> waiters_;
};

// Shared access for a scope.
class CSharedLock {
 public:
  explicit CSharedLock(CSharedMonitor& monitor) : monitor_(monitor) { monitor_.enterShared(); }
  CSharedLock(const CSharedLock&) = delete;
  CSharedLock& operator=(const CSharedLock&) = delete;
  virtual ~CSharedLock() { monitor_.leaveShared(); }

 private:
  CSharedMonitor& monitor_;
};

// Exclusive access for a scope.
class CExclusiveLock {
 public:
  explicit CExclusiveLock(CSharedMonitor& monitor) : monitor_(monitor) {
    monitor_.enterExclusive();
  }
  CExclusiveLock(const CExclusiveLock&) = delete;
  CExclusiveLock& operator=(const CExclusiveLock&) = delete;
  virtual ~CExclusiveLock() { monitor_.leaveExclusive(); }

 private:
  CSharedMonitor& monitor_;
};

}  // namespace QOR
