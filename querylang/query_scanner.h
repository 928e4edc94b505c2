// The scanner of query text, used by the grammar (and by tests).
//
// At each place it takes the longest token; at equal length a keyword wins
// over a word, so "and" is AND but "andy", "order" and "in-house" are words.
// Keywords are spelled all upper case, all lower case, or with a capital
// first letter ("AND", "And", "and"); other spellings are words.
//
// Words start with an ASCII letter or digit, "*", ".", "{" or "}" and go on
// with those and "-", "/", ":", "\", "_". Letters, digits and marks beyond
// ASCII (UTF-8) count as ASCII letters do. A phrase is a double quote, any
// bytes but a double quote, and a closing double quote; it is one word.
// Every byte at which no token starts is skipped on its own, among them a
// double quote with no partner later in the text; a character beyond
// ASCII that is not a letter, digit or mark is skipped whole.
#pragma once

#include <cstddef>
#include <string_view>

namespace querylang {

enum class Token {
  End = 0,
  And, Or, Not,
  Eq, Ne, Le, Ge, Lt, Gt,
  LParen, RParen,
  Contains, In,
  Word,
};

class QueryScanner {
 public:
  // The text must outlive the scanner.
  explicit QueryScanner(std::string_view text) : text_(text) {}
  // The next token; Token::End at the end of the text.
  Token nextToken();
  // The text the last token matched (a phrase with its quotes).
  std::string_view matchedText() const { return matched_; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  std::string_view matched_;
};

}  // namespace querylang
