// MailStoreAccessor ("QORMonitor.MailStoreAccessor"): how other programs
// read the mail store of qorMonitor: the document record of one stub and
// the mail client's total message count. Each object holds the shared store
// for its lifetime; its creation fails with E_OUTOFMEMORY when no store can
// be had.
//
// get of a stub whose document is gone answers S_OK and leaves the XML as
// the caller set it; store failures give E_FAIL, COM errors their HRESULT.
// Failures are not logged.
#pragma once

#include "monitors/qorMail/mailstorefactory.h"
#include "monitors/qormonitor.h"
#include "monitors/storeaccessor.h"
#include "runtime/logger.h"

class CMailStoreAccessor
    : public CComObjectRootEx<CComMultiThreadModel>,
      public CComCoClass<CMailStoreAccessor, &CLSID_MailStoreAccessor>,
      public IDispatchImpl<IMailStoreAccessor, &IID_IMailStoreAccessor, &LIBID_QORMonitor>,
      public CStoreAccessorBase<CMailStoreFactory>,
      public CMailLog {
 public:
  BEGIN_COM_MAP(CMailStoreAccessor)
  COM_INTERFACE_ENTRY(IMailStoreAccessor)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  using CStoreAccessorBase::FinalConstruct;

  HRESULT get(BSTR path, BSTR* pDocumentXML) override;
  HRESULT getTotalMessageCount(LONG* pCount) override;
};
