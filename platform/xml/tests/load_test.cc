// Loading, parse errors, the untrusted-input rules, whitespace, saving.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/xml/msxml.h"

using namespace MSXML2;
namespace fs = std::filesystem;

namespace {

fs::path tempDir() {
  const char* t = std::getenv("TMPDIR");
  fs::path dir = fs::path(t && *t ? t : "/tmp") / ("xml_load_test_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

std::string readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void writeAll(const fs::path& p, const std::string& s) {
  std::ofstream f(p, std::ios::binary);
  f << s;
}

std::string nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "<q>";
  for (int i = 0; i < depth; ++i) s += "</q>";
  return s;
}

struct ErrorCase {
  const char* name;
  std::string text;
  HRESULT code;
  long line;
};

TEST(LoadXml, ParseErrorsLeaveAnEmptyDocumentAndReportTheError) {
  const ErrorCase cases[] = {
      {"empty", "", XML_E_MISSINGROOT, 0},
      {"blank", "  \n ", XML_E_MISSINGROOT, 0},
      {"text only", "hello", XML_E_INVALIDATROOTLEVEL, 1},
      {"unclosed", "<a><b></b>", XML_E_UNEXPECTEDEOF, 1},
      {"mismatch", "<a>\n<b></c></a>", XML_E_ENDTAGMISMATCH, 2},
      {"two roots", "<a/><b/>", XML_E_MULTIPLEROOTS, 1},
      {"bad attribute", "<a x=1/>", XML_E_SYNTAX, 1},
      {"undeclared entity", "<a>&nbsp;</a>", XML_E_ENTITYREFUSED, 1},
      {"too deep", nested(kMaxElementDepth + 1), XML_E_TOODEEP, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IXMLDOMDocument2Ptr doc = createDOMDocument();
    ASSERT_EQ(doc->loadXML("<old/>"), VARIANT_TRUE);
    EXPECT_EQ(doc->loadXML(c.text), VARIANT_FALSE);
    IXMLDOMParseErrorPtr e = doc->get_parseError();
    EXPECT_EQ(e->errorCode, c.code) << e->reason;
    EXPECT_FALSE(e->reason.empty());
    EXPECT_EQ(e->reason.back(), '.');
    if (c.line) {
      EXPECT_EQ(e->line, c.line);
    }
    EXPECT_FALSE(doc->get_documentElement());
    EXPECT_EQ(doc->get_xml(), "");
  }
}

TEST(LoadXml, ErrorPositionAndSourceLine) {
  IXMLDOMDocument2Ptr doc = createDOMDocument();
  ASSERT_EQ(doc->loadXML("<a>\n  <b>x</c>\n</a>"), VARIANT_FALSE);
  IXMLDOMParseErrorPtr e = doc->get_parseError();
  EXPECT_EQ(e->line, 2);
  EXPECT_EQ(e->srcText, "  <b>x</c>");
  EXPECT_GT(e->linepos, 0);
  EXPECT_EQ(e->filepos, 4 + e->linepos - 1);
  EXPECT_EQ(e->url, "");
}

TEST(LoadXml, DeepNestingUpToTheLimitLoads) {
  IXMLDOMDocument2Ptr doc = createDOMDocument();
  ASSERT_EQ(doc->loadXML(nested(kMaxElementDepth)), VARIANT_TRUE) << doc->get_parseError()->reason;
  std::string path = "/q";
  for (int i = 1; i < kMaxElementDepth; ++i) path += "/q";
  EXPECT_TRUE(doc->selectSingleNode(path));
  EXPECT_EQ(doc->get_parseError()->errorCode, 0);
}

TEST(LoadXml, GoodLoadClearsTheEarlierError) {
  IXMLDOMDocument2Ptr doc = createDOMDocument();
  ASSERT_EQ(doc->loadXML("<a>"), VARIANT_FALSE);
  IXMLDOMParseErrorPtr before = doc->get_parseError();
  ASSERT_EQ(doc->loadXML("<a/>"), VARIANT_TRUE);
  EXPECT_EQ(doc->get_parseError()->errorCode, 0);
  EXPECT_NE(before->errorCode, 0);  // a snapshot
}

TEST(LoadXml, TextIsUtf8WhateverItsDeclarationSays) {
  IXMLDOMDocument2Ptr doc = createDOMDocument();
  ASSERT_EQ(doc->loadXML("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>caf\xC3\xA9</a>"), VARIANT_TRUE)
      << doc->get_parseError()->reason;
  EXPECT_EQ(doc->get_documentElement()->get_text(), "caf\xC3\xA9");
  // The declaration is the first child; `xml` drops its encoding.
  IXMLDOMNodePtr first = doc->get_firstChild();
  EXPECT_EQ(first->get_nodeType(), NODE_PROCESSING_INSTRUCTION);
  EXPECT_EQ(first->get_nodeName(), "xml");
  EXPECT_EQ(doc->get_xml(), "<?xml version=\"1.0\"?>\n<a>caf\xC3\xA9</a>");
}

// ------------------------------------------------------------------ untrusted input
TEST(UntrustedXml, BillionLaughsIsRefusedQuickly) {
  std::string text = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">";
  text += "<!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">";
  for (int i = 2; i <= 9; ++i) {
    std::string prev = "&lol" + std::to_string(i - 1) + ";";
    std::string body;
    for (int k = 0; k < 10; ++k) body += prev;
    text += "<!ENTITY lol" + std::to_string(i) + " \"" + body + "\">";
  }
  text += "]><lolz a=\"&lol9;\">&lol9;</lolz>";
  auto start = std::chrono::steady_clock::now();
  IXMLDOMDocument2Ptr doc = createDOMDocument();
  EXPECT_EQ(doc->loadXML(text), VARIANT_FALSE);
  EXPECT_EQ(doc->get_parseError()->errorCode, XML_E_ENTITYREFUSED) << doc->get_parseError()->reason;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(doc->get_text(), "");
}

TEST(UntrustedXml, DeclaredEntitiesAreNeverExpanded) {
  const char* cases[] = {
      "<!DOCTYPE r [<!ENTITY e \"hello\">]><r>&e;</r>",
      "<!DOCTYPE r [<!ENTITY e \"hello\">]><r a=\"x&e;\"/>",
      "<!DOCTYPE r SYSTEM \"r.dtd\"><r>&e;</r>",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    IXMLDOMDocument2Ptr doc = createDOMDocument();
    EXPECT_EQ(doc->loadXML(text), VARIANT_FALSE);
    EXPECT_EQ(doc->get_parseError()->errorCode, XML_E_ENTITYREFUSED) << doc->get_parseError()->reason;
  }
}

TEST(UntrustedXml, PredefinedEntitiesAndCharacterReferencesStillRead) {
  IXMLDOMDocument2Ptr doc = createDOMDocument();
  ASSERT_EQ(doc->loadXML("<!DOCTYPE r [<!ENTITY unused \"x\">]><r a='&lt;&#65;'>&amp;&#x42;&gt;</r>"),
            VARIANT_TRUE);
  IXMLDOMElementPtr r = doc->get_documentElement();
  EXPECT_EQ(std::string(r->getAttribute("a")), "<A");
  EXPECT_EQ(r->get_text(), "&B>");
}

TEST(UntrustedXml, ExternalEntityFileIsNotRead) {
  fs::path dir = tempDir();
  fs::path secret = dir / "secret.txt";
  writeAll(secret, "SECRET-CONTENT");
  std::string text = "<!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + secret.string() + "\">]><r>&x;</r>";
  IXMLDOMDocument2Ptr doc = createDOMDocument();
  doc->put_resolveExternals(VARIANT_TRUE);  // accepted, changes nothing
  EXPECT_EQ(doc->loadXML(text), VARIANT_FALSE);
  EXPECT_EQ(doc->get_parseError()->errorCode, XML_E_ENTITYREFUSED);
  EXPECT_EQ(doc->get_xml().find("SECRET"), std::string::npos);
  fs::remove_all(dir);
}

TEST(UntrustedXml, NetworkIsNeverTouched) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  const std::string texts[] = {
      "<!DOCTYPE r SYSTEM \"" + url + "/r.dtd\"><r/>",
      "<!DOCTYPE r [<!ENTITY x SYSTEM \"" + url + "/x\">]><r>&x;</r>",
      "<!DOCTYPE r [<!ENTITY % p SYSTEM \"" + url + "/p\"> %p;]><r/>",
      "<r xmlns:xi=\"http://www.w3.org/2001/XInclude\"><xi:include href=\"" + url + "/i\"/></r>",
  };
  for (const auto& text : texts) {
    IXMLDOMDocument2Ptr doc = createDOMDocument();
    doc->loadXML(text);
  }
  IXMLDOMDocument2Ptr doc = createDOMDocument();
  EXPECT_EQ(doc->load(url + "/doc.xml"), VARIANT_FALSE);
  EXPECT_EQ(doc->get_parseError()->errorCode, XML_E_FILENOTFOUND);

  pollfd p{listener, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 200), 0) << "a load connected to the network";
  ::close(listener);
}

TEST(UntrustedXml, ExternalDoctypeWithoutReferencesLoads) {
  IXMLDOMDocument2Ptr doc = createDOMDocument();
  ASSERT_EQ(doc->loadXML("<?xml version=\"1.0\"?>\n<!DOCTYPE rss PUBLIC \"-//Netscape Communications//DTD RSS "
                         "0.91//EN\" \"http://my.example/rss-0.91.dtd\">\n<rss version=\"0.91\"><channel/></rss>"),
            VARIANT_TRUE)
      << doc->get_parseError()->reason;
  EXPECT_TRUE(doc->selectSingleNode("/rss/channel"));
}

// ------------------------------------------------------------------ whitespace
TEST(Whitespace, WhitespaceOnlyTextIsDroppedUnlessPreserved) {
  const char* text = "<a>\n  <b> x </b>\n  <c>  </c>\n  <d xml:space='preserve'> <e/> </d>\n</a>";
  IXMLDOMDocument2Ptr doc = createDOMDocument();
  ASSERT_EQ(doc->loadXML(text), VARIANT_TRUE);
  EXPECT_EQ(doc->get_xml(), "<a><b> x </b><c/><d xml:space=\"preserve\"> <e/> </d></a>");
  EXPECT_EQ(doc->get_documentElement()->get_childNodes()->get_length(), 3);

  IXMLDOMDocument2Ptr kept = createDOMDocument();
  kept->put_preserveWhiteSpace(VARIANT_TRUE);
  ASSERT_EQ(kept->loadXML(text), VARIANT_TRUE);
  EXPECT_EQ(kept->get_xml(), "<a>\n  <b> x </b>\n  <c>  </c>\n  <d xml:space=\"preserve\"> <e/> </d>\n</a>");
  EXPECT_EQ(kept->get_documentElement()->get_childNodes()->get_length(), 7);
}

// ------------------------------------------------------------------ files
TEST(Files, SaveAndLoadRoundTrip) {
  fs::path dir = tempDir();
  fs::path file = dir / "store.xml";
  IXMLDOMDocument2Ptr doc = createDOMDocument();
  ASSERT_EQ(doc->loadXML("<documents><document key='k&amp;1' t='caf\xC3\xA9'>x &lt; y</document></documents>"),
            VARIANT_TRUE);
  doc->save(file.string());
  EXPECT_EQ(readAll(file),
            "<documents><document key=\"k&amp;1\" t=\"caf\xC3\xA9\">x &lt; y</document></documents>\n");

  IXMLDOMDocument2Ptr back = createDOMDocument();
  ASSERT_EQ(back->load(_variant_t(file.string())), VARIANT_TRUE);
  EXPECT_EQ(back->get_xml(), doc->get_xml());
  EXPECT_EQ(back->get_parseError()->url, file.string());
  ASSERT_EQ(back->load("file://" + file.string()), VARIANT_TRUE);

  // Saving again replaces the file whole.
  doc->loadXML("<documents/>");
  doc->save(file.string());
  EXPECT_EQ(readAll(file), "<documents/>\n");
  fs::remove_all(dir);
}

TEST(Files, SaveWithoutSyncWritesTheSameFile) {
  fs::path dir = tempDir();
  const std::string text = "<item><title>caf\xC3\xA9 &amp; tea</title>\n<key>k</key></item>";
  IXMLDOMDocument2Ptr synced = createDOMDocument(true);
  ASSERT_EQ(synced->loadXML(text), VARIANT_TRUE);
  EXPECT_EQ(synced->getProperty("SyncOnSave").boolVal, VARIANT_TRUE);
  synced->save((dir / "synced.xml").string());

  IXMLDOMDocument2Ptr unsynced = createDOMDocument(true);
  ASSERT_EQ(unsynced->loadXML(text), VARIANT_TRUE);
  unsynced->setProperty("SyncOnSave", false);
  EXPECT_EQ(unsynced->getProperty("SyncOnSave").boolVal, VARIANT_FALSE);
  writeAll(dir / "unsynced.xml", "an older, longer file that the save replaces whole");
  unsynced->save((dir / "unsynced.xml").string());
  EXPECT_EQ(readAll(dir / "unsynced.xml"), readAll(dir / "synced.xml"));
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);

