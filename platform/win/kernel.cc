// Kernel objects, handles and waits.
#include "platform/win/kernel.h"

#include "platform/win/debugapi.h"
#include "platform/win/kernel_detail.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

using namespace win_detail;

namespace {

thread_local DWORD tLastError = 0;

constexpr uint32_t kFutexWaiters = 0x80000000u;    // FUTEX_WAITERS
constexpr uint32_t kFutexOwnerDied = 0x40000000u;  // FUTEX_OWNER_DIED
// The low 30 bits of a robust mutex's lock word hold the owner's thread id, zero when it is free.
constexpr uint32_t kFutexTidMask = 0x3FFFFFFFu;

// The futex calls take plain uint32_t addresses, so the atomics cast to them must have the same
// size and no hidden lock.
static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

pid_t selfTid() {
  thread_local pid_t tid = pid_t(syscall(SYS_gettid));
  return tid;
}

// Neither value is a multiple of 4, so they cannot clash with a table handle; lookup resolves them
// to the calling process or thread.
HANDLE const kPseudoProcess = reinterpret_cast<HANDLE>(intptr_t(-1));
HANDLE const kPseudoThread = reinterpret_cast<HANDLE>(intptr_t(-2));

// Handle values are multiples of 4 from 4 up, as Win32 gives them.
struct HandleTable {
  std::mutex m;
  // A null pointer marks a closed slot, whose index waits in freeSlots for reuse.
  std::vector<std::shared_ptr<KObject>> slots;
  std::vector<size_t> freeSlots;
};

HandleTable& handles() {
  // Never destroyed: threads may still close handles while the process exits.
  static auto* table = new HandleTable;
  return *table;
}

// Turns a handle into its slot index: 4 gives 0, 12 gives 2. The caller must still check, under
// the table lock, that the slot exists and is filled.
bool fromSlot(HANDLE h, size_t& index) {
  const uintptr_t v = reinterpret_cast<uintptr_t>(h);
  if (v == 0 || v % 4 != 0 || v > (uintptr_t(1) << 40)) return false;
  index = v / 4 - 1;
  return true;
}

// Set once the kernel answers ENOSYS to futex_waitv, so later waits go straight to the fallback.
std::atomic<bool> gNoFutexWaitv{false};

}  // namespace

DWORD GetLastError() { return tLastError; }
void SetLastError(DWORD error) { tLastError = error; }

// E_FAIL covers a failure that left no code, since HRESULT_FROM_WIN32(0) would be S_OK.
HRESULT hresultFromLastError() { return tLastError ? HRESULT_FROM_WIN32(tLastError) : E_FAIL; }

void OutputDebugStringA(const char* text) {
  if (!text) return;
  // A line feed that ends the message is the debugger's, not syslog's.
  size_t n = strlen(text);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) --n;
  syslog(LOG_DEBUG, "%.*s", int(n), text);
}

