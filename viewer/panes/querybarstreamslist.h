// The query bar's pop-up list of saved streams: a topmost tool window of
// 450 x 125 pixels with the streams' names and descriptions, sorted by
// name. The bar's streams command toggles it; a double click hides it and
// opens the selected stream, whose search then runs in the bar. It deletes
// itself when its window is destroyed.
#pragma once

#include "platform/ui/atlwin.h"
#include "platform/ui/commctrl.h"
#include "skin/kivelwindow.h"

class CQueryBarStreamsList : public CWindowImpl<CQueryBarStreamsList>,
                             public Kivels::CKivelWindow<CQueryBarStreamsList> {
 public:
  static constexpr int kListId = 2;

  // `skin` may be null (the built-in look).
  explicit CQueryBarStreamsList(Kivels::CKivel* skin);

  HWND create(HWND queryBar);
  // Hidden: fills the list and shows the window; visible: hides it.
  void toggle();
  void makeTopmost(HWND insertAfter);
  HWND getList() const { return list_; }

  BEGIN_MSG_MAP(CQueryBarStreamsList)
  CHAIN_MSG_MAP(Kivels::CKivelWindow<CQueryBarStreamsList>)
  MESSAGE_HANDLER(WM_CREATE, OnCreate)
  MESSAGE_HANDLER(WM_SIZE, OnSize)
  MESSAGE_HANDLER(WM_CLOSE, OnClose)
  MESSAGE_HANDLER(WM_DESTROY, OnDestroy)
  MESSAGE_HANDLER(WM_PAINT, OnPaint)
  MESSAGE_HANDLER(WM_ACTIVATE, OnActivate)
  NOTIFY_HANDLER(kListId, NM_DBLCLK, OnDblClk)
  END_MSG_MAP()

 protected:
  void OnFinalMessage(HWND) override { delete this; }

 private:
  LRESULT OnCreate(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnSize(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnClose(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnDestroy(UINT, WPARAM, LPARAM, BOOL&) { return 0; }
  LRESULT OnPaint(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnActivate(UINT, WPARAM, LPARAM, BOOL&) { return 0; }
  LRESULT OnDblClk(int, LPNMHDR, BOOL&);

  void fill();
  COLORREF background() const;

  Kivels::CKivel* skin_;
  HWND list_ = nullptr;
};
