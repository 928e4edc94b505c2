/*
 * Runs Jet-style commands on SQLite. A command is translated, prepared or taken from a cache of
 * statements, bound, and then either stepped row by row by a rowset or run to its end at once. A
 * writer puts changed rows back, finding them by rowid or key, and reads them again afterwards.
 * Rowsets and writers share the session's connection, mutex and statement cache. A rowset that is
 * part way through is read into memory before another one starts or a transaction begins or ends.
 * Result codes of SQLite leave as HRESULT errors.
 */
#include "platform/db/jet_session.h"

#include "platform/win/sqlitewal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace lumora::db {

using namespace ADODB;

namespace {

// A SQLite write lock covers the whole file and the compaction holds it for a
// whole VACUUM, so a wait shorter than this would let ordinary contention
// surface as a failure.
constexpr long long kMinBusyTimeoutMs = 30000;
// How long the compaction waits for readers before it leaves the log as it is.
constexpr int kCheckpointWaitMs = 1000;
// Marks the temporary table that addColumn fills while it rebuilds one. tableNames hides such
// tables with a pattern of its own, which has to change together with this text.
constexpr const char* kRebuildPrefix = "lumora_rebuild_";

// The length comes from SQLite and not from a terminator, so text with a zero byte in it stays
// whole. The text is asked for before its size, which then counts the form just produced. NULL
// gives "" as empty text does; a caller who must tell them apart checks the column's type first.
std::string columnText(sqlite3_stmt* stmt, int i) {
  const unsigned char* t = sqlite3_column_text(stmt, i);
  return t ? std::string(reinterpret_cast<const char*>(t), size_t(sqlite3_column_bytes(stmt, i))) : std::string();
}

// SQLite gives an empty blob as a null pointer with size 0. The range from p to p + 0 is then
// empty, and the result is an array of no bytes, not a null.
_variant_t bytesValue(const void* data, size_t size) {
  VARIANT v;
  v.vt = VT_ARRAY | VT_UI1;
  v.parray = std::make_shared<SAFEARRAY>();
  v.parray->elementType = VT_UI1;
  const auto* p = static_cast<const uint8_t*>(data);
  v.parray->bytes.assign(p, p + size);
  return _variant_t(std::move(v));
}

_variant_t floatValue(float f) {
  VARIANT v;
  v.vt = VT_R4;
  v.fltVal = f;
  return _variant_t(std::move(v));
}

_variant_t nullValue() {
  VARIANT v;
  v.vt = VT_NULL;
  return _variant_t(std::move(v));
}

// Goes by the storage class of the value alone, for columns without a known type or values that do
// not fit it. Integers come as 32 bits where they can: 7 gives an int32, and 2147483648, one past
// INT32_MAX, an int64.
_variant_t genericValue(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER: {
      const int64_t n = sqlite3_column_int64(stmt, i);
      if (n >= INT32_MIN && n <= INT32_MAX) return _variant_t(int32_t(n));
      return _variant_t(n);
    }
    case SQLITE_FLOAT: return _variant_t(sqlite3_column_double(stmt, i));
    case SQLITE_TEXT: return _variant_t(columnText(stmt, i));
    case SQLITE_BLOB: return bytesValue(sqlite3_column_blob(stmt, i), size_t(sqlite3_column_bytes(stmt, i)));
    default: return nullValue();
  }
}

[[noreturn]] void cannotStore(const std::string& field, const std::string& why) {
  throwError(DB_E_ERRORSOCCURRED, "The value cannot be stored in field '" + field + "': " + why + ".", kJetSource);
}

// An omitted optional argument arrives as VT_ERROR with DISP_E_PARAMNOTFOUND and counts as null.
// Other error codes do not.
bool isNullish(const VARIANT& v) {
  return v.vt == VT_EMPTY || v.vt == VT_NULL || (v.vt == VT_ERROR && v.scode == DISP_E_PARAMNOTFOUND);
}

std::optional<int64_t> integerOf(const VARIANT& v) {
  switch (v.vt) {
    case VT_I2: return v.iVal;
    case VT_I4:
    case VT_INT: return v.lVal;
    case VT_UI1: return v.bVal;
    case VT_UI4:
    case VT_UINT: return v.ulVal;
    case VT_I8: return v.llVal;
    // Above INT64_MAX there is no signed form; a plain cast would turn the value negative.
    case VT_UI8: return v.ullVal > uint64_t(INT64_MAX) ? std::nullopt : std::optional<int64_t>(int64_t(v.ullVal));
    // True is -1, as bindVariant stores it too, so a Boolean put into a number field reads back as
    // -1.
    case VT_BOOL: return v.boolVal ? -1 : 0;
    default: break;
  }
  // Text, reals and dates: the platform's conversion (rounding as VARIANT does).
  VARIANT out;
  if (SUCCEEDED(VariantChangeType(&out, &v, 0, VT_I8))) return out.llVal;
  return std::nullopt;
}

