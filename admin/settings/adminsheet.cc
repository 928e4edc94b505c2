/*
 * Runs the modal settings sheet from construction to save. The constructor starts a stopped
 * indexer, creates the property pages and copies the index's scopes into the settings; tree items
 * wait in pending_ because no window exists yet. DoModal then runs the sheet: its callback
 * subclasses the new window, a posted message builds the tree, and from then on a tree selection
 * switches pages through the window procedure. The pages are saved only after the sheet has closed
 * with a positive result. The static callbacks find their object through gRunning, so only one
 * sheet can run at a time.
 */
#include "admin/settings/adminsheet.h"

#include "admin/settings/catalogscopes.h"
#include "admin/settings/sheetservices.h"
#include "catalog/catalogscope.h"
#include "indexsvc/qorlumorasvc.h"
#include "platform/ui/shlpropsheet.h"
#include "platform/ui/superclass.h"

#include <atomic>

namespace {

constexpr char kCaption[] = "Brevimark Lumora Settings";
constexpr char kProduct[] = "Brevimark Lumora";

std::string gStartPage;

void messageBox(HWND owner, const std::string& text, const std::string& caption) {
  MessageBoxW(owner, text.c_str(), caption.c_str(), MB_OK);
}
AdminSheet::ErrorBox gErrorBox = &messageBox;
void showError(HWND owner, const std::string& text, const std::string& caption) {
  gErrorBox(owner, text, caption);
}
// The sheet whose window is being made or shown; one at a time.
AdminSheet* gRunning = nullptr;
// Read by the shutdown watcher's thread.
std::atomic<HWND> gRunningWindow{nullptr};

// The buffer doubles until the text clearly fits. A text of 254 characters returns from the first
// buffer of 256; one of 255 fills it, cannot be told from a cut one, and is read again into 512.
// An item that cannot be read gives an empty text.
std::string itemText(HWND tree, HTREEITEM item) {
  std::string text(256, '\0');
  for (;;) {
    TVITEMW tvi;
    tvi.mask = TVIF_TEXT | TVIF_HANDLE;
    tvi.hItem = item;
    tvi.pszText = text.data();
    tvi.cchTextMax = int(text.size());
    if (!SendMessageW(tree, TVM_GETITEMW, 0, LPARAM(&tvi))) return {};
    const size_t length = std::char_traits<char>::length(text.c_str());
    if (length + 1 < text.size()) return text.substr(0, length);
    text.assign(text.size() * 2, '\0');
  }
}

// Equal but for the case of ASCII letters.
bool sameIgnoringAsciiCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

void AdminSheet::setStartPage(const std::string& text) { gStartPage = text; }
const std::string& AdminSheet::startPage() { return gStartPage; }
HWND AdminSheet::runningWindow() { return gRunningWindow; }

void AdminSheet::setErrorBox(ErrorBox box) { gErrorBox = box ? box : &messageBox; }

AdminSheet::AdminSheet(std::vector<CConfigPage*> treeOrder, std::vector<CConfigPage*> saveOrder)
    : treeOrder_(std::move(treeOrder)), saveOrder_(std::move(saveOrder)) {
  try {
    IIndexerAccessorPtr indexer;
    ComCheck(indexer.CreateInstance(CLSID_IndexerAccessor, nullptr, CLSCTX_ALL));
    LONG running = 0;
    ComCheck(indexer->isIndexerRunning(&running));
    if (running == 0) ComCheck(indexer->startIndexer(vtMissing));
    indexer = nullptr;
    ComCheck(userSettings_.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL));
  } catch (const _com_error& e) {
    showError(window_, "COM exception occured in AdminSheet constructor:" + e.ErrorMessage(), "");
  }
  // Comes after the settings object is created, because addPage hands userSettings_ to each page.
  propSheetCallback();
}

// Frees pages that never reached a sheet. DoModal empties pages_ before PropertySheetW takes the
// handles over, so those are not destroyed a second time here.
AdminSheet::~AdminSheet() {
  for (HPROPSHEETPAGE page : pages_)
    if (page) DestroyPropertySheetPage(page);
}

void AdminSheet::propSheetCallback() {
  for (CConfigPage* page : treeOrder_) addPage(*page);
  addExtraPages();
  refreshCatalogScopes();
}

