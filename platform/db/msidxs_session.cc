// The content-index provider: catalogs by name, the dialect compiled to
// SQLite SQL over the catalog schema, and rowsets of typed values.
#include "platform/db/msidxs_session.h"

#include "platform/db/jet_sql.h"
#include "platform/index/catalog_state.h"
#include "platform/win/registry.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <thread>
#include <unordered_map>

namespace lumora::db {

using namespace ADODB;
using msidxs::Condition;
using msidxs::kSource;

namespace {

// Errors raised through these two helpers leave as _com_error with kSource as their source. The
// rowset's reader thread cannot throw to its caller, so it stores such an error and fetch() throws
// it later.
[[noreturn]] void fail(HRESULT hr, const std::string& message) { throw _com_error(hr, message, kSource); }
[[noreturn]] void badQuery(const std::string& message) { fail(DB_E_ERRORSINCOMMAND, message); }

// Where the content index keeps its catalogs (platform/index/config.h).
constexpr char kCatalogsKey[] = "System\\CurrentControlSet\\Control\\ContentIndex\\Catalogs";
constexpr char kCatalogFile[] = "/catalog.wci/catalog.db";
constexpr int kSchemaVersion = 1;
// SQLite attaches at most 10 databases to the first.
constexpr size_t kMaxCatalogs = 11;

constexpr int64_t kTicksPerSecond = 10000000;
// Counted in 100 ns ticks from 1601-01-01, the FILETIME epoch: 109205 days of 864000000000 ticks
// each.
constexpr int64_t kOleEpochTicks = 94353120000000000;  // 1899-12-30 00:00 UTC
constexpr double kTicksPerDay = 864000000000.0;

std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// A value as an OLE DATE, to the second (dates before 1899-12-30 count
// their time of day forward, as OLE dates do).
DATE dateOfTicks(int64_t ticks) {
  // Division truncates toward zero, so a negative tick count with a remainder needs one more
  // second taken off to round down. Without that, moments before 1601 would round up while later
  // ones round down.
  int64_t seconds = ticks / kTicksPerSecond;
  if (ticks % kTicksPerSecond < 0) --seconds;
  const double x = double(seconds * kTicksPerSecond - kOleEpochTicks) / kTicksPerDay;
  if (x >= 0) return x;
  // An OLE date before the epoch has a negative whole day and a time of day that still counts
  // forward. For x = -1.25 the floor is -2 and the time is 0.75, so the result is -2.75: day -2 at
  // 18:00.
  const double day = std::floor(x);
  return day - (x - day);
}

// "yyyy/mm/dd[ hh:mm[:ss]]" (or with '-' between the date's parts), UTC.
std::optional<int64_t> ticksOfDate(const std::string& text) {
  // Reads the parts left to right into v, with the time left at zero when absent: "2003/01/15
  // 13:45" gives 2003, 1, 15, 13, 45, 0. Any text left over makes the whole value invalid. The
  // ranges of month, day and time are left to SystemTimeToFileTime, whose refusal also gives
  // nullopt.
  const std::string t = trim(text);
  int v[6] = {0, 0, 0, 0, 0, 0};
  size_t i = 0;
  // Takes at most maxDigits digits and leaves i on the first character it did not take. A fifth
  // digit in the year is therefore found where a separator must stand, and the date is refused.
  auto number = [&](int& out, size_t maxDigits) {
    size_t n = 0;
    out = 0;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])) && n < maxDigits) {
      out = out * 10 + (t[i++] - '0');
      ++n;
    }
    return n > 0;
  };
  if (!number(v[0], 4) || i >= t.size() || (t[i] != '/' && t[i] != '-')) return std::nullopt;
  // The second separator must equal the first, so "2003/01-15" is refused.
  const char sep = t[i++];
  if (!number(v[1], 2) || i >= t.size() || t[i++] != sep || !number(v[2], 2)) return std::nullopt;
  if (i < t.size()) {
    if (t[i] != ' ' && t[i] != 'T') return std::nullopt;
    while (i < t.size() && (t[i] == ' ' || t[i] == 'T')) ++i;
    if (!number(v[3], 2) || i >= t.size() || t[i++] != ':' || !number(v[4], 2)) return std::nullopt;
    if (i < t.size()) {
      if (t[i++] != ':' || !number(v[5], 2)) return std::nullopt;
    }
    if (i != t.size()) return std::nullopt;
  }
  SYSTEMTIME st;
  st.wYear = WORD(v[0]);
  st.wMonth = WORD(v[1]);
  st.wDay = WORD(v[2]);
  st.wHour = WORD(v[3]);
  st.wMinute = WORD(v[4]);
  st.wSecond = WORD(v[5]);
  FILETIME ft;
  if (!SystemTimeToFileTime(&st, &ft)) return std::nullopt;
  return int64_t(fileTimeTicks(ft));
}

// ---------------------------------------------------------------- types
enum class Kind { ExactText, Text, Integer, Real, Bool, Date, Rank };
// Kind decides how a column is compared, sorted and read from SQLite; vt decides only which
// VARIANT type the caller gets. ExactText is compared byte by byte, Text without regard to ASCII
// case.
struct Type {
  Kind kind = Kind::Text;
  VARTYPE vt = VT_BSTR;  // what values become
};

Type typeOfVartype(VARTYPE vt) {
  // Tested before the switch because a type with the vector flag set would match none of the cases
  // and end up as an integer.
  if (vt & VT_VECTOR) return {Kind::Text, VT_BSTR};
  switch (vt) {
    case VT_LPWSTR: case VT_LPSTR: case VT_BSTR: return {Kind::Text, VT_BSTR};
    case VT_R4: return {Kind::Real, VT_R4};
    case VT_R8: return {Kind::Real, VT_R8};
    case VT_FILETIME: case VT_DATE: return {Kind::Date, VT_DATE};
    case VT_BOOL: return {Kind::Bool, VT_BOOL};
    // Small types are widened to one that holds their whole range: VT_I1 becomes VT_I2 here, and
    // VT_UI2 becomes VT_I4 below, since 65535 does not fit a signed 16-bit value.
    case VT_I1: case VT_I2: return {Kind::Integer, VT_I2};
    case VT_UI1: return {Kind::Integer, VT_UI1};
    case VT_UI2: case VT_I4: case VT_INT: return {Kind::Integer, VT_I4};
    case VT_UI4: case VT_UINT: return {Kind::Integer, VT_UI4};
    default: return {Kind::Integer, VT_I8};
  }
}

DataTypeEnum adoType(const Type& t) {
  switch (t.kind) {
    case Kind::ExactText: case Kind::Text: return adVarWChar;
    case Kind::Real: return t.vt == VT_R4 ? adSingle : adDouble;
    case Kind::Bool: return adBoolean;
    case Kind::Date: return adDate;
    case Kind::Rank: return adInteger;
    case Kind::Integer:
      switch (t.vt) {
        case VT_I2: return adSmallInt;
        case VT_UI1: return adUnsignedTinyInt;
        case VT_I4: return adInteger;
        case VT_UI4: return adUnsignedInt;
        default: return adBigInt;
      }
  }
  return adVariant;
}

// The size in bytes of the type that adoType() reports for the same Type, so the two must change
// together. Text gives 0 because its length varies.
long definedSize(const Type& t) {
  switch (t.kind) {
    case Kind::ExactText: case Kind::Text: return 0;
    case Kind::Integer: return t.vt == VT_I2 ? 2 : t.vt == VT_UI1 ? 1 : (t.vt == VT_I8 ? 8 : 4);
    case Kind::Real: return t.vt == VT_R4 ? 4 : 8;
    case Kind::Bool: return 2;
    case Kind::Rank: return 4;
    case Kind::Date: return 8;
  }
  return 0;
}

// A column of the dialect.
enum class Builtin { None, Path, FileName, Size, Write, Attrib, Rank };
// Either one of the built-in columns, or a property named by its set together with an id or, when
// id is empty, a propertyName. CatalogFile::find() matches the property form against what a
// catalog keeps.
struct Column {
  std::string name;  // the field name
  Builtin builtin = Builtin::None;
  GUID set{};
  std::optional<uint32_t> id;
  std::string propertyName;
  Type type;
  // The form in which a property is looked up in the prop column of the propertytext table by
  // Compiler::contains(): the set, a blank, then the number or the name.
  std::string keyText() const {
    return guidToString(set) + " " + (id ? std::to_string(*id) : propertyName);
  }
};

// The sql text relies on the alias d, which each form of Compiler::branch() gives to the documents
// table. RANK has no sql because its expression depends on the query; expr() supplies it.
struct BuiltinColumn {
  const char* name;
  Builtin builtin;
  Type type;
  const char* sql;
};
const BuiltinColumn kBuiltins[] = {
    {"PATH", Builtin::Path, {Kind::ExactText, VT_BSTR}, "d.path"},
    {"FILENAME", Builtin::FileName, {Kind::ExactText, VT_BSTR}, "d.filename"},
    {"SIZE", Builtin::Size, {Kind::Integer, VT_I8}, "d.size"},
    {"WRITE", Builtin::Write, {Kind::Date, VT_DATE}, "d.write"},
    {"ATTRIB", Builtin::Attrib, {Kind::Integer, VT_UI4}, "d.attrib"},
    {"RANK", Builtin::Rank, {Kind::Rank, VT_I4}, nullptr},
};

// Compiler::resolve() looks at the built-in names before the declared ones, so a declaration under
// such a name could never be reached. execute() therefore refuses it.
bool isReservedName(const std::string& name) {
  for (const BuiltinColumn& b : kBuiltins)
    if (jet::sameName(name, b.name)) return true;
  return jet::sameName(name, "CONTENTS") || jet::sameName(name, "ALL");
}

// ---------------------------------------------------------------- catalogs
struct Property {
  std::string column;  // "p<n>"
  GUID set{};
  std::optional<uint32_t> id;
  std::string name;
  VARTYPE vt = VT_LPWSTR;
  std::string friendly;
};

struct CatalogFile {
  std::string name;    // as the statement first names it
  std::string path;
  std::string schema;  // "main", "c1", ...
  std::vector<Property> properties;

  // A column with an id matches only on that id. A column without one matches only properties that
  // have no id either, by name, so a numbered property is never found through its name.
  const Property* find(const Column& c) const {
    for (const Property& p : properties)
      if (p.set == c.set && (c.id ? p.id == c.id : (!p.id && jet::sameName(p.name, c.propertyName)))) return &p;
    return nullptr;
  }
};

