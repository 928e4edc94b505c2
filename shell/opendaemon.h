// The worker of the Outlook roads and its please-wait window.
//
// The calling thread makes the please-wait dialog (103 for messages, 106
// for items) hidden and without owner, then runs the worker with
// `runModal`, which keeps the thread's messages flowing until the worker
// ends. The worker shows the window, runs `open` in a single-threaded
// apartment of its own, and before any error box asks the calling thread
// to close the window and waits until it is gone. One worker body runs at
// a time in a process.
#pragma once

#include "runtime/daemon.h"
#include "platform/ui/window.h"

#include <string>

namespace qorshell {

inline constexpr int IDD_OPENMESSAGE = 103;
inline constexpr int IDD_OPENITEM = 106;
inline constexpr int IDC_OPENMESSAGE_TEXT = 201;
inline constexpr int IDC_OPENITEM_TEXT = 202;

// The please-wait box: modeless, hidden; WM_CLOSE destroys it.
class CWaitDialog {
 public:
  explicit CWaitDialog(int templateId);
  ~CWaitDialog();
  CWaitDialog(const CWaitDialog&) = delete;
  CWaitDialog& operator=(const CWaitDialog&) = delete;
  HWND* handle() { return &hwnd_; }
  // Destroys the window when it still exists.
  void destroy();

 private:
  HWND hwnd_ = nullptr;
};

// Dispatches the calling thread's messages until `thread` has ended, or
// until the wait itself fails (a wait that fails once fails for ever).
void pumpUntilEnded(HANDLE thread);

class COpenDaemon : public CDaemon {
 public:
  explicit COpenDaemon(HWND* waitWindow);

  // Starts the worker and pumps the calling thread's messages until it has
  // ended; a wait that fails ends the loop too.
  void runModal();

  // On the worker: posts WM_CLOSE to the shown please-wait window and
  // waits (up to 10 s) until the calling thread has destroyed it; nothing
  // when no window is shown.
  static void closeWaitWindow();

 protected:
  DWORD run() override;
  virtual void open() = 0;

  HWND* waitWindow_;
};

}  // namespace qorshell
