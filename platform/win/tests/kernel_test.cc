/*
 * Exercises Win32-style kernel calls on Linux: handles, events, waits, mutexes, semaphores,
 * timers, threads, named objects and processes. Where a second process is needed, startChild runs
 * the helper program with a command, and the result comes back as its exit code, through a named
 * object or in a file it wrote. Object names come from uniqueName, so that tests running side by
 * side do not meet in one object. The last error belongs to the calling thread and outlives a
 * call, so many checks clear it first and read it straight after the call under test.
 */
#include "platform/win/folders.h"
#include "platform/win/kernel.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string kChild = std::string(LUMORA_TEST_BINARY_DIR) + "/platform_win_kernel_child";

// The process id separates test programs running at once, the counter separates calls within one.
// In process 1234 the first call with "x" gives "x 1234.0" and the next call, whatever its base,
// ends in "1234.1".
std::string uniqueName(const std::string& base) {
  static std::atomic<int> n{0};
  return base + " " + std::to_string(getpid()) + "." + std::to_string(n++);
}

// The helper's path becomes argv[0], so the first element of args is its command. The caller has
// to close the handle that comes back.
HANDLE startChild(std::vector<std::string> args, DWORD* pid = nullptr) {
  ProcessStart start;
  start.argv = {kChild};
  start.argv.insert(start.argv.end(), args.begin(), args.end());
  return CreateProcessArgv(start, pid);
}

// Waits for the process and gives its exit code (-1 when it did not end).
int exitCodeOf(HANDLE process, DWORD ms = 10000) {
  if (WaitForSingleObject(process, ms) != WAIT_OBJECT_0) return -1;
  DWORD code = 0;
  // Both negative results lie outside the 0 to 255 that a process can exit with, so they cannot
  // pass for a child's own code.
  if (!GetExitCodeProcess(process, &code)) return -2;
  return int(code);
}

int64_t msSince(std::chrono::steady_clock::time_point t) {
  // The cast drops the fraction: 59.9 ms counts as 59. Lower bounds checked against this value
  // need to allow for that.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
      .count();
}

std::string readFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string, so a missing output file shows up as a
  // failed comparison and not as an error here.
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A wait with a long time-out that must end by a wake, not by the time-out
// (whose last look would find the object signalled all the same).
constexpr DWORD kLong = 20000;
DWORD wokenWait(DWORD count, const HANDLE* handles, BOOL waitAll = FALSE) {
  const auto t0 = std::chrono::steady_clock::now();
  const DWORD r = WaitForMultipleObjects(count, handles, waitAll, kLong);
  // A missed wake would last about 20000 ms, well over the limit of 10000. The check does not stop
  // the function, so the caller still gets the wait's result.
  EXPECT_LT(msSince(t0), kLong / 2) << "not woken";
  return r;
}
DWORD wokenWait(HANDLE h) { return wokenWait(1, &h); }

// Closes a handle at the end of a scope.
struct Handle {
  HANDLE h = nullptr;
  Handle(HANDLE v = nullptr) : h(v) {}
  // A copy would close the same handle a second time, by when the value might name something else.
  Handle(const Handle&) = delete;
  ~Handle() {
    if (h) CloseHandle(h);
  }
  operator HANDLE() const { return h; }
};

// ---------------------------------------------------------------- handles
// A failure that left no last error is still a failure.
TEST(LastError, AsAResultIsNeverSuccess) {
  SetLastError(ERROR_ACCESS_DENIED);
  EXPECT_EQ(hresultFromLastError(), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  SetLastError(0);
  EXPECT_EQ(hresultFromLastError(), E_FAIL);
}

TEST(Handles, CloseAndDuplicate) {
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(e, nullptr);
  HANDLE dup = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), e, GetCurrentProcess(), &dup, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  EXPECT_NE(dup, e);
  EXPECT_TRUE(CloseHandle(e));
  // The value is stale now. No handle is made between the two closes, so this test has not given
  // the number a new meaning.
  SetLastError(0);
  EXPECT_FALSE(CloseHandle(e));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // The duplicate still reaches the object.
  EXPECT_TRUE(SetEvent(dup));
  EXPECT_EQ(WaitForSingleObject(dup, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(dup));
  EXPECT_FALSE(CloseHandle(nullptr));
  EXPECT_TRUE(CloseHandle(GetCurrentProcess()));  // pseudo-handles close as a no-op
  SetLastError(0);
  EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(4000), 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // A duplicate of the thread pseudo-handle names this thread for good.
  HANDLE self = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self,
                              0, FALSE, DUPLICATE_SAME_ACCESS));
  EXPECT_EQ(GetThreadId(self), GetCurrentThreadId());
  CloseHandle(self);
}

