/*
 * Turns commands in Jet's SQL dialect into SQL text for SQLite, and maps column types and date
 * values between the two sides. A command is first cut into tokens, and translate then picks one
 * of two paths by the leading words. Table and index definitions are parsed into structures and
 * written out anew, while queries and data changes are rewritten token by token, leaving most of
 * their grammar for SQLite to check. Columns are declared with type names that the same parser
 * reads back, so the CREATE TABLE text written here can become a definition again. Nothing is
 * remembered between calls, and text that cannot be translated ends in an exception.
 */
#include "platform/db/jet_sql.h"

#include "platform/db/provider.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace lumora::db::jet {
namespace {

using ADODB::DB_E_ERRORSINCOMMAND;

constexpr const char* kJetSource = "Jet SQL";
// Marks the length checks that sizeCheck writes, and check accepts only constraint names that
// begin with it. Tables already created carry the prefix in their stored text, so with a different
// value parseCreateTable would refuse them.
constexpr std::string_view kSizeCheckPrefix = "lumora_size_";

// Does not return, which is why functions such as quoted and literal can end in a call to it
// without a return value.
[[noreturn]] void syntax(const std::string& message) {
  throwError(DB_E_ERRORSINCOMMAND, message, kJetSource);
}

std::string upper(std::string_view s) {
  std::string out(s);
  // The cast matters because toupper is undefined for negative values, which a plain char holds
  // for bytes from 0x80 up on many platforms.
  for (char& c : out) c = char(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// ---------------------------------------------------------------- tokens
struct Token {
  enum Kind { Word, Name, DqText, Text, Number, Date, Param, Punct, End } kind = End;
  std::string text;  // Name, DqText, Text, Date: the content; the others: as written
};

// Bytes from 0x80 up count as letters, so a name with UTF-8 letters stays one word. Digits and '$'
// are accepted here too, but tokenize does not let them begin a word.
bool wordChar(unsigned char c) { return std::isalnum(c) || c == '_' || c == '$' || c >= 0x80; }

// Reads a delimited piece starting at the opening character s[i] and leaves i just past the
// closing one. With doubling, two closing characters in a row stand for one: 'it''s' gives it's.
// Without it, the first closing character ends the piece, so a bracketed name cannot contain ']'.
// Text that runs out before the closing character is an error.
std::string quoted(std::string_view s, size_t& i, char close, bool doubling, const char* what) {
  std::string out;
  for (++i; i < s.size(); ++i) {
    if (s[i] == close) {
      if (doubling && i + 1 < s.size() && s[i + 1] == close) { out += close; ++i; continue; }
      ++i;
      return out;
    }
    out += s[i];
  }
  syntax(std::string("Missing ") + close + " in " + what + ".");
}

// The list ends with an End token that callers rely on: whatever token they stand on before it,
// the next index exists. Signs are not part of numbers, so -5 comes out as a Punct and a Number.
std::vector<Token> tokenize(std::string_view s) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = s[i];
    if (std::isspace(c)) { ++i; continue; }
    if (std::isalpha(c) || c == '_' || c >= 0x80) {
      size_t j = i;
      while (j < s.size() && wordChar(static_cast<unsigned char>(s[j]))) ++j;
      out.push_back({Token::Word, std::string(s.substr(i, j - i))});
      i = j;
    } else if (std::isdigit(c) || (c == '.' && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
      size_t j = i;
      while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
      if (j < s.size() && s[j] == '.') {
        ++j;
        while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
      }
      // An exponent belongs to the number only when a digit follows it. So 1e5 and 1e-5 are one
      // token each, while 1em becomes the number 1 and the word em.
      if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
        size_t k = j + 1;
        if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
        if (k < s.size() && std::isdigit(static_cast<unsigned char>(s[k]))) {
          j = k;
          while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
        }
      }
      out.push_back({Token::Number, std::string(s.substr(i, j - i))});
      i = j;
    } else if (c == '[') {
      std::string name = quoted(s, i, ']', false, "a name");
      out.push_back({Token::Name, name});
    } else if (c == '\'') {
      out.push_back({Token::Text, quoted(s, i, '\'', true, "a text")});
    } else if (c == '"') {
      out.push_back({Token::DqText, quoted(s, i, '"', true, "a text")});
    } else if (c == '#') {
      out.push_back({Token::Date, quoted(s, i, '#', false, "a date")});
    } else if (c == '?') {
      out.push_back({Token::Param, "?"});
      ++i;
    } else {
      static constexpr std::string_view kPairs[] = {"<=", ">=", "<>", "!=", "||", "=="};
      // The single character is the fallback, and a two-character operator replaces it when the
      // text matches, so <> does not fall apart into < and >. The index then moves by the length
      // of whichever was chosen.
      std::string op(1, char(c));
      for (std::string_view pair : kPairs)
        if (s.substr(i, 2) == pair) op = std::string(pair);
      out.push_back({Token::Punct, op});
      i += op.size();
    }
  }
  out.push_back({Token::End, {}});
  return out;
}

// Only unquoted words match, so a bracketed name such as [Select] is not taken for a keyword.
bool isWord(const Token& t, std::string_view w) { return t.kind == Token::Word && sameName(t.text, w); }
bool isPunct(const Token& t, std::string_view p) { return t.kind == Token::Punct && t.text == p; }

// A #date# literal as the stored date text.
std::string dateLiteral(const std::string& content) {
  // The text goes through the VARIANT conversion to a DATE and then through dateText. A literal
  // that does not convert, or whose year lies outside 100 to 9999, reaches the syntax error below.
  VARIANT text;
  text.vt = VT_BSTR;
  text.bstrVal = content;
  VARIANT date;
  if (SUCCEEDED(VariantChangeType(&date, &text, 0, VT_DATE)))
    if (auto iso = dateText(date.date)) return *iso;
  syntax("Syntax error in date in query expression '#" + content + "#'.");
}

// ---------------------------------------------------------------- parser
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : t_(std::move(tokens)) {}

