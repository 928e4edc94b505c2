// The broker's stylesheets as the chefs and the waitress apply them: the
// content-index SQL of a request, rows into a "Search" result, the merge,
// and the functions they call.
#include "broker/qorLumora/broker.h"
#include "broker/qorLumora/cichef.h"
#include "broker/qorLumora/stylesheetfunctions.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdlib>
#include <ctime>

namespace {

using MSXML2::IXMLDOMDocument2Ptr;

IXMLDOMDocument2Ptr load(const std::string& text) {
  IXMLDOMDocument2Ptr doc = MSXML2::createDOMDocument();
  EXPECT_EQ(doc->loadXML(text), VARIANT_TRUE) << text.substr(0, 200);
  doc->setProperty("SelectionNamespaces", "xmlns:xsl='http://www.w3.org/1999/XSL/Transform'");
  return doc;
}

std::vector<std::string> texts(const MSXML2::IXMLDOMNodePtr& root, const std::string& xpath) {
  std::vector<std::string> out;
  MSXML2::IXMLDOMNodeListPtr nodes = root->selectNodes(xpath);
  for (long i = 0; i < nodes->get_length(); ++i) out.push_back(nodes->get_item(i)->get_text());
  return out;
}

class StylesheetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qorlumora::registerStylesheetFunctions(); }

  // The CI query document of `order` (the inside of order version 2) over
  // these catalogs.
  static IXMLDOMDocument2Ptr ciQuery(const std::string& order, const std::vector<std::string>& catalogs) {
    IXMLDOMDocument2Ptr sheet = load(qorlumora::loadResourceText("CIREQUEST.XSL"));
    MSXML2::IXMLDOMNodePtr variable = sheet->selectSingleNode("/*/xsl:variable[@name = 'catalogs']");
    EXPECT_TRUE(variable);
    for (const std::string& name : catalogs) {
      MSXML2::IXMLDOMElementPtr catalog = sheet->createElement("catalog");
      catalog->setAttribute("catalog-name", name);
      variable->appendChild(catalog);
    }
    IXMLDOMDocument2Ptr request =
        load("<request><command name='Search'><order version='2'>" + order + "</order></command></request>");
    IXMLDOMDocument2Ptr out = MSXML2::createDOMDocument();
    request->transformNodeToObject(sheet, out);
    return out;
  }
  static std::string where(const std::string& tree) {
    const std::string sql =
        ciQuery("<fields><field name='url'/></fields>" + tree, {"C"})->selectSingleNode("/sql/query")->get_text();
    const std::string head = "SELECT PATH FROM \"C\"..SCOPE() WHERE (SIZE >= 0) AND (";
    const std::string tail = ") AND NOT ((LUMORA_CONTENT_TYPE IS NULL) OR (attrib >= 0x2 AND attrib <= 0x6) OR "
                             "(attrib >= 0x22 AND attrib <= 0x26))";
    EXPECT_EQ(sql.substr(0, head.size()), head) << sql;
    if (sql.size() < head.size() + tail.size()) return sql;
    return sql.substr(head.size(), sql.size() - head.size() - tail.size());
  }
};

