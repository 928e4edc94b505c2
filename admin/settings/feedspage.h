// The sheet's "RSS Feeds" page: the list of feeds the feeds monitor reads,
// its schedule and pause switch, with the Feed Properties (316) and Import
// Feeds (315) dialogs and OPML export. After OK the list is stored, the
// feeds catalog follows whether any feed is enabled, and the service is
// woken when the enabled feeds changed.
#pragma once

#include "admin/settings/feedlist.h"
#include "admin/setup/configpage.h"
#include "platform/ui/atldlg.h"

#include <functional>
#include <set>
#include <string>
#include <vector>

class CFeedPropertiesDialog : public CDialogImpl<CFeedPropertiesDialog> {
 public:
  enum { IDD = 316 };
  enum { kEnabled = 1296, kName = 1297, kUrl = 1298, kExpire = 1257, kInterval = 1285, kIntervalUpDown = 1286,
         kUnit = 1307, kSummary = 1303, kFull = 1304 };
  static constexpr char kDuplicate[] = "A feed with that URL already exists. Please enter a new feed.";
  // `feed` null: a new feed. `others`: the page's feeds, for duplicates.
  CFeedPropertiesDialog(const FeedEntry* feed, const std::vector<FeedEntry>& others);
  FeedEntry feed;

  BEGIN_MSG_MAP(CFeedPropertiesDialog)
  MESSAGE_HANDLER(WM_INITDIALOG, onInitDialog)
  MESSAGE_HANDLER(WM_COMMAND, onCommand)
  END_MSG_MAP()

 private:
  LRESULT onInitDialog(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT onCommand(UINT, WPARAM, LPARAM, BOOL&);
  void updateEnabled();
  bool isNew_;
  std::string originalUrl_;
  std::vector<FeedEntry> others_;
};

class CImportFeedsDialog : public CDialogImpl<CImportFeedsDialog> {
 public:
  enum { IDD = 315 };
  enum { kList = 1295, kEnabled = 1170, kExpire = 1300, kInterval = 1301, kIntervalUpDown = 1302, kUnit = 1256,
         kSummary = 1305, kFull = 1306 };
  explicit CImportFeedsDialog(std::vector<FeedEntry> found);
  // The checked rows' feeds after OK, with the shared values.
  std::vector<FeedEntry> feeds;

  BEGIN_MSG_MAP(CImportFeedsDialog)
  MESSAGE_HANDLER(WM_INITDIALOG, onInitDialog)
  MESSAGE_HANDLER(WM_COMMAND, onCommand)
  MESSAGE_HANDLER(WM_NOTIFY, onNotify)
  END_MSG_MAP()

 private:
  LRESULT onInitDialog(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT onCommand(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT onNotify(UINT, WPARAM, LPARAM, BOOL&);
  std::vector<FeedEntry> found_;
};

class CFeedsPage : public CConfigPage {
 public:
  enum { IDD = 312 };
  enum { kList = 1278, kNew = 1277, kRemove = 1279, kImport = 1280, kExport = 1281, kProperties = 1299,
         kPause = 1256, kInterval = 1283, kIntervalUpDown = 1284, kThumbnails = 1276 };

  CFeedsPage();
  BOOL ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result,
                            DWORD mapId) override;
  // After the page was shown: stores the list and its settings, moves the
  // feeds catalog's scope and wakes the service as needed.
  bool updateConfiguration(LPARAM parameter) override;

  const std::vector<FeedEntry>& feeds() const { return feeds_; }

  // Test seams: the file the open or save dialog gives ("" for Cancel),
  // and the message boxes (text).
  using FileChooser = std::function<std::string(bool save)>;
  static void setFileChooser(FileChooser chooser);

 protected:
  LRESULT onSetActive() override;
  LRESULT onKillActive() override;

 private:
  void onInitDialog();
  void insertFeed(FeedEntry feed);
  void writeRow(int row);
  void updateEnabled();
  void onNew();
  void onRemove();
  void onProperties();
  void onImport();
  void onExport();
  void onItemChanged(const NMLISTVIEW& change);
  std::string chooseFile(bool save);

  std::vector<FeedEntry> feeds_;
  bool thumbnails_ = false;
  bool paused_ = false;
  uint16_t checkInterval_ = 60;
  std::set<std::string> loadedEnabled_;
  bool filling_ = false;
  // The stored list could not be read whole: it is kept, never replaced
  // by the part read.
  bool loadFailed_ = false;
};
