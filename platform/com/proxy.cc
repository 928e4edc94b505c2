// Proxies: objects of other processes, called over the wire.
#include "platform/com/direct.h"
#include "platform/com/enumvariant.h"
#include "platform/com/internal.h"
#include "platform/com/wire.h"

namespace com::detail {

namespace {

// A connection point of a remote object: Advise exports the sink.
class PointProxy final : public IConnectionPoint {
 public:
  // Holds a counted reference to the remote object, so that object outlives a connection point its
  // caller still keeps. The count of the point itself starts at 0: whoever creates one must AddRef
  // it, as FindConnectionPoint does.
  PointProxy(RemoteObject* owner, REFIID iid) : owner_(owner), iid_(iid) {}

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IConnectionPoint) {
      *object = static_cast<IConnectionPoint*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ULONG(++refs_); }
  // The point has its own count, apart from the remote object's. At 0 the deletion also drops
  // owner_, which may be the last reference to the remote object.
  ULONG Release() override {
    ULONG n = ULONG(--refs_);
    if (n == 0) delete this;
    return n;
  }
  HRESULT GetConnectionInterface(IID* iid) override {
    if (!iid) return E_POINTER;
    *iid = iid_;
    return S_OK;
  }
  HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) override {
    if (!container) return E_POINTER;
    // The container is a tear-off of the remote object, so its QueryInterface sets the result,
    // counts the reference and reports failure.
    return owner_->QueryInterface(IID_IConnectionPointContainer,
                                  reinterpret_cast<void**>(container));
  }
  HRESULT Advise(IUnknown* sink, DWORD* cookie) override {
    return owner_->advise(iid_, sink, cookie);
  }
  HRESULT Unadvise(DWORD cookie) override { return owner_->unadvise(cookie); }

 private:
  ~PointProxy() = default;
  CComPtr<RemoteObject> owner_;
  IID iid_;
  std::atomic<LONG> refs_{0};
};

// The IConnectionPointContainer of a remote object (its identity's tear-off).
class ContainerProxy final : public IConnectionPointContainer {
 public:
  // Keeps a plain pointer, as the remote object owns this tear-off and deletes it in its
  // destructor. A counted one would form a cycle and neither would go.
  explicit ContainerProxy(RemoteObject* owner) : owner_(owner) {}
  HRESULT QueryInterface(REFIID iid, void** object) override {
    // Forwarding all three IUnknown methods makes the container share the identity and lifetime of
    // the remote object: a reference to one is a reference to the other.
    return owner_->QueryInterface(iid, object);
  }
  ULONG AddRef() override { return owner_->AddRef(); }
  ULONG Release() override { return owner_->Release(); }
  HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) override {
    if (!point) return E_POINTER;
    // No call is made here, so success does not prove that the remote object has this connection
    // point. An iid it does not know shows up only as a failed Advise.
    auto* proxy = new PointProxy(owner_, iid);
    proxy->AddRef();
    *point = proxy;
    return S_OK;
  }

 private:
  RemoteObject* owner_;
};

}  // namespace

RemoteObject::RemoteObject(Bus& bus, std::string owner, std::string path)
    : bus_(bus), owner_(std::move(owner)), path_(std::move(path)) {}

RemoteObject::~RemoteObject() {
  // Tear-offs handed out by typedInterface are counted on this object, so they can be deleted only
  // here, once its count is gone.
  for (auto& [iid, proxy] : tearOffs_) delete proxy;
  delete static_cast<ContainerProxy*>(containerProxy_);
}

ULONG RemoteObject::AddRef() { return ULONG(++refs); }

