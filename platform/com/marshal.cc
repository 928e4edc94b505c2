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

// The VARTYPE travels beside the value because several VARTYPEs share one wire type: VT_I4, VT_INT
// and VT_ERROR are all written as 'i', and only the tag lets decodeValue tell them apart.
GVariant* tagged(VARTYPE vt, GVariant* value) {
  return tupleOf({g_variant_new_uint16(vt), g_variant_new_variant(value)});
}

GVariant* objectRef(const char* owner, const char* path) {
  return tupleOf({g_variant_new_string(owner), g_variant_new_object_path(path)});
}

HRESULT badType(const std::string& why) { return ComReportError(DISP_E_BADVARTYPE, why); }

HRESULT unwritable() {
  return ComReportError(E_OUTOFMEMORY, "The values cannot be written to the wire");
}

// Marks the reader as well as reporting. In decodeArgs a false from `enter` means either the end
// of the list or a failure, and `failed` is what separates the two.
HRESULT unreadable(WireReader& in) {
  in.failed = true;
  return ComReportError(RPC_S_CALL_FAILED, "The values on the wire cannot be read");
}

// Whether `text` is UTF-8 with no zero byte. Most text is ASCII, which
// passes eight bytes at a time; from the first word that holds another byte
// (or a zero) glib checks the rest character by character, which is about
// eight times slower and was the most of a large answer's time in its
// server.
bool wireText(const std::string& text) {
  // Subtracting 1 from a zero byte borrows and gives 0xFF, and `& ~word` keeps its high bit
  // because the byte was 0. For 'A' (0x41) the result is 0x40 & 0xBE = 0, so nothing is flagged. A
  // byte such as 0xC3 is caught by `word` itself. A borrow can wrongly flag the byte above a zero
  // byte, but that word has to stop the loop anyway.
  constexpr uint64_t kOnes = 0x0101010101010101u, kHighBits = 0x8080808080808080u;
  const char* data = text.data();
  const size_t size = text.size();
  size_t at = 0;
  // Only whole words are read, so 20 bytes of ASCII pass at 0 and 8 and the last four go to glib.
  // Each word passed is pure ASCII, so `at` never stands in the middle of a multi-byte character
  // when the loop stops.
  for (; at + 8 <= size; at += 8) {
    uint64_t word;
    // Copied rather than read through a cast pointer, since `data + at` need not be aligned for a
    // uint64_t.
    memcpy(&word, data + at, 8);
    // A byte above 0x7F, or a zero byte.
    if ((word | ((word - kOnes) & ~word)) & kHighBits) break;
  }
  // With an explicit length glib also refuses a zero byte inside the text, which a D-Bus string
  // cannot hold. Empty text is valid.
  return g_utf8_validate_len(data + at, size - at, nullptr);
}

// A text checked once, copied at most once.
HRESULT textValue(std::string text, WireWriter& out,
                  const char* invalid = "Text that is not valid UTF-8 cannot be passed to "
                                        "another program") {
  // Must come before the text is handed over: GVariantWriter::text tells glib that the bytes are
  // already well formed, so this is the check that claim rests on.
  if (!wireText(text)) return badType(invalid);
  return out.text(VT_BSTR, std::move(text)) ? S_OK : unwritable();
}

