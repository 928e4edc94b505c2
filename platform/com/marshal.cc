// VARIANTs to and from the wire's (qv), with object references.
#include "platform/com/internal.h"
#include "platform/com/wire.h"

#include <gio/gio.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace com::detail {

namespace {

GVariant* tagged(VARTYPE vt, GVariant* value) {
  return tupleOf({g_variant_new_uint16(vt), g_variant_new_variant(value)});
}

GVariant* objectRef(const char* owner, const char* path) {
  return tupleOf({g_variant_new_string(owner), g_variant_new_object_path(path)});
}

HRESULT badType(const std::string& why) { return ComReportError(DISP_E_BADVARTYPE, why); }

// Whether `text` is UTF-8 with no zero byte. Most text is ASCII, which
// passes eight bytes at a time; from the first word that holds another byte
// (or a zero) glib checks the rest character by character, which is about
// eight times slower and was the most of a large answer's time in its
// server.
bool wireText(const std::string& text) {
  constexpr uint64_t kOnes = 0x0101010101010101u, kHighBits = 0x8080808080808080u;
  const char* data = text.data();
  const size_t size = text.size();
  size_t at = 0;
  for (; at + 8 <= size; at += 8) {
    uint64_t word;
    memcpy(&word, data + at, 8);
    // A byte above 0x7F, or a zero byte.
    if ((word | ((word - kOnes) & ~word)) & kHighBits) break;
  }
  return g_utf8_validate_len(data + at, size - at, nullptr);
}

// A text as a GVariant that owns it: checked once, copied at most once.
HRESULT textValue(std::string text, GVariant** out,
                  const char* invalid = "Text that is not valid UTF-8 cannot be passed to "
                                        "another program") {
  if (!wireText(text)) return badType(invalid);
  auto* held = new std::string(std::move(text));
  *out = tagged(VT_BSTR, g_variant_new_from_data(
                             G_VARIANT_TYPE_STRING, held->c_str(), held->size() + 1, TRUE,
                             [](gpointer p) { delete static_cast<std::string*>(p); }, held));
  return S_OK;
}

HRESULT encodeObject(Bus& bus, VARTYPE vt, IUnknown* object, MarshalContext& ctx,
                     GVariant** out) {
  if (!object) {
    *out = tagged(vt, objectRef("", "/"));
    return S_OK;
  }
  const ByValueMarshaller& byValue = byValueMarshaller();
  std::string text;
  if (byValue.toText && byValue.toText(object, &text))
    return textValue(std::move(text), out, "A document's text is not valid UTF-8");
  RemoteObject* remote = nullptr;
  if (SUCCEEDED(object->QueryInterface(IID_RemoteObject, reinterpret_cast<void**>(&remote))) &&
      remote) {
    *out = tagged(vt, objectRef(remote->owner().c_str(), remote->path().c_str()));
    // A third party's object: the receiver takes its own reference from the
    // owner, so ours must outlive a message nobody waits on.
    if (remote->owner() != ctx.destination && !ctx.waitsForReply)
      ctx.lingering.emplace_back(static_cast<IDispatch*>(remote));
    remote->Release();
    return S_OK;
  }
  CComPtr<IUnknown> identity;
  object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity.p));
  if (!identity) return E_NOINTERFACE;
  uint64_t id = bus.exportObject(identity, ctx.destination);
  std::string path = "/objects/" + std::to_string(id);
  *out = tagged(vt, objectRef(bus.uniqueName().c_str(), path.c_str()));
  return S_OK;
}

bool parseObjectPath(const std::string& path, uint64_t* id) {
  static const char prefix[] = "/objects/";
  if (path.compare(0, sizeof prefix - 1, prefix) != 0) return false;
  const char* digits = path.c_str() + sizeof prefix - 1;
  if (!*digits) return false;
  char* end = nullptr;
  unsigned long long n = strtoull(digits, &end, 10);
  if (!end || *end) return false;
  *id = n;
  return true;
}

}  // namespace