std::optional<double> realOf(const VARIANT& v) {
  switch (v.vt) {
    case VT_R4: return double(v.fltVal);
    case VT_R8:
    case VT_DATE: return v.dblVal;
    default: break;
  }
  // Text does not take the integer's way, which would cost "2.5" its fraction; it goes through the
  // VT_R8 conversion below.
  if (auto n = integerOf(v); n && v.vt != VT_BSTR) return double(*n);
  VARIANT out;
  if (SUCCEEDED(VariantChangeType(&out, &v, 0, VT_R8))) return out.dblVal;
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------- values
void bindVariant(sqlite3_stmt* stmt, int i, const VARIANT& v) {
  // The position i counts from 1, as SQLite's parameters do. The type of the VARIANT alone picks
  // the storage; fitting a value to its column is the work of coerceValue, which has to come
  // first.
  int rc = SQLITE_OK;
  switch (v.vt) {
    case VT_EMPTY:
    case VT_NULL: rc = sqlite3_bind_null(stmt, i); break;
    case VT_ERROR:
      if (v.scode != DISP_E_PARAMNOTFOUND) throwError(adErrDataConversion, "An error value cannot be stored.");
      rc = sqlite3_bind_null(stmt, i);
      break;
    case VT_I2: rc = sqlite3_bind_int64(stmt, i, v.iVal); break;
    case VT_I4:
    case VT_INT: rc = sqlite3_bind_int64(stmt, i, v.lVal); break;
    case VT_UI1: rc = sqlite3_bind_int64(stmt, i, v.bVal); break;
    case VT_UI4:
    case VT_UINT: rc = sqlite3_bind_int64(stmt, i, v.ulVal); break;
    case VT_I8: rc = sqlite3_bind_int64(stmt, i, v.llVal); break;
    case VT_UI8:
      // SQLite's integers are signed 64-bit numbers, so from 9223372036854775808 up the value is
      // stored as a real and may lose its last digits.
      rc = v.ullVal > uint64_t(INT64_MAX) ? sqlite3_bind_double(stmt, i, double(v.ullVal))
                                          : sqlite3_bind_int64(stmt, i, int64_t(v.ullVal));
      break;
    case VT_R4: rc = sqlite3_bind_double(stmt, i, double(v.fltVal)); break;
    case VT_R8: rc = sqlite3_bind_double(stmt, i, v.dblVal); break;
    case VT_BOOL: rc = sqlite3_bind_int64(stmt, i, v.boolVal ? -1 : 0); break;
    case VT_DATE: {
      // Dates are stored as text, which readColumn parses back. SQLITE_TRANSIENT makes SQLite copy
      // the characters: this string is gone before the statement is stepped.
      auto text = jet::dateText(v.date);
      if (!text) throwError(adErrDataConversion, "The date is outside the years 100 to 9999.");
      rc = sqlite3_bind_text(stmt, i, text->data(), int(text->size()), SQLITE_TRANSIENT);
      break;
    }
    case VT_BSTR:
      rc = sqlite3_bind_text(stmt, i, v.bstrVal.data(), int(v.bstrVal.size()), SQLITE_TRANSIENT);
      break;
    case VT_ARRAY | VT_UI1: {
      static const uint8_t kNone = 0;
      const auto& bytes = v.parray ? v.parray->bytes : std::vector<uint8_t>();
      // A null pointer would bind NULL. An empty array passes the address of kNone with length 0
      // instead and is stored as a blob of no bytes.
      rc = sqlite3_bind_blob(stmt, i, bytes.empty() ? &kNone : bytes.data(), int(bytes.size()), SQLITE_TRANSIENT);
      break;
    }
    default:
      throwError(adErrDataConversion, "A value of VARIANT type " + std::to_string(v.vt) + " cannot be stored.");
  }
  if (rc != SQLITE_OK) throwError(E_FAIL, "Binding a value failed: " + std::string(sqlite3_errstr(rc)), kJetSource);
}

_variant_t readColumn(sqlite3_stmt* stmt, int i, const std::optional<jet::TypeInfo>& type) {
  // Asked before any text or blob call, because those can convert the value in place, after which
  // its reported type is undefined.
  const int storage = sqlite3_column_type(stmt, i);
  if (storage == SQLITE_NULL) return nullValue();
  if (!type) return genericValue(stmt, i);
  const bool number = storage == SQLITE_INTEGER || storage == SQLITE_FLOAT;
  switch (type->type) {
    case jet::Type::Text:
    case jet::Type::Memo:
      // Numbers in a text column are converted to text by the next line; a blob is left to
      // genericValue and comes back as bytes.
      if (storage == SQLITE_BLOB) break;
      return _variant_t(columnText(stmt, i));
    case jet::Type::Byte:
    case jet::Type::Short:
    case jet::Type::Long: {
      if (storage != SQLITE_INTEGER) break;
      const int64_t n = sqlite3_column_int64(stmt, i);
      // In a Byte column 200 comes back as a uint8, while 300 falls through to genericValue and
      // comes back as an int32. A Long takes that way for each integer, so one beyond 32 bits
      // arrives whole as an int64.
      if (type->type == jet::Type::Byte && n >= 0 && n <= 255) return _variant_t(uint8_t(n));
      if (type->type == jet::Type::Short && n >= INT16_MIN && n <= INT16_MAX) return _variant_t(int16_t(n));
      break;
    }
    case jet::Type::Single:
      if (number) return floatValue(float(sqlite3_column_double(stmt, i)));
      break;
    case jet::Type::Double:
      if (number) return _variant_t(sqlite3_column_double(stmt, i));
      break;
    case jet::Type::DateTime:
      // A number in a date column is taken as the day count of a VARIANT date. Text that
      // parseDateText refuses comes back as plain text.
      if (number) return _variant_t(sqlite3_column_double(stmt, i), VT_DATE);
      if (storage == SQLITE_TEXT)
        if (auto d = jet::parseDateText(columnText(stmt, i))) return _variant_t(*d, VT_DATE);
      break;
    case jet::Type::Bit:
      if (number) return _variant_t(sqlite3_column_double(stmt, i) != 0);
      break;
    case jet::Type::Binary:
    case jet::Type::LongBinary:
      if (storage == SQLITE_TEXT || storage == SQLITE_BLOB)
        return bytesValue(sqlite3_column_blob(stmt, i), size_t(sqlite3_column_bytes(stmt, i)));
      break;
  }
  // A value that does not fit its column's type (written by other means) is
  // given as it is stored rather than cut.
  return genericValue(stmt, i);
}

// Turns a caller's value into the type its column holds, or throws with the name of the field.
// Integers outside the column's range are refused, not wrapped. Null stays null whatever the type,
// and a column without a known type takes the value as it is.
_variant_t coerceValue(const std::optional<jet::TypeInfo>& type, const VARIANT& v, const std::string& field) {
  if (isNullish(v)) return nullValue();
  if (!type) return _variant_t(v);
  switch (type->type) {
    case jet::Type::Text:
    case jet::Type::Memo: {
      if (v.vt == VT_BSTR) return _variant_t(v);
      if (v.vt == VT_DATE) {
        // The same text bindVariant writes for a date, so a date reads alike in a text column and
        // in a date column.
        if (auto t = jet::dateText(v.date)) return _variant_t(*t);
        cannotStore(field, "the date is out of range");
      }
      VARIANT out;
      if (FAILED(VariantChangeType(&out, &v, 0, VT_BSTR))) cannotStore(field, "it cannot be converted to text");
      return _variant_t(std::move(out));
    }
    case jet::Type::Byte:
    case jet::Type::Short:
    case jet::Type::Long: {
      auto n = integerOf(v);
      if (!n) cannotStore(field, "it is not a number");
      if (type->type == jet::Type::Byte) {
        if (*n < 0 || *n > 255) cannotStore(field, "it is outside 0 to 255");
        return _variant_t(uint8_t(*n));
      }
      if (type->type == jet::Type::Short) {
        if (*n < INT16_MIN || *n > INT16_MAX) cannotStore(field, "it is outside -32768 to 32767");
        return _variant_t(int16_t(*n));
      }
      if (*n < INT32_MIN || *n > INT32_MAX) cannotStore(field, "it does not fit 32 bits");
      return _variant_t(int32_t(*n));
    }
    case jet::Type::Single:
    case jet::Type::Double: {
      auto d = realOf(v);
      if (!d) cannotStore(field, "it is not a number");
      return type->type == jet::Type::Single ? floatValue(float(*d)) : _variant_t(*d);
    }
    case jet::Type::DateTime: {
      DATE d = 0;
      if (v.vt == VT_DATE) d = v.date;
      else if (v.vt == VT_BSTR) {
        if (auto parsed = jet::parseDateText(v.bstrVal)) d = *parsed;
        else {
          VARIANT out;
          if (FAILED(VariantChangeType(&out, &v, 0, VT_DATE))) cannotStore(field, "it is not a date");
          d = out.date;
        }
      } else if (v.vt == VT_BOOL) {
        // Caught before realOf, which would make -1 of True and so the day before the VARIANT
        // epoch.
        cannotStore(field, "it is not a date");
      } else if (auto r = realOf(v)) {
        d = *r;
      } else {
        cannotStore(field, "it is not a date");
      }
      // Serves as a range check only; the text is dropped. A date that passes here can be
      // formatted again when bindVariant stores it.
      if (!jet::dateText(d)) cannotStore(field, "the date is outside the years 100 to 9999");
      return _variant_t(d, VT_DATE);
    }
    case jet::Type::Bit: {
      if (v.vt == VT_BOOL) return _variant_t(v.boolVal != 0);
      if (v.vt == VT_BSTR) {
        VARIANT out;
        if (FAILED(VariantChangeType(&out, &v, 0, VT_BOOL))) cannotStore(field, "it is not a truth value");
        return _variant_t(out.boolVal != 0);
      }
      // Through realOf and not integerOf, so that a fraction such as 0.25 counts as true instead
      // of being rounded to 0 first.
      auto d = realOf(v);
      if (!d) cannotStore(field, "it is not a truth value");
      return _variant_t(*d != 0);
    }
    case jet::Type::Binary:
    case jet::Type::LongBinary:
      if (v.vt == (VT_ARRAY | VT_UI1)) return _variant_t(v);
      // The bytes of the text are stored as they are, with no decoding of hex digits or the like.
      if (v.vt == VT_BSTR) return bytesValue(v.bstrVal.data(), v.bstrVal.size());
      cannotStore(field, "it is not binary data");
  }
  return _variant_t(v);
}

// ---------------------------------------------------------------- errors
namespace {

// The state of the file or of its disk that a result code names, for the
// store's owner to tell a passing refusal (read-only, full, busy) and a
// damaged file from a statement of its own; S_OK for none of these.
HRESULT jetFileStateResult(int rc) {
  // An extended code keeps its primary code in the low byte: SQLITE_IOERR_WRITE is 778, and 778 &
  // 0xFF is 10, which is SQLITE_IOERR. So the variants of one failure share a case.
  switch (rc & 0xFF) {
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH: return E_ACCESSDENIED;
    case SQLITE_FULL: return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return HRESULT_FROM_WIN32(ERROR_LOCK_VIOLATION);
    case SQLITE_IOERR: return HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
    case SQLITE_CANTOPEN: return HRESULT_FROM_WIN32(ERROR_OPEN_FAILED);
    case SQLITE_CORRUPT: return HRESULT_FROM_WIN32(ERROR_FILE_CORRUPT);
    case SQLITE_NOTADB: return HRESULT_FROM_WIN32(ERROR_BAD_FORMAT);
    default: return S_OK;
  }
}

}  // namespace

// Always throws. The text is SQLite's message for the connection, or the general one for rc when
// there is no connection. A code that no case names leaves as E_FAIL.
void JetSession::fail(int rc) const {
  const char* msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  std::string text = msg ? msg : sqlite3_errstr(rc);
  HRESULT hr = E_FAIL;
  switch (rc & 0xFF) {
    case SQLITE_CONSTRAINT:
      // Compares the whole extended code, which configure switches on; the primary code alone
      // could not tell a failed check from a duplicate key.
      if (rc == SQLITE_CONSTRAINT_CHECK) {
        hr = DB_E_DATAOVERFLOW;
        // "lumora_size_" is 12 characters long, so for a failed check named lumora_size_City the
        // text from at + 12 on is the field name, City.
        const size_t at = text.find("lumora_size_");
        if (at != std::string::npos)
          text = "The field '" + text.substr(at + 12) +
                 "' is too small to accept the amount of data you attempted to add.";
      } else {
        hr = DB_E_INTEGRITYVIOLATION;
      }
      break;
    case SQLITE_ERROR:
      // SQLite reports all of these as SQLITE_ERROR, so the start of its message has to decide. An
      // unknown column gets the code for a missing parameter because Jet takes a name it does not
      // know for a parameter.
      if (text.rfind("no such table", 0) == 0) hr = DB_E_NOTABLE;
      else if (text.rfind("no such column", 0) == 0) hr = DB_E_PARAMNOTOPTIONAL;
      else if (text.rfind("table ", 0) == 0 && text.find("already exists") != std::string::npos)
        hr = DB_E_DUPLICATETABLEID;
      else hr = DB_E_ERRORSINCOMMAND;
      break;
    case SQLITE_TOOBIG: hr = DB_E_DATAOVERFLOW; break;
    case SQLITE_MISMATCH: hr = DB_E_CANTCONVERTVALUE; break;
    default:
      if (HRESULT state = jetFileStateResult(rc); state != S_OK) hr = state;
      break;
  }
  throwError(hr, text, kJetSource);
}

// ---------------------------------------------------------------- rowsets
class JetWriter;

// Hands out the rows of one statement, which it holds until finish() gives it back to the session.
// Rows are read only as they are asked for; buffered_ holds those read but not yet handed out, and
// a null stmt_ means that no more will come from SQLite. The shared pointer keeps the session
// alive as long as the rowset. Methods called from outside lock the session's mutex, while those
// called by the session rely on its holding it.
class JetRowset : public Rowset {
 public:
  // shape_ is made through session_, so session_ has to stay declared before it. Tracking lets
  // JetSession::close read the remaining rows before the connection goes.
  JetRowset(std::shared_ptr<JetSession> session, sqlite3_stmt* stmt, const jet::Statement& st, bool updatable)
      : session_(std::move(session)), stmt_(stmt), rowid_(st.rowid), table_(st.rowidTable), updatable_(updatable),
        shape_(session_->shapeOf(stmt, st)) {
    session_->track(this);
  }

  // Rows already read (a statement that ran when it was executed).
  JetRowset(std::shared_ptr<JetSession> session, sqlite3_stmt* stmt, const jet::Statement& st,
            std::deque<std::pair<std::vector<_variant_t>, int64_t>>& rows)
      : JetRowset(std::move(session), stmt, st, false) {
    // The constructor above has already taken the column names and types from the statement, so it
    // can go back to the cache now. Fetching then works from the buffer alone.
    buffered_ = std::move(rows);
    finish();
  }

  ~JetRowset() override {
    // The lock ends with this body and session_ is released after it, so if this rowset is the
    // last owner, the mutex is unlocked before the session that holds it is destroyed.
    std::lock_guard lock(session_->mutex());
    if (stmt_) finish();
  }

  const std::vector<ColumnInfo>& columns() const override { return shape_->columns; }

  bool fetch(std::vector<_variant_t>& row, int64_t& handle) override {
    std::lock_guard lock(session_->mutex());
    // With three rows, the first call reads rows 1 and 2 and hands out 1, the second hands out 2
    // and reads 3, the third hands out 3 and finds the end, and the fourth returns false without a
    // step.
    if (buffered_.empty() && stmt_) {
      start();
      stepOne();
    }
    if (buffered_.empty()) return false;
    row = std::move(buffered_.front().first);
    handle = buffered_.front().second;
    buffered_.pop_front();
    // Read one row ahead, so that a statement whose last row was handed
    // out is already finished and holds no read transaction.
    if (buffered_.empty() && stmt_) stepOne();
    return true;
  }

  // Moves all remaining rows into memory, so that later fetches need no statement.
  void detach() override {
    std::lock_guard lock(session_->mutex());
    drain();
  }

  std::shared_ptr<RowWriter> writer() override;

  // Session side (mutex held): reads every remaining row and finishes.
  void drain() {
    // stepOne clears stmt_ through finish() both at the end and on an error, so the loop below
    // stops in either case; an error also leaves as an exception.
    if (!stmt_) return;
    start();
    while (stmt_) stepOne();
  }

  // Session side: lets go of a statement that failed while being drained.
  void abandon() { finish(); }

 private:
  // Another rowset that is part way through is read into its own buffer first, so at most one
  // rowset of the session is being stepped. Runs once for each rowset.
  void start() {
    if (started_) return;
    session_->leaveStatements(this);
    started_ = true;
    session_->setStepping(this);
  }

  void stepOne() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
      std::vector<_variant_t> values;
      const size_t count = shape_->columns.size();
      values.reserve(count);
      // A statement with a rowid has it in result column 0, which shape_ leaves out: field 0 is
      // then result column 1. Without a rowid the handle is 0 for each row.
      const int first = rowid_ ? 1 : 0;
      for (size_t i = 0; i < count; ++i) values.push_back(readColumn(stmt_, int(i) + first, shape_->types[i]));
      buffered_.emplace_back(std::move(values), rowid_ ? sqlite3_column_int64(stmt_, 0) : 0);
      return;
    }
    // Comes before the error is thrown, so a failed statement is given back too and a later fetch
    // does not step it again.
    finish();
    if (rc != SQLITE_DONE) session_->fail(rc);
  }

  // Can run twice: the second time stmt_ is null and there is nothing left to give back.
  void finish() {
    if (stmt_) session_->release(stmt_);
    stmt_ = nullptr;
    session_->untrack(this);
  }

  std::shared_ptr<JetSession> session_;
  sqlite3_stmt* stmt_;
  bool rowid_;
  std::string table_;
  bool updatable_;
  bool started_ = false;
  std::shared_ptr<const RowShape> shape_;
  std::deque<std::pair<std::vector<_variant_t>, int64_t>> buffered_;
  std::shared_ptr<JetWriter> writer_;
};