// Tries the forms in a fixed order: null, a by-value text, a reference to another program's
// object, and last an export of the object from this program.
HRESULT encodeObject(Bus& bus, VARTYPE vt, IUnknown* object, MarshalContext& ctx,
                     WireWriter& out) {
  auto wrote = [](bool ok) { return ok ? S_OK : unwritable(); };
  // Null is an empty owner. The path is "/" because an object path may not be empty; decodeValue
  // looks only at the owner to recognise null.
  if (!object) return wrote(out.object(vt, "", "/"));
  const ByValueMarshaller& byValue = byValueMarshaller();
  std::string text;
  // An object that has a text form is sent as VT_BSTR whatever `vt` was, so the receiver gets a
  // string and no object reference.
  if (byValue.toText && byValue.toText(object, &text))
    return textValue(std::move(text), out, "A document's text is not valid UTF-8");
  // A proxy is passed on under its real owner and path instead of being exported again. If that
  // owner is the destination, its decodeValue finds its own object under the path.
  RemoteObject* remote = nullptr;
  if (SUCCEEDED(object->QueryInterface(IID_RemoteObject, reinterpret_cast<void**>(&remote))) &&
      remote) {
    // The result is kept rather than returned at once, because the reference that QueryInterface
    // added still has to be released. The strings come from `remote`, so they are written before
    // that.
    const bool ok = out.object(vt, remote->owner().c_str(), remote->path().c_str());
    // A third party's object: the receiver takes its own reference from the
    // owner, so ours must outlive a message nobody waits on.
    if (remote->owner() != ctx.destination && !ctx.waitsForReply)
      ctx.lingering.emplace_back(static_cast<IDispatch*>(remote));
    remote->Release();
    return wrote(ok);
  }
  // COM requires that asking for IID_IUnknown give the same pointer for the same object, whichever
  // interface the caller held, so the export goes by identity and not by the pointer passed in.
  CComPtr<IUnknown> identity;
  object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity.p));
  if (!identity) return E_NOINTERFACE;
  // The id becomes the last part of the path, so 42 gives "/objects/42". parseObjectPath undoes
  // this when the reference comes back, so the two must change together.
  uint64_t id = bus.exportObject(identity, ctx.destination);
  std::string path = "/objects/" + std::to_string(id);
  return wrote(out.object(vt, bus.uniqueName().c_str(), path.c_str()));
}

// Accepts the prefix followed by a number and nothing else: "/objects/42" gives 42, while
// "/objects/" and "/objects/4x" are refused. `id` is written only on success.
bool parseObjectPath(const std::string& path, uint64_t* id) {
  static const char prefix[] = "/objects/";
  // `sizeof prefix` counts the terminating zero, hence the 1 taken off here and below: 10 - 1 = 9
  // characters compared.
  if (path.compare(0, sizeof prefix - 1, prefix) != 0) return false;
  const char* digits = path.c_str() + sizeof prefix - 1;
  if (!*digits) return false;
  char* end = nullptr;
  unsigned long long n = strtoull(digits, &end, 10);
  if (!end || *end) return false;
  *id = n;
  return true;
}

