// PimStoreAccessor ("QORMonitor.PimStoreAccessor"): how other programs read
// the PIM store of qorMonitor (monitors/storeaccessor.h): the record of one
// stub, the contacts document, the total item count and the
// contacts-modified counter, which the viewer's contacts pane polls.
#pragma once

#include "monitors/qorPim/pimstorefactory.h"
#include "monitors/qormonitor.h"
#include "monitors/storeaccessor.h"
#include "runtime/logger.h"

class CPimStoreAccessor
    : public CComObjectRootEx<CComMultiThreadModel>,
      public CComCoClass<CPimStoreAccessor, &CLSID_PimStoreAccessor>,
      public IDispatchImpl<IPimStoreAccessor, &IID_IPimStoreAccessor, &LIBID_QORMonitor>,
      public CStoreAccessorBase<CPimStoreFactory>,
      public CPimLog {
 public:
  BEGIN_COM_MAP(CPimStoreAccessor)
  COM_INTERFACE_ENTRY(IPimStoreAccessor)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  using CStoreAccessorBase::FinalConstruct;

  HRESULT get(BSTR path, BSTR* pDocumentXML) override;
  HRESULT getContactsModifiedCount(LONG* pCount) override;
  HRESULT getContactsXML(BSTR* pContactsXML) override;
  HRESULT getTotalItemCount(LONG* pCount) override;
};