// Writes rows of one table back. A row is found by the table's rowid when
// that is an INTEGER PRIMARY KEY (it survives VACUUM), else by a unique,
// not-null key whose columns the recordset holds, else by the rowid.
class JetWriter : public RowWriter {
 public:
  JetWriter(std::shared_ptr<JetSession> session, std::string table, std::shared_ptr<const RowShape> shape)
      : session_(std::move(session)), table_(std::move(table)), shape_(std::move(shape)), columns_(shape_->columns),
        types_(shape_->types) {}

  _variant_t coerce(size_t field, const VARIANT& value) override {
    return coerceValue(types_.at(field), value, columns_.at(field).name);
  }

  void insert(const std::vector<std::pair<size_t, _variant_t>>& values, std::vector<_variant_t>& stored,
              int64_t& handle) override {
    std::lock_guard lock(session_->mutex());
    session_->ensureOpen();
    std::string sql = "INSERT INTO " + jet::quoteName(table_);
    // SQL has no insert with an empty column list, so a row without values takes the table's
    // defaults this way.
    if (values.empty()) {
      sql += " DEFAULT VALUES";
    } else {
      std::string names, marks;
      for (size_t i = 0; i < values.size(); ++i) {
        names += (i ? ", " : "") + jet::quoteName(columns_.at(values[i].first).baseColumn);
        marks += i ? ", ?" : "?";
      }
      sql += " (" + names + ") VALUES (" + marks + ")";
    }
    session_->writeTransaction([&] {
      run(sql, [&](sqlite3_stmt* s) {
        for (size_t i = 0; i < values.size(); ++i) bindVariant(s, int(i) + 1, values[i].second);
      });
      // Has to be read before anything else inserts on this connection. The row is then read back
      // within the same transaction, which brings in the defaults and AutoNumbers that the table
      // filled in.
      handle = sqlite3_last_insert_rowid(session_->db());
      reread("_rowid_ = ?", {_variant_t(handle)}, stored, handle);
    });
  }

  // The row is looked for by the values it was read with, not by the new ones. Only its key or
  // rowid is compared: a change made elsewhere to another field goes unnoticed and stays unless
  // this update sets that field.
  void update(int64_t& handle, const std::vector<_variant_t>& original,
              const std::vector<std::pair<size_t, _variant_t>>& changes, std::vector<_variant_t>& stored) override {
    std::lock_guard lock(session_->mutex());
    session_->ensureOpen();
    resolve();
    std::vector<_variant_t> binds;
    std::string sets;
    for (const auto& [field, value] : changes) {
      sets += (sets.empty() ? "" : ", ") + jet::quoteName(columns_.at(field).baseColumn) + " = ?";
      binds.push_back(value);
    }
    std::vector<_variant_t> where;
    const std::string cond = identity(handle, original, where);
    // The marks of SET stand before those of WHERE, so the new values must come first. With two
    // changes and a key of one field, marks 1 and 2 take the new values and mark 3 the old key.
    binds.insert(binds.end(), where.begin(), where.end());
    session_->writeTransaction([&] {
      run("UPDATE " + jet::quoteName(table_) + " SET " + sets + " WHERE " + cond, [&](sqlite3_stmt* s) {
        for (size_t i = 0; i < binds.size(); ++i) bindVariant(s, int(i) + 1, binds[i]);
      });
      // No row changed means that none has this identity any more. Throwing inside the transaction
      // keeps reread from looking for it.
      if (sqlite3_changes(session_->db()) == 0) gone();
      // Where the row is now: its rowid may have been the changed column,
      // and a key identity takes the new key values.
      std::vector<_variant_t> now = original;
      for (const auto& [field, value] : changes) now.at(field) = value;
      if (keyFields_.empty()) {
        // If the rowid column is changed from 5 to 9, the row now lives at rowid 9, and a read
        // with the old handle would miss it.
        if (aliasField_ && std::any_of(changes.begin(), changes.end(),
                                        [&](const auto& c) { return c.first == *aliasField_; }))
          handle = int64_t(now.at(*aliasField_));
        reread("_rowid_ = ?", {_variant_t(handle)}, stored, handle);
      } else {
        std::vector<_variant_t> keyValues;
        const std::string keyCond = identity(handle, now, keyValues);
        reread(keyCond, keyValues, stored, handle);
      }
    });
  }

  // As in update, only the key or the rowid identifies the row, so one whose other fields were
  // changed since it was read is still deleted.
  void remove(int64_t handle, const std::vector<_variant_t>& original) override {
    std::lock_guard lock(session_->mutex());
    session_->ensureOpen();
    resolve();
    std::vector<_variant_t> binds;
    const std::string cond = identity(handle, original, binds);
    session_->writeTransaction([&] {
      run("DELETE FROM " + jet::quoteName(table_) + " WHERE " + cond, [&](sqlite3_stmt* s) {
        for (size_t i = 0; i < binds.size(); ++i) bindVariant(s, int(i) + 1, binds[i]);
      });
      if (sqlite3_changes(session_->db()) == 0) gone();
    });
  }

