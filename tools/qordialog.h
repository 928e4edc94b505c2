// QORDialog: an HTML page in a dialog window of its own (class CQORDialog,
// ProgID "Qortools.QORDialog"), with the page's window.external a
// CQORDlgSite through which it reads its arguments, sets its return value
// and closes itself. Pages make it in the program hosting their view,
// which owns the dialog; programs make it in-process, and the dialog is
// then owned by their active window.
//
// The dialog is template 112 (one browser control, item 201) with the
// options' frame: fixed size unless "resizable" is on, undecorated when
// "unadorned" is. Sizes and places are of the window without the window
// manager's frame. The view follows the browser layer's rules: page
// objects for "res" pages only.
#pragma once

#include "platform/com/ocidl.h"
#include "platform/html/browser.h"
#include "platform/ui/atldlg.h"
#include "tools/dialogoptions.h"
#include "tools/qortools.h"

class CQORDialog;

// The page's window.external. Holds its dialog only while the dialog's
// window lives; afterwards every member answers E_FAIL.
class CQORDlgSite : public CComObjectRootEx<CComSingleThreadModel>,
                    public IDispatchImpl<IQORDlgSite, &IID_IQORDlgSite, &LIBID_QORTOOLSLib> {
 public:
  BEGIN_COM_MAP(CQORDlgSite)
  COM_INTERFACE_ENTRY(IQORDlgSite)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  void attach(CQORDialog* dialog) { dialog_ = dialog; }
  void cut() { dialog_ = nullptr; }

  HRESULT close() override;
  HRESULT get_returnValue(VARIANT* value) override;
  HRESULT put_returnValue(VARIANT value) override;
  HRESULT get_dialogArguments(VARIANT* value) override;

 private:
  CQORDialog* dialog_ = nullptr;
};

class CQORDialog : public CComObjectRootEx<CComSingleThreadModel>,
                   public CComCoClass<CQORDialog, &CLSID_QORDialog>,
                   public IDispatchImpl<IQORDialog, &IID_IQORDialog, &LIBID_QORTOOLSLib>,
                   public IObjectWithSiteImpl<CQORDialog>,
                   public CDialogImpl<CQORDialog>,
                   public html::WebBrowserEvents {
 public:
  enum { IDD = 112 };
  static constexpr int kBrowserItem = 201;

  BEGIN_COM_MAP(CQORDialog)
  COM_INTERFACE_ENTRY(IQORDialog)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(IObjectWithSite)
  END_COM_MAP()

  BEGIN_MSG_MAP(CQORDialog)
  MESSAGE_HANDLER(WM_INITDIALOG, OnInitDialog)
  COMMAND_ID_HANDLER(IDOK, OnOk)
  COMMAND_ID_HANDLER(IDCANCEL, OnCancel)
  MESSAGE_HANDLER(WM_SIZE, OnSize)
  MESSAGE_HANDLER(WM_DESTROY, OnDestroy)
  END_MSG_MAP()

  // Runs the dialog to its end and hands over the page's return value;
  // E_FAIL while this object's dialog is open, or when no dialog can be
  // made (no display).
  HRESULT showModalDialog(BSTR url, VARIANT argument, VARIANT options, VARIANT* result) override;
  // Shows the dialog and returns once its page has loaded, with the page's
  // window (its script's own object; a page outside "res" has none to
  // give: E_ACCESSDENIED). E_FAIL, with no window left, when the page
  // fails to load or the dialog is closed first. The dialog lives until it
  // is closed, holding this object.
  HRESULT showModelessDialog(BSTR url, VARIANT argument, VARIANT options,
                             IDispatch** window) override;

  // What the site reaches.
  void closeFromPage();
  VARIANT& returnValue() { return returnValue_; }
  const VARIANT& dialogArguments() const { return arguments_; }

  // The template this dialog is made from, with the options' frame.
  static DialogTemplate dialogTemplate(const DialogOptions& options);

  // html::WebBrowserEvents
  void TitleChange(const std::string& title) override;
  void WindowClosing() override;
  void DocumentComplete(const std::string&) override { loaded_ = true; }
  void NavigateError(const std::string&, long) override { failed_ = true; }

  void OnFinalMessage(HWND) override;

 private:
  LRESULT OnInitDialog(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnOk(WORD, WORD, HWND, BOOL&) { return 0; }
  LRESULT OnCancel(WORD, WORD, HWND, BOOL&);
  LRESULT OnSize(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnDestroy(UINT, WPARAM, LPARAM, BOOL&);
  HWND owner() const;
  void place();

  std::string url_;
  VARIANT arguments_;
  VARIANT returnValue_;
  DialogOptions options_;
  bool modal_ = false;
  bool loaded_ = false;
  bool failed_ = false;
  bool held_ = false;  // a modeless dialog holds its object
  html::WebBrowser* browser_ = nullptr;
  CComPtr<CComObject<CQORDlgSite>> site_;
};