// Characters such as '?', '#' and '%' have a meaning in a SQLite URI, so everything outside the
// plain set is written as %XX. "/a b?c" becomes "file:/a%20b%3Fc?mode=ro", where only the last '?'
// starts the parameters.
std::string uriOf(const std::string& path) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out = "file:";
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::strchr("/-._~", c)) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out + "?mode=ro";
}

// Column names read from a catalog are pasted into SQL by Compiler::expr(), where a parameter
// cannot stand. Only 'p' followed by at least one digit passes, and load() skips rows with another
// name.
bool isColumnName(const std::string& s) {
  if (s.size() < 2 || s[0] != 'p') return false;
  for (size_t i = 1; i < s.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// How the rows are ordered by one key.
struct SortOrder {
  bool descending = false;
  bool caseless = false;  // text compared without case
};

// A statement's bound value.
struct Param {
  // Text is the default kind, which bindText() relies on: it fills in only the text.
  enum Kind { Integer, Real, Text, Pointer } kind = Text;
  int64_t integer = 0;
  double real = 0;
  std::string text;
  void* pointer = nullptr;            // Pointer: an object of the query's own
  const char* pointerType = nullptr;  //   and its type, as SQLite checks it
};

void bindParams(sqlite3_stmt* st, const std::vector<Param>& params) {
  for (size_t i = 0; i < params.size(); ++i) {
    const Param& p = params[i];
    // SQLite numbers parameters from 1, and Compiler::bind() hands out "?N" by position in the
    // same vector, so element 0 is ?1.
    const int at = int(i + 1);
    switch (p.kind) {
      case Param::Integer: sqlite3_bind_int64(st, at, p.integer); break;
      case Param::Real: sqlite3_bind_double(st, at, p.real); break;
      // SQLITE_TRANSIENT makes SQLite copy the text. The vectors belong to the Compiler or to a
      // local Statement and can be gone while a background read still steps the statement.
      case Param::Text: sqlite3_bind_text(st, at, p.text.data(), int(p.text.size()), SQLITE_TRANSIENT); break;
      // Only the address is bound, with no destructor, so the object must outlive the statement
      // and must not move. The type string must match the one given to sqlite3_value_pointer(),
      // which otherwise yields null.
      case Param::Pointer: sqlite3_bind_pointer(st, at, p.pointer, p.pointerType, nullptr); break;
    }
  }
}

// ---------------------------------------------------------------- rank
// The score of a document against the full-text query: BM25 over all the
// text columns, with an inverse document frequency that stays positive for
// terms most documents hold (SQLite's own bm25 drops those to nearly 0).
constexpr double kK1 = 1.2;
constexpr double kB = 0.75;

// ready tells filled-in statistics from the empty ones the Compiler hands out, one per branch. The
// object is written once and then read for every later row.
struct RankStatistics {
  bool ready = false;
  std::vector<double> idf;  // per phrase
  double averageLength = 1;
};
// lumora_rank(content [, statistics]): with the second argument, the
// statistics are those of one catalog for the whole query, computed by the
// first row that needs them, so that a first page read through its own
// statements ranks exactly as the full result does.
constexpr const char* kRankStatisticsType = "lumora_rank_statistics";

// xQueryPhrase calls this once for each row that holds the phrase, which gives the document count
// the idf needs. Anything but SQLITE_OK would end the count early.
int countRow(const Fts5ExtensionApi*, Fts5Context*, void* count) {
  ++*static_cast<int64_t*>(count);
  return SQLITE_OK;
}

void rankFunction(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* result, int argc,
                  sqlite3_value** argv) {
  // FTS5 does not pass the table itself among the arguments, so argv[0] is the statistics argument
  // written second in the SQL.
  auto* shared =
      argc >= 1 ? static_cast<RankStatistics*>(sqlite3_value_pointer(argv[0], kRankStatisticsType)) : nullptr;
  // Shared statistics that are not ready count as missing, so the first row fills them in below.
  // Without the argument, the statistics are kept as FTS5 auxiliary data, which lasts for one
  // query of one statement.
  auto* stats = shared ? (shared->ready ? shared : nullptr) : static_cast<RankStatistics*>(api->xGetAuxdata(fts, 0));
  const int columns = api->xColumnCount(fts);
  if (!stats) {
    auto made = std::make_unique<RankStatistics>();
    made->ready = true;
    sqlite3_int64 rows = 0, tokens = 0;
    int rc = api->xRowCount(fts, &rows);
    for (int c = 0; c < columns && rc == SQLITE_OK; ++c) {
      sqlite3_int64 n = 0;
      rc = api->xColumnTotalSize(fts, c, &n);
      tokens += n;
    }
    // The fallback of 1.0 keeps the division in the score defined when the index has no rows or no
    // tokens.
    made->averageLength = rows > 0 && tokens > 0 ? double(tokens) / double(rows) : 1.0;
    for (int p = 0; p < api->xPhraseCount(fts) && rc == SQLITE_OK; ++p) {
      int64_t holding = 0;
      rc = api->xQueryPhrase(fts, p, &holding, countRow);
      // The 1 inside the logarithm keeps the weight above zero. With 1000 rows of which 900 hold
      // the phrase, the ratio is 100.5 / 900.5, or about 0.112, and the weight is about 0.106;
      // without the 1 it would be negative.
      made->idf.push_back(std::log(1.0 + (double(rows - holding) + 0.5) / (double(holding) + 0.5)));
    }
    if (rc != SQLITE_OK) {
      sqlite3_result_error_code(result, rc);
      return;
    }
    if (shared) {
      *shared = std::move(*made);
      stats = shared;
    } else {
      // Ownership passes to FTS5 here. When xSetAuxdata fails it runs the deleter itself before
      // returning, so the error path must not free the object again.
      stats = made.release();
      rc = api->xSetAuxdata(fts, stats, [](void* p) { delete static_cast<RankStatistics*>(p); });
      if (rc != SQLITE_OK) {
        sqlite3_result_error_code(result, rc);
        return;
      }
    }
  }
  std::vector<int> frequency(stats->idf.size(), 0);
  int instances = 0;
  // A failed count leaves no instances, so the row scores 0 and the query goes on.
  if (api->xInstCount(fts, &instances) != SQLITE_OK) instances = 0;
  for (int i = 0; i < instances; ++i) {
    int phrase = 0, column = 0, offset = 0;
    // The column of an instance is not looked at: hits are counted over all columns together, to
    // match a length and an average that are also summed over all columns.
    if (api->xInst(fts, i, &phrase, &column, &offset) == SQLITE_OK && phrase >= 0 &&
        size_t(phrase) < frequency.size())
      ++frequency[size_t(phrase)];
  }
  double length = 0;
  for (int c = 0; c < columns; ++c) {
    int n = 0;
    if (api->xColumnSize(fts, c, &n) == SQLITE_OK) length += n;
  }
  double score = 0;
  for (size_t p = 0; p < frequency.size(); ++p) {
    if (!frequency[p]) continue;
    const double tf = frequency[p];
    // With a document of average length the divisor is tf + 1.2, so one hit gives 2.2 / 2.2 = 1
    // times the idf and two hits give 4.4 / 3.2 = 1.375 times. More hits add less and less, and
    // longer documents need more hits for the same score.
    score += stats->idf[p] * tf * (kK1 + 1) / (tf + kK1 * (1 - kB + kB * length / stats->averageLength));
  }
  sqlite3_result_double(result, score);
}

void registerRank(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  // This is the documented way to reach the FTS5 extension interface: the SQL function fts5()
  // writes the pointer through the bound address. Without FTS5 the statement does not prepare, api
  // stays null and the check below fails.
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_pointer(st, 1, &api, "fts5_api_ptr", nullptr);
    sqlite3_step(st);
  }
  sqlite3_finalize(st);
  if (!api || api->xCreateFunction(api, "lumora_rank", nullptr, rankFunction, nullptr) != SQLITE_OK)
    fail(E_FAIL, "The full-text ranking could not be set up.");
}

// ---------------------------------------------------------------- first page
// A query whose full-text condition many documents meet, sorted by WRITE or
// PATH, reads its first page apart: the documents in that column's index
// order, each tested against the set of documents the full-text condition
// gives (lumora_member), until the page is full. The whole result follows
// in the same read transaction, so the page is its beginning.
constexpr long kPageRows = 100;
// Below this many matches in a catalog the whole result is about as quick.
constexpr size_t kWalkMinMatches = 2000;
constexpr const char* kDocumentSetType = "lumora_document_set";

// One branch's matches together with the budget of its walk. ids must be ascending because
// memberFunction() finds documents by binary search. The object is changed while the statement
// runs, so each walk needs its own.
struct DocumentSet {
  std::vector<int64_t> ids;  // ascending
  int64_t visits = 0;
  int64_t limit = 0;         // documents looked at before giving up
  bool gaveUp = false;
};

void memberFunction(sqlite3_context* context, int, sqlite3_value** argv) {
  auto* set = static_cast<DocumentSet*>(sqlite3_value_pointer(argv[0], kDocumentSetType));
  if (!set) {
    sqlite3_result_error(context, "lumora_member needs a document set", -1);
    return;
  }
  // Documents that hold the text only far down the order: the page is left
  // to the whole result rather than walking the whole index.
  if (++set->visits > set->limit) {
    // An error is how a SQL function stops its statement from within. The flag lets
    // MsidxsRowset::readPage() tell this planned stop from a real failure.
    set->gaveUp = true;
    sqlite3_result_error(context, "the first page gave up", -1);
    return;
  }
  sqlite3_result_int(context, std::binary_search(set->ids.begin(), set->ids.end(), sqlite3_value_int64(argv[1])));
}

// The function is not declared deterministic, since each call counts a visit. DIRECTONLY keeps it
// out of views and triggers stored in a catalog's schema.
void registerMember(sqlite3* db) {
  if (sqlite3_create_function_v2(db, "lumora_member", 2, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr, memberFunction,
                                 nullptr, nullptr, nullptr) != SQLITE_OK)
    fail(E_FAIL, "The first-page search could not be set up.");
}

// ---------------------------------------------------------------- compiling
bool hasWordCharacter(const std::string& s) {
  // A phrase of punctuation alone gives the full-text index nothing to look up. Bytes from 0x80 up
  // count as word characters because they belong to non-ASCII letters in UTF-8. ftsOf() turns down
  // a phrase that fails this test, and contains() then makes it match nothing.
  for (unsigned char c : s)
    if (std::isalnum(c) || c >= 0x80) return true;
  return false;
}

bool searchesText(const Condition& c) { return c.column.empty() || jet::sameName(c.column, "Contents"); }

// The phrase as a full-text query term of the catalog's text tables.
std::string ftsPhrase(const Condition& c) {
  // Quotes inside the phrase are doubled, so say "hi" becomes "say ""hi""" and operators within it
  // stay plain words. The star for a prefix search must stand outside the quotes.
  std::string q = "\"";
  for (char ch : c.phrase) {
    if (ch == '"') q += '"';
    q += ch;
  }
  q += '"';
  if (c.prefix) q += " *";
  return q;
}

// The full-text query of a condition that the document text alone can
// answer (CONTAINS on ALL or Contents, with AND, OR and AND NOT), or nullopt.
std::optional<std::string> ftsOf(const Condition& c) {
  switch (c.kind) {
    case Condition::Contains:
      if (!searchesText(c) || c.match != Condition::Phrase || !hasWordCharacter(c.phrase)) return std::nullopt;
      // The column filter limits the term to the contents column; without it the term searches
      // every column of the table.
      return (c.column.empty() ? std::string() : std::string("contents : ")) + ftsPhrase(c);
    case Condition::Or: {
      std::string out;
      for (const auto& child : c.children) {
        auto m = ftsOf(*child);
        // One alternative the index cannot answer spoils the whole OR, since rows that meet only
        // that alternative would be missed. condition() then compiles the children one by one.
        if (!m) return std::nullopt;
        out += (out.empty() ? "(" : " OR (") + *m + ")";
      }
      return out;
    }
    case Condition::And: {
      std::string positive;
      std::vector<std::string> negative;
      for (const auto& child : c.children) {
        // NOT in FTS5 takes something away from a left side and cannot stand alone. Negated
        // children are therefore collected here and applied once all the positive ones are joined.
        if (child->kind == Condition::Not) {
          auto m = ftsOf(*child->children[0]);
          if (!m) return std::nullopt;
          negative.push_back(*m);
        } else {
          auto m = ftsOf(*child);
          if (!m) return std::nullopt;
          positive += (positive.empty() ? "(" : " AND (") + *m + ")";
        }
      }
      // With nothing but negated children there is no set to subtract from.
      if (positive.empty()) return std::nullopt;
      // Each round wraps what is there so far. For a, NOT b and NOT c the text grows from (a) to
      // ((a)) NOT (b) and then to (((a)) NOT (b)) NOT (c).
      for (const std::string& n : negative) positive = "(" + positive + ") NOT (" + n + ")";
      return positive;
    }
    default:
      return std::nullopt;
  }
}

// The phrases that rank the rows: CONTAINS on the text not under a NOT.
void rankPhrases(const Condition& c, std::vector<std::string>& out) {
  // A NOT falls to the default case and is not descended into, so a text the rows must lack does
  // not add to their score. Each CONTAINS is taken by itself, even inside an OR that ftsOf()
  // refuses as a whole.
  switch (c.kind) {
    case Condition::And:
    case Condition::Or:
      for (const auto& child : c.children) rankPhrases(*child, out);
      return;
    case Condition::Contains:
      if (auto m = ftsOf(c)) out.push_back(*m);
      return;
    default:
      return;
  }
}

// Turns one parsed SELECT into SQL text and its bound values, one branch per named catalog. The
// constructor does the whole compilation; members() and page() later build extra statements from
// the same parts. It keeps references and pointers into its arguments, so they must outlive it.
class Compiler {
 public:
  Compiler(const msidxs::SelectStatement& select, const std::map<std::string, msidxs::SetStatement>& names,
           const std::vector<CatalogFile>& files, const std::vector<size_t>& branches,
           std::vector<RankStatistics>& statistics)
      : names_(names), files_(files), branches_(branches), statistics_(statistics) {
    // Sized before any branch is built, because branch() binds the addresses of the elements.
    // Resizing the vector afterwards would leave those pointers dangling.
    statistics_.assign(branches.size(), RankStatistics{});
    // Every column first, so that an unknown one fails before anything runs.
    for (const std::string& c : select.columns) visible_.push_back(resolve(c));
    // Literals are checked here too, and compare() later dereferences the parsed values without
    // testing them.
    if (select.where) resolveCondition(*select.where);
    for (const msidxs::SortKey& k : select.orderBy) sortColumns_.push_back(resolve(k.column));

    if (select.where) {
      std::vector<std::string> phrases;
      rankPhrases(*select.where, phrases);
      // Phrases are joined with OR even where the query says AND, so a row is scored on each
      // phrase it holds.
      for (const std::string& p : phrases) rankMatch_ += (rankMatch_.empty() ? "(" : " OR (") + p + ")";
      const Condition& w = *select.where;
      if (w.kind == Condition::And) {
        for (const auto& child : w.children) conjuncts_.push_back(child.get());
      } else {
        conjuncts_.push_back(&w);
      }
    }
    // Conditions on the document text that every row must meet drive the
    // query from the full-text index; its negated ones join them there.
    std::vector<std::string> excluded;
    std::vector<const Condition*> negatedText;
    for (const Condition* c : conjuncts_) {
      // Three ways for a top-level condition: text the index can answer goes to driving_, a
      // negated text condition waits in excluded, and the rest becomes plain SQL conditions in
      // rest_.
      if (auto m = ftsOf(*c)) {
        driving_ += (driving_.empty() ? "(" : " AND (") + *m + ")";
      } else if (auto n = c->kind == Condition::Not ? ftsOf(*c->children[0]) : std::nullopt) {
        excluded.push_back(*n);
        negatedText.push_back(c);
      } else {
        rest_.push_back(c);
      }
    }
    // Without a positive text condition the negated ones have nothing to be subtracted from, so
    // they go back among the ordinary conditions and are compiled as NOT (docid IN ...).
    if (driving_.empty()) rest_.insert(rest_.end(), negatedText.begin(), negatedText.end());
    else
      for (const std::string& n : excluded) driving_ = "(" + driving_ + ") NOT (" + n + ")";

    for (const Column& c : visible_) {
      columns_.push_back(ColumnInfo{c.name, {}, {}, adoType(c.type), definedSize(c.type), false});
      types_.push_back(c.type);
    }

    // Each row gives the rank's score, what the rows are ordered by (with
    // the catalog's place and the document as the last keys, so that equal
    // rows keep the order in which the catalogs give them), then the
    // selected columns. The rows are sorted here, which spares SQLite's
    // sorter its large allocations.
    for (size_t k = 0; k < sortColumns_.size(); ++k)
      order_.push_back({select.orderBy[k].descending, sortColumns_[k].type.kind == Kind::Text});
    // UNION ALL keeps duplicates, so a catalog named twice in the statement gives its rows twice,
    // each time as a branch of its own.
    for (size_t b = 0; b < branches.size(); ++b) {
      if (b) sql_ += " UNION ALL ";
      sql_ += branch(b, Form::Full, nullptr, 0);
    }
  }

  // Gives (rank score, sort keys..., [order of equal rows,] columns...) of
  // every row; the order of equal rows when there are sort keys.
  const std::string& sql() const { return sql_; }
  const std::vector<SortOrder>& order() const { return order_; }
  const std::vector<Param>& params() const { return params_; }
  std::vector<ColumnInfo> columns() const { return columns_; }
  std::vector<Type> types() const { return types_; }
  bool ranked() const { return usesRank(); }
  bool fullText() const { return !rankMatch_.empty(); }

  // Whether a first page can be read apart: the rows are sorted by WRITE or
  // PATH alone (both indexed) and a full-text condition drives the query.
  bool pageable() const {
    // The text condition must drive the query because the walk tests documents against the set
    // that members() reads with driving_. Several sort keys, or another column, rule the page out.
    return sortColumns_.size() == 1 && !driving_.empty() &&
           (sortColumns_[0].builtin == Builtin::Write || sortColumns_[0].builtin == Builtin::Path);
  }
  struct Statement {
    std::string sql;
    std::vector<Param> params;
  };
  // The documents of branch `b` that the driving full-text condition gives,
  // in ascending order.
  Statement members(size_t b) {
    Statement out;
    // Binding is pointed at the new statement's own list so that its placeholders start at ?1,
    // then put back. The main statement's list stays as it was.
    target_ = &out.params;
    out.sql = "SELECT rowid FROM " + files_[branches_[b]].schema + ".content WHERE content MATCH " +
              bindText(driving_);
    target_ = &params_;
    return out;
  }
  // The first `rows` rows of branch `b` in the result's order, the same
  // values as the whole statement gives: walking the sort column's index
  // and testing `walk`, or (without it) from the full-text index.
  Statement page(size_t b, DocumentSet* walk, long rows) {
    Statement out;
    target_ = &out.params;
    // To be called only when pageable() holds, since these two forms read the first sort column.
    // Driven serves a branch with few matches: SQLite then sorts those instead of walking an
    // index.
    out.sql = branch(b, walk ? Form::Walk : Form::Driven, walk, rows);
    target_ = &params_;
    return out;
  }

 private:
  enum class Form { Full, Walk, Driven };

  std::string bind(Param p) {
    // The explicit number ties a placeholder to its value whatever the order in which the SQL
    // pieces are joined. It also lets one value appear several times, as happens when rankValue()
    // repeats rankSql_.
    target_->push_back(std::move(p));
    return "?" + std::to_string(target_->size());
  }
  std::string bindPointer(void* pointer, const char* type) {
    Param p;
    p.kind = Param::Pointer;
    p.pointer = pointer;
    p.pointerType = type;
    return bind(std::move(p));
  }
  std::string bindText(std::string s) {
    Param p;
    p.text = std::move(s);
    return bind(std::move(p));
  }
  std::string bindInteger(int64_t n) {
    Param p;
    p.kind = Param::Integer;
    p.integer = n;
    return bind(std::move(p));
  }

  Column resolve(const std::string& written) {
    const std::string key = upper(written);
    // Names are looked up in upper case, the form in which the session stores declared names. The
    // cache also serves as the record of every column the statement uses, which usesRank()
    // searches for RANK.
    if (auto it = resolved_.find(key); it != resolved_.end()) return it->second;
    Column c;
    bool found = false;
    for (const BuiltinColumn& b : kBuiltins)
      if (key == b.name) {
        c.name = b.name;
        c.builtin = b.builtin;
        c.type = b.type;
        found = true;
      }
    // A declared name wins over a friendly name kept in a catalog. Among the catalogs, the first
    // one that knows the friendly name settles which property is meant.
    if (!found) {
      if (auto it = names_.find(key); it != names_.end()) {
        c.name = it->second.name;
        c.set = it->second.set;
        c.id = it->second.id;
        c.propertyName = it->second.propertyName;
        found = true;
      }
    }
    for (size_t f = 0; f < files_.size() && !found; ++f)
      for (const Property& p : files_[f].properties)
        if (!p.friendly.empty() && jet::sameName(p.friendly, written)) {
          c.name = p.friendly;
          c.set = p.set;
          c.id = p.id;
          c.propertyName = p.name;
          found = true;
          break;
        }
    if (!found) {
      if (jet::sameName(written, "CONTENTS"))
        badQuery("The column Contents can only be searched with CONTAINS.");
      badQuery("The column '" + written +
               "' is not known: name PATH, FILENAME, SIZE, WRITE, ATTRIB, RANK, a property declared with SET "
               "PROPERTYNAME, or a property the catalog keeps.");
    }
    if (c.builtin == Builtin::None) {
      c.type = Type{Kind::Text, VT_BSTR};  // when no catalog keeps it: always null
      // The first catalog that keeps the property decides its type for the whole result, since one
      // result column can have only one type.
      for (const CatalogFile& f : files_)
        if (const Property* p = f.find(c)) {
          c.type = typeOfVartype(p->vt);
          break;
        }
    }
    resolved_.emplace(key, c);
    return c;
  }

  void resolveCondition(const Condition& c) {
    // Walks down to every leaf so that an unknown column or an unfit value fails here, with a
    // message that names it, before any SQL is written.
    for (const auto& child : c.children) resolveCondition(*child);
    if (c.kind == Condition::Contains) {
      if (!searchesText(c)) {
        const Column col = resolve(c.column);
        if (col.builtin != Builtin::None && col.builtin != Builtin::Path && col.builtin != Builtin::FileName)
          badQuery("CONTAINS cannot search the column " + col.name + ": it holds no text.");
      }
    } else if (c.kind == Condition::Compare || c.kind == Condition::IsNull || c.kind == Condition::Like) {
      const Column col = resolve(c.column);
      if (c.kind == Condition::Like && col.type.kind == Kind::Rank)
        badQuery("LIKE cannot compare the column RANK: it holds numbers.");
      if (c.kind == Condition::Compare) checkValue(col, c.value);
    }
  }

  // ------------------------------------------------------------ values
  static std::optional<Param> numberOf(const std::string& written) {
    // Tries hexadecimal, then a whole number, then a real. nullopt means the text is no number at
    // all.
    const std::string t = trim(written);
    if (t.empty()) return std::nullopt;
    size_t i = 0;
    bool negative = false;
    if (t[i] == '-' || t[i] == '+') negative = t[i++] == '-';
    Param p;
    if (t.size() > i + 2 && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X')) {
      const std::string digits = t.substr(i + 2);
      if (digits.empty() || digits.size() > 16 ||
          digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return std::nullopt;
      p.kind = Param::Integer;
      // Sixteen digits fill all 64 bits, so a value with the top bit set becomes negative:
      // 0xFFFFFFFFFFFFFFFF gives -1.
      p.integer = int64_t(std::strtoull(digits.c_str(), nullptr, 16));
      if (negative) p.integer = -p.integer;
      return p;
    }
    const char* s = t.c_str();
    char* end = nullptr;
    errno = 0;
    const long long n = std::strtoll(s, &end, 10);
    // Errno catches overflow, so a whole number too large for 64 bits falls through to strtod and
    // becomes a real, as "1.5" does because of the text left after the 1.
    if (end && *end == '\0' && errno == 0) {
      p.kind = Param::Integer;
      p.integer = n;
      return p;
    }
    errno = 0;
    const double d = std::strtod(s, &end);
    // Text with something left over is refused, and so are "inf" and "nan", which strtod itself
    // accepts.
    if (!end || *end != '\0' || end == s || !std::isfinite(d)) return std::nullopt;
    p.kind = Param::Real;
    p.real = d;
    return p;
  }

  // Any non-zero number counts as true. The text is put in upper case first, which numberOf()
  // allows for by accepting both 0x and 0X.
  static std::optional<bool> boolOf(const msidxs::Literal& v) {
    const std::string t = upper(trim(v.text));
    if (t == "TRUE") return true;
    if (t == "FALSE") return false;
    if (auto n = numberOf(t)) return n->kind == Param::Integer ? n->integer != 0 : n->real != 0;
    return std::nullopt;
  }

  [[noreturn]] static void badValue(const Column& col, const msidxs::Literal& v, const char* needs) {
    badQuery("The value '" + v.text + "' cannot be compared with " + col.name + ", which needs " + needs + ".");
  }

  // Must refuse every literal that numberOf(), boolOf() or ticksOfDate() cannot read, because
  // compare() and its date branch dereference their results directly. Text columns take any
  // literal.
  void checkValue(const Column& col, const msidxs::Literal& v) {
    switch (col.type.kind) {
      case Kind::Integer: case Kind::Real: case Kind::Rank:
        if (!numberOf(v.text)) badValue(col, v, "a number");
        break;
      case Kind::Bool:
        if (!boolOf(v)) badValue(col, v, "true, false or a number");
        break;
      case Kind::Date:
        if (v.kind != msidxs::Literal::Text || !ticksOfDate(v.text))
          badValue(col, v, "a date such as '2003/01/15 13:45:00'");
        break;
      default:
        break;
    }
  }

  // ------------------------------------------------------------ SQL
  // The raw value of a column in one catalog: text, a number, ticks, the
  // rank's score.
  std::string expr(const Column& c, const CatalogFile& f) const {
    // A property this catalog does not keep becomes NULL, so each branch still has the same number
    // of columns and a comparison with it is never true. For RANK, rankSql_ must already be set
    // for the current branch.
    if (c.builtin == Builtin::Rank) return rankSql_;
    for (const BuiltinColumn& b : kBuiltins)
      if (b.builtin == c.builtin && b.sql) return b.sql;
    const Property* p = f.find(c);
    return p ? "d." + p->column : "NULL";
  }

  // RANK as compared in a condition.
  std::string rankValue() const {
    // Maps a score s to 1000 * s / (s + 1), the same scale as MsidxsRowset::rankOf(): 1 gives 500
    // and 3 gives 750. A row without a score gets 0 if the query searches text and 1000 if it does
    // not. The .0 keeps the arithmetic in reals.
    return "(CASE WHEN " + rankSql_ + " IS NULL THEN " + (fullText() ? "0" : "1000") + ".0 ELSE 1000.0 * max(" +
           rankSql_ + ", 0.0) / (max(" + rankSql_ + ", 0.0) + 1.0) END)";
  }

  std::string compare(const Condition& c, const CatalogFile& f) {
    const Column col = resolve(c.column);
    const std::string e = expr(col, f);
    const std::string& op = c.op;
    switch (col.type.kind) {
      case Kind::ExactText:
        return e + " " + op + " " + bindText(c.value.text);
      case Kind::Text:
        // NOCASE folds ASCII letters only, which is also what the rowset's compare() does when it
        // sorts a Text column.
        return e + " " + op + " " + bindText(c.value.text) + " COLLATE NOCASE";
      case Kind::Integer:
      case Kind::Real:
        return e + " " + op + " " + bind(*numberOf(c.value.text));
      case Kind::Rank:
        return rankValue() + " " + op + " " + bind(*numberOf(c.value.text));
      case Kind::Bool:
        // Folds any stored non-zero value to 1, so a true kept as -1 still equals a literal TRUE.
        return "(" + e + " <> 0) " + op + " " + bindInteger(*boolOf(c.value) ? 1 : 0);
      case Kind::Date: {
        // Dates count whole seconds, as their values do.
        const int64_t t = *ticksOfDate(c.value.text);
        // A stored time may have a fraction of a second, so the literal stands for the range from
        // t up to but not including next, 10000000 ticks later. Equality tests for that range, >
        // begins at next, and <= ends just before it.
        const int64_t next = t + kTicksPerSecond;
        if (op == "=") return "(" + e + " >= " + bindInteger(t) + " AND " + e + " < " + bindInteger(next) + ")";
        if (op == "!=") return "(" + e + " < " + bindInteger(t) + " OR " + e + " >= " + bindInteger(next) + ")";
        if (op == "<") return e + " < " + bindInteger(t);
        if (op == "<=") return e + " < " + bindInteger(next);
        if (op == ">") return e + " >= " + bindInteger(next);
        return e + " >= " + bindInteger(t);
      }
    }
    return "0";
  }

  std::string like(const Condition& c, const CatalogFile& f) {
    const Column col = resolve(c.column);
    std::string e = expr(col, f);
    // Dates are matched as text in the form "2003/01/15 13:45:00". Dividing by 10000000 turns
    // ticks into seconds, and subtracting 11644473600 moves the start from 1601 to 1970, as
    // 'unixepoch' expects. Other non-text values are matched on their decimal digits.
    if (col.type.kind == Kind::Date)
      e = "strftime('%Y/%m/%d %H:%M:%S', " + e + " / 10000000 - 11644473600, 'unixepoch')";
    else if (col.type.kind != Kind::Text && col.type.kind != Kind::ExactText)
      e = "CAST(" + e + " AS TEXT)";
    return e + (c.negated ? " NOT LIKE " : " LIKE ") + bindText(c.value.text);
  }

  std::string contains(const Condition& c, const CatalogFile& f) {
    if (c.match == Condition::Everything) return "1";
    if (!hasWordCharacter(c.phrase)) return "0";
    if (searchesText(c)) return "0";  // unreachable: ftsOf answers these
    const Column col = resolve(c.column);
    if (col.builtin == Builtin::Path || col.builtin == Builtin::FileName) {
      std::string pattern = "%";
      // The phrase is searched as a plain substring, so LIKE's wildcards and the escape character
      // itself are escaped: 50%_a becomes %50\%\_a%.
      for (char ch : c.phrase) {
        if (ch == '%' || ch == '_' || ch == '\\') pattern += '\\';
        pattern += ch;
      }
      pattern += '%';
      return expr(col, f) + " LIKE " + bindText(pattern) + " ESCAPE '\\'";
    }
    // The document id sits above the low ten bits of a propertytext rowid: 5123 >> 10 is 5. The
    // test on prop is needed because the table holds the text of more than one property.
    return "d.docid IN (SELECT rowid >> 10 FROM " + f.schema + ".propertytext WHERE propertytext MATCH " +
           bindText(ftsPhrase(c)) + " AND prop = " + bindText(col.keyText()) + " COLLATE NOCASE)";
  }

  std::string condition(const Condition& c, const CatalogFile& f) {
    // Tried on the whole subtree first, so a group of text conditions costs one index lookup
    // instead of one per phrase.
    if (auto m = ftsOf(c))
      return "d.docid IN (SELECT rowid FROM " + f.schema + ".content WHERE content MATCH " + bindText(*m) + ")";
    switch (c.kind) {
      case Condition::And:
      case Condition::Or: {
        // The brackets keep an OR inside an AND together once the pieces are joined.
        std::string out;
        for (const auto& child : c.children)
          out += (out.empty() ? "(" : (c.kind == Condition::And ? " AND " : " OR ")) + condition(*child, f);
        return out + ")";
      }
      case Condition::Not:
        return "NOT (" + condition(*c.children[0], f) + ")";
      case Condition::IsNull: {
        const Column col = resolve(c.column);
        const std::string e = col.type.kind == Kind::Rank ? rankValue() : expr(col, f);
        return e + (c.negated ? " IS NOT NULL" : " IS NULL");
      }
      case Condition::Like:
        return like(c, f);
      case Condition::Compare:
        return compare(c, f);
      case Condition::Contains:
        return contains(c, f);
    }
    return "0";
  }

  // Builds the SELECT of one branch. The order of the steps matters: the source comes first, then
  // rankSql_, and only then the conditions and the column list, since both read rankSql_ through
  // expr() and rankValue(). The three forms differ only in where rows come from and whether they
  // are cut short, so they must give the same columns.
  std::string branch(size_t b, Form form, DocumentSet* walk, long rows) {
    const CatalogFile& f = files_[branches_[b]];
    const std::string& s = f.schema;
    const bool wantRank = usesRank();
    std::string from;
    std::vector<std::string> where;
    if (form == Form::Walk) {
      from = s + ".documents AS d";
      where.push_back("lumora_member(" + bindPointer(walk, kDocumentSetType) + ", d.docid)");
    } else if (!driving_.empty()) {
      // The full-text index gives the matching rowids and each is joined to its document;
      // content.rowid and docid are the same number.
      from = s + ".content JOIN " + s + ".documents AS d ON d.docid = content.rowid";
      where.push_back("content MATCH " + bindText(driving_));
    } else {
      from = s + ".documents AS d";
    }
    if (wantRank && fullText()) {
      const std::string statistics = bindPointer(&statistics_[b], kRankStatisticsType);
      if (form == Form::Walk) {
        // Only the page's rows are ranked.
        rankSql_ = "(SELECT lumora_rank(content, " + statistics + ") FROM " + s + ".content WHERE content MATCH " +
                   bindText(rankMatch_) + " AND rowid = d.docid)";
      } else {
        // A left join, because a row can meet the conditions without holding a ranked phrase, for
        // example through the other side of an OR. Its score is then NULL rather than the row
        // being lost.
        from += " LEFT JOIN (SELECT rowid AS id, lumora_rank(content, " + statistics + ") AS score FROM " + s +
                ".content WHERE content MATCH " + bindText(rankMatch_) + ") AS r ON r.id = d.docid";
        rankSql_ = "r.score";
      }
    } else {
      rankSql_ = "NULL";
    }
    for (const Condition* c : rest_) where.push_back(condition(*c, f));

    // The score always comes first, even when it is NULL, so the rowset finds the sort keys and
    // columns at fixed places.
    std::string list = rankSql_;
    for (const Column& c : sortColumns_) list += ", " + expr(c, f);
    // Puts the branch number above the document id, so equal rows sort by branch and then by
    // document. Branch 2 and document 7 give 2199023255552 + 7. This holds while document ids stay
    // below 2 to the power 40.
    if (!sortColumns_.empty()) list += ", " + std::to_string(int64_t(b) << 40) + " + d.docid";
    // A selected RANK needs no value of its own: the rowset computes it from the score in the
    // first cell.
    for (const Column& c : visible_) list += ", " + (c.builtin == Builtin::Rank ? std::string("NULL") : expr(c, f));
    std::string out = "SELECT " + list + " FROM " + from;
    for (size_t i = 0; i < where.size(); ++i) out += (i ? " AND " : " WHERE ") + where[i];
    // The key and d.docid order the page as the rowset later sorts the full result, with ascending
    // ids also under DESC. If the two orders differed, the page would not be the beginning of the
    // result.
    if (form != Form::Full)
      out += " ORDER BY " + expr(sortColumns_[0], f) + (order_[0].descending ? " DESC" : "") + ", d.docid LIMIT " +
             std::to_string(rows);
    return out;
  }

  // RANK counts wherever it occurs, in the selected columns, a condition or the sort keys, since
  // all of them go through resolve(). Without it the scoring subquery is left out altogether.
  bool usesRank() const {
    for (const auto& [key, c] : resolved_)
      if (c.builtin == Builtin::Rank) return true;
    return false;
  }

  const std::map<std::string, msidxs::SetStatement>& names_;
  const std::vector<CatalogFile>& files_;
  const std::vector<size_t>& branches_;
  std::vector<RankStatistics>& statistics_;  // per branch
  std::vector<Param>* target_ = &params_;    // where bind() puts values
  std::string driving_;
  std::vector<const Condition*> rest_;
  std::unordered_map<std::string, Column> resolved_;
  std::vector<Column> visible_;
  std::vector<Column> sortColumns_;
  std::vector<const Condition*> conjuncts_;
  std::string rankMatch_;
  std::string rankSql_ = "NULL";
  std::string sql_;
  std::vector<SortOrder> order_;
  std::vector<Param> params_;
  std::vector<ColumnInfo> columns_;
  std::vector<Type> types_;
};

// ---------------------------------------------------------------- connections
// Read-only connections to sets of catalog files, kept between queries so
// that their page caches stay warm. A connection is reused only while every
// file is still the one it opened (a catalog emptied and made again is a new
// file).
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// A file that cannot be examined gives nullopt, which stillOpens() treats as different from every
// recorded identity.
std::optional<FileIdentity> identityOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

class CatalogConnection {
 public:
  CatalogConnection(const CatalogConnection&) = delete;
  ~CatalogConnection() {
    // sqlite3_close() refuses while a statement is unfinalized, so whoever gets a statement from
    // prepare() must finalize it before the connection goes away. Closing also ends a transaction
    // that is still open.
    if (db_) sqlite3_close(db_);
  }

  // Opens the files (the first as "main", the others attached in order).
  static std::unique_ptr<CatalogConnection> open(std::vector<CatalogFile>& files) {
    std::unique_ptr<CatalogConnection> c(new CatalogConnection());
    // Paths are joined in order, and take() builds its key the same way. The order matters because
    // the schema names main, c1 and so on follow it.
    for (const CatalogFile& f : files) c->key_ += f.path + '\n';
    const CatalogFile& first = files[0];
    if (sqlite3_open_v2(uriOf(first.path).c_str(), &c->db_,
                        SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
      c->cannotOpen(first);
    // Waits up to ten seconds for a lock held by a writer before a read fails.
    sqlite3_busy_timeout(c->db_, 10000);
    sqlite3_exec(c->db_, "PRAGMA query_only = 1; PRAGMA temp_store = MEMORY", nullptr, nullptr, nullptr);
    registerRank(c->db_);
    registerMember(c->db_);
    for (size_t i = 1; i < files.size(); ++i) {
      // The path can be bound as a value but the schema name cannot; that name is made by
      // runSelect().
      sqlite3_stmt* st = c->prepare("ATTACH DATABASE ?1 AS " + files[i].schema);
      const std::string uri = uriOf(files[i].path);
      sqlite3_bind_text(st, 1, uri.c_str(), int(uri.size()), SQLITE_TRANSIENT);
      const int rc = sqlite3_step(st);
      sqlite3_finalize(st);
      if (rc != SQLITE_DONE) c->cannotOpen(files[i]);
    }
    for (const CatalogFile& f : files) {
      // Room for the pages of a large catalog; used as they are read.
      sqlite3_exec(c->db_, ("PRAGMA " + f.schema + ".cache_size = -32000").c_str(), nullptr, nullptr, nullptr);
      // Stored in the order of files, which stillOpens() relies on when it compares index by
      // index.
      auto id = identityOf(f.path);
      if (!id) c->cannotOpen(f);
      c->identities_.push_back(*id);
    }
    return c;
  }

  const std::string& key() const { return key_; }
  // One read transaction: every statement of a query sees the catalogs at
  // one moment. end() says whether the connection may be used again.
  void begin() {
    // A plain BEGIN takes its view of a database at the first read, not here. runSelect() calls
    // load() next, so the format check and the property list belong to the same transaction as the
    // rows.
    char* err = nullptr;
    if (sqlite3_exec(db_, "BEGIN", nullptr, nullptr, &err) != SQLITE_OK) {
      const std::string why = err ? err : "";
      sqlite3_free(err);
      fail(E_FAIL, "The catalogs could not be read: " + why);
    }
  }
  // Autocommit being on means no transaction is open any more, as after an error on which SQLite
  // rolled back by itself; there is nothing to commit then.
  bool end() { return sqlite3_get_autocommit(db_) || sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK; }
  bool stillOpens(const std::vector<CatalogFile>& files) const {
    for (size_t i = 0; i < files.size(); ++i)
      if (identityOf(files[i].path) != identities_[i]) return false;
    return true;
  }
  sqlite3* db() const { return db_; }

  // Checks each catalog's format and reads its property columns.
  void load(std::vector<CatalogFile>& files) {
    // Run for every query, also on a pooled connection, so that properties added since the last
    // query are seen.
    for (CatalogFile& f : files) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db_, ("SELECT value FROM " + f.schema + ".meta WHERE key = 'schema'").c_str(), -1, &st,
                             nullptr) != SQLITE_OK) {
        sqlite3_finalize(st);
        cannotOpen(f);
      }
      const int rc = sqlite3_step(st);
      // A missing row counts as version 0 and so is reported as an unknown format, while a failed
      // read is reported as a catalog that cannot be read.
      const int version = rc == SQLITE_ROW ? sqlite3_column_int(st, 0) : 0;
      sqlite3_finalize(st);
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) cannotOpen(f);
      if (version != kSchemaVersion)
        fail(E_FAIL, "The catalog \"" + f.name + "\" (" + f.path + ") has a format this program does not read.");
      st = prepare("SELECT col, propset, propid, propname, vartype, friendly FROM " + f.schema + ".properties");
      int step;
      f.properties.clear();
      while ((step = sqlite3_step(st)) == SQLITE_ROW) {
        Property p;
        auto text = [&](int i) {
          const unsigned char* t = sqlite3_column_text(st, i);
          // The byte count is asked for after the text, since sqlite3_column_bytes() describes the
          // value as last converted. With it, text containing a NUL is kept whole.
          return t ? std::string(reinterpret_cast<const char*>(t), size_t(sqlite3_column_bytes(st, i)))
                   : std::string();
        };
        p.column = text(0);
        auto set = guidFromString(text(1));
        // A row with an unusable column name or set is passed over; the other properties of the
        // catalog stay available.
        if (!isColumnName(p.column) || !set) continue;
        p.set = *set;
        // The name is kept only for properties without an id, the split that CatalogFile::find()
        // expects.
        if (sqlite3_column_type(st, 2) != SQLITE_NULL) p.id = uint32_t(sqlite3_column_int64(st, 2));
        else p.name = text(3);
        p.vt = VARTYPE(sqlite3_column_int(st, 4));
        p.friendly = text(5);
        f.properties.push_back(std::move(p));
      }
      sqlite3_finalize(st);
      if (step != SQLITE_DONE) cannotOpen(f);
    }
  }

  sqlite3_stmt* prepare(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db_, sql.c_str(), int(sql.size()), 0, &st, nullptr) != SQLITE_OK) {
      // The message is copied before finalizing, which may replace it.
      const std::string why = sqlite3_errmsg(db_);
      sqlite3_finalize(st);
      fail(E_FAIL, "The content index query could not be prepared: " + why);
    }
    return st;
  }

 private:
  CatalogConnection() = default;
  [[noreturn]] void cannotOpen(const CatalogFile& f) {
    const std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
    fail(E_FAIL, "The catalog \"" + f.name + "\" cannot be read (" + f.path + "): " + why);
  }
  sqlite3* db_ = nullptr;
  std::string key_;
  std::vector<FileIdentity> identities_;
};

