// The web-process extension: the object bridge of pages of the "res"
// scheme. Documents of every other scheme, and frames of them inside a
// "res" page, stay ordinary web pages without it; the decision is taken
// for every frame again whenever its window object is made anew (each
// navigation).
//
// Objects are created in this process (in-process classes) or reached
// over the bus (local servers) through platform/com, on this process's
// main thread as a single-threaded apartment: its COM traffic runs on a
// context of its own, served from WebKit's main loop when the page is
// idle and alone while a page waits for a call.
#include "platform/com/com.h"
#include "platform/com/dispatch.h"
#include "platform/com/ocidl.h"
#include "platform/com/ptr.h"
#include "platform/com/servprov.h"
#include "platform/com/wire.h"
#include "platform/html/classes.h"
#include "platform/html/resscheme.h"

#include <JavaScriptCore/JavaScript.h>
#include <gio/gio.h>
#include <jsc/jsc.h>
#include <webkit2/webkit-web-extension.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------- handles
// The objects page script holds, by number; each counts the references the
// pages' proxies hold. One object, one handle: an object that comes back
// gets the handle it had.
class EventSink;

struct Held {
  CComPtr<IUnknown> object;
  int references = 0;
  CLSID clsid{};  // when the page made it: its class
  // The page's handlers, once it attached one.
  CComPtr<IConnectionPoint> point;
  DWORD cookie = 0;
  JSCValue* dispatcher = nullptr;
  // The serial numbers of the documents that made the object here and
  // that attached handlers to it (0: none).
  int maker = 0;
  int adviser = 0;
};
std::map<int, Held> held;
std::map<IUnknown*, int> handleOfIdentity;
int lastHandle = 0;

int holdObject(IUnknown* object, const CLSID* clsid = nullptr) {
  CComPtr<IUnknown> identity;
  if (FAILED(object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity))))
    identity = object;
  auto it = handleOfIdentity.find(identity.p);
  int handle = 0;
  if (it != handleOfIdentity.end()) {
    handle = it->second;
  } else {
    handle = ++lastHandle;
    handleOfIdentity[identity.p] = handle;
    held[handle].object = identity;
    if (clsid) held[handle].clsid = *clsid;
  }
  ++held[handle].references;
  return handle;
}

void unadvise(Held& h) {
  CComPtr<IConnectionPoint> point = std::move(h.point);
  h.point = nullptr;
  if (point) point->Unadvise(h.cookie);
  h.cookie = 0;
  if (h.dispatcher) g_object_unref(h.dispatcher);
  h.dispatcher = nullptr;
  h.adviser = 0;
}

void releaseHandle(int handle) {
  auto it = held.find(handle);
  if (it == held.end() || --it->second.references > 0) return;
  Held gone = std::move(it->second);
  handleOfIdentity.erase(gone.object.p);
  held.erase(it);
  unadvise(gone);
}

// The site of the objects a document made in this process, as an
// <object> element's container gives one.
class DocumentSite final : public IUnknown {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid != IID_IUnknown) return E_NOINTERFACE;
    *object = static_cast<IUnknown*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ULONG(++refs_); }
  ULONG Release() override {
    const LONG n = --refs_;
    if (n == 0) delete this;
    return ULONG(n);
  }

 private:
  ~DocumentSite() = default;
  std::atomic<LONG> refs_{0};
};

// The document with this serial number is gone: its handlers hear no
// more events and the objects it made lose their site, so relays let go
// of what they relay (script may hold them until it is collected).
void documentObjectsGone(int serial) {
  std::vector<CComPtr<IObjectWithSite>> unsited;
  for (auto& [handle, h] : held) {
    if (h.adviser == serial) unadvise(h);
    if (h.maker != serial) continue;
    h.maker = 0;
    CComPtr<IObjectWithSite> withSite;
    if (SUCCEEDED(h.object->QueryInterface(IID_IObjectWithSite,
                                           reinterpret_cast<void**>(&withSite.p))) &&
        withSite)
      unsited.push_back(withSite);
  }
  // A site's end may call out and back in, changing the table.
  for (auto& object : unsited) object->SetSite(nullptr);
}

// ---------------------------------------------------------------- events
// Calls from the page under way: events that arrive meanwhile (the
// apartment serves them while a call waits) wait until the page is idle
// again, in order.
int callDepth = 0;
std::deque<std::function<void()>> pendingEvents;
bool flushScheduled = false;

void flushEvents() {
  while (!pendingEvents.empty() && callDepth == 0) {
    auto event = std::move(pendingEvents.front());
    pendingEvents.pop_front();
    event();
  }
}

