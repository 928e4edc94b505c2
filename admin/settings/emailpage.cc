/*
 * Two alternative dialog pages edit one shared EmailModel, which reads the mail settings and
 * writes them back when a page's updateConfiguration runs. getPage loads the model and picks the
 * page: the full one when client names were found, else the one with fixed text. Clicks on Yes, No
 * and Pause go into the model at once; the other values move from the controls in onKillActive and
 * to them in onSetActive. save stores the values and, when the choice of including mail has
 * changed, adds or removes the mail folder in the email catalog's scopes.
 */
#include "admin/settings/emailpage.h"

#include "admin/settings/catalogscopes.h"
#include "admin/settings/pagebox.h"
#include "admin/settings/sheetservices.h"
#include "catalog/catalogaccessor.h"
#include "platform/com/com.h"
#include "runtime/files.h"
#include "thumbservice/qortmonitor.h"
#include "tools/qortools.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

constexpr char kLocation[] = ".\\AdminEmail";
constexpr char kIntro[] =
    "Brevimark Lumora allows you to view your email in the Stream. Your email program will remain unaltered. "
    "Brevimark Lumora will enable you to search and view your messages. When you search, your email will be "
    "combined with your documents.";

void showBox(const std::string& text) { pageMessageBox(nullptr, text, "", MB_OK); }

// Both page constructors call this, so the work sits in the initializer of a static local: the
// first call registers both templates and later calls do nothing.
void registerTemplates() {
  static const bool registered = [] {
    DialogTemplate page;
    page.title = "Email";
    page.style = WS_CHILD | DS_CONTROL;
    page.cx = 290;
    page.cy = 257;
    page.items = {
        {"Static", IDC_STATIC, kIntro, 0, 7, 7, 276, 34},
        {"Button", IDC_STATIC, "Email Settings", BS_GROUPBOX, 7, 44, 276, 78},
        {"Static", IDC_STATIC,
         "Please select the email program from the list below that is to be used with Brevimark Lumora. Select "
         "\"Yes\" to include your email or \"No\" not to include it at this time.",
         0, 14, 55, 262, 18},
        {"Static", IDC_STATIC, "Your &email client:", 0, 14, 78, 70, 8},
        {"ComboBox", CEmailPage::kClient, "", CBS_DROPDOWNLIST | CBS_SORT | WS_VSCROLL | WS_TABSTOP, 88, 76, 180, 80},
        {"Button", CEmailPage::kYes, "&Yes, use email in Lumora", BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP, 14,
         94, 200, 10},
        {"Button", CEmailPage::kNo, "&No, do not include email ", BS_AUTORADIOBUTTON, 14, 106, 200, 10},
        {"Button", IDC_STATIC, "Email Monitoring", BS_GROUPBOX, 7, 126, 276, 76},
        {"Button", CEmailPage::kPause, "&Pause Email Monitoring", BS_AUTOCHECKBOX | WS_TABSTOP, 14, 137, 200, 10},
        {"Button", CEmailPage::kScheduled, "&Scheduled Processing", BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP, 14,
         150, 100, 10},
        {"Static", IDC_STATIC, "&Check for New Email every", 0, 118, 151, 92, 8},
        {"Edit", CEmailPage::kInterval, "", ES_NUMBER | WS_BORDER | WS_TABSTOP, 212, 149, 30, 12},
        {UPDOWN_CLASSW, CEmailPage::kIntervalUpDown, "", UDS_SETBUDDYINT | UDS_ALIGNRIGHT | UDS_ARROWKEYS, 242, 149,
         10, 12},
        {"Static", IDC_STATIC, "minutes", 0, 250, 151, 30, 8},
        {"Button", CEmailPage::kIdle, "&Idle Processing", BS_AUTORADIOBUTTON, 14, 166, 100, 10},
        {"Static", IDC_STATIC, "System is Idle &after", 0, 118, 167, 70, 8},
        {"Edit", CEmailPage::kIdleMinutes, "", ES_NUMBER | WS_BORDER | WS_TABSTOP, 190, 165, 30, 12},
        {"Static", IDC_STATIC, "minutes of user input inactivity", 0, 118, 180, 150, 8},
        {"Static", IDC_STATIC, "(Please note: Any changes will take effect on the next email processing cycle.)",
         0, 14, 190, 262, 8},
        {"Button", IDC_STATIC, "Email Thumbnails", BS_GROUPBOX, 7, 206, 276, 46},
        {"Button", CEmailPage::kThumbnails, "Create a &Thumbnail Image for Each Email Message",
         BS_AUTOCHECKBOX | WS_TABSTOP, 14, 217, 260, 10},
        {"Static", IDC_STATIC,
         "This change will take effect for new Email messages only. To apply this change to existing Email "
         "messages, you must reindex the Email Catalog.",
         0, 14, 229, 262, 18},
    };
    RegisterDialogTemplate(nullptr, CEmailPage::IDD, page);
    DialogTemplate none;
    none.title = "Email";
    none.style = WS_CHILD | DS_CONTROL;
    none.cx = 290;
    none.cy = 257;
    none.items = {
        {"Static", IDC_STATIC, kIntro, 0, 7, 7, 276, 34},
        {"Button", IDC_STATIC, "Email Settings", BS_GROUPBOX, 7, 44, 276, 90},
        {"Static", IDC_STATIC,
         "You either do not appear to have an email program installed on this computer that is compatible with "
         "Lumora, or you do not have email installed on this computer. ",
         0, 14, 56, 262, 26},
        {"Static", IDC_STATIC,
         "We're sorry, but you will not be able to use Lumora with email at this time. In the event that you "
         "install an email program on this computer that is compatible with Lumora, you may use the Settings in "
         "Lumora to set up using email.",
         0, 14, 88, 262, 34},
    };
    RegisterDialogTemplate(nullptr, CEmailNoClientPage::IDD, none);
    return true;
  }();
  (void)registered;
}

