// Inside the kernel-object layer: the objects behind handles and the wait
// engine. Used by kernel*.cc and msgloop.cc only.
#pragma once

#include "platform/win/kernel.h"

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct futex_waitv;

namespace win_detail {

enum class ObjType : uint32_t { Event = 1, Mutex, Semaphore, Timer, Thread, Process };

// The state every process sees: for a named object it lives in the shared
// file, for an unnamed one in this process's memory.
//  Event, Timer: word bit 0 = signalled, bits 1.. = count of SetEvent calls
//                (a manual event set and reset while a waiter slept still
//                releases that waiter).
//  Semaphore:    word = count.
//  Thread, Process: word = 1 once ended.
//  Mutex:        the robust pthread mutex; its lock word is the futex word.
struct ObjectState {
  uint32_t magic = 0;
  uint32_t type = 0;
  uint32_t manualReset = 0;
  int32_t maximum = 0;
  std::atomic<uint32_t> word{0};
  // Waits in progress on the object, in any process: a SetEvent with none
  // makes no futex wake (a system call for every set, mostly unwaited).
  std::atomic<uint32_t> waiters{0};
  pthread_mutex_t mutex;
};
constexpr uint32_t kObjectMagic = 0x424F4B4C;  // "LKOB"

// A shared file holding one ObjectState; see kernel_named.cc.
class NamedMapping;

class KObject {
 public:
  KObject(ObjType type, ObjectState* state, std::shared_ptr<NamedMapping> named);
  virtual ~KObject();
  KObject(const KObject&) = delete;
  KObject& operator=(const KObject&) = delete;

  ObjType type() const { return type_; }
  ObjectState& state() { return *state_; }
  bool named() const { return named_ != nullptr; }

  std::atomic<uint32_t>& futexWord();

 protected:
  // Keeps the state alive past this object (a mutex still owned here).
  void leakState();

 private:
  ObjType type_;
  ObjectState* state_;
  std::shared_ptr<NamedMapping> named_;
  bool ownsHeapState_;
};

class MutexObject : public KObject {
 public:
  using KObject::KObject;
  ~MutexObject() override;
  // Acquisitions by threads of this process not yet released.
  std::atomic<int> heldHere{0};
};

// An asynchronous procedure call queued to a thread.
struct Apc {
  PTIMERAPCROUTINE routine;
  void* arg;
  DWORD low, high;
};

class ThreadObject : public KObject {
 public:
  ThreadObject();
  ~ThreadObject() override;

  DWORD id = 0;
  std::mutex m;                      // guards the fields below
  std::condition_variable cv;
  pid_t ktid = 0;                    // kernel thread id once started
  bool gateOpen = true;              // false while created suspended
  bool resumed = false;
  int priority = THREAD_PRIORITY_NORMAL;
  bool priorityExplicit = false;
  DWORD exitCode = STILL_ACTIVE;
  bool ended = false;

  // Alertable waits sleep on this word too; queueing an APC bumps it.
  std::atomic<uint32_t> wakeWord{0};
  std::mutex apcMutex;
  std::deque<Apc> apcs;

  void queueApc(const Apc& apc);
  // Runs the queued APCs; true when any ran.
  bool runApcs();
  void markEnded();
};

class ProcessObject : public KObject {
 public:
  ProcessObject();
  ~ProcessObject() override;