 private:
  [[noreturn]] static void gone() {
    throwError(DB_E_CONCURRENCYVIOLATION,
               "The row cannot be located for updating: it was changed or deleted since it was read.", kJetSource);
  }

  template <class Bind>
  void run(const std::string& sql, Bind&& bind) {
    // The statement is only lent: it has to go back on both ways out, or it would stay in the
    // session's lent_ and not be used again.
    sqlite3_stmt* s = session_->acquire(sql);
    try {
      bind(s);
      const int rc = sqlite3_step(s);
      if (rc != SQLITE_DONE) session_->fail(rc);
    } catch (...) {
      session_->release(s);
      throw;
    }
    session_->release(s);
  }

  void reread(const std::string& cond, const std::vector<_variant_t>& binds, std::vector<_variant_t>& stored,
              int64_t& handle) {
    std::string cols;
    // A field that is no column of this table is selected as NULL to keep the positions: field i
    // is result column i + 1. Such a field comes back null, whatever it showed before.
    for (const ColumnInfo& c : columns_) cols += ", " + (c.writable ? jet::quoteName(c.baseColumn) : "NULL");
    sqlite3_stmt* s = session_->acquire("SELECT _rowid_" + cols + " FROM " + jet::quoteName(table_) + " WHERE " + cond);
    try {
      for (size_t i = 0; i < binds.size(); ++i) bindVariant(s, int(i) + 1, binds[i]);
      const int rc = sqlite3_step(s);
      if (rc == SQLITE_DONE) gone();
      if (rc != SQLITE_ROW) session_->fail(rc);
      // When a key found the row, its rowid can differ from the one held, so the handle is taken
      // afresh.
      handle = sqlite3_column_int64(s, 0);
      stored.clear();
      for (size_t i = 0; i < columns_.size(); ++i) stored.push_back(readColumn(s, int(i) + 1, types_[i]));
    } catch (...) {
      session_->release(s);
      throw;
    }
    session_->release(s);
  }

  // Writes the condition and appends its values in the order of its marks; a key of A and B gives
  // "A = ? AND B = ?" and two values. An empty keyFields_ means the rowid, so update and remove
  // call resolve() first.
  std::string identity(int64_t handle, const std::vector<_variant_t>& row, std::vector<_variant_t>& binds) const {
    if (keyFields_.empty()) {
      binds.push_back(_variant_t(handle));
      return "_rowid_ = ?";
    }
    std::string cond;
    for (size_t f : keyFields_) {
      cond += (cond.empty() ? "" : " AND ") + jet::quoteName(columns_[f].baseColumn) + " = ?";
      binds.push_back(row.at(f));
    }
    return cond;
  }

  // Decides how rows are found, once (mutex held).
  void resolve() {
    if (resolved_) return;
    resolved_ = true;
    struct Col { std::string name; std::string type; bool notNull; int pk; };
    std::vector<Col> cols;
    sqlite3_stmt* s = session_->acquire("SELECT name, type, \"notnull\", pk FROM pragma_table_info(?)");
    sqlite3_bind_text(s, 1, table_.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(s) == SQLITE_ROW)
      cols.push_back({columnText(s, 0), columnText(s, 1), sqlite3_column_int(s, 2) != 0, sqlite3_column_int(s, 3)});
    session_->release(s);
    // A key column is of use only when the recordset holds it as a writable field: its value as
    // read goes into the WHERE clause.
    auto fieldOf = [&](const std::string& column) -> std::optional<size_t> {
      for (size_t i = 0; i < columns_.size(); ++i)
        if (columns_[i].writable && jet::sameName(columns_[i].baseColumn, column)) return i;
      return std::nullopt;
    };
    // pk is the column's place in the primary key, counted from 1, or 0 outside it. A single key
    // column declared exactly INTEGER is another name for the rowid; one declared INT is not.
    // aliasField_ stays empty when the recordset lacks that column, and the rowid is used all the
    // same.
    const int pkCount = int(std::count_if(cols.begin(), cols.end(), [](const Col& c) { return c.pk > 0; }));
    for (const Col& c : cols)
      if (pkCount == 1 && c.pk == 1 && jet::sameName(c.type, "INTEGER")) {
        aliasField_ = fieldOf(c.name);
        return;  // the rowid is the key
      }
    s = session_->acquire("SELECT name, \"unique\", origin, partial FROM pragma_index_list(?)");
    sqlite3_bind_text(s, 1, table_.c_str(), -1, SQLITE_TRANSIENT);
    std::vector<std::pair<std::string, std::string>> uniques;
    // A partial index is passed over, because it keeps only some of the rows unique.
    while (sqlite3_step(s) == SQLITE_ROW)
      if (sqlite3_column_int(s, 1) && !sqlite3_column_int(s, 3)) uniques.emplace_back(columnText(s, 0), columnText(s, 2));
    session_->release(s);
    for (const auto& [index, origin] : uniques) {
      std::vector<size_t> fields;
      bool usable = true;
      s = session_->acquire("SELECT name FROM pragma_index_info(?)");
      sqlite3_bind_text(s, 1, index.c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(s) == SQLITE_ROW) {
        const std::string name = columnText(s, 0);
        auto f = fieldOf(name);
        auto col = std::find_if(cols.begin(), cols.end(), [&](const Col& c) { return jet::sameName(c.name, name); });
        // A unique index lets several nulls in, and "= ?" does not match a null, so one nullable
        // column rules the index out. Columns of the primary key are taken as not null. An indexed
        // expression has no name and so finds no field.
        if (!f || col == cols.end() || !(col->notNull || origin == "pk")) usable = false;
        else fields.push_back(*f);
      }
      session_->release(s);
      // The first index that will do is taken. With none, keyFields_ stays empty and the rowid
      // identifies the rows.
      if (usable && !fields.empty()) {
        keyFields_ = fields;
        return;
      }
    }
  }

  std::shared_ptr<JetSession> session_;
  std::string table_;
  std::shared_ptr<const RowShape> shape_;
  // This and types_ refer into *shape_, so shape_ has to be declared before them and held as long
  // as the writer lives.
  const std::vector<ColumnInfo>& columns_;
  const std::vector<std::optional<jet::TypeInfo>>& types_;
  bool resolved_ = false;
  std::optional<size_t> aliasField_;
  std::vector<size_t> keyFields_;
};

// Null tells the caller that the rows cannot be written. The writer is made once, so its choice of
// key is made once too, and it owns what it needs to outlive the rowset.
std::shared_ptr<RowWriter> JetRowset::writer() {
  if (!rowid_ || !updatable_) return nullptr;
  if (!writer_) writer_ = std::make_shared<JetWriter>(session_, table_, shape_);
  return writer_;
}

// ---------------------------------------------------------------- session
JetSession::~JetSession() {
  // Each rowset owns a share of the session, so none is left at this point. The cached statements
  // go first: with one still open, sqlite3_close_v2 would put off the real closing.
  dropStatements();
  if (db_) sqlite3_close_v2(db_);
}

void JetSession::ensureOpen() const {
  if (!db_) throwError(adErrObjectClosed, "The connection is closed.");
}

void JetSession::untrack(JetRowset* rowset) {
  live_.erase(rowset);
  if (stepping_ == rowset) stepping_ = nullptr;
}

// Reads the rowset that is being stepped into its buffer, unless it is the one named; nullptr
// spares none. Called before work that an open read would block or be disturbed by, such as a
// commit or a VACUUM.
void JetSession::leaveStatements(JetRowset* keep) {
  if (stepping_ && stepping_ != keep) stepping_->drain();
}

sqlite3_stmt* JetSession::prepare(const std::string& sql) {
  ensureOpen();
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.c_str(), int(sql.size()), 0, &stmt, &tail);
  if (rc != SQLITE_OK) fail(rc);
  // Text made up of blanks or comments prepares without an error but gives no statement.
  if (!stmt) throwError(DB_E_ERRORSINCOMMAND, "The command text holds no statement.", kJetSource);
  // SQLite compiles the first statement only. For "SELECT 1; SELECT 2" the tail is " SELECT 2",
  // which is refused instead of being silently skipped; trailing blanks pass.
  for (; tail && *tail; ++tail)
    if (!std::isspace(static_cast<unsigned char>(*tail))) {
      sqlite3_finalize(stmt);
      throwError(DB_E_ERRORSINCOMMAND, "Characters found after end of SQL statement.", kJetSource);
    }
  return stmt;
}

namespace {
// Enough for the statements of the stores' steady work.
constexpr size_t kKeptStatements = 48;
// At this number of entries execute empties the whole map, rather than choosing one to drop.
constexpr size_t kKeptTranslations = 256;
}  // namespace

