/*
 * Carries a search to the object that runs it and turns what comes back into status events for the
 * viewer. onSearch cancels the running order, records the new search in status_, creates an order
 * and hands it to loadView. The outcome then returns by one of two paths: order status events lead
 * to onResponse, which reads the XML answer, while query events report row counts and errors
 * directly. Both paths update the sizes in status_ before they raise statusEvent. order_ marks the
 * one search whose order events count, so it has to change in step with each start.
 */
#include "viewer/search/streammediator.h"

#include "platform/com/dispatch.h"
#include "platform/com/ocidl.h"
#include "platform/xml/msxml.h"
#include "runtime/textcase.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace {

const char kOrderPath[] = "/*/request/command[@name='Search']/order[@version='2']";

// The fallback covers a missing element and a missing attribute. An attribute that is present but
// empty comes back empty, not as the fallback.
std::string attributeOf(const MSXML2::IXMLDOMElementPtr& element, const char* name,
                        const std::string& fallback) {
  if (!element) return fallback;
  _variant_t value = element->getAttribute(name);
  return value.vt == VT_BSTR ? std::string(_bstr_t(value).str()) : fallback;
}

// The first element named `name` in document order, its name compared
// without regard to case: the chefs do not agree on the spelling.
MSXML2::IXMLDOMNodePtr firstNamed(const MSXML2::IXMLDOMDocument2Ptr& document,
                                  const std::string& name) {
  MSXML2::IXMLDOMNodeListPtr all = document->selectNodes("//*");
  for (long i = 0; i < all->get_length(); ++i) {
    MSXML2::IXMLDOMNodePtr node = all->get_item(i);
    if (QOR::equalsIgnoringCase(node->get_nodeName(), name)) return node;
  }
  return nullptr;
}

bool isCancelled(const std::string& status) {
  return QOR::equalsIgnoringCase(status, "cancelled") || QOR::equalsIgnoringCase(status, "canceled");
}

// Reads the digits after leading white space and stops at the first other character: " 120 hits"
// gives 120, while "hits" and "-5" give 0.
int leadingNumber(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
    ++i;
  // Remote servers' sizes are summed by the merge: a count past the range
  // stays at its top.
  int value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    // Tests before multiplying, so the sum cannot overflow. With a maximum of 2147483647 and value
    // 214748364, a further 7 still fits, while an 8 makes the limit 214748363 and returns the
    // maximum.
    if (value > (std::numeric_limits<int>::max() - digit) / 10) return std::numeric_limits<int>::max();
    value = value * 10 + digit;
  }
  return value;
}

// COM guarantees a stable pointer only for IUnknown, so two interface pointers to one object may
// differ. Both are queried for it and compared; a null argument equals nothing.
bool sameObject(IUnknown* a, IUnknown* b) {
  if (!a || !b) return false;
  IUnknown* ia = nullptr;
  IUnknown* ib = nullptr;
  a->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&ia));
  b->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&ib));
  const bool same = ia && ia == ib;
  if (ia) ia->Release();
  if (ib) ib->Release();
  return same;
}

// Tests only whether the interface is there; the reference gained by the query is given back at
// once.
bool answers(IUnknown* object, const IID& iid) {
  IUnknown* found = nullptr;
  if (FAILED(object->QueryInterface(iid, reinterpret_cast<void**>(&found))) || !found) return false;
  found->Release();
  return true;
}

}  // namespace

namespace mediator_detail {

// The sinks are counted objects that the event source may hold longer than the mediator lives. The
// destructor clears owner, and an event arriving after that is accepted and dropped.
HRESULT CWaitressSink::orderStatus(tagOrderStatus status, IDispatch* order) {
  if (owner) owner->orderStatus(status, order);
  return S_OK;
}

HRESULT CQuerySink::fetchProgress(LONG progress, LONG, IDispatch*) {
  if (owner) owner->fetchProgress(progress);
  return S_OK;
}

HRESULT CQuerySink::fetchComplete(IDispatch*) {
  if (owner) owner->fetchComplete();
  return S_OK;
}

HRESULT CQuerySink::error(IDispatch* adoError, IDispatch*) {
  if (owner) owner->queryError(adoError);
  return S_OK;
}

}  // namespace mediator_detail

