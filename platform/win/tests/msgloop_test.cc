/*
 * Exercises thread message queues, timers and waits with Win32 signatures that run on top of a
 * GLib main context. Many tests use the gtest main thread, whose queue lives on from one test to
 * the next, so several begin with drain() to drop what is left over. LoopThread gives a test a
 * second thread with a queue of its own. Time checks pair a long timeout with a much shorter
 * bound, so a wait that merely ran out fails.
 */
#include "platform/win/msgloop.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// Whole milliseconds, cut down and not rounded: 49.9 ms gives 49, which is why a 50 ms wait is
// checked against 49.
int64_t msSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
      .count();
}

// Takes every message already queued on this thread.
std::vector<MSG> drain() {
  std::vector<MSG> out;
  // Due timers come out here too, as WM_TIMER, and the timer tests count them.
  MSG m;
  while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) out.push_back(m);
  return out;
}

// A thread that runs a message loop and records what it got.
struct LoopThread {
  // Atomic because the loop thread writes it and the test thread reads it while the loop still
  // runs.
  std::atomic<DWORD> id{0};
  // Filled by the loop thread without a lock, so read it only after join().
  std::vector<MSG> got;
  int quitCode = -1;
  // A std::thread that is still joinable ends the process when destroyed, so a test must post
  // WM_QUIT and call join() before the object goes.
  std::thread thread;

  LoopThread() {
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    thread = std::thread([this, ready] {
      MSG m;
      PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);  // makes the queue
      // Set after the queue exists and before the event, so once the constructor returns a post to
      // this id finds a queue.
      id = GetCurrentThreadId();
      SetEvent(ready);
      // GetMessageW gives 0 for WM_QUIT and may give -1 on error; comparing with > 0 ends the loop
      // on both.
      BOOL r;
      while ((r = GetMessageW(&m, nullptr, 0, 0)) > 0) got.push_back(m);
      quitCode = int(m.wParam);
    });
    WaitForSingleObject(ready, INFINITE);
    CloseHandle(ready);
  }
  void join() { thread.join(); }
};

TEST(Messages, PostedFromAnotherThreadInOrderThenQuit) {
  LoopThread loop;
  // For i = 2 this posts WM_USER + 2 with 20 and -2. The cast comes before the minus, as negating
  // the 32-bit UINT would give 4294967294.
  for (UINT i = 1; i <= 3; ++i)
    ASSERT_TRUE(PostThreadMessageW(loop.id, WM_USER + i, i * 10, -LPARAM(i)));
  // Goes through the queue behind the three others; its wParam, 5, becomes quitCode.
  ASSERT_TRUE(PostThreadMessageW(loop.id, WM_QUIT, 5, 0));
  loop.join();
  ASSERT_EQ(loop.got.size(), 3u);
  for (UINT i = 1; i <= 3; ++i) {
    EXPECT_EQ(loop.got[i - 1].message, WM_USER + i);
    EXPECT_EQ(loop.got[i - 1].wParam, i * 10);
    EXPECT_EQ(loop.got[i - 1].lParam, -LPARAM(i));
    EXPECT_EQ(loop.got[i - 1].hwnd, nullptr);
  }
  EXPECT_EQ(loop.quitCode, 5);
}

TEST(Messages, ThreadWithoutQueueRefusesPosts) {
  std::atomic<DWORD> id{0};
  // This thread calls no message function, so it never gets a queue, and it has ended by the time
  // of the post.
  std::thread([&] { id = GetCurrentThreadId(); }).join();
  // Cleared so that the error read below can only come from the post.
  SetLastError(0);
  EXPECT_FALSE(PostThreadMessageW(id, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
  // A queue ends with its thread.
  LoopThread loop;
  const DWORD ended = loop.id;
  PostThreadMessageW(ended, WM_QUIT, 0, 0);
  loop.join();
  EXPECT_FALSE(PostThreadMessageW(ended, WM_USER, 0, 0));
}

TEST(Messages, QuitComesAfterPostedMessages) {
  drain();
  // The quit is asked for first, yet the message posted after it must be delivered first.
  PostQuitMessage(3);
  ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_USER + 7, 0, 0));
  MSG m;
  ASSERT_TRUE(GetMessageW(&m, nullptr, 0, 0));
  EXPECT_EQ(m.message, WM_USER + 7u);
  EXPECT_FALSE(GetMessageW(&m, nullptr, 0, 0));
  // The FALSE return still fills in the message, so the exit code can be read from wParam.
  EXPECT_EQ(m.message, WM_QUIT);
  EXPECT_EQ(m.wParam, 3u);
  EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));  // taken once
}