void scheduleFlush() {
  if (flushScheduled || pendingEvents.empty()) return;
  flushScheduled = true;
  g_idle_add(
      [](gpointer) -> gboolean {
        flushScheduled = false;
        flushEvents();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

// Counts a call of the page for its whole extent.
struct PageCall {
  PageCall() { ++callDepth; }
  ~PageCall() {
    if (--callDepth == 0) scheduleFlush();
  }
};

JSCValue* toScript(JSCContext* context, const VARIANT& v);

bool deliverFast(int serial, int handle, const std::string& name, const std::vector<VARIANT>& values);

// The page's sink of an object's events: each event goes to the glue's
// dispatcher with the object's handle, the event's name and its arguments.
class EventSink final : public IDispatch {
 public:
  EventSink(int handle, const IID& events) : handle_(handle), events_(events) {
    // Events raised in this process come by number: name them from the
    // interface's description.
    if (const com::InterfaceInfo* info = com::findInterfaceInfo(events))
      for (uint16_t i = 0; i < info->memberCount; ++i)
        remember(info->members[i].name, info->members[i].dispid);
  }
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid == IID_IUnknown || iid == IID_IDispatch || (iid == events_ && iid != IID{})) {
      *object = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ULONG(++refs_); }
  ULONG Release() override {
    const LONG n = --refs_;
    if (n == 0) delete this;
    return ULONG(n);
  }
  HRESULT GetIDsOfNames(REFIID, const char* const* names, UINT count, LCID,
                        DISPID* ids) override {
    for (UINT i = 0; i < count; ++i) {
      const std::string key = lower(names[i]);
      auto it = ids_.find(key);
      ids[i] = it != ids_.end() ? it->second : remember(names[i], nextId_++);
    }
    return S_OK;
  }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                 UINT*) override {
    if (result) result->Clear();
    auto it = names_.find(id);
    if (it == names_.end()) return DISP_E_MEMBERNOTFOUND;
    std::vector<VARIANT> args;
    if (params)
      for (UINT i = params->cArgs; i > 0; --i) args.push_back(params->rgvarg[i - 1]);
    const int handle = handle_;
    const std::string name = it->second;
    auto deliver = [handle, name, args]() {
      auto h = held.find(handle);
      if (h == held.end() || !h->second.dispatcher) return;
      if (deliverFast(h->second.adviser, handle, name, args)) return;
      JSCValue* dispatcher = h->second.dispatcher;
      g_object_ref(dispatcher);
      JSCContext* context = jsc_value_get_context(dispatcher);
      GPtrArray* items = g_ptr_array_new_with_free_func(g_object_unref);
      for (const VARIANT& arg : args) g_ptr_array_add(items, toScript(context, arg));
      JSCValue* list = jsc_value_new_array_from_garray(context, items);
      g_ptr_array_unref(items);
      JSCValue* done = jsc_value_function_call(dispatcher, G_TYPE_INT, handle, G_TYPE_STRING,
                                               name.c_str(), JSC_TYPE_VALUE, list, G_TYPE_NONE);
      if (done) g_object_unref(done);
      g_object_unref(list);
      g_object_unref(dispatcher);
    };
    if (callDepth > 0 || !pendingEvents.empty()) {
      pendingEvents.push_back(std::move(deliver));
      if (callDepth == 0) scheduleFlush();
    } else {
      deliver();
    }
    return S_OK;
  }

 private:
  ~EventSink() = default;
  static std::string lower(std::string text) {
    for (char& c : text) c = char(g_ascii_tolower(c));
    return text;
  }
  DISPID remember(const std::string& name, DISPID id) {
    ids_[lower(name)] = id;
    names_[id] = name;
    return id;
  }
  int handle_;
  IID events_;
  std::atomic<LONG> refs_{0};
  std::map<std::string, DISPID> ids_;
  std::map<DISPID, std::string> names_;
  DISPID nextId_ = 0x40000000;
};

// ---------------------------------------------------------------- page objects
// The glue of each frame with page objects, by its serial number: what a
// page's own objects handed to native code call through. A frame's entry
// goes with its document.
struct Glue {
  JSCValue* helper = nullptr;  // held by the frame's bridge
  guint64 page = 0;
  bool top = false;
};
std::map<int, Glue> gluesBySerial;
int lastSerial = 0;

bool toVariant(JSCValue* value, VARIANT* out);

// The helper of the page's top frame when that frame has page objects.
JSCValue* topGlue(guint64 page) {
  for (auto& [serial, glue] : gluesBySerial)
    if (glue.page == page && glue.top) return glue.helper;
  return nullptr;
}

// The hosting browser of a page, as a page's window hands it out (the web
// browser application service): its Document is the top document, for a
// top page of "res" only.
class PageBrowser final : public IDispatch {
 public:
  explicit PageBrowser(guint64 page) : page_(page) {}
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IWebBrowserApp) {
      *object = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ULONG(++refs_); }
  ULONG Release() override {
    const LONG n = --refs_;
    if (n == 0) delete this;
    return ULONG(n);
  }
  HRESULT GetIDsOfNames(REFIID, const char* const* names, UINT count, LCID,
                        DISPID* ids) override {
    HRESULT hr = S_OK;
    for (UINT i = 0; i < count; ++i) {
      ids[i] = names[i] && g_ascii_strcasecmp(names[i], "Document") == 0 ? 1 : DISPID_UNKNOWN;
      if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
  }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS*, VARIANT* result, EXCEPINFO*,
                 UINT*) override {
    if (result) result->Clear();
    if (id != 1 || !(flags & DISPATCH_PROPERTYGET)) return DISP_E_MEMBERNOTFOUND;
    JSCValue* helper = topGlue(page_);
    if (!helper) return ComReportError(E_ACCESSDENIED, "The top page is no page of ours");
    g_object_ref(helper);
    JSCContext* context = jsc_value_get_context(helper);
    JSCValue* none = jsc_value_new_array(context, G_TYPE_NONE);
    JSCValue* answer = jsc_value_object_invoke_method(helper, "global", G_TYPE_STRING, "document",
                                                      JSC_TYPE_VALUE, none, G_TYPE_BOOLEAN, TRUE,
                                                      G_TYPE_NONE);
    g_object_unref(none);
    g_object_unref(helper);
    HRESULT hr = E_UNEXPECTED;
    if (answer && jsc_value_is_array(answer)) {
      JSCValue* document = jsc_value_object_get_property_at_index(answer, 1);
      VARIANT value;
      if (toVariant(document, &value) && value.vt == VT_DISPATCH) {
        if (result) *result = std::move(value);
        hr = S_OK;
      }
      g_object_unref(document);
    }
    if (answer) g_object_unref(answer);
    return hr;
  }

 private:
  ~PageBrowser() = default;
  guint64 page_;
  std::atomic<LONG> refs_{0};
};

// Marks the page's own objects among the objects native code passes back.
constexpr IID IID_ScriptObject = {0x5d1e7a40, 0x3c2b, 0x4f8e, {0x9a, 0x61, 0x2b, 0x7c, 0x0e, 0x45, 0xd3, 0x18}};

// A script object or function of a page as an IDispatch: its members by
// name (without case when no member has the name as written), DISPID_VALUE
// calling it. Once its document is gone every call fails with E_FAIL.
class ScriptObject final : public IDispatch, public IServiceProvider {
 public:
  static ScriptObject* find(int serial, int id) {
    auto it = objects().find({serial, id});
    return it != objects().end() ? it->second : nullptr;
  }
  ScriptObject(int serial, int id) : serial_(serial), id_(id) { objects()[{serial, id}] = this; }
  int serial() const { return serial_; }
  int id() const { return id_; }

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_ScriptObject) {
      *object = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    if (iid == IID_IServiceProvider) {
      *object = static_cast<IServiceProvider*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ULONG(++refs_); }
  ULONG Release() override {
    const LONG n = --refs_;
    if (n == 0) delete this;
    return ULONG(n);
  }
  // A page's objects answer for its hosting browser, as its window does.
  HRESULT QueryService(REFGUID service, REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (service != SID_SWebBrowserApp) return E_NOINTERFACE;
    auto glue = gluesBySerial.find(serial_);
    if (glue == gluesBySerial.end()) return ComReportError(E_FAIL, "The page of the object is gone");
    CComPtr<IDispatch> browser(new PageBrowser(glue->second.page));
    return browser->QueryInterface(iid, object);
  }
  HRESULT GetIDsOfNames(REFIID, const char* const* names, UINT count, LCID,
                        DISPID* ids) override {
    for (UINT i = 0; i < count; ++i) {
      const std::string name = names[i] ? names[i] : "";
      if (name.empty()) {
        ids[i] = DISPID_VALUE;
        continue;
      }
      auto it = ids_.find(name);
      if (it != ids_.end()) {
        ids[i] = it->second;
      } else {
        ids[i] = DISPID(names_.size() + 1);
        ids_[name] = ids[i];
        names_.push_back(name);
      }
    }
    return S_OK;
  }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO*, UINT*) override {
    if (result) result->Clear();
    if (flags & DISPATCH_PROPERTYPUTREF) flags = WORD(flags | DISPATCH_PROPERTYPUT);
    std::string name;
    if (id != DISPID_VALUE) {
      if (id < 1 || size_t(id) > names_.size()) return DISP_E_MEMBERNOTFOUND;
      name = names_[size_t(id) - 1];
    }
    auto glue = gluesBySerial.find(serial_);
    if (glue == gluesBySerial.end()) return ComReportError(E_FAIL, "The page of the object is gone");
    JSCValue* helper = JSC_VALUE(g_object_ref(glue->second.helper));
    JSCContext* context = jsc_value_get_context(helper);
    GPtrArray* items = g_ptr_array_new_with_free_func(g_object_unref);
    if (params)
      for (UINT i = params->cArgs; i > 0; --i)
        g_ptr_array_add(items, toScript(context, params->rgvarg[i - 1]));
    JSCValue* args = jsc_value_new_array_from_garray(context, items);
    g_ptr_array_unref(items);
    JSCValue* answer = jsc_value_object_invoke_method(helper, "member", G_TYPE_INT, id_,
                                                      G_TYPE_STRING, name.c_str(), G_TYPE_INT,
                                                      int(flags), JSC_TYPE_VALUE, args, G_TYPE_NONE);
    g_object_unref(args);
    g_object_unref(helper);
    if (!answer || !jsc_value_is_array(answer)) {
      if (answer) g_object_unref(answer);
      return ComReportError(E_UNEXPECTED, "The page's objects did not answer");
    }
    JSCValue* codeValue = jsc_value_object_get_property_at_index(answer, 0);
    JSCValue* payload = jsc_value_object_get_property_at_index(answer, 1);
    const HRESULT code = HRESULT(jsc_value_to_int32(codeValue));
    g_object_unref(codeValue);
    g_object_unref(answer);
    HRESULT hr = S_OK;
    if (code != 0) {
      gchar* text = jsc_value_to_string(payload);
      hr = ComReportError(code, text ? text : "");
      g_free(text);
    } else {
      VARIANT value;
      if (!toVariant(payload, &value))
        hr = ComReportError(DISP_E_TYPEMISMATCH, "The value cannot leave the page");
      else if (result)
        *result = std::move(value);
    }
    g_object_unref(payload);
    return hr;
  }

 private:
  ~ScriptObject() {
    objects().erase({serial_, id_});
    auto glue = gluesBySerial.find(serial_);
    if (glue == gluesBySerial.end()) return;
    JSCValue* done = jsc_value_object_invoke_method(glue->second.helper, "forget", G_TYPE_INT, id_,
                                                    G_TYPE_NONE);
    if (done) g_object_unref(done);
  }
  static std::map<std::pair<int, int>, ScriptObject*>& objects() {
    static std::map<std::pair<int, int>, ScriptObject*> all;
    return all;
  }
  int serial_;
  int id_;
  std::atomic<LONG> refs_{0};
  std::map<std::string, DISPID> ids_;
  std::vector<std::string> names_;
};

