/*
 * Reads the state of the source monitors and turns it into the texts of their status, schedule and
 * message columns. The base class parses a monitor's settings section once into a map and answers
 * from it until refresh(), while the running state is asked live through a named mutex. Server
 * calls go through a CActivityObjects, shared or the monitor's own. The derived classes supply the
 * section, beacon, store and service, and two of them ask the service instead of the settings
 * whether the monitor is enabled.
 */
#include "console/monitoractivity.h"

#include "indexsvc/qorlumorasvc.h"
#include "monitors/qormonitor.h"
#include "platform/win/kernel.h"
#include "platform/xml/msxml.h"
#include "settings/qorproperties.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>

namespace {

bool same(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

}  // namespace

// The order of the tests decides: disabled hides everything else, and the pause mark comes before
// the status setting. A paused monitor whose beacon still exists is on its way down, hence
// "Pausing...". One that is neither paused nor running also reads "Paused".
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
  // Idle mode wins over the interval, and an interval below 1, which checkInterval() returns for
  // unusable text, gives "Not Available" in place of "Every 0 mins.".
  const std::string base = idleMode ? "On Idle" : interval < 1 ? "Not Available" : every;
  if (paused || !running || idleMode) return base;
  if (same(status, "Waiting")) return "At " + wakeup;
  if (same(status, "Scanning")) return "Now";
  return base;
}

int16_t console::checkInterval(const std::string& text) {
  // strtol sets errno on overflow but does not clear it on success, so it is reset first. The end
  // pointer must reach the terminator: "15" gives 15, while "15m" and "40000" give 0.
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno == ERANGE || value < 0 || value > INT16_MAX) return 0;
  return int16_t(value);
}

// ---------------------------------------------------------------- base

CMonitorActivity::CMonitorActivity(std::string key, std::string section, std::string beacon,
                                   CActivityObjects* objects)
    : key_(std::move(key)),
      section_(std::move(section)),
      beacon_(std::move(beacon)),
      own_(objects ? nullptr : std::make_unique<CActivityObjects>()),
      objects_(objects ? objects : own_.get()) {}

// Looks the attribute up in the cached map, filling that first when refresh() has emptied it. An
// empty element text leaves an empty map, so each attribute then gets its fallback.
std::string CMonitorActivity::setting(const char* attribute, const char* fallback) {
  if (!read_) {
    // The whole element in one call: a call per attribute cost a round
    // trip each.
    BSTR xml;
    objects_->call<IProperties>(CLSID_Properties,
                                [&](auto& settings) { ComCheck(settings->getElementByPath(section_, &xml)); });
    // Filled locally and moved to read_ at the end: if parsing throws halfway, read_ stays null
    // and the next call asks again instead of answering from half a map.
    auto read = std::make_unique<std::map<std::string, std::string>>();
    if (!xml.empty()) {
      MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(true);
      if (document->loadXML(xml) != VARIANT_TRUE || !document->get_documentElement())
        throw _com_error(E_UNEXPECTED);
      MSXML2::IXMLDOMNamedNodeMapPtr attributes = document->get_documentElement()->get_attributes();
      for (long i = 0; attributes && i < attributes->get_length(); ++i) {
        MSXML2::IXMLDOMNodePtr node = attributes->get_item(i);
        (*read)[node->get_nodeName()] = _bstr_t(node->get_nodeValue()).str();
      }
    }
    read_ = std::move(read);
  }
  auto known = read_->find(attribute);
  return known == read_->end() || known->second.empty() ? std::string(fallback) : known->second;
}

// The raw bytes of the CLSID serve as the map key. A failing call throws before anything is
// stored, so a failure is not remembered as "disabled".
bool CActivityObjects::serviceEnabled(const CLSID& service) {
  const std::string k(reinterpret_cast<const char*>(&service), sizeof service);
  auto known = enabled_.find(k);
  if (known != enabled_.end()) return known->second;
  VARIANT_BOOL enabled = VARIANT_FALSE;
  call<ILumoraService>(service, [&](auto& s) { ComCheck(s->get_enabled(&enabled)); });
  return enabled_[k] = enabled == VARIANT_TRUE;
}

// Any failure counts as 0 items, so an unreachable store does not stop the update of the view.
template <class Accessor, class Count>
int32_t CMonitorActivity::storeCount(const CLSID& clsid, Count count) {
  try {
    LONG value = 0;
    objects_->call<Accessor>(clsid, [&](auto& accessor) { ComCheck(count(accessor, &value)); });
    return value;
  } catch (...) {
    return 0;
  }
}

