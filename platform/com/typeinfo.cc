// Type descriptions, dispatch by DISPID and by name, and the parameter
// conversions of generated code.
#include "platform/com/internal.h"
#include "platform/com/wire.h"

namespace com::detail {

namespace {

// Maps a lower-case member name to the described members that have it. The map belongs to the type
// registry, so callers hold the registry's mutex while they use it.
std::unordered_map<std::string, std::vector<MemberRef>>& memberIndex() {
  return typeRegistry().byMember;
}

// The put flags are tested first, and either kind of put serves both. A method request also
// accepts a property get, because automation callers often cannot tell the two apart:
// DISPATCH_METHOD | DISPATCH_PROPERTYGET takes the method branch and matches both kinds. Flags
// with neither a put nor a method are read as a get.
bool kindMatches(WORD memberKind, WORD flags) {
  if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF))
    return memberKind == DISPATCH_PROPERTYPUT || memberKind == DISPATCH_PROPERTYPUTREF;
  if (flags & DISPATCH_METHOD)
    return memberKind == DISPATCH_METHOD || memberKind == DISPATCH_PROPERTYGET;
  return memberKind == DISPATCH_PROPERTYGET;
}

// The better of two members for `flags`: a method before a property get.
bool better(WORD candidate, WORD current, WORD flags) {
  if (flags & DISPATCH_METHOD)
    return candidate == DISPATCH_METHOD && current != DISPATCH_METHOD;
  // Without the method flag no candidate beats the current one, so the first match stays.
  return false;
}

// Walks from the interface to its bases, so the most derived match wins a tie, but a method found
// later, even in a base, replaces a property get. *owner receives the interface whose own table
// holds the member, which is what memberIndexOf and invoke need; it is left untouched when nothing
// matches.
const MemberInfo* findById(const InterfaceInfo& itf, DISPID id, WORD flags,
                           const InterfaceInfo** owner) {
  const MemberInfo* found = nullptr;
  for (const InterfaceInfo* i = &itf; i; i = i->base) {
    for (uint16_t m = 0; m < i->memberCount; ++m) {
      const MemberInfo& member = i->members[m];
      if (member.dispid != id || !kindMatches(member.kind, flags)) continue;
      if (!found || better(member.kind, found->kind, flags)) {
        found = &member;
        if (owner) *owner = i;
      }
    }
  }
  return found;
}

// An [in, out] parameter counts here and in nonRetvalCount, so the two counts differ by the
// [out]-only parameters.
size_t inCount(const MemberInfo& member) {
  size_t n = 0;
  for (uint16_t p = 0; p < member.paramCount; ++p)
    if (member.params[p].flags & kParamIn) ++n;
  return n;
}

size_t nonRetvalCount(const MemberInfo& member) {
  size_t n = 0;
  for (uint16_t p = 0; p < member.paramCount; ++p)
    if (!(member.params[p].flags & kParamRetval)) ++n;
  return n;
}

// The member must come from this owner's table; with a derived interface as owner the pointer
// difference would be meaningless.
uint16_t memberIndexOf(const InterfaceInfo& owner, const MemberInfo* member) {
  return uint16_t(member - owner.members);
}

}  // namespace

// Stores pointers to the library and its descriptions, not copies, so they must live as long as
// the registry is used. Registering the same TypeLibInfo again changes nothing and returns
// S_FALSE.
HRESULT registerTypeLib(const TypeLibInfo& lib) {
  TypeRegistry& reg = typeRegistry();
  std::lock_guard<std::mutex> hold(reg.mutex);
  if (!reg.libs.insert(&lib).second) return S_FALSE;
  auto& index = memberIndex();
  for (size_t i = 0; i < lib.interfaceCount; ++i) {
    const InterfaceInfo* itf = lib.interfaces[i];
    // The first description of an IID wins (a library and a program may both hold it).
    if (!reg.interfaces.emplace(*itf->iid, itf).second) continue;
    // Other interfaces can still be found by IID, but not through a member's name.
    if (!itf->automation) continue;
    // Inherited members are indexed under the derived interface too. Each entry therefore names
    // both the interface to query the object for and the owner whose table and invoke function
    // serve the member.
    for (const InterfaceInfo* owner = itf; owner; owner = owner->base)
      for (uint16_t m = 0; m < owner->memberCount; ++m)
        index[lower(owner->members[m].name)].push_back(MemberRef{itf, owner, m});
  }
  for (size_t i = 0; i < lib.classCount; ++i)
    reg.classes.emplace(*lib.classes[i]->clsid, lib.classes[i]);
  return S_OK;
}

