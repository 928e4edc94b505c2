// The desktop's application object (ProgID "Shell.Application"): opens a
// document, folder or address as the layer's ShellExecute does.
//
// A failure is a COM error with a description: the code of the missing
// file (HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)), of a document without a
// handler (ERROR_NO_ASSOCIATION) or of one that would run code
// (E_ACCESSDENIED).
#pragma once

#include "platform/com/object.h"
#include "platform/ui/shellapp/shellapp.h"

class CShellApplication : public CComObjectRootEx<CComSingleThreadModel>,
                          public CComCoClass<CShellApplication, &CLSID_ShellApplication>,
                          public IDispatchImpl<IShellDispatch2, &IID_IShellDispatch2, &LIBID_LumoraShellAppLib> {
 public:
  BEGIN_COM_MAP(CShellApplication)
  COM_INTERFACE_ENTRY(IShellDispatch2)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  // vArgs and vDir as text; vOperation the verb ("" or absent: the
  // default, "open"); vShow is not used: the handler shows itself.
  HRESULT ShellExecute(BSTR File, VARIANT vArgs, VARIANT vDir, VARIANT vOperation, VARIANT vShow) override;
};