// The (qv) items as GVariants (floating until taken), each level's items
// gathered and made into their array at once: a GVariantBuilder checks
// each value's type again as it is added.
class GVariantWriter final : public WireWriter {
 public:
  // Values remain here when an encode stopped halfway. They are still floating, so each is sunk
  // first to turn the floating reference into a real one, which the unref then drops.
  ~GVariantWriter() {
    for (auto& level : levels_)
      for (GVariant* value : level) g_variant_unref(g_variant_ref_sink(value));
  }
  // `value` must point at exactly the C type the letter stands for, as it is read through a cast.
  // Note that 'b' is an int, not a bool.
  bool basic(VARTYPE vt, char type, const void* value) override {
    GVariant* v = nullptr;
    switch (type) {
      case 'b': v = g_variant_new_boolean(*static_cast<const int*>(value)); break;
      case 'y': v = g_variant_new_byte(*static_cast<const uint8_t*>(value)); break;
      case 'n': v = g_variant_new_int16(*static_cast<const int16_t*>(value)); break;
      case 'i': v = g_variant_new_int32(*static_cast<const int32_t*>(value)); break;
      case 'u': v = g_variant_new_uint32(*static_cast<const uint32_t*>(value)); break;
      case 'x': v = g_variant_new_int64(*static_cast<const int64_t*>(value)); break;
      case 'd': v = g_variant_new_double(*static_cast<const double*>(value)); break;
      default: return false;
    }
    return add(tagged(vt, v));
  }
  bool text(VARTYPE vt, std::string&& text) override {
    // Owned by the value, not copied again.
    auto* held = new std::string(std::move(text));
    // The size includes the terminating zero, which is part of a serialised GVariant string. TRUE
    // says that the data is in normal form, so glib does not check it again. The callback deletes
    // the string when the value lets go of the data.
    return add(tagged(vt, g_variant_new_from_data(
                              G_VARIANT_TYPE_STRING, held->c_str(), held->size() + 1, TRUE,
                              [](gpointer p) { delete static_cast<std::string*>(p); }, held)));
  }
  bool bytes(VARTYPE vt, const uint8_t* data, size_t size) override {
    return add(tagged(vt, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data, size, 1)));
  }
  bool object(VARTYPE vt, const char* owner, const char* path) override {
    return add(tagged(vt, objectRef(owner, path)));
  }
  bool openList() override { return open(kList); }
  bool closeList() override { return close(); }
  bool openArrayItem(VARTYPE vt) override { return open(vt); }
  bool closeArrayItem() override { return close(); }
  // The one value written at the top (floating), or null.
  GVariant* take() {
    // There is a result only when each opened list was closed and exactly one value was written at
    // the bottom level. Clearing that level stops the destructor from releasing the value now
    // handed to the caller.
    if (levels_.size() != 1 || levels_[0].size() != 1) return nullptr;
    GVariant* value = levels_[0][0];
    levels_[0].clear();
    return value;
  }

 private:
  // One more than a 16-bit VARTYPE can hold, so it can't be mistaken for a tag; this is why
  // `tags_` holds uint32_t.
  static constexpr uint32_t kList = 0x10000;  // no VARTYPE: an untagged list
  bool add(GVariant* value) {
    levels_.back().push_back(value);
    return true;
  }
  bool open(uint32_t tag) {
    levels_.emplace_back();
    tags_.push_back(tag);
    return true;
  }
  // Turns the innermost level into one array and adds that to the level below. After openList, two
  // values and closeList, the bottom level holds a single a(qv) of two items. The bottom level has
  // no tag, so it can't be closed.
  bool close() {
    if (tags_.empty()) return false;
    // The item type is given explicitly so that an array with no items still becomes an a(qv).
    static const GVariantType* const kItem = G_VARIANT_TYPE("(qv)");
    std::vector<GVariant*> items = std::move(levels_.back());
    levels_.pop_back();
    GVariant* array = g_variant_new_array(kItem, items.data(), items.size());
    const uint32_t tag = tags_.back();
    tags_.pop_back();
    return add(tag == kList ? array : tagged(VARTYPE(tag), array));
  }
  // Starts with one empty level, the bottom one, so there is always a place for `add` to write. It
  // stays one longer than `tags_`, which has an entry only for each opened level.
  std::vector<std::vector<GVariant*>> levels_{1};
  std::vector<uint32_t> tags_;
};

