// The pop-up objects, their window and the page's external object.
#include "tools/qorpopup.h"

#include "platform/com/dispatch.h"
#include "platform/html/site.h"
#include "platform/ui/presswatch.h"
#include "platform/win/pumpuntil.h"
#include "tools/popupplace.h"
#include "tools/uimodule.h"

#include <glib.h>

#include <cmath>

namespace qortools {
namespace {

// How long the first page may take to load.
constexpr int kLoadSeconds = 30;

HRESULT member(IUnknown* object, const char* name, WORD flags, VARIANT* result,
               std::vector<VARIANT> args = {}) {
  return com::InvokeByName(object, name, flags, args, result);
}

// The value is converted, so an integer or numeric text serves as well as a double. On failure
// *value keeps what it had.
bool number(IUnknown* object, const char* name, double* value) {
  VARIANT v;
  if (FAILED(member(object, name, DISPATCH_PROPERTYGET, &v))) return false;
  VARIANT d;
  if (FAILED(VariantChangeType(&d, &v, 0, VT_R8))) return false;
  *value = d.dblVal;
  return true;
}

}  // namespace

// After any failure this object is gone: deleted directly while it has no window, through
// destroy() once it has one. The caller must then drop its pointer, as makeWindow does.
HRESULT PopupWindow::create(IDispatch* external) {
  if (!html::RegisterBrowserWindowClass()) {
    delete this;
    return ComReportError(E_FAIL, "No display for a pop-up");
  }
  const DWORD exStyle = WS_EX_TOOLWINDOW | WS_EX_TOPMOST | (quiet_ ? WS_EX_NOACTIVATE : 0);
  if (!Create(nullptr, RECT{0, 0, 0, 0}, "", WS_POPUP, exStyle)) {
    delete this;
    return ComReportError(E_FAIL, "The pop-up window could not be made");
  }
  HWND item = CreateWindowExW(0, html::kBrowserWindowClass, "", WS_CHILD | WS_VISIBLE, 0, 0, 1, 1,
                              m_hWnd, reinterpret_cast<HMENU>(intptr_t(kBrowserItem)), nullptr,
                              nullptr);
  browser_ = html::BrowserOfWindow(item);
  if (!browser_) {
    destroy();
    return ComReportError(E_FAIL, "The pop-up's browser could not be made");
  }
  browser_->Advise(this);
  if (external) browser_->put_External(external);
  // Set before Navigate: if the load ended during that call, setting it afterwards would undo the
  // news and the loop would wait its full 30 seconds.
  loading_ = true;
  browser_->Navigate("res://" + qortools::toolsLibraryPath() + "/blank.htm");
  // The caller writes into the document next: it must be there.
  const gint64 end = g_get_monotonic_time() + gint64(kLoadSeconds) * G_USEC_PER_SEC;
  // Ends when the page has loaded or failed, when the time is up, or when pumpWaitingMessages
  // returns false; none of these makes create() fail. Messages are handled here, so other code of
  // the program can run before create() returns.
  while (loading_ && g_get_monotonic_time() < end) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    if (!pumpWaitingMessages()) loading_ = false;
  }
  // The page fills the pop-up to its edges.
  CComPtr<IDispatch> document;
  VARIANT body, style;
  if (SUCCEEDED(browser_->get_Document(&document.p)) &&
      SUCCEEDED(member(document, "body", DISPATCH_PROPERTYGET, &body)) && body.vt == VT_DISPATCH &&
      body.pdispVal && SUCCEEDED(member(body.pdispVal, "style", DISPATCH_PROPERTYGET, &style)) &&
      style.vt == VT_DISPATCH && style.pdispVal) {
    // The first letter picks the value: border gets none, margin 0px, overflow hidden. A rule that
    // cannot be set is passed over.
    for (const char* rule : {"border", "margin", "overflow"}) {
      VARIANT value;
      value.vt = VT_BSTR;
      value.bstrVal = rule[0] == 'b' ? "none" : rule[0] == 'm' ? "0px" : "hidden";
      if (FAILED(member(style.pdispVal, rule, DISPATCH_PROPERTYPUT, nullptr, {value})))
        ComClearErrorInfo();
    }
  } else {
    ComClearErrorInfo();
  }
  return S_OK;
}

