/*
 * Runs the tray icon's hidden window, and through COM starts, pauses and stops the indexer,
 * catalogs, thumbnailer and monitor services. Start-up, shutdown, the work after a settings change
 * and the pausing of indexing go through runSequence to a worker thread, so the window keeps
 * serving messages. While busy_ is set, deferWhileBusy queues the tray's own messages, and
 * OnSequenceDone joins the worker and replays them. The worker hands work that belongs to the
 * window's thread back through onMain. COM failures are thrown as _com_error and caught near the
 * top of each action.
 */
#include "tray/trayui.h"

#include "catalog/catalogaccessor.h"
#include "platform/ui/menu.h"
#include "platform/ui/shell.h"
#include "platform/win/folders.h"
#include "platform/win/kernel.h"
#include "runtime/aboutpage.h"
#include "runtime/files.h"
#include "tray/progressdlg.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>

using namespace trayui;

namespace {

// The pop-up browser window of the scriptable tools.
constexpr GUID CLSID_QORPopup2 = makeGuid("AE5C9D04-44EE-40D3-8048-5207FA3A01DD");

// Eight upper-case digits, padded with zeros: E_FAIL reads 80004005. With the terminator that
// takes 9 of the 16 bytes.
std::string hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", unsigned(hr));
  return text;
}

// The usual tail of a logged COM error.
std::string failureText(const char* prefix, const _com_error& e) {
  return std::string(prefix) + hex(e.Error()) + " " + e.ErrorMessage() + "\n";
}

// With `create` the event is made if it does not exist yet, and an existing one of that name is
// opened. Without it a missing event means nobody is listening, and the call does nothing. The
// event is created as manual-reset, so it stays signalled for each program that waits on it.
void setEvent(const char* name, bool create) {
  HANDLE event = create ? CreateEventW(nullptr, TRUE, FALSE, name)
                        : OpenEventW(EVENT_MODIFY_STATE, FALSE, name);
  if (!event) return;
  SetEvent(event);
  CloseHandle(event);
}

// A failed creation leaves through ComCheck, so callers use the result without testing it for null
// and need a handler for _com_error around them.
template <class I>
_com_ptr_t<I> makeObject(const CLSID& clsid) {
  _com_ptr_t<I> object;
  ComCheck(object.CreateInstance(clsid, nullptr, CLSCTX_ALL));
  return object;
}

}  // namespace

// ---------------------------------------------------------------- table

void trayui::registerMenu() {
  // The initialiser of a function's static runs once per process, so calling this again does not
  // register the template a second time.
  static const bool registered = [] {
    std::vector<MenuTemplateItem> pause = {
        {"Pause &Indexing", kPauseIndexing, MF_STRING, {}},
        {"Pause &Email Monitoring", kPauseEmail, MF_STRING, {}},
        {"Pause &Feeds Monitoring", kPauseFeedsCommand, MF_STRING, {}},
        {"Pause &PIM Monitoring", kPausePimCommand, MF_STRING, {}},
        {"Pause &Thumbnailing", kPauseThumbnailing, MF_STRING, {}},
    };
    // showTrayMenu finds the pause submenu by comparing an entry's text with "&Pause", so a change
    // to that label has to be made there as well.
    std::vector<MenuTemplateItem> items = {
        {"&New Search...", kNewSearch, MF_STRING, {}},
        {"&Query Bar", kQueryBar, MF_STRING, {}},
        {"S&treams...", kStreams, MF_STRING, {}},
        {"", 0, MF_SEPARATOR, {}},
        {"&Settings...", kSettings, MF_STRING, {}},
        {"A&ctivity Console ...", kActivityConsole, MF_STRING, {}},
        {"A&rchive Applet...", kArchiveApplet, MF_STRING, {}},
        {"", 0, MF_SEPARATOR, {}},
        {"&Pause", 0, MF_POPUP, pause},
        {"&Update Feeds Now", kUpdateFeedsNow, MF_STRING, {}},
        {"", 0, MF_SEPARATOR, {}},
        {"N&otifications", kNotifications, MF_STRING, {}},
        {"", 0, MF_SEPARATOR, {}},
        {"&About...", kAbout, MF_STRING, {}},
        {"", 0, MF_SEPARATOR, {}},
        {"&Exit", kExit, MF_STRING, {}},
    };
    // The entries hang under one placeholder pop-up because a pop-up menu is taken from a loaded
    // menu as its submenu; showTrayMenu fetches it with GetSubMenu(resource, 0).
    RegisterMenuTemplate(nullptr, kMenu, {{"Placeholder", 0, MF_POPUP, items}});
    return true;
  }();
  (void)registered;
}

// Converts a whole decimal number of seconds, and throws DISP_E_TYPEMISMATCH for anything else, so
// callers need a handler for _com_error.
LONG trayui::intervalMilliseconds(const std::string& seconds) {
  // Read as 32 bits: the settings page accepts up to 86400 seconds.
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call would make a good number fail.
  errno = 0;
  const long long value = seconds.empty() ? 0 : std::strtoll(seconds.c_str(), &end, 10);
  // The test for empty text comes first because `end` is still null then and must not be read.
  // INT32_MAX / 1000 is 2147483, so "2147483" gives 2147483000 and "2147484" is refused; "10s" is
  // refused because `end` stops at the "s".
  if (seconds.empty() || errno != 0 || *end != '\0' || value < INT32_MIN / 1000 ||
      value > INT32_MAX / 1000)
    _com_issue_errorex(DISP_E_TYPEMISMATCH, "Not a check interval: " + seconds);
  return LONG(value * 1000);
}

// ---------------------------------------------------------------- life

CTrayUI::CTrayUI() : logger_("TRA", true, true) {}

// A std::thread destroyed while still joinable ends the program, so the worker is waited for
// first. The sink goes after that, when no sequence can be using it.
CTrayUI::~CTrayUI() {
  if (worker_.joinable()) worker_.join();
  delete activitySink_;
}

