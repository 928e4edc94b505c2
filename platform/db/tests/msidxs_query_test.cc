// Queries of the content index through ADO ("provider=msidxs;") on real
// catalog files: the statements the system generates, the conditions of
// the dialect, typed values, order, several catalogs, and failures.
#include "msidxs_fixture.h"

#include "db_test_support.h"
#include "platform/index/catalog_state.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>

using namespace ADODB;
using namespace msxtest;

namespace {

// SetUp runs these one by one, and each binds a column name to a property, given by its set and
// number. The numbers do not follow the names: 11 is LUMORA_TITLE, and LUMORA_FROM is 12, not 8. A
// document reaches a column only if it was stored under the same number, as text(kLumoraSet, 12,
// ...) is read back through LUMORA_FROM. Number 18 is absent on purpose here: the union test
// declares it itself.
constexpr const char* kDeclarations[] = {
    "SET PROPERTYNAME 'AA69B8CB-2620-4097-81F9-1CC3D0E15C2C' PROPID 3 AS LUMORA_CONTENT_TYPE",
    "SET PROPERTYNAME 'AA69B8CB-2620-4097-81F9-1CC3D0E15C2C' PROPID 4 AS LUMORA_ID",
    "SET PROPERTYNAME 'AA69B8CB-2620-4097-81F9-1CC3D0E15C2C' PROPID 5 AS LUMORA_SUBJECT",
    "SET PROPERTYNAME 'AA69B8CB-2620-4097-81F9-1CC3D0E15C2C' PROPID 6 AS LUMORA_SUMMARY",
    "SET PROPERTYNAME 'AA69B8CB-2620-4097-81F9-1CC3D0E15C2C' PROPID 7 AS LUMORA_TO",
    "SET PROPERTYNAME 'AA69B8CB-2620-4097-81F9-1CC3D0E15C2C' PROPID 12 AS LUMORA_FROM",
    "SET PROPERTYNAME 'AA69B8CB-2620-4097-81F9-1CC3D0E15C2C' PROPID 9 AS LUMORA_NUM_ATTACHMENTS",
    "SET PROPERTYNAME 'AA69B8CB-2620-4097-81F9-1CC3D0E15C2C' PROPID 10 AS LUMORA_ATTACHMENT_INFO",
    "SET PROPERTYNAME 'AA69B8CB-2620-4097-81F9-1CC3D0E15C2C' PROPID 11 AS LUMORA_TITLE",
    "SET PROPERTYNAME 'AA69B8CB-2620-4097-81F9-1CC3D0E15C2C' PROPID 13 AS LUMORA_MESSAGE_SIZE",
    "SET PROPERTYNAME 'AA69B8CB-2620-4097-81F9-1CC3D0E15C2C' PROPID 14 AS LUMORA_CATALOG_TYPE",
};

// The exclusion every generated query ends with.
constexpr const char* kVisible =
    "NOT ((LUMORA_CONTENT_TYPE IS NULL) OR (attrib >= 0x2 AND attrib <= 0x6) OR (attrib >= 0x22 AND attrib <= 0x26))";

// Works on a copy and compares bytes, so '.' comes before the letters and ".hidden.txt" leads. The
// expected lists of the condition tests must be written in this order, since those queries ask for
// none.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Gives each test two fresh catalogs and a connection that knows the declared names. The order of
// the members matters: they are destroyed in reverse, so the connection goes first and the
// directory that holds the catalog files goes last.
class MsidxsQuery : public ::testing::Test {
 protected:
  // The sizes, dates and attributes below are chosen so that the conditions in the tests fall
  // exactly on or beside them. Changing one value, or adding a document, changes the expected rows
  // of several tests.
  void SetUp() override {
    local = std::make_unique<Catalog>("LumoraLocal", dir.file("local"));
    email = std::make_unique<Catalog>("LumoraEmail", dir.file("email"));
    local->cacheSystemProperties();
    email->cacheSystemProperties();
    email->cache(kLumoraSet, 18, "", VT_LPWSTR);  // status: only mail has it

    // The default attribute 0x20 lies between the two ranges that kVisible excludes, 0x2 to 0x6
    // and 0x22 to 0x26, so a document made without an explicit attribute passes that filter.
    auto doc = [](std::string path, int64_t size, int64_t write, std::string contents, std::vector<Value> values,
                  uint32_t attrib = 0x20) {
      Document d;
      d.path = std::move(path);
      d.size = size;
      d.write = write;
      d.contents = std::move(contents);
      d.values = std::move(values);
      d.attrib = attrib;
      return d;
    };
    const std::string plain = "text/plain";
    // The write time carries 1234567 ticks beyond 13:45:30. The tests expect WRITE to drop them:
    // this file equals '2003/01/15 13:45:30' and is not greater than it.
    local->add(doc("/docs/tax-report.txt", 1200, ticks(2003, 1, 15, 13, 45, 30) + 1234567,
                   "The annual tax report for 2003",
                   {text(kLumoraSet, 3, plain), text(kLumoraSet, 11, "Annual Tax Report"),
                    text(kSummarySet, 5, "finance; tax"), text(kLumoraSet, 14, "local")}));
    // Its size of 800 is 0x320, which puts the file exactly on the limit of the hexadecimal
    // condition size >= 0x320.
    local->add(doc("/docs/invoice.html", 800, ticks(2003, 2, 1, 8), "Invoice 42 for consulting",
                   {text(kLumoraSet, 3, "text/html"), text(kLumoraSet, 11, "Invoice")}));
    // Holds both "tax" and "report" but not in a row, so it answers the two words joined by AND
    // and not the phrase "tax report". "notes" stands only in its title, which separates a search
    // of ALL from one of Contents. It was written in the last second of 2002, for the limit of a
    // <= comparison.
    local->add(doc("/docs/report-tax.txt", 50, ticks(2002, 12, 31, 23, 59, 59), "report about the tax office",
                   {text(kLumoraSet, 3, plain), text(kLumoraSet, 11, "Office notes")}));
    // The text would match the tax queries, but attribute 0x22 is the lower end of the second
    // excluded range. It therefore shows up only in queries that leave kVisible out.
    local->add(doc("/docs/.hidden.txt", 100, ticks(2003, 3, 1), "tax report hidden copy", {text(kLumoraSet, 3, plain)},
                   0x22));
    // With no property values its LUMORA_CONTENT_TYPE is NULL, the other reason for which kVisible
    // drops a document whose text matches.
    local->add(doc("/docs/notype.bin", 100, ticks(2003, 4, 1), "tax report without type", {}));
    // The title is stored under the summary set, so DOCTITLE finds it and LUMORA_TITLE does not.
    // The apostrophe in the body serves the quoting tests.
    local->add(doc("/docs/memo.txt", 300, ticks(2003, 1, 20, 10), "Memo: don't stop the presses",
                   {text(kLumoraSet, 3, plain), text(kSummarySet, 2, "Memo")}));
    // "reporting" matches the prefix repo* but not the whole word "report". Attribute 0x21 is one
    // below the second excluded range, so the file stays visible.
    local->add(doc("/docs/readonly.txt", 0, ticks(2003, 1, 10), "quarterly reporting numbers",
                   {text(kLumoraSet, 3, plain)}, 0x21));
    // Has a content type but no body text. It tells whether a condition needs words: "*" still
    // finds it.
    local->add(doc("/docs/empty.dat", 0, ticks(2003, 1, 11), "", {text(kLumoraSet, 3, "application/octet-stream")}));

    const std::string mail = "message/rfc822";
    // The only message with property 18, and the one with the richest set of values; the typed
    // reads of the stream query use its numbers.
    email->add(doc("/mail/1.eml", 4096, ticks(2003, 1, 25, 9), "Please pay the invoice",
                   {text(kLumoraSet, 3, mail), text(kLumoraSet, 5, "Invoice due"),
                    text(kLumoraSet, 12, "Ann;;ann@example.com"), text(kLumoraSet, 7, "bob@example.com"),
                    integer(kLumoraSet, 9, 2), integer(kLumoraSet, 13, 4096), text(kLumoraSet, 18, "read")}));
    // Leaves out properties 7, 13 and 18, so those columns are NULL for it although its catalog
    // has values of them for the first message.
    email->add(doc("/mail/2.eml", 2048, ticks(2003, 1, 5, 12), "Tax report attached",
                   {text(kLumoraSet, 3, mail), text(kLumoraSet, 5, "Tax report"),
                    text(kLumoraSet, 12, "Carl;;carl@example.com"), integer(kLumoraSet, 9, 1)}));
    // Matches neither "tax" nor "invoice", and with 512 bytes it is the only message under 1000.
    // The subject is lower case, for comparisons and sorting against the capitalised ones.
    email->add(doc("/mail/3.eml", 512, ticks(2002, 11, 11), "Lunch?",
                   {text(kLumoraSet, 3, mail), text(kLumoraSet, 5, "lunch"), integer(kLumoraSet, 9, 0)}));

    conn = connect();
    // Each declaration is a command of its own and stays in force for later commands on this
    // connection. A connection opened by a test itself does not know these names.
    for (const char* d : kDeclarations) conn->Execute(d, nullptr, adCmdUnspecified);
  }

