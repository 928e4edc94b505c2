/*
 * Converts bytes to upper-case hex text, two digits a byte with the high half first, and back.
 */
#include "runtime/entryids.h"

namespace QOR {

std::string hexFromBinary(const void* bytes, std::size_t count) {
  static const char digits[] = "0123456789ABCDEF";
  const auto* in = static_cast<const unsigned char*>(bytes);
  std::string text;
  // Null bytes give an empty text, whatever the count.
  if (!in) return text;
  text.resize(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    text[2 * i] = digits[in[i] >> 4];
    text[2 * i + 1] = digits[in[i] & 0x0F];
  }
  return text;
}

std::vector<BYTE> binaryFromHex(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    unsigned char lower = static_cast<unsigned char>(c);
    if (lower >= 'A' && lower <= 'Z') lower = static_cast<unsigned char>(lower - 'A' + 'a');
    // 'a' is 97, so taking off 87 gives 10; "1F" becomes 1 * 16 + 15 = 31.
    return int(lower) - 87;
  };
  // The last character of an odd-length text is dropped.
  std::vector<BYTE> bytes(text.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<BYTE>(value(text[2 * i]) * 16 + value(text[2 * i + 1]));
  return bytes;
}

}  // namespace QOR
