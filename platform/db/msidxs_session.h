// The content-index provider "msidxs": the query dialect of the content
// index (platform/db/msidxs_sql.h) run on its catalogs, read-only, in the
// calling process.
//
// Internal to platform/db; ADO reaches it through "Provider=msidxs".
//
// Catalogs are found by name (without case) in the content index's
// registry keys (value "Location" of the key Catalogs\<name> below the
// content index's key of HKEY_LOCAL_MACHINE; platform/index/config.h).
// Each is the SQLite database "<location>/catalog.wci/catalog.db"
// (platform/index/store.h), opened read-only ("mode=ro", a WAL reader), also
// while the indexer is not running; up to 11 different catalogs in one
// statement. An unknown catalog fails with DB_E_NOTABLE, one that the
// indexer keeps stopped with CI_E_CATALOG_STOPPED (its marker,
// platform/index/catalog_state.h; a paused catalog answers), one that cannot
// be read with E_FAIL.
//
// SET PROPERTYNAME names a property for the rest of the connection (a later
// SET of the same name replaces it; the built-in names cannot be taken).
// Column names, matched without case:
//   PATH, FILENAME (text, compared exactly), SIZE (VT_I8), WRITE (the last
//   write, UTC, VT_DATE to the second), ATTRIB (VT_UI4), RANK (VT_I4,
//   0..1000: 1000 * s / (s + 1) of the BM25 score s of the document's text
//   against the query's full-text conditions that are not negated, with an
//   IDF of ln(1 + (N - n + 0.5) / (n + 0.5)); 1000 for every row when
//   there are none);
//   the names declared by SET PROPERTYNAME, then the catalogs' own names of
//   cached properties (DOCTITLE, ...): values typed by the property's
//   registered type (text compared without case; dates VT_DATE), VT_NULL
//   when a document has none or the catalog does not cache the property;
//   Contents, only in CONTAINS: the document's body text.
// Comparisons convert a quoted value to the column's type ('2003/01/15
// 13:45:00' or '2003/01/15' for dates, UTC, whole seconds; numbers decimal
// or 0x hex); a value that does not convert is an error. LIKE ignores the
// case of ASCII letters; on a date it matches the text 'yyyy/mm/dd
// hh:mm:ss', on a number its digits. Rows without an ORDER BY come catalog
// by catalog in the order the catalogs are named. CONTAINS(ALL, ...)
// searches the body and the text of every property; CONTAINS(<property>,
// ...) that property's text; on PATH and FILENAME it looks for the phrase
// inside the text. An unknown column, a malformed statement or a value of
// the wrong type fails with DB_E_ERRORSINCOMMAND and a description.
//
// Values reach SQLite only as bound parameters. A SELECT is read in one
// read transaction (one moment of the catalogs): its rows are read, sorted
// (rows equal in every ORDER BY key keep the order of the catalogs in the
// statement, then of the documents in their catalog) and held by its
// Rowset, which knows their number. When a catalog holds many documents
// that meet the full-text condition and the rows are sorted by WRITE or PATH
// alone, execution reads only the first 100 rows (through that column's
// index) and the Rowset serves them while a thread of its own reads the
// rest; a row past them, the total, or detach() waits for it. The
// read-only connection then goes back to a small pool, per set of catalog
// files, so that the next query finds the pages cached; it is used again
// only while every file is still the one it opened (a catalog emptied and
// made again is a new file).
#pragma once

#include "platform/db/msidxs_sql.h"
#include "platform/db/provider.h"

#include <map>
#include <mutex>

namespace lumora::db {

class MsidxsSession : public Session {
 public:
  static constexpr std::string_view kProviderName = "msidxs";
  static std::shared_ptr<MsidxsSession> open(const ConnectionString& connectionString);

  std::string provider() const override { return "MSIDXS"; }
  std::unique_ptr<Rowset> execute(const CommandSpec& command, long& affected) override;
  long beginTrans() override;
  void commitTrans() override;
  void rollbackTrans() override;
  std::vector<std::pair<std::string, _variant_t>> properties() const override { return {}; }
  void setProperty(const std::string& name, const _variant_t& value) override;
  void close() override {}

 private:
  MsidxsSession() = default;
  mutable std::mutex mu_;
  std::map<std::string, msidxs::SetStatement> names_;  // by upper-case name
};

// The database file of the catalog `name`, as the registry places it;
// nullopt when there is no such catalog.
std::optional<std::string> catalogDatabase(const std::string& name);

}  // namespace lumora::db
