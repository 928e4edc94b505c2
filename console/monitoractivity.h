// The source monitors as the activity console's Monitors pane shows them:
// one object per monitor, made anew for each refresh, reading the user
// settings' section of the monitor, its running beacon and its service.
// The console never pauses a monitor itself (the tray program does), so
// `setPaused`, `startService` and `stopService` have no caller here.
#pragma once

#include "platform/win/types.h"
#include "settings/qorproperties.h"

#include <cstdint>
#include <map>
#include <string>

namespace console {

// The Status column: enabled, paused and running as the monitor answers,
// `status` the "status" setting.
std::string monitorStatusText(bool enabled, bool paused, bool running, const std::string& status);
// The Schedule column.
std::string monitorScheduleText(bool paused, bool running, bool idleMode, int16_t interval,
                                const std::string& status, const std::string& wakeup);
// The "check-interval" setting in minutes: 0 for a missing, unconvertible
// or negative text, or one beyond 16 bits.
int16_t checkInterval(const std::string& text);

}  // namespace console

class CMonitorActivity {
 public:
  // Makes its user settings object; when that fails every settings read
  // fails with E_POINTER.
  CMonitorActivity(std::string key, std::string section, std::string beacon);
  virtual ~CMonitorActivity() = default;

  const std::string& key() const { return key_; }

  virtual bool isEnabled();
  bool isRunning() const;
  bool isPaused();
  void setPaused(bool pause);
  bool isTurbo();
  bool isIdleMode();
  int16_t getCheckInterval();
  std::string getWakeupText();
  std::string getStatusSetting();
  std::string getScheduleText();
  virtual int32_t getItemCount() { return 0; }
  std::string getStatusColumnText();
  virtual void startService() {}
  virtual void stopService() {}

  // The Message column.
  virtual std::string messageText(int32_t count) const;

 protected:
  // The attribute of the section's element; `fallback` when missing or
  // empty. Throws _com_error. Each attribute is read once per object (an
  // object lives for one refresh).
  std::string setting(const char* attribute, const char* fallback);
  // Start or stop through the service object when the rules allow it.
  void startThrough(const CLSID& service);
  void stopThrough(const CLSID& service);

  std::string key_, section_, beacon_;
  IPropertiesPtr settings_;
  std::map<std::string, std::string> read_;
};

class CMailMonitorActivity : public CMonitorActivity {
 public:
  CMailMonitorActivity();
  int32_t getItemCount() override;
  void startService() override;
  void stopService() override;
  std::string messageText(int32_t count) const override;
};

class CPimMonitorActivity : public CMonitorActivity {
 public:
  CPimMonitorActivity();
  bool isEnabled() override;
  int32_t getItemCount() override;
  void startService() override;
  void stopService() override;
};

class CFeedsMonitorActivity : public CMonitorActivity {
 public:
  CFeedsMonitorActivity();
  bool isEnabled() override;
  int32_t getItemCount() override;
  void startService() override;
  void stopService() override;
};