// ---------------------------------------------------------------- values
// VARIANTs and page values cross one way for both of the engine's
// interfaces: the GObject one (JSCValue) and the C one (JSValueRef, for
// the page's many calls). `Script` is an interface's set of value
// operations: it makes undefined(), null(), boolean(b), number(d),
// string(text) and list(fill) (fill(add) appends with add(value)); it
// reads kind(v), isTrue(v), toDouble(v), toInt(v), text(v), length(v) and
// at(v, i).
enum class Kind { Undefined, Null, Boolean, Number, String, Array, Other };

template <class Script>
typename Script::Value toScriptWith(const Script& script, const VARIANT& v) {
  using Value = typename Script::Value;
  if (v.vt & VT_ARRAY) {
    if (!v.parray) return script.null();
    return script.list([&](auto add) {
      add(script.string("array"));
      if (v.parray->elementType == VT_VARIANT) {
        for (const VARIANT& item : v.parray->variants) add(toScriptWith(script, item));
      } else {
        for (uint8_t byte : v.parray->bytes) add(script.number(byte));
      }
    });
  }
  auto tagged = [&](const char* tag, Value value) {
    return script.list([&](auto add) {
      add(script.string(tag));
      add(value);
    });
  };
  switch (v.vt) {
    case VT_EMPTY: return script.undefined();
    case VT_NULL: return script.null();
    case VT_BOOL: return script.boolean(v.boolVal != VARIANT_FALSE);
    case VT_BSTR: return script.string(v.bstrVal);
    case VT_I2: return script.number(v.iVal);
    case VT_I4:
    case VT_INT:
    case VT_ERROR: return script.number(v.lVal);
    case VT_UI1: return script.number(v.bVal);
    case VT_UI4:
    case VT_UINT: return script.number(v.ulVal);
    case VT_I8: return script.number(double(v.llVal));
    case VT_UI8: return script.number(double(v.ullVal));
    case VT_R4: return script.number(v.fltVal);
    case VT_R8: return script.number(v.dblVal);
    case VT_DATE: return tagged("date", script.number(v.date));
    case VT_DISPATCH:
    case VT_UNKNOWN: {
      if (!v.punkVal) return script.null();
      // A page's own object: the page that made it takes the original.
      CComPtr<IUnknown> own;
      if (SUCCEEDED(v.punkVal->QueryInterface(IID_ScriptObject, reinterpret_cast<void**>(&own)))) {
        auto* object = static_cast<ScriptObject*>(static_cast<IDispatch*>(own.p));
        return script.list([&](auto add) {
          add(script.string("js"));
          add(script.number(object->id()));
          add(script.number(object->serial()));
          add(script.number(holdObject(v.punkVal)));
        });
      }
      return tagged("com", script.number(holdObject(v.punkVal)));
    }
    default: {
      VARIANT text;
      if (SUCCEEDED(VariantChangeType(&text, &v, 0, VT_BSTR))) return script.string(text.bstrVal);
      return script.undefined();
    }
  }
}

// A page value as the glue passes it; false when it cannot cross.
template <class Script>
bool toVariantWith(const Script& script, typename Script::Value value, VARIANT* out) {
  out->Clear();
  switch (script.kind(value)) {
    case Kind::Undefined: return true;
    case Kind::Null:
      out->vt = VT_NULL;
      return true;
    case Kind::Boolean:
      out->vt = VT_BOOL;
      out->boolVal = script.isTrue(value) ? VARIANT_TRUE : VARIANT_FALSE;
      return true;
    case Kind::Number: {
      const double d = script.toDouble(value);
      if (std::trunc(d) == d && d >= std::numeric_limits<int32_t>::min() &&
          d <= std::numeric_limits<int32_t>::max() && !(d == 0 && std::signbit(d))) {
        out->vt = VT_I4;
        out->lVal = int32_t(d);
      } else {
        out->vt = VT_R8;
        out->dblVal = d;
      }
      return true;
    }
    case Kind::String:
      out->vt = VT_BSTR;
      out->bstrVal = script.text(value);
      return true;
    case Kind::Array: break;
    case Kind::Other: return false;
  }
  // A tagged value of the glue.
  const std::string tag = script.text(script.at(value, 0));
  bool ok = false;
  if (tag == "com") {
    auto it = held.find(script.toInt(script.at(value, 1)));
    if (it != held.end()) {
      CComPtr<IDispatch> dispatch;
      if (SUCCEEDED(it->second.object->QueryInterface(IID_IDispatch,
                                                      reinterpret_cast<void**>(&dispatch)))) {
        out->vt = VT_DISPATCH;
        out->pdispVal = dispatch.Detach();
      } else {
        out->vt = VT_UNKNOWN;
        out->punkVal = it->second.object.p;
        out->punkVal->AddRef();
      }
      ok = true;
    }
  } else if (tag == "js") {
    const int id = script.toInt(script.at(value, 1));
    const int serial = script.toInt(script.at(value, 2));
    if (gluesBySerial.count(serial)) {
      ScriptObject* object = ScriptObject::find(serial, id);
      if (!object) object = new ScriptObject(serial, id);
      out->vt = VT_DISPATCH;
      out->pdispVal = object;
      object->AddRef();
      ok = true;
    }
  } else if (tag == "date") {
    out->vt = VT_DATE;
    out->date = script.toDouble(script.at(value, 1));
    ok = true;
  } else if (tag == "array") {
    auto items = std::make_shared<SAFEARRAY>();
    items->elementType = VT_VARIANT;
    ok = true;
    const unsigned n = script.length(value);
    for (unsigned i = 1; ok && i < n; ++i) {
      items->variants.emplace_back();
      ok = toVariantWith(script, script.at(value, i), &items->variants.back());
    }
    out->vt = VT_ARRAY | VT_VARIANT;
    out->parray = items;
  }
  if (!ok) out->Clear();
  return ok;
}

