/*
 * Shows the search model's catalogs as a checkbox list and keeps the two in step. Rows are built
 * from the model and their checks read back from it; a user's click travels the other way, through
 * OnItemChanged into checksToModel. The updating_ flag separates the directions, so that checks
 * set by code are not taken for clicks. A rebuilt list has no valid checks until checksFromModel
 * has run, so fillList must be followed by it.
 */
#include "viewer/panes/catalogschannel.h"

#include "viewer/panes/channelinfo.h"
#include "viewer/search/searchmodel.h"

#include <algorithm>

CSearchModel* CCatalogsChannel::model() const { return getPanesSearchModel(); }

bool CCatalogsChannel::create(HWND container, COLORREF background) {
  return createPane(container, background, "Brevimark Lumora Catalogs Channel",
                    WS_CHILD | WS_CLIPSIBLINGS | WS_CLIPCHILDREN);
}

LRESULT CCatalogsChannel::OnCreate(UINT, WPARAM, LPARAM, BOOL& handled) {
  handled = FALSE;
  list_ = createPaneList(m_hWnd, "Channel Catalogs", kList,
                         WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | LVS_REPORT | LVS_SINGLESEL |
                             LVS_NOSORTHEADER,
                         LVS_EX_CHECKBOXES | LVS_EX_LABELTIP, background_);
  setCheckBoxImages(list_);
  RECT client;
  GetClientRect(&client);
  CListViewCtrl list(list_);
  list.InsertColumn(0, "Catalog", LVCFMT_LEFT, (client.right / 10) * 5);
  list.InsertColumn(1, "Default", LVCFMT_LEFT, (client.right / 10) * 5, 1);
  toolbar_ = createPaneToolbar(m_hWnd, {{"Select All", 1, kSelectAll, true},
                                        {"Search", 2, kSearch, true},
                                        {nullptr, 0, 0, true},
                                        {"Settings", 0, kSettings, true}},
                               {333, 331, 332}, {333, 340, 332});
  searchButton_ = createPaneButton(m_hWnd, "Search", kSearch, 100, 20, true);
  if (CSearchModel* m = model()) {
    // The hooked model is remembered so that OnDestroy unhooks from this same object instead of
    // asking model() again.
    hooked_ = m;
    static_cast<CSearchEventReceiver*>(this)->hookEvent(*m);
  }
  return 0;
}

LRESULT CCatalogsChannel::OnDestroy(UINT, WPARAM, LPARAM, BOOL& handled) {
  if (hooked_) hooked_->unhookAll(static_cast<CSearchEventReceiver*>(this));
  hooked_ = nullptr;
  handled = FALSE;
  return 0;
}

void CCatalogsChannel::show() {
  CCatalogInformationDialog::showChannelInfo("catalogs");
  // A stale list is rebuilt before the window becomes visible, and the flag is cleared first.
  if (listStale_) {
    listStale_ = false;
    fillList();
    checksFromModel();
  }
  ShowWindow(SW_SHOW);
}

// Caps the bottom edge at 205: 600 becomes 205, while 150 stays as it is.
void CCatalogsChannel::adjustRect(RECT& r) { r.bottom = std::min<LONG>(r.bottom, 205); }

// Without a model nothing can object, so the answer is true. The search and settings commands use
// the same check as their gate.
bool CCatalogsChannel::canHide() {
  CSearchModel* m = model();
  return !m || m->validateCatalogs();
}

void CCatalogsChannel::fillList() {
  updating_ = true;
  CListViewCtrl list(list_);
  list.DeleteAllItems();
  if (CSearchModel* m = model()) {
    const std::vector<CatalogInfo> catalogs = m->getCatalogs();
    for (const CatalogInfo& c : catalogs) {
      const int index = list.InsertItem(list.GetItemCount(), c.longDescription.c_str());
      list.SetItemText(index, 1, c.isDefault ? "yes" : "no");
    }
  }
  updateCommands();
  updating_ = false;
}

void CCatalogsChannel::checksFromModel() {
  updating_ = true;
  CListViewCtrl list(list_);
  CSearchModel* m = model();
  for (int i = 0; i < list.GetItemCount(); ++i) {
    std::string text = list.GetItemText(i, 0);
    // The model is asked with at most the first 260 characters of the description, which serves as
    // the catalog's key here.
    if (text.size() > 260) text.resize(260);
    // With no model, every row ends up unchecked.
    list.SetCheckState(i, m && m->isCatalogEnabled(text));
  }
  updating_ = false;
  updateCommands();
}

