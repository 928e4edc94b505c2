/*
 * Loads, shows, validates and saves four start-up and notification settings of the user.
 * onInitDialog reads them into fields, onSetActive copies the fields into the controls,
 * onKillActive checks the seconds and reads the controls back, and updateConfiguration writes the
 * fields. The save touches no control, so it depends on onKillActive having run for the latest
 * edits. visited_ gates the save: a page that was not activated writes nothing.
 */
#include "admin/settings/generalpage.h"

#include "admin/setup/configwizard.h"

#include "runtime/exceptions.h"

#include <cstdlib>

namespace {

// The spin control and the check on leaving share these limits, so change them here only. 86400
// seconds are 24 hours.
constexpr long kFewestSeconds = 1;
constexpr long kMostSeconds = 86400;

// The function-local static runs the lambda once, however many pages are constructed. The template
// has to be registered under IDD before a dialog is made from it, which is why the constructor
// calls this.
void registerTemplate() {
  static const bool registered = [] {
    DialogTemplate page;
    page.title = "General";
    page.style = WS_CHILD | DS_CONTROL;
    page.cx = 260;
    page.cy = 170;
    page.items = {
        {"Button", IDC_STATIC, "Startup Settings", BS_GROUPBOX, 7, 7, 246, 62},
        {"Static", IDC_STATIC,
         "Click the checkbox if you would like Brevimark Lumora to start when you start your computer.",
         0, 15, 19, 230, 18},
        {"Button", CGeneralPage::kStartUp, "&Start Lumora upon computer Startup",
         BS_AUTOCHECKBOX | WS_TABSTOP, 15, 39, 230, 10},
        {"Button", CGeneralPage::kQueryBar,
         "&Automatically start the Query Bar when Brevimark Lumora starts", BS_AUTOCHECKBOX | WS_TABSTOP,
         15, 53, 230, 10},
        {"Button", IDC_STATIC, "Status Area Notifications (Taskbar Tray)", BS_GROUPBOX, 7, 76, 246, 50},
        {"Button", CGeneralPage::kBalloons, "Enable &Balloon Help Notifications",
         BS_AUTOCHECKBOX | WS_TABSTOP, 15, 89, 230, 10},
        {"Static", IDC_STATIC, "Wait at least", 0, 15, 107, 45, 8},
        {"Edit", CGeneralPage::kSeconds, "", ES_NUMBER | WS_BORDER | WS_TABSTOP, 62, 104, 40, 14},
        {UPDOWN_CLASSW, CGeneralPage::kSecondsUpDown, "",
         UDS_SETBUDDYINT | UDS_ALIGNRIGHT | UDS_ARROWKEYS | UDS_NOTHOUSANDS, 102, 104, 10, 14},
        {"Static", IDC_STATIC, "seconds between notifications.", 0, 116, 107, 120, 8},
    };
    RegisterDialogTemplate(nullptr, CGeneralPage::IDD, page);
    return true;
  }();
  (void)registered;
}

// A failed read leaves as a _com_error through ComCheck, so callers need a catch around it.
std::string attribute(const IPropertiesPtr& settings, const char* path, const char* name) {
  BSTR value;
  ComCheck(settings->getAttributeByPath(path, name, &value));
  return _bstr_t(value).str();
}

void setAttribute(const IPropertiesPtr& settings, const char* path, const char* name,
                  const std::string& value) {
  ComCheck(settings->setAttributeByPath(path, name, value.c_str()));
}

const char* flagText(bool flag) { return flag ? "true" : "false"; }

}  // namespace

CGeneralPage::CGeneralPage() : CConfigPage(IDD, "General") { registerTemplate(); }

// A nonzero mapId goes straight to the base class, as do the messages not handled here.
BOOL CGeneralPage::ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
                                        LRESULT& result, DWORD mapId) {
  if (mapId == 0 && message == WM_INITDIALOG) {
    onInitDialog();
    result = TRUE;
    return TRUE;
  }
  // An auto check box has already toggled itself when its click arrives, so the state read here is
  // the new one. The seconds box follows it.
  if (mapId == 0 && message == WM_COMMAND && LOWORD(wParam) == kBalloons) {
    ::EnableWindow(GetDlgItem(kSeconds), IsDlgButtonChecked(m_hWnd, kBalloons) == BST_CHECKED);
    result = 0;
    return TRUE;
  }
  return CConfigPage::ProcessWindowMessage(hwnd, message, wParam, lParam, result, mapId);
}

void CGeneralPage::showError(const _com_error& error) {
  MessageBoxW(m_hWnd, ("COM Exception: " + error.Description().str()).c_str(), "", MB_OK);
}

