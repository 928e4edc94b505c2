// DocumentActivityMonitor: the indexing service's document activity
// (runtime/documentactivity.h) for one subscriber, fired as
// `documentActivity` to the object's sinks. Failures of sinks are ignored.
// Releasing the object waits for a delivery in progress, then ends its
// thread.
#pragma once

#include "indexsvc/qorLumoraSvc/service.h"
#include "runtime/documentactivity.h"

class CDocumentActivityMonitor
    : public CComObjectRootEx<CComMultiThreadModel>,
      public CComCoClass<CDocumentActivityMonitor, &CLSID_DocumentActivityMonitor>,
      public IConnectionPointContainerImpl<CDocumentActivityMonitor>,
      public CProxy_IDocumentActivityEvents<CDocumentActivityMonitor>,
      public IDispatchImpl<IDocumentActivity> {
 public:
  CDocumentActivityMonitor();

  DECLARE_NOT_AGGREGATABLE(CDocumentActivityMonitor)

  BEGIN_COM_MAP(CDocumentActivityMonitor)
  COM_INTERFACE_ENTRY(IDocumentActivity)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(CDocumentActivityMonitor)
  CONNECTION_POINT_ENTRY(DIID__IDocumentActivityEvents)
  END_CONNECTION_POINT_MAP()

  // Starts the activity thread; E_FAIL when it cannot start.
  HRESULT FinalConstruct();
  void FinalRelease();

  HRESULT get_interval(LONG* value) override;
  HRESULT put_interval(LONG value) override;
  HRESULT reset() override;

 private:
  CDocumentActivitySubscription subscription_;
};
