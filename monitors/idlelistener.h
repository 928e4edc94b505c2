// The thread of a source monitor that may work in idle mode: while idle
// mode is on, it works only when the user has given no input for the idle
// trigger time, and gives way as soon as the user is back.
//
// The idle monitor (idle/idle.h) is made, replaced and deleted on the
// monitor thread (`setIdleMode`, `dropIdleMonitor`) while other threads ask
// `isIdle` and `isInterrupted` (the service's get_interrupted runs on bus
// threads): it is reached only under its own lock. The idle monitor's
// thread calls `onIdleStateChange`, which only sets the idle-change event
// and logs.
#pragma once

#include "idle/idle.h"
#include "runtime/daemon.h"
#include "runtime/locks.h"
#include "runtime/logger.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

class CIdleListeningMonitor : public CDaemon, public CIdleEventListener {
 public:
  // `logPrefix`: the monitor's log file prefix.
  CIdleListeningMonitor(const std::string& threadName, const char* logPrefix);
  ~CIdleListeningMonitor() override;

  // Starts the thread (at idle priority, as the whole process runs).
  void start();
  // Asks the thread to stop and waits up to the time-out; true when it
  // ended.
  bool stop(DWORD timeoutMilliseconds);
  // Dispatches the calling thread's window messages, then waits for the
  // stop event.
  bool isStopped(DWORD waitMilliseconds);
  // Stopped, or in idle mode with the user not idle.
  bool isInterrupted(DWORD waitMilliseconds);
  // Whether an idle monitor exists and says the user is idle.
  bool isIdle();
  bool inIdleMode() const { return idleMode_; }
  // Whether the thread has ended (or never started).
  bool hasEnded();

  void onIdleStateChange(bool idle, unsigned short inputKind) override;

 protected:
  // Keeps an idle monitor of `trigger` ms while `on`; one of another
  // trigger is replaced. On the monitor thread; CIdleException when a new
  // one cannot start.
  void setIdleMode(bool on, DWORD trigger, const char* name);
  void dropIdleMonitor();
  HANDLE idleChangeEvent() const { return idleChange_.get(); }
  void write(const std::string& text);

  CSimpleLogger logger_;

 private:
  std::atomic<bool> idleMode_{false};
  std::mutex idleLock_;
  std::unique_ptr<CIdleMonitor> idleMonitor_;
  QOR::CAutoHandle idleChange_;
  ThreadHandles handles_{};
  std::string threadName_;
};