// The caller must not touch this object afterwards: it is deleted here or by OnFinalMessage.
// object_ is nulled before the window goes, so that a hide() set off by its closing finds nothing
// to release.
void PopupWindow::destroy() {
  if (watch_) ui::UnwatchOutsidePresses(watch_);
  watch_ = 0;
  if (browser_) {
    browser_->Advise(nullptr);
    browser_->put_External(nullptr);
  }
  browser_ = nullptr;
  object_ = nullptr;
  if (m_hWnd) {
    DestroyWindow();
  } else {
    delete this;
  }
}

// Gives the element's top left corner on the screen: its place in the view plus the screen
// position of the view's client area. With the view at 200,100 and the element at 12.6,30.2 the
// anchor is 213,130.
bool PopupWindow::anchorOf(const VARIANT& element, IUnknown* site, POINT* anchor) {
  if ((element.vt != VT_DISPATCH && element.vt != VT_UNKNOWN) || !element.punkVal) return false;
  // Where the element shows now, scrolled as it is, in its view.
  VARIANT box;
  if (FAILED(member(element.punkVal, "getBoundingClientRect", DISPATCH_METHOD, &box)) ||
      box.vt != VT_DISPATCH || !box.pdispVal) {
    ComClearErrorInfo();
    return false;
  }
  double left = 0, top = 0;
  if (!number(box.pdispVal, "left", &left) || !number(box.pdispVal, "top", &top)) {
    ComClearErrorInfo();
    return false;
  }
  // The view of the page that made this object.
  CComPtr<IOleWindow> container;
  HWND view = nullptr;
  if (!site ||
      FAILED(site->QueryInterface(IID_IOleWindow, reinterpret_cast<void**>(&container.p))) ||
      FAILED(container->GetWindow(&view)) || !view)
    return false;
  POINT origin{0, 0};
  ::ClientToScreen(view, &origin);
  anchor->x = origin.x + LONG(std::lround(left));
  anchor->y = origin.y + LONG(std::lround(top));
  return true;
}

