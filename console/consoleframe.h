// CActivityConsoleFrame: the activity console's main window. A toolbar in
// a rebar, a status bar, and a splitter holding the tree of the four panes
// on the left and the pane container on the right. A timer refreshes the
// panes from the catalog activity model every 3.5 seconds; the check boxes
// of the panes pause and resume catalogs directly and ask the tray program
// to pause the monitors and thumbnailing; the status bar shows the latest
// document activity until the next tick.
//
// Everything runs on the main thread, the document-activity events
// included (they arrive through its loop).
#pragma once

#include "console/catalogactivity.h"
#include "console/monitoractivity.h"
#include "console/panes.h"
#include "platform/ui/atlwin.h"
#include "platform/ui/commbars.h"
#include "platform/ui/splitter.h"
#include "runtime/logger.h"
#include "viewer/shell/documentactivitysink.h"

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace console {

// The numbers of the frame's interface.
constexpr UINT kViewerCommand = 1006;
constexpr UINT kSettingsCommand = 1007;
constexpr UINT kSynchronizeCommand = 1021;
constexpr UINT kHelpCommand = 1036;
constexpr UINT kAboutCommand = 57664;
constexpr UINT kTreeId = 1035;
constexpr UINT_PTR kTimerId = 100;
constexpr UINT kTimerPeriod = 3500;
constexpr int kSynchronizeDialog = 201;
constexpr int kSplitterPosition = 135;

// Posted to the tray program's window.
constexpr UINT kMeterOpened = 1331;
constexpr UINT kMeterClosed = 1332;
constexpr UINT kPauseMail = 1335;
constexpr UINT kPauseThumbnails = 1336;
constexpr UINT kPauseFeeds = 1337;
constexpr UINT kPausePim = 1338;

inline constexpr char kTitle[] = "Brevimark Lumora Activity Console";
inline constexpr char kTrayWindow[] = "Lumora TrayUI";
inline constexpr char kCatalogsDescription[] = "Indexer individual catalog listings.";
inline constexpr char kMonitorsDescription[] = "Email, PIM, and Feeds monitor activity details.";
extern const char kActivityDescription[];
extern const char kThumbnailingDescription[];

}  // namespace console

class CActivityConsoleFrame : public CWindowImpl<CActivityConsoleFrame>,
                              public CMessageFilter,
                              public CCheckListener,
                              public CDocumentActivityListener {
 public:
  DECLARE_WND_CLASS("BrevimarkLumoraActivityConsole")

  // `loop`: the main thread's loop, whose filters the frame joins.
  explicit CActivityConsoleFrame(CMessageLoop* loop);
  ~CActivityConsoleFrame() override;

  BOOL PreTranslateMessage(MSG* msg) override;
  void onCheckChanged(CViewPane* pane, const std::string& key, bool checked) override;
  void onDocumentActivity(const std::string& xml) override;

  // One view update; `full` also rebuilds the Monitors description.
  void updateViews(bool full);
  void updateDataMonitorView();
  void updateThumbnailView();
  void buildMonitorsDescription();

  CViewPane* pane(const std::string& name) const;
  CPaneContainer& container() { return container_; }
  HWND tree() const { return tree_; }
  HWND statusBar() const { return statusBar_; }
  HWND toolBar() const { return toolBar_; }
  CSplitterWindow& splitter() { return splitter_; }
  std::string statusText() const;
  bool ready() const { return ready_; }
  int activityBudget() const { return activityBudget_; }
  const std::string& archivesFolder() const { return archivesFolder_; }
  // Whether each of the two event sources is connected.
  bool indexingSinkConnected() const { return indexingSource_ != nullptr; }
  bool thumbnailSinkConnected() const { return thumbnailSource_ != nullptr; }
  // Opens a folder or page outside the program; ShellExecute unless a test
  // records it.
  std::function<void(const std::string&)> externalOpener;

  BEGIN_MSG_MAP(CActivityConsoleFrame)
    MESSAGE_HANDLER(WM_CREATE, OnCreate)
    MESSAGE_HANDLER(WM_SIZE, OnSize)
    MESSAGE_HANDLER(WM_CLOSE, OnClose)
    MESSAGE_HANDLER(WM_DESTROY, OnDestroy)
    MESSAGE_HANDLER(WM_TIMER, OnTimer)
    NOTIFY_HANDLER(console::kTreeId, TVN_SELCHANGEDW, OnTreeSelection)
    NOTIFY_CODE_HANDLER(TTN_GETDISPINFOW, OnToolTip)
    COMMAND_ID_HANDLER(console::kViewerCommand, OnViewer)
    COMMAND_ID_HANDLER(console::kSettingsCommand, OnSettings)
    COMMAND_ID_HANDLER(console::kSynchronizeCommand, OnSynchronize)
    COMMAND_ID_HANDLER(console::kHelpCommand, OnHelp)
    COMMAND_ID_HANDLER(console::kAboutCommand, OnAbout)
  END_MSG_MAP()

 private:
  LRESULT OnCreate(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnSize(UINT, WPARAM, LPARAM lParam, BOOL&);
  LRESULT OnClose(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnDestroy(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnTimer(UINT, WPARAM wParam, LPARAM, BOOL&);
  LRESULT OnTreeSelection(int, NMHDR* hdr, BOOL&);
  LRESULT OnToolTip(int, NMHDR* hdr, BOOL&);
  LRESULT OnViewer(WORD, WORD, HWND, BOOL&);
  LRESULT OnSettings(WORD, WORD, HWND, BOOL&);
  LRESULT OnSynchronize(WORD, WORD, HWND, BOOL&);
  LRESULT OnHelp(WORD, WORD, HWND, BOOL&);
  LRESULT OnAbout(WORD, WORD, HWND, BOOL&);

  void createBars();
  void createTree();
  void createPanes();
  void layout();
  void setStatus(const std::string& text);
  void postToTray(UINT message);
  // `paused`: the catalog's mark, read once by the caller.
  void updateCatalogRow(CCatalogActivity* catalog, bool paused);
  void pauseAll(bool pause, bool statusTexts);
  void pauseOne(const std::string& name, bool pause);
  void connectActivitySinks();
  void disconnectActivitySinks();
  void runExecutable(const char* name, const std::string& arguments, const char* failure);

  CMessageLoop* loop_;
  CSimpleLogger logger_;
  HACCEL accelerators_ = nullptr;
  HIMAGELIST toolImages_ = nullptr, hotImages_ = nullptr;
  HWND rebar_ = nullptr, toolBar_ = nullptr, statusBar_ = nullptr, tree_ = nullptr;
  CSplitterWindow splitter_;
  CPaneContainer container_;
  std::map<std::string, std::unique_ptr<CViewPane>> panes_;
  std::string monitorsDescription_;
  // Kept from one update to the next, released with the window.
  CActivityObjects objects_;
  std::unique_ptr<CMonitorActivity> monitors_[3];
  MSXML2::IXMLDOMDocument2Ptr activityDocument_;
  _com_ptr_t<IDocumentActivity> indexingSource_, thumbnailSource_;
  std::unique_ptr<CDocumentActivitySink> indexingSink_, thumbnailSink_;
  bool catalogRowsStale_ = true, monitorRowsStale_ = true;
  bool thumbnailingEnabled_ = true;
  bool firstUpdatePending_ = true;
  bool ready_ = false;
  int16_t activityBudget_ = 120;
  std::string archivesFolder_;
  UINT_PTR timer_ = 0;
};
