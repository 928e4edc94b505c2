// CrossDomainHelper: the window of the top document and the hosting
// browser object of a page's window object, whatever the frame's domain
// (class CCrossDomainHelper, ProgID "Qortools.CrossDomainHelper").
//
// Both ask the window for IServiceProvider and the browser for the web
// browser application service (a page's objects answer it in the web
// process), and answer for top documents of "res" only: E_ACCESSDENIED for
// any other.
#pragma once

#include "tools/qortools.h"

class CCrossDomainHelper
    : public CComObjectRootEx<CComSingleThreadModel>,
      public CComCoClass<CCrossDomainHelper, &CLSID_CrossDomainHelper>,
      public IDispatchImpl<ICrossDomainHelper, &IID_ICrossDomainHelper, &LIBID_QORTOOLSLib> {
 public:
  BEGIN_COM_MAP(CCrossDomainHelper)
  COM_INTERFACE_ENTRY(ICrossDomainHelper)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  // The browser's Document, then its parentWindow. E_POINTER when the
  // window offers no IServiceProvider, no browser answers the service
  // query, or the document is no object; E_ACCESSDENIED when the
  // document's URL is not on "res"; a failing property read's own HRESULT
  // otherwise.
  HRESULT getSafeWindow(IDispatch* window, IDispatch** safeWindow) override;
  // The browser object itself: E_POINTER when the window offers no
  // IServiceProvider, the service query's own failure, E_ACCESSDENIED when
  // its Document's URL is not on "res".
  HRESULT getWebBrowser(IDispatch* window, IDispatch** browser) override;
};