class ConnectionPool {
 public:
  static ConnectionPool& instance() {
    static ConnectionPool* pool = new ConnectionPool();  // lives as long as the process
    return *pool;
  }

  std::unique_ptr<CatalogConnection> take(std::vector<CatalogFile>& files) {
    std::string key;
    for (const CatalogFile& f : files) key += f.path + '\n';
    std::unique_ptr<CatalogConnection> found;
    {
      // The connection leaves the list while the lock is held, so no two queries get the same one.
      // Checking the files and opening a new connection happen after the lock is released.
      std::lock_guard lock(mu_);
      for (auto it = idle_.begin(); it != idle_.end(); ++it)
        if ((*it)->key() == key) {
          found = std::move(*it);
          idle_.erase(it);
          break;
        }
    }
    // A connection whose file has been replaced would go on reading the old file, so it is closed
    // here and a new one is opened.
    if (found && !found->stillOpens(files)) found.reset();
    return found ? std::move(found) : CatalogConnection::open(files);
  }

  void give(std::unique_ptr<CatalogConnection> c) {
    // Declared before the lock so that it is destroyed after it: an evicted connection is closed
    // without holding up other queries.
    std::unique_ptr<CatalogConnection> evicted;
    std::lock_guard lock(mu_);
    idle_.push_front(std::move(c));
    if (idle_.size() > kIdle) {
      evicted = std::move(idle_.back());
      idle_.pop_back();
    }
  }