  // Looking past the last token gives End again, so callers may look ahead freely and i_ may run
  // beyond the list. The references stay valid while parsing moves on, because t_ does not change
  // after construction.
  const Token& peek(size_t ahead = 0) const { return t_[std::min(i_ + ahead, t_.size() - 1)]; }
  bool atEnd() const { return peek().kind == Token::End; }
  // The accept methods move on only when they match and otherwise leave the position alone, so
  // alternatives can be tried one after another. The expect methods are for places where no
  // alternative is left.
  bool accept(std::string_view word) {
    if (!isWord(peek(), word)) return false;
    ++i_;
    return true;
  }
  bool acceptPunct(std::string_view p) {
    if (!isPunct(peek(), p)) return false;
    ++i_;
    return true;
  }
  void expect(std::string_view word) {
    if (!accept(word)) syntax("Syntax error: expected " + std::string(word) + near());
  }
  void expectPunct(std::string_view p) {
    if (!acceptPunct(p)) syntax("Syntax error: expected '" + std::string(p) + "'" + near());
  }
  void expectEnd() {
    if (!atEnd()) syntax("Characters found after end of SQL statement" + near());
  }
  std::string near() const {
    return atEnd() ? std::string(" at the end.") : " near '" + peek().text + "'.";
  }
  // A double-quoted token counts as a name here, though tokenSql and literal treat it as text.
  // This lets the parser read the names that quoteName writes.
  std::string name() {
    const Token& t = peek();
    if (t.kind != Token::Word && t.kind != Token::Name && t.kind != Token::DqText)
      syntax("Syntax error: expected a name" + near());
    ++i_;
    return t.text;
  }
  // Reads a bracketed list of at least one name, each with an optional ASC or DESC. When given,
  // the vector gets one flag per name at the same index; without it the direction is read and
  // dropped.
  std::vector<std::string> nameList(std::vector<bool>* descending = nullptr) {
    std::vector<std::string> names;
    expectPunct("(");
    do {
      names.push_back(name());
      bool desc = false;
      if (accept("DESC")) desc = true;
      else accept("ASC");
      if (descending) descending->push_back(desc);
    } while (acceptPunct(","));
    expectPunct(")");
    return names;
  }

  // Rebuilds the declaration in one normal spelling and leaves it to typeFromName to judge:
  // "national char varying (20)" becomes NVARCHAR(20). The flag is set for AutoNumber type names
  // and cleared for the rest.
  TypeInfo type(bool& identity) {
    if (peek().kind != Token::Word) syntax("Syntax error: expected a type" + near());
    std::string word = upper(peek().text);
    ++i_;
    if (word == "DOUBLE" && accept("PRECISION")) word = "DOUBLE PRECISION";
    else if (word == "CHARACTER" && accept("VARYING")) word = "CHARACTER VARYING";
    else if (word == "NATIONAL") {
      if (accept("CHAR") || accept("CHARACTER")) word = accept("VARYING") ? "NVARCHAR" : "NCHAR";
      else syntax("Syntax error in field definition" + near());
    }
    std::string declared = word;
    if (acceptPunct("(")) {
      declared += "(";
      do {
        if (peek().kind != Token::Number) syntax("Syntax error in field size" + near());
        declared += peek().text;
        ++i_;
        if (isPunct(peek(), ",")) declared += ",";
      } while (acceptPunct(","));
      expectPunct(")");
      declared += ")";
    }
    auto info = typeFromName(declared, &identity);
    if (!info) syntax("Field type " + declared + " is not supported.");
    return *info;
  }

  // Returns a default value as SQL text ready to follow DEFAULT. Truth words become -1 and 0, as
  // tokenSql writes them in queries, and a sign is accepted only directly before a number.
  // Expressions and function calls are refused.
  std::string literal() {
    const Token& t = peek();
    ++i_;
    switch (t.kind) {
      case Token::Number: return t.text;
      case Token::Text:
      case Token::DqText: return quoteText(t.text);
      case Token::Date: return quoteText(dateLiteral(t.text));
      case Token::Punct:
        if ((t.text == "-" || t.text == "+") && peek().kind == Token::Number) {
          std::string n = peek().text;
          ++i_;
          return t.text == "-" ? "-" + n : n;
        }
        break;
      case Token::Word:
        if (sameName(t.text, "TRUE") || sameName(t.text, "YES") || sameName(t.text, "ON")) return "-1";
        if (sameName(t.text, "FALSE") || sameName(t.text, "NO") || sameName(t.text, "OFF")) return "0";
        if (sameName(t.text, "NULL")) return "NULL";
        break;
      default: break;
    }
    syntax("Only literal values are supported as defaults near '" + t.text + "'.");
  }

  ForeignKey references() {
    // Without a column list fk.columns stays empty, and referencesSql then writes only the table
    // name, which in SQLite means that table's primary key.
    ForeignKey fk;
    fk.table = name();
    if (isPunct(peek(), "(")) fk.columns = nameList();
    while (accept("ON")) {
      // Each action is stored as finished SQL with a leading space, such as " ON DELETE CASCADE",
      // so that referencesSql can append the whole string directly after the table or column list.
      std::string action = " ON ";
      if (accept("DELETE")) action += "DELETE ";
      else if (accept("UPDATE")) action += "UPDATE ";
      else syntax("Syntax error in CONSTRAINT clause" + near());
      if (accept("CASCADE")) action += "CASCADE";
      else if (accept("RESTRICT")) action += "RESTRICT";
      else if (accept("SET")) {
        if (accept("NULL")) action += "SET NULL";
        else if (accept("DEFAULT")) action += "SET DEFAULT";
        else syntax("Syntax error in CONSTRAINT clause" + near());
      } else if (accept("NO")) {
        expect("ACTION");
        action += "NO ACTION";
      } else syntax("Syntax error in CONSTRAINT clause" + near());
      fk.actions += action;
    }
    return fk;
  }

  // CHECK (...): only the length checks this translation writes itself.
  void check(const std::string& constraintName) {
    // An unnamed check arrives with an empty name, which cannot match the prefix, so it is refused
    // like a foreign one. The comparison is case-sensitive, unlike that of keywords.
    if (constraintName.compare(0, kSizeCheckPrefix.size(), kSizeCheckPrefix) != 0)
      syntax("CHECK constraints are not supported.");
    expectPunct("(");
    // Skips to the matching bracket without reading the condition. Nothing is lost, because
    // sizeCheck writes it again from the size in the column's type. The depth count is needed for
    // the inner brackets of length("a").
    for (int depth = 1; depth > 0; ++i_) {
      if (atEnd()) syntax("Missing ) in CHECK constraint.");
      if (isPunct(peek(), "(")) ++depth;
      if (isPunct(peek(), ")")) --depth;
    }
  }

