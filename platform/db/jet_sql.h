// Jet SQL to SQLite: the translation the Jet provider runs every command
// through, its column types, and the date text it stores.
//
// Internal to platform/db (the provider and its tests).
#pragma once

#include "platform/db/ado.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::db::jet {

// ---------------------------------------------------------------- types
enum class Type { Text, Memo, Byte, Short, Long, Single, Double, DateTime, Bit, Binary, LongBinary };

struct TypeInfo {
  Type type = Type::Memo;
  int size = 0;  // Text and Binary: the maximum length; 0 otherwise
};

// The type of a declared column type: a Jet type name ("TEXT(50)", "MEMO",
// "COUNTER", "YESNO", ...) or the SQLite declaration this translation writes
// ("VARCHAR(50)", "LONGTEXT", "INT", ...). nullopt for anything else.
// `identity` (optional) is set for COUNTER/AUTOINCREMENT/IDENTITY.
std::optional<TypeInfo> typeFromName(std::string_view declared, bool* identity = nullptr);
// The SQLite declaration of a type ("VARCHAR(255)", "TINYINT", ...).
std::string declaration(const TypeInfo& type);
ADODB::DataTypeEnum adoType(Type type);
VARTYPE variantType(Type type);
long definedSize(const TypeInfo& type);

// ---------------------------------------------------------------- dates
// "YYYY-MM-DD HH:MM:SS", with ".mmm" when the milliseconds are not 0.
// nullopt outside the years 100 to 9999.
std::optional<std::string> dateText(DATE date);
// Reads what dateText writes, also "YYYY-MM-DD", a 'T' separator, "HH:MM"
// and a trailing 'Z'. nullopt when the text is not such a date.
std::optional<DATE> parseDateText(std::string_view text);

// ---------------------------------------------------------------- DDL model
struct ForeignKey {
  std::string table;
  std::vector<std::string> columns;
  std::string actions;  // "ON DELETE CASCADE ..." as SQL
};

struct ColumnDef {
  std::string name;
  TypeInfo type;
  bool identity = false;
  bool notNull = false;
  std::optional<std::string> defaultSql;  // a SQLite literal
  bool primaryKey = false;
  bool unique = false;
  std::string keyName;                    // CONSTRAINT name of the PRIMARY KEY or UNIQUE
  std::optional<ForeignKey> references;
  std::string referencesName;
};

struct TableConstraint {
  enum Kind { PrimaryKey, Unique, Foreign } kind = PrimaryKey;
  std::string name;
  std::vector<std::string> columns;
  ForeignKey references;  // Foreign
};

struct TableDef {
  std::string name;
  std::vector<ColumnDef> columns;
  std::vector<TableConstraint> constraints;
};

// Parses a CREATE TABLE in Jet's dialect or in the form createTableSql
// writes (so that a stored table can be read back and rebuilt).
// _com_error(DB_E_ERRORSINCOMMAND) when it is neither.
TableDef parseCreateTable(std::string_view sql);
// The SQLite CREATE TABLE of a table, named `name`. An AutoNumber column
// becomes INTEGER PRIMARY KEY AUTOINCREMENT (and another primary key a
// named UNIQUE NOT NULL constraint); sized text gets a length check.
// _com_error(DB_E_ERRORSINCOMMAND) for two AutoNumber columns or two keys.
std::string createTableSql(const TableDef& table, std::string_view name);
// One column as ALTER TABLE ADD COLUMN writes it (no key constraints).
std::string columnSql(const ColumnDef& column);
// Whether SQLite's ALTER TABLE ADD COLUMN can add the column as Jet would;
// otherwise the table must be rebuilt.
bool addableInPlace(const ColumnDef& column);

// ---------------------------------------------------------------- statements
struct Statement {
  enum Kind {
    Plain,      // run `sql`
    AddColumn,  // ALTER TABLE `table` ADD COLUMN `column`, by rebuilding when needed
  } kind = Plain;
  std::string sql;
  bool rowid = false;        // the first result column is the row's rowid (hidden)
  std::string rowidTable;    // the table it belongs to
  bool counts = false;       // INSERT, UPDATE or DELETE: affected rows are counted
  std::string table;         // AddColumn
  ColumnDef column;          // AddColumn
};

// Translates one Jet statement. With `wantRowid`, a SELECT over a single
// table (no DISTINCT, grouping, aggregate or join) also selects the rowid, as
// the first column. _com_error(DB_E_ERRORSINCOMMAND) for text that is not
// one Jet statement this layer runs.
Statement translate(std::string_view jetSql, bool wantRowid);
// SELECT * of a table named as Jet names it ("Documents", "[Order Details]").
Statement tableSelect(std::string_view tableName, bool wantRowid);

// "name" with inner double quotes doubled.
std::string quoteName(std::string_view name);
// 'text' with inner single quotes doubled.
std::string quoteText(std::string_view text);

// ASCII case-insensitive equality (SQLite's and Jet's rule for names).
bool sameName(std::string_view a, std::string_view b);

}  // namespace lumora::db::jet
