/*
 * Keeps the "scope" elements of a catalog and the rows of a list view in step as folders are
 * clicked. toggleFolder decides what a click means from the folder's own scope or, failing that,
 * the innermost scope above it, then edits the XML through setScope, removeScope and
 * removeScopesBelow. Those also update the list, where a row is found by its path text. The XML is
 * what decisions are based on; the list just displays it. Changes stay in the caller's document,
 * as nothing here saves them.
 */
#include "admin/settings/folderselection.h"

#include "admin/settings/reservedfolders.h"
#include "platform/ui/menu.h"
#include "runtime/files.h"

#include <mutex>

#include <vector>

std::string scopeChildText(const MSXML2::IXMLDOMNodePtr& scope, const char* name) {
  MSXML2::IXMLDOMNodePtr child = scope ? scope->selectSingleNode(name) : nullptr;
  return child ? child->get_text() : std::string();
}

namespace {

// Copies the direct "scope" children into a vector, so callers can remove scopes from the document
// while looping over the result. Null scopes give an empty vector.
std::vector<MSXML2::IXMLDOMElementPtr> scopeList(const MSXML2::IXMLDOMElementPtr& scopes) {
  std::vector<MSXML2::IXMLDOMElementPtr> out;
  if (!scopes) return out;
  MSXML2::IXMLDOMNodeListPtr list = scopes->selectNodes("scope");
  for (long i = 0; i < list->get_length(); ++i)
    if (MSXML2::IXMLDOMElementPtr scope = list->get_item(i)) out.push_back(scope);
  return out;
}

// The new element comes from the parent's own document, so it can be appended there.
MSXML2::IXMLDOMElementPtr appendTextChild(const MSXML2::IXMLDOMElementPtr& parent, const char* name,
                                          const std::string& text) {
  MSXML2::IXMLDOMElementPtr child = parent->get_ownerDocument()->createElement(name);
  child->put_text(text);
  parent->appendChild(child);
  return child;
}

}  // namespace

namespace {

std::mutex gChooserMutex;
CFolderSelection::MenuChooser gChooser;

}  // namespace

void CFolderSelection::setMenuChooser(MenuChooser chooser) {
  std::lock_guard<std::mutex> lock(gChooserMutex);
  gChooser = std::move(chooser);
}

// The chooser is copied and called outside the lock, because it may itself replace the chooser.
// TPM_RETURNCMD makes TrackPopupMenu return the chosen command, or 0 when the menu is dismissed,
// in place of posting WM_COMMAND to the owner.
UINT CFolderSelection::chooseMenuCommand(HMENU menu, HWND owner, POINT at) {
  MenuChooser chooser;
  {
    std::lock_guard<std::mutex> lock(gChooserMutex);
    chooser = gChooser;
  }
  return chooser ? chooser(menu) : UINT(TrackPopupMenu(menu, TPM_LEFTALIGN | TPM_RETURNCMD, at.x, at.y, 0, owner, nullptr));
}

HWND CFolderSelection::createList(HWND parent, const RECT& rect) {
  InitCommonControls();
  const int width = rect.right - rect.left;
  list_ = CreateWindowExW(0, WC_LISTVIEWW, "Folder Selections",
                          WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | LVS_REPORT | LVS_SINGLESEL |
                              LVS_NOSORTHEADER,
                          rect.left, rect.top, width, rect.bottom - rect.top, parent,
                          reinterpret_cast<HMENU>(intptr_t(kListId)), nullptr, nullptr);
  if (!list_) return nullptr;
  SendMessageW(list_, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, LVS_EX_FULLROWSELECT | LVS_EX_LABELTIP);
  const struct {
    const char* text;
    int fmt;
    int cx;
  } columns[] = {{"Folder to Monitor", LVCFMT_LEFT, (width / 20) * 16},
                 {"Include", LVCFMT_CENTER, (width / 20) * 5}};
  for (int i = 0; i < 2; ++i) {
    // pszText wants a writable pointer, hence a copy that lives until the message has been sent.
    std::string text = columns[i].text;
    LVCOLUMNW column;
    column.mask = LVCF_TEXT | LVCF_FMT | LVCF_WIDTH | LVCF_SUBITEM;
    column.fmt = columns[i].fmt;
    column.cx = columns[i].cx;
    column.pszText = text.data();
    column.iSubItem = i;
    SendMessageW(list_, LVM_INSERTCOLUMNW, WPARAM(i), LPARAM(&column));
  }
  return list_;
}