  ColumnDef column() {
    ColumnDef col;
    col.name = name();
    col.type = type(col.identity);
    // Holds the name given by CONSTRAINT until the clause it belongs to arrives. That branch
    // continues the loop, so it bypasses the clear at the bottom, which drops the name after any
    // other clause.
    std::string pending;
    while (!isPunct(peek(), ",") && !isPunct(peek(), ")") && !atEnd()) {
      if (accept("WITH")) {
        // Jet's compression option is accepted and dropped; nothing of it reaches the definition.
        if (!accept("COMPRESSION") && !accept("COMP")) syntax("Syntax error in field definition" + near());
      } else if (accept("NOT")) {
        expect("NULL");
        col.notNull = true;
      } else if (accept("NULL")) {
      } else if (accept("DEFAULT")) {
        col.defaultSql = literal();
      } else if (accept("CONSTRAINT")) {
        pending = name();
        continue;
      } else if (accept("PRIMARY")) {
        expect("KEY");
        if (!accept("ASC")) accept("DESC");
        col.primaryKey = true;
        col.keyName = pending;
        // This is how an AutoNumber column written by createTableSql is recognised when read back.
        // Its type is then plain INTEGER, for which typeFromName does not set the flag.
        if (accept("AUTOINCREMENT")) col.identity = true;
      } else if (accept("AUTOINCREMENT")) {
        col.identity = true;
      } else if (accept("UNIQUE")) {
        col.unique = true;
        col.keyName = pending;
      } else if (accept("REFERENCES")) {
        col.references = references();
        col.referencesName = pending;
      } else if (accept("CHECK")) {
        check(pending);
      } else {
        syntax("Syntax error in field definition" + near());
      }
      pending.clear();
    }
    // A constraint name with no clause after it is an error, as in "a INT CONSTRAINT c".
    if (!pending.empty()) syntax("Syntax error in CONSTRAINT clause" + near());
    return col;
  }

  TableConstraint tableConstraint(bool& skip) {
    TableConstraint c;
    skip = false;
    if (accept("CONSTRAINT")) c.name = name();
    if (accept("PRIMARY")) {
      expect("KEY");
      c.kind = TableConstraint::PrimaryKey;
      c.columns = nameList();
    } else if (accept("UNIQUE")) {
      c.kind = TableConstraint::Unique;
      c.columns = nameList();
    } else if (accept("FOREIGN")) {
      expect("KEY");
      c.kind = TableConstraint::Foreign;
      c.columns = nameList();
      expect("REFERENCES");
      c.references = references();
    } else if (accept("CHECK")) {
      check(c.name);
      // Tells the caller to discard the result: the check has been consumed but has no kind of its
      // own, and would otherwise be stored with the default one.
      skip = true;
    } else {
      syntax("Syntax error in CONSTRAINT clause" + near());
    }
    return c;
  }

  // Looks at two tokens so that a column may be called Primary, Unique or Check: "Check YESNO" is
  // a column, while "CHECK (" begins a constraint. CONSTRAINT alone is enough, so a column of that
  // name needs brackets.
  bool startsConstraint() const {
    return isWord(peek(), "CONSTRAINT") || (isWord(peek(), "PRIMARY") && isWord(peek(1), "KEY")) ||
           (isWord(peek(), "FOREIGN") && isWord(peek(1), "KEY")) ||
           (isWord(peek(), "UNIQUE") && isPunct(peek(1), "(")) ||
           (isWord(peek(), "CHECK") && isPunct(peek(1), "("));
  }

  TableDef createTableBody() {
    TableDef def;
    def.name = name();
    expectPunct("(");
    do {
      if (startsConstraint()) {
        bool skip = false;
        TableConstraint c = tableConstraint(skip);
        if (!skip) def.constraints.push_back(std::move(c));
      } else {
        def.columns.push_back(column());
      }
    } while (acceptPunct(","));
    expectPunct(")");
    return def;
  }

  size_t pos() const { return i_; }
  const std::vector<Token>& tokens() const { return t_; }

 private:
  std::vector<Token> t_;
  size_t i_ = 0;
};

std::vector<Token> statementTokens(std::string_view sql) {
  std::vector<Token> t = tokenize(sql);
  // One statement: a final ';' is allowed, nothing after it.
  for (size_t i = 0; i + 1 < t.size(); ++i) {
    if (!isPunct(t[i], ";")) continue;
    for (size_t j = i + 1; j + 1 < t.size(); ++j)
      if (!isPunct(t[j], ";")) syntax("Characters found after end of SQL statement.");
    // Only semicolons can stand between here and End, so they are all removed while End stays. A
    // semicolon inside a text or a bracketed name is part of that token and never gets this far.
    t.erase(t.begin() + long(i), t.end() - 1);
    break;
  }
  return t;
}

// ---------------------------------------------------------------- DML
bool aggregateName(const Token& t) {
  // singleTable declines the rowid when one of these is called in the select list, since a row
  // that sums up many has no single rowid.
  static constexpr std::string_view kAggregates[] = {"COUNT", "SUM", "AVG", "MIN", "MAX", "TOTAL",
                                                     "GROUP_CONCAT", "FIRST", "LAST", "STDEV",
                                                     "STDEVP", "VAR", "VARP"};
  if (t.kind != Token::Word) return false;
  for (std::string_view a : kAggregates)
    if (sameName(t.text, a)) return true;
  return false;
}

bool clauseWord(const Token& t) {
  // Words that cannot be a table's alias. Without the list, singleTable would read "FROM t WHERE"
  // as table t with the alias WHERE.
  static constexpr std::string_view kWords[] = {"WHERE", "ORDER", "GROUP", "HAVING", "LIMIT", "UNION",
                                                "EXCEPT", "INTERSECT", "LEFT", "RIGHT", "INNER",
                                                "OUTER", "CROSS", "JOIN", "NATURAL", "ON", "WINDOW",
                                                "FULL", "USING"};
  if (t.kind != Token::Word) return false;
  for (std::string_view w : kWords)
    if (sameName(t.text, w)) return true;
  return false;
}

