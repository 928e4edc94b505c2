// Locks and scoped holders.
#include "runtime/locks.h"

#include "runtime/exceptions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace {

// Checks the lock wrappers and scoped holders by what they do to real system objects: a second
// thread tries to enter, an event is signalled through its handle, a priority is read back. Most
// holders are put in an inner block, so that the end of the block runs the destructor and the
// lines after it test what was restored or released. Names of system-wide mutexes and events get
// the process id appended, which keeps test programs running at the same time from blocking one
// another.
std::string uniqueName(const std::string& base) {
  return base + "-" + std::to_string(getpid());
}

// Only one leading "Global\" or "Local\" keeps its backslash; any later one becomes an underscore.
// "Local\Global\x" keeps "Local\", and the rest, "Global\x", turns into "Global_x".
TEST(MakeKernelObjectName, KeepsTheNamespaceAndReplacesOtherBackslashes) {
  const struct {
    const char* name;
    const char* expected;
  } cases[] = {
      {"Global\\QOR_Lumora_UI_Running", "Global\\QOR_Lumora_UI_Running"},
      {"Global\\Lumora\\Monitor", "Global\\Lumora_Monitor"},
      {"Local\\a\\b\\c", "Local\\a_b_c"},
      {"C:\\Data\\x", "C:_Data_x"},
      {"plain", "plain"},
      {"\\leading", "_leading"},
      {"Global\\", "Global\\"},
      {"global\\lower", "global_lower"},  // the prefix is matched exactly
      {"Local\\Global\\x", "Local\\Global_x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(makeKernelObjectName(c.name), c.expected) << c.name;
}

TEST(CriticalSection, SuspendMutexLetsAnotherThreadInForItsScopeOnly) {
  QOR::CriticalSection cs;
  std::atomic<int> entered{0};
  QOR::Mutex outer(cs);
  {
    // Leaving this block gives back one level only; `outer` still holds the section.
    QOR::Mutex inner(cs);  // re-entrant for the owner
  }
  {
    // Gives up the main thread's hold until the block ends. Without it the join below would wait
    // for ever, since `other` could not enter.
    QOR::SuspendMutex suspend(cs);
    std::thread other([&] {
      QOR::Mutex hold(cs);
      ++entered;
    });
    other.join();
    EXPECT_EQ(entered, 1);
  }
  // Taken back: another thread must now wait until the outer scope ends.
  std::atomic<bool> done{false};
  std::thread blocked([&] {
    QOR::Mutex hold(cs);
    done = true;
  });
  // Gives the thread time to reach the lock. On a slow machine it may not have got there yet, but
  // that can only let the check pass, never fail it wrongly.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done);
  cs.leave();  // ends `outer`'s hold early so the thread gets in
  blocked.join();
  EXPECT_TRUE(done);
  cs.enter();  // balances `outer`'s destructor
}

// close() puts INVALID_HANDLE_VALUE in place of the handle, and that value tells the destructor
// that there is nothing left to close.
TEST(CAutoHandle, ClosesOnceAndNeverTheInvalidValue) {
  {
    QOR::CAutoHandle invalid(INVALID_HANDLE_VALUE);
    invalid.close();
    EXPECT_EQ(invalid.get(), INVALID_HANDLE_VALUE);
  }
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  HANDLE survivor = nullptr;
  {
    QOR::CAutoHandle holder(event);
    holder.close();
    EXPECT_EQ(holder.get(), INVALID_HANDLE_VALUE);
    EXPECT_FALSE(SetEvent(event));  // closed by close()
    // A new handle may reuse the value; the destructor must not close it.
    survivor = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(survivor, nullptr);
  }
  // The event can still be signalled, so the holder's destructor left it open even if it was given
  // the old handle's value.
  EXPECT_TRUE(SetEvent(survivor));
  CloseHandle(survivor);
}

TEST(ThreadPriority, RestoresThePriorityAlsoAfterAnException) {
  const int before = GetThreadPriority(GetCurrentThread());
  {
    QOR::ThreadPriority idle(THREAD_PRIORITY_IDLE);
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_IDLE);
  }
  EXPECT_EQ(GetThreadPriority(GetCurrentThread()), before);
  try {
    QOR::ThreadPriority idle(THREAD_PRIORITY_IDLE);
    // Unwinding runs the destructor of `idle` before the handler is entered, so the priority is
    // already back when it is read below.
    throw std::runtime_error("leaving the scope");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(GetThreadPriority(GetCurrentThread()), before);
}

TEST(PriorityClass, RestoresTheClass) {
  const DWORD before = GetPriorityClass(GetCurrentProcess());
  {
    QOR::PriorityClass idle(IDLE_PRIORITY_CLASS);
    EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), IDLE_PRIORITY_CLASS);
  }
  EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), before);
}

