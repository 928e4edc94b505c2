/*
 * Gives the database tests a temporary folder and short calls that go through the ADO layer to
 * create, open, write and query a database in it. Failures in those calls surface as exceptions,
 * while rawValue goes around the layer and reads the file with SQLite itself.
 */
#include "db_test_support.h"

#include <ftw.h>
#include <stdlib.h>

#include <stdexcept>

namespace dbtest {

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the X's in place, so it needs a writable
  // string.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/lumora-db-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // FTW_DEPTH visits contents before their folder, since remove fails on a folder that isn't
  // empty; FTW_PHYS keeps links from being followed out of it.
  nftw(path_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
       FTW_DEPTH | FTW_PHYS);
}

std::string jetConnection(const std::string& path) {
  return "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=" + path;
}

ADODB::_ConnectionPtr createDatabase(const std::string& path) {
  ADOX::_CatalogPtr catalog;
  catalog.CreateInstance();
  catalog->Create(jetConnection(path));
  return catalog->GetActiveConnection();
}

ADODB::_ConnectionPtr openDatabase(const std::string& path) {
  ADODB::_ConnectionPtr conn;
  conn.CreateInstance("ADODB.Connection");
  conn->Open(jetConnection(path), "", "", ADODB::adConnectUnspecified);
  return conn;
}

void exec(const ADODB::_ConnectionPtr& conn, const std::string& sql) {
  conn->Execute(sql, nullptr, ADODB::adCmdText | ADODB::adExecuteNoRecords);
}

ADODB::_RecordsetPtr openKeyset(const ADODB::_ConnectionPtr& conn, const std::string& source, long options) {
  ADODB::_RecordsetPtr rs;
  rs.CreateInstance();
  rs->Open(source, conn, ADODB::adOpenKeyset, ADODB::adLockOptimistic, options);
  return rs;
}

_variant_t scalar(const ADODB::_ConnectionPtr& conn, const std::string& sql) {
  ADODB::_RecordsetPtr rs = conn->Execute(sql, nullptr, ADODB::adCmdText);
  if (rs->EndOfFile) return _variant_t();
  return rs->Fields->GetItem(0)->Value;
}

std::string rawValue(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* s = nullptr;
  // Stays the result when the SQL is refused or gives no row.
  std::string out = "error";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
    // Indexed by SQLite's type codes, 1 for integer to 5 for null.
    static const char* kTypes[] = {"", "integer", "real", "text", "blob", "null"};
    const unsigned char* t = sqlite3_column_text(s, 0);
    out = std::string(kTypes[sqlite3_column_type(s, 0)]) + ":" + (t ? reinterpret_cast<const char*>(t) : "");
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return out;
}

}  // namespace dbtest