HWND CTrayUI::create() {
  registerMenu();
  // Registered before the window exists, because OnCreate adds the icon and notifyIcon hands over
  // this number as the icon's callback message.
  notifyMessage_ = RegisterWindowMessageW("BvTrayNotify");
  // Hidden, in the middle of the screen: the boxes it owns centre on it.
  const int x = GetSystemMetrics(SM_CXSCREEN) / 2, y = GetSystemMetrics(SM_CYSCREEN) / 2;
  HWND hwnd = Create(nullptr, RECT{x, y, x + 1, y + 1}, kWindowName, WS_POPUP);
  if (hwnd) {
    AcceptFromOtherPrograms(
        hwnd, {WM_CLOSE, kAdminStart, kAdminDone, kStartup, kViewerOpened, kViewerClosed,
               kMeterOpened, kMeterClosed, kReserved309, kShowMenu, kPauseMail, kPauseThumbnails,
               kPauseFeeds, kPausePim, kCatalogsChanged, kViewChanged});
  }
  return hwnd;
}

LRESULT CTrayUI::OnCreate(UINT, WPARAM, LPARAM, BOOL&) {
  notifyIcon(NIM_ADD, "Brevimark Lumora - Double-Click to Search", nullptr, nullptr);
  return 0;
}

LRESULT CTrayUI::OnClose(UINT, WPARAM, LPARAM, BOOL&) {
  // CleanUp takes a while and further WM_CLOSE messages may arrive meanwhile. The flag lets the
  // first one through and is not cleared again, so shutdown runs once.
  if (closing_) return 0;
  closing_ = true;
  // CleanUp runs on the worker, but a window can be destroyed only by the thread that created it,
  // so DestroyWindow is the follow-up step that OnSequenceDone runs on the window's thread.
  runSequence([this] { CleanUp(false, false); }, [this] { DestroyWindow(); });
  return 0;
}

LRESULT CTrayUI::OnDestroy(UINT, WPARAM, LPARAM, BOOL&) {
  // Messages still waiting were meant for this window and have no receiver once it is gone.
  deferred_.clear();
  return 0;
}

// Ends the message loop only after the window has handled its last message.
void CTrayUI::OnFinalMessage(HWND) { PostQuitMessage(0); }

LRESULT CTrayUI::OnEndSession(UINT, WPARAM wParam, LPARAM, BOOL&) {
  logger_.write("Ending session (called OnEndSession)");
  // A zero wParam means that the session is not ending after all, so nothing is stopped.
  if (!wParam) return 0;
  sessionEnded_ = true;
  try {
    // Called directly and not through runSequence: the system may end the process as soon as this
    // handler returns, so a worker might not get to finish. With both arguments true CleanUp shows
    // no window and makes no onMain call.
    CleanUp(true, true);
  } catch (const _com_error& e) {
    logFailure("OnEndSession", e);
  }
  return 0;
}

// ---------------------------------------------------------------- the worker

bool CTrayUI::deferWhileBusy(UINT message, WPARAM wParam, LPARAM lParam) {
  // Returns true when the message was queued and must not be handled now. kOnMain and
  // kSequenceDone have to stay outside the set: the worker blocks in onMain until the first is
  // handled, and only the second clears busy_.
  if (!busy_) return false;
  // notifyMessage_ is also tested for zero because 0 is WM_NULL, which would otherwise count as
  // the icon's message if registration had failed.
  const bool own = message == WM_CLOSE || message == WM_COMMAND || message == WM_TIMER ||
                   (message >= kAdminStart && message <= kCatalogsChanged) ||
                   message == kViewChanged || (message == notifyMessage_ && notifyMessage_);
  if (!own) return false;
  deferred_.push_back(MSG{m_hWnd, message, wParam, lParam, 0});
  return true;
}

// Runs `body` on a worker and then `then` on the window's thread. Call it only on the window's
// thread and with busy_ false: assigning to worker_ while it still holds a joinable thread ends
// the program.
void CTrayUI::runSequence(std::function<void()> body, std::function<void()> then) {
  busy_ = true;
  // Stored before the thread starts, because a short body may post kSequenceDone almost at once.
  then_ = std::move(then);
  HWND self = m_hWnd;
  worker_ = std::thread([this, self, body = std::move(body)] {
    // COM is set up per thread, so the worker needs its own initialisation before `body` creates
    // objects, and the matching CoUninitialize at its end.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    try {
      // An exception that left the thread function would end the program, so each kind is caught
      // and logged here. kSequenceDone is posted after a failure too; without it busy_ would stay
      // set and the queue would never be replayed.
      body();
    } catch (const _com_error& e) {
      logFailure("Sequence", e);
    } catch (...) {
      logger_.write("Sequence failed: unknown exception\n");
    }
    CoUninitialize();
    // Posted and not sent: OnSequenceDone joins this thread, so a worker waiting for the answer
    // and a window waiting for the worker would block each other for good.
    PostMessageW(self, kSequenceDone, 0, 0);
  });
}

LRESULT CTrayUI::OnSequenceDone(UINT, WPARAM, LPARAM, BOOL&) {
  if (worker_.joinable()) worker_.join();
  // Cleared before the follow-up and the replay, since deferWhileBusy would otherwise queue the
  // replayed messages again.
  busy_ = false;
  // then_ is emptied before the call, so a follow-up that starts a sequence of its own can store a
  // new one without it being overwritten.
  if (auto then = std::exchange(then_, {})) then();
  // What waited runs now, in arrival order, until one starts a sequence.
  while (!busy_ && m_hWnd && !deferred_.empty()) {
    // Taken off the queue before it is sent, so it cannot be replayed twice. If kAdminDone and
    // kShowMenu wait, the first starts a sequence and sets busy_, the loop stops, and kShowMenu
    // runs after the next kSequenceDone. The loop also stops when a step has destroyed the window.
    const MSG msg = deferred_.front();
    deferred_.pop_front();
    SendMessageW(m_hWnd, msg.message, msg.wParam, msg.lParam);
  }
  return 0;
}

// SendMessageW returns only after OnMain has run the function, so passing the address of the
// caller's object is enough and the worker's next step can rely on the result. The window's thread
// must be serving messages and must not be waiting for the worker.
void CTrayUI::onMain(const std::function<void()>& work) {
  SendMessageW(m_hWnd, kOnMain, 0, reinterpret_cast<LPARAM>(&work));
}

LRESULT CTrayUI::OnMain(UINT, WPARAM, LPARAM lParam, BOOL&) {
  (*reinterpret_cast<const std::function<void()>*>(lParam))();
  return 0;
}

