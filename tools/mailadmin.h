// MailAdmin: which mail programs on the machine the system can read, which
// one is the machine's default, which one the user has enabled, and where
// the chosen client's mail library lies (class CMailAdmin, ProgID
// "Qortools.MailAdmin", threading model "Both").
//
// The clients' registration is read from HKEY_LOCAL_MACHINE
// "Software\Clients\Mail" and its subkeys; the enabled client from the user
// settings ("email" element, "enabled" and "client-name"). Failures are
// logged to "qorMail.log" under the source name "MailAdmin" and returned
// as HRESULTs; a missing key or value is no failure.
#pragma once

#include "tools/qortools.h"

class CMailAdmin : public CComObjectRootEx<CComMultiThreadModel>,
                   public CComCoClass<CMailAdmin, &CLSID_MailAdmin>,
                   public IDispatchImpl<IMailAdmin, &IID_IMailAdmin, &LIBID_QORTOOLSLib> {
 public:
  BEGIN_COM_MAP(CMailAdmin)
  COM_INTERFACE_ENTRY(IMailAdmin)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  // The client's mail library: with an "MSIComponentID" the installer is
  // asked first (there is none here: that step logs and falls through),
  // then "DLLPathEx" (for "Microsoft Outlook" only) or "DLLPath". Empty
  // when the client has no key.
  HRESULT getClientLibrary(BSTR clientName, BSTR* libraryName) override;
  // The default value of "Software\Clients\Mail" when it is a REG_SZ of
  // at most 2048 bytes, else "".
  HRESULT getDefaultClientName(BSTR* clientName) override;
  // "client-name" of the "email" settings element when its "enabled" is
  // exactly "true", else "".
  HRESULT getEnabledClientName(BSTR* clientName) override;
  // <clients> with one <client client-name=".." default="true|false"/> per
  // supported client, in list order.
  HRESULT getSupportedClients(BSTR* xml) override;
  // A client of the list ("Microsoft Outlook", "Outlook Express", compared
  // exactly) whose key holds a non-empty REG_SZ or REG_EXPAND_SZ "DLLPath".
  HRESULT isClientSupported(BSTR clientName, VARIANT_BOOL* supported) override;
};
