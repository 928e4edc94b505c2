// The sheet's "PIM" page over the shared PIM model: the kinds of items, the
// recurring items' reach and the monitoring schedule; dialog 314 instead
// when no calendar or contacts client is installed. The sheet saves the
// model after OK.
#pragma once

#include "admin/setup/configpage.h"
#include "admin/setup/pimmodel.h"

class CSettingsPimModel;

class CPimPage : public CConfigPage {
 public:
  enum { IDD = 276 };
  enum {
    kCalendar = 1291, kContacts = 1290, kNotes = 1292, kTasks = 1293, kRecurring = 1312, kDays = 1313,
    kDaysUpDown = 1311, kPause = 1244, kScheduled = 1152, kInterval = 1239, kIntervalUpDown = 1240, kIdle = 1102,
    kIdleMinutes = 1153, kIdleUpDown = 1246,
  };
  explicit CPimPage(PimModel& model);
  BOOL ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result,
                            DWORD mapId) override;
  bool updateConfiguration(LPARAM) override { return true; }

 protected:
  LRESULT onSetActive() override;
  LRESULT onKillActive() override;

 private:
  void onInitDialog();
  void updateMode();
  void updateRecurring();
  PimModel& model_;
};

class CPimNoClientPage : public CConfigPage {
 public:
  enum { IDD = 314 };
  CPimNoClientPage();
  bool updateConfiguration(LPARAM) override { return true; }
};

class CSettingsPimModel : public PimModel {
 public:
  CSettingsPimModel();
  ~CSettingsPimModel() override;
  CConfigPage& getPage() override;

 private:
  CPimPage page_;
  CPimNoClientPage noClientPage_;
};
