// A sink of a waitress's events that the program serves as a class. It
// hands each order status to its listener; nothing sets one, so every
// event is accepted and ignored.
#pragma once

#include "broker/qorlumora.h"
#include "viewer/shell/qorview.h"

class CWaitressEventSink : public CComObjectRootEx<CComSingleThreadModel>,
                           public CComCoClass<CWaitressEventSink, &CLSID_WaitressEventSink>,
                           public IDispatchImpl<_IWaitressEvents> {
 public:
  class Listener {
   public:
    virtual void onOrderStatus(tagOrderStatus status) = 0;

   protected:
    ~Listener() = default;
  };

  BEGIN_COM_MAP(CWaitressEventSink)
  COM_INTERFACE_ENTRY(_IWaitressEvents)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT orderStatus(tagOrderStatus status, IDispatch* order) override;

 private:
  Listener* listener_ = nullptr;
};
