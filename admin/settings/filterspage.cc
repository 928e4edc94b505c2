/*
 * Shows which document filter and thumbnailer each file extension uses and lets the user change,
 * add or remove them. loadFilters asks the document type manager for two XML enumerations, matches
 * each extension to a filter and adds a row whose item data is the filter's code; that code, not
 * the visible text, identifies the filter from then on. Add, Edit, Remove and the in-place
 * drop-down change only the list and removed_, and onApply writes them to the manager, removals
 * first. Restoring the defaults is the exception: it acts at once, and the rows are loaded again.
 * Notifications from the list and the drop-down arrive at the page, which passes them to list_.
 */
#include "admin/settings/filterspage.h"

#include "admin/settings/listview.h"
#include "admin/settings/pagebox.h"
#include "filters/qordoctypes.h"
#include "platform/ui/cursor.h"
#include "platform/com/com.h"
#include "platform/ui/commdlg.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace {

// The two persistent-handler values that loadFilters and onApply treat specially. An extension
// with one of them does not name its real filter there, so a further manager call fetches or
// stores it. They are compared as exact text, braces and letter case included.
constexpr char kSimpleAdapter[] = "{32E04D13-5E47-11D7-B40F-00D009EF4932}";
constexpr char kXmlProxy[] = "{32E04D19-5E47-11D7-B40F-00D009EF4932}";
// Serves as the label and as the value: the dialogs return the selected text and onApply passes it
// to the manager unchanged, so new wording would also change what is stored.
constexpr char kInternal[] = "Internal Thumbnailer";
// browseThumbnailer recognises the entry by this text, so the lists must be filled with this same
// constant.
constexpr char kBrowse[] = "Browse...";
constexpr char kCaption[] = "Document Filters";
// With this extended style a single click sends LVN_ITEMACTIVATE, which opens the filter drop-down
// on the clicked row.
constexpr DWORD kOneClickActivate = 0x00000040;

// Guards gChooser only. choose copies the function under the lock and calls the copy afterwards.
std::mutex gChooserMutex;
CThumbnailerChoice::Chooser gChooser;

