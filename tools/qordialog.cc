// The HTML dialog object and its page's external object.
#include "tools/qordialog.h"

#include "platform/html/resscheme.h"
#include "platform/html/site.h"

#include <glib.h>

#include <algorithm>

namespace {

// The item's class is the browser control's.
constexpr DWORD kTemplateStyle = WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME |
                                 DS_SETFONT;

// Tells a missing option from one stored as 0. When the option is missing, *value keeps what the
// caller put there.
bool stored(const DialogOptions& options, const char* name, int32_t* value = nullptr) {
  auto it = options.find(name);
  if (it == options.end()) return false;
  if (value) *value = it->second;
  return true;
}

}  // namespace

// ---------------------------------------------------------------- site
HRESULT CQORDlgSite::close() {
  // A null dialog_ means that no dialog stands behind the site any more; each call of the page
  // then fails with E_FAIL.
  if (!dialog_) return ComReportError(E_FAIL, "The dialog is closed");
  dialog_->closeFromPage();
  return S_OK;
}

HRESULT CQORDlgSite::get_returnValue(VARIANT* value) {
  if (!value) return E_POINTER;
  if (!dialog_) return ComReportError(E_FAIL, "The dialog is closed");
  return VariantCopy(value, &dialog_->returnValue());
}

HRESULT CQORDlgSite::put_returnValue(VARIANT value) {
  if (!dialog_) return ComReportError(E_FAIL, "The dialog is closed");
  dialog_->returnValue() = value;
  return S_OK;
}

HRESULT CQORDlgSite::get_dialogArguments(VARIANT* value) {
  if (!value) return E_POINTER;
  if (!dialog_) return ComReportError(E_FAIL, "The dialog is closed");
  return VariantCopy(value, &dialog_->dialogArguments());
}

// ---------------------------------------------------------------- dialog
DialogTemplate CQORDialog::dialogTemplate(const DialogOptions& options) {
  DialogTemplate t;
  t.style = kTemplateStyle;
  // The browser item below gets the same size, so it fills the dialog from the start; OnSize keeps
  // it so.
  t.cx = 114;
  t.cy = 54;
  t.fontName = "MS Sans Serif";
  t.fontSize = 8;
  t.items = {{html::kBrowserWindowClass, kBrowserItem, "", WS_CHILD | WS_VISIBLE | WS_TABSTOP, 0,
              0, 114, 54}};
  int32_t value = 0;
  // Only a stored 0 takes the sizing frame away; without the option the dialog stays resizable.
  if (stored(options, "resizable", &value) && value == 0)
    t.style = (t.style & ~WS_THICKFRAME) | DS_MODALFRAME;
  // Must follow the "resizable" step, whose DS_MODALFRAME it removes again. With resizable 0 and
  // unadorned 1 just WS_POPUP, WS_VISIBLE and DS_SETFONT remain; with unadorned alone the sizing
  // frame stays.
  if (stored(options, "unadorned", &value) && value != 0)
    t.style &= ~(WS_CAPTION | WS_SYSMENU | DS_MODALFRAME);
  return t;
}

HWND CQORDialog::owner() const {
  // A page's dialog belongs to the window showing the page.
  if (HWND window = html::siteWindow(m_spUnkSite)) return window;
  return GetActiveWindow();
}

HRESULT CQORDialog::showModalDialog(BSTR url, VARIANT argument, VARIANT options,
                                    VARIANT* result) {
  if (!result) return E_POINTER;
  // One object shows one window at a time, since address, arguments and options are kept in its
  // members.
  if (m_hWnd) return ComReportError(E_FAIL, "This dialog is open");
  if (!html::RegisterBrowserWindowClass()) return ComReportError(E_FAIL, "No display");
  // These must be set before the window is made: OnInitDialog reads the address and the options
  // during the call below.
  url_ = url;
  arguments_ = argument;
  options_ = evaluateDialogOptions(options);
  modal_ = true;
  const DialogTemplate tmpl = dialogTemplate(options_);
  // The window holds the object while it lives.
  CComPtr<IQORDialog> hold(this);
  // The dialog call passes 0 as its init parameter; this object's pointer is left here before the
  // call instead and cleared after it.
  ui_detail::tCreatingDialog = static_cast<CDialogImplRoot*>(this);
  const INT_PTR done =
      DialogBoxIndirectParamW(nullptr, &tmpl, owner(), &CDialogImplRoot::DialogProc, 0);
  ui_detail::tCreatingDialog = nullptr;
  // Only -1 is a failure. The 0 of closeFromPage and the IDCANCEL of OnCancel both end here as
  // success, and the caller gets the page's return value either way.
  if (done == -1) return ComReportError(E_FAIL, "The dialog could not be made");
  // Handed over: the dialog keeps no reference.
  *result = std::move(returnValue_);
  returnValue_.Clear();
  return S_OK;
}

