// The sheet's "Catalogs" page: which catalogs a search uses by default
// (each catalog's "is-default"), and Reindex, which empties the chosen
// catalogs, optionally clears their documents and thumbnails, and has
// them rescanned under a progress window.
#pragma once

#include "admin/setup/configpage.h"

#include <string>
#include <vector>

class CCatalogsPage : public CConfigPage {
 public:
  enum { IDD = 248 };
  enum { kDefaultList = 1308, kReindexList = 1273, kReindex = 1094 };

  CCatalogsPage();

  BOOL ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result,
                            DWORD mapId) override;
  // Every listed catalog's "is-default", once the page was shown.
  bool updateConfiguration(LPARAM parameter) override;

  struct Selected {
    std::string name;
    std::string type;
  };
  // Steps 3 to 11 of a reindex of `catalogs` (off the window's thread).
  // The monitors paused at the start are resumed and the progress window
  // dismissed on every path; a COM error then passes on.
  static void reindexCatalogs(const std::vector<Selected>& catalogs);

 protected:
  LRESULT onSetActive() override;
  LRESULT onKillActive() override;

 private:
  struct Entry {
    std::string name, type, longDescription, shortDescription;
    bool isDefault = false, wasDefault = false, paused = false, standard = false, reindexable = false;
  };

  void onInitDialog();
  void onCheckChanged(const NMLISTVIEW& change);
  void onReindex();
  static void addRow(HWND list, const Entry& entry, bool withCheck);

  HWND defaults_ = nullptr;
  HWND reindexList_ = nullptr;
  bool filling_ = false;
  std::vector<Entry> entries_;
};
