/*
 * Runs one dialog in three modes: open a stored stream, create a manual one, or save the current
 * search. The constructor registers the template, `OnInitDialog` adapts the controls to `mode_`
 * and puts a real list view in place of a placeholder, and `fill` loads it from the substreams
 * model. Typing, clicking and column sorting work on that list, while `typeAhead_` keeps the name
 * box and the selection from driving each other. `OnOK` validates, stores and leaves the result in
 * `name_`; a refusal at any step keeps the dialog open.
 */
#include "viewer/shell/program/streamdialog.h"

#include "runtime/textcase.h"
#include "viewer/search/lumorastream.h"
#include "viewer/search/ordertemplate.h"
#include "viewer/search/searchmodel.h"
#include "viewer/search/substreamsmodel.h"
#include "viewer/shell/program/streamvalidator.h"

#include <glib.h>

#include <algorithm>
#include <utility>
#include <vector>

void CStreamDialog::registerTemplate() {
  // The static's initialiser runs once per process, so later dialogs reuse the registered
  // template.
  static const bool registered = [] {
    DialogTemplate d;
    d.title = "Save Stream";
    d.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT;
    d.cx = 371;
    d.cy = 199;
    // The IDC_LIST item is a plain static that reserves the list's place in dialog units;
    // `OnInitDialog` reads its pixel rectangle and replaces it.
    d.items = {
        {"Static", IDC_LIST, "", SS_LEFT, 7, 7, 357, 110},
        {"Button", IDC_TOOLBAR, "Add to Toolbar", BS_AUTOCHECKBOX | WS_TABSTOP, 7, 122, 100, 10},
        {"Button", IDC_HOME, "Set as Home Stream", BS_AUTOCHECKBOX | WS_TABSTOP, 120, 122, 100, 10},
        {"Static", IDC_STATIC, "Stream Name:", SS_LEFT, 7, 140, 55, 8},
        {"Edit", IDC_NAME, "", ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 65, 138, 240, 14},
        {"Static", IDC_DESCRIPTION_LABEL, "Descripton:", SS_LEFT, 7, 160, 55, 8},
        {"Edit", IDC_DESCRIPTION, "", ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 65, 158, 240, 14},
        {"Button", IDOK, "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 314, 138, 50, 14},
        {"Button", IDCANCEL, "Cancel", BS_PUSHBUTTON | WS_TABSTOP, 314, 158, 50, 14},
    };
    RegisterDialogTemplate(nullptr, IDD, d);
    return true;
  }();
  (void)registered;
}

// Open mode copes with a null model by showing an empty list; creating and saving need a real one,
// because `OnOK` stores through it.
CStreamDialog::CStreamDialog(CSearchModel* searchModel, int mode)
    : searchModel_(searchModel), substreams_(searchModel ? searchModel->getSubstreams() : nullptr), mode_(mode) {
  registerTemplate();
}

LRESULT CStreamDialog::OnInitDialog(UINT, WPARAM, LPARAM, BOOL&) {
  HWND nameBox = GetDlgItem(IDC_NAME);
  ::SendMessageW(nameBox, EM_LIMITTEXT, streamnames::kMaxText, 0);
  ::SendMessageW(GetDlgItem(IDC_DESCRIPTION), EM_LIMITTEXT, streamnames::kMaxText, 0);
  if (mode_ == kOpen) {
    for (int id : {IDC_TOOLBAR, IDC_HOME, IDC_DESCRIPTION, IDC_DESCRIPTION_LABEL}) ::ShowWindow(GetDlgItem(id), SW_HIDE);
    SetDlgItemTextW(m_hWnd, IDOK, "Open");
    SetWindowText("Open Stream");
    typeAhead_ = true;
  } else {
    typeAhead_ = false;
    SetDlgItemTextW(m_hWnd, IDOK, mode_ == kCreate ? "Create" : "Save");
    SetWindowText(mode_ == kCreate ? "Create Stream" : "Save Stream");
    ::SetFocus(nameBox);
  }
  HWND placeholder = GetDlgItem(IDC_LIST);
  RECT r{};
  ::GetWindowRect(placeholder, &r);
  // The rectangle is in screen coordinates, while a child window is placed in its parent's client
  // coordinates.
  POINT topLeft{r.left, r.top};
  ::ScreenToClient(m_hWnd, &topLeft);
  const int width = r.right - r.left, height = r.bottom - r.top;
  ::DestroyWindow(placeholder);
  list_ = CreateWindowExW(0, WC_LISTVIEWW, "Streams",
                          WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | LVS_REPORT | LVS_SINGLESEL |
                              LVS_SHOWSELALWAYS | LVS_SORTASCENDING,
                          topLeft.x, topLeft.y, width, height, m_hWnd,
                          reinterpret_cast<HMENU>(intptr_t(IDC_LIST)), nullptr, nullptr);
  ::SendMessageW(list_, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_LABELTIP, LVS_EX_LABELTIP);
  // The columns take 6 + 9 + 5 = 20 units. A width of 535 gives units of 26 and columns of 156,
  // 234 and 130; the 15 pixels lost to rounding stay free.
  const int unit = width / 20;
  list_.InsertColumn(0, "Name", LVCFMT_LEFT, 6 * unit);
  list_.InsertColumn(1, "Description", LVCFMT_LEFT, 9 * unit);
  list_.InsertColumn(2, "Query", LVCFMT_LEFT, 5 * unit);
  fill();
  CenterWindow(GetParent());
  // FALSE tells the dialog manager that the focus was already set, here to the name box; TRUE lets
  // it choose.
  return mode_ == kOpen ? TRUE : FALSE;
}

void CStreamDialog::fill() {
  std::vector<CSubstreamsModel::Listed> listed;
  if (substreams_) substreams_->getSummaries(listed);
  // Sized once and never grown, because `byName` keeps pointers into it. An entry with a summary
  // is moved in as it is; the others are built into a full stream from their text.
  std::vector<Row> rows(listed.size());
  for (size_t i = 0; i < listed.size(); ++i) {
    if (listed[i].summarized)
      rows[i].summary = std::move(listed[i].summary);
    else
      rows[i].stream = std::make_unique<CLumoraStream>(listed[i].text);
  }
  // Rows handed to the sorted list in its own order each go to its end.
  std::vector<std::pair<std::string, Row*>> byName;
  byName.reserve(rows.size());
  for (Row& row : rows) {
    // Folding drops case, and the collation key turns language order into plain byte order, so `<`
    // on the strings is enough. Both results belong to the caller and are freed here.
    gchar* folded = g_utf8_casefold(row.name().c_str(), -1);
    gchar* key = g_utf8_collate_key(folded, -1);
    byName.emplace_back(key, &row);
    g_free(key);
    g_free(folded);
  }
  std::stable_sort(byName.begin(), byName.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, row] : byName) {
    // The returned index is used for the other columns, since a sorted list may put the row
    // elsewhere than asked.
    const int item = list_.InsertItem(list_.GetItemCount(), row->name().c_str());
    list_.SetItemText(item, 1, row->description().c_str());
    list_.SetItemText(item, 2, row->queryText().c_str());
  }
}

