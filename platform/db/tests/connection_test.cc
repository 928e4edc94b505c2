// Connections: opening, properties, errors, transactions, recordsets that
// outlive their statement, and provider dispatch.
#include "platform/db/provider.h"

#include "db_test_support.h"
#include "platform/db/testing/commitfault.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

using namespace ADODB;
using dbtest::errorOf;

namespace {

// Members are destroyed in reverse order, so conn goes before dir, whose destructor deletes the
// folder holding the database.
class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.file("store.qzstore");
    conn = dbtest::createDatabase(path);
    dbtest::exec(conn, "CREATE TABLE Items (ItemKey VARCHAR(255) CONSTRAINT PK_Items PRIMARY KEY, N LONG)");
  }
  // The two question marks are filled by position, so the key must be appended before the number.
  // The caller names the connection, which lets one test write through several; a failure leaves
  // here as a _com_error for errorOf to turn into its HRESULT.
  void add(const _ConnectionPtr& c, const std::string& key, int n) {
    _CommandPtr cmd;
    cmd.CreateInstance();
    cmd->ActiveConnection = c;
    cmd->CommandText = "insert into Items (ItemKey, N) values (?, ?)";
    cmd->Parameters->Append(cmd->CreateParameter("k", adVarChar, adParamInput, 255, _variant_t(key)));
    cmd->Parameters->Append(cmd->CreateParameter("n", adInteger, adParamInput, 0, _variant_t(int32_t(n))));
    cmd->Execute(nullptr, nullptr, adCmdText | adExecuteNoRecords);
  }
  long count(const _ConnectionPtr& c) { return long(dbtest::scalar(c, "select count(*) from Items")); }

  dbtest::TempDir dir;
  std::string path;
  _ConnectionPtr conn;
};

