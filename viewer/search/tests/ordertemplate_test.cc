// The order template and the query builder, against the real broker's
// roster on the session's private bus.
#include "viewer/search/ordertemplate.h"
#include "viewer/search/querybuilder.h"

#include "platform/com/com.h"
#include "platform/com/testing/bustest.h"
#include "runtime/files.h"

#include <gtest/gtest.h>

#include <regex>

#include <signal.h>

namespace {

// Drives the order template and the query builder against a running broker and checks the streams
// they produce through XPath. A stamp gives a stream fresh ids, the default parameters and order,
// and the servers chosen in the broker's roster; composing puts a parsed query into the order; the
// builder turns the wizard's answer into parameters and an order. The roster belongs to the broker
// and not to a test, so a test that changes the choice has to put it back. This helper returns a
// marker text for a path without a match, which keeps a missing node apart from an empty one.
std::string text(const MSXML2::IXMLDOMDocument2Ptr& document, const std::string& xpath) {
  MSXML2::IXMLDOMNodePtr node = document->selectSingleNode(xpath);
  return node ? node->get_text() : std::string("<none>");
}

// A path without a match counts 0, so the tests can also use it to show that something is absent.
int count(const MSXML2::IXMLDOMDocument2Ptr& document, const std::string& xpath) {
  return int(document->selectNodes(xpath)->get_length());
}

std::string parameter(CLumoraStream& stream, const std::string& name) {
  return stream.getParameter(name);
}

class OrderTemplateTest : public ::testing::Test {
 protected:
  // S_OK and not merely success: S_FALSE would mean that COM was already initialized on this
  // thread, so an earlier test had left its initialization open.
  void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }
  // Runs after the test body has returned, so the templates, streams and documents, all locals of
  // the bodies, have been released by then.
  void TearDown() override { CoUninitialize(); }
};

TEST_F(OrderTemplateTest, ADefaultStreamHasFreshIdentitiesTheOrderAndTheChosenServers) {
  COrderTemplate orders;
  CLumoraStream stream;
  ASSERT_TRUE(orders.applyDefault(stream));
  MSXML2::IXMLDOMDocument2Ptr doc = stream.getDocument();
  const std::regex guid("[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}");
  const std::string id = text(doc, "/*/id/@guid");
  const std::string manual = text(doc, "/*/id/@manual-stream-id");
  EXPECT_TRUE(std::regex_match(id, guid)) << id;
  EXPECT_TRUE(std::regex_match(manual, guid)) << manual;
  // The stream's guid and its manual id are made separately; one guid used for both would pass the
  // two pattern checks above.
  EXPECT_NE(id, manual);
  // The id must be generated for each stamp and not be this fixed one.
  EXPECT_NE(id, "7196EBE1-C282-4BDA-8F95-B1C6D9A6D0AD");
  EXPECT_EQ(text(doc, "/*/id/@manual-stream"), "false");
  EXPECT_EQ(text(doc, "/*/id/@default"), "true");
  EXPECT_EQ(text(doc, "/*/id/@name"), "");
  EXPECT_EQ(count(doc, "/*/request/command/parameter"), 17);
  // The first and last positions together with the count of 17 pin the parameters' order as well
  // as their number.
  EXPECT_EQ(text(doc, "/*/request/command/parameter[1]/@name"), "range");
  EXPECT_EQ(text(doc, "/*/request/command/parameter[17]/@name"), "custom");
  EXPECT_EQ(count(doc, "//order/fields/field"), 15);
  EXPECT_EQ(text(doc, "//order/sort/@field"), "creation-time");
  // Neither count can be negative, so a sum of 0 proves that both are absent: a default stream has
  // an order but no query yet.
  EXPECT_EQ(count(doc, "//order/query") + count(doc, "//order/hit-list"), 0);
  // The session's roster: the chosen available peer, not the default.
  EXPECT_EQ(count(doc, "/*/request/servers/name"), 1);
  EXPECT_EQ(text(doc, "/*/request/servers/name"), "Peer");
}