HRESULT CQORDialog::showModelessDialog(BSTR url, VARIANT argument, VARIANT options,
                                       IDispatch** window) {
  if (!window) return E_POINTER;
  *window = nullptr;
  if (m_hWnd) return ComReportError(E_FAIL, "This dialog is open");
  if (!html::RegisterBrowserWindowClass()) return ComReportError(E_FAIL, "No display");
  url_ = url;
  arguments_ = argument;
  options_ = evaluateDialogOptions(options);
  modal_ = false;
  // Reset before creation, because OnInitDialog starts the navigation whose outcome they record.
  loaded_ = failed_ = false;
  const DialogTemplate tmpl = dialogTemplate(options_);
  CComPtr<IQORDialog> hold(this);
  ui_detail::tCreatingDialog = static_cast<CDialogImplRoot*>(this);
  HWND dialog = CreateDialogIndirectParamW(nullptr, &tmpl, owner(), &CDialogImplRoot::DialogProc, 0);
  ui_detail::tCreatingDialog = nullptr;
  if (!dialog) return ComReportError(E_FAIL, "The dialog could not be made");
  // The window holds the object while it lives.
  static_cast<IQORDialog*>(this)->AddRef();
  // Tells OnFinalMessage that there is a reference to give back.
  held_ = true;
  // Only the dialog's own messages: a page that called this waits in its
  // call, and another window's handler calling back into that page would
  // wait on it for good. The rest are the caller's loop's, afterwards.
  MSG msg;
  while (m_hWnd && !loaded_ && !failed_) {
    // Posted messages and timers are left out of the wake mask, as those of other windows stay
    // queued and would end each wait at once. The 50 ms limit makes sure that the dialog's own are
    // still fetched.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 50,
                              QS_ALLINPUT & ~(QS_POSTMESSAGE | QS_ALLPOSTMESSAGE | QS_TIMER));
    while (PeekMessageW(&msg, m_hWnd, 0, 0, PM_REMOVE)) {
      // WM_QUIT comes through despite the window filter. It is posted again for the caller's loop,
      // and the wait ends as a failure.
      if (msg.message == WM_QUIT) {
        PostQuitMessage(int(msg.wParam));
        failed_ = true;
        break;
      }
      if (!RunThreadMessageFilter(&msg)) DispatchMessageW(&msg);
    }
  }
  // The window can go during the wait, as when the user closes it; then nothing is left to
  // destroy.
  if (!m_hWnd) return ComReportError(E_FAIL, "The dialog was closed before its page loaded");
  HRESULT hr = failed_ ? ComReportError(E_FAIL, "The dialog's page did not load") : S_OK;
  VARIANT view;
  if (SUCCEEDED(hr)) {
    // The caller receives the script "window" of the page, which is why the page had to load
    // first.
    if (!browser_) hr = ComReportError(E_FAIL, "The dialog has no browser");
    else hr = browser_->GetScriptVariable("", "window", &view);
    if (hr == DISP_E_MEMBERNOTFOUND) hr = ComReportError(E_ACCESSDENIED, "The page is no page of ours");
    else if (SUCCEEDED(hr) && (view.vt != VT_DISPATCH || !view.pdispVal)) hr = E_UNEXPECTED;
  }
  if (FAILED(hr)) {
    // The error text is fetched before the window is destroyed, since the teardown may replace it.
    std::string description;
    ComGetErrorInfo(&description);
    ::DestroyWindow(m_hWnd);
    return ComReportError(hr, description.c_str());
  }
  *window = view.pdispVal;
  // The reference now belongs to the caller, so view must no longer hold it.
  view.pdispVal = nullptr;
  view.vt = VT_EMPTY;
  return S_OK;
}

void CQORDialog::closeFromPage() {
  if (!m_hWnd) return;
  if (modal_) {
    EndDialog(0);
  } else {
    // Posted, not sent, so that the page's call can return before its window is torn down.
    PostMessageW(m_hWnd, WM_CLOSE, 0, 0);
  }
}

