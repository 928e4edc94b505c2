/*
 * Keeps a native toolbar control in step with the toolbar list of the streams model. setSubstreams
 * and onToolbarChanged both empty the bar and let build refill it, numbering the stream buttons by
 * their position in the list. Clicks and tooltips go the other way, from command number to button
 * label and from label to the model, so the label is the key and no stream pointers are held. The
 * window must exist before either refill, because build does nothing without it.
 */
#include "viewer/shell/program/streamstoolbar.h"

#include "platform/ui/commctrl.h"
#include "platform/ui/wingdi.h"
#include "viewer/search/searchmodel.h"
#include "viewer/search/substreamsmodel.h"
#include "viewer/panes/viewericons.h"

#include <utility>

namespace {

// The superclassed toolbar control's procedure.
WNDPROC toolbarProc() {
  // Looked up once and kept for the process. The common controls are initialised first because the
  // toolbar class must be registered before its procedure can be read; if the class is not found,
  // default processing stands in.
  static const WNDPROC proc = [] {
    INITCOMMONCONTROLSEX icc;
    icc.dwSize = sizeof icc;
    icc.dwICC = ICC_BAR_CLASSES;
    InitCommonControlsEx(&icc);
    WNDCLASSEXW wc;
    return GetClassInfoExW(nullptr, TOOLBARCLASSNAMEW, &wc) ? wc.lpfnWndProc : &DefWindowProcW;
  }();
  return proc;
}

// Tooltips and clicks both ignore a label of this many bytes or more: 259 passes, 260 does not.
constexpr size_t kMaxLabel = 260;

}  // namespace

CStreamsToolBar::CStreamsToolBar() { m_pfnSuperWindowProc = toolbarProc(); }

HWND CStreamsToolBar::create(HWND parent) {
  parent_ = parent;
  m_pfnSuperWindowProc = toolbarProc();
  const DWORD style = WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | TBSTYLE_LIST | TBSTYLE_FLAT |
                      TBSTYLE_TOOLTIPS | CCS_NODIVIDER | CCS_NOPARENTALIGN | CCS_NORESIZE;
  if (!Create(parent, RECT{}, nullptr, style, WS_EX_TOOLWINDOW)) return nullptr;
  SendMessage(TB_SETEXTENDEDSTYLE, 0, TBSTYLE_EX_HIDECLIPPEDBUTTONS);
  return m_hWnd;
}

LRESULT CStreamsToolBar::OnCreate(UINT message, WPARAM wParam, LPARAM lParam, BOOL&) {
  // The control handles its own WM_CREATE first, since the TB_ messages below need its state to
  // exist.
  const LRESULT r = DefWindowProc(message, wParam, lParam);
  // Image indexes: stream 0, Manage 1, Open 2, Save 3.
  normal_ = loadViewerIconList({253, 287, 284, 285});
  // Differs from the normal list only at index 3, so Save alone has a separate disabled image.
  disabled_ = loadViewerIconList({253, 287, 284, 288});
  // The control must know the structure's size before the first button is inserted.
  SendMessage(TB_BUTTONSTRUCTSIZE, sizeof(TBBUTTON), 0);
  SendMessage(TB_SETBITMAPSIZE, 0, MAKELPARAM(16, 16));
  SendMessage(TB_SETBUTTONSIZE, 0, MAKELPARAM(16, 16));
  SendMessage(TB_SETMAXTEXTROWS, 1, 0);
  SendMessage(TB_SETIMAGELIST, 0, LPARAM(normal_));
  SendMessage(TB_SETDISABLEDIMAGELIST, 0, LPARAM(disabled_));
  return r;
}

LRESULT CStreamsToolBar::OnDestroy(UINT, WPARAM, LPARAM, BOOL& handled) {
  // The toolbar does not own its lists.
  SendMessage(TB_SETIMAGELIST, 0, 0);
  SendMessage(TB_SETDISABLEDIMAGELIST, 0, 0);
  // The exchange clears the member as well, so no stale handle stays behind.
  ImageList_Destroy(std::exchange(normal_, nullptr));
  ImageList_Destroy(std::exchange(disabled_, nullptr));
  // Left unhandled so that the control still does its own cleanup.
  handled = FALSE;
  return 0;
}

void CStreamsToolBar::setSubstreams(CSubstreamsModel* model) {
  substreams_ = model;
  deleteButtons();
  build();
}

