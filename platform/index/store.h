// The catalog store: one SQLite database per catalog,
// "<catalog location>/catalog.wci/catalog.db", in WAL mode. The daemon
// (ciservice) is its only writer; the query provider opens it read-only.
//
// Schema (version 1, in meta("schema")):
//
//   meta(key TEXT PRIMARY KEY, value)
//       "schema" = 1; "created" = FILETIME ticks of the creation.
//
//   documents(docid INTEGER PRIMARY KEY,
//             path TEXT NOT NULL UNIQUE,  -- POSIX absolute path, exact
//             filename TEXT NOT NULL,     -- last component of path
//             size INTEGER NOT NULL,      -- bytes
//             write INTEGER NOT NULL,     -- last write time, UTC FILETIME
//                                         --   ticks: 100 ns since 1601-01-01
//             attrib INTEGER NOT NULL,    -- Windows attribute bits:
//                                         --   0x1 read-only, 0x2 hidden
//                                         --   (a "." name at or below the
//                                         --   scope root), 0x20 archive
//             status INTEGER NOT NULL,    -- 0 filtered; 1 filtered in part
//                                         --   (a size or count limit was
//                                         --   reached); 2 failed: the filter
//                                         --   refused it, crashed, hung past
//                                         --   its time or its memory
//             result INTEGER NOT NULL,    -- the HRESULT of the filter pass
//             filtered INTEGER NOT NULL,  -- FILETIME ticks of the pass
//             p1, p2, ...)                -- the property cache, see below
//       Index documents_write on (write). A document appears once it has
//       been filtered (a failed one with its file properties and no text);
//       a file waiting for its first pass is not in the table.
//
//   refilter(path TEXT PRIMARY KEY)
//       Documents a full rescan asked to be filtered again; a pass ends it.
//
//   tags(path TEXT PRIMARY KEY, value TEXT NOT NULL)
//       A document's keywords attribute ("user.xdg.tags") as its last pass
//       found it; no row when it had none. A file whose attribute differs
//       is filtered again: changing keywords changes neither size nor time.
//
//   properties(col TEXT PRIMARY KEY,      -- "p<n>", a column of documents
//              propset TEXT NOT NULL,     -- "{GUID}" upper case
//              propid INTEGER,            -- the number, or NULL for a name
//              propname TEXT,             -- the name, or NULL for a number
//              vartype INTEGER NOT NULL,  -- the registered VARTYPE
//              size INTEGER, level INTEGER, modifiable INTEGER,
//              active INTEGER NOT NULL,   -- 0: no longer registered (the
//                                         --   column stays, values NULL
//                                         --   after the next pass)
//              friendly TEXT)             -- a built-in column's query name
//                                         --   (DOCTITLE, DOCKEYWORDS), or NULL
//       Column types by vartype: text types (VT_LPWSTR, VT_LPSTR, VT_BSTR) and
//       VT_VECTOR|VT_LPWSTR (elements joined by "\n") are TEXT; VT_R4/VT_R8
//       REAL; VT_FILETIME and VT_DATE INTEGER FILETIME ticks; every other
//       type INTEGER (VT_BOOL as the filter gave it).
//
//   content USING fts5(contents, properties,
//                      tokenize = 'unicode61 remove_diacritics 2',
//                      prefix = '2 3')
//       rowid = documents.docid. `contents`: the text chunks of the
//       document's body (PID_STG_CONTENTS); `properties`: the text of its
//       other text chunks and text values, one per line. A MATCH on the
//       table is CONTAINS(ALL, ...); on `contents` alone CONTAINS(Contents,
//       ...). The prefix index serves "word*" terms.
//
//   propertytext USING fts5(value, prop UNINDEXED, same tokenizer)
//       One row per text value or non-body text chunk: rowid = docid * 1024
//       + n (n < 1024, so a document's rows are one rowid range), prop =
//       the property key text ("{GUID} 5", "{GUID} To"). CONTAINS(<column>,
//       ...) is a MATCH here with prop = the column's key, docid = rowid >> 10.
//
// RANK is not stored: a query computes it from the FTS5 match (bm25).
#pragma once

#include "platform/index/common.h"
#include "platform/index/config.h"

#include <sqlite3.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace ci {