void AdminSheet::addPage(CConfigPage& page) {
  HPROPSHEETPAGE handle = page.Create();
  if (!handle) return;
  pages_.push_back(handle);
  page.setUserSettings(userSettings_);
  // The item carries the page's position in pages_, which DoModal passes on as the sheet's page
  // order. A failed page leaves no gap: if the second of three fails, the third gets index 1 and
  // is the sheet's page 1.
  addTreeItem(page.title(), LPARAM(pages_.size() - 1));
}

void AdminSheet::addTreeItem(const std::string& text, LPARAM index) {
  // Until buildTree has made the control, items are queued. buildTree sets tree_ first and then
  // sends the queue through here again, in the same order.
  if (!tree_) {
    pending_.push_back({text, index});
    return;
  }
  TVINSERTSTRUCTW insert;
  insert.hParent = root_;
  insert.hInsertAfter = TVI_LAST;
  insert.item.mask = TVIF_TEXT | TVIF_PARAM;
  std::string held = text;
  insert.item.pszText = held.data();
  insert.item.lParam = index;
  SendMessageW(tree_, TVM_INSERTITEMW, 0, LPARAM(&insert));
}

void AdminSheet::addExtraPages() {
  for (const std::string& text : getPropertySheetHandlers("admin")) {
    // Each handler has its own try, so one that throws a COM error does not keep the later ones
    // from being asked.
    try {
      _com_ptr_t<IShellPropSheetExt> handler;
      if (FAILED(handler.CreateInstance(handlerClassId(text), nullptr, CLSCTX_ALL))) continue;
      handler->AddPages(&AdminSheet::addPageCallback, LPARAM(this));
    } catch (const _com_error&) {
    }
  }
}

BOOL AdminSheet::addPageCallback(HPROPSHEETPAGE page, LPARAM sheet) {
  auto* self = reinterpret_cast<AdminSheet*>(sheet);
  // A page offered before the window and its tree exist has no place:
  // it is dropped rather than left to nobody.
  if (!self->addOfferedPage(page)) DestroyPropertySheetPage(page);
  // TRUE even for a dropped page: the handle has been dealt with here, and a handler told FALSE
  // would by convention destroy it again.
  return TRUE;
}

bool AdminSheet::addOfferedPage(HPROPSHEETPAGE page) {
  if (!window_ || !tree_ || !page) return false;
  if (!SendMessageW(window_, PSM_ADDPAGE, 0, LPARAM(page))) return false;
  pages_.push_back(page);
  const int index = int(pages_.size()) - 1;
  // The new tab's text, from the strip the tree stands in for.
  std::string text(256, '\0');
  TCITEMW tab;
  tab.mask = TCIF_TEXT;
  tab.pszText = text.data();
  tab.cchTextMax = int(text.size());
  SendMessageW(PropSheet_GetTabControl(window_), TCM_GETITEMW, WPARAM(index), LPARAM(&tab));
  text.resize(std::char_traits<char>::length(text.c_str()));
  addTreeItem(text, index);
  return true;
}

// ---------------------------------------------------------------- the window

int AdminSheet::DoModal(HWND owner) {
  PROPSHEETHEADERW header;
  header.dwFlags = PSH_USECALLBACK | PSH_NOAPPLYNOW | PSH_NOCONTEXTHELP;
  header.hwndParent = owner;
  header.pszCaption = kCaption;
  header.nPages = UINT(pages_.size());
  header.nStartPage = 0;
  // The sheet destroys the handles it is given.
  std::vector<HPROPSHEETPAGE> given = std::move(pages_);
  pages_.clear();
  header.phpage = given.data();
  header.pfnCallback = &AdminSheet::sheetCallback;
  // Set before PropertySheetW, because sheetCallback and the window procedure run inside that call
  // and have no other way to reach the object.
  gRunning = this;
  const INT_PTR result = PropertySheetW(&header);
  gRunning = nullptr;
  gRunningWindow = nullptr;
  window_ = nullptr;
  tree_ = nullptr;
  if (result == 0) return 0;
  if (result < 0) return -1;
  try {
    // The sheet's window is gone by now, so the error boxes have no owner. The bool results are
    // ignored; only an exception ends the pass, and nothing here undoes the pages saved before it.
    for (CConfigPage* page : saveOrder_) page->updateConfiguration(0);
  } catch (const _com_error& e) {
    showError(nullptr, "COM exception occured in DoModal: " + e.ErrorMessage(), kProduct);
    return -1;
  } catch (...) {
    showError(nullptr, "Unknown exception occurred in DoModal\n", kProduct);
    return -1;
  }
  return int(result);
}