// Looks up names[0] only, ignoring case, with the most derived interface first. With more than one
// name the result is DISP_E_UNKNOWNNAME even if ids[0] was found.
HRESULT dispGetIDsOfNames(const InterfaceInfo& itf, const char* const* names, UINT count,
                          DISPID* ids) {
  if (!ids || (count && !names)) return E_POINTER;
  if (count == 0) return S_OK;
  HRESULT hr = S_OK;
  ids[0] = DISPID_UNKNOWN;
  const std::string name = names[0] ? names[0] : "";
  // The break leaves only the member loop; the test of ids[0] is what ends the walk through the
  // bases.
  for (const InterfaceInfo* i = &itf; i && ids[0] == DISPID_UNKNOWN; i = i->base)
    for (uint16_t m = 0; m < i->memberCount; ++m)
      if (equalsNoCase(i->members[m].name, name)) {
        ids[0] = i->members[m].dispid;
        break;
      }
  if (ids[0] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
  // Named arguments are not supported: their names are unknown.
  for (UINT n = 1; n < count; ++n) {
    ids[n] = DISPID_UNKNOWN;
    hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

// Finds the member, puts the arguments in declaration order, lets the owner's invoke function make
// the call, then copies [out] values back to the caller's slots.
HRESULT dispInvoke(const InterfaceInfo& itf, void* object, DISPID id, WORD flags,
                   DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr) {
  const InterfaceInfo* owner = nullptr;
  const MemberInfo* member = findById(itf, id, flags, &owner);
  if (!member) return DISP_E_MEMBERNOTFOUND;
  DISPPARAMS empty;
  if (!params) params = &empty;
  if (params->cArgs && !params->rgvarg) return E_POINTER;
  // The one named argument accepted is DISPID_PROPERTYPUT, with which automation marks the new
  // value of a property.
  if (params->cNamedArgs > 1 ||
      (params->cNamedArgs == 1 &&
       (!params->rgdispidNamedArgs || params->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT)))
    return DISP_E_NONAMEDARGS;

  // rgvarg is reversed; with the full parameter list the [out]-only slots
  // are skipped on the way in and filled on the way out.
  const size_t ins = inCount(*member);
  // For ([in] a, [out] b, [out, retval] r) the counts are 1 and 2. A call with two arguments is
  // full: rgvarg[1] is a and rgvarg[0] is the slot for b. A call with one argument passes only a.
  // If there is no [out]-only parameter, both counts agree and the plain path is used.
  const bool full = params->cArgs == nonRetvalCount(*member) && params->cArgs != ins;
  std::vector<VARIANT> args;
  std::vector<VARIANT*> outSlots;
  size_t position = 0;
  for (uint16_t p = 0; p < member->paramCount; ++p) {
    const ParamInfo& param = member->params[p];
    if (param.flags & kParamRetval) continue;
    if (full) {
      VARIANT* slot = &params->rgvarg[params->cArgs - 1 - position];
      ++position;
      // An [in, out] slot goes into both lists: its value is passed in, and the slot is
      // overwritten on success.
      if (param.flags & kParamOut) outSlots.push_back(slot);
      if (param.flags & kParamIn) args.push_back(*slot);
    }
  }
  if (!full)
    for (UINT a = params->cArgs; a > 0; --a) args.push_back(params->rgvarg[a - 1]);

  std::vector<VARIANT> byref;
  CallFrame frame{args, result, &byref, argErr};
  // The index and the invoke function must both come from the owner, which may be a base of itf.
  HRESULT hr = owner->invoke(object, memberIndexOf(*owner, member), frame);
  if (SUCCEEDED(hr) && full)
    for (size_t i = 0; i < outSlots.size() && i < byref.size(); ++i) *outSlots[i] = byref[i];
  // These three codes blame the caller's arguments and are returned as they are. Without excepInfo
  // there is nowhere to put a description, so the method's own code is returned too.
  if (FAILED(hr) && excepInfo && hr != DISP_E_TYPEMISMATCH && hr != DISP_E_BADPARAMCOUNT &&
      hr != DISP_E_PARAMNOTOPTIONAL) {
    // A failure of the method itself travels as an exception, as type-library
    // dispatch reports it.
    std::string description, source;
    if (!ComGetErrorInfo(&description, &source)) description = hresultMessage(hr);
    *excepInfo = EXCEPINFO{};
    excepInfo->scode = hr;
    excepInfo->bstrDescription = description;
    excepInfo->bstrSource = source;
    return DISP_E_EXCEPTION;
  }
  return hr;
}

// The local description answers first. A single name it lacks may still be known to the target's
// own IDispatch, so only that case is passed on.
HRESULT proxyGetIDsOfNames(const InterfaceInfo& itf, CallTarget* target,
                           const char* const* names, UINT count, DISPID* ids) {
  HRESULT hr = dispGetIDsOfNames(itf, names, count, ids);
  if (hr == DISP_E_UNKNOWNNAME && count == 1)
    return target->dispatch()->GetIDsOfNames(IID_NULL, names, count, LOCALE_USER_DEFAULT, ids);
  return hr;
}

// A described member is called by name, with its description at hand for sorting the arguments. A
// DISPID without a matching member goes to the target's own IDispatch unchanged.
HRESULT proxyInvoke(const InterfaceInfo& itf, CallTarget* target, DISPID id, WORD flags,
                    DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr) {
  const MemberInfo* member = findById(itf, id, flags, nullptr);
  if (!member)
    return target->dispatch()->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, params, result,
                                      excepInfo, argErr);
  return invokeThrough(target, member->name, member, flags, params, result, excepInfo);
}

// The counterpart of dispInvoke for a target reached by name. member may be null; then no slot is
// known to be [out] and the arguments are only put in declaration order.
HRESULT invokeThrough(CallTarget* target, const std::string& name, const MemberInfo* member,
                      WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepInfo) {
  DISPPARAMS empty;
  if (!params) params = &empty;
  if (params->cArgs && !params->rgvarg) return E_POINTER;
  if (params->cNamedArgs > 1 ||
      (params->cNamedArgs == 1 &&
       (!params->rgdispidNamedArgs || params->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT)))
    return DISP_E_NONAMEDARGS;
  // With the full parameter list, [out]-only slots stay out of the call and
  // are filled from its by-reference values.
  std::vector<VARIANT> args;
  std::vector<VARIANT*> outSlots;
  const bool full = member && params->cArgs == nonRetvalCount(*member) &&
                    params->cArgs != inCount(*member);
  if (full) {
    size_t position = 0;
    for (uint16_t p = 0; p < member->paramCount; ++p) {
      const ParamInfo& param = member->params[p];
      if (param.flags & kParamRetval) continue;
      VARIANT* slot = &params->rgvarg[params->cArgs - 1 - position++];
      if (param.flags & kParamOut) outSlots.push_back(slot);
      if (param.flags & kParamIn) args.push_back(*slot);
    }
  } else {
    for (UINT a = params->cArgs; a > 0; --a) args.push_back(params->rgvarg[a - 1]);
  }
  std::vector<VARIANT> byref;
  HRESULT hr = target->invokeByName(name.c_str(), flags, args, result, &byref);
  // outSlots is empty unless the full list was given, so a plain call writes nothing back. Slots
  // and values are paired by position, and the shorter list sets the limit.
  if (SUCCEEDED(hr))
    for (size_t i = 0; i < outSlots.size() && i < byref.size(); ++i) *outSlots[i] = byref[i];
  // Unlike dispInvoke, every failure becomes an exception here, argument errors included; the
  // original code is kept in scode.
  if (FAILED(hr) && excepInfo) {
    std::string description;
    if (!ComGetErrorInfo(&description)) description = hresultMessage(hr);
    *excepInfo = EXCEPINFO{};
    excepInfo->scode = hr;
    excepInfo->bstrDescription = description;
    return DISP_E_EXCEPTION;
  }
  return hr;
}

// index counts only the [in] parameters, in declaration order. The pointer handed out leads into
// frame.args or to a shared default, so it must not outlive the frame. Too many arguments fail for
// whichever index is asked first.
HRESULT frameArg(CallFrame& frame, const MemberInfo& member, size_t index, const VARIANT** arg) {
  const size_t ins = inCount(member);
  if (frame.args.size() > ins) return DISP_E_BADPARAMCOUNT;
  if (index < frame.args.size()) {
    *arg = &frame.args[index];
    return S_OK;
  }
  // The index-th [in] parameter is missing: optional ones get their default.
  size_t n = 0;
  for (uint16_t p = 0; p < member.paramCount; ++p) {
    const ParamInfo& param = member.params[p];
    if (!(param.flags & kParamIn)) continue;
    // For ([in] a, [out] b, [in] c with a default) and one argument, index 1 skips b, counts a as
    // 0 and c as 1, and yields the default of c.
    if (n++ != index) continue;
    if (param.flags & kParamHasDefault) {
      *arg = param.defaultValue;
      return S_OK;
    }
    // Tested after the default, so a parameter with both flags gets its default. vtMissing is the
    // usual marker for an omitted argument, which interfaceFromVariant turns into a null pointer.
    if (param.flags & kParamOptional) {
      *arg = &vtMissing;
      return S_OK;
    }
    return DISP_E_BADPARAMCOUNT;
  }
  return DISP_E_BADPARAMCOUNT;
}

// Reports the position as rgvarg counts it, from the end: with three [in] parameters, index 0
// becomes 2. It returns hr unchanged, so a caller can report and return in one step.
HRESULT argError(CallFrame& frame, const MemberInfo& member, size_t index, HRESULT hr) {
  const size_t ins = inCount(member);
  if (frame.argErr && index < ins) *frame.argErr = UINT(ins - 1 - index);
  return hr;
}

// value must point to the exact C++ type listed for vt, as nothing checks the cast. An unlisted vt
// returns the VARIANT as constructed, without setting its type.
VARIANT makeScalar(VARTYPE vt, const void* value) {
  VARIANT v;
  switch (vt) {
    case VT_BSTR: v.bstrVal = *static_cast<const std::string*>(value); break;
    case VT_I2: v.iVal = *static_cast<const int16_t*>(value); break;
    case VT_I4: v.lVal = *static_cast<const int32_t*>(value); break;
    case VT_INT: v.intVal = *static_cast<const int*>(value); break;
    case VT_UI4: v.ulVal = *static_cast<const uint32_t*>(value); break;
    case VT_UINT: v.uintVal = *static_cast<const unsigned*>(value); break;
    case VT_UI1: v.bVal = *static_cast<const uint8_t*>(value); break;
    case VT_I8: v.llVal = *static_cast<const int64_t*>(value); break;
    case VT_R4: v.fltVal = *static_cast<const float*>(value); break;
    case VT_R8: v.dblVal = *static_cast<const double*>(value); break;
    case VT_DATE: v.date = *static_cast<const DATE*>(value); break;
    case VT_BOOL: v.boolVal = *static_cast<const VARIANT_BOOL*>(value); break;
    case VT_ERROR: v.scode = *static_cast<const SCODE*>(value); break;
    // Returned whole, so the inner type is kept and not overwritten with VT_VARIANT below.
    case VT_VARIANT: return *static_cast<const VARIANT*>(value);
    default: return v;
  }
  v.vt = vt;
  return v;
}

// The reverse of makeScalar, with a conversion when the types differ. A value that cannot be
// converted, for instance text that is no number for VT_I4, gives DISP_E_TYPEMISMATCH and leaves
// the destination untouched.
HRESULT readScalar(const VARIANT& source, VARTYPE vt, void* value) {
  if (vt == VT_VARIANT) {
    *static_cast<VARIANT*>(value) = source;
    return S_OK;
  }
  // Declared outside the branch because v may point to it until the copy below is done.
  VARIANT converted;
  const VARIANT* v = &source;
  if (source.vt != vt) {
    if (FAILED(VariantChangeType(&converted, &source, 0, vt))) return DISP_E_TYPEMISMATCH;
    v = &converted;
  }
  switch (vt) {
    case VT_BSTR: *static_cast<std::string*>(value) = v->bstrVal; break;
    case VT_I2: *static_cast<int16_t*>(value) = v->iVal; break;
    case VT_I4: *static_cast<int32_t*>(value) = v->lVal; break;
    case VT_INT: *static_cast<int*>(value) = v->intVal; break;
    case VT_UI4: *static_cast<uint32_t*>(value) = v->ulVal; break;
    case VT_UINT: *static_cast<unsigned*>(value) = v->uintVal; break;
    case VT_UI1: *static_cast<uint8_t*>(value) = v->bVal; break;
    case VT_I8: *static_cast<int64_t*>(value) = v->llVal; break;
    case VT_R4: *static_cast<float*>(value) = v->fltVal; break;
    case VT_R8: *static_cast<double*>(value) = v->dblVal; break;
    case VT_DATE: *static_cast<DATE*>(value) = v->date; break;
    case VT_BOOL: *static_cast<VARIANT_BOOL*>(value) = v->boolVal; break;
    case VT_ERROR: *static_cast<SCODE*>(value) = v->scode; break;
    default: return DISP_E_BADVARTYPE;
  }
  return S_OK;
}

// AddRef gives the VARIANT a reference of its own, and the caller keeps the one it had. A null
// pointer stays a typed null, and a vt other than VT_DISPATCH becomes VT_UNKNOWN.
VARIANT interfaceToVariant(IUnknown* value, VARTYPE vt) {
  VARIANT v;
  v.vt = vt == VT_DISPATCH ? VT_DISPATCH : VT_UNKNOWN;
  v.punkVal = value;
  if (value) value->AddRef();
  return v;
}

// S_OK does not promise an object: an empty, null or omitted value and a null pointer all succeed
// with *value null. An object obtained through QueryInterface carries a reference that the caller
// must release.
HRESULT interfaceFromVariant(const VARIANT& v, REFIID iid, void** value) {
  *value = nullptr;
  switch (v.vt) {
    case VT_EMPTY:
    case VT_NULL:
      return S_OK;
    case VT_ERROR:
      return v.scode == DISP_E_PARAMNOTFOUND ? S_OK : DISP_E_TYPEMISMATCH;
    case VT_DISPATCH:
    case VT_UNKNOWN:
      if (!v.punkVal) return S_OK;
      return SUCCEEDED(v.punkVal->QueryInterface(iid, value)) ? S_OK : DISP_E_TYPEMISMATCH;
    // Text can stand for an object passed by value, if a marshaller that reads text is installed.
    // E_NOINTERFACE from it means that the text does not fit this interface, so it is reported as
    // a wrong type; other failures keep their code.
    case VT_BSTR: {
      const ByValueMarshaller& m = byValueMarshaller();
      if (!m.fromText) return DISP_E_TYPEMISMATCH;
      HRESULT hr = m.fromText(v.bstrVal, iid, value);
      return hr == E_NOINTERFACE ? DISP_E_TYPEMISMATCH : hr;
    }
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

// Tries the described members first, since their descriptions drive the conversion of arguments
// and [out] values, and falls back to the object's own IDispatch. Either way the caller gets the
// method's own HRESULT, not DISP_E_EXCEPTION.
HRESULT invokeLocal(IUnknown* object, const std::string& member, WORD flags,
                    std::vector<VARIANT>& args, VARIANT* result, std::vector<VARIANT>* byref) {
  CComPtr<IDispatch> dispatch;
  object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch.p));
  DISPID id = DISPID_UNKNOWN;
  bool known = false;
  if (dispatch) {
    const char* name = member.c_str();
    known = SUCCEEDED(dispatch->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id));
  }

  // A copy, so that the lock is released before any call into the object. The mutex is not
  // recursive, and a method that looked up a type while it was held would deadlock.
  std::vector<MemberRef> candidates;
  {
    TypeRegistry& reg = typeRegistry();
    std::lock_guard<std::mutex> hold(reg.mutex);
    auto it = memberIndex().find(lower(member));
    if (it != memberIndex().end()) candidates = it->second;
  }
  // The default dispatch interface's member first, then any described
  // interface of the object that has the name.
  for (int pass = known ? 0 : 1; pass < 2; ++pass) {
    for (const MemberRef& ref : candidates) {
      const MemberInfo& m = ref.owner->members[ref.index];
      if (!kindMatches(m.kind, flags)) continue;
      // Pass 0 takes only members with the DISPID that the object's IDispatch gave for the name;
      // pass 1 takes any. If the name has no DISPID, pass 0 is skipped.
      if (pass == 0 && m.dispid != id) continue;
      // Prefer a method to a property get of the same name.
      if ((flags & DISPATCH_METHOD) && m.kind == DISPATCH_PROPERTYGET) {
        bool method = false;
        for (const MemberRef& other : candidates)
          if (other.itf == ref.itf && other.owner->members[other.index].kind == DISPATCH_METHOD)
            method = true;
        // The method may stand later in the list, so the get is passed over and the loop reaches
        // the method in its turn.
        if (method) continue;
      }
      void* itf = nullptr;
      // Candidates come from all registered interfaces with this name, so the object must confirm
      // that it has the interface.
      if (FAILED(object->QueryInterface(*ref.itf->iid, &itf)) || !itf) continue;
      CallFrame frame{args, result, byref, nullptr};
      HRESULT hr = ref.owner->invoke(itf, ref.index, frame);
      static_cast<IUnknown*>(itf)->Release();
      // The first interface that the object supports settles the call; if its method fails, no
      // other candidate is tried, which could run the action twice.
      return hr;
    }
  }
  if (!known) return ComReportError(DISP_E_UNKNOWNNAME, "Unknown name: " + member);

  // A hand-written IDispatch: [in] arguments only.
  std::vector<VARIANT> reversed(args.rbegin(), args.rend());
  DISPID putId = DISPID_PROPERTYPUT;
  DISPPARAMS params{reversed.data(), nullptr, UINT(reversed.size()), 0};
  // After the reversal the new value of a put is rgvarg[0], where the named argument belongs:
  // setting item 3 to "a" turns {3, "a"} into {"a", 3}. putId is a local because params keeps only
  // its address during Invoke.
  if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
    params.rgdispidNamedArgs = &putId;
    params.cNamedArgs = 1;
  }
  EXCEPINFO excep;
  UINT argErr = 0;
  HRESULT hr = dispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, result,
                                &excep, &argErr);
  // Unpacks the exception into the form a described call leaves: the method's code as the result
  // and its text as the error info. A zero scode becomes E_FAIL, so that the failure is not
  // returned as S_OK.
  if (hr == DISP_E_EXCEPTION) {
    hr = excep.scode ? excep.scode : E_FAIL;
    ComSetErrorInfo(excep.bstrDescription, excep.bstrSource);
  }
  return hr;
}

}  // namespace com::detail