  unsynced->setProperty("SyncOnSave", "true");
  EXPECT_EQ(unsynced->getProperty("SyncOnSave").boolVal, VARIANT_TRUE);
  unsynced->setProperty("SyncOnSave", "false");
  EXPECT_EQ(unsynced->getProperty("SyncOnSave").boolVal, VARIANT_FALSE);
  for (const char* bad : {"", "yes", "False"}) {
    HRESULT hr = S_OK;
    try {
      unsynced->setProperty("SyncOnSave", bad);
    } catch (const _com_error& e) {
      hr = e.Error();
    }
    EXPECT_EQ(hr, E_FAIL) << bad;
  }
  EXPECT_EQ(unsynced->getProperty("SyncOnSave").boolVal, VARIANT_FALSE);
  fs::remove_all(dir);
}

TEST(Files, DeclaredEncodingIsUsedForTheFile) {
  fs::path dir = tempDir();
  fs::path file = dir / "latin.xml";
  IXMLDOMDocument2Ptr doc = createDOMDocument();
  ASSERT_EQ(doc->loadXML("<a>caf\xC3\xA9 \xE2\x82\xAC</a>"), VARIANT_TRUE);
  doc->insertBefore(doc->createProcessingInstruction("xml", "version='1.0' encoding='ISO-8859-1'"),
                    doc->get_firstChild());
  doc->save(file.string());
  EXPECT_EQ(readAll(file), "<?xml version='1.0' encoding='ISO-8859-1'?>\n<a>caf\xE9 &#8364;</a>\n");
  IXMLDOMDocument2Ptr back = createDOMDocument();
  ASSERT_EQ(back->load(file.string()), VARIANT_TRUE) << back->get_parseError()->reason;
  EXPECT_EQ(back->get_documentElement()->get_text(), "caf\xC3\xA9 \xE2\x82\xAC");

  // UTF-16 files start with their byte-order mark.
  doc->get_firstChild()->put_text("version='1.0' encoding='UTF-16'");
  doc->save(file.string());
  std::string bytes = readAll(file);
  ASSERT_GE(bytes.size(), 4u);
  EXPECT_EQ(bytes.substr(0, 4), std::string("\xFF\xFE<\0", 4));
  ASSERT_EQ(back->load(file.string()), VARIANT_TRUE) << back->get_parseError()->reason;
  EXPECT_EQ(back->get_xml(), "<?xml version='1.0'?>\n<a>caf\xC3\xA9 \xE2\x82\xAC</a>");
  fs::remove_all(dir);
}

