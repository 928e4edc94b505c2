// What the main frame tests share: the thread's loop as the program runs
// it (its filters see posted messages and keys), a pump through it with a
// bound, and the frame made as the start-up makes it.
#pragma once

#include "platform/ui/atlwin.h"
#include "platform/win/msgloop.h"
#include "viewer/shell/program/application.h"
#include "viewer/shell/program/exemodule.h"

#include <chrono>
#include <functional>
#include <utility>

namespace frametest {

inline bool runFilter(void* loop, MSG* msg) { return static_cast<CMessageLoop*>(loop)->PreTranslateMessage(msg); }

// The program's loop for this thread, installed while the object lives.
class ProgramLoop {
 public:
  ProgramLoop() {
    loop.AddMessageFilter(&accelerator);
    _Module.messageLoop = &loop;
    SetThreadMessageFilter(&runFilter, &loop);
  }
  ~ProgramLoop() {
    SetThreadMessageFilter(nullptr, nullptr);
    _Module.messageLoop = nullptr;
  }
  // Dispatches through the loop's filters, running its idle handlers when
  // the queue runs dry, until `done` (asked after each message) or
  // `seconds` pass.
  bool pumpUntil(const std::function<bool()>& done, int seconds = 60) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    MSG msg;
    bool idle = true;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      if (!PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        // As the program's loop: the idle handlers run once the queue runs dry.
        if (std::exchange(idle, false))
          loop.OnIdle(0);
        else
          MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
        continue;
      }
      idle = true;
      if (msg.message == WM_QUIT) {
        quitCode = int(msg.wParam);
        continue;
      }
      if (!loop.PreTranslateMessage(&msg)) DispatchMessageW(&msg);
    }
    return true;
  }

  CMessageLoop loop;
  CTranslateAccelerator accelerator;
  int quitCode = -1;
};

}  // namespace frametest
