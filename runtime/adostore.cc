// The document store over an ADO connection.
#include "runtime/adostore.h"

#include "platform/win/folders.h"
#include "runtime/exceptions.h"
#include "runtime/files.h"
#include "runtime/identifiers.h"
#include "runtime/utf16.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

using namespace ADODB;

namespace {

constexpr long kExecuteNoRecords = long(adCmdText) | long(adExecuteNoRecords);
constexpr size_t kMaxKeyLength = 255;

[[noreturn]] void throwStorage(const char* text) { throw CLumoraStorageException(text); }

// The property a column of the table fills.
std::string propertyOfColumn(const std::string& column) {
  if (column == "DocumentKey") return "key";
  if (column == "LocalId") return "local-id";
  return column;
}

DataTypeEnum parameterType(const _variant_t& value) {
  switch (value.vt) {
    case VT_I2: return adSmallInt;
    case VT_I4: return adInteger;
    case VT_I8: return adBigInt;
    case VT_R8: return adDouble;
    case VT_BOOL: return adBoolean;
    case VT_DATE: return adDate;
    // Text takes this branch, as does any other type not listed, null included.
    default: return adVarChar;
  }
}

// A text command on `connection` with `values` bound in order to its "?"
// marks.
_CommandPtr textCommand(const _ConnectionPtr& connection, const std::string& sql,
                        const std::vector<_variant_t>& values) {
  _CommandPtr command;
  command.CreateInstance();
  command->PutActiveConnection(connection);
  command->PutCommandText(sql);
  command->PutCommandType(adCmdText);
  for (const _variant_t& value : values)
    command->Parameters->Append(
        command->CreateParameter("Parameter", parameterType(value), adParamInput, 255, value));
  return command;
}

}  // namespace

// ---------------------------------------------------------------- constraints

namespace {

// A constraint turned into SQL over the table's columns, with its values.
struct Clause {
  std::string sql;  // "WHERE ... ORDER BY ..." or empty
  // One entry for each "?" in `sql`, in the same order. The parser adds both together, and callers
  // must pass both on together.
  std::vector<_variant_t> values;
};

struct Token {
  enum Kind { End, Word, Name, Number, Text, Symbol } kind = End;
  std::string text;  // Word/Name: the name; Symbol: the operator; Text: the value
  std::string qualifier;  // "Documents" in Documents.name
  bool bracketed = false;
};

// Does not return, so a parsing function with a result can end in it. The _com_error is turned
// into the store's own answer by the method that asked for the translation.
[[noreturn]] void refuse(const std::string& why) {
  _com_issue_errorex(DB_E_ERRORSINCOMMAND, "Invalid constraint: " + why);
}

// The cast matters: a byte of 0x80 or more can be negative as a char, and the character functions
// are undefined for such values.
bool isNameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

class Lexer {
 public:
  explicit Lexer(const std::string& text) : text_(text) {}

  // The list ends with an End token even for empty text. The parser relies on it: no parsing step
  // consumes End, so looking at the current token cannot run past the list.
  std::vector<Token> run() {
    std::vector<Token> tokens;
    for (;;) {
      Token t = next();
      tokens.push_back(t);
      if (t.kind == Token::End) return tokens;
    }
  }

 private:
  Token next() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    Token t;
    if (pos_ >= text_.size()) return t;
    const char c = text_[pos_];
    // Either quote opens a text and the same one must close it. A doubled quote inside stands for
    // one, so 'it''s' gives it's.
    if (c == '\'' || c == '"') {
      t.kind = Token::Text;
      t.text = quoted(c);
      return t;
    }
    if (std::isdigit(static_cast<unsigned char>(c))) {
      t.kind = Token::Number;
      while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) t.text += text_[pos_++];
      if (pos_ < text_.size() && text_[pos_] == '.') {
        t.text += text_[pos_++];
        while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) t.text += text_[pos_++];
      }
      // Refuses 12abc instead of reading a number followed by a name. A sign is not part of the
      // number here; it comes as the symbol "-" and is joined in Parser::value.
      if (pos_ < text_.size() && isNameChar(text_[pos_])) refuse("malformed number");
      return t;
    }
    if (c == '[' || isNameStart(c)) {
      bool bracketed = false;
      std::string first = name(bracketed);
      // The kind decides whether a name may act as a keyword: order is a Word and can begin ORDER
      // BY, while [order] is a Name and can only be a column.
      t.kind = bracketed ? Token::Name : Token::Word;
      t.text = first;
      t.bracketed = bracketed;
      // The dot must follow the first name directly. A dot standing alone is not among the symbols
      // below and is refused as an unexpected character.
      if (pos_ < text_.size() && text_[pos_] == '.') {
        ++pos_;
        if (pos_ >= text_.size() || !(text_[pos_] == '[' || isNameStart(text_[pos_])))
          refuse("a name must follow '.'");
        t.qualifier = first;
        t.text = name(t.bracketed);
        t.kind = Token::Name;
      }
      return t;
    }
    // The two-character operators stand first, as the first match wins; with "<" ahead of "<=",
    // the text <= would come out as two tokens.
    static const char* const kSymbols[] = {"<>", "<=", ">=", "!=", "=", "<", ">", "(", ")", ",", "-"};
    for (const char* symbol : kSymbols) {
      if (text_.compare(pos_, std::char_traits<char>::length(symbol), symbol) == 0) {
        t.kind = Token::Symbol;
        t.text = symbol;
        pos_ += t.text.size();
        return t;
      }
    }
    refuse(std::string("unexpected character '") + c + "'");
  }

  std::string quoted(char quote) {
    std::string value;
    ++pos_;
    for (;;) {
      if (pos_ >= text_.size()) refuse("unterminated text");
      const char c = text_[pos_++];
      if (c == quote) {
        if (pos_ < text_.size() && text_[pos_] == quote) {
          value += quote;
          ++pos_;
          continue;
        }
        return value;
      }
      value += c;
    }
  }

  std::string name(bool& bracketed) {
    std::string value;
    if (text_[pos_] == '[') {
      bracketed = true;
      // The name runs to the first closing bracket; there is no way to write a bracket inside it.
      const size_t close = text_.find(']', pos_);
      if (close == std::string::npos) refuse("unterminated name");
      value = text_.substr(pos_ + 1, close - pos_ - 1);
      pos_ = close + 1;
      return value;
    }
    while (pos_ < text_.size() && isNameChar(text_[pos_])) value += text_[pos_++];
    return value;
  }

  // A reference, not a copy: the text has to outlive the lexer. translateConstraint keeps to this
  // by using the lexer within a single expression.
  const std::string& text_;
  size_t pos_ = 0;
};

