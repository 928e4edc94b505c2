/*
 * Shows web pages in a native child window whose surface holds a WebKit view; WebKit's signals
 * come through State's static handlers to the host's sink. The layer's own scripts run in a
 * separate world, while calls to the page's objects go as messages to its process, which must
 * first have sent its bus name. In the other direction, PageHost makes objects here for the page,
 * and they lose their sites when the page or the view goes. Several calls run the GLib main loop
 * while they wait, so other handlers can run inside them.
 */
#include "platform/html/browser.h"

#include "platform/com/dispatch.h"
#include "platform/com/ocidl.h"
#include "platform/com/ptr.h"
#include "platform/com/wire.h"
#include "platform/html/internal.h"
#include "platform/html/picturesite.h"
#include "platform/html/resscheme.h"
#include "platform/html/site.h"
#include "platform/ui/dlgcode.h"
#include "platform/ui/widget.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <tuple>

namespace html {

namespace {

constexpr char kClassName[] = "LumoraWebBrowser";
// The script world of the layer's own editing scripts, apart from the
// page's.
constexpr char kEditorWorld[] = "lumora-editor";
// Runs in that world in every editable document: makes it editable and
// reports input and selection changes.
constexpr char kEditorScript[] =
    "document.designMode = 'on';"
    "document.addEventListener('input', function () {"
    "  window.webkit.messageHandlers.lumoraEditorInput.postMessage(1);"
    "}, true);"
    "document.addEventListener('selectionchange', function () {"
    "  window.webkit.messageHandlers.lumoraEditorSelection.postMessage(1);"
    "});";

// How long the layer's own scripts may take.
constexpr int kScriptSeconds = 30;

// The editing commands that map onto the document's own command names.
struct EditCommand {
  DWORD id;
  const char* name;
  DWORD stateOf;  // for the tri-state queries: the command whose state they give
};
constexpr EditCommand kEditCommands[] = {
    {IDM_BOLD, "bold", 0},
    {IDM_ITALIC, "italic", 0},
    {IDM_UNDERLINE, "underline", 0},
    {IDM_ORDERLIST, "insertOrderedList", 0},
    {IDM_UNORDERLIST, "insertUnorderedList", 0},
    {IDM_INDENT, "indent", 0},
    {IDM_OUTDENT, "outdent", 0},
    {IDM_JUSTIFYLEFT, "justifyLeft", 0},
    {IDM_JUSTIFYCENTER, "justifyCenter", 0},
    {IDM_JUSTIFYRIGHT, "justifyRight", 0},
    {IDM_COPY, "copy", 0},
    {IDM_CUT, "cut", 0},
    {IDM_PASTE, "paste", 0},
    {IDM_UNDO, "undo", 0},
    {IDM_REDO, "redo", 0},
    {IDM_FONTNAME, "fontName", 0},
    {IDM_FONTSIZE, "fontSize", 0},
    {IDM_TRISTATEBOLD, "bold", IDM_BOLD},
    {IDM_TRISTATEITALIC, "italic", IDM_ITALIC},
    {IDM_TRISTATEUNDERLINE, "underline", IDM_UNDERLINE},
};

// Null for an id that is not in the table. QueryStatus() and Exec() both look here, so a new row
// serves them both.
const EditCommand* findEditCommand(DWORD id) {
  for (const EditCommand& c : kEditCommands)
    if (c.id == id) return &c;
  return nullptr;
}

// A JavaScript string literal of a text.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      char buffer[8];
      // Six characters and the closing zero fit the eight bytes.
      snprintf(buffer, sizeof buffer, "\\u%04x", c);
      out += buffer;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

// WebKit's getters give null for an address or title that is not there, which a std::string cannot
// be made from.
std::string text(const char* s) { return s ? s : ""; }

}  // namespace

namespace {

// A small COM object of this file: one reference count, QueryInterface by
// a table of the interfaces it answers.
template <class Self, class... Interfaces>
class Unknown : public Interfaces... {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    // A successful query adds a reference that the caller must release; an unknown interface
    // leaves null in the caller's pointer.
    if (!object) return E_POINTER;
    *object = nullptr;
    // With several interfaces there are several IUnknown bases. Going through the first one makes
    // the cast unambiguous and gives the same pointer at each query, as COM's identity rule
    // demands.
    if (iid == IID_IUnknown) *object = static_cast<IUnknown*>(static_cast<First*>(this));
    ((iid == uuidof<Interfaces>() ? void(*object = static_cast<Interfaces*>(this)) : void()), ...);
    if (!*object) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ULONG(++refs_); }
  // The new count is kept in a local, because the member is gone once the object has deleted
  // itself.
  ULONG Release() override {
    const LONG n = --refs_;
    if (n == 0) delete static_cast<Self*>(this);
    return ULONG(n);
  }

 protected:
  virtual ~Unknown() = default;

 private:
  using First = std::tuple_element_t<0, std::tuple<Interfaces...>>;
  // Starts at zero: the first smart pointer that takes a new object brings it to one, and the last
  // release deletes it.
  std::atomic<LONG> refs_{0};
};

}  // namespace

namespace {

// The view's site for the objects its page makes here: the control's
// window, while the control lives.
class ViewSite final : public Unknown<ViewSite, IOleWindow> {
 public:
  // One site serves the objects that have no element site of their own. It is made at the first
  // need and shared until the view goes.
  explicit ViewSite(HWND window) : window_(window) {}
  HRESULT GetWindow(HWND* window) override {
    if (!window) return E_POINTER;
    *window = window_;
    return window_ ? S_OK : E_FAIL;
  }
  HRESULT ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
  // An object may hold the site longer than the view lives; from here on it gets a null window and
  // E_FAIL.
  void cut() { window_ = nullptr; }

 private:
  HWND window_;
};

// The site of a control's <object> element: the view's window, and the
// picture the control hands the element, shown as the element's background
// at its natural size from its top-left corner. Holds the element (in the
// page's process) until the page goes.
class ElementSite final : public Unknown<ElementSite, IOleWindow, IPictureSite> {
 public:
  // The element is a reference into the page's process, so a picture set here changes the page
  // through calls by name.
  ElementSite(HWND window, IDispatch* element) : window_(window), element_(element) {}
  HRESULT GetWindow(HWND* window) override {
    if (!window) return E_POINTER;
    *window = window_;
    return window_ ? S_OK : E_FAIL;
  }
  HRESULT ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
  // Each call crosses to the page's process: the style object is taken
  // once, and the repeat and position, which never change, set once.
  HRESULT SetPicture(const std::string& png) override {
    // cut() has released the element by then, so a late picture from the control ends here with an
    // error.
    if (!element_) return ComReportError(E_FAIL, "The page is gone");
    // A failure below leaves style_ null, and the next picture asks for it again.
    if (!style_) {
      std::vector<VARIANT> none;
      VARIANT style;
      HRESULT hr = com::InvokeByName(element_, "style", DISPATCH_PROPERTYGET, none, &style);
      if (FAILED(hr)) return hr;
      if (style.vt != VT_DISPATCH || !style.pdispVal) return E_UNEXPECTED;
      style_ = style.pdispVal;
    }
    std::vector<VARIANT> args(1);
    args[0].vt = VT_BSTR;
    // An empty picture takes the background away rather than setting an empty image.
    if (png.empty()) {
      args[0].bstrVal = "none";
    } else {
      gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(png.data()), png.size());
      // The picture travels inside the address itself as base64 text, so the page has no file to
      // fetch.
      args[0].bstrVal = std::string("url(\"data:image/png;base64,") + encoded + "\")";
      g_free(encoded);
    }
    HRESULT hr = com::InvokeByName(style_, "backgroundImage", DISPATCH_PROPERTYPUT, args, nullptr);
    // The first picture costs one get and three puts, later ones a single put. Clearing needs no
    // placing, so an empty first call leaves that to the first real picture.
    if (FAILED(hr) || png.empty() || placed_) return hr;
    for (auto [name, value] : {std::pair{"backgroundRepeat", "no-repeat"},
                               std::pair{"backgroundPosition", "left top"}}) {
      args[0].bstrVal = value;
      hr = com::InvokeByName(style_, name, DISPATCH_PROPERTYPUT, args, nullptr);
      if (FAILED(hr)) return hr;
    }
    // Set after both puts went through; if either failed, the next picture repeats them.
    placed_ = true;
    return S_OK;
  }
  // Also lets go of the element and its style, so that nothing here keeps objects of the page
  // alive.
  void cut() {
    window_ = nullptr;
    element_.Release();
    style_.Release();
  }