TEST_F(ConnectionTest, OpeningFailsClearly) {
  {
    // The inner block closes the stream, so all 8192 bytes are on disk before the junk case opens
    // the file. They lack the header that a SQLite file starts with.
    std::ofstream junk(dir.file("junk.qzstore"));
    junk << std::string(8192, 'x');
  }
  // A password is refused both as an argument and as a property. A missing Provider gives the same
  // error as an unknown one, and an unclosed quote is a syntax error rather than a missing file.
  // The last two rows must open: provider names ignore case, and spaces around names and values,
  // single quotes and empty parts are accepted.
  struct Case { std::string connection; std::string password; HRESULT expected; } cases[] = {
      {dbtest::jetConnection(dir.file("missing.qzstore")), "", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
      {dbtest::jetConnection(dir.file("junk.qzstore")), "", HRESULT_FROM_WIN32(ERROR_BAD_FORMAT)},
      {dbtest::jetConnection(dir.path()), "", E_FAIL},
      {dbtest::jetConnection(path), "secret", E_FAIL},
      {dbtest::jetConnection(path) + ";Jet OLEDB:Database Password=secret", "", E_FAIL},
      {"Provider=NoSuch.Provider;Data Source=" + path, "", adErrProviderNotFound},
      {"Data Source=" + path, "", adErrProviderNotFound},
      {"Provider=Microsoft.Jet.OLEDB.4.0", "", E_FAIL},
      {"Provider=Microsoft.Jet.OLEDB.4.0;Data Source=\"" + path, "", adErrInvalidArgument},
      {"Provider=microsoft.JET.oledb.4.0;Data Source=" + path + ";Mode=Share Deny None", "", S_OK},
      {" Provider = Microsoft.Jet.OLEDB.4.0 ; Data Source = '" + path + "' ;;", "", S_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connection);
    // A new connection for each case, so the state and the error count below come from this one
    // Open. A failed Open must leave the connection closed with exactly one recorded error.
    _ConnectionPtr other;
    other.CreateInstance();
    EXPECT_EQ(errorOf([&] { other->Open(c.connection, "Admin", c.password, adConnectUnspecified); }), c.expected);
    EXPECT_EQ(other->State, c.expected == S_OK ? adStateOpen : adStateClosed);
    if (c.expected != S_OK) {
      EXPECT_EQ(other->Errors->GetCount(), 1);
    }
  }
  // A folder name with ';' is written quoted.
  const std::string odd = dir.file("a;b");
  // Unquoted, the semicolon would end the Data Source value after "a". The folder has to exist
  // because Create makes only the database in it, and the property must then read back without the
  // quotes.
  ASSERT_EQ(::mkdir(odd.c_str(), 0700), 0);
  ADOX::_CatalogPtr catalog;
  catalog.CreateInstance();
  catalog->Create("Provider=Microsoft.Jet.OLEDB.4.0;Data Source=\"" + odd + "/x.db\"");
  EXPECT_EQ(std::string(_variant_t(catalog->GetActiveConnection()->Properties->GetItem("Data Source")->Value)),
            odd + "/x.db");

  EXPECT_EQ(errorOf([&] { conn->Open(dbtest::jetConnection(path)); }), adErrObjectOpen);
  // While the pointer is null, both a call through it and Release throw E_POINTER. CreateInstance
  // instead returns its failure: a ProgID of another class is refused, a lower-case one with a
  // version suffix accepted. The object then exists but was never opened, so Execute and Close
  // each report their own error for that.
  _ConnectionPtr none;
  EXPECT_EQ(errorOf([&] { none->Close(); }), E_POINTER);
  EXPECT_EQ(errorOf([&] { none.Release(); }), E_POINTER);
  EXPECT_EQ(none.CreateInstance("ADODB.Recordset"), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(none.CreateInstance("adodb.connection.6.0"), S_OK);
  EXPECT_EQ(errorOf([&] { none->Execute("select 1"); }), adErrInvalidConnection);
  EXPECT_EQ(errorOf([&] { none->Close(); }), adErrObjectClosed);
}

TEST_F(ConnectionTest, ReadOnlyModeRefusesWrites) {
  add(conn, "a", 1);
  _ConnectionPtr ro;
  ro.CreateInstance();
  ro->Open(dbtest::jetConnection(path) + ";Mode=Read");
  EXPECT_EQ(count(ro), 1);
  // The insert must fail on the read-only connection itself; the count through conn then shows
  // that nothing reached the file.
  EXPECT_EQ(errorOf([&] { add(ro, "b", 2); }), E_ACCESSDENIED);
  EXPECT_EQ(count(conn), 1);
}

TEST_F(ConnectionTest, JetPropertiesAreKeptAndCheckedAndErrorsRecorded) {
  // The Jet store sets these on every connection it opens.
  conn->Properties->GetItem("Jet OLEDB:Lock Delay")->Value = _variant_t(int64_t(1000));
  conn->Properties->GetItem("Jet OLEDB:Lock Retry")->Value = _variant_t(int32_t(5));
  // Stored as a 16-bit -1 and read back below as a boolean: VARIANT_TRUE is -1, so the value is
  // converted to the property's own type.
  conn->Properties->GetItem("Jet OLEDB:Recycle Long-Valued Pages")->Value = _variant_t(int16_t(-1));
  EXPECT_EQ(long(_variant_t(conn->Properties->GetItem("jet oledb:lock delay")->Value)), 1000);
  EXPECT_EQ(long(_variant_t(conn->Properties->GetItem("Jet OLEDB:Lock Retry")->Value)), 5);
  EXPECT_EQ(_variant_t(conn->Properties->GetItem("Jet OLEDB:Recycle Long-Valued Pages")->Value).boolVal, VARIANT_TRUE);
  EXPECT_EQ(errorOf([&] { conn->Properties->GetItem("Jet OLEDB:No Such Thing"); }), adErrItemNotFound);
  // Three different refusals: Data Source exists but can't be changed on this open connection,
  // "often" can't be converted to a number, and -1 converts but is out of range.
  EXPECT_EQ(errorOf([&] { conn->Properties->GetItem("Data Source")->Value = _variant_t("/elsewhere"); }),
            adErrFeatureNotAvailable);
  EXPECT_EQ(errorOf([&] { conn->Properties->GetItem("Jet OLEDB:Lock Retry")->Value = _variant_t("often"); }),
            adErrDataConversion);
  EXPECT_EQ(errorOf([&] { conn->Properties->GetItem("Jet OLEDB:Lock Retry")->Value = _variant_t(int32_t(-1)); }),
            adErrInvalidArgument);
  // Properties given in the connection string.
  _ConnectionPtr other = dbtest::openDatabase(path);
  // The same object is closed and opened again, since Open refuses a connection that is already
  // open. The properties in the string must then be readable as if they had been set one by one.
  other->Close();
  other->Open(dbtest::jetConnection(path) + ";Jet OLEDB:Lock Delay=250;Jet OLEDB:Database Locking Mode=1");
  EXPECT_EQ(long(_variant_t(other->Properties->GetItem("Jet OLEDB:Lock Delay")->Value)), 250);
  EXPECT_EQ(long(_variant_t(other->Properties->GetItem("Jet OLEDB:Database Locking Mode")->Value)), 1);
  EXPECT_EQ(std::string(_bstr_t(other->GetProvider())), "Microsoft.Jet.OLEDB.4.0");

  // The connection's Errors hold the last failure, with the engine's words.
  add(conn, "dup", 1);
  // The key "dup" is already there, so the primary key refuses the second insert. SQLite reports
  // this as a failed UNIQUE constraint, which is the word looked for in the description.
  EXPECT_EQ(errorOf([&] { add(conn, "dup", 2); }), DB_E_INTEGRITYVIOLATION);
  ASSERT_EQ(conn->Errors->GetCount(), 1);
  ErrorPtr e = conn->Errors->GetItem(0L);
  EXPECT_EQ(long(e->Number), long(DB_E_INTEGRITYVIOLATION));
  EXPECT_NE(std::string(_bstr_t(e->Description)).find("UNIQUE"), std::string::npos);
  EXPECT_EQ(errorOf([&] { conn->Execute("select * from NoTable"); }), DB_E_NOTABLE);
  // Item 0 is now the missing table, so the earlier key violation no longer stands first.
  EXPECT_EQ(long(conn->Errors->GetItem(0L)->Number), long(DB_E_NOTABLE));
  conn->Errors->Clear();
  EXPECT_EQ(conn->Errors->GetCount(), 0);
}

TEST_F(ConnectionTest, TransactionsCommitRollBackAndNest) {
  EXPECT_EQ(errorOf([&] { conn->CommitTrans(); }), adErrIllegalOperation);
  // BeginTrans returns the nesting level it opened, 1 for the outermost.
  EXPECT_EQ(conn->BeginTrans(), 1);
  add(conn, "gone", 1);
  conn->RollbackTrans();
  EXPECT_EQ(count(conn), 0);

  EXPECT_EQ(conn->BeginTrans(), 1);
  add(conn, "outer", 1);
  EXPECT_EQ(conn->BeginTrans(), 2);
  add(conn, "inner", 2);
  // Ends level 2 only: "inner" is lost while "outer" stays pending, and the next BeginTrans
  // returns 2 again. After both commits "outer" (1) and "inner2" (3) remain, hence two rows with a
  // sum of 4.
  conn->RollbackTrans();
  EXPECT_EQ(conn->BeginTrans(), 2);
  add(conn, "inner2", 3);
  conn->CommitTrans();
  conn->CommitTrans();
  _ConnectionPtr other = dbtest::openDatabase(path);
  EXPECT_EQ(count(other), 2);
  EXPECT_EQ(long(dbtest::scalar(other, "select sum(N) from Items")), 4);

  // A transaction holds the write lock from BeginTrans on: a writer on
  // another connection waits for it instead of failing.
  conn->BeginTrans();
  add(conn, "held", 10);
  std::atomic<bool> written{false};
  HRESULT otherResult = E_UNEXPECTED;
  std::thread writer([&] {
    // errorOf catches the exception inside the thread, where an escaping one would end the
    // process. The plain otherResult may be read only after join; written is atomic because it is
    // checked while the thread runs.
    otherResult = errorOf([&] { add(other, "waiting", 20); });
    written = true;
  });
  // Gives the writer time to reach the lock; without the pause, written could be false merely
  // because the thread had not started.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(written);
  conn->CommitTrans();
  writer.join();
  EXPECT_EQ(otherResult, S_OK);
  // "outer", "inner2", "held" and "waiting".
  EXPECT_EQ(count(conn), 4);
  // Closing with a transaction open rolls it back.
  conn->BeginTrans();
  add(conn, "never", 1);
  conn->Close();
  EXPECT_EQ(count(other), 4);
}

// A commit that fails writing the database's log, where SQLite rolls the
// transaction back itself: RollbackTrans then ends it quietly, and the next
// BeginTrans opens a transaction of its own again, not a savepoint inside
// one that is gone.
TEST_F(ConnectionTest, AFailedCommitLeavesNoTransactionBehind) {
  // Declared before the connections, so it outlives them.
  CCommitFault fault;
  const std::string file = dir.file("fault.qzstore");
  _ConnectionPtr c = dbtest::createDatabase(file);
  dbtest::exec(c, "CREATE TABLE Items (ItemKey VARCHAR(255) CONSTRAINT PK_Items PRIMARY KEY, N LONG)");
  // The second round shows that the first left no level behind: BeginTrans must return 1 again,
  // not 2.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(c->BeginTrans(), 1);
    add(c, "lost" + std::to_string(round), 1);
    // Set after the insert and for this thread, so BeginTrans and the insert have already
    // succeeded when the commit fails.
    fault.armFor(GetCurrentThreadId());
    EXPECT_NE(errorOf([&] { c->CommitTrans(); }), S_OK);
    EXPECT_EQ(errorOf([&] { c->RollbackTrans(); }), S_OK);
    EXPECT_EQ(errorOf([&] { c->CommitTrans(); }), adErrIllegalOperation);
  }
  EXPECT_EQ(c->BeginTrans(), 1);
  add(c, "kept", 2);
  c->CommitTrans();
  _ConnectionPtr other = dbtest::openDatabase(file);
  // Only "kept" is there; the rows of both failed rounds are gone, seen from a second connection
  // and from the one that failed.
  EXPECT_EQ(count(other), 1);
  EXPECT_EQ(count(c), 1);
  other->Close();
  c->Close();
}

TEST_F(ConnectionTest, RecordsetsKeepTheirRowsWhenTheConnectionMovesOn) {
  // Keys run from k100 to k149. Starting at 100 keeps them all three digits long, so text order
  // equals number order, and k200 and k201 below sort last.
  for (int i = 0; i < 50; ++i) add(conn, "k" + std::to_string(100 + i), i);
  _ConnectionPtr other = dbtest::openDatabase(path);

  // A recordset half read holds a snapshot; the same connection writes
  // meanwhile (after another connection wrote), and nothing is refused.
  _RecordsetPtr half = dbtest::openKeyset(conn, "select ItemKey from Items order by ItemKey");
  for (int i = 0; i < 10; ++i) half->MoveNext();
  add(other, "k200", 200);
  add(conn, "k201", 201);
  // Ten rows are already passed and 40 remain, which makes 50. A read that picked up the two new
  // rows would end at 52.
  long seen = 10;
  for (; !half->EndOfFile; half->MoveNext()) ++seen;
  EXPECT_EQ(seen, 50);

  // Reads on the same connection see the latest rows.
  _RecordsetPtr first = dbtest::openKeyset(conn, "select ItemKey from Items order by ItemKey");
  first->MoveNext();
  EXPECT_EQ(count(conn), 52);
  EXPECT_EQ(first->RecordCount, 52);

  // Closing the connection leaves recordsets their rows.
  _RecordsetPtr open = dbtest::openKeyset(conn, "select ItemKey from Items order by ItemKey");
  // Sorted downwards, so the first row is 201 and the next 200. That second row is asked for only
  // after the connection is closed, so it must still be available then; a change to a value is
  // refused.
  _RecordsetPtr started = dbtest::openKeyset(conn, "select N from Items order by N desc");
  EXPECT_EQ(long(_variant_t(started->Fields->GetItem("N")->Value)), 201);
  conn->Close();
  EXPECT_EQ(open->RecordCount, 52);
  open->MoveLast();
  EXPECT_EQ(std::string(open->Fields->GetItem(0L)->Value), "k201");
  started->MoveNext();
  EXPECT_EQ(long(_variant_t(started->Fields->GetItem("N")->Value)), 200);
  EXPECT_EQ(errorOf([&] { started->Fields->GetItem("N")->Value = _variant_t(int32_t(1)); }), adErrInvalidConnection);

  // A disconnected recordset keeps its rows and local changes only.
  _RecordsetPtr client;
  client.CreateInstance();
  client->CursorLocation = adUseClient;
  client->Open("select ItemKey, N from Items", other, adOpenStatic, adLockBatchOptimistic, adCmdText);
  client->PutRefActiveConnection(nullptr);
  EXPECT_FALSE(client->GetActiveConnection());
  other->Close();
  EXPECT_EQ(client->RecordCount, 52);
  // Delete leaves the position on the removed row. MoveNext steps to the former fourth row, which
  // is now the third of 51.
  client->AbsolutePosition = 3;
  client->Delete();
  client->MoveNext();
  EXPECT_EQ(client->RecordCount, 51);
  EXPECT_EQ(client->AbsolutePosition, 3);

  // Statements without rows: a closed recordset, or none at all.
  _ConnectionPtr again = dbtest::openDatabase(path);
  // Without adExecuteNoRecords the caller gets a recordset object that is closed; with it, a null
  // pointer.
  _RecordsetPtr none = again->Execute("update Items set N = N + 1", nullptr, adCmdText);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->State, adStateClosed);
  EXPECT_FALSE(again->Execute("update Items set N = N + 1", nullptr, adCmdText | adExecuteNoRecords));
}

