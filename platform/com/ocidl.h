// Interfaces of scriptable controls: the site a container gives an object
// (IObjectWithSite), the class and default event interface an object
// reports about itself (IProvideClassInfo2) and its safety for scripting
// (IObjectSafety), with ATL's implementations under ATL's names.
//
// Stands in for the parts of <ocidl.h> and <objsafe.h> the system uses.
// These interfaces are in-process only: they are not automation interfaces
// and are never reached through another program. IProvideClassInfo's
// GetClassInfo hands out the registered description of the class (there
// is no ITypeInfo here).
#pragma once

#include "platform/com/com.h"
#include "platform/com/dispatch.h"
#include "platform/com/ptr.h"

// ---------------------------------------------------------------- site
struct IObjectWithSite : IUnknown {
  virtual HRESULT SetSite(IUnknown* site) = 0;
  // E_FAIL when no site is held; E_NOINTERFACE when it lacks iid.
  virtual HRESULT GetSite(REFIID iid, void** site) = 0;

 protected:
  ~IObjectWithSite() = default;
};
inline constexpr IID IID_IObjectWithSite = makeGuid("FC4801A3-2BA9-11CF-A229-00AA003D7352");
COM_DECLARE_INTERFACE(IObjectWithSite, IID_IObjectWithSite)

// Holds the site in m_spUnkSite. A class that must act when the page
// leaves (a null site) overrides SetSite and calls this one.
template <class T>
class IObjectWithSiteImpl : public IObjectWithSite {
 public:
  HRESULT SetSite(IUnknown* site) override {
    m_spUnkSite = site;
    return S_OK;
  }
  HRESULT GetSite(REFIID iid, void** site) override {
    if (!site) return E_POINTER;
    *site = nullptr;
    if (!m_spUnkSite) return E_FAIL;
    return m_spUnkSite->QueryInterface(iid, site);
  }

  CComPtr<IUnknown> m_spUnkSite;
};

// ---------------------------------------------------------------- class info
constexpr DWORD GUIDKIND_DEFAULT_SOURCE_DISP_IID = 1;

struct IProvideClassInfo : IUnknown {
  // The registered description of the object's class.
  virtual HRESULT GetClassInfo(const com::CoClassInfo** info) = 0;

 protected:
  ~IProvideClassInfo() = default;
};
inline constexpr IID IID_IProvideClassInfo = makeGuid("B196B283-BAB4-101A-B69C-00AA00341D07");
COM_DECLARE_INTERFACE(IProvideClassInfo, IID_IProvideClassInfo)

struct IProvideClassInfo2 : IProvideClassInfo {
  // GUIDKIND_DEFAULT_SOURCE_DISP_IID: the default source interface;
  // E_INVALIDARG for another kind.
  virtual HRESULT GetGUID(DWORD kind, GUID* guid) = 0;

 protected:
  ~IProvideClassInfo2() = default;
};
inline constexpr IID IID_IProvideClassInfo2 = makeGuid("A6BC3AC0-DBAA-11CE-9DE3-00AA004BB851");
COM_DECLARE_INTERFACE(IProvideClassInfo2, IID_IProvideClassInfo2)

template <const CLSID* pcoclsid, const IID* psrcid>
class IProvideClassInfo2Impl : public IProvideClassInfo2 {
 public:
  HRESULT GetClassInfo(const com::CoClassInfo** info) override {
    if (!info) return E_POINTER;
    *info = com::findCoClassInfo(*pcoclsid);
    return *info ? S_OK : E_FAIL;
  }
  HRESULT GetGUID(DWORD kind, GUID* guid) override {
    if (!guid) return E_POINTER;
    *guid = GUID_NULL;
    if (kind != GUIDKIND_DEFAULT_SOURCE_DISP_IID) return E_INVALIDARG;
    *guid = *psrcid;
    return S_OK;
  }
};

// ---------------------------------------------------------------- safety
constexpr DWORD INTERFACESAFE_FOR_UNTRUSTED_CALLER = 0x1;
constexpr DWORD INTERFACESAFE_FOR_UNTRUSTED_DATA = 0x2;

struct IObjectSafety : IUnknown {
  virtual HRESULT GetInterfaceSafetyOptions(REFIID iid, DWORD* supported, DWORD* enabled) = 0;
  virtual HRESULT SetInterfaceSafetyOptions(REFIID iid, DWORD mask, DWORD enabled) = 0;

 protected:
  ~IObjectSafety() = default;
};
inline constexpr IID IID_IObjectSafety = makeGuid("CB5BDC81-93C1-11CF-8F20-00805F2CD064");
COM_DECLARE_INTERFACE(IObjectSafety, IID_IObjectSafety)

// Supports the options `supported`, for every interface: asking to enable
// or disable any other option is E_FAIL.
template <class T, DWORD supported>
class IObjectSafetyImpl : public IObjectSafety {
 public:
  HRESULT GetInterfaceSafetyOptions(REFIID, DWORD* supportedOptions,
                                    DWORD* enabledOptions) override {
    if (!supportedOptions || !enabledOptions) return E_POINTER;
    *supportedOptions = supported;
    *enabledOptions = m_dwCurrentSafety;
    return S_OK;
  }
  HRESULT SetInterfaceSafetyOptions(REFIID, DWORD mask, DWORD enabled) override {
    if (mask & ~supported) return E_FAIL;
    m_dwCurrentSafety = (m_dwCurrentSafety & ~mask) | (enabled & mask);
    return S_OK;
  }

  DWORD m_dwCurrentSafety = 0;
};

// ---------------------------------------------------------------- advise
// Connects `sink` to the connection point for `iid` of `source`, as ATL's
// helpers do; the cookie is 0 after a failure.
inline HRESULT AtlAdvise(IUnknown* source, IUnknown* sink, REFIID iid, DWORD* cookie) {
  if (!source || !sink || !cookie) return E_INVALIDARG;
  *cookie = 0;
  IConnectionPointContainer* container = nullptr;
  HRESULT hr = source->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
  if (FAILED(hr) || !container) return FAILED(hr) ? hr : E_NOINTERFACE;
  IConnectionPoint* point = nullptr;
  hr = container->FindConnectionPoint(iid, &point);
  container->Release();
  if (FAILED(hr) || !point) return FAILED(hr) ? hr : CONNECT_E_NOCONNECTION;
  hr = point->Advise(sink, cookie);
  point->Release();
  if (FAILED(hr)) *cookie = 0;
  return hr;
}

inline HRESULT AtlUnadvise(IUnknown* source, REFIID iid, DWORD cookie) {
  if (!source) return E_INVALIDARG;
  IConnectionPointContainer* container = nullptr;
  HRESULT hr = source->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
  if (FAILED(hr) || !container) return FAILED(hr) ? hr : E_NOINTERFACE;
  IConnectionPoint* point = nullptr;
  hr = container->FindConnectionPoint(iid, &point);
  container->Release();
  if (FAILED(hr) || !point) return FAILED(hr) ? hr : CONNECT_E_NOCONNECTION;
  hr = point->Unadvise(cookie);
  point->Release();
  return hr;
}