 private:
  static constexpr size_t kIdle = 4;
  std::mutex mu_;
  std::deque<std::unique_ptr<CatalogConnection>> idle_;  // most recent first
};

// ---------------------------------------------------------------- the rows
// Values kept compactly in large blocks, so that reading a big result costs
// a few allocations rather than several per row; each row becomes VARIANTs
// only when it is fetched.
struct Cell {
  // A new cell is NULL, so pushing one without filling it in records a NULL. text is not owned; it
  // points into the TextStore kept beside the cells.
  enum Kind : uint8_t { Null, Integer, Real, Text } kind = Null;
  uint32_t size = 0;  // Text: bytes
  union {
    int64_t integer;
    double real;
    const char* text;
  };
  Cell() : integer(0) {}
};

template <class T, size_t kPerBlock>
class BlockList {
 public:
  T& push() {
    // Blocks are allocated whole and never moved, so the reference returned stays valid while more
    // are pushed. With 4096 per block, the element at index 4096 starts the second block.
    if (count_ % kPerBlock == 0) blocks_.push_back(std::make_unique<T[]>(kPerBlock));
    return blocks_.back()[count_++ % kPerBlock];
  }
  const T& operator[](size_t i) const { return blocks_[i / kPerBlock][i % kPerBlock]; }
  size_t size() const { return count_; }
  void clear() {
    blocks_.clear();
    count_ = 0;
  }