TEST(Handles, WrongTypeIsRefused) {
  Handle mutex(CreateMutexW(nullptr, FALSE, nullptr));
  SetLastError(0);
  // The handle is valid but names a mutex, and the error is the same as for a handle that names
  // nothing.
  EXPECT_FALSE(SetEvent(mutex));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  const std::string name = uniqueName("Global\\Lumora kernel test type");
  Handle event(CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
  SetLastError(0);
  // Names are shared by all object types: asking for a mutex under the name of a live event fails
  // and does not open or replace the event.
  EXPECT_EQ(CreateMutexW(nullptr, FALSE, name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// ---------------------------------------------------------------- events
TEST(Events, ManualAndAutoReset) {
  // The two flags are manual reset and initial state. TRUE, FALSE starts unset and stays set once
  // set; FALSE, TRUE starts set and lets a single wait through.
  Handle manual(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle automatic(CreateEventW(nullptr, FALSE, TRUE, nullptr));
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
  SetEvent(manual);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);  // stays set
  ResetEvent(manual);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);  // initially set
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);   // consumed
}

// Most sets find nobody waiting; each used to cost a futex wake all the same.
TEST(Events, SetWithoutWaiterMakesNoWake) {
  // The child traps its futex wakes with a seccomp filter, which cannot be taken off again, so
  // this needs a process of its own. Its exit code is the number of wakes counted, and 0 means
  // that none of the 50 sets made one.
  HANDLE child = startChild({"wakes-of-sets", "50"});
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(exitCodeOf(child), 0) << "futex wakes made by 50 sets (97: none was trapped)";
  CloseHandle(child);
}

TEST(Events, AutoResetReleasesOneWaiter) {
  Handle e(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      // One set is worth one release. Whether a thread already sleeps or arrives after the set,
      // one of the three gets it and the other two run into their 300 ms time-out, so the count is
      // 1.
      if (WaitForSingleObject(e, 300) == WAIT_OBJECT_0) ++woken;
    });
  Sleep(30);
  SetEvent(e);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 1);
  // And it wakes a sleeping waiter at once.
  std::thread setter([&] {
    Sleep(30);
    SetEvent(e);
  });
  EXPECT_EQ(wokenWait(e), WAIT_OBJECT_0);
  setter.join();
  // The wait that was woken also consumed the signal.
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
}

TEST(Events, ManualSetReleasesEveryWaiterEvenIfResetAtOnce) {
  Handle e(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::atomic<int> woken{0}, started{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      ++started;
      if (wokenWait(e) == WAIT_OBJECT_0) ++woken;
    });
  while (started < 3) Sleep(1);
  // The counter only shows that the threads run, not that they sleep in the wait yet. One that got
  // there after the reset below would miss the set and sit out the whole time-out.
  Sleep(30);
  SetEvent(e);
  // A waiter that merely looked at the event again after its wake would find it unset and sleep
  // on. The set has to count for those who were waiting when it was made.
  ResetEvent(e);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 3);
}

// ---------------------------------------------------------------- waits
TEST(Waits, FirstSignalledInArrayOrder) {
  struct Case {
    std::vector<bool> set;
    DWORD expect;
  } cases[] = {
      {{false, true, true}, WAIT_OBJECT_0 + 1},
      {{true, true, true}, WAIT_OBJECT_0},
      {{false, false, true}, WAIT_OBJECT_0 + 2},
      {{false, false, false}, WAIT_TIMEOUT},
  };
  for (const auto& c : cases) {
    std::vector<HANDLE> events;
    for (bool s : c.set) events.push_back(CreateEventW(nullptr, FALSE, s, nullptr));
    // With {false, true, true} the lowest signalled index is 1, so the result is WAIT_OBJECT_0 + 1
    // and event 2 must stay set.
    EXPECT_EQ(WaitForMultipleObjects(DWORD(events.size()), events.data(), FALSE, 0), c.expect);
    // Only the returned auto-reset event was consumed.
    for (size_t i = 0; i < events.size(); ++i) {
      // WAIT_TIMEOUT matches no index here, so in the last case nothing counts as consumed.
      const bool consumed = c.expect == WAIT_OBJECT_0 + i;
      EXPECT_EQ(WaitForSingleObject(events[i], 0) == WAIT_OBJECT_0, c.set[i] && !consumed) << i;
    }
    for (HANDLE h : events) CloseHandle(h);
  }
}