// The caller owns the returned reference. A failed creation throws, but an object without the
// IOrder interface gives null.
IOrder* CStreamMediator::newOrder() {
  IUnknown* object = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_order, nullptr, CLSCTX_ALL, IID_IUnknown,
                                reinterpret_cast<void**>(&object));
  if (FAILED(hr)) _com_issue_error(hr);
  IOrder* order = nullptr;
  object->QueryInterface(IID_IOrder, reinterpret_cast<void**>(&order));
  object->Release();
  return order;
}

CStreamMediator::CStreamMediator() {
  order_ = newOrder();
  CComObject<mediator_detail::CWaitressSink>::CreateInstance(&waitressSink_);
  // ATL's CreateInstance hands out the object with a reference count of zero, so the mediator has
  // to take its own reference before anything else uses the sink.
  waitressSink_->AddRef();
  waitressSink_->owner = this;
  CComObject<mediator_detail::CQuerySink>::CreateInstance(&querySink_);
  querySink_->AddRef();
  querySink_->owner = this;
}

CStreamMediator::~CStreamMediator() {
  if (waitress_) {
    // A query object whose thread has ended fails these calls; forgetting
    // it is all that is left to do then.
    try {
      unadviseWaitress(waitress_);
    } catch (...) {
    }
    waitress_->Release();
    waitress_ = nullptr;
  }
  // The back pointer is cleared before the release, because a connection that could not be undone
  // above may still keep the sink alive.
  waitressSink_->owner = nullptr;
  waitressSink_->Release();
  querySink_->owner = nullptr;
  querySink_->Release();
  if (order_) order_->Release();
}

// The object is either a waitress or a query, and each kind has its own sink and cookie. A cookie
// other than zero means connected, so a second call adds no second connection that would deliver
// each event twice.
bool CStreamMediator::adviseWaitress(IUnknown* w) {
  if (answers(w, IID_IWaitress)) {
    if (!waitressCookie_) AtlAdvise(w, waitressSink_->GetUnknown(), DIID__IWaitressEvents, &waitressCookie_);
  } else if (answers(w, IID_ILumoraQuery)) {
    if (!queryCookie_) AtlAdvise(w, querySink_->GetUnknown(), DIID__ILumoraQueryEvents, &queryCookie_);
  }
  return waitressCookie_ || queryCookie_;
}

void CStreamMediator::unadviseWaitress(IUnknown* w) {
  if (waitressCookie_) {
    AtlUnadvise(w, DIID__IWaitressEvents, waitressCookie_);
    waitressCookie_ = 0;
  }
  if (queryCookie_) {
    AtlUnadvise(w, DIID__ILumoraQueryEvents, queryCookie_);
    queryCookie_ = 0;
  }
}

// Ready goes out first and the failure text second, so the text is the last thing the view
// receives. Both events carry sizes of zero.
void CStreamMediator::onSearchFailed(const std::string& text) {
  status_.streamSize = 0;
  status_.documentCount = 0;
  statusEvent(200, "Ready", status_);
  statusEvent(205, text, status_);
}

