// ThumbnailActivityMonitor: the documents the thumbnail service has just
// thumbnailed, for one subscriber, in the document-activity batches of
// runtime/documentactivity.h ("document-state" with reason 3,
// "thumbnailed", "tpath" and "success"). The agents report each document
// they asked a maker about through `raiseThumbnailedActivity`; every live
// object of the process gets every report, on its own interval.
// Failures of sinks are ignored. Releasing the object waits for a delivery
// in progress, then ends its thread.
#pragma once

#include "runtime/documentactivity.h"
#include "thumbservice/qortmonitor.h"

class CThumbnailActivityMonitor
    : public CComObjectRootEx<CComMultiThreadModel>,
      public CComCoClass<CThumbnailActivityMonitor, &CLSID_ThumbnailActivityMonitor>,
      public IConnectionPointContainerImpl<CThumbnailActivityMonitor>,
      public CProxy_IDocumentActivityEvents<CThumbnailActivityMonitor>,
      public IDispatchImpl<IDocumentActivity> {
 public:
  CThumbnailActivityMonitor();

  DECLARE_NOT_AGGREGATABLE(CThumbnailActivityMonitor)

  BEGIN_COM_MAP(CThumbnailActivityMonitor)
  COM_INTERFACE_ENTRY(IDocumentActivity)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(CThumbnailActivityMonitor)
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
