// References across the apartments of one process: calls on an object of a
// single-threaded apartment made from another thread run on the object's
// thread, the caller waiting as for a call to another program.
#include "platform/com/internal.h"
#include "platform/com/wire.h"

#include <condition_variable>

namespace com::detail {

namespace {

// Lets a thread use an object that lives in another apartment of the same process.
// marshalInterThread and wrapValues put an ApartmentProxy in place of an interface pointer, and
// the proxy passes calls to runIn, which posts the work to the object's home apartment and waits
// for its HRESULT and error text. Arguments are wrapped before they leave the caller's apartment
// and results before they leave the object's, so that interface pointers cross as references. The
// proxy owns its tear-offs and one count on the object.
inline constexpr IID IID_ApartmentProxy = makeGuid("1F7A3C52-9B0E-4D61-8E2A-5C4B7D9E0F31");

class ApartmentProxy;
HRESULT wrapValues(std::vector<VARIANT>& values, const std::shared_ptr<Apartment>& owner);

// Runs `work` in `home` and waits for it: an STA caller keeps serving its
// own COM calls meanwhile, so calls back into it cannot deadlock.
HRESULT runIn(const std::shared_ptr<Apartment>& home, const std::function<HRESULT()>& work) {
  // Posting to the thread that then waits would block the one thread able to run the work, so here
  // it runs at once.
  if (home->isCurrent()) return work();
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    HRESULT hr = S_OK;
    bool hasError = false;
    std::string description;
    GMainContext* wake = nullptr;
  };
  // Shared by count with the posted task, which still notifies after setting done, when the caller
  // may already have returned. What the lambdas capture by reference is last used inside work(),
  // before done is set.
  auto shared = std::make_shared<Shared>();
  std::shared_ptr<Apartment> caller = threadState().apartment;
  if (caller && caller->isCurrent()) shared->wake = caller->comContext();
  bool posted = home->post([shared, work] {
    ComClearErrorInfo();
    HRESULT hr;
    try {
      hr = work();
    } catch (...) {
      // An exception that got past this point would skip setting done and leave the caller
      // waiting.
      hr = ComResultOfCurrentException();
    }
    std::string description;
    bool hasError = FAILED(hr) && ComGetErrorInfo(&description);
    {
      std::lock_guard<std::mutex> hold(shared->mutex);
      shared->hr = hr;
      shared->hasError = hasError;
      shared->description = description;
      shared->done = true;
    }
    // Two kinds of waiter need two signals: a thread without a COM context sleeps on the condition
    // variable, an STA thread in its main context.
    shared->changed.notify_all();
    if (shared->wake) g_main_context_wakeup(shared->wake);
  });
  if (!posted) return ComReportError(RPC_E_DISCONNECTED, hresultMessage(RPC_E_DISCONNECTED));
  auto done = [&] {
    std::lock_guard<std::mutex> hold(shared->mutex);
    return shared->done;
  };
  if (shared->wake) {
    caller->waitUntil(done);
  } else {
    std::unique_lock<std::mutex> hold(shared->mutex);
    shared->changed.wait(hold, [&] { return shared->done; });
  }
  if (shared->hasError) ComSetErrorInfo(shared->description);
  return shared->hr;
}

// The real connection point `iid` of `identity`, in the object's apartment.
HRESULT findPoint(IUnknown* identity, REFIID iid, CComPtr<IConnectionPoint>& point) {
  // Must run in the object's apartment. The point comes back with a count that its CComPtr gives
  // back, so callers declare that inside the work they pass to runIn.
  CComPtr<IConnectionPointContainer> container;
  HRESULT hr = identity->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container.p));
  if (FAILED(hr)) return hr;
  return container->FindConnectionPoint(iid, &point.p);
}

