// The browser control: a child window hosting a web view, with the members
// of IWebBrowser2 and the events of DWebBrowserEvents2 that the system's
// views, dialogs and pop-ups use.
//
// Backed by WebKitGTK in the surface of a platform/ui child window. The
// view shows pages of any scheme WebKit knows and of "res"
// (platform/html/resscheme.h). Pop-up windows opened by page script are
// refused. Main thread only: the control is made, called and destroyed on
// the thread that runs GTK, and reports its events there, from that
// thread's loop.
#pragma once

#include "platform/ui/window.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace html {

// A document's readiness (IWebBrowser2::ReadyState).
enum READYSTATE {
  READYSTATE_UNINITIALIZED = 0,
  READYSTATE_LOADING = 1,
  READYSTATE_LOADED = 2,
  READYSTATE_INTERACTIVE = 3,
  READYSTATE_COMPLETE = 4,
};

// NavigateError status codes that are not HTTP statuses.
constexpr long INET_E_RESOURCE_NOT_FOUND = long(0x800C0005u);
constexpr long INET_E_DOWNLOAD_FAILURE = long(0x800C0008u);
constexpr long INET_E_INVALID_URL = long(0x800C0002u);

// Download control: what documents may fetch and run (the flags a host
// answers as its ambient DownloadControl).
constexpr DWORD DLCTL_DLIMAGES = 0x10;
constexpr DWORD DLCTL_VIDEOS = 0x20;
constexpr DWORD DLCTL_BGSOUNDS = 0x40;
constexpr DWORD DLCTL_NO_SCRIPTS = 0x80;
constexpr DWORD DLCTL_NO_JAVA = 0x100;
constexpr DWORD DLCTL_NO_RUNACTIVEXCTLS = 0x200;
constexpr DWORD DLCTL_NO_DLACTIVEXCTLS = 0x400;
constexpr DWORD DLCTL_NO_BEHAVIORS = 0x8000;
constexpr DWORD DLCTL_SILENT = 0x40000000;

// Editing commands (the CGID_MSHTML numbers the note editor sends).
constexpr DWORD IDM_COPY = 15;
constexpr DWORD IDM_CUT = 16;
constexpr DWORD IDM_FONTNAME = 18;
constexpr DWORD IDM_FONTSIZE = 19;
constexpr DWORD IDM_PASTE = 26;
constexpr DWORD IDM_PRINT = 27;
constexpr DWORD IDM_PRINTPREVIEW = 2003;
constexpr DWORD IDM_REDO = 29;
constexpr DWORD IDM_UNDO = 43;
constexpr DWORD IDM_BOLD = 52;
constexpr DWORD IDM_ITALIC = 56;
constexpr DWORD IDM_JUSTIFYCENTER = 57;
constexpr DWORD IDM_JUSTIFYLEFT = 59;
constexpr DWORD IDM_JUSTIFYRIGHT = 60;
constexpr DWORD IDM_UNDERLINE = 63;
constexpr DWORD IDM_FONT = 90;
constexpr DWORD IDM_TRISTATEBOLD = 95;
constexpr DWORD IDM_TRISTATEITALIC = 96;
constexpr DWORD IDM_TRISTATEUNDERLINE = 97;
constexpr DWORD IDM_ORDERLIST = 2184;
constexpr DWORD IDM_UNORDERLIST = 2185;
constexpr DWORD IDM_INDENT = 2186;
constexpr DWORD IDM_OUTDENT = 2187;
constexpr HRESULT OLECMDERR_E_NOTSUPPORTED = HRESULT(0x80040100u);
constexpr HRESULT OLECMDERR_E_DISABLED = HRESULT(0x80040101u);
// Command status flags.
constexpr DWORD OLECMDF_SUPPORTED = 0x1;
constexpr DWORD OLECMDF_ENABLED = 0x2;
constexpr DWORD OLECMDF_LATCHED = 0x4;
constexpr DWORD OLECMDF_NINCHED = 0x8;
// Exec options.
constexpr DWORD OLECMDEXECOPT_DODEFAULT = 0;
constexpr DWORD OLECMDEXECOPT_PROMPTUSER = 1;
constexpr DWORD OLECMDEXECOPT_DONTPROMPTUSER = 2;

