// Automation: IDispatch by member name, type descriptions and the
// dispatch implementation that generated code builds on.
//
// Stands in for <oleauto.h> (DISPPARAMS, EXCEPINFO, DispInvoke) and the
// type-library side of ATL's IDispatchImpl. Every server describes its
// classes and interfaces in one type library description (typelib.py
// turns it into C++ at build time); the descriptions register themselves
// here, so any program that links an interface can call, serve and marshal
// it.
//
// Two ways to call a member:
//  - IDispatch::Invoke with a DISPID and DISPPARAMS (Windows' shape):
//    rgvarg holds the arguments in reverse order. Either the [in] and
//    [in,out] parameters only, or every non-retval parameter; in the second
//    form the [out] and [in,out] values are written back into their slots
//    (there is no VT_BYREF here). A property put passes its value as the
//    named argument DISPID_PROPERTYPUT.
//  - InvokeByName (the wire's shape): args = [in] and [in,out] parameters
//    in declaration order, result = the [out,retval] value, byref = every
//    [out] and [in,out] parameter in declaration order.
// Names are matched without case. A missing trailing [optional] argument
// is vtMissing, or its [defaultvalue]. Arguments of another type are
// converted as VariantChangeType converts them; DISP_E_TYPEMISMATCH (with
// *argErr = the argument's position, counted from the last) otherwise.
#pragma once

#include "platform/com/com.h"

#include <string>
#include <utility>
#include <vector>

constexpr WORD DISPATCH_METHOD = 0x1;
constexpr WORD DISPATCH_PROPERTYGET = 0x2;
constexpr WORD DISPATCH_PROPERTYPUT = 0x4;
constexpr WORD DISPATCH_PROPERTYPUTREF = 0x8;

constexpr DISPID DISPID_VALUE = 0;
constexpr DISPID DISPID_UNKNOWN = -1;
constexpr DISPID DISPID_PROPERTYPUT = -3;

constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;

constexpr HRESULT DISP_E_NONAMEDARGS = HRESULT(0x80020007u);

struct DISPPARAMS {
  VARIANTARG* rgvarg = nullptr;
  DISPID* rgdispidNamedArgs = nullptr;
  UINT cArgs = 0;
  UINT cNamedArgs = 0;
};

struct EXCEPINFO {
  WORD wCode = 0;
  WORD wReserved = 0;
  std::string bstrSource;
  std::string bstrDescription;
  std::string bstrHelpFile;
  DWORD dwHelpContext = 0;
  SCODE scode = 0;
};

inline constexpr IID IID_NULL{};

