// A property page as a C++ dialog object: the page handle it gives a sheet
// (CreatePropertySheetPageW of its template, with its title when it has
// one) makes the page's window through the object's message map when the
// sheet first shows it. The object outlives the sheet's use of the page.
#pragma once

#include "platform/ui/atldlg.h"
#include "platform/ui/commctrl.h"

#include <string>

class CPropertyPageWindow : public CDialogImplRoot {
 public:
  // `dialogId`: a template registered with RegisterDialogTemplate (module
  // null); `title`: the page's name in the sheet, else the template's.
  explicit CPropertyPageWindow(UINT dialogId = 0, const char* title = nullptr)
      : dialogId_(dialogId), title_(title ? title : "") {}

  UINT dialogId() const { return dialogId_; }
  const std::string& title() const { return title_; }

  // A page handle for a sheet, or null when the template is not registered.
  HPROPSHEETPAGE Create() {
    PROPSHEETPAGEW psp;
    psp.dwFlags = PSP_USECALLBACK | (title_.empty() ? 0 : PSP_USETITLE);
    psp.pszTemplate = MAKEINTRESOURCEW(dialogId_);
    psp.pszTitle = title_.empty() ? nullptr : title_.c_str();
    psp.pfnDlgProc = &CDialogImplRoot::DialogProc;
    psp.pfnCallback = &pageCallback;
    psp.lParam = reinterpret_cast<LPARAM>(static_cast<CDialogImplRoot*>(this));
    return CreatePropertySheetPageW(&psp);
  }

 private:
  // The sheet is about to make the page's window: its first messages go
  // to this object.
  static UINT pageCallback(HWND, UINT message, PROPSHEETPAGEW* psp) {
    if (message == PSPCB_CREATE)
      ui_detail::tCreatingDialog = reinterpret_cast<CDialogImplRoot*>(psp->lParam);
    return 1;
  }

  UINT dialogId_;
  std::string title_;
};
