// XSLT: compiled-stylesheet reuse across edits, node-set, extension
// functions, result documents.
#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>

#include "platform/xml/msxml.h"

using namespace MSXML2;

namespace {

// Ties the qor prefix in the stylesheets to the functions registered below; both sides have to use
// the same URI.
constexpr const char* kQorNamespace = "urn:test:qor-extensions";

// Sets XPath as the selection language, which the positions and predicates in the tests' queries
// rely on. A text that does not parse is recorded as a failure, but the document is still
// returned.
IXMLDOMDocument2Ptr load(const std::string& text) {
  IXMLDOMDocument2Ptr doc = createDOMDocument();
  doc->setProperty("SelectionLanguage", "XPath");
  EXPECT_EQ(doc->loadXML(text), VARIANT_TRUE) << doc->get_parseError()->reason;
  return doc;
}

// Wraps templates in a stylesheet element with the prefixes the tests use. The excluded prefixes
// would otherwise show up as namespace declarations in the results and break the exact
// comparisons.
std::string sheet(const std::string& body, const std::string& extra = "") {
  return "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform' "
         "xmlns:msxsl='urn:schemas-microsoft-com:xslt' xmlns:qor='" +
         std::string(kQorNamespace) + "' exclude-result-prefixes='msxsl qor' " + extra + ">" + body + "</xsl:stylesheet>";
}

TEST(Transform, AnEditOfTheStylesheetChangesTheNextResult) {
  IXMLDOMDocument2Ptr input = load("<request><name>x</name></request>");
  IXMLDOMDocument2Ptr style = load(sheet(
      "<xsl:output method='xml' omit-xml-declaration='yes'/>"
      "<xsl:variable name='catalogs'/>"
      "<xsl:template match='/'><out><xsl:value-of select='/request/name'/>"
      "<xsl:for-each select='msxsl:node-set($catalogs)/catalog'><c><xsl:value-of select='@catalog-name'/></c>"
      "</xsl:for-each></out></xsl:template>"));
  EXPECT_EQ(input->transformNode(style), "<out>x</out>\n");

  // The query below uses the xsl prefix, which must be bound for this document; the declaration
  // inside the stylesheet is not relied on.
  style->setProperty("SelectionNamespaces", "xmlns:xsl='http://www.w3.org/1999/XSL/Transform'");
  IXMLDOMNodePtr catalogs = style->selectSingleNode("/*/xsl:variable[@name = 'catalogs']");
  ASSERT_TRUE(catalogs);
  for (const char* name : {"LumoraLocal", "LumoraEmail"}) {
    IXMLDOMElementPtr c = style->createElement("catalog");
    c->setAttribute("catalog-name", name);
    catalogs->appendChild(c);
  }
  // The same document object was already used for a transform, so this fails if a compiled form is
  // reused without noticing the added children.
  EXPECT_EQ(input->transformNode(style), "<out>x<c>LumoraLocal</c><c>LumoraEmail</c></out>\n");
  // An attribute edit counts too.
  IXMLDOMElementPtr(style->selectSingleNode("//catalog"))->setAttribute("catalog-name", "Other");
  EXPECT_EQ(input->transformNode(style), "<out>x<c>Other</c><c>LumoraEmail</c></out>\n");
  // Removing a marker attribute, as the response stylesheet's users do.
  catalogs->removeChild(catalogs->get_firstChild());
  EXPECT_EQ(input->transformNode(style), "<out>x<c>LumoraEmail</c></out>\n");
}

// Looks up each attribute's name in a table that the stylesheet keeps in a variable. The name is
// saved in n first, because inside the predicate name() would mean the field. OTHER has no entry,
// so its name element comes out empty.
TEST(Transform, NodeSetOfAVariableHeldFieldMap) {
  IXMLDOMDocument2Ptr rows = load("<xml><data><row WRITE='w' PATH='p' OTHER='o'/></data></xml>");
  IXMLDOMDocument2Ptr style = load(sheet(
      "<xsl:variable name='field-map'><field name='WRITE' match='creation-time'/>"
      "<field name='PATH' match='url'/></xsl:variable>"
      "<xsl:template match='/'><documents><xsl:for-each select='/*/data/row/@*'>"
      "<xsl:variable name='n' select='name()'/>"
      "<attribute><name><xsl:value-of select='msxsl:node-set($field-map)/field[@name = $n]/@match'/></name>"
      "<value><xsl:value-of select='.'/></value></attribute></xsl:for-each></documents></xsl:template>"));
  IXMLDOMDocument2Ptr out = createDOMDocument();
  // The result goes straight into a document, which is then queried and extended to show that it
  // works like a parsed one.
  rows->transformNodeToObject(style, out);
  EXPECT_EQ(out->get_xml(),
            "<documents><attribute><name>creation-time</name><value>w</value></attribute>"
            "<attribute><name>url</name><value>p</value></attribute>"
            "<attribute><name/><value>o</value></attribute></documents>");
  // The result is an ordinary document.
  out->setProperty("SelectionLanguage", "XPath");
  EXPECT_EQ(out->selectNodes("/documents/attribute")->get_length(), 3);
  IXMLDOMElementPtr extra = out->createElement("stream-size");
  extra->put_text("3");
  out->get_documentElement()->appendChild(extra);
  EXPECT_EQ(out->selectSingleNode("//stream-size")->get_text(), "3");
}

TEST(Transform, RegisteredExtensionFunctionsReplaceScriptBlocks) {
  registerXsltExtensionFunction(kQorNamespace, "formatTerm", [](const std::vector<XsltArgument>& args) {
    // The string of a node set is that of its first node, so only the first term is quoted. Its
    // inner quotes are doubled, as the expected result shows.
    std::string s = args.empty() ? std::string() : args[0].string, out = "\"";
    for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return _variant_t(out + "\"");
  });
  registerXsltExtensionFunction(kQorNamespace, "describe", [](const std::vector<XsltArgument>& args) {
    std::string out;
    // Writes kind, node count and string for each argument. The call with a node set, a string, a
    // number and a boolean shows kinds 0 to 3, and only the node set has nodes, here 2.
    for (const auto& a : args) {
      out += std::to_string(int(a.kind)) + ":" + std::to_string(a.nodes.size()) + ":" + a.string + ";";
    }
    return _variant_t(out);
  });
  registerXsltExtensionFunction(kQorNamespace, "twice", [](const std::vector<XsltArgument>& args) {
    return _variant_t(args.at(0).number * 2);
  });
  IXMLDOMDocument2Ptr input = load("<q><term>say \"hi\"</term><term>two</term></q>");
  // The script block defines a function of the same name that throws. The transform succeeds, so
  // the call went to the registered function.
  IXMLDOMDocument2Ptr style = load(sheet(
      "<msxsl:script language='JScript' implements-prefix='qor'><![CDATA[ function formatTerm(n) "
      "{ throw 'never run'; } ]]></msxsl:script>"
      "<xsl:output method='text'/>"
      "<xsl:template match='/'><xsl:value-of select='qor:formatTerm(//term)'/>|"
      "<xsl:value-of select='qor:describe(//term, \"s\", 1, true())'/>|"
      "<xsl:value-of select='qor:twice(21)'/></xsl:template>"));
  EXPECT_EQ(input->transformNode(style), "\"say \"\"hi\"\"\"|0:2:say \"hi\";1:0:s;2:0:1;3:0:true;|42");
}

TEST(Transform, AFailingExtensionFunctionFailsTheTransform) {
  // The return type is written out because the body only throws, and the lambda would otherwise be
  // deduced to return void.
  registerXsltExtensionFunction(kQorNamespace, "broken", [](const std::vector<XsltArgument>&) -> _variant_t {
    throw std::runtime_error("no good");
  });
  IXMLDOMDocument2Ptr input = load("<a/>");
  IXMLDOMDocument2Ptr style = load(sheet("<xsl:template match='/'><x><xsl:value-of select='qor:broken()'/></x>"
                                         "</xsl:template>"));
  try {
    input->transformNode(style);
    FAIL() << "the transform succeeded";
  } catch (const _com_error& e) {
    EXPECT_EQ(e.Error(), E_FAIL);
    // The text of the C++ exception must reach the caller, so that a failing function can be told
    // from a faulty stylesheet.
    EXPECT_NE(e.description().find("no good"), std::string::npos) << e.description();
  }
}

TEST(Transform, OutputsAndErrors) {
  IXMLDOMDocument2Ptr input = load("<?xml version='1.0' encoding='UTF-8'?><a><b>1</b><b>2</b></a>");
  IXMLDOMDocument2Ptr identity = load(sheet(
      "<xsl:output indent='yes' encoding='ISO-8859-1'/>"
      "<xsl:template match='@*|node()'><xsl:copy><xsl:apply-templates select='@*|node()'/></xsl:copy>"
      "</xsl:template>"));
  // The declaration of the input is no node of the transform's input.
  IXMLDOMDocument2Ptr out = createDOMDocument();
  input->transformNodeToObject(identity, out);
  // The indent and encoding settings do not show in a document result; the stream result further
  // down follows both.
  EXPECT_EQ(out->get_xml(), "<a><b>1</b><b>2</b></a>");
  // The input is unchanged by the transform. Its own declaration is written without the encoding
  // it was loaded with.
  EXPECT_EQ(input->get_xml(), "<?xml version='1.0'?>\n<a><b>1</b><b>2</b></a>");

  std::ostringstream stream;
  input->transformNodeToObject(identity, stream);
  EXPECT_EQ(stream.str(), "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<a>\n  <b>1</b>\n  <b>2</b>\n</a>\n");

  // An element as input is the root of a copy.
  IXMLDOMNodePtr b = input->selectSingleNode("/a/b[2]");
  IXMLDOMDocument2Ptr count = load(sheet("<xsl:output method='text'/><xsl:template match='/'>"
                                         "<xsl:value-of select='count(//b)'/>:<xsl:value-of select='/*'/>"
                                         "</xsl:template>"));
  // The first number counts the b elements and is 1, not 2, because the sibling is not part of the
  // input. The second is the text of the chosen element.
  EXPECT_EQ(b->transformNode(count), "1:2");

  // Both texts are well-formed, so load accepts them and the error must come from the transform:
  // one has an invalid XPath expression, the other a template without match or name and an unknown
  // instruction.
  const char* broken[] = {
      "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
      "<xsl:template match='/'><xsl:value-of select='///'/></xsl:template></xsl:stylesheet>",
      "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
      "<xsl:template><x/></xsl:template><xsl:nonsense/></xsl:stylesheet>",
  };
  for (const char* text : broken) {
    try {
      input->transformNode(load(text));
      ADD_FAILURE() << text;
    } catch (const _com_error& e) {
      EXPECT_EQ(e.Error(), E_FAIL);
      EXPECT_FALSE(e.description().empty());
    }
  }
  // A document without a root element and a null pointer both end in an exception.
  EXPECT_THROW(input->transformNode(createDOMDocument()), _com_error);
  EXPECT_THROW(input->transformNode(nullptr), _com_error);
}

// Each level of the tree is one more nested template call, so the processor's own depth limit has
// to allow at least what the parser accepts.
TEST(Transform, QueryTreesAsDeepAsTheParserAllows) {
  std::string tree;
  for (int i = 0; i < kMaxElementDepth; ++i) tree += "<query op='AND'>";
  for (int i = 0; i < kMaxElementDepth; ++i) tree += "</query>";
  IXMLDOMDocument2Ptr input = load(tree);
  IXMLDOMDocument2Ptr style = load(sheet(
      "<xsl:output method='text'/>"
      "<xsl:template match='query'><xsl:variable name='op' select='@op'/>"
      "<xsl:choose><xsl:when test='query'>(<xsl:apply-templates select='query'/> <xsl:value-of select='$op'/>)"
      "</xsl:when><xsl:otherwise>t</xsl:otherwise></xsl:choose></xsl:template>"));
  // Three levels would give ((tAND)AND), 11 characters: 5 for each of the two outer levels and 1
  // for the innermost t.
  std::string out = input->transformNode(style);
  // "(" + inner + "AND)" per level (the blank between is stylesheet whitespace).
  EXPECT_EQ(out.size(), size_t(kMaxElementDepth - 1) * 5 + 1);
  EXPECT_EQ(out.substr(0, 3), "(((");
  EXPECT_NE(out.find("(tAND)AND)"), std::string::npos);
}

TEST(Transform, StylesheetsCannotWriteFiles) {
  IXMLDOMDocument2Ptr input = load("<a/>");
  IXMLDOMDocument2Ptr style = load(
      "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform' "
      "xmlns:exsl='http://exslt.org/common' extension-element-prefixes='exsl'>"
      "<xsl:template match='/'><exsl:document href='/tmp/xml_test_should_not_exist.xml'><x/>"
      "</exsl:document></xsl:template></xsl:stylesheet>");
  // The exsl:document element is a real extension for writing result files, so the refusal must
  // come as an error, and the check below confirms that no file was made.
  EXPECT_THROW(input->transformNode(style), _com_error);
  EXPECT_NE(::access("/tmp/xml_test_should_not_exist.xml", F_OK), 0);
}

}  // namespace