// Registers the templates of the page and its dialogs once per process, when the first of them is
// constructed. In the page's template the list is only a Static that marks a rectangle;
// onInitDialog puts the real list in its place.
void registerTemplates() {
  static const bool registered = [] {
    DialogTemplate page;
    page.title = "Document Filters";
    page.style = WS_CHILD | DS_CONTROL;
    page.cx = 279;
    page.cy = 230;
    page.items = {
        {"Static", IDC_STATIC,
         "The Indexing Service uses document filters that know how to extract text from various document "
         "types. Lumora uses these filters to add its own information to the index. For changes to take "
         "effect Lumora must be restarted.",
         0, 7, 7, 265, 34},
        {"Button", IDC_STATIC, "&Filter Selection", BS_GROUPBOX, 7, 44, 265, 179},
        {"Static", CDocumentFiltersPage::kList, "", 0, 14, 56, 251, 140},
        {"Button", CDocumentFiltersPage::kRestoreDefault, "Restore &Default", BS_PUSHBUTTON | WS_TABSTOP, 14,
         202, 64, 14},
        {"Button", CDocumentFiltersPage::kAdd, "&Add", BS_PUSHBUTTON | WS_TABSTOP, 107, 202, 50, 14},
        {"Button", CDocumentFiltersPage::kEdit, "&Edit", BS_PUSHBUTTON | WS_TABSTOP, 161, 202, 50, 14},
        {"Button", CDocumentFiltersPage::kRemove, "&Remove", BS_PUSHBUTTON | WS_TABSTOP, 215, 202, 50, 14},
    };
    RegisterDialogTemplate(nullptr, CDocumentFiltersPage::IDD, page);

    // Builds the Add and the Edit dialog from one layout. They differ in the extension, typed into
    // an Edit when adding and shown in a Static when editing. The filter list is sorted, but the
    // thumbnailer list is not, so its entries stay in the order they are added.
    const auto extensionDialog = [](const char* title, bool add, int extension, int filter, int thumbnailer) {
      DialogTemplate d;
      d.title = title;
      d.cx = 220;
      d.cy = 86;
      d.items = {
          {"Static", IDC_STATIC, "Extension", 0, 7, 9, 50, 8},
          add ? DialogItemTemplate{"Edit", extension, "", ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 60, 7, 153, 12}
              : DialogItemTemplate{"Static", extension, ".ext", 0, 60, 9, 153, 8},
          {"Static", IDC_STATIC, "Filter", 0, 7, 27, 50, 8},
          {"ComboBox", filter, "", CBS_DROPDOWNLIST | CBS_SORT | WS_VSCROLL | WS_TABSTOP, 60, 25, 153, 80},
          {"Static", IDC_STATIC, "Thumbnailer", 0, 7, 45, 50, 8},
          {"ComboBox", thumbnailer, "", CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, 60, 43, 153, 80},
          {"Button", IDOK, "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 109, 65, 50, 14},
          {"Button", IDCANCEL, "Cancel", BS_PUSHBUTTON | WS_TABSTOP, 163, 65, 50, 14},
      };
      return d;
    };
    RegisterDialogTemplate(nullptr, CAddExtensionDlg::IDD,
                           extensionDialog("Add Extension", true, CAddExtensionDlg::kExtension,
                                           CAddExtensionDlg::kFilter, CAddExtensionDlg::kThumbnailer));
    RegisterDialogTemplate(nullptr, CEditExtensionDlg::IDD,
                           extensionDialog("Edit Extension", false, CEditExtensionDlg::kExtension,
                                           CEditExtensionDlg::kFilter, CEditExtensionDlg::kThumbnailer));

    DialogTemplate restore;
    restore.title = "Restore Defaults";
    restore.cx = 200;
    restore.cy = 60;
    restore.items = {
        {"Static", IDC_STATIC, "Caution:  This action can not be undone. Are you sure you wish to proceed?", 0, 7,
         7, 186, 24},
        {"Button", IDOK, "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 89, 39, 50, 14},
        {"Button", IDCANCEL, "Cancel", BS_PUSHBUTTON | WS_TABSTOP, 143, 39, 50, 14},
    };
    RegisterDialogTemplate(nullptr, CRestoreDefaultsDlg::IDD, restore);
    return true;
  }();
  (void)registered;
}

// Creates a new manager on each call and throws _com_error when that fails, so a caller that must
// go on needs its own try block.
ILumoraDocTypeManagerPtr newManager() {
  ILumoraDocTypeManagerPtr manager;
  ComCheck(manager.CreateInstance(CLSID_DocTypeManager, nullptr, CLSCTX_ALL));
  return manager;
}

// The queries are written in XPath, while older MSXML documents select with XSL patterns by
// default, so each document is switched before use.
MSXML2::IXMLDOMDocument2Ptr newDocument() {
  MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(true);
  document->setProperty("SelectionLanguage", "XPath");
  return document;
}

// loadXML reports a parse error through its return value. Throwing instead lets callers treat bad
// text like a failed COM call and keeps them from querying an empty document.
void load(const MSXML2::IXMLDOMDocument2Ptr& document, const std::string& xml) {
  if (document->loadXML(xml) != VARIANT_TRUE) _com_issue_errorex(E_FAIL, "The enumeration does not parse");
}

// Missing or not a text: empty.
std::string attribute(const MSXML2::IXMLDOMNodePtr& node, const char* name) {
  // The conversion asks for the element interface and yields null for any other kind of node. A
  // missing attribute comes back as VT_NULL, not as an error, hence the type test below.
  MSXML2::IXMLDOMElementPtr element = node;
  if (!element) return {};
  _variant_t value = element->getAttribute(name);
  return value.vt == VT_BSTR ? _bstr_t(value).str() : std::string();
}

// The first element of `nodes` whose attribute `name` is `value`: compared
// here, since a value pasted into an XPath literal breaks on a quote.
MSXML2::IXMLDOMNodePtr firstWith(const MSXML2::IXMLDOMNodeListPtr& nodes, const char* name,
                                 const std::string& value) {
  // onApply passes a null list when a document could not be created, and that counts as no match.
  // The comparison is exact text, so "07" does not match "7".
  if (!nodes) return nullptr;
  for (long i = 0; i < nodes->get_length(); ++i) {
    MSXML2::IXMLDOMNodePtr node = nodes->get_item(i);
    MSXML2::IXMLDOMElementPtr element = node;
    if (!element) continue;
    _variant_t found = element->getAttribute(name);
    if (found.vt == VT_BSTR && _bstr_t(found).str() == value) return node;
  }
  return nullptr;
}

// A COM error does not have to carry a description; the text for its result code then takes its
// place, so the box is not left without a reason.
std::string errorText(const _com_error& error) {
  const std::string description = error.Description().str();
  return "COM Exception: " + (description.empty() ? error.ErrorMessage() : description);
}

// A bad index gives a negative length and so an empty text. The length excludes the terminator, so
// one byte is added for the copy and cut off again.
std::string comboText(HWND combo, int index) {
  const LRESULT length = SendMessageW(combo, CB_GETLBTEXTLEN, WPARAM(index), 0);
  if (length < 0) return {};
  std::string text(size_t(length) + 1, '\0');
  SendMessageW(combo, CB_GETLBTEXT, WPARAM(index), LPARAM(text.data()));
  text.resize(size_t(length));
  return text;
}

// A sorted list can place the entry anywhere, so the data is attached at the returned index. A
// negative index is an error and gets no data.
int addComboEntry(HWND combo, const std::string& text, LPARAM data) {
  const int at = int(SendMessageW(combo, CB_ADDSTRING, 0, LPARAM(text.c_str())));
  if (at >= 0) SendMessageW(combo, CB_SETITEMDATA, WPARAM(at), data);
  return at;
}

// Every enumerated filter into `combo`: its text, or "Unknown Filter";
// item data its code.
void fillFilters(HWND combo, bool unknownForEmpty) {
  MSXML2::IXMLDOMDocument2Ptr filters = newDocument();
  BSTR xml;
  ComCheck(newManager()->EnumFilters(&xml));
  load(filters, xml);
  MSXML2::IXMLDOMNodeListPtr nodes = filters->selectNodes("/enum-filters-ret/filters/filter");
  for (long i = 0; i < nodes->get_length(); ++i) {
    MSXML2::IXMLDOMNodePtr filter = nodes->get_item(i);
    std::string text = filter->get_text();
    if (text.empty() && unknownForEmpty) text = "Unknown Filter";
    // The code travels as item data because a position changes with sorting and a text could
    // belong to two filters. A missing code attribute gives 0.
    addComboEntry(combo, text, LPARAM(std::atol(attribute(filter, "filter-code").c_str())));
  }
}

// The selected filter's text and code, when one is selected.
void selectedFilter(HWND combo, std::string& name, long& code) {
  // With nothing selected both outputs keep the values they had. onAdd relies on this when it
  // tests for an empty name or the code -1.
  const int at = int(SendMessageW(combo, CB_GETCURSEL, 0, 0));
  if (at < 0) return;
  name = comboText(combo, at);
  code = long(SendMessageW(combo, CB_GETITEMDATA, WPARAM(at), 0));
}

std::string selectedText(HWND combo) {
  const int at = int(SendMessageW(combo, CB_GETCURSEL, 0, 0));
  return at < 0 ? std::string() : comboText(combo, at);
}

// "Browse..." chosen in a thumbnailer list: the chosen program becomes the
// entry before "Browse..." and is selected; Cancel selects the internal one.
void browseThumbnailer(HWND dialog, HWND combo, std::string& thumbnailer) {
  // Runs on each selection change, and returns at once unless "Browse..." is the selected entry.
  // Setting the selection below sends no new change notice, so it does not call itself again.
  const int at = int(SendMessageW(combo, CB_GETCURSEL, 0, 0));
  if (at < 0 || comboText(combo, at) != kBrowse) return;
  const std::string path = CThumbnailerChoice::choose(dialog);
  if (path.empty()) {
    SendMessageW(combo, CB_SETCURSEL, WPARAM(SendMessageW(combo, CB_FINDSTRINGEXACT, WPARAM(-1), LPARAM(kInternal))),
                 0);
    return;
  }
  thumbnailer = path;
  // A program already in the list is selected again, not added twice. A new one goes in at the
  // index of "Browse...", pushing that down: with the internal one at 0 and "Browse..." at 1, the
  // path becomes 1 and "Browse..." 2.
  LRESULT found = SendMessageW(combo, CB_FINDSTRINGEXACT, WPARAM(-1), LPARAM(path.c_str()));
  if (found < 0) found = SendMessageW(combo, CB_INSERTSTRING, WPARAM(at), LPARAM(path.c_str()));
  SendMessageW(combo, CB_SETCURSEL, WPARAM(found), 0);
}

// The real chooser: the desktop's file dialog, a program being a regular
// file with an execute bit.
std::string chooseProgram(HWND owner) {
  std::string file(4096, '\0');
  OPENFILENAMEW ofn;
  ofn.hwndOwner = owner;
  ofn.lpstrTitle = "Choose a Thumbnailer Executable";
  ofn.lpstrFilter = "Executables\0*\0";
  ofn.lpstrFile = file.data();
  ofn.nMaxFile = DWORD(file.size());
  if (!GetOpenFileNameW(&ofn)) return {};
  file.resize(std::char_traits<char>::length(file.c_str()));
  struct stat status {};
  // A directory can carry execute permission too, so the regular file test is needed besides
  // access. stat follows links, so a link to a program passes. A refused file is reported and
  // returned as empty, which browseThumbnailer treats like Cancel.
  if (stat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || access(file.c_str(), X_OK) != 0) {
    pageMessageBox(owner, "\"" + file + "\" is not a program.", kCaption, MB_OK);
    return {};
  }
  return file;
}

}  // namespace

// ---------------------------------------------------------------- thumbnailer choice

void CThumbnailerChoice::setChooser(Chooser chooser) {
  std::lock_guard<std::mutex> lock(gChooserMutex);
  gChooser = std::move(chooser);
}

std::string CThumbnailerChoice::choose(HWND owner) {
  Chooser chooser;
  {
    std::lock_guard<std::mutex> lock(gChooserMutex);
    chooser = gChooser;
  }
  return chooser ? chooser(owner) : chooseProgram(owner);
}

// ---------------------------------------------------------------- CFilterListCtrl

CFilterListCtrl::~CFilterListCtrl() {
  // The page may already have destroyed its child windows, hence IsWindow. The pointer is cleared
  // first, so messages sent during destruction go to DefWindowProcW in listProc and not to this
  // half-destroyed object.
  if (list_ && IsWindow(list_)) {
    SetWindowLongPtrW(list_, GWLP_USERDATA, 0);
    DestroyWindow(list_);
  }
  if (combo_ && IsWindow(combo_)) DestroyWindow(combo_);
}

// Creates the list at rect, given in the page's client coordinates, and subclasses it so that
// scrolling can hide the drop-down. If the window cannot be created list_ stays null, rowCount
// answers 0 and onApply writes nothing.
void CFilterListCtrl::create(HWND page, const RECT& rect, const MSXML2::IXMLDOMDocument2Ptr& filters,
                             const MSXML2::IXMLDOMDocument2Ptr& extensions) {
  page_ = page;
  setDocuments(filters, extensions);
  const int width = rect.right - rect.left;
  list_ = CreateWindowExW(0, WC_LISTVIEWW, "Filter Selection",
                          WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | LVS_REPORT | LVS_SINGLESEL, rect.left,
                          rect.top, width, rect.bottom - rect.top, page, HMENU(intptr_t(kId)), nullptr, nullptr);
  if (!list_) return;
  SendMessageW(list_, LVM_SETEXTENDEDLISTVIEWSTYLE, 0,
               LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES | kOneClickActivate);
  // The widths add up to about 17 pixels less than the list: with 600 they are 100, 283 and 200.
  addColumn(list_, 0, "Extension", width / 6);
  addColumn(list_, 1, "Filter", width * 3 / 6 - 17);
  addColumn(list_, 2, "Thumbnailer", width * 2 / 6);
  // The pointer is stored before the window procedure is replaced, because listProc finds its
  // object through it. A message that arrives before listProc_ is assigned falls to
  // DefWindowProcW.
  SetWindowLongPtrW(list_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  listProc_ = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(list_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&CFilterListCtrl::listProc)));
}

