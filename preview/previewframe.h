// CPreviewFrame: the preview program's main window, a frame with the match
// commands above the document view.
#pragma once

#include "platform/ui/atlctrlw.h"
#include "platform/ui/atlwin.h"
#include "platform/ui/menu.h"
#include "preview/previewview.h"
#include "runtime/logger.h"
#include "skin/kivelwindow.h"

#include <functional>

constexpr UINT ID_APP_EXIT = 57665;

// Where the match toolbar's bitmaps 204 and 205 lie.
std::string previewBitmapFolder();

class CPreviewFrame : public CWindowImpl<CPreviewFrame>,
                      public Kivels::CKivelWindow<CPreviewFrame>,
                      public CMessageFilter {
 public:
  DECLARE_WND_CLASS("qorPreviewFrame")

  // `loop`: the main thread's loop, whose filters the frame joins while it
  // lives; `destroyed`: called from its WM_DESTROY (the program releases
  // its lock on the module there); `skin`: bound to its component
  // "viewer" when loaded (the program never loads one: a standard window).
  CPreviewFrame(CMessageLoop* loop, std::string requestArgument, std::function<void()> destroyed,
                Kivels::CKivel* skin = nullptr);
  ~CPreviewFrame() override;

  BOOL PreTranslateMessage(MSG* msg) override;
  void OnFinalMessage(HWND) override;

  CPreviewView& view() { return m_view; }
  // Whether the match command `id` (200 to 203) is enabled now.
  bool commandEnabled(UINT id) const;
  // The bars: the menu's command bar, the match toolbar and the rebar
  // holding both.
  HWND commandBar() const { return cmdBar_.m_hWnd; }
  HWND matchBar() const { return matchBar_; }
  HWND rebar() const { return rebar_; }
  // How many match states the view has posted so far.
  int matchStatesReceived() const { return matchStates_; }

  BEGIN_MSG_MAP(CPreviewFrame)
    // First: the binding happens on WM_NCCREATE.
    CHAIN_MSG_MAP(Kivels::CKivelWindow<CPreviewFrame>)
    MESSAGE_HANDLER(WM_CREATE, OnCreate)
    MESSAGE_HANDLER(WM_DESTROY, OnDestroy)
    MESSAGE_HANDLER(WM_SIZE, OnSize)
    MESSAGE_HANDLER(WM_MATCHSTATE, OnMatchState)
    NOTIFY_CODE_HANDLER(RBN_HEIGHTCHANGE, OnRebarHeight)
    MESSAGE_HANDLER(SCCVW_DISPLAYREADY, OnViewerNotification)
    MESSAGE_HANDLER(SCCVW_VIEWCHANGED, OnViewerNotification)
    MESSAGE_HANDLER(SCCVW_KEYDOWN, OnViewerNotification)
    MESSAGE_HANDLER(SCCVW_RAWTEXTREADY, OnViewerNotification)
    COMMAND_RANGE_HANDLER(ID_MATCH_FIRST, ID_MATCH_LAST, OnMatchCommand)
    COMMAND_ID_HANDLER(ID_APP_EXIT, OnFileExit)
  END_MSG_MAP()

 private:
  LRESULT OnCreate(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnDestroy(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnSize(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnMatchState(UINT, WPARAM wParam, LPARAM, BOOL&);
  LRESULT OnRebarHeight(int, LPNMHDR, BOOL&);
  LRESULT OnViewerNotification(UINT message, WPARAM wParam, LPARAM lParam, BOOL&);
  LRESULT OnMatchCommand(WORD, WORD id, HWND, BOOL&);
  LRESULT OnFileExit(WORD, WORD, HWND, BOOL&);

  void createMenu();
  void createMatchBar();
  void createRebar();
  void enableCommands(bool enable);
  void layout();

  CMessageLoop* loop_;
  std::string requestArgument_;
  std::function<void()> destroyed_;
  CSimpleLogger logger_;
  HMENU menu_ = nullptr;
  HMENU viewMenu_ = nullptr;  // the match commands' popup
  CCommandBarCtrl cmdBar_;
  HWND matchBar_ = nullptr;
  HIMAGELIST images_ = nullptr;
  HIMAGELIST hotImages_ = nullptr;
  HWND rebar_ = nullptr;
  bool enabled_ = false;
  int matchStates_ = 0;
  CPreviewView m_view;
};