void CStreamMediator::onSearch(int mode, int saved, bool docFilterOn, bool crmOn,
                               CLumoraStream& stream) {
  // The waitress is fetched and connected at the first search that needs it and kept for later
  // ones. Its events are connected before any order runs, so none of the first order's events is
  // missed.
  if (usesWaitress() && !waitress_) {
    waitress_ = getWaitress();
    if (waitress_) {
      waitressIsBroker_ = answers(waitress_, IID_IWaitress);
      adviseWaitress(waitress_);
    }
    if (!waitress_) {
      onSearchFailed("Cannot search. Unable to obtain waitress.");
      return;
    }
  }
  // The old order is cancelled before status_ changes, so a failure here leaves the query and
  // stream of the earlier search in it; onSearchFailed clears only the sizes.
  try {
    cancelSearch(waitress_);
  } catch (...) {
    onSearchFailed("Cannot search. Error aborting current order.");
    return;
  }
  status_.queryText = stream.getQueryText();
  status_.mode = mode;
  status_.saved = saved;
  status_.docFilterOn = docFilterOn;
  status_.stream = CLumoraStream(stream);
  status_.streamSize = 0;
  status_.documentCount = 0;
  status_.userQuery = stream.getUserQuery();
  status_.wizardQuery = stream.getWizardQuery();
  status_.hasOriginQuery = stream.hasOriginQuery();
  status_.streamName = stream.getName();
  status_.streamDescription = stream.getDescription();
  status_.crmOn = crmOn;
  // The contact fields are written only for a contact search and otherwise keep their earlier
  // values, so they mean something only while crmOn is set.
  if (crmOn) {
    MSXML2::IXMLDOMElementPtr contact =
        stream.getXPath(std::string(kOrderPath) + "/crm/contact");
    if (contact) {
      status_.contactIsPerson = attributeOf(contact, "type", "person") == "person";
      status_.contactFileAs = attributeOf(contact, "file-as", "[unknown]");
    }
  }
  status_.feedQueryEnabled = false;
  // The model uses the typed feed query only for unsaved searches without a contact, and the
  // status follows the same condition.
  if (saved == 0 && !crmOn) {
    MSXML2::IXMLDOMElementPtr feed = stream.getXPath(std::string(kOrderPath) + "/feed-query");
    if (feed) status_.feedQueryEnabled = attributeOf(feed, "enable", "no") == "yes";
  }
  // The aborted order is current no more: the calls below wait in message
  // loops, and whatever of it still arrives there must not pass for the
  // new search's outcome. A search that fails to start keeps it.
  IOrder* previous = order_;
  order_ = nullptr;
  IOrder* order = nullptr;
  try {
    statusEvent(mode == 0 ? 203 : 204, status_.queryText, status_);
    order = newOrder();
    const std::string request = stream.getRequestXML();
    if (order) {
      const HRESULT hr = order->put_request(request);
      if (FAILED(hr)) _com_issue_error(hr);
    }
    // Current before the view has it: the view may run it at once.
    order_ = order;
    request_ = request;
    loadView(order);
  } catch (...) {
    if (order) order->Release();
    order_ = previous;
    request_.clear();
    throw;
  }
  if (previous) previous->Release();
}

// Reports the stream in a separate structure, so status_ goes on describing the running search.
// The sizes are taken over from there because changing a stream's name or saved state alters no
// results.
void CStreamMediator::onStreamChanged(int mode, int saved, CLumoraStream& stream) {
  CSearchStatusInfo info;
  info.mode = mode;
  info.saved = saved;
  info.docFilterOn = false;
  info.stream = CLumoraStream(stream);
  info.streamSize = status_.streamSize;
  info.documentCount = status_.documentCount;
  info.queryText = stream.getQueryText();
  info.userQuery = stream.getUserQuery();
  info.wizardQuery = stream.getWizardQuery();
  info.hasOriginQuery = stream.hasOriginQuery();
  info.streamName = stream.getName();
  info.streamDescription = stream.getDescription();
  statusEvent(202, "Stream Information", info);
}

void CStreamMediator::orderStatus(tagOrderStatus status, IDispatch* order) {
  // An aborted order may still complete after the next search began; its
  // outcome is not the running search's. Between the two there is none.
  if (!order_ || (order && !sameObject(order, order_))) return;
  switch (status) {
    case OS_ERROR:
      onSearchFailed("Search failed. Order Status Error (3).");
      return;
    case OS_COMPLETE:
      onResponse();
      return;
    default:
      return;
  }
}