ULONG RemoteObject::Release() {
  LONG n = --refs;
  if (n > 0) return ULONG(n);
  bus_.forgetProxy(this);
  if (!dead_) {
    // Gives back the references counted on the wire, one message for each: with wireRefs at 3,
    // three Release messages leave. They go one way, so letting go of a proxy does not wait for
    // the other program. A dead object is sent none.
    const uint32_t owed = wireRefs.exchange(0);
    for (uint32_t i = 0; i < owed; ++i)
      bus_.callOneWay(owner_, path_, kDispatchInterface, "Release", nullptr);
  }
  // Must stay last: the calls above still use bus_, owner_ and path_.
  delete this;
  return 0;
}

HRESULT RemoteObject::QueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  // These are answered here without asking the other program. IID_RemoteObject tells a proxy from
  // a local object. advise and objectLocation read its answer back as a RemoteObject*, so the
  // IDispatch part must lie at the object's own address.
  if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_RemoteObject ||
      iid == IID_IAgileObject) {
    *object = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }
  if (iid == IID_IConnectionPointContainer) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      // An event sink is only called, one way, and is not asked for connection points of its own.
      if (oneWay_) return E_NOINTERFACE;
      if (containerProxy_) {
        *object = containerProxy_;
        AddRef();
        return S_OK;
      }
    }
    bool supported = false;
    // Asked with the mutex released, since the question may go over the wire and wait for its
    // answer.
    HRESULT hr = remoteQueryInterface(iid, &supported);
    if (FAILED(hr)) return hr;
    if (!supported) return E_NOINTERFACE;
    std::lock_guard<std::mutex> hold(mutex_);
    // Looks again, because another thread may have made the container while the mutex was free.
    // Both then get the same one.
    if (!containerProxy_) containerProxy_ = new ContainerProxy(this);
    *object = containerProxy_;
    AddRef();
    return S_OK;
  }
  return typedInterface(iid, object);
}

// Gives a typed proxy for iid, in the cheapest way that will do: one made earlier, then a refusal
// remembered in unsupported_, then a new proxy. The other program is asked only if neither
// markSupported, makeEventSink nor an earlier success has settled that it supports iid.
HRESULT RemoteObject::typedInterface(REFIID iid, void** object) {
  bool known = false;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = tearOffs_.find(iid);
    if (it != tearOffs_.end()) {
      *object = it->second->interfacePointer();
      AddRef();
      return S_OK;
    }
    if (unsupported_.count(iid)) return E_NOINTERFACE;
    known = supported_.count(iid) || eventIids_.count(iid);
    if (oneWay_ && eventIids_.count(iid) && !findInterfaceInfo(iid)) {
      // An event interface nobody here describes: its calls go by DISPID
      // through IDispatch, which this object is.
      *object = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
  }
  const InterfaceInfo* info = findInterfaceInfo(iid);
  // Only described automation interfaces can be called over the wire.
  if (!info || !info->automation || !info->makeProxy) return E_NOINTERFACE;
  if (!known) {
    bool supported = false;
    HRESULT hr = remoteQueryInterface(iid, &supported);
    // A failed call is not a refusal: nothing is put in unsupported_, so a later request asks
    // again.
    if (FAILED(hr)) return hr;
    if (!supported) {
      std::lock_guard<std::mutex> hold(mutex_);
      unsupported_.insert(iid);
      return E_NOINTERFACE;
    }
  }
  ProxyBase* proxy = info->makeProxy(static_cast<IDispatch*>(this), this);
  std::lock_guard<std::mutex> hold(mutex_);
  // The set keeps duplicates out of supportedOrder_, whose order decides which interface is
  // searched first for a name or DISPID.
  if (supported_.insert(iid).second) supportedOrder_.push_back(iid);
  auto [it, inserted] = tearOffs_.emplace(iid, proxy);
  // Another thread may have stored a proxy for iid since the first look. Its proxy stays, as
  // callers may already hold it, and this one, which nobody has seen, goes.
  if (!inserted) delete proxy;
  *object = it->second->interfacePointer();
  AddRef();
  return S_OK;
}

// Records support learned elsewhere, so that a later typedInterface makes the proxy without a
// question over the wire.
void RemoteObject::markSupported(REFIID iid) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (supported_.insert(iid).second) supportedOrder_.push_back(iid);
}

