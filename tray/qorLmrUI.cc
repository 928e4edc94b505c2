// qorLmrUI: the tray program, which brings the system up at logon and
// takes it down again.
//   qorLmrUI [/quiet | /viewer | /install | /RegServer | /UnregServer]
// One runs per user: a second start ends at once. The registration
// switches end the program without registering anything (it serves no
// class).
#include "monitors/qormonitor.h"
#include "platform/ui/dialog.h"
#include "platform/win/kernel.h"
#include "runtime/files.h"
#include "runtime/registrykey.h"
#include "tray/trayprogram.h"
#include "tray/trayui.h"

#include <atomic>
#include <cstdio>
#include <thread>

namespace {

// The module: what the program holds for its whole life.
struct CTrayModule {
  HANDLE running = nullptr;   // "Global\QOR_Lumora_UI_Running"
  std::string programPath;
  HANDLE shutdown = nullptr;  // "Global\QOR_Lumora_UI_Shutdown"
  std::atomic<HWND> window{nullptr};
  DWORD mainThread = 0;
};

CTrayModule _Module;

// "Global\QOR_Lumora_UI_Shutdown" set by any program closes the tray as
// its Exit command does. Without the event the tray runs without it.
void startShutdownWatcher() {
  _Module.shutdown = CreateEventW(nullptr, TRUE, FALSE, "Global\\QOR_Lumora_UI_Shutdown");
  if (!_Module.shutdown) return;
  std::thread([] {
    WaitForSingleObject(_Module.shutdown, INFINITE);
    CloseHandle(_Module.shutdown);
    HWND window = _Module.window;
    if (window && IsWindow(window)) PostMessageW(window, WM_CLOSE, 0, 0);
  }).detach();
}

std::string settingText(IqorProperties* settings, const char* xpath, const _variant_t& fallback,
                        bool* missing = nullptr) {
  VARIANT value;
  ComCheck(settings->getXPath(xpath, fallback, &value));
  _variant_t held(value);
  if (missing) *missing = held.isMissing();
  if (held.vt != VT_BSTR) return {};
  return held.bstrVal;
}

// Whether this user may run a tray here; on the way, the first start
// writes the repository locations.
bool checkConfiguration() {
  bool tray = true;
  try {
    if (!isConfigured()) {
      runProgram(makePath(getExecutableDirectory(), "qorLmrAdmin", ""), "/wizard", false);
      return false;
    }
    bool hasOwnSettings = false;
    try {
      IqorPropertiesPtr user;
      ComCheck(user.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL));
      bool missing = true;
      settingText(user, "/*/*", vtMissing, &missing);
      hasOwnSettings = !missing;
    } catch (const _com_error&) {
    }
    IqorPropertiesPtr system;
    ComCheck(system.CreateInstance(CLSID_SystemProperties, nullptr, CLSCTX_ALL));
    if (!hasOwnSettings) {
      tray = false;
      const std::string name = settingText(system, "/*/user/@name", _variant_t(""));
      const std::string domain = settingText(system, "/*/user/@domain", _variant_t(""));
      MessageBoxW(nullptr, trayprogram::otherUserMessage(name, domain).c_str(), "Brevimark Lumora",
                  MB_OK);
      return false;
    }
    bool missing = false;
    settingText(system, "/*/repository/user/@location", vtMissing, &missing);
    if (missing) {
      ComCheck(system->setXPath("/*/repository/user/@location",
                                _variant_t(getApplicationDataFolder(true, true))));
      ComCheck(system->setXPath("/*/repository/system/@location",
                                _variant_t(getApplicationDataFolder(false, true))));
    }
  } catch (const _com_error& e) {
    char code[16];
    std::snprintf(code, sizeof code, "%08X", unsigned(e.Error()));
    MessageBoxW(nullptr, (std::string("qorLmrUI: ") + code + " " + e.ErrorMessage()).c_str(),
                "Lumora Alert", MB_OK);
  }
  return tray;
}

void runTray(trayprogram::Option option) {
  startShutdownWatcher();
  auto* tray = new CTrayUI;
  HWND window = tray->create();
  _Module.window = window;
  if (window) {
    PostMessageW(window, trayui::kStartup, option == trayprogram::Option::Quiet ? 1 : 0, 0);
    if (option == trayprogram::Option::Install)
      PostMessageW(window, WM_COMMAND, trayui::kActivityConsole, 0);
    if (option == trayprogram::Option::Viewer)
      PostMessageW(window, WM_COMMAND, trayui::kNewSearch, 0);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  }
  _Module.window = nullptr;
  // The shutdown's progress window closes itself meanwhile.
  Sleep(1000);
  delete tray;
}

}  // namespace

int main(int argc, char** argv) {
  std::string commandLine;
  for (int i = 1; i < argc; ++i) commandLine += (i > 1 ? " " : "") + std::string(argv[i]);
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  _Module.mainThread = GetCurrentThreadId();

  _Module.running = CreateMutexW(nullptr, FALSE, "Global\\QOR_Lumora_UI_Running");
  if (!_Module.running || GetLastError() == ERROR_ALREADY_EXISTS) {
    if (_Module.running) CloseHandle(_Module.running);
    CoUninitialize();
    return 0;
  }
  _Module.programPath = getExecutablePath();

  const trayprogram::Option option = trayprogram::parseCommandLine(commandLine);
  if (option != trayprogram::Option::RegServer && option != trayprogram::Option::UnregServer &&
      checkConfiguration())
    runTray(option);

  CloseHandle(_Module.running);
  CoUninitialize();
  return 0;
}