// Reads the tokens by recursive descent and writes the SQL while reading. None of the constraint's
// own text is copied: columns come from the table's list, operators and keywords from literals in
// the code, and values become "?" marks. With columns name and size, WHERE Name = 'a' AND size !=
// 5 gives WHERE [name] = ? AND [size] <> ? with the values a and 5.
class Parser {
 public:
  Parser(std::vector<Token> tokens, const std::vector<std::string>& columns, bool allowOrder)
      : tokens_(std::move(tokens)), columns_(columns), allowOrder_(allowOrder) {}

  // Both parts are optional, so an empty constraint gives an empty clause. Text that starts with
  // neither keyword falls through to the test for End and is refused, as is anything left over
  // after a complete constraint.
  Clause run() {
    if (keyword("WHERE")) {
      clause_.sql += "WHERE ";
      condition(0);
    }
    if (keyword("ORDER")) {
      if (!allowOrder_) refuse("ORDER BY is not allowed here");
      expectKeyword("BY");
      clause_.sql += clause_.sql.empty() ? "ORDER BY " : " ORDER BY ";
      for (;;) {
        clause_.sql += column();
        if (keyword("ASC")) clause_.sql += " ASC";
        else if (keyword("DESC")) clause_.sql += " DESC";
        if (!symbol(",")) break;
        clause_.sql += ", ";
      }
    }
    if (peek().kind != Token::End) refuse("unexpected '" + peek().text + "'");
    return std::move(clause_);
  }

 private:
  // Bounds the recursion, and with it the stack, for constraints of any length. 64 nested
  // parentheses are accepted and the 65th is refused.
  static constexpr int kMaxDepth = 64;

  const Token& peek() const { return tokens_[pos_]; }
  bool isKeyword(const Token& t, const char* word) const {
    return t.kind == Token::Word && toLower(t.text) == toLower(word);
  }
  bool keyword(const char* word) {
    if (!isKeyword(peek(), word)) return false;
    ++pos_;
    return true;
  }
  void expectKeyword(const char* word) {
    if (!keyword(word)) refuse(std::string("expected ") + word);
  }
  bool symbol(const char* text) {
    if (peek().kind != Token::Symbol || peek().text != text) return false;
    ++pos_;
    return true;
  }

  // condition := term {OR term}; term := factor {AND factor}
  void condition(int depth) {
    if (depth > kMaxDepth) refuse("nested too deeply");
    term(depth);
    while (keyword("OR")) {
      clause_.sql += " OR ";
      term(depth);
    }
  }

  void term(int depth) {
    factor(depth);
    while (keyword("AND")) {
      clause_.sql += " AND ";
      factor(depth);
    }
  }

  void factor(int depth) {
    if (depth > kMaxDepth) refuse("nested too deeply");
    if (keyword("NOT")) {
      clause_.sql += "NOT ";
      // NOT counts as a level as well, since a long row of NOTs recurses just as parentheses do.
      factor(depth + 1);
      return;
    }
    if (symbol("(")) {
      clause_.sql += "(";
      condition(depth + 1);
      if (!symbol(")")) refuse("expected ')'");
      clause_.sql += ")";
      return;
    }
    comparison();
  }

  void comparison() {
    clause_.sql += column();
    if (keyword("IS")) {
      // The text is chosen by whether NOT is there, and NULL is demanded afterwards. SQL already
      // written for a constraint that then proves wrong is lost with the exception.
      clause_.sql += keyword("NOT") ? " IS NOT NULL" : " IS NULL";
      expectKeyword("NULL");
      return;
    }
    if (keyword("NOT")) {
      expectKeyword("LIKE");
      clause_.sql += " NOT LIKE ?";
      clause_.values.push_back(value());
      return;
    }
    if (keyword("LIKE")) {
      clause_.sql += " LIKE ?";
      clause_.values.push_back(value());
      return;
    }
    static const char* const kOperators[] = {"=", "<>", "!=", "<", "<=", ">", ">="};
    for (const char* op : kOperators) {
      if (symbol(op)) {
        // Both spellings of "not equal" go out as <>. The order of the list does not matter here,
        // because the lexer has already settled which operator it is.
        clause_.sql += std::string(" ") + (std::string(op) == "!=" ? "<>" : op) + " ?";
        clause_.values.push_back(value());
        return;
      }
    }
    refuse("expected a comparison after a column");
  }

  // Matches without regard to case but returns the table's own spelling in brackets, so
  // documents.NAME becomes [name] for a column called name. The token is consumed only once a
  // column matches.
  std::string column() {
    const Token t = peek();
    if (t.kind != Token::Word && t.kind != Token::Name) refuse("expected a column");
    if (!t.qualifier.empty() && toLower(t.qualifier) != "documents")
      refuse("unknown table '" + t.qualifier + "'");
    for (const std::string& c : columns_) {
      if (toLower(c) == toLower(t.text)) {
        ++pos_;
        return "[" + c + "]";
      }
    }
    refuse("unknown column '" + t.text + "'");
  }

