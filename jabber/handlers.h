// ConnectionHandler and SubscriptionHandler (ProgIDs
// "Qorp2p.ConnectionHandler" and "Qorp2p.SubscriptionHandler"): they put up
// the peer network's dialogs (dialogs.h) and report the user's answers as
// events. Neither talks to the network; the caller feeds them.
//
// Apartment-threaded; the dialogs, their timers and the events run on the
// caller's thread, which must be the process's main thread and run its
// message loop. A dialog that cannot be made leaves nothing behind and the
// call still succeeds.
#pragma once

#include "jabber/dialogs.h"
#include "jabber/qorp2p.h"
#include "platform/com/object.h"

#include <map>
#include <string>

class CConnectionHandler : public CComObjectRootEx<CComSingleThreadModel>,
                           public CComCoClass<CConnectionHandler, &CLSID_ConnectionHandler>,
                           public IConnectionPointContainerImpl<CConnectionHandler>,
                           public IDispatchImpl<IConnectionHandler, &IID_IConnectionHandler,
                                                &LIBID_QORP2PLib>,
                           public CProxy_IConnectionHandlerEvents<CConnectionHandler> {
 public:
  DECLARE_NOT_AGGREGATABLE(CConnectionHandler)

  BEGIN_COM_MAP(CConnectionHandler)
  COM_INTERFACE_ENTRY(IConnectionHandler)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(CConnectionHandler)
  CONNECTION_POINT_ENTRY(DIID__IConnectionHandlerEvents)
  END_CONNECTION_POINT_MAP()

  void FinalRelease();

  // VARIANT_TRUE while the connecting dialog exists.
  HRESULT get_connectionNotification(VARIANT_BOOL* value) override;
  // Non-zero shows the dialog (once), 0 closes it.
  HRESULT put_connectionNotification(VARIANT_BOOL value) override;

  // From the dialog: the user pressed Cancel (or Escape, or the close box).
  void dialogCancelled(qorp2p::CJabberConnectionDlg* dialog);

 private:
  qorp2p::CJabberConnectionDlg* dialog_ = nullptr;
};

class CSubscriptionHandler
    : public CComObjectRootEx<CComSingleThreadModel>,
      public CComCoClass<CSubscriptionHandler, &CLSID_SubscriptionHandler>,
      public IConnectionPointContainerImpl<CSubscriptionHandler>,
      public IDispatchImpl<ISubscriptionHandler, &IID_ISubscriptionHandler, &LIBID_QORP2PLib>,
      public CProxy_ISubscriptionHandlerEvents<CSubscriptionHandler> {
 public:
  DECLARE_NOT_AGGREGATABLE(CSubscriptionHandler)

  BEGIN_COM_MAP(CSubscriptionHandler)
  COM_INTERFACE_ENTRY(ISubscriptionHandler)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(CSubscriptionHandler)
  CONNECTION_POINT_ENTRY(DIID__ISubscriptionHandlerEvents)
  END_CONNECTION_POINT_MAP()

  // Closes every request dialog still open, without a response.
  void FinalRelease();

  // One request dialog per subscriber at a time.
  HRESULT addRequest(BSTR subscriber) override;
  // The registration result: the error dialog for a non-zero error, else
  // the confirmation; neither is remembered here.
  HRESULT addLNPConfirmation(BSTR confid, VARIANT_BOOL error) override;

  // From a request dialog: the user's answer.
  void dialogAnswered(qorp2p::CSubscriptionRequestDlg* dialog, bool allow);

 private:
  // Subscriber to the window of its open request; null counts as none.
  std::map<std::string, qorp2p::CSubscriptionRequestDlg*> pendingSubscribers_;
};
