// The pop-up objects (classes CQORPopup, ProgID "Qortools.QORPopup", and
// CQORPopup2, "Qortools.QORPopup2"): each owns one hidden pop-up window
// (undecorated, topmost, out of the task bar) holding a browser control
// that starts on the library's "BLANK.HTM", and shows it at a rectangle of
// the screen, or below an element of the caller's page.
//
// QORPopup shows with activation and hides when it loses it. QORPopup2
// never takes activation; while it shows, a button or key press anywhere
// else in the program hides it and then goes on to its target (there is
// no nested loop), and its page's window.external is a
// CQORPopupExternalDispatch. A shown pop-up holds its object, so a program
// may let go of it right after `show`: it lives until it is hidden.
//
// The document is the page's own (documents of "res" only): once the
// pop-up shows a page of another scheme, `document` answers E_ACCESSDENIED.
// Main thread only; without a display no pop-up can be made (E_FAIL).
#pragma once

#include "platform/com/ocidl.h"
#include "platform/html/browser.h"
#include "platform/ui/atlwin.h"
#include "tools/qortools.h"

#include <memory>

class CQORPopupExternalDispatch;

namespace qortools {

// The window of a pop-up and what it shows.
class PopupWindow : public CWindowImpl<PopupWindow>, public html::WebBrowserEvents {
 public:
  static constexpr UINT kShowMessage = WM_USER + 10;
  static const char* GetWndClassName() { return "LumoraPopup"; }
  static constexpr int kBrowserItem = 1;

  // `quiet`: QORPopup2's way (no activation, hidden by outside presses).
  // `object`: the COM object, held while the pop-up shows.
  PopupWindow(bool quiet, IUnknown* object) : quiet_(quiet), object_(object) {}

  // Makes the hidden window and loads the first page; E_FAIL without a
  // display or when the browser cannot be made.
  HRESULT create(IDispatch* external);
  // Ends the window; the object is deleted with it.
  void destroy();

  HRESULT show(LONG x, LONG y, LONG w, LONG h, const VARIANT& element, IUnknown* site);
  HRESULT document(IDispatch** value);
  HRESULT hide();
  bool isOpen() const;

  BEGIN_MSG_MAP(PopupWindow)
  MESSAGE_HANDLER(WM_SIZE, OnSize)
  MESSAGE_HANDLER(WM_ACTIVATE, OnActivate)
  MESSAGE_HANDLER(kShowMessage, OnShowMessage)
  END_MSG_MAP()

  void DocumentComplete(const std::string&) override { loading_ = false; }
  void NavigateError(const std::string&, long) override { loading_ = false; }
  void OnFinalMessage(HWND) override { delete this; }

 private:
  LRESULT OnSize(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnActivate(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnShowMessage(UINT, WPARAM, LPARAM, BOOL&);
  // The anchor of a page element on the screen; false for no element.
  bool anchorOf(const VARIANT& element, IUnknown* site, POINT* anchor);
  void hold();
  void letGo();

  bool quiet_;
  IUnknown* object_;
  html::WebBrowser* browser_ = nullptr;
  bool loading_ = false;
  bool showPosted_ = false;
  bool held_ = false;
  unsigned watch_ = 0;
};

}  // namespace qortools

// What both classes share: the window and the members of IQORPopup.
template <class T>
class CQORPopupImpl : public CComObjectRootEx<CComSingleThreadModel>,
                      public IDispatchImpl<IQORPopup, &IID_IQORPopup, &LIBID_QORTOOLSLib>,
                      public IObjectWithSiteImpl<T> {
 public:
  HRESULT show(LONG x, LONG y, LONG w, LONG h, VARIANT element) override {
    if (!window_) return ComReportError(E_FAIL, "The pop-up has no window");
    return window_->show(x, y, w, h, element, this->m_spUnkSite);
  }
  HRESULT get_document(IDispatch** value) override {
    if (!value) return E_POINTER;
    *value = nullptr;
    if (!window_) return ComReportError(E_FAIL, "The pop-up has no window");
    return window_->document(value);
  }
  HRESULT hide() override { return window_ ? window_->hide() : S_OK; }
  HRESULT get_isOpen(VARIANT_BOOL* value) override {
    if (!value) return E_POINTER;
    *value = window_ && window_->isOpen() ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }

 protected:
  HRESULT makeWindow(bool quiet, IDispatch* external) {
    window_ = new qortools::PopupWindow(quiet, static_cast<IQORPopup*>(this));
    const HRESULT hr = window_->create(external);
    if (FAILED(hr)) window_ = nullptr;  // deleted with its window, or never made
    return hr;
  }
  void endWindow() {
    if (window_) window_->destroy();
    window_ = nullptr;
  }
  qortools::PopupWindow* window_ = nullptr;
};

class CQORPopup : public CQORPopupImpl<CQORPopup>, public CComCoClass<CQORPopup, &CLSID_QORPopup> {
 public:
  BEGIN_COM_MAP(CQORPopup)
  COM_INTERFACE_ENTRY(IQORPopup)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(IObjectWithSite)
  END_COM_MAP()

  HRESULT FinalConstruct() { return makeWindow(false, nullptr); }
  void FinalRelease() { endWindow(); }
};

class CQORPopup2 : public CQORPopupImpl<CQORPopup2>,
                   public CComCoClass<CQORPopup2, &CLSID_QORPopup2> {
 public:
  BEGIN_COM_MAP(CQORPopup2)
  COM_INTERFACE_ENTRY(IQORPopup)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(IObjectWithSite)
  END_COM_MAP()

  HRESULT FinalConstruct();
  void FinalRelease();

 private:
  CComPtr<CComObject<CQORPopupExternalDispatch>> external_;
};

// The window.external of a QORPopup2's page: its pop-up's members. Holds no
// reference on the pop-up and is cut when the pop-up goes; afterwards every
// member answers E_FAIL.
class CQORPopupExternalDispatch
    : public CComObjectRootEx<CComSingleThreadModel>,
      public IDispatchImpl<IQORPopup, &IID_IQORPopup, &LIBID_QORTOOLSLib> {
 public:
  BEGIN_COM_MAP(CQORPopupExternalDispatch)
  COM_INTERFACE_ENTRY(IQORPopup)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  void attach(IQORPopup* popup) { popup_ = popup; }
  void cut() { popup_ = nullptr; }

  HRESULT show(LONG x, LONG y, LONG w, LONG h, VARIANT element) override;
  HRESULT get_document(IDispatch** value) override;
  HRESULT hide() override;
  HRESULT get_isOpen(VARIANT_BOOL* value) override;

 private:
  IQORPopup* popup_ = nullptr;
};
