#include "runtime/aboutpage.h"

#include "platform/com/dispatch.h"
#include "platform/com/ptr.h"
#include "platform/win/msgloop.h"
#include "platform/win/pumpuntil.h"
#include "runtime/textcase.h"

#include <glib.h>

#include <chrono>

namespace {

constexpr char kPopupProgId[] = "Qortools.QORPopup2";
constexpr char kPageName[] = "aboutLumora.htm";
// A page that never completes (a broken resource) must not hold the
// program in this loop for ever.
constexpr auto kLoadBound = std::chrono::seconds(60);

HRESULT failed(const char* what, HRESULT hr) {
  g_warning("About: %s (0x%08X)", what, unsigned(hr));
  // A success code passed in by mistake becomes E_FAIL, so whatever is returned through here reads
  // as a failure.
  return FAILED(hr) ? hr : E_FAIL;
}

HRESULT get(IUnknown* object, const char* name, VARIANT* value) {
  std::vector<VARIANT> none;
  return com::InvokeByName(object, name, DISPATCH_PROPERTYGET, none, value);
}

HRESULT getNumber(IUnknown* object, const char* name, LONG* value) {
  VARIANT raw, number;
  HRESULT hr = get(object, name, &raw);
  if (SUCCEEDED(hr)) hr = VariantChangeType(&number, &raw, 0, VT_I4);
  if (SUCCEEDED(hr)) *value = number.lVal;
  return hr;
}

HRESULT getObject(IUnknown* object, const char* name, CComPtr<IDispatch>& value) {
  VARIANT raw;
  HRESULT hr = get(object, name, &raw);
  // A property that is empty, null or not an object fails here, so callers can use the pointer
  // after success without testing it.
  if (SUCCEEDED(hr) && (raw.vt != VT_DISPATCH || !raw.pdispVal)) hr = E_FAIL;
  if (SUCCEEDED(hr)) value = raw.pdispVal;
  return hr;
}

// The pop-up's document once it is the About page, complete.
bool completePage(IDispatch* popup, CComPtr<IDispatch>& document) {
  CComPtr<IDispatch> current;
  VARIANT address, state;
  if (FAILED(getObject(popup, "document", current)) || FAILED(get(current, "URL", &address)) ||
      address.vt != VT_BSTR || FAILED(get(current, "readyState", &state)) || state.vt != VT_BSTR)
    return false;
  // The first page of the pop-up is complete before the About page
  // replaces it.
  const std::string& url = address.bstrVal;
  const std::string name = std::string("/") + kPageName;
  // The length is tested first, since the subtraction would wrap around on a shorter address. The
  // leading slash makes the whole last segment match: "/xaboutLumora.htm" is not the page.
  if (url.size() < name.size() || !QOR::equalsIgnoringCase(url.substr(url.size() - name.size()), name))
    return false;
  if (state.bstrVal != "complete") return false;
  document = current;
  return true;
}

}  // namespace

std::string aboutPageAddress(const std::string& viewerFile) {
  return "res://" + viewerFile + "/" + kPageName;
}

HRESULT showAboutPage(const std::string& viewerFile, IDispatch** shown) {
  if (shown) *shown = nullptr;
  CLSID clsid;
  CComPtr<IDispatch> popup;
  HRESULT hr = CLSIDFromProgID(kPopupProgId, &clsid);
  if (SUCCEEDED(hr)) hr = popup.CoCreateInstance(clsid, nullptr, CLSCTX_ALL);
  if (FAILED(hr)) return failed("the pop-up cannot be made", hr);
  CComPtr<IDispatch> document;
  hr = getObject(popup, "document", document);
  if (FAILED(hr)) return failed("the pop-up has no document", hr);
  VARIANT address;
  address.vt = VT_BSTR;
  address.bstrVal = aboutPageAddress(viewerFile);
  std::vector<VARIANT> args{address};
  hr = com::InvokeByName(document, "location", DISPATCH_PROPERTYPUT, args, nullptr);
  if (FAILED(hr)) return failed("the page cannot be loaded", hr);
  // Loading puts another document in place of this one. completePage asks the pop-up for its
  // current document on each turn and fills the variable only on success.
  document.Release();

  const auto end = std::chrono::steady_clock::now() + kLoadBound;
  while (!completePage(popup, document)) {
    if (std::chrono::steady_clock::now() > end) return failed("the page never completed", E_FAIL);
    // Wakes for a message or after 50 ms, so the page's state is looked at again even when no
    // message arrives.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    if (!pumpWaitingMessages()) return failed("the program ends", E_ABORT);
  }

  CComPtr<IDispatch> body, view, screen;
  LONG width = 0, height = 0, screenWidth = 0, screenHeight = 0;
  hr = getObject(document, "body", body);
  if (SUCCEEDED(hr)) hr = getNumber(body, "scrollWidth", &width);
  if (SUCCEEDED(hr)) hr = getNumber(body, "scrollHeight", &height);
  if (SUCCEEDED(hr)) hr = getObject(document, "defaultView", view);
  if (SUCCEEDED(hr)) hr = getObject(view, "screen", screen);
  if (SUCCEEDED(hr)) hr = getNumber(screen, "width", &screenWidth);
  if (SUCCEEDED(hr)) hr = getNumber(screen, "height", &screenHeight);
  if (FAILED(hr)) return failed("the page's size cannot be read", hr);
  // Four entries are filled and the fifth stays empty. For a 400 by 300 page on a 1920 by 1080
  // screen they are 760, 390, 400 and 300.
  std::vector<VARIANT> place(5);
  const LONG values[] = {(screenWidth - width) / 2, (screenHeight - height) / 2, width, height};
  for (int i = 0; i < 4; ++i) {
    place[i].vt = VT_I4;
    place[i].lVal = values[i];
  }
  hr = com::InvokeByName(popup, "show", DISPATCH_METHOD, place, nullptr);
  if (FAILED(hr)) return failed("the pop-up cannot be shown", hr);
  // Hands the caller the reference without counting it again; when `shown` is null, the smart
  // pointer releases it at the return.
  if (shown) *shown = popup.Detach();
  return S_OK;
}
