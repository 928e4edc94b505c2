/*
 * Implements the value types and text helpers that the content index shares. Property keys are
 * built from a filter's FULLPROPSPEC or parsed from their text form, and PROPVARIANTs are copied
 * into values that own their data. Strings that arrive through those two structures pass
 * `repairUtf8`, so keys and values made from them hold valid UTF-8 without NUL bytes. `repairUtf8`
 * in turn relies on `isValidUtf8` for both the whole text and single characters.
 */
#include "platform/index/common.h"

#include <sys/xattr.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace ci {

std::string fileTagsOf(const std::string& path) {
  // Asked again when it grew between asking its size and reading it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // A size of 0 passed to getxattr asks for the length alone. A missing attribute, an empty one
    // and an error all end here with "".
    ssize_t size = getxattr(path.c_str(), "user.xdg.tags", nullptr, 0);
    if (size <= 0) return {};
    std::string value(size_t(size), '\0');
    size = getxattr(path.c_str(), "user.xdg.tags", value.data(), value.size());
    if (size >= 0) {
      // The attribute may have shrunk since its size was asked, so the string is cut to what was
      // really read.
      value.resize(size_t(size));
      return value;
    }
    // ERANGE means the value outgrew the buffer; another round asks for the new size. Other errors
    // would not go away by asking again.
    if (errno != ERANGE) return {};
  }
  return {};
}

std::string PropertyKey::text() const {
  return guidToString(set) + " " + (id ? std::to_string(*id) : name);
}

// Sets either the number or the name. A name specification with a null string leaves both unset,
// and `text()` then ends after the space.
PropertyKey PropertyKey::of(const FULLPROPSPEC& spec) {
  PropertyKey k;
  k.set = spec.guidPropSet;
  if (spec.psProperty.ulKind == PRSPEC_PROPID)
    k.id = spec.psProperty.propid;
  else if (spec.psProperty.lpwstr)
    k.name = repairUtf8(spec.psProperty.lpwstr);
  return k;
}

// Splits at the first space, so a name may itself contain spaces.
std::optional<PropertyKey> PropertyKey::parse(std::string_view text) {
  size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto set = guidFromString(text.substr(0, space));
  std::string_view rest = text.substr(space + 1);
  if (!set || rest.empty()) return std::nullopt;
  PropertyKey k;
  k.set = *set;
  PROPID id = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
  // The number must use up the whole rest: "19" becomes id 19, while "19a", or digits too large
  // for a PROPID, become a name.
  if (ec == std::errc() && end == rest.data() + rest.size())
    k.id = id;
  else
    k.name = std::string(rest);
  return k;
}

// Empty and null variants give a value of kind Empty, which differs from nullopt: the latter
// refuses the type or a malformed vector.
std::optional<PropertyValue> PropertyValue::from(const PROPVARIANT& pv) {
  PropertyValue v;
  v.vt = pv.vt;
  switch (pv.vt) {
    case VT_EMPTY:
    case VT_NULL:
      return v;
    case VT_I1: v.kind = Kind::Integer; v.integer = pv.cVal; return v;
    case VT_UI1: v.kind = Kind::Integer; v.integer = pv.bVal; return v;
    case VT_I2: v.kind = Kind::Integer; v.integer = pv.iVal; return v;
    case VT_UI2: v.kind = Kind::Integer; v.integer = pv.uiVal; return v;
    case VT_I4:
    case VT_INT: v.kind = Kind::Integer; v.integer = pv.lVal; return v;
    case VT_UI4:
    case VT_UINT: v.kind = Kind::Integer; v.integer = pv.ulVal; return v;
    case VT_ERROR: v.kind = Kind::Integer; v.integer = pv.scode; return v;
    case VT_I8: v.kind = Kind::Integer; v.integer = pv.hVal; return v;
    // Stored as signed 64 bits, so 2^63 and above turn negative; `vt` still tells the original
    // type.
    case VT_UI8: v.kind = Kind::Integer; v.integer = int64_t(pv.uhVal); return v;
    case VT_BOOL: v.kind = Kind::Integer; v.integer = pv.boolVal; return v;
    case VT_R4: v.kind = Kind::Real; v.real = pv.fltVal; return v;
    case VT_R8: v.kind = Kind::Real; v.real = pv.dblVal; return v;
    case VT_DATE: {
      // Days since 1899-12-30 to FILETIME ticks.
      v.kind = Kind::FileTime;
      // 109205 days lie between 1601-01-01 and 1899-12-30, and a day has 864000000000 ticks. Date
      // 0.0 thus gives 94353120000000000; the fraction of a day carries the time.
      v.integer = int64_t((pv.date - -109205.0) * 864000000000.0);
      return v;
    }
    case VT_FILETIME:
      v.kind = Kind::FileTime;
      v.integer = int64_t(fileTimeTicks(pv.filetime));
      return v;
    case VT_LPWSTR:
    case VT_LPSTR:
    case VT_BSTR: {
      const char* s = pv.vt == VT_BSTR ? pv.bstrVal : pv.pwszVal;
      v.kind = Kind::Text;
      v.text = s ? repairUtf8(s) : std::string();
      return v;
    }
    case VT_VECTOR | VT_LPWSTR: {
      v.kind = Kind::TextList;
      // A garbage count must not run away: a vector this long is refused.
      if (pv.calpwstr.cElems > 65536 || (pv.calpwstr.cElems && !pv.calpwstr.pElems))
        return std::nullopt;
      for (ULONG i = 0; i < pv.calpwstr.cElems; ++i)
        v.list.push_back(pv.calpwstr.pElems[i] ? repairUtf8(pv.calpwstr.pElems[i]) : "");
      return v;
    }
    default:
      return std::nullopt;
  }
}

std::string PropertyValue::searchText() const {
  switch (kind) {
    case Kind::Text: return text;
    case Kind::TextList: {
      std::string all;
      for (const std::string& s : list) {
        // The separator depends on the text so far, so leading empty items add no line: "", "a",
        // "b" gives "a", newline, "b".
        if (!all.empty()) all += '\n';
        all += s;
      }
      return all;
    }
    default: return {};
  }
}

// Strict check: besides broken sequences it refuses overlong forms, surrogates and code points
// above U+10FFFF. A NUL byte passes, which is why `repairUtf8` looks for it separately.
bool isValidUtf8(std::string_view s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
    // The chain above gives 3 for lead bytes from 0xF5 up, because they are also at least 0xE0;
    // they start no character.
    if (c >= 0xF5) len = 0;
    if (!len || i + size_t(len) > n) return false;
    uint32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (int k = 1; k < len; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + size_t(k)]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // E0 80 80 decodes to 0, below 0x800, and is overlong; ED A0 80 decodes to 0xD800, a
    // surrogate.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += size_t(len);
  }
  return true;
}

std::string repairUtf8(std::string_view s) {
  // Most text is already clean: check first, copy once.
  if (isValidUtf8(s) && s.find('\0') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += c == 0 ? ' ' : char(c);
      ++i;
      continue;
    }
    int len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
    if (len && i + size_t(len) <= n && isValidUtf8(s.substr(i, size_t(len)))) {
      out.append(s.substr(i, size_t(len)));
      i += size_t(len);
    } else {
      out += "\xEF\xBF\xBD";
      // Skips one byte, not the length the lead byte promised, so a good character behind a broken
      // one survives: E2 82 41 becomes two U+FFFD and "A".
      ++i;
    }
  }
  return out;
}

}  // namespace ci
