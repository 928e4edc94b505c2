// Idle monitors and their threads.
#include "idle/internal.h"

#include <set>
#include <sstream>

using idle_detail::MonitorState;
using idle_detail::SharedSection;

// Gives each monitor a thread that turns the hook's pulsed events into idle and active reports for
// a listener. The thread first opens the hook's mutex, reads the event names from the shared
// section under it and opens both events; then it waits on them with the trigger as timeout, so a
// wait that runs out means idle. Monitor and thread share one MonitorState, which outlives
// whichever goes first. Living monitors are also kept in a process-wide set.
class CIdleMonitor::CIdleMonitorRegistrar {
 public:
  std::set<CIdleMonitor*> monitors;
};

// Guarded by registrarLock; null while no monitor is registered, made by the first and deleted
// with the last.
CIdleMonitor::CIdleMonitorRegistrar* CIdleMonitor::m_registrar = nullptr;

namespace {

constexpr char kSyncMutexName[] = "Global\\qorIdleHookSync";
// 28 attempts, each followed by a 250 ms pause, give a missing object about 7 seconds to appear.
// The mutex and each event get that time separately.
constexpr int kOpenAttempts = 28;
constexpr DWORD kOpenRetryMilliseconds = 250;
constexpr DWORD kMutexWaitMilliseconds = 60000;
constexpr DWORD kStopWaitMilliseconds = 5000;

// Monitors of one process may come and go on several threads.
std::mutex registrarLock;

std::string hex(uint64_t value) {
  std::ostringstream text;
  text << std::hex << value;
  return text.str();
}

class CIdleMonitorThread : public CDaemon {
 public:
  CIdleMonitorThread(std::shared_ptr<MonitorState> state, DWORD trigger, const std::string& name)
      : CDaemon("CIdleMonitorThread", true, true, false),
        state_(std::move(state)),
        trigger_(trigger),
        name_(name),
        logger_("IMT", true, true) {
    log("IdleMonitorThread: created trigger thread for caller: " + name_ +
        " trigger value: " + std::to_string(trigger_));
  }
  ~CIdleMonitorThread() override { log("IdleMonitorThread: destroyed"); }

 protected:
  bool initInstance() override {
    HANDLE mutex = nullptr;
    for (int attempt = 0; attempt < kOpenAttempts && !mutex; ++attempt) {
      mutex = OpenMutexW(SYNCHRONIZE, FALSE, kSyncMutexName);
      if (!mutex && pause()) return false;
    }
    if (!mutex) {
      log("Failed to open hook synchronization mutex. GetLastError returns: " +
          std::to_string(GetLastError()));
      return false;
    }
    // The creator holds the mutex while it sets the names up.
    const HANDLE both[] = {getStopEvent(), mutex};
    const DWORD waited = WaitForMultipleObjects(2, both, FALSE, kMutexWaitMilliseconds);
    // Index 1 is the mutex. An abandoned one counts as taken as well: its owner ended while
    // holding it, and this thread now owns it. In the other cases the mutex is not owned, so it is
    // closed without a release.
    if (waited != WAIT_OBJECT_0 + 1 && waited != WAIT_ABANDONED_0 + 1) {
      if (waited == WAIT_TIMEOUT) log("Timeout waiting for open hook synchronization mutex.");
      CloseHandle(mutex);
      return false;
    }
    SharedSection* section = idle_detail::sharedSection();
    if (section) {
      idle_detail::appendDebugMessage(section, " " + name_);
      log(std::string("Got sync mutex. keyboardEventName: (") + section->keyboardEventName +
          ") mouseEventName: (" + section->mouseEventName + ") keybard hook: " +
          hex(section->keyboardHook) + " mouse hook: " + hex(section->mouseHook) +
          " debugMessage: " + section->debugMessage);
      // The retries run with the mutex held, so a creator cannot change the names between the two
      // opens. A missing keyboard event skips the mouse event, as both are needed.
      keyboardEvent_ = openEvent(section->keyboardEventName, "Failed to open userActiveKbdEvent: ");
      if (keyboardEvent_)
        mouseEvent_ = openEvent(section->mouseEventName, "Failed to open userActiveMouseEvent: ");
      keyboardName_ = section->keyboardEventName;
      mouseName_ = section->mouseEventName;
    }
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    if (!keyboardEvent_ || !mouseEvent_) {
      log("IdleMonitorThread failed. Terminating thread.");
      return false;
    }
    log(std::string("IdleMonitorThread: Opened events: ") + section->keyboardEventName + " and " +
        section->mouseEventName);
    return true;
  }