 private:
  HWND window_;
  CComPtr<IDispatch> element_;
  CComPtr<IDispatch> style_;
  bool placed_ = false;
};

// What the page's process calls to have an object of a "HostProcess"
// class made here: CreateObject("{clsid}"[, element]) gives the object, and
// PageUnloaded() ends the sites of the objects the page's document made
// (the document is being replaced).
class PageHost final : public Unknown<PageHost, IDispatch> {
 public:
  // The numbers GetIDsOfNames() hands out and Invoke() takes back; the two must agree.
  enum : DISPID { kCreateObject = 1, kPageUnloaded = 2 };
  using Create =
      std::function<HRESULT(const std::string& clsid, IDispatch* element, VARIANT* object)>;
  PageHost(Create create, std::function<void()> unloaded)
      : create_(std::move(create)), unloaded_(std::move(unloaded)) {}
  // Both functions reach into the view's state, so they are emptied before that goes. The page may
  // still hold this object, and its later calls then end at the check in Invoke().
  void cut() {
    create_ = nullptr;
    unloaded_ = nullptr;
  }
  HRESULT GetIDsOfNames(REFIID, const char* const* names, UINT count, LCID,
                        DISPID* ids) override {
    HRESULT hr = S_OK;
    // Names compare without regard to case. An unknown one does not stop the loop: the ids of the
    // others are still filled in, and the call as a whole reports the unknown name.
    for (UINT i = 0; i < count; ++i) {
      if (g_ascii_strcasecmp(names[i], "CreateObject") == 0) {
        ids[i] = kCreateObject;
      } else if (g_ascii_strcasecmp(names[i], "PageUnloaded") == 0) {
        ids[i] = kPageUnloaded;
      } else {
        ids[i] = DISPID_UNKNOWN;
        hr = DISP_E_UNKNOWNNAME;
      }
    }
    return hr;
  }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO*, UINT*) override;

 private:
  Create create_;
  std::function<void()> unloaded_;
};

}  // namespace

namespace {

// In a dialog the page keeps Enter, Tab and the arrows (its buttons, fields
// and links answer them); Escape stays the dialog's cancel.
LRESULT pageKeysCode(LPARAM lParam) {
  // The message pointer may be null, when a dialog asks about keys in general; the window then
  // claims them as usual. Returning 0 for Escape leaves that key to the dialog.
  const auto* msg = reinterpret_cast<const MSG*>(lParam);
  if (msg && msg->message == WM_KEYDOWN && msg->wParam == VK_ESCAPE) return 0;
  return DLGC_WANTALLKEYS | DLGC_WANTTAB | DLGC_WANTARROWS | DLGC_WANTCHARS;
}

}  // namespace

// What stands behind one WebBrowser. The signal handlers and the window's user data hold plain
// pointers to it, so detach() and WM_DESTROY must break those links before it goes.
struct WebBrowser::State {
  HWND hwnd = nullptr;
  // Holds a reference of its own from the constructor until detach(), and is null afterwards,
  // which the methods use to tell that the control is over.
  WebKitWebView* view = nullptr;
  WebBrowserEvents* sink = nullptr;
  READYSTATE readyState = READYSTATE_UNINITIALIZED;
  // True from the start of a load to its finish, a failed load included.
  bool busy = false;
  // Set by onLoadFailed and cleared when the next load starts; it keeps the finish of a failed
  // load from being reported as a completed document.
  bool failed = false;
  long httpStatus = 0;  // of the top document's response, when an error
  bool dropTarget = true;
  bool registeredAsBrowser = true;
  GtkTargetList* dropTargets = nullptr;  // WebKit's own, while drops are off
  // While set, script dialogs are answered without being shown.
  bool silent = false;
  bool designMode = false;
  // What the host asked for; in force only while the top document is "res".
  bool shareLocalOrigin = false;
  bool keysPassFilter = false;
  // Set by input in the editor and by a new title, cleared by Navigate() and LoadHtml(); the host
  // can set it either way.
  bool dirty = false;
  std::string allowedUri;  // the document an editable view may show
  std::function<bool(const std::string&)> allowClick;  // put_NavigationRule
  std::function<void()> selectionChanged;
  std::string pageBusName;  // the web process's, once its page said hello
  // Kept here as well as sent, because a later hello has to be answered with it again.
  CComPtr<IDispatch> external;
  // The page's way to objects of "HostProcess" classes, the site they get,
  // and those of them that took it, until the page goes.
  CComPtr<PageHost> pageHost;
  CComPtr<ViewSite> site;
  std::vector<CComPtr<IObjectWithSite>> sited;

  // Kept apart from sited: the objects there are told that their site is gone, while these sites
  // must drop their window and element.
  std::vector<CComPtr<ElementSite>> elementSites;