TEST(Messages, PeekRemovesOnlyWhenAskedAndFilters) {
  drain();
  const DWORD self = GetCurrentThreadId();
  PostThreadMessageW(self, WM_USER + 1, 0, 0);
  PostThreadMessageW(self, WM_USER + 2, 0, 0);
  PostThreadMessageW(self, WM_CLOSE, 0, 0);
  MSG m;
  ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(m.message, WM_USER + 1u);
  // Equal bounds let one message through, past WM_USER + 1 at the head, which must still be there
  // for the final drain().
  ASSERT_TRUE(PeekMessageW(&m, nullptr, WM_USER + 2, WM_USER + 2, PM_REMOVE));
  EXPECT_EQ(m.message, WM_USER + 2u);
  ASSERT_TRUE(PeekMessageW(&m, nullptr, WM_CLOSE, WM_CLOSE, PM_REMOVE));
  EXPECT_EQ(m.message, WM_CLOSE);
  // Thread messages only, and a window that has none.
  EXPECT_TRUE(PeekMessageW(&m, reinterpret_cast<HWND>(intptr_t(-1)), 0, 0, PM_NOREMOVE));
  EXPECT_FALSE(PeekMessageW(&m, reinterpret_cast<HWND>(intptr_t(0x1234)), 0, 0, PM_NOREMOVE));
  auto rest = drain();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].message, WM_USER + 1u);
}

TEST(Messages, DispatchGoesToTheThreadHandler) {
  drain();
  std::vector<UINT> seen;
  SetThreadMessageHandler([&](const MSG& m) { seen.push_back(m.message); });
  PostThreadMessageW(GetCurrentThreadId(), WM_USER + 9, 0, 0);
  MSG m;
  ASSERT_TRUE(GetMessageW(&m, nullptr, 0, 0));
  DispatchMessageW(&m);
  // The handler holds a reference to the local vector, so it must be taken off before the test
  // returns.
  SetThreadMessageHandler(nullptr);
  DispatchMessageW(&m);  // no handler: nothing happens
  EXPECT_EQ(seen, std::vector<UINT>{WM_USER + 9});
}

// A timer procedure is a plain function with no user pointer, so it reports through globals.
std::atomic<int> gTimerProcCalls{0};
std::atomic<UINT_PTR> gTimerProcId{0};
void timerProc(HWND, UINT message, UINT_PTR id, DWORD) {
  if (message == WM_TIMER) {
    ++gTimerProcCalls;
    gTimerProcId = id;
  }
}

TEST(Timers, WmTimerAndTimerProc) {
  drain();
  const UINT_PTR id = SetTimer(nullptr, 0, 20, nullptr);
  ASSERT_NE(id, 0u);
  MSG m;
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(GetMessageW(&m, nullptr, 0, 0));
  EXPECT_EQ(m.message, WM_TIMER);
  EXPECT_EQ(m.wParam, id);
  // Half the 20 ms period is enough to show that the timer did not fire at once.
  EXPECT_GE(msSince(t0), 10);
  // Periods missed while not pumping give one WM_TIMER, not several.
  Sleep(100);
  int timers = 0;
  // The sleep spans about five periods of 20 ms, yet the sum must be 1; each comparison adds 0 or
  // 1.
  for (const auto& msg : drain()) timers += msg.message == WM_TIMER;
  EXPECT_EQ(timers, 1);
  EXPECT_TRUE(KillTimer(nullptr, id));
  EXPECT_FALSE(KillTimer(nullptr, id));
  Sleep(50);
  EXPECT_TRUE(drain().empty());

  gTimerProcCalls = 0;
  const UINT_PTR withProc = SetTimer(nullptr, 0, 15, timerProc);
  ASSERT_TRUE(GetMessageW(&m, nullptr, 0, 0));
  EXPECT_EQ(m.message, WM_TIMER);
  // GetMessageW only hands over the WM_TIMER; the procedure runs in this call.
  DispatchMessageW(&m);
  EXPECT_EQ(gTimerProcCalls.load(), 1);
  EXPECT_EQ(gTimerProcId.load(), withProc);
  KillTimer(nullptr, withProc);
  drain();
}

TEST(Timers, PostedMessagesComeFirst) {
  drain();
  const UINT_PTR id = SetTimer(nullptr, 0, 10, nullptr);
  // Lets the 10 ms timer fall due before the post, so the order found shows priority and not
  // arrival.
  Sleep(40);
  PostThreadMessageW(GetCurrentThreadId(), WM_USER, 0, 0);
  auto got = drain();
  KillTimer(nullptr, id);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].message, WM_USER);
  EXPECT_EQ(got[1].message, WM_TIMER);
}

TEST(MsgWait, ObjectsMessagesAndTimeOut) {
  drain();
  HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  const DWORD self = GetCurrentThreadId();
  // A message posted from another thread ends the wait with count.
  std::thread poster([&] {
    Sleep(30);
    PostThreadMessageW(self, WM_USER, 0, 0);
  });
  auto t0 = std::chrono::steady_clock::now();
  // With one handle, WAIT_OBJECT_0 + 1 means input and WAIT_OBJECT_0 the event.
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &e, FALSE, 10000, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
  EXPECT_LT(msSince(t0), 5000);
  poster.join();
  // While it stays queued, the next wait ends at once.
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &e, FALSE, 0, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
  // A mask without posted messages ignores it.
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &e, FALSE, 30, QS_KEY), WAIT_TIMEOUT);
  // Still one message: none of the waits took it off the queue.
  EXPECT_EQ(drain().size(), 1u);
  // The object, set by another thread.
  std::thread setter([&] {
    Sleep(30);
    SetEvent(e);
  });
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &e, FALSE, 10000, QS_ALLINPUT), WAIT_OBJECT_0);
  EXPECT_LT(msSince(t0), 5000);
  setter.join();
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);  // auto-reset consumed by that wait
  // Nothing at all.
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &e, FALSE, 50, QS_ALLINPUT), WAIT_TIMEOUT);
  EXPECT_GE(msSince(t0), 49);
  CloseHandle(e);
}