  // With a trigger of 300, 300 ms without a pulse reports idle, and the next mouse pulse reports
  // active with kind 2. A further pulse 200 ms later reports nothing but restarts the wait, so
  // idle comes 300 ms after that one. The stop event stands first because the lowest signalled
  // index wins.
  DWORD run() override {
    for (;;) {
      const HANDLE handles[] = {getStopEvent(), keyboardEvent_, mouseEvent_};
      // Every wait starts the whole trigger time anew.
      const DWORD waited = WaitForMultipleObjects(3, handles, FALSE, trigger_);
      switch (waited) {
        case WAIT_OBJECT_0:
          log("IdleMonitorThread: stop event");
          return 0;
        case WAIT_OBJECT_0 + 1:
          if (state_->idle) {
            log("IdleMonitorThread: *** keyboard transition to active ***");
            report(false, 1);
          }
          break;
        case WAIT_OBJECT_0 + 2:
          if (state_->idle) {
            log("IdleMonitorThread: *** mouse transition to active ***");
            report(false, 2);
          }
          break;
        case WAIT_TIMEOUT:
          if (!state_->idle) {
            log("IdleMonitorThread: *** transition to idle ***");
            report(true, 0);
          }
          // Looked for on each timeout, even when already idle: once the old hook is gone its
          // events stay quiet, so timeouts are sure to come.
          followNewHook();
          break;
        default:
          if (GetLastError() != 0)
            log("IdleMonitorThread: WaitForMultipleObjects returned: " +
                std::to_string(GetLastError()));
          // A wait that keeps failing must not spin.
          if (WaitForSingleObject(getStopEvent(), kOpenRetryMilliseconds) == WAIT_OBJECT_0) return 0;
          break;
      }
    }
  }

  void exitInstance() override {
    if (keyboardEvent_) CloseHandle(keyboardEvent_);
    if (mouseEvent_) CloseHandle(mouseEvent_);
    keyboardEvent_ = mouseEvent_ = nullptr;
    log("IdleMonitorThread: run ends");
  }

 private:
  void log(const std::string& text) { logger_.write(text + "\n", __FILE__, __LINE__); }