  HRESULT createForPage(const std::string& classText, IDispatch* element, VARIANT* result) {
    // Makes one object for the page. The class must be marked for use from pages and the top
    // document must be one of the system's own; both are checked before anything is created.
    if (!view) return ComReportError(E_FAIL, "The view is closed");
    CLSID clsid;
    if (FAILED(CLSIDFromString(classText.c_str(), &clsid)) || !isHostProcessClass(clsid))
      return ComReportError(E_ACCESSDENIED, "Pages make no object of " + classText + " here");
    const char* uri = webkit_web_view_get_uri(view);
    if (!uri || !isResAddress(uri))
      return ComReportError(E_ACCESSDENIED, "Only the system's own pages make objects here");
    CComPtr<IDispatch> object;
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                  reinterpret_cast<void**>(&object.p));
    if (FAILED(hr)) return hr;
    CComPtr<IObjectWithSite> withSite;
    if (SUCCEEDED(object->QueryInterface(IID_IObjectWithSite,
                                         reinterpret_cast<void**>(&withSite.p))) &&
        withSite) {
      // A control that came with its element gets a site of its own, since its picture belongs to
      // that element. The others share one site that knows just the window.
      if (element && isControlClass(clsid)) {
        CComPtr<ElementSite> own(new ElementSite(hwnd, element));
        elementSites.push_back(own);
        withSite->SetSite(static_cast<IOleWindow*>(own.p));
      } else {
        if (!site) site = new ViewSite(hwnd);
        withSite->SetSite(static_cast<IOleWindow*>(site.p));
      }
      // Remembered so that endSites() can take the site away again. An object without
      // IObjectWithSite gets no site and no entry.
      sited.push_back(withSite);
    }
    result->Clear();
    result->vt = VT_DISPATCH;
    // Detach() hands the reference over to the result, so the count stays right without another
    // AddRef.
    result->pdispVal = object.Detach();
    return S_OK;
  }

  // The objects the page made lose their site (they may close windows).
  void endSites() {
    // The list is moved out before the loop, because SetSite(nullptr) runs code of the object,
    // which may lead back here. A nested call then finds an empty list, and the loop's own list
    // does not change under it.
    std::vector<CComPtr<IObjectWithSite>> objects = std::move(sited);
    sited.clear();
    for (auto& object : objects) object->SetSite(nullptr);
    // The element sites are cut after the objects were told, so that a control can still reach its
    // window while it lets go.
    std::vector<CComPtr<ElementSite>> ended = std::move(elementSites);
    elementSites.clear();
    for (auto& own : ended) own->cut();
  }

  // Hands the page host to the page's process; a thread that is no COM
  // apartment has none to give.
  void sendHost() {
    // Before the page's hello there is no address to send to; onUserMessage calls again when it
    // comes.
    if (!view || pageBusName.empty()) return;
    // Initialising is used as a test. S_FALSE means that the thread already was an apartment of
    // this kind; S_OK means that this call just made it one, which is undone at once; an error
    // means another kind.
    const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (SUCCEEDED(init)) CoUninitialize();
    if (init != S_FALSE) return;
    // Made once and sent again to a later page process. The functions capture this state, which is
    // why detach() cuts the host first.
    if (!pageHost)
      pageHost = new PageHost(
          [this](const std::string& clsid, IDispatch* element, VARIANT* object) {
            return createForPage(clsid, element, object);
          },
          [this] { endSites(); });
    std::string self;
    if (FAILED(com::connectBus(&self))) return;
    VARIANT value;
    // The variant counts as a holder of its own, so it gets a reference beside the one pageHost
    // keeps.
    value.vt = VT_DISPATCH;
    value.pdispVal = pageHost.p;
    pageHost.p->AddRef();
    GVariant* wire = nullptr;
    if (FAILED(com::variantToWire(value, pageBusName, &wire, nullptr))) return;
    webkit_web_view_send_message_to_page(
        view, webkit_user_message_new("lumora.host", g_variant_new("(s@(qv))", self.c_str(), wire)),
        nullptr,
        [](GObject* source, GAsyncResult* async, gpointer) {
          // The answer says nothing of use; it is fetched so that it can be released.
          WebKitUserMessage* reply =
              webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), async, nullptr);
          if (reply) g_object_unref(reply);
        },
        nullptr);
    // The message has taken its own reference to the value, so this one is given back.
    g_variant_unref(wire);
  }

  // Hands the external object to the page's process.
  void sendExternal() {
    if (!view || pageBusName.empty()) return;
    std::string self;
    if (FAILED(com::connectBus(&self))) return;
    // Without an external object the variant stays empty and goes out like that, so clearing the
    // object sends a message too.
    VARIANT value;
    if (external) {
      value.vt = VT_DISPATCH;
      value.pdispVal = external.p;
      external.p->AddRef();
    }
    GVariant* wire = nullptr;
    // On the heap because it must outlive this function: the callback below deletes it.
    auto* lingering = new std::vector<CComPtr<IUnknown>>;
    if (FAILED(com::variantToWire(value, pageBusName, &wire, lingering))) {
      // Nothing was sent, so no callback will come to delete the list.
      delete lingering;
      return;
    }
    // Third parties' references live until the page has taken them up.
    webkit_web_view_send_message_to_page(
        view,
        webkit_user_message_new("lumora.external", g_variant_new("(s@(qv))", self.c_str(), wire)),
        nullptr,
        [](GObject* source, GAsyncResult* async, gpointer data) {
          // Runs when the page has answered and also when the message could not be delivered, so
          // the list is freed either way.
          delete static_cast<std::vector<CComPtr<IUnknown>>*>(data);
          WebKitUserMessage* reply =
              webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), async, nullptr);
          if (reply) g_object_unref(reply);
        },
        lingering);
    g_variant_unref(wire);
  }

  static gboolean onUserMessage(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
    auto* self = static_cast<State*>(data);
    const char* name = webkit_user_message_get_name(message);
    GVariant* params = webkit_user_message_get_parameters(message);
    // Takes just the hello with a single string; for other messages FALSE leaves them to WebKit.
    if (!name || std::string(name) != "lumora.hello" || !params ||
        !g_variant_is_of_type(params, G_VARIANT_TYPE_STRING))
      return FALSE;
    // Stored first, because both sends address it. A new page process brings a new name, and the
    // objects are sent anew.
    self->pageBusName = g_variant_get_string(params, nullptr);
    self->sendHost();
    if (self->external) self->sendExternal();
    return TRUE;
  }

  HRESULT callGlobal(const std::string& frame, const std::string& member, bool get,
                     const std::vector<VARIANT>& args, VARIANT* result);

  // Runs a script of the layer's own in the editor's world and returns its
  // result as text; nothing when it failed or the view is gone.
  std::optional<std::string> run(const std::string& script) {
    if (!view) return std::nullopt;
    // Shared by the wait and the callback. When the wait gives up, the callback can still come
    // later and writes into a result that it keeps alive itself.
    struct Result {
      bool done = false;
      std::optional<std::string> text;
    };
    auto result = std::make_shared<Result>();
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), -1, kEditorWorld, nullptr, nullptr,
        [](GObject* source, GAsyncResult* async, gpointer data) {
          std::unique_ptr<std::shared_ptr<Result>> holder(
              static_cast<std::shared_ptr<Result>*>(data));
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source),
                                                                       async, nullptr);
          // No value means that the script threw or could not run; text then stays unset, which
          // the caller sees as nothing rather than as an empty string.
          if (value) {
            gchar* text = jsc_value_to_string(value);
            (*holder)->text = text ? text : "";
            g_free(text);
            g_object_unref(value);
          }
          (*holder)->done = true;
        },
        new std::shared_ptr<Result>(result));
    // The wait runs the main loop, because the callback comes through it. Other events are handled
    // meanwhile, so callers must expect handlers of the host to run inside this call.
    const gint64 end = g_get_monotonic_time() + gint64(kScriptSeconds) * G_USEC_PER_SEC;
    while (!result->done && g_get_monotonic_time() < end) g_main_context_iteration(nullptr, TRUE);
    // Unset as well when the time ran out before the script answered.
    return result->text;
  }

  static void onEditorInput(WebKitUserContentManager*, gpointer, gpointer data) {
    static_cast<State*>(data)->dirty = true;
  }
  static void onEditorSelection(WebKitUserContentManager*, gpointer, gpointer data) {
    auto* self = static_cast<State*>(data);
    // Called directly from WebKit's signal, once for every selection change the page reports.
    if (self->selectionChanged) self->selectionChanged();
  }

  static gboolean onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    // FALSE lets WebKit show its own dialog; TRUE below says that the dialog has been dealt with.
    if (!static_cast<State*>(data)->silent) return FALSE;
    const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
    // A question gets the answer no, the one about leaving a page included. Alerts need no answer,
    // and a prompt is left without text.
    if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM ||
        type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
      webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
    return TRUE;
  }

  void resize() {
    RECT r;
    if (!view || !GetClientRect(hwnd, &r)) return;
    // An empty window still asks for one pixel each way.
    gtk_widget_set_size_request(GTK_WIDGET(view), std::max<int>(r.right - r.left, 1),
                                std::max<int>(r.bottom - r.top, 1));
  }

  // The window is going: the view goes with its surface.
  void detach() {
    // The page host goes first: ending the sites runs code of the page's objects, and a request
    // arriving meanwhile must not make new ones. The destructor may call all this a second time,
    // and the null checks then find nothing left to do.
    if (pageHost) pageHost->cut();
    if (site) site->cut();
    endSites();
    // The handlers are taken off before the load is stopped, as stopping one raises signals that
    // would still reach the host through this state.
    if (view)
      g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view), this);
    if (view) g_signal_handlers_disconnect_by_data(view, this);
    if (view) webkit_web_view_stop_loading(view);
    // Gives back the reference the constructor took.
    if (view) g_object_unref(view);
    view = nullptr;
    if (dropTargets) gtk_target_list_unref(dropTargets);
    dropTargets = nullptr;
    hwnd = nullptr;
  }

  static LRESULT proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // Answered before the state is looked up, so the codes are right even while the control is
    // being built or torn down.
    if (message == WM_GETDLGCODE) return pageKeysCode(lParam);
    // Null until the constructor has finished and again after WM_DESTROY; such messages go
    // straight to the default handling.
    auto* self = reinterpret_cast<State*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self) {
      if (message == WM_SIZE) self->resize();
      if (message == WM_SETFOCUS && self->view) gtk_widget_grab_focus(GTK_WIDGET(self->view));
      if (message == WM_DESTROY) {
        // Cleared before detach(), so that messages sent while the view goes no longer find the
        // state.
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        self->detach();
      }
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
  }

  // A local file shown in a view that shares local origins could read
  // every other file: only the system's own pages get that.
  void applyLocalOrigin(const std::string& uri) {
    if (!view) return;
    // Needs both the host's wish and a page of the system's own. It is worked out afresh as a load
    // starts, since one view may show such a page first and a plain file next.
    webkit_settings_set_allow_file_access_from_file_urls(webkit_web_view_get_settings(view),
                                                         shareLocalOrigin && isResAddress(uri));
  }

  static void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<State*>(data);
    const std::string uri = text(webkit_web_view_get_uri(view));
    switch (event) {
      case WEBKIT_LOAD_STARTED:
        // Set at the start, before the new page's own scripts can make use of it. The marks of the
        // previous load are cleared below at the same point.
        self->applyLocalOrigin(uri);
        self->busy = true;
        self->failed = false;
        self->httpStatus = 0;
        self->readyState = READYSTATE_LOADING;
        break;
      case WEBKIT_LOAD_REDIRECTED:
        break;
      case WEBKIT_LOAD_COMMITTED:
        self->readyState = READYSTATE_INTERACTIVE;
        // The new document has begun to arrive and the address is final, redirects included; its
        // content may still be incomplete.
        if (self->sink) self->sink->NavigateComplete2(uri);
        break;
      case WEBKIT_LOAD_FINISHED:
        self->busy = false;
        self->readyState = READYSTATE_COMPLETE;
        // onLoadFailed has already told the host what there was to tell.
        if (self->failed) break;
        // An HTTP error still brings a page to show, so a 404 is reported first as an error and
        // then as a complete document. The sink is tested again after that, as the host may have
        // withdrawn it in its handler.
        if (self->httpStatus && self->sink) self->sink->NavigateError(uri, self->httpStatus);
        if (self->sink) self->sink->DocumentComplete(uri);
        break;
    }
  }

  static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                               gpointer data) {
    auto* self = static_cast<State*>(data);
    // A load replaced by another, or stopped, is no failure; nor is it
    // complete: its FINISHED event comes with the address of its successor.
    self->failed = true;
    // TRUE keeps WebKit from showing an error page; the host hears nothing of a cancelled load.
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
      return TRUE;
    // The general answer, replaced below when the error is a missing file or an unknown kind of
    // address.
    long status = INET_E_DOWNLOAD_FAILURE;
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND) ||
        g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST))
      status = INET_E_RESOURCE_NOT_FOUND;
    else if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL))
      status = INET_E_INVALID_URL;
    if (self->sink) self->sink->NavigateError(text(uri), status);
    return TRUE;  // no error page: the view keeps what it showed
  }

  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<State*>(data);
    // Response decisions are left out because they carry no navigation action to ask about; they
    // go on to the status check at the end. In design mode this branch decides alone, and a
    // navigation rule is not consulted.
    if (self->designMode && type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      // An editable view stays on its note: links and scripts go nowhere.
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      const std::string uri = text(webkit_uri_request_get_uri(request));
      // The address Navigate() or LoadHtml() stored is let through, other addresses and new
      // windows are not. FALSE below hands the decision to WebKit, which then loads.
      if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || uri != self->allowedUri) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    // With a rule in force, two kinds of navigation pass: the load the host asked for, and a click
    // on a link that the rule allows.
    if (self->allowClick && type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      const std::string uri = text(webkit_uri_request_get_uri(request));
      // It must be a followed link, in the same window, and come from the user; a script that
      // moves the page on by itself does not count.
      const bool click =
          type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
          webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
          webkit_navigation_action_is_user_gesture(action);
      // The host's own load is known by its address, by not being a link, form or reload, and by
      // the absence of a user's gesture.
      const bool hosts = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                         uri == self->allowedUri &&
                         webkit_navigation_action_get_navigation_type(action) ==
                             WEBKIT_NAVIGATION_TYPE_OTHER &&
                         !webkit_navigation_action_is_user_gesture(action);
      // The rule is asked about real clicks alone, and not about the host's own loads.
      if (!hosts && !(click && self->allowClick(uri))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    // A missing image or frame must not mark the whole document as an error.
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    const guint status =
        webkit_uri_response_get_status_code(webkit_response_policy_decision_get_response(response));
    // A 404 is kept for the finish of the load to report; a status below 400 leaves the 0 set at
    // the start. FALSE then lets the response be shown as usual.
    if (status >= 400) self->httpStatus = long(status);
    return FALSE;
  }

  static gboolean onKey(GtkWidget*, GdkEventKey* e, gpointer data) {
    auto* self = static_cast<State*>(data);
    // Serves presses and releases alike. TRUE means that the filter took the key, and the view
    // does not see it.
    return self->keysPassFilter && self->hwnd && FilterWidgetKey(self->hwnd, e);
  }

  static void onClose(WebKitWebView*, gpointer data) {
    auto* self = static_cast<State*>(data);
    if (self->sink) self->sink->WindowClosing();
  }

  static void onTitle(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* self = static_cast<State*>(data);
    if (self->sink) self->sink->TitleChange(text(webkit_web_view_get_title(view)));
  }
};