// Turns this proxy into an event sink: from now on invokeByName sends without waiting for a reply,
// QueryInterface refuses the connection point container, and eventIid counts as supported without
// asking.
void RemoteObject::makeEventSink(REFIID eventIid) {
  std::lock_guard<std::mutex> hold(mutex_);
  oneWay_ = true;
  eventIids_.insert(eventIid);
}

std::vector<const InterfaceInfo*> RemoteObject::knownInterfaces() {
  std::vector<GUID> iids;
  {
    // The lists are copied under the mutex and the descriptions looked up after it is released.
    // Callers must not hold mutex_, which cannot be locked twice by one thread.
    std::lock_guard<std::mutex> hold(mutex_);
    // Event interfaces, then the others in the order they became known (the
    // one a creation asked for first): DISPIDs of different interfaces clash.
    for (const GUID& iid : eventIids_) iids.push_back(iid);
    for (const GUID& iid : supportedOrder_) iids.push_back(iid);
  }
  std::vector<const InterfaceInfo*> infos;
  // An interface without a description here is left out. One that is both an event and a supported
  // interface appears twice, which does not matter to searches that stop at the first match.
  for (const GUID& iid : iids)
    if (const InterfaceInfo* info = findInterfaceInfo(iid)) infos.push_back(info);
  return infos;
}

// Resolves only the first name, the member's. Further names, those of arguments, get
// DISPID_UNKNOWN and make the result DISP_E_UNKNOWNNAME, though ids[0] is still filled in.
HRESULT RemoteObject::GetIDsOfNames(REFIID, const char* const* names, UINT count, LCID,
                                    DISPID* ids) {
  if (!ids || (count && !names)) return E_POINTER;
  if (count == 0) return S_OK;
  const std::string name = names[0] ? names[0] : "";
  HRESULT hr = S_OK;
  ids[0] = DISPID_UNKNOWN;
  for (const InterfaceInfo* info : knownInterfaces()) {
    const char* one = name.c_str();
    if (SUCCEEDED(dispGetIDsOfNames(*info, &one, 1, &ids[0]))) break;
  }
  if (ids[0] == DISPID_UNKNOWN) {
    // A name no description here knows: the object will tell when called.
    std::lock_guard<std::mutex> hold(mutex_);
    const std::string key = lower(name);
    auto it = names_.find(key);
    // Invents a DISPID for the name and keeps it, so asking again gives the same number. Names are
    // matched through lower(), and ids_ keeps the spelling first asked for, which memberName
    // returns for the call.
    if (it == names_.end()) {
      it = names_.emplace(key, nextDynamicId_++).first;
      ids_[it->second] = name;
    }
    ids[0] = it->second;
  }
  for (UINT n = 1; n < count; ++n) {
    ids[n] = DISPID_UNKNOWN;
    hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

// Turns a DISPID back into the name the wire needs. An invented one is looked up first and leaves
// member null; otherwise each known interface is searched, then its bases. An empty result means
// that the id is unknown.
std::string RemoteObject::memberName(DISPID id, WORD flags, const MemberInfo** member) {
  *member = nullptr;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = ids_.find(id);
    if (it != ids_.end()) return it->second;
  }
  for (const InterfaceInfo* info : knownInterfaces()) {
    for (const InterfaceInfo* i = info; i; i = i->base) {
      for (uint16_t m = 0; m < i->memberCount; ++m) {
        const MemberInfo& candidate = i->members[m];
        if (candidate.dispid != id) continue;
        // Several members can share a DISPID, such as the getter and setter of a property, so the
        // name is looked up again with the flags of the call. The first match by DISPID serves if
        // that finds none.
        const MemberInfo* best = findMember(*info, candidate.name, flags);
        *member = best ? best : &candidate;
        return candidate.name;
      }
    }
  }
  // A collection's enumerator has the same name everywhere.
  if (id == DISPID_NEWENUM) return "_NewEnum";
  return {};
}

// The wire carries member names, not DISPIDs, so the id is resolved first. member is null when no
// description here covers the name.
HRESULT RemoteObject::Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params,
                             VARIANT* result, EXCEPINFO* excepInfo, UINT*) {
  const MemberInfo* member = nullptr;
  const std::string name = memberName(id, flags, &member);
  if (name.empty()) return DISP_E_MEMBERNOTFOUND;
  return invokeThrough(this, name, member, flags, params, result, excepInfo);
}

