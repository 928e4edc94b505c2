/*
 * Builds the two warnings as in-memory templates, runs them modally and writes the check box back
 * to the user settings. showDocFilterWarning reads the same setting first and skips the dialog
 * when it is off. Both directions use the setting's path as the key, so reader and dialog must be
 * given the same one.
 */
#include "viewer/shell/program/warningdialogs.h"

#include "platform/com/com.h"
#include "settings/qorproperties.h"

namespace {

DialogTemplate warningTemplate(int id) {
  DialogTemplate t;
  t.cx = 267;
  t.cy = 74;
  t.fontName = "MS Shell Dlg";
  // Only this warning offers Cancel; every other id gets the filter warning, with OK alone.
  if (id == 269) {
    t.title = "Performance Suggestion";
    t.items = {{"Static", IDC_STATIC,
                "Please note that this query does not contain any search terms.  Searching within Lumora is much "
                "faster when the query is more focused (less broad).",
                0, 7, 7, 253, 30},
               {"Button", CWarningDialog::kDontShow, "Don't show this message again.",
                BS_AUTOCHECKBOX | WS_TABSTOP, 7, 54, 140, 10},
               {"Button", IDOK, "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 156, 53, 50, 14},
               {"Button", IDCANCEL, "Cancel", WS_TABSTOP, 210, 53, 50, 14}};
  } else {
    t.title = "Document Filter Warning";
    t.items = {{"Static", IDC_STATIC,
                "Please note that you have enabled Document Filtering mode for this search.", 0, 7, 7, 253, 30},
               {"Button", CWarningDialog::kDontShow, "Don't show this message again.",
                BS_AUTOCHECKBOX | WS_TABSTOP, 7, 54, 140, 10},
               {"Button", IDOK, "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 210, 53, 50, 14}};
  }
  return t;
}

IqorPropertiesPtr userSettings() {
  IqorPropertiesPtr settings;
  ComCheck(settings.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL));
  return settings;
}

}  // namespace

INT_PTR CWarningDialog::run(HWND parent) {
  const DialogTemplate t = warningTemplate(id_);
  // The init parameter below is 0, so the object is handed over through this variable instead, set
  // before the call and cleared after it.
  ui_detail::tCreatingDialog = static_cast<CDialogImplRoot*>(this);
  const INT_PTR r = DialogBoxIndirectParamW(nullptr, &t, parent, &CDialogImplRoot::DialogProc, 0);
  ui_detail::tCreatingDialog = nullptr;
  return r;
}

LRESULT CWarningDialog::OnInitDialog(UINT, WPARAM, LPARAM, BOOL&) {
  CenterWindow(GetParent());
  return TRUE;
}

LRESULT CWarningDialog::OnClose(WORD, WORD id, HWND, BOOL&) {
  try {
    // The setting means "show", the reverse of the box: checked stores "false". Cancel stores it
    // too.
    const bool dontShow = IsDlgButtonChecked(m_hWnd, kDontShow) == BST_CHECKED;
    ComCheck(userSettings()->setXPath(settingKey_, _variant_t(dontShow ? "false" : "true")));
  } catch (const _com_error&) {
  }
  // Reached even when saving failed, so a settings error cannot keep the dialog open.
  EndDialog(id == IDOK ? 1 : 0);
  return 0;
}

INT_PTR showDocFilterWarning(HWND parent) {
  // A failed read leaves the warning on. Once a value is read, anything but the exact text "true"
  // turns it off.
  bool show = true;
  try {
    VARIANT value;
    ComCheck(userSettings()->getXPath(kShowDocFilterWarning, _variant_t("true"), &value));
    _variant_t held(value);
    show = held.vt == VT_BSTR && std::string(held.bstrVal) == "true";
  } catch (const _com_error&) {
  }
  // The same answer as OK, so a caller needs no separate case for a skipped warning.
  if (!show) return 1;
  CWarningDialog dialog(270, kShowDocFilterWarning);
  return dialog.run(parent);
}