namespace {

HRESULT PageHost::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result,
                         EXCEPINFO*, UINT*) {
  // Cleared up front, so that a caller never reads an old value after an error.
  if (result) result->Clear();
  if (!create_) return ComReportError(E_FAIL, "The view is closed");
  if (id == kPageUnloaded) {
    unloaded_();
    return S_OK;
  }
  if (id != kCreateObject) return DISP_E_MEMBERNOTFOUND;
  if (!params || params->cArgs < 1 || params->cArgs > 2) return DISP_E_BADPARAMCOUNT;
  VARIANT text;
  // COM passes arguments last first, so the class text, the first argument, is at the highest
  // index: at 1 with an element and at 0 without. It may come as another type that converts to
  // text.
  if (FAILED(VariantChangeType(&text, &params->rgvarg[params->cArgs - 1], 0, VT_BSTR)))
    return DISP_E_TYPEMISMATCH;
  // An <object> element's object gets its element.
  IDispatch* element = nullptr;
  // With two arguments the element is at index 0. A second argument of another type is no error;
  // the object is then made without an element.
  if (params->cArgs == 2 && params->rgvarg[0].vt == VT_DISPATCH) element = params->rgvarg[0].pdispVal;
  VARIANT object;
  // The call may close the view: the function stays alive meanwhile.
  const Create create = create_;
  const HRESULT hr = create(text.bstrVal, element, &object);
  // A caller that wants no result loses the object here, when the local variant ends.
  if (SUCCEEDED(hr) && result) *result = std::move(object);
  return hr;
}

}  // namespace