// Must be called again whenever the page replaces its documents; otherwise onFilterComboChange
// would look up codes in the earlier filter document.
void CFilterListCtrl::setDocuments(const MSXML2::IXMLDOMDocument2Ptr& filters,
                                   const MSXML2::IXMLDOMDocument2Ptr& extensions) {
  filters_ = filters;
  extensions_ = extensions;
}

LRESULT CFilterListCtrl::listProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* self = reinterpret_cast<CFilterListCtrl*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!self || !self->listProc_) return DefWindowProcW(hwnd, message, wParam, lParam);
  LRESULT result = 0;
  if (self->ProcessWindowMessage(hwnd, message, wParam, lParam, result)) return result;
  // The list scrolls itself on clicks in its scroll bar and on keys
  // without a scroll message: a moved top row moves the cell away from
  // under the drop-down.
  const bool input = (message >= WM_KEYDOWN && message <= WM_SYSCHAR) ||
                     (message >= WM_MOUSEMOVE && message <= WM_MOUSEWHEEL);
  // The top row is asked for through the original procedure directly, which avoids going through
  // listProc again. If it differs after the message, the list has scrolled and the drop-down no
  // longer lies over its cell.
  const LRESULT top = input ? CallWindowProcW(self->listProc_, hwnd, LVM_GETTOPINDEX, 0, 0) : 0;
  result = CallWindowProcW(self->listProc_, hwnd, message, wParam, lParam);
  if (input && CallWindowProcW(self->listProc_, hwnd, LVM_GETTOPINDEX, 0, 0) != top) self->hideCombo();
  return result;
}

