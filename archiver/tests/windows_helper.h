// Driving the archiver's windows from a test: answering message boxes,
// waiting for windows, and the New dialog's choices made from another
// thread while the test's thread runs it modally.
#pragma once

#include "archiver/newarchivedlg.h"
#include "platform/ui/dialog.h"
#include "platform/ui/tests/uitest.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <unistd.h>

namespace archivertest {

// A visible top-level window of this process (other programs on the same
// bus may show windows of the same title).
inline HWND findOwnWindow(const char* cls, const char* title) {
  for (HWND hwnd = FindWindowExW(nullptr, nullptr, cls, title); hwnd;
       hwnd = FindWindowExW(nullptr, hwnd, cls, title)) {
    DWORD process = 0;
    GetWindowThreadProcessId(hwnd, &process);
    if (process == DWORD(getpid()) && IsWindowVisible(hwnd)) return hwnd;
  }
  return nullptr;
}

// Answers the first box of `caption` with `button` and keeps its text.
class BoxAnswer {
 public:
  BoxAnswer(std::string caption, int button, int seconds = 30)
      : caption_(std::move(caption)), button_(button) {
    thread_ = std::thread([this, seconds] {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
      while (!stop_ && std::chrono::steady_clock::now() < end) {
        HWND box = findOwnWindow("#32770", caption_.c_str());
        if (box && GetDlgItem(box, 0xFFFF)) {
          text_ = GetWindowTextString(GetDlgItem(box, 0xFFFF));
          PostMessageW(box, WM_COMMAND, WPARAM(button_), 0);
          break;
        }
        Sleep(20);
      }
      done_ = true;
    });
  }
  ~BoxAnswer() { text(); }
  // Stops looking: a box that was not shown by now never will be.
  void stop() { stop_ = true; }
  // Waits for the box (or the end of the search); empty when none came.
  // Serves this thread's messages meanwhile: reading the box's text is a
  // call to the thread that owns it.
  std::string text() {
    if (thread_.joinable()) {
      uitest::pumpUntil([&] { return done_.load(); }, 120);
      thread_.join();
    }
    return text_;
  }

 private:
  std::string caption_;
  int button_;
  std::string text_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

inline HWND waitForWindow(const char* cls, const char* title, int seconds = 20) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (HWND hwnd = findOwnWindow(cls, title)) return hwnd;
    Sleep(20);
  }
  return nullptr;
}

// On a thread of its own: waits for the New dialog, picks the last entry
// of the medium list (the image chooser), types `name` and presses Start;
// then `then` runs there with the dialog.
inline std::thread driveNewDialog(const std::string& name, std::function<void(HWND)> then = nullptr) {
  return std::thread([name, then] {
    HWND dialog = waitForWindow("#32770", "Create New Lumora Archive");
    if (!dialog) return;
    HWND drives = GetDlgItem(dialog, CNewArchiveDlg::IDC_DRIVE);
    const LRESULT last = SendMessageW(drives, CB_GETCOUNT, 0, 0) - 1;
    SendMessageW(drives, CB_SETCURSEL, WPARAM(last), 0);
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(CNewArchiveDlg::IDC_DRIVE, CBN_SELENDOK), LPARAM(drives));
    SetWindowTextW(GetDlgItem(dialog, CNewArchiveDlg::IDC_NAME), name.c_str());
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(CNewArchiveDlg::IDC_START, BN_CLICKED), 0);
    if (then) then(dialog);
  });
}

}  // namespace archivertest