  // Pastes the condition unchanged after WHERE, so callers can append ORDER BY to it. The column
  // is both the select list and the field read back. kVisible is not added, so the hidden and the
  // typeless file appear in the results. The helper is called as msxtest::column because the
  // parameter hides its name.
  std::vector<std::string> local_(const std::string& where, const std::string& column = "FILENAME") {
    return msxtest::column(conn, "SELECT " + column + " FROM \"LumoraLocal\"..SCOPE() WHERE " + where, column);
  }

  dbtest::TempDir dir;
  std::unique_ptr<Catalog> local;
  std::unique_ptr<Catalog> email;
  _ConnectionPtr conn;
};

// The query of a default stream over two catalogs, as the query runner
// sends it: right rows, right order, typed values.
TEST_F(MsidxsQuery, TheDefaultStreamQueryRunsOverTwoCatalogs) {
  // Seven of the eleven documents satisfy the text condition. The final NOT removes .hidden.txt
  // for its attribute and notype.bin for its missing type, which leaves the five rows expected
  // below, newest first and with files and messages mixed by date.
  _RecordsetPtr rs;
  rs.CreateInstance();
  rs->CursorLocation = adUseClient;
  rs->Open(
      "SELECT WRITE, PATH, LUMORA_CONTENT_TYPE, LUMORA_ID, LUMORA_SUBJECT, LUMORA_SUMMARY, LUMORA_TO, LUMORA_FROM, "
      "LUMORA_NUM_ATTACHMENTS, LUMORA_ATTACHMENT_INFO, LUMORA_TITLE, LUMORA_MESSAGE_SIZE, LUMORA_CATALOG_TYPE FROM "
      "(TABLE \"LumoraLocal\"..SCOPE() UNION ALL TABLE \"LumoraEmail\"..SCOPE()) WHERE (SIZE >= 0) AND "
      "((((CONTAINS( ALL, '\"tax\"' )) AND (CONTAINS( ALL, '\"report\"' ))) OR (CONTAINS( ALL, '\"invoice\"' )))) "
      "AND NOT ((LUMORA_CONTENT_TYPE IS NULL) OR (attrib >= 0x2 AND attrib <= 0x6) OR (attrib >= 0x22 AND "
      "attrib <= 0x26)) ORDER BY WRITE DESC",
      conn, adOpenStatic, adLockBatchOptimistic, adCmdText);
  // An assertion, because the reads by index below need all 13 fields; the last index is 12.
  ASSERT_EQ(long(rs->Fields->Count), 13);
  EXPECT_EQ(std::string(rs->Fields->GetItem(0L)->Name), "WRITE");
  EXPECT_EQ(std::string(rs->Fields->GetItem(12L)->Name), "LUMORA_CATALOG_TYPE");
  std::vector<std::string> paths;
  // Runs the recordset to its end. The checks after it therefore set AbsolutePosition, which
  // counts from 1, before they read a row.
  for (; !rs->EndOfFile; rs->MoveNext()) paths.push_back(std::string(_variant_t(rs->Fields->GetItem("PATH")->Value)));
  EXPECT_EQ(paths, (std::vector<std::string>{"/docs/invoice.html", "/mail/1.eml", "/docs/tax-report.txt",
                                             "/mail/2.eml", "/docs/report-tax.txt"}));
  EXPECT_EQ(long(rs->RecordCount), 5);

  // A file's row: the last write to the second, text, absent values.
  rs->AbsolutePosition = 3L;
  _variant_t write = rs->Fields->GetItem("WRITE")->Value;
  ASSERT_EQ(write.vt, VT_DATE);
  // The stored time is 1234567 ticks later than this value, so the comparison holds only because
  // the fraction of the second is dropped.
  EXPECT_DOUBLE_EQ(write.date, oleDate(2003, 1, 15, 13, 45, 30));
  EXPECT_EQ(std::string(_variant_t(rs->Fields->GetItem("LUMORA_CONTENT_TYPE")->Value)), "text/plain");
  EXPECT_EQ(std::string(_variant_t(rs->Fields->GetItem("LUMORA_TITLE")->Value)), "Annual Tax Report");
  EXPECT_EQ(std::string(_variant_t(rs->Fields->GetItem("LUMORA_CATALOG_TYPE")->Value)), "local");
  // Only the messages have this property. In a union, a row from a catalog without it yields NULL
  // and the column stays in the result.
  EXPECT_EQ(_variant_t(rs->Fields->GetItem("LUMORA_NUM_ATTACHMENTS")->Value).vt, VT_NULL);
  EXPECT_EQ(_variant_t(rs->Fields->GetItem("LUMORA_ATTACHMENT_INFO")->Value).vt, VT_NULL);  // not cached anywhere
  EXPECT_EQ(rs->Fields->GetItem("WRITE")->Type, adDate);

  // A message's row: numbers as the property cache types them.
  rs->AbsolutePosition = 2L;
  _variant_t attachments = rs->Fields->GetItem("LUMORA_NUM_ATTACHMENTS")->Value;
  // The type must be settled before ulVal is read, because the members of a VARIANT share their
  // storage and a wrong one would give a meaningless number.
  ASSERT_EQ(attachments.vt, VT_UI4);
  EXPECT_EQ(attachments.ulVal, 2u);
  EXPECT_EQ(uint32_t(_variant_t(rs->Fields->GetItem("LUMORA_MESSAGE_SIZE")->Value)), 4096u);
  EXPECT_EQ(std::string(_variant_t(rs->Fields->GetItem("LUMORA_FROM")->Value)), "Ann;;ann@example.com");
  EXPECT_EQ(std::string(_variant_t(rs->Fields->GetItem("LUMORA_SUBJECT")->Value)), "Invoice due");
}

// The content-index chef's form: read synchronously, a few rows, while the
// record count says how many there are in all.
TEST_F(MsidxsQuery, TheChefReadsSomeRowsAndCountsThemAll) {
  // Number 5 here belongs to another property set than number 5 of LUMORA_SUBJECT. The set and the
  // number together name a property, so both columns can be declared side by side.
  conn->Execute("SET PROPERTYNAME 'F29F85E0-4FF9-1068-AB91-08002B27B3D9' PROPID 5 AS DOC_KEYWORDS", nullptr,
                adCmdUnspecified);
  _RecordsetPtr rs;
  rs.CreateInstance();
  // The first literal is wrapped in std::string so that + can join it to kVisible; two plain
  // character pointers cannot be added.
  rs->Open(std::string("SELECT WRITE, PATH, RANK, LUMORA_TITLE, DOC_KEYWORDS FROM (TABLE \"LumoraLocal\"..SCOPE() "
                       "UNION ALL TABLE \"LumoraEmail\"..SCOPE()) WHERE (SIZE >= 0) AND ((CONTAINS( ALL, "
                       "'\"report\"' ))) AND ") +
               kVisible + " ORDER BY WRITE DESC",
           conn, adOpenStatic, adLockReadOnly, adCmdText);
  ASSERT_FALSE(rs->EndOfFile);
  rs->MoveFirst();
  std::vector<std::string> written;
  // Stops after two rows on purpose. Three rows match, so the recordset is left on
  // /docs/report-tax.txt and not at its end.
  for (int n = 0; n < 2 && !rs->EndOfFile; ++n, rs->MoveNext()) {
    EXPECT_EQ(_variant_t(rs->Fields->GetItem(0L)->Value).vt, VT_DATE);
    // Only the range from 1 to 1000 is checked, not an exact rank, so a change in how matches are
    // weighed does not break this test.
    const long rank = long(_variant_t(rs->Fields->GetItem("RANK")->Value));
    EXPECT_GT(rank, 0);
    EXPECT_LE(rank, 1000);
    written.push_back(std::string(_variant_t(rs->Fields->GetItem("PATH")->Value)));
  }
  EXPECT_EQ(written, (std::vector<std::string>{"/docs/tax-report.txt", "/mail/2.eml"}));
  // Counts the rows of the whole result, including the third one that the loop did not read.
  EXPECT_EQ(long(rs->RecordCount), 3);
  // The loop moved past the first row, and the keywords expected next belong to that row,
  // /docs/tax-report.txt.
  rs->MoveFirst();
  EXPECT_EQ(std::string(_variant_t(rs->Fields->GetItem("DOC_KEYWORDS")->Value)), "finance; tax");
}

// One condition per case, run against the local catalog alone, so that a failure points at a
// single form of the dialect.
TEST_F(MsidxsQuery, ConditionForms) {
  using V = std::vector<std::string>;
  // The eight local files in the order that sorted() gives, for a condition that holds for every
  // one of them.
  const V all = {".hidden.txt", "empty.dat", "invoice.html", "memo.txt", "notype.bin", "readonly.txt",
                 "report-tax.txt", "tax-report.txt"};
  // Some cases fix rules that are easy to break. Content types compare without case, but PATH =
  // '/docs/Memo.txt' finds nothing. NULL is neither equal nor unequal: != 'text/plain' leaves out
  // notype.bin. A date without a time means midnight, so WRITE < '2003/01/11' excludes empty.dat.
  // LIKE on WRITE works on the date as text: '2003/01/1%' covers the 10th, 11th and 15th, and the
  // != beside it removes the 15th.
  struct Case {
    const char* where;
    V files;
  } cases[] = {
      {"SIZE > 100", {"invoice.html", "memo.txt", "tax-report.txt"}},
      {"SIZE > '100'", {"invoice.html", "memo.txt", "tax-report.txt"}},
      {"size >= 0x320", {"invoice.html", "tax-report.txt"}},
      {"SIZE > 1e3", {"tax-report.txt"}},
      {"SIZE > -1", all},
      {"SIZE = 50", {"report-tax.txt"}},
      {"SIZE != 50", {".hidden.txt", "empty.dat", "invoice.html", "memo.txt", "notype.bin", "readonly.txt",
                      "tax-report.txt"}},
      {"SIZE <> 50 AND SIZE <= 100", {".hidden.txt", "empty.dat", "notype.bin", "readonly.txt"}},
      {"SIZE < 100", {"empty.dat", "readonly.txt", "report-tax.txt"}},
      {"WRITE >= '2003/01/15 00:00:00'", {".hidden.txt", "invoice.html", "memo.txt", "notype.bin", "tax-report.txt"}},
      {"WRITE < '2003/01/11'", {"readonly.txt", "report-tax.txt"}},
      {"WRITE <= '2002/12/31 23:59:59'", {"report-tax.txt"}},
      {"WRITE = '2003/01/15 13:45:30'", {"tax-report.txt"}},
      {"WRITE > '2003/01/15 13:45:30' AND WRITE < '2003-01-21'", {"memo.txt"}},
      {"WRITE != '2003/01/15 13:45:30' AND WRITE LIKE '2003/01/1%'", {"empty.dat", "readonly.txt"}},
      {"LUMORA_CONTENT_TYPE = 'TEXT/PLAIN'", {".hidden.txt", "memo.txt", "readonly.txt", "report-tax.txt",
                                              "tax-report.txt"}},
      {"LUMORA_CONTENT_TYPE != 'text/plain'", {"empty.dat", "invoice.html"}},
      {"LUMORA_CONTENT_TYPE > 'text/a'", {".hidden.txt", "invoice.html", "memo.txt", "readonly.txt",
                                          "report-tax.txt", "tax-report.txt"}},
      {"LUMORA_CONTENT_TYPE IS NULL", {"notype.bin"}},
      {"lumora_content_type is not null AND size >= 800", {"invoice.html", "tax-report.txt"}},
      {"PATH = '/docs/Memo.txt'", {}},
      {"Path = '/docs/memo.txt'", {"memo.txt"}},
      {"FILENAME LIKE '%.txt'", {".hidden.txt", "memo.txt", "readonly.txt", "report-tax.txt", "tax-report.txt"}},
      {"FILENAME NOT LIKE '%.txt'", {"empty.dat", "invoice.html", "notype.bin"}},
      {"PATH LIKE '/docs/r%'", {"readonly.txt", "report-tax.txt"}},
      {"LUMORA_TITLE LIKE 'annual%'", {"tax-report.txt"}},
      {"DOCTITLE = 'memo'", {"memo.txt"}},
      {"ATTRIB = 0x21", {"readonly.txt"}},
      {"attrib >= 0x2 AND attrib <= 0x6 OR attrib >= 0x22 AND attrib <= 0x26", {".hidden.txt"}},
      {"NOT (SIZE > 100 OR LUMORA_CONTENT_TYPE IS NULL)", {".hidden.txt", "empty.dat", "readonly.txt",
                                                            "report-tax.txt"}},
      {"(SIZE > 100 AND NOT (LUMORA_CONTENT_TYPE = 'text/html')) OR FILENAME = 'memo.txt'", {"memo.txt",
                                                                                            "tax-report.txt"}},
      {"((Size >= 0) AND ( NOT (CONTAINS( ALL, '\"tax\"' ))))", {"empty.dat", "invoice.html", "memo.txt",
                                                                 "readonly.txt"}},
  };
  // The condition is printed on failure, since the line number is the same for all cases.
  for (const Case& c : cases) EXPECT_EQ(sorted(local_(c.where)), c.files) << c.where;
}

// Covers what a quoted phrase matches and which text each column of CONTAINS looks at. The doubled
// apostrophe in these cases is SQL's way of writing one apostrophe inside a text.
TEST_F(MsidxsQuery, FullTextConditions) {
  using V = std::vector<std::string>;
  // "annual rep*" finds nothing because "tax" stands between the two words in the body and in the
  // title, while "tax rep*" matches: only the last word is a prefix. FILENAME is split into words
  // at the hyphen, so "report" finds tax-report.txt and report-tax.txt. A phrase without any word,
  // "" or "!!!", matches no document, but the other side of an OR still counts.
  struct Case {
    const char* where;
    V files;
  } cases[] = {
      // A phrase is its words in a row; the hidden and typeless files match too.
      {"CONTAINS(ALL, '\"tax report\"')", {".hidden.txt", "notype.bin", "tax-report.txt"}},
      {"CONTAINS(ALL, '\"TAX\"') AND CONTAINS(ALL, '\"report\"')", {".hidden.txt", "notype.bin", "report-tax.txt",
                                                                     "tax-report.txt"}},
      {"CONTAINS(ALL, '\"repo*\"')", {".hidden.txt", "notype.bin", "readonly.txt", "report-tax.txt",
                                      "tax-report.txt"}},
      {"CONTAINS(ALL, '\"annual rep*\"')", {}},
      {"CONTAINS(ALL, '\"tax rep*\"')", {".hidden.txt", "notype.bin", "tax-report.txt"}},
      // Every document, those without any text too.
      {"CONTAINS(ALL, '\"*\"')", {".hidden.txt", "empty.dat", "invoice.html", "memo.txt", "notype.bin",
                                  "readonly.txt", "report-tax.txt", "tax-report.txt"}},
      // Property text is searched by ALL, not by Contents.
      {"CONTAINS(ALL, '\"notes\"')", {"report-tax.txt"}},
      {"CONTAINS(Contents, '\"notes\"')", {}},
      {"CONTAINS(contents, '\"office\"')", {"report-tax.txt"}},
      {"CONTAINS(LUMORA_TITLE, '\"invoice\"')", {"invoice.html"}},
      {"CONTAINS(LUMORA_TITLE, '\"consulting\"')", {}},
      {"CONTAINS(DOCTITLE, '\"memo\"')", {"memo.txt"}},
      {"CONTAINS(FILENAME, '\"report\"')", {"report-tax.txt", "tax-report.txt"}},
      {"CONTAINS(ALL, '\"don''t stop\"')", {"memo.txt"}},
      {"CONTAINS(ALL, '\"don''t\"') AND NOT CONTAINS(ALL, '\"presses\"')", {}},
      {"CONTAINS(ALL, '\"tax\"') AND NOT CONTAINS(ALL, '\"annual\"')", {".hidden.txt", "notype.bin",
                                                                         "report-tax.txt"}},
      {"CONTAINS(ALL, '\"invoice\"') OR SIZE = 50", {"invoice.html", "report-tax.txt"}},
      {"(CONTAINS(ALL, '\"quarterly\"') OR CONTAINS(ALL, '\"memo\"')) AND NOT ATTRIB = 0x21", {"memo.txt"}},
      {"CONTAINS(ALL, '\"\"')", {}},
      {"CONTAINS(ALL, '\"!!!\"') OR FILENAME = 'empty.dat'", {"empty.dat"}},
  };
  for (const Case& c : cases) EXPECT_EQ(sorted(local_(c.where)), c.files) << c.where;
}

// Quotes in a phrase stay in the phrase: the statement keeps its meaning.
TEST_F(MsidxsQuery, QuotesInAPhraseCannotChangeTheStatement) {
  // The doubled apostrophe is part of the phrase, which runs up to the closing quote. If it ended
  // the text there, SIZE >= 0 would take effect and all eight files would come back.
  EXPECT_EQ(local_("CONTAINS(ALL, '\"x'')) OR (SIZE >= 0\"')"), std::vector<std::string>{});
  // Here the doubled quotation marks belong to the phrase, so OR is a word to look for and not an
  // operator. As an operator it would bring in the four files that contain "tax".
  EXPECT_EQ(local_("CONTAINS(ALL, '\"x\"\" OR \"\"tax\"') AND SIZE >= 0"), std::vector<std::string>{});
  // The whole text, with its apostrophes reduced to single ones, is compared with the titles, and
  // no title equals it.
  EXPECT_EQ(local_("LUMORA_TITLE = 'x'' OR ''1''=''1'"), std::vector<std::string>{});
  // An apostrophe left single ends the text: the statement is malformed, not widened.
  Failure f = failureOf([&] { local_("CONTAINS(ALL, '\"don't stop\"')"); });
  // The word after the single apostrophe cannot be parsed, so the command fails as a whole and no
  // row is returned.
  EXPECT_EQ(f.hr, DB_E_ERRORSINCOMMAND);
}

// These calls do not use sorted(): the order of the rows is what is being tested.
TEST_F(MsidxsQuery, OrderByOneOrSeveralKeys) {
  using V = std::vector<std::string>;
  EXPECT_EQ(local_("SIZE >= 0 ORDER BY WRITE DESC"),
            (V{"notype.bin", ".hidden.txt", "invoice.html", "memo.txt", "tax-report.txt", "empty.dat",
               "readonly.txt", "report-tax.txt"}));
  // Without a direction the order is ascending. The write times are all different, so the result
  // is exactly the reverse of the list above.
  EXPECT_EQ(local_("SIZE >= 0 ORDER BY write"),
            (V{"report-tax.txt", "readonly.txt", "empty.dat", "tax-report.txt", "memo.txt", "invoice.html",
               ".hidden.txt", "notype.bin"}));
  // NULL first; text without case; ties by the next key.
  EXPECT_EQ(local_("SIZE < 1000 ORDER BY LUMORA_CONTENT_TYPE ASC, SIZE DESC, FILENAME"),
            (V{"notype.bin", "empty.dat", "invoice.html", "memo.txt", ".hidden.txt", "report-tax.txt",
               "readonly.txt"}));
  // By a column that is not selected.
  EXPECT_EQ(local_("CONTAINS(ALL, '\"tax\"') ORDER BY SIZE DESC", "PATH"),
            (V{"/docs/tax-report.txt", "/docs/.hidden.txt", "/docs/notype.bin", "/docs/report-tax.txt"}));
}

// Four local files contain "tax". The test fixes the type, range and order of their ranks and
// which file comes first, but no exact values.
TEST_F(MsidxsQuery, RankComesFromTheTextMatch) {
  _RecordsetPtr rs;
  rs.CreateInstance();
  rs->Open("SELECT FILENAME, RANK FROM \"LumoraLocal\"..SCOPE() WHERE CONTAINS(ALL, '\"tax\"') ORDER BY RANK DESC",
           conn, adOpenStatic, adLockReadOnly, adCmdText);
  std::vector<long> ranks;
  ASSERT_FALSE(rs->EndOfFile);
  EXPECT_EQ(std::string(_variant_t(rs->Fields->GetItem("FILENAME")->Value)), "tax-report.txt");  // body and title
  for (; !rs->EndOfFile; rs->MoveNext()) {
    _variant_t r = rs->Fields->GetItem("RANK")->Value;
    ASSERT_EQ(r.vt, VT_I4);
    ranks.push_back(r.lVal);
  }
  ASSERT_EQ(ranks.size(), 4u);
  // Read from the back, the ranks must rise or stay equal, which is a descending order that allows
  // ties. The next check then demands that at least the first and the last differ.
  EXPECT_TRUE(std::is_sorted(ranks.rbegin(), ranks.rend()));
  EXPECT_GT(ranks.front(), ranks.back());
  EXPECT_GT(ranks.back(), 0);
  EXPECT_LE(ranks.front(), 1000);
  // Without a text condition every row ranks 1000; RANK can be compared.
  for (const std::string& r : local_("SIZE > 100", "RANK")) EXPECT_EQ(r, "1000");
  // The rank can also be tested in the WHERE clause beside the text condition. These limits span
  // the full range, so all four matches remain.
  EXPECT_EQ(local_("CONTAINS(ALL, '\"tax\"') AND RANK > 0 AND RANK <= 1000").size(), 4u);
}

// Checks that a union keeps the rows of its catalogs as they are: nothing is merged, and columns
// missing on one side are filled with NULL.
TEST_F(MsidxsQuery, UnionAllOverCatalogs) {
  // The key list of the document monitor: every file with a content type.
  EXPECT_EQ(sorted(column(conn,
                          "SELECT PATH FROM ( TABLE \"LumoraLocal\"..SCOPE() UNION ALL TABLE \"LumoraEmail\"..SCOPE()) "
                          "WHERE (LUMORA_CONTENT_TYPE IS NOT NULL)")),
            (std::vector<std::string>{"/docs/.hidden.txt", "/docs/empty.dat", "/docs/invoice.html", "/docs/memo.txt",
                                      "/docs/readonly.txt", "/docs/report-tax.txt", "/docs/tax-report.txt",
                                      "/mail/1.eml", "/mail/2.eml", "/mail/3.eml"}));
  // A property one catalog keeps and the other does not.
  conn->Execute("SET PROPERTYNAME 'AA69B8CB-2620-4097-81F9-1CC3D0E15C2C' PROPID 18 AS LUMORA_STATUS", nullptr,
                adCmdUnspecified);
  // Sizes 4096, 2048 and 1200 give the order. The two nulls differ in origin: the second message
  // has no status, while the local catalog does not cache the property at all. The helper shows
  // NULL as "<null>".
  EXPECT_EQ(column(conn,
                   "SELECT PATH, LUMORA_STATUS FROM (TABLE \"LumoraEmail\"..SCOPE() UNION ALL TABLE "
                   "\"LumoraLocal\"..SCOPE()) WHERE SIZE > 1000 ORDER BY SIZE DESC",
                   "LUMORA_STATUS"),
            (std::vector<std::string>{"read", "<null>", "<null>"}));
  // The same catalog twice gives its rows twice; names match without case.
  EXPECT_EQ(column(conn,
                   "SELECT FILENAME FROM (TABLE \"LumoraEmail\"..SCOPE() UNION ALL TABLE \"lumoraemail\"..SCOPE()) "
                   "WHERE SIZE < 1000",
                   "FILENAME"),
            (std::vector<std::string>{"3.eml", "3.eml"}));
}

// Uses a second connection beside the one from SetUp, because only a connection without
// declarations can show that they are not shared.
TEST_F(MsidxsQuery, DeclarationsBelongToTheirConnection) {
  _ConnectionPtr other = connect();
  Failure f = failureOf([&] { column(other, "SELECT LUMORA_TITLE FROM \"LumoraLocal\"..SCOPE()"); });
  EXPECT_EQ(f.hr, DB_E_ERRORSINCOMMAND);
  // Declarations and the query in one command; a later SET replaces a name.
  EXPECT_EQ(column(other,
                   "SET PROPERTYNAME 'AA69B8CB-2620-4097-81F9-1CC3D0E15C2C' PROPID 11 AS T; "
                   "SET PROPERTYNAME 'AA69B8CB-2620-4097-81F9-1CC3D0E15C2C' PROPID 5 AS T; "
                   "SELECT T FROM \"LumoraEmail\"..SCOPE() WHERE T = 'lunch'",
                   "T"),
            (std::vector<std::string>{"lunch"}));
  // A declaration alone gives a closed recordset.
  _RecordsetPtr r =
      other->Execute("SET PROPERTYNAME 'AA69B8CB-2620-4097-81F9-1CC3D0E15C2C' PROPID 'custom' AS CUSTOM", nullptr,
                     adCmdUnspecified);
  // The command returned no rows, so there is nothing to open, but the caller still gets a
  // recordset object that it can ask for its state.
  EXPECT_EQ(long(r->State), long(adStateClosed));
  // No catalog holds a property named 'custom'. Once declared, it can be selected all the same and
  // reads as NULL; undeclared, the name would be an error.
  EXPECT_EQ(column(other, "SELECT CUSTOM FROM \"LumoraLocal\"..SCOPE() WHERE SIZE = 50", "CUSTOM"),
            std::vector<std::string>{"<null>"});
}

// Checks the code and the text of each failure, because a caller needs the offending name or value
// to find the mistake in a generated statement.
TEST_F(MsidxsQuery, FailuresSayWhatIsWrong) {
  // The last field is a fragment that the description must contain. DB_E_ERRORSINCOMMAND marks a
  // faulty statement and DB_E_NOTABLE a well-formed one that names no known catalog. The date
  // '2003/02/30' is refused, not carried over into March. Contents may be searched by CONTAINS but
  // not selected, so that message points to CONTAINS.
  struct Case {
    const char* sql;
    HRESULT hr;
    const char* says;
  } cases[] = {
      {"SELECT PATH, LAST_MODIFIED FROM \"LumoraLocal\"..SCOPE()", DB_E_ERRORSINCOMMAND, "LAST_MODIFIED"},
      {"SELECT PATH FROM \"LumoraLocal\"..SCOPE() WHERE size2 > 0", DB_E_ERRORSINCOMMAND, "size2"},
      {"SELECT PATH FROM \"LumoraLocal\"..SCOPE() ORDER BY nothing DESC", DB_E_ERRORSINCOMMAND, "nothing"},
      {"SELECT PATH FROM \"LumoraLocal\"..SCOPE() WHERE CONTAINS(nothing, '\"x\"')", DB_E_ERRORSINCOMMAND, "nothing"},
      {"SELECT PATH FROM \"LumoraLocal\"..SCOPE() WHERE CONTAINS(SIZE, '\"x\"')", DB_E_ERRORSINCOMMAND, "SIZE"},
      {"SELECT Contents FROM \"LumoraLocal\"..SCOPE()", DB_E_ERRORSINCOMMAND, "CONTAINS"},
      {"SELECT PATH FROM \"LumoraLocal\"..SCOPE() WHERE SIZE > 'big'", DB_E_ERRORSINCOMMAND, "'big'"},
      {"SELECT PATH FROM \"LumoraLocal\"..SCOPE() WHERE WRITE > 'yesterday'", DB_E_ERRORSINCOMMAND, "'yesterday'"},
      {"SELECT PATH FROM \"LumoraLocal\"..SCOPE() WHERE WRITE > '2003/02/30'", DB_E_ERRORSINCOMMAND, "2003/02/30"},
      {"SELECT PATH FROM \"LumoraLocal\"..SCOPE() WHERE RANK LIKE '1%'", DB_E_ERRORSINCOMMAND, "RANK"},
      {"SELECT PATH FROM \"LumoraLocal\"..SCOPE() WHERE", DB_E_ERRORSINCOMMAND, "expected a condition"},
      {"SELECT PATH FROM \"LumoraLocal\"..SCOPE(); SELECT PATH FROM \"LumoraLocal\"..SCOPE()", DB_E_ERRORSINCOMMAND,
       "one SELECT"},
      {"SET PROPERTYNAME 'AA69B8CB-2620-4097-81F9-1CC3D0E15C2C' PROPID 3 AS Path", DB_E_ERRORSINCOMMAND, "built-in"},
      {"SELECT PATH FROM \"NoSuchCatalog\"..SCOPE()", DB_E_NOTABLE, "NoSuchCatalog"},
      {"SELECT PATH FROM \"LumoraLocal\\Scopes\"..SCOPE()", DB_E_NOTABLE, "LumoraLocal"},
  };
  for (const Case& c : cases) {
    Failure f = failureOf([&] { column(conn, c.sql); });
    EXPECT_EQ(f.hr, c.hr) << c.sql;
    EXPECT_NE(f.description.find(c.says), std::string::npos) << c.sql << " -> " << f.description;
  }
  // The connection keeps the failure, as ADO's Errors collection does.
  failureOf([&] { column(conn, "SELECT PATH FROM \"NoSuchCatalog\"..SCOPE()"); });
  // Many commands have failed on this connection by now. A count of one means that the collection
  // holds the errors of the latest failure and does not gather them.
  ASSERT_EQ(long(conn->Errors->Count), 1);
  EXPECT_EQ(long(conn->Errors->GetItem(0L)->Number), long(DB_E_NOTABLE));
  // A catalog whose files are gone cannot be read.
  Catalog broken("Broken", dir.file("broken"));
  ::remove(broken.path().c_str());
  // The catalog is known by name, but its database file is gone. That must differ from an unknown
  // name, hence E_FAIL and not DB_E_NOTABLE.
  Failure f = failureOf([&] { column(conn, "SELECT PATH FROM \"Broken\"..SCOPE()"); });
  EXPECT_EQ(f.hr, E_FAIL);
  EXPECT_NE(f.description.find("Broken"), std::string::npos) << f.description;
}

// The result as the query runner keeps it: disconnected, sorted, searched,
// rows dropped from it, and nothing written to the catalog.
TEST_F(MsidxsQuery, DisconnectedRowsSortFindAndDelete) {
  _RecordsetPtr rs;
  rs.CreateInstance();
  // A client-side cursor keeps the rows in the recordset itself, which the steps after the
  // disconnection depend on.
  rs->CursorLocation = adUseClient;
  rs->Open("SELECT WRITE, PATH, LUMORA_SUBJECT FROM \"LumoraEmail\"..SCOPE() WHERE SIZE >= 0 ORDER BY WRITE DESC", conn,
           adOpenStatic, adLockBatchOptimistic, adCmdText);
  // Must come before the connection is closed, because in ADO closing a connection also closes the
  // recordsets still attached to it.
  rs->PutRefActiveConnection(nullptr);
  conn->Close();
  EXPECT_EQ(long(rs->RecordCount), 3);

  // Setting Sort also makes the first row of the new order current, so the reads after each change
  // of the order need no move.
  rs->Sort = "LUMORA_SUBJECT";
  EXPECT_EQ(std::string(_variant_t(rs->Fields->GetItem("LUMORA_SUBJECT")->Value)), "Invoice due");
  rs->Sort = "WRITE DESC";
  EXPECT_EQ(std::string(_variant_t(rs->Fields->GetItem("PATH")->Value)), "/mail/1.eml");

  rs->AbsolutePosition = 1L;
  // The rows are dated 2003/01/25, 2003/01/05 and 2002/11/11. The first is too late, so the search
  // stops at the second.
  rs->Find("WRITE < #2003/01/10#", 0, adSearchForward, vtMissing);
  EXPECT_EQ(long(rs->AbsolutePosition), 2);
  EXPECT_EQ(std::string(_variant_t(rs->Fields->GetItem("PATH")->Value)), "/mail/2.eml");
  rs->AbsolutePosition = 1L;
  // A forward search without a match leaves the recordset at its end and raises no error. The
  // position has to be set again before the next step.
  rs->Find("WRITE > #2004/01/01#", 0, adSearchForward, vtMissing);
  EXPECT_EQ(long(rs->AbsolutePosition), long(adPosEOF));

  rs->AbsolutePosition = 1L;
  // With batch locking the deletion stays in the recordset, which is also cut off from its source.
  // The last check counts the catalog's documents and still finds three.
  rs->Delete(adAffectCurrent);
  rs->MoveFirst();
  EXPECT_EQ(long(rs->RecordCount), 2);
  EXPECT_EQ(std::string(_variant_t(rs->Fields->GetItem("PATH")->Value)), "/mail/2.eml");
  EXPECT_EQ(dbtest::rawValue(email->path(), "SELECT count(*) FROM documents"), "integer:3");
}

// Queries read the catalog while its writer works: they see what was
// committed when they started and never wait for it.
TEST_F(MsidxsQuery, ReadsBesideTheWriter) {
  // IMMEDIATE takes the write lock at once, so the writer holds it through the next query and not
  // just from its first change on.
  ASSERT_EQ(sqlite3_exec(email->db(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  Document d;
  d.path = "/mail/4.eml";
  d.write = ticks(2003, 5, 5);
  d.contents = "brandnew message";
  d.values = {text(kLumoraSet, 3, "message/rfc822")};
  email->add(d);
  // The new document is written but not committed. The query must return at once with the earlier
  // state, so it finds nothing.
  EXPECT_EQ(column(conn, "SELECT PATH FROM \"LumoraEmail\"..SCOPE() WHERE CONTAINS(ALL, '\"brandnew\"')"),
            std::vector<std::string>{});
  ASSERT_EQ(sqlite3_exec(email->db(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(column(conn, "SELECT PATH FROM \"LumoraEmail\"..SCOPE() WHERE CONTAINS(ALL, '\"brandnew\"')"),
            std::vector<std::string>{"/mail/4.eml"});
  // A catalog whose writer has gone (its log folded in and removed) still
  // opens.
  {
    // The inner scope ends the life of the catalog object. When the last connection to a SQLite
    // database closes, its write-ahead log is folded in and deleted.
    Catalog fresh("Fresh", dir.file("fresh"));
    fresh.cacheSystemProperties();
    fresh.add(d);
  }
  // A precondition: if the log were still there, the query below would not exercise a database
  // that has none.
  ASSERT_NE(::access((dir.file("fresh") + "/catalog.wci/catalog.db-wal").c_str(), F_OK), 0);
  registerCatalog("Fresh", dir.file("fresh"));
  EXPECT_EQ(column(conn, "SELECT PATH FROM \"Fresh\"..SCOPE() WHERE CONTAINS(ALL, '\"brandnew\"')"),
            std::vector<std::string>{"/mail/4.eml"});
  unregisterCatalog("Fresh");
  // A catalog emptied and made again at the same place is read anew.
  const std::string file = dir.file("fresh") + "/catalog.wci/catalog.db";
  ::remove(file.c_str());
  {
    // The new database has the same path as the one just deleted. A reader that held on to the old
    // file would still answer /mail/4.eml, so the new document gets another path to tell the two
    // apart.
    Catalog again("Fresh", dir.file("fresh"));
    again.cacheSystemProperties();
    d.path = "/mail/5.eml";
    again.add(d);
    EXPECT_EQ(column(conn, "SELECT PATH FROM \"Fresh\"..SCOPE() WHERE CONTAINS(ALL, '\"brandnew\"')"),
              std::vector<std::string>{"/mail/5.eml"});
  }
}

}  // namespace

// A catalog that the indexer keeps stopped answers no query (its marker is
// in its folder); a paused one carries no marker and answers.
TEST_F(MsidxsQuery, AStoppedCatalogAnswersNoQuery) {
  const std::string folder = dir.file("local") + "/catalog.wci";
  const std::string all = "SELECT PATH FROM \"LumoraLocal\"..SCOPE() WHERE SIZE >= 0";
  const std::string both =
      "SELECT PATH FROM (TABLE \"LumoraEmail\"..SCOPE() UNION ALL TABLE \"LumoraLocal\"..SCOPE()) WHERE SIZE >= 0";
  // Remembers the count before the stop, so that the end of the test can show that the same number
  // of rows is back.
  const size_t rows = column(conn, all).size();
  ASSERT_GT(rows, 0u);
  // As the indexer marks it.
  const std::string marker = folder + "/" + ci::kStoppedMarker;

  std::FILE* made = std::fopen(marker.c_str(), "w");
  ASSERT_NE(made, nullptr) << marker;
  // The file stays empty: its presence alone marks the catalog as stopped.
  std::fclose(made);
  ASSERT_TRUE(ci::isCatalogStopped(folder));
  // The second statement names the running catalog first and the stopped one second. It must fail
  // as a whole and not return the messages alone.
  for (const std::string& sql : {all, both}) {
    Failure f = failureOf([&] { column(conn, sql); });
    EXPECT_EQ(f.hr, ci::CI_E_CATALOG_STOPPED) << sql;
    EXPECT_NE(f.description.find("\"LumoraLocal\" is stopped"), std::string::npos) << f.description;
  }
  // Two queries have failed, but only the error of the latest one is kept.
  ASSERT_EQ(long(conn->Errors->Count), 1);
  EXPECT_EQ(long(conn->Errors->GetItem(0L)->Number), long(ci::CI_E_CATALOG_STOPPED));
  // The other catalog is not affected.
  EXPECT_EQ(column(conn, "SELECT PATH FROM \"LumoraEmail\"..SCOPE() WHERE SIZE >= 0").size(), 3u);

  // Started again.
  ASSERT_EQ(::unlink(marker.c_str()), 0);
  EXPECT_FALSE(ci::isCatalogStopped(folder));
  // The same connection answers again once the marker is gone, so the stopped state is looked up
  // anew and not remembered.
  EXPECT_EQ(column(conn, all).size(), rows);
}