JSCValue* string(JSCContext* context, const std::string& text) {
  return jsc_value_new_string(context, text.c_str());
}

std::string textOf(JSCValue* value) {
  gchar* text = jsc_value_to_string(value);
  std::string result = text ? text : "";
  g_free(text);
  return result;
}

JSCValue* item(JSCValue* array, guint index) {
  return jsc_value_object_get_property_at_index(array, index);
}

guint lengthOf(JSCValue* array) {
  JSCValue* length = jsc_value_object_get_property(array, "length");
  const guint n = guint(jsc_value_to_int32(length));
  g_object_unref(length);
  return n;
}

// The GObject interface's values: each a reference of its own.
struct GObjectScript {
  using Value = JSCValue*;
  // An item read from an array, let go at the end of the expression.
  struct Item {
    JSCValue* value;
    ~Item() {
      if (value) g_object_unref(value);
    }
    operator JSCValue*() const { return value; }
  };
  JSCContext* context;
  Value undefined() const { return jsc_value_new_undefined(context); }
  Value null() const { return jsc_value_new_null(context); }
  Value boolean(bool b) const { return jsc_value_new_boolean(context, b); }
  Value number(double d) const { return jsc_value_new_number(context, d); }
  Value string(const std::string& text) const { return ::string(context, text); }
  template <class Fill>
  Value list(Fill fill) const {
    GPtrArray* items = g_ptr_array_new_with_free_func(g_object_unref);
    fill([&](Value value) { g_ptr_array_add(items, value); });
    Value array = jsc_value_new_array_from_garray(context, items);
    g_ptr_array_unref(items);
    return array;
  }
  static Kind kind(Value v) {
    if (jsc_value_is_undefined(v)) return Kind::Undefined;
    if (jsc_value_is_null(v)) return Kind::Null;
    if (jsc_value_is_boolean(v)) return Kind::Boolean;
    if (jsc_value_is_number(v)) return Kind::Number;
    if (jsc_value_is_string(v)) return Kind::String;
    return jsc_value_is_array(v) ? Kind::Array : Kind::Other;
  }
  static bool isTrue(Value v) { return jsc_value_to_boolean(v); }
  static double toDouble(Value v) { return jsc_value_to_double(v); }
  static int toInt(Value v) { return jsc_value_to_int32(v); }
  static std::string text(Value v) { return textOf(v); }
  static unsigned length(Value v) { return lengthOf(v); }
  static Item at(Value v, unsigned index) { return Item{item(v, index)}; }
};

JSCValue* toScript(JSCContext* context, const VARIANT& v) {
  return toScriptWith(GObjectScript{context}, v);
}

bool toVariant(JSCValue* value, VARIANT* out) {
  return toVariantWith(GObjectScript{jsc_value_get_context(value)}, value, out);
}

// ---------------------------------------------------------------- native calls
JSCValue* outcome(JSCContext* context, HRESULT hr, JSCValue* value) {
  GPtrArray* items = g_ptr_array_new_with_free_func(g_object_unref);
  g_ptr_array_add(items, jsc_value_new_number(context, int32_t(hr)));
  g_ptr_array_add(items, value);
  JSCValue* array = jsc_value_new_array_from_garray(context, items);
  g_ptr_array_unref(items);
  return array;
}

JSCValue* failure(JSCContext* context, HRESULT hr) {
  std::string description;
  if (!ComGetErrorInfo(&description) || description.empty()) description = hresultMessage(hr);
  return outcome(context, hr, string(context, description));
}

JSCValue* argument(GPtrArray* args, guint index) {
  return index < args->len ? static_cast<JSCValue*>(g_ptr_array_index(args, index)) : nullptr;
}

// Each page's way to objects of "HostProcess" classes, made in the program
// that hosts its view, and the pages whose document made some.
std::map<guint64, CComPtr<IDispatch>> pageHosts;
std::set<guint64> pagesWithHostObjects;

// Makes an object of the class in the process of the view, or here. An
// <object> element's object made there gets its element.
HRESULT createObject(guint64 page, REFCLSID clsid, CComPtr<IUnknown>& object,
                     const VARIANT* element = nullptr) {
  if (!html::isHostProcessClass(clsid))
    return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER,
                            IID_IUnknown, reinterpret_cast<void**>(&object));
  auto host = pageHosts.find(page);
  if (host == pageHosts.end())
    return ComReportError(CO_E_SERVER_EXEC_FAILURE, "The page's view makes no objects");
  CComPtr<IDispatch> pageHost = host->second;
  std::vector<VARIANT> args(1);
  args[0].vt = VT_BSTR;
  args[0].bstrVal = StringFromCLSID(clsid);
  if (element && element->vt == VT_DISPATCH) args.push_back(*element);
  VARIANT result;
  const HRESULT hr = com::InvokeByName(pageHost, "CreateObject", DISPATCH_METHOD, args, &result);
  if (FAILED(hr)) return hr;
  if ((result.vt != VT_DISPATCH && result.vt != VT_UNKNOWN) || !result.punkVal) return E_UNEXPECTED;
  object = result.punkVal;
  pagesWithHostObjects.insert(page);
  return S_OK;
}

// The page's document is being replaced: the objects it made in the
// view's process lose their site.
void documentGone(guint64 page) {
  if (!pagesWithHostObjects.erase(page)) return;
  auto host = pageHosts.find(page);
  if (host == pageHosts.end()) return;
  CComPtr<IDispatch> pageHost = host->second;
  std::vector<VARIANT> none;
  if (FAILED(com::InvokeByName(pageHost, "PageUnloaded", DISPATCH_METHOD, none, nullptr)))
    ComClearErrorInfo();
}

// The page of the document with this serial number; 0 once it is gone.
guint64 pageOfDocument(gpointer serial) {
  auto it = gluesBySerial.find(int(GPOINTER_TO_SIZE(serial)));
  return it != gluesBySerial.end() ? it->second.page : 0;
}

// Holds an object the document made (`byClass`: as an <object> element,
// whose class says which events it raises): one made here gets a site
// until the document goes.
int holdMade(IUnknown* object, const CLSID& clsid, bool byClass, gpointer serial) {
  const int handle = holdObject(object, byClass ? &clsid : nullptr);
  if (held[handle].maker != 0 || html::isHostProcessClass(clsid)) return handle;
  CComPtr<IObjectWithSite> withSite;
  if (SUCCEEDED(object->QueryInterface(IID_IObjectWithSite, reinterpret_cast<void**>(&withSite.p))) &&
      withSite) {
    held[handle].maker = int(GPOINTER_TO_SIZE(serial));
    CComPtr<IUnknown> site(new DocumentSite);
    withSite->SetSite(site);
  }
  return handle;
}

