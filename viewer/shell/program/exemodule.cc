/*
 * Starts the program's module, manages its splash window and offers input to hosted controls.
 * showSplash stores the window, closeSplash only posts WM_CLOSE to it, and splashGone clears the
 * pointer once the window reports its end. Separately, the message filter forwards keyboard and
 * mouse messages to an ancestor of the focused window.
 */
#include "viewer/shell/program/exemodule.h"

#include "runtime/files.h"
#include "viewer/shell/program/splashwindow.h"

CExeModule _Module;

HRESULT CExeModule::init(com::ObjectMapEntry* map, const GUID* libid) {
  mainWindow = nullptr;
  modulePath = getExecutablePath();
  const HRESULT hr = Init(map, nullptr, libid);
  if (SUCCEEDED(hr)) {
    m_dwTimeOut = 1;
    m_dwPause = 1;
  }
  return hr;
}

void CExeModule::showSplash() {
  if (splashWindow) return;
  auto* splash = new CSplashWindow(335, 60000, nullptr, queryBarMode);
  splash->setGone([this](CSplashWindow* gone) { splashGone(gone); });
  // A splash that fails to create is deleted here and never stored, so a later call can try again.
  if (!splash->create()) {
    delete splash;
    return;
  }
  splashWindow = splash;
}

void CExeModule::closeSplash() {
  if (splashWindow && splashWindow->m_hWnd && ::IsWindow(splashWindow->m_hWnd))
    ::PostMessageW(splashWindow->m_hWnd, WM_CLOSE, 0, 0);
}

void CExeModule::splashGone(CSplashWindow* splash) {
  if (splashWindow == splash) splashWindow = nullptr;
}

BOOL CTranslateAccelerator::PreTranslateMessage(MSG* msg) {
  const bool keyboard = msg->message >= 0x0100 && msg->message <= 0x0109;
  const bool mouse = msg->message >= 0x0200 && msg->message <= 0x020D;
  if (!keyboard && !mouse) return FALSE;
  HWND focus = GetFocus();
  if (!focus || !(GetWindowLongPtrW(focus, GWL_STYLE) & WS_CHILD)) return FALSE;
  HWND top = focus;
  // Climbs to the outermost child window, the one directly below the top-level window.
  for (HWND parent = GetParent(top); parent && (GetWindowLongPtrW(parent, GWL_STYLE) & WS_CHILD);
       parent = GetParent(top))
    top = parent;
  // WM_FORWARDMSG carries a pointer: only windows of this thread are asked.
  return SendMessageW(top, 0x037F, 0, reinterpret_cast<LPARAM>(msg)) == 1 ? TRUE : FALSE;
}
