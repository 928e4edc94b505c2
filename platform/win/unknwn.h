// The root COM interfaces, as far as the base types need them.
//
// Stands in for <unknwn.h>/<oaidl.h>: IUnknown with its reference counting
// and IDispatch as the interface a VT_DISPATCH value holds, with its two
// automation methods; platform/com gives the rest of automation.
#pragma once

#include "platform/win/types.h"

struct IUnknown {
  virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

// Automation, as platform/com implements it (DISPPARAMS, EXCEPINFO and the
// by-name call are declared in platform/com/dispatch.h). Names are UTF-8 and
// matched without case.
using DISPID = LONG;
using LCID = DWORD;
struct DISPPARAMS;
struct EXCEPINFO;

struct IDispatch : IUnknown {
  virtual HRESULT GetIDsOfNames(REFIID riid, const char* const* names, UINT count, LCID lcid,
                                DISPID* dispIds) = 0;
  virtual HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD flags,
                         DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepInfo,
                         UINT* argErr) = 0;

 protected:
  ~IDispatch() = default;
};

inline constexpr IID IID_IUnknown = makeGuid("00000000-0000-0000-C000-000000000046");
inline constexpr IID IID_IDispatch = makeGuid("00020400-0000-0000-C000-000000000046");
