/*
 * Turns a request document into SQL with an XSLT stylesheet, runs it through ADO and hands out the
 * rows of the resulting recordset. execute cancels what went before, transforms the request and
 * calls internalExecute; in an asynchronous run the rest is driven by ADO notifications, which
 * reach the runner through a detachable sink. A watchdog timer, started when execution completes
 * and dropped at a fetch notification, repeats a silent query once and then gives up with an error
 * event. Connection, recordset, sink and event cookies are replaced together at each execute. The
 * row methods share the recordset's current position, so each sets it before use.
 */
#include "query/lumoraquery.h"

#include "catalog/catalogaccessor.h"
#include "platform/win/msgloop.h"
#include "query/cirequest.h"
#include "runtime/datetime.h"
#include "runtime/files.h"

#include <glib.h>

#include <cstdio>
#include <utility>

using namespace ADODB;

namespace {

// The ADO flags are 1 + 16 + 32 + 64. The last one keeps a request for a row that has not arrived
// from blocking the thread.
constexpr long kAsyncOpen = adCmdText + adAsyncExecute + adAsyncFetch + adAsyncFetchNonBlocking;  // 113

// The ADO error object of the error event.
class CQueryError : public CComObjectRootEx<CComSingleThreadModel>,
                    public IDispatchImpl<IQueryError, &IID_IQueryError, &LIBID_qorQueryLib> {
 public:
  DECLARE_NOT_AGGREGATABLE(CQueryError)
  BEGIN_COM_MAP(CQueryError)
  COM_INTERFACE_ENTRY(IQueryError)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  static CComPtr<IDispatch> make(long number, std::string description, std::string source) {
    CComObject<CQueryError>* object = nullptr;
    // A new ATL object starts with a reference count of zero; the CComPtr built on return takes
    // the first reference. If creation fails the result is null, and the error event goes out
    // without an error object.
    if (FAILED(CComObject<CQueryError>::CreateInstance(&object))) return nullptr;
    object->number_ = number;
    object->description_ = std::move(description);
    object->source_ = std::move(source);
    return CComPtr<IDispatch>(static_cast<IQueryError*>(object));
  }

  HRESULT get_Number(LONG* pVal) override {
    if (!pVal) return E_POINTER;
    *pVal = number_;
    return S_OK;
  }
  HRESULT get_Description(BSTR* pVal) override {
    if (!pVal) return E_POINTER;
    *pVal = description_;
    return S_OK;
  }
  HRESULT get_Source(BSTR* pVal) override {
    if (!pVal) return E_POINTER;
    *pVal = source_;
    return S_OK;
  }

 private:
  long number_ = 0;
  std::string description_;
  std::string source_;
};

std::string hex(long number) {
  char text[16];
  // The cast to 32 bits stops a negative HRESULT from being sign-extended where long has 64 bits:
  // -2147467259 prints as 80004005 and not as ffffffff80004005.
  snprintf(text, sizeof text, "%lx", static_cast<unsigned long>(uint32_t(number)));
  return text;
}

// Columns named by text go through the name map; any other (an ordinal)
// is used as it comes.
bool isText(const VARIANT& v) { return v.vt == VT_BSTR; }

}  // namespace

// ---------------------------------------------------------------- ADO sink
// Calls back into the runner while it is attached; the runner detaches it
// before it goes, and the ADO objects may outlive the runner holding it.
class CLumoraQuery::AdoSink : public ConnectionEvents, public RecordsetEvents {
 public:
  explicit AdoSink(CLumoraQuery* owner) : owner_(owner) {}
  void detach() { owner_ = nullptr; }

