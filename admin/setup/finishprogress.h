// The small window "Lumora Progress" that the wizard's finish shows: a
// title line, the current step's text and a bar one step further per text.
// It lives on the thread that made it; texts may come from any thread (they
// are posted). Once completed it closes itself after the delay and the
// object deletes itself with its window.
#pragma once

#include "admin/setup/configwizard.h"
#include "platform/ui/atldlg.h"

#include <functional>
#include <string>

class CFinishProgressDlg : public CDialogImpl<CFinishProgressDlg>, public CFinishProgress {
 public:
  enum { IDD = 237, kTitle = 1061, kStatus = 1059, kBar = 1060 };
  explicit CFinishProgressDlg(const std::string& title);

  // The modeless window, centred over `owner`; null when it cannot be made.
  HWND create(HWND owner);
  void setText(const std::string& text) override;
  // The bar full, and the window gone `delayMs` later.
  void complete(int delayMs);
  // Told each text and the bar's position once the window shows them, on
  // the window's thread (how a test watches every step).
  using Observer = std::function<void(const std::string& text, int position)>;
  static void setObserver(Observer observer);

  BOOL ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result,
                            DWORD mapId) override;
  void OnFinalMessage(HWND) override { delete this; }

 private:
  enum { kTextMessage = WM_APP + 237, kCompleteMessage, kCloseTimer = 1 };
  std::string title_;
  HWND owner_ = nullptr;
};