void CGeneralPage::onInitDialog() {
  try {
    // The template does not use UDS_AUTOBUDDY, so the edit box has to be attached by hand before
    // the spin control can show its position there. The 32-bit range message is needed because
    // 86400 exceeds 16 bits.
    HWND upDown = GetDlgItem(kSecondsUpDown);
    ::SendMessageW(upDown, UDM_SETBUDDY, WPARAM(GetDlgItem(kSeconds)), 0);
    ::SendMessageW(upDown, UDM_SETRANGE32, WPARAM(kFewestSeconds), LPARAM(kMostSeconds));
    // The reads run in order and the first failure skips the rest, which then keep their initial
    // values: for example, startAtLogon_ stays true and seconds_ stays 0. Only the exact text
    // "true" counts as on.
    startAtLogon_ = attribute(userSettings_, "general/start-up", "auto-start") == "true";
    IqorPropertiesPtr paths(userSettings_);
    if (!paths) _com_issue_errorex(E_NOINTERFACE, "The user settings answer no XPath");
    VARIANT queryBar;
    // This read goes through XPath so that it can pass a fallback of "true". A result that is not
    // a string counts as off.
    ComCheck(paths->getXPath("/*/general/query-bar/@auto-start", _variant_t("true"), &queryBar));
    _variant_t held(queryBar);
    queryBar_ = held.vt == VT_BSTR && _bstr_t(held).str() == "true";
    balloons_ = attribute(userSettings_, "general/notifications/ui", "enabled") == "true";
    const std::string interval = attribute(userSettings_, "general/notifications/ui", "check-interval");
    char* end = nullptr;
    // Empty text is tested first because strtol is then skipped and end is still null. "300" is
    // consumed whole and gives 300; "5m" stops at the "m" and raises the type mismatch.
    const long seconds = interval.empty() ? 0 : std::strtol(interval.c_str(), &end, 10);
    if (interval.empty() || *end != '\0')
      _com_issue_errorex(DISP_E_TYPEMISMATCH,
                         "The balloon notifications' check-interval is not a number: \"" + interval + "\"");
    seconds_ = seconds;
  } catch (const _com_error& e) {
    showError(e);
  }
}

// Shows the fields, not the stored settings, so edits kept by onKillActive reappear when the user
// returns to the page. The spin control holds its position within the range set in onInitDialog.
LRESULT CGeneralPage::onSetActive() {
  CheckDlgButton(m_hWnd, kStartUp, startAtLogon_ ? BST_CHECKED : BST_UNCHECKED);
  CheckDlgButton(m_hWnd, kQueryBar, queryBar_ ? BST_CHECKED : BST_UNCHECKED);
  CheckDlgButton(m_hWnd, kBalloons, balloons_ ? BST_CHECKED : BST_UNCHECKED);
  ::SendMessageW(GetDlgItem(kSecondsUpDown), UDM_SETPOS32, 0, LPARAM(seconds_));
  valid_ = true;
  visited_ = true;
  ::EnableWindow(GetDlgItem(kSeconds), balloons_);
  return 0;
}

// The range check comes before any field is assigned, so a refused value leaves the fields as they
// were. Returning 1 keeps the user on the page.
LRESULT CGeneralPage::onKillActive() {
  HWND upDown = GetDlgItem(kSecondsUpDown);
  if (!checkRange(upDown, GetDlgItem(kSeconds), kFewestSeconds, kMostSeconds, "General Settings",
                  "The number of seconds between balloon notifications", true))
    return 1;
  startAtLogon_ = IsDlgButtonChecked(m_hWnd, kStartUp) == BST_CHECKED;
  queryBar_ = IsDlgButtonChecked(m_hWnd, kQueryBar) == BST_CHECKED;
  balloons_ = IsDlgButtonChecked(m_hWnd, kBalloons) == BST_CHECKED;
  BOOL error = FALSE;
  // The 32-bit query matches the range: a 16-bit position could not hold 86400, as it ends at
  // 65535.
  seconds_ = long(::SendMessageW(upDown, UDM_GETPOS32, 0, LPARAM(&error)));
  visited_ = true;
  return 0;
}

// Returns true even after an error has been shown. Writes made before the failure are not rolled
// back.
bool CGeneralPage::updateConfiguration(LPARAM) {
  if (!visited_) return true;
  try {
    setAttribute(userSettings_, "general/start-up", "auto-start", flagText(startAtLogon_));
    setAttribute(userSettings_, "general/query-bar", "auto-start", flagText(queryBar_));
    // The folder is fetched before the choice below, so a failure here ends the save even when the
    // start-up entry is only to be removed.
    BSTR folder;
    ComCheck(userSettings_->getExecutableDirectoryPath(&folder));
    // The inner try keeps a CLumoraException from skipping the two notification writes that
    // follow. A _com_error is not caught here and ends the save.
    try {
      if (startAtLogon_) writeStartupEntry(_bstr_t(folder).str());
      else removeStartupEntry();
    } catch (const CLumoraException&) {
      // As a registry failure: not reported.
    }
    setAttribute(userSettings_, "general/notifications/ui", "enabled", flagText(balloons_));
    setAttribute(userSettings_, "general/notifications/ui", "check-interval", std::to_string(seconds_));
  } catch (const _com_error& e) {
    showError(e);
  }
  return true;
}
