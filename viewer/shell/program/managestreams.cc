/*
 * Lets the user rename, describe, delete and reorder saved streams and pick a home stream, on a
 * working copy that reaches the store through apply(). The dialog passes names in, while the copy
 * keeps toolbar membership by guid, so it survives a rename. A handler that edits reads the
 * selected rows, changes copy_, refills the affected controls and marks the copy dirty, which
 * enables Apply. load() has to run before the controls are filled. CStreamsWorkingCopy::apply()
 * writes deletes, renames, home settings and toolbar in that order, because later steps use the
 * names that earlier ones free or settle.
 */
#include "viewer/shell/program/managestreams.h"

#include "runtime/textcase.h"
#include "viewer/search/lumorastream.h"
#include "viewer/search/searchmodel.h"
#include "viewer/search/substreamsmodel.h"
#include "viewer/shell/program/editstreamdialog.h"

#include <algorithm>

namespace {

bool contains(const std::vector<std::string>& guids, const std::string& guid) {
  return std::any_of(guids.begin(), guids.end(),
                     [&](const std::string& g) { return QOR::equalsIgnoringCase(g, guid); });
}

void erase(std::vector<std::string>& guids, const std::string& guid) {
  guids.erase(std::remove_if(guids.begin(), guids.end(),
                             [&](const std::string& g) { return QOR::equalsIgnoringCase(g, guid); }),
              guids.end());
}

}  // namespace

// ---------------------------------------------------------------- working copy
CStreamsWorkingCopy::CStreamsWorkingCopy(CSearchModel* model)
    : searchModel(model), substreams(model ? model->getSubstreams() : nullptr) {}

// Needs a non-null model: without one the constructor leaves substreams null, and the store is
// read through it. Edits not yet applied are discarded.
void CStreamsWorkingCopy::load() {
  entries.clear();
  toolbarGuids.clear();
  pendingDeletes.clear();
  std::vector<CLumoraStream> streams;
  substreams->getSubstreams(streams);
  for (const CLumoraStream& stream : streams) {
    StreamEntry entry;
    // name is what the user edits, while savedName stays what the store knows the stream by.
    // apply() finds renames by comparing the two and addresses the store with savedName.
    entry.name = entry.savedName = stream.getName();
    entry.description = entry.savedDescription = stream.getDescription();
    entry.guid = stream.getGuid();
    entries.push_back(entry);
  }
  homeName = substreams->getHome();
  startWithHome = substreams->isStartWithHome();
  for (const std::string& name : substreams->getToolbarStreams())
    if (StreamEntry* entry = findByName(name)) toolbarGuids.push_back(entry->guid);
  recomputeAvailable();
  dirty = toolbarChanged = streamsEdited = false;
}

StreamEntry* CStreamsWorkingCopy::findByName(const std::string& name) {
  for (StreamEntry& e : entries)
    if (QOR::equalsIgnoringCase(e.name, name)) return &e;
  return nullptr;
}

StreamEntry* CStreamsWorkingCopy::findByGuid(const std::string& guid) {
  for (StreamEntry& e : entries)
    if (QOR::equalsIgnoringCase(e.guid, guid)) return &e;
  return nullptr;
}

// Looks at the working copy and not the store, so the name of a stream deleted in the dialog is
// free at once. The stream being renamed counts too: "news" is not unique while the stream itself
// is called "News", so a caller must let a change of case through.
bool CStreamsWorkingCopy::isUnique(const std::string& name) const {
  return std::none_of(entries.begin(), entries.end(),
                      [&](const StreamEntry& e) { return QOR::equalsIgnoringCase(e.name, name); });
}

// availableGuids is derived, as entries minus toolbarGuids in the order of entries. Run this again
// after a change to the members of either.
void CStreamsWorkingCopy::recomputeAvailable() {
  availableGuids.clear();
  for (const StreamEntry& e : entries)
    if (!contains(toolbarGuids, e.guid)) availableGuids.push_back(e.guid);
}

// The result follows the order of guids, which is how the toolbar keeps its order. A guid with no
// entry, such as that of a stream just removed, is left out.
std::vector<std::string> CStreamsWorkingCopy::namesOf(const std::vector<std::string>& guids) const {
  std::vector<std::string> names;
  for (const std::string& guid : guids)
    for (const StreamEntry& e : entries)
      if (QOR::equalsIgnoringCase(e.guid, guid)) {
        names.push_back(e.name);
        break;
      }
  return names;
}

