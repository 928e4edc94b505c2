#include "admin/setup/configpage.h"

#include "admin/settings/pagebox.h"
#include "admin/setup/configwizard.h"
#include "platform/win/folders.h"
#include "runtime/files.h"

MSXML2::IXMLDOMElementPtr setChildElementText(const MSXML2::IXMLDOMNodePtr& parent,
                                              const std::string& name,
                                              const std::optional<std::string>& text,
                                              bool alwaysAdd) {
  MSXML2::IXMLDOMElementPtr element = alwaysAdd ? nullptr : parent->selectSingleNode(name);
  if (!element) {
    MSXML2::IXMLDOMDocumentPtr owner = parent->get_ownerDocument();
    if (!owner) owner = parent;  // the parent is a document
    element = owner->createElement(name);
    parent->appendChild(element);
  }
  if (text) element->put_text(*text);
  return element;
}

// ---------------------------------------------------------------- CConfigPage

CConfigPage::~CConfigPage() = default;

BOOL CConfigPage::ProcessWindowMessage(HWND hwnd, UINT message, WPARAM, LPARAM lParam,
                                       LRESULT& result, DWORD mapId) {
  if (mapId != 0) return FALSE;
  if (message == WM_WINDOWPOSCHANGING) {
    // Beside the tree, at the sheet's right edge.
    auto* pos = reinterpret_cast<WINDOWPOS*>(lParam);
    RECT sheet{}, page{};
    ::GetClientRect(::GetParent(hwnd), &sheet);
    ::GetClientRect(hwnd, &page);
    pos->x = (sheet.right - sheet.left) - (page.right - page.left);
    pos->y = 0;
    pos->flags &= ~SWP_NOMOVE;
    result = 0;
    return TRUE;
  }
  if (message != WM_NOTIFY) return FALSE;
  const auto* header = reinterpret_cast<const NMHDR*>(lParam);
  if (header->hwndFrom != hwnd && header->hwndFrom != ::GetParent(hwnd)) return FALSE;
  switch (header->code) {
    case PSN_SETACTIVE: result = onSetActive(); return TRUE;
    case PSN_KILLACTIVE: result = onKillActive(); return TRUE;
    case PSN_APPLY: result = onApply(); return TRUE;
    default:
      if (header->code <= PSN_FIRST && header->code > PSN_FIRST - 100) {
        result = 0;
        return TRUE;
      }
      return FALSE;
  }
}

bool CConfigPage::checkRange(HWND upDown, HWND buddy, long minimum, long maximum,
                             const std::string& caption, const std::string& field,
                             bool position32) {
  long value;
  if (position32) {
    BOOL error = FALSE;
    value = long(SendMessageW(upDown, UDM_GETPOS32, 0, LPARAM(&error)));
  } else {
    value = long(DWORD(SendMessageW(upDown, UDM_GETPOS, 0, 0)));
  }
  if (value >= minimum && value <= maximum) {
    valid_ = true;
    return true;
  }
  valid_ = false;
  const std::string text = field + " must be between " + std::to_string(minimum) + " and " +
                           std::to_string(maximum) + ".";
  pageMessageBox(m_hWnd, text, caption, MB_ICONERROR | MB_OK);
  ::SetFocus(buddy);
  SendMessageW(buddy, EM_SETSEL, 0, -1);
  return false;
}

void CConfigPage::setConfiguration(const MSXML2::IXMLDOMDocument2Ptr& working,
                                   const MSXML2::IXMLDOMDocument2Ptr& typical) {
  working_ = working;
  typical_ = typical;
}

bool CConfigPage::updateConfiguration(LPARAM) { return true; }

bool CConfigPage::setTypicalDefaults() { return true; }

