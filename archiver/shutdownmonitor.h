// The shutdown watcher: a worker thread that waits for the system-wide
// shutdown event and then asks the program's main window to close.
//
// Linked by the windowed programs that must close with the system (the
// archiver, the preview program, the activity console). Each stores its
// main frame's handle in `g_mainWindow` when the frame is created; the
// watcher only reads it, and posts WM_CLOSE to it when the event is set
// and it is a live window.
//
//   shutdownMonitor monitor;
//   CDaemon::ThreadHandles handles;
//   monitor.start(&handles, 0);          // before the main window exists
//   ... message loop ...
//   CDaemon::stop(&handles, 5000, false);
//   CDaemon::closeHandles(&handles);
#pragma once

#include "platform/win/msgloop.h"
#include "runtime/daemon.h"

#include <atomic>

// The process-wide main-window handle.
extern std::atomic<HWND> g_mainWindow;

// Manual reset, set by the tray program to end the whole system.
inline constexpr const char* kShutdownEventName = "Global\\QOR_Lumora shutdown event";

class shutdownMonitor : public CDaemon {
 public:
  shutdownMonitor() : CDaemon("shutdownMonitor", false, true, false) {}

 protected:
  bool initInstance() override { return true; }
  DWORD run() override;
};
