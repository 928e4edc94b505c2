// The stream document class over real documents.
#include "viewer/search/lumorastream.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

// Runs the stream class over small XML texts and pins which element or attribute each getter
// reads, what the setters change and which error a gap in the document raises. This helper builds
// a complete stream around a given order content; its query parameter "param text" is what the
// query getters fall back to when the order offers no usable query. The last test uses the getters
// as the reference for the summary, which has to give the same values from the text alone or
// decline.
std::string streamWith(const std::string& order) {
  return "<stream><id guid=\"G\" name=\"N\" description=\"D\"/><request><command name=\"Search\">"
         "<parameter name=\"query\" value=\"param text\"/><order version=\"2\">" +
         order + "</order></command></request></stream>";
}

// Gives the error code of the _com_error that the call throws, or S_OK when it throws nothing, so
// a missing exception shows up as an unequal code. Exceptions of other types pass through and fail
// the test.
HRESULT comErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const _com_error& e) {
    return e.Error();
  }
  return S_OK;
}

TEST(LumoraStream, NewStreamHasAGuidAndAnEmptyQueryButNoName) {
  CLumoraStream s;
  EXPECT_TRUE(std::regex_match(s.getGuid(), std::regex("[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}")));
  EXPECT_NE(s.getGuid(), CLumoraStream().getGuid());
  EXPECT_EQ(s.getQueryText(), "");
  // A new stream has its id element but no name on it, which is a type mismatch. A stream without
  // the element raises E_POINTER instead, as the bare stream further down does; callers that tell
  // the two apart depend on this.
  EXPECT_EQ(comErrorOf([&] { s.getName(); }), DISP_E_TYPEMISMATCH);
  s.setName("Projects");
  EXPECT_EQ(s.getName(), "Projects");
}

TEST(LumoraStream, QueryTextFromOriginQueries) {
  // The order field is what goes inside the order element; user, wizard and text are the three
  // getters' results. A query without an origin is reported as the user's, and so is the fallback
  // to the parameter, but neither counts as an origin query.
  struct Case {
    std::string order, user, wizard, text;
    bool origin;
  } cases[] = {
      {"<query origin=\"user\" raw-query=\"A\"/><query origin=\"wizard\" raw-query=\"B\"/>", "A", "B",
       "(A) and (B)", true},
      {"<query origin=\"user\" raw-query=\"A\"/>", "A", "", "A", true},
      {"<query origin=\"wizard\" raw-query=\"B\"/>", "", "B", "B", true},
      {"<query raw-query=\"plain\"/>", "plain", "", "plain", false},
      {"", "param text", "", "param text", false},
      // The first of each in document order; an origin query counts at any
      // depth, a plain one only as a child of the order.
      {"<query origin=\"user\" raw-query=\"A\"/><query origin=\"user\" raw-query=\"A2\"/>", "A", "",
       "A", true},
      {"<hit-list><query origin=\"wizard\" raw-query=\"W\"/></hit-list>", "", "W", "W", true},
      {"<hit-list><query raw-query=\"deep\"/></hit-list><query raw-query=\"P\"/>", "P", "", "P",
       false},
      {"<hit-list><query raw-query=\"deep\"/></hit-list>", "param text", "", "param text", false},
  };
  for (const Case& c : cases) {
    CLumoraStream s(streamWith(c.order));
    // With both origins present the texts are joined in brackets, "A" and "B" giving "(A) and
    // (B)"; one alone comes back bare. Without an origin the first query directly under the order
    // is taken, and after that the query parameter: a plain query inside a hit-list is passed
    // over, so that row ends at "param text".
    EXPECT_EQ(s.getQueryText(), c.text) << c.order;
    EXPECT_EQ(s.getUserQuery(), c.user) << c.order;
    EXPECT_EQ(s.getWizardQuery(), c.wizard) << c.order;
    EXPECT_EQ(s.hasOriginQuery(), c.origin) << c.order;
  }
}

TEST(LumoraStream, SortDefaultsAndSetters) {
  CLumoraStream s(streamWith(""));
  s.parseQuery();
  EXPECT_EQ(s.getSortField(), "creation-time");
  EXPECT_EQ(s.getSortOrder(), "descending");
  std::string before = s.getXML();
  // An empty field name is ignored altogether: the document must stay the same to the letter, not
  // gain a sort element that holds the default.
  s.setSortField("");
  EXPECT_EQ(s.getSortField(), "creation-time");
  EXPECT_EQ(s.getXML(), before);

  CLumoraStream t(streamWith("<sort field=\"size\" order=\"ascending\"/>"));
  // Only the field is replaced; the order "ascending" beside it has to survive the change and the
  // parse after it.
  t.setSortField("title");
  t.parseQuery();
  EXPECT_EQ(t.getSortField(), "title");
  EXPECT_EQ(t.getSortOrder(), "ascending");
}

