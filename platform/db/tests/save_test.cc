// Recordset::Save: a recordset's rows and schema written in ADO's XML
// persistence format, as the query runner keeps a copy of its results.
#include "db_test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

using namespace ADODB;
using dbtest::errorOf;

namespace {

// Binary mode keeps line ends byte for byte. A file that cannot be opened gives an empty string,
// so a test that only checks for missing text would pass on it.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class SaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn = dbtest::createDatabase(dir.file("save.db"));
    dbtest::exec(conn, "CREATE TABLE Items (Id LONG PRIMARY KEY, Name TEXT(50), Seen DATETIME, Note MEMO)");
    // The rows cover the awkward values between them: markup characters and quotes in row 1, a
    // NULL memo in row 2, an apostrophe, a NULL date and a line break in row 3.
    dbtest::exec(conn, "INSERT INTO Items VALUES (1, 'alpha', #2003-01-15 13:45:30#, 'x < y & \"z\"')");
    dbtest::exec(conn, "INSERT INTO Items VALUES (2, 'beta', #2004-02-01 00:00:00#, NULL)");
    dbtest::exec(conn, "INSERT INTO Items VALUES (3, 'it''s', NULL, 'line\nbreak')");
    rs.CreateInstance();
    // The client cursor holds the rows itself, which lets a test sort them and drop the
    // connection.
    rs->CursorLocation = adUseClient;
    rs->Open("SELECT Id, Name, Seen, Note FROM Items ORDER BY Id", conn, adOpenStatic, adLockBatchOptimistic,
             adCmdText);
  }

  // Declared first and so destroyed last, after the recordset and connection have let go of the
  // database file inside it.
  dbtest::TempDir dir;
  _ConnectionPtr conn;
  _RecordsetPtr rs;
};

}  // namespace

TEST_F(SaveTest, RowsAndSchemaInTheXmlFormat) {
  // Descending order puts Id 1 last, so MoveLast stands on the row whose Id is checked after the
  // save.
  rs->Sort = "Id DESC";
  rs->MoveLast();  // the current row must stay where it is
  rs->PutRefActiveConnection(nullptr);
  const std::string path = dir.file("rows.xml");
  rs->Save(_variant_t(path), adPersistXML);
  EXPECT_EQ(long(_variant_t(rs->Fields->GetItem("Id")->Value)), 1);

  const std::string text = readAll(path);
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(text.rfind("<xml xmlns:s='uuid:BDC6E3F0-6DA3-11d1-A2A3-00AA00C14882'", 0), 0u) << text;
  for (const char* part : {
           "xmlns:rs='urn:schemas-microsoft-com:rowset'", "xmlns:z='#RowsetSchema'",
           "<s:AttributeType name='Id' rs:number='1'", "<s:AttributeType name='Seen' rs:number='3'",
           "<s:datatype dt:type='dateTime'", "<s:datatype dt:type='string' dt:maxLength='50'/>",
           // In the sort order; a NULL is no attribute; markup escaped.
           "<rs:data>\n\t<z:row Id='3' Name='it&apos;s' Note='line&#10;break'/>\n"
           "\t<z:row Id='2' Name='beta' Seen='2004-02-01T00:00:00'/>\n"
           "\t<z:row Id='1' Name='alpha' Seen='2003-01-15T13:45:30' Note='x &lt; y &amp; &quot;z&quot;'/>\n"
           "</rs:data>\n</xml>\n"})
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SaveTest, DeletedRowsAreLeftOut) {
  rs->MoveFirst();
  // Under the batch lock the delete is still pending, as UpdateBatch is not called; Save must skip
  // the row even so.
  rs->Delete(adAffectCurrent);
  const std::string path = dir.file("rows.xml");
  rs->Save(_variant_t(path), adPersistXML);
  const std::string text = readAll(path);
  EXPECT_EQ(text.find("Id='1'"), std::string::npos);
  // Finding the other two rows also shows that the file was written at all.
  EXPECT_NE(text.find("Id='2'"), std::string::npos);
  EXPECT_NE(text.find("Id='3'"), std::string::npos);
}

TEST_F(SaveTest, RefusesWhatItCannotWrite) {
  const std::string path = dir.file("taken.xml");
  // The temporary stream closes at the end of this statement, so the text is on disk before Save
  // runs.
  std::ofstream(path) << "keep";
  EXPECT_EQ(errorOf([&] { rs->Save(_variant_t(path), adPersistXML); }), HRESULT_FROM_WIN32(ERROR_FILE_EXISTS));
  EXPECT_EQ(readAll(path), "keep");  // never overwritten
  EXPECT_EQ(errorOf([&] { rs->Save(_variant_t(dir.file("other.adtg")), adPersistADTG); }),
            adErrFeatureNotAvailable);
  EXPECT_EQ(errorOf([&] { rs->Save(_variant_t(dir.file("no/such/folder.xml")), adPersistXML); }),
            HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(errorOf([&] { rs->Save(_variant_t(int32_t(5)), adPersistXML); }), adErrInvalidArgument);
  // Closing comes last because the cases above need an open recordset to reach their own errors.
  rs->Close();
  EXPECT_EQ(errorOf([&] { rs->Save(_variant_t(dir.file("closed.xml")), adPersistXML); }), adErrObjectClosed);
}
