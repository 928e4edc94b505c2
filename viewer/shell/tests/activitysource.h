// A document-activity source as the services serve one, for tests of the
// sinks: a connection point that fires _IDocumentActivityEvents.
#pragma once

#include "indexsvc/qorlumorasvc.h"

namespace activitytest {

class CSource : public CComObjectRootEx<CComMultiThreadModel>,
                public IConnectionPointContainerImpl<CSource>,
                public CProxy_IDocumentActivityEvents<CSource>,
                public IDispatchImpl<IDocumentActivity> {
 public:
  BEGIN_COM_MAP(CSource)
  COM_INTERFACE_ENTRY(IDocumentActivity)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  END_COM_MAP()
  BEGIN_CONNECTION_POINT_MAP(CSource)
  CONNECTION_POINT_ENTRY(DIID__IDocumentActivityEvents)
  END_CONNECTION_POINT_MAP()

  HRESULT get_interval(LONG* value) override {
    *value = 0;
    return S_OK;
  }
  HRESULT put_interval(LONG) override { return S_OK; }
  HRESULT reset() override { return S_OK; }
};

}  // namespace activitytest
