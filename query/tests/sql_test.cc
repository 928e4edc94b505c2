// The query stylesheet: order requests to content-index SQL, the field map
// it carries, and its two extension functions.
#include "request_support.h"

#include "platform/com/testing/bustest.h"
#include "query/cirequest.h"
#include "query/fieldmap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

using namespace querytest;

namespace {

// Checks how orders become SQL, how time terms turn into UTC bounds and how the field map answers
// lookups. The SQL tests fill an Order, build a request document from it, run the transform and
// compare the resulting statement or declarations with exact strings. Trees that the query
// language would not build are appended to the order element by hand. The helper translate cuts
// the query part out between a fixed head and kWhereTail, so a change to the surrounding WHERE
// text must be made here as well. The time tests change process-wide state, the TZ variable and
// the clock, which their fixture puts back.
constexpr const char* kWhereTail =
    "NOT ((LUMORA_CONTENT_TYPE IS NULL) OR (attrib >= 0x2 AND attrib <= 0x6) OR (attrib >= 0x22 AND attrib <= 0x26))";

// The default set serves the LUMORA_ columns; a column of another set, such as DOC_KEYWORDS, must
// pass its own. Property 3 named LUMORA_CONTENT_TYPE gives SET PROPERTYNAME, the quoted set, then
// PROPID 3 AS LUMORA_CONTENT_TYPE.
std::string declaration(int property, const std::string& name,
                        const std::string& set = "AA69B8CB-2620-4097-81F9-1CC3D0E15C2C") {
  return "SET PROPERTYNAME '" + set + "' PROPID " + std::to_string(property) + " AS " + name;
}

// The WHERE clause's query part of a text, against one catalog.
std::string translate(const std::string& text) {
  Order order;
  order.catalogs = {{"LumoraLocal"}};
  order.query = text;
  const std::string select = selectOf(order);
  const std::string head = "WHERE (SIZE >= 0) AND (";
  const std::string tail = std::string(") AND ") + kWhereTail;
  // Both markers include a parenthesis of the group around the query part, so the result comes
  // back without that outer pair. The tail is searched from the end, to take the last match in the
  // statement.
  const size_t from = select.find(head);
  const size_t to = select.rfind(tail);
  // An order without query text has no such group. The whole statement is returned then, so the
  // failed comparison shows it instead of a slice computed from npos.
  if (from == std::string::npos || to == std::string::npos) return "unexpected: " + select;
  return select.substr(from + head.size(), to - from - head.size());
}

// The equals sign keeps an attribute that is present but empty ("=") apart from one that is absent
// ("(none)").
std::string attributeText(const MSXML2::IXMLDOMElementPtr& element, const char* name) {
  _variant_t value = element->getAttribute(name);
  return value.vt == VT_BSTR ? "=" + value.bstrVal : "(none)";
}

// Leaves the query text empty; the tests using it append a query element of their own to the
// order.
Order oneCatalog() {
  Order order;
  order.catalogs = {{"LumoraLocal"}};
  return order;
}

}  // namespace

