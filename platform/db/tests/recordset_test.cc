// Recordsets over real SQLite files: the statements of the document stores,
// writing rows back, NULLs, moving, Sort and Find.
#include "db_test_support.h"

#include <gtest/gtest.h>

using namespace ADODB;
using dbtest::errorOf;

namespace {

// Builds a VARIANT of type VT_NULL. A default _variant_t is VT_EMPTY instead, which is a different
// type, and the NULL test uses both.
_variant_t null() {
  VARIANT v;
  v.vt = VT_NULL;
  return _variant_t(v);
}

// Each test gets a new database with an empty Documents table, so LocalId starts at 1 and the
// tests can expect exact numbers. The directory is declared before the connection, so it is
// destroyed after it.
class RecordsetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.file("docs.qzstore");
    conn = dbtest::createDatabase(path);
    // The document table as the Jet store makes it.
    dbtest::exec(conn, "CREATE TABLE Documents (DocumentKey VARCHAR(255) CONSTRAINT PK_Documents PRIMARY KEY,"
                       "DocumentXML MEMO WITH COMPRESSION)");
    // The database assigns this number itself. That is why insert() does not set LocalId but reads
    // it back.
    dbtest::exec(conn, "ALTER TABLE Documents ADD COLUMN LocalId IDENTITY");
    dbtest::exec(conn, "CREATE INDEX IX_Documents_LocalId ON Documents(LocalId)");
    dbtest::exec(conn, "ALTER TABLE Documents ADD COLUMN ThumbnailFlag TINYINT");
    dbtest::exec(conn, "ALTER TABLE Documents ADD COLUMN StreamTime DATETIME");
    dbtest::exec(conn, "ALTER TABLE Documents ADD COLUMN CatalogType TEXT");
  }

  // insertDocument: openTable, AddNew, fields, Update, read LocalId.
  long insert(const std::string& key, const std::string& xml, const _variant_t& flag = _variant_t(int16_t(0))) {
    // Opens the table itself and not a query, so the row is added with the table's own columns.
    _RecordsetPtr rs = dbtest::openKeyset(conn, "Documents", adCmdTable);
    rs->AddNew();
    rs->Fields->GetItem("DocumentKey")->Value = _variant_t(key);
    rs->Fields->GetItem("DocumentXML")->Value = _variant_t(xml);
    rs->Fields->GetItem("ThumbnailFlag")->Value = flag;
    // The whole part of a DATE counts days and the fraction is the time of day: 38000.25 is six in
    // the morning of 2004-01-14.
    rs->Fields->GetItem("StreamTime")->Value = _variant_t(38000.25, VT_DATE);
    rs->Fields->GetItem("CatalogType")->Value = _variant_t("local");
    // The row reaches the database here. LocalId can be read only after this, because the number
    // is assigned by the insertion.
    rs->Update();
    return long(_variant_t(rs->Fields->GetItem("LocalId")->Value));
  }

  // query (sql, value): a Command with one adVarChar parameter, keyset and optimistic.
  _RecordsetPtr query(const std::string& sql, const _variant_t& value) {
    _CommandPtr cmd;
    cmd.CreateInstance();
    cmd->ActiveConnection = conn;
    cmd->CommandText = sql;
    cmd->CommandType = adCmdText;
    // The parameter is declared as text whatever the value is. Callers also pass an integer or
    // NULL through it and rely on the comparison with the column still working.
    cmd->Parameters->Append(cmd->CreateParameter("Parameter", adVarChar, adParamInput, 255, value));
    _RecordsetPtr rs;
    rs.CreateInstance();
    // The connection argument is left out because the command already carries one.
    rs->Open(cmd, vtMissing, adOpenKeyset, adLockOptimistic, adCmdText);
    return rs;
  }

  // For statements without rows. Unlike query(), it passes the command type in the options of
  // Execute, together with the flag that no recordset is wanted.
  void execute(const std::string& sql, const _variant_t& value) {
    _CommandPtr cmd;
    cmd.CreateInstance();
    cmd->ActiveConnection = conn;
    cmd->CommandText = sql;
    cmd->Parameters->Append(cmd->CreateParameter("Parameter", adVarChar, adParamInput, 255, value));
    cmd->Execute(nullptr, nullptr, adCmdText | adExecuteNoRecords);
  }

  dbtest::TempDir dir;
  std::string path;
  _ConnectionPtr conn;
};

