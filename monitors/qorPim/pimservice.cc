#include "monitors/qorPim/pimservice.h"

#include "runtime/exceptions.h"

CWorkerSlot<CPimMonitor>& CPimService::monitorSlot() {
  static CWorkerSlot<CPimMonitor> slot(CPimMonitor::kBeaconName, [](CPimMonitor* monitor) {
    monitor->stop(INFINITE);
    delete monitor;
  });
  return slot;
}

CWorkerSlot<CPimServer>& CPimService::serverSlot() {
  static CWorkerSlot<CPimServer> slot(CPimServer::kBeaconName, &CPimServer::finish);
  return slot;
}

bool CPimService::isEnabled() {
  IqorPropertiesPtr settings;
  {
    std::lock_guard<std::mutex> hold(settingsLock_);
    if (!settings_) ComCheck(settings_.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL));
    settings = settings_;
  }
  VARIANT value;
  const HRESULT hr = settings->getXPath("//pim/*[@enabled='true']/@enabled", _variant_t("false"), &value);
  if (FAILED(hr)) {
    std::lock_guard<std::mutex> hold(settingsLock_);
    if (settings_ == settings) settings_ = nullptr;
    _com_issue_error(hr);
  }
  return std::string(_bstr_t(value)) == "true";
}

CPimMonitor* CPimService::makeMonitor() { return new CPimMonitor(); }

CPimServer* CPimService::makeServer() { return new CPimServer(); }