// Creates the drop-down once, hidden, as a child of the page and not of the list, so its notices
// go to the page and its position is in page coordinates. The size given here is provisional;
// showComboAt fits it to the cell.
void CFilterListCtrl::createFilterCombo(const MSXML2::IXMLDOMNodeListPtr& filterElements) {
  if (!page_ || combo_) return;
  combo_ = CreateWindowExW(0, "ComboBox", "", WS_CHILD | CBS_DROPDOWNLIST | CBS_SORT | WS_VSCROLL, 0, 0, 100, 24,
                           page_, HMENU(intptr_t(kComboId)), nullptr, nullptr);
  if (!combo_) return;
  SendMessageW(combo_, WM_SETFONT, SendMessageW(list_, WM_GETFONT, 0, 0), FALSE);
  if (!filterElements) return;
  for (long i = 0; i < filterElements->get_length(); ++i) {
    MSXML2::IXMLDOMNodePtr filter = filterElements->get_item(i);
    addComboEntry(combo_, filter->get_text(), LPARAM(std::atol(attribute(filter, "filter-code").c_str())));
  }
}

void CFilterListCtrl::addRow(const std::string& extension, const std::string& filter,
                             const std::string& thumbnailer, long code) {
  // A hidden extension is dropped without a message, whether it comes from loadFilters or was
  // typed in Add. The comparison respects letter case.
  for (const char* hidden : kHiddenExtensions)
    if (extension == hidden) return;
  const int row = insertRow(list_, rowCount(), extension);
  if (row < 0) return;
  setRowCode(row, code);
  setCellText(list_, row, 1, filter);
  setCellText(list_, row, 2, thumbnailer);
}

int CFilterListCtrl::rowCount() const { return list_ ? int(SendMessageW(list_, LVM_GETITEMCOUNT, 0, 0)) : 0; }

// Reads the filter code from the row's item data. The row must exist, so callers check the index
// or loop below rowCount first.
long CFilterListCtrl::rowCode(int row) const {
  LVITEMW item;
  item.mask = LVIF_PARAM;
  item.iItem = row;
  item.iSubItem = 0;
  SendMessageW(list_, LVM_GETITEMW, 0, LPARAM(&item));
  return long(item.lParam);
}

void CFilterListCtrl::setRowCode(int row, long code) {
  LVITEMW item;
  item.mask = LVIF_PARAM;
  item.iItem = row;
  item.iSubItem = 0;
  item.lParam = code;
  SendMessageW(list_, LVM_SETITEMW, 0, LPARAM(&item));
}

void CFilterListCtrl::deleteAll() {
  hideCombo();
  if (list_) SendMessageW(list_, LVM_DELETEALLITEMS, 0, 0);
  // Row numbers mean nothing once the rows are gone; a kept index would let a later edit hit an
  // unrelated row.
  current_ = -1;
}

void CFilterListCtrl::hideCombo() {
  if (combo_) ShowWindow(combo_, SW_HIDE);
}

// Lays the drop-down over the Filter cell of a row and selects the row's present filter in it.
// Without a drop-down, as after a failed load, or with a row out of range it does nothing.
void CFilterListCtrl::showComboAt(int row) {
  if (!combo_ || row < 0 || row >= rowCount()) return;
  RECT cell{};
  // LVM_GETITEMRECT takes the wanted part in left and then overwrites it with the result.
  cell.left = LVIR_BOUNDS;
  if (!SendMessageW(list_, LVM_GETITEMRECT, WPARAM(row), LPARAM(&cell))) return;
  // The Filter column starts where column 0 ends. The row's left edge moves with sideways
  // scrolling, so with a 100 pixel column scrolled by 30 the cell starts at -30 + 100 = 70.
  const int left = cell.left + int(SendMessageW(list_, LVM_GETCOLUMNWIDTH, 0, 0));
  const int width = int(SendMessageW(list_, LVM_GETCOLUMNWIDTH, 1, 0));
  POINT at{left, cell.top};
  // The point is in list coordinates, but the drop-down belongs to the page, so it is converted by
  // way of the screen.
  ClientToScreen(list_, &at);
  ScreenToClient(page_, &at);
  const long code = rowCode(row);
  const int entries = int(SendMessageW(combo_, CB_GETCOUNT, 0, 0));
  // -1 stays when no entry has the row's code, and CB_SETCURSEL then shows an empty selection in
  // place of a wrong filter.
  int chosen = -1;
  for (int i = 0; i < entries && chosen < 0; ++i)
    if (long(SendMessageW(combo_, CB_GETITEMDATA, WPARAM(i), 0)) == code) chosen = i;
  SendMessageW(combo_, CB_SETCURSEL, WPARAM(chosen), 0);
  SetWindowPos(combo_, HWND_TOP, at.x, at.y, width, 24, SWP_SHOWWINDOW);
}