// Runs the operations of a document store in sequence on one table. The later counts and keys
// depend on the earlier steps, so the blocks cannot be reordered.
TEST_F(RecordsetTest, DocumentStoreStatementsRoundTrip) {
  // The three insertions return 1, 2 and 3. Only b and c get the flag 2, which the counts further
  // down rely on.
  EXPECT_EQ(insert("/home/u/a.txt", "<document id='a'/>"), 1);
  EXPECT_EQ(insert("/home/u/b.txt", "<document id='b'/>", _variant_t(int16_t(2))), 2);
  EXPECT_EQ(insert("/home/u/c.txt", "<document id='c'/>", _variant_t(int16_t(2))), 3);

  // A second insert of a key is refused by the database; the row stays pending.
  {
    _RecordsetPtr rs = dbtest::openKeyset(conn, "Documents", adCmdTable);
    rs->AddNew();
    rs->Fields->GetItem("DocumentKey")->Value = _variant_t("/home/u/a.txt");
    EXPECT_EQ(errorOf([&] { rs->Update(); }), DB_E_INTEGRITYVIOLATION);
    // The refused row is still being added, so the caller could correct it and try again.
    // CancelUpdate is what gives it up.
    EXPECT_EQ(rs->GetEditMode(), adEditAdd);
    rs->CancelUpdate();
    EXPECT_EQ(rs->GetEditMode(), adEditNone);
  }
  // The caught exception does not clear the connection's error list, so the reason can still be
  // read there afterwards.
  EXPECT_EQ(conn->Errors->GetCount(), 1);
  EXPECT_EQ(long(conn->Errors->GetItem(0L)->Number), long(DB_E_INTEGRITYVIOLATION));

  // updateDocument.
  {
    _RecordsetPtr rs = query("select * from Documents where DocumentKey = ?", _variant_t("/home/u/b.txt"));
    ASSERT_FALSE(rs->EndOfFile);
    rs->MoveFirst();
    rs->Fields->GetItem("DocumentXML")->Value = _variant_t("<document id='b' v='2'/>");
    rs->Update();
    // The update changed the existing row and did not insert a new one, so the number stays 2.
    EXPECT_EQ(long(_variant_t(rs->Fields->GetItem("LocalId")->Value)), 2);
  }
  // getDocument (local id, a 32-bit integer in the adVarChar parameter).
  {
    _RecordsetPtr rs = query("select * from Documents where LocalId = ?", _variant_t(int32_t(2)));
    ASSERT_FALSE(rs->EndOfFile);
    EXPECT_EQ(std::string(rs->Fields->GetItem("DocumentXML")->Value), "<document id='b' v='2'/>");
    EXPECT_EQ(std::string(rs->Fields->GetItem("DocumentKey")->Value), "/home/u/b.txt");
    // extendGet turns every column into text.
    for (const char* column : {"ThumbnailFlag", "StreamTime", "CatalogType"}) {
      VARIANT text;
      const _variant_t v = rs->Fields->GetItem(column)->Value;
      // The values are a small integer, a date and a text; each must have a text form, since the
      // store reads its columns that way.
      EXPECT_EQ(VariantChangeType(&text, &v, 0, VT_BSTR), S_OK) << column;
    }
    // The text conversion above went into a separate variant. The field itself keeps the type that
    // belongs to its column.
    EXPECT_EQ(_variant_t(rs->Fields->GetItem("ThumbnailFlag")->Value).vt, VT_UI1);
    EXPECT_EQ(_variant_t(rs->Fields->GetItem("StreamTime")->Value).vt, VT_DATE);
  }
  // containsKey.
  EXPECT_FALSE(query("select 1 from Documents where DocumentKey = ?", _variant_t("/home/u/a.txt"))->EndOfFile);
  {
    _RecordsetPtr rs = query("select 1 from Documents where DocumentKey = ?", _variant_t("/home/u/A.TXT"));
    EXPECT_TRUE(rs->EndOfFile);
    EXPECT_TRUE(rs->BOF);
  }
  // getDocumentCount and getAggregateCounts with a constraint of the thumbnail queue.
  EXPECT_EQ(long(dbtest::scalar(conn, "select count(*) as DocumentCount from Documents WHERE ThumbnailFlag = 2")), 2);
  {
    // Both rows with the flag 2 have the catalog type "local", so they form one group with the
    // count 2.
    _RecordsetPtr rs = dbtest::openKeyset(
        conn, "SELECT Documents.CatalogType, COUNT(Documents.CatalogType) AS CountOfCatalogType FROM Documents "
              "WHERE ThumbnailFlag = 2 GROUP BY Documents.CatalogType");
    ASSERT_FALSE(rs->EndOfFile);
    EXPECT_EQ(std::string(rs->Fields->GetItem("CatalogType")->Value), "local");
    EXPECT_EQ(long(_variant_t(rs->Fields->GetItem("CountOfCatalogType")->Value)), 2);
    // A grouped row is not a row of the table.
    EXPECT_EQ(errorOf([&] { rs->Fields->GetItem("CatalogType")->Value = _variant_t("x"); }), adErrFeatureNotAvailable);
  }
  // As in Jet, an unknown name in a statement counts as a parameter without a value. The error is
  // therefore the same as for a missing parameter.
  EXPECT_EQ(errorOf([&] { dbtest::openKeyset(conn, "SELECT Documents.NoSuch, COUNT(Documents.NoSuch) AS CountOfNoSuch "
                                                   "FROM Documents GROUP BY Documents.NoSuch"); }),
            DB_E_PARAMNOTOPTIONAL);
  // removeDocument; a missing key is no error.
  execute("delete from Documents where DocumentKey = ?", _variant_t("/home/u/a.txt"));
  execute("delete from Documents where DocumentKey = ?", _variant_t("/home/u/none.txt"));
  // getKeys, in the order returned.
  std::vector<std::string> keys;
  // A new recordset is opened on the table as it stands after the deletion, and the loop ends when
  // the cursor passes its last row.
  for (_RecordsetPtr rs = dbtest::openKeyset(conn, "select DocumentKey from Documents order by LocalId"); !rs->EndOfFile;
       rs->MoveNext())
    keys.push_back(std::string(rs->Fields->GetItem("DocumentKey")->Value));
  EXPECT_EQ(keys, (std::vector<std::string>{"/home/u/b.txt", "/home/u/c.txt"}));
  // A new row after a delete gets a new number, never an old one.
  EXPECT_EQ(insert("/home/u/d.txt", "<document/>"), 4);
}

