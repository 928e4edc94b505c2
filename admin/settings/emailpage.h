// The sheet's "Email" page: the mail client the stream reads, whether mail
// is included, the monitoring schedule and the mail thumbnails; dialog 227
// instead when no supported client is installed. The model holds the
// values and is saved by the sheet after OK.
#pragma once

#include "admin/setup/configpage.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class EmailModel;

class CEmailPage : public CConfigPage {
 public:
  enum { IDD = 226 };
  enum {
    kClient = 1026, kYes = 1027, kNo = 1028, kPause = 1115, kInterval = 1119, kIntervalUpDown = 1032,
    kScheduled = 1152, kIdle = 1102, kIdleMinutes = 1153, kThumbnails = 1274,
  };
  explicit CEmailPage(EmailModel& model);
  BOOL ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result,
                            DWORD mapId) override;
  bool updateConfiguration(LPARAM parameter) override;

 protected:
  LRESULT onSetActive() override;
  LRESULT onKillActive() override;

 private:
  void onInitDialog();
  void applyModeRule();
  EmailModel& model_;
};

class CEmailNoClientPage : public CConfigPage {
 public:
  enum { IDD = 227 };
  explicit CEmailNoClientPage(EmailModel& model);
  bool updateConfiguration(LPARAM parameter) override;

 private:
  EmailModel& model_;
};

class EmailModel {
 public:
  EmailModel();
  ~EmailModel();

  void setUserSettings(const IPropertiesPtr& settings);
  // Loads, then the page to add: dialog 227 without clients.
  CConfigPage& getPage();
  // Reads everything once; a COM error is shown and ends the read.
  void load();
  bool isEnabled();
  bool isPaused();
  std::string getClientName();
  std::vector<std::string> getClientNames();
  void loadClientNames(const std::string& xml);
  int16_t checkInterval() const { return checkInterval_; }
  bool idleMode() const { return idleMode_; }
  int32_t idleTrigger() const { return idleTrigger_; }
  bool emailThumbnails() const { return emailThumbnails_; }
  // Writes the settings; after a change of the mail choice, adds or removes
  // the mail folder's scope (removing the mail stubs). False after a COM
  // error, which is shown.
  bool save();

 private:
  friend class CEmailPage;
  friend class CEmailNoClientPage;
  void showComError(const _com_error& error);

  IPropertiesPtr settings_;
  bool loaded_ = false;
  std::string clientName_;
  bool enabled_ = false, paused_ = false, initialEnabled_ = false, changed_ = false;
  bool emailThumbnails_ = false;
  int16_t checkInterval_ = 15;
  bool idleMode_ = true;
  int32_t idleTrigger_ = 3;
  std::vector<std::string> clientNames_;
  CEmailPage page_;
  CEmailNoClientPage noClientPage_;
};
