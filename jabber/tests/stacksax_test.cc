// The stream splitter: stanzas cut at any byte, several in one read, the
// stream's namespaces carried onto each stanza, and refusal of malformed or
// oversized input without holding more than its bound.
#include "jabber/stacksax.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The root element is left open, so whatever a test feeds after this header is read as the
// stream's children. The attributes are single-quoted on purpose of contrast with the expected
// texts, which come back double-quoted.
constexpr char kStreamHeader[] =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
    "xmlns:stream='http://etherx.jabber.org/streams' to='localhost' id='s1'>";
// What each stanza gains from the root: its two namespace declarations, but not its `to` or `id`.
// The leading space lets the text follow a tag name or a last attribute directly.
constexpr char kDeclarations[] =
    " xmlns=\"jabber:client\" xmlns:stream=\"http://etherx.jabber.org/streams\"";

// Records the hooks; like the Jabber object it takes each stanza's
// namespaces along and empties the stream root after each stanza.
class Recorder : public CStackSAX {
 public:
  std::vector<std::string> stanzas;  // texts of the stream's children
  std::vector<std::string> ends;     // "name:text" of every element end
  std::vector<std::string> errors;
  int documentStarts = 0;
  int documentEnds = 0;
  bool resetOnFirstStanza = false;

 protected:
  void onDocumentStart() override { ++documentStarts; }
  void onDocumentEnd() override { ++documentEnds; }
  // The element being opened already counts in depth(), so the root is 1 and a stanza is 2.
  // Elements deeper down get no copy; they sit inside a stanza that has the declarations.
  void onElementStart(const std::string&, const std::string&) override {
    if (depth() == 2) copyNamespaceDeclarations();
  }
  // Here the ended element no longer counts: depth 1 means a stanza has just closed and top() is
  // the stream root. A nested element leaves 2 or more. The root's own end leaves 0, and the early
  // return then keeps top() from throwing.
  void onElementEnd(const std::string& name, const std::string& text) override {
    ends.push_back(name + ":" + text);
    if (depth() != 1) return;
    // Each child's text is gathered in its parent, so without this the root would grow with every
    // stanza and a long session would run into the size bound.
    top().content.clear();
    stanzas.push_back(text);
    // This comes last, once the stanza has been recorded, because reset() discards the open
    // elements this hook has been working with.
    if (resetOnFirstStanza) reset();
  }
  void onParseError(const std::string& reason) override { errors.push_back(reason); }
};

// Takes a start tag without its ">" or "/>", since inherited declarations follow the element's own
// attributes. The caller adds the ending: withNs("<m2") + "/>" is a complete empty stanza.
std::string withNs(const std::string& startOfTag) { return startOfTag + kDeclarations; }

struct StreamCase {
  const char* name;
  std::string body;  // after the stream header
  // The texts expected in order, as the splitter rewrites them rather than as they were fed:
  // attributes in double quotes, CDATA and character references turned into plain escaped text.
  // `<![CDATA[<x>&]]>&#65;` is expected as `&lt;x&gt;&amp;A`.
  std::vector<std::string> stanzas;
};

std::vector<StreamCase> streamCases() {
  return {
      {"message and self-closing presence",
       "<message to='bob@localhost' id='m1' type='chat'><body>hi &amp; bye</body></message>"
       "<presence/>",
       {withNs("<message to=\"bob@localhost\" id=\"m1\" type=\"chat\"") +
            "><body>hi &amp; bye</body></message>",
        withNs("<presence") + "/>"}},
      {"quotes and greater-than signs inside attribute values",
       "<iq id='a&gt;b' note=\"1>2 'q'\" type='get'/>",
       {withNs("<iq id=\"a&gt;b\" note=\"1&gt;2 'q'\" type=\"get\"") + "/>"}},
      {"CDATA, character references and whitespace kept as text",
       "<m><b><![CDATA[<x>&]]>&#65;&#x42;\n</b></m>",
       {withNs("<m") + "><b>&lt;x&gt;&amp;AB\n</b></m>"}},
      {"a comment inside a stanza is kept, one between stanzas dropped",
       "<!-- keepalive --><m><!-- note -->t<?pi data?></m> <m2/>",
       {withNs("<m") + "><!-- note -->t<?pi data?></m>", withNs("<m2") + "/>"}},
      {"UTF-8 text of several byte lengths",
       "<m><b>Gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80</b></m>",
       {withNs("<m") + "><b>Gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80</b></m>"}},
      {"a stanza's own declarations are kept and not repeated",
       "<x:q xmlns:x='urn:x' xmlns='urn:y'><x:r/></x:q>",
       {"<x:q xmlns:x=\"urn:x\" xmlns=\"urn:y\" xmlns:stream=\"http://etherx.jabber.org/streams\">"
        "<x:r/></x:q>"}},
      {"the stream's end closes the document",
       "<a/></stream:stream>",
       {withNs("<a") + "/>"}},
  };
}