// Writes each text once through a field and once through a parameter, then finds the row by that
// text and compares it byte for byte.
TEST_F(RecordsetTest, ValuesAreStoredVerbatimWhateverTheyContain) {
  // The texts look like SQL syntax, a bracketed name, a date literal or a parameter marker, or
  // hold control characters and multi-byte characters. The one with the NUL byte needs its length
  // of 8, three letters, the NUL and four letters, because a string built from the pointer alone
  // would end after "nul".
  const std::string values[] = {
      "O'Brien",
      "'; DROP TABLE Documents; --",
      "\" OR \"\"=\"",
      "[DocumentKey]",
      "#1/1/2000#",
      "?",
      "a\nb\tc",
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xF0\x9F\x98\x80",
      std::string("nul\0byte", 8),
      "",
  };
  // The counter names the keys, "key0" and so on. It is reset before the second loop, so both
  // loops pair the same key with the same text.
  int n = 0;
  for (const std::string& v : values) {
    SCOPED_TRACE(n);
    const std::string key = "key" + std::to_string(n++);
    // Through a field, and through a parameter.
    insert(key, v);
    // Joins the stored text and the parameter, so CatalogType must be the text twice. The key can
    // be pasted in because it is made of "key" and a number.
    execute("update Documents set CatalogType = DocumentXML || ? where DocumentKey = '" + key + "'", _variant_t(v));
  }
  n = 0;
  for (const std::string& v : values) {
    SCOPED_TRACE(n);
    _RecordsetPtr rs = query("select * from Documents where DocumentXML = ?", _variant_t(v));
    ASSERT_FALSE(rs->EndOfFile);
    EXPECT_EQ(std::string(rs->Fields->GetItem("DocumentKey")->Value), "key" + std::to_string(n++));
    EXPECT_EQ(std::string(rs->Fields->GetItem("DocumentXML")->Value), v);
    EXPECT_EQ(std::string(rs->Fields->GetItem("CatalogType")->Value), v + v);
    rs->MoveNext();
    // The texts are all different, so each search must find exactly one row.
    EXPECT_TRUE(rs->EndOfFile);
  }
  // All the rows are still there, so the text with DROP TABLE was stored as data and not run.
  EXPECT_EQ(long(dbtest::scalar(conn, "select count(*) from Documents")), long(std::size(values)));
  EXPECT_EQ(errorOf([&] {
              _CommandPtr cmd;
              cmd.CreateInstance();
              cmd->ActiveConnection = conn;
              cmd->CommandText = "select * from Documents where DocumentKey = ? and DocumentXML = ?";
              // The statement has two markers but gets one parameter. Execute must refuse it, not
              // take the missing value as NULL.
              cmd->Parameters->Append(cmd->CreateParameter("p", adVarChar, adParamInput, 255, _variant_t("x")));
              cmd->Execute(nullptr, nullptr, adCmdText);
            }),
            DB_E_PARAMNOTOPTIONAL);
}