void CCatalogsChannel::updateCommands() {
  CListViewCtrl list(list_);
  int checked = 0;
  const int count = list.GetItemCount();
  // The state image index sits in bits 12 to 15, and 1 is the empty box: 0x1000 gives 1,
  // unchecked, and 0x2000 gives 2, checked. An empty list has checked and count both 0, which
  // disables Select All as well as Search.
  for (int i = 0; i < count; ++i)
    if ((list.GetItemState(i, LVIS_STATEIMAGEMASK) >> 12) != 1) ++checked;
  ::EnableWindow(searchButton_, checked > 0);
  enableToolButton(toolbar_, kSelectAll, checked != count);
  enableToolButton(toolbar_, kSearch, checked > 0);
}

void CCatalogsChannel::checksToModel() {
  CSearchModel* m = model();
  if (!m) return;
  CListViewCtrl list(list_);
  for (int i = 0; i < list.GetItemCount(); ++i)
    m->setCatalogEnabled(list.GetItemText(i, 0), (list.GetItemState(i, LVIS_STATEIMAGEMASK) >> 12) != 1);
}

LRESULT CCatalogsChannel::OnSize(UINT, WPARAM, LPARAM lParam, BOOL&) {
  const int w = LOWORD(lParam), h = HIWORD(lParam);
  constexpr UINT flags = SWP_NOZORDER | SWP_NOACTIVATE;
  ::SetWindowPos(toolbar_, nullptr, 0, 2, w, 23, flags);
  // The columns share the width less 2, rounded down: w = 203 gives 156 and 44. With h = 205 the
  // list is 152 high and ends at 179, just above the button at 181.
  CListViewCtrl list(list_);
  list.SetColumnWidth(0, int((w - 2) * 0.78));
  list.SetColumnWidth(1, int((w - 2) * 0.22));
  ::SetWindowPos(list_, nullptr, 0, 27, w, std::max(0, h - 53), flags);
  ::SetWindowPos(searchButton_, nullptr, w - 104, h - 24, 0, 0, flags | SWP_NOSIZE);
  return 0;
}

LRESULT CCatalogsChannel::OnSearchCommand(WORD, WORD, HWND, BOOL&) {
  if (!canHide()) return 0;
  CSearchModel* m = model();
  if (!m) return 0;
  // Set before the search starts, so that onSearch can tell this pane's own search and leave its
  // checks alone.
  searchedHere_ = true;
  m->setSaved(0);
  m->clearChannelFilters();
  if (m->hasStream()) {
    m->refresh();
  } else {
    m->setQuery("", true);
    m->setMode(0);
    m->search();
  }
  return 0;
}

LRESULT CCatalogsChannel::OnSelectAll(WORD, WORD, HWND, BOOL&) {
  // Holds back OnItemChanged for each row, so the model is updated in one pass after all boxes are
  // set.
  updating_ = true;
  CListViewCtrl list(list_);
  for (int i = 0; i < list.GetItemCount(); ++i) list.SetCheckState(i, TRUE);
  updateCommands();
  checksToModel();
  updating_ = false;
  return 0;
}

LRESULT CCatalogsChannel::OnSettings(WORD, WORD, HWND, BOOL&) {
  if (canHide() && bar_) bar_->openSettings("Catalogs");
  return 0;
}

LRESULT CCatalogsChannel::OnItemChanged(int, NMHDR*, BOOL&) {
  if (updating_) return 0;
  updateCommands();
  checksToModel();
  return 0;
}

void CCatalogsChannel::onSearch(int, int, bool, bool, CLumoraStream&) {
  if (bar_) bar_->hidePane();
  // A search begun elsewhere may have changed the enabled catalogs, so the checks are read again,
  // provided the window exists.
  if (!searchedHere_ && m_hWnd) checksFromModel();
  searchedHere_ = false;
}

void CCatalogsChannel::onCatalogsChanged() {
  if (!m_hWnd) return;
  fillList();
  checksFromModel();
}
