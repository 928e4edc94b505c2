/*
 * Waits on the shutdown event and the thread's own stop event together, and posts WM_CLOSE only
 * for the first.
 */
#include "archiver/shutdownmonitor.h"

#include "platform/win/kernel.h"
#include "platform/win/window.h"

std::atomic<HWND> g_mainWindow{nullptr};

DWORD shutdownMonitor::run() {
  HANDLE shutdown = CreateEventW(nullptr, TRUE, FALSE, kShutdownEventName);
  if (!shutdown) return 0;
  // The wait reports the lowest signaled index, so shutdown wins when both are set.
  const HANDLE handles[] = {shutdown, getStopEvent()};
  const DWORD woken = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
  if (woken == WAIT_OBJECT_0) {
    HWND window = g_mainWindow.load();
    if (window && IsWindow(window)) PostMessageW(window, WM_CLOSE, 0, 0);
  }
  CloseHandle(shutdown);
  return 0;
}
