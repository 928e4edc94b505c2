/*
 * Wraps a drop-down combo box in a child window and turns Enter into a search. PreTranslateMessage
 * catches the key before the combo sees it and posts kRunSearch; OnRunSearch then hands the text
 * to the model and empties the box. The list is rebuilt whole by refill(), on a new model and on
 * each history change, so create() must come before setModel(): without a combo refill() does
 * nothing.
 */
#include "viewer/panes/querywindow.h"

#include "platform/ui/commctrl.h"
#include "platform/ui/controlkeys.h"
#include "platform/ui/dialog.h"
#include "platform/ui/wingdi.h"
#include "viewer/search/lumorastream.h"
#include "viewer/search/searchhistory.h"
#include "viewer/search/searchmodel.h"

namespace {

constexpr int kComboId = 1001;

// One font for every box of the program, kept to its end.
HFONT queryFont() {
  // A control does not take over the font it gets by WM_SETFONT, so the font has to outlive the
  // boxes that use it.
  static HFONT font = CreateFontW(-13, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, 0, 0, 0, 0,
                                  "Arial");
  return font;
}

}  // namespace

HWND CLumoraQueryWindow::create(HWND parent, int width, CMessageLoop* loop) {
  parentWindow_ = parent;
  INITCOMMONCONTROLSEX icc{sizeof icc, ICC_BAR_CLASSES};
  InitCommonControlsEx(&icc);
  // 100 is the height with the list dropped; the box shows one line.
  if (!Create(parent, RECT{0, 0, width, 24}, nullptr, WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN)) return nullptr;
  combo_ = CreateWindowExW(0, "ComboBox", nullptr, WS_CHILD | WS_VISIBLE | WS_TABSTOP | CBS_DROPDOWN | CBS_AUTOHSCROLL,
                           0, 0, width, 100, m_hWnd, reinterpret_cast<HMENU>(intptr_t(kComboId)), nullptr,
                           nullptr);
  if (!combo_) {
    DestroyWindow();
    return nullptr;
  }
  ::SendMessageW(combo_, WM_SETFONT, WPARAM(queryFont()), TRUE);
  PassControlKeysToFilter(combo_);
  loop_ = loop;
  if (loop_) loop_->AddMessageFilter(this);
  return m_hWnd;
}

void CLumoraQueryWindow::setModel(CSearchModel* model) {
  searchModel_ = model;
  history_ = model ? model->getHistory() : nullptr;
  refill();
}

void CLumoraQueryWindow::setQueryText(const std::string& text) {
  ::SetWindowTextW(combo_, text.c_str());
}

std::string CLumoraQueryWindow::getQueryText() const { return GetWindowTextString(combo_); }

void CLumoraQueryWindow::onHistoryChange(int) { refill(); }

void CLumoraQueryWindow::onQueryChanged(std::string) { setQueryText({}); }

BOOL CLumoraQueryWindow::PreTranslateMessage(MSG* msg) {
  if (msg->message != WM_KEYDOWN || msg->wParam != VK_RETURN || !combo_ || msg->hwnd != combo_) return FALSE;
  // Posted rather than run here, so the filter is done with the key before the search starts and
  // the text changes.
  PostMessage(kRunSearch);
  return TRUE;
}

void CLumoraQueryWindow::refill() {
  if (!combo_) return;
  ::SendMessageW(combo_, CB_RESETCONTENT, 0, 0);
  if (!history_) return;
  // Index -1 appends without sorting, which keeps the history's own order; at most its first 15
  // entries are shown.
  for (int i = 0; i < history_->getCount() && i < 15; ++i) {
    const std::string query = (*history_)[i].getQueryText();
    ::SendMessageW(combo_, CB_INSERTSTRING, WPARAM(-1), LPARAM(query.c_str()));
  }
}

LRESULT CLumoraQueryWindow::OnDestroy(UINT, WPARAM, LPARAM, BOOL& handled) {
  // The loop was given a pointer to this box and must drop it before the box goes away.
  if (loop_) loop_->RemoveMessageFilter(this);
  loop_ = nullptr;
  handled = FALSE;
  return 0;
}

LRESULT CLumoraQueryWindow::OnSize(UINT, WPARAM, LPARAM lParam, BOOL&) {
  if (combo_) ::SetWindowPos(combo_, nullptr, 0, 0, LOWORD(lParam), 100, SWP_NOZORDER | SWP_NOACTIVATE);
  return 0;
}

LRESULT CLumoraQueryWindow::OnSetFocus(UINT, WPARAM, LPARAM, BOOL&) {
  if (combo_) ::SetFocus(combo_);
  return 0;
}

LRESULT CLumoraQueryWindow::OnRunSearch(UINT, WPARAM, LPARAM, BOOL&) {
  // Copied first: onQueryChanged empties the box, so a model that reports the new query would
  // otherwise take the text away.
  const std::string text = getQueryText();
  if (searchModel_) {
    searchModel_->setQueryQuietly(text);
    searchModel_->setMode(0);
    searchModel_->clearChannelFilters();
    searchModel_->search();
  }
  setQueryText({});
  return 0;
}