// ---------------------------------------------------------------- helpers

void CTrayUI::logFailure(const char* what, const _com_error& e) {
  logger_.write(failureText((std::string(what) + " failed: ").c_str(), e));
}

std::string CTrayUI::userAttribute(const char* path, const char* attribute) {
  IPropertiesPtr properties = makeObject<IProperties>(CLSID_Properties);
  BSTR value;
  ComCheck(properties->getAttributeByPath(path, attribute, &value));
  return value;
}

// `fallback` goes to getXPath as the default for the setting. Throws _com_error when the settings
// object cannot be made or read.
std::string CTrayUI::systemSetting(const std::string& xpath, const char* fallback) {
  IqorPropertiesPtr settings = makeObject<IqorProperties>(CLSID_SystemProperties);
  VARIANT value;
  ComCheck(settings->getXPath(xpath, _variant_t(fallback), &value));
  _variant_t held(value);
  // An empty or null value becomes an empty text and not the fallback, so isThumbnailingEnabled,
  // which compares with "true", takes it as off.
  if (held.vt == VT_EMPTY || held.vt == VT_NULL) return {};
  return _bstr_t(held).str();
}

// Adds, changes or removes the icon, which the window and kIconId together identify. A null text
// leaves its flag unset, so a balloon sent with NIM_MODIFY does not touch the tip.
void CTrayUI::notifyIcon(DWORD action, const char* tip, const char* balloonText,
                         const char* balloonTitle) {
  NOTIFYICONDATAW data;
  data.hWnd = m_hWnd;
  data.uID = kIconId;
  data.uFlags = NIF_MESSAGE | NIF_ICON;
  data.uCallbackMessage = notifyMessage_;
  data.hIcon = icon_;
  // The platform cuts the texts to their fields, never inside a character.
  auto put = [](char* field, size_t size, const char* text) {
    std::strncpy(field, text, size - 1);
    // strncpy writes no terminator when the text is as long as the space or longer, so the last
    // byte is set by hand.
    field[size - 1] = '\0';
  };
  if (tip) {
    data.uFlags |= NIF_TIP;
    put(data.szTip, sizeof data.szTip, tip);
  }
  if (balloonText) {
    data.uFlags |= NIF_INFO;
    put(data.szInfo, sizeof data.szInfo, balloonText);
    data.dwInfoFlags = NIIF_INFO;
    data.uTimeout = 3;
  }
  if (balloonTitle) put(data.szInfoTitle, sizeof data.szInfoTitle, balloonTitle);
  Shell_NotifyIconW(action, &data);
}

// ---------------------------------------------------------------- start-up

void CTrayUI::OnStartup(bool quiet) {
  // Runs on the worker as the body of a sequence. A COM failure in one of the direct calls skips
  // the remaining steps, while a monitor service that fails is logged in serviceCall and does not
  // hold up the others.
  indexerWasRunning_ = false;
  quiet_ = quiet;
  CProgressDlg* progress = nullptr;
  if (!quiet_) {
    // The count matches the five steps added below, and the numbers given to setText, 0 to 4, are
    // positions in that list.
    progress = new CProgressDlg("Lumora is starting ...", 5);
    for (const char* step : {"Start Thumbnailer", "Start Indexer", "Start Catalogs",
                             "Start Document Monitor", "Finished"})
      progress->addStep(step);
    progress->setChecklist(true);
    progress->show(nullptr);
  }
  try {
    IIndexerAccessorPtr indexer = makeObject<IIndexerAccessor>(CLSID_IndexerAccessor);
    LONG running = 0;
    ComCheck(indexer->isIndexerRunning(&running));
    // Must be read before startIndexer, after which the answer would no longer tell who started
    // it. CleanUp uses it to leave an indexer running that was there before the tray.
    indexerWasRunning_ = running != 0;

    if (progress) progress->setText("Starting Thumbnailer ...", 0);
    if (isThumbnailingEnabled() && !isThumbnailerRunning()) startThumbnailer();
    // startNotifications goes through onMain so that the source and its sink are made on the
    // window's thread, the same one on which CleanUp removes them.
    if (userAttribute("general/notifications/ui", "enabled") == "true")
      onMain([this] { startNotifications(); });
    startMail();
    startFeeds();
    startPim();

    if (progress) progress->setText("Starting the Indexer ...", 1);
    ComCheck(indexer->startIndexer(vtMissing));

    if (progress) progress->setText("Starting the Catalogs ...", 2);
    {
      CCatalogEnumerator catalogs;
      CCatalogAccessor catalog;
      try {
        // The enumerator signals its end by throwing CEOFException, which is the normal way out of
        // this loop. Other failures are _com_error and go to the outer handler.
        for (;;) {
          catalogs.next(catalog);
          // A catalog the user paused earlier is paused again instead of started, so the choice
          // outlives a restart.
          if (catalog.isMarkedPaused())
            catalog.pause();
          else
            catalog.start();
        }
      } catch (const CCatalogEnumerator::CEOFException&) {
      }
    }

    if (progress) progress->setText("Starting the Document Monitor ...", 3);
    IQORDocumentMonitorPtr monitor = makeObject<IQORDocumentMonitor>(CLSID_QORDocumentMonitor);
    ComCheck(monitor->start());

    IqorPropertiesPtr user = makeObject<IqorProperties>(CLSID_Properties);
    VARIANT autoStart;
    // With no stored value the default "true" applies, so the query bar starts unless the setting
    // says otherwise.
    ComCheck(user->getXPath("/*/general/query-bar/@auto-start", _variant_t("true"), &autoStart));
    if (_variant_t(autoStart).vt == VT_BSTR && _variant_t(autoStart).bstrVal == "true")
      runViewer("/querybar");
  } catch (const _com_error& e) {
    logger_.write(failureText("Exception occurred in TrayUI startup: ", e));
  }
  // Placed after the handler so that the window is also dismissed when a step failed.
  if (progress) {
    progress->setText("Lumora startup complete.", 4);
    progress->dismiss(500);
  }
}

// ---------------------------------------------------------------- shutdown