TEST(LumoraStream, ManualStreamNeedsBothMarks) {
  // The flag is compared exactly, so "True" does not count, and a flag of "true" without an id is
  // not enough either.
  struct Case {
    const char* flag;
    const char* id;
    bool manual;
  } cases[] = {{"true", "X", true}, {"true", "", false}, {"True", "X", false}, {"false", "X", false}};
  for (const Case& c : cases) {
    CLumoraStream s;
    s.setIdAttribute("manual-stream", c.flag);
    s.setManualStreamId(c.id);
    EXPECT_EQ(s.isManualStream(), c.manual) << c.flag << " " << c.id;
  }
}

TEST(LumoraStream, AssignmentSharesCopyDoesNot) {
  CLumoraStream b;
  CLumoraStream a;
  // After the assignment both objects work on one document, so a name set through either is seen
  // through the other. Only copy construction separates them.
  a = b;
  a.setName("shared");
  EXPECT_EQ(b.getName(), "shared");
  CLumoraStream c(b);
  c.setName("own");
  EXPECT_EQ(b.getName(), "shared");
  // The copy has a document of its own but the same guid: copying does not make a stream with a
  // new identity.
  EXPECT_EQ(c.getGuid(), b.getGuid());
}

TEST(LumoraStream, ParametersAndMissingElements) {
  CLumoraStream s;
  s.setParameter("query", "x");
  EXPECT_EQ(s.getQueryParameter(), "x");
  std::string before = s.getXML();
  // setParameter changes a parameter that exists and never adds one. A new stream comes with
  // "query" but without "range", so the call throws, and the comparison below shows that nothing
  // was written before it did.
  EXPECT_EQ(comErrorOf([&] { s.setParameter("range", "1"); }), E_POINTER);
  EXPECT_EQ(s.getXML(), before);
  CLumoraStream bare("<stream/>");
  EXPECT_EQ(comErrorOf([&] { bare.getName(); }), E_POINTER);
}

TEST(LumoraStream, RequestCopyAndXPathAppend) {
  CLumoraStream s;
  // Found at position 0, the text begins with the request element itself, without an XML
  // declaration before it.
  EXPECT_EQ(s.getRequestXML().rfind("<request>", 0), 0u);
  MSXML2::IXMLDOMDocument2Ptr other = MSXML2::createDOMDocument(true);
  other->loadXML("<servers><name>ci</name></servers>");
  // The element belongs to another document, and it ends up whole below the request, keeping what
  // the request already held.
  s.setXPath("/*/request", other->get_documentElement());
  ASSERT_TRUE(s.getXPath("/*/request/servers/name"));
  // A path that matches nothing is no error: the call adds nothing, and reading the path gives
  // null.
  s.setXPath("/*/nothing", other->get_documentElement());
  EXPECT_FALSE(s.getXPath("/*/nothing"));
  try {
    // A malformed path, unlike one without a match, throws the stream's own exception type, so a
    // handler for _com_error alone is not meant to see it.
    s.getXPath("///");
    FAIL();
  } catch (const CLumoraStreamException& e) {
    EXPECT_NE(e.getCode(), S_OK);
  }
}

}  // namespace