void CQORDialog::place() {
  int32_t width = 0, height = 0;
  // Both sizes must be stored and the height must not be 0; otherwise the template's size stays.
  if (stored(options_, "dialogWidth", &width) && stored(options_, "dialogHeight", &height) &&
      height != 0)
    ::SetWindowPos(m_hWnd, nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER);
  // Read back because the size may come from the options or from the template.
  RECT window{};
  ::GetWindowRect(m_hWnd, &window);
  const int cx = window.right - window.left;
  const int cy = window.bottom - window.top;
  int32_t value = 0;
  if (stored(options_, "center", &value) && value != 0) {
    RECT area{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
    RECT around = area;
    HWND ownerWindow = ::GetParent(m_hWnd);
    // A hidden or minimized owner has no useful position, so the dialog is centered in the work
    // area instead.
    if (ownerWindow && ::IsWindowVisible(ownerWindow) && !::IsIconic(ownerWindow))
      ::GetWindowRect(ownerWindow, &around);
    // With an owner from 900 to 1100 and a dialog 400 wide, x is (900 + 1100 - 400) / 2 = 800; a
    // work area from 0 to 1000 then pulls it back to 600.
    int x = (around.left + around.right - cx) / 2;
    int y = (around.top + around.bottom - cy) / 2;
    // Inside the work area; one larger than it keeps to its left or top.
    x = std::max<int>(area.left, std::min<int>(x, area.right - cx));
    y = std::max<int>(area.top, std::min<int>(y, area.bottom - cy));
    ::SetWindowPos(m_hWnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    return;
  }
  int32_t left = 0, top = 0;
  // Reached only without centering. Both values must be stored, and a top of 0 leaves the position
  // alone.
  if (stored(options_, "dialogLeft", &left) && stored(options_, "dialogTop", &top) && top != 0)
    ::SetWindowPos(m_hWnd, nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
}

LRESULT CQORDialog::OnInitDialog(UINT, WPARAM, LPARAM, BOOL&) {
  // Drops what an earlier showing left, so a page that sets nothing returns an empty value.
  returnValue_.Clear();
  browser_ = html::BrowserOfWindow(GetDlgItem(kBrowserItem));
  place();
  if (!browser_) return TRUE;
  // Events, external object and origin setting must be in place before Navigate, since the page's
  // scripts may need them while it loads.
  browser_->Advise(this);
  CComObject<CQORDlgSite>* site = nullptr;
  if (SUCCEEDED(CComObject<CQORDlgSite>::CreateInstance(&site))) {
    site_ = site;
    site_->attach(this);
    browser_->put_External(site_);
  }
  // The system's own dialog pages read their sibling resources (a page's
  // stylesheet) as the result view's frames do.
  if (html::isResAddress(url_)) browser_->put_FramesShareLocalOrigin(true);
  browser_->Navigate(url_);
  return TRUE;
}

LRESULT CQORDialog::OnCancel(WORD, WORD, HWND, BOOL&) {
  // EndDialog ends a modal dialog's own message loop; a modeless one has none and is destroyed
  // directly.
  if (modal_) {
    EndDialog(IDCANCEL);
  } else {
    ::DestroyWindow(m_hWnd);
  }
  return 0;
}

LRESULT CQORDialog::OnSize(UINT, WPARAM, LPARAM lParam, BOOL&) {
  if (HWND item = GetDlgItem(kBrowserItem))
    ::MoveWindow(item, 0, 0, LOWORD(lParam), HIWORD(lParam), TRUE);
  return 0;
}

LRESULT CQORDialog::OnDestroy(UINT, WPARAM, LPARAM, BOOL&) {
  // The page may still hold the external object, so its link to this dialog is cut before the
  // browser is let go.
  if (site_) site_->cut();
  if (browser_) {
    browser_->Advise(nullptr);
    browser_->put_External(nullptr);
  }
  browser_ = nullptr;
  site_.Release();
  return 0;
}

void CQORDialog::OnFinalMessage(HWND) {
  arguments_.Clear();
  // Only a modeless showing takes the extra reference; after a modal one there is nothing to
  // release.
  if (!held_) return;
  held_ = false;
  // Never inside one of its own window's messages.
  g_idle_add(
      [](gpointer object) -> gboolean {
        static_cast<IQORDialog*>(object)->Release();
        return G_SOURCE_REMOVE;
      },
      static_cast<IQORDialog*>(this));
}

void CQORDialog::TitleChange(const std::string& title) {
  if (m_hWnd) SetWindowTextW(m_hWnd, title.c_str());
}

void CQORDialog::WindowClosing() { closeFromPage(); }