TEST_F(RecordsetTest, NullsGoInAndComeOutAsVtNull) {
  insert("k1", "x");
  _RecordsetPtr rs = query("select * from Documents where DocumentKey = ?", _variant_t("k1"));
  // Three kinds of variant stand for "no value": VT_NULL, the empty default variant and vtMissing.
  // Each must be stored as NULL.
  struct Case { const char* column; _variant_t value; } cases[] = {
      {"DocumentXML", null()}, {"ThumbnailFlag", _variant_t()}, {"StreamTime", null()}, {"CatalogType", vtMissing}};
  for (const Case& c : cases) rs->Fields->GetItem(c.column)->Value = c.value;
  rs->Update();
  rs->Close();
  // Opened again so that the values come from the database and not from the fields just set.
  rs = query("select * from Documents where DocumentKey = ?", _variant_t("k1"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    EXPECT_EQ(_variant_t(rs->Fields->GetItem(c.column)->Value).vt, VT_NULL);
    EXPECT_EQ(rs->Fields->GetItem(c.column)->ActualSize, 0);
  }
  execute("insert into Documents (DocumentKey, DocumentXML) values ('k2', ?)", null());
  // One row is k1, which was set to NULL above, and the other is k2, inserted with a NULL
  // parameter.
  EXPECT_EQ(long(dbtest::scalar(conn, "select count(*) from Documents where DocumentXML is null")), 2);
  // k2 counts here as well, because its insertion did not name ThumbnailFlag and the column has no
  // default.
  EXPECT_EQ(long(dbtest::scalar(conn, "select count(*) from Documents where ThumbnailFlag is null")), 2);
  // max() over no rows is NULL, so the helper must return VT_NULL and not 0.
  EXPECT_EQ(dbtest::scalar(conn, "select max(LocalId) from Documents where DocumentKey = 'none'").vt, VT_NULL);
  // The key may not be NULL.
  EXPECT_EQ(errorOf([&] { execute("insert into Documents (DocumentKey) values (?)", null()); }), DB_E_INTEGRITYVIOLATION);
}

// Walks one keyset recordset through a table of steps, then checks how a forward-only and an empty
// recordset differ from it.
TEST_F(RecordsetTest, MovingThroughRows) {
  for (int i = 1; i <= 5; ++i) insert("k" + std::to_string(i), "x" + std::to_string(i));
  _RecordsetPtr rs = dbtest::openKeyset(conn, "select DocumentKey from Documents order by LocalId");
  auto key = [&] { return std::string(rs->Fields->GetItem(0L)->Value); };
  EXPECT_FALSE(rs->BOF);
  EXPECT_EQ(rs->AbsolutePosition, 1);
  EXPECT_EQ(key(), "k1");
  // Each step starts where the one before ended, so the order counts. A null key means that no row
  // is current. From the last row, "next" reaches the end without an error and only a second
  // "next" fails. Move past either end is no error: -5 from row 2 stops before the first row.
  // Position 6 of 5 is refused and leaves row 3 current.
  struct Step { const char* what; long arg; long position; const char* key; HRESULT error; } steps[] = {
      {"next", 0, 2, "k2", S_OK},         {"move", 2, 4, "k4", S_OK},      {"last", 0, 5, "k5", S_OK},
      {"next", 0, adPosEOF, nullptr, S_OK}, {"next", 0, adPosEOF, nullptr, adErrNoCurrentRecord},
      {"previous", 0, 5, "k5", S_OK},     {"move", -3, 2, "k2", S_OK},     {"move", -5, adPosBOF, nullptr, S_OK},
      {"previous", 0, adPosBOF, nullptr, adErrNoCurrentRecord},            {"next", 0, 1, "k1", S_OK},
      {"position", 3, 3, "k3", S_OK},     {"position", 6, 3, "k3", adErrInvalidArgument},
      {"move", 10, adPosEOF, nullptr, S_OK}, {"first", 0, 1, "k1", S_OK},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.what) + " " + std::to_string(s.arg));
    const HRESULT hr = errorOf([&] {
      if (std::string(s.what) == "next") rs->MoveNext();
      else if (std::string(s.what) == "previous") rs->MovePrevious();
      else if (std::string(s.what) == "first") rs->MoveFirst();
      else if (std::string(s.what) == "last") rs->MoveLast();
      else if (std::string(s.what) == "position") rs->AbsolutePosition = s.arg;
      else rs->Move(s.arg);
    });
    EXPECT_EQ(hr, s.error);
    // Checked after failed steps too: an error must not change the position.
    EXPECT_EQ(rs->GetAbsolutePosition(), s.position);
    EXPECT_EQ(bool(rs->EndOfFile), s.position == adPosEOF);
    EXPECT_EQ(bool(rs->BOF), s.position == adPosBOF);
    if (s.key) {
      EXPECT_EQ(key(), s.key);
    } else {
      EXPECT_EQ(errorOf([&] { key(); }), adErrNoCurrentRecord);
    }
  }
  EXPECT_EQ(rs->RecordCount, 5);

  // Forward-only: no count, no way back, rows passed are gone.
  _RecordsetPtr fwd = conn->Execute("select DocumentKey from Documents order by LocalId", nullptr, adCmdText);
  EXPECT_EQ(fwd->GetCursorType(), adOpenForwardOnly);
  // The rows are read as they come, so their number is not known and -1 is returned instead.
  EXPECT_EQ(fwd->RecordCount, -1);
  EXPECT_EQ(fwd->GetAbsolutePosition(), adPosUnknown);
  fwd->MoveFirst();  // still on the first row: allowed
  fwd->MoveNext();
  EXPECT_EQ(std::string(fwd->Fields->GetItem(0L)->Value), "k2");
  // A row that has been passed cannot be reached again. MoveFirst was allowed above only because
  // the cursor had not left the first row.
  EXPECT_EQ(errorOf([&] { fwd->MovePrevious(); }), DB_E_CANNOTRESTART);
  EXPECT_EQ(errorOf([&] { fwd->MoveFirst(); }), DB_E_CANNOTRESTART);
  // Moving to the last row goes forward only, so it works where the moves back fail.
  fwd->MoveLast();
  EXPECT_EQ(std::string(fwd->Fields->GetItem(0L)->Value), "k5");
  EXPECT_EQ(errorOf([&] { fwd->Fields->GetItem(0L)->Value = _variant_t("x"); }), adErrFeatureNotAvailable);

  // An empty result is at BOF and EOF at once; MoveFirst keeps it there.
  _RecordsetPtr empty = dbtest::openKeyset(conn, "select * from Documents where LocalId < 0");
  EXPECT_TRUE(empty->BOF);
  EXPECT_TRUE(empty->EndOfFile);
  empty->MoveFirst();
  EXPECT_TRUE(empty->EndOfFile);
  EXPECT_EQ(empty->RecordCount, 0);
  // On an empty recordset there is no row to step from, so the first MoveNext already fails. With
  // rows, the first step past the last one succeeds.
  EXPECT_EQ(errorOf([&] { empty->MoveNext(); }), adErrNoCurrentRecord);
  // GetItem alone succeeds, since the fields exist without rows. Converting the value to a variant
  // forces the read that must fail.
  EXPECT_EQ(errorOf([&] { (void)_variant_t(empty->Fields->GetItem("DocumentKey")->Value); }), adErrNoCurrentRecord);
  EXPECT_EQ(errorOf([&] { empty->Fields->GetItem("NoSuchField"); }), adErrItemNotFound);
  empty->Close();
  EXPECT_EQ(errorOf([&] { empty->MoveFirst(); }), adErrObjectClosed);
  // Closing twice is an error, not a silent repeat.
  EXPECT_EQ(errorOf([&] { empty->Close(); }), adErrObjectClosed);
}

