// The waitress (class `Waitress`): takes an order, starts one chef per
// server named in its request, merges every report into the order's
// response with "MERGE.XSL" and tells its sinks `orderStatus`: OS_PENDING
// after each report but the last, OS_COMPLETE after the last. An order that
// cannot be started gets OS_ERROR and E_FAIL, no event; chefs already
// started for it are aborted and forgotten first, so nothing reports into
// it or into a later order.
//
// States: idle, starting (the start loop runs), serving (chefs cook) and
// back to idle, each step under the waitress lock. The start holds the
// report lock (shared with the chef sink) from the first chef to its
// decision, so that no report can complete an order whose start then
// fails; a chef that reports from inside its Cook (the same thread) is
// counted, and the start raises its events once it knows whether the order
// runs. The self-reference taken for an order is given back exactly once,
// by whichever step ends it.
//
// Locks: the report lock, then the waitress lock; the waitress lock guards
// the state, the current order, the completion signal and the chef map.
// Events go to other programs as one-way calls, so a client may call back
// (abort, the next order) from its handler.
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
  enum class State { Idle, Starting, Serving };

  // Gives the "query" parameter the tree of what parses of its text when
  // the request carries no query tree; a text that does not parse to its
  // end keeps the part before the fault.
  void parseQueryParameter(const MSXML2::IXMLDOMDocument2Ptr& request);
  // Starts the chefs of every server name, under the waitress lock; S_OK
  // when no step failed (chefs whose Cook fails are dropped), else the
  // first error.
  HRESULT startChefs(IOrder* order, const MSXML2::IXMLDOMDocument2Ptr& request);
  void merge(IOrder* order);
  // The last report is in: OS_COMPLETE, debug copy, timing, back to idle.
  void completeOrder(IOrder* order);
  // Back to idle under the waitress lock; wakes a synchronous caller.
  void endOrder(uint64_t ticket);
  void fire(tagOrderStatus status, IOrder* order);
  void writeTimingLine(IOrder* order);

  std::recursive_mutex lock_;
  CComPtr<IRoster> roster_;
  State state_ = State::Idle;
  CComPtr<IOrder> current_;
  // Orders taken and orders ended; a synchronous caller waits for its own.
  uint64_t taken_ = 0;
  uint64_t ended_ = 0;
  // Chefs that reported while the start loop ran.
  int reportsWhileStarting_ = 0;
  std::condition_variable_any completion_;
  ChefMap chefs_;
  CComPtr<qorlumora::CChefSink> sink_;
  std::shared_ptr<std::recursive_mutex> reportLock_;
  CStopWatch stopWatch_;
};