  // A hook made again (its process ended and started anew) names new
  // events: without following them the monitor would hear no input again
  // and hold the user idle for good.
  void followNewHook() {
    SharedSection* section = idle_detail::sharedSection();
    // Compared without the mutex, only to skip the usual case of no change; the names put to use
    // are read again below, under it.
    if (!section || (keyboardName_ == section->keyboardEventName &&
                     mouseName_ == section->mouseEventName))
      return;
    HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, kSyncMutexName);
    if (!mutex) return;
    // A zero timeout, because a thread blocked here would not hear its stop event.
    const DWORD waited = WaitForSingleObject(mutex, 0);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED_0) {
      // The creator is still setting the names up: the next wait looks again.
      CloseHandle(mutex);
      return;
    }
    const std::string keyboardName = section->keyboardEventName;
    const std::string mouseName = section->mouseEventName;
    HANDLE keyboard = OpenEventW(EVENT_ALL_ACCESS, FALSE, keyboardName.c_str());
    HANDLE mouse = keyboard ? OpenEventW(EVENT_ALL_ACCESS, FALSE, mouseName.c_str()) : nullptr;
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    // The old handles and names stay as they were, so the next timeout sees the difference again
    // and retries.
    if (!keyboard || !mouse) {
      if (keyboard) CloseHandle(keyboard);
      return;
    }
    CloseHandle(keyboardEvent_);
    CloseHandle(mouseEvent_);
    keyboardEvent_ = keyboard;
    mouseEvent_ = mouse;
    keyboardName_ = keyboardName;
    mouseName_ = mouseName;
    log("IdleMonitorThread: Opened the new hook's events: " + keyboardName_ + " and " + mouseName_);
  }

  // Waits between attempts; true when asked to stop meanwhile.
  bool pause() { return WaitForSingleObject(getStopEvent(), kOpenRetryMilliseconds) == WAIT_OBJECT_0; }

  // Null means either a stop request or that the attempts ran out; only the second is logged.
  HANDLE openEvent(const char* name, const char* failure) {
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
      if (HANDLE event = OpenEventW(EVENT_ALL_ACCESS, FALSE, name)) return event;
      if (pause()) return nullptr;
    }
    log(std::string(failure) + name + " GetLastError returns: " + std::to_string(GetLastError()));
    return nullptr;
  }

  // The state changes before the call, so a listener that asks isIdle() gets the new value. The
  // lock is held throughout the call, which lets the destructor wait for it to end.
  void report(bool idle, unsigned short inputKind) {
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->idle = idle;
    if (state_->listener) state_->listener->onIdleStateChange(idle, inputKind);
  }

  std::shared_ptr<MonitorState> state_;
  DWORD trigger_;
  std::string name_;
  CSimpleLogger logger_;
  HANDLE keyboardEvent_ = nullptr;
  HANDLE mouseEvent_ = nullptr;
  std::string keyboardName_;
  std::string mouseName_;
};

}  // namespace

// The constructor signals failure through `ok` instead of throwing, since a throw there would skip
// the destructor and leave the dead pointer registered.
CIdleMonitor* CIdleMonitor::createMonitor(CIdleEventListener* listener, DWORD trigger,
                                          const char* name) {
  bool ok = false;
  CIdleMonitor* monitor = new CIdleMonitor(listener, trigger, ok, name);
  if (!ok) {
    delete monitor;
    throw CIdleException();
  }
  return monitor;
}

CIdleMonitor::CIdleMonitor(CIdleEventListener* listener, DWORD trigger, bool& ok,
                           const char* name)
    : trigger_(trigger),
      name_(name ? name : "unknown"),
      state_(std::make_shared<MonitorState>()) {
  // Set before the thread starts, so that its first report already finds the listener.
  state_->listener = listener;
  registerMonitor(this);
  auto* thread = new CIdleMonitorThread(state_, trigger_, name_);
  // A started thread is enough for success; whether a hook exists shows only later, and without
  // one the monitor stays silent.
  if (thread->start(&handles_, THREAD_PRIORITY_NORMAL) == 0) {
    delete thread;
    ok = false;
    return;
  }
  ok = true;
}

// Stopping comes first, as it needs the handles. If the thread has not ended after 5 seconds,
// taking the lock waits for a running listener call without a bound; later reports then find a
// null listener.
CIdleMonitor::~CIdleMonitor() {
  if (handles_.thread && !CDaemon::stop(&handles_, kStopWaitMilliseconds, false)) {
    // Still inside a listener call: it is the last one.
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->listener = nullptr;
  }
  CDaemon::closeHandles(&handles_);
  unregisterMonitor(this);
}

// False from the start until the first wait times out; the flag is atomic, so reading it takes no
// lock.
bool CIdleMonitor::isIdle() const { return state_->idle; }

bool CIdleMonitor::registerMonitor(CIdleMonitor* monitor) {
  std::lock_guard<std::mutex> hold(registrarLock);
  if (!m_registrar) m_registrar = new CIdleMonitorRegistrar;
  m_registrar->monitors.insert(monitor);
  return true;
}

void CIdleMonitor::unregisterMonitor(CIdleMonitor* monitor) {
  std::lock_guard<std::mutex> hold(registrarLock);
  if (!m_registrar) return;
  m_registrar->monitors.erase(monitor);
  if (m_registrar->monitors.empty()) {
    delete m_registrar;
    m_registrar = nullptr;
  }
}