TEST(Waits, TimeOuts) {
  Handle a(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle b(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  HANDLE both[] = {a, b};
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_TIMEOUT);
  EXPECT_LT(msSince(t0), 50);
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 60), WAIT_TIMEOUT);
  // One below the 60 asked for, since msSince drops fractions.
  EXPECT_GE(msSince(t0), 59);
  std::thread setter([&] {
    Sleep(30);
    SetEvent(b);
  });
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
  // The clock starts after the setter thread does, so part of its 30 ms may already be over; the
  // bound leaves 5 ms for that.
  EXPECT_GE(msSince(t0), 25);
  setter.join();
  SetLastError(0);
  // A count of zero is an error even with a valid array, not a wait that times out.
  EXPECT_EQ(WaitForMultipleObjects(0, both, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Waits, WaitAll) {
  Handle a(CreateEventW(nullptr, FALSE, TRUE, nullptr));
  Handle b(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  Handle m(CreateMutexW(nullptr, FALSE, nullptr));
  HANDLE set[] = {a, b, m};
  // Event a is set and the mutex is free, but b is not set, so the wait must give up without
  // taking either of the two that were ready.
  EXPECT_EQ(WaitForMultipleObjects(3, set, TRUE, 20), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);  // not consumed by the failed wait
  // The check above used up the signal of a, so it is set again for the wait that is to succeed.
  SetEvent(a);
  std::thread setter([&] {
    Sleep(20);
    SetEvent(b);
  });
  EXPECT_EQ(wokenWait(3, set, TRUE), WAIT_OBJECT_0);
  setter.join();
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);  // both consumed
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(ReleaseMutex(m));                      // and the mutex owned
  HANDLE twice[] = {a, a};
  // One handle may not stand twice in a wait for all.
  EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
}

// ---------------------------------------------------------------- mutexes
TEST(Mutexes, RecursionAndOwnership) {
  // Created as owned, so the hold count starts at 1 and the two waits below raise it to 3. It
  // takes three releases to free the mutex, and a fourth fails.
  Handle m(CreateMutexW(nullptr, TRUE, nullptr));
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  std::atomic<DWORD> other{0};
  // The owner's own waits succeed by recursion, so only another thread can show that the mutex is
  // held.
  std::thread([&] {
    other = WaitForSingleObject(m, 0);
    SetLastError(0);
    // Not the owner: the release fails.
    if (ReleaseMutex(m) || GetLastError() != ERROR_NOT_OWNER) other = 999;
  }).join();
  EXPECT_EQ(other.load(), WAIT_TIMEOUT);
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_TRUE(ReleaseMutex(m));
  std::thread([&] { other = WaitForSingleObject(m, 0); }).join();
  EXPECT_EQ(other.load(), WAIT_TIMEOUT);  // still held once
  EXPECT_TRUE(ReleaseMutex(m));
  SetLastError(0);
  EXPECT_FALSE(ReleaseMutex(m));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  std::thread([&] {
    other = WaitForSingleObject(m, 0);
    // Ending the thread without this release would leave the mutex abandoned instead of free.
    ReleaseMutex(m);
  }).join();
  EXPECT_EQ(other.load(), WAIT_OBJECT_0);
}

TEST(Mutexes, AcquiredWhenReturnedFromASet) {
  Handle unset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle m(CreateMutexW(nullptr, FALSE, nullptr));
  HANDLE set[] = {unset, m};
  // Being returned from the set also takes the mutex: this thread owns it from here until the
  // release, as the other thread's time-out shows.
  EXPECT_EQ(WaitForMultipleObjects(2, set, FALSE, 0), WAIT_OBJECT_0 + 1);
  std::atomic<DWORD> other{0};
  std::thread([&] { other = WaitForMultipleObjects(2, set, FALSE, 0); }).join();
  EXPECT_EQ(other.load(), WAIT_TIMEOUT);
  EXPECT_TRUE(ReleaseMutex(m));
  std::thread([&] {
    other = WaitForMultipleObjects(2, set, FALSE, 0);
    ReleaseMutex(m);
  }).join();
  EXPECT_EQ(other.load(), WAIT_OBJECT_0 + 1);
}

TEST(Mutexes, ReleaseWakesWaiterAndThreadEndAbandons) {
  Handle m(CreateMutexW(nullptr, FALSE, nullptr));
  Handle taken(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::thread owner([&] {
    WaitForSingleObject(m, INFINITE);
    SetEvent(taken);
    WaitForSingleObject(release, INFINITE);
    ReleaseMutex(m);
  });
  // Without this the main thread could take the mutex before the owner does, and there would be no
  // release to wait for.
  WaitForSingleObject(taken, INFINITE);
  std::thread releaser([&] {
    // The pause gives the main thread time to fall asleep on the mutex, so that the release has a
    // waiter to wake.
    Sleep(30);
    SetEvent(release);
  });
  EXPECT_EQ(wokenWait(m), WAIT_OBJECT_0);
  owner.join();
  releaser.join();
  // The main thread got the mutex from the wait above. If it kept it, the next thread would wait
  // for ever.
  ReleaseMutex(m);

  // A thread that ends owning the mutex abandons it.
  std::thread([&] { WaitForSingleObject(m, INFINITE); }).join();
  // WAIT_ABANDONED still hands over ownership, so a release is due as after any successful wait.
  EXPECT_EQ(WaitForSingleObject(m, 1000), WAIT_ABANDONED);
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // consistent again
  ReleaseMutex(m);
}

TEST(Semaphores, CountAndMaximum) {
  SetLastError(0);
  // The initial count of 3 is above the maximum of 2.
  EXPECT_EQ(CreateSemaphoreW(nullptr, 3, 2, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Starts at 2 of at most 3. Two waits bring it to 0 and the third times out; releasing 2 gives
  // 2, with 0 as the previous count. Releasing 2 more would make 4 and is refused as a whole. The
  // last release, from 2 to 3, succeeds only because the refused one added nothing.
  Handle s(CreateSemaphoreW(nullptr, 2, 3, nullptr));
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
  LONG previous = -1;
  EXPECT_TRUE(ReleaseSemaphore(s, 2, &previous));
  EXPECT_EQ(previous, 0);
  SetLastError(0);
  EXPECT_FALSE(ReleaseSemaphore(s, 2, &previous));
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
  EXPECT_TRUE(ReleaseSemaphore(s, 1, nullptr));
}

// ---------------------------------------------------------------- timers and APCs
struct ApcLog {
  std::atomic<int> calls{0};
  std::atomic<DWORD> thread{0};
  std::atomic<uint64_t> when{0};
};

void apcRoutine(void* arg, DWORD low, DWORD high) {
  auto* log = static_cast<ApcLog*>(arg);
  log->thread = GetCurrentThreadId();
  // The two halves form one 64-bit time in FILETIME ticks of 100 ns, which the test compares with
  // the system time.
  log->when = (uint64_t(high) << 32) | low;
  // Counted last, so whoever sees the new count also sees the thread and time of that call.
  ++log->calls;
}

TEST(Timers, SignalAfterDueTime) {
  Handle t(CreateWaitableTimerW(nullptr, FALSE, nullptr));
  // A negative due time is relative, in units of 100 ns: 10000 of them are 1 ms, so -300000 means
  // 30 ms from now.
  const int64_t due = -30 * 10000;  // 30 ms from now
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(SetWaitableTimer(t, &due, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(t, 2000), WAIT_OBJECT_0);
  EXPECT_GE(msSince(t0), 29);
  EXPECT_EQ(WaitForSingleObject(t, 60), WAIT_TIMEOUT);  // once, auto-reset
  // An absolute due time in the past fires at once.
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  // A positive value is an absolute time; 10000000 ticks of 100 ns put it one second back.
  const int64_t past = int64_t(fileTimeTicks(now)) - 10000000;
  ASSERT_TRUE(SetWaitableTimer(t, &past, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(WaitForSingleObject(t, 1000), WAIT_OBJECT_0);
}

TEST(Timers, CompletionRoutineRunsInAlertableWaitOfTheSetter) {
  // Declared before the timer's handle and so destroyed after it: the timer holds a pointer to
  // this log for as long as it may call the routine.
  ApcLog log;
  Handle t(CreateWaitableTimerW(nullptr, TRUE, nullptr));
  const int64_t due = -20 * 10000;
  FILETIME before;
  GetSystemTimeAsFileTime(&before);
  // First due after 20 ms and then every 20 ms, so the 60 ms sleep below spans more than one
  // period. The calls that fall due are held back until this thread waits alertably.
  ASSERT_TRUE(SetWaitableTimer(t, &due, 20, apcRoutine, &log, FALSE));
  // A wait that is not alertable does not run it.
  Sleep(60);
  EXPECT_EQ(log.calls.load(), 0);
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);  // the timer itself is signalled
  EXPECT_EQ(SleepEx(INFINITE, TRUE), WAIT_IO_COMPLETION);
  EXPECT_GE(log.calls.load(), 2);  // the periods that passed meanwhile
  EXPECT_EQ(log.thread.load(), GetCurrentThreadId());
  EXPECT_GE(log.when.load(), fileTimeTicks(before));
  const int calls = log.calls;
  Handle never(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // The event is never set, so the wait can end early only because the routine ran.
  EXPECT_EQ(WaitForSingleObjectEx(never, 2000, TRUE), WAIT_IO_COMPLETION);
  EXPECT_GT(log.calls.load(), calls);
  ASSERT_TRUE(CancelWaitableTimer(t));
  SleepEx(0, TRUE);  // drops what was queued before the cancel
  const int afterCancel = log.calls;
  // The 80 ms cover four periods. A result of 0 means that the full time passed without a
  // completion routine.
  EXPECT_EQ(SleepEx(80, TRUE), 0u);
  EXPECT_EQ(log.calls.load(), afterCancel);
}

// ---------------------------------------------------------------- threads
struct ThreadArgs {
  // Atomic because the test reads it while the thread may be running. The code is written before
  // the thread is made and needs no such care.
  std::atomic<bool> ran{false};
  DWORD code = 0;
};

DWORD threadBody(void* p) {
  auto* a = static_cast<ThreadArgs*>(p);
  a->ran = true;
  return a->code;
}

DWORD exitingBody(void*) {
  // ExitThread does not return, so the function needs no return value; 77 becomes the thread's
  // exit code.
  ExitThread(77);
}

TEST(Threads, SuspendedStartExitCodeAndIds) {
  ThreadArgs args;
  args.code = 42;
  DWORD id = 0;
  Handle t(CreateThread(nullptr, 0, threadBody, &args, CREATE_SUSPENDED, &id));
  ASSERT_NE(t.h, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, GetCurrentThreadId());
  EXPECT_EQ(GetThreadId(t), id);
  // Gives a thread that started in spite of the flag time to show itself.
  Sleep(30);
  EXPECT_FALSE(args.ran.load());
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(t, &code));
  // For a thread that has not ended the call succeeds and gives STILL_ACTIVE, so only the wait
  // below tells for sure whether it is over.
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
  // The result is the suspend count before the call: 1 for the suspended start, and 0 further
  // down, where the thread has already ended.
  EXPECT_EQ(ResumeThread(t), 1u);
  EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  EXPECT_TRUE(args.ran.load());
  ASSERT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(ResumeThread(t), 0u);

  Handle e(CreateThread(nullptr, 256 * 1024, exitingBody, nullptr, 0, nullptr));
  EXPECT_EQ(WaitForSingleObject(e, 5000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeThread(e, &code));
  EXPECT_EQ(code, 77u);
}

TEST(Threads, SuspendAndTerminateAreNotSupported) {
  SetLastError(0);
  // The success value would be a suspend count, so failure is reported as DWORD(-1) and not as 0.
  EXPECT_EQ(SuspendThread(GetCurrentThread()), DWORD(-1));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  SetLastError(0);
  EXPECT_FALSE(TerminateThread(GetCurrentThread(), 0));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

TEST(Threads, Priorities) {
  // Runs on a thread of its own, because an ordinary user may not be able to raise a priority
  // again once it is lowered. A failed ASSERT leaves only this lambda.
  std::thread([] {
    const pid_t tid = pid_t(syscall(SYS_gettid));
    errno = 0;
    const int nice0 = getpriority(PRIO_PROCESS, id_t(tid));
    ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST));
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_LOWEST);
    // A larger nice value means a lower priority. Linux keeps it per thread, so it is asked for by
    // thread id.
    EXPECT_GT(getpriority(PRIO_PROCESS, id_t(tid)), nice0);  // lowering is always allowed
    ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_IDLE));
    EXPECT_EQ(sched_getscheduler(tid), SCHED_IDLE);
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_IDLE);
    // The way back may be refused to a user; it is remembered all the same.
    ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL));
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_NORMAL);
    SetLastError(0);
    EXPECT_FALSE(SetThreadPriority(GetCurrentThread(), 7));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }).join();
}

