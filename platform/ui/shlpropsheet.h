// Stands in for the shell's page-offering interface: an object that adds
// pages to someone else's property sheet through the sheet's callback.
#pragma once

#include "platform/com/com.h"
#include "platform/ui/commctrl.h"

// Offers one page; TRUE when the sheet took it.
using LPFNADDPROPSHEETPAGE = BOOL (*)(HPROPSHEETPAGE page, LPARAM sheet);
using LPFNSVADDPROPSHEETPAGE = LPFNADDPROPSHEETPAGE;

struct IShellPropSheetExt : IUnknown {
  virtual HRESULT AddPages(LPFNSVADDPROPSHEETPAGE addPage, LPARAM sheet) = 0;
  virtual HRESULT ReplacePage(UINT pageId, LPFNSVADDPROPSHEETPAGE replaceWith, LPARAM sheet) = 0;

 protected:
  ~IShellPropSheetExt() = default;
};
inline constexpr IID IID_IShellPropSheetExt = makeGuid("000214E9-0000-0000-C000-000000000046");
COM_DECLARE_INTERFACE(IShellPropSheetExt, IID_IShellPropSheetExt)
