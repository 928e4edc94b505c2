// The idle shutdown of a COM server program's module.
#include "runtime/exemodule.h"

#include "platform/win/msgloop.h"

// Ends the program once the module has held no lock for a while. Unlock signals an event when the
// count reaches 0; the monitor thread started by StartMonitor waits out a quiet pause, runs the
// suspend hook, checks again and posts WM_QUIT to the main thread. Unlock and the monitor share
// the event handle and activity_, and eventLock_ keeps the handle from being signalled after it
// was closed.
CExeModule::CExeModule(std::string familyShutdownEventName)
    : familyShutdownEventName_(std::move(familyShutdownEventName)) {}

CExeModule::~CExeModule() {
  if (monitorThread_) {
    // Must be set before the signal, because the monitor reads it right after each wake.
    closing_ = true;
    {
      std::lock_guard<std::mutex> hold(eventLock_);
      if (shutdownEvent_) SetEvent(shutdownEvent_);
    }
    WaitForSingleObject(monitorThread_, INFINITE);
    CloseHandle(monitorThread_);
  }
  if (shutdownEvent_) CloseHandle(shutdownEvent_);
  if (familyShutdownEvent_) CloseHandle(familyShutdownEvent_);
}

LONG CExeModule::Lock() { return ++lockCount_; }

LONG CExeModule::Unlock() {
  const LONG count = --lockCount_;
  if (count == 0) {
    // Makes idle() false when a Lock and Unlock pair ran between two checks of the monitor,
    // although the count reads 0 again.
    activity_ = true;
    std::lock_guard<std::mutex> hold(eventLock_);
    if (shutdownEvent_) SetEvent(shutdownEvent_);
  }
  return count;
}

void CExeModule::setSuspendClassObjects(std::function<void()> hook) {
  std::lock_guard<std::mutex> hold(hookLock_);
  suspendClassObjects_ = std::move(hook);
}

bool CExeModule::StartMonitor() {
  mainThreadId_ = GetCurrentThreadId();
  // WM_QUIT can only be posted to a thread that has a message queue.
  GetThreadMainContext();
  shutdownEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!shutdownEvent_) return false;
  familyShutdownEvent_ = CreateEventW(nullptr, TRUE, FALSE, familyShutdownEventName_.c_str());
  if (!familyShutdownEvent_) return false;
  DWORD id = 0;
  monitorThread_ = CreateThread(nullptr, 0, &CExeModule::MonitorProc, this, 0, &id);
  return monitorThread_ != nullptr;
}

DWORD CExeModule::MonitorProc(void* module) {
  static_cast<CExeModule*>(module)->MonitorShutdown();
  return 0;
}

void CExeModule::MonitorShutdown() {
  while (true) {
    WaitForSingleObject(shutdownEvent_, INFINITE);
    if (closing_) return;
    // Wait out a quiet pause: every new signal starts it again.
    DWORD wait;
    do {
      activity_ = false;
      wait = WaitForSingleObject(shutdownEvent_, kShutdownPause);
      if (closing_) return;
    } while (wait == WAIT_OBJECT_0);
    if (idle()) {
      std::function<void()> suspend;
      {
        std::lock_guard<std::mutex> hold(hookLock_);
        // Copied so that the hook runs without hookLock_ held.
        suspend = suspendClassObjects_;
      }
      if (suspend) suspend();
      if (idle()) break;
    }
  }
  {
    std::lock_guard<std::mutex> hold(eventLock_);
    CloseHandle(shutdownEvent_);
    // Null tells Unlock and the destructor that the event is gone.
    shutdownEvent_ = nullptr;
  }
  PostThreadMessageW(mainThreadId_, WM_QUIT, 0, 0);
}