// For a SELECT over one table: the qualifier of its rowid and the table.
std::optional<std::pair<std::string, std::string>> singleTable(const std::vector<Token>& t) {
  // The result decides whether rows can be traced back to one stored row. Whenever that is in
  // doubt the answer is nullopt, and the query still runs, only without the extra rowid column.
  if (!isWord(t[0], "SELECT")) return std::nullopt;
  size_t i = 1;
  if (isWord(t[i], "DISTINCT") || isWord(t[i], "DISTINCTROW")) return std::nullopt;
  if (isWord(t[i], "ALL")) ++i;
  // Looks for the FROM of the outer query. One inside brackets belongs to a subquery and is passed
  // over because depth is not zero there.
  int depth = 0;
  for (; t[i].kind != Token::End; ++i) {
    if (isPunct(t[i], "(")) ++depth;
    else if (isPunct(t[i], ")")) --depth;
    else if (aggregateName(t[i]) && isPunct(t[i + 1], "(")) return std::nullopt;
    else if (depth == 0 && isWord(t[i], "FROM")) break;
  }
  if (t[i].kind == Token::End) return std::nullopt;
  ++i;
  if (t[i].kind != Token::Word && t[i].kind != Token::Name) return std::nullopt;
  if (clauseWord(t[i])) return std::nullopt;
  std::string table = t[i].text;
  // An alias replaces the qualifier but not the table: "FROM Orders AS o" gives o and Orders.
  // SQLite knows the table only by its alias inside such a query, while the real name is what
  // writing back needs.
  std::string qualifier = table;
  ++i;
  if (isWord(t[i], "AS")) {
    if (t[i + 1].kind != Token::Word && t[i + 1].kind != Token::Name) return std::nullopt;
    qualifier = t[i + 1].text;
    i += 2;
  } else if ((t[i].kind == Token::Word && !clauseWord(t[i])) || t[i].kind == Token::Name) {
    qualifier = t[i].text;
    ++i;
  }
  depth = 0;
  for (; t[i].kind != Token::End; ++i) {
    if (isPunct(t[i], "(")) ++depth;
    else if (isPunct(t[i], ")")) --depth;
    else if (depth == 0) {
      if (isPunct(t[i], ",")) return std::nullopt;
      // Filtering, sorting and limiting still leave each result row equal to one row of the table.
      // The remaining clause words, such as JOIN, GROUP and UNION, do not, so they give up the
      // rowid.
      if (clauseWord(t[i]) && !isWord(t[i], "WHERE") && !isWord(t[i], "ORDER") && !isWord(t[i], "LIMIT"))
        return std::nullopt;
    }
  }
  return std::make_pair(qualifier, table);
}

// Gives the SQLite spelling of one token. It looks at both neighbours and so must not be called
// for End, which has no successor.
std::string tokenSql(const std::vector<Token>& t, size_t i) {
  const Token& k = t[i];
  switch (k.kind) {
    case Token::Name: return quoteName(k.text);
    case Token::Text:
    case Token::DqText: return quoteText(k.text);
    case Token::Date: return quoteText(dateLiteral(k.text));
    case Token::Punct: return k.text == "&" ? "||" : k.text;
    case Token::Word: {
      // A word after a dot or before a bracket names a column or a function, so t.True and
      // Mod(...) keep their words. Elsewhere TRUE becomes -1 and MOD becomes %.
      const bool nameUse = (i > 0 && isPunct(t[i - 1], ".")) || isPunct(t[i + 1], "(");
      if (!nameUse) {
        if (sameName(k.text, "TRUE")) return "-1";
        if (sameName(k.text, "FALSE")) return "0";
        if (sameName(k.text, "MOD")) return "%";
        if (sameName(k.text, "DISTINCTROW")) return "DISTINCT";
      }
      return k.text;
    }
    default: return k.text;
  }
}

Statement translateDml(const std::vector<Token>& t, bool wantRowid) {
  Statement st;
  std::optional<std::pair<std::string, std::string>> rowidOf;
  // Decided on the whole token list before anything is written, because the rowid column has to go
  // right after SELECT while the table appears only later, in FROM.
  if (wantRowid) rowidOf = singleTable(t);
  st.counts = isWord(t[0], "INSERT") || isWord(t[0], "UPDATE") || isWord(t[0], "DELETE");

  // One entry per open SELECT, with its bracket depth and the number from TOP. Jet puts the limit
  // at the front and SQLite at the end, so the number waits here: "SELECT TOP 5 a FROM t ORDER BY
  // b" becomes "SELECT a FROM t ORDER BY b LIMIT 5".
  struct Scope { int depth; std::string limit; };
  std::vector<Scope> scopes;
  std::string out;
  // The space between pieces also keeps signs apart: -TRUE comes out as "- -1", whereas "--1"
  // would start an SQL comment and swallow the rest.
  auto emit = [&](const std::string& piece) {
    if (!out.empty()) out += ' ';
    out += piece;
  };
  // Ends the SELECTs at this depth or deeper, innermost first, and writes their limits at the
  // current end of the output. It therefore has to run before the text that follows the SELECT is
  // emitted.
  auto closeScopes = [&](int depth) {
    while (!scopes.empty() && scopes.back().depth >= depth) {
      if (!scopes.back().limit.empty()) emit("LIMIT " + scopes.back().limit);
      scopes.pop_back();
    }
  };

  int depth = 0;
  size_t i = 0;
  if (isWord(t[0], "DELETE") && !isWord(t[1], "FROM")) {
    // Jet's "DELETE * FROM t" and "DELETE t.* FROM t".
    emit(t[0].text);
    // What stands between DELETE and FROM is skipped, as SQLite's DELETE takes no column list. The
    // main loop then resumes at FROM itself.
    size_t from = 1;
    while (t[from].kind != Token::End && !isWord(t[from], "FROM")) ++from;
    if (t[from].kind == Token::End) syntax("Syntax error in DELETE statement.");
    i = from;
  }
  for (; t[i].kind != Token::End; ++i) {
    const Token& k = t[i];
    if (isPunct(k, "(")) {
      ++depth;
      emit("(");
      continue;
    }
    if (isPunct(k, ")")) {
      // Runs before the bracket is written and before depth goes down, so a subquery's limit lands
      // inside it: "IN (SELECT TOP 3 id FROM u)" becomes "IN ( SELECT id FROM u LIMIT 3 )".
      closeScopes(depth);
      --depth;
      emit(")");
      continue;
    }
    if (isWord(k, "UNION") || isWord(k, "EXCEPT") || isWord(k, "INTERSECT")) {
      for (const Scope& s : scopes)
        if (s.depth == depth && !s.limit.empty()) syntax("TOP in a compound query is not supported.");
      closeScopes(depth);
      emit(k.text);
      continue;
    }
    if (isWord(k, "SELECT")) {
      const bool first = i == 0;
      Scope scope{depth, {}};
      emit(k.text);
      if (isWord(t[i + 1], "DISTINCT") || isWord(t[i + 1], "DISTINCTROW") || isWord(t[i + 1], "ALL")) {
        ++i;
        emit(tokenSql(t, i));
      }
      if (isWord(t[i + 1], "TOP")) {
        // The test for digits alone is needed because Number tokens also cover 1.5 and 1e3.
        // Reading t[i + 3] below is in range, since a Number token is always followed by at least
        // End.
        if (t[i + 2].kind != Token::Number || t[i + 2].text.find_first_not_of("0123456789") != std::string::npos)
          syntax("The TOP clause needs a whole number.");
        if (isWord(t[i + 3], "PERCENT")) syntax("TOP n PERCENT is not supported.");
        scope.limit = t[i + 2].text;
        i += 2;
      }
      scopes.push_back(scope);
      // Only the SELECT that opens the statement gets the rowid, and it comes after DISTINCT, ALL
      // and TOP have been dealt with so that it is the first result column. "SELECT TOP 5 * FROM t
      // AS a" becomes SELECT "a"._rowid_ , * FROM t AS a LIMIT 5.
      if (first && rowidOf) {
        emit(quoteName(rowidOf->first) + "._rowid_ ,");
        st.rowid = true;
        st.rowidTable = rowidOf->second;
      }
      continue;
    }
    emit(tokenSql(t, i));
  }
  closeScopes(0);
  st.sql = out;
  return st;
}

