// Scanning a text's elements without a tree: what a visit sees, and where
// a scan leaves the text to the document.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/xml/msxml.h"
#include "platform/xml/scan.h"

using namespace MSXML2;

namespace {

// The text holds a prefixed element, a changed default namespace, a comment and a CDATA section,
// so the expected list also shows that the f inside CDATA is no element.
TEST(Scan, VisitsEveryElementInDocumentOrderWithItsNamespaceAndPlainAttributes) {
  const std::string text =
      "<a xmlns:p=\"urn:p\"><p:b x=\"1 &amp; 2\" p:y=\"2\"><!-- c --><c xmlns=\"urn:d\" y=\"3\"/></p:b>"
      "<e>text<![CDATA[<f/>]]></e></a>";
  std::vector<std::string> seen;
  ASSERT_TRUE(scanElements(text, [&](const ScannedElement& e) {
    // The dash stays in place when attribute finds nothing. On p:b it shows that p:y does not
    // answer to the plain name y.
    std::string_view x = "-", y = "-";
    e.attribute("x", x);
    e.attribute("y", y);
    seen.push_back(std::to_string(e.depth) + " " + std::string(e.prefix) + ":" + std::string(e.name) + " {" +
                   std::string(e.namespaceURI) + "} x=" + std::string(x) + " y=" + std::string(y));
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"1 :a {} x=- y=-", "2 p:b {urn:p} x=1 & 2 y=-", "3 :c {urn:d} x=- y=3",
                                            "2 :e {} x=- y=-"}));
}

TEST(Scan, LeavesToTheDocumentWhatOnlyItCanTell) {
  std::string deep;
  for (int i = 0; i < kMaxElementDepth; ++i) deep += "<d>";
  for (int i = 0; i < kMaxElementDepth; ++i) deep += "</d>";
  // The NUL case passes its length, 8, because a plain C string would end at the NUL. The deep
  // case nests kMaxElementDepth elements and is well-formed, yet the scan still returns false.
  const std::string cases[] = {
      "<a><b></a>",
      "<a><p:b/></a>",
      "<!DOCTYPE a [<!ENTITY e \"x\">]><a v=\"&e;\"/>",
      "<!DOCTYPE a [<!ATTLIST a v CDATA \"default\">]><a/>",
      "<a v=\"&undeclared;\"/>",
      std::string("<a>\0</a>", 8),
      deep,
  };
  for (const std::string& text : cases) {
    EXPECT_FALSE(scanElements(text, [](const ScannedElement&) {})) << text.substr(0, 60);
  }
}

TEST(Scan, AVisitorsExceptionEndsTheScanAndReachesTheCaller) {
  int visits = 0;
  EXPECT_THROW(scanElements("<a><b/><c/><d/></a>",
                            [&](const ScannedElement& e) {
                              ++visits;
                              if (e.name == "b") throw std::runtime_error("stop");
                            }),
               std::runtime_error);
  // The visits are a and b; c and d are not reached. The second scan then shows that the exception
  // left nothing behind that stops a later one.
  EXPECT_EQ(visits, 2);
  int later = 0;
  EXPECT_TRUE(scanElements("<a><b/></a>", [&](const ScannedElement&) { ++later; }));
  EXPECT_EQ(later, 2);
}

}  // namespace