// A connection point reached through a reference: the sink is advised as a
// reference to its own apartment, so that events run where it lives.
class PointReference final : public IConnectionPoint {
 public:
  // The count starts at 0, so the creator must AddRef before handing the pointer out. No pointer
  // to the real point is kept: Advise and Unadvise look it up again by iid_.
  PointReference(IDispatch* owner, IUnknown* identity, std::shared_ptr<Apartment> home, REFIID iid)
      : owner_(owner), identity_(identity), home_(std::move(home)), iid_(iid) {}

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid != IID_IUnknown && iid != IID_IConnectionPoint) return E_NOINTERFACE;
    *object = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ULONG(++refs_); }
  ULONG Release() override {
    const LONG n = --refs_;
    if (n == 0) delete this;
    return ULONG(n);
  }
  HRESULT GetConnectionInterface(IID* iid) override {
    if (!iid) return E_POINTER;
    *iid = iid_;
    return S_OK;
  }
  HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) override {
    if (!container) return E_POINTER;
    return owner_->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(container));
  }
  HRESULT Advise(IUnknown* sink, DWORD* cookie) override {
    if (!sink || !cookie) return E_POINTER;
    CComPtr<IUnknown> held;
    // Runs on the sink's own thread, since wrapping takes the current apartment as the home.
    // `held` outlives runIn, so the lambda may use the bare pointer.
    HRESULT hr = com::marshalInterThread(IID_IUnknown, sink, reinterpret_cast<void**>(&held.p));
    if (FAILED(hr)) return hr;
    IUnknown* reference = held.p;
    IUnknown* identity = identity_;
    const IID iid = iid_;
    return runIn(home_, [&, identity, iid] {
      CComPtr<IConnectionPoint> point;
      HRESULT hr = findPoint(identity, iid, point);
      return FAILED(hr) ? hr : point->Advise(reference, cookie);
    });
  }
  HRESULT Unadvise(DWORD cookie) override {
    IUnknown* identity = identity_;
    const IID iid = iid_;
    return runIn(home_, [identity, iid, cookie] {
      CComPtr<IConnectionPoint> point;
      HRESULT hr = findPoint(identity, iid, point);
      return FAILED(hr) ? hr : point->Unadvise(cookie);
    });
  }

 private:
  ~PointReference() = default;
  CComPtr<IDispatch> owner_;  // keeps the identity
  IUnknown* identity_;
  std::shared_ptr<Apartment> home_;
  IID iid_;
  std::atomic<LONG> refs_{0};
};

// The IConnectionPointContainer of a reference (its tear-off).
class ContainerReference final : public IConnectionPointContainer {
 public:
  // Counts go to the proxy, which owns this object through container_ and deletes it. owner_ is
  // therefore a bare pointer: a counted one would make a cycle that keeps both alive.
  ContainerReference(IDispatch* owner, IUnknown* identity, std::shared_ptr<Apartment> home)
      : owner_(owner), identity_(identity), home_(std::move(home)) {}
  HRESULT QueryInterface(REFIID iid, void** object) override { return owner_->QueryInterface(iid, object); }
  ULONG AddRef() override { return owner_->AddRef(); }
  ULONG Release() override { return owner_->Release(); }
  HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) override {
    if (!point) return E_POINTER;
    *point = nullptr;
    IUnknown* identity = identity_;
    // Asks only whether the point exists, so that an unknown iid fails here and not at the first
    // Advise. The real point is released inside the lambda, in its own apartment.
    HRESULT hr = runIn(home_, [identity, iid] {
      CComPtr<IConnectionPoint> real;
      return findPoint(identity, iid, real);
    });
    if (FAILED(hr)) return hr;
    auto* reference = new PointReference(owner_, identity_, home_, iid);
    reference->AddRef();
    *point = reference;
    return S_OK;
  }

 private:
  IDispatch* owner_;
  IUnknown* identity_;
  std::shared_ptr<Apartment> home_;
};