 private:
  std::vector<std::unique_ptr<T[]>> blocks_;
  size_t count_ = 0;
};

class TextStore {
 public:
  // Copies the bytes and returns an address that holds until clear(), because growing the vectors
  // moves only the pointers to the blocks. The text is not NUL-terminated; Cell::size gives its
  // end.
  const char* add(const unsigned char* text, size_t size) {
    // Anything over 16384 bytes goes apart, so starting a new shared block wastes less than a
    // quarter of the old one.
    if (size > kBlock / 4) {  // a long text gets a block of its own
      large_.push_back(std::make_unique<char[]>(size ? size : 1));
      std::memcpy(large_.back().get(), text, size);
      return large_.back().get();
    }
    if (blocks_.empty() || used_ + size > kBlock) {
      blocks_.push_back(std::make_unique<char[]>(kBlock));
      used_ = 0;
    }
    char* at = blocks_.back().get() + used_;
    std::memcpy(at, text, size);
    used_ += size;
    return at;
  }
  void clear() {
    blocks_.clear();
    large_.clear();
    used_ = 0;
  }

 private:
  static constexpr size_t kBlock = 1 << 16;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::vector<std::unique_ptr<char[]>> large_;
  size_t used_ = 0;
};

// The rows of a statement as read: per row the rank's score, the sort keys
// (and, with keys, the order of equal rows), then the columns.
struct ReadRows {
  size_t width = 0;  // cells per row
  size_t rows = 0;
  BlockList<Cell, 4096> cells;
  TextStore text;
  // Sorting rearranges these numbers and leaves the cells in place. Cell c of row r is at r *
  // width + c.
  std::vector<uint32_t> order;  // rows in the result's order
  void clear() {
    cells.clear();
    text.clear();
    order.clear();
    rows = 0;
  }
};

