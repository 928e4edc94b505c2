// The worker-thread base: start, running, stop, failures and self-deletion.
#include "runtime/daemon.h"

#include "runtime/files.h"
#include "runtime/logger.h"
#include "temp_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Runs until its stop event is set, counting what happened to it.
class Waiter : public CDaemon {
 public:
  // Only the last test passes deleteOnExit as true. The other tests keep the object on their own
  // stack, where self-deletion must stay off.
  explicit Waiter(bool init = true, bool deleteOnExit = false)
      : CDaemon("Waiter", deleteOnExit, true, true), init_(init) {}
  // The flag lives outside the object, because a test cannot ask a deleted object whether it is
  // gone. It stays null for objects on the stack, which then report nothing.
  ~Waiter() override {
    if (deleted) *deleted = true;
  }
  // These are atomic because the worker thread raises them while the test thread may read them.
  std::atomic<int> initCalls{0}, runCalls{0}, exitCalls{0};
  std::atomic<bool>* deleted = nullptr;

 protected:
  bool initInstance() override {
    ++initCalls;
    return init_;
  }
  DWORD run() override {
    ++runCalls;
    // Nothing but the stop event ends this wait, so a test that starts a Waiter with init true has
    // to stop it. The 7 comes back as the thread's exit code and shows that run returned normally.
    WaitForSingleObject(getStopEvent(), INFINITE);
    return 7;
  }
  void exitInstance() override { ++exitCalls; }

 private:
  bool init_;
};

class Thrower : public CDaemon {
 public:
  Thrower() : CDaemon("Thrower", false, false, true) {}
  std::atomic<int> exitCalls{0};

 protected:
  // The exception leaves run on the worker thread, so the base class has to catch it there; one
  // that escaped a thread would end the whole process.
  DWORD run() override { throw std::runtime_error("out of run"); }
  void exitInstance() override { ++exitCalls; }
};

// Never looks at its stop event; ends only when `release` is set.
class Deaf : public CDaemon {
 public:
  Deaf() : CDaemon("Deaf", false, true, false) {}
  // The worker polls this every 5 ms. It has to be set before the object is destroyed, since the
  // thread reads it from the object itself.
  std::atomic<bool> release{false};

 protected:
  DWORD run() override {
    while (!release) std::this_thread::sleep_for(5ms);
    return 0;
  }
};

class Quick : public CDaemon {
 public:
  // The object deletes itself, so the caller hands in a flag that outlives it and looks at nothing
  // else afterwards.
  Quick(std::atomic<bool>* deleted) : CDaemon("Quick", true, false, false), deleted_(deleted) {}
  ~Quick() override { *deleted_ = true; }

 protected:
  DWORD run() override { return 0; }

 private:
  std::atomic<bool>* deleted_;
};