TEST(RequestToSql, WorkedExampleOfTheDefaultStream) {
  Order order;
  order.catalogs = {{"LumoraLocal", "local"}, {"LumoraEmail", "email"}};
  order.query = "tax report OR invoice";
  MSXML2::IXMLDOMDocument2Ptr sql = toSql(makeRequest(order));
  EXPECT_EQ(sql->get_documentElement()->get_nodeName(), "sql");
  MSXML2::IXMLDOMNodeListPtr children = sql->get_documentElement()->get_childNodes();
  ASSERT_EQ(children->get_length(), 2);
  EXPECT_EQ(children->get_item(0)->get_nodeName(), "fields");
  EXPECT_EQ(children->get_item(1)->get_nodeName(), "query");
  // The comparison is sensitive to order, and the order is not numeric: PROPID 12 stands between 7
  // and 9. WRITE and PATH are selected below without being declared.
  EXPECT_EQ(declarationsOf(order),
            (std::vector<std::string>{
                declaration(3, "LUMORA_CONTENT_TYPE"), declaration(4, "LUMORA_ID"),
                declaration(5, "LUMORA_SUBJECT"), declaration(6, "LUMORA_SUMMARY"), declaration(7, "LUMORA_TO"),
                declaration(12, "LUMORA_FROM"), declaration(9, "LUMORA_NUM_ATTACHMENTS"),
                declaration(10, "LUMORA_ATTACHMENT_INFO"), declaration(11, "LUMORA_TITLE"),
                declaration(13, "LUMORA_MESSAGE_SIZE"), declaration(14, "LUMORA_CATALOG_TYPE")}));
  // Adjacent words are joined by AND, which binds tighter than OR: tax and report form one group,
  // and invoice is the alternative. Two catalogs become a parenthesized UNION ALL, while a single
  // one is named directly after FROM.
  EXPECT_EQ(
      sql->selectSingleNode("/sql/query")->get_text(),
      "SELECT WRITE, PATH, LUMORA_CONTENT_TYPE, LUMORA_ID, LUMORA_SUBJECT, LUMORA_SUMMARY, LUMORA_TO, LUMORA_FROM, "
      "LUMORA_NUM_ATTACHMENTS, LUMORA_ATTACHMENT_INFO, LUMORA_TITLE, LUMORA_MESSAGE_SIZE, LUMORA_CATALOG_TYPE FROM "
      "(TABLE \"LumoraLocal\"..SCOPE() UNION ALL TABLE \"LumoraEmail\"..SCOPE()) WHERE (SIZE >= 0) AND ((((CONTAINS( "
      "ALL, '\"tax\"' )) AND (CONTAINS( ALL, '\"report\"' ))) OR (CONTAINS( ALL, '\"invoice\"' )))) AND NOT "
      "((LUMORA_CONTENT_TYPE IS NULL) OR (attrib >= 0x2 AND attrib <= 0x6) OR (attrib >= 0x22 AND attrib <= 0x26)) "
      "ORDER BY WRITE DESC");
}

// A NOT without a left operand is given the always-present (Size >= 0) to subtract from, whereas
// "report AND NOT memo" uses report itself. In "NOT memo AND report" the NOT covers memo alone and
// forms its own group before the AND. A trailing * turns = into LIKE and != into NOT LIKE, with %
// in its place.
TEST(RequestToSql, TreeTranslation) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"title contains annual", "(CONTAINS( LUMORA_TITLE, '\"annual\"' ))"},
      {"NOT memo", "((Size >= 0) AND ( NOT (CONTAINS( ALL, '\"memo\"' ))))"},
      {"report AND NOT memo", "((CONTAINS( ALL, '\"report\"' )) AND ( NOT (CONTAINS( ALL, '\"memo\"' ))))"},
      {"NOT memo AND report",
       "(((Size >= 0) AND ( NOT (CONTAINS( ALL, '\"memo\"' )))) AND (CONTAINS( ALL, '\"report\"' )))"},
      {"report OR NOT memo",
       "((CONTAINS( ALL, '\"report\"' )) OR ((Size >= 0) AND ( NOT (CONTAINS( ALL, '\"memo\"' )))))"},
      {"creation-time = 2003*", "(WRITE LIKE '2003%')"},
      {"creation-time != 2003*", "(WRITE NOT LIKE '2003%')"},
      {"subject = budget", "(LUMORA_SUBJECT = 'budget')"},
      {"size > 1000", "(size > '1000')"},
      // Single quotes are doubled in every single-quoted literal.
      {"\"don't stop\"", "(CONTAINS( ALL, '\"don''t stop\"' ))"},
      {"subject = \"it's\"", "(LUMORA_SUBJECT = 'it''s')"},
      {"subject = \"o'*\"", "(LUMORA_SUBJECT LIKE 'o''%')"},
  };
  for (const Case& c : cases) EXPECT_EQ(translate(c.text), c.expected) << c.text;
}

