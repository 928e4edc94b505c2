// The DOM surface: XPath, attributes, tree changes, node lifetimes.
#include <gtest/gtest.h>

#include <thread>

#include "platform/xml/msxml.h"

using namespace MSXML2;

namespace {

IXMLDOMDocument2Ptr load(const std::string& text) {
  IXMLDOMDocument2Ptr doc = createDOMDocument();
  doc->setProperty("SelectionLanguage", "XPath");
  EXPECT_EQ(doc->loadXML(text), VARIANT_TRUE) << doc->get_parseError()->reason;
  return doc;
}

std::vector<std::string> names(const IXMLDOMNodeListPtr& list) {
  std::vector<std::string> out;
  for (long i = 0; i < list->get_length(); ++i) out.push_back(list->get_item(i)->get_nodeName());
  return out;
}

HRESULT errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const _com_error& e) {
    return e.Error();
  }
  return S_OK;
}

// ------------------------------------------------------------------ XPath
TEST(XPath, SelectionWithDeclaredPrefixes) {
  IXMLDOMDocument2Ptr doc = load(
      "<rss xmlns:dc='http://purl.org/dc/elements/1.1/' xmlns:x='urn:other'>"
      "<channel><item><dc:date>d1</dc:date></item><item><x:date>d2</x:date></item></channel></rss>");
  doc->setProperty("SelectionNamespaces",
                   "xmlns:dc='http://purl.org/dc/elements/1.1/'  xmlns:y=\"urn:other\"");
  EXPECT_EQ(doc->selectSingleNode("//item/dc:date/text()")->get_text(), "d1");
  // The document's own prefix does not count; the declared one does.
  EXPECT_EQ(doc->selectSingleNode("//y:date")->get_text(), "d2");
  EXPECT_EQ(errorOf([&] { doc->selectSingleNode("//x:date"); }), E_FAIL);
  EXPECT_EQ(std::string(doc->getProperty("SelectionNamespaces")),
            "xmlns:dc='http://purl.org/dc/elements/1.1/'  xmlns:y=\"urn:other\"");

  const char* badDeclarations[] = {"dc='u'", "xmlns:dc=u", "xmlns:dc='u", "xmlns:1x='u'"};
  for (const char* bad : badDeclarations)
    EXPECT_EQ(errorOf([&] { doc->setProperty("SelectionNamespaces", bad); }), E_FAIL) << bad;
  EXPECT_EQ(errorOf([&] { doc->setProperty("SelectionLanguage", "XSLPattern"); }), E_FAIL);
  EXPECT_EQ(errorOf([&] { doc->setProperty("NoSuchProperty", "x"); }), E_INVALIDARG);
}

TEST(XPath, ResultsAndErrors) {
  IXMLDOMDocument2Ptr doc = load("<a><b n='1'/><c/><b n='2'><b n='3'/></b></a>");
  EXPECT_EQ(names(doc->selectNodes("//b | /a/c")), (std::vector<std::string>{"b", "c", "b", "b"}));
  EXPECT_EQ(std::string(IXMLDOMElementPtr(doc->selectSingleNode("//b[2]"))->getAttribute("n")), "2");
  EXPECT_EQ(std::string(IXMLDOMElementPtr(doc->selectSingleNode("(//b)[3]"))->getAttribute("n")), "3");
  EXPECT_FALSE(doc->selectSingleNode("/a/zzz"));
  EXPECT_EQ(doc->selectNodes("/a/zzz")->get_length(), 0);
  // Relative to the node it is asked on.
  IXMLDOMNodePtr b2 = doc->selectSingleNode("/a/b[@n='2']");
  EXPECT_EQ(b2->selectNodes("b")->get_length(), 1);
  EXPECT_EQ(b2->selectSingleNode("@n")->get_nodeType(), NODE_ATTRIBUTE);
  EXPECT_EQ(b2->selectSingleNode("..")->get_nodeName(), "a");

  const char* invalid[] = {"/a/b[", "count(//b)", "/a/b[@n='x]", "//b/ancestor::"};
  for (const char* x : invalid) {
    try {
      doc->selectNodes(x);
      ADD_FAILURE() << x;
    } catch (const _com_error& e) {
      EXPECT_EQ(e.Error(), E_FAIL) << x;
      EXPECT_NE(e.description().find(x), std::string::npos) << e.description();
    }
  }
}

