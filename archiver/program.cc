#include "archiver/program.h"

#include "archiver/archivecatalog.h"
#include "archiver/archiverframe.h"
#include "archiver/qorarchiver.h"
#include "archiver/shutdownmonitor.h"
#include "platform/com/com.h"
#include "platform/com/module.h"
#include "platform/com/registration.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/dialog.h"
#include "platform/win/memorybound.h"
#include "platform/ui/superclass.h"
#include "platform/win/folders.h"
#include "platform/win/pumpuntil.h"
#include "runtime/exceptions.h"
#include "settings/qorproperties.h"
#include "skin/kivel.h"
#include "skin/selectedskin.h"
#include "tray/progressdlg.h"

#include <strings.h>

#include <optional>
#include <thread>

namespace archiver {

namespace {

constexpr char kRunningEvent[] = "Global\\QOR_Lumora_Running";
constexpr char kBeacon[] = "Global\\Lumora Archive Applet Single Instance Beacon";
constexpr char kTrayWindow[] = "Lumora TrayUI";
constexpr UINT WM_ARCHIVE_CATALOG_CREATED = WM_USER + 315;
constexpr int kWidth = 580, kHeight = 350;
constexpr DWORD kBarClasses = 0x4, kCoolClasses = 0x400;

const char* const kCatalogSteps[] = {"Creating the Archive Catalog", "Re-Starting the Indexing Service",
                                     "Starting The Archive Catalog", "Finished"};

int runProgram(CServerAppModule& module, CSimpleLogger& log) {
  Kivels::CKivel skin;
  Kivels::loadSelectedSkin(skin);
  createCatalogIfMissing();

  CJetArchiveStore store;
  try {
    store.start();
  } catch (const CLumoraStorageException& e) {
    log.write("The archive database cannot be opened: " + e.getMessage() + "\n");
  }
  ArchiverServices services;
  services.store = &store;
  services.log = &log;
  services.archivesFolder = CJetArchiveStore::archiveStoreDirectory();
  services.makeCatalog = [] { return std::make_unique<CArchiveCatalog>(); };

  CMessageLoop loop;
  bool locked = false;
  CArchiverFrame frame(services, skin.isLoaded() ? &skin : nullptr, &loop, [&] {
    if (locked) module.Unlock();
    locked = false;
  });
  const int left = GetSystemMetrics(SM_CXSCREEN) / 2 - kWidth / 2;
  const int top = GetSystemMetrics(SM_CYSCREEN) / 2 - kHeight / 2;
  int exitCode = 0;
  if (frame.Create(nullptr, RECT{left, top, left + kWidth, top + kHeight}, kArchiverTitle,
                   WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN | WS_CLIPSIBLINGS, WS_EX_APPWINDOW | WS_EX_WINDOWEDGE)) {
    module.Lock();
    locked = true;
    frame.ShowWindow(SW_SHOWNORMAL);
    exitCode = loop.Run();
  }
  if (frame.m_hWnd) frame.DestroyWindow();
  try {
    store.stop();
  } catch (const CLumoraStorageException&) {
  }
  return exitCode;
}

}  // namespace

Token scanCommandLine(const std::string& commandLine) {
  size_t at = commandLine.find_first_of("-/");
  while (at != std::string::npos) {
    const size_t next = commandLine.find_first_of("-/", at + 1);
    std::string token = commandLine.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
    const size_t first = token.find_first_not_of(" \t\"");
    token = first == std::string::npos ? std::string() : token.substr(first, token.find_last_not_of(" \t\"") - first + 1);
    if (strcasecmp(token.c_str(), "UnregServer") == 0) return Token::kUnregServer;
    if (strcasecmp(token.c_str(), "RegServer") == 0) return Token::kRegServer;
    if (strcasecmp(token.c_str(), "Automation") == 0 || strcasecmp(token.c_str(), "Embedding") == 0)
      return Token::kAutomation;
    at = next;
  }
  return Token::kNone;
}

long registerProgram(const std::string& programPath) {
  HRESULT hr = com::registerTypeLibrary(TypeLib_QORArchiver, programPath);
  if (SUCCEEDED(hr)) hr = com::registerAppId(TypeLib_QORArchiver, programPath);
  return hr;
}

long unregisterProgram(const std::string& programPath) {
  const HRESULT app = com::unregisterAppId(TypeLib_QORArchiver, programPath);
  const HRESULT lib = com::unregisterTypeLibrary(TypeLib_QORArchiver);
  return FAILED(app) ? app : lib;
}

bool createCatalogIfMissing(const std::function<void(int)>& stepShown) {
  if (archiveCatalogExists()) return false;
  // The window deletes itself once dismissed.
  auto* progress = new CProgressDlg("Creating Archive Catalog. Please Wait", int(std::size(kCatalogSteps)));
  for (const char* step : kCatalogSteps) progress->addStep(step);
  progress->setChecklist(true);
  progress->show(nullptr);
  int step = 0;
  auto advance = [progress, &step, &stepShown] {
    if (HWND window = progress->window()) PostMessageW(window, CProgressDlg::WM_PROGRESS_STEP, 0, -1);
    if (stepShown) stepShown(step);
    ++step;
  };
  // The steps wait on the indexer for seconds each. This thread's loop has
  // not started yet, so it pumps here meanwhile: otherwise the checklist
  // would show nothing until every step had ended.
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread steps([&] {
    const bool joined = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    try {
      advance();
      createArchiveCatalog(advance);
    } catch (...) {
      // The program goes on without the catalog, as when a step fails.
    }
    if (joined) CoUninitialize();
    SetEvent(done);
  });
  std::optional<int> quit;
  while (WaitForSingleObject(done, 0) != WAIT_OBJECT_0) {
    MsgWaitForMultipleObjects(1, &done, FALSE, INFINITE, QS_ALLINPUT);
    // A quit taken here belongs to the program's loop, posted again below.
    if (std::optional<int> taken = dispatchUntilQuit()) quit = taken;
  }
  steps.join();
  CloseHandle(done);
  if (quit) PostQuitMessage(*quit);
  progress->dismiss(1000);
  if (HWND tray = FindWindowW(nullptr, kTrayWindow)) PostMessageW(tray, WM_ARCHIVE_CATALOG_CREATED, 0, 0);
  return true;
}

int run(int argc, char** argv) {
  HANDLE running = CreateEventW(nullptr, TRUE, FALSE, kRunningEvent);
  const bool systemRuns = running && GetLastError() == ERROR_ALREADY_EXISTS;
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
    if (running) CloseHandle(running);
    return -1;
  }
  INITCOMMONCONTROLSEX controls;
  controls.dwICC = kBarClasses | kCoolClasses;
  InitCommonControlsEx(&controls);
  static CServerAppModule module;
  module.m_dwTimeOut = 5000;
  module.m_dwPause = 1000;
  module.Init(nullptr, nullptr, &LIBID_QORArchiver);

