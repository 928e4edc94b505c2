// CProgressDlg: a small modeless window that shows the steps of a long
// sequence while the thread that runs them is busy.
//
// Two looks: the bar form (title, message line and a bar that advances one
// unit per text) and the checklist form, which paints the step labels
// itself, the steps done marked, the running step in green bold, with a
// percent bar above them.
//
// The caller constructs it, adds the steps, shows it, posts texts and
// finally dismisses it; the window then closes itself after the delay and
// the object deletes itself. The caller never uses the object after
// `dismiss` and never deletes it.
//
// The window lives on the process's main thread (GTK has one), whose loop
// must run: `show` from another thread waits there until the window
// exists, so that the first text always finds it. Texts and the dismissal
// are posted, so a caller that blocks for minutes does not stop the
// painting.
//
// The checklist's marks come from bitmap 306 of the administration
// program's installed pictures; without it the list has no images and the
// texts and the percent bar are drawn alone.
#pragma once

#include "platform/ui/atldlg.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/wingdi.h"
#include "runtime/logger.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

class CProgressDlg : public CDialogImpl<CProgressDlg> {
 public:
  enum { IDD = 306 };
  // The controls of the tray program's template.
  static constexpr int kTitleControl = 304;
  static constexpr int kMessageControl = 303;
  static constexpr int kProgressBar = 305;

  static constexpr UINT WM_PROGRESS_TEXT = WM_USER + 100;
  static constexpr UINT WM_PROGRESS_DISMISS = WM_USER + 101;
  static constexpr UINT WM_PROGRESS_STEP = WM_USER + 102;

  CProgressDlg(const std::string& title, int stepCount);

  void addStep(const std::string& label);
  // Before `show`.
  void setChecklist(bool checklist) { checklist_ = checklist; }
  // Before `show`: the checklist's bitmap, in place of the installed one.
  void setChecklistBitmap(const std::string& file) { checklistBitmap_ = file; }
  // The administration program's bitmap 306 where the installation keeps it.
  static std::string installedChecklistBitmap();
  // Creates the window over `parent` (null: the desktop) on the main
  // thread and returns once it exists; when it cannot be made the later
  // texts and the dismissal go nowhere.
  void show(HWND parent);
  // Keeps the text (the bar form shows it) and moves to `step`.
  void setText(const std::string& text, int step);
  // Completes every step, then closes the window after `delayMs`.
  void dismiss(int delayMs);

  // The window, null before `show` or when it could not be made.
  HWND window() const { return window_; }
  // The checklist's images, null when their bitmap could not be loaded.
  HIMAGELIST checklistImages() const { return images_; }

  BEGIN_MSG_MAP(CProgressDlg)
  MESSAGE_HANDLER(WM_INITDIALOG, OnInitDialog)
  MESSAGE_HANDLER(WM_PAINT, OnPaint)
  MESSAGE_HANDLER(WM_PROGRESS_TEXT, OnText)
  MESSAGE_HANDLER(WM_PROGRESS_DISMISS, OnDismiss)
  MESSAGE_HANDLER(WM_PROGRESS_STEP, OnStepMessage)
  MESSAGE_HANDLER(WM_TIMER, OnTimer)
  END_MSG_MAP()

  void OnFinalMessage(HWND) override;

  // The tray program's dialog 306, registered once per process.
  static void registerTemplate();

  // The window's client height in checklist form for `steps` labels.
  static int checklistHeight(size_t steps);
  // The checklist's percent for a current step.
  static int percentOf(int currentStep, size_t steps);

 private:
  ~CProgressDlg() override;

  LRESULT OnInitDialog(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnPaint(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnText(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnDismiss(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnStepMessage(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnTimer(UINT, WPARAM, LPARAM, BOOL&);
  void OnStep(int index);
  void paintChecklist(HDC dc, RECT area);
  std::string currentText();

  CSimpleLogger logger_;
  std::atomic<HWND> window_{nullptr};
  HWND parent_ = nullptr;
  HWND titleControl_ = nullptr;
  HWND messageControl_ = nullptr;
  HWND progressBar_ = nullptr;
  const std::string title_;
  // Written by the caller, read by the window's thread.
  std::mutex textLock_;
  std::string text_;
  const int stepCount_;
  bool checklist_ = false;
  std::string checklistBitmap_ = installedChecklistBitmap();
  HIMAGELIST images_ = nullptr;
  std::vector<std::string> steps_;
  int currentStep_ = -1;
};

// The percent bar of the checklist: the bar filled with the hot-track
// colour and the percent text centred, inverted over the filled part.
void drawProgressBar(HDC dc, RECT rect, int percent);