// ---------------------------------------------------------------- providers
class FixedRows : public lumora::db::Rowset {
 public:
  const std::vector<lumora::db::ColumnInfo>& columns() const override { return columns_; }
  // Yields three rows, numbered 0 to 2, with handles 1 to 3, because next_ is raised before it
  // becomes the handle. The fourth call returns false and leaves row and handle untouched.
  bool fetch(std::vector<_variant_t>& row, int64_t& handle) override {
    if (next_ >= 3) return false;
    row = {_variant_t("/docs/" + std::to_string(next_) + ".txt"), _variant_t(int32_t(next_))};
    handle = ++next_;
    return true;
  }
  void detach() override {}
  // With no writer the rows can't be changed; the dispatch test expects adErrFeatureNotAvailable
  // when it sets a field.
  std::shared_ptr<lumora::db::RowWriter> writer() override { return nullptr; }
 private:
  std::vector<lumora::db::ColumnInfo> columns_{{"PATH", "", "", adVarWChar, 0, false},
                                               {"SIZE", "", "", adInteger, 4, false}};
  int next_ = 0;
};

class FixedSession : public lumora::db::Session {
 public:
  explicit FixedSession(std::string scope) : scope_(std::move(scope)) {}
  std::string provider() const override { return "Lumora.Test"; }
  std::unique_ptr<lumora::db::Rowset> execute(const lumora::db::CommandSpec& c, long& affected) override {
    affected = -1;
    commands.push_back(c.text);
    // No rowset for a SET command, which the caller sees as a closed recordset. Other texts get
    // the same three rows, whatever they select.
    if (c.text.rfind("SET ", 0) == 0) return nullptr;
    return std::make_unique<FixedRows>();
  }
  long beginTrans() override { throw _com_error(E_NOTIMPL); }
  void commitTrans() override { throw _com_error(E_NOTIMPL); }
  void rollbackTrans() override { throw _com_error(E_NOTIMPL); }
  std::vector<std::pair<std::string, _variant_t>> properties() const override { return {{"Scope", _variant_t(scope_)}}; }
  void setProperty(const std::string& name, const _variant_t&) override { throw _com_error(adErrItemNotFound); }
  void close() override {}
  // Static, because the session is created inside the provider's factory and the test has no
  // pointer to it.
  static inline std::vector<std::string> commands;
 private:
  std::string scope_;
};

