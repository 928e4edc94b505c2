// What the four channel panes share as windows: a hidden child of the
// container made with an empty rectangle, the erase in the background
// colour, hide and focus; and the small toolbar and list they build.
#pragma once

#include "platform/ui/atlctrls.h"
#include "platform/ui/atlwin.h"
#include "platform/ui/commbars.h"
#include "viewer/panes/channelpane.h"
#include "viewer/panes/viewericons.h"

#include <functional>
#include <string>
#include <vector>

class CSearchModel;

// The application's search model as the panes reach it; the frame says
// where it comes from (none: the panes run without a model).
CSearchModel* getPanesSearchModel();
void setPanesSearchModelSource(std::function<CSearchModel*()> source);

template <class T>
class CChannelPaneImpl : public CChannelPane, public CWindowImpl<T> {
 public:
  explicit CChannelPaneImpl(CChannelBar* bar) : bar_(bar) {}

  void hide() override { this->ShowWindow(SW_HIDE); }
  void setFocus() override { ::SetFocus(this->m_hWnd); }
  bool isEnabled() override { return true; }
  void terminate() override {}
  HWND getPaneWindow() override { return this->m_hWnd; }
  void OnFinalMessage(HWND) override { delete static_cast<T*>(this); }

 protected:
  bool createPane(HWND container, COLORREF background, const char* name, DWORD style) {
    container_ = container;
    background_ = background;
    return this->Create(container, RECT{}, name, style) != nullptr;
  }
  LRESULT OnEraseBackground(UINT, WPARAM wParam, LPARAM, BOOL&) {
    fillClipBox(reinterpret_cast<HDC>(wParam), background_);
    return 1;
  }

  CChannelBar* bar_;
  HWND container_ = nullptr;
  COLORREF background_ = 0;
};

struct PaneButton {
  const char* text;  // null: a separator
  int image;
  int command;
  bool enabled;
};

// The panes' flat list-style toolbar with text beside its pictures: the
// icons `normal`, and those shown under the mouse (`hot`) or, when
// `hotIsDisabled`, for disabled buttons instead.
HWND createPaneToolbar(HWND parent, const std::vector<PaneButton>& buttons, std::initializer_list<int> normal,
                       std::initializer_list<int> hot, bool hotIsDisabled = false);
// A report list over `parent`'s client area in the pane's colours.
HWND createPaneList(HWND parent, const char* name, int id, DWORD style, DWORD exStyle, COLORREF background);
// Gives a check-box list the check-box pictures of bitmap 297 (shared by
// every list, never destroyed); without the file the list keeps its own.
void setCheckBoxImages(HWND list);
// A push button in the default GUI font.
HWND createPaneButton(HWND parent, const char* text, int id, int cx, int cy, bool enabled);
void enableToolButton(HWND toolbar, int command, bool enabled);
bool isToolButtonEnabled(HWND toolbar, int command);
