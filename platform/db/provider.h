// Database providers: what an ADO connection runs its commands on.
//
// Stands in for the OLE DB provider interfaces behind ADO. A provider opens a
// Session for a connection string; the session runs commands and hands back
// Rowsets, which ADO recordsets read on demand, and, for rows that can be
// written back, a RowWriter. The Jet provider (SQLite) and the content
// index's "msidxs" are built in; another provider registers a factory under
// its name.
//
// Threads: a Session may be called from many threads at once and serialises
// itself; a Rowset and its RowWriter are used by one recordset at a time, but
// their session may touch the rowset from another thread (see Rowset::fetch).
#pragma once

#include "platform/db/ado.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumora::db {

// "key=value;key=value": keys are matched without case and keep inner
// blanks ("Data Source"); a value may be quoted with " or ' (a doubled quote
// stands for itself). A quote left open is adErrInvalidArgument.
class ConnectionString {
 public:
  explicit ConnectionString(std::string_view text);
  std::optional<std::string> get(std::string_view key) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// A column of a rowset.
struct ColumnInfo {
  std::string name;            // the field name
  std::string baseTable;       // the table the values come from; empty for an expression
  std::string baseColumn;      // the column of that table
  ADODB::DataTypeEnum type = ADODB::adVariant;
  long definedSize = 0;
  bool writable = false;       // RowWriter can store it
};

// Writes rows of one table back to the database (optimistic and
// pessimistic locking). Row values are in the rowset's field order; `handle`
// is the provider's identity of a row (a rowid for Jet).
class RowWriter {
 public:
  virtual ~RowWriter() = default;
  // The value as field `field` stores it (type conversion, ranges):
  // _com_error(DB_E_ERRORSOCCURRED) when it cannot be stored.
  virtual _variant_t coerce(size_t field, const VARIANT& value) = 0;
  // Stores a new row with the given fields set and reads it back.
  virtual void insert(const std::vector<std::pair<size_t, _variant_t>>& values,
                      std::vector<_variant_t>& stored, int64_t& handle) = 0;
  // Changes the row read as `original`; reads it back.
  // DB_E_CONCURRENCYVIOLATION when the row is gone.
  virtual void update(int64_t& handle, const std::vector<_variant_t>& original,
                      const std::vector<std::pair<size_t, _variant_t>>& changes,
                      std::vector<_variant_t>& stored) = 0;
  virtual void remove(int64_t handle, const std::vector<_variant_t>& original) = 0;
};

// The rows of one statement, in order.
class Rowset {
 public:
  virtual ~Rowset() = default;
  virtual const std::vector<ColumnInfo>& columns() const = 0;
  // The next row into `row` (one value per column) and its handle; false at
  // the end. The first call runs the statement. Throws _com_error.
  virtual bool fetch(std::vector<_variant_t>& row, int64_t& handle) = 0;
  // Reads every remaining row into memory and lets go of the data source.
  virtual void detach() = 0;
  // The writer of these rows, or null when they cannot be written back.
  virtual std::shared_ptr<RowWriter> writer() = 0;
  // How many rows the statement gives in all (those fetched already
  // included), when the provider can tell; it may read ahead to know.
  virtual std::optional<long> totalRows() { return std::nullopt; }
  // The same when the provider knows it already, without waiting or reading.
  virtual std::optional<long> knownTotalRows() { return std::nullopt; }
  // From any thread: asks a fetch in progress to give up soon (it then
  // throws). Later fetches may fail too.
  virtual void interrupt() {}
};

// A command as a session runs it.
struct CommandSpec {
  std::string text;                     // SQL text or, for adCmdTable, a table name
  ADODB::CommandTypeEnum type = ADODB::adCmdText;
  std::vector<_variant_t> parameters;   // bound in order to the "?" marks
  bool wantRows = true;                 // false: adExecuteNoRecords
  bool updatable = false;               // the caller will write rows back
};

class Session {
 public:
  virtual ~Session() = default;
  virtual std::string provider() const = 0;
  // Runs one command. A statement with rows gives its Rowset (read on
  // demand); any other runs now and gives null, `affected` the rows it
  // changed (-1 when it does not count rows).
  virtual std::unique_ptr<Rowset> execute(const CommandSpec& command, long& affected) = 0;
  virtual long beginTrans() = 0;
  virtual void commitTrans() = 0;
  virtual void rollbackTrans() = 0;
  // Connection properties with their values, and setting one
  // (adErrItemNotFound for an unknown name; a provider may refuse a value).
  virtual std::vector<std::pair<std::string, _variant_t>> properties() const = 0;
  virtual void setProperty(const std::string& name, const _variant_t& value) = 0;
  // Ends the session; its rowsets read their remaining rows first.
  virtual void close() = 0;
};

using ProviderFactory = std::function<std::shared_ptr<Session>(const ConnectionString&)>;

// Registers a provider under `name` (matched without case; a later
// registration of the same name replaces the earlier one).
void registerProvider(std::string name, ProviderFactory factory);
// Opens a session for the connection string's "Provider=".
// adErrProviderNotFound when none is registered under that name.
std::shared_ptr<Session> openSession(const ConnectionString& connectionString);

// The source named in errors raised by this layer.
inline constexpr const char* kAdoSource = "ADODB";
[[noreturn]] void throwError(HRESULT hr, const std::string& description,
                             const char* source = kAdoSource);

}  // namespace lumora::db
