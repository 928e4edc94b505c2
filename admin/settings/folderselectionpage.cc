/*
 * Runs the Folder Selection settings page: a folder tree on top and the list of chosen scopes
 * below. onInitDialog loads the catalogs XML from the system settings into catalogs_, which the
 * tree and the list then share. Tree clicks and the list's Remove command both go through
 * folderClicked, which edits that copy and refreshes the check boxes. updateConfiguration writes
 * the copy back and applies it to the catalogs. Account details do not wait for that:
 * askFolderAccount stores them as soon as its dialog is accepted.
 */
#include "admin/settings/folderselectionpage.h"

#include "admin/settings/catalogscopes.h"
#include "admin/settings/folderaccess.h"
#include "admin/settings/pagebox.h"
#include "admin/settings/reservedfolders.h"
#include "admin/settings/secrets.h"
#include "catalog/catalogaccessor.h"
#include "indexsvc/qorlumorasvc.h"
#include "platform/com/com.h"
#include "platform/ui/menu.h"
#include "runtime/files.h"

#include <mutex>

namespace {


// The two empty Static items just reserve space in dialog units; onInitDialog puts the real tree
// and list in their place.
void registerTemplate() {
  static const bool registered = [] {
    DialogTemplate page;
    page.title = "Folder Selection";
    page.style = WS_CHILD | DS_CONTROL;
    page.cx = 290;
    page.cy = 257;
    page.items = {
        {"Static", IDC_STATIC,
         "Clicking a folder's check box will toggle the inclusion or exclusion of that folder for indexing. "
         "Folders with gray check boxes cannot be modified.",
         0, 7, 7, 276, 18},
        {"Static", CFolderSelectionPage::kTreePlaceholder, "", 0, 7, 28, 276, 140},
        {"Static", CFolderSelectionPage::kListPlaceholder, "", 0, 7, 172, 276, 78},
    };
    RegisterDialogTemplate(nullptr, CFolderSelectionPage::IDD, page);
    return true;
  }();
  (void)registered;
}

// The text a BSTR-returning call gives; its failure is a COM error.
template <class Call>
std::string bstrOf(Call call) {
  BSTR value;
  // Checked before value is read, since the variable has no initial value of its own.
  ComCheck(call(&value));
  return _bstr_t(value).str();
}

// Takes the placeholder's position in the page's client coordinates, which child windows are
// created with, and hides the placeholder so that it does not show behind the new control.
RECT placeholderRect(HWND page, int id) {
  HWND placeholder = GetDlgItem(page, id);
  RECT r{};
  GetWindowRect(placeholder, &r);
  POINT corners[2] = {{r.left, r.top}, {r.right, r.bottom}};
  ScreenToClient(page, &corners[0]);
  ScreenToClient(page, &corners[1]);
  ShowWindow(placeholder, SW_HIDE);
  return RECT{corners[0].x, corners[0].y, corners[1].x, corners[1].y};
}

}  // namespace

// Lets the tree ask the page for the two data folders at each call, so it also sees values the
// page loads after the tree was constructed. The page owns the tree, which keeps the reference
// valid for the tree's whole life.
class CFolderSelectionPage::Tree : public CFolderTreeCtrl {
 public:
  explicit Tree(CFolderSelectionPage& page) : page_(page) {}
  std::string getUserRepository() override { return page_.userDataFolder(); }
  std::string getSystemRepository() override { return page_.systemDataFolder(); }

 private:
  CFolderSelectionPage& page_;
};

CFolderSelectionPage::CFolderSelectionPage()
    : CConfigPage(IDD, "Folder Selection"), tree_(std::make_unique<Tree>(*this)) {
  registerTemplate();
}

// Defined here because destroying the unique_ptr needs the complete Tree type.
CFolderSelectionPage::~CFolderSelectionPage() = default;

void CFolderSelectionPage::message(const std::string& text) {
  pageMessageBox(m_hWnd, text, "", MB_OK);
}

// Order matters for WM_NOTIFY: a right click on the scope list is taken first, then the tree gets
// its turn, and what neither handles goes on to the base page.
BOOL CFolderSelectionPage::ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
                                                LRESULT& result, DWORD mapId) {
  if (mapId == 0 && message == WM_INITDIALOG) {
    onInitDialog();
    result = TRUE;
    return TRUE;
  }
  if (mapId == 0 && message == WM_NOTIFY) {
    const auto* header = reinterpret_cast<const NMHDR*>(lParam);
    if (header->idFrom == UINT_PTR(kListId) && header->code == NM_RCLICK) {
      onScopeListRightClick(*header);
      result = 0;
      return TRUE;
    }
    if (tree_->ProcessWindowMessage(hwnd, message, wParam, lParam, result)) return TRUE;
  }
  return CConfigPage::ProcessWindowMessage(hwnd, message, wParam, lParam, result, mapId);
}

