/*
 * Keeps a small window in the corner of the work area while the query bar is out of sight.
 * Creating the window also creates the query bar, and the two then take turns: showing the bar
 * hides the launcher, and the bar's closing command brings it back. Catalog and refresh messages
 * go to the current search model. Closing takes down the bar, then the window, then the message
 * loop.
 */
#include "viewer/querybar/launcher.h"

#include "platform/ui/wingdi.h"
#include "platform/win/msgloop.h"
#include "platform/win/window.h"
#include "viewer/querybar/querybar.h"
#include "viewer/querybar/querybarview.h"
#include "viewer/search/searchmodel.h"
#include "viewer/view/applicationmodel.h"

namespace {

RECT workArea() {
  RECT work{0, 0, 0, 0};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  return work;
}

}  // namespace

CLauncher::CLauncher(Kivels::CKivel* skin, CMessageLoop* loop, std::function<void(HWND)> setMainWindow)
    : Kivels::CKivelWindow<CLauncher>("launcher", "launcher", skin),
      skin_(skin),
      loop_(loop),
      setMainWindow_(std::move(setMainWindow)),
      log("LAU", false, true) {}

CLauncher::~CLauncher() { delete queryBar; }

// Falls back to 48 x 48 when there is no skin, no such resource or segment, an empty segment, or
// an exception from the skin.
SIZE CLauncher::launcherSize() {
  try {
    if (Kivels::CKivelResource* resource = skin_ ? skin_->getResource("viewer-template") : nullptr) {
      if (resource->hasSegment("launcher.all")) {
        const RECT segment = resource->getSegment("launcher.all");
        const SIZE size{segment.right - segment.left, segment.bottom - segment.top};
        if (size.cx > 0 && size.cy > 0) return size;
      }
    }
  } catch (...) {
  }
  // A launcher of no size would leave the program without a visible window.
  log.write("The skin has no \"launcher.all\" segment of \"viewer-template\"; the launcher is 48 x 48.\n");
  return SIZE{kFallbackSize, kFallbackSize};
}

HWND CLauncher::create() {
  const RECT work = workArea();
  const SIZE size = launcherSize();
  // Bottom-right corner: a work area of 1920 x 1040 and a size of 48 x 48 give {1872, 992, 1920,
  // 1040}.
  const RECT rect{work.right - size.cx, work.bottom - size.cy, work.right, work.bottom};
  if (!Create(nullptr, rect, "Brevimark Lumora Launcher",
              WS_POPUP | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_SYSMENU,
              WS_EX_LAYERED | WS_EX_TOOLWINDOW))
    return nullptr;
  AcceptFromOtherPrograms(m_hWnd, {WM_CLOSE, kRightEdge, kCatalogsChanged, kRefresh});
  SetWindowPos(HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  return m_hWnd;
}

void CLauncher::OnFinalMessage(HWND) { delete this; }

LRESULT CLauncher::OnCreate(UINT, WPARAM, LPARAM, BOOL&) {
  // This handler runs inside Create, so the main window is known before the query bar is made, and
  // both are set when create returns.
  if (setMainWindow_) setMainWindow_(m_hWnd);
  queryBar = new CQueryBar(skin_, loop_);
  queryBar->create(m_hWnd);
  return 0;
}

// Draws nothing, but the BeginPaint and EndPaint pair validates the window; without it WM_PAINT
// would come again and again.
LRESULT CLauncher::OnPaint(UINT, WPARAM, LPARAM, BOOL&) {
  PAINTSTRUCT ps;
  BeginPaint(m_hWnd, &ps);
  EndPaint(m_hWnd, &ps);
  return 0;
}

LRESULT CLauncher::OnClose(UINT, WPARAM wParam, LPARAM lParam, BOOL&) {
  // A close met inside the view's menu or one of its dialogs waits until
  // that command has ended: the view's code is still on the stack.
  if (CQueryBarView* view = queryBar ? queryBar->getView() : nullptr; view && view->isRunningCommand()) {
    HWND self = m_hWnd;
    // Captures the handle and not the object, so nothing here depends on the launcher still
    // existing. The posted WM_CLOSE comes back to this handler and is tested again.
    view->afterCommand([self, wParam, lParam] { ::PostMessageW(self, WM_CLOSE, wParam, lParam); });
    return 0;
  }
  try {
    if (queryBar) queryBar->destroy();
    DestroyWindow();
    PostQuitMessage(0);
  } catch (...) {
    log.write("OnClose caught exception.\n");
  }
  return 0;
}

LRESULT CLauncher::OnMoving(UINT, WPARAM, LPARAM lParam, BOOL&) {
  auto* r = reinterpret_cast<RECT*>(lParam);
  RECT old;
  GetWindowRect(&old);
  const RECT w = workArea();
  // The size is taken from the window as it stands, so a corrected edge moves the opposite one
  // with it: 48 wide, dragged to 1900..1948 against a right limit of 1920, it becomes 1872..1920.
  const int width = old.right - old.left, height = old.bottom - old.top;
  bool changed = false;
  if (r->left < w.left) {
    r->left = w.left;
    r->right = w.left + width;
    changed = true;
  }
  if (r->right > w.right) {
    r->right = w.right;
    r->left = w.right - width;
    changed = true;
  }
  if (r->top < w.top) {
    r->top = w.top;
    r->bottom = w.top + height;
    changed = true;
  }
  if (r->bottom > w.bottom) {
    r->bottom = w.bottom;
    r->top = w.bottom - height;
    changed = true;
  }
  return changed ? TRUE : FALSE;
}

LRESULT CLauncher::OnRightEdge(UINT, WPARAM, LPARAM, BOOL&) {
  RECT r;
  GetWindowRect(&r);
  const RECT w = workArea();
  // Keeps the top and the size; SWP_SHOWWINDOW also brings back a hidden launcher.
  SetWindowPos(nullptr, w.right - (r.right - r.left), r.top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_SHOWWINDOW);
  return 0;
}

LRESULT CLauncher::OnShowQueryBar(WORD, WORD, HWND, BOOL&) {
  if (queryBar) queryBar->showQueryBar();
  ShowWindow(SW_HIDE);
  return 0;
}

LRESULT CLauncher::OnQueryBarClosed(WORD, WORD, HWND, BOOL&) {
  ShowWindow(SW_SHOW);
  return 0;
}

LRESULT CLauncher::OnRightClick(UINT, WPARAM, LPARAM, BOOL&) {
  // The tray program is found by its window title; if there is no such window the click does
  // nothing.
  if (HWND tray = FindWindowW(nullptr, "Lumora TrayUI")) {
    ::SetForegroundWindow(tray);
    ::PostMessageW(tray, kTrayMenu, 0, 0);
  }
  return 0;
}

LRESULT CLauncher::OnCatalogsChanged(UINT, WPARAM, LPARAM, BOOL&) {
  CApplicationModel* model = getCurrentApplicationModel();
  if (CSearchModel* search = model ? model->getSearchModel() : nullptr) {
    // The catalogs are read again before the filter is reset and the search refreshed, so that
    // both follow the new list.
    search->reloadCatalogs();
    search->resetCatalogFilter();
    search->refresh();
  }
  return 0;
}

LRESULT CLauncher::OnRefresh(UINT, WPARAM, LPARAM, BOOL&) {
  CApplicationModel* model = getCurrentApplicationModel();
  if (CSearchModel* search = model ? model->getSearchModel() : nullptr) search->refresh();
  return 0;
}
