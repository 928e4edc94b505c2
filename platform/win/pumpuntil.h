// Pumping inside a nested loop. A WM_QUIT such a loop takes from the queue
// belongs to the thread's outer loop: dropping it would keep a program that
// was asked to end (SIGTERM, PostQuitMessage) running.
#pragma once

#include "platform/win/msgloop.h"

#include <optional>

// Dispatches the calling thread's waiting messages up to a WM_QUIT, which is
// taken but not dispatched; its code is returned. The caller posts it again
// (PostQuitMessage) once it has stopped pumping.
inline std::optional<int> dispatchUntilQuit() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) return int(msg.wParam);
    DispatchMessageW(&msg);
  }
  return std::nullopt;
}

// Dispatches the calling thread's waiting messages; false when a WM_QUIT
// came, which is posted again (same code) for the outer loop. The nested
// loop must then stop waiting: input stays available from then on.
inline bool pumpWaitingMessages() {
  const std::optional<int> quit = dispatchUntilQuit();
  if (quit) PostQuitMessage(*quit);
  return !quit;
}