  // Picks the narrowest type that holds the number: 5 becomes a 32-bit value, 3000000000 a 64-bit
  // one and -2.5 a double. The sign is joined before the conversion, so the lowest 64-bit number
  // can be written too.
  _variant_t value() {
    bool negative = symbol("-");
    const Token t = peek();
    if (t.kind == Token::Number) {
      ++pos_;
      const std::string text = (negative ? "-" : "") + t.text;
      if (text.find('.') != std::string::npos) return _variant_t(std::strtod(text.c_str(), nullptr));
      // strtoll sets errno on overflow but does not reset it on success, so a value left by an
      // earlier call would look like an overflow.
      errno = 0;
      const long long number = std::strtoll(text.c_str(), nullptr, 10);
      if (errno == ERANGE) refuse("number out of range");
      if (number >= INT32_MIN && number <= INT32_MAX) return _variant_t(int32_t(number));
      return _variant_t(int64_t(number));
    }
    if (negative) refuse("expected a number after '-'");
    if (t.kind == Token::Text) {
      ++pos_;
      return _variant_t(t.text);
    }
    if (isKeyword(t, "TRUE") || isKeyword(t, "FALSE")) {
      ++pos_;
      return _variant_t(isKeyword(t, "TRUE"));
    }
    refuse("expected a value");
  }

  std::vector<Token> tokens_;
  // Refers to the caller's list, which must last until run() returns. A temporary passed to
  // translateConstraint does, as it lives to the end of the full expression.
  const std::vector<std::string>& columns_;
  bool allowOrder_;
  size_t pos_ = 0;
  Clause clause_;
};

// Reads a constraint; _com_error(DB_E_ERRORSINCOMMAND) for anything else,
// an ORDER BY when `allowOrder` is false included.
Clause translateConstraint(const std::string& constraint, const std::vector<std::string>& columns,
                           bool allowOrder) {
  return Parser(Lexer(constraint).run(), columns, allowOrder).run();
}

}  // namespace

// ---------------------------------------------------------------- tracing

CStoreTrace::CStoreTrace(CADOStore& store, const char* method) : store_(store), method_(method) {
  // The flag is read afresh at either end, so the start() that switches tracing on logs just its
  // leaving line.
  if (store_.tracing_) store_.log.write(std::string("entering ") + method_ + "\n");
}

CStoreTrace::~CStoreTrace() {
  if (store_.tracing_) store_.log.write(std::string("leaving  ") + method_ + "\n");
}

// ---------------------------------------------------------------- life

bool isPassingStoreFailure(LONG code) {
  // These codes speak of the surroundings, such as rights, space or a lock, and not of the file's
  // content. start() does not replace a store because of them; that is left to the codes in
  // isDamagedStoreFailure.
  switch (HRESULT(code)) {
    case E_ACCESSDENIED:
    case HRESULT_FROM_WIN32(ERROR_DISK_FULL):
    case HRESULT_FROM_WIN32(ERROR_LOCK_VIOLATION):
    case HRESULT_FROM_WIN32(ERROR_WRITE_FAULT):
    case HRESULT_FROM_WIN32(ERROR_OPEN_FAILED):
      return true;
    default:
      return false;
  }
}

bool isDamagedStoreFailure(LONG code) {
  return HRESULT(code) == HRESULT_FROM_WIN32(ERROR_FILE_CORRUPT) ||
         HRESULT(code) == HRESULT_FROM_WIN32(ERROR_BAD_FORMAT);
}

CADOStore::CADOStore() : log("ADO", true, true) {}

CADOStore::~CADOStore() = default;

std::string CADOStore::getStorePath() const { return path; }

void CADOStore::open(const std::string& storePath) {
  path = storePath;
  // This class's own start: a derived store that finds its file in its own
  // start calls open from there.
  CADOStore::start();
}

// Ends with an open connection or with none. A missing file is created and given its schema; an
// existing one is opened and updated; a damaged one is moved aside and replaced. Exclusive access
// is held throughout, so no reader sees a half-made store, and for the same reason the call cannot
// be made from inside the thread's own batch.
void CADOStore::start() {
  CStoreTrace trace(*this, "start");
  {
    CExclusiveLock lock(*this);
    if (connection) throwStorage("CADOStore::start: Already started");
    if (path.empty()) throwStorage("CADOStore::start: Missing or empty store path");
    // A store whose schema step failed is closed again: left open, it would
    // count as started, and every later start would answer "Already started"
    // instead of repairing it.
    auto closeAgain = [this] {
      if (!connection) return;
      try {
        // A failure to close is swallowed so that the error which led here is the one reported.
        connection->Close();
      } catch (...) {
      }
      connection = nullptr;
    };
    renewed_ = false;
    try {
      if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
        createStore(path);
        connection = openStore(path);
        initStore();
      } else {
        damage.clear();
        struct stat st {};
        // A new database is never empty (the engine makes it whole before
        // it takes its name): an empty file is what a crash left of a store.
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
          // An empty file is not opened at all; the reason set here leads straight to the
          // replacement below.
          damage = "an empty file";
        } else {
          try {
            connection = openStore(path);
            updateStore();
          } catch (const CLumoraStorageException& e) {
            // Any failure that is not damage leaves the file where it is: it passes to the outer
            // handler, which closes the connection and hands the failure on.
            if (!isDamagedStoreFailure(e.getCode())) throw;
            closeAgain();
            // A reason noted before the exception is kept; otherwise the exception's message goes
            // into the log.
            if (damage.empty()) damage = e.getMessage();
          }
        }
        if (!damage.empty()) {
          keepAside(damage);
          createStore(path);
          connection = openStore(path);
          initStore();
          // True just for a store that took a damaged one's place. A store created because there
          // was no file leaves it false, which lets the two cases be told apart afterwards.
          renewed_ = true;
        }
      }
    } catch (const _com_error& e) {
      log.write(e, __FILE__, __LINE__);
      closeAgain();
      throw CLumoraStorageException("CADOStore::start: _com_error", e.Error());
    } catch (...) {
      closeAgain();
      throw;
    }
    // Stands apart from the opening: a failure to read this setting must not undo a start that has
    // succeeded.
    try {
      const std::string tracing =
          _bstr_t(configuration->get_documentElement()->getAttribute("tracing")).str();
      tracing_ = toLower(tracing) == "true";
    } catch (const _com_error&) {
      // No "tracing" setting: the flag stays as it was.
    }
  }
}

