// The source monitors as the activity console's Monitors pane shows them:
// one object per monitor, reading the user settings' section of the
// monitor (once per refresh), its running beacon and its service.
// The console never pauses a monitor itself (the tray program does), so
// `setPaused`, `startService` and `stopService` have no caller here.
#pragma once

#include "platform/win/types.h"
#include "settings/qorproperties.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <typeinfo>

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

// The settings, service and store objects the views ask on every update,
// made on first use and kept: making one is a round trip to its server.
// A call through a kept object that fails is made once more through a new
// object (its server may have ended since). For one thread.
class CActivityObjects {
 public:
  template <class I>
  _com_ptr_t<I> get(const CLSID& clsid) {
    std::shared_ptr<void>& held = held_[key<I>(clsid)];
    if (!held) {
      auto made = std::make_shared<_com_ptr_t<I>>();
      ComCheck(made->CreateInstance(clsid, nullptr, CLSCTX_ALL));
      held = made;
    }
    return *std::static_pointer_cast<_com_ptr_t<I>>(held);
  }
  // `call(object)` on the kept object of `clsid`; it throws _com_error.
  template <class I, class Call>
  auto call(const CLSID& clsid, Call&& call) {
    const std::string k = key<I>(clsid);
    const bool kept = held_.count(k) != 0;
    try {
      _com_ptr_t<I> object = get<I>(clsid);
      return call(object);
    } catch (const _com_error&) {
      held_.erase(k);
      if (!kept) throw;
    }
    _com_ptr_t<I> object = get<I>(clsid);
    return call(object);
  }
  void clear() {
    held_.clear();
    enabled_.clear();
  }
  // Whether the service is enabled, asked once per round: the description
  // and the Monitors pane ask the same services in one update.
  bool serviceEnabled(const CLSID& service);
  void newRound() { enabled_.clear(); }

 private:
  template <class I>
  static std::string key(const CLSID& clsid) {
    return std::string(reinterpret_cast<const char*>(&clsid), sizeof clsid) + typeid(I).name();
  }
  std::map<std::string, std::shared_ptr<void>> held_;
  std::map<std::string, bool> enabled_;
};

class CMonitorActivity {
 public:
  // `objects`: where its settings, service and store objects are kept;
  // its own when null.
  CMonitorActivity(std::string key, std::string section, std::string beacon, CActivityObjects* objects);
  virtual ~CMonitorActivity() = default;

  const std::string& key() const { return key_; }
  // The next settings read asks the settings server again.
  void refresh() { read_.reset(); }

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
  // empty. Throws _com_error. The element is read once per refresh.
  std::string setting(const char* attribute, const char* fallback);
  template <class Accessor, class Count>
  int32_t storeCount(const CLSID& clsid, Count count);
  // Start or stop through the service object when the rules allow it.
  void startThrough(const CLSID& service);
  void stopThrough(const CLSID& service);

  std::string key_, section_, beacon_;
  std::unique_ptr<CActivityObjects> own_;
  CActivityObjects* objects_;
  // The section's attributes, once read.
  std::unique_ptr<std::map<std::string, std::string>> read_;
};

class CMailMonitorActivity : public CMonitorActivity {
 public:
  explicit CMailMonitorActivity(CActivityObjects* objects = nullptr);
  int32_t getItemCount() override;
  void startService() override;
  void stopService() override;
  std::string messageText(int32_t count) const override;
};

class CPimMonitorActivity : public CMonitorActivity {
 public:
  explicit CPimMonitorActivity(CActivityObjects* objects = nullptr);
  bool isEnabled() override;
  int32_t getItemCount() override;
  void startService() override;
  void stopService() override;
};

class CFeedsMonitorActivity : public CMonitorActivity {
 public:
  explicit CFeedsMonitorActivity(CActivityObjects* objects = nullptr);
  bool isEnabled() override;
  int32_t getItemCount() override;
  void startService() override;
  void stopService() override;
};
