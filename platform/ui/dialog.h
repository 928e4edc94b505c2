// Dialogs from templates, their controls and the message box.
//
// A template is data: the dialog's title, style, size and font, and per
// control its class, id, text, style and rectangle, all in dialog units.
// A dialog unit is a quarter of the dialog font's average character width
// across and an eighth of its height down ("MS Sans Serif", "MS Shell Dlg",
// "Tahoma" and "Arial" are Liberation Sans, DejaVu Sans behind it, at 96
// dpi). Programs register their templates under (module, id), as Win32
// finds them among a module's resources, or pass them directly.
//
// The controls are child windows of the classes "Button", "Edit",
// "Static", "ComboBox" and "msctls_progress32" (names compared without
// case), each backed by a
// GTK widget; they notify their parent with WM_COMMAND as Win32's do.
//
// Keys in a dialog: Enter gives the focused push button's command, else the
// default push button's (DM_GETDEFID, IDOK when none), unless the focus is
// in a multi-line edit that wants returns; Escape gives IDCANCEL (only when
// the dialog has a Cancel button or its close box), the close box
// WM_CLOSE, which a dialog turns into IDCANCEL. Tab moves through the
// controls.
//
// Threads: a dialog belongs to the thread that creates it; a modal run
// waits in a loop of its own that dispatches the thread's messages.
#pragma once

#include "platform/ui/window.h"

#include <string>
#include <vector>

using INT_PTR = intptr_t;
using DLGPROC = INT_PTR (*)(HWND, UINT, WPARAM, LPARAM);

// A resource named by number, as Win32's MAKEINTRESOURCE spells it.
inline const char* MAKEINTRESOURCEW(int id) { return reinterpret_cast<const char*>(uintptr_t(WORD(id))); }
inline const char* MAKEINTRESOURCE(int id) { return MAKEINTRESOURCEW(id); }
inline bool IS_INTRESOURCE(const char* name) { return (reinterpret_cast<uintptr_t>(name) >> 16) == 0; }

// Command ids of the standard buttons.
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDABORT = 3;
constexpr int IDRETRY = 4;
constexpr int IDIGNORE = 5;
constexpr int IDYES = 6;
constexpr int IDNO = 7;
constexpr int IDC_STATIC = -1;

// Dialog styles.
constexpr DWORD DS_MODALFRAME = 0x00000080;
constexpr DWORD DS_SETFONT = 0x00000040;
constexpr DWORD DS_CENTER = 0x00000800;
constexpr DWORD DS_SHELLFONT = 0x00000048;
constexpr DWORD DS_CONTROL = 0x00000400;

// Dialog messages.
constexpr UINT DM_GETDEFID = WM_USER + 0;
constexpr UINT DM_SETDEFID = WM_USER + 1;
constexpr WORD DC_HASDEFID = 0x534B;
constexpr UINT WM_NEXTDLGCTL = 0x0028;
constexpr UINT WM_CTLCOLORSTATIC = 0x0138;

// GetWindowLongPtr indexes of a dialog.
constexpr int DWLP_MSGRESULT = 0;
constexpr int DWLP_DLGPROC = 8;
constexpr int DWLP_USER = 16;

// Button styles, messages and notifications.
constexpr DWORD BS_PUSHBUTTON = 0x0000;
constexpr DWORD BS_DEFPUSHBUTTON = 0x0001;
constexpr DWORD BS_CHECKBOX = 0x0002;
constexpr DWORD BS_AUTOCHECKBOX = 0x0003;
constexpr DWORD BS_RADIOBUTTON = 0x0004;
constexpr DWORD BS_3STATE = 0x0005;
constexpr DWORD BS_AUTO3STATE = 0x0006;
constexpr DWORD BS_GROUPBOX = 0x0007;
constexpr DWORD BS_AUTORADIOBUTTON = 0x0009;
constexpr DWORD BS_TYPEMASK = 0x000F;
constexpr UINT BM_GETCHECK = 0x00F0;
constexpr UINT BM_SETCHECK = 0x00F1;
constexpr UINT BM_CLICK = 0x00F5;
constexpr WPARAM BST_UNCHECKED = 0;
constexpr WPARAM BST_CHECKED = 1;
constexpr WPARAM BST_INDETERMINATE = 2;
constexpr WORD BN_CLICKED = 0;

