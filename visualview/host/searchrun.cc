/*
 * Runs search orders against the broker and feeds their answers to the views. CDataStreamThread
 * brings the interfaces to its own thread and ends up in runOrder, directly or through
 * createSearchStream; runOrder reads the request, subscribes to order events and pumps messages
 * until the order ends. Each order event fetches the merged response and updates the stream's
 * status. Documents and view events follow only while the stream is the current one, a
 * process-wide mark that each new run takes over.
 */
#include "visualview/host/searchrun.h"

#include "platform/com/com.h"
#include "platform/com/dispatch.h"
#include "platform/com/object.h"
#include "platform/com/ocidl.h"
#include "platform/win/msgloop.h"
#include "visualview/host/orderrequest.h"
#include "visualview/toolkit/dirtyregion.h"

#include <SDL/SDL.h>

#include <atomic>
#include <cstdlib>

namespace {

// Neither pointer holds a reference, so it can outlast its stream; isCurrent compares addresses
// and never follows one.
std::atomic<const CDocumentStream*> g_currentXml{nullptr};
std::atomic<const CDocumentStream*> g_currentQuery{nullptr};

void raise(int code, CDocumentStream* stream, CStatusEntryArray* status = nullptr) {
  raiseSearchEvent(code, stream, status);
}

bool isCurrent(const CDocumentStream* stream) { return g_currentXml.load() == stream; }

class CWaitressEventSink : public CComObjectRootEx<CComSingleThreadModel>,
                           public IDispatchImpl<_IWaitressEvents> {
 public:
  BEGIN_COM_MAP(CWaitressEventSink)
  COM_INTERFACE_ENTRY(_IWaitressEvents)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT orderStatus(tagOrderStatus status, IDispatch*) override {
    // runOrder clears the callback before it lets go of the sink, so an event that comes later
    // does nothing.
    if (onStatus) onStatus(status);
    return S_OK;
  }
  std::function<void(tagOrderStatus)> onStatus;
};

void markFailed(CDocumentStream& stream) {
  stream.changeStatus([](CStatusEntryArray& status) {
    // A run that failed before its servers were known gets one default entry, so that there is
    // something to carry the error.
    if (status.count() == 0) status = CStatusEntryArray(1);
    for (int i = 0; i < status.count(); ++i) {
      // Servers that already finished keep their result.
      if (status.at(i).status != "Complete") status.at(i).status = "Search Error";
    }
  });
}

// One merged response so far: the servers' states, then the documents.
void onOrderStatus(CXmlResultStream& stream, IOrder* order) {
  BSTR text;
  ComCheck(order->get_response(&text));
  MSXML2::IXMLDOMDocument2Ptr response = MSXML2::createDOMDocument(true);
  response->loadXML(text);
  response->setProperty("SelectionLanguage", "XPath");
  MSXML2::IXMLDOMNodeListPtr servers = response->selectNodes("/response/server");
  stream.changeStatus([&](CStatusEntryArray& status) {
    for (long i = 0; i < servers->get_length(); ++i) {
      // Caught per server, so one unreadable entry does not cost the others their update.
      try {
        MSXML2::IXMLDOMElementPtr server = servers->get_item(i);
        _variant_t name = server->getAttribute("name");
        _variant_t state = server->getAttribute("status");
        if (name.vt != VT_BSTR || state.vt != VT_BSTR) continue;
        std::string shown = state.bstrVal;
        if (shown == "complete") shown = "Complete";
        else if (shown == "in progress") shown = "In Progress";
        // No break after a match: every entry with this name is updated. A server that the request
        // did not list changes nothing.
        for (int e = 0; e < status.count(); ++e) {
          CStatusEntry& entry = status.at(e);
          if (entry.name != name.bstrVal) continue;
          entry.status = shown;
          if (shown == "Complete") {
            // SOAP servers wrap their command in a "shuttle-response".
            MSXML2::IXMLDOMNodePtr size =
                server->selectSingleNode("descendant::command[@name='Search']/results/stream-size");
            // A finished server that gives no size keeps the count it had.
            if (size) entry.count = saturatedCount(size->get_text());
          }
        }
      } catch (const _com_error&) {
      }
    }
  });
  // A stream replaced by a newer run still records its status but gets no more documents and
  // raises no events.
  if (isCurrent(&stream)) {
    raise(USER_EVENT_SERVER_STATUS, &stream, new CStatusEntryArray(stream.getStatus()));
    stream.setResultDocument(response);
    raise(USER_EVENT_STREAM_CHANGED, &stream);
  }
}

}  // namespace

