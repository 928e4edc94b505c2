// CTrayUI: the tray program's one window, "Lumora TrayUI". It owns the
// notification icon and its menu, runs the menu commands, answers the
// messages the other programs post to it, and runs the start-up and
// shutdown of the system.
//
// GTK has one thread, so the long sequences (start-up, shutdown, "Pause
// Indexing" and the end of the settings sheet) run on a worker thread of
// their own, one at a time, while the main thread keeps painting the
// progress window. Meanwhile the window's other messages wait in arrival
// order and run once the sequence has ended, as they would behind a
// sequence that blocked the window's thread. The worker asks the main
// thread for what belongs there (the document-activity connection, whose
// events arrive on the main thread).
//
// WM_CLOSE (the Exit command, the shutdown event of the UI, another
// program) runs the shutdown sequence; the window is destroyed when it
// ends, and the main thread's loop then ends.
#pragma once

#include "monitors/qormonitor.h"
#include "platform/ui/atlwin.h"
#include "platform/ui/notifyicon.h"
#include "runtime/logger.h"
#include "thumbservice/qortmonitor.h"
#include "viewer/shell/documentactivitysink.h"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>


// The numbers of the tray window's interface.
namespace trayui {
constexpr UINT kAdminStart = WM_USER + 300;       // 1324
constexpr UINT kAdminDone = WM_USER + 301;        // 1325
constexpr UINT kStartup = WM_USER + 304;          // 1328
constexpr UINT kViewerOpened = WM_USER + 305;     // 1329
constexpr UINT kViewerClosed = WM_USER + 306;     // 1330
constexpr UINT kMeterOpened = WM_USER + 307;      // 1331
constexpr UINT kMeterClosed = WM_USER + 308;      // 1332
constexpr UINT kReserved309 = WM_USER + 309;      // 1333
constexpr UINT kShowMenu = WM_USER + 310;         // 1334
constexpr UINT kPauseMail = WM_USER + 311;        // 1335
constexpr UINT kPauseThumbnails = WM_USER + 312;  // 1336
constexpr UINT kPauseFeeds = WM_USER + 313;       // 1337
constexpr UINT kPausePim = WM_USER + 314;         // 1338
constexpr UINT kCatalogsChanged = WM_USER + 315;  // 1339
constexpr UINT kViewChanged = 10102;
constexpr UINT kViewerCatalogsChanged = 5003;
constexpr UINT kViewerRefresh = 10103;

// Menu 204 and its commands.
constexpr int kMenu = 204;
constexpr UINT kNewSearch = 0;
constexpr UINT kQueryBar = 301;
constexpr UINT kStreams = 206;
constexpr UINT kSettings = 32774;
constexpr UINT kActivityConsole = 207;
constexpr UINT kArchiveApplet = 32784;
constexpr UINT kPauseIndexing = 209;
constexpr UINT kPauseEmail = 204;
constexpr UINT kPauseFeedsCommand = 210;
constexpr UINT kPausePimCommand = 32780;
constexpr UINT kPauseThumbnailing = 32779;
constexpr UINT kUpdateFeedsNow = 32781;
constexpr UINT kNotifications = 205;
constexpr UINT kAbout = 32778;
constexpr UINT kExit = 32773;

constexpr UINT_PTR kClickTimer = 43;
constexpr UINT kIconId = 1;

constexpr char kWindowName[] = "Lumora TrayUI";
constexpr char kViewerClass[] = "BrevimarkLumoraAdvancedViewer";
constexpr char kQueryBarClass[] = "BrevimarkLumoraQuerybarLauncher";

// The balloon of a document-activity event.
constexpr char kBalloonTitle[] = "Lumora Document Activity";
constexpr char kBalloonText[] =
    "One or more documents have been added or updated in the Lumora Stream."
    " Start the Viewer if it is not running, then press Search or Refine"
    " to view these documents.";

// Registers menu 204 (once per process).
void registerMenu();
// "/*/general/notifications/ui/@check-interval" in seconds as text, to
// milliseconds; throws _com_error (DISP_E_TYPEMISMATCH) for a text that is
// not a whole number of seconds that fits 32 bits once multiplied.
LONG intervalMilliseconds(const std::string& seconds);
}  // namespace trayui

class CTrayUI : public CWindowImpl<CTrayUI>, public CDocumentActivityListener {
 public:
  CTrayUI();
  ~CTrayUI() override;

  // Creates the hidden window "Lumora TrayUI".
  HWND create();

  // ---- the sequences (on the worker); never throw
  void OnStartup(bool quiet);
  void CleanUp(bool endSession, bool quiet);
  void OnPauseIndexing();
  void OnAdminDone();

  // ---- thumbnail service
  bool isThumbnailerRunning();
  void startThumbnailer();
  void stopThumbnailer();
  bool isThumbnailingEnabled();

