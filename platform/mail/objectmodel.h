// The object model's application class (CLSID {0006F03A-...}), an
// in-process class of the mail layer's library; the other objects come
// from its methods. Tests make the model refuse calls with
// mapi::refuseObjectModelCalls.
#pragma once

#include "platform/com/object.h"
#include "platform/mail/outlook.h"

namespace mapi::provider::om {

// S_OK, or the refusal injected for this call.
HRESULT refusal();

class CApplication : public CComObjectRootEx<CComMultiThreadModel>,
                     public CComCoClass<CApplication, &CLSID_Application>,
                     public IDispatchImpl<_Application, &IID__Application, &LIBID_Outlook> {
 public:
  BEGIN_COM_MAP(CApplication)
  COM_INTERFACE_ENTRY(_Application)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT GetNamespace(BSTR type, _NameSpace** ns) override;
};

}  // namespace mapi::provider::om