TEST(ProviderDispatch, ProviderOfTheConnectionStringRunsTheCommands) {
  // Registered in lower case and opened below in upper case, so the lookup has to ignore case.
  lumora::db::registerProvider("lumora.test", [](const lumora::db::ConnectionString& cs) {
    return std::make_shared<FixedSession>(cs.get("Scope").value_or(""));
  });
  _ConnectionPtr conn;
  conn.CreateInstance();
  conn->Open("Provider=LUMORA.TEST;Scope=everything", "", "", adConnectUnspecified);
  EXPECT_EQ(std::string(_variant_t(conn->Properties->GetItem("Scope")->Value)), "everything");
  EXPECT_EQ(conn->Execute("SET PROPERTYNAME 'x' PROPID 3 AS Y", nullptr, adCmdText)->State, adStateClosed);
  _RecordsetPtr rs;
  rs.CreateInstance();
  rs->CursorLocation = adUseClient;
  rs->Open("SELECT PATH, SIZE FROM SCOPE()", conn, adOpenStatic, adLockReadOnly, adCmdText);
  EXPECT_EQ(rs->RecordCount, 3);
  // Sorting by size downwards puts row 2 first. The command list checked below holds just two
  // texts, so the sort sent nothing to the provider.
  rs->Sort = "SIZE DESC";
  EXPECT_EQ(std::string(rs->Fields->GetItem("PATH")->Value), "/docs/2.txt");
  EXPECT_EQ(errorOf([&] { rs->Fields->GetItem("PATH")->Value = _variant_t("x"); }), adErrFeatureNotAvailable);
  EXPECT_EQ(FixedSession::commands, (std::vector<std::string>{"SET PROPERTYNAME 'x' PROPID 3 AS Y",
                                                              "SELECT PATH, SIZE FROM SCOPE()"}));
  // The session's own exception must reach the caller with its code unchanged.
  EXPECT_EQ(errorOf([&] { conn->BeginTrans(); }), E_NOTIMPL);
}

}  // namespace