TEST_F(StylesheetTest, TheDefaultStreamsSearchBecomesOneStatement) {
  const std::string fields =
      "<fields><field name='id'/><field name='summary'/><field name='creation-time'/>"
      "<field name='last-accessed-time'/><field name='last-modified-time'/><field name='title'/>"
      "<field name='content-type'/><field name='url'/><field name='subject'/><field name='from'/>"
      "<field name='to'/><field name='num-attachments'/><field name='attachment-info'/>"
      "<field name='catalog-type'/><field name='message-size'/></fields>"
      "<sort field='creation-time' order='descending'/>"
      "<query type='boolean' operator='OR' raw-query='tax report OR invoice'>"
      "<query type='boolean' operator='AND'><query type='term' term='tax' field=''/>"
      "<query type='term' term='report' field=''/></query>"
      "<query type='term' term='invoice' field=''/></query>";
  IXMLDOMDocument2Ptr out = ciQuery(fields, {"LumoraLocal", "LumoraEmail"});
  const std::vector<std::string> declared = texts(out, "/sql/fields/field");
  ASSERT_EQ(declared.size(), 11u);
  EXPECT_EQ(declared[0], "SET PROPERTYNAME 'AA69B8CB-2620-4097-81F9-1CC3D0E15C2C' PROPID 3 AS LUMORA_CONTENT_TYPE");
  EXPECT_EQ(declared[5], "SET PROPERTYNAME 'AA69B8CB-2620-4097-81F9-1CC3D0E15C2C' PROPID 12 AS LUMORA_FROM");
  EXPECT_EQ(out->selectSingleNode("/sql/query")->get_text(),
            "SELECT WRITE, PATH, LUMORA_CONTENT_TYPE, LUMORA_ID, LUMORA_SUBJECT, LUMORA_SUMMARY, "
            "LUMORA_TO, LUMORA_FROM, LUMORA_NUM_ATTACHMENTS, LUMORA_ATTACHMENT_INFO, LUMORA_TITLE, "
            "LUMORA_MESSAGE_SIZE, LUMORA_CATALOG_TYPE FROM (TABLE \"LumoraLocal\"..SCOPE() UNION ALL "
            "TABLE \"LumoraEmail\"..SCOPE()) WHERE (SIZE >= 0) AND ((((CONTAINS( ALL, '\"tax\"' )) AND "
            "(CONTAINS( ALL, '\"report\"' ))) OR (CONTAINS( ALL, '\"invoice\"' )))) AND NOT "
            "((LUMORA_CONTENT_TYPE IS NULL) OR (attrib >= 0x2 AND attrib <= 0x6) OR (attrib >= 0x22 "
            "AND attrib <= 0x26)) ORDER BY WRITE DESC");
}

TEST_F(StylesheetTest, QueryTreesTranslate) {
  const struct {
    const char* tree;
    const char* sql;
  } cases[] = {
      {"<query type='term' term='annual' field='title'/>", "(CONTAINS( LUMORA_TITLE, '\"annual\"' ))"},
      {"<query type='boolean' operator='NOT'><query type='term' term='memo' field=''/></query>",
       "((Size >= 0) AND ( NOT (CONTAINS( ALL, '\"memo\"' ))))"},
      {"<query type='boolean' operator='AND'><query type='term' term='report' field=''/>"
       "<query type='boolean' operator='NOT'><query type='term' term='memo' field=''/></query></query>",
       "((CONTAINS( ALL, '\"report\"' )) AND ( NOT (CONTAINS( ALL, '\"memo\"' ))))"},
      {"<query type='comparison' operator='=' term='2003*' field='creation-time'/>", "(WRITE LIKE '2003%')"},
      {"<query type='comparison' operator='!=' term='a*' field='subject'/>", "(LUMORA_SUBJECT NOT LIKE 'a%')"},
      {"<query type='comparison' operator='&gt;' term='1000' field='size'/>", "(size > '1000')"},
      {"<query type='term' term='say \"hi\"' field=''/>", "(CONTAINS( ALL, '\"say \"\"hi\"\"\"' ))"},
      // Texts from the request cannot leave their literals, names their place.
      {"<query type='term' term=\"it's\" field=''/>", "(CONTAINS( ALL, '\"it''s\"' ))"},
      {"<query type='comparison' operator='=' term=\"x') OR ('1'='1\" field='subject'/>",
       "(LUMORA_SUBJECT = 'x'') OR (''1''=''1')"},
      {"<query type='comparison' operator='=' term='1' field='size) OR (1'/>", "(sizeOR1 = '1')"},
  };
  for (const auto& c : cases) EXPECT_EQ(where(c.tree), c.sql) << c.tree;
  // Operators are the query language's own: any other ends the transform.
  for (const char* tree :
       {"<query type='comparison' operator='= &apos;x&apos;) OR (SIZE &gt;=' field='subject' term='0'/>",
        "<query type='comparison' operator='LIKE' field='subject' term='%'/>",
        "<query type='boolean' operator=') OR (SIZE &gt;= 0) OR ('><query type='term' field='' term='a'/>"
        "<query type='term' field='' term='b'/></query>"})
    EXPECT_THROW(ciQuery("<fields><field name='url'/></fields>" + std::string(tree), {"C"}), _com_error)
        << tree;
}