// Tries `p` until it holds, for up to 2 s; `p` may have effects.
template <class Predicate>
bool eventually(Predicate p) {
  // 400 tries with 5 ms between them give the 2 s. The first try comes before any sleep, so a
  // condition that already holds costs no time.
  for (int i = 0; i < 400; ++i) {
    if (p()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// "Daemon.log" belongs to the process and resolves its folder once, so the
// whole suite shares one home.
class DaemonTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The home is set up before XDG_DATA_HOME is read, so that the log folder is taken from the
    // environment the tests run in.
    home_ = new ScopedHome;
    debug_ = std::string(getenv("XDG_DATA_HOME")) + "/Brevimark/Lumora/Debug";
    createDirectories(debug_);
  }
  static void TearDownTestSuite() {
    delete home_;
    home_ = nullptr;
  }
  static std::string daemonLog() { return readFile(debug_ + "/Daemon.log"); }

  static inline ScopedHome* home_ = nullptr;
  static inline std::string debug_;
};

TEST_F(DaemonTest, StartsReportsRunningAndStopsWithinItsTimeout) {
  Waiter w;
  CDaemon::ThreadHandles h;
  const DWORD id = w.start(&h, THREAD_PRIORITY_BELOW_NORMAL);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(h.threadId, id);
  ASSERT_NE(h.runningEvent, nullptr);
  // start may return before the worker reaches run, so the test waits for the event before it asks
  // isRunning.
  EXPECT_EQ(WaitForSingleObject(h.runningEvent, 5000), WAIT_OBJECT_0);
  EXPECT_TRUE(CDaemon::isRunning(&h));

  EXPECT_EQ(w.start(nullptr), 0u) << "a running object starts no second thread";
  EXPECT_EQ(w.initCalls, 1);

  // The limit of 4 s lies below the 5 s given to stop. It shows that the thread answered its stop
  // event, not that the time ran out.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(CDaemon::stop(&h, 5000, false));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 4s);
  EXPECT_FALSE(CDaemon::isRunning(&h));
  EXPECT_EQ(WaitForSingleObject(h.runningEvent, 0), WAIT_TIMEOUT) << "reset when run returned";
  DWORD code = 0;
  // stop leaves the handles open, so the exit code can still be read here; closeHandles is a
  // separate step that also clears the record.
  EXPECT_TRUE(GetExitCodeThread(h.thread, &code));
  EXPECT_EQ(code, 7u);
  EXPECT_EQ(w.exitCalls, 1);

  EXPECT_TRUE(CDaemon::stop(&h, 0, false)) << "an ended thread is stopped at once";
  CDaemon::closeHandles(&h);
  EXPECT_EQ(h.thread, nullptr);
  EXPECT_EQ(h.threadId, 0u);
  EXPECT_EQ(h.stopEvent, nullptr);
  EXPECT_EQ(h.runningEvent, nullptr);

  // Idle again: it may be started once more, with a fresh stop event.
  ASSERT_TRUE(eventually([&] { return w.start(&h) != 0; }));
  // The record was emptied by closeHandles and filled again by the second start, so this waits on
  // the new thread's event.
  EXPECT_EQ(WaitForSingleObject(h.runningEvent, 5000), WAIT_OBJECT_0);
  EXPECT_TRUE(CDaemon::stop(&h, 5000, false));
  CDaemon::closeHandles(&h);
  // The refused start above added no run: one for the first thread and one for the restart.
  EXPECT_EQ(w.runCalls, 2);
}

TEST_F(DaemonTest, InitInstanceFalseSkipsRunButNotExitInstance) {
  Waiter w(false);
  CDaemon::ThreadHandles h;
  ASSERT_NE(w.start(&h), 0u);
  // The test waits for the thread's end, not for the running event, which is not set when run is
  // skipped.
  EXPECT_EQ(WaitForSingleObject(h.thread, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(h.runningEvent, 0), WAIT_TIMEOUT);
  EXPECT_EQ(w.runCalls, 0);
  EXPECT_EQ(w.exitCalls, 1);
  // The thread handle can be signalled a little before the object accepts a new start, hence the
  // retries. The successful try waits for its thread and closes its handles, so that no worker is
  // left using w when the test ends.
  EXPECT_TRUE(eventually([&] {
    CDaemon::ThreadHandles again;
    const bool started = w.start(&again) != 0;
    if (started) {
      WaitForSingleObject(again.thread, 5000);
      CDaemon::closeHandles(&again);
    }
    return started;
  })) << "the identifier returns to 0";
  CDaemon::closeHandles(&h);
}

TEST_F(DaemonTest, AnExceptionFromRunIsLoggedAndTheProcessGoesOn) {
  Thrower t;
  CDaemon::ThreadHandles h;
  ASSERT_NE(t.start(&h), 0u);
  EXPECT_EQ(WaitForSingleObject(h.thread, 5000), WAIT_OBJECT_0);
  // The exception does not skip the clean-up: exitInstance still runs once.
  EXPECT_EQ(t.exitCalls, 1);
  EXPECT_EQ(WaitForSingleObject(h.runningEvent, 0), WAIT_TIMEOUT);
  CDaemon::closeHandles(&h);
  EXPECT_NE(daemonLog().find("daemon.cc, line "), std::string::npos) << daemonLog();
  EXPECT_NE(daemonLog().find(": CDaemon::ThreadProc: uncaught exception in Thrower thread\n"),
            std::string::npos)
      << daemonLog();
}

TEST_F(DaemonTest, AThreadThatIgnoresItsStopEventIsAbandonedOnlyWithForce) {
  Deaf d;
  CDaemon::ThreadHandles h;
  ASSERT_NE(d.start(&h), 0u);
  EXPECT_FALSE(CDaemon::stop(&h, 100, false));
  EXPECT_TRUE(CDaemon::isRunning(&h));
  // The log is shared by the whole suite, so this holds only while no earlier test has forced a
  // stop. A new test that does so belongs after this one.
  EXPECT_EQ(daemonLog().find("abandoned"), std::string::npos);

  // With force, stop gives up waiting and returns true although the thread lives on, so true does
  // not mean here that the object may be destroyed.
  EXPECT_TRUE(CDaemon::stop(&h, 100, true));
  EXPECT_TRUE(CDaemon::isRunning(&h)) << "never killed";
  EXPECT_NE(daemonLog().find("CDaemon::stop: thread " + std::to_string(h.threadId) +
                             " did not end within 100 ms; abandoned\n"),
            std::string::npos)
      << daemonLog();

  // The abandoned thread still uses d, which is on this stack. It must be released and waited for
  // before the test returns.
  d.release = true;
  EXPECT_EQ(WaitForSingleObject(h.thread, 5000), WAIT_OBJECT_0);
  CDaemon::closeHandles(&h);
}

TEST_F(DaemonTest, ADeleteOnExitObjectStartedWithoutARecordDeletesItself) {
  std::atomic<bool> deleted{false};
  EXPECT_NE((new Quick(&deleted))->start(nullptr), 0u);
  EXPECT_TRUE(eventually([&] { return deleted.load(); }));

  // With a record the starter can still stop it after it is gone.
  std::atomic<bool> waiterDeleted{false};
  auto* w = new Waiter(true, true);
  // Set before start, because the pointer is not atomic and the worker may run from then on.
  w->deleted = &waiterDeleted;
  CDaemon::ThreadHandles h;
  ASSERT_NE(w->start(&h), 0u);
  EXPECT_EQ(WaitForSingleObject(h.runningEvent, 5000), WAIT_OBJECT_0);
  // From here on w may be deleted at any moment, so the test uses only the record and the outside
  // flag.
  EXPECT_TRUE(CDaemon::stop(&h, 5000, false));
  EXPECT_TRUE(eventually([&] { return waiterDeleted.load(); }));
  CDaemon::closeHandles(&h);
}

}  // namespace
