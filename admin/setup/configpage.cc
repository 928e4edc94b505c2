/*
 * Routes a property page's window messages to its virtual handlers, in one of two ways. A settings
 * page is placed within its sheet and gets the activation, leave and apply notifications; once
 * setConfiguration has been called, the page takes the wizard's route instead, which also covers
 * dialog start, commands and the Next, Back and Finish buttons. A COM error that leaves a wizard
 * handler ends the whole wizard, whereas the settings route lets it pass. The remaining functions
 * serve the pages themselves: range checks, wizard log lines, error boxes and the express-mode
 * flag.
 */
#include "admin/setup/configpage.h"

#include "admin/settings/sheetservices.h"
#include "admin/settings/pagebox.h"
#include "admin/setup/configwizard.h"
#include "admin/setup/sidepictures.h"
#include "platform/win/folders.h"
#include "runtime/files.h"

// The name serves both as the query and as the new element's name, so it must be a plain element
// name, not a path. Without alwaysAdd the first match is reused; with it a repeated call adds a
// duplicate. When no text is given, an existing element keeps its content.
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

BOOL CConfigPage::ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
                                       LRESULT& result, DWORD mapId) {
  // Only the main message map is served; alternate maps are reported as unhandled.
  if (mapId != 0) return FALSE;
  if (wizardPage_) {
    try {
      return routeWizardMessage(hwnd, message, wParam, lParam, result);
    } catch (const _com_error& e) {
      endRunWith(e);
      result = 0;
      return TRUE;
    }
  }
  if (message == WM_WINDOWPOSCHANGING) {
    // Beside the tree, at the sheet's right edge.
    auto* pos = reinterpret_cast<WINDOWPOS*>(lParam);
    RECT sheet{}, page{};
    ::GetClientRect(::GetParent(hwnd), &sheet);
    ::GetClientRect(hwnd, &page);
    // The difference of the two client widths is the left edge: a 700 wide sheet and a 500 wide
    // page give 200.
    pos->x = (sheet.right - sheet.left) - (page.right - page.left);
    pos->y = 0;
    // With SWP_NOMOVE still set the system would ignore the position just written.
    pos->flags &= ~SWP_NOMOVE;
    result = 0;
    return TRUE;
  }
  if (message != WM_NOTIFY) return FALSE;
  const auto* header = reinterpret_cast<const NMHDR*>(lParam);
  // Only the sheet and the page itself count here; notifications from the page's controls are left
  // unhandled.
  if (header->hwndFrom != hwnd && header->hwndFrom != ::GetParent(hwnd)) return FALSE;
  switch (header->code) {
    case PSN_SETACTIVE: result = onSetActive(); return TRUE;
    case PSN_KILLACTIVE: result = onKillActive(); return TRUE;
    case PSN_APPLY: result = onApply(); return TRUE;
    default:
      // Property sheet codes count downwards from PSN_FIRST, so this covers the 100 codes of that
      // range. Those without a handler get the neutral answer 0.
      if (header->code <= PSN_FIRST && header->code > PSN_FIRST - 100) {
        result = 0;
        return TRUE;
      }
      return FALSE;
  }
}