// Called from two sides: listProc hands over the list's own messages, such as scrolling, and the
// page hands over the notices of the list and the drop-down. False means the message should go on
// to its normal handler.
bool CFilterListCtrl::ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
                                           LRESULT& result) {
  (void)hwnd;
  switch (message) {
    case WM_HSCROLL:
    case WM_VSCROLL:
    case WM_MOUSEWHEEL:
      // The cell is about to move away from under the drop-down. False is returned so that the
      // list still scrolls.
      hideCombo();
      return false;
    case WM_SETCURSOR:
      return false;
    case WM_COMMAND:
      if (LOWORD(wParam) == kComboId && HIWORD(wParam) == CBN_SELCHANGE) {
        onFilterComboChange();
        result = 0;
        return true;
      }
      return false;
    case WM_NOTIFY: {
      const auto* header = reinterpret_cast<const NMHDR*>(lParam);
      if (!list_ || header->hwndFrom != list_) return false;
      if (header->code == LVN_ITEMACTIVATE) {
        current_ = reinterpret_cast<const NMITEMACTIVATE*>(lParam)->iItem;
        showComboAt(current_);
        result = 0;
        return true;
      }
      if (header->code == LVN_ITEMCHANGED) {
        const auto* change = reinterpret_cast<const NMLISTVIEW*>(lParam);
        hideCombo();
        // Only a new selection moves current_; losing the selection leaves it as it was. That is
        // why onEdit and onRemove also test LVIS_SELECTED.
        if (change->uNewState & LVIS_SELECTED) current_ = change->iItem;
        result = 0;
        return true;
      }
      return false;
    }
    default:
      return false;
  }
}

// Gives the current row the chosen filter: first the code, which onApply uses, then the visible
// name looked up by that code. The manager is not told until onApply.
void CFilterListCtrl::onFilterComboChange() {
  const int at = int(SendMessageW(combo_, CB_GETCURSEL, 0, 0));
  if (at < 0 || current_ < 0 || current_ >= rowCount()) return;
  const long code = long(SendMessageW(combo_, CB_GETITEMDATA, WPARAM(at), 0));
  setRowCode(current_, code);
  if (!filters_) return;
  MSXML2::IXMLDOMNodePtr filter =
      firstWith(filters_->selectNodes("/*/filters/filter"), "filter-code", std::to_string(code));
  if (filter) setCellText(list_, current_, 1, filter->get_text());
}

// ---------------------------------------------------------------- Add Extension

CAddExtensionDlg::CAddExtensionDlg() { registerTemplates(); }

LRESULT CAddExtensionDlg::onInitDialog(UINT, WPARAM, LPARAM, BOOL&) {
  CenterWindow(GetParent());
  try {
    fillFilters(GetDlgItem(kFilter), true);
  } catch (const _com_error&) {
    // No filters to offer: OK then says one must be chosen.
  }
  HWND thumbnailers = GetDlgItem(kThumbnailer);
  addComboEntry(thumbnailers, kInternal, 0);
  addComboEntry(thumbnailers, kBrowse, 0);
  SendMessageW(thumbnailers, CB_SETCURSEL, 0, 0);
  ::SetFocus(GetDlgItem(kExtension));
  // FALSE tells the dialog manager that the focus was set here; TRUE would move it to the first
  // control of its own choice.
  return FALSE;
}

LRESULT CAddExtensionDlg::onThumbnailerChange(WORD, WORD, HWND, BOOL&) {
  browseThumbnailer(m_hWnd, GetDlgItem(kThumbnailer), thumbnailer);
  return 0;
}

// Only collects the input and closes. onAdd checks it afterwards, so a refused extension means
// opening the dialog again.
LRESULT CAddExtensionDlg::onOk(WORD, WORD, HWND, BOOL&) {
  selectedFilter(GetDlgItem(kFilter), filterName, filterCode);
  HWND edit = GetDlgItem(kExtension);
  const int length = GetWindowTextLengthW(edit);
  extension.assign(size_t(length) + 1, '\0');
  GetWindowTextW(edit, extension.data(), length + 1);
  extension.resize(std::char_traits<char>::length(extension.c_str()));
  thumbnailer = selectedText(GetDlgItem(kThumbnailer));
  EndDialog(IDOK);
  return 0;
}

LRESULT CAddExtensionDlg::onCancel(WORD, WORD, HWND, BOOL&) {
  EndDialog(IDCANCEL);
  return 0;
}

// ---------------------------------------------------------------- Edit Extension

CEditExtensionDlg::CEditExtensionDlg(const std::string& extension, long code, const std::string& thumbnailer)
    : thumbnailer(thumbnailer), extension(extension), filterCode(code) {
  registerTemplates();
}

// Answers 0 for OK and -1 for anything else, unlike the usual IDOK. onEdit tests for 0, so both
// have to change together.
INT_PTR CEditExtensionDlg::DoModal(HWND owner) {
  return CDialogImpl<CEditExtensionDlg>::DoModal(owner) == IDOK ? 0 : -1;
}