using namespace com::detail;

// The description is used after the lock is gone, which relies on registered descriptions staying
// alive. An unknown IID gives null.
const com::InterfaceInfo* com::findInterfaceInfo(REFIID iid) {
  TypeRegistry& reg = typeRegistry();
  std::lock_guard<std::mutex> hold(reg.mutex);
  auto it = reg.interfaces.find(iid);
  return it == reg.interfaces.end() ? nullptr : it->second;
}

const com::CoClassInfo* com::findCoClassInfo(REFCLSID clsid) {
  TypeRegistry& reg = typeRegistry();
  std::lock_guard<std::mutex> hold(reg.mutex);
  auto it = reg.classes.find(clsid);
  return it == reg.classes.end() ? nullptr : it->second;
}

// The search of findById, but by name without regard to case. kind is read as DISPATCH_ flags, so
// DISPATCH_METHOD can also return a property get, and *owner is set only when a member is found.
const com::MemberInfo* com::findMember(const InterfaceInfo& itf, const std::string& name,
                                       WORD kind, const InterfaceInfo** owner) {
  const MemberInfo* found = nullptr;
  for (const InterfaceInfo* i = &itf; i; i = i->base) {
    for (uint16_t m = 0; m < i->memberCount; ++m) {
      const MemberInfo& member = i->members[m];
      if (!equalsNoCase(member.name, name) || !kindMatches(member.kind, kind)) continue;
      if (!found || better(member.kind, found->kind, kind)) {
        found = &member;
        if (owner) *owner = i;
      }
    }
  }
  return found;
}

// The entry point for calls by name. An object that answers IID_RemoteObject passes the call to
// its own invokeByName; any other is served in this process by invokeLocal.
HRESULT com::InvokeByName(IUnknown* object, const std::string& member, WORD flags,
                          std::vector<VARIANT>& args, VARIANT* result,
                          std::vector<VARIANT>* byref) {
  if (!object) return E_POINTER;
  RemoteObject* remote = nullptr;
  if (SUCCEEDED(object->QueryInterface(IID_RemoteObject, reinterpret_cast<void**>(&remote))) &&
      remote) {
    HRESULT hr = remote->invokeByName(member.c_str(), flags, args, result, byref);
    // Released only after the call, so the reference from QueryInterface keeps the object alive
    // while the call runs.
    remote->Release();
    return hr;
  }
  return invokeLocal(object, member, flags, args, result, byref);
}
