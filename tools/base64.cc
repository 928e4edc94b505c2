// The Base64 object.
#include "tools/base64.h"

#include "runtime/utf16.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace {

// Converts bytes to Base64 and back, with COM methods around one shared encode and decode pair.
// The methods differ in how they obtain the bytes: the text as it stands, its UTF-16LE form
// through byteString and fromByteString, or the content of a byte array, which is replaced in
// place. The methods keep no state between calls.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each three bytes become four 6-bit indexes: "Man" (77, 97, 110) gives 19, 22, 5, 46, which is
// "TWFu".
std::string encode(std::string_view bytes) {
  const auto* in = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    out += kAlphabet[in[i] >> 2];
    out += kAlphabet[((in[i] & 3) << 4) + (in[i + 1] >> 4)];
    out += kAlphabet[((in[i + 1] & 15) << 2) + (in[i + 2] >> 6)];
    out += kAlphabet[in[i + 2] & 63];
  }
  // One or two bytes are left over; their missing low bits are zero and "=" fills the group. "Ma"
  // gives "TWE=", "M" gives "TQ==".
  if (n - i == 2) {
    out += kAlphabet[in[i] >> 2];
    out += kAlphabet[((in[i] & 3) << 4) + (in[i + 1] >> 4)];
    out += kAlphabet[(in[i + 1] & 15) << 2];
    out += '=';
  } else if (n - i == 1) {
    out += kAlphabet[in[i] >> 2];
    out += kAlphabet[(in[i] & 3) << 4];
    out += "==";
  }
  return out;
}

// A character outside the alphabet keeps its own code as its value.
unsigned valueOf(uint8_t c) {
  // strchr also matches the terminating zero of the alphabet, so a zero byte is kept away from it;
  // it would otherwise get the value 64.
  const char* p = c ? std::strchr(kAlphabet, c) : nullptr;
  return p ? unsigned(p - kAlphabet) : c;
}

std::string decode(std::string_view text) {
  const size_t length = text.size();
  // Also protects the two reads from the end of the text below.
  if (length < 4) return {};
  const size_t groups = length / 4;
  const size_t padding = (text[length - 2] == '=') + (text[length - 1] == '=');
  std::string out;
  out.reserve(groups * 3 - padding);
  // Reads four characters in every case and appends the first `count` of the three bytes.
  auto group = [&](size_t at, size_t count) {
    unsigned c0 = valueOf(uint8_t(text[at])), c1 = valueOf(uint8_t(text[at + 1]));
    unsigned c2 = valueOf(uint8_t(text[at + 2])), c3 = valueOf(uint8_t(text[at + 3]));
    // The casts to 8 bits drop the high bits the shifts leave behind. For "TWFu" the middle byte
    // is (5 >> 2) + (22 << 4) = 353, which is cut to 97, "a".
    const uint8_t bytes[3] = {uint8_t((c0 << 2) | ((c1 >> 4) & 3)), uint8_t((c2 >> 2) + (c1 << 4)),
                              uint8_t(c3 + (c2 << 6))};
    out.append(reinterpret_cast<const char*>(bytes), count);
  };
  const size_t full = padding ? groups - 1 : groups;
  for (size_t g = 0; g < full; ++g) group(g * 4, 3);
  // The padded last group is held back from the loop: "TWE=" has one group, so the loop runs zero
  // times and two bytes come from here.
  if (padding) group(groups * 4 - 4, padding == 1 ? 2 : 1);
  return out;
}

// The bytes of a BSTR as Windows keeps them: UTF-16LE.
std::string byteString(const std::string& text) {
  std::u16string units = utf8ToUtf16(text);
  std::string bytes;
  bytes.reserve(units.size() * 2);
  for (char16_t u : units) {
    bytes += char(u & 0xFF);
    bytes += char(u >> 8);
  }
  return bytes;
}

// The BSTR whose bytes these are; an odd last byte is completed by the
// string's terminating zero.
std::string fromByteString(std::string_view bytes) {
  std::u16string units;
  units.reserve((bytes.size() + 1) / 2);
  for (size_t i = 0; i < bytes.size(); i += 2) {
    char16_t low = uint8_t(bytes[i]);
    char16_t high = i + 1 < bytes.size() ? uint8_t(bytes[i + 1]) : 0;
    units += char16_t(low | (high << 8));
  }
  return utf16ToUtf8(units);
}

// Text from the multibyte form; bytes that are not UTF-8 become U+FFFD, so
// that the result can travel as text.
std::string fromMultibyte(std::string_view bytes) { return utf16ToUtf8(utf8ToUtf16(bytes)); }

std::string_view arrayBytes(const VARIANT& v) {
  const std::vector<uint8_t>& bytes = v.parray->bytes;
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Must pass before arrayBytes, which dereferences the array pointer unchecked.
bool isByteArray(const VARIANT* v) {
  return v && v->vt == (VT_ARRAY | VT_UI1) && v->parray && v->parray->elementType == VT_UI1;
}

// The argument must not be a view of the old array, since Clear lets go of it; both callers pass a
// finished string.
void storeByteArray(VARIANT* v, const std::string& bytes) {
  auto array = std::make_shared<SAFEARRAY>();
  array->elementType = VT_UI1;
  array->bytes.assign(bytes.begin(), bytes.end());
  v->Clear();
  v->vt = VT_ARRAY | VT_UI1;
  v->parray = std::move(array);
}

}  // namespace

HRESULT CBase64::EncodeMBCSString(BSTR data, BSTR* result) {
  if (!result) return E_POINTER;
  *result = encode(data);
  return S_OK;
}

HRESULT CBase64::EncodeUnicodeString(BSTR data, BSTR* result) {
  if (!result) return E_POINTER;
  *result = fromByteString(encode(byteString(data)));
  // Base64 output has a multiple of four characters, so it fills whole units: "M" is the bytes 4D
  // 00, encoded "TQA=", stored as the two units 5154 and 3D41 (hex).
  return S_OK;
}

HRESULT CBase64::DecodeMBCSString(BSTR data, BSTR* result) {
  if (!result) return E_POINTER;
  std::string bytes = decode(data);
  // Cuts the result at the first zero byte, so decoded data with zeros inside comes back
  // shortened.
  bytes.resize(std::strlen(bytes.c_str()));
  *result = fromMultibyte(bytes);
  return S_OK;
}

HRESULT CBase64::DecodeUnicodeString(BSTR data, BSTR* result) {
  if (!result) return E_POINTER;
  *result = fromByteString(decode(byteString(data)));
  return S_OK;
}

HRESULT CBase64::EncodeByteArray(VARIANT* UserDataArray) {
  if (!isByteArray(UserDataArray)) return DISP_E_TYPEMISMATCH;
  storeByteArray(UserDataArray, encode(arrayBytes(*UserDataArray)));
  return S_OK;
}

HRESULT CBase64::DecodeByteArray(VARIANT* UserDataArray) {
  if (!isByteArray(UserDataArray)) return DISP_E_TYPEMISMATCH;
  storeByteArray(UserDataArray, decode(arrayBytes(*UserDataArray)));
  return S_OK;
}