TEST(StackSaxTest, SplitsStanzasFedWholeInTwoPiecesAndByteByByte) {
  for (const StreamCase& c : streamCases()) {
    SCOPED_TRACE(c.name);
    const std::string text = std::string(kStreamHeader) + c.body;
    {
      Recorder whole;
      whole.feed(text);
      EXPECT_EQ(whole.stanzas, c.stanzas);
      EXPECT_EQ(whole.documentStarts, 1);
      EXPECT_TRUE(whole.errors.empty());
    }
    // Cuts run from 1 to size - 1, so neither piece is empty and every boundary is tried,
    // including those inside a tag, an entity or a multi-byte character.
    for (size_t cut = 1; cut < text.size(); ++cut) {
      Recorder pieces;
      pieces.feed(text.substr(0, cut));
      pieces.feed(text.substr(cut));
      ASSERT_EQ(pieces.stanzas, c.stanzas) << "cut at byte " << cut;
    }
    Recorder bytes;
    // One byte per read means that unfinished markup has to survive many calls in a row, not just
    // one boundary.
    for (char ch : text) bytes.feed(std::string(1, ch));
    EXPECT_EQ(bytes.stanzas, c.stanzas);
  }
}

TEST(StackSaxTest, ReportsChildrenFirstAndCarriesThemInTheParent) {
  Recorder r;
  const std::string text = std::string(kStreamHeader) + "<a><b k='v'>x</b><c/></a>";
  // Points just past "<b", so the first read stops inside b's start tag, when no element can have
  // ended yet.
  const size_t insideB = text.find("<b") + 2;
  r.feed(text.substr(0, insideB));
  EXPECT_TRUE(r.ends.empty());
  r.feed(text.substr(insideB));
  // Ends arrive innermost first. The texts of b and c carry no declarations, because only elements
  // at depth 2 receive them, while a's text has both declarations and both children.
  const std::vector<std::string> expected = {
      "b:<b k=\"v\">x</b>", "c:<c/>", "a:" + withNs("<a") + "><b k=\"v\">x</b><c/></a>"};
  EXPECT_EQ(r.ends, expected);
  EXPECT_EQ(r.depth(), 1u);
  EXPECT_TRUE(r.top().content.empty());  // emptied after the stanza
  r.feed("</stream:stream>");
  EXPECT_EQ(r.documentEnds, 1);
  EXPECT_EQ(r.depth(), 0u);
  // With the root closed nothing is open, so asking for the top element throws instead of
  // returning a stale one.
  EXPECT_THROW(r.top(), std::out_of_range);
}

TEST(StackSaxTest, RefusesMalformedInputUntilReset) {
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"end tag of another element", "<a><b></c></a>"},
      {"end tag with nothing open", "</x>"},
      {"bytes that are not UTF-8", "<m>\xFF\xFE</m>"},
      {"an entity no one declared", "<m>&secret;</m>"},
      {"a duplicate attribute", "<m a='1' a='2'/>"},
      {"a prefix no one declared", "<p:m/>"},
      {"a control character", "<m>\x01</m>"},
      {"a second root after the stream", "</stream:stream><stream:stream>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    // A refusal shows itself twice: the hook hears one reason and feed() throws to its caller.
    EXPECT_THROW(r.feed(std::string(kStreamHeader) + c.body), CStackSAX::ParseError);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_FALSE(r.errors[0].empty());
    // Nothing more is read from a refused stream...
    EXPECT_THROW(r.feed("<ok/>"), CStackSAX::ParseError);
    // ...until a reset starts a new one.
    r.reset();
    // reset() restarts the parser but leaves the recorder's own lists alone, so they are emptied
    // by hand for the comparison below.
    r.stanzas.clear();
    r.feed(std::string(kStreamHeader) + "<ok/>");
    EXPECT_EQ(r.stanzas, std::vector<std::string>{withNs("<ok") + "/>"});
  }
}