TEST(RequestToSql, DoubleQuotesInATermAreDoubled) {
  // The query language keeps no double quote inside a term, but requests
  // from elsewhere may carry one.
  MSXML2::IXMLDOMDocument2Ptr request = makeRequest(oneCatalog());
  MSXML2::IXMLDOMElementPtr term = request->createElement("query");
  term->setAttribute("type", _variant_t("term"));
  // Two layers of quoting apply: the phrase stands in double quotes inside a single-quoted
  // literal. So "hi" has its double quotes doubled for the inner layer and o'k becomes o''k for
  // the outer one.
  term->setAttribute("term", _variant_t("say \"hi\" o'k"));
  // An empty field searches ALL.
  term->setAttribute("field", _variant_t(""));
  request->selectSingleNode("/request/command/order")->appendChild(term);
  const std::string select = toSql(request)->selectSingleNode("/sql/query")->get_text();
  EXPECT_NE(select.find("(CONTAINS( ALL, '\"say \"\"hi\"\" o''k\"' ))"), std::string::npos) << select;
}

// In the first case the blanks, the parentheses and the >= fall out of the field, leaving
// SIZE0ORPATH as one harmless-looking but unknown name. LIKE is refused as a request operator even
// though the stylesheet writes it itself for a trailing *.
TEST(RequestToSql, FieldsAndOperatorsFromElsewhereCannotReshapeTheWhereClause) {
  // Trees that the query language does not build (saved streams, page
  // script): an unmapped field keeps its name characters only, and an
  // operator that is not the language's ends the transform.
  const struct {
    const char* tree;
    const char* where;  // null: the transform fails
  } cases[] = {
      {"<query type='comparison' operator='=' field='SIZE &gt;= 0) OR (PATH' term='x'/>",
       "(SIZE0ORPATH = 'x')"},
      {"<query type='term' field='ALL, &apos;x&apos;)) OR ((SIZE' term='x'/>",
       "(CONTAINS( ALLxORSIZE, '\"x\"' ))"},
      {"<query type='comparison' operator='= &apos;&apos;) OR (SIZE &gt;=' field='subject' term='0'/>",
       nullptr},
      {"<query type='comparison' operator='LIKE' field='subject' term='%'/>", nullptr},
      {"<query type='boolean' operator=') OR (SIZE &gt;= 0) OR ('>"
       "<query type='term' field='' term='a'/><query type='term' field='' term='b'/></query>",
       nullptr},
  };
  for (const auto& c : cases) {
    // A new request for each case, so that query elements of earlier cases do not pile up in one
    // order.
    MSXML2::IXMLDOMDocument2Ptr request = makeRequest(oneCatalog());
    MSXML2::IXMLDOMDocument2Ptr tree = MSXML2::createDOMDocument(false);
    ASSERT_EQ(tree->loadXML(c.tree), VARIANT_TRUE) << c.tree;
    request->selectSingleNode("/request/command/order")->appendChild(tree->get_documentElement());
    if (!c.where) {
      EXPECT_THROW(toSql(request), _com_error) << c.tree;
      continue;
    }
    const std::string select = toSql(request)->selectSingleNode("/sql/query")->get_text();
    // Searching with the opening and the closing of the group included proves that the fragment is
    // the entire query part, with nothing added before or after it.
    EXPECT_NE(select.find(std::string("WHERE (SIZE >= 0) AND (") + c.where + ") AND NOT ("),
              std::string::npos)
        << select;
  }
}

// Splitting in halves needs about 15 levels for 20000 characters, since 2 to the power of 15 is
// 32768; one level per quote would need 20000. Each apostrophe is doubled, hence the 40000
// expected.
TEST(RequestToSql, ManyApostrophesStayWithinTheTransformsLimits) {
  // The literal is written by halves, so a long run of quotes cannot hit the
  // template recursion limit.
  std::string term(20000, '\'');
  MSXML2::IXMLDOMDocument2Ptr request = makeRequest(oneCatalog());
  MSXML2::IXMLDOMElementPtr comparison = request->createElement("query");
  comparison->setAttribute("type", _variant_t("comparison"));
  comparison->setAttribute("operator", _variant_t("="));
  comparison->setAttribute("term", _variant_t(term));
  comparison->setAttribute("field", _variant_t("subject"));
  request->selectSingleNode("/request/command/order")->appendChild(comparison);
  const std::string select = toSql(request)->selectSingleNode("/sql/query")->get_text();
  EXPECT_NE(select.find("(LUMORA_SUBJECT = '" + std::string(40000, '\'') + "')"), std::string::npos);
}