// ---------------------------------------------------------------- DDL
Statement createIndex(Parser& p) {
  const bool unique = p.accept("UNIQUE");
  p.expect("INDEX");
  std::string index = p.name();
  p.expect("ON");
  std::string table = p.name();
  // Filled by nameList in step with the column names, so desc[i] belongs to cols[i] below.
  std::vector<bool> desc;
  std::vector<std::string> cols = p.nameList(&desc);
  if (p.accept("WITH")) syntax("CREATE INDEX ... WITH options are not supported.");
  p.expectEnd();
  std::string sql = std::string("CREATE ") + (unique ? "UNIQUE " : "") + "INDEX " + quoteName(index) +
                    " ON " + quoteName(table) + " (";
  for (size_t i = 0; i < cols.size(); ++i)
    sql += (i ? ", " : "") + quoteName(cols[i]) + (desc[i] ? " DESC" : "");
  Statement st;
  st.sql = sql + ")";
  return st;
}

Statement alterTable(Parser& p) {
  p.expect("TABLE");
  Statement st;
  st.table = p.name();
  if (p.accept("ADD")) {
    if (p.accept("CONSTRAINT") || p.accept("PRIMARY") || p.accept("FOREIGN"))
      syntax("ALTER TABLE ... ADD CONSTRAINT is not supported.");
    p.accept("COLUMN");
    // Adding a column yields a definition and no SQL text, marked by the kind AddColumn. The
    // caller has to carry it out, since SQLite cannot add every column in place (see
    // addableInPlace).
    st.column = p.column();
    p.expectEnd();
    st.kind = Statement::AddColumn;
    return st;
  }
  if (p.accept("DROP")) {
    if (p.accept("CONSTRAINT")) syntax("ALTER TABLE ... DROP CONSTRAINT is not supported.");
    p.accept("COLUMN");
    std::string col = p.name();
    p.expectEnd();
    st.sql = "ALTER TABLE " + quoteName(st.table) + " DROP COLUMN " + quoteName(col);
    return st;
  }
  syntax("Only ALTER TABLE ... ADD COLUMN and DROP COLUMN are supported.");
}

}  // namespace