// The rows of a SELECT. All are read in one read transaction (one moment of
// the catalogs), then sorted. A first page read apart is served while the
// whole result is read on a thread of the rowset's own; the connection goes
// back to the pool as soon as the last row is read.
class MsidxsRowset : public Rowset {
 public:
  MsidxsRowset() = default;
  ~MsidxsRowset() override {
    // The reader thread uses this object's members, its statistics among them, so it must end
    // before they are destroyed. Interrupting first keeps the join from waiting for the whole
    // result to be read.
    interrupt();
    if (reader_.joinable()) reader_.join();
  }

  // The statistics of the rank, per branch of the statement.
  std::vector<RankStatistics>& statistics() { return statistics_; }

  void configure(std::vector<ColumnInfo> columns, std::vector<Type> types, bool fullText, bool ranked,
                 std::vector<SortOrder> order) {
    columns_ = std::move(columns);
    types_ = std::move(types);
    fullText_ = fullText;
    ranked_ = ranked;
    order_ = std::move(order);
    keys_ = order_.size();
    // One cell for the score, one per sort key, one for the order of equal rows when there are
    // keys, then the columns: one key and three columns make 6, no key and three columns make 4.
    // It must match the list that Compiler::branch() writes.
    width_ = 1 + keys_ + (keys_ ? 1 : 0) + columns_.size();
  }

  // Reads the rows of a first page of one branch (`st` is finalized). False
  // when `walk` gave up: there is no first page.
  bool readPage(sqlite3* db, sqlite3_stmt* st, const DocumentSet* walk, long& rows) {
    // The branches' pages pile up in page_, so the rows of this one are counted as a difference.
    const size_t before = page_.rows;
    try {
      read(db, st, page_);
    } catch (const _com_error&) {
      if (walk && walk->gaveUp) {
        // Rows from earlier branches are dropped as well, since a page without this branch would
        // not be the beginning of the result. runSelect() then reads the whole result instead.
        page_.clear();
        return false;
      }
      throw;
    }
    rows = long(page_.rows - before);
    return true;
  }

  // The pages of all branches make the first page; when `complete`, they
  // are the whole result.
  void keepPage(bool complete) {
    // Each branch gave at most its first kPageRows rows, so the first kPageRows of them all are
    // among these. Two full branches give 200 rows, which are sorted and cut to 100.
    sortRows(page_);
    if (complete) {
      std::lock_guard lock(mu_);
      // The moved blocks keep their addresses, so the text pointers in the cells stay valid.
      full_ = std::move(page_);
      page_ = ReadRows{};
      done_ = true;
      return;
    }
    if (page_.order.size() > size_t(kPageRows)) page_.order.resize(size_t(kPageRows));
    pageRows_ = page_.order.size();
  }

  // Reads the whole result now.
  void run(sqlite3* db, sqlite3_stmt* st) {
    read(db, st, full_);
    sortRows(full_);
    std::lock_guard lock(mu_);
    done_ = true;
  }

  // Reads the whole result on the rowset's thread, then hands the
  // connection to `release`.
  void runInBackground(std::unique_ptr<CatalogConnection> connection, sqlite3_stmt* st,
                       std::function<void(std::unique_ptr<CatalogConnection>)> release) {
    reader_ = std::thread([this, c = std::move(connection), st, release = std::move(release)]() mutable {
      std::optional<_com_error> failed;
      try {
        read(c->db(), st, full_);
        sortRows(full_);
      } catch (const _com_error& e) {
        // An exception leaving a thread ends the process, so every expected kind is kept as a
        // _com_error for fetch() or totalRows() to throw.
        failed = e;
      } catch (const std::exception& e) {
        failed = _com_error(E_FAIL, e.what(), kSource);
      }
      // The connection goes back before anyone is told the reading is done, so a caller waiting
      // for the end finds it in the pool for its next query.
      if (!failed) release(std::move(c));
      c.reset();  // a failed connection is dropped
      {
        std::lock_guard lock(mu_);
        failed_ = failed;
        done_ = true;
      }
      doneChanged_.notify_all();
    });
  }

