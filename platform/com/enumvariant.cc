// IEnumVARIANT on the wire: its description (so that objects of this
// process answer its members by name and proxies can be made for it) and
// its proxy.
#include "platform/com/enumvariant.h"

#include "platform/com/internal.h"

#include <algorithm>

namespace com::detail {

namespace {

// The item count has no parameter of its own: the length of the returned array tells how many
// items came.
const ParamInfo kNextParams[] = {
    {"celt", VT_UI4, kParamIn, nullptr, nullptr},
    {"items", VT_VARIANT, uint8_t(kParamOut | kParamRetval), nullptr, nullptr},
};
const ParamInfo kSkipParams[] = {
    {"celt", VT_UI4, kParamIn, nullptr, nullptr},
    {"complete", VT_BOOL, uint8_t(kParamOut | kParamRetval), nullptr, nullptr},
};
const ParamInfo kCloneParams[] = {
    {"copy", VT_UNKNOWN, uint8_t(kParamOut | kParamRetval), &IID_IEnumVARIANT, nullptr},
};
// A member's position in this table, not its DISPID, is what invokeEnum switches on and celtOf
// indexes with, so reordering entries means renumbering the cases.
const MemberInfo kMembers[] = {
    {"Next", 1, DISPATCH_METHOD, 2, kNextParams},
    {"Skip", 2, DISPATCH_METHOD, 2, kSkipParams},
    {"Reset", 3, DISPATCH_METHOD, 0, nullptr},
    {"Clone", 4, DISPATCH_METHOD, 1, kCloneParams},
};

VARIANT variantArray(std::vector<VARIANT> items) {
  VARIANT v;
  v.vt = VT_ARRAY | VT_VARIANT;
  v.parray = std::make_shared<SAFEARRAY>();
  v.parray->elementType = VT_VARIANT;
  v.parray->variants = std::move(items);
  return v;
}

// Reads the leading count that Next and Skip share. A value that does not convert to VT_UI4 is
// reported through argError as argument 0 of that member.
HRESULT celtOf(CallFrame& frame, uint16_t member, ULONG* celt) {
  const MemberInfo& m = kMembers[member];
  const VARIANT* arg = nullptr;
  HRESULT hr = frameArg(frame, m, 0, &arg);
  if (FAILED(hr)) return hr;
  hr = fromVariant<VT_UI4>(*arg, celt);
  return FAILED(hr) ? argError(frame, m, 0, hr) : S_OK;
}

HRESULT invokeEnum(void* object, uint16_t member, CallFrame& frame) {
  auto* self = static_cast<IEnumVARIANT*>(object);
  HRESULT hr = S_OK;
  switch (member) {
    case 0: {  // Next: one batch at most, whatever the caller asked for
      ULONG celt = 0;
      if (FAILED(hr = celtOf(frame, member, &celt))) return hr;
      // A celt of 1000 gets 256 slots, so a huge count cannot force a huge allocation. A caller by
      // name has to ask again for the rest, as EnumProxy::Next does.
      std::vector<VARIANT> items(std::min(celt, kEnumBatch));
      ULONG fetched = 0;
      hr = self->Next(ULONG(items.size()), items.data(), &fetched);
      if (FAILED(hr)) return hr;
      // Drops the slots left unfilled; the min keeps a fetched count larger than the buffer from
      // growing the list.
      items.resize(std::min<size_t>(fetched, items.size()));
      if (frame.result) *frame.result = variantArray(std::move(items));
      return S_OK;
    }
    case 1: {  // Skip
      ULONG celt = 0;
      if (FAILED(hr = celtOf(frame, member, &celt))) return hr;
      hr = self->Skip(celt);
      if (FAILED(hr)) return hr;
      // S_OK and S_FALSE both count as success here, so the difference travels as the result value
      // and EnumProxy::Skip turns it back.
      if (frame.result) *frame.result = toVariant<VT_BOOL>(hr == S_OK ? VARIANT_TRUE : VARIANT_FALSE);
      return S_OK;
    }
    case 2:
      return self->Reset();
    case 3: {  // Clone
      IEnumVARIANT* copy = nullptr;
      hr = self->Clone(&copy);
      if (FAILED(hr)) return hr;
      if (frame.result) *frame.result = interfaceToVariant(copy, VT_UNKNOWN);
      // The VARIANT holds its own reference, so the one Clone gave is released whether or not a
      // result was wanted.
      if (copy) copy->Release();
      return S_OK;
    }
  }
  return DISP_E_MEMBERNOTFOUND;
}

// Has no reference count of its own: IUnknown goes to the identity. Both pointers are kept without
// AddRef, so identity and target must outlive the proxy.
class EnumProxy final : public IEnumVARIANT, public ProxyBase {
 public:
  EnumProxy(IUnknown* identity, CallTarget* target) : identity_(identity), target_(target) {}
  // The cast matters because the class has two bases: users of the void pointer treat it as an
  // IEnumVARIANT.
  void* interfacePointer() override { return static_cast<IEnumVARIANT*>(this); }
  HRESULT QueryInterface(REFIID iid, void** object) override {
    return identity_->QueryInterface(iid, object);
  }
  ULONG AddRef() override { return identity_->AddRef(); }
  ULONG Release() override { return identity_->Release(); }