// Edit styles, messages and notifications.
constexpr DWORD ES_LEFT = 0x0000;
constexpr DWORD ES_CENTER = 0x0001;
constexpr DWORD ES_RIGHT = 0x0002;
constexpr DWORD ES_MULTILINE = 0x0004;
constexpr DWORD ES_PASSWORD = 0x0020;
constexpr DWORD ES_AUTOVSCROLL = 0x0040;
constexpr DWORD ES_AUTOHSCROLL = 0x0080;
constexpr DWORD ES_READONLY = 0x0800;
constexpr DWORD ES_WANTRETURN = 0x1000;
constexpr DWORD ES_NUMBER = 0x2000;
constexpr UINT EM_GETSEL = 0x00B0;
constexpr UINT EM_SETSEL = 0x00B1;
constexpr UINT EM_LIMITTEXT = 0x00C5;
constexpr UINT EM_SETLIMITTEXT = EM_LIMITTEXT;
constexpr UINT EM_SETREADONLY = 0x00CF;
constexpr UINT EM_GETLIMITTEXT = 0x00D5;
constexpr WORD EN_SETFOCUS = 0x0100;
constexpr WORD EN_KILLFOCUS = 0x0200;
constexpr WORD EN_CHANGE = 0x0300;
constexpr WORD EN_MAXTEXT = 0x0501;

// Static styles.
constexpr DWORD SS_LEFT = 0x0000;
constexpr DWORD SS_CENTER = 0x0001;
constexpr DWORD SS_RIGHT = 0x0002;
constexpr DWORD SS_ICON = 0x0003;
constexpr DWORD SS_TYPEMASK = 0x001F;
constexpr DWORD SS_NOPREFIX = 0x0080;

// Combo box styles, messages and notifications.
constexpr DWORD CBS_DROPDOWN = 0x0002;
constexpr DWORD CBS_DROPDOWNLIST = 0x0003;
constexpr DWORD CBS_AUTOHSCROLL = 0x0040;
constexpr DWORD CBS_SORT = 0x0100;
constexpr UINT CB_GETEDITSEL = 0x0140;
constexpr UINT CB_ADDSTRING = 0x0143;
constexpr UINT CB_DELETESTRING = 0x0144;
constexpr UINT CB_GETCOUNT = 0x0146;
constexpr UINT CB_GETCURSEL = 0x0147;
constexpr UINT CB_GETLBTEXT = 0x0148;
constexpr UINT CB_GETLBTEXTLEN = 0x0149;
constexpr UINT CB_INSERTSTRING = 0x014A;
constexpr UINT CB_RESETCONTENT = 0x014B;
constexpr UINT CB_FINDSTRING = 0x014C;
constexpr UINT CB_SELECTSTRING = 0x014D;
constexpr UINT CB_SETCURSEL = 0x014E;
constexpr UINT CB_GETITEMDATA = 0x0150;
constexpr UINT CB_SETITEMDATA = 0x0151;
constexpr UINT CB_FINDSTRINGEXACT = 0x0158;
constexpr LRESULT CB_ERR = -1;
constexpr WORD CBN_SELCHANGE = 1;
constexpr WORD CBN_EDITCHANGE = 5;
constexpr WORD CBN_SELENDOK = 9;

// Progress bar ("msctls_progress32"): a range (0..100 at first), a
// position kept inside it, a step (10 at first).
constexpr char PROGRESS_CLASSW[] = "msctls_progress32";
constexpr DWORD PBS_SMOOTH = 0x01;
constexpr UINT PBM_SETRANGE = WM_USER + 1;
constexpr UINT PBM_SETPOS = WM_USER + 2;
constexpr UINT PBM_DELTAPOS = WM_USER + 3;
constexpr UINT PBM_SETSTEP = WM_USER + 4;
constexpr UINT PBM_STEPIT = WM_USER + 5;
constexpr UINT PBM_SETRANGE32 = WM_USER + 6;
constexpr UINT PBM_GETRANGE = WM_USER + 7;
constexpr UINT PBM_GETPOS = WM_USER + 8;

// ---------------------------------------------------------------- templates
struct DialogItemTemplate {
  std::string className;  // "Button", "Edit", "Static", "ComboBox", or a registered class
  int id = IDC_STATIC;
  std::string text;
  DWORD style = 0;  // WS_CHILD | WS_VISIBLE are implied
  short x = 0, y = 0, cx = 0, cy = 0;  // dialog units
  DWORD exStyle = 0;
};

struct DialogTemplate {
  std::string title;
  DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
  short x = 0, y = 0, cx = 0, cy = 0;  // dialog units
  std::string fontName = "MS Shell Dlg";
  int fontSize = 8;
  std::vector<DialogItemTemplate> items;
  DWORD exStyle = 0;
};

// Makes the template (id) of a module findable by DialogBoxParamW and
// CreateDialogParamW (a later one of the same id replaces it).
void RegisterDialogTemplate(HINSTANCE module, int id, const DialogTemplate& tmpl);

// Runs the dialog modally over `owner` (disabled meanwhile): the answer
// given to EndDialog, or -1 when the dialog could not be made (no such
// template, no display).
INT_PTR DialogBoxParamW(HINSTANCE module, const char* templateName, HWND owner, DLGPROC proc,
                        LPARAM param);
