#include "preview/program.h"

#include "archiver/shutdownmonitor.h"
#include "platform/com/com.h"
#include "platform/com/module.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/dialog.h"
#include "platform/win/registry.h"
#include "preview/previewframe.h"
#include "preview/request.h"

#include <stdlib.h>

#include <string>

namespace preview {

namespace {

constexpr char kMissingArgument[] =
    "qorPreview.exe requires the full path to a request XML file as its command line argument.";
constexpr int kWidth = 720, kHeight = 520;
constexpr DWORD kBarClasses = 0x4, kCoolClasses = 0x400;

LSTATUS setString(const std::string& key, const char* name, const std::string& value) {
  HKEY k = nullptr;
  LSTATUS status = RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                   nullptr, &k, nullptr);
  if (status != ERROR_SUCCESS) return status;
  status = RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          DWORD(value.size() + 1));
  RegCloseKey(k);
  return status;
}

int runPreview(CServerAppModule& module, const std::string& argument) {
  if (argument.empty()) {
    preview::showError(kMissingArgument);
    return 1;
  }
  CMessageLoop loop;
  bool locked = false;
  // Never loaded: the frame draws as a standard window.
  Kivels::CKivel skin;
  CPreviewFrame frame(&loop, argument, [&] {
    // The window was the last lock: the program ends at once.
    module.m_dwTimeOut = 0;
    module.m_dwPause = 0;
    if (locked) module.Unlock();
    locked = false;
  }, &skin);
  const int left = GetSystemMetrics(SM_CXSCREEN) / 2 - kWidth / 2;
  const int top = GetSystemMetrics(SM_CYSCREEN) / 2 - kHeight / 2;
  HWND hwnd = frame.Create(nullptr, RECT{left, top, left + kWidth, top + kHeight}, "qorPreview",
                           WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN | WS_CLIPSIBLINGS,
                           WS_EX_APPWINDOW | WS_EX_WINDOWEDGE);
  if (!hwnd) return 0;
  if (frame.view().requestFailed()) {
    DestroyWindow(hwnd);
    return 1;
  }
  module.Lock();
  locked = true;
  frame.ShowWindow(SW_SHOWNORMAL);
  return loop.Run();
}

}  // namespace

long registerApplication() {
  LSTATUS status = setString(std::string("AppID\\") + kAppId, nullptr, "qorPreview");
  if (status == ERROR_SUCCESS) status = setString("AppID\\qorPreview.EXE", "AppID", kAppId);
  return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(status);
}

long unregisterApplication() {
  LSTATUS a = SHDeleteKeyW(HKEY_CLASSES_ROOT, "AppID\\qorPreview.EXE");
  LSTATUS b = SHDeleteKeyW(HKEY_CLASSES_ROOT, (std::string("AppID\\") + kAppId).c_str());
  for (LSTATUS s : {a, b})
    if (s != ERROR_SUCCESS && s != ERROR_FILE_NOT_FOUND) return HRESULT_FROM_WIN32(s);
  return S_OK;
}

int run(int argc, char** argv) {
  // The window draws with Cairo alone: the toolkit's OpenGL probe at
  // display start (a software renderer here, some hundred milliseconds of
  // loading and relocating) buys nothing but a later first paint.
  setenv("GDK_GL", "disable", 0);
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return -1;
  // The bar and cool bar classes (the match bar's buttons among them).
  INITCOMMONCONTROLSEX controls;
  controls.dwICC = kBarClasses | kCoolClasses;
  InitCommonControlsEx(&controls);
  static CServerAppModule module;
  module.m_dwTimeOut = 5000;
  module.m_dwPause = 1000;
  module.Init(nullptr);
  const std::string tail = commandLineTail(argc, argv);
  int exitCode = 0;
  const Keyword keyword = scanKeywords(tail);
  if (keyword == Keyword::kRegServer || keyword == Keyword::kUnregServer) {
    exitCode = int(keyword == Keyword::kRegServer ? registerApplication() : unregisterApplication());
  } else {
    module.StartMonitor();
    shutdownMonitor watcher;
    CDaemon::ThreadHandles handles;
    watcher.start(&handles, 0);
    if (keyword == Keyword::kAutomation) {
      // Nothing holds the module: its monitor ends the loop after its
      // time-out instead of leaving an invisible process behind.
      module.Lock();
      module.Unlock();
      CMessageLoop loop;
      exitCode = loop.Run();
    } else {
      exitCode = runPreview(module, tail);
    }
    CDaemon::stop(&handles, 5000, false);
    CDaemon::closeHandles(&handles);
    Sleep(module.m_dwPause);
    module.StopMonitor();
  }
  module.Term();
  CoUninitialize();
  return exitCode;
}

}  // namespace preview
