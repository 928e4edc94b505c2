// PimAdmin: which contacts and calendar programs registered on the machine
// can serve as sources, and which one the machine names as the default
// (class CPimAdmin, ProgID "qortools.PimAdmin").
//
// Read from HKEY_LOCAL_MACHINE "Software\Clients\Contacts" and
// "...\Calendar". A missing key means "not supported" or "no default",
// never a failure.
#pragma once

#include "tools/qortools.h"

class CPimAdmin : public CComObjectRootEx<CComSingleThreadModel>,
                  public CComCoClass<CPimAdmin, &CLSID_PimAdmin>,
                  public IDispatchImpl<IPimAdmin, &IID_IPimAdmin, &LIBID_QORTOOLSLib> {
 public:
  BEGIN_COM_MAP(CPimAdmin)
  COM_INTERFACE_ENTRY(IPimAdmin)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  // Whether "Software\Clients\Contacts\<name>" opens for reading.
  HRESULT get_isContactClientSupported(BSTR clientName, VARIANT_BOOL* pVal) override;
  // <PimClients> holding <Contacts> and <Calendar>, each with "hasDefault"
  // and "default" (the category's default as the registry holds it, a
  // REG_SZ only) and one <Client name=".." default=".."/> per supported
  // candidate; names are compared exactly. E_FAIL when it cannot be built.
  HRESULT getSupportedClients(BSTR* xml) override;
  // Whether "Software\Clients\Calendar\<name>" opens for reading.
  HRESULT get_isCalendarClientSupported(BSTR clientName, VARIANT_BOOL* pVal) override;
};