// ---------------------------------------------------------------- named objects
TEST(Named, EventSharedBetweenProcesses) {
  const std::string name = uniqueName("Global\\Lumora kernel test event");
  Handle e(CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
  ASSERT_NE(e.h, nullptr);
  // After a create with a name, the last error tells the two successes apart: ERROR_SUCCESS for a
  // new object, ERROR_ALREADY_EXISTS for one that was opened.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // The other process sets it; this one wakes.
  Handle setter(startChild({"event-set", name}));
  ASSERT_NE(setter.h, nullptr);
  EXPECT_EQ(wokenWait(e), WAIT_OBJECT_0);
  EXPECT_EQ(exitCodeOf(setter), 0);
  // The other process waits; this one sets.
  ResetEvent(e);
  Handle waiter(startChild({"event-wait", name, std::to_string(kLong)}));
  Sleep(100);
  EXPECT_EQ(WaitForSingleObject(waiter, 0), WAIT_TIMEOUT);
  SetEvent(e);
  HANDLE w = waiter;
  EXPECT_EQ(wokenWait(w), WAIT_OBJECT_0);  // the child woke (a process handle is woken too)
  // An exit code of 0 means that the child's wait ended by the set. After a time-out it would exit
  // with 1.
  EXPECT_EQ(exitCodeOf(waiter), 0);
}

TEST(Named, GlobalAndLocalNameTheSameObject) {
  const std::string rest = uniqueName("Lumora kernel test names\\with:odd/chars*");
  Handle g(CreateEventW(nullptr, TRUE, FALSE, ("Global\\" + rest).c_str()));
  Handle l(CreateEventW(nullptr, TRUE, FALSE, ("Local\\" + rest).c_str()));
  // The second prefix leads to the object made under the first, so the handle is valid and the
  // error only reports that it existed.
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  SetEvent(g);
  EXPECT_EQ(WaitForSingleObject(l, 0), WAIT_OBJECT_0);
  // Names are case-sensitive, and a backslash is not an underscore.
  std::string upper = rest;
  // Turns the leading L into l and leaves the rest alone.
  upper[0] = 'l';
  Handle other(CreateEventW(nullptr, TRUE, FALSE, ("Global\\" + upper).c_str()));
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  std::string underscored = rest;
  // The text has no prefix yet, so the first backslash is the one inside the name itself.
  underscored[underscored.find('\\')] = '_';
  Handle third(CreateEventW(nullptr, TRUE, FALSE, ("Global\\" + underscored).c_str()));
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
}

// The object files whose name holds `part`.
std::vector<std::string> objectFiles(const std::string& part) {
  std::vector<std::string> out;
  if (DIR* d = opendir((folders::runtime() + "/objects").c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name).find(part) != std::string::npos) out.push_back(e->d_name);
    closedir(d);
  }
  return out;
}