// The start index -1 searches from the first row. The result is -1 both when no row matches and
// when there is no list, so callers need a single check.
int CFolderSelection::findRow(const std::string& path) const {
  if (!list_) return -1;
  LVFINDINFOW find;
  find.flags = LVFI_STRING | LVFI_WRAP;
  find.psz = path.c_str();
  return int(SendMessageW(list_, LVM_FINDITEMW, WPARAM(-1), LPARAM(&find)));
}

// The path text is the row's key: a known path has its row rewritten, a new one is added at the
// end. With three rows in the list the new item gets index 3.
int CFolderSelection::showScope(const MSXML2::IXMLDOMElementPtr& scope) {
  std::string path = scopeChildText(scope, "path");
  std::string include = scopeChildText(scope, "include");
  if (!list_) return -1;
  int row = findRow(path);
  LVITEMW item;
  item.mask = LVIF_TEXT;
  item.pszText = path.data();
  if (row < 0) {
    item.iItem = int(SendMessageW(list_, LVM_GETITEMCOUNT, 0, 0));
    row = int(SendMessageW(list_, LVM_INSERTITEMW, 0, LPARAM(&item)));
  } else {
    item.iItem = row;
    SendMessageW(list_, LVM_SETITEMW, 0, LPARAM(&item));
  }
  // The insertion failed, so there is no row to fill or select.
  if (row < 0) return row;
  LVITEMW sub;
  sub.iSubItem = 1;
  sub.pszText = include.data();
  SendMessageW(list_, LVM_SETITEMTEXTW, WPARAM(row), LPARAM(&sub));
  LVITEMW state;
  // The mask names the bits to change and the state their new values; equal values switch both on.
  // As the list is single-selection, the previous row loses its selection.
  state.stateMask = state.state = LVIS_SELECTED | LVIS_FOCUSED;
  SendMessageW(list_, LVM_SETITEMSTATE, WPARAM(row), LPARAM(&state));
  SendMessageW(list_, LVM_ENSUREVISIBLE, WPARAM(row), FALSE);
  return row;
}

// Without a list findRow gives -1, so no message goes to a null window.
void CFolderSelection::removeRow(const MSXML2::IXMLDOMElementPtr& scope) {
  const int row = findRow(scopeChildText(scope, "path"));
  if (row >= 0) SendMessageW(list_, LVM_DELETEITEM, WPARAM(row), 0);
}

// Drops the row and the XML element together. Removing just one would leave a row without a scope,
// or a scope the user cannot see.
void CFolderSelection::removeScope(const MSXML2::IXMLDOMElementPtr& scope) {
  removeRow(scope);
  if (MSXML2::IXMLDOMNodePtr parent = scope->get_parentNode()) parent->removeChild(scope);
}

// Nothing but the exact text "yes" includes. A null scope, a missing "include" or other text such
// as "Yes" counts as excluded.
bool CFolderSelection::isIncluded(const MSXML2::IXMLDOMElementPtr& scope) {
  MSXML2::IXMLDOMNodePtr include = scope ? scope->selectSingleNode("include") : nullptr;
  return include && include->get_text() == "yes";
}

// Reads column 0 into a fixed buffer of 1024 characters, terminator included, and cuts the result
// at the NUL. A row the list does not have gives an empty string.
std::string CFolderSelection::getItemPath(int row) const {
  std::string text(1024, '\0');
  LVITEMW item;
  item.iSubItem = 0;
  item.pszText = text.data();
  item.cchTextMax = int(text.size());
  const LRESULT length = SendMessageW(list_, LVM_GETITEMTEXTW, WPARAM(row), LPARAM(&item));
  text.resize(std::char_traits<char>::length(text.c_str()));
  (void)length;
  return text;
}