// A statement is in kept_ while idle and in lent_ while in use, so the same text asked for twice
// at a time gets two statements. The caller hands each one back through release().
sqlite3_stmt* JetSession::acquire(const std::string& sql) {
  ensureOpen();
  const auto found = std::find_if(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.text == sql; });
  if (found != kept_.end()) {
    Kept kept = std::move(*found);
    kept_.erase(found);
    // A statement prepared before a change of the schema describes the old
    // columns until its next step: one that gives rows is prepared again.
    const int schema = sqlite3_column_count(kept.stmt) == 0 ? kept.lent.schema : schemaVersion();
    // A statement without result columns is compared with its own version and so is reused after a
    // schema change; SQLite prepares it again by itself when it is stepped. A version of -1, which
    // could not be read, is not trusted for reuse.
    if (schema >= 0 && schema == kept.lent.schema) {
      lent_[kept.stmt] = std::move(kept.lent);
      return kept.stmt;
    }
    sqlite3_finalize(kept.stmt);
  }
  // Read before preparing: if the schema changes between the two, the statement carries the older
  // version and is prepared again next time. The other order could mark an old statement as
  // current.
  const int schema = schemaVersion();
  sqlite3_stmt* stmt = prepare(sql);
  lent_[stmt] = Lent{schema, nullptr};
  return stmt;
}

void JetSession::release(sqlite3_stmt* stmt) {
  if (!stmt) return;
  const auto lent = lent_.find(stmt);
  const char* text = sqlite3_sql(stmt);
  // With the connection closed, or for a statement that did not come from acquire, there is no
  // cache to return to.
  if (!db_ || lent == lent_.end() || !text) {
    if (lent != lent_.end()) lent_.erase(lent);
    sqlite3_finalize(stmt);
    return;
  }
  // The reset ends the statement's read of the database. Clearing the bindings frees the copied
  // values and keeps them from the next user of the statement.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  // The newest goes to the front, so the loop below drops from the back the one that has been idle
  // longest once there are more than 48.
  kept_.push_front(Kept{text, stmt, std::move(lent->second)});
  lent_.erase(lent);
  while (kept_.size() > kKeptStatements) {
    sqlite3_finalize(kept_.back().stmt);
    kept_.pop_back();
  }
}

std::shared_ptr<const RowShape> JetSession::shapeOf(sqlite3_stmt* stmt, const jet::Statement& st) {
  // SQLite counts how often it has prepared the statement again after a schema change. A kept
  // shape is used only while that count is the one it was made at; otherwise its columns could be
  // out of date.
  const int prepared = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_REPREPARE, 0);
  const auto lent = lent_.find(stmt);
  if (lent != lent_.end()) {
    const std::shared_ptr<const RowShape>& kept = lent->second.shape;
    if (kept && kept->prepared == prepared && kept->rowid == st.rowid && kept->table == st.rowidTable) return kept;
  }
  auto shape = std::make_shared<RowShape>();
  shape->rowid = st.rowid;
  shape->table = st.rowidTable;
  shape->prepared = prepared;
  const int count = sqlite3_column_count(stmt);
  // Fills columns and types in step, so types[i] belongs to columns[i]. The rowid in result column
  // 0 is left out of both.
  for (int i = st.rowid ? 1 : 0; i < count; ++i) {
    ColumnInfo c;
    c.name = sqlite3_column_name(stmt, i) ? sqlite3_column_name(stmt, i) : "";
    // An expression has no declared type. Its entry in types stays empty, and readColumn then goes
    // by the stored value.
    const char* decl = sqlite3_column_decltype(stmt, i);
    std::optional<jet::TypeInfo> type = decl ? jet::typeFromName(decl) : std::nullopt;
    const char* table = sqlite3_column_table_name(stmt, i);
    const char* origin = sqlite3_column_origin_name(stmt, i);
    if (table && origin) {
      c.baseTable = table;
      c.baseColumn = origin;
    }
    if (type) {
      c.type = jet::adoType(type->type);
      c.definedSize = jet::definedSize(*type);
    }
    // In a query for City and Qty * 2, City has an origin in the table and can be written, while
    // Qty * 2 has none. In a join only the columns of the table whose rowid is selected can be
    // written.
    c.writable = st.rowid && table && origin && jet::sameName(table, st.rowidTable);
    shape->columns.push_back(std::move(c));
    shape->types.push_back(type);
  }
  // Travels with the statement into the cache and back. The shared pointer lets rowsets and
  // writers keep the shape after the statement is gone.
  if (lent != lent_.end()) lent->second.shape = shape;
  return shape;
}

// Finalizes the idle statements only; those lent out are left to their holders. close() therefore
// finishes the rowsets before it calls this.
void JetSession::dropStatements() {
  for (const Kept& k : kept_) sqlite3_finalize(k.stmt);
  kept_.clear();
  if (schemaQuery_) sqlite3_finalize(schemaQuery_);
  schemaQuery_ = nullptr;
}

int JetSession::schemaVersion() {
  // Prepared directly, because acquire itself calls this method. The result is -1 when the version
  // cannot be read.
  if (!schemaQuery_) schemaQuery_ = prepare("PRAGMA schema_version");
  const int rc = sqlite3_step(schemaQuery_);
  const int version = rc == SQLITE_ROW ? sqlite3_column_int(schemaQuery_, 0) : -1;
  sqlite3_reset(schemaQuery_);
  // The pragma reads the file's version without comparing it with the
  // schema the connection holds, and a statement prepared meanwhile
  // describes that schema until its first step. After another program's
  // change, a read of the schema table (which compares) makes SQLite load
  // the new one first.
  if (version >= 0 && version != seenSchema_) {
    if (seenSchema_ >= 0) sqlite3_exec(db_, "SELECT 1 FROM sqlite_master LIMIT 1", nullptr, nullptr, nullptr);
    seenSchema_ = version;
  }
  return version;
}

// Steps once, so it suits statements that are done after one step; a row is accepted and dropped.
// Unlike exec it uses the statement cache.
void JetSession::run(const char* sql) {
  sqlite3_stmt* stmt = acquire(sql);
  const int rc = sqlite3_step(stmt);
  release(stmt);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) fail(rc);
}

// Takes text of several statements as well and runs each to its end; their rows are dropped and
// nothing goes into the cache.
void JetSession::exec(const std::string& sql) {
  ensureOpen();
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) fail(sqlite3_extended_errcode(db_));
}

void JetSession::applyBusyTimeout() {
  // A delay of 100 ms with 20 retries makes 2000 ms and is raised to 30000; 1000 ms with 60
  // retries makes 60000 and stays. The product is formed in 64 bits and capped because SQLite
  // takes an int.
  const long long jetWait = static_cast<long long>(std::max(0L, lockDelay_)) * std::max(0L, lockRetry_);
  const long long ms = std::min<long long>(std::max(jetWait, kMinBusyTimeoutMs), INT_MAX);
  sqlite3_busy_timeout(db_, int(ms));
}

std::shared_ptr<JetSession> JetSession::open(const ConnectionString& cs) {
  std::shared_ptr<JetSession> s(new JetSession());
  s->configure(cs);
  return s;
}