// Stands for one object of the apartment `home`. Pointers it hands out count on refs_, which as a
// whole stands for a single count on the object.
class ApartmentProxy final : public IDispatch, public CallTarget {
 public:
  ApartmentProxy(IUnknown* identity, std::shared_ptr<Apartment> home)
      : identity_(identity), home_(std::move(home)) {
    identity_->AddRef();
  }

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    // Answered without asking the object: IDispatch is claimed even if the object lacks it, and
    // calls then fail with its QueryInterface code. Claiming IAgileObject keeps wrapObject from
    // wrapping a proxy in another.
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IAgileObject ||
        iid == IID_ApartmentProxy) {
      *object = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    {
      // The lock is let go before each runIn below. An STA caller serves incoming calls while it
      // waits there, and one of them may query this proxy; with mutex_ held, the thread would
      // block on itself.
      std::lock_guard<std::mutex> hold(mutex_);
      auto it = tearOffs_.find(iid);
      if (it != tearOffs_.end()) {
        *object = it->second->interfacePointer();
        AddRef();
        return S_OK;
      }
    }
    if (iid == IID_IConnectionPointContainer) {
      IUnknown* identity = identity_;
      HRESULT hr = runIn(home_, [identity] {
        CComPtr<IConnectionPointContainer> container;
        return identity->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container.p));
      });
      if (FAILED(hr)) return hr;
      std::lock_guard<std::mutex> hold(mutex_);
      if (!container_) container_ = new ContainerReference(static_cast<IDispatch*>(this), identity_, home_);
      *object = static_cast<IConnectionPointContainer*>(container_);
      AddRef();
      return S_OK;
    }
    // Only described automation interfaces can be called by name.
    const InterfaceInfo* info = findInterfaceInfo(iid);
    if (!info || !info->automation || !info->makeProxy) return E_NOINTERFACE;
    IUnknown* identity = identity_;
    HRESULT hr = runIn(home_, [identity, iid] {
      void* itf = nullptr;
      HRESULT hr = identity->QueryInterface(iid, &itf);
      // The pointer serves only as a yes or no and goes back where it came from. A refusal is not
      // remembered, so the next request asks again.
      if (itf) static_cast<IUnknown*>(itf)->Release();
      return hr;
    });
    if (FAILED(hr)) return hr;
    ProxyBase* proxy = info->makeProxy(static_cast<IDispatch*>(this), this);
    std::lock_guard<std::mutex> hold(mutex_);
    // Another request for the same iid may have finished while the object was asked. Its tear-off
    // stays, since the pointer may be in use, and the one made here is deleted.
    auto [it, inserted] = tearOffs_.emplace(iid, proxy);
    if (!inserted) delete proxy;
    *object = it->second->interfacePointer();
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ULONG(++refs_); }
  ULONG Release() override {
    LONG n = --refs_;
    if (n > 0) return ULONG(n);
    // Copied because the posted task may run after `delete this`.
    IUnknown* identity = identity_;
    // The object's last reference from here is given back in its own apartment.
    if (home_->isCurrent() || !home_->post([identity] { identity->Release(); }))
      identity->Release();
    delete this;
    return 0;
  }

  HRESULT GetIDsOfNames(REFIID iid, const char* const* names, UINT count, LCID lcid,
                        DISPID* ids) override {
    IUnknown* identity = identity_;
    return runIn(home_, [=] {
      CComPtr<IDispatch> dispatch;
      HRESULT hr =
          identity->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch.p));
      if (FAILED(hr)) return hr;
      return dispatch->GetIDsOfNames(iid, names, count, lcid, ids);
    });
  }
  HRESULT Invoke(DISPID id, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* params,
                 VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr) override {
    DISPPARAMS empty;
    if (!params) params = &empty;
    if (params->cArgs && !params->rgvarg) return E_POINTER;
    std::vector<VARIANT> args(params->rgvarg, params->rgvarg + params->cArgs);
    HRESULT hr = wrapValues(args, currentApartment());
    if (FAILED(hr)) return hr;
    std::vector<DISPID> named(params->rgdispidNamedArgs,
                              params->rgdispidNamedArgs ? params->rgdispidNamedArgs +
                                                              params->cNamedArgs
                                                        : params->rgdispidNamedArgs);
    // Taken after wrapping, so that a slot differs later only if the callee wrote to it, not
    // because an object or array was replaced by its wrapped form.
    const std::vector<VARIANT> sent = args;
    std::vector<bool> changed(args.size(), false);
    VARIANT value;
    EXCEPINFO excep;
    UINT err = 0;
    IUnknown* identity = identity_;
    std::shared_ptr<Apartment> home = home_;
    hr = runIn(home_, [&] {
      CComPtr<IDispatch> dispatch;
      HRESULT hr = identity->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch.p));
      if (FAILED(hr)) return hr;
      DISPPARAMS call{args.data(), named.empty() ? nullptr : named.data(), UINT(args.size()),
                      UINT(named.size())};
      hr = dispatch->Invoke(id, iid, lcid, flags, &call, &value, excepInfo ? &excep : nullptr,
                            &err);
      // Values that come back (the result, slots the callee wrote) leave
      // their apartment as references to it.
      std::vector<VARIANT> back{value};
      for (size_t i = 0; i < args.size(); ++i) {
        const VARIANT& a = args[i];
        const VARIANT& b = sent[i];
        changed[i] = a.vt != b.vt || a.llVal != b.llVal || a.bstrVal != b.bstrVal ||
                     a.parray != b.parray;
        if (changed[i]) back.push_back(a);
      }
      if (FAILED(wrapValues(back, home))) return hr;
      // back holds the result and then the changed slots in order. If slots 0 and 2 of three
      // changed, it is {result, args[0], args[2]}: k = 1 goes to slot 0 and k = 2 to slot 2.
      value = back[0];
      for (size_t i = 0, k = 1; i < args.size(); ++i)
        if (changed[i]) args[i] = back[k++];
      return hr;
    });
    // Slots left alone are not copied back: they hold references made for the call, which would
    // replace the caller's own pointers.
    for (size_t i = 0; i < args.size(); ++i)
      if (changed[i]) params->rgvarg[i] = args[i];
    if (result) *result = value;
    if (argErr) *argErr = err;
    if (excepInfo && hr == DISP_E_EXCEPTION) *excepInfo = excep;
    return hr;
  }

  HRESULT invokeByName(const char* member, WORD flags, std::vector<VARIANT>& args,
                       VARIANT* result, std::vector<VARIANT>* byref) override {
    if (home_->isCurrent()) return invokeLocal(identity_, member, flags, args, result, byref);
    // Objects of the caller's apartment go along as references to it.
    std::shared_ptr<Apartment> caller = currentApartment();
    // Wraps inside the caller's vector, so args hold the references afterwards.
    HRESULT hr = wrapValues(args, caller);
    if (FAILED(hr)) return hr;
    IUnknown* identity = identity_;
    std::shared_ptr<Apartment> home = home_;
    std::string name = member;
    VARIANT value;
    std::vector<VARIANT> outs;
    // Results gather in value and outs and are handed over only when both the call and the
    // wrapping worked; on failure result and byref stay untouched.
    hr = runIn(home_, [&, identity, home] {
      HRESULT hr = invokeLocal(identity, name, flags, args, &value, &outs);
      if (FAILED(hr)) return hr;
      std::vector<VARIANT> values{value};
      hr = wrapValues(values, home);
      if (SUCCEEDED(hr)) hr = wrapValues(outs, home);
      if (SUCCEEDED(hr)) value = values[0];
      return hr;
    });
    if (FAILED(hr)) return hr;
    if (result) *result = value;
    if (byref) *byref = std::move(outs);
    return S_OK;
  }
  IDispatch* dispatch() override { return this; }

 private:
  ~ApartmentProxy() {
    for (auto& [iid, proxy] : tearOffs_) delete proxy;
    delete container_;
  }

  IUnknown* identity_;
  std::shared_ptr<Apartment> home_;
  std::atomic<LONG> refs_{0};
  std::mutex mutex_;
  std::map<GUID, ProxyBase*> tearOffs_;
  ContainerReference* container_ = nullptr;
};

