/*
 * Makes one pass over the bytes, copying the kept ones and writing each other byte as "%" and two
 * hex digits: "?" (0x3F) becomes "%3F".
 */
#include "runtime/mailto.h"

namespace QOR {

std::string mailtoUrl(std::string_view address) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string url = "mailto:";
  // Unsigned, so that c >> 4 stays within 0 to 15 for bytes above 0x7F.
  for (unsigned char c : address) {
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || c == '@';
    if (kept) {
      url += char(c);
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 0x0F];
    }
  }
  return url;
}

}  // namespace QOR