// Selects the first row whose name begins with the typed text: with "News" and "Notes" listed,
// "No" picks "Notes". Without a match the selection stays.
LRESULT CStreamDialog::OnNameUpdate(WORD, WORD, HWND, BOOL&) {
  if (!typeAhead_) return 0;
  const std::string text = GetDlgItemTextString(m_hWnd, IDC_NAME);
  if (text.empty()) return 0;
  LVFINDINFOW find;
  find.flags = LVFI_STRING | LVFI_PARTIAL;
  find.psz = text.c_str();
  const int row = list_.FindItem(&find, -1);
  if (row >= 0) list_.SelectItem(row);
  return 0;
}

// Shows the warning itself, so callers need do no more than stay open on false. The stream found
// is not used beyond the test.
bool CStreamDialog::exists(const std::string& name) {
  CLumoraStream stream;
  if (!name.empty() && substreams_ && substreams_->findByName(name, stream)) return true;
  streamnames::warn(m_hWnd, "Stream " + name + " does not exist.\nPlease choose a valid stream.", "Open Stream");
  return false;
}

namespace {

// Lives on the stack of `sort`, which is enough because the sort message returns after the last
// comparison.
struct SortState {
  HWND list;
  int column;
  bool ascending;
};

// LVM_SORTITEMSEX passes current row indices, not item data, so the texts can be read straight
// from the list.
int compareRows(LPARAM a, LPARAM b, LPARAM state) {
  const auto* s = reinterpret_cast<const SortState*>(state);
  CListViewCtrl view(s->list);
  const int r = QOR::compareIgnoringCase(view.GetItemText(int(a), s->column), view.GetItemText(int(b), s->column));
  return s->ascending ? r : -r;
}

}  // namespace

// A second click on the same column reverses the order; another column starts ascending.
void CStreamDialog::sort(int column) {
  if (column == column_) {
    ascending_ = !ascending_;
  } else {
    column_ = column;
    ascending_ = true;
  }
  SortState state{list_.m_hWnd, column_, ascending_};
  ::SendMessageW(list_, LVM_SORTITEMSEX, WPARAM(&state), LPARAM(&compareRows));
}