int AdminSheet::sheetCallback(HWND hwnd, UINT message, LPARAM) {
  if (message == PSCB_INITIALIZED && gRunning) gRunning->initialized(hwnd);
  return 0;
}

void AdminSheet::initialized(HWND window) {
  // window_ has to be set before the window procedure is swapped, as sheetWindowProc sends
  // messages for a window it does not know to DefWindowProcW instead of the sheet's own procedure.
  window_ = window;
  gRunningWindow = window;
  sheetProc_ = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&AdminSheet::sheetWindowProc)));
  // Posted, not called, so that the tree is built from the message loop after this callback has
  // returned.
  PostMessageW(window, WM_ADMINSHEET_BUILDTREE, 0, 0);
}

LRESULT AdminSheet::sheetWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  AdminSheet* self = gRunning;
  if (!self || self->window_ != hwnd) return DefWindowProcW(hwnd, message, wParam, lParam);
  if (message == WM_ADMINSHEET_BUILDTREE) {
    self->buildTree();
    return 0;
  }
  // This is a window procedure, so the answer to the tree is its plain return value; a dialog
  // procedure would have to store it with DWLP_MSGRESULT.
  if (message == WM_NOTIFY) {
    const auto* header = reinterpret_cast<const NMHDR*>(lParam);
    if (header->idFrom == UINT_PTR(kSettingsTreeId) && header->code == TVN_SELCHANGING)
      return self->onTreeSelChanging(*reinterpret_cast<const NMTREEVIEWW*>(lParam));
  }
  return CallWindowProcW(self->sheetProc_, hwnd, message, wParam, lParam);
}