TEST_F(StylesheetTest, OneCatalogHasNoTableWrapperAndTheMapIsWhole) {
  IXMLDOMDocument2Ptr out = ciQuery("<fields><field name='file-attributes'/><field name='intended-time'/>"
                                    "<field name='archive-name'/></fields>",
                                    {"Only"});
  const std::string sql = out->selectSingleNode("/sql/query")->get_text();
  EXPECT_EQ(sql.find("SELECT LUMORA_FILE_ATTRIBUTES, LUMORA_INTENDED_TIME, LUMORA_ARCHIVE_NAME FROM \"Only\"..SCOPE() WHERE"), 0u) << sql;
  // The content type is declared also when not asked for: the WHERE clause reads it.
  const std::vector<std::string> declared = texts(out, "/sql/fields/field");
  EXPECT_EQ(declared.size(), 4u);
  EXPECT_EQ(std::count_if(declared.begin(), declared.end(),
                          [](const std::string& d) { return d.ends_with(" AS LUMORA_CONTENT_TYPE"); }),
            1);
  for (const char* sheet : {"CIREQUEST.XSL", "CIRESPONSE.XSL"}) {
    IXMLDOMDocument2Ptr doc = load(qorlumora::loadResourceText(sheet));
    for (const char* match : {"file-attributes", "intended-time", "archive-name", "attrib", "keywords"})
      EXPECT_TRUE(doc->selectSingleNode(std::string("/*/xsl:variable/field[@match='") + match + "']"))
          << sheet << " " << match;
  }
}

TEST_F(StylesheetTest, RowsBecomeDocumentsNamedByTheMap) {
  IXMLDOMDocument2Ptr sheet = load(qorlumora::loadResourceText("CIRESPONSE.XSL"));
  IXMLDOMDocument2Ptr rows = load(
      "<xml><data><row WRITE='2003-01-15T13:45:30.000000000' PATH='/a' LUMORA_FROM='Jo;;jo@x.org' "
      "LUMORA_FILE_ATTRIBUTES='32' OTHER='o'/><row PATH='/b'/></data></xml>");
  IXMLDOMDocument2Ptr out = MSXML2::createDOMDocument();
  rows->transformNodeToObject(sheet, out);
  EXPECT_TRUE(out->selectSingleNode("/command[@name='Search']/results/stream-size"));
  EXPECT_EQ(texts(out, "//document[1]//attribute/name"),
            (std::vector<std::string>{"creation-time", "url", "from", "file-attributes", ""}));
  // With the markers in place the address loses its display text.
  EXPECT_EQ(texts(out, "//document[1]//attribute[name='from']/value"), std::vector<std::string>{"jo@x.org"});
  EXPECT_EQ(out->selectNodes("//document")->get_length(), 2);
}

TEST_F(StylesheetTest, WrittenInColumnTemplatesAnswerAsTheGeneralOne) {
  IXMLDOMDocument2Ptr rows = load(
      "<xml><data><row WRITE='2003-01-15T13:45:30.000000000' PATH='Jo;;/a' LUMORA_FROM='Jo;;jo@x.org' "
      "LUMORA_TO='a;;b;;c' LUMORA_CC='plain' OTHER='o' NEW.NAME-1='v' LUMORA_TITLE='&lt;t&gt; &amp; \"q\"'/>"
      "<row/><row PATH='/b' WRITE=''/></data></xml>");
  struct Case {
    const char* what;
    bool removeMarkers;
    // Appended to the field map: a later entry of a known name (its match
    // is not used, its marker is), a new name with spaces and markup in
    // its match.
    const char* moreFields;
  } cases[] = {
      {"markers kept", false, ""},
      {"markers removed", true, ""},
      {"later entries", true,
       "<field name='PATH' match='second-url' undoEmailHack=''/><field name='WRITE' match='w2'/>"
       "<field name='NEW.NAME-1' match=' a &amp; &lt;b&gt; '/><field name='NEW.NAME-1' match='late'/>"},
  };
  for (const Case& c : cases) {
    IXMLDOMDocument2Ptr general = load(qorlumora::loadResourceText("CIRESPONSE.XSL"));
    MSXML2::IXMLDOMNodePtr map = general->selectSingleNode("/*/xsl:variable[@name = 'field-map']");
    ASSERT_TRUE(map);
    if (c.removeMarkers) {
      MSXML2::IXMLDOMNodeListPtr marked = map->selectNodes("field[@undoEmailHack]");
      ASSERT_GT(marked->get_length(), 0);
      for (long i = 0; i < marked->get_length(); ++i)
        MSXML2::IXMLDOMElementPtr(marked->get_item(i))->removeAttribute("undoEmailHack");
    }
    IXMLDOMDocument2Ptr more = load(std::string("<m>") + c.moreFields + "</m>");
    while (MSXML2::IXMLDOMNodePtr field = more->get_documentElement()->get_firstChild())
      map->appendChild(field);
    IXMLDOMDocument2Ptr written = load(general->get_xml());
    qorlumora::addColumnTemplates(written);
    EXPECT_GT(written->selectNodes("/*/xsl:template[@mode = 'attribute' and @match != '@*']")->get_length(), 20)
        << c.what;

    IXMLDOMDocument2Ptr byGeneral = MSXML2::createDOMDocument();
    IXMLDOMDocument2Ptr byWritten = MSXML2::createDOMDocument();
    rows->transformNodeToObject(general, byGeneral);
    rows->transformNodeToObject(written, byWritten);
    EXPECT_EQ(byWritten->get_xml(), byGeneral->get_xml()) << c.what;
    // Not the same by being empty: every column of the first row is there.
    EXPECT_EQ(byWritten->selectNodes("//document[1]//attribute")->get_length(), 8) << c.what;
  }
}