LRESULT CStreamDialog::OnNotify(UINT, WPARAM, LPARAM lParam, BOOL& handled) {
  auto* header = reinterpret_cast<NMHDR*>(lParam);
  if (header->hwndFrom != list_.m_hWnd) {
    handled = FALSE;
    return 0;
  }
  switch (header->code) {
    case NM_CLICK: {
      const int row = list_.GetSelectedIndex();
      if (mode_ != kOpen || row < 0) return 0;
      // Setting the text would make `OnNameUpdate` search again and perhaps move the selection: in
      // descending order a click on "News" could jump to "News Archive" above it.
      typeAhead_ = false;
      SetDlgItemTextW(m_hWnd, IDC_NAME, list_.GetItemText(row, 0).c_str());
      typeAhead_ = true;
      return 0;
    }
    case NM_DBLCLK: {
      const int row = list_.GetSelectedIndex();
      if (mode_ != kOpen || row < 0) return 0;
      const std::string name = list_.GetItemText(row, 0);
      // The list was filled when the dialog opened, so the store is asked again before the name is
      // accepted.
      if (!exists(name)) return 0;
      name_ = name;
      EndDialog(IDOK);
      return 0;
    }
    case LVN_COLUMNCLICK:
      sort(reinterpret_cast<NMLISTVIEW*>(lParam)->iSubItem);
      return 0;
    default:
      handled = FALSE;
      return 0;
  }
}

LRESULT CStreamDialog::OnOK(WORD, WORD, HWND, BOOL&) {
  name_ = streamnames::trim(GetDlgItemTextString(m_hWnd, IDC_NAME));
  if (name_.empty()) {
    streamnames::warn(m_hWnd, streamnames::kEmptyMessage, caption());
    return 0;
  }
  // Opening needs an existing name and nothing else, so the character and replacement checks below
  // are for creating and saving.
  if (mode_ == kOpen) {
    if (exists(name_)) EndDialog(IDOK);
    return 0;
  }
  if (streamnames::hasForbiddenCharacter(name_)) {
    streamnames::warn(m_hWnd, streamnames::kInvalidMessage, caption());
    return 0;
  }
  // Compared without case, so "news" asks before replacing "News". No is the default button, and
  // one yes is enough.
  for (int row = 0; row < list_.GetItemCount(); ++row) {
    if (!QOR::equalsIgnoringCase(list_.GetItemText(row, 0), name_)) continue;
    const std::string question = "Stream " + name_ + " already exists.\nDo you want to replace it?";
    if (MessageBoxW(m_hWnd, question.c_str(), caption(), MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) != IDYES)
      return 0;
    break;
  }
  const bool toolbar = IsDlgButtonChecked(m_hWnd, IDC_TOOLBAR) == BST_CHECKED;
  const bool home = IsDlgButtonChecked(m_hWnd, IDC_HOME) == BST_CHECKED;
  description_ = GetDlgItemTextString(m_hWnd, IDC_DESCRIPTION);
  description_ = streamnames::cut(description_, streamnames::kMaxText);
  // Built in a local object first, so nothing reaches the store if a COM error interrupts it.
  CLumoraStream stream;
  try {
    if (mode_ == kCreate) {
      COrderTemplate order;
      order.applyTo(name_, description_, "", stream);
      stream.setManualStream(true);
    } else {
      stream = searchModel_->getStream();
      searchModel_->writeFiltersToStream(stream);
      // Name and description are set after the copy, which would otherwise overwrite them.
      stream.setName(name_);
      stream.setDescription(description_);
    }
  } catch (const _com_error&) {
    streamnames::warn(m_hWnd, "The Stream could not be made.", caption());
    return 0;
  }
  // A name the stream manager refuses (or a store that fails) keeps the
  // dialog open: the user's search is not saved yet.
  if (!substreams_->add(stream)) {
    streamnames::warn(m_hWnd, "The Stream could not be saved under this name.", caption());
    return 0;
  }
  // Both calls refer to the stream by name, so they must follow a successful `add`.
  if (toolbar) substreams_->addToToolbar(name_);
  if (home) substreams_->setHome(name_);
  // In create mode the stored stream is not the search on show, so that search's saved state is
  // left alone.
  if (mode_ == kSave) searchModel_->refreshSavedState(name_);
  EndDialog(IDOK);
  return 0;
}

// `OnOK` sets `name_` before its checks, so after a cancel it may hold a refused name; it counts
// only when the dialog ends with IDOK.
LRESULT CStreamDialog::OnCancel(WORD, WORD, HWND, BOOL&) {
  EndDialog(IDCANCEL);
  return 0;
}