// Reads one attribute of the "email" element as text. A failed call becomes a COM error through
// ComCheck, so callers need no checks of their own but must be ready to catch.
std::string attribute(const IPropertiesPtr& settings, const char* name) {
  BSTR value;
  ComCheck(settings->getAttributeByPath("email", name, &value));
  return _bstr_t(value).str();
}

void setAttribute(const IPropertiesPtr& settings, const char* name, const std::string& value) {
  ComCheck(settings->setAttributeByPath("email", name, value.c_str()));
}

// A decimal text as the settings hold it; anything else is a COM error.
long long number(const std::string& text) {
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  // Empty text needs its own test, because strtoll then leaves end on the terminator and would
  // look like a complete parse. "15" gives 15; "15 min" stops at the space and is an error.
  if (text.empty() || *end != '\0') _com_issue_errorex(DISP_E_TYPEMISMATCH, "Not a number: \"" + text + "\"");
  return value;
}

// This setting lives in the system properties, not in the user settings that hold the other mail
// values, so it is read through its own object. Any text other than "true", compared without
// regard to case, counts as off.
bool emailThumbnailsSetting() {
  IqorPropertiesPtr system;
  ComCheck(system.CreateInstance(CLSID_SystemProperties, nullptr, CLSCTX_ALL));
  VARIANT value;
  ComCheck(system->getXPath("/*/thumbnail/@email", _variant_t("true"), &value));
  _variant_t held(value);
  return toLowerAscii(_bstr_t(held).str()) == "true";
}

const char* flagText(bool on) { return on ? "true" : "false"; }

std::string windowText(HWND window) {
  const int length = GetWindowTextLengthW(window);
  // One character more than the reported length, for the terminator that GetWindowTextW writes.
  // The resize below then cuts the string at that terminator, so that the padding does not end up
  // in the result.
  std::string text(size_t(length) + 1, '\0');
  GetWindowTextW(window, text.data(), length + 1);
  text.resize(std::char_traits<char>::length(text.c_str()));
  return text;
}

}  // namespace


