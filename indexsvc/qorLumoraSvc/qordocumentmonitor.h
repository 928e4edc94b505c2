// QORDocumentMonitor: pause, start and clear the document monitor from
// other programs. Each call creates the monitor when there is none.
//
// `pause` flips the paused state and waits up to 5000 ms for the monitor's
// thread to take the change: S_OK when it did, E_ABORT otherwise (the flip
// still happens when the thread gets to it). Two calls in a row leave the
// monitor running.
#pragma once

#include "indexsvc/qorLumoraSvc/service.h"

class CQORDocumentMonitor : public CComObjectRootEx<CComMultiThreadModel>,
                            public CComCoClass<CQORDocumentMonitor, &CLSID_QORDocumentMonitor>,
                            public IDispatchImpl<IQORDocumentMonitor> {
 public:
  DECLARE_NOT_AGGREGATABLE(CQORDocumentMonitor)

  BEGIN_COM_MAP(CQORDocumentMonitor)
  COM_INTERFACE_ENTRY(IQORDocumentMonitor)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT pause() override;
  HRESULT clearDocuments(BSTR xml) override;
  HRESULT start() override;
};
