/*
 * Builds content-index catalogs on disk for tests, as SQLite files filled document by document,
 * and reads query results back through ADO. Constructing a Catalog creates its store and then
 * announces it in the registry, whose settings folder is a temporary one; the destructor withdraws
 * the entry and closes the store. Properties have to be cached before documents are added, because
 * cache widens the documents table and add fills just the columns known at that moment. The two
 * sides meet on a text key: the property set, a blank, and the property's number.
 */
#include "platform/index/schema.h"
#include "msidxs_fixture.h"

#include "platform/db/ado.h"
#include "platform/win/registry.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>

namespace msxtest {

namespace {

constexpr const char* kCatalogsKey = "System\\CurrentControlSet\\Control\\ContentIndex\\Catalogs";

// The catalog store's schema (platform/index/store.h), version 1.
constexpr const char* kPragmas = "PRAGMA journal_mode = WAL; PRAGMA synchronous = OFF;";

// SQLITE_DONE and SQLITE_ROW pass too, so one check serves both prepare and step. It has to follow
// the failing call directly, since sqlite3_errmsg describes the connection's latest error.
void check(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    // SQLite allocated the message, so it is copied before being freed; the throw below uses the
    // copy.
    std::string why = err ? err : "";
    sqlite3_free(err);
    throw std::runtime_error("SQL failed: " + why);
  }
}

// A vector of whatever element type counts as text, so its column is declared TEXT even for
// numbers.
bool isText(VARTYPE vt) { return vt == VT_LPWSTR || vt == VT_LPSTR || vt == VT_BSTR || (vt & VT_VECTOR); }

// The words a value adds to the full-text tables. Reals and ticks give an empty string, which add
// takes as nothing to index.
std::string searchText(const Value& v) {
  switch (v.kind) {
    case Value::Text: return v.text;
    case Value::Integer: return std::to_string(v.integer);
    default: return "";
  }
}

}  // namespace

int64_t ticks(int year, int month, int day, int hour, int minute, int second) {
  SYSTEMTIME st;
  st.wYear = WORD(year);
  st.wMonth = WORD(month);
  st.wDay = WORD(day);
  st.wHour = WORD(hour);
  st.wMinute = WORD(minute);
  st.wSecond = WORD(second);
  FILETIME ft;
  if (!SystemTimeToFileTime(&st, &ft)) throw std::runtime_error("bad time");
  return int64_t(fileTimeTicks(ft));
}

// An OLE date counts days from 30 December 1899 with the time as a fraction: noon on 1 January
// 2000 is 36526.5.
DATE oleDate(int year, int month, int day, int hour, int minute, int second) {
  SYSTEMTIME st;
  st.wYear = WORD(year);
  st.wMonth = WORD(month);
  st.wDay = WORD(day);
  st.wHour = WORD(hour);
  st.wMinute = WORD(minute);
  st.wSecond = WORD(second);
  DATE d = 0;
  if (!SystemTimeToVariantTime(&st, &d)) throw std::runtime_error("bad time");
  return d;
}

Value text(const std::string& set, uint32_t id, std::string value) {
  Value v;
  // Must have the form that cache records for its columns, or add finds no column for the value:
  // set S with id 3 gives "S 3". The kind is left at its default, which has to be Text for add to
  // bind the string.
  v.key = set + " " + std::to_string(id);
  v.text = std::move(value);
  return v;
}

Value integer(const std::string& set, uint32_t id, int64_t value) {
  Value v;
  v.key = set + " " + std::to_string(id);
  v.kind = Value::Integer;
  v.integer = value;
  return v;
}

Value date(const std::string& set, uint32_t id, int64_t t) {
  Value v;
  v.key = set + " " + std::to_string(id);
  // Ticks are stored as an integer in the property's column but stay out of the full-text tables,
  // because searchText returns nothing for them.
  v.kind = Value::Ticks;
  v.integer = t;
  return v;
}

void usePrivateRegistry() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* base = getenv("TMPDIR");
    // Static because the exit handler below captures nothing and still needs the path. The string
    // is built before the handler is registered, so it is destroyed after the handler has run. An
    // empty TMPDIR counts as unset, and mkdtemp replaces the X's in place.
    static std::string folder = std::string(base && *base ? base : "/tmp") + "/lumora-msidxs-XXXXXX";
    if (!mkdtemp(folder.data())) throw std::runtime_error("mkdtemp failed");
    setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
    std::atexit([] { std::filesystem::remove_all(folder); });
  });
}

