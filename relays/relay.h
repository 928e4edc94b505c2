// The event relays of the pages (libqorRelays.so): page script can bind
// handlers only to objects declared in the page, so it declares a relay,
// gives it the object it made through `Object`, and handles the events the
// relay raises again, under the same names, DISPIDs and parameters.
//
//   WaitressRelay          the broker's waitress         _IWaitressEvents
//   RetrieverRelay         the retrieval cache's retriever _IRetrieverEvents
//   DocumentActivityRelay  a document-activity monitor   _IDocumentActivityEvents
//                          (the indexing service's one from the start)
//
// `Object` takes an object that has the class's interface (anything else
// leaves the relay empty) or no object: null, empty, 0 or false; any other
// value is E_INVALIDARG and the relay keeps its object. Each event's
// parameters are taken as the event interface's registered description
// says (at most eight); an event that cannot be resolved is dropped. A
// null site, and the relay's end, detach it from its object first.
// Relays are single-threaded, in the page's apartment.
#pragma once

#include "platform/com/ocidl.h"
#include "relays/qorrelays.h"

#include <functional>
#include <vector>

// Raises event `dispid` of `diid` again through `raise`, its arguments
// (DISPPARAMS order, last first) converted to the described types. False
// when the event is dropped.
bool relayEvent(const IID& diid, DISPID dispid, const DISPPARAMS* params,
                const std::function<void(VARIANT* reversed, UINT count)>& raise);

// The part of a relay that connects to the relayed object's events.
template <class Relay, class Events>
class CRelaySink : public CComObjectRootEx<CComSingleThreadModel>, public Events {
 public:
  BEGIN_COM_MAP(CRelaySink)
  COM_INTERFACE_ENTRY(Events)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  void setRelay(Relay* relay) { relay_ = relay; }

  HRESULT GetIDsOfNames(REFIID, const char* const* names, UINT count, LCID,
                        DISPID* ids) override {
    const com::InterfaceInfo* info = com::findInterfaceInfo(uuidof<Events>());
    if (!info) return DISP_E_UNKNOWNNAME;
    return com::detail::dispGetIDsOfNames(*info, names, count, ids);
  }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                 UINT*) override {
    Relay* relay = relay_;
    if (!relay) return S_OK;
    relayEvent(uuidof<Events>(), id, params, [relay, id](VARIANT* reversed, UINT count) {
      relay->FireInvoke(id, reversed, count);
    });
    return S_OK;
  }

 protected:
  // Typed deliveries (from another program) go through Invoke.
  HRESULT forward(DISPID id, std::vector<VARIANT> reversed) {
    DISPPARAMS params{reversed.data(), nullptr, UINT(reversed.size()), 0};
    return Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr, nullptr,
                  nullptr);
  }

 private:
  Relay* relay_ = nullptr;
};

// What the three relays share; Events is the relayed interface, Required
// the interface the object must have.
template <class T, const CLSID* pclsid, class Events, const IID* pdiid, class Required, class Sink>
class CRelay : public CComObjectRootEx<CComSingleThreadModel>,
               public CComCoClass<T, pclsid>,
               public IDispatchImpl<IRelay>,
               public IObjectWithSiteImpl<T>,
               public IConnectionPointContainerImpl<T>,
               public IConnectionPointImpl<T, pdiid>,
               public IProvideClassInfo2Impl<pclsid, pdiid>,
               public IObjectSafetyImpl<T, INTERFACESAFE_FOR_UNTRUSTED_CALLER> {
 public:
  DECLARE_NOT_AGGREGATABLE(T)

  HRESULT FinalConstruct() {
    HRESULT hr = CComObject<Sink>::CreateInstance(&sink_);
    if (FAILED(hr)) return hr;
    sink_->AddRef();
    sink_->setRelay(static_cast<T*>(this));
    return S_OK;
  }
  void FinalRelease() {
    // The object must not call a freed relay.
    detach();
    if (sink_) {
      sink_->setRelay(nullptr);
      sink_->Release();
      sink_ = nullptr;
    }
  }

  HRESULT get_Object(VARIANT* pVal) override {
    if (!pVal) return E_POINTER;
    pVal->Clear();
    if (object_) {
      pVal->vt = VT_DISPATCH;
      pVal->pdispVal = object_;
      object_->AddRef();
    } else {
      pVal->vt = VT_NULL;
    }
    return S_OK;
  }

  HRESULT put_Object(VARIANT value) override {
    CComPtr<IUnknown> unknown;
    if ((value.vt == VT_DISPATCH || value.vt == VT_UNKNOWN) && value.punkVal) {
      unknown = value.punkVal;
    } else if (value.vt != VT_NULL && value.vt != VT_DISPATCH && value.vt != VT_UNKNOWN) {
      VARIANT number;
      if (FAILED(VariantChangeType(&number, &value, 0, VT_I2)) || number.iVal != 0)
        return E_INVALIDARG;
    }
    CComPtr<IDispatch> next;
    if (unknown) {
      CComPtr<IUnknown> required;
      if (SUCCEEDED(unknown->QueryInterface(uuidof<Required>(),
                                            reinterpret_cast<void**>(&required.p))) &&
          required)
        required->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&next.p));
    }
    detach();
    object_ = next;
    if (object_) {
      CComPtr<IConnectionPointContainer> container;
      CComPtr<IConnectionPoint> point;
      if (SUCCEEDED(object_->QueryInterface(IID_IConnectionPointContainer,
                                            reinterpret_cast<void**>(&container.p))) &&
          container &&
          SUCCEEDED(container->FindConnectionPoint(*pdiid, &point.p)) &&
          SUCCEEDED(point->Advise(static_cast<Events*>(sink_), &cookie_)))
        point_ = point;
    }
    return S_OK;
  }

  HRESULT SetSite(IUnknown* site) override {
    if (!site) {
      VARIANT none;
      none.vt = VT_I2;
      none.iVal = 0;
      put_Object(none);
    }
    return IObjectWithSiteImpl<T>::SetSite(site);
  }

 private:
  void detach() {
    if (point_) {
      point_->Unadvise(cookie_);
      point_ = nullptr;
      cookie_ = 0;
    }
    object_ = nullptr;
  }

  CComObject<Sink>* sink_ = nullptr;
  CComPtr<IDispatch> object_;
  CComPtr<IConnectionPoint> point_;
  DWORD cookie_ = 0;
};