  std::string commandLine;
  for (int i = 1; i < argc; ++i) commandLine += (i > 1 ? " " : "") + std::string(argv[i]);
  const Token token = scanCommandLine(commandLine);
  int exitCode = 0;
  HANDLE beacon = nullptr;
  if (token == Token::kRegServer || token == Token::kUnregServer) {
    const std::string path = folders::executable();
    exitCode = int(token == Token::kRegServer ? registerProgram(path) : unregisterProgram(path));
  } else if (!systemRuns) {
    MessageBoxW(nullptr, "The Brevimark Lumora Archive Applet Requires Brevimark Lumora Running to Proceed.",
                "Brevimark Archive Applet", MB_OK);
  } else if (!(beacon = CreateEventW(nullptr, FALSE, FALSE, kBeacon))) {
    exitCode = 1;
  } else if (GetLastError() == ERROR_ALREADY_EXISTS) {
    if (HWND first = FindWindowW(nullptr, kArchiverTitle)) SetForegroundWindow(first);
  } else {
    // A disc image is outside input: a hostile one must fail its own
    // allocation, not take the machine's memory.
    memorybound::limitProcess(memorybound::serverShare());
    module.StartMonitor();
    module.RegisterClassObjects(CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED);
    CoResumeClassObjects();
    CSimpleLogger log("AAP", true, true);
    shutdownMonitor watcher;
    CDaemon::ThreadHandles handles;
    watcher.start(&handles, 0);
    exitCode = runProgram(module, log);
    CDaemon::stop(&handles, 5000, false);
    CDaemon::closeHandles(&handles);
    module.StopMonitor();
    Sleep(module.m_dwPause);
  }
  module.Term();
  if (beacon) CloseHandle(beacon);
  if (running) CloseHandle(running);
  CoUninitialize();
  return exitCode;
}

}  // namespace archiver
