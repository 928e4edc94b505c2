/*
 * Asks for the account of a network folder, can test it with a real SMB logon, and stores it when
 * the user accepts. askFolderAccount runs the modal Folder Access dialog, whose onOk splits off
 * the domain and gets a verdict from validateLogon or from a replacement hook. A verdict of 1
 * closes the dialog, 0 keeps it open, and -1 leads to typing the password a second time. The
 * dialogs hand their results back through public members, which the caller reads after DoModal has
 * returned. The two hooks are process-wide state behind a mutex.
 */
#include "admin/settings/folderaccess.h"

#include "admin/settings/pagebox.h"
#include "admin/settings/secrets.h"
#include "platform/win/mounts.h"
#include "runtime/files.h"

#include <libsmbclient.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr char kProduct[] = "Brevimark Lumora";

// Guards gValidator and gConfirmer. Hold it just long enough to copy or replace a hook, not while
// calling one.
std::mutex gHooksMutex;
CFolderAccessDlg::Validator gValidator;
CFolderAccessDlg::Confirmer gConfirmer;
void showMessage(const std::string& text) { pageMessageBox(nullptr, text, kProduct, MB_OK); }

// Reads a control's text through a buffer with one extra place for the terminating NUL, then cuts
// the string at the first NUL. For "abc" the buffer has 4 characters and the result 3, so the
// later comparison of two passwords sees the typed text alone.
std::string dialogText(HWND dialog, int id) {
  HWND control = GetDlgItem(dialog, id);
  const int length = GetWindowTextLengthW(control);
  std::string text(size_t(length) + 1, '\0');
  GetWindowTextW(control, text.data(), length + 1);
  text.resize(std::char_traits<char>::length(text.c_str()));
  return text;
}