namespace com {

// ---------------------------------------------------------------- descriptions
// PARAMFLAG_* values.
constexpr uint8_t kParamIn = 0x1;
constexpr uint8_t kParamOut = 0x2;
constexpr uint8_t kParamRetval = 0x8;
constexpr uint8_t kParamOptional = 0x10;
constexpr uint8_t kParamHasDefault = 0x20;

struct ParamInfo {
  const char* name;
  VARTYPE vt;                  // VT_VARIANT for VARIANT; VT_DISPATCH/VT_UNKNOWN for interfaces
  uint8_t flags;               // kParam*
  const IID* iid;              // the interface of an interface parameter, else null
  const VARIANT* defaultValue; // with kParamHasDefault
};

struct MemberInfo {
  const char* name;
  DISPID dispid;
  WORD kind;                   // DISPATCH_METHOD, _PROPERTYGET, _PROPERTYPUT or _PROPERTYPUTREF
  uint16_t paramCount;
  const ParamInfo* params;
};

namespace detail {
class CallTarget;
class ProxyBase;
}  // namespace detail

// The arguments of one call in the wire's shape.
struct CallFrame {
  std::vector<VARIANT>& args;  // [in] and [in,out], declaration order; may be converted in place
  VARIANT* result;             // may be null
  std::vector<VARIANT>* byref; // may be null
  UINT* argErr;                // may be null
};

struct InterfaceInfo {
  const IID* iid;
  const char* name;
  const InterfaceInfo* base;   // null for IUnknown/IDispatch
  bool automation;             // dual or dispinterface: callable by name, remotable
  uint16_t memberCount;
  const MemberInfo* members;
  // Calls members[member] on `itf` (a pointer to this interface).
  HRESULT (*invoke)(void* itf, uint16_t member, CallFrame& frame);
  // A typed proxy over a call target; its interface delegates its
  // IUnknown to `identity`.
  detail::ProxyBase* (*makeProxy)(IUnknown* identity, detail::CallTarget* target);
};

struct TypeLibInfo;

struct CoClassInfo {
  const CLSID* clsid;
  const char* name;
  const char* description;      // "Properties Class"
  const char* progId;           // versioned, "QORProperties.Properties.1"; may be null
  const char* versionIndependentProgId;
  const char* threadingModel;   // "Apartment", "Free", "Both" or null
  bool singleUse;               // a new server process per object
  const IID* defaultInterface;  // may be null
  const IID* defaultSource;     // may be null
  const TypeLibInfo* typeLib;
  // An ActiveX control: its OLEMISC flags in decimal ("MiscStatus\\1"),
  // null for other classes, and the library's toolbox bitmap resource.
  const char* controlMiscStatus = nullptr;
  int toolboxBitmap = 0;
};

struct TypeLibInfo {
  const GUID* libid;
  const char* name;
  const char* helpString;
  WORD majorVersion;
  WORD minorVersion;
  const GUID* appId;            // may be null
  size_t interfaceCount;
  const InterfaceInfo* const* interfaces;
  size_t classCount;
  const CoClassInfo* const* classes;
  // The key under AppID that names the AppID; null: the program's file name.
  const char* appIdKey = nullptr;
};

const InterfaceInfo* findInterfaceInfo(REFIID iid);
const CoClassInfo* findCoClassInfo(REFCLSID clsid);
// The member of `kind` (or, for DISPATCH_METHOD|DISPATCH_PROPERTYGET, a
// method or else a property get) named `name`, searching the bases too.
const MemberInfo* findMember(const InterfaceInfo& itf, const std::string& name, WORD kind,
                             const InterfaceInfo** owner = nullptr);

// ---------------------------------------------------------------- by name
// Calls `member` of `object` in the wire's shape. On a proxy the call goes
// to the object's process; on an object of this process the member is
// found in the type descriptions of the interfaces the object answers (its
// default IDispatch first), and an object with a hand-written IDispatch is
// called through GetIDsOfNames and Invoke with [in] arguments only. A
// failure leaves its description in the thread's error info.
HRESULT InvokeByName(IUnknown* object, const std::string& member, WORD flags,
                     std::vector<VARIANT>& args, VARIANT* result,
                     std::vector<VARIANT>* byref = nullptr);

// ---------------------------------------------------------------- documents
// Documents cross a process boundary by value: the XML layer installs this
// so that an object that is a document travels as its text (VT_BSTR) and
// arrives, where a parameter or result is declared as a document
// interface, as a new local document.
struct ByValueMarshaller {
  // True, with the text, when `object` travels by value.
  bool (*toText)(IUnknown* object, std::string* text) = nullptr;
  // A new local object of `text` answering `iid`; E_NOINTERFACE when iid is
  // not an interface of such objects.
  HRESULT (*fromText)(const std::string& text, REFIID iid, void** object) = nullptr;
};
void setByValueMarshaller(const ByValueMarshaller& marshaller);

// ---------------------------------------------------------------- generated code
namespace detail {

// What a typed proxy calls: a remote object, or an object of another apartment.
class CallTarget {
 public:
  virtual HRESULT invokeByName(const char* member, WORD flags, std::vector<VARIANT>& args,
                               VARIANT* result, std::vector<VARIANT>* byref) = 0;
  virtual IDispatch* dispatch() = 0;