void CTrayUI::CleanUp(bool endSession, bool quiet) {
  // Runs on the worker for a normal exit and on the window's thread at the end of a session, so
  // `endSession` also decides whether onMain may be needed. It undoes OnStartup, beginning with
  // the shutdown event that other programs can wait on.
  logger_.write("In CleanUp() now");
  CProgressDlg* progress = nullptr;
  try {
    if (!quiet) {
      progress = new CProgressDlg("Lumora is shutting down ...", 5);
      for (const char* step :
           {"Stop Document Monitor", "Stop Thumbnailer", "Stop Catalogs", "Stop Indexer", "Finished"})
        progress->addStep(step);
      progress->setChecklist(true);
      progress->show(nullptr);
    }
    if (HANDLE shutdown = CreateEventW(nullptr, TRUE, FALSE, "Global\\QOR_Lumora shutdown event")) {
      // At the end of a session the event only exists: the programs end
      // with the session, not by it.
      if (!endSession) {
        SetEvent(shutdown);
        CloseHandle(shutdown);
      }
    }
    if (progress) progress->setText("Stopping the Document Monitor ...", 0);
    if (!endSession) onMain([this] { stopNotifications(); });
    if (progress) progress->setText("Stopping the Thumbnailer ...", 1);
    if (!endSession) stopThumbnailer();
    stopMail();
    stopFeeds();
    stopPim();
    if (progress) progress->setText("Stopping the Lumora Catalogs ...", 2);
    if (!endSession) {
      // An indexer that ran before the tray stays up, so the catalogs are stopped one by one.
      // Otherwise stopIndexer below ends the indexer itself, and step 3 is reported only in that
      // case.
      if (indexerWasRunning_) {
        CCatalogEnumerator catalogs;
        CCatalogAccessor catalog;
        try {
          for (;;) {
            catalogs.next(catalog);
            catalog.stop();
          }
        } catch (const CCatalogEnumerator::CEOFException&) {
        }
      }
      IIndexerAccessorPtr indexer = makeObject<IIndexerAccessor>(CLSID_IndexerAccessor);
      if (!indexerWasRunning_) {
        if (progress) progress->setText("Stopping the Indexing Service ...", 3);
        ComCheck(indexer->stopIndexer(vtMissing));
      }
      ComCheck(indexer->stopService("QORTMonitor"));
    }
    // At the end of a session this already is the window's thread; on a normal exit the worker has
    // to hand the removal over.
    if (endSession)
      notifyIcon(NIM_DELETE, nullptr, nullptr, nullptr);
    else
      onMain([this] { notifyIcon(NIM_DELETE, nullptr, nullptr, nullptr); });
    // Comes after the stop calls, so the servers have been told to end before they are waited for,
    // and before the temporary folders are deleted.
    if (!endSession) waitForServers();
    deleteTemporaryFolders();
  } catch (const _com_error& e) {
    logger_.write(failureText("CleanUp failed: ", e));
  }
  if (progress) {
    progress->setText("Lumora shutdown complete.", 4);
    progress->dismiss(500);
  }
}

void CTrayUI::waitForServers() {
  // Ten rounds with a one-second pause bound the wait to about ten seconds, after which shutdown
  // goes on even if a server is still there.
  for (int round = 0; round < 10; ++round) {
    HANDLE running = CreateEventW(nullptr, TRUE, FALSE, "Global\\QOR_Lumora_Running");
    if (!running) return;
    // Creating an event that exists opens it and sets ERROR_ALREADY_EXISTS, which shows that
    // another program holds it. The code must be read before CloseHandle, which may change it.
    // Closing our own handle each round keeps the next round from finding only that one.
    const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
    CloseHandle(running);
    if (!existed) return;
    Sleep(1000);
  }
}

// Only this user's own "arc" folders of the user's private temporary
// folder, never through a link: a shared temporary folder holds other
// users' and programs' data, and a planted link would lead the deletion
// elsewhere.
void CTrayUI::deleteTemporaryFolders() {
  const std::string temp = folders::privateTemporary(false);
  if (temp.empty()) return;
  DIR* folder = opendir(temp.c_str());
  if (!folder) return;
  // Paths are collected first and deleted after closedir, so the folder does not change while it
  // is being read.
  std::vector<std::string> doomed;
  while (dirent* entry = readdir(folder)) {
    if (std::strncmp(entry->d_name, "arc", 3) != 0) continue;
    const std::string path = temp + "/" + entry->d_name;
    struct stat info;
    // lstat describes a link itself and not its target, so a link to a directory fails S_ISDIR. A
    // plain file named "arc1" and another user's folder are passed over too.
    if (lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == getuid())
      doomed.push_back(path);
  }
  closedir(folder);
  for (const std::string& path : doomed) deleteFiles(path, "*.*", true, true, true, true);
}

// ---------------------------------------------------------------- thumbnails

bool CTrayUI::isThumbnailingEnabled() {
  return systemSetting("/*/thumbnail/@enabled", "true") == "true";
}

bool CTrayUI::isThumbnailerRunning() {
  // Without the accessor object the answer is no, so startThumbnailer goes on to create it.
  if (!thumbnailMonitor_) return false;
  LONG running = 0;
  ComCheck(thumbnailMonitor_->get_running(&running));
  return running != 0;
}

void CTrayUI::startThumbnailer() {
  logger_.write("startThumbnailer called\n");
  try {
    // Both conditions are tested again here, so a call while the thumbnailer runs or is switched
    // off changes nothing. An object left from an earlier start is used again.
    if (!isThumbnailingEnabled() || isThumbnailerRunning()) return;
    if (!thumbnailMonitor_) {
      ComCheck(thumbnailMonitor_.CoCreateInstance(CLSID_ThumbnailMonitorAccessor, nullptr,
                                                  CLSCTX_ALL));
    }
    logger_.write("starting the thumbnailer\n");
    ComCheck(thumbnailMonitor_->start());
  } catch (const _com_error& e) {
    logger_.write(failureText("startThumbnailer failed: ", e));
  }
}

void CTrayUI::stopThumbnailer() {
  logger_.write("stopThumbnailer called\n");
  try {
    if (isThumbnailerRunning()) {
      logger_.write("stopping the thumbnailer\n");
      ComCheck(thumbnailMonitor_->stop());
    }
  } catch (const _com_error& e) {
    logger_.write(failureText("stopThumbnailer failed: ", e));
  }
  // Released even when stopping failed, so that the next startThumbnailer begins with a new
  // object.
  thumbnailMonitor_.Release();
}

