/*
 * Holds an order's request and response as two XML documents, created empty with the object and
 * kept as long as it lives. Text goes in and out through string properties, while the live
 * documents are also handed out, so a change made one way shows in the other. The status is stored
 * as given, with no check on the order of its values.
 */
#include "broker/qorLumora/order.h"

#include "platform/com/dispatch.h"
#include "platform/xml/documentdispatch.h"

#include <strings.h>

namespace qorlumora {

HRESULT documentDispatch(const MSXML2::IXMLDOMDocument2Ptr& document, IDispatch** out) {
  return documentdispatch::documentDispatch(document, out);
}

CComPtr<IOrderAdmin> orderAdmin(IUnknown* order) {
  CComPtr<IOrderAdmin> admin;
  // The query hands over a counted reference, so it goes straight into the smart pointer; a
  // refused query leaves that null.
  if (order) order->QueryInterface(IID_IOrderAdmin, reinterpret_cast<void**>(&admin.p));
  return admin;
}

}  // namespace qorlumora

HRESULT COrder::FinalConstruct() {
  try {
    request_ = MSXML2::createDOMDocument(true);
    response_ = MSXML2::createDOMDocument(true);
    request_->setProperty("SelectionLanguage", "XPath");
    response_->setProperty("SelectionLanguage", "XPath");
    return S_OK;
  } catch (...) {
    return qorlumora::resultOfCurrentException();
  }
}

HRESULT COrder::get_requestDOM(IDispatch** pVal) { return qorlumora::documentDispatch(request_, pVal); }

HRESULT COrder::get_responseDOM(IDispatch** pVal) {
  return qorlumora::documentDispatch(response_, pVal);
}

namespace {

// A document without a root element reads as empty text with S_OK.
HRESULT documentText(const MSXML2::IXMLDOMDocument2Ptr& document, BSTR* pVal) {
  if (!pVal) return E_POINTER;
  try {
    *pVal = document->get_documentElement() ? document->get_xml() : std::string();
    return S_OK;
  } catch (...) {
    return qorlumora::resultOfCurrentException();
  }
}

// Malformed text gives S_FALSE, which is still a success code: a test with FAILED alone does not
// notice it.
HRESULT loadText(const MSXML2::IXMLDOMDocument2Ptr& document, const BSTR& text) {
  try {
    return document->loadXML(text) == VARIANT_TRUE ? S_OK : S_FALSE;
  } catch (...) {
    return qorlumora::resultOfCurrentException();
  }
}

}  // namespace

HRESULT COrder::get_request(BSTR* pVal) { return documentText(request_, pVal); }
HRESULT COrder::put_request(BSTR newVal) { return loadText(request_, newVal); }
HRESULT COrder::get_response(BSTR* pVal) {
  qorlumora::CStageTimer timer(&stages_, "order.responseText");
  HRESULT hr = documentText(response_, pVal);
  // Stopped by hand, not at the end of the scope, so that the time is taken before the flush.
  timer.stop();
  // A line of its own: the order's line was written when it completed.
  if (qorlumora::CStageRecord::enabled()) stages_.flush();
  return hr;
}
HRESULT COrder::put_response(BSTR newVal) { return loadText(response_, newVal); }

HRESULT COrder::get_status(tagOrderStatus* pVal) {
  if (!pVal) return E_POINTER;
  *pVal = status_.load();
  return S_OK;
}

HRESULT COrder::setStatus(tagOrderStatus status) {
  status_ = status;
  return S_OK;
}

HRESULT COrder::save(BSTR path) {
  try {
    MSXML2::IXMLDOMElementPtr request = request_->get_documentElement();
    MSXML2::IXMLDOMElementPtr response = response_->get_documentElement();
    if (!request || !response) return S_OK;
    MSXML2::IXMLDOMDocument2Ptr file = MSXML2::createDOMDocument(true);
    // Only the root elements are joined: an XML declaration in the middle would make the combined
    // text malformed.
    if (file->loadXML("<order>" + request->get_xml() + response->get_xml() + "</order>") !=
        VARIANT_TRUE)
      return S_OK;
    file->save(_variant_t(path));
  } catch (...) {
    // The order file is a debugging aid: its failure is not the caller's.
  }
  return S_OK;
}
