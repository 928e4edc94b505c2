// The cross-domain helper object.
#include "tools/crossdomainhelper.h"

#include "platform/com/dispatch.h"
#include "platform/com/servprov.h"

#include <glib.h>

#include <vector>

namespace {

// The object-valued property `name` of `object`; E_POINTER when it holds
// no object.
HRESULT objectProperty(IDispatch* object, const char* name, CComPtr<IDispatch>& value) {
  std::vector<VARIANT> args;
  VARIANT result;
  // The property is read by name with no arguments, so a getter that needs one fails here and its
  // HRESULT goes back unchanged.
  HRESULT hr = com::InvokeByName(object, name, DISPATCH_PROPERTYGET, args, &result);
  if (FAILED(hr)) return hr;
  // An empty or scalar result counts as a failure, so a caller that sees S_OK may use `value`
  // without a null check.
  if (result.vt != VT_DISPATCH || !result.pdispVal) return E_POINTER;
  value = result.pdispVal;
  return S_OK;
}

// The browser's top document, which must be a page of "res": its objects
// are for the system's own pages only.
HRESULT ourTopDocument(IDispatch* browser, CComPtr<IDispatch>& document) {
  HRESULT hr = objectProperty(browser, "Document", document);
  if (FAILED(hr)) return hr;
  std::vector<VARIANT> args;
  VARIANT url;
  if (FAILED(com::InvokeByName(document, "URL", DISPATCH_PROPERTYGET, args, &url)) ||
      url.vt != VT_BSTR || g_ascii_strncasecmp(url.bstrVal.c_str(), "res:", 4) != 0) {
    // The caller's pointer was filled before the check; releasing it keeps a refused document from
    // leaving this function.
    document.Release();
    return ComReportError(E_ACCESSDENIED, "The top page is no page of ours");
  }
  return S_OK;
}

}  // namespace

HRESULT CCrossDomainHelper::getSafeWindow(IDispatch* window, IDispatch** safeWindow) {
  if (!safeWindow) return E_POINTER;
  *safeWindow = nullptr;
  CComPtr<IServiceProvider> services;
  if (!window || FAILED(window->QueryInterface(IID_IServiceProvider,
                                               reinterpret_cast<void**>(&services))) ||
      !services)
    return E_POINTER;
  CComPtr<IDispatch> browser;
  if (FAILED(services->QueryService(SID_SWebBrowserApp, IID_IDispatch,
                                    reinterpret_cast<void**>(&browser))) ||
      !browser)
    return E_POINTER;
  CComPtr<IDispatch> document;
  HRESULT hr = ourTopDocument(browser, document);
  if (FAILED(hr)) return hr;
  CComPtr<IDispatch> top;
  // The window comes from the document just checked. Reading Document from the browser again could
  // yield another page that never passed the check.
  hr = objectProperty(document, "parentWindow", top);
  if (FAILED(hr)) return hr;
  *safeWindow = top.Detach();
  // Detach has moved the reference to the caller, who must release it; on the failure paths above
  // the out value stays null.
  return S_OK;
}

HRESULT CCrossDomainHelper::getWebBrowser(IDispatch* window, IDispatch** browser) {
  if (!browser) return E_POINTER;
  *browser = nullptr;
  CComPtr<IServiceProvider> services;
  if (!window || FAILED(window->QueryInterface(IID_IServiceProvider,
                                               reinterpret_cast<void**>(&services))) ||
      !services)
    return E_POINTER;
  CComPtr<IDispatch> found;
  HRESULT hr = services->QueryService(SID_SWebBrowserApp, IID_IDispatch,
                                      reinterpret_cast<void**>(&found.p));
  if (FAILED(hr)) return hr;
  // A query may succeed and still yield no object, which must be caught before the Document read
  // uses `found`.
  if (!found) return E_POINTER;
  // The document serves the check alone; its reference ends with this function.
  CComPtr<IDispatch> document;
  hr = ourTopDocument(found, document);
  if (FAILED(hr)) return hr;
  *browser = found.Detach();
  return S_OK;
}
