// UTF-8 <-> UTF-16 on GLib's validated conversions, with ill-formed input
// replaced rather than refused.
#include "runtime/utf16.h"

#include <glib.h>

#include <memory>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The UTF-16 form of a run that GLib has validated.
void appendValidRun(std::u16string& out, const char* run, size_t size) {
  if (size == 0) return;
  glong written = 0;
  std::unique_ptr<gunichar2, decltype(&g_free)> converted(
      g_utf8_to_utf16(run, glong(size), nullptr, &written, nullptr), g_free);
  if (converted) out.append(reinterpret_cast<const char16_t*>(converted.get()), size_t(written));
}

}  // namespace

bool nextUtf8(std::string_view text, size_t& pos, char32_t& c) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  // GLib reads a NUL as the end of the text: a NUL is a character here.
  if (b0 < 0x80) {
    c = b0;
    ++pos;
    return true;
  }
  const gunichar decoded = g_utf8_get_char_validated(text.data() + pos, gssize(text.size() - pos));
  if (decoded == gunichar(-1) || decoded == gunichar(-2)) {
    ++pos;
    return false;
  }
  c = decoded;
  pos += size_t(g_utf8_skip[b0]);
  return true;
}

void appendUtf8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
  char buffer[6];
  out.append(buffer, size_t(g_unichar_to_utf8(gunichar(c), buffer)));
}

std::u16string utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  const char* const end = text.data() + text.size();
  const char* p = text.data();
  while (p < end) {
    // The longest well-formed run goes through GLib in one piece; it stops
    // at a NUL (a character of its own here) or at a byte that is not part
    // of a character (U+FFFD, one byte consumed).
    const char* validEnd = p;
    g_utf8_validate_len(p, gsize(end - p), &validEnd);
    appendValidRun(out, p, size_t(validEnd - p));
    p = validEnd;
    if (p == end) break;
    size_t pos = size_t(p - text.data());
    char32_t c;
    out += nextUtf8(text, pos, c) ? char16_t(c) : char16_t(kReplacement);
    p = text.data() + pos;
  }
  return out;
}

std::string utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;
    }
    appendUtf8(out, c);
  }
  return out;
}
