/*
 * Takes the viewer process from COM initialisation to its exit code. A registration switch does
 * its work and returns early; otherwise the configuration and the user's settings are checked
 * before any class is offered. The classes are registered suspended and resumed only when the tray
 * program is running. After that the process runs a bare message loop for automation, or runMode,
 * which brings up the query bar or the main window. _Module carries the state these steps share:
 * mode, skin, message loop and main window.
 */
#include "viewer/shell/program/viewerprogram.h"

#include "platform/com/com.h"
#include "platform/com/singleuse.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/dialog.h"
#include "platform/win/kernel.h"
#include "platform/win/msgloop.h"
#include "platform/win/window.h"
#include "runtime/files.h"
#include "settings/qorproperties.h"
#include "skin/selectedskin.h"
#include "viewer/shell/program/application.h"
#include "viewer/shell/program/exemodule.h"
#include "viewer/shell/program/shutdownmonitor.h"
#include "viewer/shell/program/startup.h"
#include "viewer/shell/program/waitresseventsink.h"
#include "viewer/querybar/launcher.h"

#include <filesystem>

namespace {

using viewerstartup::Switch;

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_Application, CApplication)
OBJECT_ENTRY(CLSID_WaitressEventSink, CWaitressEventSink)
END_OBJECT_MAP()

// The tray program's folder is the settings server's executable folder.
void startTray() {
  // A COM failure is swallowed: the tray is then not started, and runViewer goes on to its
  // shutdown either way.
  try {
    IPropertiesPtr settings;
    ComCheck(settings.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL));
    BSTR folder;
    ComCheck(settings->getExecutableDirectoryPath(&folder));
    const std::string program = (std::filesystem::path(folder) / "qorLmrUI").string();
    runProgram(program, "/viewer", false);
  } catch (const _com_error&) {
  }
}

void loadSkin() {
  // Owned by _Module until runMode deletes it after the loop.
  _Module.skinWrapper = new CKivelWrapper;
  _Module.skinLoaded = Kivels::loadSelectedSkin(_Module.skinWrapper->kivel, _Module.queryBarMode);
}

int runMode(int showCommand) {
  CMessageLoop loop;
  CTranslateAccelerator filter;
  loop.AddMessageFilter(&filter);
  // Points at a local, so it must be cleared before this function returns.
  _Module.messageLoop = &loop;
  int result = 0;
  // Without the tray's window nothing is loaded or shown, and the result is 0.
  if (FindWindowW(nullptr, "Lumora TrayUI")) {
    loadSkin();
    bool run = true;
    HANDLE queryBarRunning = nullptr;
    if (_Module.queryBarMode) {
      run = false;
      if (!_Module.skinLoaded) {
        MessageBoxW(nullptr, "Skins must be enabled to use the Lumora Query Bar.\nProgram will exit.",
                    "Brevimark Lumora Error", MB_OK);
      } else {
        // The handle stays open until the loop has ended, so the name exists for as long as this
        // query bar runs. CreateEventW also returns a valid handle for an existing event, so only
        // the GetLastError call right after it can tell the two cases apart.
        queryBarRunning = CreateEventW(nullptr, TRUE, FALSE, "Global\\QOR_Lumora_QueryBar_Running");
        // An event that existed already: another query bar runs.
        if (queryBarRunning && GetLastError() != ERROR_ALREADY_EXISTS) {
          _Module.showSplash();
          auto* launcher = new CLauncher(_Module.skin(), &loop, [](HWND window) { _Module.mainWindow = window; });
          run = launcher->create() != nullptr;
          // A launcher that got no window is deleted here; one that did is left alive for the
          // loop.
          if (!run) delete launcher;
          _Module.closeSplash();
        }
      }
    } else {
      _Module.showSplash();
      CComObject<CApplication>* app = nullptr;
      if (SUCCEEDED(CComObject<CApplication>::CreateInstance(&app))) {
        app->setUserControl(true);
        if (_Module.mainWindow) ShowWindow(_Module.mainWindow, showCommand);
      }
      _Module.closeSplash();
      // Success is judged by the main window and not by the HRESULT, so an application object
      // without a window does not enter the loop; its user control is taken back instead.
      run = _Module.mainWindow != nullptr;
      if (!run && app) app->setUserControl(false);
    }
    if (run) {
      // The window is passed as a function, so the monitor reads the current value and not the one
      // at its start.
      CShutdownMonitor monitor(_Module.queryBarMode, [] { return _Module.mainWindow; });
      CDaemon::ThreadHandles handles;
      monitor.start(&handles);
      result = loop.Run();
      // The monitor's threads are stopped before its handles are closed and before the skin is
      // deleted.
      CDaemon::stop(&handles, 5000, false);
      CDaemon::closeHandles(&handles);
    }
    delete _Module.skinWrapper;
    _Module.skinWrapper = nullptr;
    _Module.skinLoaded = false;
    if (queryBarRunning) CloseHandle(queryBarRunning);
  }
  _Module.messageLoop = nullptr;
  return result;
}

}  // namespace

