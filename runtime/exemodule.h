// The idle shutdown of a COM server program's module.
//
// The module counts the locks its objects and clients hold. When the count
// falls to 0 it signals its own unnamed auto-reset shutdown event; the
// monitor thread that `StartMonitor` starts then waits until no further
// signal comes within 1000 ms, and, when the module still holds no lock,
// suspends the class objects (the hook the COM layer installs), checks
// once more, closes the event and posts WM_QUIT to the main thread (the
// thread that called `StartMonitor`). Otherwise it waits again.
//
// `StartMonitor` also creates (or opens) the program's service-family
// event ("Global\QOR_Lumora feeds shutdown event" and the like: manual
// reset, not signalled), which the module holds for the program's own
// shutdown handling.
#pragma once

#include "platform/win/kernel.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

class CExeModule {
 public:
  explicit CExeModule(std::string familyShutdownEventName);
  CExeModule(const CExeModule&) = delete;
  CExeModule& operator=(const CExeModule&) = delete;
  // Ends a monitor thread that still waits (without posting WM_QUIT) and
  // closes the events.
  virtual ~CExeModule();

  LONG Lock();
  // At 0, signals the shutdown event.
  LONG Unlock();
  LONG GetLockCount() const { return lockCount_; }

  // What suspends the module's class objects (CoSuspendClassObjects).
  void setSuspendClassObjects(std::function<void()> hook);

  // Creates both events and starts the monitor thread; false when any of
  // them fails. Called once, by the main thread, before its message loop.
  bool StartMonitor();

  HANDLE getFamilyShutdownEvent() const { return familyShutdownEvent_; }
  DWORD getMainThreadId() const { return mainThreadId_; }

  // How long the lock count must stay at 0 before the program ends.
  static constexpr DWORD kShutdownPause = 1000;

 private:
  static DWORD MonitorProc(void* module);
  void MonitorShutdown();
  bool idle() const { return !activity_ && lockCount_ == 0; }

  std::string familyShutdownEventName_;
  std::atomic<LONG> lockCount_{0};
  std::atomic<bool> activity_{false};
  std::atomic<bool> closing_{false};
  DWORD mainThreadId_ = 0;
  // Guards the shutdown event against Unlock while the monitor closes it.
  std::mutex eventLock_;
  HANDLE shutdownEvent_ = nullptr;
  HANDLE familyShutdownEvent_ = nullptr;
  HANDLE monitorThread_ = nullptr;
  std::mutex hookLock_;
  std::function<void()> suspendClassObjects_;
};
