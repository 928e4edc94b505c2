// The waitress (class `Waitress`): takes an order, starts one chef per
// server named in its request, merges every report into the order's
// response with "MERGE.XSL" and tells its sinks `orderStatus`: OS_PENDING
// after each report but the last, OS_COMPLETE after the last. An order that
// cannot be started gets OS_ERROR and E_FAIL, no event; chefs already
// started for it are aborted and forgotten first, so nothing reports into
// it or into a later order.
//
// Locks: the waitress lock guards the current order, the completion signal
// and the chef map; the report lock (shared with the chef sink) serialises
// reports. Events go to other programs as one-way calls, so a client may
// call back (abort, the next order) from its handler.
#pragma once

#include "broker/qorLumora/kitchen.h"
#include "runtime/identifiers.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

class CWaitress : public CComObjectRootEx<CComMultiThreadModel>,
                  public CComCoClass<CWaitress, &CLSID_Waitress>,
                  public IConnectionPointContainerImpl<CWaitress>,
                  public IDispatchImpl<IWaitress>,
                  public CProxy_IWaitressEvents<CWaitress>,
                  public qorlumora::CChefListener {
 public:
  BEGIN_COM_MAP(CWaitress)
  COM_INTERFACE_ENTRY(IWaitress)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(CWaitress)
  CONNECTION_POINT_ENTRY(DIID__IWaitressEvents)
  END_CONNECTION_POINT_MAP()

  HRESULT FinalConstruct();
  void FinalRelease();

  HRESULT order(IOrder* order, VARIANT_BOOL async) override;
  HRESULT abort(BSTR server) override;

  void chefDone(IChef* chef) override;

 private:
  struct ChefEntry {
    CComPtr<IChef> chef;
    LONG cookie = 0;
  };
  using ChefMap = std::map<IUnknown*, ChefEntry>;  // by COM identity

  static CComPtr<IUnknown> identity(IUnknown* object);
  // Parses the "query" parameter when the request carries no query tree.
  // False when the text does not parse.
  bool parseQueryParameter(const MSXML2::IXMLDOMDocument2Ptr& request);
  // Starts the chefs of every server name; S_OK when all could be started
  // (chefs whose Cook fails are dropped), else the first error.
  HRESULT startChefs(IOrder* order, const MSXML2::IXMLDOMDocument2Ptr& request);
  void merge(IOrder* order);
  // The order ends in OS_ERROR: started chefs are forgotten and aborted.
  HRESULT failOrder(IOrder* order);
  void writeTimingLine(IOrder* order);

  std::recursive_mutex lock_;
  CComPtr<IRoster> roster_;
  CComPtr<IOrder> current_;
  bool waiting_ = false;
  bool completed_ = false;
  std::condition_variable_any completion_;
  ChefMap chefs_;
  CComPtr<qorlumora::CChefSink> sink_;
  std::shared_ptr<std::recursive_mutex> reportLock_;
  CStopWatch stopWatch_;
};