// Leaves the session either open and set up or throws. Properties come last, because setProperty
// looks them up by name and applies the busy timeout to an open connection.
void JetSession::configure(const ConnectionString& cs) {
  auto source = cs.get("Data Source");
  if (!source || source->empty()) throwError(E_FAIL, "The connection string names no Data Source.", kJetSource);
  path_ = *source;
  for (const char* key : {"Password", "Pwd", "Jet OLEDB:Database Password"})
    if (auto pw = cs.get(key); pw && !pw->empty())
      throwError(E_FAIL, "Database passwords are not supported: a password could not protect the file.", kJetSource);
  if (auto mode = cs.get("Mode")) {
    // "Read", "ReadWrite", "Share Deny None", ... joined by '|'. Share modes
    // are accepted as they are: SQLite shares the file.
    bool read = false, write = false;
    size_t start = 0;
    // "Read|Share Deny None" sets read alone and opens read-only. "Read|Write" sets both and opens
    // for writing, as a bare "3" does.
    while (start <= mode->size()) {
      size_t bar = mode->find('|', start);
      std::string part = mode->substr(start, bar == std::string::npos ? std::string::npos : bar - start);
      // For a part of blanks alone the first erase takes everything, and npos + 1 is 0 in the
      // second, which then has nothing to remove.
      part.erase(0, part.find_first_not_of(" \t"));
      part.erase(part.find_last_not_of(" \t") + 1);
      if (jet::sameName(part, "Read") || part == "1") read = true;
      if (jet::sameName(part, "Write") || jet::sameName(part, "ReadWrite") || part == "2" || part == "3") write = true;
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
    readOnly_ = read && !write;
  }

  // Checked before SQLite sees the path, which would report a missing file only as one it cannot
  // open. This way the caller gets a code of its own for it.
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR)
      throwError(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "Could not find file '" + path_ + "'.", kJetSource);
    throwError(err == EACCES ? E_ACCESSDENIED : E_FAIL,
               "Cannot open file '" + path_ + "': " + std::strerror(err) + ".", kJetSource);
  }
  if (!S_ISREG(st.st_mode)) throwError(E_FAIL, "'" + path_ + "' is not a database file.", kJetSource);

  // No flag to create: a missing file is an error here, and createDatabase is the way to make one.
  // SQLITE_OPEN_EXRESCODE gives extended codes from the open call itself, before they can be
  // switched on for the handle.
  const int flags = (readOnly_ ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_FULLMUTEX |
                    SQLITE_OPEN_EXRESCODE;
  const int rc = sqlite3_open_v2(path_.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still leave a handle, which holds the message and must be closed, so the
    // message is copied first.
    const std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    const HRESULT state = jetFileStateResult(rc);
    throwError(state != S_OK ? state : E_FAIL, "Cannot open database '" + path_ + "': " + msg + ".", kJetSource);
  }
  sqlite3_extended_result_codes(db_, 1);
  // "name" is a name, never text: no fallback of unknown names to literals.
  sqlite3_db_config(db_, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
  sqlite3_db_config(db_, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
  // Turns off the features by which plain SQL could damage the file, such as direct writes to
  // sqlite_master.
  sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  applyBusyTimeout();
  try {
    if (!readOnly_) {
      if (int rc = sqlitewal::enter(db_); rc != SQLITE_OK) fail(rc);
    }
    // These settings belong to the connection and are not kept in the file, so each open makes
    // them again. SQLite leaves foreign keys unchecked by default.
    exec("PRAGMA synchronous=NORMAL");
    exec("PRAGMA foreign_keys=ON");
    // The log is cut back after a checkpoint, so a compaction does not leave
    // a log as large as the database behind.
    exec("PRAGMA journal_size_limit=67108864");
    // Opening alone does not read the file. This query does, so a file that is no database is
    // refused here at the latest and not at the caller's first command.
    exec("SELECT count(*) FROM sqlite_master");
  } catch (const _com_error& e) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
    // A damaged file, or a disk that refuses, keeps its own code.
    const HRESULT hr = e.Error() == E_FAIL || e.Error() == DB_E_ERRORSINCOMMAND ? E_FAIL : e.Error();
    throwError(hr, "Unrecognized database format '" + path_ + "': " + e.description(), kJetSource);
  }
  // "Jet OLEDB:" is 10 characters long. Such a key is matched with the known properties and passed
  // on under their spelling; one that matches none is skipped, whereas setProperty would throw for
  // it.
  for (const auto& [key, value] : cs.entries()) {
    if (key.size() > 10 && jet::sameName(key.substr(0, 10), "Jet OLEDB:") &&
        !jet::sameName(key, "Jet OLEDB:Database Password")) {
      for (const auto& [name, current] : properties())
        if (jet::sameName(name, key)) setProperty(name, _variant_t(value));
    }
  }
}

void JetSession::createDatabase(const std::string& path) {
  if (path.empty()) throwError(E_FAIL, "The connection string names no Data Source.", kJetSource);
  // Throws in each case, so the code after a call runs only when there was no error.
  auto refuse = [&path](int err) {
    if (err == EEXIST) throwError(STG_E_FILEALREADYEXISTS, "Database already exists: '" + path + "'.", kJetSource);
    if (err == ENOENT || err == ENOTDIR)
      throwError(HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), "The folder of '" + path + "' does not exist.", kJetSource);
    throwError(err == EACCES || err == EPERM || err == EROFS ? E_ACCESSDENIED : E_FAIL,
               "Cannot create '" + path + "': " + std::strerror(err) + ".", kJetSource);
  };
  struct stat existing {};
  // lstat does not follow links, so a symbolic link that points nowhere also counts as an existing
  // name.
  if (::lstat(path.c_str(), &existing) == 0) refuse(EEXIST);
  // Made whole under a name of its own and then given its name, so that an
  // empty file at a database's name is never a database being made (it is
  // what a crash left of one).
  std::string made = path + ".new-XXXXXX";
  // mkstemp fills in the X's in place. The file lies in the folder of the final name, so giving it
  // that name is a rename within one file system.
  const int fd = ::mkstemp(made.data());
  if (fd < 0) refuse(errno);
  ::fchmod(fd, 0600);
  ::close(fd);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(made.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  if (rc == SQLITE_OK) rc = sqlitewal::enter(db);
  if (rc != SQLITE_OK) {
    const std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    ::unlink(made.c_str());
    const HRESULT state = jetFileStateResult(rc);
    throwError(state != S_OK ? state : E_FAIL, "Cannot create database '" + path + "': " + msg + ".", kJetSource);
  }
  sqlite3_close_v2(db);
  // The side files carry the temporary name, so they would be left behind by the rename. They go
  // only after the connection is closed.
  for (const char* side : {"-wal", "-shm"}) ::unlink((made + side).c_str());
  // The kernel checks and renames in one step: if another process has made the name since the
  // lstat above, this fails with EEXIST instead of replacing its file.
  int named = ::renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
  int err = named == 0 ? 0 : errno;
  // A file system that cannot rename without replacing can still link.
  if (err == EINVAL) {
    // link refuses an existing name as well. The unlink that follows takes away the temporary
    // name, or the whole file if neither way worked; err was saved before it because unlink can
    // change errno.
    named = ::link(made.c_str(), path.c_str());
    err = named == 0 ? 0 : errno;
  }
  ::unlink(made.c_str());
  if (named != 0) refuse(err);
}

std::unique_ptr<Rowset> JetSession::execute(const CommandSpec& command, long& affected) {
  std::lock_guard lock(mu_);
  ensureOpen();
  // Stays -1 for commands that count no rows.
  affected = -1;
  const bool table = command.type == adCmdTable || command.type == adCmdTableDirect;
  // The key joins the kind of command, the wish for a rowid and the text, so the table Orders
  // asked for with a rowid is "T1Orders". The same text without one is an entry of its own, since
  // its SQL differs.
  auto translate = [&](bool rowid) {
    std::string key;
    key.reserve(command.text.size() + 2);
    key += table ? 'T' : 'S';
    key += rowid ? '1' : '0';
    key += command.text;
    const auto found = translated_.find(key);
    if (found != translated_.end()) return found->second;
    jet::Statement st = table ? jet::tableSelect(command.text, rowid) : jet::translate(command.text, rowid);
    if (translated_.size() >= kKeptTranslations) translated_.clear();
    translated_.emplace(std::move(key), st);
    return st;
  };
  jet::Statement st = translate(command.updatable);
  if (st.kind == jet::Statement::AddColumn) {
    if (!command.parameters.empty())
      throwError(DB_E_PARAMNOTOPTIONAL, "ALTER TABLE takes no parameters.", kJetSource);
    addColumn(st);
    return nullptr;
  }
  sqlite3_stmt* stmt = nullptr;
  try {
    stmt = acquire(st.sql);
  } catch (const _com_error&) {
    if (!st.rowid) throw;
    // Not a table with a rowid (a view): readable, not writable.
    st = translate(false);
    stmt = acquire(st.sql);
  }
  try {
    // Checked before binding because SQLite would take a mark without a value for NULL and say
    // nothing.
    const int marks = sqlite3_bind_parameter_count(stmt);
    if (size_t(marks) != command.parameters.size())
      throwError(DB_E_PARAMNOTOPTIONAL,
                 size_t(marks) > command.parameters.size() ? "No value given for one or more required parameters."
                                                           : "More parameter values than '?' marks in the command.",
                 kJetSource);
    for (int i = 0; i < marks; ++i) bindVariant(stmt, i + 1, command.parameters[size_t(i)]);
  } catch (...) {
    release(stmt);
    throw;
  }
  const bool readOnly = sqlite3_stmt_readonly(stmt) != 0;
  const bool rows = sqlite3_column_count(stmt) > 0;
  // A query runs as its rows are fetched, so one whose rows nobody wants is not run at all.
  // Otherwise the rowset takes over the statement and gives it back when it ends.
  if (readOnly && rows) {
    if (!command.wantRows) {
      release(stmt);
      return nullptr;
    }
    return std::make_unique<JetRowset>(shared_from_this(), stmt, st, command.updatable);
  }
  std::deque<std::pair<std::vector<_variant_t>, int64_t>> collected;
  auto run = [&] {
    int rc;
    // Steps to the end even when the rows are not wanted, because a statement that changes data
    // and returns rows is complete only then.
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      if (!command.wantRows) continue;
      std::vector<_variant_t> values;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) values.push_back(readColumn(stmt, i, std::nullopt));
      collected.emplace_back(std::move(values), 0);
    }
    if (rc != SQLITE_DONE) fail(rc);
  };
  try {
    if (readOnly) {
      leaveStatements(nullptr);
      run();
    } else {
      writeTransaction(run);
    }
  } catch (...) {
    release(stmt);
    throw;
  }
  // sqlite3_changes keeps the count of the last insert, update or delete, so it is read only for
  // statements that set counts.
  if (st.counts) affected = long(sqlite3_changes(db_));
  if (rows && command.wantRows) {
    sqlite3_reset(stmt);
    // The rows were collected from result column 0 on and without handles, so the shape must not
    // leave out a first column.
    st.rowid = false;
    return std::make_unique<JetRowset>(shared_from_this(), stmt, st, collected);
  }
  release(stmt);
  return nullptr;
}