int runViewer(const std::vector<std::string>& argv, int showCommand) {
  // Marks that a program of the system runs; held until the process ends.
  HANDLE running = CreateEventW(nullptr, TRUE, FALSE, "Global\\QOR_Lumora_Running");
  int exitCode = 0;
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  INITCOMMONCONTROLSEX icc{sizeof(INITCOMMONCONTROLSEX), ICC_COOL_CLASSES | ICC_BAR_CLASSES};
  InitCommonControlsEx(&icc);
  _Module.commandLine = argv;
  _Module.init(ObjectMap, &LIBID_QORVIEWLib);

  std::string commandLine;
  // The program's own name is left out: {"viewer", "/a", "/b"} becomes "/a /b".
  for (size_t i = 1; i < argv.size(); ++i) commandLine += (i > 1 ? " " : "") + argv[i];
  const Switch option = viewerstartup::scanCommandLine(commandLine);
  if (option == Switch::UnregServer || option == Switch::RegServer) {
    HRESULT hr;
    if (option == Switch::UnregServer) {
      viewerstartup::unregisterProgram();
      hr = _Module.UnregisterServer(TRUE);
    } else {
      viewerstartup::registerProgram(_Module.modulePath);
      hr = _Module.RegisterServer(TRUE);
    }
    // This path returns early, so it repeats the teardown at the end of the function. The HRESULT
    // becomes the exit code, with S_OK as 0.
    _Module.Term();
    CoUninitialize();
    if (running) CloseHandle(running);
    return int(hr);
  }
  const bool automation = option == Switch::Automation || option == Switch::Embedding;
  _Module.queryBarMode = option == Switch::QueryBar;

  bool ends = false;
  if (!viewerstartup::isConfigured()) {
    // Refused before the wizard starts, as this process will register no class.
    CoRefuseSingleUse();
    runProgram((std::filesystem::path(_Module.modulePath).parent_path() / "qorLmrAdmin").string(), "/wizard",
               false);
    ends = true;
  } else if (!viewerstartup::hasUserSettings()) {
    CoRefuseSingleUse();
    MessageBoxW(nullptr, viewerstartup::readOneUserMessage().c_str(), viewerstartup::kCaption, MB_OK);
    ends = true;
  }
  if (!ends) {
    _Module.StartMonitor();
    // Suspended classes cannot be activated yet, so no client gets in before the tray check below.
    // Single use means that one registration serves one client.
    _Module.RegisterClassObjects(CLSCTX_LOCAL_SERVER, REGCLS_SINGLEUSE | REGCLS_SUSPENDED);
    // Opened only to learn whether the mutex exists; the handle is closed again at once.
    HANDLE tray = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, "Global\\QOR_Lumora_UI_Running");
    if (!tray) {
      // A client that started this process is told now, not handed a
      // process that is about to end.
      CoRefuseSingleUse();
      startTray();
    } else {
      CloseHandle(tray);
      CoResumeClassObjects();
      if (automation) {
        // For automation no skin is loaded and no window is created here; clients drive the
        // process through the registered classes.
        CMessageLoop loop;
        CTranslateAccelerator filter;
        loop.AddMessageFilter(&filter);
        _Module.messageLoop = &loop;
        exitCode = loop.Run();
        _Module.messageLoop = nullptr;
      } else {
        exitCode = runMode(showCommand);
      }
    }
    _Module.RevokeClassObjects();
    // No new client can connect once the classes are revoked; the pause gives calls still under
    // way time to finish.
    Sleep(_Module.m_dwPause);
    _Module.StopMonitor();
  }
  _Module.Term();
  CoUninitialize();
  if (running) CloseHandle(running);
  return exitCode;
}
