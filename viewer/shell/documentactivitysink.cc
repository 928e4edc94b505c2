#include "viewer/shell/documentactivitysink.h"

#include "platform/com/ptr.h"

namespace {

HRESULT connectionPoint(IUnknown* source, IConnectionPoint** point) {
  if (!source) return E_POINTER;
  CComPtr<IConnectionPointContainer> container;
  HRESULT hr = source->QueryInterface(IID_IConnectionPointContainer,
                                      reinterpret_cast<void**>(&container.p));
  if (FAILED(hr)) return hr;
  return container->FindConnectionPoint(DIID__IDocumentActivityEvents, point);
}

}  // namespace

CDocumentActivitySink::~CDocumentActivitySink() {
  CoDisconnectObject(static_cast<IDispatch*>(this), 0);
}

HRESULT CDocumentActivitySink::advise(IUnknown* source) {
  CComPtr<IConnectionPoint> point;
  HRESULT hr = connectionPoint(source, &point.p);
  if (FAILED(hr)) return hr;
  return point->Advise(static_cast<IDispatch*>(this), &cookie_);
}

HRESULT CDocumentActivitySink::unadvise(IUnknown* source) {
  if (cookie_ == 0) return S_OK;
  CComPtr<IConnectionPoint> point;
  HRESULT hr = connectionPoint(source, &point.p);
  if (FAILED(hr)) return hr;
  hr = point->Unadvise(cookie_);
  cookie_ = 0;
  return hr;
}

HRESULT CDocumentActivitySink::documentActivity(BSTR xml) {
  if (CDocumentActivityListener* target = listener) target->onDocumentActivity(xml);
  return S_OK;
}

HRESULT CDocumentActivitySink::QueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  if (iid == IID_IUnknown || iid == IID_IDispatch || iid == DIID__IDocumentActivityEvents) {
    *object = static_cast<IDispatch*>(this);
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}
