/*
 * Runs a daemon thread that waits on named global events and the daemon's own stop event, and
 * turns a request to close into a WM_CLOSE posted to the main window. A single run() creates,
 * waits on and closes the named handles.
 */
#include "viewer/shell/program/shutdownmonitor.h"

#include "platform/win/msgloop.h"

#include <vector>

CShutdownMonitor::CShutdownMonitor(bool queryBarMode, std::function<HWND()> mainWindow)
    : CDaemon("shutdownMonitor", false, true, false),
      queryBarMode_(queryBarMode),
      mainWindow_(std::move(mainWindow)) {}

DWORD CShutdownMonitor::run() {
  shutdownEvent_ = CreateEventW(nullptr, TRUE, FALSE, "Global\\QOR_Lumora shutdown event");
  viewerShutdownEvent_ = CreateEventW(nullptr, TRUE, FALSE, "Global\\QOR_Lumora_Viewer_Shutdown");
  if (queryBarMode_)
    queryBarShutdownEvent_ = CreateEventW(nullptr, TRUE, FALSE, "Global\\QOR_Lumora_QueryBar_Shutdown");
  if (!shutdownEvent_ || !viewerShutdownEvent_) {
    for (HANDLE e : {shutdownEvent_, viewerShutdownEvent_, queryBarShutdownEvent_})
      if (e) CloseHandle(e);
    return 0;
  }

  // Positions matter, since the wait result is read by index: 2 is the stop event, which ends the
  // loop without closing the window, and 3 exists only when the query bar's event was created.
  std::vector<HANDLE> events{shutdownEvent_, viewerShutdownEvent_, getStopEvent()};
  if (queryBarShutdownEvent_) events.push_back(queryBarShutdownEvent_);
  bool close = false;
  for (;;) {
    const DWORD r = WaitForMultipleObjects(DWORD(events.size()), events.data(), FALSE, INFINITE);
    // The query bar stays when only the viewer is asked to close.
    if (queryBarMode_ && r == WAIT_OBJECT_0 + 1) {
      // A manual-reset event left set would satisfy the next wait at once and spin the loop.
      ResetEvent(viewerShutdownEvent_);
      continue;
    }
    close = r == WAIT_OBJECT_0 || r == WAIT_OBJECT_0 + 1 || (queryBarShutdownEvent_ && r == WAIT_OBJECT_0 + 3);
    break;
  }
  if (close) {
    HWND window = mainWindow_();
    if (window && IsWindow(window)) PostMessageW(window, WM_CLOSE, kShutdownClose, 0);
  }
  CloseHandle(shutdownEvent_);
  CloseHandle(viewerShutdownEvent_);
  if (queryBarShutdownEvent_) CloseHandle(queryBarShutdownEvent_);
  return 0;
}