// Besides building the list, this clears homeName when no listed stream bears exactly that name;
// remove() calls it for that effect alone. kAllDocuments is left out because fillHome() adds it
// itself, and choosing it is stored as an empty homeName.
std::vector<std::string> CStreamsWorkingCopy::homeChoices() {
  std::vector<std::string> names;
  bool found = false;
  for (const StreamEntry& e : entries) {
    if (QOR::equalsIgnoringCase(e.name, streamnames::kAllDocuments)) continue;
    names.push_back(e.name);
    if (e.name == homeName) found = true;
  }
  if (!found) homeName.clear();
  return names;
}

void CStreamsWorkingCopy::chooseHome(const std::string& text) {
  if (text == streamnames::kAllDocuments) {
    if (!homeName.empty()) homeName.clear();
  } else if (text != homeName) {
    homeName = text;
  }
  markDirty();
}

void CStreamsWorkingCopy::useAllDocuments() {
  if (homeName.empty()) return;
  homeName.clear();
  markDirty();
}

void CStreamsWorkingCopy::setStartWithHome(bool on) {
  startWithHome = on;
  markDirty();
}

bool CStreamsWorkingCopy::applyEdit(const std::string& oldName, const std::string& newName,
                                    const std::string& description, bool descriptionKept) {
  StreamEntry* entry = findByName(oldName);
  if (!entry) return false;
  entry->name = newName;
  // An edit of the label in the list knows no description and passes an empty one; without the
  // flag it would wipe the text.
  if (!descriptionKept) entry->description = description;
  if (homeName == oldName) homeName = newName;
  // The store takes its toolbar list as names, so renaming a stream on it means writing the list
  // again, although the guid stays the same.
  if (contains(toolbarGuids, entry->guid)) toolbarChanged = true;
  recomputeAvailable();
  streamsEdited = true;
  markDirty();
  return true;
}

void CStreamsWorkingCopy::remove(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    StreamEntry* entry = findByName(name);
    if (!entry) continue;
    // The whole entry is kept because apply() needs its savedName: a stream renamed from A to B
    // and then deleted is still A in the store.
    pendingDeletes.push_back(*entry);
    // Copied first, because erasing shifts the elements and entry would then point at another
    // stream or past the end.
    const std::string guid = entry->guid;
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const StreamEntry& e) { return QOR::equalsIgnoringCase(e.guid, guid); }),
                  entries.end());
  }
  homeChoices();
  recomputeAvailable();
  markDirty();
}

// Does not look for duplicates, so the names must come from the available list; a stream already
// on the toolbar would be listed twice.
void CStreamsWorkingCopy::addToToolbar(const std::vector<std::string>& names) {
  for (const std::string& name : names)
    if (StreamEntry* entry = findByName(name)) toolbarGuids.push_back(entry->guid);
  recomputeAvailable();
  toolbarChanged = true;
  markDirty();
}

void CStreamsWorkingCopy::removeFromToolbar(const std::vector<std::string>& names) {
  for (const std::string& name : names)
    if (StreamEntry* entry = findByName(name)) erase(toolbarGuids, entry->guid);
  recomputeAvailable();
  toolbarChanged = true;
  markDirty();
}

// The rows must come in ascending order, as selectedRows() gives them. Take C and D (rows 2 and 3)
// of A B C D dropped onto A at row 0: C goes in at 0, giving C A B D; 0 < 2 moves t to 1; D goes
// in at 1, giving C D A B.
void CStreamsWorkingCopy::drop(const std::vector<std::pair<int, std::string>>& selected, int target) {
  int t = target;
  for (const auto& [row, name] : selected) {
    StreamEntry* entry = findByName(name);
    if (!entry) continue;
    erase(toolbarGuids, entry->guid);
    // One less than the length: dropped onto the last but one, it goes last.
    if (t >= 0 && t < int(toolbarGuids.size()) - 1)
      toolbarGuids.insert(toolbarGuids.begin() + t, entry->guid);
    else
      toolbarGuids.push_back(entry->guid);
    // A row from below the target pushed the rest down, so the next one goes one place further. A
    // row from above left a gap that closed, so t already stands behind it: A and B of A B C D E
    // dropped onto C both use t = 2 and give C A B D E.
    if (t < row) ++t;
  }
  toolbarChanged = true;
  markDirty();
}

