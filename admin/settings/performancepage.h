// The sheet's "Performance" page: how hard the indexer works (a change
// offers to restart it with its new registry values) and how the
// thumbnail service makes pictures, in the system settings.
#pragma once

#include "admin/setup/configpage.h"

#include <string>

class CPerformancePage : public CConfigPage {
 public:
  enum { IDD = 255 };
  enum {
    kIndexingSpeed = 1165,
    kThumbnails = 1092,
    kJustInTime = 1286,
    kBackground = 1285,
    kThumbnailSpeed = 1132,
    kIdleLabel = 1144,  // 1144 .. 1147 label the four speeds
    kIdleMinutes = 1149,
  };

  CPerformancePage();

  BOOL ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result,
                            DWORD mapId) override;
  // Only after the page was left with valid values. A COM error is shown
  // and ends the save; what was written before stays.
  bool updateConfiguration(LPARAM parameter) override;

 protected:
  LRESULT onSetActive() override;
  LRESULT onKillActive() override;

 private:
  void onInitDialog();
  void applyEnablingRule();

  IqorPropertiesPtr system_;
  bool thumbnails_ = false;
  bool background_ = false;
  bool justInTime_ = false;
  std::string thumbnailSpeed_ = "idle";
  int idleMinutes_ = 1;
  std::string indexingSpeed_;
  std::string openingIndexingSpeed_;
};
