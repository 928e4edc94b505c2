// The Jet 4.0 provider on SQLite: one session per open connection.
//
// Internal to platform/db. The contract is in ado.h (behaviour) and
// provider.h (the interfaces this implements).
#pragma once

#include "platform/db/jet_sql.h"
#include "platform/db/provider.h"

#include <sqlite3.h>

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace lumora::db {

class JetRowset;

// What the rows of a prepared statement look like: its result columns as
// fields, with the Jet types of their declarations. Read from the statement
// as it is prepared, so it holds until the statement is prepared again.
struct RowShape {
  bool rowid = false;     // the first result column is the hidden rowid
  std::string table;      // the table whose columns are writable
  std::vector<ColumnInfo> columns;
  std::vector<std::optional<jet::TypeInfo>> types;
  int prepared = 0;       // the statement's count of preparations again then
};

// Error source of the engine's failures.
inline constexpr const char* kJetSource = "Jet database engine";

class JetSession : public Session, public std::enable_shared_from_this<JetSession> {
 public:
  static constexpr std::string_view kProviderName = "Microsoft.Jet.OLEDB.4.0";
  // Opens the file named by "Data Source" (which must exist).
  static std::shared_ptr<JetSession> open(const ConnectionString& connectionString);
  // Creates an empty database file (never replacing one) in WAL mode.
  static void createDatabase(const std::string& path);

  ~JetSession() override;

  std::string provider() const override { return std::string(kProviderName); }
  std::unique_ptr<Rowset> execute(const CommandSpec& command, long& affected) override;
  long beginTrans() override;
  void commitTrans() override;
  void rollbackTrans() override;
  std::vector<std::pair<std::string, _variant_t>> properties() const override;
  void setProperty(const std::string& name, const _variant_t& value) override;
  void close() override;

  // ADOX: the schema as SQLite holds it.
  struct ColumnMeta {
    std::string name;
    std::string declared;
    bool notNull = false;
    bool autoIncrement = false;
    std::optional<std::string> defaultSql;
  };
  struct IndexMeta {
    std::string name;
    bool unique = false;
    bool primaryKey = false;
    std::vector<std::pair<std::string, bool>> columns;  // name, descending
  };
  std::vector<std::string> tableNames();
  std::optional<std::string> findTable(const std::string& name);
  std::vector<ColumnMeta> columns(const std::string& table);
  std::vector<IndexMeta> indexes(const std::string& table);

  // JRO: VACUUM INTO backupPath, then VACUUM (see JRO::compactDatabase).
  void compact(const std::string& backupPath);
  // SQLite's quick check: "" when it finds the file whole, else its first
  // complaint (see JRO::checkDatabase).
  std::string quickCheck();

  const std::string& path() const { return path_; }

  // --- for rowsets and writers (call with mutex() held)
  std::recursive_mutex& mutex() const { return mu_; }
  sqlite3* db() const { return db_; }
  void ensureOpen() const;
  // Finishes the statement in progress (its rowset reads its remaining rows
  // into memory), unless it is `keep`'s.
  void leaveStatements(JetRowset* keep);
  // Runs `body` in a write transaction: BEGIN IMMEDIATE ... COMMIT, or
  // inside the open BeginTrans transaction.
  template <class F> void writeTransaction(F&& body);
  sqlite3_stmt* prepare(const std::string& sql);
  // A prepared statement of `sql` ready to run: one kept from an earlier
  // run of the same text (see release), or a new one. Statements that give
  // rows are kept only while the schema stays as it was when they were
  // prepared, so their columns are the table's.
  sqlite3_stmt* acquire(const std::string& sql);
  // Takes back a statement of acquire (or of prepare), reset and kept for
  // the next acquire of its text; finalized when the session is closed or
  // holds enough.
  void release(sqlite3_stmt* stmt);
  // The shape of the rows of a statement of acquire, as `st` reads them;
  // kept with the statement for its next run while SQLite has not prepared
  // it again.
  std::shared_ptr<const RowShape> shapeOf(sqlite3_stmt* stmt, const jet::Statement& st);
  [[noreturn]] void fail(int rc) const;
  void track(JetRowset* rowset) { live_.insert(rowset); }
  void untrack(JetRowset* rowset);
  void setStepping(JetRowset* rowset) { stepping_ = rowset; }

 private:
  JetSession() = default;
  void configure(const ConnectionString& cs);
  void exec(const std::string& sql);
  // Counts no transaction when SQLite has none open (it rolled one back).
  void forgetRolledBack();
  // exec of a single statement, through acquire and release.
  void run(const char* sql);
  void dropStatements();
  int schemaVersion();
  void applyBusyTimeout();
  void addColumn(const jet::Statement& statement);

  mutable std::recursive_mutex mu_;
  sqlite3* db_ = nullptr;
  std::string path_;
  bool readOnly_ = false;
  long lockDelay_ = 60;
  long lockRetry_ = 20;
  bool recycle_ = false;
  long lockingMode_ = 0;
  int txnLevel_ = 0;
  JetRowset* stepping_ = nullptr;
  std::set<JetRowset*> live_;
  // Statements kept for their text, the latest first, each with the schema
  // version it was prepared under and the shape of its rows once read; and
  // the same of the statements acquire handed out.
  struct Lent {
    int schema;
    std::shared_ptr<const RowShape> shape;
  };
  struct Kept {
    std::string text;
    sqlite3_stmt* stmt;
    Lent lent;
  };
  std::deque<Kept> kept_;
  std::map<sqlite3_stmt*, Lent> lent_;
  sqlite3_stmt* schemaQuery_ = nullptr;
  // The schema version schemaVersion last read.
  int seenSchema_ = -1;
  // The dialect's translations of the commands run, by kind and text (a
  // translation depends on nothing else), so that a command run again is
  // not parsed again; emptied when full.
  std::unordered_map<std::string, jet::Statement> translated_;
};

template <class F>
void JetSession::writeTransaction(F&& body) {
  leaveStatements(nullptr);
  if (txnLevel_ > 0) {
    body();
    return;
  }
  run("BEGIN IMMEDIATE");
  try {
    body();
    run("COMMIT");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

// Values between VARIANT and SQLite, as the Jet types store them.
void bindVariant(sqlite3_stmt* stmt, int index, const VARIANT& value);
_variant_t readColumn(sqlite3_stmt* stmt, int column, const std::optional<jet::TypeInfo>& type);
_variant_t coerceValue(const std::optional<jet::TypeInfo>& type, const VARIANT& value,
                       const std::string& field);

}  // namespace lumora::db
