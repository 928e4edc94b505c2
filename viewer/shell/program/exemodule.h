// The viewer program's module: the local server's lock count and idle
// end, and the few values every window of the program shares.
#pragma once

#include "platform/com/module.h"
#include "platform/ui/atlwin.h"
#include "skin/kivel.h"

#include <string>
#include <vector>

class CSplashWindow;

// The holder of the process's one skin.
class CKivelWrapper {
 public:
  virtual ~CKivelWrapper() = default;
  Kivels::CKivel kivel;
};

class CExeModule : public CServerAppModule {
 public:
  HRESULT init(com::ObjectMapEntry* map, const GUID* libid);

  void showSplash();
  void closeSplash();
  // Called by the splash window as it goes.
  void splashGone(CSplashWindow* splash);

  // The skin for a window made now; null when the process runs unskinned.
  Kivels::CKivel* skin() const { return skinLoaded && skinWrapper ? &skinWrapper->kivel : nullptr; }

  // The thread's loop while a mode runs (the module's loop table has one
  // entry: the main thread's).
  CMessageLoop* GetMessageLoop() const { return messageLoop; }

  std::string modulePath;
  HWND mainWindow = nullptr;
  bool queryBarMode = false;
  CSplashWindow* splashWindow = nullptr;
  bool skinLoaded = false;
  CKivelWrapper* skinWrapper = nullptr;
  CMessageLoop* messageLoop = nullptr;
  // The program's words as started (a saved stream's path among them).
  std::vector<std::string> commandLine;
};

// The start-up's own filter: keys and mouse messages for a control hosted
// below a child of a top-level window go to that child first
// (WM_FORWARDMSG). No hosted control answers here, so it never swallows.
class CTranslateAccelerator : public CMessageFilter {
 public:
  BOOL PreTranslateMessage(MSG* msg) override;
};

extern CExeModule _Module;