// The pages are members of the model and get a reference back to it. Their constructors just store
// that reference, which is why it can be passed before the model is fully built.
EmailModel::EmailModel() : page_(*this), noClientPage_(*this) {}
EmailModel::~EmailModel() = default;

// Has to run before the first load, which raises an error without settings and is not repeated.
// Model and pages share the same settings object, since CEmailPage reads from it again when its
// dialog is created.
void EmailModel::setUserSettings(const IPropertiesPtr& settings) {
  settings_ = settings;
  page_.setUserSettings(settings);
  noClientPage_.setUserSettings(settings);
}

void EmailModel::showComError(const _com_error& error) {
  showBox(formatSourceLocation(kLocation, __LINE__) + formatComError(error));
}

CConfigPage& EmailModel::getPage() {
  load();
  // The list is also empty when load stopped at an error before reaching the clients, or when
  // their XML did not parse; the page without controls is used then too.
  if (clientNames_.empty()) return noClientPage_;
  return page_;
}

void EmailModel::load() {
  if (loaded_) return;
  // Set before the reading starts, so a failed read is not tried again. The getters call load each
  // time and would otherwise show the same error box over and over.
  loaded_ = true;
  try {
    if (!settings_) _com_issue_errorex(E_POINTER, "No user settings");
    clientName_ = attribute(settings_, "client-name");
    enabled_ = attribute(settings_, "enabled") == "true";
    paused_ = attribute(settings_, "paused") == "true";
    emailThumbnails_ = emailThumbnailsSetting();
    IMailAdminPtr admin;
    ComCheck(admin.CreateInstance(CLSID_MailAdmin, nullptr, CLSCTX_ALL));
    VARIANT_BOOL supported = VARIANT_FALSE;
    ComCheck(admin->isClientSupported(clientName_.c_str(), &supported));
    // When the stored client is not supported, the default client's name takes its place and mail
    // is switched off, so that the user has to choose Yes again for the new client.
    if (supported != VARIANT_TRUE) {
      BSTR name;
      ComCheck(admin->getDefaultClientName(&name));
      clientName_ = _bstr_t(name).str();
      enabled_ = false;
    }
    checkInterval_ = int16_t(number(attribute(settings_, "check-interval")));
    // Zero and negative intervals become 1, the lower end of the range the page accepts. The idle
    // trigger below gets the same treatment.
    if (checkInterval_ < 1) checkInterval_ = 1;
    idleMode_ = toLowerAscii(attribute(settings_, "idle-mode")) == "true";
    idleTrigger_ = int32_t(number(attribute(settings_, "idle-trigger")));
    if (idleTrigger_ < 1) idleTrigger_ = 1;
    BSTR clients;
    ComCheck(admin->getSupportedClients(&clients));
    loadClientNames(_bstr_t(clients).str());
    // Taken after the fallback above, so that switching mail off for an unsupported client is not
    // itself seen by save as a change made by the user.
    initialEnabled_ = enabled_;
  } catch (const _com_error& e) {
    // The error may come before or after enabled_ was read. Copying whatever it holds now keeps
    // the two equal, so the failed read does not count as a change of the mail choice.
    initialEnabled_ = enabled_;
    showComError(e);
  }
}

// Appends to clientNames_ without clearing it, which is fine for the single call from load; a
// second call would list the clients twice. XML that does not parse is reported in a box, not
// thrown, and leaves the list as it was.
void EmailModel::loadClientNames(const std::string& xml) {
  MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(true);
  document->setProperty("SelectionLanguage", "XPath");
  if (document->loadXML(xml) != VARIANT_TRUE) {
    char code[16];
    std::snprintf(code, sizeof code, "%x", unsigned(document->get_parseError()->get_errorCode()));
    showBox(formatSourceLocation(kLocation, __LINE__) + "failed to parse specified XML, errorCode = " + code +
            ", reason = " + document->get_parseError()->get_reason());
    return;
  }
  MSXML2::IXMLDOMNodeListPtr names = document->selectNodes("/*/client/@client-name");
  for (long i = 0; i < names->get_length(); ++i) clientNames_.push_back(names->get_item(i)->get_text());
}