// Besides telling the user, the result stays readable through valid() until the next check, so
// with several fields the last one checked decides it.
bool CConfigPage::checkRange(HWND upDown, HWND buddy, long minimum, long maximum,
                             const std::string& caption, const std::string& field,
                             bool position32) {
  long value;
  if (position32) {
    BOOL error = FALSE;
    // The error flag is not looked at: only the returned position is tested against the range.
    value = long(SendMessageW(upDown, UDM_GETPOS32, 0, LPARAM(&error)));
  } else {
    // The position is the low word and the error flag the high word, so a failed read at 5 arrives
    // as 65541. A negative position would arrive as a large positive number, so this read suits
    // only ranges that start at 0 or above.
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

// Must be called before the page's window is made, or WM_INITDIALOG misses the wizard route and
// onInitPage does not run.
void CConfigPage::setConfiguration(const MSXML2::IXMLDOMDocument2Ptr& working,
                                   const MSXML2::IXMLDOMDocument2Ptr& typical) {
  working_ = working;
  typical_ = typical;
  wizardPage_ = true;
}

bool CConfigPage::updateConfiguration(LPARAM) { return true; }

// The return value says whether the message was handled; the answer for the sender goes into
// result.
BOOL CConfigPage::routeWizardMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  switch (message) {
    case WM_INITDIALOG:
      showSidePicture(hwnd);
      result = onInitPage();
      return TRUE;
    case WM_DESTROY:
      dropSidePicture(hwnd);
      // Reported as unhandled so that the normal destruction of the window goes on.
      return FALSE;
    case WM_COMMAND:
      if (!onWizardCommand(LOWORD(wParam), HIWORD(wParam))) return FALSE;
      result = 0;
      return TRUE;
    // The sheet passes this message from page to page until one answers non-zero. Answering 0
    // whatever updateConfiguration returns lets every page write its choices.
    case PSM_QUERYSIBLINGS:
      updateConfiguration(lParam);
      result = 0;
      return TRUE;
    case kFocusDefaultButton: {
      HWND sheet = ::GetParent(hwnd);
      const LRESULT id = SendMessageW(sheet, DM_GETDEFID, 0, 0);
      // The answer holds DC_HASDEFID in its high word and the button's id in the low word; without
      // that mark there is no default button and the focus stays where it is.
      HWND button = HIWORD(uintptr_t(id)) == DC_HASDEFID ? ::GetDlgItem(sheet, LOWORD(uintptr_t(id))) : nullptr;
      if (button && ::IsWindowVisible(button) && ::IsWindowEnabled(button)) ::SetFocus(button);
      result = 0;
      return TRUE;
    }
    case WM_NOTIFY: {
      const auto* header = reinterpret_cast<const NMHDR*>(lParam);
      if (header->hwndFrom != hwnd && header->hwndFrom != ::GetParent(hwnd)) return FALSE;
      switch (header->code) {
        case PSN_SETACTIVE: result = onSetActive(); return TRUE;
        case PSN_KILLACTIVE: result = onKillActive(); return TRUE;
        case PSN_WIZNEXT: result = onWizardNext(); return TRUE;
        case PSN_WIZBACK: result = onWizardBack(); return TRUE;
        case PSN_WIZFINISH: result = onWizardFinish(); return TRUE;
        // The meaning turns round here: askCancel is true to stop, while a TRUE answer to the
        // sheet prevents the cancel.
        case PSN_QUERYCANCEL: result = askCancel() ? FALSE : TRUE; return TRUE;
        default: return FALSE;
      }
    }
    default:
      return FALSE;
  }
}

void CConfigPage::endRunWith(const _com_error& error) {
  // What escapes a page ends the wizard's run with the sheet's box.
  const std::string description = error.Description().str();
  MessageBoxW(nullptr,
              ("A COM exception occurred: " + (description.empty() ? error.ErrorMessage() : description)).c_str(),
              "Brevimark Lumora", MB_OK);
  // Ending the parent ends the sheet's modal run with this result. An error raised before the page
  // has a window only shows the box.
  if (m_hWnd) ::EndDialog(::GetParent(m_hWnd), kWizardRunFailed);
}

bool CConfigPage::askCancel() {
  static const char kQuestion[] =
      "You have not completed Brevimark Lumora's configuration process.\nIf you decide to stop, you can "
      "complete this process at a later time.\nThe information you have supplied to this point will be "
      "saved.\nPress Yes to save your choices and stop now.\nPress No to continue with this wizard.\n";
  if (MessageBoxW(m_hWnd, kQuestion, "Brevimark Lumora", MB_YESNO) != IDYES) return false;
  wizLog().write("Wizard Cancelled\n");
  return true;
}

void CConfigPage::setWizardButtons(DWORD buttons) { PropSheet_SetWizButtons(::GetParent(m_hWnd), buttons); }

// Posted: the sheet gives the focus to its first control after its pages
// were made, and a page's own buttons come before the sheet's.
void CConfigPage::focusDefaultButtonLater() { PostMessageW(m_hWnd, kFocusDefaultButton, 0, 0); }

void CConfigPage::trace(const char* cls, const char* handler) {
  wizLog().write(std::string(cls) + "::" + handler + "\n");
}

// The caller supplies the line, which is shown as a place in ".\ConfigPages".
void CConfigPage::showPageError(const _com_error& error, int line) {
  MessageBoxW(m_hWnd, (formatSourceLocation(".\\ConfigPages", line) + formatComError(error)).c_str(), "",
              MB_OK);
}

bool CConfigPage::setTypicalDefaults() { return true; }

// Needs setConfiguration first, since it reads the working document. Without a configwizard
// element the answer is false and nothing is written.
bool CConfigPage::isExpressMode() {
  MSXML2::IXMLDOMElementPtr wizard = working_->selectSingleNode("/*/configwizard");
  if (!wizard) return false;
  _variant_t express = wizard->getAttribute("express-enabled");
  // A missing attribute does not come back as a string. Express is then the default and is stored,
  // so asking can change the working document and later calls read the same answer.
  if (express.vt != VT_BSTR) {
    wizard->setAttribute("express-enabled", _variant_t("true"));
    return true;
  }
  // The comparison is exact: "True" or "1" means not express.
  return _bstr_t(express).str() == "true";
}