// create(progId) → [0, handle] or [hr, description].
JSCValue* create(GPtrArray* args, gpointer serial) {
  PageCall call;
  JSCContext* context = jsc_context_get_current();
  const guint64 page = pageOfDocument(serial);
  if (!page) return failure(context, E_FAIL);
  JSCValue* progId = argument(args, 0);
  if (!progId) return failure(context, E_INVALIDARG);
  CLSID clsid;
  HRESULT hr = CLSIDFromProgID(textOf(progId).c_str(), &clsid);
  // An unknown name is a class that is not registered, as pages expect.
  if (hr == CO_E_CLASSSTRING) hr = REGDB_E_CLASSNOTREG;
  if (FAILED(hr)) return failure(context, hr);
  CComPtr<IUnknown> object;
  hr = createObject(page, clsid, object);
  if (FAILED(hr)) return failure(context, hr);
  return outcome(context, S_OK, jsc_value_new_number(context, holdMade(object, clsid, false, serial)));
}

// createClass("{clsid}") → [0, handle] or [hr, description].
JSCValue* createClass(GPtrArray* args, gpointer serial) {
  PageCall call;
  JSCContext* context = jsc_context_get_current();
  const guint64 page = pageOfDocument(serial);
  if (!page) return failure(context, E_FAIL);
  JSCValue* text = argument(args, 0);
  if (!text) return failure(context, E_INVALIDARG);
  CLSID clsid;
  HRESULT hr = CLSIDFromString(textOf(text).c_str(), &clsid);
  if (FAILED(hr)) return failure(context, hr);
  VARIANT element;
  if (JSCValue* given = argument(args, 1)) toVariant(given, &element);
  CComPtr<IUnknown> object;
  hr = createObject(page, clsid, object, &element);
  if (FAILED(hr)) return failure(context, hr);
  return outcome(context, S_OK, jsc_value_new_number(context, holdMade(object, clsid, true, serial)));
}

// advise(handle, dispatcher) → [0, 0] or [hr, description]: the object's
// default events go to the dispatcher from now on.
JSCValue* advise(GPtrArray* args, gpointer serial) {
  PageCall call;
  JSCContext* context = jsc_context_get_current();
  JSCValue* handle = argument(args, 0);
  JSCValue* dispatcher = argument(args, 1);
  if (!handle || !dispatcher || !jsc_value_is_function(dispatcher))
    return failure(context, E_INVALIDARG);
  const int number = jsc_value_to_int32(handle);
  auto it = held.find(number);
  if (it == held.end()) return failure(context, CO_E_OBJNOTCONNECTED);
  if (it->second.point) return outcome(context, S_OK, jsc_value_new_number(context, 0));
  // The class's default events when the page made the object; otherwise
  // its owner says which they are.
  IID events{};
  if (const com::CoClassInfo* info = com::findCoClassInfo(it->second.clsid))
    if (info->defaultSource) events = *info->defaultSource;
  CComPtr<IUnknown> object = it->second.object;
  CComPtr<IConnectionPointContainer> container;
  HRESULT hr = object->QueryInterface(IID_IConnectionPointContainer,
                                      reinterpret_cast<void**>(&container.p));
  if (FAILED(hr)) return failure(context, CONNECT_E_NOCONNECTION);
  CComPtr<IConnectionPoint> point;
  hr = container->FindConnectionPoint(events, &point.p);
  if (FAILED(hr)) return failure(context, hr);
  CComPtr<EventSink> sink(new EventSink(number, events));
  DWORD cookie = 0;
  hr = point->Advise(static_cast<IDispatch*>(sink.p), &cookie);
  if (FAILED(hr)) return failure(context, hr);
  it = held.find(number);
  if (it == held.end()) {
    point->Unadvise(cookie);
    return failure(context, CO_E_OBJNOTCONNECTED);
  }
  it->second.point = point;
  it->second.cookie = cookie;
  it->second.dispatcher = JSC_VALUE(g_object_ref(dispatcher));
  it->second.adviser = int(GPOINTER_TO_SIZE(serial));
  return outcome(context, S_OK, jsc_value_new_number(context, 0));
}

// Each page's external object (window.external), by page.
std::map<guint64, int> externals;

void setExternal(guint64 page, IUnknown* object) {
  auto it = externals.find(page);
  if (it != externals.end()) {
    releaseHandle(it->second);
    externals.erase(it);
  }
  if (object) externals[page] = holdObject(object);
}

// external() → the page's external object (a new reference), or undefined.
JSCValue* external(GPtrArray*, gpointer page) {
  JSCContext* context = jsc_context_get_current();
  auto it = externals.find(GPOINTER_TO_SIZE(page));
  if (it == externals.end()) return jsc_value_new_undefined(context);
  VARIANT value;
  value.vt = VT_UNKNOWN;
  value.punkVal = held[it->second].object.p;
  value.punkVal->AddRef();
  return toScript(context, value);
}

// invoke(handle, name, flags, [args]) → [0, result] or [hr, description].
JSCValue* invoke(GPtrArray* args, gpointer) {
  PageCall call;
  JSCContext* context = jsc_context_get_current();
  JSCValue* handle = argument(args, 0);
  JSCValue* name = argument(args, 1);
  JSCValue* flags = argument(args, 2);
  JSCValue* list = argument(args, 3);
  if (!handle || !name || !flags || !list || !jsc_value_is_array(list))
    return failure(context, E_INVALIDARG);
  auto it = held.find(jsc_value_to_int32(handle));
  if (it == held.end()) return failure(context, CO_E_OBJNOTCONNECTED);
  // The call may run page script again (a callback): hold the object.
  CComPtr<IUnknown> object = it->second.object;
  std::vector<VARIANT> values(lengthOf(list));
  for (guint i = 0; i < values.size(); ++i) {
    JSCValue* element = item(list, i);
    const bool ok = toVariant(element, &values[i]);
    g_object_unref(element);
    if (!ok) return failure(context, DISP_E_TYPEMISMATCH);
  }
  VARIANT result;
  const HRESULT hr = com::InvokeByName(object, textOf(name), WORD(jsc_value_to_int32(flags)),
                                       values, &result);
  if (FAILED(hr)) return failure(context, hr);
  return outcome(context, S_OK, toScript(context, result));
}

// call(handle, name, flags, argument...) → the result itself, or
// [hr, description] on failure (results that are arrays carry a text tag
// first): invoke's form for the page's calls, which are many, with fewer
// script values made per call.
JSCValue* callMember(GPtrArray* args, gpointer) {
  PageCall call;
  JSCContext* context = jsc_context_get_current();
  if (args->len < 3) return failure(context, E_INVALIDARG);
  auto it = held.find(jsc_value_to_int32(argument(args, 0)));
  if (it == held.end()) return failure(context, CO_E_OBJNOTCONNECTED);
  // The call may run page script again (a callback): hold the object.
  CComPtr<IUnknown> object = it->second.object;
  std::vector<VARIANT> values(args->len - 3);
  for (guint i = 0; i < values.size(); ++i)
    if (!toVariant(argument(args, i + 3), &values[i])) return failure(context, DISP_E_TYPEMISMATCH);
  VARIANT result;
  const HRESULT hr = com::InvokeByName(object, textOf(argument(args, 1)),
                                       WORD(jsc_value_to_int32(argument(args, 2))), values, &result);
  if (FAILED(hr)) return failure(context, hr);
  return toScript(context, result);
}