TEST(XPath, NodeListIteration) {
  IXMLDOMDocument2Ptr doc = load("<q><r i='1'/><r i='2'/><r i='3'/></q>");
  IXMLDOMNodeListPtr list = doc->selectNodes("/q/r");
  std::string seen;
  // Taking the nodes out while walking, as a request queue does.
  while (IXMLDOMNodePtr n = list->nextNode()) {
    seen += std::string(IXMLDOMElementPtr(n)->getAttribute("i"));
    n->get_parentNode()->removeChild(n);
  }
  EXPECT_EQ(seen, "123");
  EXPECT_FALSE(list->nextNode());
  list->reset();
  EXPECT_EQ(list->nextNode()->get_nodeName(), "r");  // removed, still usable
  EXPECT_FALSE(list->get_item(3));
  EXPECT_EQ(doc->get_xml(), "<q/>");
}

// ------------------------------------------------------------------ attributes
TEST(Attributes, DocumentOrderAndAccess) {
  IXMLDOMDocument2Ptr doc = load("<e z='1' a='2' m='3' xmlns:p='urn:p' p:k='4'/>");
  IXMLDOMElementPtr e = doc->get_documentElement();
  e->setAttribute("b", "5");
  e->setAttribute("a", int32_t(7));
  IXMLDOMNamedNodeMapPtr map = e->get_attributes();
  ASSERT_EQ(map->get_length(), 5);
  std::vector<std::string> order;
  while (IXMLDOMNodePtr a = map->nextNode()) order.push_back(a->get_nodeName() + "=" + a->get_text());
  EXPECT_EQ(order, (std::vector<std::string>{"z=1", "a=7", "m=3", "p:k=4", "b=5"}));

  EXPECT_EQ(std::string(e->getAttribute("p:k")), "4");
  EXPECT_EQ(e->getAttributeNode("p:k")->get_namespaceURI(), "urn:p");
  EXPECT_EQ(e->getAttributeNode("p:k")->get_baseName(), "k");
  EXPECT_EQ(std::string(e->getAttribute("xmlns:p")), "urn:p");
  EXPECT_EQ(e->getAttribute("missing").vt, VT_NULL);
  EXPECT_EQ(map->getNamedItem("m")->get_text(), "3");

  IXMLDOMNodePtr removed = map->removeNamedItem("z");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->get_text(), "1");
  EXPECT_FALSE(map->removeNamedItem("z"));
  e->removeAttribute("m");
  e->removeAttribute("never");
  EXPECT_EQ(e->get_xml(), "<e xmlns:p=\"urn:p\" a=\"7\" p:k=\"4\" b=\"5\"/>");

  // A removed attribute can be put on another element.
  IXMLDOMElementPtr f = doc->createElement("f");
  f->setAttributeNode(IXMLDOMAttributePtr(removed));
  EXPECT_EQ(f->get_xml(), "<f z=\"1\"/>");
  EXPECT_EQ(errorOf([&] { e->setAttributeNode(f->getAttributeNode("z")); }), E_FAIL);
  EXPECT_EQ(errorOf([&] { e->setAttribute("1bad", "x"); }), E_FAIL);
  e->setAttribute("q", "a\"b<c&d\ne");
  EXPECT_EQ(std::string(e->getAttribute("q")), "a\"b<c&d\ne");
}

TEST(Attributes, CreateAttributeAndSetNode) {
  IXMLDOMDocument2Ptr doc = load("<properties><CIS/></properties>");
  IXMLDOMElementPtr cis = doc->selectSingleNode("/*/CIS");
  IXMLDOMAttributePtr interval = doc->createAttribute("interval");
  EXPECT_FALSE(cis->setAttributeNode(interval));
  interval->put_nodeValue("900000");
  EXPECT_EQ(doc->get_xml(), "<properties><CIS interval=\"900000\"/></properties>");
  // Replacing returns the old node.
  IXMLDOMAttributePtr other = doc->createAttribute("interval");
  other->put_value("5");
  IXMLDOMAttributePtr old = cis->setAttributeNode(other);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->get_text(), "900000");
  EXPECT_EQ(std::string(cis->getAttribute("interval")), "5");
}