TEST(RequestToSql, SelectListFromClauseAndSort) {
  Order order;
  order.catalogs = {{"LumoraLocal"}};
  // Fields the map does not know are dropped; map order, not request order.
  order.fields = {"title", "last-modified-time", "creation-time", "url", "keywords"};
  // The sort field is given by its request name and written as its column, here LUMORA_TITLE.
  order.sortField = "title";
  order.sortOrder = "ascending";
  // Without query text the WHERE clause goes straight from the size test to the NOT group. The
  // request's creation-time adds no second WRITE, and url adds no column beyond the fixed WRITE
  // and PATH.
  EXPECT_EQ(selectOf(order), std::string("SELECT WRITE, PATH, LUMORA_TITLE, DOC_KEYWORDS FROM \"LumoraLocal\"..SCOPE() "
                                         "WHERE (SIZE >= 0) AND ") +
                                 kWhereTail + " ORDER BY LUMORA_TITLE ASC");
  // The content type is declared whatever the order asks: the WHERE clause reads it.
  EXPECT_EQ(declarationsOf(order), (std::vector<std::string>{
                                       declaration(3, "LUMORA_CONTENT_TYPE"), declaration(11, "LUMORA_TITLE"),
                                       declaration(5, "DOC_KEYWORDS", "F29F85E0-4FF9-1068-AB91-08002B27B3D9")}));
  // Another order word: no direction.
  order.sortOrder = "random";
  EXPECT_NE(selectOf(order).find("ORDER BY LUMORA_TITLE" + std::string()), std::string::npos);
  // The expected text is 21 characters long, so this proves that the statement ends there. The
  // search above would also pass with ASC or DESC behind the column.
  EXPECT_EQ(selectOf(order).substr(selectOf(order).size() - 21), "ORDER BY LUMORA_TITLE");
  // Disabled catalogs are not searched; a quote in a name is doubled.
  order.catalogs = {{"Off", "net", false}, {"My \"Docs\""}, {"Mail", "email"}};
  // With Off left out, two catalogs remain and are joined. The three quotes after Docs are the
  // doubled quote of the name followed by the closing one.
  EXPECT_NE(selectOf(order).find("FROM (TABLE \"My \"\"Docs\"\"\"..SCOPE() UNION ALL TABLE \"Mail\"..SCOPE()) WHERE"),
            std::string::npos);
}

// Columns that only the query reads need a declaration too: the order asks for url alone, yet
// title and feed-name are declared because the WHERE clause uses them.
TEST(RequestToSql, FieldsOfTheQueryTreeAreDeclared) {
  Order order;
  order.catalogs = {{"LumoraLocal"}};
  order.fields = {"url"};
  order.query = "title contains annual AND feed-name = news";
  EXPECT_EQ(declarationsOf(order), (std::vector<std::string>{declaration(3, "LUMORA_CONTENT_TYPE"),
                                                             declaration(11, "LUMORA_TITLE"),
                                                             declaration(16, "LUMORA_FEED_NAME")}));
}

// ------------------------------------------------------------------ time terms
class TimeTerms : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied into a string, since the pointer from getenv may become invalid at the setenv below.
    savedTz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    // Five hours behind UTC, daylight-saving time from the second Sunday of
    // March to the first Sunday of November (no time-zone files needed).
    setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
    // Makes the C library take over the new zone; localtime_r is not required to look at TZ again
    // by itself.
    tzset();
  }
  void TearDown() override {
    if (savedTz_) setenv("TZ", savedTz_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
    // Drops the clock that a test injected, so its fixed time does not outlast the test.
    qorquery::setClock(nullptr);
  }
  // Uses timegm because mktime would read the fields in the fixture's zone. A tm counts years from
  // 1900 and months from 0, so January 2024 is stored as 124 and 0.
  static std::time_t utc(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return timegm(&tm);
  }
  // Empty when TZ was not set at all, which TearDown restores by unsetting it; an empty string
  // would be a different setting.
  std::optional<std::string> savedTz_;
};