TEST(StackSaxTest, RefusesADocumentTypeDeclaration) {
  Recorder r;
  EXPECT_THROW(r.feed("<?xml version='1.0'?><!DOCTYPE s [<!ENTITY big 'xxxx'>]><s>&big;</s>"),
               CStackSAX::ParseError);
  ASSERT_FALSE(r.errors.empty());
  // The XML declaration alone does not count as a document start; the refusal comes before that
  // hook is called.
  EXPECT_EQ(r.documentStarts, 0);
}

TEST(StackSaxTest, RefusesMarkupPastItsBoundWithoutHoldingMore) {
  constexpr size_t kBound = 64 * 1024;
  const struct {
    const char* name;
    std::string opening;  // after the stream header
    std::string filler;   // repeated without end
  } cases[] = {
      {"a start tag that never ends", "<message to='a' note='", "xxxxxxxxxxxxxxxx"},
      {"text that never ends", "<message><body>", "text text text "},
      {"a comment that never ends", "<message><!--", "comment comment "},
      {"children that never end", "<query>", "<item jid='a@b'/>"},
      {"a comment between stanzas that never ends", "<!--", "----------------"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    r.setMaxStanzaSize(kBound);
    r.feed(std::string(kStreamHeader) + c.opening);
    // Whole fillers are added until the chunk has at least 4096 bytes, so a chunk never ends
    // inside an item: the 17-byte item gives 241 copies, or 4097 bytes.
    std::string chunk;
    while (chunk.size() < 4096) chunk += c.filler;
    size_t fed = 0;
    bool refused = false;
    // The 1 MiB ceiling ends the loop even if nothing is ever refused, and the test then fails on
    // `refused`.
    while (fed < 16 * kBound) {
      try {
        r.feed(chunk);
      } catch (const CStackSAX::ParseError&) {
        refused = true;
        break;
      }
      // Counts accepted reads only, as a refused chunk leaves the loop before this line.
      fed += chunk.size();
      // What is held never passes the bound by more than one read.
      ASSERT_LE(r.heldBytes(), kBound + chunk.size());
    }
    EXPECT_TRUE(refused);
    EXPECT_LE(fed, kBound + 2 * chunk.size());
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0], "stanza too large");
    r.reset();
    EXPECT_EQ(r.heldBytes(), 0u);
  }
}

TEST(StackSaxTest, ManySmallStanzasStayWithinTheBound) {
  Recorder r;
  // The bound applies to what is held, not to what has passed through. One batch is about 5 KB,
  // already over 4096, yet it is accepted because each stanza is let go as it ends.
  r.setMaxStanzaSize(4096);
  r.feed(kStreamHeader);
  std::string batch;
  for (int i = 0; i < 100; ++i)
    batch += "<message id='" + std::to_string(i) + "'><body>hello there</body></message>";
  for (int round = 0; round < 20; ++round) r.feed(batch);  // ~120 KiB in all
  EXPECT_EQ(r.stanzas.size(), 2000u);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_LT(r.heldBytes(), 4096u);
}

TEST(StackSaxTest, AResetFromAHookDropsTheRestOfThatRead) {
  Recorder r;
  r.resetOnFirstStanza = true;
  // The hook resets at the end of a, while b and c are still unread in the same call. They are
  // dropped without an error, and feed() returns normally.
  r.feed(std::string(kStreamHeader) + "<a/><b/><c/>");
  EXPECT_EQ(r.stanzas.size(), 1u);
  EXPECT_EQ(r.depth(), 0u);
  r.resetOnFirstStanza = false;
  r.feed(std::string(kStreamHeader) + "<d/>");
  EXPECT_EQ(r.stanzas.size(), 2u);
  // One start for each header: the reset made the second one a new document.
  EXPECT_EQ(r.documentStarts, 2);
}

}  // namespace