WebBrowser::WebBrowser(HWND parent, const RECT& rect, UINT id) : state_(std::make_shared<State>()) {
  // The class is registered once for the process, by whichever control comes first; a failure is
  // remembered too.
  static const bool registered = [] {
    WNDCLASSEXW wc;
    wc.lpfnWndProc = &State::proc;
    wc.lpszClassName = kClassName;
    return RegisterClassExW(&wc) != 0;
  }();
  // The constructor reports failure by throwing, so a finished control started out with both a
  // window and a view.
  if (!registered || !HaveDisplay()) throw std::runtime_error("the browser control needs a display");
  HWND hwnd = CreateWindowExW(0, kClassName, "", WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN,
                              rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top,
                              parent, reinterpret_cast<HMENU>(uintptr_t(id)), nullptr, nullptr);
  GtkWidget* surface = hwnd ? GetWindowSurfaceWidget(hwnd) : nullptr;
  if (!surface) {
    // The destructor does not run after a throw, so the window has to be taken down here. It has
    // no state attached yet, and its WM_DESTROY does nothing more.
    if (hwnd) DestroyWindow(hwnd);
    throw std::runtime_error("the browser control's window has no surface");
  }
  State* s = state_.get();
  s->hwnd = hwnd;
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The system's pages and notes are UTF-8 unless they say otherwise.
  webkit_settings_set_default_charset(settings, "utf-8");
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  s->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                         html_detail::webContext(), "settings", settings,
                                         "user-content-manager", content, nullptr));
  // The view holds its own reference to the settings, and to the content manager released further
  // down.
  g_object_unref(settings);
  // Connected before the handlers are registered below, so that no message from an editor script
  // can come in unheard. Both are registered in the editor's world, where the page's scripts do
  // not see them.
  g_signal_connect(content, "script-message-received::lumoraEditorInput",
                   G_CALLBACK(State::onEditorInput), s);
  g_signal_connect(content, "script-message-received::lumoraEditorSelection",
                   G_CALLBACK(State::onEditorSelection), s);
  webkit_user_content_manager_register_script_message_handler_in_world(
      content, "lumoraEditorInput", kEditorWorld);
  webkit_user_content_manager_register_script_message_handler_in_world(
      content, "lumoraEditorSelection", kEditorWorld);
  g_object_unref(content);
  // The surface holds the view while it shows it; the control keeps its
  // own reference until the window goes.
  g_object_ref_sink(s->view);
  gtk_layout_put(GTK_LAYOUT(surface), GTK_WIDGET(s->view), 0, 0);
  // Needed here because the window's size messages do not reach this state until its pointer is
  // stored at the end.
  s->resize();
  g_signal_connect(s->view, "load-changed", G_CALLBACK(State::onLoadChanged), s);
  g_signal_connect(s->view, "load-failed", G_CALLBACK(State::onLoadFailed), s);
  g_signal_connect(s->view, "decide-policy", G_CALLBACK(State::onDecidePolicy), s);
  g_signal_connect(s->view, "notify::title", G_CALLBACK(State::onTitle), s);
  g_signal_connect(s->view, "script-dialog", G_CALLBACK(State::onScriptDialog), s);
  g_signal_connect(s->view, "user-message-received", G_CALLBACK(State::onUserMessage), s);
  g_signal_connect(s->view, "close", G_CALLBACK(State::onClose), s);
  g_signal_connect(s->view, "key-press-event", G_CALLBACK(State::onKey), s);
  g_signal_connect(s->view, "key-release-event", G_CALLBACK(State::onKey), s);
  gtk_widget_show(GTK_WIDGET(s->view));
  // Stored last, when the view is complete; from here on the window procedure passes size, focus
  // and destruction on.
  SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(s));
}

WebBrowser::~WebBrowser() {
  // Destroying the window runs detach() through WM_DESTROY, and the call below then finds nothing
  // left. If the parent took the window down earlier, hwnd is already null.
  if (HWND hwnd = state_->hwnd) DestroyWindow(hwnd);
  state_->detach();
}

HWND WebBrowser::window() const { return state_->hwnd; }

// The sink is not owned: the host must pass null here before it deletes it.
void WebBrowser::Advise(WebBrowserEvents* sink) { state_->sink = sink; }

HRESULT WebBrowser::Navigate(const std::string& url) {
  if (url.empty()) return E_INVALIDARG;
  if (!state_->view) return E_FAIL;
  // Must be set before the load, because onDecidePolicy compares the load's address with it. S_OK
  // means just that the load was started; its outcome comes through the sink.
  state_->allowedUri = url;
  state_->dirty = false;
  webkit_web_view_load_uri(state_->view, url.c_str());
  return S_OK;
}

HRESULT WebBrowser::LoadHtml(const std::string& html) {
  if (!state_->view) return E_FAIL;
  // The same address as the one given to the view below, so that an editable or ruled view lets
  // its own text in.
  state_->allowedUri = "about:blank";
  state_->dirty = false;
  webkit_web_view_load_html(state_->view, html.c_str(), "about:blank");
  return S_OK;
}

void WebBrowser::Stop() {
  if (state_->view) webkit_web_view_stop_loading(state_->view);
}

READYSTATE WebBrowser::ReadyState() const { return state_->readyState; }

bool WebBrowser::Busy() const { return state_->busy; }

std::string WebBrowser::LocationURL() const {
  return state_->view ? text(webkit_web_view_get_uri(state_->view)) : std::string();
}

std::string WebBrowser::LocationName() const {
  return state_->view ? text(webkit_web_view_get_title(state_->view)) : std::string();
}

void WebBrowser::put_RegisterAsDropTarget(bool accept) {
  State* s = state_.get();
  // An unchanged value must stop here: switching drops off twice would replace the saved target
  // list with nothing.
  if (!s->view || accept == s->dropTarget) return;
  GtkWidget* widget = GTK_WIDGET(s->view);
  if (!accept) {
    GtkTargetList* targets = gtk_drag_dest_get_target_list(widget);
    // Unsetting the drop site releases the widget's own reference, so one is taken to keep the
    // list for later.
    s->dropTargets = targets ? gtk_target_list_ref(targets) : nullptr;
    gtk_drag_dest_unset(widget);
  } else {
    // The view handles the drag signals itself, as WebKit set it up.
    gtk_drag_dest_set(widget, GtkDestDefaults(0), nullptr, 0,
                      GdkDragAction(GDK_ACTION_COPY | GDK_ACTION_MOVE | GDK_ACTION_LINK |
                                    GDK_ACTION_PRIVATE));
    // The widget takes a reference of its own again, and the saved one can go.
    gtk_drag_dest_set_target_list(widget, s->dropTargets);
    if (s->dropTargets) gtk_target_list_unref(s->dropTargets);
    s->dropTargets = nullptr;
  }
  s->dropTarget = accept;
}