// ---------------------------------------------------------------- the page's calls, fast
// The same call on the engine's C interface. Every value made through the
// GObject interface costs a wrapper object and an entry in the context's
// table of wrappers; a call with two numbers spent most of its time there.
// Values are kept in stack variables or in the array under construction,
// where the collector sees them.
namespace fast {

std::string textOf(JSContextRef context, JSValueRef value) {
  JSStringRef text = JSValueToStringCopy(context, value, nullptr);
  if (!text) return {};
  std::string out(JSStringGetMaximumUTF8CStringSize(text), '\0');
  out.resize(JSStringGetUTF8CString(text, out.data(), out.size()) - 1);
  JSStringRelease(text);
  return out;
}

JSValueRef string(JSContextRef context, const std::string& text) {
  JSStringRef s = JSStringCreateWithUTF8CString(text.c_str());
  JSValueRef value = JSValueMakeString(context, s);
  JSStringRelease(s);
  return value;
}

JSValueRef at(JSContextRef context, JSObjectRef array, unsigned index) {
  return JSObjectGetPropertyAtIndex(context, array, index, nullptr);
}

unsigned lengthOf(JSContextRef context, JSObjectRef array) {
  static JSStringRef length = JSStringCreateWithUTF8CString("length");
  return unsigned(JSValueToNumber(context, JSObjectGetProperty(context, array, length, nullptr), nullptr));
}

// An array of the values `fill` appends.
template <class Fill>
JSObjectRef array(JSContextRef context, Fill fill) {
  JSObjectRef out = JSObjectMakeArray(context, 0, nullptr, nullptr);
  unsigned n = 0;
  fill([&](JSValueRef value) { JSObjectSetPropertyAtIndex(context, out, n++, value, nullptr); });
  return out;
}

int32_t toInt(JSContextRef context, JSValueRef value) {
  return int32_t(JSValueToNumber(context, value, nullptr));
}

// The C interface's values.
struct CScript {
  using Value = JSValueRef;
  JSContextRef context;
  Value undefined() const { return JSValueMakeUndefined(context); }
  Value null() const { return JSValueMakeNull(context); }
  Value boolean(bool b) const { return JSValueMakeBoolean(context, b); }
  Value number(double d) const { return JSValueMakeNumber(context, d); }
  Value string(const std::string& text) const { return fast::string(context, text); }
  template <class Fill>
  Value list(Fill fill) const {
    return array(context, fill);
  }
  Kind kind(Value v) const {
    switch (JSValueGetType(context, v)) {
      case kJSTypeUndefined: return Kind::Undefined;
      case kJSTypeNull: return Kind::Null;
      case kJSTypeBoolean: return Kind::Boolean;
      case kJSTypeNumber: return Kind::Number;
      case kJSTypeString: return Kind::String;
      case kJSTypeObject: return JSValueIsArray(context, v) ? Kind::Array : Kind::Other;
      default: return Kind::Other;
    }
  }
  bool isTrue(Value v) const { return JSValueToBoolean(context, v); }
  double toDouble(Value v) const { return JSValueToNumber(context, v, nullptr); }
  int toInt(Value v) const { return fast::toInt(context, v); }
  std::string text(Value v) const { return textOf(context, v); }
  unsigned length(Value v) const { return lengthOf(context, JSValueToObject(context, v, nullptr)); }
  Value at(Value v, unsigned index) const {
    return fast::at(context, JSValueToObject(context, v, nullptr), index);
  }
};

JSValueRef toScript(JSContextRef context, const VARIANT& v) { return toScriptWith(CScript{context}, v); }

bool toVariant(JSContextRef context, JSValueRef value, VARIANT* out) {
  return toVariantWith(CScript{context}, value, out);
}

JSValueRef failure(JSContextRef context, HRESULT hr) {
  std::string description;
  if (!ComGetErrorInfo(&description) || description.empty()) description = hresultMessage(hr);
  return array(context, [&](auto add) {
    add(JSValueMakeNumber(context, int32_t(hr)));
    add(string(context, description));
  });
}

// call(handle, name, flags, argument...) → the result itself, or
// [hr, description] on failure.
JSValueRef call(JSContextRef context, JSObjectRef, JSObjectRef, size_t count,
                const JSValueRef args[], JSValueRef*) {
  PageCall call;
  if (count < 3) return failure(context, E_INVALIDARG);
  auto it = held.find(toInt(context, args[0]));
  if (it == held.end()) return failure(context, CO_E_OBJNOTCONNECTED);
  // The call may run page script again (a callback): hold the object.
  CComPtr<IUnknown> object = it->second.object;
  std::vector<VARIANT> values(count - 3);
  for (size_t i = 0; i < values.size(); ++i)
    if (!toVariant(context, args[i + 3], &values[i])) return failure(context, DISP_E_TYPEMISMATCH);
  VARIANT result;
  const HRESULT hr = com::InvokeByName(object, textOf(context, args[1]), WORD(toInt(context, args[2])),
                                       values, &result);
  if (FAILED(hr)) return failure(context, hr);
  return toScript(context, result);
}

// Each document's dispatcher of events (the glue's), by its serial number,
// called on the C interface as the page's calls are.
struct Dispatcher {
  JSGlobalContextRef context = nullptr;
  JSObjectRef function = nullptr;
};
std::map<int, Dispatcher> dispatchers;

void forgetDispatcher(int serial) {
  auto it = dispatchers.find(serial);
  if (it == dispatchers.end()) return;
  JSValueUnprotect(it->second.context, it->second.function);
  JSGlobalContextRelease(it->second.context);
  dispatchers.erase(it);
}

// setDispatcher(function, serial): the glue's once per document.
JSValueRef setDispatcher(JSContextRef context, JSObjectRef, JSObjectRef, size_t count,
                         const JSValueRef args[], JSValueRef*) {
  if (count < 2 || !JSValueIsObject(context, args[0])) return JSValueMakeBoolean(context, false);
  JSObjectRef function = JSValueToObject(context, args[0], nullptr);
  if (!function || !JSObjectIsFunction(context, function)) return JSValueMakeBoolean(context, false);
  const int serial = toInt(context, args[1]);
  forgetDispatcher(serial);
  JSGlobalContextRef global = JSContextGetGlobalContext(context);
  JSGlobalContextRetain(global);
  JSValueProtect(global, function);
  dispatchers[serial] = Dispatcher{global, function};
  return JSValueMakeBoolean(context, true);
}

// An event to the handlers of `handle` in the document `serial`; false
// when that document gave no dispatcher here.
bool deliver(int serial, int handle, const std::string& name, const std::vector<VARIANT>& values) {
  auto it = dispatchers.find(serial);
  if (it == dispatchers.end()) return false;
  JSContextRef context = it->second.context;
  JSObjectRef function = it->second.function;
  JSValueRef args[3] = {JSValueMakeNumber(context, handle), string(context, name), nullptr};
  args[2] = array(context, [&](auto add) {
    for (const VARIANT& value : values) add(toScript(context, value));
  });
  // A handler's exception stays the page's, as thrown from its own event.
  JSValueRef exception = nullptr;
  JSObjectCallAsFunction(context, function, nullptr, 3, args, &exception);
  return true;
}

// The functions above as values of the frame's context: made on the C
// interface, handed over through properties of the global object that
// live only while the bridge is installed.
constexpr char kCallName[] = "__lumoraBridgeCall";
constexpr char kDispatcherName[] = "__lumoraBridgeDispatcher";

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
bool offerFunctions(WebKitFrame* frame, WebKitScriptWorld* world) {
  JSGlobalContextRef context = webkit_frame_get_javascript_context_for_script_world(frame, world);
  if (!context) return false;
  auto offer = [&](const char* text, JSObjectCallAsFunctionCallback callback) {
    JSStringRef name = JSStringCreateWithUTF8CString(text);
    JSObjectRef function = JSObjectMakeFunctionWithCallback(context, name, callback);
    JSObjectSetProperty(context, JSContextGetGlobalObject(context), name, function,
                        kJSPropertyAttributeDontEnum, nullptr);
    JSStringRelease(name);
  };
  offer(kCallName, &call);
  offer(kDispatcherName, &setDispatcher);
  return true;
}
#pragma GCC diagnostic pop

// An offered function, taken off the global object; null when none.
JSCValue* take(JSCContext* context, const char* name) {
  JSCValue* global = jsc_context_get_global_object(context);
  JSCValue* function = jsc_value_object_get_property(global, name);
  jsc_value_object_delete_property(global, name);
  g_object_unref(global);
  if (function && jsc_value_is_function(function)) return function;
  if (function) g_object_unref(function);
  return nullptr;
}

}  // namespace fast