void CTrayUI::OnPauseThumbnailing() {
  try {
    if (!thumbnailMonitor_) return;
    LONG paused = 0;
    ComCheck(thumbnailMonitor_->get_paused(&paused));
    // Flips the state just read: 0 asks for 1, and any other value asks for 0.
    ComCheck(thumbnailMonitor_->pause(paused == 0 ? 1 : 0));
  } catch (const _com_error& e) {
    logger_.write(failureText("OnPauseThumbnailing failed: ", e));
  }
}

// ---------------------------------------------------------------- monitor services

template <class Body>
void CTrayUI::serviceCall(const CLSID& clsid, int line, Body body) {
  // Keeps a failing service from affecting its caller: the error is logged with the caller's line
  // and goes no further. OnStartup can therefore call startMail, startFeeds and startPim in a row,
  // and a failure of the first does not stop the others.
  try {
    body(clsid);
  } catch (const _com_error& e) {
    logger_.stream() << "TrayUI: " << e << "\n";
    logger_.write(logger_.stream(), __FILE__, line);
  }
}

namespace {

template <class I>
_com_ptr_t<I> service(const CLSID& clsid) {
  return makeObject<I>(clsid);
}

}  // namespace

// An empty result means that the service could not be asked, which differs from an answer of
// false. `answer` is set only after ComCheck has passed, so a failed call leaves it empty.
std::optional<bool> CTrayUI::serviceFlag(const CLSID& clsid, bool paused, int line) {
  std::optional<bool> answer;
  serviceCall(clsid, line, [&](const CLSID& c) {
    VARIANT_BOOL value = VARIANT_FALSE;
    if (paused)
      ComCheck(service<ILumoraControl>(c)->get_paused(&value));
    else
      ComCheck(service<ILumoraService>(c)->get_enabled(&value));
    answer = value == VARIANT_TRUE;
  });
  return answer;
}

// These six count an unreachable service as false. showTrayMenu calls serviceFlag itself because
// it has to tell the two cases apart.
bool CTrayUI::isMailEnabled() { return serviceFlag(CLSID_MailService, false, __LINE__).value_or(false); }
bool CTrayUI::isFeedsEnabled() { return serviceFlag(CLSID_FeedsService, false, __LINE__).value_or(false); }
bool CTrayUI::isPimEnabled() { return serviceFlag(CLSID_PimService, false, __LINE__).value_or(false); }
bool CTrayUI::isMailPaused() { return serviceFlag(CLSID_MailService, true, __LINE__).value_or(false); }
bool CTrayUI::isFeedsPaused() { return serviceFlag(CLSID_FeedsService, true, __LINE__).value_or(false); }
bool CTrayUI::isPimPaused() { return serviceFlag(CLSID_PimService, true, __LINE__).value_or(false); }

// __LINE__ gives the line where the macro is used, so a logged failure points to the entry for
// that service in the list below.
#define TRAY_SERVICE_CONTROL(name, clsid, call)                           \
  void CTrayUI::name() {                                                  \
    serviceCall(clsid, __LINE__,                                          \
                [&](const CLSID& c) { ComCheck(service<ILumoraControl>(c)->call()); }); \
  }
TRAY_SERVICE_CONTROL(startMail, CLSID_MailService, start)
TRAY_SERVICE_CONTROL(startFeeds, CLSID_FeedsService, start)
TRAY_SERVICE_CONTROL(startPim, CLSID_PimService, start)
TRAY_SERVICE_CONTROL(stopMail, CLSID_MailService, stop)
TRAY_SERVICE_CONTROL(stopFeeds, CLSID_FeedsService, stop)
TRAY_SERVICE_CONTROL(stopPim, CLSID_PimService, stop)
TRAY_SERVICE_CONTROL(updateMailFromSettings, CLSID_MailService, updateFromSettings)
TRAY_SERVICE_CONTROL(updateFeedsFromSettings, CLSID_FeedsService, updateFromSettings)
TRAY_SERVICE_CONTROL(updatePimFromSettings, CLSID_PimService, updateFromSettings)
#undef TRAY_SERVICE_CONTROL

#define TRAY_SERVICE_TOGGLE(name, clsid)                                  \
  void CTrayUI::name() {                                                  \
    serviceCall(clsid, __LINE__, [&](const CLSID& c) {                    \
      VARIANT_BOOL paused = VARIANT_FALSE;                                \
      ComCheck(service<ILumoraControl>(c)->get_paused(&paused));          \
      ComCheck(service<ILumoraControl>(c)->pause(paused == VARIANT_TRUE ? VARIANT_FALSE \
                                                                         : VARIANT_TRUE)); \
    });                                                                   \
  }
TRAY_SERVICE_TOGGLE(OnPauseMail, CLSID_MailService)
TRAY_SERVICE_TOGGLE(OnPauseFeeds, CLSID_FeedsService)
TRAY_SERVICE_TOGGLE(OnPausePim, CLSID_PimService)
#undef TRAY_SERVICE_TOGGLE

void CTrayUI::OnUpdateFeedsNow() {
  serviceCall(CLSID_FeedsService, __LINE__,
              [&](const CLSID& c) { ComCheck(service<IFeedsMonitor>(c)->wakeup()); });
}

// ---------------------------------------------------------------- catalogs

void CTrayUI::OnPauseIndexing() {
  // Two passes: the first finds out whether every standard catalog is marked paused, the second
  // applies one action to all but the archives. With one standard catalog paused and one running,
  // both get paused; on the next call both are paused, so they are resumed.
  try {
    CActiveCatalogEnumerator catalogs;
    CCatalogAccessor catalog;
    bool standardSeen = false, allPaused = true;
    try {
      for (;;) {
        catalogs.next(catalog);
        if (!catalog.isStandardCatalog()) continue;
        standardSeen = true;
        if (!catalog.isMarkedPaused()) allPaused = false;
      }
    } catch (const CCatalogEnumerator::CEOFException&) {
    }
    // With no standard catalog allPaused would still hold its starting value of true, so
    // standardSeen turns that case into a pause.
    allPaused = allPaused && standardSeen;
    // The first pass ran to the end, so the enumerator has to go back to the beginning before the
    // second.
    catalogs.reset();
    try {
      for (;;) {
        catalogs.next(catalog);
        if (catalog.getCatalogType() == "archive") continue;
        if (allPaused)
          catalog.resume();
        else
          catalog.pause();
      }
    } catch (const CCatalogEnumerator::CEOFException&) {
    }
  } catch (const _com_error& e) {
    logger_.write(failureText("OnPauseIndexing failed: ", e));
  }
}