bool WebBrowser::get_RegisterAsDropTarget() const { return state_->dropTarget; }

void WebBrowser::put_RegisterAsBrowser(bool registered) { state_->registeredAsBrowser = registered; }

bool WebBrowser::get_RegisterAsBrowser() const { return state_->registeredAsBrowser; }

void WebBrowser::put_FramesShareLocalOrigin(bool on) {
  State* s = state_.get();
  if (!s->view) return;
  s->shareLocalOrigin = on;
  // Before the first load there is no address, and "res:" stands in for it. The start of a load
  // decides anew with the real address.
  const char* uri = webkit_web_view_get_uri(s->view);
  s->applyLocalOrigin(uri && *uri ? uri : "res:");
}

void WebBrowser::put_DownloadControl(DWORD flags) {
  State* s = state_.get();
  if (!s->view) return;
  WebKitSettings* settings = webkit_web_view_get_settings(s->view);
  // Images and media need their flags set, while scripts run unless theirs forbids them. Flags of
  // 0 therefore mean no images, no media, scripts on and dialogs shown.
  webkit_settings_set_auto_load_images(settings, (flags & DLCTL_DLIMAGES) != 0);
  webkit_settings_set_enable_media(settings, (flags & (DLCTL_VIDEOS | DLCTL_BGSOUNDS)) != 0);
  // Markup scripts only: the layer's own scripts run through the API.
  webkit_settings_set_enable_javascript_markup(settings, (flags & DLCTL_NO_SCRIPTS) == 0);
  s->silent = (flags & DLCTL_SILENT) != 0;
}

namespace {

// What the print handlers tell the waiting PrintToFile(): a failed job sets both flags, a good one
// just done.
struct PrintJob {
  bool done = false;
  bool failed = false;
};

}  // namespace

HRESULT WebBrowser::PrintToFile(const std::string& path) {
  State* s = state_.get();
  if (!s->view || !webkit_web_view_get_uri(s->view)) return E_UNEXPECTED;
  // The conversion wants an absolute path; a relative one gives null and ends as an invalid
  // argument.
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) return E_INVALIDARG;
  GtkPrintSettings* settings = gtk_print_settings_new();
  gtk_print_settings_set_printer(settings, "Print to File");
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
  g_free(uri);
  WebKitPrintOperation* operation = webkit_print_operation_new(s->view);
  webkit_print_operation_set_print_settings(operation, settings);
  g_object_unref(settings);
  // Shared with the handlers, which may outlive a wait that gave up.
  auto job = std::make_shared<PrintJob>();
  auto* holder = new std::shared_ptr<PrintJob>(job);
  // This connection borrows the holder and has no function to free it; the one on "finished" does
  // that for both, so the holder is deleted once.
  g_signal_connect_data(
      operation, "failed",
      G_CALLBACK(+[](WebKitPrintOperation*, GError*, gpointer data) {
        (*static_cast<std::shared_ptr<PrintJob>*>(data))->failed = true;
      }),
      holder, nullptr, GConnectFlags(0));
  // The function given after the holder runs when the connection goes, at the latest with the
  // operation itself.
  g_signal_connect_data(
      operation, "finished",
      G_CALLBACK(+[](WebKitPrintOperation*, gpointer data) {
        (*static_cast<std::shared_ptr<PrintJob>*>(data))->done = true;
      }),
      holder,
      [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<PrintJob>*>(data); },
      GConnectFlags(0));
  webkit_print_operation_print(operation);
  // "finished" follows "failed" too.
  while (!job->done) g_main_context_iteration(nullptr, TRUE);
  g_object_unref(operation);
  return job->failed ? E_FAIL : S_OK;
}

HRESULT WebBrowser::Print() {
  State* s = state_.get();
  if (!s->view || !webkit_web_view_get_uri(s->view)) return E_UNEXPECTED;
  WebKitPrintOperation* operation = webkit_print_operation_new(s->view);
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(s->view));
  // The top widget is not a window when the view stands in no window, and the dialog then has no
  // parent.
  const WebKitPrintOperationResponse response =
      webkit_print_operation_run_dialog(operation, GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr);
  g_object_unref(operation);
  // S_OK means that the user chose to print, not that the printing is over; S_FALSE means a dialog
  // that was left.
  return response == WEBKIT_PRINT_OPERATION_RESPONSE_PRINT ? S_OK : S_FALSE;
}

HRESULT WebBrowser::State::callGlobal(const std::string& frame, const std::string& member,
                                      bool get, const std::vector<VARIANT>& args,
                                      VARIANT* result) {
  // Cleared before the first check, so that no error path leaves an old value behind.
  if (result) result->Clear();
  if (!view) return E_FAIL;
  // The page's process says who it is as soon as it has a page; a page
  // without it has no objects.
  const gint64 end = g_get_monotonic_time() + gint64(kScriptSeconds) * G_USEC_PER_SEC;
  // The hello comes in through the main loop, so the wait has to run it. A name that is already
  // known skips the wait.
  while (pageBusName.empty() && g_get_monotonic_time() < end)
    g_main_context_iteration(nullptr, TRUE);
  if (pageBusName.empty()) return ComReportError(DISP_E_MEMBERNOTFOUND, "The page has no objects");
  // Its process waits in a call to us and would never answer this one.
  if (com::servingCallFrom(pageBusName))
    return ComReportError(com::RPC_E_CANTCALLOUT_ININPUTSYNCCALL,
                          "The page is waiting on a call of its own");
  std::string self;
  HRESULT hr = com::connectBus(&self);
  if (FAILED(hr)) return hr;
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(qv)"));
  std::vector<CComPtr<IUnknown>> lingering;  // held until the page answered
  for (const VARIANT& arg : args) {
    GVariant* wire = nullptr;
    hr = com::variantToWire(arg, pageBusName, &wire, &lingering);
    if (FAILED(hr)) {
      // A builder that is not used up by g_variant_new must be cleared by hand, along with the
      // arguments already in it.
      g_variant_builder_clear(&builder);
      return hr;
    }
    // The builder takes a reference of its own, so the one from the conversion is given back next.
    g_variant_builder_add_value(&builder, wire);
    g_variant_unref(wire);
  }
  // Carries our bus name, the frame, the member, whether to read or to call it, and the arguments
  // as pairs of type and value. This also uses up the builder.
  GVariant* params = g_variant_new("(sssba(qv))", self.c_str(), frame.c_str(), member.c_str(),
                                   gboolean(get), &builder);
  // Shared with the callback like the result of run(); the destructor frees the answer on
  // whichever path the call ends.
  struct Reply {
    bool done = false;
    GVariant* value = nullptr;
    ~Reply() {
      if (value) g_variant_unref(value);
    }
  };
  auto reply = std::make_shared<Reply>();
  webkit_web_view_send_message_to_page(
      view, webkit_user_message_new("lumora.global", params), nullptr,
      [](GObject* source, GAsyncResult* async, gpointer data) {
        std::unique_ptr<std::shared_ptr<Reply>> holder(static_cast<std::shared_ptr<Reply>*>(data));
        WebKitUserMessage* message =
            webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), async, nullptr);
        if (message) {
          GVariant* value = webkit_user_message_get_parameters(message);
          // The value belongs to the message, which goes on the next line, so it needs a
          // reference.
          if (value) (*holder)->value = g_variant_ref(value);
          g_object_unref(message);
        }
        (*holder)->done = true;
      },
      new std::shared_ptr<Reply>(reply));
  // As a COM call waits: the page may call back into objects of ours.
  while (!reply->done) g_main_context_iteration(nullptr, TRUE);
  // An answer is a result code, a description and one value. A message that could not be delivered
  // leaves no value and ends here as well.
  if (!reply->value || !g_variant_is_of_type(reply->value, G_VARIANT_TYPE("(is(qv))")))
    return ComReportError(RPC_E_DISCONNECTED, "The page did not answer");
  gint32 code = 0;
  const char* description = nullptr;
  GVariant* value = nullptr;
  // The description points into the reply and is not freed; the value comes with a reference,
  // which is given back both on the error path and after decoding.
  g_variant_get(reply->value, "(i&s@(qv))", &code, &description, &value);
  hr = HRESULT(code);
  if (FAILED(hr)) {
    g_variant_unref(value);
    return ComReportError(hr, description);
  }
  VARIANT decoded;
  hr = com::variantFromWire(value, pageBusName, &decoded);
  g_variant_unref(value);
  if (FAILED(hr)) return hr;
  // The result is touched again just here, once the answer has been decoded whole.
  if (result) *result = std::move(decoded);
  return S_OK;
}

