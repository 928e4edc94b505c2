#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "querylang/querylang.h"

namespace {

struct Outcome {
  bool ok = false;
  bool hasTree = false;
  int depth = 0;          // levels of the returned document
  std::string messages;   // what went to the standard error stream
};

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

int documentDepth(const MSXML2::IXMLDOMDocument2Ptr& doc) {
  int depth = 0;
  std::vector<std::pair<MSXML2::IXMLDOMNodePtr, int>> pending;
  if (MSXML2::IXMLDOMNodePtr root = doc->get_documentElement()) pending.push_back({root, 1});
  while (!pending.empty()) {
    auto [node, level] = pending.back();
    pending.pop_back();
    depth = std::max(depth, level);
    for (MSXML2::IXMLDOMNodePtr c = node->get_firstChild(); c; c = c->get_nextSibling())
      pending.push_back({c, level + 1});
  }
  return depth;
}

Outcome parse(const std::string& text) {
  Outcome out;
  CParseStatus status;
  testing::internal::CaptureStderr();
  MSXML2::IXMLDOMDocument2Ptr doc = parseQuery(status, text);
  out.messages = testing::internal::GetCapturedStderr();
  out.ok = status.ok;
  out.hasTree = bool(doc->get_documentElement());
  out.depth = documentDepth(doc);
  return out;
}

}  // namespace

TEST(QueryLimits, DeepParenthesesOverflowTheStack) {
  Outcome o = parse(repeat("(", 100000));
  EXPECT_FALSE(o.ok);
  EXPECT_FALSE(o.hasTree);
  EXPECT_EQ(o.messages, "YACC Error: yacc stack overflow\n");

  o = parse(repeat("(", 100000) + "a" + repeat(")", 100000));
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.messages, "YACC Error: yacc stack overflow\n");

  o = parse(repeat("NOT ", 20000) + "a");
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.messages, "YACC Error: yacc stack overflow\n");
}

// The stack holds 10000 entries: the state before the first token, 9997
// opening parentheses, the word's query and the first closing parenthesis
// fill it; one parenthesis more overflows it.
TEST(QueryLimits, StackHoldsTenThousandEntries) {
  Outcome o = parse(repeat("(", 9997) + "a" + repeat(")", 9997));
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.messages, "");
  o = parse(repeat("(", 9998) + "a" + repeat(")", 9998));
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.messages, "YACC Error: yacc stack overflow\n");
}

// A run stays on the stack until its last word: about 10000 words
// overflow it.
TEST(QueryLimits, MegabyteOfWords) {
  std::string text;
  for (int i = 0; text.size() < (1u << 20); ++i) text += "word" + std::to_string(i) + " ";
  Outcome o = parse(text);
  EXPECT_FALSE(o.ok);
  EXPECT_FALSE(o.hasTree);
  EXPECT_EQ(o.messages, "YACC Error: yacc stack overflow\n");
}

// Nesting is bounded by what a document may hold; the boundary itself
// parses and loads.
TEST(QueryLimits, NestingDepth) {
  const int max = MSXML2::kMaxElementDepth;

  Outcome o = parse("a" + repeat(" OR a", max - 1));
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.depth, max);
  EXPECT_EQ(o.messages, "");

  // One more stops the parse; the last query completed before it is the
  // operand that came too late.
  o = parse("a" + repeat(" OR a", max));
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.depth, 1);
  EXPECT_EQ(o.messages, "YACC Error: query nests too deeply\n");

  // A megabyte of it stops as early.
  o = parse("a" + repeat(" OR a", 200000));
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.depth, 1);

  // Runs nest one level per word.
  o = parse(repeat("w ", max));
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.depth, max);
  o = parse(repeat("w ", max + 1));
  EXPECT_FALSE(o.ok);
  EXPECT_FALSE(o.hasTree);
  EXPECT_EQ(o.messages, "YACC Error: query nests too deeply\n");

  o = parse(repeat("NOT ", max - 1) + "a");
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.depth, max);
  // NOTs complete from the inside out: the deepest that fits is the result.
  o = parse(repeat("NOT ", max) + "a");
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.depth, max);
  EXPECT_EQ(o.messages, "YACC Error: query nests too deeply\n");
}

// Shallow but wide: groups of words joined by AND. The tree stops growing
// at kMaxQueryNodes nodes.
TEST(QueryLimits, NodeCount) {
  auto groups = [](int count, int words) {
    std::string text;
    for (int g = 0; g < count; ++g) {
      if (g) text += " AND ";
      text += "(" + repeat("w ", words) + ")";
    }
    return text;
  };
  // 50 words make 99 nodes; 101 groups of them, 100 ANDs: 10099.
  Outcome o = parse(groups(100, 50));
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.messages, "");
  o = parse(groups(101, 50));
  EXPECT_FALSE(o.ok);
  EXPECT_TRUE(o.hasTree);
  EXPECT_EQ(o.messages, "YACC Error: query too long\n");

  // A megabyte of such groups fails as quickly.
  o = parse(groups(700, 750));
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.messages, "YACC Error: query too long\n");
}