// ---------------------------------------------------------------- notifications

bool CTrayUI::areNotificationsEnabled() {
  return userAttribute("general/notifications/ui", "enabled") == "true";
}

void CTrayUI::setNotificationsEnabled(bool on) {
  IqorPropertiesPtr user = makeObject<IqorProperties>(CLSID_Properties);
  // The setting is stored first; if that throws, the notifications stay as they were and still
  // agree with the stored value.
  ComCheck(user->setXPath("/*/general/notifications/ui/@enabled", _variant_t(on ? "true" : "false")));
  if (on)
    startNotifications();
  else
    stopNotifications();
}

void CTrayUI::OnNotifications() {
  try {
    setNotificationsEnabled(!areNotificationsEnabled());
  } catch (const _com_error& e) {
    logFailure("OnNotifications", e);
  }
}

LONG CTrayUI::getNotificationInterval() {
  IqorPropertiesPtr user = makeObject<IqorProperties>(CLSID_Properties);
  VARIANT value;
  ComCheck(user->getXPath("/*/general/notifications/ui/@check-interval", _variant_t("10"), &value));
  // The setting is in seconds and the source takes milliseconds, so the default "10" gives 10000.
  // A text that is no valid number throws and is handled in startNotifications.
  return intervalMilliseconds(_bstr_t(_variant_t(value)).str());
}

// Also serves to apply a new interval: when the source exists, creation is skipped and only
// put_interval runs, which is what OnAdminDone relies on after a settings change.
bool CTrayUI::startNotifications() {
  try {
    if (!activitySource_) {
      if (!activitySink_) {
        ComCheck(activitySource_.CoCreateInstance(CLSID_DocumentActivityMonitor, nullptr,
                                                  CLSCTX_ALL));
        activitySink_ = new CDocumentActivitySink;
        activitySink_->listener = this;
        ComCheck(activitySink_->advise(activitySource_));
      }
      if (!activitySource_) return false;
    }
    ComCheck(activitySource_->put_interval(getNotificationInterval()));
    return true;
  } catch (const _com_error& e) {
    logFailure("startNotifications", e);
    // Also reached by an unusable interval, so notifications that were running are taken down
    // completely. The listener is cleared before unadvise so that an event arriving in between no
    // longer reaches this object.
    if (activitySink_) {
      activitySink_->listener = nullptr;
      if (activitySource_) activitySink_->unadvise(activitySource_);
    }
    delete activitySink_;
    activitySink_ = nullptr;
    activitySource_.Release();
    return false;
  }
}

void CTrayUI::stopNotifications() {
  // Takes things down in the reverse order of startNotifications: listener, connection, sink,
  // source. Calling it when nothing was started does nothing.
  if (activitySink_) {
    activitySink_->listener = nullptr;
    if (activitySource_) activitySink_->unadvise(activitySource_);
    delete activitySink_;
    activitySink_ = nullptr;
  }
  activitySource_.Release();
}

void CTrayUI::onDocumentActivity(const std::string&) {
  notifyIcon(NIM_MODIFY, nullptr, kBalloonText, kBalloonTitle);
}

// ---------------------------------------------------------------- programs

void CTrayUI::runProgram(const char* name, const std::string& arguments, const char* failure) {
  // `name` is looked up in the folder that holds the installed programs. `failure` only labels the
  // log entry when that folder cannot be found out.
  try {
    IPropertiesPtr properties = makeObject<IProperties>(CLSID_Properties);
    BSTR folder;
    ComCheck(properties->getExecutableDirectoryPath(&folder));
    // A program that cannot be started is not reported.
    ::runProgram(makePath(folder, name, ""), arguments, false);
  } catch (const _com_error& e) {
    logFailure(failure, e);
  }
}

void CTrayUI::runViewer(const std::string& arguments) { runProgram("qorView", arguments, "runViewer"); }

bool CTrayUI::isQueryBarRunning() {
  // The query bar counts as running when its named event exists. Whether the event is signalled
  // does not matter, and the handle is closed at once so that the tray does not keep the name
  // alive.
  HANDLE running = OpenEventW(SYNCHRONIZE, FALSE, "Global\\QOR_Lumora_QueryBar_Running");
  if (!running) return false;
  CloseHandle(running);
  return true;
}

void CTrayUI::broadcastToViewers(HWND except, UINT message, WPARAM wParam, LPARAM lParam) {
  // Each search continues after the window found last, so every top-level viewer window is
  // visited. Messages are posted, so a viewer that does not respond cannot hold up the tray.
  for (HWND viewer = FindWindowExW(nullptr, nullptr, kViewerClass, nullptr); viewer;
       viewer = FindWindowExW(nullptr, viewer, kViewerClass, nullptr))
    if (viewer != except) PostMessageW(viewer, message, wParam, lParam);
  HWND launcher = FindWindowW(kQueryBarClass, nullptr);
  if (launcher && launcher != except) PostMessageW(launcher, message, wParam, lParam);
}

// ---------------------------------------------------------------- messages

LRESULT CTrayUI::OnTableMessage(UINT message, WPARAM wParam, LPARAM, BOOL& handled) {
  switch (message) {
    case kAdminStart:
      OnAdminStart();
      break;
    case kAdminDone:
      runSequence([this] { OnAdminDone(); });
      break;
    case kStartup:
      // The lambda runs after this handler has returned, so the flag is copied from wParam now.
      runSequence([this, quiet = wParam != 0] { OnStartup(quiet); });
      break;
    case kViewerOpened:
      // OnAdminDone reads this count to decide whether any viewer needs a restart.
      ++openViewers_;
      break;
    case kViewerClosed:
      --openViewers_;
      break;
    case kMeterOpened:
    case kMeterClosed:
    case kReserved309:
      break;
    case kShowMenu:
      showTrayMenu(false);
      break;
    case kPauseMail:
      OnPauseMail();
      break;
    case kPauseThumbnails:
      OnPauseThumbnailing();
      break;
    case kPauseFeeds:
      OnPauseFeeds();
      break;
    case kPausePim:
      OnPausePim();
      break;
    case kCatalogsChanged:
      broadcastToViewers(nullptr, kViewerCatalogsChanged, 0, 0);
      break;
    default:
      // WM_USER+302 and WM_USER+303 are not the tray's.
      handled = FALSE;
  }
  return 0;
}