HRESULT RemoteObject::invokeByName(const char* member, WORD flags, std::vector<VARIANT>& args,
                                   VARIANT* result, std::vector<VARIANT>* byref) {
  // Cleared before anything can fail, so after an error the caller does not find values of an
  // earlier call.
  if (result) result->Clear();
  if (byref) byref->clear();
  if (dead_) return ComReportError(RPC_E_DISCONNECTED, hresultMessage(RPC_E_DISCONNECTED));
  bool oneWay;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Copied under the mutex, which is then free while the call is under way.
    oneWay = oneWay_;
  }
  MarshalContext ctx{owner_, !oneWay, {}};
  if (bus_.directUnwatched(owner_, kDispatchInterface)) {
    HRESULT hr = directInvoke(bus_, owner_, path_, member, flags, args, ctx, oneWay, result, byref);
    // A one-way call returns before the receiver has read its arguments, so what the encoding left
    // in ctx.lingering is handed to the bus instead of ending with this function.
    if (SUCCEEDED(hr) && oneWay) bus_.linger(std::move(ctx.lingering));
    return hr;
  }
  GVariant* encoded = nullptr;
  HRESULT hr = encodeArgs(bus_, args, ctx, &encoded);
  if (FAILED(hr)) return hr;
  GVariant* params =
      tupleOf({g_variant_new_string(member), g_variant_new_uint32(flags), encoded});
  if (oneWay) {
    hr = bus_.callOneWay(owner_, path_, kDispatchInterface, "Invoke", params);
    if (SUCCEEDED(hr)) bus_.linger(std::move(ctx.lingering));
    return hr;
  }
  GVariant* reply = nullptr;
  hr = bus_.call(owner_, path_, kDispatchInterface, "Invoke", params, &reply, nullptr, nullptr,
                 false);
  if (FAILED(hr)) return hr;
  static const GVariantType* const kReply = G_VARIANT_TYPE("((qv)a(qv))");
  // Expects the result as a pair of a 16-bit number and a variant, then an array of such pairs for
  // the by-reference arguments. The shape is checked before the items are taken out, as the reply
  // comes from another program.
  if (!g_variant_is_of_type(reply, kReply)) {
    g_variant_unref(reply);
    return ComReportError(RPC_S_CALL_FAILED, "The reply cannot be read");
  }
  GVariant* wireResult = itemOf(reply, 0);
  GVariant* wireByref = itemOf(reply, 1);
  // The two items hold references of their own, released below, so the reply can go now.
  g_variant_unref(reply);
  VARIANT decoded;
  hr = decodeVariant(bus_, wireResult, owner_, &decoded);
  std::vector<VARIANT> outs;
  if (SUCCEEDED(hr)) hr = decodeArgs(bus_, wireByref, owner_, &outs);
  g_variant_unref(wireResult);
  g_variant_unref(wireByref);
  if (FAILED(hr)) return hr;
  // Handed over only when both parts have been decoded: a failure in the by-reference values does
  // not leave the caller with half an answer.
  if (result) *result = std::move(decoded);
  if (byref) *byref = std::move(outs);
  return S_OK;
}