void keepWireTypes() {
  static const bool kept [[maybe_unused]] = [] {
    // The wire's calls and replies (wire.h), their items, and the values
    // inside a (qv).
    for (const char* type : {"()", "(s)", "(b)", "(o)", "(u)", "(qv)", "a(qv)", "(sua(qv))",
                             "((qv)a(qv))", "(so)", "ay"}) {
      GBytes* none = g_bytes_new_static("", 0);
      g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE(type), none, FALSE));
      g_bytes_unref(none);
    }
    return true;
  }();
}

HRESULT encodeVariant(Bus& bus, const VARIANT& v, MarshalContext& ctx, GVariant** out) {
  *out = nullptr;
  switch (v.vt) {
    case VT_EMPTY:
    case VT_NULL:
      *out = tagged(v.vt, g_variant_new_boolean(FALSE));
      return S_OK;
    case VT_BSTR:
      return textValue(v.bstrVal, out);
    case VT_I2: *out = tagged(VT_I2, g_variant_new_int16(v.iVal)); return S_OK;
    case VT_I4: *out = tagged(VT_I4, g_variant_new_int32(v.lVal)); return S_OK;
    case VT_INT: *out = tagged(VT_INT, g_variant_new_int32(v.intVal)); return S_OK;
    case VT_UI4: *out = tagged(VT_UI4, g_variant_new_uint32(v.ulVal)); return S_OK;
    case VT_UINT: *out = tagged(VT_UINT, g_variant_new_uint32(v.uintVal)); return S_OK;
    case VT_UI1: *out = tagged(VT_UI1, g_variant_new_byte(v.bVal)); return S_OK;
    case VT_I8: *out = tagged(VT_I8, g_variant_new_int64(v.llVal)); return S_OK;
    case VT_R4: *out = tagged(VT_R8, g_variant_new_double(v.fltVal)); return S_OK;
    case VT_R8: *out = tagged(VT_R8, g_variant_new_double(v.dblVal)); return S_OK;
    case VT_DATE: *out = tagged(VT_DATE, g_variant_new_double(v.date)); return S_OK;
    case VT_BOOL: *out = tagged(VT_BOOL, g_variant_new_boolean(v.boolVal != 0)); return S_OK;
    case VT_ERROR: *out = tagged(VT_ERROR, g_variant_new_int32(v.scode)); return S_OK;
    case VT_DISPATCH:
    case VT_UNKNOWN:
      return encodeObject(bus, v.vt, v.punkVal, ctx, out);
    case VT_ARRAY | VT_UI1: {
      static const std::vector<uint8_t> none;
      const std::vector<uint8_t>& bytes = v.parray ? v.parray->bytes : none;
      GVariant* array = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(),
                                                  bytes.size(), 1);
      *out = tagged(VT_ARRAY | VT_UI1, array);
      return S_OK;
    }
    case VT_ARRAY | VT_VARIANT: {
      GVariant* array = nullptr;
      static const std::vector<VARIANT> none;
      HRESULT hr = encodeArgs(bus, v.parray ? v.parray->variants : none, ctx, &array);
      if (FAILED(hr)) return hr;
      *out = tagged(VT_ARRAY | VT_VARIANT, array);
      return S_OK;
    }
    default:
      return badType("A value of type " + std::to_string(v.vt) +
                     " cannot be passed to another program");
  }
}

HRESULT encodeVariant(Bus& bus, VARIANT&& v, MarshalContext& ctx, GVariant** out) {
  if (v.vt != VT_BSTR) return encodeVariant(bus, static_cast<const VARIANT&>(v), ctx, out);
  *out = nullptr;
  return textValue(std::move(v.bstrVal), out);
}