MSXML2::IXMLDOMElementPtr CFolderSelection::findScope(const std::string& path,
                                                      const MSXML2::IXMLDOMElementPtr& scopes) {
  for (const auto& scope : scopeList(scopes))
    if (MSXML2::IXMLDOMNodePtr child = scope->selectSingleNode("path"); child && child->get_text() == path)
      return scope;
  return nullptr;
}

// Of all folders holding the path, the one with the longest name is the innermost: for /a/b/c with
// scopes /a and /a/b, the second wins. Starting from length 0 skips scopes whose path is empty,
// and null means that no scope covers the path.
MSXML2::IXMLDOMElementPtr CFolderSelection::findCoveringScope(const std::string& path,
                                                              const MSXML2::IXMLDOMElementPtr& scopes) {
  MSXML2::IXMLDOMElementPtr best;
  size_t bestLength = 0;
  for (const auto& scope : scopeList(scopes)) {
    const std::string folder = scopeChildText(scope, "path");
    if (folder.size() > bestLength && isPathUnder(folder, path, true)) {
      best = scope;
      bestLength = folder.size();
    }
  }
  return best;
}

bool CFolderSelection::isReserved(const std::string& path) {
  return isReservedFolder(path, userDataFolder(), systemDataFolder());
}

void CFolderSelection::removeScopesBelow(const std::string& path, const MSXML2::IXMLDOMElementPtr& scopes,
                                         RemoveMode mode) {
  for (const auto& scope : scopeList(scopes)) {
    const std::string folder = scopeChildText(scope, "path");
    // The arguments are the reverse of those in findCoveringScope: here the given path is the
    // holder and the scope's folder lies below it.
    if (!isPathUnder(path, folder, true)) continue;
    // Compares the scope's state with the wanted one: kIncluding takes included scopes, kExcluding
    // the rest, and kAll skips the test.
    if (mode != kAll && isIncluded(scope) != (mode == kIncluding)) continue;
    if (isReserved(folder)) continue;
    removeScope(scope);
  }
}

// An existing scope keeps its other children, such as "public"; just its "include" changes. The
// scopes element must not be null when a new scope has to be created.
MSXML2::IXMLDOMElementPtr CFolderSelection::setScope(const std::string& path,
                                                     const MSXML2::IXMLDOMElementPtr& scopes, bool include) {
  MSXML2::IXMLDOMElementPtr scope = findScope(path, scopes);
  const char* includeText = include ? "yes" : "no";
  if (!scope) {
    scope = scopes->get_ownerDocument()->createElement("scope");
    scopes->appendChild(scope);
    appendTextChild(scope, "path", path);
    appendTextChild(scope, "include", includeText);
    appendTextChild(scope, "scan-at-start", "true");
    appendTextChild(scope, "public", "false");
  } else if (MSXML2::IXMLDOMNodePtr node = scope->selectSingleNode("include")) {
    node->put_text(includeText);
  } else {
    appendTextChild(scope, "include", includeText);
  }
  showScope(scope);
  return scope;
}

// Keeps the scopes minimal. With /a included, a click on /a/b adds an excluded scope for /a/b and
// drops excluded scopes below it, which now say nothing new. An included /a/b/c stays as an
// exception. A second click on /a/b removes its scope and those below, so it follows /a again.
void CFolderSelection::toggleFolder(const std::string& path, const MSXML2::IXMLDOMElementPtr& scopes) {
  if (path.empty() || !scopes || isReserved(path)) return;
  if (MSXML2::IXMLDOMElementPtr own = findScope(path, scopes)) {
    removeScopesBelow(path, scopes, kAll);
    removeScope(own);
    return;
  }
  MSXML2::IXMLDOMElementPtr covering = findCoveringScope(path, scopes);
  // Tested after the folder's own scope, so an included folder inside an excluded one can still be
  // removed by a click.
  if (covering && !isIncluded(covering)) return;
  const bool include = !covering;
  setScope(path, scopes, include);
  removeScopesBelow(path, scopes, include ? kIncluding : kExcluding);
}