class CWaitressRelay;
class CWaitressRelaySink : public CRelaySink<CWaitressRelay, _IWaitressEvents> {
 public:
  HRESULT orderStatus(tagOrderStatus status, IDispatch* order) override {
    return forward(1, {com::detail::interfaceToVariant(order, VT_DISPATCH),
                       com::detail::toVariant<VT_I4>(LONG(status))});
  }
};

class CWaitressRelay
    : public CRelay<CWaitressRelay, &CLSID_WaitressRelay, _IWaitressEvents,
                    &DIID__IWaitressEvents, IWaitress,
                    CWaitressRelaySink> {
 public:
  BEGIN_COM_MAP(CWaitressRelay)
  COM_INTERFACE_ENTRY(IRelay)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(IObjectWithSite)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  COM_INTERFACE_ENTRY(IProvideClassInfo2)
  COM_INTERFACE_ENTRY(IProvideClassInfo)
  COM_INTERFACE_ENTRY(IObjectSafety)
  END_COM_MAP()
  BEGIN_CONNECTION_POINT_MAP(CWaitressRelay)
  CONNECTION_POINT_ENTRY(DIID__IWaitressEvents)
  END_CONNECTION_POINT_MAP()
};

class CRetrieverRelay;
class CRetrieverRelaySink : public CRelaySink<CRetrieverRelay, _IRetrieverEvents> {
 public:
  HRESULT stateChange(tagRequestState state) override {
    return forward(1, {com::detail::toVariant<VT_I4>(LONG(state))});
  }
  HRESULT onProgress(LONG progress, LONG progressMax) override {
    return forward(2, {com::detail::toVariant<VT_I4>(progressMax),
                       com::detail::toVariant<VT_I4>(progress)});
  }
};

class CRetrieverRelay
    : public CRelay<CRetrieverRelay, &CLSID_RetrieverRelay, _IRetrieverEvents,
                    &DIID__IRetrieverEvents, IRetriever,
                    CRetrieverRelaySink> {
 public:
  BEGIN_COM_MAP(CRetrieverRelay)
  COM_INTERFACE_ENTRY(IRelay)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(IObjectWithSite)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  COM_INTERFACE_ENTRY(IProvideClassInfo2)
  COM_INTERFACE_ENTRY(IProvideClassInfo)
  COM_INTERFACE_ENTRY(IObjectSafety)
  END_COM_MAP()
  BEGIN_CONNECTION_POINT_MAP(CRetrieverRelay)
  CONNECTION_POINT_ENTRY(DIID__IRetrieverEvents)
  END_CONNECTION_POINT_MAP()
};

class CDocumentActivityRelay;
class CDocumentActivityRelaySink
    : public CRelaySink<CDocumentActivityRelay, _IDocumentActivityEvents> {
 public:
  HRESULT documentActivity(BSTR xml) override {
    return forward(1, {com::detail::toVariant<VT_BSTR>(xml)});
  }
};

class CDocumentActivityRelay
    : public CRelay<CDocumentActivityRelay, &CLSID_DocumentActivityRelay,
                    _IDocumentActivityEvents, &DIID__IDocumentActivityEvents, IDocumentActivity,
                    CDocumentActivityRelaySink> {
 public:
  BEGIN_COM_MAP(CDocumentActivityRelay)
  COM_INTERFACE_ENTRY(IRelay)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(IObjectWithSite)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  COM_INTERFACE_ENTRY(IProvideClassInfo2)
  COM_INTERFACE_ENTRY(IProvideClassInfo)
  COM_INTERFACE_ENTRY(IObjectSafety)
  END_COM_MAP()
  BEGIN_CONNECTION_POINT_MAP(CDocumentActivityRelay)
  CONNECTION_POINT_ENTRY(DIID__IDocumentActivityEvents)
  END_CONNECTION_POINT_MAP()

  // Starts with the indexing service's monitor; fails as its creation
  // fails.
  HRESULT FinalConstruct();
};
