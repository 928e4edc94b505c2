// The reader/writer monitor of the stores.
#include "runtime/sharedmonitor.h"

#include <cstdint>
#include <stdexcept>

namespace QOR {

CSharedMonitor::CSharedMonitor() {
  if (pthread_key_create(&slot_, nullptr) != 0) throw std::runtime_error("TlsAlloc failed!");
  if (pthread_setspecific(slot_, nullptr) != 0) {
    pthread_key_delete(slot_);
    throw std::runtime_error("TlsSetValue failed!");
  }
}

CSharedMonitor::~CSharedMonitor() {
  pthread_key_delete(slot_);
  waiters_.clear();
}

// The count is kept in the slot's pointer value itself, so a thread that has never entered reads
// null as 0 and nothing needs freeing when a thread ends.
long CSharedMonitor::ownCount() const {
  return long(reinterpret_cast<intptr_t>(pthread_getspecific(slot_)));
}

void CSharedMonitor::setOwnCount(long count) {
  if (pthread_setspecific(slot_, reinterpret_cast<void*>(intptr_t(count))) != 0)
    throw std::runtime_error("TlsSetValue failed!");
}

void CSharedMonitor::wait() {
  CAutoHandle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  if (!event.get()) throw std::runtime_error("WaitForSingleObject failed!");
  // The event is in the set before the guard is left, so a wake-up between
  // leaving the guard and starting the wait is not lost.
  waiters_.insert(event.get());
  // Destruction runs in reverse order: the guard is taken again, then the event leaves the set,
  // then its handle closes. notifyAll, which runs under the guard, therefore never meets a closed
  // handle.
  CAutoErase<void*> erase(waiters_, event.get());
  SuspendMutex unlocked(guard_);
  if (WaitForSingleObject(event.get(), INFINITE) != WAIT_OBJECT_0)
    throw std::runtime_error("WaitForSingleObject failed!");
}

void CSharedMonitor::notifyAll() {
  for (void* event : waiters_) SetEvent(event);
}

void CSharedMonitor::enterShared() {
  Mutex hold(guard_);
  const DWORD self = GetCurrentThreadId();
  while (owner_ != 0 && owner_ != self) wait();
  // This can throw, so it comes before the total is changed.
  setOwnCount(ownCount() + 1);
  ++sharedCount_;
}

void CSharedMonitor::leaveShared() {
  Mutex hold(guard_);
  const DWORD self = GetCurrentThreadId();
  if (owner_ != 0 && owner_ != self)
    throw std::runtime_error("Current thread does not have shared access!");
  if (sharedCount_ == 0) throw std::runtime_error("Unbalanced call to leaveShared!");
  const long own = ownCount();
  setOwnCount(own - 1);
  // Only a thread's last leave can free a waiting upgrade or writer. Waking before the total drops
  // is harmless, since the guard is still held and waiters test again only after it is released.
  if (own == 1) notifyAll();
  --sharedCount_;
}

void CSharedMonitor::enterExclusive() {
  Mutex hold(guard_);
  const DWORD self = GetCurrentThreadId();
  for (;;) {
    const long own = ownCount();
    if (owner_ == self) break;
    // True when all shared entries are the caller's own: with own 2, a total of 2 passes and a
    // total of 3 waits.
    if (owner_ == 0 && sharedCount_ <= own) break;
    wait();
  }
  owner_ = self;
  ++depth_;
}

void CSharedMonitor::leaveExclusive() {
  Mutex hold(guard_);
  if (owner_ != GetCurrentThreadId())
    throw std::runtime_error("Current thread does not have exclusive access!");
  if (depth_ == 0) throw std::runtime_error("Unbalanced call to leaveExclusive!");
  // Only the outermost leave frees the monitor; going from depth 2 to 1 keeps the owner and wakes
  // nobody.
  if (--depth_ == 0) {
    owner_ = 0;
    notifyAll();
  }
}

}  // namespace QOR
