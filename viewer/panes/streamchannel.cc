/*
 * Lists the saved streams in a pane with a toolbar, and opens or deletes the selected ones through
 * the search model. The list is filled on the first show() and reloaded when the substreams model
 * reports a change. The pane's own actions set busy_ to hold such reloads back: deleting clears it
 * when done, opening leaves it set until onSearch reports the search. OnCreate hooks the two
 * models' events and OnDestroy unhooks them.
 */
#include "viewer/panes/streamchannel.h"

#include "viewer/panes/channelinfo.h"
#include "viewer/search/searchmodel.h"
#include "viewer/search/substreamsmodel.h"

#include <algorithm>

CSearchModel* CStreamChannel::model() const { return getPanesSearchModel(); }

bool CStreamChannel::create(HWND container, COLORREF background) {
  return createPane(container, background, "Brevimark Lumora Streams Channel",
                    WS_CHILD | WS_CLIPSIBLINGS | WS_CLIPCHILDREN);
}

LRESULT CStreamChannel::OnCreate(UINT, WPARAM, LPARAM, BOOL& handled) {
  handled = FALSE;
  list_ = createPaneList(m_hWnd, "Channel Streams", kList,
                         WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | LVS_REPORT | LVS_SHOWSELALWAYS |
                             LVS_SORTASCENDING | LVS_NOSORTHEADER,
                         LVS_EX_FULLROWSELECT | LVS_EX_LABELTIP, background_);
  RECT client;
  GetClientRect(&client);
  CListViewCtrl list(list_);
  list.InsertColumn(0, "Name", LVCFMT_LEFT, (client.right / 10) * 6);
  list.InsertColumn(1, "Description", LVCFMT_LEFT, (client.right / 10) * 4, 1);
  toolbar_ = createPaneToolbar(m_hWnd, {{"Delete", 1, kDelete, false},
                                        {"Search", 3, kSearch, false},
                                        {nullptr, 0, 0, true},
                                        {"Manage", 0, kManage, true}},
                               {287, 286, 291, 332}, {287, 290, 292, 332});
  busy_ = false;
  if (CSearchModel* m = model()) {
    // The hooked models are remembered so that OnDestroy unhooks from these same objects, whatever
    // model() answers by then.
    hookedSearch_ = m;
    static_cast<CSearchEventReceiver*>(this)->hookEvent(*m);
    if (CSubstreamsModel* s = m->getSubstreams()) {
      hookedStreams_ = s;
      static_cast<CSubstreamsEventReceiver*>(this)->hookEvent(*s);
    }
  }
  return 0;
}

LRESULT CStreamChannel::OnDestroy(UINT, WPARAM, LPARAM, BOOL& handled) {
  if (hookedSearch_) hookedSearch_->unhookAll(static_cast<CSearchEventReceiver*>(this));
  if (hookedStreams_) hookedStreams_->unhookAll(static_cast<CSubstreamsEventReceiver*>(this));
  hookedSearch_ = nullptr;
  hookedStreams_ = nullptr;
  handled = FALSE;
  return 0;
}

void CStreamChannel::show() {
  CCatalogInformationDialog::showChannelInfo("streams");
  if (listStale_) {
    listStale_ = false;
    fillList();
  }
  ShowWindow(SW_SHOW);
}

void CStreamChannel::fillList() {
  CListViewCtrl list(list_);
  list.DeleteAllItems();
  CSearchModel* m = model();
  CSubstreamsModel* streams = m ? m->getSubstreams() : nullptr;
  if (!streams) return;
  std::vector<CSubstreamsModel::Listed> saved;
  if (!streams->getSummaries(saved)) return;
  for (const CSubstreamsModel::Listed& s : saved) {
    std::string name, description;
    s.nameAndDescription(name, description);
    // The list is sorted, so the returned row counts, not the one asked for: adding "Alpha" after
    // "Beta" asks for row 1 and gets row 0.
    const int index = list.InsertItem(list.GetItemCount(), name.c_str());
    list.SetItemText(index, 1, description.c_str());
  }
}

void CStreamChannel::reloadUnlessBusy() {
  if (!busy_ && m_hWnd) fillList();
}

void CStreamChannel::open() {
  CListViewCtrl list(list_);
  const int index = list.GetNextItem(-1, LVNI_SELECTED);
  if (index < 0) return;
  const std::string name = list.GetItemText(index, 0);
  if (bar_) bar_->hidePane();
  // Set before the call, so that change events during the opening do not reload the list and
  // onSearch can tell that the search came from this pane.
  busy_ = true;
  if (CSearchModel* m = model()) m->openStreamByName(name);
}