void CStreamMediator::onResponse() {
  BSTR text;
  if (!order_ || FAILED(order_->get_response(&text))) {
    onSearchFailed("Search failed. Response did not contain an element for the Server.");
    return;
  }
  MSXML2::IXMLDOMDocument2Ptr response = MSXML2::createDOMDocument(true);
  response->setProperty("SelectionLanguage", "XPath");
  response->loadXML(text);
  // Only the order's own entries: a remote server's answer sits whole inside
  // its entry and may hold any element.
  MSXML2::IXMLDOMElementPtr server = response->selectSingleNode("/*/server");
  if (!server) {
    onSearchFailed("Search failed. Response did not contain an element for the Server.");
    return;
  }
  // Several servers' answers end in one merged element, which carries the
  // sum of the sizes and every document; the search is complete when any
  // server completed.
  MSXML2::IXMLDOMElementPtr merged = response->selectSingleNode("/*/server[@merged]");
  // One server's status stands as it is. With a merged element, one complete server is enough:
  // "com error" and "complete" together give "complete". If none completed, the status of the
  // first server element decides which message appears.
  std::string value = attributeOf(server, "status", "");
  if (merged) {
    MSXML2::IXMLDOMNodeListPtr servers = response->selectNodes("/*/server[not(@merged)]");
    for (long i = 0; i < servers->get_length(); ++i) {
      if (QOR::equalsIgnoringCase(attributeOf(servers->get_item(i), "status", ""), "complete")) {
        value = "complete";
        break;
      }
    }
  }
  if (QOR::equalsIgnoringCase(value, "complete")) {
    status_.streamSize = 0;
    status_.documentCount = 0;
    if (merged) {
      MSXML2::IXMLDOMNodePtr size = merged->selectSingleNode("stream-size");
      status_.streamSize = size ? leadingNumber(size->get_text()) : 0;
      // In the merged element the documents are direct children, while a single answer keeps them
      // below a documents element, hence the two ways of counting.
      status_.documentCount = int(merged->selectNodes("document")->get_length());
      statusEvent(200, "Ready", status_);
      return;
    }
    MSXML2::IXMLDOMNodePtr results = response->selectSingleNode("//results");
    if (results) {
      MSXML2::IXMLDOMNodePtr size = response->selectSingleNode("//stream-size");
      status_.streamSize = size ? leadingNumber(size->get_text()) : 0;
      MSXML2::IXMLDOMNodeListPtr documents = response->selectNodes("//documents/document");
      status_.documentCount = documents ? int(documents->get_length()) : 0;
    }
    statusEvent(200, "Ready", status_);
    // A complete answer without results still ends with Ready and sizes of zero, and the failure
    // text follows as a second event.
    if (!results) statusEvent(205, "Search failed. Status is Complete but Results not found.", status_);
  } else if (isCancelled(value)) {
    std::string message = "Search cancelled.";
    if (MSXML2::IXMLDOMNodePtr user = firstNamed(response, "user-response"))
      if (!user->get_text().empty()) message = user->get_text();
    status_.streamSize = 0;
    status_.documentCount = 0;
    statusEvent(200, message, status_);
  } else if (QOR::equalsIgnoringCase(value, "com error")) {
    status_.streamSize = 0;
    status_.documentCount = 0;
    statusEvent(200, "Ready", status_);
    statusEvent(205, "Invalid Query", status_);
  } else {
    onSearchFailed("Search failed. Unknown Server Status '" + value + "'.");
  }
}

// Both sizes take the number fetched so far, since the total is not known until fetchComplete asks
// the query for it.
void CStreamMediator::fetchProgress(long progress) {
  status_.streamSize = int(progress);
  status_.documentCount = int(progress);
  statusEvent(200, "fetching", status_);
}

namespace {

// Leaves count untouched when it returns false. fetchComplete therefore shows the zero it started
// with, while queryError keeps the sizes reported last.
bool rowCount(IUnknown* waitress, int* count) {
  if (!waitress) return false;
  ILumoraQuery* query = nullptr;
  if (FAILED(waitress->QueryInterface(IID_ILumoraQuery, reinterpret_cast<void**>(&query))) || !query)
    return false;
  LONG n = 0;
  const HRESULT hr = query->get_count(&n);
  query->Release();
  if (FAILED(hr)) return false;
  *count = int(n);
  return true;
}

}  // namespace

void CStreamMediator::fetchComplete() {
  int count = 0;
  rowCount(waitress_, &count);
  status_.streamSize = count;
  status_.documentCount = count;
  statusEvent(200, "Ready", status_);
}

void CStreamMediator::queryError(IDispatch* error) {
  int count = 0;
  if (rowCount(waitress_, &count)) {
    status_.streamSize = count;
    status_.documentCount = count;
  }
  std::string text = "An unknown error occured.";
  if (error) {
    std::vector<VARIANT> none;
    VARIANT number, description;
    // Both properties must be readable, otherwise the general text stays.
    if (SUCCEEDED(com::InvokeByName(error, "Number", DISPATCH_PROPERTYGET, none, &number)) &&
        SUCCEEDED(com::InvokeByName(error, "Description", DISPATCH_PROPERTYGET, none, &description))) {
      _variant_t n(number), d(description);
      char hex[16];
      // COM error numbers are negative as signed values; the cast shows them in their usual form,
      // so -2147217900 becomes 80040e14.
      std::snprintf(hex, sizeof hex, "%lx", static_cast<unsigned long>(uint32_t(long(n))));
      text = std::string("Error ") + hex + ": " + std::string(_bstr_t(d).str());
    }
  }
  statusEvent(205, text, status_);
}
