#include "monitors/qorMail/mailservice.h"

#include "monitors/qorMail/mailmonitor.h"
#include "monitors/qorMail/messageserver.h"
#include "monitors/workerslot.h"
#include "settings/qorproperties.h"

namespace {

CWorkerSlot<CMailMonitor> monitorSlot(CMailMonitor::kBeaconName, [](CMailMonitor* monitor) {
  monitor->stop(INFINITE);
  delete monitor;
});

CWorkerSlot<CMessageServer> serverSlot(CMessageServer::kBeaconName, &CMessageServer::finish);

std::string emailAttribute(const char* name) {
  IPropertiesPtr settings;
  ComCheck(settings.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL));
  BSTR value;
  ComCheck(settings->getAttributeByPath("email", name, &value));
  return value;
}

}  // namespace

HRESULT CMailService::guarded(const char* method, const std::function<void()>& body) {
  QOR::ThreadPriority priority(THREAD_PRIORITY_HIGHEST);
  try {
    body();
    return S_OK;
  } catch (const _com_error& e) {
    logComError(e, __FILE__, __LINE__);
    return e.Error();
  } catch (...) {
    log(std::string("CMailService::") + method + ": unknown exception", __FILE__, __LINE__);
    return E_FAIL;
  }
}

bool CMailService::isEnabled() { return emailAttribute("enabled") == "true"; }

bool CMailService::isPaused() { return emailAttribute("paused") == "true"; }

void CMailService::startMonitor() {
  log("CMailService::startMonitor", __FILE__, __LINE__);
  try {
    if (!isEnabled() || isPaused()) return;
    if (monitorSlot.start([] { return new CMailMonitor(); },
                          [](CMailMonitor* monitor) { monitor->start(); }))
      log("CMailService::startMonitor: started email monitor", __FILE__, __LINE__);
  } catch (const _com_error& e) {
    logComError(e, __FILE__, __LINE__);
  } catch (...) {
    log("CMailService::startMonitor: unknown exception", __FILE__, __LINE__);
  }
}

void CMailService::stopMonitor() {
  log("CMailService::stopMonitor", __FILE__, __LINE__);
  try {
    if (monitorSlot.stop())
      log("CMailService::stopMonitor: stopping email monitor", __FILE__, __LINE__);
  } catch (...) {
    log("CMailService::stopMonitor: unknown exception", __FILE__, __LINE__);
  }
}

void CMailService::startServer() {
  log("CMailService::startServer", __FILE__, __LINE__);
  try {
    if (!isEnabled()) return;
    if (serverSlot.start([] { return new CMessageServer(); },
                         [](CMessageServer* server) { server->start(); }))
      log("CMailService::startServer: started message server", __FILE__, __LINE__);
  } catch (const _com_error& e) {
    logComError(e, __FILE__, __LINE__);
  } catch (...) {
    log("CMailService::startServer: unknown exception", __FILE__, __LINE__);
  }
}

void CMailService::stopServer() {
  log("CMailService::stopServer", __FILE__, __LINE__);
  try {
    if (serverSlot.stop())
      log("CMailService::stopServer: stopping message server", __FILE__, __LINE__);
  } catch (...) {
    log("CMailService::stopServer: unknown exception", __FILE__, __LINE__);
  }
}

HRESULT CMailService::get_interrupted(VARIANT_BOOL* pInterrupted) {
  if (!pInterrupted) return E_POINTER;
  return guarded("get_interrupted", [&] {
    monitorSlot.withCurrent([&](CMailMonitor* monitor) {
      *pInterrupted = monitor && !monitor->isInterrupted(0) ? VARIANT_FALSE : VARIANT_TRUE;
    });
  });
}

HRESULT CMailService::wakeup() {
  QOR::ThreadPriority priority(THREAD_PRIORITY_HIGHEST);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, CMailMonitor::kWakeupEventName);
  if (!event || !SetEvent(event)) {
    logLastError("SetEvent", __FILE__, __LINE__);
    const DWORD error = GetLastError();
    if (event) CloseHandle(event);
    return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
  }
  CloseHandle(event);
  return S_OK;
}

HRESULT CMailService::get_paused(VARIANT_BOOL* value) {
  if (!value) return E_POINTER;
  return guarded("get_paused", [&] { *value = isPaused() ? VARIANT_TRUE : VARIANT_FALSE; });
}

HRESULT CMailService::pause(VARIANT_BOOL pause) {
  const HRESULT hr = guarded("pause", [&] {
    IPropertiesPtr settings;
    ComCheck(settings.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL));
    ComCheck(settings->setAttributeByPath("email", "paused",
                                          pause == VARIANT_TRUE ? "true" : "false"));
  });
  return FAILED(hr) ? hr : updateFromSettings();
}

HRESULT CMailService::start() { return updateFromSettings(); }

HRESULT CMailService::stop() {
  return guarded("stop", [&] {
    stopMonitor();
    stopServer();
  });
}

HRESULT CMailService::updateFromSettings() {
  return guarded("updateFromSettings", [&] {
    if (isEnabled()) {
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

HRESULT CMailService::get_name(BSTR* value) {
  if (!value) return E_POINTER;
  *value = "Mail Service";
  return S_OK;
}

HRESULT CMailService::get_description(BSTR* value) {
  if (!value) return E_POINTER;
  *value = "Periodically checks your email client and synchronizes your email with Brevimark Lumora";
  return S_OK;
}

HRESULT CMailService::get_enabled(VARIANT_BOOL* value) {
  if (!value) return E_POINTER;
  return guarded("get_enabled", [&] { *value = isEnabled() ? VARIANT_TRUE : VARIANT_FALSE; });
}