void CADOStore::keepAside(const std::string& reason) {
  const time_t now = time(nullptr);
  tm utc {};
  gmtime_r(&now, &utc);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  std::string aside = path + ".damaged-" + stamp;
  struct stat st {};
  // Looks for a free name so that an earlier kept store is not overwritten: a second one within
  // the same second gets -2, the next -3. lstat also counts a link whose target is gone as taken.
  for (int n = 2; ::lstat(aside.c_str(), &st) == 0; ++n) aside = path + ".damaged-" + stamp + "-" + std::to_string(n);
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    // Saved at once, as writing the log can change errno before it is used below.
    const int err = errno;
    log.write("start: the store " + path + " is damaged (" + reason + ") and cannot be kept aside: " +
              strerror(err) + "\n");
    // Missing rights and a read-only file system become E_ACCESSDENIED, one of the codes that
    // isPassingStoreFailure accepts; other causes become E_FAIL. Either way the damaged file has
    // kept its name and no new store is made.
    throw CLumoraStorageException("CADOStore::start: the damaged store cannot be kept aside",
                                  err == EROFS || err == EACCES || err == EPERM ? E_ACCESSDENIED : E_FAIL);
  }
  // Its log goes with it; the shared-memory index is made again.
  ::rename((path + "-wal").c_str(), (aside + "-wal").c_str());
  ::unlink((path + "-shm").c_str());
  log.write("start: the store " + path + " is damaged (" + reason + "); it is kept as " + aside +
            " and a new store takes its place.\n");
}

void CADOStore::stop() {
  CStoreTrace trace(*this, "stop");
  CExclusiveLock lock(*this);
  // Stopping a stopped store does nothing, which also lets flush() be called on one.
  if (!connection) return;
  // Released before closing, so that a failed close leaves the store
  // stopped and startable.
  _ConnectionPtr closing = connection;
  connection = nullptr;
  try {
    closing->Close();
  } catch (const _com_error& e) {
    log.write(e, __FILE__, __LINE__);
    throw CLumoraStorageException("CADOStore::stop: _com_error", e.Error());
  }
}

// Closes and reopens the store under one exclusive lock, so no other thread finds it stopped in
// between. stop() and start() take the same lock again, so the monitor has to let its owner
// re-enter. If the reopening fails the answer is false and the store stays stopped. Asked for
// inside the thread's own batch, it throws, since the lock is taken outside the try.
bool CADOStore::flush() {
  CExclusiveLock lock(*this);
  try {
    stop();
    start();
    return true;
  } catch (const CLumoraStorageException& e) {
    log.write(e, __FILE__, __LINE__);
    return false;
  }
}

// ---------------------------------------------------------------- commands

void CADOStore::execute(const std::string& sql, const std::string& value) {
  execute(sql, _variant_t(value));
}

void CADOStore::execute(const std::string& sql, const _variant_t& value) {
  CStoreTrace trace(*this, "execute");
  // The gate comes before the shared lock, so a thread held back by another's batch holds no lock
  // on the monitor while it waits. On the way out the shared lock goes first.
  CWrite write(*this);
  CSharedLock lock(*this);
  if (!connection) throwStorage("CADOStore::execute: Not connected");
  _CommandPtr command;
  command.CreateInstance();
  command->PutActiveConnection(connection);
  command->PutCommandText(sql);
  command->PutCommandType(adCmdText);
  command->Parameters->Append(command->CreateParameter("Parameter", adVarChar, adParamInput, 255, value));
  command->Execute(nullptr, nullptr, kExecuteNoRecords);
  compact(0);
}

void CADOStore::execute(const std::string& sql) {
  CStoreTrace trace(*this, "execute");
  CWrite write(*this);
  CSharedLock lock(*this);
  if (!connection) throwStorage("CADOStore::execute: Not connected");
  connection->Execute(sql, nullptr, kExecuteNoRecords);
  compact(0);
}

// Returns the number of rows changed, or 0 when the provider reports no count; updateDocument
// reads 0 as "no such document". It takes no shared lock: its callers insertRow and updateDocument
// hold one. The write entered here nests in theirs and just raises the thread's depth.
long CADOStore::run(const std::string& sql, const std::vector<_variant_t>& values) {
  if (!connection) throwStorage("CADOStore::run: Not connected");
  CWrite write(*this);
  _variant_t changed;
  textCommand(connection, sql, values)->Execute(&changed, nullptr, kExecuteNoRecords);
  return changed.vt == VT_I4 ? long(changed.lVal) : 0;
}

_RecordsetPtr CADOStore::openTable(const std::string& table) {
  if (!connection) throwStorage("CADOStore::openTable: Not connected");
  try {
    _RecordsetPtr recordset;
    recordset.CreateInstance();
    // Opened by table name instead of SQL and with an updatable lock, as insertRow adds its row
    // through the recordset.
    recordset->Open(table, connection, adOpenKeyset, adLockOptimistic, adCmdTable);
    return recordset;
  } catch (const _com_error& e) {
    log.write(e, __FILE__, __LINE__);
    throw CLumoraStorageException("CADOStore::openTable: _com_error", e.Error());
  }
}

_RecordsetPtr CADOStore::query(const std::string& sql, const std::string& value) {
  return query(sql, _variant_t(value));
}

