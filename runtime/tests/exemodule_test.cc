// The idle shutdown of a server module: the pause, the class-object hook
// and WM_QUIT on the main thread.
#include "runtime/exemodule.h"

#include "platform/win/msgloop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The process id keeps test programs that run at the same time from sharing one system-wide event.
// Repeated calls in one process give the same name, so a test can open by name the event its
// module uses.
std::string familyName() {
  return "Global\\QOR_Lumora test shutdown event " + std::to_string(getpid());
}

// Waits up to `ms` for WM_QUIT on the calling thread; whether it came.
bool quitWithin(DWORD ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    // The time left is rounded down, so in the last fraction of a millisecond the wait becomes a
    // poll with timeout 0 until the deadline passes.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (MsgWaitForMultipleObjects(0, nullptr, FALSE, DWORD(left.count()), QS_ALLPOSTMESSAGE) ==
        WAIT_OBJECT_0) {
      MSG msg;
      // A wake takes one message off the queue. Anything but WM_QUIT is dropped, and the loop
      // waits again for the time left.
      if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE) && msg.message == WM_QUIT) return true;
    }
  }
  return false;
}

TEST(CExeModule, QuitsAPauseAfterTheLastUnlock) {
  CExeModule module(familyName());
  std::atomic<int> suspended{0};
  module.setSuspendClassObjects([&] { ++suspended; });
  ASSERT_TRUE(module.StartMonitor());
  EXPECT_EQ(module.getMainThreadId(), GetCurrentThreadId());

  HANDLE family = OpenEventW(EVENT_ALL_ACCESS, FALSE, familyName().c_str());
  ASSERT_NE(family, nullptr) << "the family's shutdown event exists";
  EXPECT_EQ(WaitForSingleObject(family, 0), WAIT_TIMEOUT) << "not signalled";
  CloseHandle(family);

  EXPECT_EQ(module.Lock(), 1);
  EXPECT_FALSE(quitWithin(1200)) << "no quit while a lock is held";
  // Taken before Unlock, so the measured time cannot come out shorter than the real pause.
  const auto released = Clock::now();
  EXPECT_EQ(module.Unlock(), 0);
  ASSERT_TRUE(quitWithin(5000));
  EXPECT_GE(Clock::now() - released, 900ms) << "a quiet pause comes first";
  EXPECT_EQ(suspended, 1);
}

TEST(CExeModule, ActivityInThePauseStartsItAgain) {
  CExeModule module(familyName());
  ASSERT_TRUE(module.StartMonitor());
  const auto begin = Clock::now();
  module.Lock();
  module.Unlock();
  std::this_thread::sleep_for(600ms);
  module.Lock();
  module.Unlock();
  ASSERT_TRUE(quitWithin(5000));
  // 1500 ms is the 600 ms sleep plus the 900 ms the first test asks of a pause, so the wait has to
  // count from the second Unlock.
  EXPECT_GE(Clock::now() - begin, 1500ms);
}

TEST(CExeModule, ALockTakenWhileSuspendingKeepsTheProgram) {
  CExeModule module(familyName());
  std::atomic<int> suspended{0};
  // A client arrives just as the class objects are suspended.
  module.setSuspendClassObjects([&] {
    // Only the first call takes a lock. The second finds nothing new held, so that the quit
    // expected at the end can follow.
    if (++suspended == 1) module.Lock();
  });
  ASSERT_TRUE(module.StartMonitor());
  module.Lock();
  module.Unlock();
  EXPECT_FALSE(quitWithin(1500));
  EXPECT_EQ(suspended, 1);
  module.Unlock();
  EXPECT_TRUE(quitWithin(5000));
  EXPECT_EQ(suspended, 2);
}

TEST(CExeModule, DestroyingAWaitingModuleEndsItsMonitorWithoutQuit) {
  const auto begin = Clock::now();
  {
    CExeModule module(familyName());
    ASSERT_TRUE(module.StartMonitor());
    module.Lock();
    module.Unlock();  // the monitor is inside its pause
  }
  // The destructor has to wake the monitor; sitting out the pause would take longer than this
  // bound.
  EXPECT_LT(Clock::now() - begin, 900ms);
  EXPECT_FALSE(quitWithin(1500));
}

}  // namespace