TEST_F(StylesheetTest, TheMergeSumsSizesAndPutsDocumentsWithoutTheKeyLast) {
  auto server = [](const std::string& name, int size, const std::vector<std::string>& times) {
    std::string xml = "<server name='" + name + "' protocol='ci' url='' status='complete'><command name='Search'>"
                      "<results><stream-size>" + std::to_string(size) + "</stream-size><documents>";
    for (const std::string& t : times) {
      xml += "<document><meta-data><attributes>";
      if (!t.empty()) xml += "<attribute><name>creation-time</name><value>" + t + "</value></attribute>";
      xml += "<attribute><name>url</name><value>" + name + t + "</value></attribute></attributes></meta-data></document>";
    }
    return xml + "</documents></results></command></server>";
  };
  IXMLDOMDocument2Ptr response = load("<response>" + server("A", 2, {"2003-01-02", ""}) +
                                      server("B", 5, {"2003-01-03", "2003-01-01"}) +
                                      "<server name='E' status='com error'><com-response/></server>"
                                      "<server merged=''><stream-size>99</stream-size></server></response>");
  IXMLDOMDocument2Ptr out = MSXML2::createDOMDocument();
  response->transformNodeToObject(load(qorlumora::loadResourceText("MERGE.XSL")), out);
  EXPECT_EQ(texts(out, "/server[@merged='']/stream-size"), std::vector<std::string>{"7"});
  EXPECT_EQ(texts(out, "/server/document//attribute[name='url']/value"),
            (std::vector<std::string>{"B2003-01-03", "A2003-01-02", "B2003-01-01", "A"}));
  EXPECT_EQ(texts(out, "/server/document//attribute[name='server']/value"),
            (std::vector<std::string>{"B", "A", "B", "A"}));
}