TEST(Files, LoadFailuresReportAndEmptyTheDocument) {
  fs::path dir = tempDir();
  writeAll(dir / "truncated.xml", "<properties><a>");
  IXMLDOMDocument2Ptr doc = createDOMDocument();
  ASSERT_EQ(doc->loadXML("<x/>"), VARIANT_TRUE);
  EXPECT_EQ(doc->load((dir / "missing.xml").string()), VARIANT_FALSE);
  EXPECT_EQ(doc->get_parseError()->errorCode, XML_E_FILENOTFOUND);
  EXPECT_FALSE(doc->get_documentElement());
  EXPECT_EQ(doc->load((dir / "truncated.xml").string()), VARIANT_FALSE);
  EXPECT_EQ(doc->get_parseError()->errorCode, XML_E_UNEXPECTEDEOF);
  EXPECT_EQ(doc->get_parseError()->url, (dir / "truncated.xml").string());
  EXPECT_THROW(doc->load(_variant_t(int32_t(3))), _com_error);
  fs::remove_all(dir);
}

// A file that is there but cannot be read now is not a missing file: a
// caller that took it for absent would start empty and save over it.
TEST(Files, AFileThatCannotBeReadIsNotReportedAsMissing) {
  fs::path dir = tempDir();
  fs::create_directory(dir / "folder.xml");
  writeAll(dir / "locked.xml", "<properties/>");
  fs::permissions(dir / "locked.xml", fs::perms::none);
  const bool canStillRead = ::access((dir / "locked.xml").c_str(), R_OK) == 0;  // root
  IXMLDOMDocument2Ptr doc = createDOMDocument();
  EXPECT_EQ(doc->load((dir / "folder.xml").string()), VARIANT_FALSE);
  EXPECT_EQ(doc->get_parseError()->errorCode, HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  EXPECT_NE(doc->get_parseError()->reason.find("cannot be read"), std::string::npos);
  if (!canStillRead) {
    EXPECT_EQ(doc->load((dir / "locked.xml").string()), VARIANT_FALSE);
    EXPECT_EQ(doc->get_parseError()->errorCode, HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
    EXPECT_EQ(doc->get_parseError()->url, (dir / "locked.xml").string());
  }
  EXPECT_EQ(doc->load((dir / "absent.xml").string()), VARIANT_FALSE);
  EXPECT_EQ(doc->get_parseError()->errorCode, XML_E_FILENOTFOUND);
  EXPECT_EQ(doc->load((dir / "absent.xml" / "below.xml").string()), VARIANT_FALSE);
  EXPECT_EQ(doc->get_parseError()->errorCode, XML_E_FILENOTFOUND);
  fs::permissions(dir / "locked.xml", fs::perms::owner_all);
  fs::remove_all(dir);
}

// What save writes, load reads: a document grown deeper than load takes
// is refused and the old file stays.
TEST(Files, SaveRefusesADocumentLoadWouldRefuse) {
  fs::path dir = tempDir();
  const std::string file = (dir / "deep.xml").string();
  IXMLDOMDocument2Ptr doc = createDOMDocument();
  ASSERT_EQ(doc->loadXML("<a/>"), VARIANT_TRUE);
  doc->save(file);
  IXMLDOMNodePtr node = doc->get_documentElement();
  for (int depth = 1; depth < kMaxElementDepth; ++depth) node = node->appendChild(doc->createElement("a"));
  doc->save(file);
  IXMLDOMDocument2Ptr back = createDOMDocument();
  ASSERT_EQ(back->load(file), VARIANT_TRUE) << "the deepest document load takes";

  node->appendChild(doc->createElement("a"));
  try {
    doc->save(file);
    ADD_FAILURE() << "saved";
  } catch (const _com_error& e) {
    EXPECT_EQ(e.Error(), XML_E_TOODEEP);
  }
  EXPECT_EQ(back->load(file), VARIANT_TRUE);
  fs::remove_all(dir);
}

// Long values: what save writes, load reads back whole, wherever the value
// stands in a file over 10 MB; what it could not read back, save refuses
// and checkLoadable names; a text load cannot hold never loads cut short.
TEST(Files, LongValuesAreWrittenOnlyWhenLoadReadsThemBack) {
  fs::path dir = tempDir();
  const std::string file = (dir / "long.xml").string();
  const std::string large(kMaxMarkupBytes - 100, 'v');
  const std::string tooLong(kMaxMarkupBytes + 1, 'v');
  struct Row {
    const char* what;
    std::function<IXMLDOMNodePtr(IXMLDOMDocument2Ptr&, IXMLDOMElementPtr&)> write;
    bool loads;
  };
  const Row rows[] = {
      {"a long attribute last in a large file",
       [&](auto&, auto& e) { e->setAttribute("b", large); return e->getAttributeNode("b"); }, true},
      {"a long text last in a large file",
       [&](auto& d, auto& e) { return e->appendChild(d->createTextNode(large)); }, true},
      {"an attribute over the limit",
       [&](auto&, auto& e) { e->setAttribute("b", tooLong); return e->getAttributeNode("b"); }, false},
      {"attributes that together pass the limit",
       [&](auto&, auto& e) {
         e->setAttribute("b", large.substr(0, large.size() / 2));
         e->setAttribute("c", large.substr(0, large.size() / 2 + 200));
         return e->getAttributeNode("c");
       },
       false},
      {"a text over the limit",
       [&](auto& d, auto& e) { return e->appendChild(d->createTextNode(tooLong)); }, false},
      {"an attribute that escapes past the limit",
       [&](auto&, auto& e) {
         e->setAttribute("b", std::string(kMaxMarkupBytes / 5, '"'));
         return e->getAttributeNode("b");
       },
       false},
      {"a name over the limit",
       [&](auto& d, auto& e) { return e->appendChild(d->createElement(std::string(kMaxNameLength + 1, 'n'))); },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    IXMLDOMDocument2Ptr doc = createDOMDocument();
    ASSERT_EQ(doc->loadXML("<properties><first/></properties>"), VARIANT_TRUE);
    IXMLDOMElementPtr first = doc->selectSingleNode("/*/first");
    first->setAttribute("a", large);
    IXMLDOMElementPtr last = doc->get_documentElement()->appendChild(doc->createElement("last"));
    IXMLDOMNodePtr written = row.write(doc, last);
    writeAll(file, "<kept/>");
    if (row.loads) {
      checkLoadable(written);
      doc->save(file);
      IXMLDOMDocument2Ptr back = createDOMDocument();
      ASSERT_EQ(back->load(file), VARIANT_TRUE) << back->get_parseError()->get_reason();
      EXPECT_EQ(back->get_xml(), doc->get_xml());
    } else {
      EXPECT_THROW(checkLoadable(written), _com_error);
      try {
        doc->save(file);
        ADD_FAILURE() << "saved";
      } catch (const _com_error& e) {
        EXPECT_EQ(e.Error(), E_INVALIDARG);
      }
      EXPECT_EQ(readAll(file), "<kept/>");
    }
  }
  // Whatever load cannot hold fails the load, never loads in part.
  writeAll(file, "<properties><a>&amp;" + std::string(10'000'001, 'v') + "</a><b/></properties>");
  IXMLDOMDocument2Ptr back = createDOMDocument();
  EXPECT_EQ(back->load(file), VARIANT_FALSE);
  fs::remove_all(dir);
}

TEST(Files, SaveToAnUnwritablePlaceThrowsAndKeepsTheOldFile) {
  fs::path dir = tempDir();
  IXMLDOMDocument2Ptr doc = createDOMDocument();
  ASSERT_EQ(doc->loadXML("<a/>"), VARIANT_TRUE);
  try {
    doc->save((dir / "no" / "such" / "dir.xml").string());
    FAIL() << "save did not fail";
  } catch (const _com_error& e) {
    EXPECT_EQ(e.Error(), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
  }
  EXPECT_THROW(doc->save(_variant_t()), _com_error);
  fs::remove_all(dir);
}

}  // namespace
