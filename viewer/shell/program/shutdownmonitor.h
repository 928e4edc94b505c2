// The thread beside the viewer's loop that closes the main window when the
// system shuts down or another program asks the viewer (or the query bar)
// to close. It posts at most one WM_CLOSE, with wParam 1079, in its life.
#pragma once

#include "platform/win/msgloop.h"
#include "platform/win/window.h"
#include "runtime/daemon.h"

#include <atomic>
#include <functional>

class CShutdownMonitor : public CDaemon {
 public:
  static constexpr WPARAM kShutdownClose = WM_USER + 55;  // 1079

  // `mainWindow` is asked for the window to close when an event is set.
  CShutdownMonitor(bool queryBarMode, std::function<HWND()> mainWindow);

 protected:
  DWORD run() override;

 private:
  bool queryBarMode_;
  std::function<HWND()> mainWindow_;
  HANDLE shutdownEvent_ = nullptr;
  HANDLE viewerShutdownEvent_ = nullptr;
  HANDLE queryBarShutdownEvent_ = nullptr;
};