LRESULT CStreamChannel::OnOpen(WORD, WORD, HWND, BOOL&) {
  open();
  return 0;
}

LRESULT CStreamChannel::OnDoubleClick(int, NMHDR*, BOOL&) {
  open();
  return 0;
}

LRESULT CStreamChannel::OnDelete(WORD, WORD, HWND, BOOL&) {
  CListViewCtrl list(list_);
  const int n = int(list.GetSelectedCount());
  if (n < 1) return 0;
  std::vector<int> selected;
  for (int i = list.GetNextItem(-1, LVNI_SELECTED); i >= 0; i = list.GetNextItem(i, LVNI_SELECTED))
    selected.push_back(i);
  const std::string question =
      n == 1 ? "Are you sure you want to delete the " + list.GetItemText(selected.front(), 0) + " stream?"
             : std::string("Are you sure you want to delete the selected streams?");
  // The second button, No, is the default, so Enter alone deletes nothing.
  if (MessageBoxW(m_hWnd, question.c_str(), "Delete Stream", MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) != IDYES)
    return 0;
  // The collected row numbers must stay valid through the loop; a reload set off by a removal
  // would rebuild the list under them.
  busy_ = true;
  CSearchModel* m = model();
  CSubstreamsModel* streams = m ? m->getSubstreams() : nullptr;
  if (streams)
    for (int i : selected) {
      CLumoraStream stream;
      if (streams->findByName(list.GetItemText(i, 0), stream)) streams->remove(stream);
    }
  if (m) m->refreshSavedState("");
  busy_ = false;
  // Rows were collected in ascending order and go from the highest down. With rows 1 and 3
  // selected, deleting 1 first would move the other to 2, and deleting 3 would then hit the wrong
  // row.
  for (auto i = selected.rbegin(); i != selected.rend(); ++i) list.DeleteItem(*i);
  return 0;
}

LRESULT CStreamChannel::OnManage(WORD, WORD, HWND, BOOL&) {
  // The manage-streams dialog belongs to the frame's commands; the pane
  // asks the frame for it by the same command.
  if (!model()) return 0;
  // Climbs from child to parent until a window without WS_CHILD, which is the frame that gets the
  // command.
  HWND top = m_hWnd;
  while ((GetWindowLongPtrW(top, GWL_STYLE) & WS_CHILD) && ::GetParent(top)) top = ::GetParent(top);
  ::PostMessageW(top, WM_COMMAND, MAKEWPARAM(kManage, 0), 0);
  return 0;
}

LRESULT CStreamChannel::OnClick(int, NMHDR*, BOOL&) {
  CListViewCtrl list(list_);
  const UINT n = list.GetSelectedCount();
  // Deleting takes one or more rows, opening exactly one: with three selected only Delete is
  // enabled, with none neither is.
  enableToolButton(toolbar_, kDelete, n >= 1);
  enableToolButton(toolbar_, kSearch, n == 1);
  return 0;
}

LRESULT CStreamChannel::OnSize(UINT, WPARAM, LPARAM lParam, BOOL&) {
  // The toolbar covers rows 1 to 23 and the list starts at 25, so a height of 200 leaves it 175;
  // below 25 the height is held at 0.
  const int w = LOWORD(lParam), h = HIWORD(lParam);
  constexpr UINT flags = SWP_NOZORDER | SWP_NOACTIVATE;
  ::SetWindowPos(toolbar_, nullptr, 0, 1, w, 23, flags);
  CListViewCtrl list(list_);
  list.SetColumnWidth(0, (w / 10) * 6);
  list.SetColumnWidth(1, (w / 10) * 4);
  ::SetWindowPos(list_, nullptr, 0, 25, w, std::max(0, h - 25), flags);
  return 0;
}

void CStreamChannel::onSearch(int, int saved, bool, bool, CLumoraStream& stream) {
  // Each reported search ends the busy state, but the old value is kept: a search this pane
  // started does not scroll its list. For others the saved stream's row is brought into view,
  // without being selected.
  const bool wasBusy = busy_;
  busy_ = false;
  if (!saved || wasBusy || !m_hWnd) return;
  const std::string name = stream.getName();
  if (name.empty()) return;
  LVFINDINFOW find{};
  find.flags = LVFI_STRING;
  find.psz = name.c_str();
  CListViewCtrl list(list_);
  const int index = list.FindItem(&find, -1);
  if (index >= 0) list.EnsureVisible(index, TRUE);
}
