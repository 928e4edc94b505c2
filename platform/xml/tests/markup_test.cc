/*
 * Round-trips sample strings through escapeXmlAttribute and escapeXmlText by parsing one element
 * that carries the same string as attribute and as text, then pins the exact escapes for a few
 * characters.
 */
#include "platform/xml/markup.h"
#include "platform/xml/msxml.h"

#include <gtest/gtest.h>

namespace {

TEST(Markup, EscapedTextAndAttributesReadBackUnchanged) {
  // A parser turns a literal CR LF into one LF, so the carriage return survives only as a
  // character reference.
  const std::string samples[] = {"plain", "a<b>&c", "say \"hi\" & 'bye'", "tab\there\nline\r\nend",
                                 "]]> and &amp;"};
  for (const std::string& s : samples) {
    MSXML2::IXMLDOMDocument2Ptr doc = MSXML2::createDOMDocument(false);
    ASSERT_EQ(doc->loadXML("<e a=\"" + MSXML2::escapeXmlAttribute(s) + "\">" +
                           MSXML2::escapeXmlText(s) + "</e>"),
              VARIANT_TRUE)
        << s;
    MSXML2::IXMLDOMElementPtr e = doc->get_documentElement();
    EXPECT_EQ(_bstr_t(e->getAttribute("a")).str(), s);
    EXPECT_EQ(e->get_text(), s);
  }
  // Element text keeps quotes, tabs and line feeds as they are.
  EXPECT_EQ(MSXML2::escapeXmlText("\"x\"\t\n\r"), "\"x\"\t\n&#13;");
  EXPECT_EQ(MSXML2::escapeXmlAttribute("\"x\"\t\n"), "&quot;x&quot;&#9;&#10;");
}

}  // namespace