// Takes no lock itself. The recordset stays tied to the connection, so the caller has to hold the
// shared lock for as long as it reads rows, or a stop() could close the connection under it. A
// _com_error passes through untranslated; the public methods turn it into a storage exception.
_RecordsetPtr CADOStore::query(const std::string& sql, const _variant_t& value) {
  if (!connection) throwStorage("CADOStore::query: Not connected");
  _CommandPtr command;
  command.CreateInstance();
  command->PutActiveConnection(connection);
  command->PutCommandText(sql);
  command->PutCommandType(adCmdText);
  command->Parameters->Append(command->CreateParameter("Parameter", adVarChar, adParamInput, 255, value));
  _RecordsetPtr recordset;
  recordset.CreateInstance();
  // The command already carries its connection, and ADO wants none given beside it, hence the
  // missing argument.
  recordset->Open(command, vtMissing, adOpenKeyset, adLockOptimistic, adCmdText);
  return recordset;
}

_RecordsetPtr CADOStore::query(const std::string& sql) {
  if (!connection) throwStorage("CADOStore::query: Not connected");
  _RecordsetPtr recordset;
  recordset.CreateInstance();
  recordset->Open(sql, connection, adOpenKeyset, adLockOptimistic, adCmdText);
  return recordset;
}

_RecordsetPtr CADOStore::query(const std::string& sql, const std::vector<_variant_t>& values) {
  if (!connection) throwStorage("CADOStore::query: Not connected");
  _CommandPtr command = textCommand(connection, sql, values);
  _RecordsetPtr recordset;
  recordset.CreateInstance();
  recordset->Open(command, vtMissing, adOpenKeyset, adLockOptimistic, adCmdText);
  return recordset;
}

// Reads the names from the database's own catalog at each call, so columns added to the table
// later are known to constraints without a list to maintain. It needs an open connection, which
// its callers test for first.
std::vector<std::string> CADOStore::getStoreColumns() {
  ADOX::_CatalogPtr catalog;
  catalog.CreateInstance();
  catalog->PutActiveConnection(connection);
  ADOX::ColumnsPtr columns = catalog->Tables->GetItem("Documents")->Columns;
  std::vector<std::string> names;
  for (int32_t i = 0; i < columns->GetCount(); ++i)
    names.push_back(columns->GetItem(_variant_t(i))->GetName().str());
  return names;
}

// Does nothing here. execute() and updateDocument() call it after their change, while they still
// hold the write and the shared lock.
void CADOStore::compact(int) {}

// ---------------------------------------------------------------- batches

void CADOStore::enterWrite() {
  const DWORD me = GetCurrentThreadId();
  std::unique_lock<std::mutex> hold(gate_.lock);
  // The reference is used across the wait below, while other threads add and erase entries of
  // their own. It stays good only in a map whose references survive that. A waiting thread's depth
  // is still 0, so openBatch does not count it as a write in progress.
  int& depth = gate_.writers[me];
  // A write inside a write of the same thread goes on: no batch began
  // since the outer one did, a batch waiting for every other thread's write.
  if (depth == 0 && gate_.open && !gate_.joins(me)) {
    // Counted for writesWaiting(), which tells how many threads a batch is holding back.
    ++gate_.waiting;
    gate_.changed.wait(hold, [&] { return !gate_.open || gate_.joins(me); });
    --gate_.waiting;
  }
  ++depth;
}

void CADOStore::leaveWrite() {
  const DWORD me = GetCurrentThreadId();
  std::lock_guard<std::mutex> hold(gate_.lock);
  auto found = gate_.writers.find(me);
  if (found == gate_.writers.end()) return;
  // Only the outermost write takes the thread off the list and wakes the waiters; an openBatch
  // waiting for this thread must not go ahead between inner and outer write.
  if (--found->second > 0) return;
  gate_.writers.erase(found);
  gate_.changed.notify_all();
}

// Opens the gate's single batch once no other batch is open, nobody has or awaits exclusive access
// and no other thread is inside a write. The calling thread's own write is no obstacle; waiting
// for it would never end. False means that the thread already takes part in the open batch and
// nothing new was opened.
bool CADOStore::openBatch(DWORD owner) {
  const DWORD me = GetCurrentThreadId();
  std::unique_lock<std::mutex> hold(gate_.lock);
  if (gate_.joins(me)) return false;
  gate_.changed.wait(hold, [&] {
    if (gate_.open || gate_.exclusive > 0) return false;
    for (const auto& [thread, depth] : gate_.writers)
      if (thread != me && depth > 0) return false;
    return true;
  });
  gate_.open = true;
  gate_.owner = owner;
  return true;
}

void CADOStore::closeBatch() {
  std::lock_guard<std::mutex> hold(gate_.lock);
  gate_.open = false;
  gate_.owner = 0;
  // Everyone is woken because waiters of different kinds share this condition: held-back writes,
  // the next batch and threads that want exclusive access each test again for themselves.
  gate_.changed.notify_all();
}

bool CADOStore::batchOpen() const {
  std::lock_guard<std::mutex> hold(gate_.lock);
  return gate_.open;
}

size_t CADOStore::writesWaiting() const {
  std::lock_guard<std::mutex> hold(gate_.lock);
  return gate_.waiting;
}

CADOStore::CWrite::CWrite(CADOStore& store) : store_(store) { store_.enterWrite(); }

CADOStore::CWrite::~CWrite() { store_.leaveWrite(); }

CADOStore::CBatchWrite::CBatchWrite(CADOStore& store) : store_(store) {
  std::lock_guard<std::mutex> hold(store_.gate_.lock);
  // Memberships are counted by thread, so these objects can be nested: two of them give 2, and the
  // thread leaves the list when the outer one ends. Joining does not wait.
  ++store_.gate_.members[GetCurrentThreadId()];
}

CADOStore::CBatchWrite::~CBatchWrite() {
  std::lock_guard<std::mutex> hold(store_.gate_.lock);
  auto found = store_.gate_.members.find(GetCurrentThreadId());
  if (found != store_.gate_.members.end() && --found->second == 0)
    store_.gate_.members.erase(found);
}