// Reads a (qv), or the items of an a(qv), from GVariants.
class GVariantReader final : public WireReader {
 public:
  // `start`: the (qv) or the a(qv) read.
  explicit GVariantReader(GVariant* start) : start_(start) {}
  // A decode that fails can return from inside items and lists; whatever it had entered or opened
  // is released here.
  ~GVariantReader() {
    for (GVariant* value : values_) g_variant_unref(value);
    for (Level& level : levels_) g_variant_unref(level.list);
  }
  // Steps into the next item and leaves its unboxed value on top of `values_`, where the read
  // methods look. False at the end of a list is not an error. The type string belongs to the
  // value, so it must not be used after `leave`.
  bool enter(VARTYPE* vt, const char** type) override {
    GVariant* item = nullptr;
    if (levels_.empty()) {
      // Outside a list there is only the one (qv) to read, so a second `enter` fails.
      if (started_) return false;
      started_ = true;
      item = g_variant_ref(start_);
    } else {
      Level& level = levels_.back();
      if (level.next >= level.size) return false;
      item = itemOf(level.list, level.next++);
    }
    GVariant* tag = itemOf(item, 0);
    *vt = g_variant_get_uint16(tag);
    g_variant_unref(tag);
    GVariant* boxed = itemOf(item, 1);
    g_variant_unref(item);
    GVariant* value = g_variant_get_variant(boxed);
    g_variant_unref(boxed);
    values_.push_back(value);
    *type = g_variant_get_type_string(value);
    return true;
  }
  // Drops the reference that kept the value alive. Pointers given out by `text`, `bytes` and
  // `object` may dangle after this, so callers copy what they need first.
  bool leave() override {
    if (values_.empty()) return false;
    g_variant_unref(values_.back());
    values_.pop_back();
    return true;
  }
  // Needs an entered value whose type matches `type`, as glib's getters do not convert.
  // decodeValue compares the type string before it calls this.
  bool basic(char type, void* out) override {
    GVariant* v = values_.back();
    switch (type) {
      case 'b': *static_cast<int*>(out) = g_variant_get_boolean(v); return true;
      case 'y': *static_cast<uint8_t*>(out) = g_variant_get_byte(v); return true;
      case 'n': *static_cast<int16_t*>(out) = g_variant_get_int16(v); return true;
      case 'i': *static_cast<int32_t*>(out) = g_variant_get_int32(v); return true;
      case 'u': *static_cast<uint32_t*>(out) = g_variant_get_uint32(v); return true;
      case 'x': *static_cast<int64_t*>(out) = g_variant_get_int64(v); return true;
      case 'd': *static_cast<double*>(out) = g_variant_get_double(v); return true;
      default: return false;
    }
  }
  bool text(const char** text, size_t* size) override {
    gsize length = 0;
    *text = g_variant_get_string(values_.back(), &length);
    *size = length;
    return true;
  }
  bool bytes(const void** data, size_t* size) override {
    gsize n = 0;
    *data = g_variant_get_fixed_array(values_.back(), &n, 1);
    *size = n;
    return true;
  }
  bool object(const char** owner, const char** path) override {
    *owner = textOf(values_.back(), 0);
    *path = textOf(values_.back(), 1);
    return true;
  }
  // With no value entered, the list is the one the reader was built on, as for a call's arguments.
  // Otherwise it is the value just entered, as for an array inside a (qv).
  bool openList() override {
    GVariant* list = values_.empty() ? start_ : values_.back();
    levels_.push_back({g_variant_ref(list), 0, g_variant_n_children(list)});
    return true;
  }
  bool closeList() override {
    if (levels_.empty()) return false;
    g_variant_unref(levels_.back().list);
    levels_.pop_back();
    return true;
  }

 private:
  struct Level {
    GVariant* list;
    gsize next, size;
  };
  // Borrowed: the reader takes no lasting reference, so the caller must keep it alive as long as
  // the reader.
  GVariant* start_;
  bool started_ = false;
  // The two stacks grow in turn on nested arrays: an open list, the array item entered in it, that
  // array's own list, then an item of that.
  std::vector<Level> levels_;
  std::vector<GVariant*> values_;
};

// Declared early because decodeVariant and decodeArgs call it, while it calls decodeArgs in turn
// for nested arrays.
HRESULT decodeValue(Bus& bus, WireReader& in, VARTYPE vt, const char* type,
                    const std::string& sender, VARIANT* out);

// Each value of `values` into an a(qv); the texts of values that are not
// const are taken, not copied.
template <class Values>
HRESULT encodeEach(Bus& bus, Values& values, MarshalContext& ctx, WireWriter& out) {
  if (!out.openList()) return unwritable();
  for (auto& v : values) {
    HRESULT hr;
    // `Values` is deduced as const for a const vector, which picks the copying overload at compile
    // time. A vector received as an rvalue is a non-const lvalue by now, so its values are moved.
    if constexpr (std::is_const_v<Values>)
      hr = encodeVariant(bus, v, ctx, out);
    else
      hr = encodeVariant(bus, std::move(v), ctx, out);
    // The list stays open after a failure, so the writer's content is of no further use; a
    // GVariantWriter frees it in its destructor.
    if (FAILED(hr)) return hr;
  }
  return out.closeList() ? S_OK : unwritable();
}