bool deliverFast(int serial, int handle, const std::string& name, const std::vector<VARIANT>& values) {
  return fast::deliver(serial, handle, name, values);
}

// lookup(serial, id) → an object another frame of this process handed
// out, or undefined.
JSCValue* lookup(GPtrArray* args, gpointer) {
  JSCContext* context = jsc_context_get_current();
  JSCValue* serial = argument(args, 0);
  JSCValue* id = argument(args, 1);
  if (!serial || !id) return jsc_value_new_undefined(context);
  auto glue = gluesBySerial.find(jsc_value_to_int32(serial));
  if (glue == gluesBySerial.end()) return jsc_value_new_undefined(context);
  JSCValue* found = jsc_value_object_invoke_method(glue->second.helper, "object", G_TYPE_INT,
                                                   jsc_value_to_int32(id), G_TYPE_NONE);
  return found ? found : jsc_value_new_undefined(context);
}

JSCValue* release(GPtrArray* args, gpointer) {
  JSCContext* context = jsc_context_get_current();
  if (JSCValue* handle = argument(args, 0)) releaseHandle(jsc_value_to_int32(handle));
  return jsc_value_new_undefined(context);
}

std::string glueScript() {
  GBytes* bytes = g_resources_lookup_data("/com/brevimark/Lumora/res/liblumorawebext.so/GLUE.JS",
                                          G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!bytes) return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string text(data, size);
  g_bytes_unref(bytes);
  return text;
}

void addFunction(JSCContext* context, JSCValue* object, const char* name,
                 JSCValue* (*callback)(GPtrArray*, gpointer), gpointer data = nullptr) {
  JSCValue* function = jsc_value_new_function_variadic(context, name, G_CALLBACK(callback),
                                                       data, nullptr, JSC_TYPE_VALUE);
  jsc_value_object_set_property(object, name, function);
  g_object_unref(function);
}

// The bridge of each frame of a "res" document, by page and frame: what
// the host's calls into page script reach.
struct FrameBridge {
  bool top = false;
  JSCValue* helper = nullptr;  // the glue's answer: named(), global(), member()
  int serial = 0;
};

// The frame's document is gone: its objects that native code holds fail
// from now on.
void closeGlue(const FrameBridge& bridge, bool callPage) {
  gluesBySerial.erase(bridge.serial);
  fast::forgetDispatcher(bridge.serial);
  documentObjectsGone(bridge.serial);
  if (!callPage || !bridge.helper) return;
  JSCValue* done = jsc_value_object_invoke_method(bridge.helper, "close", G_TYPE_NONE);
  if (done) g_object_unref(done);
}
std::map<guint64, std::map<guint64, FrameBridge>> bridges;

void forgetFrame(guint64 page, guint64 frame) {
  auto p = bridges.find(page);
  if (p == bridges.end()) return;
  auto f = p->second.find(frame);
  if (f == p->second.end()) return;
  closeGlue(f->second, true);
  if (f->second.helper) g_object_unref(f->second.helper);
  p->second.erase(f);
}

// Installs the bridge in a frame's context; the glue's helper, or null.
JSCValue* installBridge(JSCContext* context, guint64 page, int serial) {
  static const std::string glue = glueScript();
  if (glue.empty()) return nullptr;
  JSCValue* setup = jsc_context_evaluate_with_source_uri(context, glue.c_str(), gssize(glue.size()),
                                                         "res://lumora/bridge.js", 1);
  if (!setup || !jsc_value_is_function(setup)) {
    if (setup) g_object_unref(setup);
    return nullptr;
  }
  JSCValue* native = jsc_value_new_object(context, nullptr, nullptr);
  addFunction(context, native, "create", &create, GSIZE_TO_POINTER(serial));
  addFunction(context, native, "invoke", &invoke);
  if (JSCValue* fastCall = fast::take(context, fast::kCallName)) {
    jsc_value_object_set_property(native, "call", fastCall);
    g_object_unref(fastCall);
  } else {
    addFunction(context, native, "call", &callMember);
  }
  if (JSCValue* setDispatcher = fast::take(context, fast::kDispatcherName)) {
    jsc_value_object_set_property(native, "setDispatcher", setDispatcher);
    g_object_unref(setDispatcher);
  }
  addFunction(context, native, "release", &release);
  addFunction(context, native, "lookup", &lookup);
  addFunction(context, native, "createClass", &createClass, GSIZE_TO_POINTER(serial));
  addFunction(context, native, "advise", &advise, GSIZE_TO_POINTER(serial));
  addFunction(context, native, "external", &external, GSIZE_TO_POINTER(page));
  JSCValue* serialValue = jsc_value_new_number(context, serial);
  jsc_value_object_set_property(native, "serial", serialValue);
  g_object_unref(serialValue);
  JSCValue* helper = jsc_value_function_call(setup, JSC_TYPE_VALUE, native, G_TYPE_NONE);
  g_object_unref(native);
  g_object_unref(setup);
  if (helper && !jsc_value_is_object(helper)) {
    g_object_unref(helper);
    helper = nullptr;
  }
  return helper;
}

void onWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                           gpointer) {
  const guint64 pageId = webkit_web_page_get_id(page);
  const guint64 frameId = webkit_frame_get_id(frame);
  // A new document in the frame: whatever it had is gone.
  forgetFrame(pageId, frameId);
  if (webkit_frame_is_main_frame(frame)) documentGone(pageId);
  const char* uri = webkit_frame_get_uri(frame);
  if (!uri || !html::isResAddress(uri)) return;
  fast::offerFunctions(frame, world);
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  const int serial = ++lastSerial;
  JSCValue* helper = installBridge(context, pageId, serial);
  g_object_unref(context);
  if (!helper) return;
  bridges[pageId][frameId] = FrameBridge{webkit_frame_is_main_frame(frame) != FALSE, helper, serial};
  gluesBySerial[serial] = Glue{helper, pageId, webkit_frame_is_main_frame(frame) != FALSE};
}

// ---------------------------------------------------------------- host calls
// Third parties' objects in answers, held until the host took them up.
void holdAWhile(std::vector<CComPtr<IUnknown>> objects) {
  if (objects.empty()) return;
  auto* held = new std::vector<CComPtr<IUnknown>>(std::move(objects));
  g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, 60,
      [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, held,
      [](gpointer data) { delete static_cast<std::vector<CComPtr<IUnknown>>*>(data); });
}

