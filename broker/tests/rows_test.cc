// The rows document of a content-index order holds, for every record, one
// `row` with an attribute per column, exactly as setting each attribute in
// turn through the DOM makes it, also for values that markup cannot carry
// as they are and for columns that cannot be plain attributes.
#include "broker_support.h"
#include "msidxs_fixture.h"
#include "broker/qorLumora/cichef.h"
#include "platform/xml/msxml.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using brokertest::Session;

class RowsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Session& session = Session::get();
    std::filesystem::create_directories(session.root() + "/catalogs");
    catalog = new msxtest::Catalog("RowsLocal", session.root() + "/catalogs/rows");
    catalog->cacheSystemProperties();
    const char* titles[] = {"plain", "a & b < c > \"d\" 'e'", "tab\there\nnew line\rreturn",
                            "control \x01 char", "ünïcödé"};
    int day = 1;
    for (const char* title : titles) {
      msxtest::Document d;
      d.path = "/rows/" + std::to_string(day) + ".txt";
      d.write = msxtest::ticks(2024, 3, day++, 9, 30);
      d.contents = "row";
      d.values = {msxtest::text(msxtest::kLumoraSet, 3, "text/plain"),
                  msxtest::text(msxtest::kLumoraSet, 11, title)};
      catalog->add(d);
    }
    // One without a title: an empty attribute.
    msxtest::Document d;
    d.path = "/rows/untitled.txt";
    d.write = msxtest::ticks(2024, 3, 20, 9, 30);
    d.contents = "row";
    d.values = {msxtest::text(msxtest::kLumoraSet, 3, "text/plain")};
    catalog->add(d);
  }

  void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }
  void TearDown() override { CoUninitialize(); }

  static ADODB::_RecordsetPtr query(const std::string& columns) {
    connection.CreateInstance("ADODB.Connection");
    connection->Open("provider=msidxs;", "", "", ADODB::adConnectUnspecified);
    connection->Execute(
        "SET PROPERTYNAME 'AA69B8CB-2620-4097-81F9-1CC3D0E15C2C' PROPID 11 AS LUMORA_TITLE");
    ADODB::_RecordsetPtr recordset;
    recordset.CreateInstance();
    recordset->Open("SELECT " + columns +
                        " FROM \"RowsLocal\"..SCOPE() WHERE (SIZE >= 0) AND "
                        "(CONTAINS( ALL, '\"row\"' )) ORDER BY WRITE DESC",
                    connection, ADODB::adOpenStatic, ADODB::adLockReadOnly, ADODB::adCmdText);
    return recordset;
  }

  // The rows as setting each attribute through the DOM writes them.
  static std::string nodeByNode(const ADODB::_RecordsetPtr& recordset, long limit) {
    MSXML2::IXMLDOMDocument2Ptr rows = MSXML2::createDOMDocument(true);
    rows->loadXML("<xml><data/></xml>");
    MSXML2::IXMLDOMNodePtr data = rows->selectSingleNode("xml/data");
    recordset->MoveFirst();
    long written = 0;
    while (!recordset->EndOfFile) {
      MSXML2::IXMLDOMElementPtr row = rows->createElement("row");
      data->appendChild(row);
      for (long i = 0; i < recordset->Fields->Count; ++i) {
        ADODB::FieldPtr field = recordset->Fields->GetItem(_variant_t(int32_t(i)));
        _variant_t value = field->Value;
        if (value.vt == VT_DATE) value = _variant_t(qorlumora::dateText(value.date));
        if (value.vt == VT_NULL || value.vt == VT_EMPTY) value = _variant_t(std::string());
        try {
          row->setAttribute(std::string(_bstr_t(field->Name)), value);
        } catch (const _com_error&) {
        }
      }
      if (++written == limit) break;
      recordset->MoveNext();
    }
    return rows->get_xml();
  }

  static inline msxtest::Catalog* catalog = nullptr;
  static inline ADODB::_ConnectionPtr connection;
};

TEST_F(RowsTest, RowsAreWhatTheDomWritesAttributeByAttribute) {
  struct Case {
    const char* columns;
    long limit;
  } cases[] = {
      {"WRITE, PATH, LUMORA_TITLE", 0},
      {"WRITE, PATH, LUMORA_TITLE", 2},
      {"PATH, SIZE, ATTRIB, LUMORA_TITLE", 0},
      {"PATH, PATH", 0},
  };
  for (const Case& c : cases) {
    ADODB::_RecordsetPtr recordset = query(c.columns);
    MSXML2::IXMLDOMDocument2Ptr rows = MSXML2::createDOMDocument(true);
    qorlumora::recordsetToXml(recordset, rows, c.limit);
    const std::string written = rows->get_xml();
    EXPECT_EQ(written, nodeByNode(recordset, c.limit)) << c.columns;
    EXPECT_EQ(rows->selectNodes("/xml/data/row")->get_length(), c.limit ? c.limit : 6) << c.columns;
  }
}

}  // namespace
