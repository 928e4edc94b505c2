// qorLumoraSys: whether the user is at the machine.
//
// One process of the session (the indexing and storage service) creates
// the idle hook. It watches the X server's input idle time (screen-saver
// extension), polled a few times a second, and pulses one of two named
// events whenever the user gave input since the last poll: the mouse event
// when the pointer moved to another point, the keyboard event for any other
// input (keys, buttons, wheel). A pulse releases every monitor waiting at
// that moment, in any process.
//
// Any number of idle monitors, in any process, each run a thread that
// waits on the two events with a trigger time and tells its listener when
// the user became idle (no input for the whole trigger time) and when
// active again; each transition once, never a repeat of the current state.
// Monitors may start before the hook: they wait for it as below.
//
// The event names travel through a section shared by every process of the
// session that uses this library (the file "qorShar" in the runtime
// folder, emptied when its first user maps it); the named mutex
// "Global\qorIdleHookSync" serialises the creator's set-up against the
// monitors reading the names.
//
// Failures are logged (the hook's logger "HOK", each monitor thread's
// "IMT") and reported only as a null hook or a monitor that never calls
// its listener; nothing is shown to a user.
#pragma once

#include "platform/win/kernel.h"
#include "runtime/daemon.h"
#include "runtime/exceptions.h"
#include "runtime/logger.h"

#include <memory>
#include <string>

#define QOR_LUMORA_SYS_API __attribute__((visibility("default")))

namespace idle_detail {
class InputWatch;
struct MonitorState;
}  // namespace idle_detail

// Implemented by a client; called on the monitor's own thread.
class QOR_LUMORA_SYS_API CIdleEventListener {
 public:
  virtual ~CIdleEventListener() = default;
  // idle true with inputKind 0: no input for the trigger time. idle false
  // with inputKind 1 (keyboard or other input) or 2 (the pointer moved).
  virtual void onIdleStateChange(bool idle, unsigned short inputKind) = 0;
};

// Thrown by CIdleMonitor::createMonitor: "Undefined exception", -1.
class QOR_LUMORA_SYS_API CIdleException : public CLumoraException {
 public:
  CIdleException() = default;
};

class QOR_LUMORA_SYS_API CIdleHook {
 public:
  // Creates the session's hook: the mutex "Global\qorIdleHookSync", the
  // two events (named after a new GUID) and the input watch. Null when this
  // call did not create it: the mutex exists already (another creator, in
  // this process or another; the log says "**Error creating/opening MUTEX:
  // 183"), or the watch cannot start (no X display, or one without the
  // screen-saver extension; the log says "set keyboard hook FAILED!"). A
  // watch that cannot start leaves nothing behind: a later call may
  // succeed.
  static CIdleHook* createIdleHook();

  CIdleHook(const CIdleHook&) = delete;
  CIdleHook& operator=(const CIdleHook&) = delete;
  // Stops the watch, closes the events and the mutex. Monitors already
  // running keep their events and simply hear no more input.
  virtual ~CIdleHook();

  // True when both events were created.
  bool hooked() const { return hooked_; }
  void setHooked(bool hooked) { hooked_ = hooked; }

  static CIdleHook* m_instance;
  static CSimpleLogger* m_logger;

 private:
  CIdleHook() = default;

  bool hooked_ = false;
  HANDLE keyboardEvent_ = nullptr;
  HANDLE mouseEvent_ = nullptr;
  HANDLE mutex_ = nullptr;
  std::unique_ptr<idle_detail::InputWatch> watch_;
};

class QOR_LUMORA_SYS_API CIdleMonitor {
 public:
  // The live monitors of the process.
  class CIdleMonitorRegistrar;

  // A started monitor, owned by the caller. `listener` is not owned and
  // must outlive the monitor; `trigger` is in milliseconds; `name` (UTF-8,
  // null for "unknown") names the monitor in the logs and in the shared
  // trace. CIdleException when the monitor cannot start its thread.
  static CIdleMonitor* createMonitor(CIdleEventListener* listener, DWORD trigger,
                                     const char* name);

  CIdleMonitor(const CIdleMonitor&) = delete;
  CIdleMonitor& operator=(const CIdleMonitor&) = delete;
  // Stops the thread (waiting up to 5000 ms; a thread still in a listener
  // call then never calls it again) and unregisters the monitor.
  virtual ~CIdleMonitor();

  // The state last reported to the listener; false before the first report.
  // Readable from any thread.
  bool isIdle() const;
  DWORD getTrigger() const { return trigger_; }
  const std::string& getName() const { return name_; }

  // Adds the monitor to the registrar (made first when there is none); a
  // monitor present already is not added again. True.
  static bool registerMonitor(CIdleMonitor* monitor);
  // Removes the monitor; the last one out deletes the registrar.
  static void unregisterMonitor(CIdleMonitor* monitor);

  static CIdleMonitorRegistrar* m_registrar;

 private:
  CIdleMonitor(CIdleEventListener* listener, DWORD trigger, bool& ok, const char* name);

  DWORD trigger_;
  CDaemon::ThreadHandles handles_{};
  std::string name_;
  std::shared_ptr<idle_detail::MonitorState> state_;
};
