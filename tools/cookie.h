// Cookie: reads and writes the cookies of an address in the system's one
// cookie jar (platform/xml/cookiejar.h) for the pages and the retrieval
// cache (class CCookie, ProgID "Qortools.Cookie").
//
// Both methods answer S_OK whatever the jar does; the second argument is
// not used. HttpOnly cookies never reach the caller: this object serves
// page script.
//
// A page's object (made in the program hosting its view, with the view's
// site) works on the views' cookies too: setCookie adds the cookie there
// as well as to the jar, and getCookie answers the views' cookies.
#pragma once

#include "platform/com/ocidl.h"
#include "tools/qortools.h"

class CCookie : public CComObjectRootEx<CComSingleThreadModel>,
                public CComCoClass<CCookie, &CLSID_Cookie>,
                public IDispatchImpl<ICookie, &IID_ICookie, &LIBID_QORTOOLSLib>,
                public IObjectWithSiteImpl<CCookie> {
 public:
  BEGIN_COM_MAP(CCookie)
  COM_INTERFACE_ENTRY(ICookie)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(IObjectWithSite)
  END_COM_MAP()

  // The "name=value; ..." text of the cookies that apply to url when it
  // fits 1024 characters with its terminating zero; "" when there is none
  // or it does not fit (logged).
  HRESULT getCookie(BSTR url, BSTR Cookie, BSTR* data) override;
  // Stores data, one whole cookie with its attributes, as set by url.
  HRESULT setCookie(BSTR url, BSTR Cookie, BSTR data) override;
};