HRESULT PopupWindow::show(LONG x, LONG y, LONG w, LONG h, const VARIANT& element,
                          IUnknown* site) {
  if (!m_hWnd) return ComReportError(E_FAIL, "The pop-up has no window");
  POINT anchor{0, 0};
  // Without a usable element x and y are screen coordinates. With one they count from its top left
  // corner, so a y equal to the element's height puts the pop-up right below it.
  if (!anchorOf(element, site, &anchor)) anchor = POINT{0, 0};
  RECT rect{anchor.x + x, anchor.y + y, anchor.x + x + w, anchor.y + y + h};
  const RECT desk{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  rect = clampToDesktop(rect, desk);
  const int cx = rect.right - rect.left, cy = rect.bottom - rect.top;
  if (!quiet_) {
    ::SetWindowPos(m_hWnd, HWND_TOPMOST, rect.left, rect.top, cx, cy, SWP_SHOWWINDOW);
    hold();
    return S_OK;
  }
  ::SetWindowPos(m_hWnd, nullptr, rect.left, rect.top, cx, cy, SWP_NOZORDER | SWP_NOACTIVATE);
  // A quiet pop-up is placed at once but shown by a posted message. Another show() before that
  // arrives only moves it, and the reference taken now keeps the object alive meanwhile.
  if (!::IsWindowVisible(m_hWnd) && !showPosted_) {
    showPosted_ = true;
    hold();
    PostMessageW(m_hWnd, kShowMessage, 0, 0);
  }
  return S_OK;
}

LRESULT PopupWindow::OnShowMessage(UINT, WPARAM, LPARAM, BOOL&) {
  if (!showPosted_) return 0;  // hidden before it showed
  showPosted_ = false;
  ::SetWindowPos(m_hWnd, HWND_TOPMOST, 0, 0, 0, 0,
                 SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE | SWP_SHOWWINDOW);
  ShowWindow(SW_SHOWNOACTIVATE);
  // The callback captures this, so both hide() and destroy() end the watch.
  if (!watch_) watch_ = ui::WatchOutsidePresses(m_hWnd, [this] { hide(); });
  return 0;
}

HRESULT PopupWindow::document(IDispatch** value) {
  if (!browser_) return ComReportError(E_FAIL, "The pop-up has no browser");
  return browser_->get_Document(value);
}

HRESULT PopupWindow::hide() {
  if (!m_hWnd) return S_OK;
  // A posted show counts as shown, because hold() was already called for it. Clearing showPosted_
  // makes OnShowMessage ignore the message still in the queue.
  const bool shown = ::IsWindowVisible(m_hWnd) || showPosted_;
  showPosted_ = false;
  if (watch_) ui::UnwatchOutsidePresses(watch_);
  watch_ = 0;
  if (!shown) return S_OK;
  ShowWindow(SW_HIDE);
  letGo();
  return S_OK;
}

bool PopupWindow::isOpen() const { return m_hWnd && ::IsWindowVisible(m_hWnd); }

void PopupWindow::hold() {
  if (held_ || !object_) return;
  held_ = true;
  object_->AddRef();
}

// The object may go with this reference: never inside one of its window's
// messages.
void PopupWindow::letGo() {
  if (!held_ || !object_) return;
  // Cleared before the release runs, so a show() in between takes a reference of its own and the
  // pending release only pays back the old one.
  held_ = false;
  g_idle_add(
      [](gpointer object) -> gboolean {
        static_cast<IUnknown*>(object)->Release();
        return G_SOURCE_REMOVE;
      },
      object_);
}

LRESULT PopupWindow::OnSize(UINT, WPARAM, LPARAM lParam, BOOL&) {
  if (HWND item = GetDlgItem(kBrowserItem))
    ::MoveWindow(item, 0, 0, LOWORD(lParam), HIWORD(lParam), TRUE);
  return 0;
}

LRESULT PopupWindow::OnActivate(UINT, WPARAM wParam, LPARAM, BOOL&) {
  if (LOWORD(wParam) == WA_INACTIVE) hide();
  return 0;
}

}  // namespace qortools

// ---------------------------------------------------------------- QORPopup2
HRESULT CQORPopup2::FinalConstruct() {
  CComObject<CQORPopupExternalDispatch>* external = nullptr;
  HRESULT hr = CComObject<CQORPopupExternalDispatch>::CreateInstance(&external);
  if (FAILED(hr)) return hr;
  external_ = external;
  external_->attach(this);
  hr = makeWindow(true, external_);
  if (FAILED(hr)) {
    external_->cut();
    external_.Release();
  }
  return hr;
}

void CQORPopup2::FinalRelease() {
  // Cut first: page script may still hold the external, and it must not reach a pop-up that is
  // being destroyed.
  if (external_) external_->cut();
  external_.Release();
  endWindow();
}

// ---------------------------------------------------------------- external
HRESULT CQORPopupExternalDispatch::show(LONG x, LONG y, LONG w, LONG h, VARIANT element) {
  if (!popup_) return ComReportError(E_FAIL, "The pop-up is gone");
  return popup_->show(x, y, w, h, element);
}

HRESULT CQORPopupExternalDispatch::get_document(IDispatch** value) {
  if (!value) return E_POINTER;
  *value = nullptr;
  if (!popup_) return ComReportError(E_FAIL, "The pop-up is gone");
  return popup_->get_document(value);
}

HRESULT CQORPopupExternalDispatch::hide() {
  // Differs from the pop-up's own hide(), which answers S_OK when there is no window.
  if (!popup_) return ComReportError(E_FAIL, "The pop-up is gone");
  return popup_->hide();
}

HRESULT CQORPopupExternalDispatch::get_isOpen(VARIANT_BOOL* value) {
  if (!value) return E_POINTER;
  if (!popup_) return ComReportError(E_FAIL, "The pop-up is gone");
  return popup_->get_isOpen(value);
}
