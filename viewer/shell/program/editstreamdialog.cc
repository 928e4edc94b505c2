/*
 * Runs the modal editor for a stream's name and description on a dialog template built in memory.
 * The constructor registers that template and keeps the two starting texts, which OnInitDialog
 * puts into the boxes. OnOK passes the typed name through the validator. It then writes changed
 * texts back into the members and sets modified_, which the caller reads after the dialog has
 * closed.
 */
#include "viewer/shell/program/editstreamdialog.h"

#include "runtime/textcase.h"

void CEditStreamDialog::registerTemplate() {
  // The static initializer runs once per process, however many dialogs are constructed.
  static const bool registered = [] {
    DialogTemplate dialog;
    dialog.title = "Edit Stream";
    dialog.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT;
    dialog.cx = 223;
    dialog.cy = 113;
    dialog.items = {
        {"Static", IDC_STATIC, "Name:", SS_LEFT, 7, 7, 60, 8},
        {"Edit", IDC_NAME, "", ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 7, 17, 209, 14},
        {"Static", IDC_STATIC, "Description:", SS_LEFT, 7, 36, 60, 8},
        {"Edit", IDC_DESCRIPTION, "",
         ES_MULTILINE | ES_WANTRETURN | ES_AUTOVSCROLL | WS_VSCROLL | WS_BORDER | WS_TABSTOP, 7, 46, 209, 40},
        {"Button", IDOK, "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 112, 92, 50, 14},
        {"Button", IDCANCEL, "Cancel", BS_PUSHBUTTON | WS_TABSTOP, 166, 92, 50, 14},
    };
    RegisterDialogTemplate(nullptr, IDD, dialog);
    return true;
  }();
  (void)registered;
}

CEditStreamDialog::CEditStreamDialog(CStreamValidator* validator, const std::string& name,
                                     const std::string& description)
    : validator_(validator), name_(name), description_(description) {
  registerTemplate();
}

CEditStreamDialog::CEditStreamDialog(CStreamValidator* validator, const StreamEntry& entry)
    : CEditStreamDialog(validator, entry.name, entry.description) {}

LRESULT CEditStreamDialog::OnInitDialog(UINT, WPARAM, LPARAM, BOOL&) {
  SetWindowText(("Edit Stream - " + name_).c_str());
  nameBox_ = GetDlgItem(IDC_NAME);
  descriptionBox_ = GetDlgItem(IDC_DESCRIPTION);
  ::SendMessageW(nameBox_, EM_LIMITTEXT, streamnames::kMaxText, 0);
  ::SendMessageW(descriptionBox_, EM_LIMITTEXT, streamnames::kMaxText, 0);
  ::SetWindowTextW(nameBox_, name_.c_str());
  ::SetWindowTextW(descriptionBox_, description_.c_str());
  CenterWindow(GetParent());
  ::SetFocus(nameBox_);
  // FALSE tells the dialog manager to leave the focus on the name box, where it was just set.
  return FALSE;
}

// Brings back the last accepted name, not the refused one, and selects it all. The typed
// description stays as it is.
void CEditStreamDialog::refuse() {
  ::SetWindowTextW(nameBox_, name_.c_str());
  ::SendMessageW(nameBox_, EM_SETSEL, 0, -1);
  ::SetFocus(nameBox_);
}

LRESULT CEditStreamDialog::OnOK(WORD, WORD, HWND, BOOL&) {
  std::string name = streamnames::clean(GetDlgItemTextString(m_hWnd, IDC_NAME));
  // The multi-line box takes no length limit here: its text is cut.
  const std::string description =
      streamnames::clean(streamnames::cut(GetDlgItemTextString(m_hWnd, IDC_DESCRIPTION), streamnames::kMaxText));
  // The || stops at the first failed check, so the user gets one complaint at a time. The dialog
  // stays open because EndDialog is not reached.
  if (!validator_->checkNotEmpty(m_hWnd, name) || !validator_->checkCharacters(m_hWnd, name)) {
    refuse();
    return 0;
  }
  // A change of letter case alone is no clash with the stream itself.
  if (!QOR::equalsIgnoringCase(name, name_) && !validator_->checkUnique(m_hWnd, name)) {
    refuse();
    return 0;
  }
  // Compared exactly: "News" changed to "news" skips checkUnique above but still counts as a
  // modification.
  if (name != name_) {
    name_ = name;
    modified_ = true;
  }
  if (description != description_) {
    description_ = description;
    modified_ = true;
  }
  EndDialog(IDOK);
  return 0;
}

LRESULT CEditStreamDialog::OnCancel(WORD, WORD, HWND, BOOL&) {
  EndDialog(IDCANCEL);
  return 0;
}
