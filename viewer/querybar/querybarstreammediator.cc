/*
 * Passes each order's request to the query-bar view as a DOM document. It tries the request text
 * already known for the order, then the order's own document, then its text fetched anew, and the
 * first that works goes to runQuery. A null request still goes there, and empties the list.
 */
#include "viewer/querybar/querybarstreammediator.h"

#include "platform/com/com.h"
#include "viewer/querybar/querybarview.h"

CQueryBarStreamMediator::CQueryBarStreamMediator(CQueryBarView* v) : view(v) {}

CQueryBarStreamMediator::~CQueryBarStreamMediator() {
  if (waitress) waitress->Release();
}

IUnknown* CQueryBarStreamMediator::getWaitress() {
  if (waitress) waitress->AddRef();
  return waitress;
}

void CQueryBarStreamMediator::loadView(IOrder* order) {
  if (!order) return;
  const std::string known = requestOf(order);
  if (!known.empty()) {
    MSXML2::IXMLDOMDocument2Ptr request = MSXML2::createDOMDocument(false);
    request->setProperty("SelectionLanguage", "XPath");
    if (request->loadXML(known) == VARIANT_TRUE) {
      view->runQuery(request);
      return;
    }
  }
  IDispatch* dom = nullptr;
  const HRESULT hr = order->get_requestDOM(&dom);
  if (FAILED(hr)) _com_issue_error(hr);
  MSXML2::IXMLDOMDocument2Ptr request;
  if (dom) {
    void* document = nullptr;
    const HRESULT asked = dom->QueryInterface(MSXML2::IID_IXMLDOMDocument2, &document);
    // Released before the result is checked, so the error raised below does not leak it.
    dom->Release();
    // A missing interface is no error here: the request stays null and the text is tried next.
    if (asked != E_NOINTERFACE && FAILED(asked)) _com_issue_error(asked);
    if (SUCCEEDED(asked)) {
      auto* held = static_cast<MSXML2::IXMLDOMDocument2*>(document);
      request = held;
      held->Release();
    }
  }
  // An order of the broker's process hands no document over the bus: its
  // request text is the same document.
  if (!request) {
    BSTR text;
    if (SUCCEEDED(order->get_request(&text)) && !std::string(text).empty()) {
      MSXML2::IXMLDOMDocument2Ptr loaded = MSXML2::createDOMDocument(false);
      loaded->setProperty("SelectionLanguage", "XPath");
      if (loaded->loadXML(text) == VARIANT_TRUE) request = loaded;
    }
  }
  view->runQuery(request);
}