bool CStreamsWorkingCopy::apply(const std::function<bool(size_t)>& confirm,
                                const std::function<void()>& toolbarFailed,
                                const std::function<void(const std::string&, const std::string&)>& renameFailed) {
  // Asked before anything is written, so a refusal leaves both the store and the pending edits as
  // they were.
  if (!pendingDeletes.empty() && !confirm(pendingDeletes.size())) return false;
  bool changed = false, namesChanged = false;
  // Deletes come before renames, so that a stream can take the name of one deleted in the same
  // session.
  for (const StreamEntry& deleted : pendingDeletes) {
    CLumoraStream stream;
    if (substreams->findByName(deleted.savedName, stream)) substreams->remove(stream);
  }
  if (!pendingDeletes.empty()) changed = namesChanged = true;
  if (streamsEdited) {
    std::vector<StreamEntry*> pending;
    for (StreamEntry& e : entries)
      if (e.savedName != e.name || e.savedDescription != e.description) pending.push_back(&e);
    // The store renames only to a free name: a stream waits while another
    // one still holds its new name, and a ring of renames passes one of
    // its streams through a free name first.
    const auto holds = [&](const std::string& name, const StreamEntry* except) {
      return std::any_of(pending.begin(), pending.end(), [&](const StreamEntry* o) {
        return o != except && QOR::equalsIgnoringCase(o->savedName, name);
      });
    };
    // A pass picks a stream whose new name is free. With A to B and B to C, A waits, B becomes C,
    // and then A becomes B. A change of case alone is ready at once, since the stream itself holds
    // the name.
    while (!pending.empty()) {
      auto next = std::find_if(pending.begin(), pending.end(), [&](const StreamEntry* e) {
        return QOR::equalsIgnoringCase(e->savedName, e->name) || !holds(e->name, e);
      });
      // Nothing can move, so the names form a ring. For a swap of A and B, A steps aside to "A
      // (1)", B becomes A on the next pass, and "A (1)" then becomes B.
      if (next == pending.end()) {
        StreamEntry* e = pending.front();
        std::string aside;
        // The name must be free on both sides: isUnique() checks the names the entries are to
        // have, holds() the names pending streams still have in the store. aside starts empty, so
        // "(1)" is tried first.
        for (int n = 1; aside.empty() || !isUnique(aside) || holds(aside, nullptr); ++n)
          aside = e->savedName + " (" + std::to_string(n) + ")";
        // Passes the saved description and leaves the entry pending, so an edited description goes
        // out with the final rename.
        if (substreams->rename(e->savedName, aside, e->savedDescription, true, false)) {
          e->savedName = aside;
          namesChanged = changed = true;
          continue;
        }
        // If the step aside is refused too, the first stream goes through the direct rename below,
        // with its error report. It leaves pending either way, so the loop still ends.
        next = pending.begin();
      }
      StreamEntry* e = *next;
      pending.erase(next);
      const bool nameChanged = e->savedName != e->name;
      const bool descriptionChanged = e->savedDescription != e->description;
      if (!substreams->rename(e->savedName, e->name, e->description, nameChanged, descriptionChanged)) {
        // The entry shows what the store still holds.
        if (renameFailed) renameFailed(e->savedName, e->name);
        // applyEdit() had moved homeName to the new name. It goes back with the entry, or the home
        // written below would name a stream the store does not have.
        if (QOR::equalsIgnoringCase(homeName, e->name)) homeName = e->savedName;
        e->name = e->savedName;
        e->description = e->savedDescription;
        changed = true;
        continue;
      }
      e->savedName = e->name;
      e->savedDescription = e->description;
      changed = true;
      if (nameChanged) namesChanged = true;
    }
  }
  if (homeName != substreams->getHome()) {
    substreams->setHome(homeName);
    changed = true;
  }
  if (startWithHome != substreams->isStartWithHome()) {
    substreams->setStartWithHome(startWithHome);
    changed = true;
  }
  if (toolbarChanged) {
    // The guids turn into names here, after the renames, so a name put back above is written as
    // the store holds it. A refusal is reported but does not undo the earlier steps.
    if (!substreams->setToolbarStreams(namesOf(toolbarGuids), true))
      toolbarFailed();
    else
      changed = true;
  }
  if (changed) substreams->notifySubstreamsChanged();
  if (namesChanged && searchModel) searchModel->refreshSavedState("");
  pendingDeletes.clear();
  dirty = toolbarChanged = streamsEdited = false;
  return true;
}