LRESULT CTrayUI::OnViewChanged(UINT, WPARAM, LPARAM lParam, BOOL&) {
  // lParam names the window to leave out, so a viewer that reports a change itself is not told to
  // refresh again.
  broadcastToViewers(reinterpret_cast<HWND>(lParam), kViewerRefresh, 0, 0);
  return 0;
}

void CTrayUI::OnAdminStart() {
  try {
    IqorPropertiesPtr user = makeObject<IqorProperties>(CLSID_Properties);
    // Both marks are cleared as the settings program starts, so a "true" found by OnAdminDone
    // comes from this round of changes.
    ComCheck(user->setXPath("/*/view/@dirty", _variant_t("false")));
    ComCheck(user->setXPath("/*/skins/@dirty", _variant_t("false")));
  } catch (const _com_error&) {
  }
}

void CTrayUI::OnAdminDone() {
  try {
    const bool balloons = areNotificationsEnabled();
    // OnAdminDone runs on the worker, while the notification objects belong to the window's
    // thread. `balloons` is read beforehand, so a failure to read it is thrown here and reaches
    // the handler below.
    onMain([this, balloons] {
      if (balloons)
        startNotifications();
      else
        stopNotifications();
    });
    const bool enabled = isThumbnailingEnabled();
    if (enabled && !isThumbnailerRunning())
      startThumbnailer();
    else if (!enabled && isThumbnailerRunning())
      stopThumbnailer();
    updateMailFromSettings();
    updateFeedsFromSettings();
    updatePimFromSettings();
  } catch (const _com_error& e) {
    logger_.write(failureText("OnAdminDone failed: ", e));
  }
  // Kept apart from the block above, so a failure there does not prevent the restart check. If the
  // marks cannot be read, both stay false and nothing is restarted.
  bool viewDirty = false, skinsDirty = false;
  try {
    IqorPropertiesPtr user = makeObject<IqorProperties>(CLSID_Properties);
    VARIANT view, skins;
    ComCheck(user->getXPath("/*/view/@dirty", _variant_t("false"), &view));
    ComCheck(user->getXPath("/*/skins/@dirty", _variant_t("false"), &skins));
    viewDirty = _bstr_t(_variant_t(view)).str() == "true";
    skinsDirty = _bstr_t(_variant_t(skins)).str() == "true";
  } catch (const _com_error& e) {
    logger_.write(failureText("OnAdminDone failed: ", e));
  }
  // The query bar is restarted for a change of skins only, the viewers for either mark. With only
  // the view changed, a viewer open and the query bar running, the viewers restart and the query
  // bar just gets the message at the end.
  const bool restartQueryBar = skinsDirty && isQueryBarRunning();
  const bool restartViewers = openViewers_ > 0 && (viewDirty || skinsDirty);
  if (restartQueryBar || restartViewers) {
    // The box blocks the sequence until it is answered, so no viewer is told to close before the
    // user has read it.
    MessageBoxW(m_hWnd,
                "The Viewer needs to be restarted in order to apply the current settings.\n"
                "Press OK to continue.",
                "Restart Lumora", MB_ICONEXCLAMATION | MB_OK | MB_TOPMOST);
    if (restartViewers) setEvent("Global\\QOR_Lumora_Viewer_ShutdownNoNag", true);
    if (restartQueryBar) setEvent("Global\\QOR_Lumora_QueryBar_Shutdown", false);
    if (restartViewers) runViewer("/viewer");
    if (restartQueryBar) runViewer("/querybar");
  }
  if (!restartViewers)
    for (HWND viewer = FindWindowExW(nullptr, nullptr, kViewerClass, nullptr); viewer;
         viewer = FindWindowExW(nullptr, viewer, kViewerClass, nullptr))
      PostMessageW(viewer, kViewerCatalogsChanged, 0, 0);
  if (!restartQueryBar)
    if (HWND launcher = FindWindowW(kQueryBarClass, nullptr))
      PostMessageW(launcher, kViewerCatalogsChanged, 0, 0);
}

// ---------------------------------------------------------------- the icon and the menu

LRESULT CTrayUI::OnNotify(WPARAM wParam, LPARAM lParam) {
  // A double click arrives as up, double-click, up. The first up starts the timer, the
  // double-click stops it, opens the viewer and sets doubleClicked_, and the last up only clears
  // that flag; without it the menu would open over the new viewer.
  if (wParam != kIconId) return 0;
  switch (UINT(lParam)) {
    case WM_LBUTTONUP:
    case WM_RBUTTONUP:
      if (doubleClicked_) {
        doubleClicked_ = false;
        break;
      }
      if (UINT(lParam) == WM_RBUTTONUP)
        showTrayMenu(true);
      else
        SetTimer(kClickTimer, GetDoubleClickTime() + 10);
      break;
    case WM_LBUTTONDBLCLK:
      KillTimer(kClickTimer);
      doubleClicked_ = true;
      runViewer("/viewer");
      break;
    default:
      break;
  }
  return 0;
}

LRESULT CTrayUI::OnTimer(UINT, WPARAM wParam, LPARAM, BOOL& handled) {
  if (wParam != kClickTimer) {
    handled = FALSE;
    return 0;
  }
  // A window timer repeats until it is stopped, so without this the menu would open again and
  // again.
  KillTimer(kClickTimer);
  showTrayMenu(true);
  return 0;
}