INT_PTR DialogBoxIndirectParamW(HINSTANCE module, const DialogTemplate* tmpl, HWND owner,
                                DLGPROC proc, LPARAM param);
// A modeless dialog: shown when its template has WS_VISIBLE; the caller's
// loop serves it. Null when it could not be made.
HWND CreateDialogParamW(HINSTANCE module, const char* templateName, HWND owner, DLGPROC proc,
                        LPARAM param);
HWND CreateDialogIndirectParamW(HINSTANCE module, const DialogTemplate* tmpl, HWND owner,
                                DLGPROC proc, LPARAM param);
// Ends a modal run with `result` (once the current message returns); a
// modeless dialog is only hidden (its owner destroys it).
BOOL EndDialog(HWND dialog, INT_PTR result);
LRESULT DefDlgProcW(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
// Keys reach dialogs without passing a loop; kept for the loops that ask.
BOOL IsDialogMessageW(HWND dialog, MSG* msg);

// The dialog unit conversion of a dialog's font.
BOOL MapDialogRect(HWND dialog, RECT* rect);
LONG GetDialogBaseUnits();

BOOL SetDlgItemTextW(HWND dialog, int id, const char* text);
UINT GetDlgItemTextW(HWND dialog, int id, char* buffer, int size);
std::string GetDlgItemTextString(HWND dialog, int id);
BOOL SetDlgItemInt(HWND dialog, int id, UINT value, BOOL isSigned);
UINT GetDlgItemInt(HWND dialog, int id, BOOL* translated, BOOL isSigned);
BOOL CheckDlgButton(HWND dialog, int id, UINT check);
UINT IsDlgButtonChecked(HWND dialog, int id);
BOOL CheckRadioButton(HWND dialog, int first, int last, int check);
LRESULT SendDlgItemMessageW(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam);

// ---------------------------------------------------------------- message box
constexpr UINT MB_OK = 0x00000000;
constexpr UINT MB_OKCANCEL = 0x00000001;
constexpr UINT MB_ABORTRETRYIGNORE = 0x00000002;
constexpr UINT MB_YESNOCANCEL = 0x00000003;
constexpr UINT MB_YESNO = 0x00000004;
constexpr UINT MB_RETRYCANCEL = 0x00000005;
constexpr UINT MB_TYPEMASK = 0x0000000F;
constexpr UINT MB_ICONHAND = 0x00000010;
constexpr UINT MB_ICONERROR = MB_ICONHAND;
constexpr UINT MB_ICONSTOP = MB_ICONHAND;
constexpr UINT MB_ICONQUESTION = 0x00000020;
constexpr UINT MB_ICONEXCLAMATION = 0x00000030;
constexpr UINT MB_ICONWARNING = MB_ICONEXCLAMATION;
constexpr UINT MB_ICONASTERISK = 0x00000040;
constexpr UINT MB_ICONINFORMATION = MB_ICONASTERISK;
constexpr UINT MB_ICONMASK = 0x000000F0;
constexpr UINT MB_DEFBUTTON1 = 0x00000000;
constexpr UINT MB_DEFBUTTON2 = 0x00000100;
constexpr UINT MB_DEFBUTTON3 = 0x00000200;
constexpr UINT MB_DEFMASK = 0x00000F00;
constexpr UINT MB_APPLMODAL = 0x00000000;
constexpr UINT MB_SYSTEMMODAL = 0x00001000;
constexpr UINT MB_TASKMODAL = 0x00002000;
constexpr UINT MB_SETFOREGROUND = 0x00010000;
constexpr UINT MB_TOPMOST = 0x00040000;

// The button's id (IDOK, IDYES, ...). Callable from any thread; a box
// that cannot be shown (no display) logs its caption and text and
// returns 0. Escape answers IDCANCEL where the box has a Cancel button
// (IDOK for MB_OK) and is ignored otherwise.
int MessageBoxW(HWND owner, const char* text, const char* caption, UINT type);

inline int MessageBox(HWND o, const char* t, const char* c, UINT type) { return MessageBoxW(o, t, c, type); }
inline INT_PTR DialogBoxParam(HINSTANCE m, const char* t, HWND o, DLGPROC p, LPARAM l) {
  return DialogBoxParamW(m, t, o, p, l);
}
inline HWND CreateDialogParam(HINSTANCE m, const char* t, HWND o, DLGPROC p, LPARAM l) {
  return CreateDialogParamW(m, t, o, p, l);
}
inline BOOL SetDlgItemText(HWND d, int id, const char* t) { return SetDlgItemTextW(d, id, t); }
inline UINT GetDlgItemText(HWND d, int id, char* b, int n) { return GetDlgItemTextW(d, id, b, n); }
inline LRESULT SendDlgItemMessage(HWND d, int id, UINT m, WPARAM w, LPARAM l) {
  return SendDlgItemMessageW(d, id, m, w, l);
}