// A name too long for a file name is cut and ends in the SHA-256 of the
// whole name: names that differ only past the cut stay two objects.
TEST(Named, LongNamesDifferingOnlyAtTheEndAreTwoObjects) {
  // The 300 letters alone go past the 255 bytes that Linux file systems commonly allow for a file
  // name, and the differing letter comes after them.
  const std::string stem = uniqueName("Lumora long name ") + std::string(300, 'x');
  Handle a(CreateEventW(nullptr, TRUE, FALSE, (stem + "a").c_str()));
  ASSERT_EQ(GetLastError(), ERROR_SUCCESS);
  Handle again(CreateEventW(nullptr, TRUE, FALSE, ("Global\\" + stem + "a").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  Handle b(CreateEventW(nullptr, TRUE, FALSE, (stem + "b").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  SetEvent(a);
  EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(b, 0), DWORD(WAIT_TIMEOUT));
  // sha256("...a") in lower-case hex after the cut name and "~".
  gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, (stem + "a").c_str(), -1);
  const std::vector<std::string> files = objectFiles(std::string("~") + digest);
  g_free(digest);
  EXPECT_EQ(files.size(), 1u);
}

TEST(Named, ObjectEndsWithItsLastHolder) {
  const std::string name = uniqueName("Local\\Lumora kernel test lifetime");
  // Starts at the first space, so "Local\Lumora kernel test lifetime 1234.5" gives " kernel test
  // lifetime 1234.5". That leaves out the prefix but keeps the unique number.
  const std::string fileTag = name.substr(name.find(' '));
  HANDLE a = CreateEventW(nullptr, TRUE, TRUE, name.c_str());
  HANDLE b = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(objectFiles(fileTag).size(), 1u);
  // The creator's handle goes first: the object belongs to all its holders, and its file goes with
  // the last of them.
  CloseHandle(a);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);  // still there
  CloseHandle(b);
  EXPECT_EQ(objectFiles(fileTag).size(), 0u);
  SetLastError(0);
  EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // Made again, it starts fresh.
  Handle c(CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // The first object was created set and this one unset, so a time-out proves that no old state
  // came back.
  EXPECT_EQ(WaitForSingleObject(c, 0), WAIT_TIMEOUT);
}

TEST(Named, ObjectOfAKilledHolderIsGone) {
  const std::string name = uniqueName("Global\\Lumora kernel test killed");
  Handle holder(startChild({"hold", name}));
  HANDLE e = nullptr;
  // The child needs time to start and create the event; up to 500 tries 10 ms apart allow it about
  // 5 seconds.
  for (int i = 0; i < 500 && !e; ++i) {
    e = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
    if (!e) Sleep(10);
  }
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  CloseHandle(e);
  // Still held by the other process.
  e = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
  ASSERT_NE(e, nullptr);
  // A handle left open here would keep the object alive after the child is killed, and the open
  // below would succeed.
  CloseHandle(e);
  ASSERT_TRUE(TerminateProcess(holder, 9));
  // Also waits for the child's end, without which the next open might still find its event.
  EXPECT_EQ(exitCodeOf(holder), 9);
  SetLastError(0);
  EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  Handle fresh(CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(fresh, 0), WAIT_TIMEOUT);
}

TEST(Named, MutexOfAKilledOwnerIsAbandoned) {
  const std::string name = uniqueName("Global\\Lumora kernel test mutex");
  const std::string readyName = uniqueName("Global\\Lumora kernel test ready");
  // Must exist before the child starts, because the child only opens this event and exits with 2
  // when it is missing.
  Handle ready(CreateEventW(nullptr, TRUE, FALSE, readyName.c_str()));
  Handle m(CreateMutexW(nullptr, FALSE, name.c_str()));
  Handle owner(startChild({"mutex-hold", name, readyName}));
  // The child sets this event after it has taken the mutex, so from here on the mutex is known to
  // be held.
  ASSERT_EQ(WaitForSingleObject(ready, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);
  // A waiter already asleep when the owner dies is woken with the mutex.
  std::atomic<DWORD> result{0};
  std::thread waiter([&] {
    result = wokenWait(m);
    // The wait made this thread the owner, so the release has to happen here too. Otherwise the
    // mutex would be abandoned again when the thread ends, and the last wait of the test would
    // report that.
    if (result == WAIT_ABANDONED) ReleaseMutex(m);
  });
  // Lets the waiter fall asleep first, so that the kill has to wake it.
  Sleep(50);
  ASSERT_TRUE(TerminateProcess(owner, 1));
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_ABANDONED);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(m));
}

// ---------------------------------------------------------------- processes
TEST(Processes, ArgvIsNeverReadByAShell) {
  // A program whose path and arguments are full of shell syntax.
  const std::string dir = folders::temporary() + "/" + uniqueName("odd dir;$(touch pwned)&|'\"`");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const std::string program = dir + "/child $HOME *";
  // The link gives the helper program a path with spaces, a dollar sign and a star in it, next to
  // the shell syntax in the folder's name.
  ASSERT_EQ(symlink(kChild.c_str(), program.c_str()), 0);
  const std::string out = dir + "/args.txt";
  const std::vector<std::string> tricky = {"a b", "$(touch pwned)", "`id`", "x;y", "*", "'\"", ""};
  ProcessStart start;
  // The helper's "args" command writes what follows the file name, one argument per line. The
  // empty last argument must arrive as an empty line.
  start.argv = {program, "args", out};
  start.argv.insert(start.argv.end(), tricky.begin(), tricky.end());
  start.workingDirectory = dir;
  DWORD pid = 0;
  Handle p(CreateProcessArgv(start, &pid));
  ASSERT_NE(p.h, nullptr) << GetLastError();
  EXPECT_EQ(GetProcessId(p), pid);
  EXPECT_EQ(exitCodeOf(p), 0);
  std::string expect;
  for (auto& a : tricky) expect += a + "\n";
  EXPECT_EQ(readFile(out), expect);
  struct stat st;
  // A shell would have created the file in its working folder, either the child's or that of the
  // test itself, so both are looked at.
  EXPECT_NE(stat((dir + "/pwned").c_str(), &st), 0);
  EXPECT_NE(stat("pwned", &st), 0);
}

TEST(Processes, ExitCodesAndTermination) {
  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {{{"exit", "0"}, 0}, {{"exit", "3"}, 3}, {{"exit", "255"}, 255}};
  for (const auto& c : cases) {
    Handle p(startChild(c.args));
    EXPECT_EQ(exitCodeOf(p), c.code);
  }
  Handle sleeper(startChild({"sleep", "10000"}));
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(sleeper, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(sleeper, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(TerminateProcess(sleeper, 17));
  EXPECT_EQ(exitCodeOf(sleeper), 17);
  SetLastError(0);
  EXPECT_FALSE(TerminateProcess(sleeper, 1));  // already ended
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  ProcessStart missing;
  // The slash makes this a path to one file; the name without a slash further down is looked up on
  // PATH instead.
  missing.argv = {folders::temporary() + "/no such program"};
  SetLastError(0);
  EXPECT_EQ(CreateProcessArgv(missing, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  ProcessStart unknown;
  unknown.argv = {"lumora-no-such-program-on-path"};
  EXPECT_EQ(CreateProcessArgv(unknown, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  ProcessStart onPath;
  onPath.argv = {"true"};
  Handle t(CreateProcessArgv(onPath, nullptr));
  EXPECT_EQ(exitCodeOf(t), 0);
}

TEST(Processes, EnvironmentFolderAndDescriptors) {
  const std::string dir = folders::temporary();
  const std::string out = dir + "/" + uniqueName("env") + ".txt";
  ProcessStart start;
  start.argv = {kChild, "env", "LUMORA_TEST_VALUE", out};
  // Only the first equals sign separates name from value, so the child must see "a=b c". The entry
  // also has to win over the "old" set in this process.
  start.extraEnv = {"LUMORA_TEST_VALUE=a=b c"};
  setenv("LUMORA_TEST_VALUE", "old", 1);
  Handle p(CreateProcessArgv(start, nullptr));
  EXPECT_EQ(exitCodeOf(p), 0);
  EXPECT_EQ(readFile(out), "a=b c");
  unsetenv("LUMORA_TEST_VALUE");

  ProcessStart cwd;
  cwd.argv = {kChild, "cwd", out};
  cwd.workingDirectory = dir;
  Handle q(CreateProcessArgv(cwd, nullptr));
  EXPECT_EQ(exitCodeOf(q), 0);
  char real[4096];
  // The child's getcwd reports the folder with links resolved, so the expected path is resolved as
  // well.
  ASSERT_NE(realpath(dir.c_str(), real), nullptr);
  EXPECT_EQ(readFile(out), real);

  // A listed descriptor crosses over even when close-on-exec; others do not,
  // even without it.
  int listed[2], unlisted[2];
  // The flags are the reverse of the expected outcome: the listed pipe is close-on-exec and must
  // cross over, the unlisted one is not and must stay behind.
  ASSERT_EQ(pipe2(listed, O_CLOEXEC), 0);
  ASSERT_EQ(pipe(unlisted), 0);
  ProcessStart fds;
  fds.argv = {kChild, "fd", std::to_string(listed[1])};
  fds.inheritFds = {listed[1]};
  Handle r(CreateProcessArgv(fds, nullptr));
  EXPECT_EQ(exitCodeOf(r), 0);
  // The list still names only listed[1], so the child is asked about a descriptor it was not given
  // and exits with 1.
  fds.argv = {kChild, "fd", std::to_string(unlisted[1])};
  Handle s(CreateProcessArgv(fds, nullptr));
  EXPECT_EQ(exitCodeOf(s), 1);
  for (int fd : {listed[0], listed[1], unlisted[0], unlisted[1]}) close(fd);
}

TEST(Processes, OpenProcessAndPriorityClass) {
  DWORD pid = 0;
  Handle child(startChild({"sleep", "10000"}, &pid));
  // A second handle to the same process, found by its id. It must be signalled when the child
  // ends, although it did not come from the start call.
  Handle opened(OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid));
  ASSERT_NE(opened.h, nullptr);
  EXPECT_EQ(GetProcessId(opened), pid);
  ASSERT_TRUE(SetPriorityClass(child, BELOW_NORMAL_PRIORITY_CLASS));
  EXPECT_EQ(GetPriorityClass(child), DWORD(BELOW_NORMAL_PRIORITY_CLASS));
  EXPECT_GT(getpriority(PRIO_PROCESS, id_t(pid)), 0);
  TerminateProcess(child, 0);
  EXPECT_EQ(WaitForSingleObject(opened, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(GetCurrentProcessId(), DWORD(getpid()));
  Handle self(OpenProcess(PROCESS_ALL_ACCESS, FALSE, GetCurrentProcessId()));
  // A process handle is signalled when its process ends, so one to the running test itself times
  // out.
  EXPECT_EQ(WaitForSingleObject(self, 0), WAIT_TIMEOUT);
  SetLastError(0);
  EXPECT_EQ(OpenProcess(PROCESS_ALL_ACCESS, FALSE, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