  pid_t pid = 0;
  int pidfd = -1;
  bool child = false;
  bool self = false;
  std::mutex m;
  std::optional<DWORD> terminateCode;  // set by TerminateProcess before the kill
  std::optional<DWORD> exitCode;       // known once ended (children only)
  DWORD priorityClass = 0;             // 0 = never set here
};

class TimerObject : public KObject {
 public:
  TimerObject(ObjectState* state, std::shared_ptr<NamedMapping> named);
  ~TimerObject() override;
  // Scheduling, guarded by the timer service's lock.
  bool active = false;
  std::chrono::steady_clock::time_point due;
  std::chrono::system_clock::time_point dueWall;
  LONG period = 0;
  PTIMERAPCROUTINE routine = nullptr;
  void* arg = nullptr;
  std::weak_ptr<ThreadObject> setter;
};

// ---- creation
struct CreateParams {
  bool manualReset = false;
  bool initialState = false;
  LONG initial = 0;
  LONG maximum = 0;
};
void initState(ObjectState& state, ObjType type, const CreateParams& params, bool processShared);
std::shared_ptr<KObject> makeObject(ObjType type, ObjectState* state,
                                    std::shared_ptr<NamedMapping> named);
std::shared_ptr<KObject> createUnnamed(ObjType type, const CreateParams& params);
// Opens the named object, creating it when `create` and it does not exist.
// Null with the last error set on failure (ERROR_INVALID_HANDLE when the
// name belongs to an object of another type).
std::shared_ptr<KObject> openNamedObject(const char* name, ObjType type, bool create,
                                         const CreateParams& params, bool& existed);

// ---- handles
HANDLE addHandle(std::shared_ptr<KObject> object);
// The object behind a handle (pseudo-handles resolved), or null with
// ERROR_INVALID_HANDLE set.
std::shared_ptr<KObject> lookup(HANDLE h);
std::shared_ptr<ThreadObject> currentThread();
std::shared_ptr<ProcessObject> currentProcessObject();

// ---- futexes. All waits use shared (not private) futexes: the kernel
// wakes robust-mutex waiters of a dead owner with a shared wake.
void futexWakeAll(std::atomic<uint32_t>& word);
// Sleeps until one of the words differs from its value, a wake, or the
// deadline (CLOCK_MONOTONIC; null = none). Returns false on time-out.
bool futexWaitMany(const std::vector<std::atomic<uint32_t>*>& words,
                   const std::vector<uint32_t>& values, const struct timespec* deadline);
struct timespec deadlineAfter(DWORD ms);
bool deadlinePassed(const struct timespec& deadline);
// Milliseconds left until the deadline (0 when passed).
DWORD msUntil(const struct timespec& deadline);

// ---- the wait engine
class WaitSet {
 public:
  // Fails (ERROR_INVALID_HANDLE / ERROR_INVALID_PARAMETER) through ok().
  // Counts itself among each object's waiters from here to its end.
  WaitSet(DWORD count, const HANDLE* handles, bool waitAll);
  ~WaitSet();
  WaitSet(const WaitSet&) = delete;
  WaitSet& operator=(const WaitSet&) = delete;
  bool ok() const { return ok_; }
  // Records the futex values this round's sleep compares against. Call
  // before tryNow so that a change in between cannot be missed.
  void snapshot();
  // WAIT_OBJECT_0+i / WAIT_ABANDONED_0+i when the wait is satisfied now
  // (objects acquired), WAIT_TIMEOUT when not, WAIT_FAILED on error.
  DWORD tryNow();
  // Words and values to sleep on (after snapshot).
  const std::vector<std::atomic<uint32_t>*>& words() const { return words_; }
  const std::vector<uint32_t>& values() const { return values_; }
  // Call when leaving without having acquired: passes on a wake that a
  // robust mutex's kernel-side release may have given only to us.
  void passOnWakes();

 private:
  enum class Got { No, Yes, Abandoned, Failed };
  Got acquire(size_t i, bool anyMode);
  bool looksSignalled(size_t i);
  void undo(size_t i);

  bool ok_ = true;
  bool waitAll_;
  std::vector<std::shared_ptr<KObject>> objects_;
  std::vector<uint32_t> startWord_;
  std::vector<std::atomic<uint32_t>*> words_;
  std::vector<uint32_t> values_;
};

// The whole wait: objects (maybe none), time-out, alertable.
DWORD waitFor(DWORD count, const HANDLE* handles, bool waitAll, DWORD ms, bool alertable);

// ---- runtime folder for named objects ("<runtime>/objects"), created 0700.
std::string objectFolder(DWORD& error);

// ---- threads
void applyThreadPriority(ThreadObject& t);
int classNice(DWORD priorityClass);

}  // namespace win_detail
