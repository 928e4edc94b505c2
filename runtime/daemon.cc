// The worker-thread base.
#include "runtime/daemon.h"

#include "runtime/logger.h"

#include <cxxabi.h>

namespace {

// One logger for every thread procedure of the process; never destroyed,
// since an abandoned thread may still log while the process exits.
CSimpleLogger& daemonLog() {
  static CSimpleLogger* log = new CSimpleLogger("Daemon.log", false, true);
  return *log;
}

// Logging must not let anything escape a thread procedure either.
void logQuietly(const std::string& text, const char* file, int line) {
  try {
    daemonLog().write(text, file, line);
  } catch (...) {
  }
}

void logUncaught(const std::string& name, const char* file, int line) {
  logQuietly("CDaemon::ThreadProc: uncaught exception in " + name + " thread\n", file, line);
}

HANDLE duplicate(HANDLE h) {
  if (!h) return nullptr;
  HANDLE copy = nullptr;
  return DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)
             ? copy
             : nullptr;
}

}  // namespace

CDaemon::CDaemon(const std::string& name, bool deleteOnExit, bool withStopEvent,
                 bool withRunningEvent)
    : name_(name), deleteOnExit_(deleteOnExit) {
  if (withStopEvent) stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (withRunningEvent) runningEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

CDaemon::~CDaemon() {
  if (stopEvent_) CloseHandle(stopEvent_);
  if (runningEvent_) CloseHandle(runningEvent_);
}

DWORD CDaemon::start(ThreadHandles* handles, int priority) {
  if (threadId_ != 0) return 0;
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, &CDaemon::ThreadProc, this, CREATE_SUSPENDED, &id);
  if (!thread) return 0;
  threadId_ = id;
  if (stopEvent_) ResetEvent(stopEvent_);
  if (runningEvent_) ResetEvent(runningEvent_);
  if (handles) {
    handles->thread = thread;
    handles->threadId = id;
    handles->stopEvent = duplicate(stopEvent_);
    handles->runningEvent = duplicate(runningEvent_);
  }
  SetThreadPriority(thread, priority);
  ResumeThread(thread);
  // From here on the object may already be gone (delete-on-exit).
  if (!handles) CloseHandle(thread);
  return id;
}

DWORD CDaemon::ThreadProc(void* object) {
  CDaemon* self = static_cast<CDaemon*>(object);
  DWORD result = 0;
  try {
    if (self->initInstance()) {
      if (self->runningEvent_) SetEvent(self->runningEvent_);
      try {
        result = self->run();
      } catch (abi::__forced_unwind&) {
        throw;  // ExitThread ends the thread as on Win32: nothing more runs
      } catch (...) {
        logUncaught(self->name_, __FILE__, __LINE__);
      }
      if (self->runningEvent_) ResetEvent(self->runningEvent_);
    }
    self->exitInstance();
    self->threadId_ = 0;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // The identifier keeps its value: the object is refused from now on.
    logUncaught(self->name_, __FILE__, __LINE__);
  }
  if (self->deleteOnExit_) {
    const std::string name = self->name_;
    try {
      delete self;
    } catch (...) {
      logUncaught(name, __FILE__, __LINE__);
    }
  }
  return result;
}

bool CDaemon::stop(ThreadHandles* handles, DWORD timeoutMilliseconds, bool force) {
  if (!handles || !handles->thread) return true;
  // Ended, or not a thread at all.
  if (WaitForSingleObject(handles->thread, 0) != WAIT_TIMEOUT) return true;
  if (handles->stopEvent) {
    SetEvent(handles->stopEvent);
    // Lets the thread reach its stop test soon; a raise the user may not
    // make is not applied.
    SetThreadPriority(handles->thread, THREAD_PRIORITY_TIME_CRITICAL);
  }
  if (WaitForSingleObject(handles->thread, timeoutMilliseconds) != WAIT_TIMEOUT) return true;
  if (!force) return false;
  logQuietly("CDaemon::stop: thread " + std::to_string(handles->threadId) + " did not end within " +
                 std::to_string(timeoutMilliseconds) + " ms; abandoned\n",
             __FILE__, __LINE__);
  return true;
}

bool CDaemon::isRunning(const ThreadHandles* handles) {
  return handles && handles->thread && WaitForSingleObject(handles->thread, 0) == WAIT_TIMEOUT;
}

void CDaemon::closeHandles(ThreadHandles* handles) {
  if (!handles) return;
  if (handles->thread) CloseHandle(handles->thread);
  if (handles->stopEvent) CloseHandle(handles->stopEvent);
  if (handles->runningEvent) CloseHandle(handles->runningEvent);
  *handles = ThreadHandles{};
}