// Registers both dialog templates. The static local runs the lambda once, even with several
// threads, so both dialog constructors can call this freely. It has to happen before DoModal looks
// a template up by its IDD.
void registerTemplates() {
  static const bool registered = [] {
    DialogTemplate access;
    access.title = "Folder Access";
    access.cx = 250;
    access.cy = 150;
    access.items = {
        {"Static", IDC_STATIC,
         "Please provide the user name and password of an account that has permission to read files in the "
         "following folder:",
         0, 7, 7, 236, 18},
        {"Edit", CFolderAccessDlg::kPath, "", ES_READONLY | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 7, 28, 236, 14},
        {"Static", IDC_STATIC, "The User Name for Windows domains should be in the format of DomainName\\UserName.",
         0, 7, 48, 236, 18},
        {"Static", IDC_STATIC, "&User Name:", 0, 7, 72, 50, 8},
        {"Edit", CFolderAccessDlg::kUser, "", ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 60, 70, 183, 14},
        {"Static", IDC_STATIC, "&Password:", 0, 7, 90, 50, 8},
        {"Edit", CFolderAccessDlg::kPassword, "", ES_PASSWORD | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 60, 88,
         183, 14},
        {"Button", CFolderAccessDlg::kValidate, "&Validate these credentials before saving",
         BS_AUTOCHECKBOX | WS_TABSTOP, 7, 108, 236, 10},
        {"Button", IDOK, "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 139, 129, 50, 14},
        {"Button", IDCANCEL, "Cancel", BS_PUSHBUTTON | WS_TABSTOP, 193, 129, 50, 14},
    };
    RegisterDialogTemplate(nullptr, CFolderAccessDlg::IDD, access);
    DialogTemplate confirm;
    confirm.title = "Confirm Password";
    confirm.cx = 220;
    confirm.cy = 80;
    confirm.items = {
        {"Static", IDC_STATIC,
         "Please type your password once more since either your credentials could not be validated or you "
         "chose not to validate them.",
         0, 7, 7, 206, 26},
        {"Static", IDC_STATIC, "&Password:", 0, 7, 40, 45, 8},
        {"Edit", CConfirmPasswordDlg::kPassword, "", ES_PASSWORD | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 55, 38,
         158, 14},
        {"Button", IDOK, "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 109, 59, 50, 14},
        {"Button", IDCANCEL, "Cancel", BS_PUSHBUTTON | WS_TABSTOP, 163, 59, 50, 14},
    };
    RegisterDialogTemplate(nullptr, CConfirmPasswordDlg::IDD, confirm);
    return true;
  }();
  (void)registered;
}

struct Credentials {
  std::string domain, user, password;
};

// libsmbclient calls this when it needs an account. The server and share arguments are ignored,
// since one context serves one logon. Each output buffer belongs to the library and gets at most
// length - 1 characters plus a NUL: with a length of 4, "admin" becomes "adm".
void authenticate(SMBCCTX* context, const char*, const char*, char* workgroup, int workgroupLength,
                  char* user, int userLength, char* password, int passwordLength) {
  auto* given = static_cast<const Credentials*>(smbc_getOptionUserData(context));
  if (!given) return;
  auto copy = [](char* to, int length, const std::string& text) {
    if (length <= 0) return;
    std::strncpy(to, text.c_str(), size_t(length) - 1);
    to[length - 1] = '\0';
  };
  copy(workgroup, workgroupLength, given->domain);
  copy(user, userLength, given->user);
  copy(password, passwordLength, given->password);
}

}  // namespace

// Finds the mount holding the path, then opens that share's top folder with the given account in a
// fresh client context. The kernel's own mount and its credentials are not touched.
int validateLogon(const std::string& path, const std::string& domain, const std::string& user,
                  const std::string& password) {
  const auto table = mounts::parseMountInfo(mounts::readMountInfo());
  const mounts::MountEntry* mount = mounts::mountOf(table, path);
  // With no SMB mount behind the path there is no server to ask, so the answer is "cannot tell"
  // rather than "refused".
  if (!mount || (mount->type != "cifs" && mount->type != "smb3")) return -1;
  // "//server/share": the logon is tried at the server's share itself.
  if (mount->source.rfind("//", 0) != 0) return -1;
  const std::string url = "smb:" + mount->source;
  // The context keeps a bare pointer to this local, so it must stay alive until smbc_free_context
  // below.
  Credentials credentials{domain, user, password};
  SMBCCTX* context = smbc_new_context();
  if (!context) return -1;
  smbc_setOptionUserData(context, &credentials);
  smbc_setFunctionAuthDataWithContext(context, &authenticate);
  // Without this a rejected account could fall back to an anonymous logon, and a share open to
  // guests would make a wrong password look valid.
  smbc_setOptionNoAutoAnonymousLogin(context, 1);
  // Keeps the test to the name and password given, instead of a Kerberos ticket the process may
  // already hold.
  smbc_setOptionUseKerberos(context, 0);
  // In milliseconds, so 15 seconds.
  smbc_setTimeout(context, 15000);
  // The mount's own port ("port=" of its options), else the default.
  const std::string options = "," + mount->superOptions + ",";
  // The commas added at both ends let one search find the option in any position, without matching
  // a longer name that ends in "port=". For "rw,port=1445" the match is at the comma after "rw",
  // and at + 6 points to "1445", where atoi stops at the closing comma.
  if (const size_t at = options.find(",port="); at != std::string::npos) {
    const int port = std::atoi(options.c_str() + at + 6);
    if (port > 0 && port < 65536) smbc_setPort(context, uint16_t(port));
  }
  // Stays -1 when the context cannot be initialised or the folder fails to open for a reason other
  // than the two below.
  int result = -1;
  if (smbc_init_context(context)) {
    SMBCFILE* folder = smbc_getFunctionOpendir(context)(context, url.c_str());
    if (folder) {
      smbc_getFunctionClosedir(context)(context, folder);
      result = 1;
    } else if (errno == EACCES || errno == EPERM) {
      // Just these two errors count as a refusal. Others, such as a timeout, keep -1, so the user
      // can still save the account by confirming the password.
      result = 0;
    }
  }
  smbc_free_context(context, 1);
  return result;
}

// ---------------------------------------------------------------- Confirm Password

CConfirmPasswordDlg::CConfirmPasswordDlg() { registerTemplates(); }

LRESULT CConfirmPasswordDlg::onInitDialog(UINT, WPARAM, LPARAM, BOOL&) {
  CenterWindow(GetParent());
  return TRUE;
}

LRESULT CConfirmPasswordDlg::onOk(WORD, WORD, HWND, BOOL&) {
  // Copied while the edit control still exists; the caller reads this member after DoModal.
  password = dialogText(m_hWnd, kPassword);
  EndDialog(IDOK);
  return 0;
}

LRESULT CConfirmPasswordDlg::onCancel(WORD, WORD, HWND, BOOL&) {
  EndDialog(IDCANCEL);
  return 0;
}

// ---------------------------------------------------------------- Folder Access

CFolderAccessDlg::CFolderAccessDlg(const std::string& path, const std::string& user,
                                   const std::string& password)
    : path(path), user(user), password(password) {
  registerTemplates();
}

void CFolderAccessDlg::setValidator(Validator validator) {
  std::lock_guard<std::mutex> lock(gHooksMutex);
  gValidator = std::move(validator);
}

void CFolderAccessDlg::setConfirmer(Confirmer confirmer) {
  std::lock_guard<std::mutex> lock(gHooksMutex);
  gConfirmer = std::move(confirmer);
}

LRESULT CFolderAccessDlg::onInitDialog(UINT, WPARAM, LPARAM, BOOL&) {
  SetDlgItemTextW(m_hWnd, kPath, path.c_str());
  SetDlgItemTextW(m_hWnd, kUser, user.c_str());
  SetDlgItemTextW(m_hWnd, kPassword, password.c_str());
  CheckDlgButton(m_hWnd, kValidate, BST_CHECKED);
  CenterWindow(GetParent());
  return TRUE;
}

LRESULT CFolderAccessDlg::onOk(WORD, WORD, HWND, BOOL&) {
  // From here on the members hold the edited text, also when a check below fails and the dialog
  // stays open.
  user = dialogText(m_hWnd, kUser);
  password = dialogText(m_hWnd, kPassword);
  const auto [domain, name] = splitDomainUser(user);
  // Returning without EndDialog leaves the dialog open for another try; the other refusals below
  // do the same.
  if (name.empty()) {
    showMessage(kNoUserName);
    return 0;
  }
  // Local copies let the hooks run after the lock is released. The mutex is not recursive, so a
  // hook that called setValidator or setConfirmer under the lock would deadlock.
  Validator validator;
  Confirmer confirmer;
  {
    std::lock_guard<std::mutex> lock(gHooksMutex);
    validator = gValidator;
    confirmer = gConfirmer;
  }
  // An unticked check box keeps -1 and so takes the same path as a logon that could not be judged:
  // the password must be confirmed.
  int result = -1;
  if (IsDlgButtonChecked(m_hWnd, kValidate) == BST_CHECKED)
    result = validator ? validator(path, domain, name, password) : validateLogon(path, domain, name, password);
  if (result == 1) {
    EndDialog(IDOK);
    return 0;
  }
  if (result == 0) {
    showMessage(kInvalidAccount);
    return 0;
  }
  std::string again;
  INT_PTR answer;
  if (confirmer) {
    answer = confirmer(m_hWnd, again);
  } else {
    CConfirmPasswordDlg confirm;
    answer = confirm.DoModal(m_hWnd);
    again = confirm.password;
  }
  // Cancelling the confirmation returns to this dialog and does not close it.
  if (answer != IDOK) return 0;
  if (again != password) {
    showMessage(kNoMatch);
    return 0;
  }
  EndDialog(IDOK);
  return 0;
}

LRESULT CFolderAccessDlg::onCancel(WORD, WORD, HWND, BOOL&) {
  EndDialog(IDCANCEL);
  return 0;
}

// kDesktopOwner is a marker, not a real window handle, so it is turned into null before DoModal.
// Nothing is stored unless the dialog ends with IDOK, which onOk allows only with a nonempty user
// name.
bool askFolderAccount(HWND owner, const std::string& path, const std::string& logon, const std::string& password) {
  CFolderAccessDlg dialog(path, logon, password);
  if (dialog.DoModal(owner == kDesktopOwner ? nullptr : owner) != IDOK) return false;
  const auto [domain, name] = splitDomainUser(dialog.user);
  setScopeSecrets(path, domain, name, dialog.password);
  return true;
}