  const std::vector<ColumnInfo>& columns() const override { return columns_; }

  bool fetch(std::vector<_variant_t>& row, int64_t& handle) override {
    std::unique_lock lock(mu_);
    const ReadRows* from = &page_;
    size_t at;
    // next_ counts through the whole result, page included. After a page of 100 rows the next
    // fetch takes position 100 of full_, which is right only because the page equals the first
    // rows of full_.
    if (next_ < pageRows_) {
      at = page_.order[next_];
    } else {
      doneChanged_.wait(lock, [&] { return done_; });
      if (failed_) throw *failed_;
      // The memory is given up as soon as the end is reached. The cleared order is empty, so later
      // calls also return false.
      if (next_ >= full_.order.size()) {
        full_.clear();
        page_.clear();
        return false;
      }
      from = &full_;
      at = full_.order[next_];
    }
    // From a row number to the index of its first cell, the score. values is where the selected
    // columns begin, after the score and the sort cells.
    at *= width_;
    const size_t values = at + width_ - columns_.size();
    row.assign(columns_.size(), _variant_t());
    for (size_t i = 0; i < columns_.size(); ++i) {
      if (types_[i].kind == Kind::Rank) row[i] = rankOf(from->cells[at]);
      else convert(from->cells[values + i], types_[i], row[i]);
    }
    handle = int64_t(next_++);
    return true;
  }

  // Waits until the reader has finished, after which the rows no longer depend on a connection. A
  // failure is not thrown here; the next fetch() reports it.
  void detach() override {
    std::unique_lock lock(mu_);
    doneChanged_.wait(lock, [&] { return done_; });
  }
  std::shared_ptr<RowWriter> writer() override { return nullptr; }
  std::optional<long> totalRows() override {
    std::unique_lock lock(mu_);
    doneChanged_.wait(lock, [&] { return done_; });
    if (failed_) throw *failed_;
    return long(full_.order.size());
  }
  std::optional<long> knownTotalRows() override {
    // Unlike totalRows(), this does not wait for the reader: no number is given while it is at
    // work or after it failed.
    std::lock_guard lock(mu_);
    if (!done_ || failed_) return std::nullopt;
    return long(full_.order.size());
  }

  void interrupt() override {
    // Uses a lock of its own, so it does not depend on mu_. The flag stays set, which also stops a
    // read that has not begun yet.
    std::lock_guard lock(dbMu_);
    interrupted_ = true;
    if (db_) sqlite3_interrupt(db_);
  }

 private:
  // Steps `st` to its end (and finalizes it), keeping every row.
  void read(sqlite3* db, sqlite3_stmt* st, ReadRows& into) {
    {
      // The flag is tested and db_ is set under one lock, so a cancel cannot slip between them: it
      // either sees the running connection or is seen here. The statement belongs to this function
      // and is finalized on this path too.
      std::lock_guard lock(dbMu_);
      if (interrupted_) {
        sqlite3_finalize(st);
        fail(E_ABORT, "The query was cancelled.");
      }
      db_ = db;
    }
    into.width = width_;
    const int first = int(width_ - columns_.size());
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      Cell& rank = into.cells.push();
      if (ranked_ && sqlite3_column_type(st, 0) != SQLITE_NULL) {
        rank.kind = Cell::Real;
        rank.real = sqlite3_column_double(st, 0);
      }
      for (int k = 1; k < first; ++k) capture(st, k, nullptr, into.cells.push(), into.text);
      // A RANK column gets an empty cell, so that every row keeps the same width.
      for (size_t i = 0; i < columns_.size(); ++i)
        if (types_[i].kind == Kind::Rank) into.cells.push();
        else capture(st, first + int(i), &types_[i], into.cells.push(), into.text);
      ++into.rows;
    }
    // Copied before the statement is finalized and the connection can be used for something else.
    std::string why = sqlite3_errmsg(db);
    sqlite3_finalize(st);
    {
      std::lock_guard lock(dbMu_);
      // Cleared before the connection can go back to the pool, so a late interrupt() does not stop
      // another query's statement.
      db_ = nullptr;
    }
    if (rc != SQLITE_DONE) {
      into.clear();
      if (rc == SQLITE_INTERRUPT) fail(E_ABORT, "The query was cancelled.");
      fail(E_FAIL, "The catalog could not be read: " + why);
    }
  }

  void sortRows(ReadRows& rows) const {
    rows.order.resize(rows.rows);
    for (size_t i = 0; i < rows.order.size(); ++i) rows.order[i] = uint32_t(i);
    // Without sort keys the rows stay as SQLite gave them, branch after branch.
    if (!keys_) return;
    const size_t w = width_;
    // One whole-number key (WRITE): sorted as plain numbers, close together.
    bool numbers = keys_ == 1;
    // A single NULL or a value that is not a whole number sends all the rows to the general
    // comparison below.
    for (size_t i = 0; numbers && i < rows.rows; ++i) numbers = rows.cells[i * w + 1].kind == Cell::Integer;
    if (numbers) {
      struct Key {
        int64_t value, tie;
        uint32_t row;
      };
      std::vector<Key> sorted(rows.rows);
      const bool descending = order_[0].descending;
      // For a descending key the bits are inverted, which reverses the order: 5 and 3 become -6
      // and -4, so 5 comes first. Unlike a minus sign this cannot overflow. The tie value is left
      // alone and stays ascending.
      for (size_t i = 0; i < rows.rows; ++i)
        sorted[i] = {descending ? ~rows.cells[i * w + 1].integer : rows.cells[i * w + 1].integer,
                     rows.cells[i * w + 2].integer, uint32_t(i)};
      std::sort(sorted.begin(), sorted.end(),
                [](const Key& a, const Key& b) { return a.value != b.value ? a.value < b.value : a.tie < b.tie; });
      for (size_t i = 0; i < sorted.size(); ++i) rows.order[i] = sorted[i].row;
      return;
    }
    std::sort(rows.order.begin(), rows.order.end(), [&](uint32_t a, uint32_t b) {
      for (size_t k = 0; k < keys_; ++k) {
        const int c = compare(rows.cells[a * w + 1 + k], rows.cells[b * w + 1 + k], order_[k].caseless);
        if (c) return order_[k].descending ? c > 0 : c < 0;
      }
      // The cell after the last key holds branch and document, which puts equal rows in a fixed
      // order. That lets the separately read page agree with the full result.
      return rows.cells[a * w + 1 + keys_].integer < rows.cells[b * w + 1 + keys_].integer;
    });
  }

  // A value as SQLite gives it; with a type, text columns as text and
  // numeric ones as numbers.
  static void capture(sqlite3_stmt* st, int c, const Type* type, Cell& out, TextStore& text) {
    const int storage = sqlite3_column_type(st, c);
    if (storage == SQLITE_NULL) return;
    Kind kind = type ? type->kind : Kind::Rank;
    // Sort keys come without a type and keep the form in which SQLite stored them, because
    // compare() orders values by that form.
    if (!type) kind = storage == SQLITE_INTEGER ? Kind::Integer : storage == SQLITE_FLOAT ? Kind::Real : Kind::Text;
    switch (kind) {
      case Kind::ExactText:
      case Kind::Text: {
        const unsigned char* t = sqlite3_column_text(st, c);
        out.kind = Cell::Text;
        out.size = uint32_t(sqlite3_column_bytes(st, c));
        out.text = text.add(t, out.size);
        return;
      }
      case Kind::Real:
        out.kind = Cell::Real;
        out.real = sqlite3_column_double(st, c);
        return;
      default:
        out.kind = Cell::Integer;
        out.integer = sqlite3_column_int64(st, c);
        return;
    }
  }

  // SQLite's order of values: NULL, numbers, text (binary or ASCII
  // letters without case, as its NOCASE).
  static int compare(const Cell& a, const Cell& b, bool caseless) {
    // Values of different classes are ordered by class alone: 0 for NULL, 1 for numbers, 2 for
    // text. NULLs thus come first in ascending order and last in descending order.
    const int ra = a.kind == Cell::Null ? 0 : a.kind == Cell::Text ? 2 : 1;
    const int rb = b.kind == Cell::Null ? 0 : b.kind == Cell::Text ? 2 : 1;
    if (ra != rb) return ra < rb ? -1 : 1;
    if (ra == 0) return 0;
    if (ra == 1) {
      // Two whole numbers are compared as such, since values beyond 2 to the power 53 would lose
      // digits as doubles. Only a mix with a real is converted.
      if (a.kind == Cell::Integer && b.kind == Cell::Integer)
        return a.integer == b.integer ? 0 : a.integer < b.integer ? -1 : 1;
      const double x = a.kind == Cell::Integer ? double(a.integer) : a.real;
      const double y = b.kind == Cell::Integer ? double(b.integer) : b.real;
      return x == y ? 0 : x < y ? -1 : 1;
    }
    const size_t n = std::min(a.size, b.size);
    for (size_t i = 0; i < n; ++i) {
      unsigned char x = static_cast<unsigned char>(a.text[i]), y = static_cast<unsigned char>(b.text[i]);
      if (caseless) {
        if (x >= 'A' && x <= 'Z') x = x - 'A' + 'a';
        if (y >= 'A' && y <= 'Z') y = y - 'A' + 'a';
      }
      if (x != y) return x < y ? -1 : 1;
    }
    // When one text is the beginning of the other, the shorter comes first: "ab" before "abc".
    return a.size == b.size ? 0 : a.size < b.size ? -1 : 1;
  }

  _variant_t rankOf(const Cell& score) const {
    // No score means that the row holds none of the ranked phrases, which gives 0, or that the
    // query searches no text, where every row gets 1000. A score of 3 gives 750.
    // Compiler::rankValue() uses the same rule in conditions.
    if (score.kind != Cell::Real) return _variant_t(int32_t(fullText_ ? 0 : 1000));
    const double s = std::max(0.0, score.real);
    return _variant_t(int32_t(std::lround(1000.0 * s / (s + 1.0))));
  }

  static void convert(const Cell& c, const Type& t, _variant_t& out) {
    // Checked first because the rest reads the union member that belongs to the column's kind, and
    // a NULL cell has none filled in.
    if (c.kind == Cell::Null) {
      out.vt = VT_NULL;
      return;
    }
    switch (t.kind) {
      case Kind::ExactText:
      case Kind::Text:
        out.vt = VT_BSTR;
        out.bstrVal.assign(c.text, c.size);
        return;
      case Kind::Real:
        out.vt = t.vt;
        if (t.vt == VT_R4) out.fltVal = float(c.real);
        else out.dblVal = c.real;
        return;
      case Kind::Bool:
        out = _variant_t(c.integer != 0);
        return;
      case Kind::Date:
        out = _variant_t(dateOfTicks(c.integer), VT_DATE);
        return;
      case Kind::Integer:
        switch (t.vt) {
          case VT_I2: out = _variant_t(int16_t(c.integer)); return;
          case VT_UI1: out = _variant_t(uint8_t(c.integer)); return;
          case VT_I4: out = _variant_t(int32_t(c.integer)); return;
          case VT_UI4: out = _variant_t(uint32_t(c.integer)); return;
          default: out = _variant_t(c.integer); return;
        }
      case Kind::Rank:
        break;
    }
  }

  std::mutex mu_;  // fetching; guards done_, failed_ and full_ once done_
  std::condition_variable doneChanged_;
  bool done_ = false;  // the whole result is read (or failed)
  std::optional<_com_error> failed_;
  std::mutex dbMu_;        // db_ against interrupt
  sqlite3* db_ = nullptr;  // while a statement runs
  bool interrupted_ = false;
  std::thread reader_;
  std::vector<RankStatistics> statistics_;
  std::vector<ColumnInfo> columns_;
  std::vector<Type> types_;
  std::vector<SortOrder> order_;
  size_t keys_ = 0;
  bool fullText_ = false;
  bool ranked_ = false;
  size_t width_ = 0;
  ReadRows page_;
  size_t pageRows_ = 0;  // served from page_ before the whole result
  ReadRows full_;
  size_t next_ = 0;
};

