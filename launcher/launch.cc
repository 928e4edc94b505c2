#include "launcher/launch.h"

#include "launcher/exemodule.h"

#include <memory>

#define LOG(message) CExeModule::log(message, __FILE__, __LINE__)

namespace {

// How long a stop waits for the daemon's thread once its target is killed.
constexpr DWORD kStopWaitMs = 5000;

}  // namespace

// ---- Launch

HRESULT CLaunch::get_Config(BSTR* config) {
  if (!config) return E_POINTER;
  std::lock_guard<std::mutex> hold(lock_);
  *config = config_.xml();
  return S_OK;
}

HRESULT CLaunch::put_Config(BSTR config) {
  std::lock_guard<std::mutex> hold(lock_);
  return config_.parse(config);
}

HRESULT CLaunch::Launch() {
  try {
    std::unique_ptr<CLaunchDaemon> daemon;
    {
      std::lock_guard<std::mutex> hold(lock_);
      daemon = std::make_unique<CLaunchDaemon>(config_.name, config_.arguments,
                                               config_.commandLine, config_.priority,
                                               config_.timeout, config_.debug, false);
    }
    // The call waits for the whole run: a thread of its own would only add
    // a start and two hand-overs to every launch.
    daemon->runHere();
    std::lock_guard<std::mutex> hold(lock_);
    // A target that was never started leaves the code at -1.
    if (FAILED(config_.appendResult(daemon->exitCode()))) LOG("Unknown exception");
  } catch (...) {
    LOG("Unknown exception");
  }
  return S_OK;
}

// ---- Launch2

void CLaunch2::FinalRelease() {
  try {
    std::lock_guard<std::mutex> hold(lock_);
    stopDaemon();
  } catch (...) {
  }
}

HRESULT CLaunch2::get_Config(BSTR* config) {
  if (!config) return E_POINTER;
  std::lock_guard<std::mutex> hold(lock_);
  *config = config_.xml();
  return S_OK;
}

HRESULT CLaunch2::put_Config(BSTR config) {
  std::lock_guard<std::mutex> hold(lock_);
  return config_.parse(config);
}

HRESULT CLaunch2::load() {
  try {
    std::lock_guard<std::mutex> hold(lock_);
    stopDaemon();
    // Ours until its thread has ended: a daemon that deleted itself when its
    // target ended on its own could not be told to kill it safely.
    daemon_ = new CLaunchDaemon(config_.name, config_.arguments, config_.commandLine,
                                config_.priority, -1, config_.debug, false);
    if (daemon_->start(&handles_) == 0) {
      delete daemon_;
      daemon_ = nullptr;
      LOG("Unknown exception in load");
      return S_OK;
    }
    LOG("load started a launch daemon");
  } catch (...) {
    LOG("Unknown exception in load");
  }
  return S_OK;
}

HRESULT CLaunch2::unload() {
  try {
    std::lock_guard<std::mutex> hold(lock_);
    stopDaemon();
    LOG("unload stopped the launch daemon");
  } catch (...) {
    LOG("Unknown exception in unload");
  }
  return S_OK;
}

// Kills the target whatever the debug flag and lets the daemon's thread end
// on its own, restoring and deleting what the run made. A thread is never
// terminated.
void CLaunch2::stopDaemon() {
  try {
    if (daemon_) {
      daemon_->killTarget();
      if (CDaemon::stop(&handles_, kStopWaitMs, false))
        delete daemon_;
      else  // still running: it is left to its thread, never freed under it
        LOG("stopDaemon: the launch daemon did not end in time");
    }
    daemon_ = nullptr;
    CDaemon::closeHandles(&handles_);
  } catch (...) {
    LOG("Unknown exception in stopDaemon");
    daemon_ = nullptr;
  }
}
