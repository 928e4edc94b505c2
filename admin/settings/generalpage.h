// The sheet's "General" page: the start-up entry, the query bar's start
// with the system, and the tray's balloon notifications with their least
// interval, in the user settings.
#pragma once

#include "admin/setup/configpage.h"

class CGeneralPage : public CConfigPage {
 public:
  enum { IDD = 213 };
  enum {
    kStartUp = 1043,
    kQueryBar = 1170,
    kBalloons = 1104,
    kSeconds = 1121,
    kSecondsUpDown = 1123,
  };

  CGeneralPage();

  BOOL ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
                            LRESULT& result, DWORD mapId) override;
  // Writes the four settings and the start-up entry, only after the page
  // was shown; a failed write is shown and ends the pass's writes.
  bool updateConfiguration(LPARAM parameter) override;

 protected:
  LRESULT onSetActive() override;
  LRESULT onKillActive() override;

 private:
  void onInitDialog();
  void showError(const _com_error& error);

  bool startAtLogon_ = true;
  bool queryBar_ = false;
  bool balloons_ = false;
  long seconds_ = 0;
};