Catalog::Catalog(std::string name, std::string folder) : name_(std::move(name)) {
  usePrivateRegistry();
  const std::string wci = folder + "/catalog.wci";
  // Creates just these two levels, so the parent of the folder must exist already. A folder that
  // is already there is accepted.
  mkdir(folder.c_str(), 0700);
  mkdir(wci.c_str(), 0700);
  path_ = wci + "/catalog.db";
  check(db_, sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), "open");
  exec(db_, kPragmas);
  exec(db_, ci::kCatalogSchema);
  exec(db_, "INSERT INTO meta VALUES('schema', 1);");
  cache(kSummarySet, 2, "", VT_LPWSTR, "DOCTITLE");
  cache(kSummarySet, 5, "", VT_LPWSTR, "DOCKEYWORDS");

  // Comes last, so that whoever finds the registry entry finds a store with its schema in place.
  // The entry names the outer folder, not catalog.wci inside it.
  registerCatalog(name_, folder);
}

Catalog::~Catalog() {
  // Withdrawn before the store closes, so the name is gone by then. sqlite3_close refuses a
  // connection with open statements, so code that prepares on db_ must finalize first.
  unregisterCatalog(name_);
  sqlite3_close(db_);
}

void registerCatalog(const std::string& name, const std::string& folder) {
  usePrivateRegistry();
  HKEY key = nullptr;
  const std::string keyPath = std::string(kCatalogsKey) + "\\" + name;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    throw std::runtime_error("cannot register the catalog");
  // The size of a REG_SZ value counts the terminating zero: "/tmp/a" is passed as 7 bytes.
  // Registering a name again overwrites its location.
  RegSetValueExW(key, "Location", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()), DWORD(folder.size() + 1));
  RegCloseKey(key);
}

// Does not redirect the registry itself, so registerCatalog or a Catalog has to come first.
// Deleting a name that is not there is no error.
void unregisterCatalog(const std::string& name) {
  SHDeleteKeyW(HKEY_LOCAL_MACHINE, (std::string(kCatalogsKey) + "\\" + name).c_str());
}