void releaseSearchEvent(const SDL_Event& event) {
  CUserEvent* record = userEventOf(event);
  if (!record) return;
  switch (record->code) {
    case USER_EVENT_SERVER_STATUS:
      // The status copy travels as an integer in value2. Clearing it and the payload makes a
      // second call on the same event harmless.
      delete reinterpret_cast<CStatusEntryArray*>(record->value2);
      record->value2 = 0;
      [[fallthrough]];
    case USER_EVENT_STREAM_CHANGED:
    case USER_EVENT_SEARCH_DONE:
      if (record->payload) static_cast<CDocumentStream*>(record->payload)->release();
      record->payload = nullptr;
      break;
    default:
      break;
  }
}

const CDocumentStream* currentXmlStream() { return g_currentXml.load(); }

const CDocumentStream* currentQueryStream() { return g_currentQuery.load(); }

void setCurrentQueryStream(const CDocumentStream* stream) { g_currentQuery = stream; }

void raiseSearchEvent(int code, CDocumentStream* stream, CStatusEntryArray* status) {
  // The stream goes with a reference of its own; a refused event gives it back.
  if (stream) stream->addRef();
  // The reference has to be taken before the push: the view thread may handle the event and
  // release the stream before this call returns.
  if (!pushUserEvent(code, 0, nullptr, stream, reinterpret_cast<intptr_t>(status))) {
    delete status;
    if (stream) stream->release();
  }
}