  // ---- monitor services: one object per call; failures logged
  bool isMailEnabled();
  bool isFeedsEnabled();
  bool isPimEnabled();
  bool isMailPaused();
  bool isFeedsPaused();
  bool isPimPaused();
  void OnPauseMail();
  void OnPauseFeeds();
  void OnPausePim();
  void startMail();
  void startFeeds();
  void startPim();
  void stopMail();
  void stopFeeds();
  void stopPim();
  void updateMailFromSettings();
  void updateFeedsFromSettings();
  void updatePimFromSettings();
  void OnUpdateFeedsNow();

  // ---- notifications (main thread)
  bool areNotificationsEnabled();
  void setNotificationsEnabled(bool on);
  LONG getNotificationInterval();
  bool startNotifications();
  void stopNotifications();
  void onDocumentActivity(const std::string& xml) override;

  // ---- the rest
  void runViewer(const std::string& arguments);
  void runProgram(const char* name, const std::string& arguments, const char* failure);
  static bool isQueryBarRunning();
  void broadcastToViewers(HWND except, UINT message, WPARAM wParam, LPARAM lParam);
  void showTrayMenu(bool setForeground);
  void notifyIcon(DWORD action, const char* tip, const char* balloonText, const char* balloonTitle);

  LONG openViewers() const { return openViewers_; }
  bool busy() const { return busy_; }

  BEGIN_MSG_MAP(CTrayUI)
  if (deferWhileBusy(uMsg, wParam, lParam)) return TRUE;
  MESSAGE_HANDLER(WM_CREATE, OnCreate)
  MESSAGE_HANDLER(WM_DESTROY, OnDestroy)
  MESSAGE_HANDLER(WM_CLOSE, OnClose)
  MESSAGE_HANDLER(WM_QUERYENDSESSION, OnQueryEndSession)
  MESSAGE_HANDLER(WM_ENDSESSION, OnEndSession)
  MESSAGE_HANDLER(WM_TIMER, OnTimer)
  MESSAGE_HANDLER(WM_COMMAND, OnCommand)
  MESSAGE_HANDLER(kSequenceDone, OnSequenceDone)
  MESSAGE_HANDLER(kOnMain, OnMain)
  MESSAGE_RANGE_HANDLER(trayui::kAdminStart, trayui::kCatalogsChanged, OnTableMessage)
  MESSAGE_HANDLER(trayui::kViewChanged, OnViewChanged)
  if (uMsg == notifyMessage_ && notifyMessage_ != 0) {
    lResult = OnNotify(wParam, lParam);
    return TRUE;
  }
  END_MSG_MAP()

  void OnFinalMessage(HWND) override;

 private:
  static constexpr UINT kSequenceDone = WM_APP + 1;
  static constexpr UINT kOnMain = WM_APP + 2;

  LRESULT OnCreate(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnDestroy(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnClose(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnQueryEndSession(UINT, WPARAM, LPARAM, BOOL&) { return TRUE; }
  LRESULT OnEndSession(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnTimer(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnCommand(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnSequenceDone(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnMain(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnTableMessage(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnViewChanged(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnNotify(WPARAM, LPARAM);

  void OnAdminStart();
  void OnQueryBar();
  void OnStreams();
  void OnPauseThumbnailing();
  void OnNotifications();
  void OnAbout();

  // While a sequence runs, the window's own interface waits: true when the
  // message was kept for later.
  bool deferWhileBusy(UINT message, WPARAM wParam, LPARAM lParam);
  // Runs `body` on the worker; `then` on the main thread after it.
  void runSequence(std::function<void()> body, std::function<void()> then = {});
  // From the worker: runs `work` on the main thread and waits.
  void onMain(const std::function<void()>& work);

  // A COM error of `what` into the log: what, " failed: ", the HRESULT in
  // hexadecimal, a blank and its message.
  void logFailure(const char* what, const _com_error& e);
  // The monitor service operations' one shape.
  template <class Body>
  void serviceCall(const CLSID& clsid, int line, Body body);
  // get_paused (paused) or get_enabled of a fresh service object; nothing
  // when the service cannot be asked (logged).
  std::optional<bool> serviceFlag(const CLSID& clsid, bool paused, int line);

  std::string userAttribute(const char* path, const char* attribute);
  std::string systemSetting(const std::string& xpath, const char* fallback);
  // "Global\QOR_Lumora_Running" stays while a server program runs.
  void waitForServers();
  void deleteTemporaryFolders();

  HICON icon_ = nullptr;
  CSimpleLogger logger_;
  CComPtr<IDocumentActivity> activitySource_;
  CDocumentActivitySink* activitySink_ = nullptr;
  bool doubleClicked_ = false;
  bool indexerWasRunning_ = false;
  bool quiet_ = false;
  LONG openViewers_ = 0;
  CComPtr<IThumbnailMonitorAccessor> thumbnailMonitor_;

  UINT notifyMessage_ = 0;
  bool busy_ = false;
  bool closing_ = false;
  bool sessionEnded_ = false;
  std::thread worker_;
  std::function<void()> then_;
  std::deque<MSG> deferred_;
};
