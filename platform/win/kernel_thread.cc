// Threads, thread priorities, APCs and waitable timers.
#include "platform/win/kernel_detail.h"

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <thread>

using namespace win_detail;

namespace {

// The counter starts at 1, which leaves 0 free for GetThreadId to report failure. These ids are
// separate from kernel thread ids, which are kept in ktid.
std::atomic<DWORD> gNextThreadId{1};

// Maps ids to thread objects so SetPriorityClass can reach each registered thread. The weak
// pointers do not keep objects alive; markEnded() removes the entry.
struct ThreadRegistry {
  std::mutex m;
  std::map<DWORD, std::weak_ptr<ThreadObject>> threads;
};

ThreadRegistry& registry() {
  static auto* r = new ThreadRegistry;
  return *r;
}

// Every thread that uses this layer has an object; the holder's destructor
// (at thread exit, also through pthread_exit) signals it.
struct ThreadHolder {
  std::shared_ptr<ThreadObject> object;
  ~ThreadHolder() {
    if (object) object->markEnded();
  }
};
thread_local ThreadHolder tHolder;

pid_t gettidNow() { return pid_t(syscall(SYS_gettid)); }

void registerThread(const std::shared_ptr<ThreadObject>& t) {
  auto& r = registry();
  std::lock_guard lock(r.m);
  r.threads[t->id] = t;
}

ObjectState* newThreadState() {
  auto* st = new ObjectState;
  initState(*st, ObjType::Thread, {}, false);
  return st;
}

int niceOffset(int priority) {
  switch (priority) {
    case THREAD_PRIORITY_LOWEST: return 4;
    case THREAD_PRIORITY_BELOW_NORMAL: return 2;
    case THREAD_PRIORITY_ABOVE_NORMAL: return -2;
    case THREAD_PRIORITY_HIGHEST: return -4;
    case THREAD_PRIORITY_TIME_CRITICAL: return -10;
    default: return 0;
  }
}

bool validPriority(int p) {
  switch (p) {
    case THREAD_PRIORITY_IDLE: case THREAD_PRIORITY_LOWEST: case THREAD_PRIORITY_BELOW_NORMAL:
    case THREAD_PRIORITY_NORMAL: case THREAD_PRIORITY_ABOVE_NORMAL: case THREAD_PRIORITY_HIGHEST:
    case THREAD_PRIORITY_TIME_CRITICAL:
      return true;
    default:
      return false;
  }
}

bool validClass(DWORD c) {
  return c == IDLE_PRIORITY_CLASS || c == BELOW_NORMAL_PRIORITY_CLASS ||
         c == NORMAL_PRIORITY_CLASS || c == ABOVE_NORMAL_PRIORITY_CLASS || c == HIGH_PRIORITY_CLASS;
}

// The limits send each value of classNice() back to its own class: -5 fails "> -5" but passes ">
// -10", giving ABOVE_NORMAL. Values between fall to a neighbour, such as 7 to BELOW_NORMAL.
DWORD classFromNice(int nice) {
  if (nice >= 15) return IDLE_PRIORITY_CLASS;
  if (nice >= 5) return BELOW_NORMAL_PRIORITY_CLASS;
  if (nice > -5) return NORMAL_PRIORITY_CLASS;
  if (nice > -10) return ABOVE_NORMAL_PRIORITY_CLASS;
  return HIGH_PRIORITY_CLASS;
}

// Zero means the class has not yet been set or read from the kernel.
std::atomic<DWORD> gProcessClass{0};

DWORD currentClass() {
  DWORD c = gProcessClass.load();
  if (c == 0) {
    // -1 is a valid nice value, so only errno tells a failure apart.
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, id_t(getpid()));
    c = classFromNice(errno ? 0 : nice);
    DWORD expected = 0;
    // If SetPriorityClass stored a class meanwhile, the exchange fails and expected holds that
    // class, which is returned.
    if (!gProcessClass.compare_exchange_strong(expected, c)) c = expected;
  }
  return c;
}