TEST(CAutoErase, ErasesItsKeyAndNothingElse) {
  int a = 0, b = 0;
  std::set<void*> keys{&a, &b};
  {
    CAutoErase<void*> erase(keys, &a);
  }
  EXPECT_EQ(keys, (std::set<void*>{&b}));
  {
    // Erasing a key that is missing must leave the set as it is and not fail.
    CAutoErase<void*> erase(keys, &a);  // no longer there
  }
  EXPECT_EQ(keys, (std::set<void*>{&b}));
}

// Both spellings become "Global\<word>_guard". The mutex is held by a second thread because its
// own thread could simply enter it again, and no time-out would show.
TEST(CNamedMutex, NamesThatDifferOnlyInBackslashOrUnderscoreShareTheMutex) {
  const std::string word = uniqueName("lumora-test");
  std::atomic<bool> held{false}, release{false};
  std::thread owner([&] {
    CNamedMutex hold("Global\\" + word + "\\guard", INFINITE);
    held = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_THROW(CNamedMutex("Global\\" + word + "_guard", 100), CLumoraTimeoutException);
  EXPECT_NO_THROW(CNamedMutex("Global\\" + word + "_other", 100)) << "a different name is free";
  release = true;
  owner.join();
  // The join guarantees that `hold` has been destroyed, so the mutex is free by now.
  EXPECT_NO_THROW(CNamedMutex("Global\\" + word + "_guard", 1000));
}

// One user has one whole system: "Global\\X" and "Local\\X" name one mutex,
// which its owner thread may enter again under either name while any other
// thread waits for it.
TEST(CNamedMutex, IsReentrantForItsThreadAndGlobalAndLocalNamesAreOneMutex) {
  const std::string word = uniqueName("lumora-test-local");
  {
    CNamedMutex outer("Global\\" + word, INFINITE);
    // A wait of 0 succeeds only if the mutex can be had at once, which shows that the owner thread
    // enters again without waiting. The temporary gives its level back at the end of the
    // statement.
    EXPECT_NO_THROW(CLocalNamedMutex(word, 0));
    EXPECT_NO_THROW(CNamedMutex("Global\\" + word, 0));
  }
  std::atomic<bool> held{false}, release{false};
  std::thread owner([&] {
    CLocalNamedMutex hold(word, INFINITE);
    held = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_THROW(CNamedMutex("Global\\" + word, 100), CLumoraTimeoutException);
  EXPECT_THROW(CLocalNamedMutex(word, 100), CLumoraTimeoutException);
  release = true;
  owner.join();
  EXPECT_NO_THROW(CNamedMutex("Global\\" + word, 1000));
}

TEST(CNamedMutex, ReportsAMutexThatCannotBeCreated) {
  // A name that already denotes an event cannot be opened as a mutex.
  const std::string name = "Local\\" + uniqueName("lumora-test-event");
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
  ASSERT_NE(event, nullptr);
  try {
    // The wait is endless, so an exception here must come from creating the mutex and not from
    // waiting for it.
    CNamedMutex guard(name, INFINITE);
    ADD_FAILURE() << "the guarded code ran without the mutex";
  } catch (const CLumoraTimeoutException&) {
    // Handlers are tried in order, so a time-out is reported here before the general handler below
    // could accept it.
    ADD_FAILURE() << "a creation failure is not a time-out";
  } catch (const CLumoraException& e) {
    EXPECT_EQ(e.getCode(), HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));
  }
  CloseHandle(event);
}

}  // namespace
