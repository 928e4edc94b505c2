/*
 * Checks which words of a query end up in the word list, both in the status that parseQuery fills
 * and in what single tree nodes return.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "querylang/querylang.h"

namespace {

using Words = std::vector<std::string>;

struct Case {
  std::string text;
  Words words;
};

}  // namespace

// The word list leaves out words under NOT, words of a named field and
// comparisons, and holds each word once, where it first occurs.
TEST(QueryTerms, WordList) {
  // Words are compared with their case, so "A a" gives two. A field takes just the one operand: in
  // "title contains x y" only x is left out. NOT covers the whole run after it, so "NOT a b" gives
  // nothing.
  const std::vector<Case> cases = {
      {"report", {"report"}},
      {"tax report OR invoice", {"tax", "report", "invoice"}},
      {"a b a", {"a", "b"}},
      {"b a OR a c", {"b", "a", "c"}},
      {"A a", {"A", "a"}},
      {"NOT a b", {}},
      {"x OR NOT y", {"x"}},
      {"x AND NOT x", {"x"}},
      {"NOT x AND x", {"x"}},
      {"title contains x y", {"y"}},
      {"\"annual report\" in title", {}},
      {"size >= 100 big", {"big"}},
      {"\"a b\" a \"a b\"", {"a b", "a"}},
      {"café Müller café", {"café", "Müller"}},
      {"*", {"*"}},
      {" * ", {"*"}},
      {"(x OR y) AND (y OR z)", {"x", "y", "z"}},
  };
  for (const Case& c : cases) {
    CParseStatus status;
    parseQuery(status, c.text);
    EXPECT_TRUE(status.ok) << c.text;
    // Must stop the test here, since the next line reads the optional. A query such as "NOT a b"
    // has a list that is empty, not a missing one.
    ASSERT_TRUE(status.terms.has_value()) << c.text;
    EXPECT_EQ(*status.terms, c.words) << "text: " << c.text;
  }
}

TEST(QueryTerms, NodesGiveTheirOwnWords) {
  bool ok = false;
  std::unique_ptr<CQueryNode> tree = createParseTree(parseText("a b a OR NOT c", ok));
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->getTerms(), (Words{"a", "b"}));
  CTermNode fielded("x", std::string("f"));
  EXPECT_EQ(fielded.getTerms(), Words{});
  CComparisonNode comparison(0, "1", "f");
  EXPECT_EQ(comparison.getTerms(), Words{});
}