LRESULT CEditExtensionDlg::onInitDialog(UINT, WPARAM, LPARAM, BOOL&) {
  CenterWindow(GetParent());
  HWND filters = GetDlgItem(kFilter);
  try {
    fillFilters(filters, true);
  } catch (const _com_error&) {
  }
  const int entries = int(SendMessageW(filters, CB_GETCOUNT, 0, 0));
  // Searches by code because the list is sorted by text. If the filters could not be loaded the
  // list is empty, nothing is selected and onOk keeps the given code.
  for (int i = 0; i < entries; ++i)
    if (long(SendMessageW(filters, CB_GETITEMDATA, WPARAM(i), 0)) == filterCode) {
      SendMessageW(filters, CB_SETCURSEL, WPARAM(i), 0);
      break;
    }
  SetDlgItemTextW(m_hWnd, kExtension, extension.c_str());
  HWND thumbnailers = GetDlgItem(kThumbnailer);
  addComboEntry(thumbnailers, kInternal, 0);
  // The internal thumbnailer is at index 0 and is also chosen for an empty value. Another program
  // is added at 1 and selected, and "Browse..." comes last, where browseThumbnailer expects to
  // insert before it.
  int chosen = 0;
  if (!thumbnailer.empty() && thumbnailer != kInternal) chosen = addComboEntry(thumbnailers, thumbnailer, 0);
  addComboEntry(thumbnailers, kBrowse, 0);
  SendMessageW(thumbnailers, CB_SETCURSEL, WPARAM(chosen), 0);
  return TRUE;
}

LRESULT CEditExtensionDlg::onThumbnailerChange(WORD, WORD, HWND, BOOL&) {
  browseThumbnailer(m_hWnd, GetDlgItem(kThumbnailer), thumbnailer);
  return 0;
}

LRESULT CEditExtensionDlg::onOk(WORD, WORD, HWND, BOOL&) {
  selectedFilter(GetDlgItem(kFilter), filterName, filterCode);
  thumbnailer = selectedText(GetDlgItem(kThumbnailer));
  EndDialog(IDOK);
  return 0;
}

LRESULT CEditExtensionDlg::onCancel(WORD, WORD, HWND, BOOL&) {
  EndDialog(IDCANCEL);
  return 0;
}

// ---------------------------------------------------------------- Restore Defaults

CRestoreDefaultsDlg::CRestoreDefaultsDlg() { registerTemplates(); }

// Unlike the Edit dialog this keeps IDOK for success and turns everything else into -1;
// onRestoreDefault compares with IDOK.
INT_PTR CRestoreDefaultsDlg::DoModal(HWND owner) {
  return CDialogImpl<CRestoreDefaultsDlg>::DoModal(owner) == IDOK ? IDOK : -1;
}

LRESULT CRestoreDefaultsDlg::onInitDialog(UINT, WPARAM, LPARAM, BOOL&) {
  CenterWindow(GetParent());
  return TRUE;
}

LRESULT CRestoreDefaultsDlg::onOk(WORD, WORD, HWND, BOOL&) {
  try {
    // The wait cursor belongs to the try block, so it is gone before a message box opens in the
    // handler.
    CWaitCursor wait;
    ComCheck(newManager()->RestoreDefaults());
  } catch (const _com_error& e) {
    // The registration may be half restored: the list is reloaded anyway.
    pageMessageBox(m_hWnd, errorText(e), "", MB_OK);
  }
  EndDialog(IDOK);
  return 0;
}

LRESULT CRestoreDefaultsDlg::onCancel(WORD, WORD, HWND, BOOL&) {
  EndDialog(IDCANCEL);
  return 0;
}

// ---------------------------------------------------------------- the page

CDocumentFiltersPage::CDocumentFiltersPage() : CConfigPage(IDD, "File Types") { registerTemplates(); }

CDocumentFiltersPage::~CDocumentFiltersPage() = default;

// Tries the page's own messages, then list_, then CConfigPage. The order matters for WM_NOTIFY:
// the page takes only the list's focus notice, and list_ gets its activation and change notices.
BOOL CDocumentFiltersPage::ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
                                                LRESULT& result, DWORD mapId) {
  if (mapId != 0) return FALSE;
  if (message == WM_INITDIALOG) {
    onInitDialog();
    result = TRUE;
    return TRUE;
  }
  // Code 0 is a button click. The drop-down's selection change has another code and so reaches
  // list_ below.
  if (message == WM_COMMAND && HIWORD(wParam) == 0) {
    switch (LOWORD(wParam)) {
      case kAdd: onAdd(); result = 0; return TRUE;
      case kRestoreDefault: onRestoreDefault(); result = 0; return TRUE;
      case kRemove: onRemove(); result = 0; return TRUE;
      case kEdit: onEdit(); result = 0; return TRUE;
      default: break;
    }
  }
  if (message == WM_NOTIFY) {
    const auto* header = reinterpret_cast<const NMHDR*>(lParam);
    if (header->idFrom == UINT_PTR(kList) && header->code == NM_SETFOCUS) {
      selectFirstRowIfNone();
      result = 0;
      return TRUE;
    }
  }
  if (list_.ProcessWindowMessage(hwnd, message, wParam, lParam, result)) return TRUE;
  return CConfigPage::ProcessWindowMessage(hwnd, message, wParam, lParam, result, mapId);
}