bool EmailModel::isEnabled() {
  load();
  return enabled_;
}
bool EmailModel::isPaused() {
  load();
  return paused_;
}
std::string EmailModel::getClientName() {
  load();
  return clientName_;
}
std::vector<std::string> EmailModel::getClientNames() {
  load();
  return clientNames_;
}

// Runs in two parts. Client, enabled, paused and the thumbnail flag are written each time; the
// schedule and the catalog scope are handled only once changed_ is set. A COM error outside the
// inner try blocks ends the save with false, and the attributes set before it are not put back.
bool EmailModel::save() {
  try {
    setAttribute(settings_, "client-name", getClientName());
    setAttribute(settings_, "enabled", flagText(isEnabled()));
    setAttribute(settings_, "paused", flagText(isPaused()));
    IqorPropertiesPtr system;
    ComCheck(system.CreateInstance(CLSID_SystemProperties, nullptr, CLSCTX_ALL));
    ComCheck(system->setXPath("/*/thumbnail/@email", _variant_t(flagText(emailThumbnails_))));
    // Telling the thumbnail monitor about the new flag is optional: if it can't be created or the
    // call throws, the save carries on, because the setting itself has been written already.
    try {
      IThumbnailMonitorAccessorPtr thumbnails;
      if (SUCCEEDED(thumbnails.CreateInstance(CLSID_ThumbnailMonitorAccessor, nullptr, CLSCTX_ALL)))
        thumbnails->syncSettings();
    } catch (...) {
    }
    // changed_ is set when CEmailPage passes its checks in onKillActive. If that page was never
    // left, the schedule attributes and the catalog stay untouched.
    if (changed_) {
      setAttribute(settings_, "check-interval", std::to_string(checkInterval_));
      setAttribute(settings_, "idle-mode", flagText(idleMode_));
      setAttribute(settings_, "idle-trigger", std::to_string(idleTrigger_));
      // Compared with the value from load, so that turning mail on and off again before OK causes
      // no catalog work. Errors inside are swallowed: the settings are stored by now, and save
      // still returns true.
      if (isEnabled() != initialEnabled_) {
        try {
          CCatalogAccessor accessor("email");
          const std::string name = accessor.getCatalogName();
          IqorPropertiesPtr user;
          ComCheck(user.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL));
          IPropertiesPtr paths(user);
          BSTR folder;
          ComCheck(paths->getUserEmailPath(&folder));
          const std::string mail = _bstr_t(folder).str();
          if (isEnabled()) {
            addCatalogScope(name, mail, false, false);
            applyCatalogScopes(accessor, nullptr);
          } else {
            // The order matters: the mail folder leaves the catalog's scopes and the change is
            // applied first, and the *.qzm files are deleted after that.
            removeCatalogScope(name, mail);
            applyCatalogScopes(accessor, nullptr);
            BSTR repository;
            ComCheck(user->getApplicationDataPath(&repository));
            deleteStubFiles(mail, "*.qzm", _bstr_t(repository).str(), true);
          }
        } catch (...) {
        }
      }
    }
    return true;
  } catch (const _com_error& e) {
    showComError(e);
    return false;
  }
}

// ---------------------------------------------------------------- the page

CEmailPage::CEmailPage(EmailModel& model) : CConfigPage(IDD, "Email"), model_(model) { registerTemplates(); }

