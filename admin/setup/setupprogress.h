// The progress of the administration program's long modes (the migration
// of an older configuration and the uninstall): the steps run on a worker
// thread and report through CSetupProgress; the window (the tray's
// CProgressDlg) lives on the main thread, which serves its loop meanwhile,
// and takes the posted texts and steps.
#pragma once

#include "platform/win/window.h"

#include <functional>
#include <string>
#include <vector>

class CProgressDlg;

class CSetupProgress {
 public:
  virtual ~CSetupProgress();
  // The message line (the bar form shows it and advances one unit).
  virtual void setText(const std::string& text) = 0;
  // The next checklist step becomes the running one.
  virtual void nextStep() = 0;
  // Every step done; the window closes after `delayMs`.
  virtual void dismiss(int delayMs) = 0;
};

// A CProgressDlg: the checklist form when `steps` are given, else the bar
// form with `barSteps` units. Shown over the desktop by `show`, on the main
// thread; texts and steps are posted from any thread.
class CSetupProgressWindow : public CSetupProgress {
 public:
  CSetupProgressWindow(const std::string& title, const std::vector<std::string>& steps, int barSteps = 0);
  ~CSetupProgressWindow() override;

  void show();
  void setText(const std::string& text) override;
  void nextStep() override;
  void dismiss(int delayMs) override;

  // The window; null before `show`, without a display, or once dismissed.
  HWND window() const { return window_; }

 private:
  const std::string title_;
  const std::vector<std::string> steps_;
  const int barSteps_;
  // Deletes itself once its window has closed; never used after `dismiss`.
  CProgressDlg* dialog_ = nullptr;
  HWND window_ = nullptr;
  bool dismissed_ = false;
};

// Runs `steps` on a new thread (COM initialised multi-threaded there) while
// the calling thread, the main one, serves its message loop; then serves
// the loop until `window` (when not null) has closed, at most 30 s. The
// answer of `steps`; -1 when it threw.
int runWithProgress(HWND window, const std::function<int()>& steps);