// Gives keyboard users a row to start from when the list gains focus. An existing selection is
// kept, and an empty list is left alone. stateMask names the bits that item.state may change.
void CDocumentFiltersPage::selectFirstRowIfNone() {
  HWND list = list_.hwnd();
  if (!list || list_.rowCount() == 0) return;
  if (SendMessageW(list, LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED) >= 0) return;
  LVITEMW item;
  item.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
  item.state = LVIS_SELECTED | LVIS_FOCUSED;
  SendMessageW(list, LVM_SETITEMSTATE, 0, LPARAM(&item));
  SendMessageW(list, LVM_ENSUREVISIBLE, 0, FALSE);
}

void CDocumentFiltersPage::onInitDialog() {
  addButton_ = GetDlgItem(kAdd);
  HWND placeholder = GetDlgItem(kList);
  RECT rect{};
  ::GetWindowRect(placeholder, &rect);
  // GetWindowRect answers in screen coordinates, while the list is created in those of the page,
  // so both corners are converted.
  POINT corners[2] = {{rect.left, rect.top}, {rect.right, rect.bottom}};
  for (POINT& corner : corners) ::ScreenToClient(m_hWnd, &corner);
  rect = {corners[0].x, corners[0].y, corners[1].x, corners[1].y};
  // The list takes the placeholder's id, so the placeholder goes.
  ::DestroyWindow(placeholder);
  try {
    filters_ = newDocument();
    extensions_ = newDocument();
  } catch (const _com_error&) {
  }
  list_.create(m_hWnd, rect, filters_, extensions_);
  CWaitCursor wait;
  try {
    // The rows are loaded first because createFilterCombo needs the filter nodes loadFilters
    // returns. If loading throws, no drop-down is created and the list works without it.
    MSXML2::IXMLDOMNodeListPtr filters = loadFilters();
    list_.createFilterCombo(filters);
  } catch (...) {
    // The page opens with the rows loaded so far.
  }
}

// Rebuilds the rows from the manager and returns the filter nodes for the drop-down. The list is
// emptied first, so a failure leaves no rows whose codes belong to older documents. Errors in the
// two enumerations reach the caller, while one in a single extension costs only that row.
MSXML2::IXMLDOMNodeListPtr CDocumentFiltersPage::loadFilters() {
  list_.deleteAll();
  ILumoraDocTypeManagerPtr manager = newManager();
  BSTR filtersXml, extensionsXml;
  ComCheck(manager->EnumFilters(&filtersXml));
  filters_ = newDocument();
  load(filters_, filtersXml);
  filtersRoot_ = filters_->get_documentElement();
  ComCheck(manager->EnumExtensions(&extensionsXml));
  extensions_ = newDocument();
  load(extensions_, extensionsXml);
  extensionsRoot_ = extensions_->get_documentElement();
  list_.setDocuments(filters_, extensions_);

  MSXML2::IXMLDOMNodeListPtr filters = filters_->selectNodes("/enum-filters-ret/filters/filter");
  MSXML2::IXMLDOMNodeListPtr extensions = extensions_->selectNodes("/*/extensions/extension");
  for (long i = 0; i < extensions->get_length(); ++i) {
    try {
      MSXML2::IXMLDOMNodePtr extension = extensions->get_item(i);
      const std::string name = attribute(extension, "name");
      const std::string handler = attribute(extension, "persistent-handler");
      MSXML2::IXMLDOMNodePtr filter;
      BSTR text;
      // Finds the filter behind an extension in one of three ways. With kSimpleAdapter the manager
      // gives a guid to look for, with kXmlProxy a filter name; otherwise the handler itself is
      // matched with the filter's PersistentHandler. onApply writes the same three forms.
      if (handler == kSimpleAdapter) {
        ComCheck(manager->GetISimpleFilterGuid(name, &text));
        filter = firstWith(filters, "guid", text);
      } else if (handler == kXmlProxy) {
        ComCheck(manager->GetXMLFilterName(name, &text));
        filter = firstWith(filters, "name", text);
      } else {
        filter = firstWith(filters, "PersistentHandler", handler);
      }
      // An extension whose filter is not among those enumerated gets no row, so onApply does not
      // write it either.
      if (!filter) continue;
      BSTR thumbnailer;
      ComCheck(manager->GetThumbnailer(name, &thumbnailer));
      list_.addRow(name, filter->get_text(), thumbnailer, std::atol(attribute(filter, "filter-code").c_str()));
    } catch (const _com_error&) {
      // This extension is left out; the next one is listed.
    }
  }
  return filters;
}

void CDocumentFiltersPage::onAdd() {
  list_.hideCombo();
  list_.setCurrentRow(-1);
  CAddExtensionDlg dialog;
  if (dialog.DoModal(GetActiveWindow()) != IDOK) return;
  std::string extension = dialog.extension;
  if (extension.empty()) {
    pageMessageBox(m_hWnd, "You must type an extension!", kCaption, MB_OK);
    return;
  }
  // The dot is added before the duplicate search, so "txt" is recognised as the ".txt" already
  // listed. The comparison respects letter case.
  if (extension[0] != '.') extension.insert(0, ".");
  for (int row = 0; row < list_.rowCount(); ++row)
    if (cellText(list_.hwnd(), row, 0) == extension) {
      pageMessageBox(m_hWnd, "Extension already exists!", kCaption, MB_OK);
      return;
    }
  // These are the values left when no filter was selected in the dialog, for example because none
  // could be loaded.
  if (dialog.filterName.empty() || dialog.filterCode == -1) {
    pageMessageBox(m_hWnd, "You must select a Filter for a new extension", "DocumentFilters", MB_OK);
    return;
  }
  list_.addRow(extension, dialog.filterName, dialog.thumbnailer, dialog.filterCode);
}