// The events of the top frame, as DWebBrowserEvents2 names them.
class WebBrowserEvents {
 public:
  virtual ~WebBrowserEvents() = default;
  // The new document is committed: the address it came from.
  virtual void NavigateComplete2(const std::string& url) { (void)url; }
  // The document and everything it loads have arrived (never for a load
  // that was stopped or replaced by another).
  virtual void DocumentComplete(const std::string& url) { (void)url; }
  virtual void TitleChange(const std::string& title) { (void)title; }
  // Page script asked to close the window (window.close()).
  virtual void WindowClosing() {}
  // A load failed: an HTTP status or an INET_E_ code. No DocumentComplete
  // follows; the view keeps showing what it showed.
  virtual void NavigateError(const std::string& url, long statusCode) {
    (void)url;
    (void)statusCode;
  }
};

class WebBrowser {
 public:
  // Creates the control as a child window of `parent` at `rect` (parent's
  // client coordinates) with the control id `id`. Throws
  // std::runtime_error without a display or a parent with a GTK part.
  WebBrowser(HWND parent, const RECT& rect, UINT id);
  // Destroys the window (when its parent has not already).
  ~WebBrowser();
  WebBrowser(const WebBrowser&) = delete;
  WebBrowser& operator=(const WebBrowser&) = delete;

  HWND window() const;
  // One sink at a time; null stops the events. The sink outlives its use.
  void Advise(WebBrowserEvents* sink);

  // Starts loading an address; E_INVALIDARG for an empty one.
  HRESULT Navigate(const std::string& url);
  // Shows `html` (UTF-8 unless it declares otherwise) as a document of
  // its own at "about:blank", as a page loaded from a stream: no address of
  // its own, so relative references resolve nowhere. E_FAIL without a view.
  HRESULT LoadHtml(const std::string& html);
  void Stop();
  READYSTATE ReadyState() const;
  bool Busy() const;
  // The address of the current document, and its title.
  std::string LocationURL() const;
  std::string LocationName() const;

  // Whether the view takes drops (files, text, links dragged onto it).
  void put_RegisterAsDropTarget(bool accept);
  bool get_RegisterAsDropTarget() const;
  // Whether the control answers to targeted navigation by window name from
  // other pages; the control keeps the flag, and since pages cannot open
  // windows or target others, false and true behave alike.
  void put_RegisterAsBrowser(bool registered);
  bool get_RegisterAsBrowser() const;

  // Whether the documents of local schemes ("res", "file") loaded from now
  // on are one origin, so that the frames of a "res" frameset may script
  // each other; otherwise each such document is an origin of its own. Off
  // until set; for views that show only the system's own pages.
  void put_FramesShareLocalOrigin(bool on);

  // What the documents loaded from now on may fetch and run. Without a
  // call: images, media and scripts. Plug-ins never run. Without
  // DLCTL_DLIMAGES no picture loads; without DLCTL_VIDEOS or
  // DLCTL_BGSOUNDS no media does; DLCTL_NO_SCRIPTS runs no page script
  // (this layer's own scripts still run); DLCTL_SILENT dismisses script
  // dialogs unseen (load failures never show an error page).
  void put_DownloadControl(DWORD flags);

  // Prints the document without a dialog into a PDF file at `path`; S_OK
  // once the file is written, E_FAIL when printing failed, E_UNEXPECTED
  // without a document. Pumps the thread's default context meanwhile.
  HRESULT PrintToFile(const std::string& path);
  // The print dialog; prints as the user chooses there. S_OK when printed,
  // S_FALSE when the user cancelled.
  HRESULT Print();
  // The print preview: a window "Print Preview" owned by the view's
  // top-level window, showing the printed pages one at a time, with Print
  // (the print dialog, once the preview closed) and Close. Returns once it
  // closed: S_OK, or Print's result; E_UNEXPECTED without a document.
  HRESULT PrintPreview();

