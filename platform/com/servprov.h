// IServiceProvider: an object that hands out services of the object that
// hosts it, by service identifier (<servprov.h>). A page's window object
// offers it; the browser layer answers the web browser application service
// (SID_SWebBrowserApp) with its browser object.
#pragma once

#include "platform/com/com.h"

struct IServiceProvider : IUnknown {
  // The service `service` as interface `iid`; E_NOINTERFACE (or the
  // service's own failure) when there is none.
  virtual HRESULT QueryService(REFGUID service, REFIID iid, void** object) = 0;

 protected:
  ~IServiceProvider() = default;
};
inline constexpr IID IID_IServiceProvider = makeGuid("6D5140C1-7436-11CE-8034-00AA006009FA");
COM_DECLARE_INTERFACE(IServiceProvider, IID_IServiceProvider)

// The web browser application service and interface (IWebBrowserApp); the
// hosting browser object answers QueryService for it.
inline constexpr GUID SID_SWebBrowserApp = makeGuid("0002DF05-0000-0000-C000-000000000046");
inline constexpr IID IID_IWebBrowserApp = SID_SWebBrowserApp;