std::vector<pid_t> tasksOf(pid_t pid) {
  std::vector<pid_t> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') out.push_back(pid_t(std::atoi(e->d_name)));
    closedir(d);
  }
  return out;
}

// Allocated by CreateThread and freed by the new thread; CreateThread deletes it only when
// pthread_create fails.
struct StartArgs {
  std::shared_ptr<ThreadObject> object;
  LPTHREAD_START_ROUTINE start;
  void* arg;
};

void* threadMain(void* p) {
  std::unique_ptr<StartArgs> args(static_cast<StartArgs*>(p));
  auto t = args->object;
  // From here on, ending the thread by return or pthread_exit runs the holder's destructor, which
  // marks the object ended.
  tHolder.object = t;
  {
    std::unique_lock lock(t->m);
    // Only the thread itself learns its kernel id. A SetThreadPriority call made earlier just
    // recorded its value, so it is applied now; the shared lock ensures the value is not missed
    // between the two.
    t->ktid = gettidNow();
    if (t->priorityExplicit) applyThreadPriority(*t);
    t->cv.wait(lock, [&] { return t->gateOpen; });
  }
  const DWORD code = args->start(args->arg);
  std::lock_guard lock(t->m);
  // Stored before the holder's destructor signals the object, so waiters read the final code.
  t->exitCode = code;
  return nullptr;
}

// ---- waitable timers: one service thread per process signals them.
struct TimerService {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::weak_ptr<TimerObject>> timers;
  bool running = false;

  void run();
  void fire(TimerObject& t);
};

TimerService& timerService() {
  static auto* s = new TimerService;
  return *s;
}

// Bit 0 is the signalled state and the bits above count firings, so the word changes even if the
// timer was still signalled: 4 becomes 7, and 7 becomes 9.
void signalTimer(TimerObject& t) {
  auto& w = t.futexWord();
  uint32_t v = w.load();
  while (!w.compare_exchange_weak(v, (((v >> 1) + 1) << 1) | 1u)) {
  }
  futexWakeAll(w);
}

// Runs with the service's m held. With a routine, the APC goes to the thread that set the timer,
// and if that thread is gone the timer stops without being signalled.
void TimerService::fire(TimerObject& t) {
  if (t.routine) {
    auto setter = t.setter.lock();
    if (!setter || setter->ended) {
      t.active = false;  // its thread is gone: the timer is cancelled
      return;
    }
    signalTimer(t);
    // The due time as 100 ns ticks on the FILETIME scale, passed in two halves: 0x123456789 gives
    // low 0x23456789 and high 1.
    const int64_t ticks =
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.dueWall.time_since_epoch()).count() / 100 +
        int64_t(kFileTimeUnixEpoch);
    setter->queueApc(Apc{t.routine, t.arg, DWORD(uint64_t(ticks) & 0xFFFFFFFFu), DWORD(uint64_t(ticks) >> 32)});
  } else {
    signalTimer(t);
  }
  if (t.period > 0) {
    // Counting from the old due time avoids drift. A late service catches up: with a period of 100
    // ms, due at 0 and woken at 250, it fires for 0, 100 and 200 in successive passes, then waits
    // for 300.
    t.due += std::chrono::milliseconds(t.period);
    t.dueWall += std::chrono::milliseconds(t.period);
  } else {
    t.active = false;
  }
}

void TimerService::run() {
  std::unique_lock lock(m);
  for (;;) {
    std::optional<std::chrono::steady_clock::time_point> next;
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(timers, [](auto& w) { return w.expired(); });
    for (auto& w : timers) {
      auto t = w.lock();
      if (!t || !t->active) continue;
      if (t->due <= now) fire(*t);
      if (t->active && (!next || t->due < *next)) next = t->due;
    }
    if (next) cv.wait_until(lock, *next);
    else cv.wait(lock);
  }
}

}  // namespace

