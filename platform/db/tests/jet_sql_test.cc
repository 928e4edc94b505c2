// Jet SQL and DDL as the Jet provider runs them on a real SQLite file.
#include "platform/db/jet_sql.h"

#include "db_test_support.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace ADODB;
using dbtest::errorOf;

namespace {

// Drives SQL text through an ADO connection and compares what comes back with what Jet would give:
// column types, rows, affected counts and error codes. The fixture makes a new database in a
// temporary folder for each test, so the tests share no tables. Results are read through
// recordsets, through ADOX catalogs, or straight from the stored file where the storage form
// matters. The folder is declared before the connection, so the connection is released first and
// the folder goes after it. The date-text tests at the end need no database and call the
// conversion functions directly.
class JetSqlTest : public ::testing::Test {
 protected:
  void SetUp() override { conn = dbtest::createDatabase(dir.file("t.qzstore")); }
  dbtest::TempDir dir;
  _ConnectionPtr conn;
};

// ---------------------------------------------------------------- DDL types
struct ColumnCase {
  const char* column;
  DataTypeEnum type;
  // Characters for sized text, bytes for numbers, dates, booleans and sized binary, and 0 for the
  // long types that have no declared limit.
  long size;
  bool nullable;
  _variant_t input;  // written through a recordset field
  VARTYPE readType;  // what the field gives back
  // The value converted to text. It is null where text is a poor check, and those columns, apart
  // from LB, have their contents checked one by one after the loop.
  const char* readText;
};

// Follows one row through the whole type mapping: DDL makes the columns, ADOX reports their types,
// a recordset writes the values, and a second recordset reads them back with the expected variant
// types.
TEST_F(JetSqlTest, JetDdlColumnsHaveTheirTypesAndValuesComeBackTyped) {
  dbtest::exec(conn,
               "CREATE TABLE T (K VARCHAR(255) CONSTRAINT PK_T PRIMARY KEY,M MEMO WITH COMPRESSION,T1 TEXT(10),"
               "T2 TEXT,C CHAR NOT NULL,B BYTE,TI TINYINT,S SHORT,SI SMALLINT,L LONG,I INTEGER,SG SINGLE,R REAL,"
               "D DOUBLE,F FLOAT,DT DATETIME,YN YESNO,BT BIT,BIN BINARY(16),LB LONGBINARY,DF LONG DEFAULT 7)");
  // The counter is added to a table that already has a text primary key, so it has to number rows
  // without being the key itself.
  dbtest::exec(conn, "ALTER TABLE T ADD COLUMN N COUNTER");
  // TEXT without a length becomes an unlimited memo, while CHAR without one gets 255 characters.
  // Several inputs differ in type from their column on purpose: the string "200" must come back
  // from B as a VT_UI1, and the integer 42 from T2 as the string "42". K is not nullable because
  // it is the primary key, although its DDL does not say NOT NULL.
  const ColumnCase cases[] = {
      {"K", adVarWChar, 255, false, _variant_t("key"), VT_BSTR, "key"},
      {"M", adLongVarWChar, 0, true, _variant_t(std::string(100000, 'm')), VT_BSTR, nullptr},
      {"T1", adVarWChar, 10, true, _variant_t("0123"), VT_BSTR, "0123"},
      {"T2", adLongVarWChar, 0, true, _variant_t(int32_t(42)), VT_BSTR, "42"},
      {"C", adVarWChar, 255, false, _variant_t("c"), VT_BSTR, "c"},
      {"B", adUnsignedTinyInt, 1, true, _variant_t("200"), VT_UI1, "200"},
      {"TI", adUnsignedTinyInt, 1, true, _variant_t(int32_t(7)), VT_UI1, "7"},
      {"S", adSmallInt, 2, true, _variant_t(int32_t(-300)), VT_I2, "-300"},
      {"SI", adSmallInt, 2, true, _variant_t("12"), VT_I2, "12"},
      {"L", adInteger, 4, true, _variant_t(int64_t(2000000000)), VT_I4, "2000000000"},
      {"I", adInteger, 4, true, _variant_t("-5"), VT_I4, "-5"},
      {"SG", adSingle, 4, true, _variant_t(1.5), VT_R4, "1.5"},
      {"R", adSingle, 4, true, _variant_t("2.25"), VT_R4, "2.25"},
      {"D", adDouble, 8, true, _variant_t(0.1), VT_R8, "0.1"},
      {"F", adDouble, 8, true, _variant_t(int32_t(3)), VT_R8, "3"},
      {"DT", adDate, 8, true, _variant_t(38000.5, VT_DATE), VT_DATE, nullptr},
      {"YN", adBoolean, 2, true, _variant_t(true), VT_BOOL, nullptr},
      {"BT", adBoolean, 2, true, _variant_t(int32_t(0)), VT_BOOL, nullptr},
      {"BIN", adVarBinary, 16, true, _variant_t("abc"), VT_ARRAY | VT_UI1, nullptr},
      {"LB", adLongVarBinary, 0, true, _variant_t("long"), VT_ARRAY | VT_UI1, nullptr},
      {"DF", adInteger, 4, true, _variant_t(), VT_I4, "7"},
      {"N", adInteger, 4, false, _variant_t(), VT_I4, "1"},
  };

  ADOX::_CatalogPtr catalog;
  catalog.CreateInstance();
  catalog->PutActiveConnection(conn);
  // The table was created as "T", so this lookup also checks that table names are matched without
  // regard to case.
  ADOX::_TablePtr table = catalog->Tables->GetItem("t");
  // Keeps the list and the CREATE TABLE statement in step. A column added to only one of them
  // stops the test here.
  ASSERT_EQ(table->Columns->GetCount(), long(std::size(cases)));
  for (const ColumnCase& c : cases) {
    SCOPED_TRACE(c.column);
    ADOX::_ColumnPtr col = table->Columns->GetItem(c.column);
    EXPECT_EQ(col->GetType(), c.type);
    EXPECT_EQ(col->GetDefinedSize(), c.size);
    EXPECT_EQ(bool(_variant_t(col->Properties->GetItem("Nullable")->Value)), c.nullable);
    // N alone may report AutoIncrement; DF, which also fills itself in, has only a default.
    EXPECT_EQ(bool(_variant_t(col->Properties->GetItem("AutoIncrement")->Value)), std::string(c.column) == "N");
  }

  _RecordsetPtr rs = dbtest::openKeyset(conn, "T", adCmdTable);
  rs->AddNew();
  // An empty input means the field is left untouched. DF must then take its default of 7 and N the
  // first counter value, 1.
  for (const ColumnCase& c : cases)
    if (c.input.vt != VT_EMPTY) rs->Fields->GetItem(c.column)->Value = c.input;
  rs->Update();
  rs->Close();
  // Opens a new recordset so that the values come from the table and not from the edit buffer of
  // the one that wrote them.
  rs = dbtest::openKeyset(conn, "select * from T");
  ASSERT_FALSE(rs->EndOfFile);
  for (const ColumnCase& c : cases) {
    SCOPED_TRACE(c.column);
    _variant_t v = rs->Fields->GetItem(c.column)->Value;
    EXPECT_EQ(v.vt, c.readType);
    // The field type in a query result must agree with the type the catalog reported for the
    // column.
    EXPECT_EQ(rs->Fields->GetItem(c.column)->GetType(), c.type);
    if (c.readText) {
      EXPECT_EQ(std::string(v), c.readText);
    }
  }
  // The memo must hold its 100000 characters uncut, since it has no declared size to be measured
  // against.
  EXPECT_EQ(std::string(rs->Fields->GetItem("M")->Value).size(), 100000u);
  EXPECT_EQ(double(rs->Fields->GetItem("DT")->Value), 38000.5);
  EXPECT_EQ(_variant_t(rs->Fields->GetItem("YN")->Value).boolVal, VARIANT_TRUE);
  EXPECT_EQ(_variant_t(rs->Fields->GetItem("BT")->Value).boolVal, VARIANT_FALSE);
  // Text written to a binary column is stored as its bytes alone. "abc" gives three bytes, with no
  // terminator and no padding up to the declared 16.
  _variant_t bin = rs->Fields->GetItem("BIN")->Value;
  EXPECT_EQ(std::string(bin.parray->bytes.begin(), bin.parray->bytes.end()), "abc");
  EXPECT_EQ(rs->Fields->GetItem("BIN")->ActualSize, 3);
  // Jet keeps True as -1, and dates as text that sorts in time order.
  EXPECT_EQ(dbtest::rawValue(dir.file("t.qzstore"), "select YN from T"), "integer:-1");
  // Day 38000 is 2004-01-14 and the fraction .5 is noon. The whole seconds are written without a
  // fraction.
  EXPECT_EQ(dbtest::rawValue(dir.file("t.qzstore"), "select DT from T"), "text:2004-01-14 12:00:00");
}

// SQLite by itself does not enforce declared text lengths, so the limit has to come from the Jet
// layer. It must hold for columns made by CREATE TABLE and for those added later by ALTER TABLE.
TEST_F(JetSqlTest, TextLongerThanItsColumnIsRefusedAndNothingIsCut) {
  dbtest::exec(conn, "CREATE TABLE T (K VARCHAR(255) CONSTRAINT PK_T PRIMARY KEY, Short TEXT(3))");
  dbtest::exec(conn, "ALTER TABLE T ADD COLUMN Later VARCHAR(4)");
  // The pairs sit on either side of a limit: 255 and 256 characters for K, 3 and 4 for Short, 4
  // and 5 for Later. The last case has six bytes in a column of three, so it passes only if
  // characters are counted.
  struct Case { std::string key, shortText, later; HRESULT expected; } cases[] = {
      {std::string(255, 'k'), "abc", "abcd", S_OK},
      {std::string(256, 'k'), "abc", "abcd", DB_E_DATAOVERFLOW},
      {"b", "abcd", "", DB_E_DATAOVERFLOW},
      {"c", "", "abcde", DB_E_DATAOVERFLOW},
      {"d", "\xC3\xA9\xC3\xA9\xC3\xA9", "", S_OK},  // three characters, six bytes
  };
  for (const Case& c : cases) {
    // The first three letters and the length are enough to tell the cases apart: "kkk255" against
    // "kkk256", without printing the whole key.
    SCOPED_TRACE(c.key.substr(0, 3) + std::to_string(c.key.size()));
    _CommandPtr one;
    one.CreateInstance();
    one->ActiveConnection = conn;
    one->CommandText = "insert into T (K, Short, Later) values (?, ?, ?)";
    for (const std::string* v : {&c.key, &c.shortText, &c.later})
      one->Parameters->Append(one->CreateParameter("p", adVarChar, adParamInput, 255, _variant_t(*v)));
    // Only Execute is inside errorOf. An error while the parameters are being built would escape
    // and fail the test, so the overflow has to be raised by the execution.
    EXPECT_EQ(errorOf([&] { one->Execute(nullptr, nullptr, adCmdText | adExecuteNoRecords); }), c.expected);
  }
  // Two of the five cases are accepted, the 255-character key and "d". A higher count would mean
  // that a refused row had been stored, perhaps cut short.
  EXPECT_EQ(long(dbtest::scalar(conn, "select count(*) from T")), 2);
  // The refusal names the column.
  try {
    // The value is a literal here and not a parameter, so the length check has to cover both ways
    // of supplying text.
    dbtest::exec(conn, "insert into T (K, Short) values ('e', 'long text')");
    // Reached only if the insert is accepted, which would otherwise let the test pass without
    // looking at the message.
    FAIL();
  } catch (const _com_error& e) {
    EXPECT_NE(e.description().find("'Short'"), std::string::npos) << e.description();
  }
}

// ---------------------------------------------------------------- DML dialect
TEST_F(JetSqlTest, JetDialectQueriesGiveTheirRows) {
  dbtest::exec(conn,
               "CREATE TABLE [Order Items] (Id COUNTER CONSTRAINT PK_Items PRIMARY KEY, [Item Name] TEXT(50), "
               "Placed DATETIME, Shipped YESNO, Qty LONG)");
  // The rows are chosen to separate the queries below: an apostrophe in a name, a time one second
  // before the new year, and quantities whose order differs from the insertion order.
  struct Row { const char* name; const char* placed; bool shipped; int qty; } rows[] = {
      {"O'Brien's tea", "2004-01-15 10:30:00", true, 3},
      {"coffee", "2004-02-01 00:00:00", false, 10},
      {"cocoa", "2003-12-31 23:59:59", true, 7},
  };
  for (const Row& r : rows) {
    _CommandPtr cmd;
    cmd.CreateInstance();
    cmd->ActiveConnection = conn;
    cmd->CommandText = "INSERT INTO [Order Items] ([Item Name], Placed, Shipped, Qty) VALUES (?, ?, ?, ?)";
    VARIANT date;
    const _variant_t text(r.placed);
    // Turns the text into a VT_DATE first, so that the parameter goes in as a real date and the
    // date literals below are compared with dates stored by the provider.
    ASSERT_EQ(VariantChangeType(&date, &text, 0, VT_DATE), S_OK);
    cmd->Parameters->Append(cmd->CreateParameter("n", adVarChar, adParamInput, 50, _variant_t(r.name)));
    cmd->Parameters->Append(cmd->CreateParameter("p", adDate, adParamInput, 0, _variant_t(date)));
    cmd->Parameters->Append(cmd->CreateParameter("s", adBoolean, adParamInput, 0, _variant_t(r.shipped)));
    cmd->Parameters->Append(cmd->CreateParameter("q", adInteger, adParamInput, 0, _variant_t(int32_t(r.qty))));
    _variant_t affected;
    cmd->Execute(&affected, nullptr, adCmdText | adExecuteNoRecords);
    EXPECT_EQ(long(affected), 1);
  }
  // Covers syntax that SQLite reads differently or lacks: #...# dates, TOP, & for joining text,
  // and double quotes around a string, which SQLite would take first as an identifier. For
  // example, Qty mod 5 = 0 keeps only the 10 of coffee, since 3 and 7 leave 3 and 2. #1/1/2004#
  // finds cocoa alone, which was placed one second earlier.
  struct Query { const char* sql; long count; const char* first; } queries[] = {
      {"select [Item Name] from [Order Items] where Placed > #2004-01-01# order by Placed", 2, "O'Brien's tea"},
      {"select [Item Name] from [Order Items] where Placed < #1/1/2004# ", 1, "cocoa"},
      {"select [Item Name] from [Order Items] where Placed = #2004-01-15 10:30:00#", 1, "O'Brien's tea"},
      {"select [Item Name] from [Order Items] where Shipped = True order by Qty", 2, "O'Brien's tea"},
      {"select [Item Name] from [Order Items] where Shipped = False", 1, "coffee"},
      {"select [Item Name] from [Order Items] where [Item Name] = \"O'Brien's tea\"", 1, "O'Brien's tea"},
      {"select [Item Name] from [Order Items] where [Item Name] = 'O''Brien''s tea'", 1, "O'Brien's tea"},
      {"select TOP 2 [Item Name] from [Order Items] order by Qty desc", 2, "coffee"},
      {"select DISTINCT TOP 1 Shipped from [Order Items] order by Shipped", 1, nullptr},
      {"select [Item Name] & '!' as Loud from [Order Items] where Qty mod 5 = 0", 1, "coffee!"},
      {"select [Item Name] from [Order Items] where Qty in (select top 1 Qty from [Order Items] order by Qty)", 1,
       "O'Brien's tea"},
      {"select [Item Name] from [Order Items] where [Item Name] like 'co%' order by Id;", 2, "coffee"},
  };
  for (const Query& q : queries) {
    SCOPED_TRACE(q.sql);
    _RecordsetPtr rs = dbtest::openKeyset(conn, q.sql);
    EXPECT_EQ(rs->GetRecordCount(), q.count);
    // The DISTINCT query returns a boolean, so only its row count is checked.
    if (q.first) {
      EXPECT_EQ(std::string(rs->Fields->GetItem(0)->Value), q.first);
    }
  }
  _variant_t affected;
  // Jet allows a column list between DELETE and FROM, as * or as table.*. The first statement
  // removes coffee and the second the tea, which leaves cocoa as the one row counted at the end.
  conn->Execute("DELETE * FROM [Order Items] WHERE Shipped = False", &affected, adCmdText);
  EXPECT_EQ(long(affected), 1);
  conn->Execute("DELETE [Order Items].* FROM [Order Items] WHERE Qty = 3", &affected, adCmdText);
  EXPECT_EQ(long(affected), 1);
  EXPECT_EQ(long(dbtest::scalar(conn, "select count(*) as N from [Order Items]")), 1);
}

TEST_F(JetSqlTest, TextThatIsNotOneJetStatementIsRefused) {
  dbtest::exec(conn, "CREATE TABLE T (A TEXT(10), D DATETIME)");
  // The cases share the one table T and run in order, so a refused statement must leave T as it
  // was. A second statement after the semicolon is an error, but a semicolon followed by nothing
  // but a space is accepted.
  struct Case { const char* sql; HRESULT expected; } cases[] = {
      {"select * from T; drop table T", DB_E_ERRORSINCOMMAND},
      {"select * from T; ", S_OK},
      {"PRAGMA foreign_keys=OFF", DB_E_ERRORSINCOMMAND},
      {"ATTACH DATABASE '/tmp/x.db' AS x", DB_E_ERRORSINCOMMAND},
      {"VACUUM", DB_E_ERRORSINCOMMAND},
      {"BEGIN", DB_E_ERRORSINCOMMAND},
      {"COMMIT", DB_E_ERRORSINCOMMAND},
      {"", DB_E_ERRORSINCOMMAND},
      {"select * from T where D = #not a date#", DB_E_ERRORSINCOMMAND},
      {"select * from T where D = #2004-01-01", DB_E_ERRORSINCOMMAND},
      {"select * from T where A = 'open", DB_E_ERRORSINCOMMAND},
      {"select [A from T", DB_E_ERRORSINCOMMAND},
      {"select top 10 percent * from T", DB_E_ERRORSINCOMMAND},
      {"select * from T -- a comment hides nothing", DB_E_ERRORSINCOMMAND},
      {"select * from NoSuchTable", DB_E_NOTABLE},
      {"select NoSuchColumn from T", DB_E_PARAMNOTOPTIONAL},
      {"select * from T where A = [NoSuchColumn]", DB_E_PARAMNOTOPTIONAL},
      {"CREATE TABLE T (A TEXT(10))", DB_E_DUPLICATETABLEID},
      {"CREATE TABLE U (A CURRENCY)", DB_E_ERRORSINCOMMAND},
      {"CREATE TABLE U (A TEXT(256))", DB_E_ERRORSINCOMMAND},
      {"CREATE TABLE U (A COUNTER, B AUTOINCREMENT)", DB_E_ERRORSINCOMMAND},
      {"CREATE TABLE U (A LONG, CHECK (A > 0))", DB_E_ERRORSINCOMMAND},
      {"CREATE INDEX X ON T (A) WITH PRIMARY", DB_E_ERRORSINCOMMAND},
      {"ALTER TABLE T ALTER COLUMN A TEXT(20)", DB_E_ERRORSINCOMMAND},
      {"ALTER TABLE T ADD COLUMN A LONG", DB_E_ERRORSINCOMMAND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(errorOf([&] { conn->Execute(c.sql, nullptr, adCmdText); }), c.expected);
  }
  // The table is still there and empty.
  EXPECT_EQ(long(dbtest::scalar(conn, "select count(*) from T")), 0);
}

TEST_F(JetSqlTest, IndexesAndDropsInJetSyntax) {
  dbtest::exec(conn, "CREATE TABLE Documents (DocumentKey VARCHAR(255) CONSTRAINT PK_Documents PRIMARY KEY,"
                     "DocumentXML MEMO WITH COMPRESSION)");
  dbtest::exec(conn, "ALTER TABLE Documents ADD COLUMN StreamTime DATETIME");
  // The index has the same name as its column, so the two must not be confused when the index is
  // looked up or dropped.
  dbtest::exec(conn, "CREATE INDEX StreamTime ON Documents (StreamTime DESC)");
  dbtest::exec(conn, "CREATE UNIQUE INDEX ByXml ON Documents (DocumentXML)");
  ADOX::_CatalogPtr catalog;
  catalog.CreateInstance();
  catalog->PutActiveConnection(conn);
  // Table, index and column names keep the spelling of their DDL but are found in any case, as
  // "DOCUMENTS" here and "streamtime" below show.
  ADOX::_TablePtr table = catalog->Tables->GetItem("DOCUMENTS");
  ADOX::_IndexPtr byTime = table->Indexes->GetItem("StreamTime");
  EXPECT_FALSE(byTime->GetUnique());
  EXPECT_EQ(byTime->Columns->GetItem("streamtime")->GetSortOrder(), ADOX::adSortDescending);
  EXPECT_TRUE(table->Indexes->GetItem("ByXml")->GetUnique());
  // The constraint name in the CREATE TABLE statement becomes the name of the primary key's index,
  // so the key is found among the ordinary indexes.
  ADOX::_IndexPtr pk = table->Indexes->GetItem("PK_Documents");
  EXPECT_TRUE(pk->GetPrimaryKey());
  EXPECT_EQ(_bstr_t(pk->Columns->GetItem(0L)->Name), "DocumentKey");

  dbtest::exec(conn, "DROP INDEX ByXml ON Documents");
  // The ON clause may be left out; the index is then found by its name alone.
  dbtest::exec(conn, "DROP INDEX StreamTime");
  // Takes the table from the catalog again, so that the index is looked for in an object fetched
  // after the drops.
  EXPECT_EQ(errorOf([&] { table = catalog->Tables->GetItem("Documents"); table->Indexes->GetItem("ByXml"); }),
            adErrItemNotFound);
  dbtest::exec(conn, "DROP TABLE [Documents]");
  EXPECT_EQ(errorOf([&] { catalog->Tables->GetItem("Documents"); }), adErrItemNotFound);
  // Zero also means that the catalog lists no internal tables of the provider or of SQLite.
  EXPECT_EQ(catalog->Tables->GetCount(), 0);
}

// SQLite leaves foreign keys unchecked unless a connection turns them on, and its own primary keys
// can accept a missing value or fill one in. Both have to behave as in Jet here.
TEST_F(JetSqlTest, DeclaredForeignKeysAreEnforcedAndNothingElse) {
  dbtest::exec(conn, "CREATE TABLE Parent (Id LONG CONSTRAINT PK_Parent PRIMARY KEY, Name TEXT(20))");
  dbtest::exec(conn, "CREATE TABLE Child (Id COUNTER, ParentId LONG CONSTRAINT FK_Parent REFERENCES Parent (Id) "
                     "ON DELETE CASCADE, Other LONG)");
  dbtest::exec(conn, "insert into Parent values (1, 'one')");
  // Other holds 999, which matches no parent. It is accepted because that column declares no
  // reference, while ParentId 2 is refused just below.
  dbtest::exec(conn, "insert into Child (ParentId, Other) values (1, 999)");
  EXPECT_EQ(errorOf([&] { dbtest::exec(conn, "insert into Child (ParentId) values (2)"); }), DB_E_INTEGRITYVIOLATION);
  // ON DELETE CASCADE removes the one child row along with its parent, so the count that follows
  // is 0.
  dbtest::exec(conn, "delete from Parent where Id = 1");
  EXPECT_EQ(long(dbtest::scalar(conn, "select count(*) from Child")), 0);
  // Jet's primary key refuses NULL.
  EXPECT_EQ(errorOf([&] { dbtest::exec(conn, "insert into Parent (Name) values ('x')"); }), DB_E_INTEGRITYVIOLATION);
}

// ---------------------------------------------------------------- date text
TEST(JetDateText, OleDatesBecomeSortableTextAndBack) {
  // In an OLE date the whole part counts days from 1899-12-30 and the fraction is time of day,
  // added forward even when the number is negative. So -1.25 is one day back, 1899-12-29, plus a
  // quarter of a day, 06:00. Milliseconds are written only when there are some. The last two cases
  // are the ends of the range, the years 9999 and 100.
  struct Case { DATE date; const char* text; } cases[] = {
      {0.0, "1899-12-30 00:00:00"},
      {38000.5, "2004-01-14 12:00:00"},
      {38000.5 + 1.5 / 86400.0, "2004-01-14 12:00:01.500"},
      {-1.25, "1899-12-29 06:00:00"},
      {2958465.0, "9999-12-31 00:00:00"},
      {-657434.0, "0100-01-01 00:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(lumora::db::jet::dateText(c.date).value_or("none"), c.text);
    auto back = lumora::db::jet::parseDateText(c.text);
    ASSERT_TRUE(back);
    // The tolerance is in days, about 0.09 milliseconds. It absorbs the rounding of 1.5 / 86400
    // but would show a lost millisecond.
    EXPECT_NEAR(*back, c.date, 1e-9);
  }
  // -0.5 and 0.5 are the same moment in OLE's sign-and-fraction form.
  EXPECT_EQ(lumora::db::jet::dateText(-0.5), lumora::db::jet::dateText(0.5));
  // One day after the last valid date, 2958465, gives no text at all instead of a five-digit year.
  EXPECT_FALSE(lumora::db::jet::dateText(2958466.0));
  EXPECT_FALSE(lumora::db::jet::dateText(NAN));
  // Far outside the years 100 to 9999, and outside any calendar's range.
  EXPECT_FALSE(lumora::db::jet::dateText(-657435.0));
  EXPECT_FALSE(lumora::db::jet::dateText(1e300));
  EXPECT_FALSE(lumora::db::jet::dateText(-1e18));
  // Month 13, 30 February and hour 24 must be refused and not carried over into the next unit. A
  // valid date with anything left over after it is refused as well.
  for (const char* bad : {"2004-13-01", "2004-02-30 00:00:00", "2004-01-01 24:00:00", "2004-01-01x", "hello", ""})
    EXPECT_FALSE(lumora::db::jet::parseDateText(bad)) << bad;
  // The parser is wider than the writer: it also takes a T between date and time, a time without
  // seconds, and a closing Z.
  EXPECT_TRUE(lumora::db::jet::parseDateText("2004-01-01T10:00Z"));
  // Text order is time order.
  EXPECT_LT(*lumora::db::jet::dateText(38000.25), *lumora::db::jet::dateText(38000.75));
  // Compared as digits, "9999" would sort after "38000". As date text the first begins with 1927
  // and the second with 2004, so the order is right.
  EXPECT_LT(*lumora::db::jet::dateText(9999.0), *lumora::db::jet::dateText(38000.0));
}

}  // namespace