void CFolderSelectionPage::onInitDialog() {
  tree_->Create(m_hWnd, placeholderRect(m_hWnd, kTreePlaceholder));
  tree_->setListener(this);
  createList(m_hWnd, placeholderRect(m_hWnd, kListPlaceholder));
  ::SetWindowPos(list(), HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  // A failure before catalogs_ is set leaves the page visible but inert, since folderClicked and
  // updateConfiguration return early on a null catalogs_.
  try {
    IqorPropertiesPtr user, system;
    ComCheck(user.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL));
    userRepository_ = bstrOf([&](BSTR* out) { return user->getApplicationDataPath(out); });
    ComCheck(system.CreateInstance(CLSID_SystemProperties, nullptr, CLSCTX_ALL));
    systemRepository_ = bstrOf([&](BSTR* out) { return system->getApplicationDataPath(out); });
    VARIANT catalogs;
    ComCheck(system->getXPath("/*/CIS/catalogs", vtMissing, &catalogs));
    _variant_t held(catalogs);
    MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(true);
    document->setProperty("SelectionLanguage", "XPath");
    // Rejects both a settings value that is not a string and a string that does not parse, before
    // the root element is used.
    if (held.vt != VT_BSTR || document->loadXML(_bstr_t(held).str()) != VARIANT_TRUE)
      _com_issue_errorex(E_FAIL, "The settings hold no catalogs.");
    catalogs_ = document->get_documentElement();
    MSXML2::IXMLDOMNodeListPtr scopes = catalogs_->selectNodes("catalog/scopes/scope");
    for (long i = 0; i < scopes->get_length(); ++i) showScope(MSXML2::IXMLDOMElementPtr(scopes->get_item(i)));
  } catch (const _com_error& e) {
    message("COM Exception: " + e.ErrorMessage());
  }
  // Outside the try block, so the tree is filled even after a failed load. The network option and
  // the catalogs are set before populate builds the tree.
  tree_->setShowNetwork(true);
  tree_->setCatalogs(catalogs_);
  tree_->populate();
}

// Network and local folders live in separate catalogs, so the path's form picks which "scopes"
// element is edited: a UNC path goes to "net", others to "local". The check boxes are refreshed
// last, when the XML already holds the new state.
void CFolderSelectionPage::folderClicked(const std::string& path) {
  if (!catalogs_ || path.empty()) return;
  const char* type = isUncPath(path) ? "net" : "local";
  MSXML2::IXMLDOMElementPtr scopes =
      catalogs_->selectSingleNode(std::string("catalog[@catalog-type='") + type + "']/scopes");
  if (!scopes) return;
  toggleFolder(path, scopes);
  tree_->updateCheckStates(path);
}

void CFolderSelectionPage::onScopeListRightClick(const NMHDR& header) {
  // An NMITEMACTIVATE starts with its NMHDR, so for this notification the header can be read as
  // the full structure.
  const auto& click = reinterpret_cast<const NMITEMACTIVATE&>(header);
  const int row = click.iItem;
  // The index is -1 for a click on the empty part of the list.
  if (row < 0) return;
  const std::string path = getItemPath(row);
  if (isReserved(path)) return;
  HMENU menu = CreatePopupMenu();
  AppendMenuW(menu, MF_STRING, kRemoveCommand, "&Remove");
  if (isUncPath(path)) AppendMenuW(menu, MF_STRING, kAccountCommand, "Set Account Information...");
  // The click position is relative to the list, while the menu needs screen coordinates.
  POINT at = click.ptAction;
  ::ClientToScreen(list(), &at);
  const UINT command = chooseMenuCommand(menu, m_hWnd, at);
  DestroyMenu(menu);
  try {
    if (command == kRemoveCommand) {
      // A listed path normally has its own scope, so toggling removes it, together with the
      // unreserved scopes below it.
      folderClicked(path);
    } else if (command == kAccountCommand) {
      std::string logon, password;
      // Fills the dialog with the stored account, if there is one. A missing attribute does not
      // come back as a string and so becomes empty text.
      if (MSXML2::IXMLDOMElementPtr account = findSecretsScope(path)) {
        auto attribute = [&](const char* name) {
          _variant_t value = account->getAttribute(name);
          return value.vt == VT_BSTR ? _bstr_t(value).str() : std::string();
        };
        logon = joinDomainUser(attribute("domain"), attribute("user"));
        password = attribute("password");
      }
      askFolderAccount(m_hWnd, path, logon, password);
    }
  } catch (const _com_error& e) {
    message("COM Exception: " + e.ErrorMessage());
  } catch (const std::exception& e) {
    message(std::string("COM Exception: ") + e.what());
  }
}

// Returns true in all cases; a COM error is reported in a message box and does not hold the caller
// back. Without loaded catalogs there is nothing to write.
bool CFolderSelectionPage::updateConfiguration(LPARAM) {
  if (!catalogs_) return true;
  try {
    IqorPropertiesPtr system;
    ComCheck(system.CreateInstance(CLSID_SystemProperties, nullptr, CLSCTX_ALL));
    for (const char* type : {"local", "net"}) {
      const std::string path = std::string("catalog[@catalog-type='") + type + "']/scopes";
      MSXML2::IXMLDOMNodePtr scopes = catalogs_->selectSingleNode(path);
      if (!scopes) continue;
      // The settings are written before the catalog is updated from them. An error in "local" ends
      // the loop, so "net" is then not written either.
      ComCheck(system->setXPath("/*/CIS/catalogs/" + path, _variant_t(scopes->get_xml())));
      CCatalogAccessor accessor(type);
      applyCatalogScopes(accessor, kDesktopOwner);
    }
  } catch (const _com_error& e) {
    message("COM error updating Catalog directories: " + e.ErrorMessage());
  }
  return true;
}