// Adds a column. SQLite's ALTER TABLE does it in place when Jet's meaning
// survives; an AutoNumber, key or required column needs the table rebuilt:
// copied into a new table with the column, in stored order (so an
// AutoNumber numbers the rows as they were stored), under one transaction.
void JetSession::addColumn(const jet::Statement& st) {
  if (readOnly_) throwError(E_ACCESSDENIED, "The database is open read-only.", kJetSource);
  // findTable and columns lock mu_ again while execute holds it, so the mutex has to be a
  // recursive one. The stored spelling found here is what the exact comparisons with sqlite_master
  // below need.
  auto actual = findTable(st.table);
  if (!actual) throwError(DB_E_NOTABLE, "no such table: " + st.table, kJetSource);
  for (const ColumnMeta& c : columns(*actual))
    if (jet::sameName(c.name, st.column.name))
      throwError(DB_E_ERRORSINCOMMAND, "Field '" + st.column.name + "' already exists in table '" + *actual + "'.",
                 kJetSource);
  if (jet::addableInPlace(st.column)) {
    writeTransaction([&] { exec("ALTER TABLE " + jet::quoteName(*actual) + " ADD COLUMN " + jet::columnSql(st.column)); });
    return;
  }

  // SQLite refuses to drop a table while a statement is still reading it.
  leaveStatements(nullptr);
  std::string tableSql;
  std::vector<std::string> indexSql;
  {
    // Indexes that SQLite makes for constraints have no SQL and are left out; creating the new
    // table makes them again. Dropping the old table would take its triggers along, so a table
    // with triggers is refused.
    sqlite3_stmt* s = prepare("SELECT type, sql FROM sqlite_master WHERE tbl_name = ? AND sql IS NOT NULL");
    sqlite3_bind_text(s, 1, actual->c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(s) == SQLITE_ROW) {
      const std::string type = columnText(s, 0);
      if (type == "table") tableSql = columnText(s, 1);
      else if (type == "index") indexSql.push_back(columnText(s, 1));
      else if (type == "trigger") {
        sqlite3_finalize(s);
        throwError(DB_E_ERRORSINCOMMAND, "A table with triggers cannot gain this column.", kJetSource);
      }
    }
    sqlite3_finalize(s);
  }
  jet::TableDef def = jet::parseCreateTable(tableSql);
  std::string oldColumns;
  // Listed before the new column is added to def: the copy names the old columns only, and the new
  // one is filled by its default or its AutoNumber.
  for (const jet::ColumnDef& c : def.columns) oldColumns += (oldColumns.empty() ? "" : ", ") + jet::quoteName(c.name);
  def.columns.push_back(st.column);
  const std::string temp = kRebuildPrefix + *actual;
  const std::string createSql = jet::createTableSql(def, temp);

  // Dropping the old table must not cascade into tables that refer to it;
  // foreign keys can only be switched off outside a transaction.
  const bool ownTransaction = txnLevel_ == 0;
  // Inside the caller's transaction foreign keys cannot be switched off, so a table that others
  // refer to is refused there. The savepoint lets a failure undo the rebuild alone.
  if (!ownTransaction) {
    sqlite3_stmt* s = prepare(
        "SELECT 1 FROM sqlite_master m, pragma_foreign_key_list(m.name) f WHERE m.type = 'table' AND f.\"table\" = ? "
        "COLLATE NOCASE");
    sqlite3_bind_text(s, 1, actual->c_str(), -1, SQLITE_TRANSIENT);
    const bool referenced = sqlite3_step(s) == SQLITE_ROW;
    sqlite3_finalize(s);
    if (referenced)
      throwError(adErrIllegalOperation,
                 "Table '" + *actual + "' is referenced by other tables: add this column outside a transaction.");
    // The rebuild is one step of the caller's transaction: all or nothing.
    exec("SAVEPOINT lumora_rebuild");
  } else {
    exec("PRAGMA foreign_keys=OFF");
  }
  try {
    writeTransaction([&] {
      // The order matters: the old table goes before the rename frees its name for the new one,
      // and the indexes come last because their names are taken until the old table is dropped and
      // their SQL names the final table.
      exec(createSql);
      exec("INSERT INTO " + jet::quoteName(temp) + " (" + oldColumns + ") SELECT " + oldColumns + " FROM " +
           jet::quoteName(*actual) + " ORDER BY _rowid_");
      exec("DROP TABLE " + jet::quoteName(*actual));
      exec("ALTER TABLE " + jet::quoteName(temp) + " RENAME TO " + jet::quoteName(*actual));
      for (const std::string& sql : indexSql) exec(sql);
      // Foreign keys were off during the rebuild, so nothing has checked the copied rows. A
      // violation found here throws before the transaction ends.
      if (ownTransaction) {
        sqlite3_stmt* s = prepare("SELECT 1 FROM pragma_foreign_key_check(?)");
        sqlite3_bind_text(s, 1, actual->c_str(), -1, SQLITE_TRANSIENT);
        const bool broken = sqlite3_step(s) == SQLITE_ROW;
        sqlite3_finalize(s);
        if (broken)
          throwError(DB_E_INTEGRITYVIOLATION, "Rebuilding table '" + *actual + "' would break its foreign keys.",
                     kJetSource);
      }
    });
  } catch (...) {
    // Calls SQLite directly, since exec could throw and replace the error being reported. ROLLBACK
    // TO leaves the savepoint standing, so it is released as well.
    if (ownTransaction)
      sqlite3_exec(db_, "PRAGMA foreign_keys=ON", nullptr, nullptr, nullptr);
    else
      sqlite3_exec(db_, "ROLLBACK TO lumora_rebuild; RELEASE lumora_rebuild", nullptr, nullptr, nullptr);
    throw;
  }
  if (ownTransaction) exec("PRAGMA foreign_keys=ON");
  else exec("RELEASE lumora_rebuild");
}

long JetSession::beginTrans() {
  std::lock_guard lock(mu_);
  ensureOpen();
  leaveStatements(nullptr);
  forgetRolledBack();
  // The first level is a real transaction that takes the write lock at once, so a wait for other
  // writers happens here and not at a later statement. Deeper levels are savepoints: the second
  // call makes lumora_2. The count rises only after the command has succeeded.
  if (txnLevel_ == 0) exec("BEGIN IMMEDIATE");
  else exec("SAVEPOINT lumora_" + std::to_string(txnLevel_ + 1));
  return ++txnLevel_;
}

void JetSession::commitTrans() {
  std::lock_guard lock(mu_);
  ensureOpen();
  if (txnLevel_ == 0) throwError(adErrIllegalOperation, "No transaction is active.");
  leaveStatements(nullptr);
  // At level 2 this releases lumora_2 and leaves level 1 open; at level 1 it commits. When it
  // throws, the count stays as it was, so the caller can still roll back.
  if (txnLevel_ == 1) exec("COMMIT");
  else exec("RELEASE lumora_" + std::to_string(txnLevel_));
  --txnLevel_;
}

// SQLite rolls a transaction back by itself when its commit (or a statement
// in it) fails on an I/O error or a full disk. The levels counted here then
// name a transaction that is gone: RollbackTrans, as ADO callers call it
// after a failed CommitTrans, ends them quietly, and the next BeginTrans
// opens a transaction of its own instead of a savepoint in none.
void JetSession::forgetRolledBack() {
  if (txnLevel_ > 0 && sqlite3_get_autocommit(db_)) txnLevel_ = 0;
}

void JetSession::rollbackTrans() {
  std::lock_guard lock(mu_);
  ensureOpen();
  if (txnLevel_ == 0) throwError(adErrIllegalOperation, "No transaction is active.");
  leaveStatements(nullptr);
  // Autocommit being on means that SQLite has already ended the transaction. ROLLBACK would fail
  // then, so the levels are only set back, from 3 to 0 at once.
  if (sqlite3_get_autocommit(db_)) {
    --txnLevel_;
    forgetRolledBack();
    return;
  }
  if (txnLevel_ == 1) {
    exec("ROLLBACK");
  } else {
    const std::string name = "lumora_" + std::to_string(txnLevel_);
    // ROLLBACK TO undoes the work but keeps the savepoint; the RELEASE takes it away, so the level
    // below is the innermost again.
    exec("ROLLBACK TO " + name);
    exec("RELEASE " + name);
  }
  --txnLevel_;
}

std::vector<std::pair<std::string, _variant_t>> JetSession::properties() const {
  std::lock_guard lock(mu_);
  return {{"Data Source", _variant_t(path_)},
          {"Jet OLEDB:Lock Delay", _variant_t(int32_t(lockDelay_))},
          {"Jet OLEDB:Lock Retry", _variant_t(int32_t(lockRetry_))},
          {"Jet OLEDB:Recycle Long-Valued Pages", _variant_t(recycle_)},
          {"Jet OLEDB:Database Locking Mode", _variant_t(int32_t(lockingMode_))}};
}

void JetSession::setProperty(const std::string& name, const _variant_t& value) {
  std::lock_guard lock(mu_);
  // Converts first and checks the range after, so the text "50" is accepted as 50; a value that
  // cannot become a 32-bit number is a conversion error, not a range error.
  auto number = [&](long lo, long hi) {
    VARIANT out;
    if (FAILED(VariantChangeType(&out, &value, 0, VT_I4)))
      throwError(adErrDataConversion, "Property '" + name + "' takes a number.");
    if (out.lVal < lo || out.lVal > hi) throwError(adErrInvalidArgument, "Property '" + name + "' is out of range.");
    return long(out.lVal);
  };
  if (jet::sameName(name, "Jet OLEDB:Lock Delay")) {
    lockDelay_ = number(0, INT32_MAX);
  } else if (jet::sameName(name, "Jet OLEDB:Lock Retry")) {
    lockRetry_ = number(0, INT32_MAX);
  } else if (jet::sameName(name, "Jet OLEDB:Recycle Long-Valued Pages")) {
    VARIANT out;
    if (FAILED(VariantChangeType(&out, &value, 0, VT_BOOL)))
      throwError(adErrDataConversion, "Property '" + name + "' takes a truth value.");
    recycle_ = out.boolVal != 0;
  } else if (jet::sameName(name, "Jet OLEDB:Database Locking Mode")) {
    lockingMode_ = number(0, 1);
  } else if (jet::sameName(name, "Data Source")) {
    throwError(adErrFeatureNotAvailable, "Property 'Data Source' cannot be changed on an open connection.");
  } else {
    throwError(adErrItemNotFound, "The connection has no property '" + name + "'.");
  }
  // The wait depends on both the delay and the retries, so it is worked out again after each
  // change. A closed session just keeps the values.
  if (db_) applyBusyTimeout();
}

