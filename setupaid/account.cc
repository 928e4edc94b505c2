// The account picker: a dialog listing the machine's local user accounts.
#include "setupaid/setupaid.h"

#include "platform/ui/dialog.h"
#include "setupaid/helpers.h"

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

namespace {

// Lets the user pick a local account in a modal dialog and returns the host name and the account
// name. ChooseAccount fills a Picker on its stack and passes its address as the dialog's
// parameter; pickerProc keeps that address in the dialog's user slot and writes the selection
// back. ChooseAccount reads it once the modal call has returned, so the Picker outlives the
// dialog.
constexpr int kAccountList = 100;
// Ordinary accounts as Debian numbers them (login.defs UID_MIN, UID_MAX).
constexpr uid_t kFirstUserId = 1000;
// Both ends are inclusive: 1000 and 60000 are listed, 999 and 60001 are not.
constexpr uid_t kLastUserId = 60000;

struct Picker {
  std::vector<std::string> accounts;
  std::string chosen;
};

std::vector<std::string> localAccounts() {
  std::vector<std::string> names;
  setpwent();
  // getpwent reuses its storage for the next entry, so the name is copied into the vector. The
  // scan position belongs to the whole process.
  while (passwd* entry = getpwent())
    if (entry->pw_uid >= kFirstUserId && entry->pw_uid <= kLastUserId) names.push_back(entry->pw_name);
  endpwent();
  return names;
}

INT_PTR pickerProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* picker = reinterpret_cast<Picker*>(GetWindowLongPtrW(dialog, DWLP_USER));
  switch (message) {
    case WM_INITDIALOG:
      picker = reinterpret_cast<Picker*>(lParam);
      SetWindowLongPtrW(dialog, DWLP_USER, lParam);
      // The names go in unsorted, so an index in the combo box is also an index into accounts.
      for (const std::string& name : picker->accounts)
        SendDlgItemMessageW(dialog, kAccountList, CB_ADDSTRING, 0,
                            reinterpret_cast<LPARAM>(name.c_str()));
      SendDlgItemMessageW(dialog, kAccountList, CB_SETCURSEL, 0, 0);
      return TRUE;
    case WM_COMMAND:
      if (LOWORD(wParam) == IDOK) {
        const LRESULT index = SendDlgItemMessageW(dialog, kAccountList, CB_GETCURSEL, 0, 0);
        // With an empty list there is no selection; OK then leaves the dialog open and Cancel is
        // the way out.
        if (index == CB_ERR || size_t(index) >= picker->accounts.size()) return TRUE;
        picker->chosen = picker->accounts[size_t(index)];
        EndDialog(dialog, IDOK);
        return TRUE;
      }
      if (LOWORD(wParam) == IDCANCEL) {
        EndDialog(dialog, IDCANCEL);
        return TRUE;
      }
      break;
  }
  return FALSE;
}

}  // namespace

extern "C" int32_t ChooseAccount(char* domain, int32_t domainSize, char* account,
                                 int32_t accountSize) {
  try {
    CComInitializer com;
    Picker picker;
    picker.accounts = localAccounts();
    DialogTemplate picking;
    picking.title = "Select User";
    picking.style |= DS_CENTER;
    picking.cx = 200;
    picking.cy = 70;
    picking.items = {
        {"Static", IDC_STATIC, "Account:", 0, 7, 9, 40, 8},
        {"ComboBox", kAccountList, "", CBS_DROPDOWNLIST | WS_TABSTOP, 50, 7, 143, 80},
        {"Button", IDOK, "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 89, 49, 50, 14},
        {"Button", IDCANCEL, "Cancel", BS_PUSHBUTTON | WS_TABSTOP, 143, 49, 50, 14},
    };
    const INT_PTR answer = DialogBoxIndirectParamW(nullptr, &picking, nullptr, &pickerProc,
                                                   reinterpret_cast<LPARAM>(&picker));
    if (answer == -1) return -1;
    if (answer != IDOK || picker.chosen.empty()) return 0;
    // The machine stands for the domain: local accounts have no other.
    char host[HOST_NAME_MAX + 1] = {};
    // The byte held back stays zero, so even a name cut by gethostname is terminated. A failure
    // returns before either buffer is touched.
    if (gethostname(host, sizeof host - 1) != 0) return 0;
    setupaid::copyOutputText(host, domain, domainSize);
    setupaid::copyOutputText(picker.chosen, account, accountSize);
    return 1;
  } catch (...) {
    return 0;
  }
}
