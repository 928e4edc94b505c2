// The container in which the channel bar shows its current pane: a caption
// with the pane's title over the pane's window. Closing it, or a press in
// the result view, asks the bar to slide it out.
#pragma once

#include "platform/ui/atlwin.h"
#include "skin/kivelwindow.h"
#include "viewer/panes/channelpane.h"

class CGenericPane : public CWindowImpl<CGenericPane>, public Kivels::CKivelWindow<CGenericPane> {
 public:
  DECLARE_WND_CLASS("BrevimarkLumoraGenericPane")
  static constexpr UINT kClosePanes = WM_USER + 1001;  // 2025
  static constexpr WORD kCloseCommand = 5100;

  // `skin` null: the container is a plain captioned tool window.
  CGenericPane(CChannelBar* owner, Kivels::CKivel* skin);

  HWND create(HWND parent);
  void setPane(CChannelPane* pane);
  CChannelPane* getPane() const { return pane_; }
  bool isSkinned() const { return skin_ != nullptr; }

  void afterPaint(HWND, HDC) override {}
  void afterErase(HWND, HDC) override {}
  void OnFinalMessage(HWND) override { delete this; }

  BEGIN_MSG_MAP(CGenericPane)
  CHAIN_MSG_MAP(Kivels::CKivelWindow<CGenericPane>)
  MESSAGE_HANDLER(WM_SIZE, OnSize)
  MESSAGE_HANDLER(WM_PAINT, OnPaint)
  MESSAGE_HANDLER(WM_PRINTCLIENT, OnPaint)
  MESSAGE_HANDLER(WM_CLOSE, OnClose)
  MESSAGE_HANDLER(kClosePanes, OnClose)
  COMMAND_ID_HANDLER(kCloseCommand, OnCloseCommand)
  END_MSG_MAP()

  // The rectangle the pane's window fills.
  RECT paneRect() const;

 private:
  LRESULT OnSize(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnPaint(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnClose(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnCloseCommand(WORD, WORD, HWND, BOOL&);

  CChannelBar* owner_;
  Kivels::CKivel* skin_;
  HWND parent_ = nullptr;
  CChannelPane* pane_ = nullptr;
};