namespace win_detail {

// ---------------------------------------------------------------- objects
KObject::KObject(ObjType type, ObjectState* state, std::shared_ptr<NamedMapping> named)
    : type_(type), state_(state), named_(std::move(named)), ownsHeapState_(named_ == nullptr) {}

KObject::~KObject() {
  if (ownsHeapState_) delete state_;
}

// Keeps the state's memory for the rest of the process: a heap state is no longer deleted, and a
// mapping gets one extra reference that is never dropped.
void KObject::leakState() {
  ownsHeapState_ = false;
  if (named_) new std::shared_ptr<NamedMapping>(named_);  // deliberately never freed
}

// Mutexes are waited on through glibc's own lock word, so the futex calls and the pthread calls
// see the same value.
std::atomic<uint32_t>& KObject::futexWord() {
  if (type_ == ObjType::Mutex)
    return *reinterpret_cast<std::atomic<uint32_t>*>(&state_->mutex.__data.__lock);
  return state_->word;
}

MutexObject::~MutexObject() {
  // A mutex still owned by a thread here must stay mapped: the kernel marks
  // it abandoned through that thread's robust list when the thread ends.
  if (heldHere.load() > 0) leakState();
}

void initState(ObjectState& st, ObjType type, const CreateParams& p, bool processShared) {
  st.type = uint32_t(type);
  st.manualReset = p.manualReset ? 1 : 0;
  st.maximum = p.maximum;
  switch (type) {
    // Bit 0 of an event's word is the signal and the bits above count the SetEvent calls. A
    // semaphore's word is its plain count.
    case ObjType::Event: st.word.store(p.initialState ? 1u : 0u); break;
    case ObjType::Semaphore: st.word.store(uint32_t(p.initial)); break;
    case ObjType::Mutex: {
      pthread_mutexattr_t attr;
      pthread_mutexattr_init(&attr);
      // Recursive lets the owner take the mutex again, as Win32 does; robust makes the next locker
      // get EOWNERDEAD when the owner ended holding it, which acquire reports as abandoned.
      pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
      pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
      pthread_mutexattr_setpshared(&attr,
                                   processShared ? PTHREAD_PROCESS_SHARED : PTHREAD_PROCESS_PRIVATE);
      pthread_mutex_init(&st.mutex, &attr);
      pthread_mutexattr_destroy(&attr);
      break;
    }
    default: st.word.store(0); break;
  }
  st.magic = kObjectMagic;
}

std::shared_ptr<KObject> makeObject(ObjType type, ObjectState* state,
                                    std::shared_ptr<NamedMapping> named) {
  // Code that has checked the type uses static_cast to reach MutexObject, so the class built here
  // must match the type.
  switch (type) {
    case ObjType::Mutex: return std::make_shared<MutexObject>(type, state, std::move(named));
    case ObjType::Timer: return std::make_shared<TimerObject>(state, std::move(named));
    default: return std::make_shared<KObject>(type, state, std::move(named));
  }
}

std::shared_ptr<KObject> createUnnamed(ObjType type, const CreateParams& p) {
  auto* st = new ObjectState;
  initState(*st, type, p, false);
  return makeObject(type, st, nullptr);
}

// ---------------------------------------------------------------- handles
HANDLE addHandle(std::shared_ptr<KObject> object) {
  auto& t = handles();
  std::lock_guard lock(t.m);
  size_t index;
  // The slot freed last is reused first, so the value of a closed handle may soon name another
  // object.
  if (!t.freeSlots.empty()) {
    index = t.freeSlots.back();
    t.freeSlots.pop_back();
    t.slots[index] = std::move(object);
  } else {
    index = t.slots.size();
    t.slots.push_back(std::move(object));
  }
  return reinterpret_cast<HANDLE>((index + 1) * 4);
}

// The shared pointer returned keeps the object alive for the caller even if another thread closes
// the handle meanwhile.
std::shared_ptr<KObject> lookup(HANDLE h) {
  if (h == kPseudoProcess) return currentProcessObject();
  if (h == kPseudoThread) return currentThread();
  size_t index;
  if (fromSlot(h, index)) {
    auto& t = handles();
    std::lock_guard lock(t.m);
    if (index < t.slots.size() && t.slots[index]) return t.slots[index];
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

// ---------------------------------------------------------------- futexes
void futexWakeAll(std::atomic<uint32_t>& word) {
  // Without the private flag, because the word of a named object may have waiters in other
  // processes. All waiters wake, and those that get nothing sleep again.
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

struct timespec deadlineAfter(DWORD ms) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += ms / 1000;
  ts.tv_nsec += long(ms % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_nsec -= 1000000000L;
    ++ts.tv_sec;
  }
  return ts;
}

bool deadlinePassed(const struct timespec& deadline) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec > deadline.tv_sec ||
         (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

DWORD msUntil(const struct timespec& deadline) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t ns = (int64_t(deadline.tv_sec) - now.tv_sec) * 1000000000LL +
                     (deadline.tv_nsec - now.tv_nsec);
  if (ns <= 0) return 0;
  // Rounded up, so 1 ns left gives 1 ms rather than 0, and capped below INFINITE so that a far
  // deadline does not read as none.
  return DWORD(std::min<int64_t>((ns + 999999) / 1000000, INFINITE - 1));
}

// Sleeps while the words still hold the values paired with them by index. True means only that the
// caller should look again; false means the deadline has passed. A null deadline sets no limit.
bool futexWaitMany(const std::vector<std::atomic<uint32_t>*>& words,
                   const std::vector<uint32_t>& values, const struct timespec* deadline) {
  if (words.empty()) {
    if (!deadline) {
      for (;;) pause();  // nothing can end this wait, as on Win32
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, deadline, nullptr) == EINTR) {
    }
    return false;
  }
  if (!gNoFutexWaitv.load(std::memory_order_relaxed)) {
    // The kernel compares each word with its value before sleeping, so a change made since the
    // snapshot ends the call at once instead of being slept through.
    std::vector<struct futex_waitv> w(words.size());
    for (size_t i = 0; i < words.size(); ++i) {
      w[i].val = values[i];
      w[i].uaddr = reinterpret_cast<uintptr_t>(words[i]);
      w[i].flags = FUTEX_32;
      w[i].__reserved = 0;
    }
    long r = syscall(SYS_futex_waitv, w.data(), unsigned(w.size()), 0u, deadline,
                     deadline ? CLOCK_MONOTONIC : 0);
    if (r >= 0) return true;
    if (errno == ETIMEDOUT) return false;
    if (errno != ENOSYS) return true;  // EAGAIN (a value changed), EINTR
    gNoFutexWaitv.store(true);
  }
  // Without futex_waitv: sleep on the first word, looking at the others
  // every few milliseconds.
  struct timespec until;
  // A single word with a deadline can sleep right up to it. Otherwise the sleep is cut to 1 s for
  // one word or 2 ms for several, or to the deadline when that comes sooner.
  if (words.size() == 1 && deadline) {
    until = *deadline;
  } else {
    until = deadlineAfter(words.size() == 1 ? 1000 : 2);
    if (deadline && (deadline->tv_sec < until.tv_sec ||
                     (deadline->tv_sec == until.tv_sec && deadline->tv_nsec < until.tv_nsec)))
      until = *deadline;
  }
  // FUTEX_WAIT_BITSET takes an absolute monotonic time, which `until` is; plain FUTEX_WAIT would
  // read it as a span.
  long r = syscall(SYS_futex, reinterpret_cast<uint32_t*>(words[0]), FUTEX_WAIT_BITSET, values[0],
                   &until, nullptr, FUTEX_BITSET_MATCH_ANY);
  if (r == 0 || errno != ETIMEDOUT) return true;
  // The slice ran out, which counts as a timeout only when the caller's own deadline has passed
  // too.
  return !(deadline && deadlinePassed(*deadline));
}

// ---------------------------------------------------------------- waits
WaitSet::WaitSet(DWORD count, const HANDLE* handles, bool waitAll) : waitAll_(waitAll) {
  // No objects at all is accepted here, because an alertable SleepEx waits that way;
  // WaitForMultipleObjectsEx refuses a zero count itself.
  if (count > MAXIMUM_WAIT_OBJECTS || (count && !handles)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    ok_ = false;
    return;
  }
  // All handles are resolved before any waiter is counted, so a bad one leaves nothing to take
  // back. objects_ then keeps the objects alive though their handles be closed during the wait.
  for (DWORD i = 0; i < count; ++i) {
    auto o = lookup(handles[i]);
    if (!o) {
      ok_ = false;
      return;
    }
    // Objects are compared, not handles, so two handles of one object are refused as well. An
    // auto-reset event listed twice, for one, could not be taken twice from a single set.
    if (waitAll && std::find(objects_.begin(), objects_.end(), o) != objects_.end()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      ok_ = false;
      return;
    }
    objects_.push_back(std::move(o));
  }
  for (auto& o : objects_) {
    // Counted before the first look at the word: a set after that look
    // sees the count and wakes, one before it is seen by the look.
    o->state().waiters.fetch_add(1);
    startWord_.push_back(o->futexWord().load());
    words_.push_back(&o->futexWord());
  }
  values_.resize(objects_.size());
}

WaitSet::~WaitSet() {
  if (!ok_) return;  // a set that failed counted itself nowhere
  for (auto& o : objects_) o->state().waiters.fetch_sub(1);
}

// Records the words before tryNow looks at the objects. In the other order, a change between the
// look and the record would be taken for the old value and slept through.
void WaitSet::snapshot() {
  const uint32_t self = uint32_t(selfTid());
  for (size_t i = 0; i < objects_.size(); ++i) {
    auto& w = objects_[i]->futexWord();
    uint32_t v = w.load();
    if (objects_[i]->type() == ObjType::Mutex) {
      // Mark the robust mutex as having waiters, so that its release (and
      // the kernel, when the owner dies) wakes the futex.
      while ((v & kFutexTidMask) != 0 && (v & kFutexTidMask) != self && !(v & kFutexWaiters)) {
        if (w.compare_exchange_weak(v, v | kFutexWaiters)) {
          // The recorded value must include the new bit, or the sleep would find a mismatch and
          // return at once.
          v |= kFutexWaiters;
          break;
        }
      }
    }
    values_[i] = v;
  }
}

// Looks without taking, so that a wait for all leaves the objects alone until every one seems
// ready. The answer may be stale by the time acquire runs.
bool WaitSet::looksSignalled(size_t i) {
  KObject& o = *objects_[i];
  const uint32_t v = o.futexWord().load();
  switch (o.type()) {
    case ObjType::Event:
    case ObjType::Timer: return v & 1;
    case ObjType::Semaphore: return v > 0;
    case ObjType::Mutex: {
      const uint32_t owner = v & kFutexTidMask;
      return owner == 0 || owner == uint32_t(selfTid());
    }
    default: return v != 0;
  }
}

// Tries to take object i without blocking and consumes what its type demands: the signal of an
// auto-reset event, one unit of a semaphore, or ownership of a mutex. Manual-reset events and the
// other types are only read. Whatever is consumed here, undo must be able to give back.
WaitSet::Got WaitSet::acquire(size_t i, bool anyMode) {
  KObject& o = *objects_[i];
  auto& w = o.futexWord();
  switch (o.type()) {
    case ObjType::Event:
    case ObjType::Timer: {
      uint32_t v = w.load();
      // Say the wait began at word 4, two sets and then a reset. SetEvent makes it 7 and
      // ResetEvent 6: bit 0 is clear again, but the count is 3 instead of 2, so a wait for any
      // still succeeds.
      if (o.state().manualReset) {
        if (v & 1) return Got::Yes;
        // Set (and perhaps reset again) since this wait began.
        if (anyMode && (v >> 1) != (startWord_[i] >> 1)) return Got::Yes;
        return Got::No;
      }
      // Clearing the bit by exchange lets one waiter only have each signal. A failed exchange
      // reloads v, and the loop ends once another waiter has taken it.
      while (v & 1)
        if (w.compare_exchange_weak(v, v & ~1u)) return Got::Yes;
      return Got::No;
    }
    case ObjType::Semaphore: {
      uint32_t v = w.load();
      while (v > 0)
        if (w.compare_exchange_weak(v, v - 1)) return Got::Yes;
      return Got::No;
    }
    case ObjType::Mutex: {
      auto& m = static_cast<MutexObject&>(o);
      // Succeeds too when this thread already owns the mutex. heldHere counts every level, and
      // ReleaseMutex takes one off.
      int r = pthread_mutex_trylock(&o.state().mutex);
      if (r == 0) {
        ++m.heldHere;
        return Got::Yes;
      }
      if (r == EOWNERDEAD) {
        // This thread now owns the mutex; unlocking it without this call would make it unusable
        // for good.
        pthread_mutex_consistent(&o.state().mutex);
        ++m.heldHere;
        return Got::Abandoned;
      }
      if (r == EBUSY) return Got::No;
      return Got::Failed;
    }
    default: return w.load() != 0 ? Got::Yes : Got::No;
  }
}

// Gives back one acquire and wakes the waiters, since some may have gone to sleep after seeing the
// object taken.
void WaitSet::undo(size_t i) {
  KObject& o = *objects_[i];
  auto& w = o.futexWord();
  switch (o.type()) {
    case ObjType::Event:
    case ObjType::Timer:
      if (!o.state().manualReset) {
        w.fetch_or(1u);
        futexWakeAll(w);
      }
      break;
    case ObjType::Semaphore:
      w.fetch_add(1u);
      futexWakeAll(w);
      break;
    case ObjType::Mutex:
      --static_cast<MutexObject&>(o).heldHere;
      pthread_mutex_unlock(&o.state().mutex);
      futexWakeAll(w);
      break;
    default: break;
  }
}

// One pass without sleeping. In a wait for any, the lowest index that can be taken wins: with 1
// and 3 both signalled, the answer is WAIT_OBJECT_0 + 1 and object 3 stays untouched.
DWORD WaitSet::tryNow() {
  if (!waitAll_) {
    for (size_t i = 0; i < objects_.size(); ++i) {
      switch (acquire(i, true)) {
        case Got::Yes: return WAIT_OBJECT_0 + DWORD(i);
        case Got::Abandoned: return WAIT_ABANDONED_0 + DWORD(i);
        case Got::Failed: SetLastError(ERROR_INVALID_HANDLE); return WAIT_FAILED;
        case Got::No: break;
      }
    }
    return WAIT_TIMEOUT;
  }
  if (objects_.empty()) return WAIT_TIMEOUT;
  for (size_t i = 0; i < objects_.size(); ++i)
    if (!looksSignalled(i)) return WAIT_TIMEOUT;
  // An abandoned mutex does not end the pass: the rest must still be taken, and the first
  // abandoned index is what gets reported.
  std::optional<size_t> abandoned;
  for (size_t i = 0; i < objects_.size(); ++i) {
    Got g = acquire(i, false);
    if (g == Got::Abandoned && !abandoned) abandoned = i;
    if (g == Got::No || g == Got::Failed) {
      // Another waiter took one in between: give back what this one took.
      for (size_t j = i; j-- > 0;) undo(j);
      if (g == Got::Failed) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
      }
      return WAIT_TIMEOUT;
    }
  }
  return abandoned ? WAIT_ABANDONED_0 + DWORD(*abandoned) : WAIT_OBJECT_0;
}

// Called when a wait gives up. A release may have spent its single wake on this thread, so the
// waiters of a mutex found free are woken again, or they could sleep on beside it.
void WaitSet::passOnWakes() {
  for (auto& o : objects_) {
    if (o->type() != ObjType::Mutex) continue;
    if ((o->futexWord().load() & kFutexTidMask) == 0) futexWakeAll(o->futexWord());
  }
}

// The loop behind the WaitFor calls and the alertable sleep: record the words, try to take, sleep
// until one may have changed, and start over. A wake is only a hint; tryNow decides.
DWORD waitFor(DWORD count, const HANDLE* handles, bool waitAll, DWORD ms, bool alertable) {
  WaitSet set(count, handles, waitAll);
  if (!set.ok()) return WAIT_FAILED;
  std::shared_ptr<ThreadObject> self = alertable ? currentThread() : nullptr;
  struct timespec deadline{};
  if (ms != INFINITE) deadline = deadlineAfter(ms);
  std::vector<std::atomic<uint32_t>*> words;
  std::vector<uint32_t> values;
  for (;;) {
    // Read before runApcs, so that a change of the word after the APCs were looked at makes
    // futexWaitMany return at once.
    const uint32_t wake = self ? self->wakeWord.load() : 0;
    // APCs come before the objects: when both are ready, the wait returns WAIT_IO_COMPLETION and
    // takes no object.
    if (self && self->runApcs()) {
      set.passOnWakes();
      return WAIT_IO_COMPLETION;
    }
    set.snapshot();
    const DWORD r = set.tryNow();
    if (r != WAIT_TIMEOUT) return r;
    // Tested after the try, so a wait of 0 ms still takes an object that is ready.
    if (ms == 0 || (ms != INFINITE && deadlinePassed(deadline))) {
      set.passOnWakes();
      return WAIT_TIMEOUT;
    }
    // Copied each round because the thread's own wake word is appended, which the set knows
    // nothing of.
    words = set.words();
    values = set.values();
    if (self) {
      words.push_back(&self->wakeWord);
      values.push_back(wake);
    }
    futexWaitMany(words, values, ms == INFINITE ? nullptr : &deadline);
  }
}

}  // namespace win_detail

