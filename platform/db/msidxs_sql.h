// The query dialect of the content index, parsed. Internal to platform/db.
//
// Statements (several may be joined by ";"):
//   SET PROPERTYNAME '<set guid>' PROPID <number> | '<name>' AS <name>
//   SELECT <column>, ... FROM <catalogs> [WHERE <condition>]
//          [ORDER BY <column> [ASC|DESC], ...]
// <catalogs>: "<catalog>"..SCOPE(), or (TABLE "<c1>"..SCOPE() UNION ALL
// TABLE "<c2>"..SCOPE() ...), the word TABLE optional before the first.
// <condition>: AND, OR, NOT and parentheses over
//   <column> IS [NOT] NULL
//   <column> = != <> < > <= >= <value>   ('text', a number, 0x hex)
//   <column> [NOT] LIKE '<pattern>'      (% any run, _ one character)
//   CONTAINS( ALL | <column>, '<full-text condition>' )
// A full-text condition is one phrase: "words" (a double quote inside
// doubled) or bare words; a trailing * makes its last word a prefix; "*"
// alone matches every document.
//
// Keywords and column names are matched without case. Failures are
// _com_error(DB_E_ERRORSINCOMMAND) saying what is wrong and where.
#pragma once

#include "platform/win/types.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lumora::db::msidxs {

inline constexpr const char* kSource = "msidxs";

// A literal of a comparison as written.
struct Literal {
  enum Kind { Text, Number } kind = Text;
  std::string text;  // the text, or the number as written ("0x22", "-4.5")
};

struct Condition {
  enum Kind { And, Or, Not, Compare, IsNull, Like, Contains, };
  Kind kind = And;
  std::vector<std::unique_ptr<Condition>> children;  // And, Or (two or more); Not (one)
  std::string column;   // Compare, IsNull, Like, Contains (empty for ALL)
  std::string op;       // Compare: "=", "!=", "<", ">", "<=", ">="
  bool negated = false; // IS NOT NULL, NOT LIKE
  Literal value;        // Compare; Like's pattern
  // Contains: the phrase (without the prefix star), prefix, or every document.
  enum Match { Phrase, Everything } match = Phrase;
  std::string phrase;
  bool prefix = false;
};

struct SortKey {
  std::string column;
  bool descending = false;
};

struct SetStatement {
  std::string name;       // as written
  GUID set{};
  std::optional<uint32_t> id;
  std::string propertyName;  // when there is no id
};

struct SelectStatement {
  std::vector<std::string> columns;  // as written
  std::vector<std::string> catalogs; // in order, repeats kept
  std::unique_ptr<Condition> where;  // null without WHERE
  std::vector<SortKey> orderBy;
};

using Statement = std::variant<SetStatement, SelectStatement>;

std::vector<Statement> parse(std::string_view text);

}  // namespace lumora::db::msidxs