bool CMonitorActivity::isEnabled() { return same(setting("enabled", "false"), "true"); }

bool CMonitorActivity::isRunning() const {
  if (beacon_.empty()) return false;
  // The name exists while some process holds a handle to the mutex. Opening it does not take
  // ownership, and the handle is closed at once so that this probe does not itself keep the beacon
  // alive.
  HANDLE beacon = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, beacon_.c_str());
  if (!beacon) return false;
  CloseHandle(beacon);
  return true;
}

bool CMonitorActivity::isPaused() { return same(setting("paused", "false"), "true"); }

void CMonitorActivity::setPaused(bool pause) {
  try {
    // Besides skipping a needless write, isPaused() makes sure read_ is filled, which the map
    // update below relies on. That update has to come before startService(): startThrough() checks
    // isPaused() against the map and would refuse to start on the old mark.
    if (pause == isPaused()) return;
    objects_->call<IProperties>(CLSID_Properties, [&](auto& settings) {
      ComCheck(settings->setAttributeByPath(section_, "paused", pause ? "true" : "false"));
    });
    (*read_)["paused"] = pause ? "true" : "false";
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

// The settings here come from one cached read, so they fit together; the running state is asked
// afresh.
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

// isEnabled() is virtual, so for PIM and Feeds this asks the service, not the "enabled" attribute.
// A _com_error ends the attempt silently.
void CMonitorActivity::startThrough(const CLSID& service) {
  try {
    if (isEnabled() && !isPaused())
      objects_->call<ILumoraControl>(service, [](auto& control) { ComCheck(control->start()); });
  } catch (const _com_error&) {
  }
}

// Does not look at the pause mark, because setPaused() has already set it by the time it stops the
// service.
void CMonitorActivity::stopThrough(const CLSID& service) {
  try {
    if (isRunning())
      objects_->call<ILumoraControl>(service, [](auto& control) { ComCheck(control->stop()); });
  } catch (const _com_error&) {
  }
}

// ---------------------------------------------------------------- monitors

CMailMonitorActivity::CMailMonitorActivity(CActivityObjects* objects)
    : CMonitorActivity("Mail", "email", "Global\\QOR_Lumora mail monitor running beacon", objects) {}

int32_t CMailMonitorActivity::getItemCount() {
  return storeCount<IMailStoreAccessor>(
      CLSID_MailStoreAccessor, [](auto& a, LONG* count) { return a->getTotalMessageCount(count); });
}

void CMailMonitorActivity::startService() { startThrough(CLSID_MailService); }
void CMailMonitorActivity::stopService() { stopThrough(CLSID_MailService); }

std::string CMailMonitorActivity::messageText(int32_t count) const {
  return std::to_string(count) + " total messages.";
}

CPimMonitorActivity::CPimMonitorActivity(CActivityObjects* objects)
    : CMonitorActivity("PIM", "pim", "Global\\QOR_Lumora pim monitor running beacon", objects) {}

// The answer is kept in the CActivityObjects until newRound() or clear(); refresh() alone does not
// renew it.
bool CPimMonitorActivity::isEnabled() { return objects_->serviceEnabled(CLSID_PimService); }

int32_t CPimMonitorActivity::getItemCount() {
  return storeCount<IPimStoreAccessor>(
      CLSID_PimStoreAccessor, [](auto& a, LONG* count) { return a->getTotalItemCount(count); });
}

void CPimMonitorActivity::startService() { startThrough(CLSID_PimService); }
void CPimMonitorActivity::stopService() { stopThrough(CLSID_PimService); }

CFeedsMonitorActivity::CFeedsMonitorActivity(CActivityObjects* objects)
    : CMonitorActivity("Feeds", "feeds", "Global\\QOR_Lumora feeds monitor running beacon", objects) {}

bool CFeedsMonitorActivity::isEnabled() { return objects_->serviceEnabled(CLSID_FeedsService); }

// Asks for the count of new items, where the mail and PIM monitors ask for a total.
int32_t CFeedsMonitorActivity::getItemCount() {
  return storeCount<IFeedsStoreAccessor>(
      CLSID_FeedsStoreAccessor, [](auto& a, LONG* count) { return a->getNewItemCount(count); });
}

void CFeedsMonitorActivity::startService() { startThrough(CLSID_FeedsService); }
void CFeedsMonitorActivity::stopService() { stopThrough(CLSID_FeedsService); }
