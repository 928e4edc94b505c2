/*
 * Runs the console from start-up to exit code. The run function joins a single-threaded apartment
 * and, unless another instance's event already exists, starts the tray program, opens the frame
 * and serves its message loop. The shutdown watcher runs beside that loop and is stopped once it
 * ends. The two events count by their names' existence, as nothing here signals or waits on them.
 */
#include "console/program.h"

#include "archiver/shutdownmonitor.h"
#include "console/consoleframe.h"
#include "platform/com/com.h"
#include "platform/ui/commctrl.h"
#include "platform/win/kernel.h"
#include "runtime/files.h"
#include "settings/qorproperties.h"

namespace console {

namespace {

constexpr int kWidth = 625, kHeight = 325;
constexpr char kRunningEvent[] = "Global\\QOR_Lumora_Running";
constexpr char kInstanceEvent[] = "Surface Lumora Meter";
constexpr char kTrayMutex[] = "Global\\QOR_Lumora_UI_Running";

void startTray() {
  // Opening the mutex only tests for its name; ownership is not taken, so the handle is closed at
  // once.
  HANDLE running = OpenMutexW(SYNCHRONIZE, FALSE, kTrayMutex);
  if (running) {
    CloseHandle(running);
    return;
  }
  // A COM error ends only this attempt, and the caller goes on to open the frame.
  try {
    IPropertiesPtr settings;
    ComCheck(settings.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL));
    BSTR folder;
    ComCheck(settings->getExecutableDirectoryPath(&folder));
    // A tray program that does not start is not reported.
    runProgram(makePath(folder, "qorLmrUI", ""), "", false);
  } catch (const _com_error&) {
  }
}

}  // namespace

int run(int, char**) {
  HANDLE systemRunning = CreateEventW(nullptr, TRUE, FALSE, kRunningEvent);
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  INITCOMMONCONTROLSEX controls;
  controls.dwICC = ICC_BAR_CLASSES;
  InitCommonControlsEx(&controls);
  int result = 0;
  HANDLE instance = CreateEventW(nullptr, TRUE, FALSE, kInstanceEvent);
  // CreateEventW also succeeds for an existing name, so the error code must be read before another
  // call can overwrite it.
  if (instance && GetLastError() == ERROR_ALREADY_EXISTS) {
    if (HWND first = FindWindowW(nullptr, kTitle)) SetForegroundWindow(first);
  } else {
    startTray();
    CMessageLoop loop;
    // Centres the frame: on a screen 1920 wide, 960 - 312 = 648, since 625 / 2 truncates.
    const int left = GetSystemMetrics(SM_CXSCREEN) / 2 - kWidth / 2;
    const int top = GetSystemMetrics(SM_CYSCREEN) / 2 - kHeight / 2;
    shutdownMonitor watcher;
    CDaemon::ThreadHandles handles;
    CActivityConsoleFrame frame(&loop);
    if (frame.Create(nullptr, RECT{left, top, left + kWidth, top + kHeight}, kTitle,
                     WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN | WS_CLIPSIBLINGS, WS_EX_APPWINDOW)) {
      frame.ShowWindow(SW_SHOWNORMAL);
      watcher.start(&handles, THREAD_PRIORITY_NORMAL);
      result = loop.Run();
      CDaemon::stop(&handles, 5000, false);
      CDaemon::closeHandles(&handles);
    }
  }
  if (instance) CloseHandle(instance);
  CoUninitialize();
  if (systemRunning) CloseHandle(systemRunning);
  return result;
}

}  // namespace console
