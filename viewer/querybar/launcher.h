// The query-bar mode's main window: a small skinned, layered, topmost tool
// window at the bottom-right corner of the work area. It owns the query-bar
// model; a click on its control slides the bar in and hides the launcher,
// the bar's closing shows it again, a right click opens the tray program's
// menu, and closing it ends the program. It deletes itself after its
// window's final message.
#pragma once

#include "platform/ui/atlwin.h"
#include "platform/ui/nonclient.h"
#include "runtime/logger.h"
#include "skin/kivelwindow.h"

#include <functional>

class CQueryBar;

class CLauncher : public CWindowImpl<CLauncher>, public Kivels::CKivelWindow<CLauncher> {
 public:
  DECLARE_WND_CLASS_EX("BrevimarkLumoraQuerybarLauncher", CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS, COLOR_WINDOW + 1)

  static constexpr UINT kRightEdge = WM_USER + 50;
  static constexpr UINT kCatalogsChanged = 5003;
  static constexpr UINT kRefresh = 10103;
  static constexpr int kShowQueryBar = 5000;
  static constexpr int kQueryBarClosed = 302;
  static constexpr UINT kTrayMenu = WM_USER + 310;
  // The size without a "launcher.all" segment in the skin.
  static constexpr int kFallbackSize = 48;

  // `setMainWindow` learns the window as the program's main window.
  CLauncher(Kivels::CKivel* skin, CMessageLoop* loop, std::function<void(HWND)> setMainWindow);
  ~CLauncher() override;

  HWND create();
  CQueryBar* getQueryBar() const { return queryBar; }
  // The window's size as the skin gives it.
  SIZE launcherSize();

  BEGIN_MSG_MAP(CLauncher)
  CHAIN_MSG_MAP(Kivels::CKivelWindow<CLauncher>)
  MESSAGE_HANDLER(WM_CREATE, OnCreate)
  MESSAGE_HANDLER(WM_DESTROY, OnNothing)
  MESSAGE_HANDLER(WM_ACTIVATE, OnNothing)
  MESSAGE_HANDLER(WM_PAINT, OnPaint)
  MESSAGE_HANDLER(WM_CLOSE, OnClose)
  MESSAGE_HANDLER(WM_MOVING, OnMoving)
  MESSAGE_HANDLER(kRightEdge, OnRightEdge)
  COMMAND_ID_HANDLER(kShowQueryBar, OnShowQueryBar)
  COMMAND_ID_HANDLER(kQueryBarClosed, OnQueryBarClosed)
  MESSAGE_HANDLER(WM_NCRBUTTONDOWN, OnRightClick)
  MESSAGE_HANDLER(WM_RBUTTONDOWN, OnRightClick)
  MESSAGE_HANDLER(kCatalogsChanged, OnCatalogsChanged)
  MESSAGE_HANDLER(kRefresh, OnRefresh)
  END_MSG_MAP()

  void OnFinalMessage(HWND) override;

 private:
  LRESULT OnCreate(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnNothing(UINT, WPARAM, LPARAM, BOOL&) { return 0; }
  LRESULT OnPaint(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnClose(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnMoving(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnRightEdge(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnShowQueryBar(WORD, WORD, HWND, BOOL&);
  LRESULT OnQueryBarClosed(WORD, WORD, HWND, BOOL&);
  LRESULT OnRightClick(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnCatalogsChanged(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnRefresh(UINT, WPARAM, LPARAM, BOOL&);

  Kivels::CKivel* skin_;
  CMessageLoop* loop_;
  std::function<void(HWND)> setMainWindow_;
  CQueryBar* queryBar = nullptr;
  CSimpleLogger log;
};