CADOStore::CExclusiveLock::CExclusiveLock(CADOStore& store) : store_(store) {
  const DWORD me = GetCurrentThreadId();
  {
    std::unique_lock<std::mutex> hold(store_.gate_.lock);
    // Waiting for its own batch would never end; the rows waiting for it
    // would keep exclusive access from being given.
    if (store_.gate_.joins(me))
      throwStorage("CADOStore: exclusive access asked for inside the thread's own batch");
    store_.gate_.changed.wait(hold, [&] { return !store_.gate_.open; });
    // Counted before the monitor is entered, so that no new batch can open while this thread waits
    // for readers to leave. The gate's mutex is free by then, which writers need in order to
    // finish and leave.
    ++store_.gate_.exclusive;
  }
  try {
    // If this throws, the count has to be taken back, as the destructor of a half-built object
    // does not run and a count left above 0 would keep batches from opening for good.
    store_.monitor_.enterExclusive();
  } catch (...) {
    std::lock_guard<std::mutex> hold(store_.gate_.lock);
    --store_.gate_.exclusive;
    store_.gate_.changed.notify_all();
    throw;
  }
}

CADOStore::CExclusiveLock::~CExclusiveLock() {
  // The monitor is left before the count drops. In the other order a batch could open while
  // exclusive access was still in force.
  store_.monitor_.leaveExclusive();
  std::lock_guard<std::mutex> hold(store_.gate_.lock);
  if (--store_.gate_.exclusive == 0) store_.gate_.changed.notify_all();
}

void CADOStore::extendSchema() {}
void CADOStore::extendGet(CLumoraDocument&, _RecordsetPtr&) {}
void CADOStore::extendInsert(CLumoraDocument&, _RecordsetPtr&) {}
// The answer picks the way insertRow goes. False, as here, means the row is added through a
// recordset and extendInsert; true means the names and values filled in, one value for each name,
// are written with one SQL statement. updateColumns does the same for updates.
bool CADOStore::insertColumns(const CLumoraDocument&, std::vector<std::string>&,
                              std::vector<_variant_t>&) {
  return false;
}
void CADOStore::extendUpdate(CLumoraDocument&, _RecordsetPtr&) {}
bool CADOStore::updateColumns(const CLumoraDocument&, std::vector<std::string>&,
                              std::vector<_variant_t>&) {
  return false;
}
void CADOStore::extendUpdateStore() {}

// ---------------------------------------------------------------- records

CLumoraDocument CADOStore::readRow(_RecordsetPtr& recordset) {
  // The stored XML is the base, and the columns are then laid over it: where both hold a property
  // the column wins, while a null column leaves the XML's value alone. The XML must not be null,
  // which findDocument and getDocument test before they come here.
  CLumoraDocument document{_bstr_t(recordset->Fields->GetItem("DocumentXML")->GetValue())};
  FieldsPtr fields = recordset->Fields;
  for (int32_t i = 0; i < fields->GetCount(); ++i) {
    try {
      FieldPtr field = fields->GetItem(_variant_t(i));
      const std::string name = field->GetName().str();
      if (name == "DocumentXML") continue;
      const _variant_t value = field->GetValue();
      if (value.vt == VT_NULL) continue;
      document.setProperty(propertyOfColumn(name), _bstr_t(value).str());
    } catch (const _com_error&) {
      // A column that cannot be read as text is left out.
    }
  }
  extendGet(document, recordset);
  return document;
}

void CADOStore::insertDocument(CLumoraDocument& document) { insertRow(document, false); }

bool CADOStore::insertNewDocument(CLumoraDocument& document) { return insertRow(document, true); }

// Stores the document and sets its "local-id" from the row the database made. The caller's
// document is changed: it also gets an id if it had none.
bool CADOStore::insertRow(CLumoraDocument& document, bool duplicateIsAnswer) {
  CStoreTrace trace(*this, "insertDocument");
  CWrite write(*this);
  CSharedLock lock(*this);
  if (!connection) throwStorage("CADOStore::insertDocument: Not connected");
  try {
    const std::string key = document.getKey();
    if (key.empty()) throwStorage("CADOStore::insertDocument: Empty or missing key");
    // The column holds 255 characters as the database counts them.
    if (utf8ToUtf16(key).size() > kMaxKeyLength) throwStorage("CADOStore::insertDocument: Key too long");
    // Done before getXML() is called below, so the new id is part of the XML that is stored.
    if (document.getId().empty()) document.setId(createGuidString());
    std::vector<std::string> names;
    std::vector<_variant_t> values;
    if (insertColumns(document, names, values)) {
      std::string sql = "insert into Documents (DocumentKey, DocumentXML";
      for (const std::string& name : names) sql += ", " + name;
      sql += ") values (?, ?";
      for (size_t i = 0; i < names.size(); ++i) sql += ", ?";
      // Key and XML go in front, as they are the first two columns of the statement. With the
      // names name and size it reads: insert into Documents (DocumentKey, DocumentXML, name, size)
      // values (?, ?, ?, ?).
      values.insert(values.begin(), {_variant_t(key), _variant_t(document.getXML())});
      run(sql + ")", values);
      // The number is not among the inserted values, so it is read back by key. It reaches the
      // document after its XML was stored; readRow supplies it from the column later.
      _RecordsetPtr row = query("select LocalId from Documents where DocumentKey = ?", key);
      document.setProperty("local-id", _bstr_t(row->Fields->GetItem("LocalId")->GetValue()).str());
      return true;
    }
    _RecordsetPtr recordset = openTable("Documents");
    recordset->AddNew();
    recordset->Fields->GetItem("DocumentKey")->PutValue(_variant_t(key));
    recordset->Fields->GetItem("DocumentXML")->PutValue(_variant_t(document.getXML()));
    extendInsert(document, recordset);
    recordset->Update();
    document.setProperty("local-id", _bstr_t(recordset->Fields->GetItem("LocalId")->GetValue()).str());
    return true;
  } catch (const _com_error& e) {
    // insertNewDocument takes a row that breaks a uniqueness rule as the answer "already there",
    // without a log entry. For insertDocument the same error is logged and thrown.
    if (duplicateIsAnswer && e.Error() == DB_E_INTEGRITYVIOLATION) return false;
    log.write(e, __FILE__, __LINE__);
    throw CLumoraStorageException("CADOStore::insertDocument: _com_error", e.Error());
  }
}