// Through a GVariantWriter: the one value it made.
template <class Encode>
HRESULT toGVariant(Encode encode, GVariant** out) {
  *out = nullptr;
  // Lives only for this call, so a failed encode leaves nothing behind and `*out` stays null. On
  // success the value is still floating and the caller must sink it.
  GVariantWriter writer;
  HRESULT hr = encode(writer);
  if (FAILED(hr)) return hr;
  *out = writer.take();
  return *out ? S_OK : unwritable();
}

}  // namespace

// Makes one value of each type and deliberately never releases it. glib shares the type
// information of container types by reference count, so these values keep it from being dropped
// and rebuilt as messages come and go. The static runs the work once, however often this is
// called.
void keepWireTypes() {
  static const bool kept [[maybe_unused]] = [] {
    // The wire's calls and replies (wire.h), their items, and the values
    // inside a (qv).
    for (const char* type : {"()", "(s)", "(b)", "(o)", "(u)", "(qv)", "a(qv)", "(sua(qv))",
                             "((qv)a(qv))", "(so)", "ay"}) {
      // Only the type of each value matters here, not its content. The value takes its own
      // reference to the bytes, so ours can go.
      GBytes* none = g_bytes_new_static("", 0);
      g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE(type), none, FALSE));
      g_bytes_unref(none);
    }
    return true;
  }();
}

// Writes one (qv), recursing for arrays. The casts in the cases below matter: the writer gets only
// a pointer and a letter, so each value must first have the exact width of its wire type.
HRESULT encodeVariant(Bus& bus, const VARIANT& v, MarshalContext& ctx, WireWriter& out) {
  auto basic = [&](VARTYPE vt, char type, const auto& value) {
    return out.basic(vt, type, &value) ? S_OK : unwritable();
  };
  switch (v.vt) {
    case VT_EMPTY:
    case VT_NULL:
      // The wire has no null, so a false fills the place and the tag alone tells empty from null.
      return basic(v.vt, 'b', int(0));
    case VT_BSTR:
      return textValue(v.bstrVal, out);
    case VT_I2: return basic(VT_I2, 'n', int16_t(v.iVal));
    case VT_I4: return basic(VT_I4, 'i', int32_t(v.lVal));
    case VT_INT: return basic(VT_INT, 'i', int32_t(v.intVal));
    case VT_UI4: return basic(VT_UI4, 'u', uint32_t(v.ulVal));
    case VT_UINT: return basic(VT_UINT, 'u', uint32_t(v.uintVal));
    case VT_UI1: return basic(VT_UI1, 'y', uint8_t(v.bVal));
    case VT_I8: return basic(VT_I8, 'x', int64_t(v.llVal));
    // D-Bus has no single-precision type, so a float is widened and retagged. The receiver sees
    // VT_R8, and decodeValue has no case for VT_R4.
    case VT_R4: return basic(VT_R8, 'd', double(v.fltVal));
    case VT_R8: return basic(VT_R8, 'd', double(v.dblVal));
    case VT_DATE: return basic(VT_DATE, 'd', double(v.date));
    // Reduced to 0 or 1 for the wire; decodeValue turns it back into VARIANT_TRUE or
    // VARIANT_FALSE.
    case VT_BOOL: return basic(VT_BOOL, 'b', int(v.boolVal != 0));
    case VT_ERROR: return basic(VT_ERROR, 'i', int32_t(v.scode));
    case VT_DISPATCH:
    case VT_UNKNOWN:
      return encodeObject(bus, v.vt, v.punkVal, ctx, out);
    case VT_ARRAY | VT_UI1: {
      static const std::vector<uint8_t> none;
      // A null array is written as an empty one, so it arrives as an array object with no elements
      // and not as null.
      const std::vector<uint8_t>& bytes = v.parray ? v.parray->bytes : none;
      return out.bytes(VT_ARRAY | VT_UI1, bytes.data(), bytes.size()) ? S_OK : unwritable();
    }
    case VT_ARRAY | VT_VARIANT: {
      static const std::vector<VARIANT> none;
      const std::vector<VARIANT>& items = v.parray ? v.parray->variants : none;
      if (!out.openArrayItem(VT_ARRAY | VT_VARIANT)) return unwritable();
      // The items are const here, so texts inside an array are copied even when the outer value
      // was given up by its caller.
      for (const VARIANT& item : items)
        if (HRESULT hr = encodeVariant(bus, item, ctx, out); FAILED(hr)) return hr;
      return out.closeArrayItem() ? S_OK : unwritable();
    }
    default:
      return badType("A value of type " + std::to_string(v.vt) +
                     " cannot be passed to another program");
  }
}