GVariant* answer(HRESULT hr, const std::string& description, GVariant* value) {
  if (!value) value = g_variant_ref_sink(g_variant_new("(qv)", guint16(VT_EMPTY),
                                                       g_variant_new_boolean(FALSE)));
  GVariant* reply = g_variant_new("(is@(qv))", gint32(hr), description.c_str(), value);
  g_variant_unref(value);
  return reply;
}

// "lumora.global" (s host, s frame, s name, b get, a(qv) args) → (i hr, s
// description, (qv) value): a global variable or function of the top
// window or of its child frame of that name.
GVariant* callGlobal(guint64 pageId, GVariant* params) {
  const char* host = nullptr;
  const char* frameName = nullptr;
  const char* member = nullptr;
  gboolean get = FALSE;
  GVariant* wireArgs = nullptr;
  g_variant_get(params, "(&s&s&sb@a(qv))", &host, &frameName, &member, &get, &wireArgs);
  struct Unref {
    GVariant* v;
    ~Unref() { g_variant_unref(v); }
  } holdArgs{wireArgs};
  auto page = bridges.find(pageId);
  JSCValue* helper = nullptr;
  if (page != bridges.end()) {
    for (auto& [id, bridge] : page->second) {
      if (!*frameName) {
        if (bridge.top) helper = bridge.helper;
        continue;
      }
      JSCValue* named = jsc_value_object_invoke_method(bridge.helper, "named", G_TYPE_STRING,
                                                       frameName, G_TYPE_NONE);
      const bool match = named && jsc_value_to_boolean(named);
      if (named) g_object_unref(named);
      if (match) helper = bridge.helper;
    }
  }
  if (!helper)
    return answer(DISP_E_MEMBERNOTFOUND,
                  *frameName ? std::string("No frame of page objects named ") + frameName
                             : "The document has no page objects",
                  nullptr);
  JSCContext* context = jsc_value_get_context(helper);
  GPtrArray* items = g_ptr_array_new_with_free_func(g_object_unref);
  const gsize count = g_variant_n_children(wireArgs);
  for (gsize i = 0; i < count; ++i) {
    GVariant* item = g_variant_get_child_value(wireArgs, i);
    VARIANT value;
    const HRESULT hr = com::variantFromWire(item, host, &value);
    g_variant_unref(item);
    if (FAILED(hr)) {
      g_ptr_array_unref(items);
      std::string description;
      ComGetErrorInfo(&description);
      return answer(hr, description, nullptr);
    }
    g_ptr_array_add(items, toScript(context, value));
  }
  JSCValue* args = jsc_value_new_array_from_garray(context, items);
  g_ptr_array_unref(items);
  JSCValue* result = jsc_value_object_invoke_method(helper, "global", G_TYPE_STRING, member,
                                                    JSC_TYPE_VALUE, args, G_TYPE_BOOLEAN, get,
                                                    G_TYPE_NONE);
  g_object_unref(args);
  if (!result || !jsc_value_is_array(result)) {
    if (result) g_object_unref(result);
    return answer(E_UNEXPECTED, "The page's objects did not answer", nullptr);
  }
  JSCValue* codeValue = item(result, 0);
  JSCValue* payload = item(result, 1);
  const HRESULT code = HRESULT(jsc_value_to_int32(codeValue));
  g_object_unref(codeValue);
  g_object_unref(result);
  struct UnrefValue {
    JSCValue* v;
    ~UnrefValue() { g_object_unref(v); }
  } holdPayload{payload};
  if (code != 0) return answer(code, textOf(payload), nullptr);
  VARIANT value;
  if (!toVariant(payload, &value))
    return answer(DISP_E_TYPEMISMATCH, "A script object cannot be handed to the host", nullptr);
  GVariant* wire = nullptr;
  std::vector<CComPtr<IUnknown>> lingering;
  const HRESULT hr = com::variantToWire(value, host, &wire, &lingering);
  if (FAILED(hr)) {
    std::string description;
    ComGetErrorInfo(&description);
    return answer(hr, description, nullptr);
  }
  holdAWhile(std::move(lingering));
  return answer(S_OK, "", wire);
}

// "lumora.external" (s host, (qv) object): the page's window.external.
void takeExternal(guint64 page, GVariant* params) {
  const char* host = nullptr;
  GVariant* wire = nullptr;
  g_variant_get(params, "(&s@(qv))", &host, &wire);
  VARIANT value;
  if (SUCCEEDED(com::variantFromWire(wire, host, &value)))
    setExternal(page, (value.vt == VT_DISPATCH || value.vt == VT_UNKNOWN) ? value.punkVal : nullptr);
  g_variant_unref(wire);
}

// "lumora.host" (s host, (qv) object): the page's host of "HostProcess"
// classes.
void takeHost(guint64 page, GVariant* params) {
  const char* host = nullptr;
  GVariant* wire = nullptr;
  g_variant_get(params, "(&s@(qv))", &host, &wire);
  VARIANT value;
  if (SUCCEEDED(com::variantFromWire(wire, host, &value)) && value.vt == VT_DISPATCH &&
      value.pdispVal)
    pageHosts[page] = value.pdispVal;
  g_variant_unref(wire);
}

gboolean onUserMessage(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  const char* name = webkit_user_message_get_name(message);
  if (name && std::string(name) == "lumora.host") {
    GVariant* params = webkit_user_message_get_parameters(message);
    if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(s(qv))")))
      takeHost(webkit_web_page_get_id(page), params);
    webkit_user_message_send_reply(message, webkit_user_message_new("lumora.host", nullptr));
    return TRUE;
  }
  if (name && std::string(name) == "lumora.external") {
    GVariant* params = webkit_user_message_get_parameters(message);
    if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(s(qv))")))
      takeExternal(webkit_web_page_get_id(page), params);
    webkit_user_message_send_reply(message, webkit_user_message_new("lumora.external", nullptr));
    return TRUE;
  }
  if (!name || std::string(name) != "lumora.global") return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  GVariant* reply = params && g_variant_is_of_type(params, G_VARIANT_TYPE("(sssba(qv))"))
                        ? callGlobal(webkit_web_page_get_id(page), params)
                        : answer(E_INVALIDARG, "A call of another form", nullptr);
  webkit_user_message_send_reply(message, webkit_user_message_new("lumora.global", reply));
  return TRUE;
}

void onPageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(onUserMessage), nullptr);
  // The host counts the references it hands over for this process.
  std::string unique;
  if (SUCCEEDED(com::connectBus(&unique)))
    webkit_web_page_send_message_to_view(
        page, webkit_user_message_new("lumora.hello", g_variant_new_string(unique.c_str())),
        nullptr, nullptr, nullptr);
  const guint64 id = webkit_web_page_get_id(page);
  g_object_weak_ref(
      G_OBJECT(page),
      [](gpointer data, GObject*) {
        auto it = bridges.find(GPOINTER_TO_SIZE(data));
        setExternal(GPOINTER_TO_SIZE(data), nullptr);
        pageHosts.erase(GPOINTER_TO_SIZE(data));
        pagesWithHostObjects.erase(GPOINTER_TO_SIZE(data));
        if (it == bridges.end()) return;
        for (auto& [frame, bridge] : it->second) {
          closeGlue(bridge, false);
          if (bridge.helper) g_object_unref(bridge.helper);
        }
        bridges.erase(it);
      },
      GSIZE_TO_POINTER(id));
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  g_signal_connect(extension, "page-created", G_CALLBACK(onPageCreated), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(onWindowObjectCleared), nullptr);
}
