// Content-index catalogs for the msidxs tests: real SQLite files in the
// catalog store's schema (platform/index/store.h), written directly, and
// registered by name where the content index keeps its catalogs.
#pragma once

#include "platform/db/ado.h"

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace msxtest {

// Property sets of the system's documents.
inline constexpr const char* kLumoraSet = "{AA69B8CB-2620-4097-81F9-1CC3D0E15C2C}";
inline constexpr const char* kSummarySet = "{F29F85E0-4FF9-1068-AB91-08002B27B3D9}";

// FILETIME ticks of a UTC time.
int64_t ticks(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);
// The OLE DATE of a UTC time.
DATE oleDate(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

// A value of a property of a document; `key` is "{SET} 5" or "{SET} name".
struct Value {
  std::string key;
  enum Kind { Text, Integer, Real, Ticks } kind = Text;
  std::string text;
  int64_t integer = 0;
  double real = 0;
};
Value text(const std::string& set, uint32_t id, std::string value);
Value integer(const std::string& set, uint32_t id, int64_t value);
Value date(const std::string& set, uint32_t id, int64_t ticks);

struct Document {
  std::string path;
  int64_t size = 100;
  int64_t write = 0;  // FILETIME ticks
  uint32_t attrib = 0x20;
  std::string contents;
  std::vector<Value> values;
};

// One catalog: "<folder>/catalog.wci/catalog.db" with the catalog store's
// tables, registered as `name` at `folder` (the key is removed again when
// the builder goes). The store's built-in columns DOCTITLE and DOCKEYWORDS
// come first, as the store makes them.
class Catalog {
 public:
  Catalog(std::string name, std::string folder);
  ~Catalog();
  Catalog(const Catalog&) = delete;

  // Caches a property as the next column "p<n>"; returns the column.
  std::string cache(const std::string& set, std::optional<uint32_t> id, const std::string& name, VARTYPE vt,
                    const std::string& friendly = "");
  // The system's own properties as the filters register them: content type
  // 3, id 4, subject 5, summary 6, to 7, cc 8, attachments 9 (VT_UI4),
  // title 11, from 12, message size 13 (VT_UI4), catalog type 14, intended
  // time 20 (VT_FILETIME).
  void cacheSystemProperties();
  // Writes the document as the store does: its row, its text, its values.
  int64_t add(const Document& document);

  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }
  sqlite3* db() const { return db_; }

 private:
  std::string name_;
  std::string path_;
  sqlite3* db_ = nullptr;
  struct Column {
    std::string column;
    std::string key;
    VARTYPE vt;
  };
  std::vector<Column> columns_;
};

// Registers (or forgets) a catalog `name` at `folder`, as the content index does.
void registerCatalog(const std::string& name, const std::string& folder);
void unregisterCatalog(const std::string& name);

// Every test program gets a registry of its own (under $TMPDIR), so that
// catalogs of the same name in programs running at once do not meet. Call
// before anything reads the registry (Catalog does).
void usePrivateRegistry();

ADODB::_ConnectionPtr connect();
// Runs a SELECT synchronously (static cursor, read-only) and returns the
// values of `column` of every row, as text.
std::vector<std::string> column(const ADODB::_ConnectionPtr& connection, const std::string& sql,
                                const std::string& column = "PATH");
// The HRESULT and description that `f` throws, or S_OK.
struct Failure {
  HRESULT hr = S_OK;
  std::string description;
};
template <class F>
Failure failureOf(F&& f) {
  try {
    f();
  } catch (const _com_error& e) {
    return {e.Error(), e.description()};
  }
  return {};
}

}  // namespace msxtest