std::string Catalog::cache(const std::string& set, std::optional<uint32_t> id, const std::string& name, VARTYPE vt,
                           const std::string& friendly) {
  // Columns are numbered in the order of caching. The constructor takes p1 and p2, so the next
  // property gets p3. Rows already in the table hold NULL in the new column.
  const std::string column = "p" + std::to_string(columns_.size() + 1);
  const char* type = isText(vt) ? "TEXT" : (vt == VT_R4 || vt == VT_R8) ? "REAL" : "INTEGER";
  exec(db_, "ALTER TABLE documents ADD COLUMN " + column + " " + type);
  sqlite3_stmt* st = nullptr;
  check(db_,
        sqlite3_prepare_v2(db_,
                           "INSERT INTO properties(col, propset, propid, propname, vartype, active, friendly) "
                           "VALUES(?, ?, ?, ?, ?, 1, ?)",
                           -1, &st, nullptr),
        "prepare");
  sqlite3_bind_text(st, 1, column.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, set.c_str(), -1, SQLITE_TRANSIENT);
  // A property is known by number or by name; the parameter left unbound is stored as NULL.
  if (id) sqlite3_bind_int64(st, 3, *id);
  else sqlite3_bind_text(st, 4, name.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int(st, 5, vt);
  if (!friendly.empty()) sqlite3_bind_text(st, 6, friendly.c_str(), -1, SQLITE_TRANSIENT);
  check(db_, sqlite3_step(st), "register a property");
  sqlite3_finalize(st);
  columns_.push_back({column, set + " " + (id ? std::to_string(*id) : name), vt});
  return column;
}

// Call before the first add. On a fresh Catalog these become p3 to p14.
void Catalog::cacheSystemProperties() {
  cache(kLumoraSet, 3, "", VT_LPWSTR);   // content type
  cache(kLumoraSet, 4, "", VT_LPWSTR);   // id
  cache(kLumoraSet, 5, "", VT_LPWSTR);   // subject
  cache(kLumoraSet, 6, "", VT_LPWSTR);   // summary
  cache(kLumoraSet, 7, "", VT_LPWSTR);   // to
  cache(kLumoraSet, 8, "", VT_LPWSTR);   // cc
  cache(kLumoraSet, 9, "", VT_UI4);      // attachments
  cache(kLumoraSet, 11, "", VT_LPWSTR);  // title
  cache(kLumoraSet, 12, "", VT_LPWSTR);  // from
  cache(kLumoraSet, 13, "", VT_UI4);     // message size
  cache(kLumoraSet, 14, "", VT_LPWSTR);  // catalog type
  cache(kLumoraSet, 20, "", VT_FILETIME);  // intended time
}

int64_t Catalog::add(const Document& d) {
  std::string columns = "path, filename, size, write, attrib, status, result, filtered";
  std::string marks = "?, ?, ?, ?, ?, 0, 0, ?";
  // Kept in step with the columns and marks, so the binding loop below can follow the same order.
  // The pointers refer into d.values, which outlives them.
  std::vector<std::pair<size_t, const Value*>> cached;
  for (const Value& v : d.values)
    for (size_t i = 0; i < columns_.size(); ++i)
      if (columns_[i].key == v.key) {
        columns += ", " + columns_[i].column;
        marks += ", ?";
        cached.emplace_back(i, &v);
      }
  sqlite3_stmt* st = nullptr;
  check(db_, sqlite3_prepare_v2(db_, ("INSERT INTO documents(" + columns + ") VALUES(" + marks + ")").c_str(), -1, &st,
                                nullptr),
        "prepare");
  const size_t slash = d.path.rfind('/');
  const std::string filename = slash == std::string::npos ? d.path : d.path.substr(slash + 1);
  sqlite3_bind_text(st, 1, d.path.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, filename.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, 3, d.size);
  sqlite3_bind_int64(st, 4, d.write);
  sqlite3_bind_int64(st, 5, d.attrib);
  // The sixth mark is the filtered column, since status and result are literal zeros; the document
  // counts as filtered when it was written. Cached properties therefore start at 7.
  sqlite3_bind_int64(st, 6, d.write);
  int at = 7;
  for (const auto& [i, v] : cached) {
    if (v->kind == Value::Text) sqlite3_bind_text(st, at, v->text.c_str(), -1, SQLITE_TRANSIENT);
    else if (v->kind == Value::Real) sqlite3_bind_double(st, at, v->real);
    else sqlite3_bind_int64(st, at, v->integer);
    ++at;
  }
  check(db_, sqlite3_step(st), "insert a document");
  sqlite3_finalize(st);
  // Read before the inserts below, which can change the connection's last rowid.
  const int64_t docid = sqlite3_last_insert_rowid(db_);

  std::string properties;
  for (const Value& v : d.values) {
    const std::string t = searchText(v);
    if (t.empty()) continue;
    if (!properties.empty()) properties += '\n';
    properties += t;
  }
  // A document with neither contents nor searchable values gets no content row, though it stays in
  // documents.
  if (!d.contents.empty() || !properties.empty()) {
    check(db_,
          sqlite3_prepare_v2(db_, "INSERT INTO content(rowid, contents, properties) VALUES(?, ?, ?)", -1, &st,
                             nullptr),
          "prepare");
    sqlite3_bind_int64(st, 1, docid);
    sqlite3_bind_text(st, 2, d.contents.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, properties.c_str(), -1, SQLITE_TRANSIENT);
    check(db_, sqlite3_step(st), "index a document");
    sqlite3_finalize(st);
  }
  int64_t n = 0;
  for (const Value& v : d.values) {
    const std::string t = searchText(v);
    if (t.empty()) continue;
    check(db_,
          sqlite3_prepare_v2(db_, "INSERT INTO propertytext(rowid, value, prop) VALUES(?, ?, ?)", -1, &st, nullptr),
          "prepare");
    // Gives a document 1024 consecutive rowids, so rowid / 1024 leads back to it: document 3 uses
    // 3072 to 4095. Skipped values take no number, and more than 1024 texts would run into the
    // next document.
    sqlite3_bind_int64(st, 1, docid * 1024 + n++);
    sqlite3_bind_text(st, 2, t.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, v.key.c_str(), -1, SQLITE_TRANSIENT);
    check(db_, sqlite3_step(st), "index a value");
    sqlite3_finalize(st);
  }
  return docid;
}

ADODB::_ConnectionPtr connect() {
  ADODB::_ConnectionPtr c;
  c.CreateInstance("ADODB.Connection");
  // Names no catalog; the statements do that in their FROM, so one connection can read several.
  c->Open("provider=msidxs;", "", "", ADODB::adConnectUnspecified);
  return c;
}

std::vector<std::string> column(const ADODB::_ConnectionPtr& connection, const std::string& sql,
                                const std::string& name) {
  ADODB::_RecordsetPtr rs;
  rs.CreateInstance();
  rs->Open(sql, connection, ADODB::adOpenStatic, ADODB::adLockReadOnly, ADODB::adCmdText);
  std::vector<std::string> out;
  while (!rs->EndOfFile) {
    _variant_t v = rs->Fields->GetItem(_variant_t(name))->Value;
    // A null still takes a place in the list, so lists of two columns from the same query can be
    // paired by index.
    out.push_back(v.vt == VT_NULL ? std::string("<null>") : std::string(v));
    rs->MoveNext();
  }
  return out;
}

}  // namespace msxtest