// Four rows are inserted, k1 to k4. The steps that follow depend on which row is current, so they
// must stay in this order.
TEST_F(RecordsetTest, DeleteAndEditThroughTheRecordset) {
  for (int i = 1; i <= 4; ++i) insert("k" + std::to_string(i), "x");
  _RecordsetPtr rs = dbtest::openKeyset(conn, "select DocumentKey, DocumentXML from Documents order by LocalId");
  // Makes k2 the current row, with rows on both sides of it, so that the moves after the deletion
  // can be checked.
  rs->MoveNext();
  rs->Delete();
  // The deleted row stays current, without values, until the next move.
  EXPECT_FALSE(rs->EndOfFile);
  EXPECT_EQ(errorOf([&] { (void)_variant_t(rs->Fields->GetItem("DocumentKey")->Value); }), adErrNoCurrentRecord);
  EXPECT_EQ(rs->RecordCount, 3);
  rs->MoveNext();
  EXPECT_EQ(std::string(rs->Fields->GetItem("DocumentKey")->Value), "k3");
  // An edit is written when the recordset moves on.
  rs->Fields->GetItem("DocumentXML")->Value = _variant_t("edited");
  EXPECT_EQ(rs->GetEditMode(), adEditInProgress);
  // The field shows the new value before it is written, so the recordset answers from the pending
  // edit.
  EXPECT_EQ(std::string(rs->Fields->GetItem("DocumentXML")->Value), "edited");
  // Moves back from k3 to k1, because the deleted k2 is no longer counted, and writes the pending
  // edit of k3 on the way.
  rs->MovePrevious();
  EXPECT_EQ(std::string(rs->Fields->GetItem("DocumentKey")->Value), "k1");
  // Read by a separate query, so it proves that the edit is in the table and not just in the
  // recordset.
  EXPECT_EQ(std::string(dbtest::scalar(conn, "select DocumentXML from Documents where DocumentKey = 'k3'")), "edited");
  EXPECT_EQ(long(dbtest::scalar(conn, "select count(*) from Documents where DocumentKey = 'k2'")), 0);
  // The key itself can change; the row is found by its old key.
  rs->Fields->GetItem("DocumentKey")->Value = _variant_t("k1-renamed");
  rs->Update();
  // The number is still 1, so the same row was renamed and no new one was inserted.
  EXPECT_EQ(long(dbtest::scalar(conn, "select LocalId from Documents where DocumentKey = 'k1-renamed'")), 1);
  // A row deleted by someone else since it was read cannot be updated.
  dbtest::exec(conn, "delete from Documents where DocumentKey = 'k1-renamed'");
  rs->Fields->GetItem("DocumentXML")->Value = _variant_t("late");
  // Setting the field raised no error, as nothing is written until Update. Only there does it show
  // that the row is gone.
  EXPECT_EQ(errorOf([&] { rs->Update(); }), DB_E_CONCURRENCYVIOLATION);
  // Drops the pending edit, so that the next error comes from Delete itself and not from the edit
  // left behind.
  rs->CancelUpdate();
  EXPECT_EQ(errorOf([&] { rs->Delete(); }), DB_E_CONCURRENCYVIOLATION);

  // Batch-optimistic changes stay in the recordset.
  _RecordsetPtr batch;
  batch.CreateInstance();
  batch->Open("select DocumentKey from Documents order by LocalId", conn, adOpenStatic, adLockBatchOptimistic,
              adCmdText);
  // Two rows are left at this point, k3 and k4: one of the four was deleted through the recordset
  // and one by a statement.
  const long before = batch->RecordCount;
  batch->Delete();
  batch->MoveNext();
  EXPECT_EQ(batch->RecordCount, before - 1);
  // The recordset has dropped to one row while the table keeps both, because nothing was sent to
  // the database.
  EXPECT_EQ(long(dbtest::scalar(conn, "select count(*) from Documents")), before);
  // A read-only recordset refuses every change.
  _RecordsetPtr ro;
  ro.CreateInstance();
  ro->Open("Documents", conn, adOpenStatic, adLockReadOnly, adCmdTable);
  EXPECT_EQ(errorOf([&] { ro->AddNew(); }), adErrFeatureNotAvailable);
  EXPECT_EQ(errorOf([&] { ro->Delete(); }), adErrFeatureNotAvailable);
  // So does a join.
  _RecordsetPtr join = dbtest::openKeyset(conn, "select a.DocumentKey from Documents a, Documents b where a.LocalId = b.LocalId");
  // A row of a join does not belong to one table, so there is no single row to write a change to.
  EXPECT_EQ(errorOf([&] { join->Fields->GetItem(0L)->Value = _variant_t("x"); }), adErrFeatureNotAvailable);
}