bool CConfigPage::isExpressMode() {
  MSXML2::IXMLDOMElementPtr wizard = working_->selectSingleNode("/*/configwizard");
  if (!wizard) return false;
  _variant_t express = wizard->getAttribute("express-enabled");
  if (express.vt != VT_BSTR) {
    wizard->setAttribute("express-enabled", _variant_t("true"));
    return true;
  }
  return _bstr_t(express).str() == "true";
}

// ---------------------------------------------------------------- CConfigCrawling

bool CConfigCrawling::updateConfiguration(LPARAM) {
  wizLog().write("CConfigCrawling::updateConfiguration\n");
  return isExpressMode() ? setTypicalDefaults() : true;
}

namespace {

void appendScope(const MSXML2::IXMLDOMElementPtr& scopes, const std::string& path,
                 const char* include) {
  MSXML2::IXMLDOMElementPtr scope = setChildElementText(scopes, "scope", std::nullopt, true);
  setChildElementText(scope, "path", path, true);
  setChildElementText(scope, "include", std::string(include), true);
  setChildElementText(scope, "scan-at-start", std::string("true"), true);
}

bool hasScope(const MSXML2::IXMLDOMElementPtr& scopes, const std::string& path) {
  MSXML2::IXMLDOMNodeListPtr list = scopes->selectNodes("scope/path");
  for (long i = 0; i < list->get_length(); ++i)
    if (list->get_item(i)->get_text() == path) return true;
  return false;
}

}  // namespace

bool CConfigCrawling::setTypicalDefaults() {
  try {
    MSXML2::IXMLDOMElementPtr scopes =
        typical_->selectSingleNode("/*/CIS/catalogs/catalog[@catalog-type='local']/scopes");
    if (!scopes) _com_issue_errorex(E_POINTER, "The typical document has no local scopes");
    appendScope(scopes, folders::program(), "no");
    appendScope(scopes, getApplicationDataFolder(false, true), "no");
    // The folder as the system names it: on a file system that tells cases
    // apart a lower-cased path is another folder.
    const std::string documents = getMyDocumentsFolder();
    if (!hasScope(scopes, documents)) appendScope(scopes, documents, "yes");
    scopes->setAttribute("type", _variant_t("mydocuments"));
  } catch (const _com_error& e) {
    wizLog().write("CConfigCrawling setTypicalDefaults failed: " + e.Description().str() + "\n");
  }
  return true;
}

// ---------------------------------------------------------------- CConfigRepositoryLocation

bool CConfigRepositoryLocation::updateConfiguration(LPARAM) {
  wizLog().write("CConfigRepositoryLocation::updateConfiguration\n");
  // The custom mode's save belongs to the page's dialog, not built yet.
  return isExpressMode() ? setTypicalDefaults() : true;
}

namespace {

std::string productFolderBelow(int csidl) {
  std::string base;
  if (FAILED(SHGetFolderPathW(nullptr, csidl, nullptr, 0, base)))
    _com_issue_errorex(E_FAIL, "The data folder cannot be found");
  return makePath(base, kProductFolder, "");
}

}  // namespace

std::string CConfigRepositoryLocation::defaultSystemLocation() {
  return productFolderBelow(CSIDL_COMMON_APPDATA);
}

std::string CConfigRepositoryLocation::defaultUserLocation() {
  return productFolderBelow(CSIDL_APPDATA);
}

bool CConfigRepositoryLocation::setTypicalDefaults() {
  try {
    MSXML2::IXMLDOMElementPtr system = typical_->selectSingleNode("/*/repository/system");
    MSXML2::IXMLDOMElementPtr user = typical_->selectSingleNode("/*/repository/user");
    if (!system || !user) _com_issue_errorex(E_POINTER, "The typical document has no repository");
    system->setAttribute("location", _variant_t(defaultSystemLocation()));
    user->setAttribute("location", _variant_t(defaultUserLocation()));
  } catch (const _com_error& e) {
    wizLog().write("CConfigRepositoryLocation setTypicalDefaults failed: " +
                   e.Description().str() + "\n");
  }
  return true;
}
