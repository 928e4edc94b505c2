// The sheet's "View" and "Skins" pages: the visual stream view's
// background picture, card count and transparency, and the skin in use,
// in the user settings. Each writes a dirty flag that makes the tray
// offer to restart the viewers once the settings program ends.
#pragma once

#include "admin/setup/configpage.h"

#include <functional>
#include <string>

class CViewPage : public CConfigPage {
 public:
  enum { IDD = 263 };
  enum {
    kDefaultPicture = 1309,
    kCustomPicture = 1310,
    kPicturePath = 1258,
    kBrowse = 1257,
    kTiled = 1293,
    kStretched = 1294,
    kTransparent = 1163,
    kCards = 1221,
    kCardsUpDown = 1223,
  };

  CViewPage();

  BOOL ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result,
                            DWORD mapId) override;
  // Only after the page was shown; a COM error is shown and ends the save.
  bool updateConfiguration(LPARAM parameter) override;

  // Set by the Skins page when it is left: the background controls follow.
  void setSkinsEnabled(bool enabled) { skinsEnabled_ = enabled ? 1 : 0; }

  // The picture file Browse offers (empty: cancelled); an open-file
  // dialog unless replaced.
  using PictureChooser = std::function<std::string(const std::string& current)>;
  static void setPictureChooser(PictureChooser chooser);

 protected:
  LRESULT onSetActive() override;
  LRESULT onKillActive() override;

 private:
  void onInitDialog();
  void applyEnablingRule();
  void onBrowse();

  bool tiled_ = false;
  bool stretched_ = false;
  bool transparent_ = true;
  bool custom_ = false;
  int cards_ = 15;
  std::string picture_;
  std::string openingPicture_;
  int skinsEnabled_ = -1;
  bool openingCustom_ = false;
  bool openingTiled_ = false;
};

class CSkinsPage : public CConfigPage {
 public:
  enum { IDD = 309 };
  enum { kEnabled = 1261, kList = 1262 };

  // `skinsFolder`: where the skin folders lie; empty for the installed ones.
  explicit CSkinsPage(CViewPage* view, std::string skinsFolder = "");

  BOOL ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result,
                            DWORD mapId) override;

 protected:
  LRESULT onKillActive() override;
  // Writes the choice and whether it needs a restart; a COM error is shown
  // and ends the writes.
  LRESULT onApply() override;

 private:
  void onInitDialog();

  CViewPage* view_;
  std::string skinsFolder_;
  HWND list_ = nullptr;
  IqorPropertiesPtr settings_;
  bool openingEnabled_ = false;
  std::string openingSkin_;
};
