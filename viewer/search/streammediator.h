// Between the search model and the result view on show: every search
// becomes a broker order that the view runs, and whatever fetches for the
// view (the broker's waitress, or a query runner object) is listened to
// and its progress, outcome and failure are raised as statusEvent:
//   200 progress, completion, cancellation, first half of a failure
//   202 the current stream changed without a search
//   203 a new search starts, 204 a refinement starts (the query text)
//   205 a search failed (the failure message)
// Each view derives its own mediator and supplies the four view-specific
// operations. Everything runs on the viewer's user-interface thread.
#pragma once

#include "broker/qorlumora.h"
#include "platform/com/object.h"
#include "query/qorquery.h"
#include "viewer/search/events.h"
#include "viewer/search/lumorastream.h"

#include <string>

class CSearchStatusInfo {
 public:
  int mode = -1;
  int saved = 0;
  bool docFilterOn = false;
  CLumoraStream stream;
  int streamSize = 0;
  int documentCount = 0;
  bool hasOriginQuery = false;
  std::string queryText;
  std::string userQuery;
  std::string wizardQuery;
  std::string streamName;
  std::string streamDescription;
  bool crmOn = false;
  bool contactIsPerson = false;
  std::string contactFileAs;
  bool feedQueryEnabled = false;
};

class CStreamMediator;

namespace mediator_detail {

// Sink 0: the broker's waitress events.
class CWaitressSink : public CComObjectRootEx<CComSingleThreadModel>,
                      public IDispatchImpl<_IWaitressEvents> {
 public:
  BEGIN_COM_MAP(CWaitressSink)
  COM_INTERFACE_ENTRY(_IWaitressEvents)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT orderStatus(tagOrderStatus status, IDispatch* order) override;
  CStreamMediator* owner = nullptr;
};

// Sink 1: the query runner's events.
class CQuerySink : public CComObjectRootEx<CComSingleThreadModel>,
                   public IDispatchImpl<_ILumoraQueryEvents> {
 public:
  BEGIN_COM_MAP(CQuerySink)
  COM_INTERFACE_ENTRY(_ILumoraQueryEvents)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT fetchProgress(LONG progress, LONG maxProgress, IDispatch* query) override;
  HRESULT fetchComplete(IDispatch* query) override;
  HRESULT error(IDispatch* adoError, IDispatch* query) override;
  HRESULT cancel(IDispatch* query) override { return S_OK; }
  CStreamMediator* owner = nullptr;
};

}  // namespace mediator_detail

class CStreamMediator : public CSearchEventReceiver, public CMediatorEventSource {
 public:
  // A first order is made at once, so that a current order always exists;
  // a failure to make it is the COM error out of the constructor.
  CStreamMediator();
  // Unadvises both sinks (a query object whose thread has ended answers
  // with an error, which is ignored) and releases the waitress.
  virtual ~CStreamMediator();
  CStreamMediator(const CStreamMediator&) = delete;
  CStreamMediator& operator=(const CStreamMediator&) = delete;

  void onSearch(int mode, int saved, bool docFilterOn, bool crmOn, CLumoraStream& stream) override;
  void onStreamChanged(int mode, int saved, CLumoraStream& stream) override;

  // The view's part.
  virtual IUnknown* getWaitress() = 0;  // a new reference, or null
  virtual void loadView(IOrder* order) = 0;
  virtual bool usesWaitress() = 0;
  // Stops what the waitress does for the view; any exception is a failure.
  virtual void cancelSearch(IUnknown* waitress) = 0;

  // Sink 0 and sink 1.
  void orderStatus(tagOrderStatus status, IDispatch* order);
  void fetchProgress(long progress);
  void fetchComplete();
  void queryError(IDispatch* error);

  IOrder* getOrder() const { return order_; }
  // The request text put on `order` by this mediator's last search, or
  // empty for any other order: reading it back costs two calls on the bus.
  std::string requestOf(IOrder* order) const { return order && order == order_ ? request_ : std::string(); }
  IUnknown* getHeldWaitress() const { return waitress_; }
  const CSearchStatusInfo& getStatus() const { return status_; }

 protected:
  void onSearchFailed(const std::string& text);

 private:
  bool adviseWaitress(IUnknown* waitress);
  void unadviseWaitress(IUnknown* waitress);
  static IOrder* newOrder();
  void onResponse();

  IUnknown* waitress_ = nullptr;
  bool waitressIsBroker_ = false;
  IOrder* order_ = nullptr;
  std::string request_;
  CSearchStatusInfo status_;
  CComObject<mediator_detail::CWaitressSink>* waitressSink_ = nullptr;
  CComObject<mediator_detail::CQuerySink>* querySink_ = nullptr;
  DWORD waitressCookie_ = 0;
  DWORD queryCookie_ = 0;
};
