#include "monitors/qorFeeds/feedsservice.h"

#include "monitors/qorFeeds/feedsmonitor.h"
#include "monitors/qorFeeds/rssparser.h"
#include "monitors/workerslot.h"
#include "settings/qorproperties.h"

namespace {

// The feeds monitor of the process. A fetch in flight would hold the
// stopping thread for its whole time-out, so transfers stop meanwhile.
CWorkerSlot<CFeedsMonitor> monitorSlot(CFeedsMonitor::kBeaconName, [](CFeedsMonitor* monitor) {
  CRSSParser::stopTransfers();
  monitor->stop(INFINITE);
  delete monitor;
  CRSSParser::allowTransfers();
});

}  // namespace

HRESULT CFeedsService::guarded(const char* method, const std::function<void()>& body) {
  QOR::ThreadPriority priority(THREAD_PRIORITY_HIGHEST);
  try {
    body();
    return S_OK;
  } catch (const _com_error& e) {
    logComError(e, __FILE__, __LINE__);
    return e.Error();
  } catch (...) {
    log(std::string("CFeedsService::") + method + ": unknown exception", __FILE__, __LINE__);
    return E_FAIL;
  }
}

bool CFeedsService::isEnabled() {
  IqorPropertiesPtr settings;
  ComCheck(settings.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL));
  VARIANT value;
  ComCheck(settings->getXPath("//feeds/feeds-list/feed[@enabled='true']/@enabled",
                              _variant_t("false"), &value));
  return _bstr_t(value) == "true";
}

bool CFeedsService::isPaused() {
  IPropertiesPtr settings;
  ComCheck(settings.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL));
  BSTR value;
  ComCheck(settings->getAttributeByPath("feeds", "paused", &value));
  return value == "true";
}

void CFeedsService::startMonitor() {
  try {
    if (!isEnabled() || isPaused()) return;
    if (monitorSlot.start([] { return new CFeedsMonitor(); },
                          [](CFeedsMonitor* monitor) { monitor->start(); }))
      log("CFeedsService::startMonitor: started feeds monitor", __FILE__, __LINE__);
  } catch (const _com_error& e) {
    logComError(e, __FILE__, __LINE__);
  } catch (...) {
    log("CFeedsService::startMonitor: unknown exception", __FILE__, __LINE__);
  }
}

void CFeedsService::stopMonitor() {
  try {
    if (!monitorSlot.stop()) return;
    log("CFeedsService::stopMonitor: stopping feeds monitor", __FILE__, __LINE__);
  } catch (...) {
    log("CFeedsService::stopMonitor: unknown exception", __FILE__, __LINE__);
  }
}

HRESULT CFeedsService::get_interrupted(VARIANT_BOOL* pInterrupted) {
  if (!pInterrupted) return E_POINTER;
  return guarded("get_interrupted", [&] {
    monitorSlot.withCurrent([&](CFeedsMonitor* monitor) {
      *pInterrupted = monitor && !monitor->isInterrupted(0) ? VARIANT_FALSE : VARIANT_TRUE;
    });
  });
}

HRESULT CFeedsService::wakeup() {
  QOR::ThreadPriority priority(THREAD_PRIORITY_HIGHEST);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, CFeedsMonitor::kWakeupEventName);
  if (!event || !SetEvent(event)) {
    logLastError("SetEvent", __FILE__, __LINE__);
    const DWORD error = GetLastError();
    if (event) CloseHandle(event);
    return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
  }
  CloseHandle(event);
  return S_OK;
}

HRESULT CFeedsService::get_paused(VARIANT_BOOL* value) {
  if (!value) return E_POINTER;
  return guarded("get_paused", [&] { *value = isPaused() ? VARIANT_TRUE : VARIANT_FALSE; });
}

HRESULT CFeedsService::pause(VARIANT_BOOL pause) {
  log("CFeedsService::pause", __FILE__, __LINE__);
  return guarded("pause", [&] {
    IPropertiesPtr settings;
    ComCheck(settings.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL));
    ComCheck(settings->setAttributeByPath("feeds", "paused",
                                          pause == VARIANT_TRUE ? "true" : "false"));
    if (isEnabled() && !isPaused())
      startMonitor();
    else
      stopMonitor();
  });
}

HRESULT CFeedsService::start() {
  log("CFeedsService::start", __FILE__, __LINE__);
  return updateFromSettings();
}

HRESULT CFeedsService::stop() {
  log("CFeedsService::stop", __FILE__, __LINE__);
  return guarded("stop", [&] { stopMonitor(); });
}

HRESULT CFeedsService::updateFromSettings() {
  log("CFeedsService::updateFromSettings", __FILE__, __LINE__);
  return guarded("updateFromSettings", [&] {
    if (isEnabled() && !isPaused())
      startMonitor();
    else
      stopMonitor();
  });
}

HRESULT CFeedsService::get_name(BSTR* value) {
  if (!value) return E_POINTER;
  *value = "Feeds Service";
  return S_OK;
}

HRESULT CFeedsService::get_description(BSTR* value) {
  if (!value) return E_POINTER;
  *value = "Periodically checks your feeds";
  return S_OK;
}

HRESULT CFeedsService::get_enabled(VARIANT_BOOL* value) {
  if (!value) return E_POINTER;
  return guarded("get_enabled", [&] { *value = isEnabled() ? VARIANT_TRUE : VARIANT_FALSE; });
}