  HRESULT ConnectComplete(const ErrorPtr& error, EventStatusEnum* status, const _ConnectionPtr&) override {
    // After detach, hold yields null and the notification is dropped. The handler gets a copy of
    // the status, so nothing it does changes what ADO reads back.
    if (auto keep = hold()) owner_->onConnectComplete(error, *status);
    return S_OK;
  }
  HRESULT ExecuteComplete(long, const ErrorPtr& error, EventStatusEnum* status, const _CommandPtr&,
                          const _RecordsetPtr&, const _ConnectionPtr&) override {
    if (auto keep = hold()) owner_->onExecuteComplete(error, *status);
    return S_OK;
  }
  HRESULT FetchProgress(long progress, long maxProgress, EventStatusEnum*, const _RecordsetPtr&) override {
    if (auto keep = hold()) owner_->onFetchProgress(progress, maxProgress);
    return S_OK;
  }
  HRESULT FetchComplete(const ErrorPtr& error, EventStatusEnum* status, const _RecordsetPtr&) override {
    if (auto keep = hold()) owner_->onFetchComplete(error, *status);
    return S_OK;
  }

 private:
  // The runner stays alive while one of its handlers runs (a sink of its
  // events may release it).
  CComPtr<IUnknown> hold() { return owner_ ? CComPtr<IUnknown>(owner_->GetUnknown()) : nullptr; }
  // Not a counted reference: the runner owns the sink through sink_, and counting back would make
  // a cycle that keeps both alive.
  CLumoraQuery* owner_;
};

// ---------------------------------------------------------------- watchdog
// Stands in for the hidden watchdog window: its timer, the close that
// `cancel` posts to it (carried out when the loop runs next, unless the
// retry takes it back) and its retry counter.
struct CLumoraQuery::Watchdog {
  // Both sources are held with a reference of our own, which destroySource gives back; null means
  // that nothing is scheduled.
  GSource* timer = nullptr;
  GSource* close = nullptr;
  // 0 until the first silence, 1 once the query has been repeated. It lives as long as the
  // Watchdog, so destroyWatchdog also forgets the retry.
  int counter = 0;
};

namespace {
void destroySource(GSource*& source) {
  if (!source) return;
  g_source_destroy(source);
  g_source_unref(source);
  source = nullptr;
}
}  // namespace

void CLumoraQuery::startWatchdog() {
  // An existing Watchdog is kept so that its counter survives the repeated execution; a fresh one
  // here would make the second silence look like the first and retry without end.
  if (!watchdog_) watchdog_ = std::make_unique<Watchdog>();
  destroySource(watchdog_->timer);
  GSource* timer = g_timeout_source_new(kWatchdogMilliseconds);
  // Below the ADO notifications, as WM_TIMER comes after posted messages.
  g_source_set_priority(timer, G_PRIORITY_DEFAULT_IDLE);
  g_source_set_callback(
      timer,
      [](gpointer data) -> gboolean {
        static_cast<CLumoraQuery*>(data)->onWatchdogTimer();
        return G_SOURCE_CONTINUE;  // onWatchdogTimer destroys it
      },
      this, nullptr);
  g_source_attach(timer, GetThreadMainContext());
  watchdog_->timer = timer;
}

void CLumoraQuery::destroyWatchdog() {
  if (!watchdog_) return;
  destroySource(watchdog_->timer);
  destroySource(watchdog_->close);
  watchdog_.reset();
}