namespace {

// Each value of `values` into an a(qv); the texts of values that are not
// const are taken, not copied.
template <class Values>
HRESULT encodeEach(Bus& bus, Values& values, MarshalContext& ctx, GVariant** out) {
  std::vector<GVariant*> items;
  items.reserve(values.size());
  for (auto& v : values) {
    GVariant* item = nullptr;
    HRESULT hr;
    if constexpr (std::is_const_v<Values>)
      hr = encodeVariant(bus, v, ctx, &item);
    else
      hr = encodeVariant(bus, std::move(v), ctx, &item);
    if (FAILED(hr)) {
      for (GVariant* done : items) g_variant_unref(g_variant_ref_sink(done));
      return hr;
    }
    items.push_back(item);
  }
  static const GVariantType* const kItem = G_VARIANT_TYPE("(qv)");
  *out = g_variant_new_array(kItem, items.data(), items.size());
  return S_OK;
}

}  // namespace

HRESULT encodeArgs(Bus& bus, std::vector<VARIANT>&& values, MarshalContext& ctx,
                   GVariant** out) {
  return encodeEach(bus, values, ctx, out);
}

HRESULT encodeArgs(Bus& bus, const std::vector<VARIANT>& values, MarshalContext& ctx,
                   GVariant** out) {
  return encodeEach(bus, values, ctx, out);
}

HRESULT decodeVariant(Bus& bus, GVariant* qv, const std::string& sender, VARIANT* out) {
  out->Clear();
  GVariant* tag = itemOf(qv, 0);
  const guint16 vt = g_variant_get_uint16(tag);
  g_variant_unref(tag);
  GVariant* boxed = itemOf(qv, 1);
  GVariant* value = g_variant_get_variant(boxed);
  g_variant_unref(boxed);
  struct Unref {
    GVariant* v;
    ~Unref() { g_variant_unref(v); }
  } hold{value};
  auto is = [&](const char* type) { return g_variant_is_of_type(value, G_VARIANT_TYPE(type)); };
  auto mismatch = [&] {
    return badType(std::string("A value of type ") + std::to_string(vt) + " arrived as " +
                   g_variant_get_type_string(value));
  };
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
      if (!is("b")) return mismatch();
      out->vt = vt;
      return S_OK;
    case VT_BSTR: {
      if (!is("s")) return mismatch();
      gsize length = 0;
      const char* text = g_variant_get_string(value, &length);
      out->bstrVal.assign(text, length);
      break;
    }
    case VT_I2: if (!is("n")) return mismatch(); out->iVal = g_variant_get_int16(value); break;
    case VT_I4: if (!is("i")) return mismatch(); out->lVal = g_variant_get_int32(value); break;
    case VT_INT: if (!is("i")) return mismatch(); out->intVal = g_variant_get_int32(value); break;
    case VT_UI4: if (!is("u")) return mismatch(); out->ulVal = g_variant_get_uint32(value); break;
    case VT_UINT: if (!is("u")) return mismatch(); out->uintVal = g_variant_get_uint32(value); break;
    case VT_UI1: if (!is("y")) return mismatch(); out->bVal = g_variant_get_byte(value); break;
    case VT_I8: if (!is("x")) return mismatch(); out->llVal = g_variant_get_int64(value); break;
    case VT_R8: if (!is("d")) return mismatch(); out->dblVal = g_variant_get_double(value); break;
    case VT_DATE: if (!is("d")) return mismatch(); out->date = g_variant_get_double(value); break;
    case VT_BOOL:
      if (!is("b")) return mismatch();
      out->boolVal = g_variant_get_boolean(value) ? VARIANT_TRUE : VARIANT_FALSE;
      break;
    case VT_ERROR: if (!is("i")) return mismatch(); out->scode = g_variant_get_int32(value); break;
    case VT_ARRAY | VT_UI1: {
      if (!is("ay")) return mismatch();
      gsize n = 0;
      const void* data = g_variant_get_fixed_array(value, &n, 1);
      auto array = std::make_shared<SAFEARRAY>();
      array->elementType = VT_UI1;
      array->bytes.assign(static_cast<const uint8_t*>(data),
                          static_cast<const uint8_t*>(data) + n);
      out->parray = std::move(array);
      break;
    }
    case VT_ARRAY | VT_VARIANT: {
      if (!is("a(qv)")) return mismatch();
      auto array = std::make_shared<SAFEARRAY>();
      array->elementType = VT_VARIANT;
      HRESULT hr = decodeArgs(bus, value, sender, &array->variants);
      if (FAILED(hr)) return hr;
      out->parray = std::move(array);
      break;
    }
    case VT_DISPATCH:
    case VT_UNKNOWN: {
      if (!is("(so)")) return mismatch();
      const char* owner = textOf(value, 0);
      const char* path = textOf(value, 1);
      out->vt = vt;
      out->punkVal = nullptr;
      if (!*owner) return S_OK;
      IUnknown* object = nullptr;
      if (owner == bus.uniqueName()) {
        uint64_t id = 0;
        if (parseObjectPath(path, &id)) object = bus.exportedObject(id);
        if (!object) {
          out->vt = VT_EMPTY;
          return ComReportError(RPC_E_DISCONNECTED,
                                "An object of this program passed back is gone");
        }
      } else {
        RemoteObject* proxy = nullptr;
        HRESULT hr = bus.proxyFor(owner, path, owner == sender, &proxy);
        if (FAILED(hr)) {
          out->vt = VT_EMPTY;
          return hr;
        }
        object = static_cast<IDispatch*>(proxy);
      }
      if (vt == VT_DISPATCH) {
        IDispatch* dispatch = nullptr;
        object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch));
        object->Release();
        out->pdispVal = dispatch;
      } else {
        out->punkVal = object;
      }
      return S_OK;
    }
    default:
      return badType("A value of unknown type " + std::to_string(vt) + " arrived");
  }
  out->vt = vt;
  return S_OK;
}