// What a remote server answered sits whole inside its entry: no element of
// it names the server of its documents, and its sizes are counted only as
// counts, summed in digits up to the largest 32-bit count.
TEST_F(StylesheetTest, TheMergeTakesEachDocumentsServerFromTheResponsesOwnEntries) {
  const std::string local =
      "<server name='My Computer' protocol='ci' url='' status='complete'><command name='Search'><results>"
      "<stream-size>2</stream-size><documents><document><meta-data><attributes>"
      "<attribute><name>url</name><value>/home/u/own</value></attribute></attributes></meta-data></document>"
      "</documents></results></command></server>";
  const auto remote = [](const std::string& inside) {
    return "<server name='Remote' protocol='soap' url='http://127.0.0.1:1/' status='Complete'><shuttle-response>" +
           inside + "</shuttle-response></server>";
  };
  const auto search = [](const std::string& size, const std::string& url) {
    return "<command name='Search'><results><stream-size>" + size + "</stream-size><documents><document>"
           "<meta-data><attributes><attribute><name>url</name><value>" + url +
           "</value></attribute></attributes></meta-data></document></documents></results></command>";
  };
  const struct {
    const char* what;
    std::string inside;
    const char* size;
  } cases[] = {
      {"nested server", "<server name='My Computer'>" + search("1", "/home/u/x") + "</server>", "3"},
      {"planted merge", "<server merged=''><stream-size>7</stream-size></server>" + search("1", "/home/u/x"), "3"},
      {"past 32 bits", search("3000000000", "/home/u/x"), "2147483647"},
      {"no count", search("many", "/home/u/x") + search("-5", "/home/u/y"), "2"},
  };
  for (const auto& c : cases) {
    IXMLDOMDocument2Ptr response = load("<response>" + local + remote(c.inside) + "</response>");
    IXMLDOMDocument2Ptr out = MSXML2::createDOMDocument();
    response->transformNodeToObject(load(qorlumora::loadResourceText("MERGE.XSL")), out);
    EXPECT_EQ(texts(out, "/server[@merged='']/stream-size"), std::vector<std::string>{c.size}) << c.what;
    std::vector<std::string> servers;
    MSXML2::IXMLDOMNodeListPtr documents = out->selectNodes("/server/document");
    for (long i = 0; i < documents->get_length(); ++i) {
      const std::string url =
          documents->get_item(i)->selectSingleNode("meta-data/attributes/attribute[name='url']/value")->get_text();
      servers.push_back(url + "=" +
                        documents->get_item(i)->selectSingleNode("meta-data/attributes/attribute[1]/value")->get_text());
    }
    std::sort(servers.begin(), servers.end());
    std::vector<std::string> expected{"/home/u/own=My Computer", "/home/u/x=Remote"};
    if (std::string(c.what) == "no count") expected.push_back("/home/u/y=Remote");
    EXPECT_EQ(servers, expected) << c.what;
  }
}

TEST_F(StylesheetTest, Functions) {
  EXPECT_EQ(qorquery::formatTerm("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(qorlumora::restoreEmailAddress("Jo Doe;;jo@x.org;;y"), "jo@x.org;;y");
  EXPECT_EQ(qorlumora::restoreEmailAddress("jo@x.org"), "jo@x.org");

  // Time terms are written in UTC (the query runner's tests cover other
  // zones); in UTC the local day and the written one are the same.
  const char* savedTz = std::getenv("TZ");
  const std::string tz = savedTz ? savedTz : "";
  setenv("TZ", "UTC0", 1);
  tzset();
  std::tm noon{};
  noon.tm_year = 2024 - 1900;
  noon.tm_mon = 2;
  noon.tm_mday = 15;
  noon.tm_hour = 12;
  noon.tm_min = 30;
  noon.tm_isdst = -1;
  const time_t now = mktime(&noon);
  const struct {
    const char* term;
    const char* op;
    const char* expanded;
  } cases[] = {
      {"today", ">=", "2024/03/15 00:00:00"},
      {"today-7", ">=", "2024/03/08 00:00:00"},
      {"TODAY - 7", "<=", "2024/03/08 23:59:59"},
      {"yesterday", ">", "2024/03/14 23:59:59"},
      {"tomorrow+1", "<", "2024/03/17 00:00:00"},
      {"now + 4", "<=", "2024/03/15 16:30:59"},
      {"now", ">=", "2024/03/15 12:30:00"},
      {"2003/01/15", ">=", "2003/01/15"},
  };
  for (const auto& c : cases) EXPECT_EQ(qorquery::expandTimeTerm(c.term, c.op, now), c.expanded) << c.term;
  if (savedTz) setenv("TZ", tz.c_str(), 1);
  else unsetenv("TZ");
  tzset();

  SYSTEMTIME st{};
  st.wYear = 2003;
  st.wMonth = 1;
  st.wDay = 15;
  st.wHour = 13;
  st.wMinute = 45;
  st.wSecond = 30;
  DATE date = 0;
  ASSERT_TRUE(SystemTimeToVariantTime(&st, &date));
  EXPECT_EQ(qorlumora::dateText(date), "2003-01-15T13:45:30.000000000");
  EXPECT_EQ(qorlumora::dateText(date + 0.9 / 86400.0), "2003-01-15T13:45:30.000000000");
}

}  // namespace
