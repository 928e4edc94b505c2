/*
 * Cuts query text into tokens, one per call, moving a position that never goes back. The first
 * byte picks the path: operators and parentheses are matched directly, a double quote looks for
 * its partner, and other bytes are tried as the start of a word, decoding UTF-8 where they are not
 * ASCII. A finished unquoted word is then compared with the keywords. Bytes that start no token
 * are stepped over within the same call.
 */
#include "querylang/query_scanner.h"

#include <glib.h>

#include <array>

namespace querylang {
namespace {

bool asciiWordStart(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '*' || c == '.' || c == '{' || c == '}';
}

bool asciiWordChar(unsigned char c) {
  return asciiWordStart(c) || c == '-' || c == '/' || c == ':' || c == '\\' || c == '_';
}

// The length of the well-formed UTF-8 sequence at p (0 when the bytes there
// are not one) and its code point.
size_t decodeUtf8(std::string_view t, size_t p, gunichar& cp) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(t[i]); };
  unsigned char c = b(p);
  size_t n;
  gunichar min;
  if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; min = 0x80; }
  else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; min = 0x800; }
  else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; min = 0x10000; }
  else return 0;
  // Tested before the bytes after the first are read, so a sequence cut short by the end of the
  // text is refused, not read past it.
  if (p + n > t.size()) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(p + i) & 0xC0) != 0x80) return 0;
    // Each further byte adds six bits: C3 A9 starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (b(p + i) & 0x3F);
  }
  // The byte patterns alone let some bad values through. E0 80 AF yields 0x2F, below the 0x800 a
  // three-byte form must reach, and F4 90 80 80 yields 0x110000, above the last code point.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool isLetterDigitOrMark(gunichar cp) {
  switch (g_unichar_type(cp)) {
    case G_UNICODE_LOWERCASE_LETTER:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_OTHER_LETTER:
    case G_UNICODE_TITLECASE_LETTER:
    case G_UNICODE_UPPERCASE_LETTER:
    case G_UNICODE_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK:
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_DECIMAL_NUMBER:
    case G_UNICODE_LETTER_NUMBER:
    case G_UNICODE_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

// The length of the word character at p, 0 when there is none. Beyond
// ASCII, a letter, digit or mark starts and continues words alike.
size_t wordCharAt(std::string_view t, size_t p, bool start) {
  unsigned char c = static_cast<unsigned char>(t[p]);
  if (c < 0x80) return (start ? asciiWordStart(c) : asciiWordChar(c)) ? 1 : 0;
  gunichar cp;
  size_t n = decodeUtf8(t, p, cp);
  return n && isLetterDigitOrMark(cp) ? n : 0;
}

struct Keyword {
  std::string_view upper, capital, lower;
  Token token;
};
constexpr std::array<Keyword, 5> kKeywords{{
    {"AND", "And", "and", Token::And},
    {"OR", "Or", "or", Token::Or},
    {"NOT", "Not", "not", Token::Not},
    {"CONTAINS", "Contains", "contains", Token::Contains},
    {"IN", "In", "in", Token::In},
}};

Token wordToken(std::string_view word) {
  for (const Keyword& k : kKeywords)
    if (word == k.upper || word == k.capital || word == k.lower) return k.token;
  return Token::Word;
}

}  // namespace

Token QueryScanner::nextToken() {
  const std::string_view t = text_;
  while (pos_ < t.size()) {
    const size_t start = pos_;
    const char c = t[start];
    // At the end of the text the zero byte matches no operator's second character, so a final "<"
    // is plain Lt.
    const char next = start + 1 < t.size() ? t[start + 1] : '\0';
    auto token = [&](size_t length, Token result) {
      matched_ = t.substr(start, length);
      pos_ = start + length;
      return result;
    };
    switch (c) {
      case '=': return token(1, Token::Eq);
      case '(': return token(1, Token::LParen);
      case ')': return token(1, Token::RParen);
      case '!':
        if (next == '=') return token(2, Token::Ne);
        break;
      case '<':
        if (next == '>') return token(2, Token::Ne);
        if (next == '=') return token(2, Token::Le);
        return token(1, Token::Lt);
      case '>':
        if (next == '=') return token(2, Token::Ge);
        return token(1, Token::Gt);
      case '"': {
        // Returned as Word without the keyword lookup, so a quoted "and" stays a search word. Two
        // quotes in a row give a match of length 2, an empty phrase.
        size_t close = t.find('"', start + 1);
        if (close != std::string_view::npos) return token(close + 1 - start, Token::Word);
        break;  // no partner: the quote alone is skipped
      }
      default:
        if (size_t n = wordCharAt(t, start, true)) {
          size_t end = start + n;
          while (end < t.size() && (n = wordCharAt(t, end, false))) end += n;
          return token(end - start, wordToken(t.substr(start, end - start)));
        }
        break;
    }
    // Skipped. A character beyond ASCII goes whole, so that its trailing
    // bytes are not looked at on their own.
    gunichar cp;
    // A malformed sequence gives 0 and moves on by one byte, so the loop advances on every pass.
    size_t n = static_cast<unsigned char>(c) >= 0x80 ? decodeUtf8(t, start, cp) : 0;
    pos_ = start + (n ? n : 1);
  }
  // Clears the previous match; the position stays at the end, so further calls return End again.
  matched_ = {};
  return Token::End;
}

}  // namespace querylang