// Saves the copy of a top-level text. The text is moved out before it is checked, so `v` has lost
// it even if this fails.
HRESULT encodeVariant(Bus& bus, VARIANT&& v, MarshalContext& ctx, WireWriter& out) {
  // The cast selects the const overload; without it a non-text value could not reach the cases
  // above.
  if (v.vt != VT_BSTR) return encodeVariant(bus, static_cast<const VARIANT&>(v), ctx, out);
  return textValue(std::move(v.bstrVal), out);
}

HRESULT encodeArgs(Bus& bus, std::vector<VARIANT>&& values, MarshalContext& ctx,
                   WireWriter& out) {
  return encodeEach(bus, values, ctx, out);
}

HRESULT encodeArgs(Bus& bus, const std::vector<VARIANT>& values, MarshalContext& ctx,
                   WireWriter& out) {
  return encodeEach(bus, values, ctx, out);
}

HRESULT encodeVariant(Bus& bus, const VARIANT& v, MarshalContext& ctx, GVariant** out) {
  return toGVariant([&](WireWriter& w) { return encodeVariant(bus, v, ctx, w); }, out);
}

// The lambda moves from `v`, which is sound because toGVariant calls it exactly once.
HRESULT encodeVariant(Bus& bus, VARIANT&& v, MarshalContext& ctx, GVariant** out) {
  return toGVariant([&](WireWriter& w) { return encodeVariant(bus, std::move(v), ctx, w); },
                    out);
}

HRESULT encodeArgs(Bus& bus, std::vector<VARIANT>&& values, MarshalContext& ctx,
                   GVariant** out) {
  return toGVariant([&](WireWriter& w) { return encodeEach(bus, values, ctx, w); }, out);
}

HRESULT encodeArgs(Bus& bus, const std::vector<VARIANT>& values, MarshalContext& ctx,
                   GVariant** out) {
  return toGVariant([&](WireWriter& w) { return encodeEach(bus, values, ctx, w); }, out);
}

HRESULT decodeVariant(Bus& bus, WireReader& in, const std::string& sender, VARIANT* out) {
  // Cleared first, and decodeValue sets the type last, so a failed decode leaves an empty value
  // rather than a half-filled one.
  out->Clear();
  VARTYPE vt = VT_EMPTY;
  const char* type = nullptr;
  if (!in.enter(&vt, &type)) return unreadable(in);
  HRESULT hr = decodeValue(bus, in, vt, type, sender, out);
  // `leave` stands first in the condition so that it runs even when decoding failed and the reader
  // is not left inside the item. An earlier error is returned in preference to this one.
  if (!in.leave() && SUCCEEDED(hr)) {
    out->Clear();
    return unreadable(in);
  }
  return hr;
}