void CStreamsToolBar::deleteButtons() {
  if (!m_hWnd) return;
  const int n = int(SendMessage(TB_BUTTONCOUNT));
  // The remaining buttons move down after each deletion, so index 0 is the next one each time.
  for (int i = 0; i < n; ++i) SendMessage(TB_DELETEBUTTON, 0);
}

void CStreamsToolBar::build() {
  // Works on an empty bar only; a second call cannot insert the buttons twice.
  if (!substreams_ || !m_hWnd || SendMessage(TB_BUTTONCOUNT) > 0) return;
  auto insert = [&](int command, int image, BYTE state, BYTE style, const char* text) {
    TBBUTTON b;
    b.iBitmap = image;
    b.idCommand = command;
    b.fsState = state;
    b.fsStyle = style;
    b.iString = intptr_t(text);
    SendMessage(TB_INSERTBUTTONW, WPARAM(SendMessage(TB_BUTTONCOUNT)), LPARAM(&b));
  };
  const BYTE textButton = BTNS_BUTTON | BTNS_AUTOSIZE | BTNS_SHOWTEXT;
  insert(kOpen, 2, TBSTATE_ENABLED, textButton, "Open");
  // Inserted disabled; onToolbarChanged enables it when there is a search that is not saved.
  insert(kSave, 3, 0, textButton, "Save");
  insert(kManage, 1, TBSTATE_ENABLED, textButton, "Manage");
  insert(0, 0, 0, BTNS_SEP, nullptr);
  firstStreamCommand_ = kFirstStreamCommand;
  const std::vector<std::string>& names = substreams_->getToolbarStreams();
  for (size_t i = 0; i < names.size(); ++i)
    insert(kFirstStreamCommand + int(i), 0, TBSTATE_ENABLED, textButton, names[i].c_str());
  // Three streams give 5254 to 5256. With none the last is 5253, below the first, so
  // isStreamCommand matches nothing.
  lastStreamCommand_ = kFirstStreamCommand + int(names.size()) - 1;
  SendMessage(TB_AUTOSIZE);
  // The layer has no redraw switch: it draws on demand.
  ::InvalidateRect(m_hWnd, nullptr, TRUE);
  ::UpdateWindow(m_hWnd);
}

void CStreamsToolBar::onToolbarChanged() {
  deleteButtons();
  build();
  if (m_hWnd) SendMessage(TB_ENABLEBUTTON, kSave, MAKELPARAM(searchModel_ && !searchModel_->isSaved(), 0));
}

std::string CStreamsToolBar::buttonText(int command) const {
  // Without a buffer the message returns just the length, or -1 for an unknown command; the second
  // call fills the text, with one byte more for the terminator.
  const LRESULT n = ::SendMessageW(m_hWnd, TB_GETBUTTONTEXTW, WPARAM(command), 0);
  if (n <= 0) return {};
  std::string text(size_t(n) + 1, '\0');
  ::SendMessageW(m_hWnd, TB_GETBUTTONTEXTW, WPARAM(command), LPARAM(text.data()));
  text.resize(size_t(n));
  return text;
}

std::string CStreamsToolBar::getToolTipText(int command) {
  if (!substreams_ || !isStreamCommand(command)) return {};
  const std::string label = buttonText(command);
  if (label.empty() || label.size() >= kMaxLabel) return {};
  const std::string description = substreams_->getStreamDescription(label);
  return description.empty() ? label : description;
}

LRESULT CStreamsToolBar::OnCommand(UINT, WPARAM wParam, LPARAM, BOOL& handled) {
  const int command = LOWORD(wParam);
  const int count = int(SendMessage(TB_BUTTONCOUNT));
  // The count includes the three fixed buttons and the separator, so with three streams 5254 to
  // 5260 pass here; 5257 and up have no button and stop at the empty label below. Open, Save and
  // Manage lie under 5254 and stay unhandled.
  if (HIWORD(wParam) != 0 || command - kFirstStreamCommand < 0 || command - kFirstStreamCommand >= count) {
    handled = FALSE;
    return 0;
  }
  const std::string label = buttonText(command);
  if (label.empty() || label.size() >= kMaxLabel) return 0;
  CLumoraStream stream;
  if (searchModel_ && substreams_ && substreams_->findByName(label, stream)) searchModel_->openStreamByName(label);
  return 0;
}
