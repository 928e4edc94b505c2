/*
 * Checks how the query scanner cuts a text into tokens, by comparing a one-line rendering of the
 * token stream with an expected string. The table tests hand their cases to expectTable, which has
 * scan read each text with a scanner of its own, so no state passes from one case to the next. The
 * last test drives the scanner directly, because it asks for tokens past the end, where the
 * rendering stops.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "querylang/query_scanner.h"

using querylang::QueryScanner;
using querylang::Token;

namespace {

// Tokens as text: keywords and operators by name, words as W(<text>).
std::string scan(const std::string& text) {
  QueryScanner scanner(text);
  std::string out;
  for (Token t = scanner.nextToken(); t != Token::End; t = scanner.nextToken()) {
    // The blank goes before each token but the first, so a text without tokens renders as "" and
    // can be told from one with tokens.
    if (!out.empty()) out += ' ';
    switch (t) {
      case Token::And: out += "AND"; break;
      case Token::Or: out += "OR"; break;
      case Token::Not: out += "NOT"; break;
      case Token::Eq: out += "EQ"; break;
      case Token::Ne: out += "NE"; break;
      case Token::Le: out += "LE"; break;
      case Token::Ge: out += "GE"; break;
      case Token::Lt: out += "LT"; break;
      case Token::Gt: out += "GT"; break;
      case Token::LParen: out += "("; break;
      case Token::RParen: out += ")"; break;
      case Token::Contains: out += "CONTAINS"; break;
      case Token::In: out += "IN"; break;
      case Token::Word: out += "W(" + std::string(scanner.matchedText()) + ")"; break;
      // The loop condition stops at End, so this case is not reached; it takes the place of a
      // default, which lets a compiler warn of a token the switch lacks.
      case Token::End: break;
    }
  }
  return out;
}

struct Case {
  std::string text;
  std::string tokens;
};

// EXPECT_EQ lets the table run on after a failing case; the text is printed because the two token
// strings alone do not tell which case failed.
void expectTable(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(scan(c.text), c.tokens) << "text: " << c.text;
}

}  // namespace

// All capitals, a leading capital and all small letters make a keyword; another mix, such as aND,
// is an ordinary word.
TEST(QueryScanner, KeywordsInThreeSpellingsOnly) {
  expectTable({
      {"AND And and", "AND AND AND"},
      {"OR Or or", "OR OR OR"},
      {"NOT Not not", "NOT NOT NOT"},
      {"CONTAINS Contains contains", "CONTAINS CONTAINS CONTAINS"},
      {"IN In in", "IN IN IN"},
      {"aND anD oR nOT iN cONTAINS ContainS", "W(aND) W(anD) W(oR) W(nOT) W(iN) W(cONTAINS) W(ContainS)"},
  });
}

// The hyphen continues a word, so "and-or" is one word, while a parenthesis or a quote ends it and
// leaves the keyword "and" standing.
TEST(QueryScanner, LongestMatchMakesWordsOfKeywordPrefixes) {
  expectTable({
      {"order andy in-house notes", "W(order) W(andy) W(in-house) W(notes)"},
      {"and-or", "W(and-or)"},
      {"and(or)", "AND ( OR )"},
      {"a AND\"b\"", "W(a) AND W(\"b\")"},
  });
}

// A lone "!" is skipped, so "a ! = b" reads as "a = b". In "<<>>=" the first "<" forms no pair
// with the second and is LT; then "<>" is NE and ">=" is GE.
TEST(QueryScanner, Operators) {
  expectTable({
      {"a=b", "W(a) EQ W(b)"},
      {"a!=b a<>b a != b", "W(a) NE W(b) W(a) NE W(b) W(a) NE W(b)"},
      {"a ! = b", "W(a) EQ W(b)"},
      {"a<=b a>=b a<b a>b", "W(a) LE W(b) W(a) GE W(b) W(a) LT W(b) W(a) GT W(b)"},
      {"<<>>=", "LT NE GE"},
      {"((a))", "( ( W(a) ) )"},
      {"!", ""},
      {"<", "LT"},
  });
}

TEST(QueryScanner, WordCharacters) {
  expectTable({
      {"foo:bar c:\\temp\\x.doc 3.14 {memo} *.txt", "W(foo:bar) W(c:\\temp\\x.doc) W(3.14) W({memo}) W(*.txt)"},
      {"_x -x /x :x \\x", "W(x) W(x) W(x) W(x) W(x)"},
      {"a_b-c/d:e\\f", "W(a_b-c/d:e\\f)"},
      {"*", "W(*)"},
      {"#$%&'+,;?@[]^`|~\x7f", ""},
      {"a#b a$b a+b a,b a;b a?b a@b a[b]c a^b a`b a|b a~b a'b a&b",
       "W(a) W(b) W(a) W(b) W(a) W(b) W(a) W(b) W(a) W(b) W(a) W(b) W(a) W(b) W(a) W(b) W(c) "
       "W(a) W(b) W(a) W(b) W(a) W(b) W(a) W(b) W(a) W(b) W(a) W(b)"},
      {"\t a \r\n b \x01", "W(a) W(b)"},
      {std::string("a\0b", 3), "W(a) W(b)"},
  });
}

// The quotes stay in the matched text, which tells a phrase from a word. Without a closing quote,
// the opening one is skipped and the words after it are scanned singly. Inside a closed phrase
// bytes are kept as they are, even those that are not UTF-8.
TEST(QueryScanner, Phrases) {
  expectTable({
      {"\"annual report\"", "W(\"annual report\")"},
      {"\"\"", "W(\"\")"},
      {"\"a\"\"b\"", "W(\"a\") W(\"b\")"},
      {"x\"a AND (b)\"y", "W(x) W(\"a AND (b)\") W(y)"},
      {"\"unterminated phrase", "W(unterminated) W(phrase)"},
      {"\"a\" \"b", "W(\"a\") W(b)"},
      {"\"caf\xE9 \x01 M\xC3\xBCller\"", "W(\"caf\xE9 \x01 M\xC3\xBCller\")"},
  });
}

// Letters beyond ASCII belong to words; other characters beyond ASCII and
// bytes that are not UTF-8 are skipped.
TEST(QueryScanner, Utf8) {
  // A bad byte is skipped without taking its neighbour along: in "a\xC3(b" the parenthesis after
  // the cut-off sequence is still a token.
  expectTable({
      {"Müller café", "W(Müller) W(café)"},
      {"naïve über ÅNGSTRÖM", "W(naïve) W(über) W(ÅNGSTRÖM)"},
      {"é", "W(é)"},
      {"cafe\xCC\x81", "W(cafe\xCC\x81)"},           // decomposed: e + combining acute
      {"東京 Москва ١٢٣", "W(東京) W(Москва) W(١٢٣)"},
      {"𝒜x", "W(𝒜x)"},                              // four-byte letter
      {"müller-lüdenscheidt", "W(müller-lüdenscheidt)"},
      {"tax\xC2\xA0report", "W(tax) W(report)"},   // no-break space
      {"«report» — 100€ 5°", "W(report) W(100) W(5)"},
      {"andé", "W(andé)"},                           // not the keyword
      {"ÄND", "W(ÄND)"},
      {"caf\xE9 x", "W(caf) W(x)"},                  // Latin-1, not UTF-8
      {"\xC3", ""},                                  // cut short at the end
      {"a\xC3(b", "W(a) ( W(b)"},
      {"\xC0\xAF" "x", "W(x)"},                      // overlong "/"
      {"\xED\xA0\x80x", "W(x)"},                     // surrogate
      {"\xF4\x90\x80\x80x", "W(x)"},                 // beyond U+10FFFF
      {"\xBFx\x80", "W(x)"},                         // stray continuation bytes
  });
}

// Asking again after End gives End again, so a caller may look past the end without keeping track
// of it.
TEST(QueryScanner, EndIsStable) {
  QueryScanner scanner("a");
  EXPECT_EQ(scanner.nextToken(), Token::Word);
  EXPECT_EQ(scanner.matchedText(), "a");
  EXPECT_EQ(scanner.nextToken(), Token::End);
  EXPECT_EQ(scanner.nextToken(), Token::End);
}