TEST_F(RecordsetTest, AddedRowsAppearOnceAndTableWithoutKeyIsWritable) {
  // The counter table of the monitors' stores: one row, no key.
  dbtest::exec(conn, "CREATE TABLE ItemCount (NewItems INTEGER,TotalItems INTEGER)");
  {
    _RecordsetPtr rs = dbtest::openKeyset(conn, "ItemCount", adCmdTable);
    rs->AddNew();
    rs->Fields->GetItem("NewItems")->Value = _variant_t(int32_t(0));
    rs->Fields->GetItem("TotalItems")->Value = _variant_t(int32_t(0));
    rs->Update();
    // The row added before the query ran is there once.
    EXPECT_EQ(rs->RecordCount, 1);
  }
  // Without a primary key the row has to be found in some other way. Three rounds, each with a new
  // recordset, must update that one row in turn to 10, 20 and 30, and not add more.
  for (int i = 1; i <= 3; ++i) {
    _RecordsetPtr rs = dbtest::openKeyset(conn, "ItemCount", adCmdTable);
    rs->MoveFirst();
    rs->Fields->GetItem("TotalItems")->Value = _variant_t(int32_t(i * 10));
    rs->Update();
  }
  _RecordsetPtr rs = dbtest::openKeyset(conn, "ItemCount", adCmdTable);
  rs->MoveFirst();
  EXPECT_EQ(long(_variant_t(rs->Fields->GetItem("TotalItems")->Value)), 30);
  // The INTEGER column comes back as a 32-bit number, which also sets the limit for the values
  // refused below.
  EXPECT_EQ(_variant_t(rs->Fields->GetItem("TotalItems")->Value).vt, VT_I4);
  EXPECT_EQ(rs->RecordCount, 1);
  // A value the column cannot hold is refused when it is set.
  EXPECT_EQ(errorOf([&] { rs->Fields->GetItem("TotalItems")->Value = _variant_t("many"); }), DB_E_ERRORSOCCURRED);
  // 1 << 40 does not fit into 32 bits. The error comes at the assignment, without waiting for
  // Update, and the value is not cut down.
  EXPECT_EQ(errorOf([&] { rs->Fields->GetItem("TotalItems")->Value = _variant_t(int64_t(1) << 40); }),
            DB_E_ERRORSOCCURRED);
}