namespace win_detail {

ThreadObject::ThreadObject() : KObject(ObjType::Thread, newThreadState(), nullptr) {
  id = gNextThreadId.fetch_add(1);
}

ThreadObject::~ThreadObject() = default;

void ThreadObject::queueApc(const Apc& apc) {
  {
    std::lock_guard lock(apcMutex);
    apcs.push_back(apc);
  }
  // The APC is queued before the word changes, so a woken thread finds it; the changed value keeps
  // a thread about to wait on the old one from sleeping.
  wakeWord.fetch_add(1);
  futexWakeAll(wakeWord);
}

// Takes one entry at a time and calls it without the lock, so a routine may queue more APCs, which
// this same call also runs. Returns whether any ran.
bool ThreadObject::runApcs() {
  bool ran = false;
  for (;;) {
    Apc apc;
    {
      std::lock_guard lock(apcMutex);
      if (apcs.empty()) return ran;
      apc = apcs.front();
      apcs.pop_front();
    }
    apc.routine(apc.arg, apc.low, apc.high);
    ran = true;
  }
}

void ThreadObject::markEnded() {
  {
    std::lock_guard lock(m);
    if (ended) return;
    ended = true;
    // An ended thread must not report STILL_ACTIVE, so that value becomes 0.
    if (exitCode == STILL_ACTIVE) exitCode = 0;
  }
  {
    auto& r = registry();
    std::lock_guard lock(r.m);
    r.threads.erase(id);
  }
  state().word.store(1);
  futexWakeAll(state().word);
}

// Threads not started by CreateThread get an object on first use, held by tHolder until they exit.
std::shared_ptr<ThreadObject> currentThread() {
  if (!tHolder.object) {
    auto t = std::make_shared<ThreadObject>();
    t->ktid = gettidNow();
    registerThread(t);
    tHolder.object = t;
  }
  return tHolder.object;
}

int classNice(DWORD c) {
  switch (c) {
    case IDLE_PRIORITY_CLASS: return 19;
    case BELOW_NORMAL_PRIORITY_CLASS: return 10;
    case ABOVE_NORMAL_PRIORITY_CLASS: return -5;
    case HIGH_PRIORITY_CLASS: return -10;
    default: return 0;
  }
}

// Caller holds t.m and t.ktid is known. Refused raises are left unapplied.
void applyThreadPriority(ThreadObject& t) {
  struct sched_param sp{};
  if (t.priority == THREAD_PRIORITY_IDLE) {
    sched_setscheduler(t.ktid, SCHED_IDLE, &sp);
    return;
  }
  // A nice value alone would leave the thread in the idle policy.
  if (sched_getscheduler(t.ktid) == SCHED_IDLE) sched_setscheduler(t.ktid, SCHED_OTHER, &sp);
  // HIGH with TIME_CRITICAL gives -10 - 10 = -20, while IDLE with LOWEST gives 19 + 4 = 23,
  // clamped to 19.
  const int nice = std::clamp(classNice(currentClass()) + niceOffset(t.priority), -20, 19);
  setpriority(PRIO_PROCESS, id_t(t.ktid), nice);
}

}  // namespace win_detail

// ---------------------------------------------------------------- threads
HANDLE CreateThread(LPSECURITY_ATTRIBUTES, size_t stackSize, LPTHREAD_START_ROUTINE start,
                    void* arg, DWORD flags, DWORD* threadId) {
  if (!start) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto t = std::make_shared<ThreadObject>();
  t->gateOpen = !(flags & CREATE_SUSPENDED);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stackSize) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    size_t size = std::max<size_t>(stackSize, PTHREAD_STACK_MIN + 64 * 1024);
    // Rounds up to whole pages: with 4096-byte pages, a size of 100000 becomes 102400.
    size = (size + page - 1) / page * page;
    pthread_attr_setstacksize(&attr, size);
  }
  auto* args = new StartArgs{t, start, arg};
  // Registered before the thread can run; a short thread could otherwise end first and leave its
  // entry behind.
  registerThread(t);
  pthread_t pt;
  const int r = pthread_create(&pt, &attr, threadMain, args);
  pthread_attr_destroy(&attr);
  if (r != 0) {
    delete args;
    t->markEnded();
    SetLastError(r == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (threadId) *threadId = t->id;
  return addHandle(t);
}

namespace {
std::shared_ptr<ThreadObject> threadOf(HANDLE h) {
  auto o = lookup(h);
  if (!o) return nullptr;
  if (o->type() != ObjType::Thread) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return std::static_pointer_cast<ThreadObject>(o);
}
}  // namespace

// Opens the gate of a thread created suspended. Returns the former suspend count: 1 if it was
// held, 0 if already open.
DWORD ResumeThread(HANDLE thread) {
  auto t = threadOf(thread);
  if (!t) return DWORD(-1);
  std::lock_guard lock(t->m);
  if (t->gateOpen) return 0;
  t->gateOpen = true;
  t->cv.notify_all();
  return 1;
}

DWORD SuspendThread(HANDLE) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return DWORD(-1);
}