// All or nothing: after a failure `out` is empty, never a prefix of the values.
HRESULT decodeArgs(Bus& bus, WireReader& in, const std::string& sender,
                   std::vector<VARIANT>* out) {
  out->clear();
  if (!in.openList()) return unreadable(in);
  VARTYPE vt = VT_EMPTY;
  const char* type = nullptr;
  while (in.enter(&vt, &type)) {
    // Decoded in place. The pointer to the new element stays valid because a nested array fills a
    // vector of its own.
    out->emplace_back();
    HRESULT hr = decodeValue(bus, in, vt, type, sender, &out->back());
    if (SUCCEEDED(hr) && !in.leave()) hr = unreadable(in);
    if (FAILED(hr)) {
      out->clear();
      return hr;
    }
  }
  // The loop ends both at the end of the list and on a reader failure, so `failed` has to be
  // looked at before the values count as complete.
  if (in.failed || !in.closeList()) {
    out->clear();
    return unreadable(in);
  }
  return S_OK;
}

namespace {

// The tag and the wire type arrive separately and may disagree, so each case compares the type
// before it reads. VT_I4 sent with a string, for example, gives DISP_E_BADVARTYPE.
HRESULT decodeValue(Bus& bus, WireReader& in, VARTYPE vt, const char* type,
                    const std::string& sender, VARIANT* out) {
  auto is = [&](const char* expected) { return strcmp(type, expected) == 0; };
  auto mismatch = [&] {
    return badType(std::string("A value of type ") + std::to_string(vt) + " arrived as " +
                   type);
  };
  // The value of basic type `wire` (read as the type of `read`) into `field`.
  auto basic = [&](const char* wire, auto read, auto& field) -> HRESULT {
    if (!is(wire)) return mismatch();
    // Read into a variable of exactly the wire's type and then assigned, so the reader never
    // writes through a pointer to a field of another type. `read` is passed for its type alone.
    decltype(read) value{};
    if (!in.basic(wire[0], &value)) return unreadable(in);
    field = value;
    return S_OK;
  };
  HRESULT hr = S_OK;
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL: {
      // A false that holds the place of no value.
      int none = 0;
      hr = basic("b", int(), none);
      break;
    }
    case VT_BSTR: {
      if (!is("s")) return mismatch();
      const char* text = nullptr;
      size_t length = 0;
      if (!in.text(&text, &length)) return unreadable(in);
      // Copied by length, as the pointer is good only until the caller leaves the item.
      out->bstrVal.assign(text, length);
      break;
    }
    case VT_I2: hr = basic("n", int16_t(), out->iVal); break;
    case VT_I4: hr = basic("i", int32_t(), out->lVal); break;
    case VT_INT: hr = basic("i", int32_t(), out->intVal); break;
    case VT_UI4: hr = basic("u", uint32_t(), out->ulVal); break;
    case VT_UINT: hr = basic("u", uint32_t(), out->uintVal); break;
    case VT_UI1: hr = basic("y", uint8_t(), out->bVal); break;
    case VT_I8: hr = basic("x", int64_t(), out->llVal); break;
    case VT_R8: hr = basic("d", double(), out->dblVal); break;
    case VT_DATE: hr = basic("d", double(), out->date); break;
    case VT_BOOL: {
      int value = 0;
      hr = basic("b", int(), value);
      out->boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
      break;
    }
    case VT_ERROR: hr = basic("i", int32_t(), out->scode); break;
    case VT_ARRAY | VT_UI1: {
      if (!is("ay")) return mismatch();
      const void* data = nullptr;
      size_t n = 0;
      if (!in.bytes(&data, &n)) return unreadable(in);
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
      // Works on the value already entered: its openList opens this array, and items that are
      // arrays themselves come back here. The array reaches `out` only when it is complete.
      hr = decodeArgs(bus, in, sender, &array->variants);
      if (FAILED(hr)) return hr;
      out->parray = std::move(array);
      break;
    }
    case VT_DISPATCH:
    case VT_UNKNOWN: {
      if (!is("(so)")) return mismatch();
      const char* owner = nullptr;
      const char* path = nullptr;
      if (!in.object(&owner, &path)) return unreadable(in);
      // Set before the owner is looked at, so a null reference keeps its type: VT_DISPATCH with a
      // null pointer, not VT_EMPTY.
      out->vt = vt;
      out->punkVal = nullptr;
      if (!*owner) return S_OK;
      IUnknown* object = nullptr;
      // A reference to this program's own object becomes the object itself again, with no proxy
      // between.
      if (owner == bus.uniqueName()) {
        uint64_t id = 0;
        if (parseObjectPath(path, &id)) object = bus.exportedObject(id);
        if (!object) {
          // Takes back the type set above, so that a failure does not look like a null object.
          out->vt = VT_EMPTY;
          return ComReportError(RPC_E_DISCONNECTED,
                                "An object of this program passed back is gone");
        }
      } else {
        RemoteObject* proxy = nullptr;
        // The third argument is true when the sender passes an object of its own and false for a
        // third party's, the case in which encodeObject may keep a reference in `lingering`.
        hr = bus.proxyFor(owner, path, owner == sender, &proxy);
        if (FAILED(hr)) {
          out->vt = VT_EMPTY;
          return hr;
        }
        object = static_cast<IDispatch*>(proxy);
      }
      if (vt == VT_DISPATCH) {
        IDispatch* dispatch = nullptr;
        // QueryInterface adds a reference for the new pointer, so the one on `object` is released.
        // In the other branch that reference passes to `out` as it is.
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
  if (FAILED(hr)) return hr;
  // Reached only once the field holds its value, so the type never names a field that was not
  // filled.
  out->vt = vt;
  return S_OK;
}

}  // namespace

// `qv` must already be a (qv), since the reader takes its two parts without a check;
// variantFromWire makes that check. `qv` is borrowed for the call.
HRESULT decodeVariant(Bus& bus, GVariant* qv, const std::string& sender, VARIANT* out) {
  GVariantReader reader(qv);
  return decodeVariant(bus, reader, sender, out);
}

HRESULT decodeArgs(Bus& bus, GVariant* array, const std::string& sender,
                   std::vector<VARIANT>* out) {
  GVariantReader reader(array);
  return decodeArgs(bus, reader, sender, out);
}

}  // namespace com::detail

namespace com {

// Gives the caller a full reference in `*out`, to be released with g_variant_unref, or null on
// failure.
HRESULT variantToWire(const VARIANT& value, const std::string& receiver, GVariant** out,
                      std::vector<CComPtr<IUnknown>>* lingering) {
  if (!out) return E_POINTER;
  *out = nullptr;
  HRESULT hr = S_OK;
  detail::Bus* bus = detail::Bus::get(&hr);
  if (!bus) return hr;
  detail::MarshalContext ctx;
  ctx.destination = receiver;
  // No reply is awaited through this path, so proxies of a third party's objects are gathered in
  // `lingering`. The caller should hold them until the receiver has taken its own references;
  // without a `lingering` vector they are dropped on return.
  ctx.waitsForReply = false;
  hr = detail::encodeVariant(*bus, value, ctx, out);
  // The encoder's result is floating; sinking it makes the reference the caller's own.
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
  // Values from outside are checked here because GVariantReader takes the children of the tuple by
  // position and assumes the (qv) shape.
  if (!g_variant_is_of_type(value, G_VARIANT_TYPE("(qv)"))) return DISP_E_BADVARTYPE;
  return detail::decodeVariant(*bus, value, sender, out);
}

// `uniqueName` may be null when only the connection matters, and it is left untouched if there is
// no bus.
HRESULT connectBus(std::string* uniqueName) {
  HRESULT hr = S_OK;
  detail::Bus* bus = detail::Bus::get(&hr);
  if (!bus) return hr;
  if (uniqueName) *uniqueName = bus->uniqueName();
  return S_OK;
}

}  // namespace com