HRESULT decodeArgs(Bus& bus, GVariant* array, const std::string& sender,
                   std::vector<VARIANT>* out) {
  out->clear();
  const gsize n = g_variant_n_children(array);
  out->resize(n);
  for (gsize i = 0; i < n; ++i) {
    GVariant* item = g_variant_get_child_value(array, i);
    HRESULT hr = decodeVariant(bus, item, sender, &(*out)[i]);
    g_variant_unref(item);
    if (FAILED(hr)) {
      out->clear();
      return hr;
    }
  }
  return S_OK;
}

}  // namespace com::detail

namespace com {

HRESULT variantToWire(const VARIANT& value, const std::string& receiver, GVariant** out,
                      std::vector<CComPtr<IUnknown>>* lingering) {
  if (!out) return E_POINTER;
  *out = nullptr;
  HRESULT hr = S_OK;
  detail::Bus* bus = detail::Bus::get(&hr);
  if (!bus) return hr;
  detail::MarshalContext ctx;
  ctx.destination = receiver;
  ctx.waitsForReply = false;
  hr = detail::encodeVariant(*bus, value, ctx, out);
  if (SUCCEEDED(hr)) g_variant_ref_sink(*out);
  if (lingering)
    for (auto& object : ctx.lingering) lingering->push_back(object);
  return hr;
}

HRESULT variantFromWire(GVariant* value, const std::string& sender, VARIANT* out) {
  if (!value || !out) return E_POINTER;
  HRESULT hr = S_OK;
  detail::Bus* bus = detail::Bus::get(&hr);
  if (!bus) return hr;
  if (!g_variant_is_of_type(value, G_VARIANT_TYPE("(qv)"))) return DISP_E_BADVARTYPE;
  return detail::decodeVariant(*bus, value, sender, out);
}

HRESULT connectBus(std::string* uniqueName) {
  HRESULT hr = S_OK;
  detail::Bus* bus = detail::Bus::get(&hr);
  if (!bus) return hr;
  if (uniqueName) *uniqueName = bus->uniqueName();
  return S_OK;
}

}  // namespace com