  HRESULT Next(ULONG celt, VARIANT* rgVar, ULONG* fetched) override {
    if (fetched) *fetched = 0;
    if (celt && !rgVar) return E_POINTER;
    ULONG got = 0;
    // For a celt of 600 this asks for 256, 256 and 88. If the second batch brings only 100, the
    // loop ends with 356 items and S_FALSE. A celt of 0 sends nothing and gives S_OK.
    while (got < celt) {
      const ULONG asked = std::min(celt - got, kEnumBatch);
      std::vector<VARIANT> args{toVariant<VT_UI4>(asked)};
      VARIANT result;
      HRESULT hr = target_->invokeByName("Next", DISPATCH_METHOD, args, &result, nullptr);
      if (FAILED(hr)) return hr;
      // The size check protects rgVar: a list longer than asked could run past the caller's array.
      if (result.vt != (VT_ARRAY | VT_VARIANT) || !result.parray ||
          result.parray->variants.size() > asked)
        return ComReportError(E_UNEXPECTED, "The enumerator answered no list of items");
      for (VARIANT& item : result.parray->variants) rgVar[got++] = std::move(item);
      // Updated after each batch, so when a later call fails the caller still sees how many slots
      // were filled.
      if (fetched) *fetched = got;
      if (result.parray->variants.size() < asked) break;
    }
    return got == celt ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG celt) override {
    std::vector<VARIANT> args{toVariant<VT_UI4>(celt)};
    VARIANT result;
    HRESULT hr = target_->invokeByName("Skip", DISPATCH_METHOD, args, &result, nullptr);
    if (FAILED(hr)) return hr;
    VARIANT_BOOL complete = VARIANT_FALSE;
    if (FAILED(fromVariant<VT_BOOL>(result, &complete))) return E_UNEXPECTED;
    return complete ? S_OK : S_FALSE;
  }
  HRESULT Reset() override {
    std::vector<VARIANT> args;
    return target_->invokeByName("Reset", DISPATCH_METHOD, args, nullptr, nullptr);
  }
  HRESULT Clone(IEnumVARIANT** copy) override {
    if (!copy) return E_POINTER;
    *copy = nullptr;
    std::vector<VARIANT> args;
    VARIANT result;
    HRESULT hr = target_->invokeByName("Clone", DISPATCH_METHOD, args, &result, nullptr);
    if (FAILED(hr)) return hr;
    return interfaceFromVariant(result, IID_IEnumVARIANT, reinterpret_cast<void**>(copy));
  }

 private:
  IUnknown* identity_;
  CallTarget* target_;
};

ProxyBase* makeEnumProxy(IUnknown* identity, CallTarget* target) {
  return new EnumProxy(identity, target);
}

// The automation flag makes the interface callable by name and remotable although it derives from
// IUnknown, not IDispatch.
const InterfaceInfo kEnumInfo = {&IID_IEnumVARIANT, "IEnumVARIANT", nullptr, true,
                                 4, kMembers, &invokeEnum, &makeEnumProxy};
const InterfaceInfo* const kInterfaces[] = {&kEnumInfo};
// An array cannot be empty, so it holds one null; the class count of 0 in kStdOle keeps it from
// being counted as a class.
const CoClassInfo* const kClasses[] = {nullptr};
// The standard automation library's identifier.
constexpr GUID kStdOleLib = makeGuid("00020430-0000-0000-C000-000000000046");
const TypeLibInfo kStdOle = {&kStdOleLib, "stdole", "OLE Automation", 2, 0, nullptr,
                             1, kInterfaces, 0, kClasses};
// Initialising this constant is what runs the registration, as the program or library loads.
const HRESULT registered [[maybe_unused]] = registerTypeLib(kStdOle);

}  // namespace

}  // namespace com::detail

HRESULT com::getNewEnum(IUnknown* collection, IEnumVARIANT** enumerator) {
  if (!enumerator) return E_POINTER;
  *enumerator = nullptr;
  if (!collection) return E_POINTER;
  std::vector<VARIANT> args;
  VARIANT result;
  HRESULT hr = InvokeByName(collection, "_NewEnum", DISPATCH_METHOD | DISPATCH_PROPERTYGET, args,
                            &result);
  if (FAILED(hr)) return hr;
  // Either interface type will do, since the object is asked for IEnumVARIANT next; a null one is
  // refused before that call.
  if ((result.vt != VT_UNKNOWN && result.vt != VT_DISPATCH) || !result.punkVal)
    return ComReportError(E_NOINTERFACE, "_NewEnum answered no object");
  hr = result.punkVal->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(enumerator));
  return FAILED(hr) ? ComReportError(E_NOINTERFACE, "_NewEnum answered no enumerator") : S_OK;
}