void runOrder(CXmlResultStream& stream, IWaitress* waitress, IOrder* order) {
  // The run's own reference: the views may drop theirs meanwhile.
  CStreamRef hold(&stream);
  // From here on an older run finds itself no longer current and falls silent.
  g_currentXml = &stream;
  CComObject<CWaitressEventSink>* sink = nullptr;
  DWORD cookie = 0;
  std::atomic<bool> completed{false};
  try {
    BSTR requestText;
    ComCheck(order->get_request(&requestText));
    MSXML2::IXMLDOMDocument2Ptr request = MSXML2::createDOMDocument(true);
    if (request->loadXML(requestText) != VARIANT_TRUE) throw _com_error(E_INVALIDARG);
    // Fills the stream's terms, catalogs and sort before the first event lets a view see the
    // stream.
    stream.setStatus(readRequest(request, stream, RequestRun::kWaitressOrder));
    if (isCurrent(&stream)) raise(USER_EVENT_SERVER_STATUS, &stream, new CStatusEntryArray(stream.getStatus()));

    ComCheck(CComObject<CWaitressEventSink>::CreateInstance(&sink));
    // CreateInstance hands out the object with a count of zero, so this reference is the run's
    // own, released at the end.
    sink->AddRef();
    const DWORD thread = GetCurrentThreadId();
    // Captures locals of this function by reference, so the callback must not outlive it; it is
    // cleared below. The thread id is copied for the post.
    sink->onStatus = [&, thread](tagOrderStatus status) {
      // Nothing may escape into the COM caller, and a response that cannot be read must not keep
      // the completion test below from running.
      try {
        onOrderStatus(stream, order);
      } catch (const _com_error&) {
      } catch (const std::exception&) {
      }
      if (status == OS_COMPLETE || status == OS_ERROR) {
        completed = true;
        // The event may run inside GetMessageW below, which returns only
        // for a message: this one ends the wait.
        PostThreadMessageW(thread, WM_NULL, 0, 0);
      }
    };
    // Subscribed before the order is placed, so that its first events are not missed.
    ComCheck(AtlAdvise(waitress, sink->GetUnknown(), DIID__IWaitressEvents, &cookie));
    ComCheck(waitress->order(order, VARIANT_FALSE));
    // Events for this apartment are delivered through its message queue, so waiting means
    // dispatching. If the order ended during the call above, the loop is not entered; a quit
    // message (0) or an error (-1) also ends it.
    MSG message;
    while (!completed && GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  } catch (...) {
    markFailed(stream);
  }
  // Non-zero only after a successful subscription.
  if (cookie) AtlUnadvise(waitress, DIID__IWaitressEvents, cookie);
  if (sink) {
    sink->onStatus = nullptr;
    sink->Release();
  }
  // Raised after a failure as well, so a view waiting for the end of the search is told either
  // way.
  if (isCurrent(&stream)) raise(USER_EVENT_SEARCH_DONE, &stream);
}

CDataStreamThread::CDataStreamThread(IWaitress* waitress, IOrder* order, std::string queryText)
    : CDaemon("DataStreamThread", true, false, false), queryText_(std::move(queryText)) {
  if (waitress) com::marshalInterThread(IID_IWaitress, waitress, reinterpret_cast<void**>(&waitressRef_));
  if (order) com::marshalInterThread(IID_IOrder, order, reinterpret_cast<void**>(&orderRef_));
}

CDataStreamThread::~CDataStreamThread() {
  // Non-null only when run has not already released and cleared them.
  if (waitressRef_) waitressRef_->Release();
  if (orderRef_) orderRef_->Release();
}

DWORD CDataStreamThread::run() {
  raise(USER_EVENT_NEW_STREAM, nullptr);
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  DWORD result = 0;
  try {
    IWaitressPtr waitress;
    IOrderPtr order;
    // Fetches the interface for use on this thread; a failure makes the result -1 and skips the
    // run.
    if (waitressRef_ && FAILED(waitressRef_->QueryInterface(IID_IWaitress, reinterpret_cast<void**>(&waitress)))) {
      result = DWORD(-1);
    }
    if (orderRef_ && FAILED(orderRef_->QueryInterface(IID_IOrder, reinterpret_cast<void**>(&order)))) {
      result = DWORD(-1);
    }
    if (result == 0 && waitress && order) {
      // A new stream starts with one reference, which this takes over and drops at the end of the
      // block. Views that keep the stream live on their own references.
      CStreamRef stream = CStreamRef::adopt(CXmlResultStream::create());
      runOrder(static_cast<CXmlResultStream&>(*stream.get()), waitress.GetInterfacePtr(), order.GetInterfacePtr());
    } else if (result == 0 && waitress) {
      CStreamRef stream = CStreamRef::adopt(createSearchStream(queryText_, waitress.GetInterfacePtr()));
    }
  } catch (const _com_error&) {
  }
  // The interface pointers above are gone with their block, so these are the last ones, and all
  // must be released before COM is shut down on this thread.
  if (waitressRef_) waitressRef_->Release();
  if (orderRef_) orderRef_->Release();
  waitressRef_ = orderRef_ = nullptr;
  CoUninitialize();
  return result;
}

CXmlResultStream* createSearchStream(const std::string& queryText, IWaitress* waitress) {
  IOrderPtr order;
  // Both calls can throw, and both come before the stream exists, so a failure leaves no stream to
  // release.
  ComCheck(order.CreateInstance(CLSID_order, nullptr, CLSCTX_ALL));
  ComCheck(order->put_request(buildSearchRequest(queryText)));
  CXmlResultStream* stream = CXmlResultStream::create();
  runOrder(*stream, waitress, order.GetInterfacePtr());
  // Returned when the order has ended, failed ones included, with the creating reference, which
  // the caller must adopt or release.
  return stream;
}
