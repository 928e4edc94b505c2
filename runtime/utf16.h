// UTF-8 text and the UTF-16 code units that some digests and formats count.
//
// Text inside programs is UTF-8. Where the system hashes, counts or stores
// the UTF-16 form of a text, it converts with these. Ill-formed input never
// fails: each byte (or unpaired surrogate) that does not form a character
// becomes U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

std::u16string utf8ToUtf16(std::string_view text);
std::string utf16ToUtf8(std::u16string_view text);
// Appends the UTF-8 form of a code point (U+FFFD for one that is not a
// Unicode scalar value).
void appendUtf8(std::string& out, char32_t c);
// Reads the character that starts at `pos`, advancing `pos`; false (and one
// byte consumed) when the bytes there are not a well-formed UTF-8 character.
bool nextUtf8(std::string_view text, size_t& pos, char32_t& c);