// The template keeps its roster between stamps; a broker that ended since
// is started again for the next stamp instead of failing it.
TEST_F(OrderTemplateTest, AStampAfterTheBrokerEndedStartsItAgain) {
  // One template serves both stamps, so the second one starts with a roster obtained from the
  // process that is ended below.
  COrderTemplate orders;
  CLumoraStream first;
  ASSERT_TRUE(orders.applyDefault(first));
  const pid_t broker = bustest::ownerPid("com.brevimark.Lumora.qorLumora");
  ASSERT_GT(broker, 0);
  ASSERT_EQ(kill(broker, SIGTERM), 0);
  // Without waiting for the end, the second stamp could still reach the old process and the test
  // would show nothing about starting the broker again.
  ASSERT_TRUE(bustest::processEnds(broker, 30000));
  CLumoraStream second;
  ASSERT_TRUE(orders.applyDefault(second));
  EXPECT_EQ(text(second.getDocument(), "/*/request/servers/name"), "Peer");
  const pid_t again = bustest::ownerPid("com.brevimark.Lumora.qorLumora");
  EXPECT_GT(again, 0);
  // A different process id proves a new start; a positive one alone could still be the old broker.
  EXPECT_NE(again, broker);
}

// The template reuses its last stamp while the roster reads the same, and
// a roster changed between two stamps gives the second its new servers.
TEST_F(OrderTemplateTest, EachStampFollowsTheRosterOfItsMoment) {
  IRosterPtr roster;
  ASSERT_EQ(roster.CreateInstance(CLSID_Roster, nullptr, CLSCTX_ALL), S_OK);
  // Writes the choice of both servers into the roster on every call, so a row does not depend on
  // what the row before it left. Only the first letter counts: "yes" selects the server, anything
  // else deselects it.
  const auto choose = [&](const char* local, const char* peer) {
    const std::string on = "<settings><buddy selected='true'/></settings>",
                      off = "<settings><buddy selected='false'/></settings>";
    EXPECT_EQ(roster->setClientXML("My Computer", "ShellUI", local[0] == 'y' ? on : off), S_OK);
    EXPECT_EQ(roster->setClientXML("Peer", "ShellUI", peer[0] == 'y' ? on : off), S_OK);
  };
  // Joins the names in document order with a comma after each, such as "My Computer,Peer,", so one
  // comparison covers number, names and order.
  const auto servers = [](CLumoraStream& stream) {
    std::string names;
    MSXML2::IXMLDOMNodeListPtr found = stream.getDocument()->selectNodes("/*/request/servers/name");
    for (long i = 0; i < found->get_length(); ++i) names += found->get_item(i)->get_text() + ",";
    return names;
  };
  COrderTemplate orders;
  // The first two rows are equal, so the second stamp meets an unchanged roster. The later rows
  // add a server, drop the other and finally swap both, and each must show at once in the next
  // stream.
  const struct {
    const char *local, *peer, *expected;
  } rows[] = {
      {"no", "yes", "Peer,"}, {"no", "yes", "Peer,"}, {"yes", "yes", "My Computer,Peer,"},
      {"yes", "no", "My Computer,"}, {"no", "yes", "Peer,"},
  };
  std::string lastGuid;
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.local) + " " + row.peer);
    choose(row.local, row.peer);
    CLumoraStream stream;
    ASSERT_TRUE(orders.applyDefault(stream));
    EXPECT_EQ(servers(stream), row.expected);
    // Each stamp is a stream of its own.
    const std::string guid = text(stream.getDocument(), "/*/id/@guid");
    // This matters most in the second row: although the roster is the same and the last stamp may
    // be reused, the stream must still get a new guid.
    EXPECT_NE(guid, lastGuid);
    lastGuid = guid;
  }
  // Leaves Peer as the only chosen server, which is what the other tests expect to find.
  choose("no", "yes");
}