void CADOStore::updateDocument(CLumoraDocument& document) {
  CStoreTrace trace(*this, "updateDocument");
  CWrite write(*this);
  CSharedLock lock(*this);
  if (!connection) throwStorage("CADOStore::updateDocument: Not connected");
  try {
    const std::string key = document.getKey();
    if (key.empty()) throwStorage("CADOStore::updateDocument: Empty or missing key");
    if (document.getId().empty()) document.setId(createGuidString());
    std::vector<std::string> names;
    std::vector<_variant_t> values;
    if (updateColumns(document, names, values)) {
      std::string sql = "update Documents set DocumentXML = ?";
      for (const std::string& name : names) sql += ", " + name + " = ?";
      values.insert(values.begin(), _variant_t(document.getXML()));
      // The values must follow the marks: XML first, then the extra columns, the key last for the
      // where part. With one column called name the statement is: update Documents set DocumentXML
      // = ?, name = ? where DocumentKey = ?.
      values.push_back(_variant_t(key));
      if (run(sql + " where DocumentKey = ?", values) == 0) throw CLumoraDocumentNotFoundException(key);
    } else {
      _RecordsetPtr recordset = query("select * from Documents where DocumentKey = ?", key);
      // Matches the test for 0 changed rows in the other branch: updating a key without a row is
      // an error here and does not insert one.
      if (recordset->GetEndOfFile()) throw CLumoraDocumentNotFoundException(key);
      recordset->MoveFirst();
      recordset->Fields->GetItem("DocumentXML")->PutValue(_variant_t(document.getXML()));
      extendUpdate(document, recordset);
      recordset->Update();
    }
    compact(0);
  } catch (const _com_error& e) {
    log.write(e, __FILE__, __LINE__);
    throw CLumoraStorageException("CADOStore::updateDocument: _com_error", e.Error());
  }
}

// A key that has no row is not an error: the statement then deletes nothing and its count is not
// looked at.
void CADOStore::removeDocument(const std::string& key) {
  try {
    execute("delete from Documents where DocumentKey = ?", key);
  } catch (const _com_error& e) {
    log.write(e, __FILE__, __LINE__);
    throw CLumoraStorageException("CADOStore::removeDocument: _com_error", e.Error());
  }
}

bool CADOStore::containsKey(const std::string& key) {
  CStoreTrace trace(*this, "containsKey");
  CSharedLock lock(*this);
  try {
    // Asks for a constant instead of the columns, so no XML is fetched or parsed to answer.
    return !query("select 1 from Documents where DocumentKey = ?", key)->GetEndOfFile();
  } catch (const _com_error& e) {
    log.write(e, __FILE__, __LINE__);
    throw CLumoraStorageException("CADOStore::containsKey: _com_error", e.Error());
  }
}

CLumoraDocument CADOStore::getDocument(const std::string& key) {
  std::optional<CLumoraDocument> found = findDocument(key);
  if (!found) throw CLumoraDocumentNotFoundException(key);
  return std::move(*found);
}

// The indexing service asks for every new document before it has a record:
// "none" is an answer here, not an exception.
std::optional<CLumoraDocument> CADOStore::findDocument(const std::string& key) {
  CStoreTrace trace(*this, "getDocument");
  CSharedLock lock(*this);
  try {
    _RecordsetPtr recordset = query("select * from Documents where DocumentKey = ?", key);
    if (recordset->GetEndOfFile()) return std::nullopt;
    recordset->MoveFirst();
    // A row without XML cannot be made into a document and counts as not found, although
    // containsKey answers true for the same key.
    if (recordset->Fields->GetItem("DocumentXML")->GetValue().vt == VT_NULL) {
      log.write("DocumentXML is null for DocumentKey = " + key + "\n", __FILE__, __LINE__);
      return std::nullopt;
    }
    return readRow(recordset);
  } catch (const _com_error& e) {
    log.write(e, __FILE__, __LINE__);
    throw CLumoraStorageException("CADOStore::getDocument: _com_error", e.Error());
  }
}

CLumoraDocument CADOStore::getDocument(LONG localId) {
  CStoreTrace trace(*this, "getDocument");
  CSharedLock lock(*this);
  const std::string number = std::to_string(localId);
  try {
    _RecordsetPtr recordset =
        query("select * from Documents where LocalId = ?", _variant_t(int32_t(localId)));
    if (recordset->GetEndOfFile()) throw CLumoraDocumentNotFoundException(number);
    recordset->MoveFirst();
    if (recordset->Fields->GetItem("DocumentXML")->GetValue().vt == VT_NULL) {
      log.write("DocumentXML is null for LocalId = " + number + "\n", __FILE__, __LINE__);
      throw CLumoraDocumentNotFoundException(number);
    }
    return readRow(recordset);
  } catch (const _com_error& e) {
    log.write(e, __FILE__, __LINE__);
    throw CLumoraStorageException("CADOStore::getDocument: _com_error", e.Error());
  }
}

void CADOStore::commit() {}

// Deletes the rows and keeps the table, so the store stays open and usable.
void CADOStore::clear() {
  try {
    execute("delete from Documents");
  } catch (const _com_error& e) {
    log.write(e, __FILE__, __LINE__);
    throw CLumoraStorageException("CADOStore::clear: _com_error", e.Error());
  }
}

LONG CADOStore::getDocumentCount(const std::string& constraint) {
  CStoreTrace trace(*this, "getDocumentCount");
  CSharedLock lock(*this);
  try {
    Clause clause;
    // The columns can be read only with a connection. Without one the constraint is left
    // untranslated, and the query that follows throws "Not connected".
    if (!constraint.empty() && connection)
      clause = translateConstraint(constraint, getStoreColumns(), true);
    _RecordsetPtr recordset =
        query("select count(*) as DocumentCount from Documents " + clause.sql, clause.values);
    if (recordset->GetEndOfFile()) throwStorage("CADOStore::getDocumentCount: Query failed");
    recordset->MoveFirst();
    return LONG(_variant_t(recordset->Fields->GetItem("DocumentCount")->GetValue()));
  } catch (const _com_error& e) {
    log.write(e, __FILE__, __LINE__);
    throw CLumoraStorageException("CADOStore::getDocumentCount:: _com_error", e.Error());
  }
}

