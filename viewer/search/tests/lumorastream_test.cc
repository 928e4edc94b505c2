// The stream document class over real documents.
#include "viewer/search/lumorastream.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

std::string streamWith(const std::string& order) {
  return "<stream><id guid=\"G\" name=\"N\" description=\"D\"/><request><command name=\"Search\">"
         "<parameter name=\"query\" value=\"param text\"/><order version=\"2\">" +
         order + "</order></command></request></stream>";
}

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
  EXPECT_EQ(comErrorOf([&] { s.getName(); }), DISP_E_TYPEMISMATCH);
  s.setName("Projects");
  EXPECT_EQ(s.getName(), "Projects");
}

TEST(LumoraStream, QueryTextFromOriginQueries) {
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
  s.setSortField("");
  EXPECT_EQ(s.getSortField(), "creation-time");
  EXPECT_EQ(s.getXML(), before);

  CLumoraStream t(streamWith("<sort field=\"size\" order=\"ascending\"/>"));
  t.setSortField("title");
  t.parseQuery();
  EXPECT_EQ(t.getSortField(), "title");
  EXPECT_EQ(t.getSortOrder(), "ascending");
}

TEST(LumoraStream, ManualStreamNeedsBothMarks) {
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
  a = b;
  a.setName("shared");
  EXPECT_EQ(b.getName(), "shared");
  CLumoraStream c(b);
  c.setName("own");
  EXPECT_EQ(b.getName(), "shared");
  EXPECT_EQ(c.getGuid(), b.getGuid());
}

TEST(LumoraStream, ParametersAndMissingElements) {
  CLumoraStream s;
  s.setParameter("query", "x");
  EXPECT_EQ(s.getQueryParameter(), "x");
  std::string before = s.getXML();
  EXPECT_EQ(comErrorOf([&] { s.setParameter("range", "1"); }), E_POINTER);
  EXPECT_EQ(s.getXML(), before);
  CLumoraStream bare("<stream/>");
  EXPECT_EQ(comErrorOf([&] { bare.getName(); }), E_POINTER);
}

TEST(LumoraStream, RequestCopyAndXPathAppend) {
  CLumoraStream s;
  EXPECT_EQ(s.getRequestXML().rfind("<request>", 0), 0u);
  MSXML2::IXMLDOMDocument2Ptr other = MSXML2::createDOMDocument(true);
  other->loadXML("<servers><name>ci</name></servers>");
  s.setXPath("/*/request", other->get_documentElement());
  ASSERT_TRUE(s.getXPath("/*/request/servers/name"));
  s.setXPath("/*/nothing", other->get_documentElement());
  EXPECT_FALSE(s.getXPath("/*/nothing"));
  try {
    s.getXPath("///");
    FAIL();
  } catch (const CLumoraStreamException& e) {
    EXPECT_NE(e.getCode(), S_OK);
  }
}

}  // namespace