DWORD shortThread(void*) {
  Sleep(40);
  return 0;
}

TEST(MsgWait, PumpUntilAThreadEnds) {
  drain();
  HANDLE t = CreateThread(nullptr, 0, shortThread, nullptr, 0, nullptr);
  PostThreadMessageW(GetCurrentThreadId(), WM_USER, 0, 0);
  int messages = 0, rounds = 0;
  for (;;) {
    const DWORD r = MsgWaitForMultipleObjects(1, &t, FALSE, 10000, QS_ALLINPUT);
    // Stops the test if the wait keeps reporting input that drain() cannot remove.
    ASSERT_LT(++rounds, 1000);
    if (r == WAIT_OBJECT_0) break;
    ASSERT_EQ(r, WAIT_OBJECT_0 + 1);
    messages += int(drain().size());
  }
  EXPECT_EQ(messages, 1);
  CloseHandle(t);
}

TEST(MsgWait, GlibSourcesOfTheContextAreInput) {
  drain();
  GMainContext* context = GetThreadMainContext();
  EXPECT_EQ(context, g_main_context_default());  // the process's main thread
  bool fired = false;
  GSource* source = g_timeout_source_new(30);
  g_source_set_callback(
      source, [](gpointer p) -> gboolean {
        *static_cast<bool*>(p) = true;
        return G_SOURCE_REMOVE;
      },
      &fired, nullptr);
  g_source_attach(source, context);
  // The context holds its own reference after the attach, so ours can go.
  g_source_unref(source);
  const auto t0 = std::chrono::steady_clock::now();
  // With no handles the count is 0, so input is reported as WAIT_OBJECT_0 itself.
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 10000, QS_ALLINPUT), WAIT_OBJECT_0);
  EXPECT_LT(msSince(t0), 5000);
  EXPECT_FALSE(fired);  // the wait dispatches nothing
  MSG m;
  for (int i = 0; i < 100 && !fired; ++i) PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE);
  EXPECT_TRUE(fired);
}

TEST(MsgWait, AlertableRunsCompletionRoutines) {
  // Static, so that the lambda needs no capture and can turn into a plain function pointer.
  static std::atomic<int> calls;
  calls = 0;
  HANDLE timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
  // Negative means relative, in units of 100 ns: -200000 is 20 ms from now.
  const int64_t due = -20 * 10000;
  SetWaitableTimer(timer, &due, 0, [](void*, DWORD, DWORD) { ++calls; }, nullptr, FALSE);
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &never, 10000, QS_ALLINPUT, MWMO_ALERTABLE),
            WAIT_IO_COMPLETION);
  EXPECT_EQ(calls.load(), 1);
  CloseHandle(timer);
  CloseHandle(never);
}

TEST(Context, WorkerThreadsHaveTheirOwn) {
  std::atomic<bool> ok{false};
  std::thread([&] {
    GMainContext* c = GetThreadMainContext();
    const bool own = c != g_main_context_default() && g_main_context_get_thread_default() == c;
    // A source attached to it runs inside GetMessage.
    g_idle_add_full(
        G_PRIORITY_DEFAULT, [](gpointer) -> gboolean {
          // The quit goes to the thread that runs the callback, so 11 or 12 tells which context
          // ran it.
          PostQuitMessage(11);
          return G_SOURCE_REMOVE;
        },
        nullptr, nullptr);  // g_idle_add attaches to the global default context...
    GSource* idle = g_idle_source_new();
    g_source_set_callback(
        idle, [](gpointer) -> gboolean {
          PostQuitMessage(12);
          return G_SOURCE_REMOVE;
        },
        nullptr, nullptr);
    g_source_attach(idle, c);  // ...this one to the thread's
    g_source_unref(idle);
    MSG m;
    const BOOL r = GetMessageW(&m, nullptr, 0, 0);
    ok = own && r == FALSE && m.wParam == 12;
  }).join();
  EXPECT_TRUE(ok.load());
  // The idle added to the default context runs on this (main) thread's loop.
  MSG m;
  // Peeking gives the idle its chance to run, and PM_NOREMOVE leaves the quit for GetMessageW.
  for (int i = 0; i < 10; ++i) PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);
  ASSERT_FALSE(GetMessageW(&m, nullptr, 0, 0));
  EXPECT_EQ(m.wParam, 11u);
}

}  // namespace