// ---------------------------------------------------------------- public
bool sameName(std::string_view a, std::string_view b) {
  // Ignores case byte by byte, so under the default C locale only ASCII letters match in either
  // case, and other letters must agree exactly.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string quoteName(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // A quote inside the name is doubled, which keeps it from ending the name early: a"b becomes
    // "a""b". The tokenizer undoes this when it reads the text back.
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string quoteText(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// Returns nullopt for an unknown name or for arguments the type does not take. The identity flag
// is cleared first, so it is also defined when the result is nullopt.
std::optional<TypeInfo> typeFromName(std::string_view declared, bool* identity) {
  if (identity) *identity = false;
  // Split "WORD WORD(a,b)" into the upper-case words and the numbers.
  std::string word;
  std::vector<long> args;
  size_t i = 0;
  for (; i < declared.size() && declared[i] != '('; ++i) {
    const unsigned char c = declared[i];
    if (std::isspace(c)) {
      // Runs of spaces shrink to one and leading ones vanish, so "double   precision" matches the
      // list entry. Spaces before a bracket are trimmed after the loop.
      if (!word.empty() && word.back() != ' ') word += ' ';
    } else {
      word += char(std::toupper(c));
    }
  }
  while (!word.empty() && word.back() == ' ') word.pop_back();
  if (i < declared.size()) {
    std::string inner(declared.substr(i + 1));
    const size_t close = inner.find(')');
    if (close == std::string::npos) return std::nullopt;
    inner.resize(close);
    size_t start = 0;
    // Cuts the inside of the brackets at its commas: "10,2" gives 10 and 2. A part that is empty
    // or has anything but spaces after its number rejects the whole type, so VARCHAR() and
    // VARCHAR(5x) fail.
    while (start <= inner.size()) {
      size_t comma = inner.find(',', start);
      std::string part = inner.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      char* end = nullptr;
      const long v = std::strtol(part.c_str(), &end, 10);
      while (end && std::isspace(static_cast<unsigned char>(*end))) ++end;
      if (part.empty() || !end || *end) return std::nullopt;
      args.push_back(v);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  auto oneOf = [&](std::initializer_list<std::string_view> names) {
    for (std::string_view n : names)
      if (word == n) return true;
    return false;
  };
  auto plain = [&](Type t) -> std::optional<TypeInfo> {
    if (!args.empty()) return std::nullopt;
    return TypeInfo{t, 0};
  };
  // Bare TEXT is a memo, unlike bare VARCHAR, which gets 255 characters below. It has to be tested
  // before the list, which also contains TEXT for the form with a size.
  if (word == "TEXT" && args.empty()) return TypeInfo{Type::Memo, 0};
  if (oneOf({"TEXT", "CHAR", "CHARACTER", "VARCHAR", "CHARACTER VARYING", "NCHAR", "NVARCHAR",
             "ALPHANUMERIC", "STRING"})) {
    if (args.size() > 1) return std::nullopt;
    const long n = args.empty() ? 255 : args[0];
    // A number too large for long is clamped by strtol and so fails this range test as well,
    // before the conversion to int.
    if (n < 1 || n > 255) return std::nullopt;
    return TypeInfo{Type::Text, int(n)};
  }
  if (oneOf({"MEMO", "LONGTEXT", "LONGCHAR", "NOTE", "NTEXT", "CLOB"})) return plain(Type::Memo);
  if (oneOf({"BYTE", "TINYINT", "INTEGER1"})) return plain(Type::Byte);
  if (oneOf({"SHORT", "SMALLINT", "INTEGER2"})) return plain(Type::Short);
  if (oneOf({"LONG", "INT", "INTEGER", "INTEGER4"})) return plain(Type::Long);
  if (oneOf({"COUNTER", "AUTOINCREMENT", "IDENTITY"})) {
    // The database numbers from 1 by 1; other seeds are not offered.
    if (!args.empty() && !(args.size() == 2 && args[0] == 1 && args[1] == 1)) return std::nullopt;
    if (identity) *identity = true;
    return TypeInfo{Type::Long, 0};
  }
  if (oneOf({"SINGLE", "REAL", "FLOAT4", "IEEESINGLE"})) return plain(Type::Single);
  if (oneOf({"DOUBLE", "DOUBLE PRECISION", "FLOAT", "FLOAT8", "NUMBER", "IEEEDOUBLE"}))
    return plain(Type::Double);
  if (oneOf({"DATETIME", "DATE", "TIME", "TIMESTAMP"})) return plain(Type::DateTime);
  if (oneOf({"YESNO", "BIT", "LOGICAL", "LOGICAL1", "BOOLEAN"})) return plain(Type::Bit);
  if (oneOf({"BINARY", "VARBINARY"})) {
    if (args.size() > 1) return std::nullopt;
    const long n = args.empty() ? 510 : args[0];
    if (n < 1 || n > 510) return std::nullopt;
    return TypeInfo{Type::Binary, int(n)};
  }
  if (oneOf({"LONGBINARY", "OLEOBJECT", "GENERAL", "IMAGE", "BLOB"})) return plain(Type::LongBinary);
  return std::nullopt;
}

// Each name written here is read back by typeFromName as the same type and size, and a change must
// keep the two in step.
std::string declaration(const TypeInfo& type) {
  switch (type.type) {
    case Type::Text: return "VARCHAR(" + std::to_string(type.size) + ")";
    case Type::Memo: return "LONGTEXT";
    case Type::Byte: return "TINYINT";
    case Type::Short: return "SMALLINT";
    // INT rather than INTEGER is deliberate in effect: SQLite makes a column declared exactly
    // INTEGER PRIMARY KEY an alias of the rowid, which createTableSql wants only for AutoNumber
    // columns.
    case Type::Long: return "INT";
    case Type::Single: return "FLOAT4";
    case Type::Double: return "DOUBLE";
    case Type::DateTime: return "DATETIME";
    case Type::Bit: return "BIT";
    case Type::Binary: return "VARBINARY(" + std::to_string(type.size) + ")";
    case Type::LongBinary: return "LONGBINARY";
  }
  return "LONGTEXT";
}

ADODB::DataTypeEnum adoType(Type type) {
  switch (type) {
    case Type::Text: return ADODB::adVarWChar;
    case Type::Memo: return ADODB::adLongVarWChar;
    case Type::Byte: return ADODB::adUnsignedTinyInt;
    case Type::Short: return ADODB::adSmallInt;
    case Type::Long: return ADODB::adInteger;
    case Type::Single: return ADODB::adSingle;
    case Type::Double: return ADODB::adDouble;
    case Type::DateTime: return ADODB::adDate;
    case Type::Bit: return ADODB::adBoolean;
    case Type::Binary: return ADODB::adVarBinary;
    case Type::LongBinary: return ADODB::adLongVarBinary;
  }
  // Reached only by a value outside the enumeration, since each case above returns.
  return ADODB::adVariant;
}

VARTYPE variantType(Type type) {
  switch (type) {
    case Type::Text:
    case Type::Memo: return VT_BSTR;
    case Type::Byte: return VT_UI1;
    case Type::Short: return VT_I2;
    case Type::Long: return VT_I4;
    case Type::Single: return VT_R4;
    case Type::Double: return VT_R8;
    case Type::DateTime: return VT_DATE;
    case Type::Bit: return VT_BOOL;
    case Type::Binary:
    case Type::LongBinary: return VT_ARRAY | VT_UI1;
  }
  return VT_VARIANT;
}

// Characters for text and bytes for the rest. Bit is 2 because a VARIANT_BOOL takes two bytes, and
// the memo and long binary types report 0 as they have no declared limit.
long definedSize(const TypeInfo& type) {
  switch (type.type) {
    case Type::Text:
    case Type::Binary: return type.size;
    case Type::Byte: return 1;
    case Type::Short:
    case Type::Bit: return 2;
    case Type::Long:
    case Type::Single: return 4;
    case Type::Double:
    case Type::DateTime: return 8;
    default: return 0;
  }
}

// ---------------------------------------------------------------- dates
namespace {
constexpr int64_t kDaysTo1899_12_30 = -25569;  // days from 1970-01-01
constexpr int64_t kMsPerDay = 86400000;

}  // namespace

// The whole part of a DATE counts days from 1899-12-30 and the fraction is the time of day,
// counted forward even when the day is negative. So 1.5 is 1899-12-31 12:00:00 and -1.25 is
// 1899-12-29 06:00:00.
std::optional<std::string> dateText(DATE date) {
  // Far beyond the years 100 to 9999, and within the calendar's range.
  if (!std::isfinite(date) || std::fabs(date) > 4e6) return std::nullopt;
  const double whole = std::trunc(date);
  int64_t days = int64_t(whole);
  int64_t ms = std::llround(std::fabs(date - whole) * double(kMsPerDay));
  // Rounding can reach a full day, for a time less than half a millisecond before midnight.
  // Carrying it into the date avoids writing 24:00:00.
  if (ms >= kMsPerDay) {
    ms -= kMsPerDay;
    ++days;
  }
  int64_t y;
  unsigned m, d;
  civilFromDays(days + kDaysTo1899_12_30, y, m, d);
  if (y < 100 || y > 9999) return std::nullopt;
  char buf[40];
  const int64_t secs = ms / 1000;
  // Four digits for the year and two for the other parts make the text order match the order in
  // time, so SQLite can compare and sort dates as text.
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d", int(y), m, d, int(secs / 3600),
                int(secs / 60 % 60), int(secs % 60));
  std::string out = buf;
  // Milliseconds are written only when there are some, so whole seconds keep the short form of 19
  // characters.
  if (ms % 1000) {
    std::snprintf(buf, sizeof buf, ".%03d", int(ms % 1000));
    out += buf;
  }
  return out;
}

// Reads what dateText writes and a little more: the time or its seconds may be missing, T may
// stand for the space, and a final Z is allowed. Anything else, including trailing characters,
// gives nullopt.
std::optional<DATE> parseDateText(std::string_view s) {
  auto digits = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h = 0, mi = 0, sec = 0, ms = 0;
  // The length is tested before s[4] and s[7] are read, while the digits helper checks its own
  // range. The order of these conditions therefore matters.
  if (!digits(0, 4, y) || s.size() < 10 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' ||
      !digits(8, 2, d))
    return std::nullopt;
  size_t i = 10;
  if (i < s.size() && (s[i] == ' ' || s[i] == 'T')) {
    if (!digits(i + 1, 2, h) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(i + 4, 2, mi))
      return std::nullopt;
    i += 6;
    if (i < s.size() && s[i] == ':') {
      if (!digits(i + 1, 2, sec)) return std::nullopt;
      i += 3;
      if (i < s.size() && s[i] == '.') {
        ++i;
        // The first digit is worth 100 ms, the next 10, then 1, so ".5" is 500 ms. From the fourth
        // digit on the scale is 0, and further digits are read but add nothing.
        int scale = 100;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
          ms += (s[i] - '0') * scale;
          scale /= 10;
          ++i;
        }
      }
    }
  }
  // The Z is only stepped over; the time is not shifted to another zone.
  if (i < s.size() && s[i] == 'Z') ++i;
  if (i != s.size()) return std::nullopt;
  // The month is checked before daysInMonth is called with it, so that function sees only 1 to 12.
  if (y < 100 || mo < 1 || mo > 12 || d < 1 || unsigned(d) > daysInMonth(y, unsigned(mo)) || h > 23 ||
      mi > 59 || sec > 59)
    return std::nullopt;
  const int64_t days = daysFromCivil(y, unsigned(mo), unsigned(d)) - kDaysTo1899_12_30;
  const double frac = double(((h * 60 + mi) * 60 + sec) * 1000 + ms) / double(kMsPerDay);
  // Before 1899-12-30 the time is subtracted, because a DATE's fraction counts away from zero
  // there: day -1 at 06:00 is -1.25, where adding would give -0.75, a time on another day.
  return days >= 0 ? double(days) + frac : double(days) - frac;
}

// ---------------------------------------------------------------- DDL
TableDef parseCreateTable(std::string_view sql) {
  Parser p(statementTokens(sql));
  p.expect("CREATE");
  p.expect("TABLE");
  TableDef def = p.createTableBody();
  p.expectEnd();
  return def;
}

namespace {
std::string keyClause(const std::string& name, const char* what) {
  return (name.empty() ? std::string() : " CONSTRAINT " + quoteName(name)) + " " + what;
}

std::string referencesSql(const ForeignKey& fk) {
  std::string s = " REFERENCES " + quoteName(fk.table);
  if (!fk.columns.empty()) {
    s += " (";
    for (size_t i = 0; i < fk.columns.size(); ++i) s += (i ? ", " : "") + quoteName(fk.columns[i]);
    s += ")";
  }
  return s + fk.actions;
}

std::string nameListSql(const std::vector<std::string>& names) {
  std::string s = "(";
  for (size_t i = 0; i < names.size(); ++i) s += (i ? ", " : "") + quoteName(names[i]);
  return s + ")";
}

std::string sizeCheck(const ColumnDef& c) {
  // Only sized types get a check, as SQLite itself ignores the number in VARCHAR(50). Its length()
  // counts characters in text and bytes in a blob, which matches how the sizes are meant, and a
  // NULL passes because the condition is then NULL rather than false.
  if ((c.type.type != Type::Text && c.type.type != Type::Binary) || c.type.size <= 0) return {};
  return " CONSTRAINT " + quoteName(std::string(kSizeCheckPrefix) + c.name) + " CHECK(length(" +
         quoteName(c.name) + ")<=" + std::to_string(c.type.size) + ")";
}
}  // namespace

// Writes neither keys, uniqueness nor AutoNumber, so such a column would lose them without an
// error. Test addableInPlace first.
std::string columnSql(const ColumnDef& c) {
  std::string s = quoteName(c.name) + " " + declaration(c.type);
  if (c.notNull) s += " NOT NULL";
  if (c.defaultSql) s += " DEFAULT " + *c.defaultSql;
  if (c.references) {
    if (!c.referencesName.empty()) s += " CONSTRAINT " + quoteName(c.referencesName);
    s += referencesSql(*c.references);
  }
  return s + sizeCheck(c);
}

// Follows the limits of SQLite's ALTER TABLE ADD COLUMN: no key or unique column, NOT NULL only
// with a default for the existing rows, and no default but NULL on a reference. "n INT NOT NULL"
// is turned down, "n INT NOT NULL DEFAULT 0" is not.
bool addableInPlace(const ColumnDef& c) {
  return !c.identity && !c.primaryKey && !c.unique && !(c.notNull && !c.defaultSql) &&
         !(c.references && c.defaultSql && *c.defaultSql != "NULL");
}

// The name is given apart from the definition, so the same table can be created under another
// name; error messages still cite def.name.
std::string createTableSql(const TableDef& def, std::string_view name) {
  const ColumnDef* identity = nullptr;
  for (const ColumnDef& c : def.columns) {
    if (!c.identity) continue;
    if (identity) syntax("A table may have only one AutoNumber field.");
    identity = &c;
  }
  // The primary key other than the AutoNumber column, if any.
  std::vector<std::string> keyColumns;
  // Counts declared keys that are not on the AutoNumber column. When there are several, the last
  // one overwrites keyColumns, which does no harm because the test further down then refuses the
  // table.
  int keys = 0;
  for (const ColumnDef& c : def.columns)
    if (c.primaryKey && !c.identity) {
      ++keys;
      keyColumns = {c.name};
    }
  bool identityKeyed = identity && identity->primaryKey;
  std::string identityKeyName = identity ? identity->keyName : std::string();
  for (const TableConstraint& k : def.constraints) {
    if (k.kind != TableConstraint::PrimaryKey) continue;
    // PRIMARY KEY (id) as a table constraint on the AutoNumber column is folded into that column,
    // keeping the constraint's name. It is skipped again when the constraints are written, or the
    // table would have two primary keys.
    if (identity && k.columns.size() == 1 && sameName(k.columns[0], identity->name)) {
      if (identityKeyed) syntax("Table '" + def.name + "' already has a primary key.");
      identityKeyed = true;
      identityKeyName = k.name;
      continue;
    }
    ++keys;
    keyColumns = k.columns;
  }
  if (keys > 1 || (keys == 1 && identityKeyed)) syntax("Table '" + def.name + "' already has a primary key.");
  auto inKey = [&](const std::string& col) {
    for (const std::string& k : keyColumns)
      if (sameName(k, col)) return true;
    return false;
  };

  std::vector<std::string> parts;
  for (const ColumnDef& c : def.columns) {
    std::string s = quoteName(c.name) + " ";
    if (c.identity) {
      // SQLite allows AUTOINCREMENT only on INTEGER PRIMARY KEY, so the column becomes the key
      // even if it was not declared as one. For "id COUNTER, code TEXT(10) PRIMARY KEY", id is the
      // primary key and code is written as NOT NULL UNIQUE.
      s += "INTEGER" + keyClause(identityKeyName, "PRIMARY KEY AUTOINCREMENT");
      parts.push_back(s);
      continue;
    }
    s += declaration(c.type);
    // Key columns get NOT NULL explicitly, because SQLite otherwise lets NULLs into a primary key
    // that is not the rowid, and into UNIQUE columns.
    if (c.notNull || inKey(c.name)) s += " NOT NULL";
    if (c.defaultSql) s += " DEFAULT " + *c.defaultSql;
    // With an AutoNumber column that column is the table's key, and the
    // declared primary key keeps its meaning as a unique, not-null column.
    if (c.primaryKey) s += keyClause(c.keyName, identity ? "UNIQUE" : "PRIMARY KEY");
    if (c.unique) s += keyClause(c.keyName, "UNIQUE");
    if (c.references) {
      if (!c.referencesName.empty()) s += " CONSTRAINT " + quoteName(c.referencesName);
      s += referencesSql(*c.references);
    }
    s += sizeCheck(c);
    parts.push_back(s);
  }
  for (const TableConstraint& k : def.constraints) {
    std::string s = k.name.empty() ? std::string() : "CONSTRAINT " + quoteName(k.name) + " ";
    switch (k.kind) {
      case TableConstraint::PrimaryKey:
        // The continue belongs to the loop over the constraints, not to the switch, so the
        // half-built text is dropped.
        if (identity && k.columns.size() == 1 && sameName(k.columns[0], identity->name)) continue;
        s += std::string(identity ? "UNIQUE " : "PRIMARY KEY ") + nameListSql(k.columns);
        break;
      case TableConstraint::Unique: s += "UNIQUE " + nameListSql(k.columns); break;
      case TableConstraint::Foreign:
        s += "FOREIGN KEY " + nameListSql(k.columns) + referencesSql(k.references);
        break;
    }
    parts.push_back(s);
  }
  std::string sql = "CREATE TABLE " + quoteName(name) + " (";
  for (size_t i = 0; i < parts.size(); ++i) sql += (i ? ", " : "") + parts[i];
  return sql + ")";
}

// ---------------------------------------------------------------- statements
Statement translate(std::string_view jetSql, bool wantRowid) {
  std::vector<Token> tokens = statementTokens(jetSql);
  if (tokens[0].kind == Token::End) syntax("Invalid SQL statement: the command text is empty.");
  // Transactions, other files and maintenance are not for command text. A BEGIN passed through,
  // for example, would open a transaction that the session's own level count knows nothing of.
  static constexpr std::string_view kRefused[] = {"PRAGMA", "ATTACH", "DETACH", "VACUUM", "BEGIN",
                                                  "COMMIT", "END", "ROLLBACK", "SAVEPOINT",
                                                  "RELEASE", "REINDEX", "ANALYZE"};
  for (std::string_view w : kRefused)
    if (isWord(tokens[0], w)) syntax("'" + tokens[0].text + "' is not a statement of Jet SQL.");

  // The parser works on a copy, so the original tokens can still go to translateDml from the first
  // one after some have been accepted here.
  Parser p(tokens);
  if (p.accept("CREATE")) {
    if (p.accept("TABLE")) {
      TableDef def = p.createTableBody();
      p.expectEnd();
      Statement st;
      st.sql = createTableSql(def, def.name);
      return st;
    }
    // Only peeks, because createIndex reads UNIQUE and INDEX itself.
    if (isWord(p.peek(), "INDEX") || isWord(p.peek(), "UNIQUE")) return createIndex(p);
    // Other CREATE commands, such as CREATE VIEW, are rewritten like queries. No rowid is asked
    // for, since they return no rows to write back to.
    return translateDml(tokens, false);
  }
  if (p.accept("ALTER")) return alterTable(p);
  if (p.accept("DROP")) {
    if (p.accept("INDEX")) {
      std::string index = p.name();
      // Jet names the table as well, but an SQLite index name is unique in its database, so the
      // table name is read and dropped.
      if (p.accept("ON")) p.name();
      p.expectEnd();
      Statement st;
      st.sql = "DROP INDEX " + quoteName(index);
      return st;
    }
    if (p.accept("TABLE")) {
      std::string table = p.name();
      p.expectEnd();
      Statement st;
      st.sql = "DROP TABLE " + quoteName(table);
      return st;
    }
    return translateDml(tokens, false);
  }
  return translateDml(tokens, wantRowid);
}

// Builds the query without parsing the name, so spaces and keywords in it need no brackets; one
// enclosing pair is taken off if present. With the rowid, [Order Details] gives SELECT _rowid_ , *
// FROM "Order Details", with the rowid first as in translateDml.
Statement tableSelect(std::string_view tableName, bool wantRowid) {
  std::string name(tableName);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (name.empty()) syntax("The table name is empty.");
  Statement st;
  st.sql = "SELECT " + std::string(wantRowid ? "_rowid_ , " : "") + "* FROM " + quoteName(name);
  st.rowid = wantRowid;
  st.rowidTable = name;
  return st;
}

}  // namespace lumora::db::jet