// ---------------------------------------------------------------- dialog
void CManageStreamsDialog::registerTemplate() {
  // The initializer of a local static runs once, so opening the dialog again does not register the
  // template twice. Its three Static items are placeholders that makeList() replaces with list
  // views of the same ids.
  static const bool registered = [] {
    DialogTemplate d;
    d.title = "Manage Streams";
    d.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT;
    d.cx = 411;
    d.cy = 254;
    d.items = {
        {"Button", IDC_STATIC, "Streams", BS_GROUPBOX, 7, 4, 397, 112},
        {"Static", IDC_STREAMS, "", SS_LEFT, 14, 16, 318, 94},
        {"Button", IDC_EDIT, "Edit", BS_PUSHBUTTON | WS_TABSTOP, 340, 16, 57, 14},
        {"Button", IDC_DELETE, "Delete", BS_PUSHBUTTON | WS_TABSTOP, 340, 34, 57, 14},
        {"Button", IDC_STATIC, "Home Stream", BS_GROUPBOX, 7, 120, 397, 40},
        {"Button", IDC_START, "Lumora starts with Home Stream", BS_AUTOCHECKBOX | WS_TABSTOP, 14, 139, 140, 10},
        {"ComboBox", IDC_HOME, "", CBS_DROPDOWNLIST | CBS_SORT | WS_VSCROLL | WS_TABSTOP, 160, 137, 160, 100},
        {"Button", IDC_USE_ALL, "Use All Documents", BS_PUSHBUTTON | WS_TABSTOP, 326, 136, 71, 14},
        {"Button", IDC_STATIC, "Toolbar Streams", BS_GROUPBOX, 7, 164, 397, 66},
        {"Static", IDC_AVAILABLE, "", SS_LEFT, 14, 176, 158, 48},
        {"Button", IDC_ADD, "Add ->", BS_PUSHBUTTON | WS_TABSTOP, 178, 182, 55, 14},
        {"Button", IDC_REMOVE, "<- Remove", BS_PUSHBUTTON | WS_TABSTOP, 178, 202, 55, 14},
        {"Static", IDC_TOOLBAR, "", SS_LEFT, 239, 176, 158, 48},
        {"Button", IDOK, "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 243, 235, 50, 14},
        {"Button", IDCANCEL, "Cancel", BS_PUSHBUTTON | WS_TABSTOP, 298, 235, 50, 14},
        {"Button", IDC_APPLY, "Apply", BS_PUSHBUTTON | WS_TABSTOP, 354, 235, 50, 14},
    };
    RegisterDialogTemplate(nullptr, IDD, d);
    return true;
  }();
  (void)registered;
}

CManageStreamsDialog::CManageStreamsDialog(CSearchModel* searchModel) : copy_(searchModel) { registerTemplate(); }

bool CManageStreamsDialog::checkNotEmpty(HWND owner, std::string& name) {
  // Trims the caller's string in place, so the checks that follow and the stored name see the
  // trimmed text; a name of blanks alone counts as empty.
  name = streamnames::trim(name);
  if (!name.empty()) return true;
  streamnames::warn(owner ? owner : m_hWnd, streamnames::kEmptyMessage, streamnames::kRenameCaption);
  return false;
}

bool CManageStreamsDialog::checkCharacters(HWND owner, const std::string& name) {
  if (!streamnames::hasForbiddenCharacter(name)) return true;
  streamnames::warn(owner ? owner : m_hWnd, streamnames::kInvalidMessage, streamnames::kRenameCaption);
  return false;
}

bool CManageStreamsDialog::checkUnique(HWND owner, const std::string& name) {
  if (copy_.isUnique(name)) return true;
  streamnames::warn(owner ? owner : m_hWnd, streamnames::uniqueMessage(name), streamnames::kRenameCaption);
  return false;
}

// Swaps a placeholder for a list view with the same id and place. The rectangle has to be read
// before the placeholder is destroyed, and it comes in screen coordinates, while a child window is
// placed in client coordinates.
HWND CManageStreamsDialog::makeList(int id, const char* text, DWORD style, bool twoColumns) {
  HWND placeholder = GetDlgItem(id);
  RECT r{};
  ::GetWindowRect(placeholder, &r);
  POINT topLeft{r.left, r.top};
  ::ScreenToClient(m_hWnd, &topLeft);
  const int width = r.right - r.left, height = r.bottom - r.top;
  ::DestroyWindow(placeholder);
  HWND list = CreateWindowExW(0, WC_LISTVIEWW, text,
                              WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | LVS_REPORT | LVS_SHOWSELALWAYS | style,
                              topLeft.x, topLeft.y, width, height, m_hWnd, reinterpret_cast<HMENU>(intptr_t(id)),
                              nullptr, nullptr);
  CListViewCtrl view(list);
  if (twoColumns) {
    view.InsertColumn(0, "Name", LVCFMT_LEFT, width / 2);
    view.InsertColumn(1, "Description", LVCFMT_LEFT, width / 2);
  } else {
    view.InsertColumn(0, "Name", LVCFMT_LEFT, width);
  }
  return list;
}

LRESULT CManageStreamsDialog::OnInitDialog(UINT, WPARAM, LPARAM, BOOL&) {
  copy_.load();
  streams_ = makeList(IDC_STREAMS, "Streams", LVS_EDITLABELS | LVS_SORTASCENDING, true);
  ::SendMessageW(streams_, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_LABELTIP, LVS_EX_LABELTIP);
  fillStreams();
  ::EnableWindow(GetDlgItem(IDC_EDIT), FALSE);
  ::EnableWindow(GetDlgItem(IDC_DELETE), FALSE);
  CheckDlgButton(m_hWnd, IDC_START, copy_.startWithHome ? BST_CHECKED : BST_UNCHECKED);
  SetDlgItemTextW(m_hWnd, IDC_USE_ALL, "Use All Documents");
  home_ = GetDlgItem(IDC_HOME);
  fillHome();
  available_ = makeList(IDC_AVAILABLE, "ToolbarAvailable", LVS_NOCOLUMNHEADER | LVS_SORTASCENDING, false);
  // Unlike the other two lists this one is not sorted: its rows show the toolbar order, and drop()
  // uses row numbers as positions in toolbarGuids.
  toolbar_ = makeList(IDC_TOOLBAR, "ToolbarStreams", LVS_NOCOLUMNHEADER, false);
  ::EnableWindow(GetDlgItem(IDC_ADD), FALSE);
  ::EnableWindow(GetDlgItem(IDC_REMOVE), FALSE);
  fillToolbarLists();
  ::EnableWindow(GetDlgItem(IDC_APPLY), FALSE);
  CenterWindow(GetParent());
  return TRUE;
}

void CManageStreamsDialog::fillStreams() {
  streams_.DeleteAllItems();
  for (const StreamEntry& e : copy_.entries) {
    // The list sorts on insertion, so the new row need not be the last one. The description must
    // go to the row that was returned.
    const int row = streams_.InsertItem(streams_.GetItemCount(), e.name.c_str());
    streams_.SetItemText(row, 1, e.description.c_str());
  }
}

void CManageStreamsDialog::fillHome() {
  ::SendMessageW(home_, CB_RESETCONTENT, 0, 0);
  ::SendMessageW(home_, CB_ADDSTRING, 0, LPARAM(streamnames::kAllDocuments));
  // homeChoices() may clear homeName, so it has to run before the chosen text is worked out.
  for (const std::string& name : copy_.homeChoices()) ::SendMessageW(home_, CB_ADDSTRING, 0, LPARAM(name.c_str()));
  const std::string& chosen = copy_.homeName.empty() ? std::string(streamnames::kAllDocuments) : copy_.homeName;
  // The combo box sorts its strings, so the index has to be looked up; -1 starts the search at the
  // top.
  const LRESULT at = ::SendMessageW(home_, CB_FINDSTRINGEXACT, WPARAM(-1), LPARAM(chosen.c_str()));
  ::SendMessageW(home_, CB_SETCURSEL, WPARAM(at), 0);
  ::EnableWindow(GetDlgItem(IDC_USE_ALL),
                 !copy_.homeName.empty() && !QOR::equalsIgnoringCase(copy_.homeName, streamnames::kAllDocuments));
}

void CManageStreamsDialog::fillToolbarLists() {
  available_.DeleteAllItems();
  for (const std::string& name : copy_.namesOf(copy_.availableGuids))
    available_.InsertItem(available_.GetItemCount(), name.c_str());
  toolbar_.DeleteAllItems();
  for (const std::string& name : copy_.namesOf(copy_.toolbarGuids))
    toolbar_.InsertItem(toolbar_.GetItemCount(), name.c_str());
}

void CManageStreamsDialog::refresh() {
  fillHome();
  fillToolbarLists();
}

void CManageStreamsDialog::markDirty() {
  copy_.dirty = true;
  ::EnableWindow(GetDlgItem(IDC_APPLY), TRUE);
}

// The search runs downwards from -1, so the rows come out ascending, which drop() and OnDelete()
// count on.
std::vector<std::pair<int, std::string>> CManageStreamsDialog::selectedRows(HWND list) const {
  CListViewCtrl view(list);
  std::vector<std::pair<int, std::string>> rows;
  for (int row = view.GetNextItem(-1, LVNI_SELECTED); row != -1; row = view.GetNextItem(row, LVNI_SELECTED))
    rows.emplace_back(row, view.GetItemText(row, 0));
  return rows;
}

void CManageStreamsDialog::updateButtons(HWND list) {
  const UINT selected = CListViewCtrl(list).GetSelectedCount();
  if (list == streams_.m_hWnd) {
    ::EnableWindow(GetDlgItem(IDC_EDIT), selected == 1);
    ::EnableWindow(GetDlgItem(IDC_DELETE), selected >= 1);
  } else if (list == available_.m_hWnd) {
    ::EnableWindow(GetDlgItem(IDC_ADD), selected >= 1);
  } else if (list == toolbar_.m_hWnd) {
    ::EnableWindow(GetDlgItem(IDC_REMOVE), selected >= 1);
  }
}

namespace {

struct SortState {
  HWND list;
  int column;
  bool ascending;
};

// LVM_SORTITEMSEX hands over row indexes, not item data as LVM_SORTITEMS does, so the texts can be
// read straight from the list. Texts are cut to 260 bytes, so two that differ only after that
// compare equal.
int compareRows(LPARAM a, LPARAM b, LPARAM state) {
  const auto* s = reinterpret_cast<const SortState*>(state);
  CListViewCtrl view(s->list);
  auto text = [&](LPARAM row) {
    std::string t = view.GetItemText(int(row), s->column);
    if (t.size() > 260) t.resize(260);
    return t;
  };
  const int r = QOR::compareIgnoringCase(text(a), text(b));
  return s->ascending ? r : -r;
}

}  // namespace

void CManageStreamsDialog::sortStreams(int column) {
  if (column == column_) {
    ascending_ = !ascending_;
  } else {
    column_ = column;
    ascending_ = true;
  }
  SortState state{streams_.m_hWnd, column_, ascending_};
  ::SendMessageW(streams_, LVM_SORTITEMSEX, WPARAM(&state), LPARAM(&compareRows));
}

LRESULT CManageStreamsDialog::OnNotify(UINT, WPARAM, LPARAM lParam, BOOL& handled) {
  auto* header = reinterpret_cast<NMHDR*>(lParam);
  switch (header->code) {
    case NM_CLICK:
      updateButtons(header->hwndFrom);
      return 0;
    case LVN_ITEMCHANGED:
      updateButtons(header->hwndFrom);
      return 0;
    case LVN_COLUMNCLICK:
      if (header->hwndFrom == streams_.m_hWnd) sortStreams(reinterpret_cast<NMLISTVIEW*>(lParam)->iSubItem);
      return 0;
    case LVN_BEGINLABELEDITW:
      return FALSE;
    case LVN_ENDLABELEDITW: {
      auto* info = reinterpret_cast<NMLVDISPINFOW*>(lParam);
      if (header->hwndFrom != streams_.m_hWnd || !info->item.pszText) return FALSE;
      const int row = info->item.iItem;
      const std::string old = streams_.GetItemText(row, 0);
      std::string name = info->item.pszText;
      const bool good = checkNotEmpty(m_hWnd, name) && checkCharacters(m_hWnd, name) &&
                        (QOR::equalsIgnoringCase(name, old) || checkUnique(m_hWnd, name));
      // The edit is reopened by a posted message, because the control is still busy ending this
      // one.
      if (!good) {
        ::SetFocus(streams_);
        ::PostMessageW(streams_, LVM_EDITLABELW, WPARAM(row), 0);
        return FALSE;
      }
      if (!copy_.applyEdit(old, name, {}, true)) return FALSE;
      refresh();
      markDirty();
      // The list takes the text given back, which may have been trimmed.
      streams_.SetItemText(row, 0, name.c_str());
      // FALSE keeps the control from storing its own text, so the trimmed name set above stays: "
      // News " shows as "News".
      return FALSE;
    }
    case LVN_BEGINDRAG:
      if (header->hwndFrom == toolbar_.m_hWnd) {
        dropTarget_ = -1;
        dragging_ = true;
        // Without the capture, moves over the list would go to the list's own window, and the two
        // mouse handlers below would miss them.
        SetCapture();
      }
      return 0;
    default:
      handled = FALSE;
      return 0;
  }
}

LRESULT CManageStreamsDialog::OnMouseMove(UINT, WPARAM, LPARAM lParam, BOOL& handled) {
  if (!dragging_) {
    handled = FALSE;
    return 0;
  }
  // The position is relative to the dialog and can be negative while the mouse is captured, hence
  // the signed macros. It goes through screen coordinates to those of the toolbar list.
  POINT at{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
  ::ClientToScreen(m_hWnd, &at);
  ::ScreenToClient(toolbar_, &at);
  UINT flags = 0;
  const int row = toolbar_.HitTest(at, &flags);
  LVINSERTMARK mark;
  mark.iItem = dropTarget_;
  mark.dwFlags = 1;  // after
  ::SendMessageW(toolbar_, LVM_SETINSERTMARK, 0, LPARAM(&mark));
  dropTarget_ = row;
  return 0;
}

LRESULT CManageStreamsDialog::OnLButtonUp(UINT, WPARAM, LPARAM lParam, BOOL& handled) {
  if (!dragging_) {
    handled = FALSE;
    return 0;
  }
  dragging_ = false;
  ReleaseCapture();
  LVINSERTMARK none;
  none.iItem = -1;
  ::SendMessageW(toolbar_, LVM_SETINSERTMARK, 0, LPARAM(&none));
  if (dropTarget_ >= 0) toolbar_.SetItemState(dropTarget_, 0, LVIS_DROPHILITED);
  POINT at{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
  ::ClientToScreen(m_hWnd, &at);
  ::ScreenToClient(toolbar_, &at);
  UINT flags = 0;
  const int target = toolbar_.HitTest(at, &flags);
  // A drop counts when it hits the label or state icon of a row that is not selected; a selected
  // row is itself being moved and can't be the target.
  if (target < 0 || !(flags & (LVHT_ONITEMLABEL | LVHT_ONITEMSTATEICON)) ||
      (toolbar_.GetItemState(target, LVIS_SELECTED) & LVIS_SELECTED))
    return 0;
  copy_.drop(selectedRows(toolbar_), target);
  fillToolbarLists();
  markDirty();
  return 0;
}

bool CManageStreamsDialog::apply() {
  const bool done = copy_.apply(
      [&](size_t n) {
        const std::string text = (n == 1 ? std::string("You have deleted a Stream.")
                                         : "You have deleted " + std::to_string(n) + " Streams.") +
                                 "\nAre you sure you want to apply the changes?";
        // No is the default button, so a stray Enter deletes nothing. One deletion gets the
        // singular wording, three give "You have deleted 3 Streams."
        return MessageBoxW(m_hWnd, text.c_str(), n == 1 ? "Delete Stream" : "Delete Streams",
                           MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) == IDYES;
      },
      [&] { MessageBoxW(m_hWnd, "Unable to update toolbar streams", "Manage Streams", MB_OK); },
      [&](const std::string& from, const std::string& to) {
        const std::string text = "The Stream '" + from + "' could not be renamed to '" + to + "'.";
        MessageBoxW(m_hWnd, text.c_str(), "Manage Streams", MB_OK | MB_ICONEXCLAMATION);
      });
  if (done) ::EnableWindow(GetDlgItem(IDC_APPLY), FALSE);
  return done;
}

LRESULT CManageStreamsDialog::OnOK(WORD, WORD, HWND, BOOL&) {
  // After Apply with no further edit the copy is no longer dirty, so OK just closes without
  // writing again.
  if (copy_.dirty) apply();
  EndDialog(IDOK);
  return 0;
}

LRESULT CManageStreamsDialog::OnCancel(WORD, WORD, HWND, BOOL&) {
  EndDialog(IDCANCEL);
  return 0;
}

LRESULT CManageStreamsDialog::OnApply(WORD, WORD, HWND, BOOL&) {
  apply();
  return 0;
}

LRESULT CManageStreamsDialog::OnEdit(WORD, WORD, HWND, BOOL&) {
  if (streams_.GetSelectedCount() != 1) return 0;
  const int row = streams_.GetSelectedIndex();
  StreamEntry* entry = copy_.findByName(streams_.GetItemText(row, 0));
  if (!entry) return 0;
  CEditStreamDialog edit(this, *entry);
  // Copied, because applyEdit() changes entry->name in place and then compares the old name with
  // homeName; a reference to the field would already hold the new name.
  const std::string old = entry->name;
  if (edit.DoModal(GetActiveWindow()) != IDOK || !edit.isModified()) return 0;
  if (copy_.applyEdit(old, edit.getName(), edit.getDescription(), false)) {
    streams_.SetItemText(row, 0, edit.getName().c_str());
    streams_.SetItemText(row, 1, edit.getDescription().c_str());
    refresh();
    markDirty();
  }
  return 0;
}

LRESULT CManageStreamsDialog::OnDelete(WORD, WORD, HWND, BOOL&) {
  const auto rows = selectedRows(streams_);
  if (rows.empty()) return 0;
  std::vector<std::string> names;
  int k = 0;
  for (const auto& [row, name] : rows) {
    if (!copy_.findByName(name)) continue;
    names.push_back(name);
    // A deletion moves the later rows up by one, so rows 1 and 4 are deleted as 1 and 3. k counts
    // actual deletions, so a skipped row shifts nothing.
    streams_.DeleteItem(row - k);
    ++k;
  }
  copy_.remove(names);
  refresh();
  markDirty();
  updateButtons(streams_);
  return 0;
}

LRESULT CManageStreamsDialog::OnAdd(WORD, WORD, HWND, BOOL&) {
  std::vector<std::string> names;
  for (const auto& row : selectedRows(available_)) names.push_back(row.second);
  if (names.empty()) return 0;
  copy_.addToToolbar(names);
  // The refill drops the selection, so Add is switched off after it. The home choices do not
  // depend on the toolbar, so a full refresh() is not needed.
  fillToolbarLists();
  ::EnableWindow(GetDlgItem(IDC_ADD), FALSE);
  markDirty();
  return 0;
}

LRESULT CManageStreamsDialog::OnRemove(WORD, WORD, HWND, BOOL&) {
  std::vector<std::string> names;
  for (const auto& row : selectedRows(toolbar_)) names.push_back(row.second);
  if (names.empty()) return 0;
  copy_.removeFromToolbar(names);
  fillToolbarLists();
  ::EnableWindow(GetDlgItem(IDC_REMOVE), FALSE);
  markDirty();
  return 0;
}

LRESULT CManageStreamsDialog::OnUseAll(WORD, WORD, HWND, BOOL&) {
  if (copy_.homeName.empty()) return 0;
  copy_.useAllDocuments();
  fillHome();
  markDirty();
  return 0;
}

LRESULT CManageStreamsDialog::OnStart(WORD, WORD, HWND, BOOL&) {
  copy_.setStartWithHome(IsDlgButtonChecked(m_hWnd, IDC_START) == BST_CHECKED);
  markDirty();
  return 0;
}

LRESULT CManageStreamsDialog::OnHome(WORD code, WORD, HWND, BOOL&) {
  if (code != CBN_SELENDOK) return 0;
  const LRESULT at = ::SendMessageW(home_, CB_GETCURSEL, 0, 0);
  if (at < 0) return 0;
  // The extra element makes room for the terminator that CB_GETLBTEXT writes; the resize then cuts
  // the string back at it.
  std::string text(size_t(::SendMessageW(home_, CB_GETLBTEXTLEN, WPARAM(at), 0)) + 1, '\0');
  ::SendMessageW(home_, CB_GETLBTEXT, WPARAM(at), LPARAM(text.data()));
  text.resize(strlen(text.c_str()));
  copy_.chooseHome(text);
  ::EnableWindow(GetDlgItem(IDC_USE_ALL), !copy_.homeName.empty());
  if (!copy_.homeName.empty()) ::EnableWindow(GetDlgItem(IDC_START), TRUE);
  markDirty();
  return 0;
}
