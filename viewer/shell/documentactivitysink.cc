/*
 * Connects a sink object to the document-activity connection point of a source and passes each
 * event's text on to a listener. Both sink classes share the helpers for connecting and
 * disconnecting and differ in lifetime and locking: one has a fixed reference count and a plain
 * listener pointer, the other guards its listener with a mutex.
 */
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

HRESULT adviseSink(IUnknown* source, IDispatch* sink, DWORD* cookie) {
  CComPtr<IConnectionPoint> point;
  HRESULT hr = connectionPoint(source, &point.p);
  if (FAILED(hr)) return hr;
  return point->Advise(sink, cookie);
}

HRESULT unadviseSink(IUnknown* source, DWORD* cookie) {
  // A cookie of 0 marks a sink that is not connected. It is cleared once Unadvise was called,
  // whatever that returned, but kept when the connection point could not be reached.
  if (*cookie == 0) return S_OK;
  CComPtr<IConnectionPoint> point;
  HRESULT hr = connectionPoint(source, &point.p);
  if (FAILED(hr)) return hr;
  hr = point->Unadvise(*cookie);
  *cookie = 0;
  return hr;
}

}  // namespace

CDocumentActivitySink::~CDocumentActivitySink() {
  CoDisconnectObject(static_cast<IDispatch*>(this), 0);
}

HRESULT CDocumentActivitySink::advise(IUnknown* source) {
  return adviseSink(source, static_cast<IDispatch*>(this), &cookie_);
}

HRESULT CDocumentActivitySink::unadvise(IUnknown* source) { return unadviseSink(source, &cookie_); }

HRESULT CDocumentActivitySink::documentActivity(BSTR xml) {
  if (CDocumentActivityListener* target = listener) target->onDocumentActivity(xml);
  return S_OK;
}

HRESULT CDocumentActivitySink::QueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  // No reference is added, since this object's count is fixed.
  if (iid == IID_IUnknown || iid == IID_IDispatch || iid == DIID__IDocumentActivityEvents) {
    *object = static_cast<IDispatch*>(this);
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

void CSharedDocumentActivitySink::setListener(CDocumentActivityListener* listener) {
  std::lock_guard<std::mutex> hold(lock_);
  listener_ = listener;
}

HRESULT CSharedDocumentActivitySink::advise(IUnknown* source) {
  return adviseSink(source, static_cast<IDispatch*>(this), &cookie_);
}

HRESULT CSharedDocumentActivitySink::unadvise(IUnknown* source) { return unadviseSink(source, &cookie_); }

HRESULT CSharedDocumentActivitySink::documentActivity(BSTR xml) {
  // Held during the listener's call, which is what makes setListener wait. The mutex is not
  // recursive, so a listener must not call setListener from inside its event.
  std::lock_guard<std::mutex> hold(lock_);
  if (listener_) listener_->onDocumentActivity(xml);
  return S_OK;
}