TEST_F(OrderTemplateTest, ComposingReplacesTheTreeAndAFailedParseChangesNothing) {
  COrderTemplate orders;
  CLumoraStream stream;
  ASSERT_TRUE(orders.applyDefault(stream));
  ASSERT_TRUE(orders.composeQuery(stream, "budget report"));
  // A second composition over the first: the counts of 1 below hold only if the earlier query and
  // hit-list are taken out and not joined by new ones.
  ASSERT_TRUE(orders.composeQuery(stream, "invoice"));
  MSXML2::IXMLDOMDocument2Ptr doc = stream.getDocument();
  EXPECT_EQ(count(doc, "//order/query"), 1);
  EXPECT_EQ(count(doc, "//order/hit-list"), 1);
  EXPECT_EQ(text(doc, "//order/query/@raw-query"), "invoice");
  // The last child of the order has to be the hit-list, so the new query is placed before it and
  // not simply appended.
  EXPECT_EQ(text(doc, "//order/*[last()]/@*"), text(doc, "//order/hit-list/@*"));

  const std::string before = stream.getXML();
  // The text fails to parse at its open bracket. The stream must still hold the "invoice" query
  // afterwards, so the old tree may not be lost before the new one is known to be good.
  EXPECT_FALSE(orders.composeQuery(stream, "(unbalanced"));
  EXPECT_EQ(stream.getXML(), before);

  // Without an order: "*" and "" add the default order only; a bad text nothing.
  for (const char* none : {"*", ""}) {
    CLumoraStream bare;
    ASSERT_TRUE(orders.composeQuery(bare, none)) << none;
    EXPECT_EQ(count(bare.getDocument(), "//order/fields"), 1) << none;
    EXPECT_EQ(count(bare.getDocument(), "//order/query"), 0) << none;
  }
  CLumoraStream bare;
  const std::string bareBefore = bare.getXML();
  // On a stream without an order the failure must not leave the default order behind either.
  EXPECT_FALSE(orders.composeQuery(bare, "(unbalanced"));
  EXPECT_EQ(bare.getXML(), bareBefore);
}

// The stylesheets themselves over roster fixtures.
TEST_F(OrderTemplateTest, ServerSelectionRows) {
  // The mark of a server chosen by the user. In the rows it counts for a server that is available
  // and also for the default server, which needs no presence.
  const std::string buddy = "<client-xml><ShellUI><settings><buddy selected='true'/></settings>"
                            "</ShellUI></client-xml>";
  struct Case {
    std::string servers;
    std::string names;
  } cases[] = {
      {"", ""},
      {"<server><name>A</name></server><server presence='unavailable'><name>B</name>" + buddy +
           "</server>",
       ""},
      {"<server default='true'><name>D</name></server><server presence='available'><name>S</name>" +
           buddy + "</server><server presence='unavailable'><name>U</name>" + buddy + "</server>",
       "S,"},
      {"<server default='true'><name>D</name></server><server presence='available'><name>S</name>"
       "</server>",
       "D,"},
      {"<server default='true'><name>D1</name></server><server default='true'><name>D2</name></server>",
       "D1,"},
      {"<server default='true'><name>D</name>" + buddy + "</server><server presence='available'>"
       "<name>S</name>" + buddy + "</server>",
       "D,S,"},
      {"<server presence='Available'><name>case</name>" + buddy + "</server>", ""},
  };
  // Both stylesheets must pick the same servers. All chosen servers are taken in roster order; if
  // there are none, the first default server stands in, so D1 and D2 give "D1,". With neither, the
  // list stays empty. Presence is compared exactly: "Available" does not count as available.
  for (const char* name : {"ORDER2_XSL_TEMPLATE", "searchRequest.xsl"}) {
    MSXML2::IXMLDOMDocument2Ptr sheet = MSXML2::createDOMDocument(true);
    ASSERT_EQ(sheet->loadXML(loadResourceText(kViewerModule, 23, name)), VARIANT_TRUE) << name;
    for (const auto& c : cases) {
      MSXML2::IXMLDOMDocument2Ptr roster = MSXML2::createDOMDocument(true);
      ASSERT_EQ(roster->loadXML("<servers>" + c.servers + "</servers>"), VARIANT_TRUE);
      MSXML2::IXMLDOMDocument2Ptr out = MSXML2::createDOMDocument(true);
      roster->transformNodeToObject(sheet, out);
      // The property belongs to a document, and the output is a new one for each row, so it is set
      // here each time before the path is used.
      out->setProperty("SelectionLanguage", "XPath");
      std::string names;
      MSXML2::IXMLDOMNodeListPtr found = out->selectNodes("//servers/name");
      for (long i = 0; i < found->get_length(); ++i) names += found->get_item(i)->get_text() + ",";
      EXPECT_EQ(names, c.names) << name << ": " << c.servers;
    }
  }
  // The page's request: the same parameters but a shorter select list, no order.
  MSXML2::IXMLDOMDocument2Ptr sheet = MSXML2::createDOMDocument(true);
  // The same resource as in the loop above, this time in capitals: the lookup by name must not
  // depend on case.
  sheet->loadXML(loadResourceText(kViewerModule, 23, "SEARCHREQUEST.XSL"));
  MSXML2::IXMLDOMDocument2Ptr roster = MSXML2::createDOMDocument(true);
  roster->loadXML("<servers/>");
  MSXML2::IXMLDOMDocument2Ptr out = MSXML2::createDOMDocument(true);
  roster->transformNodeToObject(sheet, out);
  out->setProperty("SelectionLanguage", "XPath");
  EXPECT_EQ(out->get_documentElement()->get_nodeName(), "request");
  EXPECT_EQ(count(out, "/request/command/parameter"), 17);
  EXPECT_EQ(count(out, "//order"), 0);
  const std::string list = text(out, "//parameter[@name='select-list']/@value");
  EXPECT_EQ(list.find("message-size"), std::string::npos);
  // "attachment-info" has 15 characters, so this compares the end of the list and shows that
  // nothing follows that entry.
  EXPECT_EQ(list.substr(list.size() - 15), "attachment-info");
}

