// The reader/writer monitor of the stores.
#include "runtime/sharedmonitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Long enough for a thread that wrongly got through to be seen; waits that
// must end are bounded by the test's own time-out.
constexpr auto kSettle = 100ms;

std::string failureText(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no exception";
}

// Long enough for a loaded machine; a wait that reaches it has hung.
constexpr auto kBound = 20s;

// Runs `body` on a thread and records when it has finished.
class Waiter {
 public:
  explicit Waiter(std::function<void()> body)
      : thread_([this, body = std::move(body)] {
          body();
          std::lock_guard hold(mutex_);
          done_ = true;
          finished_.notify_all();
        }) {}
  // A thread that hangs is left behind rather than hanging the test run.
  ~Waiter() {
    if (!thread_.joinable()) return;
    if (done())
      thread_.join();
    else
      thread_.detach();
  }
  bool done() const { return done_; }
  void join() { thread_.join(); }
  // Whether the body ends within `bound`.
  bool finishes(std::chrono::milliseconds bound = kBound) {
    std::unique_lock hold(mutex_);
    if (!finished_.wait_for(hold, bound, [&] { return done_.load(); })) return false;
    hold.unlock();
    thread_.join();
    return true;
  }

 private:
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  std::condition_variable finished_;
  std::thread thread_;
};

TEST(SharedMonitor, OneThreadMayNestSharedAndExclusiveWithoutWaiting) {
  QOR::CSharedMonitor monitor;
  Waiter owner([&] {
    monitor.enterShared();
    monitor.enterExclusive();  // upgrade: no other thread holds shared access
    monitor.enterShared();     // the owner enters shared access without waiting
    monitor.leaveShared();
    monitor.leaveExclusive();
    monitor.leaveShared();
  });
  ASSERT_TRUE(owner.finishes()) << "the owner waited for itself";
  // Everything was given back: another thread gets exclusive access at once.
  Waiter other([&] {
    monitor.enterExclusive();
    monitor.leaveExclusive();
  });
  EXPECT_TRUE(other.finishes()) << "the nested entries were not all given back";
}

TEST(SharedMonitor, MisuseThrowsTheNamedTexts) {
  QOR::CSharedMonitor monitor;
  EXPECT_EQ(failureText([&] { monitor.leaveShared(); }), "Unbalanced call to leaveShared!");
  EXPECT_EQ(failureText([&] { monitor.leaveExclusive(); }),
            "Current thread does not have exclusive access!");

  monitor.enterExclusive();
  std::string sharedText, exclusiveText;
  std::thread([&] {
    sharedText = failureText([&] { monitor.leaveShared(); });
    exclusiveText = failureText([&] { monitor.leaveExclusive(); });
  }).join();
  EXPECT_EQ(sharedText, "Current thread does not have shared access!");
  EXPECT_EQ(exclusiveText, "Current thread does not have exclusive access!");
  // The owner's access is unchanged by the other thread's failed calls.
  monitor.leaveExclusive();
  EXPECT_EQ(failureText([&] { monitor.leaveExclusive(); }),
            "Current thread does not have exclusive access!");
}

TEST(SharedMonitor, ReentrantOwnerKeepsOthersOutUntilItsLastLeave) {
  QOR::CSharedMonitor monitor;
  monitor.enterExclusive();
  monitor.enterExclusive();
  Waiter reader([&] {
    monitor.enterShared();
    monitor.leaveShared();
  });
  Waiter writer([&] {
    monitor.enterExclusive();
    monitor.leaveExclusive();
  });
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(reader.done());
  EXPECT_FALSE(writer.done());
  monitor.leaveExclusive();  // depth 1: still the owner
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(reader.done());
  EXPECT_FALSE(writer.done());
  monitor.leaveExclusive();
  reader.join();
  writer.join();
}

TEST(SharedMonitor, ExclusiveWaitsForOtherThreadsSharedAccessAndUpgrades) {
  QOR::CSharedMonitor monitor;
  std::atomic<bool> release{false};
  std::atomic<bool> holding{false};
  Waiter reader([&] {
    monitor.enterShared();
    holding = true;
    while (!release) std::this_thread::sleep_for(1ms);
    monitor.leaveShared();
  });
  while (!holding) std::this_thread::sleep_for(1ms);

  // This thread holds shared access too and asks for exclusive access.
  monitor.enterShared();
  std::atomic<bool> granted{false};
  Waiter releaser([&] {
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(granted);  // the other reader still holds its access
    release = true;
  });
  monitor.enterExclusive();
  granted = true;
  releaser.join();
  reader.join();

  // While this thread owns the monitor, another thread's shared entry waits.
  Waiter late([&] {
    monitor.enterShared();
    monitor.leaveShared();
  });
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(late.done());
  monitor.leaveExclusive();
  // Still holding shared access: new readers get in, a writer would not.
  late.join();
  monitor.leaveShared();
}

TEST(SharedMonitor, CountsOfTwoMonitorsAreIndependent) {
  QOR::CSharedMonitor first, second;
  first.enterShared();
  Waiter writer([&] {
    second.enterExclusive();
    second.leaveExclusive();
  });
  EXPECT_TRUE(writer.finishes()) << "the shared entry in `first` counted in `second`";
  first.leaveShared();
}

TEST(SharedMonitor, NoReaderRunsWhileAWriterDoesAndNoWriteIsLost) {
  QOR::CSharedMonitor monitor;
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<int> violations{0};
  long value = 0;  // written only under exclusive access
  constexpr int kThreads = 6;
  constexpr int kRounds = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if ((i + t) % 4 == 0) {
          QOR::CExclusiveLock hold(monitor);
          if (++writers != 1 || readers != 0) ++violations;
          ++value;
          --writers;
        } else {
          QOR::CSharedLock hold(monitor);
          ++readers;
          if (writers != 0) ++violations;
          --readers;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(violations, 0);
  EXPECT_EQ(value, kThreads * kRounds / 4);
}

}  // namespace
