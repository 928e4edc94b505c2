/*
 * Runs a long job on a worker thread while the calling thread keeps serving messages, and wraps
 * the dialog that shows the job's progress. The dialog exists from show() on; until then texts and
 * steps have nowhere to go and are dropped. The worker reports through the window object, and
 * runWithProgress dispatches what reaches the calling thread's queue. Once the job has ended, the
 * same loop runs on so that the dismissed dialog can close.
 */
#include "admin/setup/setupprogress.h"

#include "platform/com/com.h"
#include "platform/ui/window.h"
#include "tray/progressdlg.h"

#include <atomic>
#include <thread>

CSetupProgress::~CSetupProgress() = default;

CSetupProgressWindow::CSetupProgressWindow(const std::string& title, const std::vector<std::string>& steps,
                                           int barSteps)
    : title_(title), steps_(steps), barSteps_(barSteps) {}

CSetupProgressWindow::~CSetupProgressWindow() {
  // A window never dismissed goes now.
  if (dialog_ && !dismissed_) dialog_->dismiss(0);
}

void CSetupProgressWindow::show() {
  // The dialog deletes itself once its window has closed; without a
  // display there is none to make.
  if (dialog_ || !HaveDisplay()) return;
  // A checklist's length sets the range and barSteps_ is ignored: three steps give 3.
  dialog_ = new CProgressDlg(title_, steps_.empty() ? barSteps_ : int(steps_.size()));
  for (const std::string& step : steps_) dialog_->addStep(step);
  dialog_->setChecklist(!steps_.empty());
  dialog_->show(nullptr);
  window_ = dialog_->window();
}

void CSetupProgressWindow::setText(const std::string& text) {
  if (dialog_ && !dismissed_) dialog_->setText(text, -1);
}

void CSetupProgressWindow::nextStep() {
  if (window_ && !dismissed_) PostMessageW(window_, CProgressDlg::WM_PROGRESS_STEP, 0, -1);
}

void CSetupProgressWindow::dismiss(int delayMs) {
  if (dismissed_) return;
  // Set first, so later calls leave a dialog alone that may already have deleted itself.
  dismissed_ = true;
  if (dialog_) dialog_->dismiss(delayMs);
}

int runWithProgress(HWND window, const std::function<int()>& steps) {
  const DWORD mainThread = GetCurrentThreadId();
  std::atomic<bool> done{false};
  int result = -1;
  // The loop's queue exists before the worker's first post.
  MSG msg;
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
  std::thread worker([&] {
    const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    try {
      result = steps();
    } catch (...) {
      result = -1;
    }
    if (SUCCEEDED(init)) CoUninitialize();
    // Set before the post: a loop woken while this was still false would block again in
    // GetMessageW.
    done = true;
    PostThreadMessageW(mainThread, WM_NULL, 0, 0);
  });
  bool quit = false;
  while (!done && !quit) {
    if (GetMessageW(&msg, nullptr, 0, 0))
      DispatchMessageW(&msg);
    else
      quit = true;
  }
  // The worker uses this function's locals by reference, so even after WM_QUIT the job is waited
  // for. The join also makes `result` readable here.
  worker.join();
  // The dismissal's delay runs on this loop's timers.
  const DWORD until = GetTickCount() + 30000;
  // The signed difference survives the tick counter's wrap: from 0xFFFFFFF0 the deadline wraps to
  // 29984, and the difference is still 30000.
  while (!quit && window && IsWindow(window) && int(until - GetTickCount()) > 0) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        quit = true;
        break;
      }
      DispatchMessageW(&msg);
    }
  }
  return result;
}