TEST_F(RecordsetTest, SortAndFind) {
  // The rows are inserted as b, a, d, c, E, which is neither the order of the keys nor that of the
  // times. The capital E shows whether comparisons ignore case, and three rows share the flag 2 so
  // that a second sort key has work to do.
  struct Doc { const char* key; int flag; DATE time; } docs[] = {
      {"b", 2, 38003.0}, {"a", 1, 38001.0}, {"d", 2, 38000.0}, {"c", 0, 38002.5}, {"E", 2, 38004.0}};
  for (const Doc& d : docs) {
    _RecordsetPtr rs = dbtest::openKeyset(conn, "Documents", adCmdTable);
    rs->AddNew();
    rs->Fields->GetItem("DocumentKey")->Value = _variant_t(d.key);
    rs->Fields->GetItem("ThumbnailFlag")->Value = _variant_t(int32_t(d.flag));
    rs->Fields->GetItem("StreamTime")->Value = _variant_t(d.time, VT_DATE);
    rs->Update();
  }
  _RecordsetPtr rs;
  rs.CreateInstance();
  // Sorting is done on the rows held by the client cursor; the query itself asks for no order.
  rs->CursorLocation = adUseClient;
  rs->Open("select DocumentKey, ThumbnailFlag, StreamTime from Documents", conn, adOpenStatic, adLockReadOnly,
           adCmdText);
  // Joins the keys of all rows into one string, so that an order can be compared at a glance. It
  // leaves the recordset at its end.
  auto order = [&] {
    std::string keys;
    for (rs->MoveFirst(); !rs->EndOfFile; rs->MoveNext()) keys += std::string(rs->Fields->GetItem(0L)->Value);
    return keys;
  };
  // By descending flag and then key, b, d and E share the flag 2 and sort without case, then come
  // a with 1 and c with 0: "bdEac". A name may stand in brackets. An empty Sort brings back the
  // order in which the query delivered the rows.
  struct SortCase { const char* sort; const char* keys; } sorts[] = {
      {"StreamTime DESC", "Ebcad"}, {"DocumentKey", "abcdE"}, {"ThumbnailFlag DESC, DocumentKey", "bdEac"},
      {"[ThumbnailFlag], StreamTime DESC", "caEbd"}, {"", "badcE"},
  };
  for (const SortCase& s : sorts) {
    rs->Sort = s.sort;
    EXPECT_EQ(order(), s.keys) << s.sort;
    EXPECT_EQ(std::string(_bstr_t(rs->Sort)), s.sort);
  }
  EXPECT_EQ(errorOf([&] { rs->Sort = "NoSuchField"; }), adErrItemNotFound);

  rs->Sort = "StreamTime";  // d a c b E
  // The current row is tested too, in either direction. #1/16/2004# is 38002, so the first row at
  // or after it is c with 38002.5, in position 3. Backwards from row 5, the first time before it
  // is a with 38001, in position 2. Text compares without case, and * is the wildcard of LIKE. A
  // search without a match ends at the end or before the beginning, depending on its direction.
  struct FindCase { const char* criteria; long start; SearchDirectionEnum dir; long position; } finds[] = {
      {"StreamTime > #2004-01-14#", 1, adSearchForward, 2},  // 38000 is 2004-01-14
      {"StreamTime >= #1/16/2004#", 1, adSearchForward, 3},
      {"StreamTime < #2004-01-16#", 5, adSearchBackward, 2},
      {"DocumentKey = 'e'", 1, adSearchForward, 5},
      {"DocumentKey LIKE 'c*'", 1, adSearchForward, 3},
      {"DocumentKey <> 'd'", 1, adSearchForward, 2},
      {"ThumbnailFlag = 2", 2, adSearchForward, 4},
      {"ThumbnailFlag = 7", 1, adSearchForward, adPosEOF},
      {"ThumbnailFlag = 7", 5, adSearchBackward, adPosBOF},
  };
  for (const FindCase& f : finds) {
    SCOPED_TRACE(f.criteria);
    // Set for each case, because the search before may have left the recordset on another row or
    // on none.
    rs->AbsolutePosition = f.start;
    rs->Find(f.criteria, 0, f.dir, vtMissing);
    EXPECT_EQ(rs->GetAbsolutePosition(), f.position);
  }
  rs->AbsolutePosition = 1;
  // Row 1 is d, which has the flag 2 itself. With one row skipped, the search passes it, a and c,
  // and stops at b in position 4.
  rs->Find("ThumbnailFlag = 2", 1, adSearchForward, vtMissing);  // skips the start row
  EXPECT_EQ(rs->GetAbsolutePosition(), 4);
  // The current row is 4 and a lies behind it in position 2. It is found because the bookmark
  // makes the search start at the first row.
  rs->Find("DocumentKey = 'a'", 0, adSearchForward, _variant_t(int32_t(adBookmarkFirst)));
  EXPECT_EQ(rs->GetAbsolutePosition(), 2);
  EXPECT_EQ(errorOf([&] { rs->Find("DocumentKey ~ 'a'"); }), adErrInvalidArgument);
  EXPECT_EQ(errorOf([&] { rs->Find("NoSuch = 1"); }), adErrItemNotFound);
  rs->MoveLast();
  // Moves past the last row. A search without a bookmark starts from the current row, and here
  // there is none, so it fails.
  rs->MoveNext();
  EXPECT_EQ(errorOf([&] { rs->Find("DocumentKey = 'a'"); }), adErrNoCurrentRecord);
}

}  // namespace