void WebBrowser::put_External(IDispatch* object) {
  // Stored before the sending, which reads it. Before the page's hello nothing goes out, and the
  // hello then sends it.
  state_->external = object;
  state_->sendExternal();
}

HRESULT WebBrowser::GetScriptVariable(const std::string& frame, const std::string& name,
                                      VARIANT* value) {
  // A read goes the same way as a call, marked as one and without arguments.
  return state_->callGlobal(frame, name, true, {}, value);
}

HRESULT WebBrowser::get_Document(IDispatch** document) {
  if (!document) return E_POINTER;
  *document = nullptr;
  const std::string url = LocationURL();
  // Checked here first, so that a foreign page is refused at once, without waiting for its
  // process.
  if (!isResAddress(url)) return ComReportError(E_ACCESSDENIED, "The document is no page of ours");
  VARIANT value;
  HRESULT hr = state_->callGlobal("", "document", true, {}, &value);
  // A page without objects is answered like a foreign one; the earlier error text is dropped so
  // that it does not linger beside the new one.
  if (hr == DISP_E_MEMBERNOTFOUND) {
    ComClearErrorInfo();
    return ComReportError(E_ACCESSDENIED, "The document is no page of ours");
  }
  if (FAILED(hr)) return hr;
  if (value.vt != VT_DISPATCH || !value.pdispVal) return E_UNEXPECTED;
  *document = value.pdispVal;
  // The reference has passed to the caller, so the variant is emptied and does not release it.
  value.pdispVal = nullptr;
  value.vt = VT_EMPTY;
  return S_OK;
}

HRESULT WebBrowser::CallScriptFunction(const std::string& frame, const std::string& name,
                                       const std::vector<VARIANT>& args, VARIANT* result) {
  return state_->callGlobal(frame, name, false, args, result);
}