// Whether the daemon keeps the catalog of this database stopped.
bool isStopped(const std::string& databasePath) {
  // Passes the folder that holds the database, without its last slash: for
  // /x/catalog.wci/catalog.db that is /x/catalog.wci.
  return ci::isCatalogStopped(databasePath.substr(0, databasePath.rfind('/')));
}

std::unique_ptr<Rowset> runSelect(const msidxs::SelectStatement& select,
                                  const std::map<std::string, msidxs::SetStatement>& names) {
  // The catalogs, each file once.
  std::vector<CatalogFile> files;
  // One entry per catalog named in the statement, holding an index into files. Naming a catalog
  // twice gives two entries for one file, which is attached only once.
  std::vector<size_t> branches;
  for (const std::string& name : select.catalogs) {
    auto path = catalogDatabase(name);
    if (!path) fail(DB_E_NOTABLE, "There is no catalog named \"" + name + "\".");
    if (isStopped(*path))
      fail(ci::CI_E_CATALOG_STOPPED, "The catalog \"" + name + "\" is stopped: it answers no queries until it is started.");
    size_t at = files.size();
    for (size_t i = 0; i < files.size(); ++i)
      if (files[i].path == *path) at = i;
    if (at == files.size()) {
      if (files.size() == kMaxCatalogs)
        badQuery("A query can search at most " + std::to_string(kMaxCatalogs) + " catalogs.");
      files.push_back(CatalogFile{name, *path, at == 0 ? "main" : "c" + std::to_string(at), {}});
    }
    branches.push_back(at);
  }
  std::unique_ptr<CatalogConnection> connection = ConnectionPool::instance().take(files);
  connection->begin();
  connection->load(files);

  auto rows = std::make_unique<MsidxsRowset>();
  // The statistics live in the rowset and not here because the main statement is bound to their
  // addresses and may still run on the rowset's thread after this function returns.
  Compiler compiled(select, names, files, branches, rows->statistics());
  rows->configure(compiled.columns(), compiled.types(), compiled.fullText(), compiled.ranked(), compiled.order());
  auto prepare = [&](const std::string& sql, const std::vector<Param>& params) {
    sqlite3_stmt* st = connection->prepare(sql);
    bindParams(st, params);
    return st;
  };
  // Prepared before the page is tried, so a query SQLite refuses fails at once. Until it is handed
  // to run() or runInBackground(), this function must finalize it on every path.
  sqlite3_stmt* whole = prepare(compiled.sql(), compiled.params());
  auto release = [](std::unique_ptr<CatalogConnection> c) {
    // If the transaction cannot be ended, the connection is closed when the parameter goes out of
    // scope instead of being reused.
    if (c->end()) ConnectionPool::instance().give(std::move(c));
  };

  // A first page when some catalog has many documents to walk through.
  bool paged = false, complete = true;
  // Has its final size from the start, since the walks bind the addresses of its elements. The
  // page statements are finalized by readPage(), so nothing points here after the function
  // returns.
  std::vector<DocumentSet> sets(branches.size());
  if (compiled.pageable()) {
    try {
      size_t most = 0;
      for (size_t b = 0; b < branches.size(); ++b) {
        const Compiler::Statement m = compiled.members(b);
        sqlite3_stmt* st = prepare(m.sql, m.params);
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) sets[b].ids.push_back(sqlite3_column_int64(st, 0));
        sqlite3_finalize(st);
        if (rc != SQLITE_DONE) fail(E_FAIL, std::string("The catalog could not be read: ") + sqlite3_errmsg(connection->db()));
        most = std::max(most, sets[b].ids.size());
      }
      // One branch with enough matches is reason for a page, but then every branch must supply its
      // part, or the merged page would lack rows.
      paged = most >= kWalkMinMatches;
      for (size_t b = 0; paged && b < branches.size(); ++b) {
        DocumentSet* walk = sets[b].ids.size() >= kWalkMinMatches ? &sets[b] : nullptr;
        // 2000 matches allow 8000 + 1000 = 9000 documents to be looked at. When matches are spread
        // evenly, a page is full long before that; the limit stops a walk whose matches lie far
        // down the order.
        if (walk) walk->limit = int64_t(4 * walk->ids.size()) + 10 * kPageRows;
        const Compiler::Statement p = compiled.page(b, walk, kPageRows);
        long got = 0;
        paged = rows->readPage(connection->db(), prepare(p.sql, p.params), walk, got);
        // A branch that fills its page may have more rows, so the whole result must still be read.
        // If every branch stays below the limit, the pages already hold everything.
        if (got >= kPageRows) complete = false;
      }
    } catch (...) {
      sqlite3_finalize(whole);
      throw;
    }
  }
  if (paged) rows->keepPage(complete);
  if (paged && !complete) {
    rows->runInBackground(std::move(connection), whole, release);
    return rows;
  }
  // The pages were the whole result, so the main statement never runs. In the other case run()
  // finalizes it.
  if (paged) sqlite3_finalize(whole);
  else rows->run(connection->db(), whole);  // a failed connection is dropped
  release(std::move(connection));
  return rows;
}

}  // namespace

// ---------------------------------------------------------------- session
std::optional<std::string> catalogDatabase(const std::string& name) {
  if (name.empty() || name.size() > 255) return std::nullopt;
  // The name is appended to a registry path, where a backslash would lead on to a key below the
  // catalog's own.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == '\\') return std::nullopt;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, (std::string(kCatalogsKey) + "\\" + name).c_str(), 0, KEY_READ, &key) !=
      ERROR_SUCCESS)
    return std::nullopt;
  DWORD type = 0, size = 0;
  std::string location;
  if (RegQueryValueExW(key, "Location", nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ) && size > 0) {
    // The first call gave only the size in bytes; this one fetches the value into a buffer of that
    // size. If the second call fails, the empty string leads to nullopt below.
    location.resize(size);
    if (RegQueryValueExW(key, "Location", nullptr, &type, reinterpret_cast<BYTE*>(location.data()), &size) !=
        ERROR_SUCCESS)
      location.clear();
    // Registry strings usually carry their closing NUL in the size, so the text is cut at the
    // first one.
    location.resize(strnlen(location.data(), location.size()));
  }
  RegCloseKey(key);
  // A key without a location is not a catalog.
  if (location.empty() || location[0] != '/') return std::nullopt;
  while (location.size() > 1 && location.back() == '/') location.pop_back();
  // Trailing slashes were removed above, so "/data/docs/" and "/data/docs" give the same path.
  // runSelect() depends on that when it compares paths to find catalogs named twice.
  return location + kCatalogFile;
}

std::shared_ptr<MsidxsSession> MsidxsSession::open(const ConnectionString&) {
  return std::shared_ptr<MsidxsSession>(new MsidxsSession());
}

std::unique_ptr<Rowset> MsidxsSession::execute(const CommandSpec& command, long& affected) {
  // No statement here changes rows, so no count is reported.
  affected = -1;
  if (!command.parameters.empty())
    fail(DB_E_PARAMNOTOPTIONAL, "The content index's queries take no parameters.");
  std::vector<msidxs::Statement> statements = msidxs::parse(command.text);
  size_t selects = 0;
  // Counted before anything runs, so a command refused for a second SELECT leaves no declaration
  // behind.
  for (const msidxs::Statement& s : statements) selects += std::holds_alternative<msidxs::SelectStatement>(s);
  if (selects > 1) badQuery("A command may hold one SELECT statement only.");
  std::unique_ptr<Rowset> rows;
  for (msidxs::Statement& s : statements) {
    if (auto* set = std::get_if<msidxs::SetStatement>(&s)) {
      if (isReservedName(set->name))
        badQuery("The name " + set->name + " belongs to a built-in column and cannot be declared.");
      std::lock_guard lock(mu_);
      // Statements take effect in order, so a SET serves the SELECT after it in the same command
      // and stays for later commands of the session. Declaring a name again replaces the earlier
      // meaning.
      names_[upper(set->name)] = *set;
      continue;
    }
    // The SELECT works on a copy, so the lock is not held while catalogs are opened and read, and
    // a declaration made meanwhile does not affect it.
    std::map<std::string, msidxs::SetStatement> names;
    {
      std::lock_guard lock(mu_);
      names = names_;
    }
    rows = runSelect(std::get<msidxs::SelectStatement>(s), names);
  }
  // Null when the command held declarations only.
  return rows;
}

long MsidxsSession::beginTrans() {
  fail(adErrFeatureNotAvailable, "The content index is read-only and has no transactions.");
}
void MsidxsSession::commitTrans() {
  fail(adErrFeatureNotAvailable, "The content index is read-only and has no transactions.");
}
void MsidxsSession::rollbackTrans() {
  fail(adErrFeatureNotAvailable, "The content index is read-only and has no transactions.");
}

void MsidxsSession::setProperty(const std::string& name, const _variant_t&) {
  fail(adErrItemNotFound, "The content index connection has no property '" + name + "'.");
}

}  // namespace lumora::db
