// The launch daemon: the worker thread that runs one target program.
//
// On its own thread it makes a private temporary folder ("tmp" and four
// hexadecimal digits) in the temporary folder, starts the target from its
// argv (never through a shell) in the launcher's program folder with an
// environment of its own (TMP, TEMP and TMPDIR naming the private folder),
// watches it, and finally deletes the private folder with whatever the
// target left there. The launcher's own environment is never changed.
//
// Priority classes: idle (64) starts the target with idle scheduling, below
// normal (16384) at nice 10, normal (32) at nice 0; high, real-time and
// above normal need privileges: that is logged and the target starts at
// normal. Any other value gives no class.
//
// Undebugged, the watch waits for the target's end without a limit and
// yields 0. Debugged, this thread traces the target (which is killed when
// its tracer goes): a signal stop other than SIGTRAP is a first-chance
// exception and the signal goes back to the target; a target killed by a
// signal yields the matching exception code (SIGSEGV 0xC0000005, SIGILL
// 0xC000001D, SIGFPE 0xC0000094, else -1); its exit yields its exit code;
// no event within `timeout` ms (-1: no limit) yields -1 and the target is
// killed. The target's standard error, by lines, stands for its debug
// strings. Where tracing is refused the target is watched without it.
//
// `killTarget` may come from any thread; it ends the target whether it is
// debugged or not. A target that cannot be created yields -1.
#pragma once

#include "runtime/daemon.h"

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class CLaunchDaemon : public CDaemon {
 public:
  CLaunchDaemon(const std::string& name, const std::vector<std::string>& arguments,
                const std::string& commandLine, int32_t priority, int32_t timeout, bool debug,
                bool autoDelete);
  ~CLaunchDaemon() override;

  void killTarget();
  // The whole run on the calling thread, for a caller that would only wait
  // for the daemon's own thread: prepare, watch, clean up. The run's result
  // is then in `exitCode`.
  void runHere();
  // The result of the run: -1 until `run` sets it.
  int32_t exitCode() const { return exitCode_; }
  // The private folder of the run; empty before `initInstance`.
  std::string privateTemp() const;

 protected:
  bool initInstance() override;
  DWORD run() override;
  void exitInstance() override;

 private:
  bool prepareEnvironment();
  bool createTargetProcess();
  int32_t debugLoop();
  int32_t waitUndebugged();
  // False once the target has closed its end.
  bool readDebugStrings(bool toEnd);
  void resetEnvironment();

  std::string name_;
  std::vector<std::string> arguments_;
  std::string commandLine_;
  int32_t priority_;
  int32_t timeout_;
  bool debug_;
  bool traced_ = false;
  bool ended_ = false;   // the target ended before its first stop,
  int earlyEnd_ = 0;     // with this status
  std::vector<std::string> environment_;
  std::string privateTemp_;
  int32_t exitCode_ = -1;

  mutable std::mutex lock_;
  pid_t pid_ = 0;
  int pidfd_ = -1;      // the target, for a kill that cannot hit a reused id
  bool reaped_ = false;
  bool killed_ = false;
  int stderr_ = -1;     // read end of the target's standard error when debugged
  std::string pending_;  // a debug string not yet ended by a line feed
  bool skipping_ = false;  // within a line too long to log
};