void CDocumentFiltersPage::onEdit() {
  // current_ can outlive the selection, so the row must also still be selected before it is
  // edited.
  const int row = list_.currentRow();
  HWND list = list_.hwnd();
  if (row < 0 || !list || !(SendMessageW(list, LVM_GETITEMSTATE, WPARAM(row), LVIS_SELECTED) & LVIS_SELECTED))
    return;
  const std::string extension = cellText(list, row, 0);
  const long code = list_.rowCode(row);
  const std::string thumbnailer = cellText(list, row, 2);
  // The row number is kept in a local variable, so clearing the current row does not affect the
  // writes after the dialog. The code is set along with the text, as onApply goes by the code.
  list_.setCurrentRow(-1);
  CEditExtensionDlg dialog(extension, code, thumbnailer);
  if (dialog.DoModal(GetActiveWindow()) != 0) return;
  list_.setRowCode(row, dialog.filterCode);
  setCellText(list, row, 1, dialog.filterName);
  setCellText(list, row, 2, dialog.thumbnailer);
}

void CDocumentFiltersPage::onRemove() {
  list_.hideCombo();
  const int row = list_.currentRow();
  HWND list = list_.hwnd();
  if (row < 0 || !list || !(SendMessageW(list, LVM_GETITEMSTATE, WPARAM(row), LVIS_SELECTED) & LVIS_SELECTED))
    return;
  // The extension is read before its row is deleted, because removed_ needs it for onApply. Until
  // then the manager still has the extension registered.
  const std::string extension = cellText(list, row, 0);
  SendMessageW(list, LVM_DELETEITEM, WPARAM(row), 0);
  list_.setCurrentRow(-1);
  removed_.push_back(extension);
}

void CDocumentFiltersPage::onRestoreDefault() {
  CRestoreDefaultsDlg dialog;
  // On IDOK the dialog has already called the manager, so the rows must be reloaded to show its
  // state. Row changes not yet applied are lost with the old rows.
  if (dialog.DoModal(GetActiveWindow()) != IDOK) return;
  try {
    loadFilters();
  } catch (...) {
    // As on opening: the rows loaded so far.
  }
}

// Writes the removals and then each row to the manager. An error among the removals ends the call
// before any row is written; an error in a row is shown and the next row follows. The result is 0
// either way.
LRESULT CDocumentFiltersPage::onApply() {
  // A page never shown has nothing to write.
  if (!list_.hwnd()) return 0;
  ILumoraDocTypeManagerPtr manager;
  try {
    manager = newManager();
    MSXML2::IXMLDOMNodeListPtr extensions =
        extensions_ ? extensions_->selectNodes("/*/extensions/extension") : nullptr;
    for (const std::string& extension : removed_) {
      // Marking the loaded document matters when an extension was removed and then added again
      // with the same filter. The comparison below would otherwise find the old handler unchanged
      // and skip SetFilter, leaving "NULL" registered.
      if (MSXML2::IXMLDOMElementPtr element = firstWith(extensions, "name", extension))
        element->setAttribute("persistent-handler", "NULL");
      ComCheck(manager->SetFilter(extension, "NULL"));
    }
  } catch (const _com_error& e) {
    pageMessageBox(m_hWnd, errorText(e), "", MB_OK);
    return 0;
  }
  HWND list = list_.hwnd();
  MSXML2::IXMLDOMNodeListPtr filters = filters_ ? filters_->selectNodes("/*/filters/filter") : nullptr;
  MSXML2::IXMLDOMNodeListPtr extensions = extensions_ ? extensions_->selectNodes("/*/extensions/extension") : nullptr;
  for (int row = 0; row < list_.rowCount(); ++row) {
    try {
      const std::string extension = cellText(list, row, 0);
      const std::string thumbnailer = cellText(list, row, 2);
      // The row's code is turned into text for the lookup, so the attribute must be plain decimal.
      // A row whose code matches no filter is skipped whole, its thumbnailer included.
      MSXML2::IXMLDOMNodePtr filter = firstWith(filters, "filter-code", std::to_string(list_.rowCode(row)));
      if (!filter) continue;
      const std::string type = attribute(filter, "type");
      if (type == "IFilter") {
        const std::string handler = attribute(filter, "PersistentHandler");
        MSXML2::IXMLDOMNodePtr current = firstWith(extensions, "name", extension);
        // SetFilter is called only when the extension is new to the document or its handler
        // differs, so unchanged rows cause no registration.
        if (!current || attribute(current, "persistent-handler") != handler)
          ComCheck(manager->SetFilter(extension, handler));
      } else if (type == "ISimpleFilter") {
        // The extension gets the shared handler first and then the guid that tells which filter is
        // meant. loadFilters needs both to find the filter again.
        ComCheck(manager->SetFilter(extension, kSimpleAdapter));
        ComCheck(manager->SetISimpleFilter(extension, attribute(filter, "guid")));
      } else if (type == "XMLFilter") {
        // The same pairing for XML filters, with the filter's name in place of a guid.
        ComCheck(manager->SetFilter(extension, kXmlProxy));
        ComCheck(manager->SetXMLFilter(extension, attribute(filter, "name")));
      } else {
        continue;
      }
      // Written for each row with a known filter type, even when the filter itself did not change,
      // since the thumbnailer can be edited alone.
      ComCheck(manager->SetThumbnailer(extension, thumbnailer));
    } catch (const _com_error& e) {
      pageMessageBox(m_hWnd, errorText(e), "", MB_OK);
    }
  }
  return 0;
}
