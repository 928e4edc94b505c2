/*
 * Runs a small progress window: each posted text moves its bar, and a posted completion fills the
 * bar and starts the timer that destroys the window. setText and complete only post messages, so
 * the controns change in ProcessWindowMessage on the window's own thread. Both do nothing while
 * there is no window, so create comes first. One observer, shared by all these windows and guarded
 * by a mutex, is told after each change.
 */
#include "admin/setup/finishprogress.h"

#include <memory>
#include <mutex>

namespace {

std::mutex gObserverMutex;
CFinishProgressDlg::Observer gObserver;

// Tells the observer, if any, what the window shows now.
void tellObserver(HWND hwnd) {
  // Copied under the lock and called outside it, so an observer may itself call setObserver
  // without a deadlock.
  CFinishProgressDlg::Observer observer;
  {
    std::lock_guard<std::mutex> lock(gObserverMutex);
    observer = gObserver;
  }
  if (!observer) return;
  char text[512] = {};
  GetDlgItemTextW(hwnd, CFinishProgressDlg::kStatus, text, sizeof text);
  observer(text, int(SendDlgItemMessageW(hwnd, CFinishProgressDlg::kBar, PBM_GETPOS, 0, 0)));
}

void registerTemplate() {
  // The static's initializer runs once per process, however many dialogs are constructed and on
  // whichever threads.
  static const bool registered = [] {
    DialogTemplate t;
    t.title = "Lumora Progress";
    t.style = WS_POPUP | WS_CAPTION | DS_MODALFRAME | WS_VISIBLE;
    t.cx = 238;
    t.cy = 78;
    t.items = {
        {"Static", CFinishProgressDlg::kTitle, "No Title", SS_CENTER, 7, 10, 224, 10},
        {"Static", CFinishProgressDlg::kStatus, "", SS_CENTER, 7, 26, 224, 11},
        {PROGRESS_CLASSW, CFinishProgressDlg::kBar, "", WS_BORDER, 27, 46, 184, 14},
    };
    RegisterDialogTemplate(nullptr, CFinishProgressDlg::IDD, t);
    return true;
  }();
  (void)registered;
}

}  // namespace

CFinishProgressDlg::CFinishProgressDlg(const std::string& title) : title_(title) { registerTemplate(); }

void CFinishProgressDlg::setObserver(Observer observer) {
  std::lock_guard<std::mutex> lock(gObserverMutex);
  gObserver = std::move(observer);
}

HWND CFinishProgressDlg::create(HWND owner) {
  // Not owned by the page: the sheet closes right after the finish, and
  // the window stays its two seconds.
  owner_ = owner;
  return Create(nullptr);
}

void CFinishProgressDlg::setText(const std::string& text) {
  // The heap copy travels in lParam; the kTextMessage handler takes ownership of it and frees it.
  if (m_hWnd) PostMessageW(m_hWnd, kTextMessage, 0, LPARAM(new std::string(text)));
}

void CFinishProgressDlg::complete(int delayMs) {
  if (m_hWnd) PostMessageW(m_hWnd, kCompleteMessage, WPARAM(delayMs), 0);
}

BOOL CFinishProgressDlg::ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
                                              LRESULT& result, DWORD mapId) {
  if (mapId != 0) return FALSE;
  switch (message) {
    case WM_INITDIALOG: {
      SetDlgItemTextW(hwnd, kTitle, title_.c_str());
      SendDlgItemMessageW(hwnd, kBar, PBM_SETRANGE, 0, MAKELPARAM(0, 100));
      // One step per text without running past the end (the finish has
      // up to about twenty texts; the bar starts again past its end).
      SendDlgItemMessageW(hwnd, kBar, PBM_SETSTEP, 5, 0);
      RECT mine{}, over{};
      ::GetWindowRect(hwnd, &mine);
      HWND owner = owner_;
      if (owner) {
        ::GetWindowRect(owner, &over);
        // Example: an owner from 100 to 900 and a window 300 wide give x = 100 + (800 - 300) / 2 =
        // 350.
        const int x = over.left + ((over.right - over.left) - (mine.right - mine.left)) / 2;
        const int y = over.top + ((over.bottom - over.top) - (mine.bottom - mine.top)) / 2;
        ::SetWindowPos(hwnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
      }
      result = TRUE;
      return TRUE;
    }
    case kTextMessage: {
      std::unique_ptr<std::string> text(reinterpret_cast<std::string*>(lParam));
      SetDlgItemTextW(hwnd, kStatus, text->c_str());
      SendDlgItemMessageW(hwnd, kBar, PBM_STEPIT, 0, 0);
      tellObserver(hwnd);
      result = 0;
      return TRUE;
    }
    case kCompleteMessage: {
      // With FALSE, PBM_GETRANGE returns the upper limit, here 100.
      const LRESULT high = SendDlgItemMessageW(hwnd, kBar, PBM_GETRANGE, FALSE, 0);
      SendDlgItemMessageW(hwnd, kBar, PBM_SETPOS, WPARAM(high), 0);
      tellObserver(hwnd);
      ::SetTimer(hwnd, kCloseTimer, UINT(wParam), nullptr);
      result = 0;
      return TRUE;
    }
    case WM_TIMER:
      if (wParam != kCloseTimer) return FALSE;
      ::KillTimer(hwnd, kCloseTimer);
      ::DestroyWindow(hwnd);
      // The object may be deleted along with its window, so no member is touched from here on;
      // result belongs to the caller.
      result = 0;
      return TRUE;
    default:
      return FALSE;
  }
}