// A stream's summary is what its getters give, read without a document
// where the text allows it; where it does not, the caller's stream (and its
// errors) decide. The getters over a loaded document are the reference.
TEST(LumoraStream, ASummaryIsWhatTheGettersGiveOrNothing) {
  // The id that most rows share has both name and description. A row that lacks either one makes a
  // getter throw and therefore must not be summarized.
  const std::string id = "<id guid=\"G\" name=\"N\" description=\"D\"/>";
  const auto stream = [](const std::string& inside) { return "<stream>" + inside + "</stream>"; };
  const auto search = [&](const std::string& commands) {
    return stream(id + "<request>" + commands + "</request>");
  };
  // The flag says whether summarize has to manage without a document. Rows marked false are those
  // where it must decline, either because the text needs a real parser (a document type, an
  // undeclared prefix, a byte order mark, two-byte characters) or because a getter would throw on
  // it.
  struct Case {
    std::string text;
    bool summarized;
  } cases[] = {
      // Every road of the query text.
      {streamWith("<query origin=\"user\" raw-query=\"A\"/><query origin=\"wizard\" raw-query=\"B\"/>"), true},
      {streamWith("<query origin=\"wizard\" raw-query=\"B\"/><hit-list><query origin=\"user\" raw-query=\"A\"/>"
                  "</hit-list>"),
       true},
      {streamWith("<query origin=\"user\" raw-query=\"A\"/><query origin=\"user\" raw-query=\"A2\"/>"), true},
      {streamWith("<hit-list><query raw-query=\"deep\"/></hit-list><query raw-query=\"P\"/>"), true},
      {streamWith("<hit-list><query raw-query=\"deep\"/></hit-list>"), true},
      {streamWith("<sort field=\"title\" order=\"ascending\"/><query raw-query=\"sorted\"/>"), true},
      {stream(id + "<query origin=\"user\" raw-query=\"outside the request\"/>"), true},
      {"<query origin=\"user\" raw-query=\"the root\"><id name=\"N\" description=\"D\"/></query>", true},
      // Names in a namespace are not the getters' names.
      {streamWith("<query xmlns=\"urn:x\" origin=\"user\" raw-query=\"NS\"/><query raw-query=\"plain\"/>"), true},
      {streamWith("<query xmlns:p=\"urn:p\" p:origin=\"user\" raw-query=\"P\"/>"), true},
      {streamWith("<o:order xmlns:o=\"urn:o\"><query raw-query=\"not in the order\"/></o:order>"), true},
      {"<stream><x:id xmlns:x=\"urn:x\" name=\"X\" description=\"X\"/>" + id.substr(0, id.size() - 2) +
           "/><request><command name=\"Search\"><parameter name=\"query\" value=\"q\"/></command></request>"
           "</stream>",
       true},
      // The query parameter: only under the first Search command's path.
      {search("<command name=\"Other\"><parameter name=\"query\" value=\"other\"/></command>"
              "<command name=\"Search\"><parameter name=\"sort\" value=\"s\"/><parameter name=\"query\" "
              "value=\"first\"/><parameter name=\"query\" value=\"second\"/></command>"),
       true},
      {stream(id + "<x><request><command name=\"Search\"><parameter name=\"query\" value=\"deep\"/></command>"
                   "</request></x><request><command name=\"Search\"><parameter name=\"query\" value=\"q\"/>"
                   "</command></request>"),
       true},
      // Values as the document holds them.
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><stream><id name=\"a &amp; b &lt;&#x4E2D;&gt; \xC3\xA9\" "
       "description=\"one\ttwo&#9;three\nfour&#10;&#38;&quot;\"/><!-- c --><?pi x?><request><command "
       "name=\"Search\"><parameter name=\"query\" value=\"&apos;x&apos; &amp; y\"/></command></request></stream>",
       true},
      // Texts only a document can tell about.
      {"", false},
      {"  \n", false},
      {"<stream>", false},
      {"\xEF\xBB\xBF" + streamWith(""), false},
      {" " + streamWith(""), false},
      {std::string("<\0s\0/\0>\0", 8), false},
      {"<stream><id name=\"N\" description=\"D\"/><p:x/></stream>", false},
      {"<!DOCTYPE stream [<!ENTITY e \"entity\">]><stream><id name=\"&e;\" description=\"D\"/></stream>", false},
      {"<!DOCTYPE stream><stream><id name=\"N\" description=\"D\"/><request><command name=\"Search\"><parameter "
       "name=\"query\" value=\"q\"/></command></request></stream>",
       false},
      // ... and texts on which a getter throws.
      {stream("<request/>"), false},
      {stream("<id name=\"N\"/><query origin=\"user\" raw-query=\"A\"/>"), false},
      {streamWith("<query origin=\"user\"/>"), false},
      {streamWith("<query origin=\"user\" raw-query=\"A\"/><query origin=\"wizard\"/>"), false},
      {streamWith("<query/>"), false},
      {streamWith("<sort field=\"title\"/><query raw-query=\"A\"/>"), false},
      {search("<command name=\"Search\"><parameter name=\"query\"/></command>"), false},
      {search(""), false},
  };
  for (const Case& c : cases) {
    std::string name, description, query;
    bool read = true;
    // The reference reading over a loaded document. Any exception only marks the row as
    // unreadable, since several rows are there to throw.
    try {
      CLumoraStream s(c.text);
      name = s.getName();
      description = s.getDescription();
      query = s.getQueryText();
    } catch (...) {
      read = false;
    }
    CLumoraStream::Summary summary;
    // Declining is an answer too, so the result is compared in both directions: summarizing a text
    // that should have been declined fails just as a needless refusal does.
    ASSERT_EQ(CLumoraStream::summarize(c.text, summary), c.summarized) << c.text;
    // After a refusal neither the summary's content nor the reference matters; some declined texts
    // load and read without trouble, such as the one with a plain document type.
    if (!c.summarized) continue;
    // A summary for a text on which a getter throws would hide that error from the caller, so a
    // summarized row must also have been readable.
    ASSERT_TRUE(read) << c.text;
    EXPECT_EQ(summary.name, name) << c.text;
    EXPECT_EQ(summary.description, description) << c.text;
    EXPECT_EQ(summary.queryText, query) << c.text;
  }
}