void CTrayUI::showTrayMenu(bool setForeground) {
  // A menu owned by a window in the background does not close when the user clicks elsewhere. The
  // WM_NULL posted at the end belongs to the same well-known remedy.
  if (setForeground) SetForegroundWindow();
  POINT at;
  GetCursorPos(&at);
  HMENU resource = LoadMenuW(nullptr, MAKEINTRESOURCEW(kMenu));
  if (!resource) return;
  HMENU menu = GetSubMenu(resource, 0);
  HMENU pause = nullptr;
  // The submenu is looked up by text because its entry has no command number of its own. If it is
  // not found `pause` stays null, and the helpers below skip a null menu.
  for (int i = 0, n = GetMenuItemCount(menu); i < n && !pause; ++i) {
    char text[33] = {};
    GetMenuStringW(menu, UINT(i), text, sizeof text, MF_BYPOSITION);
    if (std::strcmp(text, "&Pause") == 0) pause = GetSubMenu(menu, i);
  }
  auto check = [](HMENU m, UINT id, bool on) {
    if (m) CheckMenuItem(m, id, MF_BYCOMMAND | (on ? MF_CHECKED : MF_UNCHECKED));
  };
  auto grey = [](HMENU m, UINT id) {
    if (m) EnableMenuItem(m, id, MF_BYCOMMAND | MF_GRAYED);
  };
  check(menu, kQueryBar, isQueryBarRunning());

  // A service that cannot be reached leaves its entries as they are.
  auto monitorEntry = [&](const CLSID& clsid, UINT id, UINT updateId) {
    const std::optional<bool> enabled = serviceFlag(clsid, false, __LINE__);
    if (!enabled) return;
    // A disabled service has its pause entry and its update entry greyed. A paused one keeps the
    // pause entry usable, with a check mark, and only the update entry is greyed: while feeds are
    // paused, "Update Feeds Now" cannot be chosen.
    if (!*enabled) {
      grey(pause, id);
      if (updateId) grey(menu, updateId);
      return;
    }
    const std::optional<bool> paused = serviceFlag(clsid, true, __LINE__);
    if (!paused) return;
    check(pause, id, *paused);
    if (*paused && updateId) grey(menu, updateId);
  };
  monitorEntry(CLSID_FeedsService, kPauseFeedsCommand, kUpdateFeedsNow);
  monitorEntry(CLSID_PimService, kPausePimCommand, 0);
  // Each query has a handler of its own, so one that fails leaves its entry unmarked and the menu
  // still opens.
  try {
    IIndexerAccessorPtr indexer = makeObject<IIndexerAccessor>(CLSID_IndexerAccessor);
    LONG paused = 0;
    ComCheck(indexer->isCatalogPaused(CATTYPE_ALL, &paused));
    check(pause, kPauseIndexing, paused != 0);
  } catch (const _com_error&) {
  }
  monitorEntry(CLSID_MailService, kPauseEmail, 0);
  try {
    if (!isThumbnailingEnabled())
      grey(pause, kPauseThumbnailing);
    else
      check(pause, kPauseThumbnailing, systemSetting("/*/thumbnail/@paused", "false") == "true");
  } catch (const _com_error&) {
  }
  try {
    check(menu, kNotifications, areNotificationsEnabled());
  } catch (const _com_error&) {
  }
  // Without TPM_RETURNCMD the choice comes back to this window as WM_COMMAND and is handled in
  // OnCommand.
  TrackPopupMenu(menu, TPM_LEFTALIGN, at.x, at.y, 0, m_hWnd, nullptr);
  // Destroying the loaded menu also destroys its submenus, so `menu` and `pause` need no calls of
  // their own.
  DestroyMenu(resource);
  PostMessageW(m_hWnd, WM_NULL, 0, 0);
}

LRESULT CTrayUI::OnCommand(UINT, WPARAM wParam, LPARAM, BOOL& handled) {
  switch (LOWORD(wParam)) {
    case kNewSearch:
      runViewer("/viewer");
      break;
    case kQueryBar:
      OnQueryBar();
      break;
    case kStreams:
      OnStreams();
      break;
    case kSettings:
      runProgram("qorLmrAdmin", "/admin", "OnAdmin");
      break;
    case kActivityConsole:
      runProgram("qorLumoraMeter", "", "OnActivityMeter");
      break;
    case kArchiveApplet:
      runProgram("qorArchiver", "", "OnArchiveApplet");
      break;
    case kPauseIndexing:
      // Goes to the worker because it walks through the catalogs twice and calls each one, which
      // would hold up the window.
      runSequence([this] { OnPauseIndexing(); });
      break;
    case kPauseEmail:
      OnPauseMail();
      break;
    case kPauseFeedsCommand:
      OnPauseFeeds();
      break;
    case kPausePimCommand:
      OnPausePim();
      break;
    case kPauseThumbnailing:
      OnPauseThumbnailing();
      break;
    case kUpdateFeedsNow:
      OnUpdateFeedsNow();
      break;
    case kNotifications:
      OnNotifications();
      break;
    case kAbout:
      OnAbout();
      break;
    case kExit:
      // Takes the same way as a close request from outside, so OnClose and its guard against a
      // second shutdown apply here too.
      PostMessageW(m_hWnd, WM_CLOSE, 0, 0);
      break;
    default:
      handled = FALSE;
  }
  return 0;
}

void CTrayUI::OnQueryBar() {
  try {
    // Works as a switch: a running query bar is asked to close through its event, otherwise one is
    // started.
    if (isQueryBarRunning())
      setEvent("Global\\QOR_Lumora_QueryBar_Shutdown", false);
    else
      runViewer("/querybar");
  } catch (const _com_error& e) {
    logFailure("OnQueryBar", e);
  }
}

void CTrayUI::OnStreams() {
  try {
    IPropertiesPtr properties = makeObject<IProperties>(CLSID_Properties);
    BSTR streams;
    ComCheck(properties->getUserStreamsPath(&streams));
    // With no verb given, the shell performs its default action for the path.
    ShellExecuteW(m_hWnd, nullptr, streams.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  } catch (const _com_error& e) {
    logFailure("OnStreams", e);
  }
}

void CTrayUI::OnAbout() {
  try {
    IPropertiesPtr properties = makeObject<IProperties>(CLSID_Properties);
    BSTR folder;
    ComCheck(properties->getExecutableDirectoryPath(&folder));
    showAboutPage(makePath(folder, "qorView", ""));
  } catch (const _com_error& e) {
    logFailure("About", e);
  }
}