TEST_F(TimeTerms, DaysAndHoursAreLocalBoundsWrittenInUtc) {
  // 2024-01-15 02:30:20 UTC is 2024-01-14 21:30:20 local (EST).
  const std::time_t now = utc(2024, 1, 15, 2, 30, 20);
  // The operator chooses the edge of the period: >=, < and = take its first second, <= and > its
  // last. Offsets count days for the day words and hours for now, whose period is one minute:
  // now+2 at 02:30:20 with <= gives 04:30:59. A match replaces the entire term, so "since"
  // disappears.
  struct Case {
    const char* term;
    const char* op;
    const char* expected;
  } cases[] = {
      {"today", ">=", "2024/01/14 05:00:00"},      // local midnight of the 14th
      {"today", "<=", "2024/01/15 04:59:59"},      // its last second
      {"today", ">", "2024/01/15 04:59:59"},
      {"today", "<", "2024/01/14 05:00:00"},
      {"TODAY-7", ">=", "2024/01/07 05:00:00"},
      {"today + 2", "=", "2024/01/16 05:00:00"},
      {"yesterday", ">=", "2024/01/13 05:00:00"},
      {"tomorrow", "<=", "2024/01/16 04:59:59"},
      {"tomorrow-1", ">=", "2024/01/14 05:00:00"},
      {"now", ">=", "2024/01/15 02:30:00"},
      {"now+2", "<=", "2024/01/15 04:30:59"},
      {"now - 3", ">", "2024/01/14 23:30:59"},
      {"since today", ">=", "2024/01/14 05:00:00"},  // found anywhere in the term
      {"2003/05/01", ">=", "2003/05/01"},            // anything else unchanged
      {"someday", ">=", "someday"},
  };
  for (const Case& c : cases) EXPECT_EQ(qorquery::expandTimeTerm(c.term, c.op, now), c.expected) << c.term << c.op;
}

TEST_F(TimeTerms, LongTermsAndHugeOffsets) {
  const std::time_t now = utc(2024, 1, 15, 2, 30, 20);
  const std::string blanks(1 << 20, ' ');
  EXPECT_EQ(qorquery::expandTimeTerm(blanks, ">=", now), blanks);
  // Blanks do not count, however many: two hours before 02:30 is 00:30:00.
  EXPECT_EQ(qorquery::expandTimeTerm(blanks + "now -" + blanks + "2", ">=", now), "2024/01/15 00:30:00");
  // This offset exceeds a signed 64-bit integer. The next one fits in 32 bits but leads some
  // 270,000 years ahead; in both cases the term comes back unchanged.
  EXPECT_EQ(qorquery::expandTimeTerm("today-99999999999999999999", ">=", now), "today-99999999999999999999");
  EXPECT_EQ(qorquery::expandTimeTerm("today+99999999", ">=", now), "today+99999999");
}

TEST_F(TimeTerms, DaysFollowTheCalendarAcrossDaylightSavingChanges) {
  // 2024-03-11 12:00 local (EDT, UTC-4); seven days back is in EST (UTC-5).
  const std::time_t now = utc(2024, 3, 11, 16, 0, 0);
  EXPECT_EQ(qorquery::expandTimeTerm("today", ">=", now), "2024/03/11 04:00:00");
  // Taking seven times 24 hours off would give 04:00:00, which is 23:00 local on the 3rd. The day
  // is counted on the calendar first and its midnight converted afterwards.
  EXPECT_EQ(qorquery::expandTimeTerm("today-7", ">=", now), "2024/03/04 05:00:00");
  // The 10th has only 23 hours, from 05:00:00 UTC to this last second.
  EXPECT_EQ(qorquery::expandTimeTerm("today-1", "<=", now), "2024/03/11 03:59:59");
}