void WebBrowser::put_DesignMode(bool on) {
  State* s = state_.get();
  // A repeated value changes nothing, so the editor script is not added twice.
  if (!s->view || on == s->designMode) return;
  s->designMode = on;
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(s->view);
  // Clears the editor script of an earlier switch, the one script this control puts there.
  webkit_user_content_manager_remove_all_scripts(content);
  // The page's own scripts stay off while it is edited. put_DownloadControl() writes the same
  // setting, and the later of the two calls decides.
  webkit_settings_set_enable_javascript_markup(webkit_web_view_get_settings(s->view), !on);
  if (!on) return;
  // Runs at the end of a document's loading, so the switch has to come before the Navigate() or
  // LoadHtml() that is to be edited; a document already shown does not become editable by it.
  WebKitUserScript* script = webkit_user_script_new_for_world(
      kEditorScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END,
      kEditorWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

bool WebBrowser::get_DesignMode() const { return state_->designMode; }

void WebBrowser::put_NavigationRule(std::function<bool(const std::string& url)> allowClick) {
  // An empty function lifts the rule again, as onDecidePolicy tests for one first.
  state_->allowClick = std::move(allowClick);
}

DWORD WebBrowser::QueryStatus(DWORD command) {
  State* s = state_.get();
  // These three are handled by the control itself and not by the document, so there is no script
  // to ask about them.
  const bool font = command == IDM_FONT || command == IDM_PRINT || command == IDM_PRINTPREVIEW;
  const EditCommand* c = findEditCommand(command);
  if (!c && !font) return 0;
  // Without a page a known command is supported but not enabled.
  if (!s->view || !webkit_web_view_get_uri(s->view)) return OLECMDF_SUPPORTED;
  if (font) return OLECMDF_SUPPORTED | OLECMDF_ENABLED;
  const std::string name = quoted(c->name);
  // Packs three answers into one number, to save two trips to the page. Bold text where bold may
  // be used gives 1 + 2 = 3, enabled and latched; a selection that is partly bold gives the bit 4
  // as well.
  std::optional<std::string> answer =
      s->run("(document.queryCommandEnabled(" + name + ") ? 1 : 0) | (document.queryCommandState(" +
             name + ") ? 2 : 0) | (document.queryCommandIndeterm(" + name + ") ? 4 : 0)");
  if (!answer) return OLECMDF_SUPPORTED;
  const int bits = atoi(answer->c_str());
  DWORD flags = OLECMDF_SUPPORTED;
  if (bits & 1) flags |= OLECMDF_ENABLED;
  if (bits & 2) flags |= OLECMDF_LATCHED;
  if (bits & 4) flags |= OLECMDF_NINCHED;
  return flags;
}

HRESULT WebBrowser::Exec(DWORD command, DWORD option, const VARIANT* in, VARIANT* out) {
  State* s = state_.get();
  if (!s->view) return E_FAIL;
  if (command == IDM_PRINT) return Print();
  if (command == IDM_PRINTPREVIEW) return PrintPreview();
  if (command == IDM_FONT) {
    // The font dialog is all this command consists of, so without leave to ask there is nothing to
    // do.
    if (option == OLECMDEXECOPT_DONTPROMPTUSER) return S_OK;
    // GTK's font chooser: its face and size replace the selection's.
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(s->view));
    GtkWidget* dialog =
        gtk_font_chooser_dialog_new(nullptr, GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr);
    gtk_font_chooser_set_level(GTK_FONT_CHOOSER(dialog),
                               GtkFontChooserLevel(GTK_FONT_CHOOSER_LEVEL_FAMILY |
                                                   GTK_FONT_CHOOSER_LEVEL_SIZE));
    const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    // Must be read before the dialog is destroyed. It is a copy to be freed here, and stays null
    // when the user cancels, which counts as success.
    PangoFontDescription* font =
        response == GTK_RESPONSE_OK ? gtk_font_chooser_get_font_desc(GTK_FONT_CHOOSER(dialog))
                                    : nullptr;
    gtk_widget_destroy(dialog);
    if (!font) return S_OK;
    VARIANT face;
    face.vt = VT_BSTR;
    face.bstrVal = text(pango_font_description_get_family(font));
    // Points to the editor's sizes 1 to 7 (8, 10, 12, 14, 18, 24, 36).
    const double points = pango_font_description_get_size(font) / double(PANGO_SCALE);
    static constexpr double kSizes[] = {8, 10, 12, 14, 18, 24, 36};
    // Moves up while the points lie beyond the middle between two sizes, so the nearest wins and a
    // tie goes to the smaller. 13 points pass 9 and 11 but not 13, which gives size 3; 48 points
    // end at 7.
    int size = 1;
    while (size < 7 && points > (kSizes[size - 1] + kSizes[size]) / 2) ++size;
    pango_font_description_free(font);
    VARIANT number;
    number.vt = VT_I4;
    number.lVal = size;
    // Both halves go through the normal path below. A face that is refused leaves the size
    // untouched, and its error is returned.
    HRESULT hr = Exec(IDM_FONTNAME, OLECMDEXECOPT_DODEFAULT, &face, nullptr);
    if (SUCCEEDED(hr)) hr = Exec(IDM_FONTSIZE, OLECMDEXECOPT_DODEFAULT, &number, nullptr);
    return hr;
  }
  const EditCommand* c = findEditCommand(command);
  // The tri-state ids exist to be queried; carrying them out is refused.
  if (!c || c->stateOf) return OLECMDERR_E_NOTSUPPORTED;
  const std::string name = quoted(c->name);
  const bool valued = command == IDM_FONTNAME || command == IDM_FONTSIZE;
  // Face and size without an input ask for the current value instead of setting one.
  if (valued && !in) {
    std::optional<std::string> value = s->run("document.queryCommandValue(" + name + ")");
    if (!value) return E_FAIL;
    if (out) {
      out->Clear();
      if (command == IDM_FONTNAME) {
        // A face the page quoted ("'Liberation Serif'") is the face.
        std::string face = *value;
        // At least two characters, so that a lone quote is not taken for a pair.
        if (face.size() >= 2 && (face.front() == '\'' || face.front() == '"') &&
            face.back() == face.front())
          face = face.substr(1, face.size() - 2);
        out->vt = VT_BSTR;
        out->bstrVal = face;
      } else {
        out->vt = VT_I4;
        // Text that is not a number, an empty answer included, gives 0, which lies outside the
        // editor's sizes 1 to 7.
        out->lVal = atoi(value->c_str());
      }
    }
    return S_OK;
  }
  std::string argument = "null";
  // Commands without a value ignore the input and run with null as their argument.
  if (valued) {
    VARIANT converted;
    if (FAILED(VariantChangeType(&converted, in, 0, command == IDM_FONTNAME ? VT_BSTR : VT_I4)))
      return E_INVALIDARG;
    // The editor knows the sizes 1 to 7; others are refused before the page is asked.
    if (command == IDM_FONTSIZE && (converted.lVal < 1 || converted.lVal > 7)) return E_INVALIDARG;
    argument = command == IDM_FONTNAME ? quoted(converted.bstrVal) : std::to_string(converted.lVal);
  }
  // Checks and runs in one script, so that nothing can change in between. For bold it asks
  // queryCommandEnabled("bold"), runs execCommand("bold", false, null), and answers with one of
  // three words.
  std::optional<std::string> done = s->run(
      "document.queryCommandEnabled(" + name + ") ? (document.execCommand(" + name + ", false, " +
      argument + ") ? 'done' : 'refused') : 'disabled'");
  if (!done) return E_FAIL;
  // A disabled command gets its own code, so that the host can tell it from one the document
  // refused.
  if (*done == "disabled") return OLECMDERR_E_DISABLED;
  return *done == "done" ? S_OK : E_FAIL;
}

void WebBrowser::setSelectionChangeHandler(std::function<void()> handler) {
  // Replaces the earlier handler, and an empty function ends the calls.
  state_->selectionChanged = std::move(handler);
}

bool WebBrowser::IsDirty() const { return state_->dirty; }

void WebBrowser::SetDirty(bool dirty) { state_->dirty = dirty; }

std::string WebBrowser::DocumentTitle() { return state_->run("document.title").value_or(""); }

// The closing 'ok' gives the script a plain result, whatever the assignment yields. The quoting
// keeps a title with quotes in it from ending the string early.
HRESULT WebBrowser::put_DocumentTitle(const std::string& title) {
  std::optional<std::string> done = state_->run("document.title = " + quoted(title) + "; 'ok'");
  if (!done) return E_FAIL;
  // Set by hand, since a title changed by script raises no input event.
  state_->dirty = true;
  return S_OK;
}

std::string WebBrowser::DocumentHtml() {
  // The doctype is written out apart because it lies outside the root element, whose markup
  // follows. A failed script gives an empty string.
  return state_
      ->run("(document.doctype ? new XMLSerializer().serializeToString(document.doctype) + '\\n' : '') +"
            " document.documentElement.outerHTML")
      .value_or("");
}

// Read by onKey at each key, so a change takes effect at once.
void WebBrowser::put_KeysPassMessageFilter(bool on) { state_->keysPassFilter = on; }

// Lent, not given: the caller gets no reference, and null once the window is gone.
void* WebBrowser::webView() const { return state_->view; }

namespace {

// The controls of the class's windows (main thread only).
std::map<HWND, WebBrowser*>& browserWindows() {
  static std::map<HWND, WebBrowser*> windows;
  return windows;
}

LRESULT browserWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // Not found while the control is still being built and after WM_DESTROY has removed it, so the
  // cases below test for null.
  auto found = browserWindows().find(hwnd);
  WebBrowser* browser = found != browserWindows().end() ? found->second : nullptr;
  switch (message) {
    case WM_CREATE: {
      RECT r{};
      GetClientRect(hwnd, &r);
      try {
        // The right side is evaluated first, so a constructor that throws leaves no entry in the
        // map. The exception must not pass through the window system; -1 makes the creation fail
        // instead.
        browserWindows()[hwnd] = new WebBrowser(hwnd, r, 0);
      } catch (const std::exception&) {
        return -1;
      }
      return 0;
    }
    case WM_SIZE:
      // The control's own window fills the outer one, and its size message then reaches the view
      // through State::proc.
      if (browser)
        SetWindowPos(browser->window(), nullptr, 0, 0, LOWORD(lParam), HIWORD(lParam),
                     SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    case WM_SETFOCUS:
      // The focus goes on to the control's window, which gives it to the view.
      if (browser) SetFocus(browser->window());
      return 0;
    case WM_GETDLGCODE:
      return pageKeysCode(lParam);
    case WM_DESTROY:
      // The entry goes before the control does: deleting it destroys its child window, and
      // messages sent to the outer window meanwhile must not find a control half gone.
      browserWindows().erase(hwnd);
      delete browser;
      return 0;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

}  // namespace

bool RegisterBrowserWindowClass() {
  // Settled at the first call and kept for the process: without a display then, later calls answer
  // false as well.
  static const bool registered = [] {
    if (!HaveDisplay()) return false;
    WNDCLASSEXW wc;
    wc.lpfnWndProc = &browserWindowProc;
    wc.lpszClassName = kBrowserWindowClass;
    return RegisterClassExW(&wc) != 0;
  }();
  return registered;
}

// Lends the control that belongs to a window of this class, or gives null for other windows;
// WM_DESTROY deletes the control, so the pointer must not be kept beyond that.
WebBrowser* BrowserOfWindow(HWND window) {
  auto found = browserWindows().find(window);
  return found != browserWindows().end() ? found->second : nullptr;
}

}  // namespace html