void JetSession::close() {
  std::lock_guard lock(mu_);
  if (!db_) return;
  // Recordsets keep their rows: every statement runs to its end first.
  while (!live_.empty()) {
    // Draining ends with untrack, which takes the rowset out of live_. abandon makes sure of that
    // after a failure; without it the loop would meet the same rowset again.
    JetRowset* rowset = *live_.begin();
    try {
      rowset->drain();
    } catch (const _com_error&) {
      rowset->abandon();  // it keeps the rows read before the failure
    }
  }
  // Work that was not committed is undone. The rowsets are finished by now, and the cached
  // statements go before the connection does.
  if (txnLevel_ > 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  txnLevel_ = 0;
  dropStatements();
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

// ---------------------------------------------------------------- ADOX
std::vector<std::string> JetSession::tableNames() {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  // The underscore is a wildcard in LIKE and so is escaped. SQLite's own tables and those of a
  // rebuild are hidden. The order by name is what gives a table its position in the ADOX
  // collection.
  sqlite3_stmt* s = prepare(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
      "AND name NOT LIKE 'lumora\\_rebuild\\_%' ESCAPE '\\' ORDER BY name");
  while (sqlite3_step(s) == SQLITE_ROW) names.push_back(columnText(s, 0));
  sqlite3_finalize(s);
  return names;
}

std::optional<std::string> JetSession::findTable(const std::string& name) {
  std::lock_guard lock(mu_);
  // Finds the name whatever the case of its ASCII letters and returns it as stored.
  sqlite3_stmt* s = prepare(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name = ? COLLATE NOCASE AND name NOT LIKE "
      "'sqlite\\_%' ESCAPE '\\'");
  sqlite3_bind_text(s, 1, name.c_str(), -1, SQLITE_TRANSIENT);
  std::optional<std::string> found;
  if (sqlite3_step(s) == SQLITE_ROW) found = columnText(s, 0);
  sqlite3_finalize(s);
  return found;
}

std::vector<JetSession::ColumnMeta> JetSession::columns(const std::string& table) {
  std::lock_guard lock(mu_);
  std::vector<ColumnMeta> out;
  sqlite3_stmt* s = prepare("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)");
  sqlite3_bind_text(s, 1, table.c_str(), -1, SQLITE_TRANSIENT);
  while (sqlite3_step(s) == SQLITE_ROW) {
    ColumnMeta c;
    c.name = columnText(s, 0);
    c.declared = columnText(s, 1);
    // SQLite does not mark primary key columns as not null by itself, so being part of the key
    // counts as well.
    c.notNull = sqlite3_column_int(s, 2) != 0 || sqlite3_column_int(s, 4) != 0;
    if (sqlite3_column_type(s, 3) != SQLITE_NULL) c.defaultSql = columnText(s, 3);
    out.push_back(c);
  }
  sqlite3_finalize(s);
  for (ColumnMeta& c : out) {
    int autoinc = 0;
    sqlite3_table_column_metadata(db_, "main", table.c_str(), c.name.c_str(), nullptr, nullptr, nullptr, nullptr,
                                  &autoinc);
    c.autoIncrement = autoinc != 0;
  }
  return out;
}

std::vector<JetSession::IndexMeta> JetSession::indexes(const std::string& table) {
  std::lock_guard lock(mu_);
  // Constraint names live only in the table's SQL.
  std::optional<jet::TableDef> def;
  {
    sqlite3_stmt* s = prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?");
    sqlite3_bind_text(s, 1, table.c_str(), -1, SQLITE_TRANSIENT);
    std::string sql;
    if (sqlite3_step(s) == SQLITE_ROW) sql = columnText(s, 0);
    sqlite3_finalize(s);
    try {
      def = jet::parseCreateTable(sql);
    } catch (const _com_error&) {
      // A table made by other means: its indexes keep the engine's names.
    }
  }
  // Same columns in the same order: a constraint on (A, B) does not match an index on (B, A).
  auto sameColumns = [](const std::vector<std::string>& a, const std::vector<std::pair<std::string, bool>>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!jet::sameName(a[i], b[i].first)) return false;
    return true;
  };

  std::vector<IndexMeta> out;
  sqlite3_stmt* s = prepare("SELECT name, \"unique\", origin FROM pragma_index_list(?) ORDER BY seq DESC");
  sqlite3_bind_text(s, 1, table.c_str(), -1, SQLITE_TRANSIENT);
  std::vector<std::pair<IndexMeta, std::string>> found;
  while (sqlite3_step(s) == SQLITE_ROW) {
    IndexMeta m;
    m.name = columnText(s, 0);
    m.unique = sqlite3_column_int(s, 1) != 0;
    found.emplace_back(m, columnText(s, 2));
  }
  sqlite3_finalize(s);
  for (auto& [m, origin] : found) {
    sqlite3_stmt* c = prepare("SELECT name, \"desc\" FROM pragma_index_xinfo(?) WHERE key = 1 ORDER BY seqno");
    sqlite3_bind_text(c, 1, m.name.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(c) == SQLITE_ROW) m.columns.emplace_back(columnText(c, 0), sqlite3_column_int(c, 1) != 0);
    sqlite3_finalize(c);
    m.primaryKey = origin == "pk";
    // Origin "c" is an index made by CREATE INDEX, which has its own name. The others carry names
    // such as sqlite_autoindex_Orders_1 and take the name of the constraint with the same columns,
    // if it has one; a table constraint comes after a column's and wins.
    if (def && origin != "c") {
      for (const jet::ColumnDef& col : def->columns)
        if ((col.primaryKey || col.unique) && sameColumns({col.name}, m.columns) && !col.keyName.empty())
          m.name = col.keyName;
      for (const jet::TableConstraint& k : def->constraints)
        if (k.kind != jet::TableConstraint::Foreign && sameColumns(k.columns, m.columns) && !k.name.empty())
          m.name = k.name;
    }
    out.push_back(m);
  }
  return out;
}

// ---------------------------------------------------------------- JRO
std::string JetSession::quickCheck() {
  std::lock_guard lock(mu_);
  ensureOpen();
  leaveStatements(nullptr);
  // The 1 makes the check stop at its first complaint.
  sqlite3_stmt* s = prepare("PRAGMA quick_check(1)");
  int rc = sqlite3_step(s);
  std::string answer;
  if (rc == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(s, 0);
    answer = text ? reinterpret_cast<const char*>(text) : "";
    // The second step must report the end. If damage stops the check itself, rc holds an error
    // instead and fail throws, even when a line was already read.
    rc = sqlite3_step(s);
  }
  sqlite3_finalize(s);
  if (rc != SQLITE_DONE) fail(sqlite3_extended_errcode(db_));
  if (answer == "ok") return {};
  // One line, for a log line.
  for (char& c : answer)
    if (c == '\n') c = ' ';
  return answer;
}

void JetSession::compact(const std::string& backupPath) {
  std::lock_guard lock(mu_);
  ensureOpen();
  // SQLite cannot run VACUUM inside a transaction.
  if (txnLevel_ > 0) throwError(adErrIllegalOperation, "A database cannot be compacted inside a transaction.");
  if (readOnly_) throwError(E_ACCESSDENIED, "The database is open read-only.", kJetSource);
  if (backupPath.empty()) throwError(adErrInvalidArgument, "The backup path is empty.");
  leaveStatements(nullptr);
  // VACUUM INTO refuses a file that already has content. The side files go too: a log left from an
  // older backup could be taken for part of the new one.
  for (const std::string& stale : {backupPath, backupPath + "-wal", backupPath + "-shm", backupPath + "-journal"})
    if (::unlink(stale.c_str()) != 0 && errno != ENOENT) {
      const int err = errno;
      throwError(err == EACCES || err == EPERM ? E_ACCESSDENIED : E_FAIL,
                 "Cannot remove the old backup '" + stale + "': " + std::strerror(err) + ".", kJetSource);
    }
  // Writes a compacted copy and leaves the live file as it is, so a failure up to here costs only
  // the old backup. The live file is rewritten after the copy is complete.
  sqlite3_stmt* s = prepare("VACUUM INTO ?");
  sqlite3_bind_text(s, 1, backupPath.c_str(), -1, SQLITE_TRANSIENT);
  const int rc = sqlite3_step(s);
  sqlite3_finalize(s);
  if (rc != SQLITE_DONE) fail(sqlite3_extended_errcode(db_));
  // The copy holds the same records as the live file: the same owner-only mode.
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) ::chmod(backupPath.c_str(), st.st_mode & 07777);
  exec("VACUUM");
  // Give the space back now; readers that still hold the old pages make the
  // log stay until a later checkpoint, which is not a failure.
  sqlite3_busy_timeout(db_, kCheckpointWaitMs);
  // The result is ignored, as the space can also be given back later. The short wait set above
  // applies to this call only, and the usual one is put back after it.
  sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  applyBusyTimeout();
}

}  // namespace lumora::db
