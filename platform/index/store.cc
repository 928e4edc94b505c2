/*
 * Writes a catalog's documents, their cached property values and their full text into one SQLite
 * database, and answers questions about what is recorded there. Opening a store creates or
 * completes the tables and loads the property columns into columns_, whose order fixes the
 * parameter numbers of the two put statements, so a new column means rebuilding both. A documents
 * row and its full-text rows are tied by the docid, from which the text rowids are derived.
 * Callers group writes between begin and commit; the document counts are kept in memory meanwhile
 * and dropped when a transaction is lost.
 */
#include "platform/index/store.h"
#include "platform/index/schema.h"
#include "platform/win/sqlitewal.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

namespace ci {

namespace {

// The size of a document's rowid range in propertytext: docid 3 owns rows 3072 to 4095. Changing
// it would detach the rows already stored from their documents.
constexpr int64_t kRowsPerDocument = 1024;

// Reads the connection's latest error message, so it has to be called before another SQLite call
// on db replaces that message.
[[noreturn]] void fail(sqlite3* db, const std::string& what) {
  throw Error(E_FAIL, what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

const char* kSchema = kCatalogSchema;

enum class Affinity { Text, Integer, Real };

// Picks the storage class of a property column. The vector flag is masked off first, so a vector
// of strings is Text like a single string; a vector of an integer type reaches the default branch
// and is Text too, since its elements are stored joined.
Affinity affinityOf(VARTYPE vt) {
  switch (vt & ~VT_VECTOR) {
    case VT_LPWSTR:
    case VT_LPSTR:
    case VT_BSTR:
      return Affinity::Text;
    case VT_R4:
    case VT_R8:
      return Affinity::Real;
    default:
      return (vt & VT_VECTOR) ? Affinity::Text : Affinity::Integer;
  }
}

const char* sqlType(VARTYPE vt) {
  switch (affinityOf(vt)) {
    case Affinity::Text: return "TEXT";
    case Affinity::Real: return "REAL";
    default: return "INTEGER";
  }
}

// Converts a value to the storage class of its column, which may differ from the value's own kind
// because the filter, not the registration, decides what it delivers. What cannot be converted
// becomes NULL instead of failing the document.
void bindValue(sqlite3_stmt* st, int index, VARTYPE columnVt, const PropertyValue& v) {
  using K = PropertyValue::Kind;
  switch (affinityOf(columnVt)) {
    case Affinity::Text:
      if (v.kind == K::Text || v.kind == K::TextList) {
        std::string t = v.searchText();
        // The text is a local that is gone before the statement is stepped, so SQLite has to take
        // its own copy (SQLITE_TRANSIENT).
        sqlite3_bind_text(st, index, t.data(), int(t.size()), SQLITE_TRANSIENT);
      } else if (v.kind == K::Integer || v.kind == K::FileTime) {
        std::string t = std::to_string(v.integer);
        sqlite3_bind_text(st, index, t.data(), int(t.size()), SQLITE_TRANSIENT);
      } else if (v.kind == K::Real) {
        char buf[64];
        // 17 significant digits are enough to read the same double back from the text.
        std::snprintf(buf, sizeof buf, "%.17g", v.real);
        sqlite3_bind_text(st, index, buf, -1, SQLITE_TRANSIENT);
      } else {
        sqlite3_bind_null(st, index);
      }
      return;
    case Affinity::Real:
      if (v.kind == K::Real)
        sqlite3_bind_double(st, index, v.real);
      else if (v.kind == K::Integer || v.kind == K::FileTime)
        sqlite3_bind_double(st, index, double(v.integer));
      else if (v.kind == K::Text) {
        char* end = nullptr;
        double d = std::strtod(v.text.c_str(), &end);
        // The number has to use up the whole text: "12.5" is stored as 12.5, while "12 kg" stops
        // at the space and an empty text converts nothing, so both become NULL.
        if (end && end != v.text.c_str() && *end == '\0')
          sqlite3_bind_double(st, index, d);
        else
          sqlite3_bind_null(st, index);
      } else {
        sqlite3_bind_null(st, index);
      }
      return;
    case Affinity::Integer:
      if (v.kind == K::Integer || v.kind == K::FileTime)
        sqlite3_bind_int64(st, index, v.integer);
      else if (v.kind == K::Real)
        sqlite3_bind_int64(st, index, int64_t(v.real));
      else if (v.kind == K::Text) {
        char* end = nullptr;
        long long n = std::strtoll(v.text.c_str(), &end, 10);
        if (end && end != v.text.c_str() && *end == '\0')
          sqlite3_bind_int64(st, index, n);
        else
          sqlite3_bind_null(st, index);
      } else {
        sqlite3_bind_null(st, index);
      }
      return;
  }
}

std::string fileNameOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The upper bound of the paths below `prefix` ("/a/b" -> "/a/b0", '0'
// following '/').
std::string pastPrefix(const std::string& prefix) {
  // The root already ends in a slash, so its bound is "0". Appending to it would give "/0", which
  // sorts before "/a" and would cut off most of the tree.
  return prefix == "/" ? std::string("0") : prefix + "0";
}

int64_t nowTicks() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return int64_t(fileTimeTicks(ft));
}

// A property that gets its column when the store is opened, without a registration. The friendly
// name goes to properties.friendly, which syncProperties leaves NULL for the columns it adds.
struct Builtin {
  const char* friendly;
  GUID set;
  PROPID id;
  VARTYPE vt;
};
// Columns every catalog caches, beside those registered.
const Builtin kBuiltins[] = {
    {"DOCTITLE", FMTID_SummaryInformation, PIDSI_TITLE, VT_LPWSTR},
    {"DOCKEYWORDS", FMTID_SummaryInformation, PIDSI_KEYWORDS, VT_LPWSTR},
};

}  // namespace

// The constructor does the work and the temporary store closes the file again at once. An existing
// catalog keeps its contents, since the schema uses IF NOT EXISTS and the meta rows are inserted
// with OR IGNORE.
void CatalogStore::create(const std::string& dbPath) {
  CatalogStore store(dbPath);
}

// Sets up the connection first, then creates tables and built-in columns in one transaction, so
// that an interrupted creation leaves no half-made schema. NOMUTEX means the connection does no
// locking of its own: two threads must not use one store at the same time.
CatalogStore::CatalogStore(const std::string& dbPath) {
  if (sqlite3_open_v2(dbPath.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    // SQLite usually hands out a connection even when opening fails; the message lives in it and
    // has to be copied before the close.
    std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw Error(E_FAIL, "Cannot open the catalog " + dbPath + ": " + why);
  }
  // The database holds the text of the indexed files, so only its owner may read it. The mode is
  // set before WAL is entered because SQLite gives the -wal and -shm files the mode of the
  // database file.
  chmod(dbPath.c_str(), 0600);
  // Waits up to 10 seconds for a lock held by another connection before a statement fails with
  // SQLITE_BUSY.
  sqlite3_busy_timeout(db_, 10000);
  if (int rc = sqlitewal::enter(db_); rc != SQLITE_OK)
    throw Error(E_FAIL, std::string("Cannot open the catalog ") + dbPath + ": " + sqlite3_errstr(rc));
  // In WAL mode NORMAL skips the sync at each commit: a power failure can lose the latest commits
  // but does not corrupt the database.
  exec("PRAGMA synchronous = NORMAL");
  // A negative cache size is in KiB rather than pages, so this is about 32 MB whatever the page
  // size.
  exec("PRAGMA cache_size = -32000");
  exec("PRAGMA temp_store = MEMORY");
  // Takes the write lock before the columns are read. Two processes opening a new catalog thus run
  // one after the other, and the second finds the built-in columns instead of adding them again.
  exec("BEGIN IMMEDIATE");
  try {
    exec(kSchema);
    // OR IGNORE keeps the schema number and creation time of an existing catalog.
    sqlite3_stmt* meta = prepare("INSERT OR IGNORE INTO meta(key, value) VALUES(?, ?)");
    sqlite3_bind_text(meta, 1, "schema", -1, SQLITE_STATIC);
    sqlite3_bind_int(meta, 2, kSchemaVersion);
    sqlite3_step(meta);
    sqlite3_reset(meta);
    sqlite3_bind_text(meta, 1, "created", -1, SQLITE_STATIC);
    sqlite3_bind_int64(meta, 2, nowTicks());
    sqlite3_step(meta);
    sqlite3_reset(meta);
    loadColumns();
    for (const Builtin& b : kBuiltins) {
      PropertyKey key{b.set, b.id, {}};
      if (columnByKey_.count(key.text())) continue;
      // Column names count upwards from p1. Rows of properties are set inactive but not deleted
      // here, so the number of columns plus one is free: after p1 and p2 comes p3.
      std::string col = "p" + std::to_string(columns_.size() + 1);
      exec(("ALTER TABLE documents ADD COLUMN " + col + " " + sqlType(b.vt)).c_str());
      sqlite3_stmt* st = prepare(
          "INSERT INTO properties(col, propset, propid, vartype, active, friendly) "
          "VALUES(?, ?, ?, ?, 1, ?)");
      std::string set = guidToString(b.set);
      sqlite3_bind_text(st, 1, col.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, set.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(st, 3, b.id);
      sqlite3_bind_int(st, 4, b.vt);
      sqlite3_bind_text(st, 5, b.friendly, -1, SQLITE_STATIC);
      if (sqlite3_step(st) != SQLITE_DONE) fail(db_, "Cannot register a property");
      sqlite3_reset(st);
      // Reloads so that the next built-in sees the new column count and gets the next name.
      loadColumns();
    }
    exec("COMMIT");
  } catch (...) {
    // Calls SQLite directly, since the throwing exec could replace the exception being handled.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    // The destructor does not run for an object whose constructor throws. The statements go first
    // because sqlite3_close refuses to close a connection that still has some.
    for (auto& [sql, st] : statements_) sqlite3_finalize(st);
    sqlite3_close(db_);
    throw;
  }
  rebuildPutStatements();
}

// An open transaction is dropped, not committed: whatever was written since begin is lost unless
// commit was called.
CatalogStore::~CatalogStore() {
  if (inTransaction()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  for (auto& [sql, st] : statements_) sqlite3_finalize(st);
  sqlite3_finalize(insert_);
  sqlite3_finalize(update_);
  sqlite3_close(db_);
}

// Returns a statement cached by its SQL text, ready for new bindings. The cache owns it, so
// callers must not finalize it. Asking for the same text again resets the same statement, so a
// caller still stepping through rows must not do that, directly or through another method.
sqlite3_stmt* CatalogStore::prepare(const std::string& sql) {
  auto it = statements_.find(sql);
  if (it != statements_.end()) {
    sqlite3_reset(it->second);
    sqlite3_clear_bindings(it->second);
    return it->second;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) !=
      SQLITE_OK)
    fail(db_, "Cannot prepare " + sql);
  statements_[sql] = st;
  return st;
}

void CatalogStore::exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string why = err ? err : "";
    sqlite3_free(err);
    throw Error(E_FAIL, std::string("Catalog statement failed (") + sql + "): " + why);
  }
}

// Rebuilds columns_ and columnByKey_ from the properties table, replacing what was in memory.
// Callers that change the columns must then rebuild the put statements, unless those already
// match.
void CatalogStore::loadColumns() {
  columns_.clear();
  columnByKey_.clear();
  // Sorts by the number in the name, since as text p10 would come before p2. The position in
  // columns_ decides the parameter number in the put statements.
  sqlite3_stmt* st = prepare(
      "SELECT col, propset, propid, propname, vartype, active FROM properties "
      "ORDER BY CAST(substr(col, 2) AS INTEGER)");
  while (sqlite3_step(st) == SQLITE_ROW) {
    Column c;
    c.name = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    PropertyKey key;
    key.set = guidFromString(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)))
                  .value_or(GUID{});
    // Tests for NULL rather than for zero, so that a property numbered 0 is not mistaken for a
    // named one.
    if (sqlite3_column_type(st, 2) != SQLITE_NULL)
      key.id = PROPID(sqlite3_column_int64(st, 2));
    else if (sqlite3_column_type(st, 3) != SQLITE_NULL)
      key.name = reinterpret_cast<const char*>(sqlite3_column_text(st, 3));
    c.vt = VARTYPE(sqlite3_column_int(st, 4));
    c.active = sqlite3_column_int(st, 5) != 0;
    columnByKey_[key.text()] = columns_.size();
    columns_.push_back(std::move(c));
  }
  sqlite3_reset(st);
}

// Prepares the insert and the update with one numbering: parameters 2 to 8 are the same fields in
// both and column i is parameter 9 + i, so p1 is ?9 and p3 is ?11. Only ?1 differs, being the path
// for the insert and the docid for the update. put relies on this and binds one parameter for each
// entry of columns_.
void CatalogStore::rebuildPutStatements() {
  sqlite3_finalize(insert_);
  sqlite3_finalize(update_);
  insert_ = update_ = nullptr;
  std::string cols = "path, filename, size, write, attrib, status, result, filtered";
  std::string marks = "?, ?, ?, ?, ?, ?, ?, ?";
  std::string sets =
      "filename = ?2, size = ?3, write = ?4, attrib = ?5, status = ?6, result = ?7, "
      "filtered = ?8";
  for (size_t i = 0; i < columns_.size(); ++i) {
    std::string n = std::to_string(9 + i);
    cols += ", " + columns_[i].name;
    marks += ", ?" + n;
    sets += ", " + columns_[i].name + " = ?" + n;
  }
  std::string insert = "INSERT INTO documents(" + cols + ") VALUES(" + marks + ")";
  std::string update = "UPDATE documents SET " + sets + " WHERE docid = ?1";
  if (sqlite3_prepare_v3(db_, insert.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &insert_, nullptr) !=
          SQLITE_OK ||
      sqlite3_prepare_v3(db_, update.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &update_, nullptr) !=
          SQLITE_OK)
    fail(db_, "Cannot prepare the document statements");
}

void CatalogStore::syncProperties(
    const std::vector<config::PropertyRegistration>& registrations) {
  // Joins a transaction the caller already has open. Then commit and rollback are left to the
  // caller, too.
  bool outer = inTransaction();
  if (!outer) exec("BEGIN IMMEDIATE");
  try {
    // Runs parallel to columns_: an entry is true when that column is to be active, and a column
    // added below must append to both.
    std::vector<bool> wanted(columns_.size(), false);
    // Built-in columns stay active.
    for (const Builtin& b : kBuiltins) {
      auto it = columnByKey_.find(PropertyKey{b.set, b.id, {}}.text());
      if (it != columnByKey_.end()) wanted[it->second] = true;
    }
    bool changed = false;
    for (const config::PropertyRegistration& r : registrations) {
      const std::string keyText = r.key.text();
      auto it = columnByKey_.find(keyText);
      if (it != columnByKey_.end()) {
        // A property seen before gets its old column back, with the type the column was created
        // with.
        wanted[it->second] = true;
        continue;
      }
      std::string col = "p" + std::to_string(columns_.size() + 1);
      exec(("ALTER TABLE documents ADD COLUMN " + col + " " + sqlType(r.vt)).c_str());
      sqlite3_stmt* st = prepare(
          "INSERT INTO properties(col, propset, propid, propname, vartype, size, level, "
          "modifiable, active) VALUES(?, ?, ?, ?, ?, ?, ?, ?, 1)");
      std::string set = guidToString(r.key.set);
      sqlite3_bind_text(st, 1, col.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, set.c_str(), -1, SQLITE_TRANSIENT);
      // Just one of propid and propname is bound. The other stays NULL because prepare cleared the
      // bindings, and loadColumns tells the two forms apart by that NULL.
      if (r.key.id)
        sqlite3_bind_int64(st, 3, *r.key.id);
      else
        sqlite3_bind_text(st, 4, r.key.name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(st, 5, r.vt);
      sqlite3_bind_int64(st, 6, r.size);
      sqlite3_bind_int64(st, 7, r.storageLevel);
      sqlite3_bind_int(st, 8, r.modifiable ? 1 : 0);
      if (sqlite3_step(st) != SQLITE_DONE) fail(db_, "Cannot register a property");
      sqlite3_reset(st);
      // Recorded at once, so that a second registration of the same key in the list finds this
      // column and adds none.
      columnByKey_[keyText] = columns_.size();
      columns_.push_back({col, r.vt, true});
      wanted.push_back(true);
      changed = true;
    }
    for (size_t i = 0; i < columns_.size(); ++i) {
      if (columns_[i].active == wanted[i]) continue;
      sqlite3_stmt* st = prepare("UPDATE properties SET active = ? WHERE col = ?");
      sqlite3_bind_int(st, 1, wanted[i] ? 1 : 0);
      sqlite3_bind_text(st, 2, columns_[i].name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(st);
      sqlite3_reset(st);
      columns_[i].active = wanted[i];
      changed = true;
    }
    if (!outer) exec("COMMIT");
    if (changed) rebuildPutStatements();
  } catch (...) {
    if (!outer) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    // columns_ may already name columns that the rollback removed from the table, so memory is
    // read again from the database.
    loadColumns();
    throw;
  }
}

void CatalogStore::begin() {
  if (!inTransaction()) {
    // Has to run before BEGIN: once a new transaction is open, settleCounts can no longer tell
    // that the previous one was lost. A begin inside an open transaction changes nothing.
    settleCounts();
    exec("BEGIN IMMEDIATE");
  }
}

void CatalogStore::commit() {
  // No transaction is open either because none was begun or because SQLite rolled it back after an
  // error; in the second case the counts are dropped.
  if (!inTransaction()) {
    settleCounts();
    return;
  }
  try {
    exec("COMMIT");
  } catch (...) {
    // A failed commit can leave the transaction open, for instance when the database is busy. The
    // counts are dropped either way, and rollback ends what is left.
    forgetCounts();
    throw;
  }
  countsUncommitted_ = false;
}

void CatalogStore::rollback() {
  // Comes first, so that the counts are gone even if the ROLLBACK throws.
  forgetCounts();
  if (inTransaction()) exec("ROLLBACK");
}

// Empties the counts rather than correcting them; the next keptCount reads them from the table.
void CatalogStore::forgetCounts() {
  documents_.reset();
  failed_.reset();
  countsUncommitted_ = false;
}

void CatalogStore::settleCounts() {
  // Changes counted in a transaction that is gone without a commit (a full
  // disk or an I/O error rolls the whole transaction back) are not in the
  // table: counted again from it.
  if (countsUncommitted_ && !inTransaction()) forgetCounts();
}

// Adjusts just the counts that are already known. A document going from failed (2) to filtered (0)
// adds 0 - 1 = -1 to the failures; a new one that failed adds 1 - 0 = 1. Outside a transaction the
// change is already committed, so nothing is flagged.
void CatalogStore::counted(int64_t documents, int oldStatus, int newStatus) {
  if (documents_) *documents_ += documents;
  if (failed_) *failed_ += int(newStatus == kFailed) - int(oldStatus == kFailed);
  if (inTransaction()) countsUncommitted_ = true;
}

// Judges by the result of the latest call on the connection, so it has to be asked right after the
// failure, before other statements run. A busy or locked database counts as well.
bool CatalogStore::storageFailing() const {
  if (!db_) return true;
  switch (sqlite3_errcode(db_)) {
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return true;
    default:
      return false;
  }
}

// SQLite switches autocommit off at BEGIN and on again when the transaction ends, even when it
// rolls back by itself. That is how a lost transaction is noticed.
bool CatalogStore::inTransaction() const { return db_ && !sqlite3_get_autocommit(db_); }

// Removes the document's row in content and its whole rowid range in propertytext: for docid 3,
// from 3072 up to but not including 4096. Having no rows there is no error.
void CatalogStore::deleteText(int64_t docid) {
  sqlite3_stmt* st = prepare("DELETE FROM content WHERE rowid = ?");
  sqlite3_bind_int64(st, 1, docid);
  if (sqlite3_step(st) != SQLITE_DONE) fail(db_, "Cannot delete a document's text");
  st = prepare("DELETE FROM propertytext WHERE rowid >= ? AND rowid < ?");
  sqlite3_bind_int64(st, 1, docid * kRowsPerDocument);
  sqlite3_bind_int64(st, 2, (docid + 1) * kRowsPerDocument);
  if (sqlite3_step(st) != SQLITE_DONE) fail(db_, "Cannot delete a document's values");
}

// Replaces what the catalog holds for one path: the documents row, then the refilter mark and
// tags, then the text. A known path keeps its docid. These are separate statements, so they should
// run between begin and commit; otherwise each commits alone and a failure can leave a row without
// its text.
void CatalogStore::put(const FilteredDocument& d) {
  sqlite3_stmt* find = prepare("SELECT docid, status FROM documents WHERE path = ?");
  sqlite3_bind_text(find, 1, d.path.data(), int(d.path.size()), SQLITE_TRANSIENT);
  int64_t docid = 0;
  // -1 stands for no earlier status, so that counted does not subtract a failure for a new
  // document.
  int oldStatus = -1;
  bool exists = sqlite3_step(find) == SQLITE_ROW;
  if (exists) {
    docid = sqlite3_column_int64(find, 0);
    oldStatus = sqlite3_column_int(find, 1);
  }
  sqlite3_reset(find);

  sqlite3_stmt* st = exists ? update_ : insert_;
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  if (exists)
    sqlite3_bind_int64(st, 1, docid);
  else
    sqlite3_bind_text(st, 1, d.path.data(), int(d.path.size()), SQLITE_TRANSIENT);
  const std::string name = fileNameOf(d.path);
  sqlite3_bind_text(st, 2, name.data(), int(name.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, 3, d.size);
  sqlite3_bind_int64(st, 4, d.write);
  sqlite3_bind_int64(st, 5, d.attrib);
  sqlite3_bind_int(st, 6, d.status);
  sqlite3_bind_int64(st, 7, d.result);
  sqlite3_bind_int64(st, 8, nowTicks());
  // Each value's key as the catalog spells it and its text, once: for its
  // column and for its row of property text.
  std::vector<std::string> keys, valueTexts;
  keys.reserve(d.values.size());
  valueTexts.reserve(d.values.size());
  for (const FilteredDocument::Value& v : d.values) {
    keys.push_back(v.key.text());
    valueTexts.push_back(v.value.searchText());
  }
  // First value of each cached property; repeated text values are joined.
  std::vector<const PropertyValue*> first(columns_.size(), nullptr);
  std::vector<std::string> joined(columns_.size());
  for (size_t j = 0; j < d.values.size(); ++j) {
    const FilteredDocument::Value& v = d.values[j];
    auto it = columnByKey_.find(keys[j]);
    // Values of unregistered or inactive properties get no column, but they still go into the
    // full-text tables below.
    if (it == columnByKey_.end() || !columns_[it->second].active) continue;
    size_t i = it->second;
    if (!first[i]) {
      first[i] = &v.value;
    } else if (affinityOf(columns_[i].vt) == Affinity::Text) {
      // Joining starts at the second value and brings the first one in: "a" and "b" become "a\nb".
      // With a single value joined stays empty. For number columns, later values are ignored.
      if (joined[i].empty()) joined[i] = first[i]->searchText();
      std::string more = v.value.searchText();
      if (!more.empty()) joined[i] += (joined[i].empty() ? "" : "\n") + more;
    }
  }
  for (size_t i = 0; i < columns_.size(); ++i) {
    int index = int(9 + i);
    // Also clears the old value when an update no longer finds the property or its column has
    // become inactive.
    if (!first[i]) {
      sqlite3_bind_null(st, index);
    } else if (!joined[i].empty()) {
      sqlite3_bind_text(st, index, joined[i].data(), int(joined[i].size()), SQLITE_TRANSIENT);
    } else {
      bindValue(st, index, columns_[i].vt, *first[i]);
    }
  }
  if (sqlite3_step(st) != SQLITE_DONE) fail(db_, "Cannot write the document " + d.path);
  sqlite3_reset(st);
  // Counted only after the write succeeded, since the counts must match the table.
  counted(exists ? 0 : 1, oldStatus, d.status);
  sqlite3_stmt* done = prepare("DELETE FROM refilter WHERE path = ?");
  sqlite3_bind_text(done, 1, d.path.data(), int(d.path.size()), SQLITE_TRANSIENT);
  const int doneRc = sqlite3_step(done);
  sqlite3_reset(done);
  if (doneRc != SQLITE_DONE) fail(db_, "Cannot write the document " + d.path);
  // An update keeps the docid, so its old text has to go before rows with the same rowids are
  // inserted. For a new document the rowid is read here because later inserts, into tags or the
  // text tables, change what sqlite3_last_insert_rowid returns.
  if (exists)
    deleteText(docid);
  else
    docid = sqlite3_last_insert_rowid(db_);
  // After the new document's rowid was taken.
  sqlite3_stmt* tags = d.tags.empty() ? prepare("DELETE FROM tags WHERE path = ?1")
                                      : prepare("INSERT OR REPLACE INTO tags(path, value) VALUES(?1, ?2)");
  sqlite3_bind_text(tags, 1, d.path.data(), int(d.path.size()), SQLITE_TRANSIENT);
  if (!d.tags.empty()) sqlite3_bind_text(tags, 2, d.tags.data(), int(d.tags.size()), SQLITE_TRANSIENT);
  const int tagsRc = sqlite3_step(tags);
  sqlite3_reset(tags);
  if (tagsRc != SQLITE_DONE) fail(db_, "Cannot write the document " + d.path);

  std::string properties;
  for (const FilteredDocument::Text& t : d.texts) {
    if (!properties.empty()) properties += '\n';
    properties += t.text;
  }
  for (const std::string& t : valueTexts) {
    if (t.empty()) continue;
    if (!properties.empty()) properties += '\n';
    properties += t;
  }
  // A document with neither body nor property text gets no row in content; it can still be found
  // through its documents row.
  if (!d.contents.empty() || !properties.empty()) {
    sqlite3_stmt* c = prepare("INSERT INTO content(rowid, contents, properties) VALUES(?, ?, ?)");
    sqlite3_bind_int64(c, 1, docid);
    // No copy is needed here: both strings outlive the step, and the next prepare of this text
    // clears the bindings.
    sqlite3_bind_text(c, 2, d.contents.data(), int(d.contents.size()), SQLITE_STATIC);
    sqlite3_bind_text(c, 3, properties.data(), int(properties.size()), SQLITE_STATIC);
    if (sqlite3_step(c) != SQLITE_DONE) fail(db_, "Cannot index the text of " + d.path);
    sqlite3_reset(c);
  }
  int64_t n = 0;
  sqlite3_stmt* pt = prepare("INSERT INTO propertytext(rowid, value, prop) VALUES(?, ?, ?)");
  auto addText = [&](const std::string& k, const std::string& text) {
    // Row numbers stop at 1023, since one more would fall into the next docid's range. Texts
    // beyond that are left out here but remain searchable in content. An empty text uses up no
    // number.
    if (text.empty() || n >= kRowsPerDocument) return;
    // For docid 3 the first rows are 3072 and 3073; shifting either right by 10 gives 3 again.
    sqlite3_bind_int64(pt, 1, docid * kRowsPerDocument + n++);
    sqlite3_bind_text(pt, 2, text.data(), int(text.size()), SQLITE_STATIC);
    sqlite3_bind_text(pt, 3, k.data(), int(k.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(pt) != SQLITE_DONE) fail(db_, "Cannot index the values of " + d.path);
    sqlite3_reset(pt);
  };
  // Text chunks are numbered before values, so values are the first to be left out when the limit
  // is reached.
  for (const FilteredDocument::Text& t : d.texts) addText(t.key.text(), t.text);
  for (size_t j = 0; j < d.values.size(); ++j) addText(keys[j], valueTexts[j]);
}

bool CatalogStore::remove(const std::string& path) {
  sqlite3_stmt* find = prepare("SELECT docid, status FROM documents WHERE path = ?");
  sqlite3_bind_text(find, 1, path.data(), int(path.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(find) != SQLITE_ROW) {
    sqlite3_reset(find);
    return false;
  }
  int64_t docid = sqlite3_column_int64(find, 0);
  const int oldStatus = sqlite3_column_int(find, 1);
  sqlite3_reset(find);
  // The docid is the only link to the text rows, so it is read before the documents row is
  // deleted.
  deleteText(docid);
  sqlite3_stmt* st = prepare("DELETE FROM documents WHERE docid = ?");
  sqlite3_bind_int64(st, 1, docid);
  if (sqlite3_step(st) != SQLITE_DONE) fail(db_, "Cannot remove " + path);
  sqlite3_reset(st);
  counted(-1, oldStatus, -1);
  return true;
}

// Selects by a range on path: for "/a/b" it takes "/a/b" itself and what lies between "/a/b/" and
// "/a/b0". So "/a/b/c" is in and "/a/bc" is not. Unlike a LIKE pattern, this gives no special
// meaning to % or _ in a path. The prefix must have no trailing slash, except for the root.
std::vector<std::string> CatalogStore::pathsUnder(const std::string& prefix) {
  std::vector<std::string> out;
  sqlite3_stmt* st =
      prepare("SELECT path FROM documents WHERE path = ?1 OR (path > ?2 AND path < ?3)");
  std::string below = prefix == "/" ? "/" : prefix + "/";
  std::string past = pastPrefix(prefix);
  sqlite3_bind_text(st, 1, prefix.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, below.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 3, past.c_str(), -1, SQLITE_TRANSIENT);
  while (sqlite3_step(st) == SQLITE_ROW)
    out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                     size_t(sqlite3_column_bytes(st, 0)));
  sqlite3_reset(st);
  return out;
}

size_t CatalogStore::removeUnder(const std::string& prefix) {
  size_t n = 0;
  // The paths are collected before the first removal, so no query is still reading documents while
  // its rows are deleted.
  for (const std::string& p : pathsUnder(prefix)) n += remove(p) ? 1 : 0;
  return n;
}

size_t CatalogStore::removeIf(const std::function<bool(const std::string&)>& shouldRemove) {
  size_t n = 0;
  for (const std::string& p : pathsUnder("/"))
    if (shouldRemove(p)) n += remove(p) ? 1 : 0;
  return n;
}

// Changes the path and leaves the docid alone, so the full-text rows follow without being
// rewritten. The target has to be cleared first because documents.path is unique.
bool CatalogStore::rename(const std::string& from, const std::string& to, uint32_t attrib) {
  if (from == to) return setAttrib(to, attrib);
  // A document already at the target is replaced by the moved one.
  remove(to);
  // The keywords the document was filtered with go with it.
  sqlite3_stmt* tags = prepare("UPDATE OR REPLACE tags SET path = ?1 WHERE path = ?2");
  sqlite3_bind_text(tags, 1, to.data(), int(to.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(tags, 2, from.data(), int(from.size()), SQLITE_TRANSIENT);
  const int tagsRc = sqlite3_step(tags);
  sqlite3_reset(tags);
  if (tagsRc != SQLITE_DONE) fail(db_, "Cannot move " + from);
  sqlite3_stmt* st =
      prepare("UPDATE documents SET path = ?, filename = ?, attrib = ? WHERE path = ?");
  std::string name = fileNameOf(to);
  sqlite3_bind_text(st, 1, to.data(), int(to.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, name.data(), int(name.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, 3, attrib);
  sqlite3_bind_text(st, 4, from.data(), int(from.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(st) != SQLITE_DONE) fail(db_, "Cannot move " + from);
  sqlite3_reset(st);
  // Refers to the UPDATE of documents just above, the latest change on the connection; it is 0
  // when no row had the old path.
  return sqlite3_changes(db_) > 0;
}

bool CatalogStore::setAttrib(const std::string& path, uint32_t attrib) {
  // The last condition skips a row that already has these attributes, so the result tells whether
  // something really changed, not whether the document exists.
  sqlite3_stmt* st = prepare("UPDATE documents SET attrib = ? WHERE path = ? AND attrib != ?");
  sqlite3_bind_int64(st, 1, attrib);
  sqlite3_bind_text(st, 2, path.data(), int(path.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, 3, attrib);
  if (sqlite3_step(st) != SQLITE_DONE) fail(db_, "Cannot update " + path);
  sqlite3_reset(st);
  return sqlite3_changes(db_) > 0;
}

// Uses the same path range as pathsUnder and fetches the refilter mark and tags by subquery, so
// that a scan can compare a whole tree in memory without a query per file.
std::unordered_map<std::string, DocumentStat> CatalogStore::statsUnder(const std::string& prefix) {
  std::unordered_map<std::string, DocumentStat> out;
  sqlite3_stmt* st = prepare(
      "SELECT path, size, write, attrib, status, "
      "EXISTS(SELECT 1 FROM refilter r WHERE r.path = documents.path), "
      "(SELECT value FROM tags t WHERE t.path = documents.path) FROM documents "
      "WHERE path = ?1 OR (path > ?2 AND path < ?3)");
  std::string below = prefix == "/" ? "/" : prefix + "/";
  std::string past = pastPrefix(prefix);
  sqlite3_bind_text(st, 1, prefix.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, below.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 3, past.c_str(), -1, SQLITE_TRANSIENT);
  while (sqlite3_step(st) == SQLITE_ROW) {
    DocumentStat s;
    s.size = sqlite3_column_int64(st, 1);
    s.write = sqlite3_column_int64(st, 2);
    s.attrib = uint32_t(sqlite3_column_int64(st, 3));
    s.status = sqlite3_column_int(st, 4);
    s.refilter = sqlite3_column_int(st, 5) != 0;
    // NULL means there is no tags row, which leaves the string empty, just as for a file without
    // the attribute.
    if (const unsigned char* tags = sqlite3_column_text(st, 6))
      s.tags.assign(reinterpret_cast<const char*>(tags), size_t(sqlite3_column_bytes(st, 6)));
    out.emplace(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                            size_t(sqlite3_column_bytes(st, 0))),
                s);
  }
  sqlite3_reset(st);
  return out;
}

void CatalogStore::markForRefilter(const std::string& prefix) {
  // OR IGNORE lets a document that is already marked stay so without an error. Only paths in
  // documents are marked.
  sqlite3_stmt* st = prepare(
      "INSERT OR IGNORE INTO refilter(path) SELECT path FROM documents "
      "WHERE path = ?1 OR (path > ?2 AND path < ?3)");
  std::string below = prefix == "/" ? "/" : prefix + "/";
  std::string past = pastPrefix(prefix);
  sqlite3_bind_text(st, 1, prefix.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, below.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 3, past.c_str(), -1, SQLITE_TRANSIENT);
  const int rc = sqlite3_step(st);
  sqlite3_reset(st);
  if (rc != SQLITE_DONE) fail(db_, "Cannot mark the documents under " + prefix + " to be filtered again");
}

// Counted from the table once, then kept by every change: counting a
// table of every document after each batch grew with the catalog.
int64_t CatalogStore::keptCount(std::optional<int64_t>& kept, const char* sql) {
  // Comes first, or a count from a lost transaction would be returned.
  settleCounts();
  if (!kept) {
    sqlite3_stmt* st = prepare(sql);
    // If the query fails the count stays unknown: this call returns 0 and the next one tries
    // again.
    if (sqlite3_step(st) == SQLITE_ROW) kept = sqlite3_column_int64(st, 0);
    sqlite3_reset(st);
  }
  return kept.value_or(0);
}

int64_t CatalogStore::documentCount() {
  return keptCount(documents_, "SELECT count(*) FROM documents");
}

int64_t CatalogStore::failedCount() {
  // The 2 is kFailed, the status counted() watches; the two must agree or the kept count drifts
  // from the table.
  return keptCount(failed_, "SELECT count(*) FROM documents WHERE status = 2");
}

// Measures the database in pages, unused ones included, so deleting documents need not make it
// smaller.
int64_t CatalogStore::sizeInBytes() {
  sqlite3_stmt* st = prepare(
      "SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()");
  int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
  sqlite3_reset(st);
  return n;
}

// Runs outside the caller's transaction, because a WAL checkpoint cannot run inside one. Writes
// pending at the call are therefore committed and a later rollback no longer undoes them.
void CatalogStore::optimize() {
  bool outer = inTransaction();
  if (outer) exec("COMMIT");
  exec("BEGIN IMMEDIATE");
  try {
    // An FTS5 command, not a row: inserting into the column named after the table tells the index
    // to merge its segments.
    exec("INSERT INTO content(content) VALUES('optimize')");
    exec("INSERT INTO propertytext(propertytext) VALUES('optimize')");
    exec("COMMIT");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  // The merge rewrites much of the index into the WAL; this copies it back into the database file
  // and cuts the WAL to zero length.
  exec("PRAGMA wal_checkpoint(TRUNCATE)");
  // A caller that had a transaction open gets a new one, so its own commit still has something to
  // end.
  if (outer) exec("BEGIN IMMEDIATE");
}

}  // namespace ci