BOOL CEmailPage::ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result,
                                      DWORD mapId) {
  if (mapId == 0 && message == WM_INITDIALOG) {
    onInitDialog();
    result = TRUE;
    return TRUE;
  }
  if (mapId == 0 && message == WM_COMMAND) {
    // The low word is the control's ID. The notification code is not looked at, so each case reads
    // the button's present state rather than toggling a value, and a repeated message does no
    // harm.
    switch (LOWORD(wParam)) {
      case kYes:
        model_.enabled_ = IsDlgButtonChecked(m_hWnd, kYes) == BST_CHECKED;
        result = 0;
        return TRUE;
      case kNo:
        model_.enabled_ = IsDlgButtonChecked(m_hWnd, kNo) != BST_CHECKED;
        result = 0;
        return TRUE;
      case kPause:
        model_.paused_ = IsDlgButtonChecked(m_hWnd, kPause) == BST_CHECKED;
        result = 0;
        return TRUE;
      case kScheduled:
      case kIdle:
        if (IsDlgButtonChecked(m_hWnd, LOWORD(wParam)) == BST_CHECKED) {
          // Unchecks the other mode by hand, so that just one of the two is checked when
          // applyModeRule reads them. The model learns of the mode later, in onKillActive.
          CheckDlgButton(m_hWnd, LOWORD(wParam) == kIdle ? kScheduled : kIdle, BST_UNCHECKED);
        }
        applyModeRule();
        result = 0;
        return TRUE;
      default:
        break;
    }
  }
  return CConfigPage::ProcessWindowMessage(hwnd, message, wParam, lParam, result, mapId);
}

void CEmailPage::onInitDialog() {
  // The template does not ask for an automatic buddy, so the edit is attached here;
  // UDS_SETBUDDYINT then makes the up-down write its position into it. The range message takes the
  // upper limit in the low word and the lower in the high word: 1 to 1440 minutes, up to one day.
  HWND upDown = GetDlgItem(kIntervalUpDown);
  ::SendMessageW(upDown, UDM_SETBUDDY, WPARAM(GetDlgItem(kInterval)), 0);
  ::SendMessageW(upDown, UDM_SETRANGE, 0, MAKELONG(1440, 1));
  for (const std::string& name : model_.getClientNames())
    ::SendMessageW(GetDlgItem(kClient), CB_ADDSTRING, 0, LPARAM(name.c_str()));
  // Reads these values again when the dialog is created, replacing what load put in the model.
  // After an error, the fields not yet reached keep their earlier values.
  try {
    model_.enabled_ = attribute(userSettings_, "enabled") == "true";
    model_.paused_ = attribute(userSettings_, "paused") == "true";
    model_.checkInterval_ = int16_t(number(attribute(userSettings_, "check-interval")));
    model_.emailThumbnails_ = emailThumbnailsSetting();
  } catch (const _com_error& e) {
    model_.showComError(e);
  }
}

// Leaves just the number field of the chosen mode open for input: the interval for scheduled
// processing, the minutes for idle processing.
void CEmailPage::applyModeRule() {
  const bool scheduled = IsDlgButtonChecked(m_hWnd, kScheduled) == BST_CHECKED;
  ::EnableWindow(GetDlgItem(kInterval), scheduled);
  ::EnableWindow(GetDlgItem(kIdleMinutes), !scheduled);
}

LRESULT CEmailPage::onSetActive() {
  valid_ = true;
  HWND clients = GetDlgItem(kClient);
  // Starting at -1 searches the whole list. If the stored name is not in it, the first entry is
  // selected, and onKillActive will then store that entry's name.
  LRESULT found = ::SendMessageW(clients, CB_FINDSTRINGEXACT, WPARAM(-1), LPARAM(model_.clientName_.c_str()));
  if (found == CB_ERR) found = 0;
  ::SendMessageW(clients, CB_SETCURSEL, WPARAM(found), 0);
  const bool enabled = model_.isEnabled();
  CheckDlgButton(m_hWnd, kYes, enabled ? BST_CHECKED : BST_UNCHECKED);
  CheckDlgButton(m_hWnd, kNo, enabled ? BST_UNCHECKED : BST_CHECKED);
  CheckDlgButton(m_hWnd, kPause, model_.isPaused() ? BST_CHECKED : BST_UNCHECKED);
  CheckDlgButton(m_hWnd, kScheduled, model_.idleMode_ ? BST_UNCHECKED : BST_CHECKED);
  ::SendMessageW(GetDlgItem(kIntervalUpDown), UDM_SETPOS, 0, MAKELONG(model_.checkInterval_, 0));
  CheckDlgButton(m_hWnd, kIdle, model_.idleMode_ ? BST_CHECKED : BST_UNCHECKED);
  SetDlgItemTextW(m_hWnd, kIdleMinutes, std::to_string(model_.idleTrigger_).c_str());
  CheckDlgButton(m_hWnd, kThumbnails, model_.emailThumbnails_ ? BST_CHECKED : BST_UNCHECKED);
  // Enables both number fields, so applyModeRule must come after the loop to disable the one that
  // does not fit the mode.
  for (int id : {kClient, kYes, kNo, kPause, kInterval, kIntervalUpDown, kScheduled, kIdle, kIdleMinutes, kThumbnails})
    ::EnableWindow(GetDlgItem(id), TRUE);
  applyModeRule();
  return 0;
}