// An interface value of apartment `owner`, as other threads may use it.
HRESULT wrapObject(VARIANT& v, const std::shared_ptr<Apartment>& owner) {
  // An object of the multithreaded apartment is not bound to one thread, so its pointer passes
  // unchanged, as does null.
  if (!v.punkVal || owner->kind() == Apartment::Kind::MTA) return S_OK;
  IUnknown* agile = nullptr;
  // Proxies, other apartments' references and free-threaded objects go as they are.
  if (SUCCEEDED(v.punkVal->QueryInterface(IID_IAgileObject, reinterpret_cast<void**>(&agile))) &&
      agile) {
    agile->Release();
    return S_OK;
  }
  // The proxy holds the IUnknown identity, whichever interface the value had. There is no table of
  // proxies: wrapping an object twice gives two proxies with different IUnknown pointers.
  CComPtr<IUnknown> identity;
  v.punkVal->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity.p));
  if (!identity) return E_NOINTERFACE;
  auto* proxy = new ApartmentProxy(identity, owner);
  proxy->AddRef();
  VARIANT wrapped;
  wrapped.vt = v.vt;
  if (v.vt == VT_DISPATCH) {
    wrapped.pdispVal = proxy;
  } else {
    wrapped.punkVal = static_cast<IDispatch*>(proxy);
  }
  v = std::move(wrapped);
  return S_OK;
}

// Wraps in place and descends into arrays of variants, nested ones too. It stops at the first
// failure, when earlier values are already wrapped.
HRESULT wrapValues(std::vector<VARIANT>& values, const std::shared_ptr<Apartment>& owner) {
  for (VARIANT& v : values) {
    HRESULT hr = S_OK;
    if (v.vt == VT_DISPATCH || v.vt == VT_UNKNOWN) {
      hr = wrapObject(v, owner);
    } else if (v.vt == (VT_ARRAY | VT_VARIANT) && v.parray) {
      // The array may be shared with the caller's copy: wrap a copy.
      auto copy = std::make_shared<SAFEARRAY>(*v.parray);
      hr = wrapValues(copy->variants, owner);
      v.parray = copy;
    }
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

}  // namespace

}  // namespace com::detail

using namespace com::detail;

// Must be called in the apartment that owns `object`, because the current apartment is recorded as
// its home. If wrapObject leaves the pointer as it is, the result is the object's own interface
// and no proxy.
HRESULT com::marshalInterThread(REFIID iid, IUnknown* object, void** reference) {
  if (!reference) return E_POINTER;
  *reference = nullptr;
  if (!object) return E_INVALIDARG;
  VARIANT v;
  v.vt = VT_UNKNOWN;
  v.punkVal = object;
  object->AddRef();
  HRESULT hr = wrapObject(v, currentApartment());
  if (FAILED(hr)) return hr;
  return v.punkVal->QueryInterface(iid, reference);
}
