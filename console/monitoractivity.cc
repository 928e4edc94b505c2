#include "console/monitoractivity.h"

#include "indexsvc/qorlumorasvc.h"
#include "monitors/qormonitor.h"
#include "platform/win/kernel.h"
#include "settings/qorproperties.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>

namespace {

template <class I>
_com_ptr_t<I> makeObject(const CLSID& clsid) {
  _com_ptr_t<I> object;
  ComCheck(object.CreateInstance(clsid, nullptr, CLSCTX_ALL));
  return object;
}

bool same(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

bool serviceEnabled(const CLSID& clsid) {
  VARIANT_BOOL enabled = VARIANT_FALSE;
  ComCheck(makeObject<ILumoraService>(clsid)->get_enabled(&enabled));
  return enabled == VARIANT_TRUE;
}

}  // namespace

std::string console::monitorStatusText(bool enabled, bool paused, bool running,
                                       const std::string& status) {
  if (!enabled) return "Disabled";
  if (paused) return running ? "Pausing..." : "Paused";
  if (!running) return "Paused";
  if (same(status, "Waiting")) return "Scheduled";
  return status.empty() ? "Running" : status;
}

std::string console::monitorScheduleText(bool paused, bool running, bool idleMode, int16_t interval,
                                         const std::string& status, const std::string& wakeup) {
  const std::string every =
      "Every " + std::to_string(interval) + (interval == 1 ? " min." : " mins.");
  const std::string base = idleMode ? "On Idle" : interval < 1 ? "Not Available" : every;
  if (paused || !running || idleMode) return base;
  if (same(status, "Waiting")) return "At " + wakeup;
  if (same(status, "Scanning")) return "Now";
  return base;
}

int16_t console::checkInterval(const std::string& text) {
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno == ERANGE || value < 0 || value > INT16_MAX) return 0;
  return int16_t(value);
}

// ---------------------------------------------------------------- base

CMonitorActivity::CMonitorActivity(std::string key, std::string section, std::string beacon)
    : key_(std::move(key)), section_(std::move(section)), beacon_(std::move(beacon)) {
  settings_.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL);
}

std::string CMonitorActivity::setting(const char* attribute, const char* fallback) {
  if (!settings_) throw _com_error(E_POINTER);
  auto known = read_.find(attribute);
  if (known == read_.end()) {
    BSTR value;
    ComCheck(settings_->getAttributeByPath(section_, attribute, &value));
    known = read_.emplace(attribute, value).first;
  }
  return known->second.empty() ? std::string(fallback) : known->second;
}

bool CMonitorActivity::isEnabled() { return same(setting("enabled", "false"), "true"); }

bool CMonitorActivity::isRunning() const {
  if (beacon_.empty()) return false;
  HANDLE beacon = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, beacon_.c_str());
  if (!beacon) return false;
  CloseHandle(beacon);
  return true;
}

bool CMonitorActivity::isPaused() { return same(setting("paused", "false"), "true"); }

void CMonitorActivity::setPaused(bool pause) {
  try {
    if (pause == isPaused()) return;
    if (!settings_) throw _com_error(E_POINTER);
    ComCheck(settings_->setAttributeByPath(section_, "paused", pause ? "true" : "false"));
    read_["paused"] = pause ? "true" : "false";
    if (pause && isRunning()) stopService();
    if (!pause && !isRunning()) startService();
  } catch (const _com_error&) {
  }
}

bool CMonitorActivity::isTurbo() { return setting("turbo", "false") == "true"; }
bool CMonitorActivity::isIdleMode() { return setting("idle-mode", "false") == "true"; }

int16_t CMonitorActivity::getCheckInterval() {
  return console::checkInterval(setting("check-interval", ""));
}

std::string CMonitorActivity::getWakeupText() { return setting("wakeup", ""); }
std::string CMonitorActivity::getStatusSetting() { return setting("status", "Not Available"); }

std::string CMonitorActivity::getScheduleText() {
  return console::monitorScheduleText(isPaused(), isRunning(), isIdleMode(), getCheckInterval(),
                                      getStatusSetting(), getWakeupText());
}

std::string CMonitorActivity::getStatusColumnText() {
  return console::monitorStatusText(isEnabled(), isPaused(), isRunning(), getStatusSetting());
}

std::string CMonitorActivity::messageText(int32_t count) const {
  return std::to_string(count) + " items retrieved.";
}

void CMonitorActivity::startThrough(const CLSID& service) {
  try {
    if (isEnabled() && !isPaused()) ComCheck(makeObject<ILumoraControl>(service)->start());
  } catch (const _com_error&) {
  }
}

void CMonitorActivity::stopThrough(const CLSID& service) {
  try {
    if (isRunning()) ComCheck(makeObject<ILumoraControl>(service)->stop());
  } catch (const _com_error&) {
  }
}

// ---------------------------------------------------------------- monitors

CMailMonitorActivity::CMailMonitorActivity()
    : CMonitorActivity("Mail", "email", "Global\\QOR_Lumora mail monitor running beacon") {}

int32_t CMailMonitorActivity::getItemCount() {
  try {
    LONG count = 0;
    ComCheck(makeObject<IMailStoreAccessor>(CLSID_MailStoreAccessor)->getTotalMessageCount(&count));
    return count;
  } catch (...) {
    return 0;
  }
}

void CMailMonitorActivity::startService() { startThrough(CLSID_MailService); }
void CMailMonitorActivity::stopService() { stopThrough(CLSID_MailService); }

std::string CMailMonitorActivity::messageText(int32_t count) const {
  return std::to_string(count) + " total messages.";
}

CPimMonitorActivity::CPimMonitorActivity()
    : CMonitorActivity("PIM", "pim", "Global\\QOR_Lumora pim monitor running beacon") {}

bool CPimMonitorActivity::isEnabled() { return serviceEnabled(CLSID_PimService); }

int32_t CPimMonitorActivity::getItemCount() {
  try {
    LONG count = 0;
    ComCheck(makeObject<IPimStoreAccessor>(CLSID_PimStoreAccessor)->getTotalItemCount(&count));
    return count;
  } catch (...) {
    return 0;
  }
}

void CPimMonitorActivity::startService() { startThrough(CLSID_PimService); }
void CPimMonitorActivity::stopService() { stopThrough(CLSID_PimService); }

CFeedsMonitorActivity::CFeedsMonitorActivity()
    : CMonitorActivity("Feeds", "feeds", "Global\\QOR_Lumora feeds monitor running beacon") {}

bool CFeedsMonitorActivity::isEnabled() { return serviceEnabled(CLSID_FeedsService); }

int32_t CFeedsMonitorActivity::getItemCount() {
  try {
    LONG count = 0;
    ComCheck(makeObject<IFeedsStoreAccessor>(CLSID_FeedsStoreAccessor)->getNewItemCount(&count));
    return count;
  } catch (...) {
    return 0;
  }
}

void CFeedsMonitorActivity::startService() { startThrough(CLSID_FeedsService); }
void CFeedsMonitorActivity::stopService() { stopThrough(CLSID_FeedsService); }
