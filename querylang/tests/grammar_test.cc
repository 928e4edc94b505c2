/*
 * Checks the grammar by comparing the tree of a query text, written out as a short string, with
 * the string expected. Tables cover single items, precedence and failed parses; the remaining
 * tests look at the error line, at parses following one another, and at the step from records to
 * nodes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "querylang/querylang.h"
#include "tree_text.h"

namespace {

struct Case {
  std::string text;
  // A named field stands in brackets before its word, and "-" means that no query was completed.
  std::string tree;  // parseTextForm: the tree, " !ok" when the parse failed
};

void expectTable(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // A failing parse writes to standard error, so each case captures and drops that output. A
    // capture has to be ended before the next one starts.
    testing::internal::CaptureStderr();
    std::string got = parseTextForm(c.text);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.tree) << "text: " << c.text;
  }
}

}  // namespace

// Quotes are gone from the tree, but spaces inside them stay: "a " and " b" are two phrases. In "a
// ! = b" the lone "!" starts no token and is skipped, which leaves a=b.
TEST(QueryGrammar, Items) {
  expectTable({
      {"report", "report"},
      {"size >= 100", "size>=100"},
      {"title contains \"annual report\"", "[title]annual report"},
      {"\"annual report\" in title", "[title]annual report"},
      {"title Contains x", "[title]x"},
      {"x IN title", "[title]x"},
      {"a=b", "a=b"}, {"a!=b", "a!=b"}, {"a<>b", "a!=b"}, {"a != b", "a!=b"},
      {"a<b", "a<b"}, {"a>b", "a>b"}, {"a<=b", "a<=b"}, {"a>=b", "a>=b"},
      {"a ! = b", "a=b"},
      {"\"\"", ""},
      {"\"a \"\" b\"", "AND(a , b)"},
      {"order andy in-house", "AND(order,AND(andy,in-house))"},
      {"aND", "aND"},
      {"Müller café", "AND(Müller,café)"},
      {"\"unterminated phrase", "AND(unterminated,phrase)"},
      {" * ", "*"},
      {"a=b c", "AND(a=b,c)"},
      {"x contains y z", "AND([x]y,z)"},
      {"\"a = b\"", "a = b"},
  });
}

// Adjacent items join first, then NOT applies, then AND, then OR. So "NOT a b" negates both words,
// while "NOT a AND b" negates only a. Adjacent words nest to the right, chains of AND or OR to the
// left.
TEST(QueryGrammar, GroupingAndPrecedence) {
  expectTable({
      {"tax report OR invoice", "OR(AND(tax,report),invoice)"},
      {"a b c", "AND(a,AND(b,c))"},
      {"NOT a b", "NOT(AND(a,b))"},
      {"NOT a AND b", "AND(NOT(a),b)"},
      {"NOT a OR b", "OR(NOT(a),b)"},
      {"a OR b AND c", "OR(a,AND(b,c))"},
      {"a AND b OR c", "OR(AND(a,b),c)"},
      {"a OR b OR c", "OR(OR(a,b),c)"},
      {"a AND b AND c", "AND(AND(a,b),c)"},
      {"a AND (b OR c)", "AND(a,OR(b,c))"},
      {"((a))", "a"},
      {"NOT NOT a", "NOT(NOT(a))"},
      {"a OR NOT b c AND d", "OR(a,AND(NOT(AND(b,c)),d))"},
      {"a b OR c d", "OR(AND(a,b),AND(c,d))"},
      {"x>1 y contains z OR w", "OR(AND(x>1,[y]z),w)"},
      {"a and b or not c", "OR(AND(a,b),NOT(c))"},
  });
}

// After a syntax error the result is the last query completed before it.
TEST(QueryGrammar, SyntaxErrorsKeepTheLastCompletedQuery) {
  // The newest completed query is kept, not the largest: in "a b AND (c" the inner c is completed
  // after "a b" and replaces it. The empty text fails here, though parseQuery accepts it before
  // the grammar is reached.
  expectTable({
      {"(a b", "AND(a,b) !ok"},
      {"a AND", "a !ok"},
      {"AND a", "- !ok"},
      {"", "- !ok"},
      {"   ", "- !ok"},
      {"#%&", "- !ok"},
      {"OR", "- !ok"},
      {"and", "- !ok"},
      {"(a) b", "a !ok"},
      {"a (b)", "- !ok"},
      {"a NOT b", "- !ok"},
      {"NOT a NOT b", "- !ok"},
      {"a = (b)", "- !ok"},
      {"(a) contains b", "a !ok"},
      {"a contains", "- !ok"},
      {"a in", "- !ok"},
      {"a b AND (c", "c !ok"},
      {"a b AND c (", "AND(a,b) !ok"},
      {"NOT a )", "NOT(a) !ok"},
      {"a AND b )", "AND(a,b) !ok"},
      {"()", "- !ok"},
  });
}

TEST(QueryGrammar, SyntaxErrorMessage) {
  bool ok = true;
  testing::internal::CaptureStderr();
  ParseRecordPtr r = parseText("a AND", ok);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "YACC Error: syntax error\n");
  EXPECT_FALSE(ok);

  testing::internal::CaptureStderr();
  r = parseText("a AND b", ok);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(ok);
}

// Nothing of a parse stopped midway leaks into the next one.
TEST(QueryGrammar, ParsesInARowAreIndependent) {
  // Each text stops with something still open or missing. A leftover would show up in the trees of
  // the two good queries parsed after it.
  const std::vector<std::string> first = {"a b ( c d", "NOT (x OR", "(((", "a OR OR b"};
  for (const std::string& f : first) {
    testing::internal::CaptureStderr();
    bool ok = true;
    parseText(f, ok);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok) << f;
    EXPECT_EQ(parseTextForm("tax report OR invoice"), "OR(AND(tax,report),invoice)") << f;
    EXPECT_EQ(parseTextForm("q"), "q") << f;
  }
}

TEST(QueryGrammar, NodesFollowRecords) {
  bool ok = false;
  ParseRecordPtr r = parseText("NOT a OR title contains b c != d", ok);
  ASSERT_TRUE(ok);
  // Taken before the move below, since createParseTree releases the records as it converts them.
  const std::string fromRecords = treeText(r.get());
  EXPECT_EQ(fromRecords, "OR(NOT(a),AND([title]b,c!=d))");
  std::unique_ptr<CQueryNode> tree = createParseTree(std::move(r));
  EXPECT_EQ(treeText(tree.get()), fromRecords);
  EXPECT_EQ(createParseTree(nullptr), nullptr);

  // A fielded term keeps its flag even when the field is empty.
  ParseRecordPtr empty = parseText("\"\" in \"\"", ok);
  std::unique_ptr<CQueryNode> node = createParseTree(std::move(empty));
  ASSERT_EQ(node->getKind(), CQueryNode::kTerm);
  // The field text is empty with or without a named field, so getTerms depends on this flag to
  // leave such a word out.
  EXPECT_TRUE(static_cast<CTermNode*>(node.get())->hasField());
}