TEST_F(OrderTemplateTest, TheWizardsAnswerBecomesTheStreamsParametersAndOrder) {
  CQueryBuilder builder;
  // The builder hands out its own document, not a copy: what is loaded into it here as the
  // wizard's answer is what buildStream reads.
  MSXML2::IXMLDOMDocument2Ptr answer = builder.getDocument();
  ASSERT_EQ(answer->loadXML(
                "<query-builder><query2><query type='and' raw-query='budget'>"
                "<query type='term' term='budget' field='' raw-query='budget' origin='user'/>"
                "<query type='term' term='x' field='' raw-query='after' origin='wizard'/>"
                "</query></query2>"
                "<query content='yes' title='no' filename='yes'>budget</query>"
                "<types action='include'><type name='Email' selected='yes'>Email</type>"
                "<type name='PDF' selected='no'>PDF</type></types>"
                "<date-constraint value='after' date1='2004/3/9 23:59:59' date2='no-date'/>"
                "<sort order='ascending'>title</sort></query-builder>"),
            VARIANT_TRUE);
  CLumoraStream stream;
  ASSERT_TRUE(builder.buildStream(stream));
  EXPECT_EQ(parameter(stream, "query"), "budget");
  // Only selected types are listed, so PDF with selected='no' is left out.
  EXPECT_EQ(parameter(stream, "document-types"), "Email");
  EXPECT_EQ(parameter(stream, "date-constraint"), "after");
  EXPECT_EQ(parameter(stream, "date1"), "2004/3/9 23:59:59");
  // With a constraint set, a date that is not given becomes "none", while the given one is passed
  // on unchanged.
  EXPECT_EQ(parameter(stream, "date2"), "none");
  EXPECT_EQ(parameter(stream, "query-title"), "no");
  EXPECT_EQ(parameter(stream, "sort-field"), "title");
  EXPECT_EQ(parameter(stream, "sort-order"), "ascending");
  MSXML2::IXMLDOMDocument2Ptr doc = stream.getDocument();
  EXPECT_EQ(text(doc, "//order/sort/@order"), "ascending");
  // Two children of the order come before the query, which is therefore the third. Its inner terms
  // stay nested and keep their origin, as the next line checks.
  EXPECT_EQ(text(doc, "//order/*[3]/@type"), "and");
  EXPECT_EQ(text(doc, "//order/query/query[1]/@origin"), "user");
}

