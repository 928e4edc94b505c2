// Creating databases (ADOX), upgrading an older document table with an
// AutoNumber column, looking at the schema, and compaction.
#include "db_test_support.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

using namespace ADODB;
using dbtest::errorOf;

namespace {

const char* kOldDocuments =
    "CREATE TABLE Documents (DocumentKey VARCHAR(255) CONSTRAINT PK_Documents PRIMARY KEY,DocumentXML MEMO WITH "
    "COMPRESSION)";

void insertKeys(const _ConnectionPtr& conn, const std::vector<std::string>& keys) {
  for (const std::string& k : keys) {
    _CommandPtr cmd;
    cmd.CreateInstance();
    cmd->ActiveConnection = conn;
    cmd->CommandText = "insert into Documents (DocumentKey, DocumentXML) values (?, ?)";
    cmd->Parameters->Append(cmd->CreateParameter("k", adVarChar, adParamInput, 255, _variant_t(k)));
    cmd->Parameters->Append(cmd->CreateParameter("x", adVarChar, adParamInput, 255, _variant_t("<document/>")));
    cmd->Execute(nullptr, nullptr, adCmdText | adExecuteNoRecords);
  }
}

std::vector<std::pair<std::string, long>> keysAndIds(const _ConnectionPtr& conn) {
  std::vector<std::pair<std::string, long>> out;
  for (_RecordsetPtr rs = dbtest::openKeyset(conn, "select DocumentKey, LocalId from Documents order by LocalId");
       !rs->EndOfFile; rs->MoveNext())
    out.emplace_back(std::string(rs->Fields->GetItem("DocumentKey")->Value),
                     long(_variant_t(rs->Fields->GetItem("LocalId")->Value)));
  return out;
}

bool hasColumn(const _ConnectionPtr& conn, const char* table, const char* column) {
  ADOX::_CatalogPtr catalog;
  catalog.CreateInstance();
  catalog->PutActiveConnection(conn);
  return errorOf([&] { catalog->Tables->GetItem(table)->Columns->GetItem(column); }) == S_OK;
}

TEST(LocalIdUpgrade, AnOlderTableGainsItsNumberedColumnAndKeepsEverythingElse) {
  dbtest::TempDir dir;
  _ConnectionPtr conn = dbtest::createDatabase(dir.file("docs.qzstore"));
  dbtest::exec(conn, kOldDocuments);
  dbtest::exec(conn, "CREATE INDEX ByXml ON Documents (DocumentXML)");
  // A table whose rows refer to the documents, deleting with them.
  dbtest::exec(conn, "CREATE TABLE Notes (NoteKey VARCHAR(255) CONSTRAINT FK_Notes REFERENCES Documents (DocumentKey) "
                     "ON DELETE CASCADE)");
  insertKeys(conn, {"m", "c", "x", "a"});
  dbtest::exec(conn, "insert into Notes values ('x')");
  ASSERT_FALSE(hasColumn(conn, "Documents", "LocalId"));

  // What the Jet store runs when the column is missing.
  dbtest::exec(conn, "ALTER TABLE Documents ADD COLUMN LocalId IDENTITY");
  EXPECT_EQ(errorOf([&] { dbtest::exec(conn, "DROP INDEX IX_Documents_LocalId"); }), DB_E_ERRORSINCOMMAND);
  dbtest::exec(conn, "CREATE INDEX IX_Documents_LocalId ON Documents(LocalId)");

  // Existing rows are numbered in the order they were stored.
  EXPECT_EQ(keysAndIds(conn), (std::vector<std::pair<std::string, long>>{{"m", 1}, {"c", 2}, {"x", 3}, {"a", 4}}));
  ADOX::_CatalogPtr catalog;
  catalog.CreateInstance();
  catalog->PutActiveConnection(conn);
  ADOX::_TablePtr table = catalog->Tables->GetItem("Documents");
  ADOX::_ColumnPtr localId = table->Columns->GetItem("LocalId");
  EXPECT_TRUE(bool(_variant_t(localId->Properties->GetItem("AutoIncrement")->Value)));
  EXPECT_EQ(localId->GetType(), adInteger);
  EXPECT_EQ(_bstr_t(table->Columns->GetItem(2L)->Name), "LocalId");  // added at the end
  // The old key keeps its name, uniqueness and size; the other index stays.
  EXPECT_TRUE(table->Indexes->GetItem("PK_Documents")->GetUnique());
  EXPECT_EQ(errorOf([&] { table->Indexes->GetItem("ByXml"); }), S_OK);
  EXPECT_EQ(errorOf([&] { table->Indexes->GetItem("IX_Documents_LocalId"); }), S_OK);
  EXPECT_EQ(errorOf([&] { insertKeys(conn, {"c"}); }), DB_E_INTEGRITYVIOLATION);
  EXPECT_EQ(errorOf([&] { insertKeys(conn, {std::string(256, 'k')}); }), DB_E_DATAOVERFLOW);
  EXPECT_EQ(long(dbtest::scalar(conn, "select count(*) from Notes")), 1);
  // New rows go on from the last number; the references still work.
  insertKeys(conn, {"b"});
  EXPECT_EQ(long(dbtest::scalar(conn, "select LocalId from Documents where DocumentKey = 'b'")), 5);
  dbtest::exec(conn, "delete from Documents where DocumentKey = 'x'");
  EXPECT_EQ(long(dbtest::scalar(conn, "select count(*) from Notes")), 0);

  // Only one AutoNumber column, and no column twice; a refused change leaves the table as it was.
  EXPECT_EQ(errorOf([&] { dbtest::exec(conn, "ALTER TABLE Documents ADD COLUMN LocalId IDENTITY"); }),
            DB_E_ERRORSINCOMMAND);
  EXPECT_EQ(errorOf([&] { dbtest::exec(conn, "ALTER TABLE Documents ADD COLUMN Other COUNTER"); }),
            DB_E_ERRORSINCOMMAND);
  EXPECT_EQ(errorOf([&] { dbtest::exec(conn, "ALTER TABLE NoSuchTable ADD COLUMN Id COUNTER"); }), DB_E_NOTABLE);
  table = catalog->Tables->GetItem("Documents");
  EXPECT_EQ(table->Columns->GetCount(), 3);
  EXPECT_EQ(catalog->Tables->GetCount(), 2);
  EXPECT_EQ(keysAndIds(conn).size(), 4u);
  // Other columns that SQLite cannot add in place are added by a rebuild too.
  dbtest::exec(conn, "ALTER TABLE Documents ADD COLUMN Code TEXT(10) CONSTRAINT UQ_Code UNIQUE");
  insertKeys(conn, {"d"});
  dbtest::exec(conn, "update Documents set Code = 'one' where DocumentKey = 'd'");
  EXPECT_EQ(errorOf([&] { dbtest::exec(conn, "update Documents set Code = 'one' where DocumentKey = 'a'"); }),
            DB_E_INTEGRITYVIOLATION);
  EXPECT_EQ(long(dbtest::scalar(conn, "select LocalId from Documents where DocumentKey = 'd'")), 6);
}

TEST(LocalIdUpgrade, InsideATransactionItRollsBackWithIt) {
  dbtest::TempDir dir;
  _ConnectionPtr conn = dbtest::createDatabase(dir.file("docs.qzstore"));
  dbtest::exec(conn, kOldDocuments);
  insertKeys(conn, {"a", "b"});
  conn->BeginTrans();
  dbtest::exec(conn, "ALTER TABLE Documents ADD COLUMN LocalId IDENTITY");
  EXPECT_TRUE(hasColumn(conn, "Documents", "LocalId"));
  conn->RollbackTrans();
  EXPECT_FALSE(hasColumn(conn, "Documents", "LocalId"));
  EXPECT_EQ(long(dbtest::scalar(conn, "select count(*) from Documents")), 2);
  // A table that others refer to is not rebuilt inside a transaction, where
  // the references could not be kept out of it.
  dbtest::exec(conn, "CREATE TABLE Notes (NoteKey VARCHAR(255) REFERENCES Documents (DocumentKey))");
  conn->BeginTrans();
  EXPECT_EQ(errorOf([&] { dbtest::exec(conn, "ALTER TABLE Documents ADD COLUMN LocalId IDENTITY"); }),
            adErrIllegalOperation);
  conn->CommitTrans();
  dbtest::exec(conn, "ALTER TABLE Documents ADD COLUMN LocalId IDENTITY");
  EXPECT_TRUE(hasColumn(conn, "Documents", "LocalId"));
}

TEST(Catalog, CreateMakesAPrivateDatabaseAndNeverReplacesOne) {
  dbtest::TempDir dir;
  const std::string path = dir.file("new.qzstore");
  ADOX::_CatalogPtr catalog;
  ASSERT_EQ(catalog.CreateInstance("ADOX.Catalog"), S_OK);
  EXPECT_EQ(errorOf([&] { catalog->Tables->GetCount(); }), adErrInvalidConnection);
  catalog->Create(dbtest::jetConnection(path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(catalog->Tables->GetCount(), 0);
  dbtest::exec(catalog->GetActiveConnection(), "CREATE TABLE Keep (A LONG)");
  dbtest::exec(catalog->GetActiveConnection(), "insert into Keep values (1)");

  ADOX::_CatalogPtr again;
  again.CreateInstance();
  EXPECT_EQ(errorOf([&] { again->Create(dbtest::jetConnection(path)); }), STG_E_FILEALREADYEXISTS);
  EXPECT_EQ(errorOf([&] { again->Create(dbtest::jetConnection(dir.file("no/such/folder.qzstore"))); }),
            HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(errorOf([&] { again->Create("Provider=Other.Provider;Data Source=" + dir.file("x")); }),
            adErrFeatureNotAvailable);
  again->PutActiveConnection(dbtest::jetConnection(path));
  EXPECT_EQ(long(dbtest::scalar(again->GetActiveConnection(), "select A from Keep")), 1);
  // Look-ups by name (any case) and by index; the engine's own tables are not listed.
  dbtest::exec(catalog->GetActiveConnection(), "CREATE TABLE Auto (Id COUNTER, B TEXT(5))");
  EXPECT_EQ(again->Tables->GetCount(), 2);
  EXPECT_EQ(_bstr_t(again->Tables->GetItem(0L)->Name), "Auto");
  EXPECT_EQ(_bstr_t(again->Tables->GetItem("KEEP")->Name), "Keep");
  EXPECT_EQ(_bstr_t(again->Tables->GetItem("keep")->Columns->GetItem("a")->Name), "A");
  EXPECT_EQ(errorOf([&] { again->Tables->GetItem("sqlite_sequence"); }), adErrItemNotFound);
  EXPECT_EQ(errorOf([&] { again->Tables->GetItem(5L); }), adErrItemNotFound);
  EXPECT_EQ(errorOf([&] { again->Tables->GetItem("Keep")->Columns->GetItem("Z"); }), adErrItemNotFound);
}

TEST(Compaction, CompactsInPlaceWhileAnotherConnectionHoldsTheFile) {
  dbtest::TempDir dir;
  const std::string path = dir.file("docs.qzstore");
  const std::string backup = dir.file("docs.bak");
  _ConnectionPtr conn = dbtest::createDatabase(path);
  dbtest::exec(conn, kOldDocuments);
  dbtest::exec(conn, "ALTER TABLE Documents ADD COLUMN LocalId IDENTITY");
  _CommandPtr cmd;
  cmd.CreateInstance();
  cmd->ActiveConnection = conn;
  cmd->CommandText = "insert into Documents (DocumentKey, DocumentXML) values (?, ?)";
  cmd->Parameters->Append(cmd->CreateParameter("k", adVarChar, adParamInput, 255, _variant_t("")));
  cmd->Parameters->Append(cmd->CreateParameter("x", adVarChar, adParamInput, 0, _variant_t(std::string(4000, 'x'))));
  conn->BeginTrans();
  for (int i = 0; i < 1000; ++i) {
    cmd->Parameters->GetItem("k")->Value = _variant_t("k" + std::to_string(i));
    cmd->Execute(nullptr, nullptr, adCmdText | adExecuteNoRecords);
  }
  conn->CommitTrans();
  dbtest::exec(conn, "delete from Documents where LocalId > 100");

  // Another program holds the file: one connection idle, one in the middle of a read.
  _ConnectionPtr other = dbtest::openDatabase(path);
  _ConnectionPtr reader = dbtest::openDatabase(path);
  _RecordsetPtr reading = dbtest::openKeyset(reader, "select DocumentKey from Documents order by LocalId");
  reading->MoveNext();
  EXPECT_EQ(long(dbtest::scalar(other, "select count(*) from Documents")), 100);
  {
    std::ofstream stale(backup);
    stale << "left over from a failed compaction";
  }
  struct stat before {}, after {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  const long pagesBefore = std::stol(dbtest::rawValue(path, "PRAGMA page_count").substr(8));
  ASSERT_GT(std::stol(dbtest::rawValue(path, "PRAGMA freelist_count").substr(8)), 0);

  JRO::compactDatabase(conn, backup);

  // The live file is the same file, smaller, with no free pages.
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_LT(std::stol(dbtest::rawValue(path, "PRAGMA page_count").substr(8)), pagesBefore / 2);
  EXPECT_EQ(dbtest::rawValue(path, "PRAGMA freelist_count"), "integer:0");
  // The backup is the database as it was, private like it.
  EXPECT_EQ(dbtest::rawValue(backup, "select count(*) from Documents"), "integer:100");
  struct stat bak {};
  ASSERT_EQ(::stat(backup.c_str(), &bak), 0);
  EXPECT_EQ(bak.st_mode & 0777, 0600u);

  // Everyone goes on working on the compacted file.
  long read = 1;
  for (; !reading->EndOfFile; reading->MoveNext()) ++read;
  EXPECT_EQ(read, 100);
  insertKeys(other, {"from-other"});
  insertKeys(conn, {"from-owner"});
  insertKeys(reader, {"from-reader"});
  for (const _ConnectionPtr& c : {conn, other, reader}) {
    EXPECT_EQ(long(dbtest::scalar(c, "select count(*) from Documents")), 103);
    EXPECT_EQ(long(dbtest::scalar(c, "select max(LocalId) from Documents")), 1003);
  }
  // Local ids survive: the row numbered 7 is still k6.
  EXPECT_EQ(std::string(dbtest::scalar(other, "select DocumentKey from Documents where LocalId = 7")), "k6");

  // A second compaction replaces the backup.
  JRO::compactDatabase(conn, backup);
  EXPECT_EQ(dbtest::rawValue(backup, "select count(*) from Documents"), "integer:103");
  // Not inside a transaction, not without a connection, not read-only.
  conn->BeginTrans();
  EXPECT_EQ(errorOf([&] { JRO::compactDatabase(conn, backup); }), adErrIllegalOperation);
  conn->RollbackTrans();
  EXPECT_EQ(errorOf([&] { JRO::compactDatabase(nullptr, backup); }), E_POINTER);
  _ConnectionPtr ro;
  ro.CreateInstance();
  ro->Open(dbtest::jetConnection(path) + ";Mode=Read");
  EXPECT_EQ(errorOf([&] { JRO::compactDatabase(ro, backup); }), E_ACCESSDENIED);
  conn->Close();
  EXPECT_EQ(errorOf([&] { JRO::compactDatabase(conn, backup); }), adErrInvalidConnection);
}

}  // namespace

namespace {

std::vector<std::string> fieldNames(const _ConnectionPtr& conn, const std::string& source,
                                    long options = adCmdText) {
  _RecordsetPtr rs = dbtest::openKeyset(conn, source, options);
  std::vector<std::string> names;
  for (long i = 0; i < rs->Fields->Count; ++i) names.push_back(rs->Fields->GetItem(_variant_t(int32_t(i)))->GetName().str());
  return names;
}

}  // namespace

// Statements are kept for their next run; a change of the schema still
// gives the table's new columns.
TEST(KeptStatements, AQueryRunAgainSeesTheChangedSchema) {
  dbtest::TempDir dir;
  _ConnectionPtr conn = dbtest::createDatabase(dir.file("kept.qzstore"));
  dbtest::exec(conn, "CREATE TABLE T (a INTEGER)");
  for (int run = 0; run < 3; ++run) {
    EXPECT_EQ(fieldNames(conn, "select * from T"), (std::vector<std::string>{"a"}));
    EXPECT_EQ(fieldNames(conn, "T", adCmdTable), (std::vector<std::string>{"a"}));
  }
  dbtest::exec(conn, "DROP TABLE T");
  dbtest::exec(conn, "CREATE TABLE T (a INTEGER, b VARCHAR(10))");
  EXPECT_EQ(fieldNames(conn, "select * from T"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(fieldNames(conn, "T", adCmdTable), (std::vector<std::string>{"a", "b"}));
  dbtest::exec(conn, "ALTER TABLE T ADD COLUMN c INTEGER");
  EXPECT_EQ(fieldNames(conn, "select * from T"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(fieldNames(conn, "T", adCmdTable), (std::vector<std::string>{"a", "b", "c"}));
  // Rows added through a kept table recordset land in the new columns.
  for (int run = 0; run < 2; ++run) {
    _RecordsetPtr rs = dbtest::openKeyset(conn, "T", adCmdTable);
    rs->AddNew();
    rs->Fields->GetItem("a")->Value = _variant_t(int32_t(run));
    rs->Fields->GetItem("c")->Value = _variant_t(int32_t(10 + run));
    rs->Update();
  }
  _RecordsetPtr back = dbtest::openKeyset(conn, "select a, c from T order by a");
  ASSERT_FALSE(back->EndOfFile);
  EXPECT_EQ(int32_t(_variant_t(back->Fields->GetItem("c")->Value)), 10);
  back->MoveNext();
  EXPECT_EQ(int32_t(_variant_t(back->Fields->GetItem("c")->Value)), 11);
  back->Close();
  conn->Close();
}

namespace {

// Another program's change of the file's schema, through SQLite itself.
void otherProgram(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &error);
  EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

struct FieldSeen {
  std::string name;
  DataTypeEnum type;
  std::string value;
  bool operator==(const FieldSeen&) const = default;
};

void PrintTo(const FieldSeen& f, std::ostream* out) { *out << f.name << ":" << int(f.type) << "=" << f.value; }

std::vector<FieldSeen> firstRow(const _ConnectionPtr& conn, const std::string& source, long options) {
  _RecordsetPtr rs = dbtest::openKeyset(conn, source, options);
  std::vector<FieldSeen> seen;
  EXPECT_FALSE(rs->EndOfFile) << source;
  if (rs->EndOfFile) return seen;
  for (long i = 0; i < rs->Fields->Count; ++i) {
    FieldPtr f = rs->Fields->GetItem(_variant_t(int32_t(i)));
    const _variant_t v = f->GetValue();
    seen.push_back({f->GetName().str(), f->GetType(), v.vt == VT_NULL ? "null" : _bstr_t(v).str()});
  }
  return seen;
}

}  // namespace

// A statement kept by one connection while another program changes the
// table under it: each run gives the fields, types and values the table has
// then, whether the change altered the rows' shape or only an index.
TEST(KeptStatements, AQueryRunAgainSeesAnotherProgramsSchema) {
  dbtest::TempDir dir;
  const std::string path = dir.file("other.qzstore");
  _ConnectionPtr conn = dbtest::createDatabase(path);
  dbtest::exec(conn, "CREATE TABLE T (a INTEGER, b VARCHAR(10))");
  dbtest::exec(conn, "INSERT INTO T (a, b) VALUES (1, 'x')");
  const std::vector<FieldSeen> before{{"a", adInteger, "1"}, {"b", adVarWChar, "x"}};
  const std::vector<FieldSeen> rebuilt{{"a", adInteger, "1"}, {"b", adInteger, "7"}, {"c", adDate, "null"}};
  struct Step {
    const char* change;  // another program's statements, or none
    std::vector<FieldSeen> expected;
  };
  const Step steps[] = {
      {nullptr, before},
      {"CREATE INDEX IX_T_b ON T (b)", before},
      {"BEGIN; CREATE TABLE T_new (a INTEGER, b INTEGER, c DATETIME); INSERT INTO T_new SELECT a, 7, NULL FROM T; "
       "DROP TABLE T; ALTER TABLE T_new RENAME TO T; COMMIT;",
       rebuilt},
      {nullptr, rebuilt},
      {"ALTER TABLE T ADD COLUMN d VARCHAR(5) DEFAULT 'z'",
       {{"a", adInteger, "1"}, {"b", adInteger, "7"}, {"c", adDate, "null"}, {"d", adVarWChar, "z"}}},
  };
  for (const Step& step : steps) {
    if (step.change) otherProgram(path, step.change);
    SCOPED_TRACE(step.change ? step.change : "(no change)");
    // Twice each: the second run takes the statement the first one kept.
    for (int run = 0; run < 2; ++run) {
      EXPECT_EQ(firstRow(conn, "select * from T where a = 1", adCmdText), step.expected);
      EXPECT_EQ(firstRow(conn, "T", adCmdTable), step.expected);
    }
  }
  // A row added through the kept table recordset lands in the new column.
  _RecordsetPtr rs = dbtest::openKeyset(conn, "T", adCmdTable);
  rs->AddNew();
  rs->Fields->GetItem("a")->Value = _variant_t(int32_t(2));
  rs->Fields->GetItem("d")->Value = _variant_t("w");
  rs->Update();
  rs->Close();
  EXPECT_EQ(firstRow(conn, "select a, d from T where a = 2", adCmdText),
            (std::vector<FieldSeen>{{"a", adInteger, "2"}, {"d", adVarWChar, "w"}}));
  conn->Close();
}