_bstr_t CADOStore::getAggregateCounts(const std::string& column, const std::string& constraint) {
  CStoreTrace trace(*this, "getAggregateCounts");
  CSharedLock lock(*this);
  if (!connection) throwStorage("CADOStore::query: Not connected");
  try {
    const std::vector<std::string> columns = getStoreColumns();
    std::optional<std::string> name;
    // The caller's spelling is just used to find the column; what goes into the SQL is the table's
    // own name for it.
    for (const std::string& c : columns)
      if (toLower(c) == toLower(column)) name = c;
    if (!name) _com_issue_errorex(DB_E_ERRORSINCOMMAND, "No column '" + column + "' in Documents.");
    const Clause clause =
        translateConstraint(constraint, columns, false);
    const std::string quoted = "[" + *name + "]";
    const std::string countName = "CountOf" + *name;
    // For the column type and the constraint WHERE size > 5 this asks: SELECT Documents.[type] AS
    // [type], COUNT(Documents.[type]) AS [CountOftype] FROM Documents WHERE [size] > ? GROUP BY
    // Documents.[type].
    _RecordsetPtr recordset =
        query("SELECT Documents." + quoted + " AS " + quoted + ", COUNT(Documents." + quoted +
                  ") AS [" + countName + "] FROM Documents " + clause.sql + " GROUP BY Documents." +
                  quoted,
              clause.values);
    MSXML2::IXMLDOMDocument2Ptr counts = MSXML2::createDOMDocument(true);
    counts->loadXML("<counts/>");
    MSXML2::IXMLDOMElementPtr root = counts->get_documentElement();
    if (!recordset->GetEndOfFile()) {
      recordset->MoveFirst();
      while (!recordset->GetEndOfFile()) {
        MSXML2::IXMLDOMElementPtr count = counts->createElement("count");
        // Despite its name, the attribute holds the value shared by the group, not the name of the
        // column.
        count->setAttribute("column", _bstr_t(recordset->Fields->GetItem(*name)->GetValue()).str());
        count->setAttribute("count",
                            _bstr_t(recordset->Fields->GetItem(countName)->GetValue()).str());
        root->appendChild(count);
        recordset->MoveNext();
      }
    }
    return _bstr_t(root->get_xml());
  } catch (const _com_error& e) {
    // Unlike the other readers, this one answers a database error with an empty list of counts,
    // and that covers an unknown column or a constraint it cannot read. The log is where the
    // difference from a truly empty result shows.
    log.write(e, __FILE__, __LINE__);
    return _bstr_t("<counts/>");
  }
}

void CADOStore::getKeys(std::vector<std::string>& keys) {
  CStoreTrace trace(*this, "getKeys");
  CSharedLock lock(*this);
  // Emptied before the query, so keys from an earlier call do not survive. After an exception the
  // list may hold the part that was read.
  keys.clear();
  try {
    _RecordsetPtr recordset = query("select DocumentKey from Documents");
    if (recordset->GetEndOfFile()) return;
    recordset->MoveFirst();
    while (!recordset->GetEndOfFile()) {
      keys.push_back(_bstr_t(recordset->Fields->GetItem("DocumentKey")->GetValue()).str());
      recordset->MoveNext();
    }
  } catch (const _com_error& e) {
    log.write(e, __FILE__, __LINE__);
    throw CLumoraStorageException("CADOStore::getKeys: _com_error", e.Error());
  }
}

// Gathers the matching documents under one root element. A `maximum` of 0 or less sets no limit.
// Without a matching row the result is the empty root, not null.
MSXML2::IXMLDOMDocument2Ptr CADOStore::toXML(const std::string& constraint, LONG maximum) {
  CStoreTrace trace(*this, "toXML");
  CSharedLock lock(*this);
  try {
    MSXML2::IXMLDOMDocument2Ptr documents = MSXML2::createDOMDocument(true);
    documents->setProperty("SelectionLanguage", "XPath");
    documents->loadXML("<documents/>");
    MSXML2::IXMLDOMElementPtr root = documents->get_documentElement();
    Clause clause;
    if (!constraint.empty() && connection)
      clause = translateConstraint(constraint, getStoreColumns(), true);
    _RecordsetPtr recordset = query("select * from Documents " + clause.sql, clause.values);
    if (recordset->GetEndOfFile()) return documents;
    recordset->MoveFirst();
    LONG added = 0;
    while (!recordset->GetEndOfFile()) {
      try {
        const CLumoraDocument document = readRow(recordset);
        // Each record is parsed as a document of its own, and its root element is then hung under
        // the common root.
        MSXML2::IXMLDOMDocument2Ptr record = MSXML2::createDOMDocument(true);
        record->loadXML(document.getXML().str());
        root->appendChild(record->get_documentElement());
        ++added;
      } catch (const _com_error& e) {
        // A row that cannot be read is logged and left out, and does not count towards the
        // maximum: with a maximum of 10 and one bad row among the first, 11 rows are visited.
        log.write(e, __FILE__, __LINE__);
      }
      if (maximum > 0 && added >= maximum) break;
      // Outside the inner try, so the loop also moves past a row that failed instead of reading it
      // again.
      recordset->MoveNext();
    }
    return documents;
  } catch (const _com_error& e) {
    log.write(e, __FILE__, __LINE__);
    throw CLumoraStorageException("CADOStore::toXML: _com_error", e.Error());
  }
}

MSXML2::IXMLDOMDocument2Ptr CADOStore::toXML() { return toXML("", 0); }