 protected:
  ~CallTarget() = default;
};

class ProxyBase {
 public:
  virtual ~ProxyBase() = default;
  virtual void* interfacePointer() = 0;
};

HRESULT registerTypeLib(const TypeLibInfo& lib);

// IDispatch of a typed proxy: DISPIDs are those of its own interface.
HRESULT proxyGetIDsOfNames(const InterfaceInfo& itf, CallTarget* target,
                           const char* const* names, UINT count, DISPID* ids);
HRESULT proxyInvoke(const InterfaceInfo& itf, CallTarget* target, DISPID id, WORD flags,
                    DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr);
// Invoke's DISPPARAMS in the wire's shape, through `target`; `member`
// (may be null) tells which slots are [out].
HRESULT invokeThrough(CallTarget* target, const std::string& name, const MemberInfo* member,
                      WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepInfo);

HRESULT dispGetIDsOfNames(const InterfaceInfo& itf, const char* const* names, UINT count,
                          DISPID* ids);
HRESULT dispInvoke(const InterfaceInfo& itf, void* object, DISPID id, WORD flags,
                   DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr);

// C++ parameter values to and from VARIANTs, by VARTYPE.
template <VARTYPE vt> struct VarType;
template <> struct VarType<VT_BSTR> { using type = BSTR; };
template <> struct VarType<VT_I2> { using type = int16_t; };
template <> struct VarType<VT_I4> { using type = LONG; };
template <> struct VarType<VT_INT> { using type = int; };
template <> struct VarType<VT_UI4> { using type = ULONG; };
template <> struct VarType<VT_UINT> { using type = UINT; };
template <> struct VarType<VT_UI1> { using type = BYTE; };
template <> struct VarType<VT_I8> { using type = LONGLONG; };
template <> struct VarType<VT_R4> { using type = float; };
template <> struct VarType<VT_R8> { using type = double; };
template <> struct VarType<VT_DATE> { using type = DATE; };
template <> struct VarType<VT_BOOL> { using type = VARIANT_BOOL; };
template <> struct VarType<VT_ERROR> { using type = SCODE; };
template <> struct VarType<VT_VARIANT> { using type = VARIANT; };

VARIANT makeScalar(VARTYPE vt, const void* value);
HRESULT readScalar(const VARIANT& v, VARTYPE vt, void* value);

template <VARTYPE vt>
VARIANT toVariant(const typename VarType<vt>::type& value) {
  return makeScalar(vt, &value);
}
template <VARTYPE vt>
HRESULT fromVariant(const VARIANT& v, typename VarType<vt>::type* value) {
  return readScalar(v, vt, value);
}
// The same for a value used once: a text (a large answer, often) or a
// VARIANT is moved rather than copied.
template <VARTYPE vt>
VARIANT toVariant(typename VarType<vt>::type&& value) {
  if constexpr (vt == VT_BSTR) {
    VARIANT v;
    v.vt = VT_BSTR;
    v.bstrVal = std::move(value);
    return v;
  } else if constexpr (vt == VT_VARIANT) {
    return std::move(value);
  } else {
    return makeScalar(vt, &value);
  }
}
template <VARTYPE vt>
HRESULT fromVariant(VARIANT&& v, typename VarType<vt>::type* value) {
  if constexpr (vt == VT_BSTR) {
    if (v.vt == VT_BSTR) {
      *value = std::move(v.bstrVal);
      return S_OK;
    }
  } else if constexpr (vt == VT_VARIANT) {
    *value = std::move(v);
    return S_OK;
  }
  return readScalar(v, vt, value);
}
// Interface values: `vt` is VT_DISPATCH or VT_UNKNOWN; the VARIANT holds
// its own reference. Reading QIs for `iid` (null clears *value); a text
// arriving for a document interface becomes a document.
VARIANT interfaceToVariant(IUnknown* value, VARTYPE vt);
HRESULT interfaceFromVariant(const VARIANT& v, REFIID iid, void** value);

// The argument `index` of a call frame, filling a missing optional one.
HRESULT frameArg(CallFrame& frame, const MemberInfo& member, size_t index, const VARIANT** arg);
// A conversion of argument `index` failed: notes its position (counted
// from the last argument, as DISPPARAMS counts) and returns hr.
HRESULT argError(CallFrame& frame, const MemberInfo& member, size_t index, HRESULT hr);

}  // namespace detail
}  // namespace com

// The dispatch implementation of a described interface I: GetIDsOfNames and
// Invoke from I's description, calling I's virtual methods. The extra
// parameters are accepted for ATL's spelling and not used.
template <class I, const IID* = nullptr, const GUID* = nullptr, WORD = 1, WORD = 0>
class IDispatchImpl : public I {
 public:
  HRESULT GetIDsOfNames(REFIID, const char* const* names, UINT count, LCID,
                        DISPID* ids) override {
    return com::detail::dispGetIDsOfNames(InterfaceTraits<I>::info(), names, count, ids);
  }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* excepInfo, UINT* argErr) override {
    return com::detail::dispInvoke(InterfaceTraits<I>::info(), static_cast<I*>(this), id, flags,
                                   params, result, excepInfo, argErr);
  }
};