// ---------------------------------------------------------------- handles
BOOL CloseHandle(HANDLE h) {
  if (h == kPseudoProcess || h == kPseudoThread) return TRUE;
  size_t index;
  std::shared_ptr<KObject> dropped;  // released outside the table lock
  if (fromSlot(h, index)) {
    auto& t = handles();
    std::lock_guard lock(t.m);
    if (index < t.slots.size() && t.slots[index]) {
      dropped = std::move(t.slots[index]);
      t.slots[index].reset();
      t.freeSlots.push_back(index);
    }
  }
  if (!dropped) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

HANDLE GetCurrentProcess() { return kPseudoProcess; }
HANDLE GetCurrentThread() { return kPseudoThread; }

// Works only within this process. The new handle names the same object, not a copy, and access and
// inherit have no effect.
BOOL DuplicateHandle(HANDLE srcProcess, HANDLE src, HANDLE dstProcess, HANDLE* dst, DWORD access,
                     BOOL inherit, DWORD options) {
  auto isSelf = [](HANDLE p) {
    if (p == kPseudoProcess) return true;
    auto o = lookup(p);
    return o && o->type() == ObjType::Process && static_cast<ProcessObject&>(*o).self;
  };
  if (!isSelf(srcProcess) || !isSelf(dstProcess)) {
    // Replaces any code lookup has set, so an unknown process handle is reported this way too.
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (!dst) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Pseudo handles are resolved here, so a duplicate of GetCurrentThread() goes on naming this
  // thread when another one uses it.
  auto o = lookup(src);
  if (!o) return FALSE;
  *dst = addHandle(std::move(o));
  if (options & DUPLICATE_CLOSE_SOURCE) CloseHandle(src);
  return TRUE;
}

// ---------------------------------------------------------------- creation
namespace {

HANDLE createObject(ObjType type, const char* name, const CreateParams& p, bool* existedOut) {
  std::shared_ptr<KObject> o;
  bool existed = false;
  if (name && *name) {
    o = openNamedObject(name, type, true, p, existed);
    if (!o) return nullptr;
  } else {
    o = createUnnamed(type, p);
  }
  if (existedOut) *existedOut = existed;
  HANDLE h = addHandle(std::move(o));
  // On success this code is the caller's sign of whether the object is new, so it is set in both
  // cases, and last, where nothing can overwrite it.
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

HANDLE openObject(ObjType type, const char* name) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  bool existed = false;
  auto o = openNamedObject(name, type, false, {}, existed);
  if (!o) return nullptr;
  SetLastError(ERROR_SUCCESS);
  return addHandle(std::move(o));
}

// A handle of another type counts as invalid, which lets callers cast the object and change its
// word without a further check.
std::shared_ptr<KObject> lookupType(HANDLE h, ObjType type) {
  auto o = lookup(h);
  if (o && o->type() != type) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return o;
}

}  // namespace

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, const char* name) {
  CreateParams p;
  p.manualReset = manualReset;
  p.initialState = initialState;
  return createObject(ObjType::Event, name, p, nullptr);
}

HANDLE OpenEventW(DWORD, BOOL, const char* name) { return openObject(ObjType::Event, name); }

BOOL SetEvent(HANDLE h) {
  auto o = lookupType(h, ObjType::Event);
  if (!o) return FALSE;
  auto& w = o->futexWord();
  uint32_t v = w.load();
  // Raises the set count and the signal in one step: word 2, set once and reset, becomes 5. An
  // event that is already signalled gets a new value as well.
  while (!w.compare_exchange_weak(v, (((v >> 1) + 1) << 1) | 1u)) {
  }
  // A WaitSet counts itself before it reads the word, so zero here means that any later waiter
  // will see the new value without a wake.
  if (o->state().waiters.load() != 0) futexWakeAll(w);
  return TRUE;
}

BOOL ResetEvent(HANDLE h) {
  auto o = lookupType(h, ObjType::Event);
  if (!o) return FALSE;
  // The set count stays, so a waiter can still tell that a set came before this reset.
  o->futexWord().fetch_and(~1u);
  return TRUE;
}

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initialOwner, const char* name) {
  bool existed = false;
  HANDLE h = createObject(ObjType::Mutex, name, {}, &existed);
  // A mutex that already existed is not taken; the caller learns this from ERROR_ALREADY_EXISTS
  // and has to wait for it.
  if (h && initialOwner && !existed) {
    WaitSet set(1, &h, false);
    set.tryNow();  // a new mutex is free: this takes it
    SetLastError(ERROR_SUCCESS);
  }
  return h;
}

