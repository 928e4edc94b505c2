#include "viewer/view/xview.h"

#include "query/qorquery.h"
#include "visualview/host/viewwindow.h"

// ---- CVXStreamMediatorImpl

IUnknown* CVXStreamMediatorImpl::getWaitress() { return impl_ ? impl_->getWaitress() : nullptr; }

void CVXStreamMediatorImpl::loadView(IOrder* order) {
  IDispatch* request = nullptr;
  HRESULT hr = order->get_requestDOM(&request);
  if (FAILED(hr)) ComThrow(hr);
  MSXML2::IXMLDOMDocument* document = nullptr;
  if (request) {
    hr = request->QueryInterface(MSXML2::IID_IXMLDOMDocument, reinterpret_cast<void**>(&document));
    request->Release();
    if (FAILED(hr) && hr != E_NOINTERFACE) ComThrow(hr);
  }
  // The broker's order lives in its own process, and a document declared
  // as a plain object does not cross by value: the library view takes only
  // a document, so one is made here from the same request.
  if (!document) {
    BSTR text;
    hr = order->get_request(&text);
    if (FAILED(hr)) ComThrow(hr);
    MSXML2::IXMLDOMDocument2Ptr local = MSXML2::createDOMDocument(true);
    if (local->loadXML(text) != VARIANT_TRUE) ComThrow(E_INVALIDARG);
    document = local.GetInterfacePtr();
    document->AddRef();
  }
  try {
    if (impl_) impl_->runQuery(document);
  } catch (...) {
    document->Release();
    throw;
  }
  document->Release();
}

void CVXStreamMediatorImpl::cancelSearch(IUnknown* object) {
  if (!object) return;
  IWaitress* waitress = nullptr;
  if (SUCCEEDED(object->QueryInterface(IID_IWaitress, reinterpret_cast<void**>(&waitress))) && waitress) {
    const HRESULT hr = waitress->abort("");
    waitress->Release();
    if (FAILED(hr)) ComThrow(hr);
    return;
  }
  ILumoraQuery* query = nullptr;
  if (SUCCEEDED(object->QueryInterface(IID_ILumoraQuery, reinterpret_cast<void**>(&query))) && query) {
    const HRESULT hr = query->cancel();
    query->Release();
    if (FAILED(hr)) ComThrow(hr);
  }
}

// ---- CLumoraXView

CLumoraXView::CLumoraXView(Kivels::CKivel* skin) : CLumoraXView(std::make_unique<CLumoraXViewImpl>(skin)) {}

CLumoraXView::CLumoraXView(std::unique_ptr<CLumoraXViewImpl> impl) : impl_(std::move(impl)) {
  mediator = new CVXStreamMediatorImpl(impl_.get());
}

// The mediator lets go of the view's query object before the library view
// (and its thread) goes.
CLumoraXView::~CLumoraXView() {
  delete mediator;
  mediator = nullptr;
}

HWND CLumoraXView::createView(HWND parent) {
  if (!impl_) return nullptr;
  parentWindow = parent;
  viewWindow = impl_->createView(parent);
  return viewWindow;
}

void CLumoraXView::destroyView() {
  if (impl_) impl_->destroyView();
  viewWindow = nullptr;
}

IContextMenuHelper* CLumoraXView::getContextMenuHelper() {
  return impl_ ? impl_->getContextMenuHelper() : nullptr;
}

void CLumoraXView::doCommand(IContextMenuHelper* menu, MSXML2::IXMLDOMNode* command) {
  if (impl_) impl_->doCommand(menu, command);
}