void CLumoraQuery::postWatchdogClose() {
  // At most one close is pending, however often cancel is called, and none without a watchdog.
  if (!watchdog_ || watchdog_->close) return;
  GSource* close = g_idle_source_new();
  // Ranks before the timer's idle priority: when both are due, the close is dispatched first and a
  // cancelled query is not started again.
  g_source_set_priority(close, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      close,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<CLumoraQuery*>(data);
        // The source is being dispatched: let go of it before it is destroyed.
        g_source_unref(self->watchdog_->close);
        self->watchdog_->close = nullptr;
        self->destroyWatchdog();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_source_attach(close, GetThreadMainContext());
  watchdog_->close = close;
}

void CLumoraQuery::removeWatchdogClose() {
  if (watchdog_) destroySource(watchdog_->close);
}

void CLumoraQuery::onWatchdogTimer() {
  CComPtr<IUnknown> keep(GetUnknown());
  if (!watchdog_) return;
  // The timer fires once per start. The repeated query gets a new one when onExecuteComplete calls
  // startWatchdog.
  destroySource(watchdog_->timer);
  if (watchdog_->counter == 0) {
    watchdog_->counter = 1;
    log_.write("Not getting fetch messages.  Executing the query again.\n");
    execute(1);  // not VARIANT_TRUE: synchronous
    // execute began with cancel, which posted a close. Left in place, it would remove the watchdog
    // and its counter at the next turn of the loop, and a second silence would go unnoticed. If a
    // fetch notification already came during execute, the watchdog is gone and this does nothing.
    removeWatchdogClose();
  } else {
    log_.write("Still not getting fetch messages.  Cancelling the query and firing the error event.\n");
    cancel();
    Fire_error(nullptr, self());
  }
}

// ---------------------------------------------------------------- lifetime
CLumoraQuery::CLumoraQuery() : log_("qorQuery.txt", false, true) {}

CLumoraQuery::~CLumoraQuery() {
  // Repeats two steps of FinalRelease. Both may run twice: detach just clears a pointer, and
  // destroyWatchdog returns when there is no watchdog.
  if (sink_) sink_->detach();
  destroyWatchdog();
}

HRESULT CLumoraQuery::FinalConstruct() {
  try {
    connection_.CreateInstance();
    recordset_.CreateInstance();
    sql_ = MSXML2::createDOMDocument(false);
    sink_ = std::make_shared<AdoSink>(this);
    adviseSink();
    // Registration runs once per process, so each new runner may ask for it. It must precede the
    // first transformation, because the stylesheet's extension functions are resolved from it.
    qorquery::registerRequestFunctions();
    stylesheet_ = qorquery::loadStylesheet(qorquery::stylesheetText());
    fieldMap_ = qorquery::FieldMap(stylesheet_);
    GetThreadMainContext();  // the loop the watchdog and ADO report on
    return S_OK;
  } catch (const _com_error& e) {
    return e.Error();
  }
}

void CLumoraQuery::FinalRelease() {
  try {
    // A failure here is ignored because the ADO objects are released anyway; the detach that
    // follows turns late notifications into no-ops.
    unadviseSink();
  } catch (const _com_error&) {
  }
  if (sink_) sink_->detach();
  destroyWatchdog();
  connection_ = nullptr;
  recordset_ = nullptr;
  sql_ = nullptr;
  stylesheet_ = nullptr;
  request_ = nullptr;
}

void CLumoraQuery::adviseSink() {
  // A cookie of zero means not subscribed, so calling this again adds no second subscription.
  if (connection_ && !connectionCookie_) connectionCookie_ = connection_->Advise(sink_);
  if (recordset_ && !recordsetCookie_) recordsetCookie_ = recordset_->Advise(sink_);
}

void CLumoraQuery::unadviseSink() {
  if (connection_ && connectionCookie_) {
    // The cookie is cleared before the call, so an Unadvise that throws is not tried again with
    // the same cookie.
    DWORD cookie = std::exchange(connectionCookie_, 0);
    connection_->Unadvise(cookie);
  }
  if (recordset_ && recordsetCookie_) {
    DWORD cookie = std::exchange(recordsetCookie_, 0);
    recordset_->Unadvise(cookie);
  }
}

// ---------------------------------------------------------------- request
HRESULT CLumoraQuery::get_request(IUnknown** pVal) {
  if (!pVal) return E_POINTER;
  *pVal = request_.GetInterfacePtr();
  if (*pVal) (*pVal)->AddRef();
  return S_OK;
}

HRESULT CLumoraQuery::put_request(IUnknown* newVal) {
  MSXML2::IXMLDOMDocument2* document = nullptr;
  // Null, or an object that is not a DOM document, clears the request and still returns S_OK; the
  // caller learns of it when execute returns E_POINTER. The smart pointer takes its own reference,
  // so the one from QueryInterface is released.
  if (newVal && SUCCEEDED(newVal->QueryInterface(MSXML2::IID_IXMLDOMDocument2,
                                                 reinterpret_cast<void**>(&document))) &&
      document) {
    request_ = MSXML2::IXMLDOMDocument2Ptr(document);
    document->Release();
  } else {
    request_ = nullptr;
  }
  return S_OK;
}

// ---------------------------------------------------------------- debug dumps
bool CLumoraQuery::debugFolder(std::string* folder) const {
  // The dumps are a debugging aid: if the log directory cannot be determined or does not exist,
  // they are skipped and the query goes on.
  try {
    *folder = getDefaultLogDirectory();
  } catch (...) {
    return false;
  }
  return isDirectory(*folder);
}

void CLumoraQuery::dump(const char* prefix, const MSXML2::IXMLDOMNodePtr& node) const {
  std::string folder;
  if (!node || !debugFolder(&folder)) return;
  try {
    const std::string path = createUniqueTempPath(folder, std::string(prefix), std::string("xml"));
    if (path.empty()) return;
    // The conversion asks the node for the document interface and gives null for an ordinary node,
    // which is then reparsed into a document of its own because only a document can be saved.
    MSXML2::IXMLDOMDocumentPtr document = node;
    if (!document) {
      document = MSXML2::createDOMDocument(false);
      document->loadXML(node->get_xml());
    }
    document->save(_variant_t(path));
  } catch (const _com_error& e) {
    log_.write(e);
  }
}

void CLumoraQuery::dumpRecordset() const {
  std::string folder;
  if (!recordset_ || !debugFolder(&folder)) return;
  try {
    const std::string path = createUniqueTempPath(folder, std::string("QUERY_RESULTS_"), std::string("xml"));
    if (path.empty()) return;
    // Save writes a new file of its own.
    ::remove(path.c_str());
    recordset_->Save(_variant_t(path), adPersistXML);
  } catch (const _com_error& e) {
    log_.write(e);
  }
}

// ---------------------------------------------------------------- execute
namespace {

// Keeps the request's own `catalogs` element aside while the resolved list
// stands in its place, and puts it back, in its place, however the scope is
// left.
class CatalogSwap {
 public:
  CatalogSwap(const MSXML2::IXMLDOMNodePtr& order, const MSXML2::IXMLDOMNodePtr& resolved)
      : order_(order), resolved_(resolved) {
    // Null when the order has no catalogs element; restore then just takes the resolved list out
    // again.
    own_ = order_->selectSingleNode("catalogs");
    if (own_) {
      // The following sibling marks the place to return to. With children a, catalogs, b the swap
      // leaves a, b, resolved, and restore gives a, catalogs, b.
      next_ = own_->get_nextSibling();
      order_->removeChild(own_);
    }
    order_->appendChild(resolved_);
  }
  ~CatalogSwap() {
    // The destructor may run while an exception from the transformation is unwinding, and a second
    // one leaving it would end the process.
    try {
      restore();
    } catch (const _com_error&) {
    }
  }
  void restore() {
    if (!resolved_) return;
    // Clearing resolved_ first makes a second call do nothing, so the destructor can follow an
    // explicit restore.
    MSXML2::IXMLDOMNodePtr resolved = std::exchange(resolved_, nullptr);
    order_->removeChild(resolved);
    // When catalogs was the last child next_ is null, and insertBefore then appends it at the end.
    if (own_) order_->insertBefore(own_, next_);
  }

 private:
  MSXML2::IXMLDOMNodePtr order_;
  MSXML2::IXMLDOMNodePtr resolved_;
  MSXML2::IXMLDOMNodePtr own_;
  MSXML2::IXMLDOMNodePtr next_;
};

MSXML2::IXMLDOMNodePtr resolveCatalogs(const MSXML2::IXMLDOMDocument2Ptr& request) {
  // The request's own list counts only if the element and at least one catalog in it are both
  // marked yes; otherwise the configured catalogs are used.
  if (request->selectSingleNode(
          "/request/command/order/catalogs[@enable = 'yes']/catalog[@enable = 'yes']")) {
    // A deep copy is needed because CatalogSwap removes the original from the order and puts this
    // node in instead.
    return request->selectSingleNode("/request/command/order/catalogs")->cloneNode(VARIANT_TRUE);
  }
  MSXML2::IXMLDOMElementPtr catalogs = request->createElement("catalogs");
  catalogs->setAttribute("enable", _variant_t("true"));
  CCatalogEnumerator configured;
  CCatalogAccessor accessor;
  try {
    for (;;) {
      // The enumerator reports its end by throwing CEOFException, which is the normal way out of
      // this loop. With nothing configured the result is an empty catalogs element.
      configured.next(accessor);
      MSXML2::IXMLDOMElementPtr catalog = request->createElement("catalog");
      catalog->setAttribute("name", _variant_t(accessor.getCatalogName()));
      catalog->setAttribute("type", _variant_t(accessor.getCatalogType()));
      catalog->setAttribute("enable", _variant_t("yes"));
      catalogs->appendChild(catalog);
    }
  } catch (const CCatalogEnumerator::CEOFException&) {
  }
  return catalogs;
}

}  // namespace

HRESULT CLumoraQuery::execute(VARIANT_BOOL async) {
  log_.write("Enter execute *********************************************\n");
  CComPtr<IUnknown> keep(GetUnknown());
  // Runs before the request is checked, so an execute without a request still stops the previous
  // query. Its result is ignored, since the ADO objects are replaced below.
  cancel();
  try {
    if (!request_) return E_POINTER;
    MSXML2::IXMLDOMNodePtr order = request_->selectSingleNode("/request/command/order");
    if (!order) return E_POINTER;
    dump("RAWREQUEST", request_);
    {
      CatalogSwap swap(order, resolveCatalogs(request_));
      dump("CATREQUEST", request_);
      request_->transformNodeToObject(stylesheet_, sql_);
      // Called explicitly so that a failure to restore reaches the catch below; the destructor
      // would swallow it.
      swap.restore();
    }
    dump("RESTOREDREQUEST", request_);
    dump("SQL", sql_);

    // The old ADO objects may still hold the previous sink. Detaching it keeps late notifications
    // of the former query from being taken for those of the new one.
    if (sink_) sink_->detach();
    connection_.CreateInstance();
    recordset_.CreateInstance();
    // The cookies belong to the objects just replaced. If cancel failed halfway one may still be
    // set, and adviseSink would then leave the new object without a sink.
    connectionCookie_ = recordsetCookie_ = 0;
    sink_ = std::make_shared<AdoSink>(this);
    adviseSink();
    // Must come before the two properties below, which belong to the client cursor service. They
    // ask for no rows up front and for background batches of 100.
    recordset_->CursorLocation = adUseClient;
    recordset_->Properties->GetItem("Initial Fetch Size")->Value = _variant_t(int32_t(0));
    recordset_->Properties->GetItem("Background Fetch Size")->Value = _variant_t(int32_t(100));

    // VARIANT_TRUE is -1, so any other value, 1 included, opens synchronously.
    internalExecute(async == VARIANT_TRUE);
  } catch (const _com_error& e) {
    // Failures on this path are returned to the caller and do not fire the error event; failures
    // inside notifications have no caller and go through fireError.
    log_.write(e);
    return e.Error();
  }
  log_.write("Exit execute\n");
  return S_OK;
}

void CLumoraQuery::internalExecute(bool async) {
  log_.write("Enter internalExecute\n");
  if (long(connection_->State) == adStateClosed) {
    connection_->Open(_bstr_t(connectionString_), _bstr_t(""), _bstr_t(""),
                      async ? adAsyncConnect : adConnectUnspecified);
    // The asynchronous run takes two passes: this one starts the connection, and onConnectComplete
    // calls again once it is open, which skips this block and opens the recordset.
    if (async) return;
  }
  MSXML2::IXMLDOMElementPtr query = sql_->selectSingleNode("/*/query");
  // The presence of the attribute is the mark, not its value. If ADO raises ConnectComplete within
  // a synchronous connection open, the nested call has already opened the recordset by now, and
  // the mark stops a second open. Each execute writes sql_ anew, so the mark lasts for one run.
  if (query && query->getAttribute("executed").vt == VT_NULL) {
    // Marked first: the open may bring this object back here.
    const std::string text = query->get_text();
    query->setAttribute("executed", _variant_t(""));
    recordset_->Open(text, connection_, adOpenStatic, adLockBatchOptimistic,
                     async ? kAsyncOpen : long(adCmdText));
  }
  log_.write("Exit internalExecute\n");
}

// ---------------------------------------------------------------- ADO events
long CLumoraQuery::recordsetState(long onError) const {
  // The caller picks the answer for a state that cannot be read: onExecuteComplete passes open so
  // that it carries on, while the fetch handlers and cancel pass closed and treat the recordset as
  // idle.
  try {
    return recordset_ ? long(recordset_->State) : onError;
  } catch (const _com_error&) {
    return onError;
  }
}

void CLumoraQuery::fireError(const ErrorPtr& error) {
  CComPtr<IDispatch> adoError;
  // Without an ADO error the event still fires, with a null error object.
  if (error) {
    adoError = CQueryError::make(long(error->Number), _bstr_t(error->Description).str(),
                                 _bstr_t(error->Source).str());
    log_.write("Error: " + hex(long(error->Number)) + "\n");
  }
  Fire_error(adoError, self());
}

void CLumoraQuery::fireError(const _com_error& error) {
  log_.write(error);
  CComPtr<IDispatch> adoError = CQueryError::make(
      long(error.Error()), error.description().empty() ? error.ErrorMessage() : error.description(),
      error.source());
  Fire_error(adoError, self());
}

void CLumoraQuery::onConnectComplete(const ErrorPtr& error, EventStatusEnum status) {
  if (status == adStatusErrorsOccurred) {
    fireError(error);
    return;
  }
  try {
    // Property declarations must be executed on the connection before the query that uses them. A
    // refused one throws, so the query is not run and the error event fires instead.
    MSXML2::IXMLDOMNodeListPtr declarations = sql_->selectNodes("/*/fields/field");
    for (long i = 0; i < declarations->get_length(); ++i)
      connection_->Execute(_bstr_t(declarations->get_item(i)->get_text()), nullptr, adCmdUnspecified);
    internalExecute(true);
  } catch (const _com_error& e) {
    fireError(e);
  }
}

void CLumoraQuery::onExecuteComplete(const ErrorPtr& error, EventStatusEnum status) {
  const long state = recordsetState(adStateOpen);
  // The recordset is not opened until the declarations are done, so a closed recordset tells their
  // completions apart from that of the query.
  if (state == adStateClosed) return;  // a property declaration
  if (status == adStatusErrorsOccurred) {
    destroyWatchdog();
    fireError(error);
    return;
  }
  // From here the first fetch notification must arrive within kWatchdogMilliseconds, or
  // onWatchdogTimer steps in.
  startWatchdog();
}

void CLumoraQuery::onFetchProgress(long progress, long maxProgress) {
  // Done before the state is checked: a notification of any kind shows that fetching works, and it
  // also resets the retry counter.
  destroyWatchdog();
  const long state = recordsetState(adStateClosed);
  log_.write("Enter FetchProgress with " + std::to_string(progress) + " rows and " + std::to_string(state) +
             " state\n");
  if (state == adStateClosed) return;
  fetched_ = progress;
  Fire_fetchProgress(progress, maxProgress, self());
}

void CLumoraQuery::onFetchComplete(const ErrorPtr& error, EventStatusEnum status) {
  destroyWatchdog();
  if (recordsetState(adStateClosed) == adStateClosed) return;
  try {
    // Disconnects the recordset; with a client-side cursor the rows stay readable without the
    // connection. If this fails, error fires in place of fetchComplete.
    recordset_->PutRefActiveConnection(nullptr);
  } catch (const _com_error& e) {
    fireError(e);
    return;
  }
  fetched_ = 0;
  dumpRecordset();
  if (status == adStatusErrorsOccurred) fireError(error);
  else Fire_fetchComplete(self());
}

// ---------------------------------------------------------------- cancel
HRESULT CLumoraQuery::cancel() {
  log_.write("Enter cancel\n");
  CComPtr<IUnknown> keep(GetUnknown());
  // The watchdog is closed later and not at once, because its own timer handler reaches this point
  // through execute and still needs the counter.
  postWatchdogClose();
  const long state = recordsetState(adStateClosed);
  // Sampled before the cancellation changes it. The state is a set of bits: open and fetching is 1
  // + 8 = 9 and counts as busy, while a finished recordset is 1 and is closed without a cancel
  // event.
  const bool busy = (state & (adStateConnecting | adStateExecuting | adStateFetching)) != 0;
  try {
    // Unsubscribed first, so that the notifications caused by the cancellation do not come back as
    // errors or completions.
    unadviseSink();
    // The fetch stops first: closing the connection would wait for its rows.
    recordset_->Cancel();
    connection_->Cancel();
    if (long(connection_->State) != adStateClosed) connection_->Close();
    if (long(recordset_->State) != adStateClosed) {
      recordset_->PutRefActiveConnection(nullptr);
      recordset_->Close();
    }
  } catch (const _com_error& e) {
    log_.write(e);
    return e.Error();
  }
  if (busy) {
    log_.write("Fire cancel event\n");
    fetched_ = 0;
    Fire_cancel(self());
  }
  log_.write("Exit cancel\n");
  return S_OK;
}

// ---------------------------------------------------------------- rows
_variant_t CLumoraQuery::repairAddress(const std::string& column, const _variant_t& value) const {
  if (CUtilities::isWindowsXPOr2003()) return value;
  if (value.vt != VT_BSTR || !fieldMap_.carriesEmailAddress(column)) return value;
  const std::string& text = value.bstrVal;
  const size_t at = text.find(";;");
  if (at == std::string::npos) return value;
  // Keeps what follows the first pair of semicolons: in "display;;address" it is found at 7, and
  // the text from 9 on is "address".
  return _variant_t(text.substr(at + 2));
}

HRESULT CLumoraQuery::get_row(LONG index, VARIANT column, VARIANT* pVal) {
  if (!pVal) return E_POINTER;
  log_.write("Enter get_row for row " + std::to_string(index) + "\n");
  pVal->Clear();
  try {
    // Rows are counted from 0 here and from 1 in ADO, so index 0 becomes position 1. This moves
    // the current record.
    recordset_->AbsolutePosition = long(index) + 1;
    const _variant_t wanted(column);
    if (wanted.isMissing()) {
      log_.write("Returning all columns\n");
      MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(false);
      document->loadXML("<row/>");
      MSXML2::IXMLDOMElementPtr row = document->get_documentElement();
      FieldsPtr fields = recordset_->Fields;
      // Runs from the last column to the first, so if two columns map to the same XML name, the
      // one with the lower ordinal is written last and stays.
      for (long i = long(fields->Count) - 1; i >= 0; --i) {
        FieldPtr field = fields->GetItem(_variant_t(int32_t(i)));
        const std::string name = _bstr_t(field->Name).str();
        _variant_t value = repairAddress(name, field->Value);
        // A null becomes an empty attribute, so the column still appears in the row.
        if (value.vt == VT_NULL || value.vt == VT_EMPTY) value = _variant_t("");
        row->setAttribute(fieldMap_.toXmlName(name), value);
      }
      *pVal = _variant_t(static_cast<IUnknown*>(document.GetInterfacePtr()));
    } else {
      _variant_t key = wanted;
      if (isText(wanted)) key = _variant_t(fieldMap_.toColumn(wanted.bstrVal));
      log_.write("Returning column " + (isText(key) ? key.bstrVal : std::string("by ordinal")) + "\n");
      // The address repair below uses the name of the field found, so it also works for a column
      // asked for by ordinal.
      FieldPtr field = recordset_->Fields->GetItem(key);
      *pVal = repairAddress(_bstr_t(field->Name).str(), field->Value);
    }
  } catch (const _com_error& e) {
    log_.write(e);
    return e.Error();
  }
  log_.write("Exit get_row for row " + std::to_string(index) + "\n");
  return S_OK;
}

HRESULT CLumoraQuery::get_count(LONG* pVal) {
  if (!pVal) return E_POINTER;
  LONG count = 0;
  try {
    // An exact comparison: while rows still arrive the fetching bit is set as well, and the count
    // is the figure of the last fetchProgress. An unreadable state gives 0 with S_OK.
    if (long(recordset_->State) == adStateOpen) count = LONG(recordset_->RecordCount);
    else count = fetched_;
  } catch (const _com_error&) {
    count = 0;
  }
  log_.write("count is " + std::to_string(count) + "\n");
  *pVal = count;
  return S_OK;
}

HRESULT CLumoraQuery::get_sort(BSTR* pVal) {
  if (!pVal) return E_POINTER;
  try {
    *pVal = _bstr_t(recordset_->Sort).str();
  } catch (const _com_error& e) {
    return e.Error();
  }
  return S_OK;
}

HRESULT CLumoraQuery::put_sort(BSTR newVal) {
  try {
    // Passed on as given: unlike get_row, sorting does not translate XML names, so the caller must
    // use the recordset's column names. The same holds for the criteria of findDate.
    recordset_->Sort = _bstr_t(newVal);
  } catch (const _com_error& e) {
    return e.Error();
  }
  return S_OK;
}

HRESULT CLumoraQuery::findDate(BSTR criteria, LONG startIdx, LONG SearchDirection, LONG* index) {
  if (!index) return E_POINTER;
  log_.write("findDate starting at " + std::to_string(startIdx) + "\n");
  *index = -1;
  try {
    recordset_->AbsolutePosition = long(startIdx) + 1;
    // Skips no rows, so the starting row itself can match. From startIdx 4 the search begins at
    // position 5, and a hit at position 8 returns 7.
    recordset_->Find(_bstr_t(criteria), 0, SearchDirectionEnum(SearchDirection),
                     _variant_t(int32_t(adBookmarkCurrent)));
    const long position = recordset_->AbsolutePosition;
    // A search without a hit runs off the end (-3) or the beginning (-2), depending on its
    // direction; -1 is left when the call itself fails.
    if (position == adPosEOF) *index = -3;
    else if (position == adPosBOF || position == adPosUnknown) *index = -2;
    else *index = LONG(position - 1);
  } catch (const _com_error& e) {
    log_.write(e);
    return e.Error();
  }
  return S_OK;
}

HRESULT CLumoraQuery::deleteRow(LONG index) {
  try {
    recordset_->AbsolutePosition = long(index) + 1;
    // The recordset is opened with batch locking and this class does not call UpdateBatch, so the
    // row disappears from the local result alone.
    recordset_->Delete(adAffectCurrent);
  } catch (const _com_error& e) {
    log_.write(e);
    return e.Error();
  }
  return S_OK;
}