HANDLE OpenMutexW(DWORD, BOOL, const char* name) { return openObject(ObjType::Mutex, name); }

BOOL ReleaseMutex(HANDLE h) {
  auto o = lookupType(h, ObjType::Mutex);
  if (!o) return FALSE;
  auto& m = static_cast<MutexObject&>(*o);
  // A robust mutex checks its owner, so a thread that does not hold it fails here, before heldHere
  // is touched.
  if (pthread_mutex_unlock(&o->state().mutex) != 0) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  // With two levels held, the first release leaves this thread's id in the lock word and wakes
  // nobody; the second gives the mutex up and wakes the waiters.
  --m.heldHere;
  // Waiters sleep on the lock word through futex_waitv; glibc wakes only one.
  if ((o->futexWord().load() & kFutexTidMask) != uint32_t(selfTid())) futexWakeAll(o->futexWord());
  return TRUE;
}

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG initial, LONG maximum, const char* name) {
  if (maximum <= 0 || initial < 0 || initial > maximum) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  CreateParams p;
  p.initial = initial;
  p.maximum = maximum;
  return createObject(ObjType::Semaphore, name, p, nullptr);
}

BOOL ReleaseSemaphore(HANDLE h, LONG count, LONG* previous) {
  auto o = lookupType(h, ObjType::Semaphore);
  if (!o) return FALSE;
  if (count <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto& w = o->futexWord();
  uint32_t v = w.load();
  do {
    // Added in 64 bits, so the sum cannot overflow. With 3 units and a maximum of 5, a count of 3
    // is refused whole and the semaphore keeps its 3.
    if (int64_t(v) + count > o->state().maximum) {
      SetLastError(ERROR_TOO_MANY_POSTS);
      return FALSE;
    }
  } while (!w.compare_exchange_weak(v, v + uint32_t(count)));
  // v is the value the successful exchange replaced, hence the count just before this release.
  if (previous) *previous = LONG(v);
  futexWakeAll(w);
  return TRUE;
}

// ---------------------------------------------------------------- waits
DWORD WaitForSingleObject(HANDLE h, DWORD ms) { return waitFor(1, &h, false, ms, false); }

DWORD WaitForSingleObjectEx(HANDLE h, DWORD ms, BOOL alertable) {
  return waitFor(1, &h, false, ms, alertable);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms) {
  return WaitForMultipleObjectsEx(count, handles, waitAll, ms, FALSE);
}

DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms,
                               BOOL alertable) {
  if (count == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  return waitFor(count, handles, waitAll, ms, alertable);
}

void Sleep(DWORD ms) { SleepEx(ms, FALSE); }

DWORD SleepEx(DWORD ms, BOOL alertable) {
  if (alertable) {
    const DWORD r = waitFor(0, nullptr, false, ms, true);
    // With no objects to take, the wait ends only by an APC or by its time running out, which is
    // answered with 0.
    return r == WAIT_IO_COMPLETION ? WAIT_IO_COMPLETION : 0;
  }
  if (ms == 0) {
    sched_yield();
    return 0;
  }
  const struct timespec deadline = deadlineAfter(ms == INFINITE ? 0 : ms);
  futexWaitMany({}, {}, ms == INFINITE ? nullptr : &deadline);
  return 0;
}

ULONGLONG GetTickCount64() {
  struct timespec ts;
  // This clock also counts time spent suspended, unlike the monotonic clock of the wait deadlines,
  // so the two must not be compared.
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return ULONGLONG(ts.tv_sec) * 1000u + ULONGLONG(ts.tv_nsec) / 1000000u;
}

// Keeps the low 32 bits, so it wraps to 0 after about 49.7 days; the unsigned difference of two
// readings stays right across one wrap.
DWORD GetTickCount() { return DWORD(GetTickCount64()); }