BOOL TerminateThread(HANDLE, DWORD) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode) {
  auto t = threadOf(thread);
  if (!t) return FALSE;
  if (!exitCode) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // ended decides, since exitCode may already be stored while the thread is still finishing.
  std::lock_guard lock(t->m);
  *exitCode = t->ended ? t->exitCode : STILL_ACTIVE;
  return TRUE;
}

DWORD GetCurrentThreadId() { return currentThread()->id; }

DWORD GetThreadId(HANDLE thread) {
  auto t = threadOf(thread);
  return t ? t->id : 0;
}

void ExitThread(DWORD exitCode) {
  auto t = currentThread();
  {
    std::lock_guard lock(t->m);
    t->exitCode = exitCode;
  }
  // Dropped by hand because pthread_exit does not return; the holder's destructor then publishes
  // the stored code.
  t.reset();
  pthread_exit(nullptr);
}

BOOL SetThreadPriority(HANDLE thread, int priority) {
  if (!validPriority(priority)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto t = threadOf(thread);
  if (!t) return FALSE;
  std::lock_guard lock(t->m);
  t->priority = priority;
  t->priorityExplicit = true;
  if (t->ktid && !t->ended) applyThreadPriority(*t);
  return TRUE;
}

int GetThreadPriority(HANDLE thread) {
  auto t = threadOf(thread);
  if (!t) return THREAD_PRIORITY_ERROR_RETURN;
  std::lock_guard lock(t->m);
  return t->priority;
}

// ---------------------------------------------------------------- priority classes
BOOL SetPriorityClass(HANDLE process, DWORD priorityClass) {
  if (!validClass(priorityClass)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto o = lookup(process);
  if (!o) return FALSE;
  if (o->type() != ObjType::Process) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  auto& p = static_cast<ProcessObject&>(*o);
  if (p.self) {
    // Stored first because applyThreadPriority() reads it through currentClass().
    gProcessClass.store(priorityClass);
    // Each thread keeps its own offset from the class.
    std::map<pid_t, std::shared_ptr<ThreadObject>> known;
    {
      auto& r = registry();
      std::lock_guard lock(r.m);
      for (auto& [id, w] : r.threads)
        if (auto t = w.lock()) known[t->ktid] = t;
    }
    for (pid_t task : tasksOf(getpid())) {
      auto it = known.find(task);
      if (it != known.end()) {
        std::lock_guard lock(it->second->m);
        if (it->second->priority == THREAD_PRIORITY_IDLE) continue;
        if (it->second->priorityExplicit) {
          applyThreadPriority(*it->second);
          continue;
        }
      }
      // Threads without an explicit priority, including unregistered ones, get the plain class
      // value.
      setpriority(PRIO_PROCESS, id_t(task), classNice(priorityClass));
    }
    return TRUE;
  }
  {
    std::lock_guard lock(p.m);
    if (p.exitCode || p.state().word.load()) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    // Remembered so GetPriorityClass returns the class asked for, even where the kernel refuses
    // the change.
    p.priorityClass = priorityClass;
  }
  for (pid_t task : tasksOf(p.pid)) setpriority(PRIO_PROCESS, id_t(task), classNice(priorityClass));
  return TRUE;
}

DWORD GetPriorityClass(HANDLE process) {
  auto o = lookup(process);
  if (!o) return 0;
  if (o->type() != ObjType::Process) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  auto& p = static_cast<ProcessObject&>(*o);
  if (p.self) return currentClass();
  {
    std::lock_guard lock(p.m);
    if (p.priorityClass) return p.priorityClass;
  }
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, id_t(p.pid));
  if (errno) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return classFromNice(nice);
}

// ---------------------------------------------------------------- waitable timers
namespace win_detail {
TimerObject::TimerObject(ObjectState* state, std::shared_ptr<NamedMapping> named)
    : KObject(ObjType::Timer, state, std::move(named)) {}
TimerObject::~TimerObject() = default;
}  // namespace win_detail

HANDLE CreateWaitableTimerW(LPSECURITY_ATTRIBUTES, BOOL manualReset, const char* name) {
  CreateParams p;
  p.manualReset = manualReset;
  std::shared_ptr<KObject> o;
  bool existed = false;
  if (name && *name) {
    o = openNamedObject(name, ObjType::Timer, true, p, existed);
    if (!o) return nullptr;
  } else {
    o = createUnnamed(ObjType::Timer, p);
  }
  HANDLE h = addHandle(std::move(o));
  // Set last, after addHandle(), so callers can tell a new timer from an opened one.
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

BOOL SetWaitableTimer(HANDLE h, const int64_t* due, LONG period, PTIMERAPCROUTINE routine,
                      void* arg, BOOL) {
  auto o = lookup(h);
  if (!o) return FALSE;
  if (o->type() != ObjType::Timer) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!due || period < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto t = std::static_pointer_cast<TimerObject>(o);
  const auto steadyNow = std::chrono::steady_clock::now();
  const auto wallNow = std::chrono::system_clock::now();
  std::chrono::steady_clock::time_point dueSteady;
  std::chrono::system_clock::time_point dueWall;
  // Due times beyond a few centuries are clamped (they would overflow).
  constexpr int64_t kMaxTicks = int64_t(1) << 55;
  if (*due < 0) {
    // Negative values are relative: -10,000,000 ticks of 100 ns mean one second. The test also
    // avoids negating INT64_MIN, and the 2^55 limit times 100 is about 3.6e18, within int64.
    const auto after = std::chrono::nanoseconds((*due < -kMaxTicks ? kMaxTicks : -*due) * 100);
    dueSteady = steadyNow + after;
    dueWall = wallNow + std::chrono::duration_cast<std::chrono::system_clock::duration>(after);
  } else {
    const auto sinceUnix =
        std::chrono::nanoseconds(std::min(*due - int64_t(kFileTimeUnixEpoch), kMaxTicks) * 100);
    dueWall = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(sinceUnix));
    // Converted to the steady clock once, so later wall clock changes do not move it; a time
    // already past fires on the next pass.
    dueSteady = steadyNow + (dueWall - wallNow);
  }
  std::shared_ptr<ThreadObject> setter = routine ? currentThread() : nullptr;
  auto& s = timerService();
  {
    std::lock_guard lock(s.m);
    // Clears only the signalled bit and keeps the count: 7 becomes 6, and the next firing gives 9.
    t->futexWord().fetch_and(~1u);
    t->active = true;
    t->due = dueSteady;
    t->dueWall = dueWall;
    t->period = period;
    t->routine = routine;
    t->arg = arg;
    t->setter = setter;
    bool listed = false;
    for (auto& w : s.timers)
      if (w.lock() == t) listed = true;
    if (!listed) s.timers.push_back(t);
    if (!s.running) {
      s.running = true;
      std::thread([&s] { s.run(); }).detach();
    }
  }
  s.cv.notify_all();
  return TRUE;
}

BOOL CancelWaitableTimer(HANDLE h) {
  auto o = lookup(h);
  if (!o) return FALSE;
  if (o->type() != ObjType::Timer) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  auto& s = timerService();
  {
    std::lock_guard lock(s.m);
    // Changed under m, so no firing is half done; a signalled state stays as it is.
    static_cast<TimerObject&>(*o).active = false;
  }
  s.cv.notify_all();
  return TRUE;
}
