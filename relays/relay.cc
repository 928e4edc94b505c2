/*
 * Converts the arguments of an incoming event to the types its interface describes and passes them
 * on in a single call; it also gives the document-activity relay its first object. Nothing is
 * raised before the last argument is converted, so a handler gets the whole event or none of it.
 */
#include "relays/relay.h"

namespace {
constexpr UINT kMaxEventParameters = 8;
}  // namespace

bool relayEvent(const IID& diid, DISPID dispid, const DISPPARAMS* params,
                const std::function<void(VARIANT* reversed, UINT count)>& raise) {
  const com::InterfaceInfo* info = com::findInterfaceInfo(diid);
  if (!info || !params) return false;
  const com::MemberInfo* member = nullptr;
  // Only methods count, so a property with the same DISPID is not taken for the event.
  for (uint16_t m = 0; m < info->memberCount && !member; ++m)
    if (info->members[m].dispid == dispid && info->members[m].kind == DISPATCH_METHOD)
      member = &info->members[m];
  if (!member || member->paramCount > kMaxEventParameters || params->cArgs < member->paramCount)
    return false;
  const UINT count = member->paramCount;
  std::vector<VARIANT> reversed(count);
  for (UINT i = 0; i < count; ++i) {
    // Parameter i in declaration order is argument count-1-i.
    const VARIANT& arg = params->rgvarg[params->cArgs - 1 - i];
    // With 3 arguments for 2 parameters, parameter 0 is read from rgvarg[2] and stored in
    // reversed[1]; the surplus argument, rgvarg[0], is ignored.
    VARIANT& out = reversed[count - 1 - i];
    const VARTYPE vt = member->params[i].vt;
    if (vt == VT_VARIANT) {
      out = arg;
    } else if (vt == VT_DISPATCH || vt == VT_UNKNOWN) {
      // Stays null when the argument is no object or a null one; the event then goes on with a
      // null object instead of being dropped.
      void* object = nullptr;
      const IID& iid = vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown;
      if ((arg.vt == VT_DISPATCH || arg.vt == VT_UNKNOWN) && arg.punkVal &&
          FAILED(arg.punkVal->QueryInterface(iid, &object)))
        return false;
      out = com::detail::interfaceToVariant(static_cast<IUnknown*>(object), vt);
      if (object) static_cast<IUnknown*>(object)->Release();
    } else if (FAILED(VariantChangeType(&out, &arg, 0, vt))) {
      return false;
    }
  }
  raise(reversed.data(), count);
  return true;
}

HRESULT CDocumentActivityRelay::FinalConstruct() {
  // Must come first: it creates the sink that put_Object connects to the monitor.
  HRESULT hr = CRelay::FinalConstruct();
  if (FAILED(hr)) return hr;
  CComPtr<IDispatch> monitor;
  hr = CoCreateInstance(CLSID_DocumentActivityMonitor, nullptr, CLSCTX_ALL, IID_IDispatch,
                        reinterpret_cast<void**>(&monitor.p));
  if (FAILED(hr)) return hr;
  VARIANT value;
  value.vt = VT_DISPATCH;
  value.pdispVal = monitor;
  monitor->AddRef();
  return put_Object(value);
}