// The return value tells whether the question was answered, and supported what the answer was. A
// refusal is therefore S_OK with false. Answers are shared through the bus, by owner, path and
// iid, so another proxy for the same object need not ask again.
HRESULT RemoteObject::remoteQueryInterface(REFIID iid, bool* supported) {
  *supported = false;
  if (dead_) return RPC_E_DISCONNECTED;
  if (bus_.answeredInterface(owner_, path_, iid, supported)) return S_OK;
  GVariant* reply = nullptr;
  HRESULT hr = bus_.call(owner_, path_, kDispatchInterface, "QueryInterface",
                         g_variant_new("(s)", guidToString(iid).c_str()), &reply, nullptr,
                         nullptr, false);
  if (FAILED(hr)) return hr;
  // GLib writes a gboolean, which is an int, for "b". Passing the address of a bool would
  // overwrite its neighbours.
  gboolean answer = FALSE;
  g_variant_get(reply, "(b)", &answer);
  g_variant_unref(reply);
  *supported = answer;
  bus_.noteInterface(owner_, path_, iid, *supported);
  return S_OK;
}

HRESULT RemoteObject::advise(REFIID iid, IUnknown* sink, DWORD* cookie) {
  if (!sink || !cookie) return E_POINTER;
  *cookie = 0;
  if (dead_) return RPC_E_DISCONNECTED;
  CComPtr<IUnknown> identity;
  // The identity pointer is what gets exported, whichever interface of the sink the caller passed.
  sink->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity.p));
  if (!identity) return E_NOINTERFACE;
  RemoteObject* remoteSink = nullptr;
  if (SUCCEEDED(identity->QueryInterface(IID_RemoteObject, reinterpret_cast<void**>(&remoteSink))) &&
      remoteSink) {
    // Only the answer mattered, so the reference that came with it is given back at once.
    remoteSink->Release();
    // The wire names a sink by its path on the caller's own connection.
    return ComReportError(CONNECT_E_CANNOTCONNECT,
                          "An event sink must be an object of the advising program");
  }
  // Exporting counts a reference for the remote program, and the id forms the path it calls back
  // on: id 7 becomes /objects/7.
  const uint64_t id = bus_.exportObject(identity, owner_);
  const std::string sinkPath = "/objects/" + std::to_string(id);
  GVariant* reply = nullptr;
  HRESULT hr = bus_.call(owner_, path_, kDispatchInterface, "Advise",
                         g_variant_new("(so)", guidToString(iid).c_str(), sinkPath.c_str()),
                         &reply, nullptr, nullptr, false);
  if (FAILED(hr)) {
    // The reference counted for the owner was not taken.
    std::string description;
    // The description of the failed call is set aside during the clean-up and put back after it,
    // so the caller learns why Advise failed.
    bool hasDescription = ComGetErrorInfo(&description);
    bus_.releaseFromClient(id, owner_);
    if (hasDescription) ComSetErrorInfo(description);
    return hr;
  }
  guint32 wireCookie = 0;
  g_variant_get(reply, "(u)", &wireCookie);
  g_variant_unref(reply);
  *cookie = wireCookie;
  return S_OK;
}

// The cookie is the remote object's own number, passed back unchanged. The interface is not sent
// with it.
HRESULT RemoteObject::unadvise(DWORD cookie) {
  if (dead_) return RPC_E_DISCONNECTED;
  return bus_.call(owner_, path_, kDispatchInterface, "Unadvise",
                   g_variant_new("(u)", guint32(cookie)), nullptr, nullptr, nullptr, false);
}

}  // namespace com::detail

using namespace com::detail;

// Tells where a proxy's object lives. Returns false, with both outputs untouched, for null and for
// an object that is not a proxy. Either output may be null if not wanted.
bool com::objectLocation(IUnknown* object, std::string* owner, std::string* path) {
  if (!object) return false;
  RemoteObject* remote = nullptr;
  if (FAILED(object->QueryInterface(IID_RemoteObject, reinterpret_cast<void**>(&remote))) ||
      !remote)
    return false;
  if (owner) *owner = remote->owner();
  if (path) *path = remote->path();
  remote->Release();
  return true;
}
