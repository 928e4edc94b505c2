// The control handle of a source road (FeedsService, MailService,
// PimService). Every object, whoever made it, steers the one monitor and
// (mail, PIM) the one pipe server of the process, kept in the road's
// worker slots (workerslot.h): while the road is enabled the server runs,
// paused or not, so that items stubbed already can still be fetched; the
// monitor runs while the road is enabled and not paused. Stopping never
// waits. Every method runs at the highest thread priority; failures are
// logged to the road's log and answered with their HRESULT.
//
// `Road` (the COM class itself) names the road:
//   kClassName, kElement (its user settings element), kName, kDescription,
//   kMonitorWords, kServerWords ("email monitor", "message server"),
//   kHasServer, kWakeupEventName;
//   Monitor and Server (the worker classes; Server unused without one);
//   static CWorkerSlot<Monitor>& monitorSlot(), serverSlot();
//   bool isEnabled();
//   Monitor* makeMonitor(), Server* makeServer().
#pragma once

#include "monitors/qormonitor.h"
#include "monitors/roadsupport.h"
#include "runtime/exceptions.h"
#include "runtime/locks.h"
#include "runtime/logger.h"

#include <string>

template <class Road, class MonitorItf, const IID* piid, class Log>
class CSourceService : public IDispatchImpl<MonitorItf, piid, &LIBID_QORMonitor>,
                       public IDispatchImpl<ILumoraActivity>,
                       public IDispatchImpl<ILumoraControl>,
                       public IDispatchImpl<ILumoraObject>,
                       public IDispatchImpl<ILumoraSchedule>,
                       public IDispatchImpl<ILumoraService>,
                       public Log {
 public:
  // The road's monitor interface
  HRESULT get_interrupted(VARIANT_BOOL* pInterrupted) override {
    if (!pInterrupted) return E_POINTER;
    return guarded("get_interrupted", [&] {
      Road::monitorSlot().withCurrent([&](typename Road::Monitor* monitor) {
        *pInterrupted = monitor && !monitor->isInterrupted(0) ? VARIANT_FALSE : VARIANT_TRUE;
      });
    });
  }
  HRESULT wakeup() override {
    QOR::ThreadPriority priority(THREAD_PRIORITY_HIGHEST);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, Road::kWakeupEventName);
    if (!event || !SetEvent(event)) {
      this->logLastError("SetEvent", __FILE__, __LINE__);
      const DWORD error = GetLastError();
      if (event) CloseHandle(event);
      return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
    }
    CloseHandle(event);
    return S_OK;
  }
  // ILumoraControl
  HRESULT get_paused(VARIANT_BOOL* value) override {
    if (!value) return E_POINTER;
    return guarded("get_paused", [&] { *value = isPaused() ? VARIANT_TRUE : VARIANT_FALSE; });
  }
  HRESULT pause(VARIANT_BOOL pause) override {
    const HRESULT hr = guarded("pause", [&] {
      setUserAttribute(Road::kElement, "paused", pause == VARIANT_TRUE ? "true" : "false");
    });
    return FAILED(hr) ? hr : updateFromSettings();
  }
  HRESULT start() override { return updateFromSettings(); }
  HRESULT stop() override {
    return guarded("stop", [&] {
      stopMonitor();
      stopServer();
    });
  }
  HRESULT updateFromSettings() override {
    return guarded("updateFromSettings", [&] {
      if (road().isEnabled()) {
        startServer();
        if (isPaused())
          stopMonitor();
        else
          startMonitor();
      } else {
        stopMonitor();
        stopServer();
      }
    });
  }
  // ILumoraService
  HRESULT get_name(BSTR* value) override {
    if (!value) return E_POINTER;
    *value = Road::kName;
    return S_OK;
  }
  HRESULT get_description(BSTR* value) override {
    if (!value) return E_POINTER;
    *value = Road::kDescription;
    return S_OK;
  }
  HRESULT get_enabled(VARIANT_BOOL* value) override {
    if (!value) return E_POINTER;
    return guarded("get_enabled",
                   [&] { *value = road().isEnabled() ? VARIANT_TRUE : VARIANT_FALSE; });
  }

 protected:
  bool isPaused() { return statusSettings_.attribute(Road::kElement, "paused") == "true"; }

  // Read by the road's isEnabled and by isPaused.
  CKeptUserSettings statusSettings_;

 private:
  Road& road() { return static_cast<Road&>(*this); }
  std::string where(const char* method) { return std::string(Road::kClassName) + "::" + method; }

  template <class Body>
  HRESULT guarded(const char* method, Body&& body) {
    QOR::ThreadPriority priority(THREAD_PRIORITY_HIGHEST);
    try {
      body();
      return S_OK;
    } catch (const _com_error& e) {
      this->logComError(e, __FILE__, __LINE__);
      return e.Error();
    } catch (...) {
      this->log(where(method) + ": unknown exception", __FILE__, __LINE__);
      return E_FAIL;
    }
  }

  // Starts a worker of `slot` unless one runs, logging as `method`.
  template <class Slot, class Make>
  void startWorker(const char* method, const char* words, bool allowed, Slot& slot, Make&& make) {
    this->log(where(method), __FILE__, __LINE__);
    try {
      if (!allowed) return;
      if (slot.start(make, [](auto* worker) { worker->start(); }))
        this->log(where(method) + ": started " + words, __FILE__, __LINE__);
    } catch (const _com_error& e) {
      this->logComError(e, __FILE__, __LINE__);
    } catch (...) {
      this->log(where(method) + ": unknown exception", __FILE__, __LINE__);
    }
  }
  template <class Slot>
  void stopWorker(const char* method, const char* words, Slot& slot) {
    this->log(where(method), __FILE__, __LINE__);
    try {
      if (slot.stop()) this->log(where(method) + ": stopping " + words, __FILE__, __LINE__);
    } catch (...) {
      this->log(where(method) + ": unknown exception", __FILE__, __LINE__);
    }
  }

  void startMonitor() {
    bool allowed = false;
    try {
      allowed = road().isEnabled() && !isPaused();
    } catch (const _com_error& e) {
      this->logComError(e, __FILE__, __LINE__);
    }
    startWorker("startMonitor", Road::kMonitorWords, allowed, Road::monitorSlot(),
                [this] { return road().makeMonitor(); });
  }
  void stopMonitor() { stopWorker("stopMonitor", Road::kMonitorWords, Road::monitorSlot()); }
  void startServer() {
    if constexpr (Road::kHasServer) {
      bool allowed = false;
      try {
        allowed = road().isEnabled();
      } catch (const _com_error& e) {
        this->logComError(e, __FILE__, __LINE__);
      }
      startWorker("startServer", Road::kServerWords, allowed, Road::serverSlot(),
                  [this] { return road().makeServer(); });
    }
  }
  void stopServer() {
    if constexpr (Road::kHasServer)
      stopWorker("stopServer", Road::kServerWords, Road::serverSlot());
  }
};
