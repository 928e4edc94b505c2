// The account of a network folder: the Folder Access dialog (271) asks for
// it, checks it by logging on at the folder's server when asked to, and
// otherwise has the password typed again in the Confirm Password dialog
// (277). The callers store what it returns (setScopeSecrets).
#pragma once

#include "platform/ui/atldlg.h"

#include <functional>
#include <string>

// 1 when the account logs on at the server of the cifs mount holding
// `path`, 0 when the server refuses it (wrong account, expired password),
// -1 when it cannot be told (another file system, no server, no answer).
int validateLogon(const std::string& path, const std::string& domain, const std::string& user,
                  const std::string& password);

class CConfirmPasswordDlg : public CDialogImpl<CConfirmPasswordDlg> {
 public:
  enum { IDD = 277, kPassword = 1008 };
  CConfirmPasswordDlg();
  std::string password;

  BEGIN_MSG_MAP(CConfirmPasswordDlg)
  MESSAGE_HANDLER(WM_INITDIALOG, onInitDialog)
  COMMAND_ID_HANDLER(IDOK, onOk)
  COMMAND_ID_HANDLER(IDCANCEL, onCancel)
  END_MSG_MAP()

 private:
  LRESULT onInitDialog(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT onOk(WORD, WORD, HWND, BOOL&);
  LRESULT onCancel(WORD, WORD, HWND, BOOL&);
};

class CFolderAccessDlg : public CDialogImpl<CFolderAccessDlg> {
 public:
  enum { IDD = 271, kPath = 1179, kUser = 1178, kPassword = 1008, kValidate = 1170 };
  static constexpr char kNoUserName[] = "Please enter a user name.";
  static constexpr char kInvalidAccount[] =
      "The user and/or password you entered is invalid.\n\nPlease enter valid account credentials.";
  static constexpr char kNoMatch[] = "Passwords don't match.  Enter your password again carefully";

  CFolderAccessDlg(const std::string& path, const std::string& user, const std::string& password);

  std::string path;
  std::string user;
  std::string password;

  // What the dialog's checks call, replaceable by tests: the logon check
  // and the Confirm Password dialog (IDOK with the typed password, or
  // IDCANCEL).
  using Validator = std::function<int(const std::string& path, const std::string& domain,
                                      const std::string& user, const std::string& password)>;
  using Confirmer = std::function<INT_PTR(HWND owner, std::string& password)>;
  static void setValidator(Validator validator);
  static void setConfirmer(Confirmer confirmer);

  BEGIN_MSG_MAP(CFolderAccessDlg)
  MESSAGE_HANDLER(WM_INITDIALOG, onInitDialog)
  COMMAND_ID_HANDLER(IDOK, onOk)
  COMMAND_ID_HANDLER(IDCANCEL, onCancel)
  END_MSG_MAP()

 private:
  LRESULT onInitDialog(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT onOk(WORD, WORD, HWND, BOOL&);
  LRESULT onCancel(WORD, WORD, HWND, BOOL&);
};

// The desktop as owner window: the dialogs then have none (an owner window
// also says "ask" to the scope helpers, and the sheet is gone by then).
inline HWND const kDesktopOwner = reinterpret_cast<HWND>(intptr_t(-1));

// Asks for the account of `path` over `owner` (prefilled with `logon` and
// `password`) and stores it on OK; false when cancelled.
bool askFolderAccount(HWND owner, const std::string& path, const std::string& logon = {},
                      const std::string& password = {});
