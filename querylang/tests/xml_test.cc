/*
 * Checks the XML made from queries: the documents for good and failed texts, the text a node
 * writes for itself, and the hit list built from a status. Results are compared as strings, so
 * attribute order and escaping count as much as content. For the nodes' own text, domElement
 * builds the same tree a second way and serves as the reference.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "querylang/querylang.h"

namespace {

struct Case {
  std::string text;
  std::string xml;  // the root element
};

std::string rootXml(const MSXML2::IXMLDOMDocument2Ptr& doc) {
  MSXML2::IXMLDOMElementPtr root = doc->get_documentElement();
  return root ? root->get_xml() : std::string("(empty)");
}

// The same element built through the XML layer, attribute by attribute.
MSXML2::IXMLDOMElementPtr domElement(const MSXML2::IXMLDOMDocument2Ptr& doc,
                                     const CQueryNode& node) {
  // Indexed by the node's operator number; the order must match it.
  static const char* const kBoolean[] = {"AND", "OR", "NOT"};
  static const char* const kComparison[] = {"=", "!=", "<", ">", "<=", ">="};
  // Attributes are set in the order in which they are expected in the text, type first and field
  // last; another order would break the comparison.
  MSXML2::IXMLDOMElementPtr el = doc->createElement("query");
  if (node.getKind() == CQueryNode::kTerm) {
    auto& t = static_cast<const CTermNode&>(node);
    el->setAttribute("type", "term");
    el->setAttribute("term", t.term());
    // Set for terms without a field too, since the expected form then carries field="".
    el->setAttribute("field", t.field());
  } else if (node.getKind() == CQueryNode::kComparison) {
    auto& c = static_cast<const CComparisonNode&>(node);
    el->setAttribute("type", "comparison");
    el->setAttribute("operator", kComparison[c.getOperator()]);
    el->setAttribute("term", c.value());
    el->setAttribute("field", c.field());
  } else {
    auto& b = static_cast<const CBooleanNode&>(node);
    el->setAttribute("type", "boolean");
    el->setAttribute("operator", kBoolean[b.getOperator()]);
    // The left child goes in first, because the order of the child elements is the order of the
    // operands; NOT has no right one.
    if (b.left()) el->appendChild(domElement(doc, *b.left()));
    if (b.right()) el->appendChild(domElement(doc, *b.right()));
  }
  return el;
}

}  // namespace

// Only the root carries raw-query, and it holds the text as given: " * " keeps its blanks there
// while the term is "*". Phrases lose their quotes in term but keep them, escaped, in raw-query,
// and "<>" comes out as the operator "!=".
TEST(QueryXml, TreesWithRawQueryLast) {
  const std::vector<Case> cases = {
      {"report", R"(<query type="term" term="report" field="" raw-query="report"/>)"},
      {"size >= 100",
       R"(<query type="comparison" operator="&gt;=" term="100" field="size" raw-query="size &gt;= 100"/>)"},
      {"title contains \"annual report\"",
       R"(<query type="term" term="annual report" field="title" raw-query="title contains &quot;annual report&quot;"/>)"},
      {"tax report OR invoice",
       R"(<query type="boolean" operator="OR" raw-query="tax report OR invoice">)"
       R"(<query type="boolean" operator="AND">)"
       R"(<query type="term" term="tax" field=""/><query type="term" term="report" field=""/>)"
       R"(</query><query type="term" term="invoice" field=""/></query>)"},
      {"NOT a<>b",
       R"(<query type="boolean" operator="NOT" raw-query="NOT a&lt;&gt;b">)"
       R"(<query type="comparison" operator="!=" term="b" field="a"/></query>)"},
      {"\"x & <y>\" in f",
       R"(<query type="term" term="x &amp; &lt;y&gt;" field="f" raw-query="&quot;x &amp; &lt;y&gt;&quot; in f"/>)"},
      {"Müller", R"(<query type="term" term="Müller" field="" raw-query="Müller"/>)"},
      {"*", R"(<query type="term" term="*" field="" raw-query="*"/>)"},
      {" * ", R"(<query type="term" term="*" field="" raw-query=" * "/>)"},
  };
  for (const Case& c : cases) {
    CParseStatus status;
    MSXML2::IXMLDOMDocument2Ptr doc = parseQuery(status, c.text);
    EXPECT_TRUE(status.ok) << c.text;
    EXPECT_EQ(rootXml(doc), c.xml) << "text: " << c.text;
    EXPECT_EQ(doc->isFreeThreaded(), VARIANT_TRUE);
  }
}

// A node's XML text is the element the XML layer itself makes of it.
TEST(QueryXml, ToXmlMatchesTheXmlLayer) {
  // Between them the texts use all six comparison operators, markup characters, tab and line
  // breaks inside a phrase, an empty term with an empty field, and letters beyond ASCII.
  const std::vector<std::string> texts = {
      "a", "a b OR NOT c d", "x >= 1 AND y < 2 OR z = 3 w != 4 v <= 5 u > 6",
      "\"quote's & <angle> \t tab \r\n lines\" in \"f&g\"", "\"\" contains \"\"",
      "Müller café 東京 \"naïve x\"",
  };
  for (const std::string& text : texts) {
    bool ok = false;
    std::unique_ptr<CQueryNode> tree = createParseTree(parseText(text, ok));
    // The tree is dereferenced below, so a failed parse has to end the test here.
    ASSERT_TRUE(ok && tree) << text;
    MSXML2::IXMLDOMDocument2Ptr doc = MSXML2::createDOMDocument();
    EXPECT_EQ(tree->toXml(), domElement(doc, *tree)->get_xml()) << "text: " << text;
  }
}

// An empty text succeeds with neither a root nor a word list, whereas a text of blanks alone is a
// syntax error; both leave the document empty.
TEST(QueryXml, SpecialTexts) {
  CParseStatus empty;
  MSXML2::IXMLDOMDocument2Ptr doc = parseQuery(empty, "");
  EXPECT_TRUE(empty.ok);
  EXPECT_FALSE(empty.terms.has_value());
  EXPECT_FALSE(doc->get_documentElement());

  CParseStatus star;
  // Parses the same text twice into one status; the results differ if the first parse leaves
  // anything behind that the second picks up.
  EXPECT_EQ(rootXml(parseQuery(star, "*")), rootXml(parseQuery(star, "*")));
  EXPECT_TRUE(star.ok);
  EXPECT_EQ(*star.terms, std::vector<std::string>{"*"});

  testing::internal::CaptureStderr();
  CParseStatus spaces;
  doc = parseQuery(spaces, "   ");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "YACC Error: syntax error\n");
  EXPECT_FALSE(spaces.ok);
  EXPECT_FALSE(spaces.terms.has_value());
  EXPECT_FALSE(doc->get_documentElement());
}

// A failed parse still returns the last query it completed: "(a b" gives the AND of both words, "a
// AND" gives a. "AND a" fails before completing one, so its document is empty.
TEST(QueryXml, FailedParses) {
  struct Failure {
    std::string text;
    std::string xml;
  };
  const std::vector<Failure> cases = {
      {"(a b", R"(<query type="boolean" operator="AND" raw-query="(a b">)"
               R"(<query type="term" term="a" field=""/><query type="term" term="b" field=""/></query>)"},
      {"a AND", R"(<query type="term" term="a" field="" raw-query="a AND"/>)"},
      {"AND a", "(empty)"},
  };
  for (const Failure& c : cases) {
    CParseStatus status;
    // Set beforehand so that a parse that fails without writing the flag is caught.
    status.ok = true;
    testing::internal::CaptureStderr();
    MSXML2::IXMLDOMDocument2Ptr doc = parseQuery(status, c.text);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(status.ok) << c.text;
    EXPECT_EQ(rootXml(doc), c.xml) << "text: " << c.text;
    // The word list is present exactly when a tree was returned, whether or not the parse
    // succeeded.
    EXPECT_EQ(status.terms.has_value(), c.xml != "(empty)") << c.text;
  }
}

// A text the XML layer cannot carry is its error, thrown.
TEST(QueryXml, CharactersXmlCannotHoldAreAnError) {
  CParseStatus status;
  try {
    // The hex escape takes in the b as a digit, so the phrase is an a followed by byte 0x1B, a
    // control character that XML 1.0 does not allow. The scanner keeps such bytes inside a phrase,
    // so the text gets as far as the XML layer.
    parseQuery(status, "\"a\x01b\"");
    ADD_FAILURE() << "no error";
  } catch (const _com_error& e) {
    EXPECT_EQ(e.Error(), MSXML2::XML_E_BADCHAR);
  }
}

// The second tax is dropped and c, under NOT, is left out; a phrase is one term.
TEST(QueryXml, HitList) {
  CParseStatus status;
  parseQuery(status, "tax \"annual report\" OR tax b AND NOT c");
  EXPECT_EQ(buildHitList(status)->get_documentElement()->get_xml(),
            "<hit-list><term>tax</term><term>annual report</term><term>b</term></hit-list>");

  CParseStatus escaped;
  // The list is filled by hand, which shows that buildHitList needs no parse before it, only the
  // terms, and escapes them itself.
  escaped.terms = std::vector<std::string>{"a&b", "<c>", "Müller"};
  EXPECT_EQ(buildHitList(escaped)->get_documentElement()->get_xml(),
            "<hit-list><term>a&amp;b</term><term>&lt;c&gt;</term><term>Müller</term></hit-list>");

  // A status without a list and one with an empty list give the same empty element.
  EXPECT_EQ(buildHitList(CParseStatus())->get_documentElement()->get_xml(), "<hit-list/>");
  CParseStatus none;
  none.terms = std::vector<std::string>{};
  EXPECT_EQ(buildHitList(none)->get_documentElement()->get_xml(), "<hit-list/>");
}