void AdminSheet::buildTree() {
  tree_ = CreateWindowExW(WS_EX_CLIENTEDGE, WC_TREEVIEWW, "",
                          WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN | TVS_HASBUTTONS | TVS_HASLINES |
                              TVS_LINESATROOT,
                          0, 0, treeWidth_, 100, window_, reinterpret_cast<HMENU>(intptr_t(kSettingsTreeId)),
                          nullptr, nullptr);
  if (!tree_) return;
  SendMessageW(tree_, TVM_SETUNICODEFORMAT, TRUE, 0);
  TVINSERTSTRUCTW root;
  root.hParent = TVI_ROOT;
  root.hInsertAfter = TVI_LAST;
  root.item.mask = TVIF_TEXT | TVIF_STATE | TVIF_CHILDREN | TVIF_PARAM;
  std::string settings = "Settings";
  root.item.pszText = settings.data();
  root.item.state = root.item.stateMask = TVIS_EXPANDED;
  root.item.cChildren = 1;
  // The root stands for no page; -1 makes onTreeSelChanging refuse its selection.
  root.item.lParam = -1;
  root_ = reinterpret_cast<HTREEITEM>(SendMessageW(tree_, TVM_INSERTITEMW, 0, LPARAM(&root)));
  std::vector<PendingItem> pending = std::move(pending_);
  pending_.clear();
  for (const PendingItem& item : pending) addTreeItem(item.text, item.index);

  ShowWindow(PropSheet_GetTabControl(window_), SW_HIDE);
  HWND page = PropSheet_GetCurrentPageHwnd(window_);
  HWND cancel = GetDlgItem(window_, IDCANCEL);
  RECT pageRect{}, cancelRect{}, window{}, client{};
  GetWindowRect(page, &pageRect);
  GetWindowRect(cancel, &cancelRect);
  GetWindowRect(window_, &window);
  GetClientRect(window_, &client);
  // The client height adds up as 10 above the tree, the page height, 10 down to the buttons, the
  // buttons and 10 below. With a page of 300, buttons of 23 and a frame of 30 the window is 383
  // high, the buttons sit at 320 to 343 and the client area ends at 353.
  const int pageHeight = pageRect.bottom - pageRect.top;
  const int cancelHeight = cancelRect.bottom - cancelRect.top;
  const int frameHeight = (window.bottom - window.top) - (client.bottom - client.top);
  const int windowWidth = window.right - window.left;
  SetWindowPos(window_, nullptr, 0, 0, windowWidth + treeWidth_,
               frameHeight + cancelHeight + pageHeight + 30,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  for (int id : {IDCANCEL, IDOK}) {
    HWND button = GetDlgItem(window_, id);
    RECT r{};
    GetWindowRect(button, &r);
    POINT at{r.left, r.top};
    ScreenToClient(window_, &at);
    SetWindowPos(button, nullptr, at.x + treeWidth_, pageHeight + 20, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  SetWindowPos(tree_, nullptr, 10, 10, treeWidth_, pageHeight, SWP_NOZORDER | SWP_NOACTIVATE);
  if (page) SetWindowPos(page, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  CWindow(window_).CenterWindow();
  selectStartPage();
}

void AdminSheet::selectStartPage() {
  HTREEITEM first = reinterpret_cast<HTREEITEM>(
      SendMessageW(tree_, TVM_GETNEXTITEM, TVGN_CHILD, LPARAM(root_)));
  HTREEITEM chosen = first;
  if (!gStartPage.empty())
    for (HTREEITEM item = first; item;
         item = reinterpret_cast<HTREEITEM>(SendMessageW(tree_, TVM_GETNEXTITEM, TVGN_NEXT, LPARAM(item))))
      if (sameIgnoringAsciiCase(itemText(tree_, item), gStartPage)) {
        chosen = item;
        break;
      }
  // The selection sends TVN_SELCHANGING to the sheet, so it is onTreeSelChanging that actually
  // opens the page.
  if (chosen) SendMessageW(tree_, TVM_SELECTITEM, TVGN_CARET, LPARAM(chosen));
}

// For this notification TRUE forbids the change. The root is refused, and so is a switch the sheet
// turns down, for instance when the current page will not let go; the tree and the visible page
// thus stay in step.
LRESULT AdminSheet::onTreeSelChanging(const NMTREEVIEWW& change) {
  const LPARAM index = change.itemNew.lParam;
  if (index < 0 || !SendMessageW(window_, PSM_SETCURSEL, WPARAM(index), 0)) return TRUE;
  // Switching pages can move the focus into the page; taking it back lets the arrow keys go on
  // walking the tree.
  SetFocus(tree_);
  return FALSE;
}

void AdminSheet::refreshCatalogScopes() {
  try {
    // Only the catalogs the index has: a configured one it was never told
    // to create (the archive's) has no scopes to read, and asking would
    // stop the refresh with an error box at every opening.
    CActiveCatalogEnumerator catalogs;
    // The loop ends when next throws CEOFException. Any other exception ends the whole refresh
    // with an error box, and catalogs written before it stay written.
    for (;;) {
      CCatalogAccessor accessor;
      try {
        catalogs.next(accessor);
      } catch (const CCatalogEnumerator::CEOFException&) {
        break;
      }
      const std::string path =
          "/*/CIS/catalogs/catalog[@catalog-name='" + accessor.getCatalogName() + "']/scopes";
      IqorPropertiesPtr system;
      ComCheck(system.CreateInstance(CLSID_SystemProperties, nullptr, CLSCTX_ALL));
      MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(true);
      document->setProperty("SelectionLanguage", "XPath");
      // The entries are built from an empty element, so setXPath replaces the catalog's whole list
      // with the index's. A path the index gives twice becomes one entry, and each entry is
      // written with "public" as "false".
      document->loadXML("<scopes/>");
      MSXML2::IXMLDOMElementPtr root = document->get_documentElement();
      std::vector<CCatalogScope> scopes;
      accessor.getScopes(scopes);
      for (const CCatalogScope& scope : scopes)
        findOrAddScopeElement(root, scope.path, false, scope.exclude);
      ComCheck(system->setXPath(path, _variant_t(root->get_xml())));
    }
  } catch (const _com_error& e) {
    showError(nullptr, "COM exception occured in PropSheetCallback: " + e.ErrorMessage(), kProduct);
  } catch (...) {
    showError(nullptr, "Unknown exception occurred in PropSheetCallback\n", kProduct);
  }
}
