/*
 * Runs a monitor's thread and tells its work when to give way. The work polls isInterrupted, which
 * dispatches messages, waits for the stop event and then, in idle mode, asks the idle monitor.
 * stop and hasEnded use the handles that start passes on. setIdleMode and dropIdleMonitor move an
 * old idle monitor out under idleLock_ and destroy it after releasing the lock.
 */
#include "monitors/idlelistener.h"

#include "platform/win/msgloop.h"

CIdleListeningMonitor::CIdleListeningMonitor(const std::string& threadName, const char* logPrefix)
    : CDaemon(threadName, false, true, false),
      logger_(logPrefix, true, true),
      idleChange_(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      threadName_(threadName) {}

CIdleListeningMonitor::~CIdleListeningMonitor() {
  // Goes first: the idle monitor's thread calls back into this object and uses idleChange_ and
  // logger_.
  dropIdleMonitor();
  CDaemon::closeHandles(&handles_);
}

void CIdleListeningMonitor::write(const std::string& text) { logger_.write(text + "\n"); }

void CIdleListeningMonitor::start() {
  if (!CDaemon::start(&handles_, THREAD_PRIORITY_IDLE)) write(threadName_ + "::start failed");
}

bool CIdleListeningMonitor::stop(DWORD timeoutMilliseconds) {
  if (CDaemon::stop(&handles_, timeoutMilliseconds, false)) {
    CDaemon::closeHandles(&handles_);
    return true;
  }
  // A time-out of 0 is a poll, so a thread still running is no failure to log.
  if (timeoutMilliseconds != 0) write(threadName_ + "::stop failed");
  return false;
}

bool CIdleListeningMonitor::hasEnded() { return !CDaemon::isRunning(&handles_); }

bool CIdleListeningMonitor::isStopped(DWORD waitMilliseconds) {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  if (WaitForSingleObject(getStopEvent(), waitMilliseconds) != WAIT_OBJECT_0) return false;
  write("Stopped.");
  return true;
}

bool CIdleListeningMonitor::isInterrupted(DWORD waitMilliseconds) {
  // Activity is looked at once, after the full wait; only the stop event cuts the wait short.
  if (!isStopped(waitMilliseconds) && !(idleMode_ && !isIdle())) return false;
  write("Interrupted.");
  return true;
}

bool CIdleListeningMonitor::isIdle() {
  std::lock_guard<std::mutex> hold(idleLock_);
  return idleMonitor_ && idleMonitor_->isIdle();
}

void CIdleListeningMonitor::onIdleStateChange(bool idle, unsigned short inputKind) {
  SetEvent(idleChange_.get());
  write(std::string("(Hook) System is: ") + (idle ? "idle" : "active") + " type: " +
        (inputKind == 1 ? "kbd" : inputKind == 2 ? "mou" : "idle"));
}

void CIdleListeningMonitor::setIdleMode(bool on, DWORD trigger, const char* name) {
  std::unique_ptr<CIdleMonitor> previous;
  {
    std::lock_guard<std::mutex> hold(idleLock_);
    // With a monitor at 60000, a trigger of 60000 keeps it and 120000 replaces it.
    if (idleMonitor_ && (!on || idleMonitor_->getTrigger() != trigger)) {
      write("setPerformance: Deleting previous idle monitor.");
      previous = std::move(idleMonitor_);
    }
  }
  // Its thread may be calling the listener: deleted outside the lock.
  previous.reset();
  // Until a new monitor is in place isIdle is false, so isInterrupted answers true.
  idleMode_ = on;
  if (!on) return;
  std::lock_guard<std::mutex> hold(idleLock_);
  if (idleMonitor_) return;
  idleMonitor_.reset(CIdleMonitor::createMonitor(this, trigger, name));
  write("setPerformance: Idle monitor set for " + std::to_string(trigger) + " milliseconds.");
}

void CIdleListeningMonitor::dropIdleMonitor() {
  std::unique_ptr<CIdleMonitor> previous;
  {
    std::lock_guard<std::mutex> hold(idleLock_);
    previous = std::move(idleMonitor_);
  }
  idleMode_ = false;
}