// TRUE keeps the sheet on this page, FALSE lets it go. Both number ranges are checked whichever
// mode is chosen, so a bad number in the disabled field also holds the user here.
LRESULT CEmailPage::onKillActive() {
  HWND upDown = GetDlgItem(kIntervalUpDown);
  if (!checkRange(upDown, GetDlgItem(kInterval), 1, 1440, "Email Settings", "Check for new mail interval minutes",
                  false))
    return TRUE;
  HWND clients = GetDlgItem(kClient);
  const LRESULT selected = ::SendMessageW(clients, CB_GETCURSEL, 0, 0);
  std::string name;
  if (selected != CB_ERR) {
    const LRESULT length = ::SendMessageW(clients, CB_GETLBTEXTLEN, WPARAM(selected), 0);
    // Room for the text and its terminator. A negative length, which signals an error, counts as
    // 0, so the buffer still has one character.
    name.assign(size_t(length > 0 ? length : 0) + 1, '\0');
    ::SendMessageW(clients, CB_GETLBTEXT, WPARAM(selected), LPARAM(name.data()));
    name.resize(std::char_traits<char>::length(name.c_str()));
  }
  model_.clientName_ = name;
  const std::string idleText = windowText(GetDlgItem(kIdleMinutes)).substr(0, 1024);
  char* end = nullptr;
  long idle = std::strtol(idleText.c_str(), &end, 10);
  // Empty text and trailing characters become -1, which the range test below rejects with the same
  // message: "3" is taken as 3, while "3x" and "" are refused.
  if (idleText.empty() || *end != '\0') idle = -1;
  if (idle < 1 || idle > 1440) {
    MessageBoxW(m_hWnd, "Please enter a value between 1 and 1440.", "Invalid Value: Idle Minutes", MB_OK);
    return TRUE;
  }
  model_.idleTrigger_ = int32_t(idle);
  // The choice was taken when a radio button was clicked.
  model_.paused_ = IsDlgButtonChecked(m_hWnd, kPause) == BST_CHECKED;
  model_.idleMode_ = IsDlgButtonChecked(m_hWnd, kIdle) == BST_CHECKED;
  // The low word of the answer is the position. At most 1440 after the check above, it fits in 16
  // bits.
  model_.checkInterval_ = int16_t(LOWORD(::SendMessageW(upDown, UDM_GETPOS, 0, 0)));
  model_.emailThumbnails_ = IsDlgButtonChecked(m_hWnd, kThumbnails) == BST_CHECKED;
  // Reached after both ranges passed. From here on, save also writes the schedule and looks at the
  // mail choice.
  model_.changed_ = true;
  visited_ = true;
  return FALSE;
}

bool CEmailPage::updateConfiguration(LPARAM) { return model_.save(); }

CEmailNoClientPage::CEmailNoClientPage(EmailModel& model) : CConfigPage(IDD, "Email"), model_(model) {
  registerTemplates();
}

bool CEmailNoClientPage::updateConfiguration(LPARAM) {
  // Without a client mail is stored as off. changed_ is set by the other page alone, so this save
  // leaves the schedule and the catalog's scopes as they are.
  model_.enabled_ = false;
  return model_.save();
}