// ------------------------------------------------------------------ nodes
TEST(Nodes, KindsNamesAndValues) {
  IXMLDOMDocument2Ptr doc = load("<a xmlns:x='urn:x'><x:b>t<![CDATA[<c>]]></x:b><!--note--><?pi data?></a>");
  struct Row {
    const char* path;
    DOMNodeType type;
    const char* name;
    const char* text;
    bool hasValue;
  };
  const Row rows[] = {
      {"/a", NODE_ELEMENT, "a", "t<c>", false},
      {"/a/*[1]", NODE_ELEMENT, "x:b", "t<c>", false},
      {"/a/*[1]/text()[1]", NODE_TEXT, "#text", "t", true},
      {"/a/*[1]/text()[2]", NODE_CDATA_SECTION, "#cdata-section", "<c>", true},
      {"/a/comment()", NODE_COMMENT, "#comment", "note", true},
      {"/a/processing-instruction()", NODE_PROCESSING_INSTRUCTION, "pi", "data", true},
      {"/a/@xmlns:x", NODE_INVALID, "", "", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    IXMLDOMNodePtr n;
    try {
      n = doc->selectSingleNode(r.path);
    } catch (const _com_error&) {
    }
    if (r.type == NODE_INVALID) {
      EXPECT_FALSE(n);
      continue;
    }
    ASSERT_TRUE(n);
    EXPECT_EQ(n->get_nodeType(), r.type);
    EXPECT_EQ(n->get_nodeName(), r.name);
    EXPECT_EQ(n->get_text(), r.text);
    EXPECT_EQ(n->get_nodeValue().vt, r.hasValue ? VT_BSTR : VT_NULL);
    EXPECT_EQ(n->get_ownerDocument(), doc);
  }
  IXMLDOMNodePtr b = doc->selectSingleNode("/a/*");
  EXPECT_EQ(b->get_baseName(), "b");
  EXPECT_EQ(b->get_prefix(), "x");
  EXPECT_EQ(b->get_namespaceURI(), "urn:x");
  EXPECT_EQ(b->get_xml(), "<x:b xmlns:x=\"urn:x\">t<![CDATA[<c>]]></x:b>");
  EXPECT_EQ(doc->get_nodeName(), "#document");
  EXPECT_EQ(doc->get_nodeType(), NODE_DOCUMENT);
  EXPECT_FALSE(doc->get_ownerDocument());
  EXPECT_EQ(errorOf([&] { doc->get_documentElement()->put_nodeValue("x"); }), E_FAIL);
}

TEST(Nodes, InterfaceQueriesFollowTheNodeType) {
  IXMLDOMDocument2Ptr doc = load("<a>text</a>");
  IXMLDOMNodePtr text = doc->selectSingleNode("/a/text()");
  IXMLDOMElementPtr asElement = text;
  EXPECT_FALSE(asElement);
  IXMLDOMTextPtr asText = text;
  EXPECT_TRUE(asText);
  EXPECT_EQ(asText->get_length(), 4);
  IXMLDOMElementPtr none;
  EXPECT_EQ(errorOf([&] { none->get_text(); }), E_POINTER);

  void* raw = nullptr;
  ASSERT_EQ(doc->QueryInterface(IID_IXMLDOMDocument2, &raw), S_OK);
  static_cast<IUnknown*>(static_cast<IXMLDOMDocument2*>(raw))->Release();
  EXPECT_EQ(text->QueryInterface(IID_IXMLDOMElement, &raw), E_NOINTERFACE);
  EXPECT_EQ(raw, nullptr);
  // One proxy per node: two selections are the same object.
  EXPECT_TRUE(doc->selectSingleNode("/a") == doc->get_documentElement());
}

TEST(Nodes, TreeChanges) {
  IXMLDOMDocument2Ptr doc = load("<r><a/><b/></r>");
  IXMLDOMNodePtr r = doc->get_documentElement();
  IXMLDOMNodePtr a = doc->selectSingleNode("/r/a");
  IXMLDOMNodePtr b = doc->selectSingleNode("/r/b");
  r->insertBefore(doc->createElement("x"), b);
  r->appendChild(doc->createTextNode("t1"));
  r->appendChild(doc->createTextNode("t2"));  // never merged with t1
  r->insertBefore(doc->createComment("c"), nullptr);
  r->replaceChild(doc->createCDATASection("d"), a);
  EXPECT_EQ(doc->get_xml(), "<r><![CDATA[d]]><x/><b/>t1t2<!--c--></r>");
  EXPECT_EQ(r->get_childNodes()->get_length(), 6);
  EXPECT_FALSE(a->get_parentNode());  // replaced, still alive
  EXPECT_EQ(a->get_xml(), "<a/>");

  // Moving within the document; the list of children is live.
  IXMLDOMNodeListPtr kids = r->get_childNodes();
  r->appendChild(b);
  EXPECT_EQ(kids->get_item(2)->get_nodeName(), "#text");
  EXPECT_EQ(r->get_lastChild(), b);
  EXPECT_EQ(b->get_previousSibling()->get_nodeName(), "#comment");
  EXPECT_EQ(r->get_firstChild()->get_nextSibling()->get_nodeName(), "x");

  struct Bad {
    const char* what;
    std::function<void()> call;
    HRESULT expected;
  };
  const Bad bad[] = {
      {"null child", [&] { r->appendChild(nullptr); }, E_INVALIDARG},
      {"under itself", [&] { b->appendChild(r); }, E_INVALIDARG},
      {"foreign reference", [&] { r->insertBefore(doc->createElement("y"), a); }, E_INVALIDARG},
      {"not a child", [&] { r->removeChild(a); }, E_INVALIDARG},
      {"second root", [&] { doc->appendChild(doc->createElement("r2")); }, E_FAIL},
      {"attribute as child", [&] { r->appendChild(doc->createAttribute("q")); }, E_FAIL},
      {"text under document", [&] { doc->appendChild(doc->createTextNode("x")); }, E_FAIL},
      {"bad element name", [&] { doc->createElement("a b"); }, E_FAIL},
  };
  for (const auto& c : bad) EXPECT_EQ(errorOf(c.call), c.expected) << c.what;
  EXPECT_EQ(doc->get_xml(), "<r><![CDATA[d]]><x/>t1t2<!--c--><b/></r>");
}

TEST(Nodes, ChildListByIndexFollowsChanges) {
  IXMLDOMDocument2Ptr doc = load("<r><a/><b/><c/><d/></r>");
  IXMLDOMNodePtr r = doc->get_documentElement();
  IXMLDOMNodeListPtr kids = r->get_childNodes();
  EXPECT_EQ(kids->get_item(1)->get_nodeName(), "b");
  EXPECT_EQ(kids->get_item(2)->get_nodeName(), "c");
  r->removeChild(kids->get_item(0));
  EXPECT_EQ(kids->get_item(2)->get_nodeName(), "d");
  EXPECT_FALSE(kids->get_item(3));
  r->insertBefore(doc->createElement("z"), kids->get_item(0));
  EXPECT_EQ(names(kids), (std::vector<std::string>{"z", "b", "c", "d"}));
  EXPECT_EQ(kids->nextNode()->get_nodeName(), "z");
  EXPECT_FALSE(kids->get_item(-1));
}

TEST(Nodes, TextReplacesChildren) {
  IXMLDOMDocument2Ptr doc = load("<r><a>1<b>2</b></a></r>");
  IXMLDOMNodePtr a = doc->selectSingleNode("/r/a");
  IXMLDOMNodePtr b = doc->selectSingleNode("/r/a/b");
  a->put_text("x < y & z");
  EXPECT_EQ(doc->get_xml(), "<r><a>x &lt; y &amp; z</a></r>");
  EXPECT_EQ(b->get_xml(), "<b>2</b>");  // taken out, still usable
  a->put_text("");
  EXPECT_EQ(a->get_xml(), "<a/>");
  doc->selectSingleNode("/r")->appendChild(b);
  EXPECT_EQ(doc->get_xml(), "<r><a/><b>2</b></r>");
}

TEST(Nodes, CloneAndDocumentElement) {
  IXMLDOMDocument2Ptr doc = load("<r k='v'><a>1</a></r>");
  IXMLDOMNodePtr r = doc->get_documentElement();
  EXPECT_EQ(r->cloneNode(VARIANT_TRUE)->get_xml(), "<r k=\"v\"><a>1</a></r>");
  IXMLDOMNodePtr shallow = r->cloneNode(VARIANT_FALSE);
  EXPECT_EQ(shallow->get_xml(), "<r k=\"v\"/>");
  EXPECT_FALSE(shallow->get_parentNode());
  IXMLDOMNodePtr copy = doc->cloneNode(VARIANT_TRUE);
  EXPECT_EQ(copy->get_xml(), doc->get_xml());
  EXPECT_FALSE(copy == doc);

  IXMLDOMElementPtr fresh = doc->createElement("new");
  doc->put_documentElement(fresh);
  EXPECT_EQ(doc->get_xml(), "<new/>");
  EXPECT_EQ(r->get_xml(), "<r k=\"v\"><a>1</a></r>");

  IXMLDOMDocument2Ptr empty = createDOMDocument(false);
  EXPECT_FALSE(empty->get_documentElement());
  empty->appendChild(empty->createProcessingInstruction("xml", "version='1.0' encoding='UTF-8'"));
  empty->put_documentElement(empty->createElement("root"));
  EXPECT_EQ(empty->get_xml(), "<?xml version='1.0'?>\n<root/>");
  IXMLDOMNodePtr ns = empty->createNode(NODE_ELEMENT, "p:e", "urn:p");
  EXPECT_EQ(ns->get_namespaceURI(), "urn:p");
  EXPECT_EQ(ns->get_xml(), "<p:e xmlns:p=\"urn:p\"/>");
}

// ------------------------------------------------------------------ documents and lifetimes
TEST(Lifetimes, NodesMovedBetweenDocumentsOutliveTheirSource) {
  IXMLDOMDocument2Ptr store = load("<documents/>");
  IXMLDOMNodePtr kept;
  for (int i = 0; i < 3; ++i) {
    IXMLDOMDocument2Ptr record = load("<document xmlns:q='urn:q'><properties><q:property name='n" +
                                      std::to_string(i) + "'/></properties></document>");
    IXMLDOMElementPtr root = record->get_documentElement();
    root->setAttribute("key", "k" + std::to_string(i));
    kept = record->selectSingleNode("//properties");
    store->get_documentElement()->appendChild(root);
    // `record` goes away here; its nodes now belong to `store`.
  }
  EXPECT_EQ(kept->get_ownerDocument(), store);
  EXPECT_EQ(store->selectNodes("/documents/document")->get_length(), 3);
  EXPECT_EQ(store->get_xml(),
            "<documents>"
            "<document xmlns:q=\"urn:q\" key=\"k0\"><properties><q:property name=\"n0\"/></properties></document>"
            "<document xmlns:q=\"urn:q\" key=\"k1\"><properties><q:property name=\"n1\"/></properties></document>"
            "<document xmlns:q=\"urn:q\" key=\"k2\"><properties><q:property name=\"n2\"/></properties></document>"
            "</documents>");
  // Names were re-interned in the new owner: edits and a reload work.
  kept->appendChild(store->createElement("extra"));
  IXMLDOMDocument2Ptr again = load(store->get_xml());
  EXPECT_EQ(again->selectNodes("//extra")->get_length(), 1);
}

TEST(Lifetimes, DetachedNodesSurviveAReloadAndTheirDocument) {
  IXMLDOMNodePtr orphan, created, attribute;
  {
    IXMLDOMDocument2Ptr doc = load("<a xmlns:n='urn:n'><n:b><c>deep</c></n:b></a>");
    orphan = doc->selectSingleNode("//c");
    created = doc->createElement("made");
    attribute = doc->createAttribute("at");
    IXMLDOMNodePtr b = doc->get_documentElement()->get_firstChild();
    doc->get_documentElement()->removeChild(b);
    ASSERT_EQ(doc->loadXML("<other/>"), VARIANT_TRUE);  // the old tree is gone
    EXPECT_EQ(b->get_xml(), "<n:b xmlns:n=\"urn:n\"><c>deep</c></n:b>");
  }
  EXPECT_EQ(orphan->get_text(), "deep");
  EXPECT_EQ(created->get_nodeName(), "made");
  created->appendChild(orphan);
  EXPECT_EQ(created->get_xml(), "<made><c>deep</c></made>");
  EXPECT_EQ(attribute->get_nodeName(), "at");
}

TEST(Lifetimes, ReloadKeepsNodesThatAreStillHeld) {
  IXMLDOMDocument2Ptr doc = load("<a><b>1</b><c>2</c></a>");
  IXMLDOMNodePtr b = doc->selectSingleNode("//b");
  ASSERT_EQ(doc->loadXML("<x/>"), VARIANT_TRUE);
  EXPECT_EQ(b->get_text(), "1");
  EXPECT_FALSE(b->get_parentNode()->get_parentNode());  // the old root, detached
  doc->get_documentElement()->appendChild(b);
  EXPECT_EQ(doc->get_xml(), "<x><b>1</b></x>");
}

TEST(Threads, FreeThreadedDocumentReadAndWrittenFromSeveralThreads) {
  IXMLDOMDocument2Ptr doc = load("<list/>");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([doc, t] {
      for (int i = 0; i < 200; ++i) {
        IXMLDOMElementPtr e = doc->createElement("item");
        e->setAttribute("t", int32_t(t));
        doc->get_documentElement()->appendChild(e);
        EXPECT_TRUE(doc->selectSingleNode("/list/item[@t='" + std::to_string(t) + "']"));
        if (i % 3 == 0) doc->get_documentElement()->removeChild(e);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(doc->selectNodes("/list/item")->get_length(), 4 * (200 - 67));
}

}  // namespace