TEST_F(OrderTemplateTest, EmptyWizardRunsAndTheTypeAndDateRows) {
  // With the action "all" the type list is empty even though Email is selected. "exclude" puts a
  // "!" before each selected type: Email and PDF give "!Email,!PDF", and the unselected Word is
  // missing. Without a constraint both dates are empty, whereas "before" fills the unused second
  // date with "none", whatever the wizard had there.
  struct Case {
    std::string types, date;
    std::string documentTypes, constraint, date1, date2;
  } cases[] = {
      {"<types action='all'><type name='Email' selected='yes'/></types>",
       "<date-constraint value='none' date1='no-date' date2='no-date'/>", "", "none", "", ""},
      {"<types action='exclude'><type name='Email' selected='yes'/><type name='PDF' selected='yes'/>"
       "<type name='Word' selected='no'/></types>",
       "<date-constraint value='range' date1='2004/1/1 0:0:0' date2='2004/2/1 0:0:0'/>",
       "!Email,!PDF", "range", "2004/1/1 0:0:0", "2004/2/1 0:0:0"},
      {"", "<date-constraint value='before' date1='2005/1/1 0:0:0' date2='x'/>", "", "before",
       "2005/1/1 0:0:0", "none"},
  };
  for (const auto& c : cases) {
    CQueryBuilder builder;
    builder.getDocument()->loadXML("<query-builder><query2/>"
                                   "<query content='yes' title='yes' filename='yes'>*</query>" +
                                   c.types + c.date +
                                   "<sort order='descending'>url</sort></query-builder>");
    CLumoraStream stream;
    ASSERT_TRUE(builder.buildStream(stream));
    // The wizard's "*" stands for no query: the parameter becomes empty, and the order gets no
    // query element, as the last check of the loop shows.
    EXPECT_EQ(parameter(stream, "query"), "") << c.types;
    EXPECT_EQ(parameter(stream, "document-types"), c.documentTypes) << c.types;
    EXPECT_EQ(parameter(stream, "date-constraint"), c.constraint) << c.date;
    EXPECT_EQ(parameter(stream, "date1"), c.date1) << c.date;
    EXPECT_EQ(parameter(stream, "date2"), c.date2) << c.date;
    EXPECT_EQ(parameter(stream, "sort-field"), "url");
    EXPECT_EQ(count(stream.getDocument(), "//order/query"), 0);
  }
}

TEST_F(OrderTemplateTest, BracesInTheWizardsTextsStayText) {
  CQueryBuilder builder;
  // Braces in an attribute of a stylesheet enclose an expression to be evaluated. Texts typed by
  // the user must not be taken for one, so the path and the function call have to arrive literally
  // in the parameters and in the order.
  builder.getDocument()->loadXML(
      "<query-builder><query2><query type='term' term='{//password}' field='' "
      "raw-query='{//password}' origin='user'/></query2>"
      "<sort order='descending'>{name(/*)}</sort></query-builder>");
  CLumoraStream stream;
  ASSERT_TRUE(builder.buildStream(stream));
  EXPECT_EQ(parameter(stream, "query"), "{//password}");
  EXPECT_EQ(parameter(stream, "sort-field"), "{name(/*)}");
  EXPECT_EQ(text(stream.getDocument(), "//order/query/@term"), "{//password}");
  EXPECT_EQ(stream.getXML().find("hidden"), std::string::npos);
}

TEST(ContactQueryAndTemplate, EscapeBracesDoublesEachBrace) {
  // A doubled brace stands for a single literal one in a stylesheet attribute. Every brace is
  // doubled by itself, even next to another, so the two at the end become four.
  EXPECT_EQ(escapeBraces("a{b}c{{"), "a{{b}}c{{{{");
  EXPECT_EQ(escapeBraces(""), "");
}

}  // namespace