TEST_F(TimeTerms, TheStylesheetReadsTheInjectedClock) {
  // From here on the expansion runs inside the transform, which is handed no time and must ask the
  // clock.
  qorquery::setClock([] { return utc(2024, 1, 15, 2, 30, 20); });
  EXPECT_EQ(translate("creation-time >= today-7"), "(WRITE >= '2024/01/07 05:00:00')");
  // The last second of the 7th, local time, falls on the 8th in UTC.
  EXPECT_EQ(translate("creation-time <= today-7"), "(WRITE <= '2024/01/08 04:59:59')");
  EXPECT_EQ(translate("creation-time > now"), "(WRITE > '2024/01/15 02:30:59')");
  // The query language splits an unquoted now+2; quoted it is one term.
  EXPECT_EQ(translate("creation-time <= \"now+2\""), "(WRITE <= '2024/01/15 04:30:59')");
  EXPECT_EQ(translate("creation-time >= \"today - 7\""), "(WRITE >= '2024/01/07 05:00:00')");
  // The LIKE rule comes first: no expansion.
  EXPECT_EQ(translate("creation-time = today*"), "(WRITE LIKE 'today%')");
}

// Handles the double-quote layer alone. Doubling single quotes here as well would leave four of
// them once the stylesheet had doubled them again.
TEST(FormatTerm, QuotesAndDoublesDoubleQuotes) {
  EXPECT_EQ(qorquery::formatTerm("tax"), "\"tax\"");
  EXPECT_EQ(qorquery::formatTerm("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(qorquery::formatTerm(""), "\"\"");
  EXPECT_EQ(qorquery::formatTerm("it's"), "\"it's\"");  // single quotes are the stylesheet's business
}

// ------------------------------------------------------------------ field map
TEST(FieldMapSource, TheStylesheetCarriesEveryEntryOfTheSourceInOrder) {
  MSXML2::IXMLDOMDocument2Ptr source = MSXML2::createDOMDocument(false);
  ASSERT_EQ(source->load(_variant_t(std::string(LUMORA_TEST_SOURCE_DIR) + "/fieldmap.xml")), VARIANT_TRUE);
  MSXML2::IXMLDOMDocument2Ptr stylesheet = qorquery::loadStylesheet(qorquery::stylesheetText());
  MSXML2::IXMLDOMNodeListPtr expected = source->selectNodes("/field-map/field");
  MSXML2::IXMLDOMNodeListPtr actual = stylesheet->selectNodes("/*/xsl:variable[@name = 'field-map']/field");
  // A literal count, repeated for the FieldMap below: a new entry in fieldmap.xml needs both
  // numbers raised.
  ASSERT_EQ(expected->get_length(), 24);
  ASSERT_EQ(actual->get_length(), expected->get_length());
  for (long i = 0; i < expected->get_length(); ++i) {
    // Entries are paired by position, because the select list follows the order of the map.
    MSXML2::IXMLDOMElementPtr e = expected->get_item(i), a = actual->get_item(i);
    for (const char* attribute : {"name", "match", "property-set", "property", "undoEmailHack"})
      EXPECT_EQ(attributeText(a, attribute), attributeText(e, attribute)) << i << " " << attribute;
  }
  // The entries an older map of the broker lacked.
  for (const char* match : {"attrib", "file-attributes", "intended-time", "archive-name"})
    EXPECT_TRUE(stylesheet->selectSingleNode(std::string("/*/xsl:variable/field[@match = '") + match + "']"))
        << match;

  qorquery::FieldMap map(stylesheet);
  EXPECT_EQ(map.size(), 24u);
  // toXmlName leads from column to request name and toColumn the other way; a name without an
  // entry is returned as it came.
  EXPECT_EQ(map.toXmlName("LUMORA_SUBJECT"), "subject");
  EXPECT_EQ(map.toColumn("creation-time"), "WRITE");
  EXPECT_EQ(map.toColumn("last-modified-time"), "last-modified-time");  // unknown: unchanged
  EXPECT_EQ(map.toXmlName("x'] | /*[@a='"), "x'] | /*[@a='");           // never XPath
  EXPECT_TRUE(map.carriesEmailAddress("LUMORA_FROM"));
  EXPECT_TRUE(map.carriesEmailAddress("LUMORA_CC"));
  EXPECT_FALSE(map.carriesEmailAddress("LUMORA_SUBJECT"));
}

