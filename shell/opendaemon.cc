/*
 * Runs work on a second thread while the calling thread keeps a please-wait window responsive.
 * runModal starts the worker and pumps messages; on the worker, run posts a request to show the
 * window, enters a COM apartment and calls the derived class's open. Before a box is shown,
 * closeWaitWindow can post WM_CLOSE to the window and wait for an event that the dialog procedure
 * sets on the window's own thread. The two threads share the window handle, guarded by shownLock,
 * and that event.
 */
#include "shell/opendaemon.h"

#include "platform/com/com.h"
#include "platform/ui/dialog.h"
#include "platform/win/msgloop.h"
#include "platform/win/pumpuntil.h"
#include "platform/win/window.h"

#include <mutex>

namespace qorshell {

namespace {

constexpr UINT kShowWaitWindow = WM_APP + 1;
constexpr DWORD kDsSetForeground = 0x0200;

// One worker body at a time in a process.
std::mutex& workerLock() {
  static std::mutex lock;
  return lock;
}

// The window of the running worker and the event its destruction sets.
std::mutex shownLock;
HWND shownWindow = nullptr;

HANDLE destroyedEvent() {
  // A manual-reset event: once set it stays set for later waits, until run resets it for the next
  // worker.
  static HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

INT_PTR waitDialogProc(HWND hwnd, UINT message, WPARAM, LPARAM) {
  switch (message) {
    case WM_INITDIALOG:
      return TRUE;
    case kShowWaitWindow:
      ShowWindow(hwnd, SW_SHOW);
      return TRUE;
    case WM_CLOSE: {
      // A window can be destroyed only by the thread that created it, which is why the worker
      // posts WM_CLOSE rather than destroying the window itself.
      DestroyWindow(hwnd);
      // Gone for every thread once DestroyWindow has returned.
      std::lock_guard<std::mutex> hold(shownLock);
      // The event is set only for the window the worker has published, so closing some other wait
      // window wakes nobody.
      if (shownWindow == hwnd) {
        shownWindow = nullptr;
        SetEvent(destroyedEvent());
      }
      return TRUE;
    }
    default:
      return FALSE;
  }
}

void registerTemplates() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (auto [id, textId, text] :
         {std::tuple{IDD_OPENMESSAGE, IDC_OPENMESSAGE_TEXT, "Please wait... opening email message."},
          std::tuple{IDD_OPENITEM, IDC_OPENITEM_TEXT, "Please wait... opening Outlook item."}}) {
      DialogTemplate box;
      box.title = "Brevimark Lumora";
      box.style = WS_POPUP | WS_CAPTION | DS_MODALFRAME | DS_CENTER | kDsSetForeground;
      box.cx = 192;
      box.cy = 64;
      box.fontName = "MS Sans Serif";
      box.fontSize = 8;
      DialogItemTemplate label;
      label.className = "Static";
      label.id = textId;
      label.text = text;
      label.style = SS_CENTER;
      label.x = 33;
      label.y = 27;
      label.cx = 124;
      label.cy = 8;
      box.items.push_back(label);
      RegisterDialogTemplate(nullptr, id, box);
    }
  });
}

}  // namespace

void pumpUntilEnded(HANDLE thread) {
  // A quit is held until the worker has ended (it still needs this thread's
  // messages, and its object outlives it only until this returns), then
  // posted again for the thread's outer loop.
  std::optional<int> quit;
  for (;;) {
    const DWORD result = MsgWaitForMultipleObjects(1, &thread, FALSE, INFINITE, QS_ALLINPUT);
    // With one handle, WAIT_OBJECT_0 means that the thread has ended and WAIT_OBJECT_0 + 1 that
    // messages are waiting.
    if (result != WAIT_OBJECT_0 + 1) break;  // ended, or the wait failed
    const std::optional<int> code = dispatchUntilQuit();
    if (code && !quit) quit = code;
  }
  if (quit) PostQuitMessage(*quit);
}

CWaitDialog::CWaitDialog(int templateId) {
  // The templates must be registered before the dialog is created, because it is looked up by its
  // id.
  registerTemplates();
  hwnd_ = CreateDialogParamW(nullptr, MAKEINTRESOURCEW(templateId), nullptr, &waitDialogProc, 0);
}

CWaitDialog::~CWaitDialog() { destroy(); }

void CWaitDialog::destroy() {
  // WM_CLOSE may already have destroyed the window, hence the IsWindow test. Clearing the handle
  // makes a second call, such as the destructor's after an explicit destroy, do nothing.
  if (hwnd_ && IsWindow(hwnd_)) DestroyWindow(hwnd_);
  hwnd_ = nullptr;
}

COpenDaemon::COpenDaemon(HWND* waitWindow)
    : CDaemon("OpenDaemon", false, false, false), waitWindow_(waitWindow) {}

void COpenDaemon::runModal() {
  ThreadHandles handles;
  // Without a running thread there is nothing to wait for, and open is not run on the calling
  // thread instead.
  if (start(&handles, THREAD_PRIORITY_NORMAL) == 0 || !handles.thread) {
    closeHandles(&handles);
    return;
  }
  pumpUntilEnded(handles.thread);
  closeHandles(&handles);
}

void COpenDaemon::closeWaitWindow() {
  HWND window;
  {
    std::lock_guard<std::mutex> hold(shownLock);
    window = shownWindow;
  }
  if (!window) return;
  // The lock is not held during the wait, because the dialog procedure takes it before it sets the
  // event; holding it would stall both threads until the timeout.
  if (PostMessageW(window, WM_CLOSE, 0, 0)) WaitForSingleObject(destroyedEvent(), 10000);
  std::lock_guard<std::mutex> hold(shownLock);
  // After a timeout the window is forgotten here, so a second call does not wait another ten
  // seconds.
  if (shownWindow == window) shownWindow = nullptr;
}

DWORD COpenDaemon::run() {
  // Held for the whole body, since there is one shownWindow and one event for all workers of the
  // process.
  std::lock_guard<std::mutex> body(workerLock());
  HWND window = waitWindow_ ? *waitWindow_ : nullptr;
  if (window) {
    std::lock_guard<std::mutex> hold(shownLock);
    // Reset before the window is published; otherwise the signal left by an earlier worker would
    // end the next wait at once.
    ResetEvent(destroyedEvent());
    shownWindow = window;
    PostMessageW(window, kShowWaitWindow, 0, 0);
  }
  const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  open();
  {
    std::lock_guard<std::mutex> hold(shownLock);
    shownWindow = nullptr;
  }
  if (SUCCEEDED(init)) CoUninitialize();
  return 0;
}

}  // namespace qorshell
