// FeedsStoreAccessor ("QORMonitor.FeedsStoreAccessor"): how other programs
// read the feeds store of qorMonitor: the document record of one stub and
// the two counters. Each object holds the shared store for its lifetime;
// its creation fails with E_OUTOFMEMORY when no store can be had.
//
// get of a stub whose document is gone answers S_OK and leaves the XML as
// the caller set it; store failures give E_FAIL, COM errors their HRESULT.
#pragma once

#include "monitors/qorFeeds/feedsstorefactory.h"
#include "monitors/qormonitor.h"
#include "monitors/storeaccessor.h"
#include "runtime/logger.h"

class CFeedsStoreAccessor
    : public CComObjectRootEx<CComMultiThreadModel>,
      public CComCoClass<CFeedsStoreAccessor, &CLSID_FeedsStoreAccessor>,
      public IDispatchImpl<IFeedsStoreAccessor, &IID_IFeedsStoreAccessor, &LIBID_QORMonitor>,
      public CStoreAccessorBase<CFeedsStoreFactory>,
      public CFeedsLog {
 public:
  BEGIN_COM_MAP(CFeedsStoreAccessor)
  COM_INTERFACE_ENTRY(IFeedsStoreAccessor)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  using CStoreAccessorBase::FinalConstruct;

  HRESULT get(BSTR path, BSTR* pDocumentXML) override;
  HRESULT getNewItemCount(LONG* pCount) override;
  HRESULT getTotalItemCount(LONG* pCount) override;
};