// What the filter pass made of one file.
struct FilteredDocument {
  std::string path;
  int64_t size = 0;
  int64_t write = 0;  // FILETIME ticks
  uint32_t attrib = 0;
  int status = 0;     // as documents.status
  std::string tags;   // the keywords attribute before the pass (fileTagsOf)
  HRESULT result = S_OK;
  std::string contents;
  struct Text {
    PropertyKey key;
    std::string text;
  };
  std::vector<Text> texts;  // text chunks of other properties
  struct Value {
    PropertyKey key;
    PropertyValue value;
  };
  std::vector<Value> values;
};

// The file properties the daemon compares to decide whether to refilter.
struct DocumentStat {
  int64_t size = 0;
  int64_t write = 0;
  uint32_t attrib = 0;
  int status = 0;
  bool refilter = false;  // a full rescan asked for it and it was not filtered since
  std::string tags;       // the keywords attribute its last pass found
};

class CatalogStore {
 public:
  static constexpr const char* kFileName = "catalog.db";
  static constexpr int kSchemaVersion = 1;
  enum Status { kFiltered = 0, kPartial = 1, kFailed = 2 };

  // Creates the database file with the schema (and the built-in property
  // columns) when it does not exist yet.
  static void create(const std::string& dbPath);

  // Opens for writing (creating the file when missing). Throws ci::Error.
  explicit CatalogStore(const std::string& dbPath);
  ~CatalogStore();
  CatalogStore(const CatalogStore&) = delete;
  CatalogStore& operator=(const CatalogStore&) = delete;

  // Makes the property columns match the registrations: a column per
  // registered property (added when new), others inactive.
  void syncProperties(const std::vector<config::PropertyRegistration>& registrations);

  // Writes are grouped: begin() ... commit().
  void begin();
  void commit();
  // Drops the open transaction, if any (after a failed commit).
  void rollback();
  bool inTransaction() const;
  // The last failure was the database's (disk full, I/O, read-only), not
  // one statement's.
  bool storageFailing() const;

  void put(const FilteredDocument& document);
  // Returns whether a document was removed.
  bool remove(const std::string& path);
  // Removes `prefix` itself and every path below it; returns the count.
  size_t removeUnder(const std::string& prefix);
  // Moves a document to a new path (keeping its text until its next pass).
  // False when there is no document at `from`.
  bool rename(const std::string& from, const std::string& to, uint32_t attrib);
  bool setAttrib(const std::string& path, uint32_t attrib);

  // The documents at or below `prefix` ("/" for all).
  std::unordered_map<std::string, DocumentStat> statsUnder(const std::string& prefix);
  // Marks every document under `prefix` to be filtered again; a put clears
  // the mark. Kept in the catalog, so a full rescan cut short is finished
  // after a restart.
  void markForRefilter(const std::string& prefix);
  std::vector<std::string> pathsUnder(const std::string& prefix);
  // Removes every document for which `shouldRemove` says true.
  size_t removeIf(const std::function<bool(const std::string& path)>& shouldRemove);

  int64_t documentCount();
  int64_t failedCount();
  int64_t sizeInBytes();

  // The master merge: every FTS5 segment merged into one.
  void optimize();

  sqlite3* handle() { return db_; }

 private:
  struct Column {
    std::string name;
    VARTYPE vt;
    bool active;
  };
  sqlite3_stmt* prepare(const std::string& sql);
  void exec(const char* sql);
  void loadColumns();
  void deleteText(int64_t docid);
  void rebuildPutStatements();
  void forgetCounts();
  void settleCounts();
  // A document more or fewer (-1, 0, 1) and its status before and after
  // (-1: none).
  void counted(int64_t documents, int oldStatus, int newStatus);
  int64_t keptCount(std::optional<int64_t>& kept, const char* sql);

  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*> statements_;
  std::vector<Column> columns_;
  std::unordered_map<std::string, size_t> columnByKey_;  // key text -> index in columns_
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* update_ = nullptr;
  // The table's counts while known; changes of the open transaction are in
  // them (countsUncommitted_).
  std::optional<int64_t> documents_;
  std::optional<int64_t> failed_;
  bool countsUncommitted_ = false;
};

}  // namespace ci