  // ---- page script (documents of the "res" scheme only)
  // A global variable of the top window (`frame` empty) or of its child
  // frame of that name. Synchronous: the thread waits as for a COM call
  // and serves meanwhile the calls the page makes to its objects.
  // DISP_E_UNKNOWNNAME for a name the window lacks, DISP_E_MEMBERNOTFOUND
  // for a missing frame or a document without page objects.
  HRESULT GetScriptVariable(const std::string& frame, const std::string& name, VARIANT* value);
  // Calls a global function of that window with `args` (first argument
  // first). A script error inside it gives its number, or
  // DISP_E_EXCEPTION, with its message as the error info.
  HRESULT CallScriptFunction(const std::string& frame, const std::string& name,
                             const std::vector<VARIANT>& args, VARIANT* result);

  // The top document as its page's script sees it, its members called by
  // name (script objects handed to native code, as every script object
  // is). Documents of "res" only: E_ACCESSDENIED for a document of another
  // scheme, or none.
  HRESULT get_Document(IDispatch** document);

  // The object the pages of the "res" scheme see as `window.external`
  // (null: none), for the documents this view loads from now on. It stays
  // in this process; pages call it over the bus.
  void put_External(IDispatch* object);

  // Keeps the view on the documents its host loads (Navigate, LoadHtml): a
  // navigation the page starts by itself (a refresh, a script, a form, a
  // new window) goes nowhere, and a link the user clicks is followed only
  // when `allowClick` allows its address. Null lifts the rule.
  void put_NavigationRule(std::function<bool(const std::string& url)> allowClick);

  // ---- editing
  // An editable view (design mode): the documents it loads are shown
  // editable, run no page script (the layer's own scripts run apart from
  // the page's) and the view never navigates away from the document it was
  // told to load (links do nothing). Set before Navigate.
  void put_DesignMode(bool on);
  bool get_DesignMode() const;
  // OLECMDF_ flags of an editing command; 0 for one the editor does not
  // know, OLECMDF_SUPPORTED alone without a document.
  DWORD QueryStatus(DWORD command);
  // Runs an editing command. IDM_FONTNAME takes a face name (VT_BSTR) and
  // IDM_FONTSIZE a size 1 to 7 (VT_I4); without `in` they give the current
  // value in `out`. IDM_FONT with OLECMDEXECOPT_PROMPTUSER shows the font
  // chooser and applies the face and size picked. IDM_PRINT prints with
  // the print dialog, IDM_PRINTPREVIEW shows the print preview.
  // OLECMDERR_E_NOTSUPPORTED for other commands,
  // OLECMDERR_E_DISABLED for a command not enabled now.
  HRESULT Exec(DWORD command, DWORD option, const VARIANT* in, VARIANT* out);
  // Called (on the main thread) whenever the selection changes.
  void setSelectionChangeHandler(std::function<void()> handler);
  // Whether the user changed the document since it loaded or since
  // SetDirty(false).
  bool IsDirty() const;
  void SetDirty(bool dirty);
  // The document's title, and the whole document serialised as HTML.
  std::string DocumentTitle();
  HRESULT put_DocumentTitle(const std::string& title);
  std::string DocumentHtml();

  // Whether key presses and releases in the view first pass the thread's
  // message filter as key messages of the control's window (as a hosted
  // document offers keys to its host's accelerators); a key the filter
  // takes does not reach the page. Off until set.
  void put_KeysPassMessageFilter(bool on);

  // The WebKitWebView, for this layer's own parts.
  void* webView() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The control as a window class of its own, as dialog templates name it:
// each window of the class holds a control filling it, made with the
// window and gone with it. Registered by the first call; false without a
// display.
inline constexpr char kBrowserWindowClass[] = "{8856F961-340A-11D0-A96B-00C04FD705A2}";
bool RegisterBrowserWindowClass();
// The control of a window of that class; null for any other window.
WebBrowser* BrowserOfWindow(HWND window);

// Child windows of the print preview, by id (its buttons: IDM_PRINT and
// IDCANCEL, besides these).
constexpr int kPreviewPrevious = 101;
constexpr int kPreviewNext = 102;
constexpr int kPreviewPageLabel = 103;
constexpr int kPreviewPage = 104;

}  // namespace html
