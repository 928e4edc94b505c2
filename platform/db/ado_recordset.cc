// Recordsets: rows read on demand, positions, edits written back, Sort and Find.
#include "platform/db/ado_internal.h"
#include "platform/db/jet_sql.h"
#include "platform/win/msgloop.h"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace lumora::db {

// Holds an open query's rows in a deque filled on demand and lets the caller move through it,
// edit, sort and search. Positions are absolute: the front row has index base_, and pos_ runs from
// -1 (before the first row) to one past the last. Edits collect in pending_ and reach the table
// through a RowWriter when update runs. In asynchronous mode a worker thread stages rows in an
// AsyncRun and posts deliveries to the caller's GLib loop, which move them into the recordset. The
// ADODB::Recordset methods at the end take the core's mutex around this logic and fire connection
// events after releasing it.
void deliverExecuted(const std::shared_ptr<AsyncRun>& run);
void deliverProgress(const std::shared_ptr<AsyncRun>& run, long progress, long max);
void deliverComplete(const std::shared_ptr<AsyncRun>& run);

using namespace ADODB;

namespace {

constexpr const char* kSource = "ADODB.Recordset";

[[noreturn]] void noCurrentRecord() {
  throwError(adErrNoCurrentRecord, "Either BOF or EOF is True, or the current record has been deleted.", kSource);
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// VT_EMPTY counts as NULL here, so a value that was not set sorts and searches like a database
// NULL.
bool isNull(const VARIANT& v) { return v.vt == VT_EMPTY || v.vt == VT_NULL; }

bool isNumber(const VARIANT& v) {
  switch (v.vt) {
    case VT_I2: case VT_I4: case VT_INT: case VT_UI1: case VT_UI4: case VT_UINT: case VT_I8: case VT_UI8:
    case VT_R4: case VT_R8: case VT_DATE: case VT_BOOL: return true;
    default: return false;
  }
}

// Call this only after isNumber has said yes, since any unlisted type falls through to dblVal.
// VT_R8 and VT_DATE take that path on purpose, which makes dates compare as plain doubles. True
// becomes -1, so it sorts before false, and a Find for "Flag = -1" hits it while "Flag = 1" does
// not.
double numberOf(const VARIANT& v) {
  switch (v.vt) {
    case VT_I2: return v.iVal;
    case VT_I4: case VT_INT: return v.lVal;
    case VT_UI1: return v.bVal;
    case VT_UI4: case VT_UINT: return v.ulVal;
    case VT_I8: return double(v.llVal);
    case VT_UI8: return double(v.ullVal);
    case VT_R4: return v.fltVal;
    case VT_BOOL: return v.boolVal ? -1 : 0;
    default: return v.dblVal;
  }
}

// Compares byte by byte with case folded through tolower. When one text is a prefix of the other
// the shorter comes first: "ab" against "ABC" gives -1.
int foldCompare(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const int x = std::tolower(static_cast<unsigned char>(a[i]));
    const int y = std::tolower(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Gives nullopt when the value has no text form; matches then treats the row as no hit instead of
// failing the whole search.
std::optional<std::string> textOf(const VARIANT& v) {
  if (v.vt == VT_BSTR) return v.bstrVal;
  VARIANT out;
  if (SUCCEEDED(VariantChangeType(&out, &v, 0, VT_BSTR))) return out.bstrVal;
  return std::nullopt;
}

// Order of Sort: NULL, numbers (and dates), text (without case), the rest.
int compareValues(const VARIANT& a, const VARIANT& b) {
  // The rank decides first, so values of different kinds get a fixed order without conversion: the
  // number 9 precedes the text "1" because rank 1 is below rank 2.
  auto rank = [](const VARIANT& v) { return isNull(v) ? 0 : isNumber(v) ? 1 : v.vt == VT_BSTR ? 2 : 3; };
  const int ra = rank(a), rb = rank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  if (ra == 1) {
    // Integers are compared as int64_t because a double holds whole numbers exactly only up to
    // 2^53; two larger VT_I8 keys that differ by one could otherwise come out equal.
    if ((a.vt == VT_I8 || a.vt == VT_I4) && (b.vt == VT_I8 || b.vt == VT_I4)) {
      const int64_t x = a.vt == VT_I8 ? a.llVal : a.lVal, y = b.vt == VT_I8 ? b.llVal : b.lVal;
      return x == y ? 0 : (x < y ? -1 : 1);
    }
    const double x = numberOf(a), y = numberOf(b);
    return x == y ? 0 : (x < y ? -1 : 1);
  }
  if (ra == 2) return foldCompare(a.bstrVal, b.bstrVal);
  // Byte arrays are ordered by content. Other values of rank 3 compare as equal, so the stable
  // sort leaves them in their previous relative order.
  if (ra == 3 && a.vt == (VT_ARRAY | VT_UI1) && b.vt == a.vt && a.parray && b.parray)
    return a.parray->bytes == b.parray->bytes ? 0 : (a.parray->bytes < b.parray->bytes ? -1 : 1);
  return 0;
}

// Decodes UTF-8 into one element per character, so that a one-character wildcard in likeMatch
// covers a whole accented letter and not just its first byte.
std::u32string codePoints(const std::string& s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = s[i];
    // The lead byte tells how many continuation bytes follow, and each of those adds six bits. For
    // the bytes C3 A9, extra is 1 and cp goes from 3 to (3 << 6) | 0x29 = 0xE9. A sequence cut off
    // by the end of the text just stops early.
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    char32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
    ++i;
    for (; extra > 0 && i < s.size(); --extra, ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    // Only ASCII is folded; other letters must agree in case to match.
    out += cp < 128 ? char32_t(std::tolower(int(cp))) : cp;
  }
  return out;
}

// LIKE of Find: * or % any run, _ or ? one character; without case.
bool likeMatch(const std::u32string& text, const std::u32string& pattern) {
  // Matches without recursion by remembering just the latest run wildcard: star is its place in
  // the pattern and mark the text position where its run currently ends. Text "anna" with pattern
  // "*na" first tries "nn", fails on the second n, lets the run grow to "an" and then matches
  // "na".
  size_t t = 0, p = 0, star = std::u32string::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == U'_' || pattern[p] == U'?' || pattern[p] == text[t])) {
      ++t;
      ++p;
    } else if (p < pattern.size() && (pattern[p] == U'*' || pattern[p] == U'%')) {
      star = p++;
      mark = t;
    } else if (star != std::u32string::npos) {
      // On a mismatch the last wildcard swallows one more character and the rest of the pattern is
      // tried again from there. Earlier wildcards need no second try, because the latest one can
      // absorb whatever they could have.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && (pattern[p] == U'*' || pattern[p] == U'%')) ++p;
  return p == pattern.size();
}

// One parsed Find condition. For Number and Date the operand is in number, for Text it is in text;
// find has already turned != into <> before matches sees it.
struct Criterion {
  size_t field = 0;
  std::string op;  // = <> < > <= >= LIKE
  enum { Number, Date, Text } kind = Text;
  double number = 0;
  std::string text;
};

bool matches(const Criterion& c, const VARIANT& v) {
  // NULL satisfies no operator, not even <>, so "City <> 'Rome'" passes over rows whose City is
  // NULL.
  if (isNull(v)) return false;
  if (c.op == "LIKE") {
    auto t = textOf(v);
    return t && likeMatch(codePoints(*t), codePoints(c.text));
  }
  int cmp;
  // The kind of the literal, not of the column, picks the comparison: with "Code = '10'" a numeric
  // column is turned into text, while "Code = 10" turns a text column into a number.
  if (c.kind == Criterion::Text) {
    auto t = textOf(v);
    if (!t) return false;
    cmp = foldCompare(*t, c.text);
  } else {
    double x;
    if (isNumber(v)) {
      x = numberOf(v);
    } else if (v.vt == VT_BSTR) {
      VARIANT out;
      // A text that does not convert means no match. One odd value in a text column therefore does
      // not end the search.
      if (FAILED(VariantChangeType(&out, &v, 0, c.kind == Criterion::Date ? VT_DATE : VT_R8))) return false;
      x = out.dblVal;
    } else {
      return false;
    }
    cmp = x == c.number ? 0 : (x < c.number ? -1 : 1);
  }
  if (c.op == "=") return cmp == 0;
  if (c.op == "<>") return cmp != 0;
  if (c.op == "<") return cmp < 0;
  if (c.op == ">") return cmp > 0;
  if (c.op == "<=") return cmp <= 0;
  // What remains is >=, the last operator that find accepts besides LIKE, which returned earlier.
  return cmp >= 0;
}

[[noreturn]] void badCriterion(const std::string& criteria) {
  throwError(adErrInvalidArgument, "The Find criterion '" + criteria + "' is not understood.", kSource);
}

}  // namespace

// ---------------------------------------------------------------- core
template <class F>
auto RecordsetCore::guarded(F&& f) -> decltype(f()) {
  // Runs a call into the provider and records a failure on the active connection before passing it
  // on unchanged. After disconnect there is no active connection, and the error is just rethrown.
  try {
    return f();
  } catch (const _com_error& e) {
    if (active_) active_->noteError(e);
    throw;
  }
}

void RecordsetCore::requireOpen() const {
  if (!open_) throwError(adErrObjectClosed, "Operation is not allowed when the recordset is closed.", kSource);
}

// Works out everything an open needs without changing the recordset, so a failure here leaves its
// own settings as they were. Arguments given as unspecified fall back to the recordset's
// properties.
RecordsetCore::OpenPlan RecordsetCore::plan(const RecordsetSource& src, const ConnectionArg& connArg,
                                            CursorTypeEnum cursor, LockTypeEnum lock, long options) {
  if (open_ || executing_) throwError(adErrObjectOpen, "The recordset is already open.", kSource);
  OpenPlan p;
  p.options = options;
  CursorTypeEnum ct = cursor == adOpenUnspecified ? cursorType : cursor;
  const LockTypeEnum lt = lock == adLockUnspecified ? lockType : lock;
  // The order matters: a client-side cursor becomes static whatever was asked for, and a dynamic
  // cursor that remains is then served as keyset.
  if (location == adUseClient) ct = adOpenStatic;
  if (ct == adOpenDynamic) ct = adOpenKeyset;
  p.cursorType = ct;
  p.lockType = lt;

  long type = options;
  if (src.isCommand()) {
    const _CommandPtr& cmd = src.command();
    if (!cmd) throwError(E_POINTER, "The command is null.", kSource);
    p.command = cmd;
    // A command brings its own connection, text and parameters; the connection argument plays no
    // part in this branch.
    p.connection = cmd->GetActiveConnection();
    p.spec.text = cmd->GetCommandText().str();
    p.spec.parameters = cmd->parameterValues(nullptr);
    if (type == adCmdUnspecified) type = cmd->GetCommandType();
  } else {
    p.spec.text = src.isMissing() ? source : src.text();
    if (connArg.connection()) {
      p.connection = connArg.connection();
    } else if (!connArg.text().empty()) {
      // A connection string makes a private connection that is opened here, before the query runs.
      // It takes precedence over the recordset's own connection property.
      p.connection = _ConnectionPtr(Connection::create());
      p.connection->Open(connArg.text());
    } else {
      p.connection = connection;
    }
  }
  if (!p.connection) throwError(adErrInvalidConnection, "The recordset has no active connection.", kSource);
  p.spec.type = commandType(type, p.spec.text);
  p.spec.wantRows = true;
  // Any lock type except read-only asks the provider for rows that can be written back, the batch
  // type included.
  p.spec.updatable = lt != adLockReadOnly;
  return p;
}

// Runs the command on the calling thread. Rows are not read yet: attach takes over the rowset and
// fetchOne pulls from it when a position is needed.
void RecordsetCore::open(const OpenPlan& p) {
  std::shared_ptr<Session> session = p.connection->session();
  long affected = 0;
  std::unique_ptr<Rowset> rows;
  try {
    rows = session->execute(p.spec, affected);
  } catch (const _com_error& e) {
    throw p.connection->noteError(e);
  }
  // Set before the test for rows, so the source property shows the executed text even when the
  // recordset stays closed.
  source = p.spec.text;
  if (!rows) return;  // a statement without rows leaves the recordset closed
  attach(std::move(rows), p.connection, p.cursorType, p.lockType);
  connection = p.connection;
}

// Resets every piece of per-query state and marks the recordset open, positioned on index 0 before
// any row has been read. Asynchronous opens pass a null rowset: their columns are filled in by the
// caller and their rows arrive through the AsyncRun.
void RecordsetCore::attach(std::unique_ptr<Rowset> rowset, const _ConnectionPtr& conn, CursorTypeEnum ct,
                           LockTypeEnum lt) {
  if (open_) throwError(adErrObjectOpen, "The recordset is already open.", kSource);
  columns_ = rowset ? rowset->columns() : std::vector<ColumnInfo>();
  rowset_ = std::move(rowset);
  sourceDone_ = false;
  fetched_ = false;
  sourceRows_ = 0;
  writer_.reset();
  writerLooked_ = false;
  rows_.clear();
  base_ = 0;
  pos_ = 0;
  nextOrder_ = 0;
  addedUnfetched_.clear();
  edit_ = adEditNone;
  pending_.clear();
  sort_.clear();
  active_ = conn;
  // The public property and the private copy are set together, so the property reports the cursor
  // in effect, not the one requested.
  cursorType_ = cursorType = ct;
  lockType_ = lockType = lt;
  open_ = true;
}

// With discardChanges this is also valid on a closed recordset and drops an unfinished edit, which
// is what the destructor relies on. Without it both cases throw and leave the recordset unchanged.
void RecordsetCore::close(bool discardChanges) {
  if (!open_) {
    if (discardChanges) return;
    requireOpen();
  }
  if (edit_ != adEditNone && !discardChanges)
    throwError(adErrIllegalOperation, "Call Update or CancelUpdate before closing the recordset.", kSource);
  if (run_) {
    // Normally ended by endRun first; its late notifications find another run.
    run_->cancelled = true;
    run_.reset();
  }
  rowset_.reset();
  writer_.reset();
  rows_.clear();
  columns_.clear();
  pending_.clear();
  edit_ = adEditNone;
  active_ = nullptr;
  open_ = false;
}

// The single step by which reads on demand extend rows_. It returns false when no row can be had
// now, which during a non-blocking asynchronous fetch does not mean the end of the data.
bool RecordsetCore::fetchOne() {
  if (run_ && !run_->finished) {
    // An asynchronous fetch: its rows come in on the loop; only a blocking
    // fetch lets a reader take them sooner.
    if (!run_->blocking) return false;
    AsyncRun& run = *run_;
    std::unique_lock lock(run.mu);
    // The wait also ends on done or cancelled, otherwise a reader at the end of the data would
    // sleep forever. Rows still staged when done is set are handed out first.
    run.cv.wait(lock, [&] { return !run.staged.empty() || run.done || run.cancelled; });
    if (run.staged.empty()) return false;
    AsyncRun::Staged row = std::move(run.staged.front());
    run.staged.pop_front();
    // moved counts rows taken from the staging queue by any route, so a later takeStaged(progress)
    // does not take more rows than its notification announces.
    ++run.moved;
    rows_.push_back(Row{std::move(row.values), row.handle, nextOrder_++, false});
    return true;
  }
  if (sourceDone_ || !rowset_) {
    sourceDone_ = true;
    return false;
  }
  while (true) {
    std::vector<_variant_t> values;
    int64_t handle = 0;
    const bool got = guarded([&] { return rowset_->fetch(values, handle); });
    // From here on the query is known to have run, and update stops noting inserted handles in
    // addedUnfetched_.
    fetched_ = true;
    if (!got) {
      sourceDone_ = true;
      return false;
    }
    // Counts what the provider has delivered, including the row skipped below, because recordCount
    // subtracts this from the provider's total.
    ++sourceRows_;
    // A row this recordset added before its query ran shows up once, where
    // it was added.
    if (addedUnfetched_.erase(handle)) continue;
    rows_.push_back(Row{std::move(values), handle, nextOrder_++, false});
    return true;
  }
}

// Reads forward until the absolute index is in memory. An index below base_ is false at once: a
// forward-only cursor has already dropped that row.
bool RecordsetCore::have(long index) {
  if (index < base_) return false;
  while (index >= base_ + long(rows_.size()))
    if (!fetchOne()) return false;
  return true;
}

void RecordsetCore::fetchAll() {
  while (fetchOne()) {
  }
}

// Reads the rest of the rows first, so on a large result this is costly. recordCount avoids it
// when the provider knows the total.
long RecordsetCore::count() {
  fetchAll();
  return base_ + long(rows_.size());
}

// Throws before the first row, after the last one and on a deleted row. The returned reference is
// into rows_, so do not keep it across calls that erase or sort.
RecordsetCore::Row& RecordsetCore::current() {
  if (pos_ < base_ || !have(pos_)) noCurrentRecord();
  Row& row = *rowAt(pos_);
  if (row.deleted) noCurrentRecord();
  return row;
}

// remove only marks the row, and this takes it out at the next move. After a true result pos_
// already stands on the row that followed, which callers moving forward must allow for.
bool RecordsetCore::purgeDeleted() {
  if (pos_ < base_ || pos_ - base_ >= long(rows_.size()) || !rowAt(pos_)->deleted) return false;
  rows_.erase(rows_.begin() + (pos_ - base_));
  return true;
}

// Keeps a forward-only cursor from holding the whole result. With base_ 4 and pos_ 5 the front row
// is popped and base_ becomes 5, so absolute positions stay valid although the deque shrank.
void RecordsetCore::dropPassed() {
  if (!forwardOnly()) return;
  while (base_ < pos_ && !rows_.empty()) {
    rows_.pop_front();
    ++base_;
  }
}

// Moving away from a row saves its edit. If the write throws, the move does not happen and the
// edit stays pending.
void RecordsetCore::flushEdit() {
  if (edit_ != adEditNone) update();
}

RowWriter* RecordsetCore::writer() {
  // The provider is asked once per open, and a null answer is remembered too. disconnect sets the
  // same flag to stop any later lookup.
  if (!writerLooked_) {
    writerLooked_ = true;
    if (rowset_) writer_ = rowset_->writer();
  }
  return writer_.get();
}

void RecordsetCore::requireWritable(std::optional<size_t> field) {
  if (lockType_ == adLockReadOnly)
    throwError(adErrFeatureNotAvailable, "The recordset is read-only (opened with adLockReadOnly).", kSource);
  // Batch mode returns before the checks on connection and writer, so a disconnected recordset
  // with this lock type can still be edited in memory.
  if (lockType_ == adLockBatchOptimistic) return;  // changes stay in the recordset
  if (!active_ || active_->GetState() != adStateOpen)
    throwError(adErrInvalidConnection, "The recordset's connection is closed.", kSource);
  if (!writer())
    throwError(adErrFeatureNotAvailable,
               "The recordset cannot be written: its rows do not come from one table of an open connection.", kSource);
  if (field && !columns_[*field].writable)
    throwError(adErrFeatureNotAvailable, "Field '" + columns_[*field].name + "' is not a column of the table.",
               kSource);
}

// May read a row, since the end is known only when fetching the current position fails. A row
// being added counts as a current record, so neither end is reported during AddNew.
bool RecordsetCore::endOfFile() {
  requireOpen();
  if (edit_ == adEditAdd) return false;
  // The test on base_ separates an empty result from a forward-only cursor that has dropped its
  // first rows; index 0 is gone in both cases, but only the first is empty.
  if (base_ == 0 && !have(0)) return true;
  return pos_ >= 0 && !have(pos_);
}

bool RecordsetCore::beginOfFile() {
  requireOpen();
  if (edit_ == adEditAdd) return false;
  return pos_ < 0 || (base_ == 0 && !have(0));
}

void RecordsetCore::moveNext() {
  requireOpen();
  flushEdit();
  // When the current row was deleted, erasing it already brings the next one under pos_, and
  // adding one as well would skip a row.
  if (!purgeDeleted()) {
    if (pos_ >= 0 && !have(pos_)) noCurrentRecord();
    ++pos_;
  }
  dropPassed();
}

void RecordsetCore::movePrevious() {
  requireOpen();
  if (forwardOnly()) throwError(DB_E_CANNOTRESTART, "A forward-only recordset cannot move backward.", kSource);
  flushEdit();
  // No adjustment is needed going backward: with row 3 deleted and erased, pos_ - 1 is still row
  // 2. From past the end the step lands on the last row.
  purgeDeleted();
  if (pos_ < 0) noCurrentRecord();
  --pos_;
}

void RecordsetCore::moveFirst() {
  requireOpen();
  flushEdit();
  purgeDeleted();
  // A forward-only cursor may be sent to its first row as long as it has not left it, so the usual
  // MoveFirst right after opening works.
  if (forwardOnly() && (base_ > 0 || pos_ > 0))
    throwError(DB_E_CANNOTRESTART, "A forward-only recordset cannot return to its first row.", kSource);
  pos_ = 0;
}

void RecordsetCore::moveLast() {
  requireOpen();
  flushEdit();
  purgeDeleted();
  if (forwardOnly()) {
    // Reads to the end while keeping one row at a time in memory; base_ counts the dropped ones so
    // that the last row gets its true position.
    while (fetchOne())
      while (rows_.size() > 1) {
        rows_.pop_front();
        ++base_;
      }
    pos_ = rows_.empty() ? base_ : base_ + long(rows_.size()) - 1;
    dropPassed();
    return;
  }
  const long n = count();
  // An empty result leaves pos_ at 0, where both beginOfFile and endOfFile answer true.
  pos_ = n > 0 ? n - 1 : 0;
}

void RecordsetCore::move(long n) {
  requireOpen();
  flushEdit();
  if (n == 0) {
    current();
    return;
  }
  if (n < 0 && forwardOnly()) throwError(DB_E_CANNOTRESTART, "A forward-only recordset cannot move backward.", kSource);
  const bool purged = purgeDeleted();
  // A purged row has already supplied one forward step. At position 3 with that row deleted,
  // move(1) gives 3 + 1 - 1 = 3, the old row 4.
  const long target = pos_ + n - (purged && n > 0 ? 1 : 0);
  // Overshooting is not an error: the position stops just before the first row or just past the
  // last one read.
  if (target < 0) pos_ = -1;
  else if (!have(target)) pos_ = base_ + long(rows_.size());
  else pos_ = target;
  dropPassed();
}

void RecordsetCore::addNew() {
  requireOpen();
  requireWritable(std::nullopt);
  // An edit in progress on another row, or an earlier unsaved new row, is written first, because
  // pending_ can hold the values of one row at a time.
  flushEdit();
  purgeDeleted();
  // Taken after the purge so that cancelUpdate returns to an index that is valid once the deleted
  // row is gone.
  posBeforeAdd_ = pos_;
  edit_ = adEditAdd;
  pending_.assign(columns_.size(), std::nullopt);
}

// Writes the pending values to the table, or in batch mode just into the row in memory. The edit
// state is cleared as the last step: if the writer throws, the values are still pending and the
// caller can correct them or call cancelUpdate.
void RecordsetCore::update() {
  requireOpen();
  if (edit_ == adEditNone) return;
  std::vector<std::pair<size_t, _variant_t>> changes;
  for (size_t i = 0; i < pending_.size(); ++i)
    if (pending_[i]) changes.emplace_back(i, *pending_[i]);
  const bool local = lockType_ == adLockBatchOptimistic;
  if (edit_ == adEditAdd) {
    Row row;
    if (local) {
      VARIANT null;
      null.vt = VT_NULL;
      row.values.assign(columns_.size(), _variant_t(null));
      for (auto& [i, v] : changes) row.values[i] = v;
    } else {
      // The writer fills in the stored row and its handle, so what the recordset shows afterwards
      // comes from the writer and not from pending_.
      guarded([&] { writer()->insert(changes, row.values, row.handle); });
      // The query has not been read yet, so its result may include this new row. fetchOne uses the
      // noted handle to drop that second copy.
      if (!fetched_) addedUnfetched_.insert(row.handle);
    }
    row.order = nextOrder_++;
    // A new row stands after the rows read so far, and stays current.
    rows_.push_back(std::move(row));
    pos_ = base_ + long(rows_.size()) - 1;
  } else {
    Row& row = current();
    if (local) {
      for (auto& [i, v] : changes) row.values[i] = v;
    } else if (!changes.empty()) {
      std::vector<_variant_t> stored;
      int64_t handle = row.handle;
      // The writer gets the old values along with the changes and returns the full row. Its handle
      // is passed through a copy, so a failed write leaves the row in memory as it was.
      guarded([&] { writer()->update(handle, row.values, changes, stored); });
      row.values = std::move(stored);
      row.handle = handle;
    }
  }
  edit_ = adEditNone;
  pending_.clear();
}

void RecordsetCore::cancelUpdate() {
  requireOpen();
  if (edit_ == adEditAdd) pos_ = posBeforeAdd_;
  edit_ = adEditNone;
  pending_.clear();
}

// During AddNew this simply abandons the new row. Otherwise unsaved changes are dropped, the table
// row is deleted first, and the row in memory is marked only once that has succeeded.
void RecordsetCore::remove() {
  requireOpen();
  requireWritable(std::nullopt);
  if (edit_ == adEditAdd) {
    cancelUpdate();
    return;
  }
  edit_ = adEditNone;
  pending_.clear();
  Row& row = current();
  if (lockType_ != adLockBatchOptimistic) guarded([&] { writer()->remove(row.handle, row.values); });
  // The row keeps its place until the next move, so the position does not shift under the caller;
  // reading it meanwhile raises the no-current-record error.
  row.deleted = true;
}

// Resolves a zero-based number or a name to a column index. Column names are tried first and the
// first match wins when a join repeats a name.
size_t RecordsetCore::fieldIndex(const VARIANT& index) const {
  requireOpen();
  std::optional<long> n;
  switch (index.vt) {
    case VT_I2: n = index.iVal; break;
    case VT_I4: case VT_INT: n = index.lVal; break;
    case VT_UI1: n = index.bVal; break;
    case VT_UI4: case VT_UINT: n = long(index.ulVal); break;
    case VT_I8: n = long(index.llVal); break;
    default: break;
  }
  if (n) {
    if (*n < 0 || size_t(*n) >= columns_.size())
      throwError(adErrItemNotFound, "No field at index " + std::to_string(*n) + ".", kSource);
    return size_t(*n);
  }
  if (index.vt != VT_BSTR) throwError(adErrItemNotFound, "Fields are named by text or by index.", kSource);
  const std::string& name = index.bstrVal;
  for (size_t i = 0; i < columns_.size(); ++i)
    if (jet::sameName(columns_[i].name, name)) return i;
  // Splits at the last dot, so in "a.b.Id" the table is "a.b" and the column "Id". Trying this
  // second lets a column whose own name contains a dot be found directly.
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos)
    for (size_t i = 0; i < columns_.size(); ++i)
      if (jet::sameName(columns_[i].baseTable, name.substr(0, dot)) &&
          jet::sameName(columns_[i].baseColumn, name.substr(dot + 1)))
        return i;
  throwError(adErrItemNotFound, "No field named '" + name + "' in the recordset.", kSource);
}

_variant_t RecordsetCore::value(size_t field) {
  requireOpen();
  if (field >= columns_.size()) throwError(adErrItemNotFound, "No such field.", kSource);
  // A row being added has no stored values yet: fields not assigned so far read as NULL, and
  // defaults from the table show up after update.
  if (edit_ == adEditAdd) {
    if (pending_[field]) return *pending_[field];
    VARIANT null;
    null.vt = VT_NULL;
    return _variant_t(null);
  }
  Row& row = current();
  if (edit_ == adEditInProgress && pending_[field]) return *pending_[field];
  return row.values[field];
}

// The first assignment starts the edit and needs a valid current row. The stored row is not
// touched, so value returns the pending one until update or cancelUpdate.
void RecordsetCore::setValue(size_t field, const VARIANT& v) {
  requireOpen();
  if (field >= columns_.size()) throwError(adErrItemNotFound, "No such field.", kSource);
  requireWritable(field);
  if (edit_ == adEditNone) {
    current();
    edit_ = adEditInProgress;
    pending_.assign(columns_.size(), std::nullopt);
  }
  RowWriter* w = writer();
  // With a writer the value is converted to the column's type at once, so a bad value fails on
  // assignment and not at update. In batch mode without a writer it is kept as given.
  pending_[field] = w ? guarded([&] { return w->coerce(field, v); }) : _variant_t(v);
}

long RecordsetCore::recordCount() {
  requireOpen();
  if (forwardOnly()) return -1;
  // A provider that knows its total spares reading every row.
  std::optional<long> total;
  // Rows added before the first fetch rule out the shortcut: they are in rows_ already and may
  // also be part of the provider's total, which would count them twice.
  if (!sourceDone_ && rowset_ && !run_ && addedUnfetched_.empty())
    total = guarded([&] { return rowset_->totalRows(); });
  // Adds the rows still to come to those in memory: with 10 rows read of 200 the result is 0 + 10
  // + (200 - 10) = 200.
  long n = total ? base_ + long(rows_.size()) + (*total - sourceRows_) : count();
  if (pos_ >= base_ && pos_ - base_ < long(rows_.size()) && rowAt(pos_)->deleted) --n;
  return n;
}

// Positions are one-based for the caller. An empty recordset satisfies both end tests and reports
// adPosBOF because that one is asked first.
long RecordsetCore::absolutePosition() {
  requireOpen();
  if (forwardOnly() || edit_ == adEditAdd) return adPosUnknown;
  if (beginOfFile()) return adPosBOF;
  if (endOfFile()) return adPosEOF;
  if (rowAt(pos_)->deleted) return adPosUnknown;
  return pos_ + 1;
}

void RecordsetCore::setAbsolutePosition(long position) {
  requireOpen();
  if (forwardOnly()) throwError(adErrFeatureNotAvailable, "A forward-only recordset has no absolute positions.", kSource);
  flushEdit();
  purgeDeleted();
  if (position < 1 || !have(position - 1))
    throwError(adErrInvalidArgument, "Position " + std::to_string(position) + " is out of range.", kSource);
  pos_ = position - 1;
}

// Parses a list such as "City, [Order Date] DESC" completely before reordering, so a wrong field
// name leaves the order as it was. The sort is applied once; rows added later go to the end.
void RecordsetCore::setSort(const std::string& spec) {
  requireOpen();
  if (forwardOnly()) throwError(adErrFeatureNotAvailable, "Sort needs a static or keyset cursor.", kSource);
  flushEdit();
  purgeDeleted();
  std::vector<std::pair<size_t, bool>> keys;  // field, descending
  size_t start = 0;
  while (start <= spec.size()) {
    const size_t comma = spec.find(',', start);
    std::string part = trim(spec.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!part.empty()) {
      bool desc = false;
      // The last word is taken as a direction only when it is ASC or DESC, so an unbracketed name
      // with a blank, such as Order Date, stays whole.
      const size_t blank = part.find_last_of(" \t");
      if (blank != std::string::npos) {
        const std::string word = part.substr(blank + 1);
        if (jet::sameName(word, "DESC") || jet::sameName(word, "ASC")) {
          desc = jet::sameName(word, "DESC");
          part = trim(part.substr(0, blank));
        }
      }
      if (part.size() >= 2 && part.front() == '[' && part.back() == ']') part = part.substr(1, part.size() - 2);
      keys.emplace_back(fieldIndex(_variant_t(part)), desc);
    } else if (comma != std::string::npos) {
      throwError(adErrInvalidArgument, "The sort order '" + spec + "' names an empty field.", kSource);
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  fetchAll();
  if (keys.empty()) {
    // An empty sort restores the order in which rows were read or added, which is why each row
    // carries a number from nextOrder_.
    std::stable_sort(rows_.begin(), rows_.end(), [](const Row& a, const Row& b) { return a.order < b.order; });
  } else {
    std::stable_sort(rows_.begin(), rows_.end(), [&](const Row& a, const Row& b) {
      for (const auto& [field, desc] : keys) {
        // Keys are compared in turn and the first difference decides. Descending reverses the
        // result, so NULL comes last there.
        const int c = compareValues(a.values[field], b.values[field]);
        if (c != 0) return desc ? c > 0 : c < 0;
      }
      return false;
    });
  }
  sort_ = trim(spec);
  pos_ = 0;
}

// Moves to the first row that meets one condition, looking at the starting row itself unless skip
// says otherwise. Without a hit it ends past the last row, or before the first when searching
// backward.
void RecordsetCore::find(const std::string& criteria, long skip, SearchDirectionEnum direction, const VARIANT& start) {
  requireOpen();
  flushEdit();
  // "Field op value".
  Criterion c;
  const std::string text = trim(criteria);
  size_t i = 0;
  std::string name;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos) badCriterion(criteria);
    name = text.substr(1, close - 1);
    i = close + 1;
  } else {
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i])) && !std::strchr("<>=!", text[i]))
      name += text[i++];
  }
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  // Two-character operators come first in the list; with "<" ahead of "<=" the equals sign would
  // end up in the value.
  for (const char* op : {"<=", ">=", "<>", "!=", "=", "<", ">"})
    if (text.compare(i, std::strlen(op), op) == 0) {
      c.op = std::strcmp(op, "!=") == 0 ? "<>" : op;
      i += std::strlen(op);
      break;
    }
  if (c.op.empty() && text.size() >= i + 4 && jet::sameName(text.substr(i, 4), "LIKE")) {
    c.op = "LIKE";
    i += 4;
  }
  if (name.empty() || c.op.empty()) badCriterion(criteria);
  c.field = fieldIndex(_variant_t(name));
  const std::string value = trim(text.substr(i));
  if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') && value.back() == value.front()) {
    const char q = value.front();
    // A doubled quote inside the literal stands for one: 'O''Brien' yields O'Brien. The bound on k
    // + 2 keeps the closing quote from being taken as the second of a pair.
    for (size_t k = 1; k + 1 < value.size(); ++k) {
      c.text += value[k];
      if (value[k] == q && k + 2 < value.size() && value[k + 1] == q) ++k;
    }
    c.kind = Criterion::Text;
  } else if (value.size() >= 2 && value.front() == '#' && value.back() == '#') {
    VARIANT in, out;
    in.vt = VT_BSTR;
    in.bstrVal = value.substr(1, value.size() - 2);
    if (FAILED(VariantChangeType(&out, &in, 0, VT_DATE))) badCriterion(criteria);
    c.kind = Criterion::Date;
    c.number = out.date;
  } else {
    char* end = nullptr;
    c.number = std::strtod(value.c_str(), &end);
    // The test for an empty value is needed because strtod on an empty text also stops at the
    // terminator and would pass as 0. A rest after the number, as in "10x", is refused.
    if (value.empty() || !end || *end) badCriterion(criteria);
    c.kind = Criterion::Number;
  }
  if (c.op == "LIKE" && c.kind != Criterion::Text) badCriterion(criteria);

  const bool forward = direction != adSearchBackward;
  if (!forward && forwardOnly()) throwError(DB_E_CANNOTRESTART, "A forward-only recordset cannot search backward.", kSource);
  long from;
  const _variant_t where(start);
  if (where.isMissing() || isNull(where) || ((where.vt == VT_I4 || where.vt == VT_I8) && int64_t(where) == adBookmarkCurrent)) {
    const bool purged = purgeDeleted();
    if (!purged && (pos_ < 0 || !have(pos_))) noCurrentRecord();
    // After a purge pos_ is on the row that followed the deleted one, so a backward search has to
    // start one lower.
    from = purged && !forward ? pos_ - 1 : pos_;
  } else if ((where.vt == VT_I4 || where.vt == VT_I8) && int64_t(where) == adBookmarkFirst) {
    from = 0;
  } else if ((where.vt == VT_I4 || where.vt == VT_I8) && int64_t(where) == adBookmarkLast) {
    from = count() - 1;
  } else {
    throwError(adErrInvalidArgument, "Find starts at the current, first or last row only.", kSource);
  }
  if (forward) {
    // A forward-only cursor may have dropped rows before base_, so the search starts no lower than
    // the first row it still holds.
    for (long k = std::max(from + skip, base_); have(k); ++k)
      if (!rowAt(k)->deleted && matches(c, rowAt(k)->values[c.field])) {
        pos_ = k;
        dropPassed();
        return;
      }
    pos_ = base_ + long(rows_.size());
    dropPassed();
    return;
  }
  long k = from - skip;
  // A start beyond the end is pulled back to the last row. The test for k >= 0 comes first so that
  // a start before the first row does not cause the whole result to be read.
  if (k >= 0 && !have(k)) k = count() - 1;
  for (; k >= 0; --k)
    if (!rowAt(k)->deleted && matches(c, rowAt(k)->values[c.field])) {
      pos_ = k;
      return;
    }
  pos_ = -1;
}

// Turns the recordset into a copy in memory that stays open. The rows must be read before the
// rowset is released, as nothing can be fetched afterwards.
void RecordsetCore::disconnect() {
  if (!open_) return;
  fetchAll();
  rowset_.reset();
  writer_.reset();
  writerLooked_ = true;
  sourceDone_ = true;
  active_ = nullptr;
}

// ---------------------------------------------------------------- asynchronous work
namespace {
// What one posting carries; its own lock hands it over from the posting
// thread in a way every thread checker can see.
struct Posted {
  std::mutex mu;
  std::function<void()> fn;
};
}  // namespace

// Runs fn once on the thread that iterates the given context. The Posted object belongs to the
// source and is freed by its destroy callback, so it goes away even if the source is destroyed
// before it runs.
void postToLoop(GMainContext* context, std::function<void()> fn) {
  auto* posted = new Posted;
  {
    std::lock_guard lock(posted->mu);
    posted->fn = std::move(fn);
  }
  GSource* source = g_idle_source_new();
  // Idle sources start with a lower priority; raising this one to the default keeps a busy loop
  // from holding deliveries back.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        auto* p = static_cast<Posted*>(data);
        std::function<void()> fn;
        {
          std::lock_guard lock(p->mu);
          // The function is moved out so that it runs without the lock, and whatever it captured
          // is released when the callback returns.
          fn = std::move(p->fn);
        }
        if (fn) fn();
        return G_SOURCE_REMOVE;
      },
      posted, [](gpointer data) { delete static_cast<Posted*>(data); });
  g_source_attach(source, context);
  g_source_unref(source);
}

// Returns a counted reference, which ~AsyncRun gives back through releaseLoop. The context
// therefore outlives any posting the worker makes.
GMainContext* currentLoop() { return g_main_context_ref(GetThreadMainContext()); }
void releaseLoop(GMainContext* context) {
  if (context) g_main_context_unref(context);
}

void AsyncRun::join() {
  std::lock_guard lock(joinMu);
  // The lock keeps two callers from joining the same thread at once, and the second finds it no
  // longer joinable. A thread must not join itself, so a call from the worker does nothing.
  if (worker.joinable() && worker.get_id() != std::this_thread::get_id()) worker.join();
}

AsyncRun::~AsyncRun() {
  // The last reference may be the worker's own, as it ends.
  if (worker.joinable()) worker.detach();
  releaseLoop(loop);
}

namespace {

ErrorPtr errorObject(const std::optional<_com_error>& e) {
  if (!e) return nullptr;
  return ErrorPtr(std::make_shared<ADODB::Error>(long(e->Error()),
                                                 e->description().empty() ? e->ErrorMessage() : e->description(),
                                                 e->source()));
}

// The maximum of a notification: rows in all, or -1 while nobody knows
// how many will come; a maximum equal to the progress says they are all in.
void postProgress(const std::shared_ptr<AsyncRun>& run, long progress) {
  long max;
  {
    std::lock_guard lock(run->mu);
    max = run->max;
  }
  postToLoop(run->loop, [run, progress, max] { deliverProgress(run, progress, max); });
}

// Body of the worker thread. It optionally executes the command and stages the first rows, then
// reads the rest in batches. It does not touch the recordset: results go into the AsyncRun under
// its mutex and the loop is told by a posting.
void workerMain(const std::shared_ptr<AsyncRun>& run) {
  if (run->execute) {
    std::unique_ptr<Rowset> rows;
    std::optional<_com_error> failed;
    try {
      long affected = -1;
      rows = run->session->execute(run->spec, affected);
    } catch (const _com_error& e) {
      failed = e;
    } catch (const std::exception& e) {
      failed = _com_error(E_FAIL, e.what(), kSource);
    }
    // A cancelled run posts nothing more; endRun, which set the flag, settles the recordset's
    // state itself.
    if (run->cancelled) return;
    bool exhausted = false;
    std::optional<_com_error> fetchFailed;
    if (rows && run->fetch) {
      try {
        // These rows are staged before the execution is announced, so that deliverExecuted can
        // hand over a recordset that already holds them.
        for (long i = 0; i < run->initial; ++i) {
          AsyncRun::Staged row;
          if (!rows->fetch(row.values, row.handle)) {
            exhausted = true;
            break;
          }
          std::lock_guard lock(run->mu);
          run->staged.push_back(std::move(row));
          ++run->produced;
        }
      } catch (const _com_error& e) {
        fetchFailed = e;
        exhausted = true;
      }
    }
    {
      std::lock_guard lock(run->mu);
      run->executeError = failed;
      run->fetchError = fetchFailed;
      if (rows) run->columns = rows->columns();
      run->rowset = std::move(rows);
      run->reading = run->rowset.get();
      // Covers an exhausted result and a statement without rows or with an error: in each case no
      // reader should wait for more.
      if (exhausted || !run->reading) run->done = true;
    }
    postToLoop(run->loop, [run] { deliverExecuted(run); });
    if (failed || !run->reading || !run->fetch) return;
    if (exhausted) {
      long n;
      {
        std::lock_guard lock(run->mu);
        n = run->produced;
        // With the result exhausted the number read is the total, so the last progress
        // notification carries equal progress and maximum.
        if (run->max < 0) run->max = n;
      }
      if (n > 0) postProgress(run, n);
      postToLoop(run->loop, [run] { deliverComplete(run); });
      return;
    }
  }

  std::optional<_com_error> failed;
  long posted = 0;
  try {
    // The total, once the provider knows it, is each notification's maximum.
    auto learnTotal = [&] {
      if (run->max >= 0) return;
      if (auto total = run->reading->knownTotalRows()) {
        std::lock_guard lock(run->mu);
        run->max = *total;
      }
    };
    learnTotal();
    // A batch's notification while the total is unknown waits for the next
    // row: only then is it sure that more will come.
    long held = 0;
    while (!run->cancelled) {
      AsyncRun::Staged row;
      const bool more = run->reading->fetch(row.values, row.handle);
      // With batches of 15, an unknown total and exactly 30 rows, row 16 releases the notice for
      // 15 with maximum -1. The notice for 30 is held, the next fetch finds the end, and it goes
      // out after the loop as 30 of 30.
      if (held && more) {
        learnTotal();
        postProgress(run, held);
        posted = held;
      }
      held = 0;
      if (!more) break;
      long n;
      {
        std::lock_guard lock(run->mu);
        run->staged.push_back(std::move(row));
        n = ++run->produced;
      }
      // Wakes a reader that waits in fetchOne during a blocking fetch.
      run->cv.notify_all();
      if (n % run->batch == 0) {
        learnTotal();
        if (run->max >= 0) {
          postProgress(run, n);
          posted = n;
        } else {
          held = n;
        }
      }
    }
  } catch (const _com_error& e) {
    failed = e;
  } catch (const std::exception& e) {
    failed = _com_error(E_FAIL, e.what(), kSource);
  }
  if (run->cancelled) return;
  long n;
  {
    std::lock_guard lock(run->mu);
    run->fetchError = failed;
    run->done = true;
    n = run->produced;
    // What was read is all there is: after a failure too.
    if (failed || run->max < 0) run->max = n;
  }
  run->cv.notify_all();
  // Reports the remainder after the last batch: 40 rows in batches of 15 give notices at 15, 30
  // and 40. It is left out when the last batch already reported this count.
  if (n != posted) postProgress(run, n);
  postToLoop(run->loop, [run] { deliverComplete(run); });
}

}  // namespace

// Moves staged rows into the recordset until upTo rows in all have left the queue. The limit
// counts from the start of the run and not from this call. The caller holds the core's mutex.
long RecordsetCore::takeStaged(long upTo) {
  AsyncRun& run = *run_;
  std::lock_guard lock(run.mu);
  long taken = 0;
  while (run.moved < upTo && !run.staged.empty()) {
    AsyncRun::Staged row = std::move(run.staged.front());
    run.staged.pop_front();
    ++run.moved;
    ++taken;
    rows_.push_back(Row{std::move(row.values), row.handle, nextOrder_++, false});
  }
  return taken;
}

// On the loop: the command has run (or failed).
void deliverExecuted(const std::shared_ptr<AsyncRun>& run) {
  std::shared_ptr<RecordsetCore> core = run->core.lock();
  if (!core) return;
  // Held outside the locked block on purpose: if this turns out to be the last reference,
  // ~Recordset takes the same mutex, which must be free by then.
  _RecordsetPtr self(core->self.lock());
  std::optional<_com_error> failed;
  bool over = false;
  {
    std::lock_guard lock(core->mu);
    // A delivery may arrive after the recordset was closed or opened again; comparing the run
    // tells such a late one apart.
    if (core->run_ != run || run->cancelled) return;
    std::unique_ptr<Rowset> rows;
    std::vector<ColumnInfo> columns;
    bool hasRows;
    {
      std::lock_guard runLock(run->mu);
      failed = run->executeError;
      hasRows = run->rowset != nullptr;
      // Without a background fetch the worker is finished with the rowset, so it passes to the
      // recordset. Otherwise the worker is still reading and keeps it.
      if (hasRows && !run->fetch) rows = std::move(run->rowset);
      columns = run->columns;
    }
    if (failed) {
      run->connection->noteError(*failed);
    } else {
      core->executing_ = false;
      core->connection = run->connection;
      if (!hasRows) {
        core->run_.reset();  // a statement without rows: the recordset stays closed
        over = true;
      } else if (rows) {
        core->attach(std::move(rows), run->connection, run->cursorType, run->lockType);
        core->run_.reset();  // rows are read on demand from now on
        over = true;
      } else {
        core->attach(nullptr, run->connection, run->cursorType, run->lockType);
        core->columns_ = std::move(columns);
        // Takes the initial rows only, although the worker may have staged more; the others follow
        // with their own progress notifications.
        core->takeStaged(run->initial);
      }
    }
  }
  // A failed run still shows adStateExecuting while the sinks hear of it;
  // it closes once they have.
  run->connection->fireExecuteComplete(-1, failed ? &*failed : nullptr, run->command, self);
  if (failed) {
    std::lock_guard lock(core->mu);
    // Checked again because the sinks ran without the lock and may have cancelled this run or
    // started another.
    if (core->run_ == run) {
      core->executing_ = false;
      core->run_.reset();
    }
    over = true;
  }
  // The worker has nothing left to do in these cases, so the join is short.
  if (over) run->join();
}

// On the loop: `progress` rows have been read.
void deliverProgress(const std::shared_ptr<AsyncRun>& run, long progress, long max) {
  std::shared_ptr<RecordsetCore> core = run->core.lock();
  if (!core) return;
  {
    std::lock_guard lock(core->mu);
    if (core->run_ != run || run->cancelled || core->executing_) return;
    // Takes no more than the announced rows even when the worker is ahead, so the sink sees a
    // recordset that fits the progress it is told.
    core->takeStaged(progress);
  }
  _RecordsetPtr self(core->self.lock());
  if (!self) return;
  core->sinks.fire(kFetchProgress, adStatusOK, [&](RecordsetEvents& sink, EventStatusEnum* status) {
    sink.FetchProgress(progress, max, status, self);
  });
}

// On the loop: the last row has been read (or reading failed).
void deliverComplete(const std::shared_ptr<AsyncRun>& run) {
  std::shared_ptr<RecordsetCore> core = run->core.lock();
  if (!core) return;
  std::optional<_com_error> failed;
  {
    std::lock_guard lock(core->mu);
    if (core->run_ != run || run->cancelled || core->executing_) return;
    core->takeStaged(std::numeric_limits<long>::max());
    {
      std::lock_guard runLock(run->mu);
      failed = run->fetchError;
      // finished means endRun has already taken over the rowset, perhaps for a disconnect that
      // released it; moving it again would overwrite rowset_.
      if (!run->finished) core->rowset_ = std::move(run->rowset);
      run->finished = true;
    }
    core->sourceDone_ = true;
    // Cleared before the sinks are called, so a sink that asks for the state sees an open
    // recordset that is no longer fetching.
    core->run_.reset();
  }
  run->join();
  if (failed) run->connection->noteError(*failed);
  _RecordsetPtr self(core->self.lock());
  if (!self) return;
  core->sinks.fire(kFetchComplete, failed ? adStatusErrorsOccurred : adStatusOK,
                   [&](RecordsetEvents& sink, EventStatusEnum* status) {
                     sink.FetchComplete(errorObject(failed), status, self);
                   });
}

// Starts the worker and returns true when the command's outcome is already known, so that the
// caller announces it, or false when deliverExecuted will. The caller holds the core's mutex,
// which keeps deliveries out until the setup is complete.
bool RecordsetCore::openAsync(const OpenPlan& p, const std::shared_ptr<RecordsetCore>& self) {
  auto run = std::make_shared<AsyncRun>();
  run->session = p.connection->session();
  run->spec = p.spec;
  run->connection = p.connection;
  run->command = p.command;
  run->cursorType = p.cursorType;
  run->lockType = p.lockType;
  run->execute = (p.options & adAsyncExecute) != 0;
  run->fetch = (p.options & (adAsyncFetch | adAsyncFetchNonBlocking)) != 0;
  // If both fetch flags are given, the non-blocking one wins.
  run->blocking = (p.options & adAsyncFetch) && !(p.options & adAsyncFetchNonBlocking);
  auto sizeOf = [&](const char* name, long fallback) {
    for (const auto& [k, v] : properties)
      if (k == name && v.vt == VT_I4) return long(v.lVal);
    return fallback;
  };
  run->initial = std::max(0L, sizeOf("Initial Fetch Size", 0));
  // At least 1, because the worker takes the row count modulo this number.
  run->batch = std::max(1L, sizeOf("Background Fetch Size", 15));
  run->core = self;
  source = p.spec.text;

  bool openNow = false;
  if (!run->execute) {
    // The command runs now; only its rows come in the background.
    long affected = 0;
    std::unique_ptr<Rowset> rows;
    try {
      rows = run->session->execute(p.spec, affected);
    } catch (const _com_error& e) {
      throw p.connection->noteError(e);
    }
    if (!rows) return true;
    attach(nullptr, p.connection, p.cursorType, p.lockType);
    columns_ = run->columns = rows->columns();
    connection = p.connection;
    for (long i = 0; i < run->initial; ++i) {
      Row row;
      // Initial rows are read here on the calling thread. Counting them as both produced and moved
      // keeps later progress figures and takeStaged in step with the worker.
      if (!guarded([&] { return rows->fetch(row.values, row.handle); })) break;
      row.order = nextOrder_++;
      rows_.push_back(std::move(row));
      ++run->produced;
      ++run->moved;
    }
    run->rowset = std::move(rows);
    // Reading goes through this plain pointer while run->rowset owns the object; set before the
    // thread starts, it needs no lock here.
    run->reading = run->rowset.get();
    openNow = true;
  } else {
    executing_ = true;
    connection = p.connection;
  }
  run->loop = currentLoop();
  run_ = run;
  run->worker = std::thread([run] { workerMain(run); });
  return openNow;
}

// Ends the background work: cancel stops it and keeps the rows moved so far, otherwise it waits
// until everything is read and takes it over. Call it without holding the core's mutex, since it
// locks that itself.
void RecordsetCore::endRun(bool cancel) {
  std::shared_ptr<AsyncRun> run;
  {
    std::lock_guard lock(mu);
    run = run_;
    if (!run) return;
    if (cancel) {
      // Set under the core's mutex, the same one under which deliveries test it, so none of them
      // can add rows after this point.
      run->cancelled = true;
      std::lock_guard runLock(run->mu);
      if (run->reading) run->reading->interrupt();
    }
  }
  run->cv.notify_all();
  run->join();
  std::lock_guard lock(mu);
  // The mutex was free during the join, so a delivery may have finished the run in the meantime,
  // and then nothing is left to do here.
  if (run_ != run) return;
  if (cancel) {
    run_.reset();
    if (executing_) executing_ = false;  // never opened
    else sourceDone_ = true;             // the rows so far stay
    return;
  }
  if (executing_) return;  // nothing to finish before it has run
  takeStaged(std::numeric_limits<long>::max());
  std::lock_guard runLock(run->mu);
  if (!run->finished) rowset_ = std::move(run->rowset);
  // run_ stays set, so the notifications already posted still reach the sinks, while this flag
  // stops them from moving the rowset a second time and lets fetchOne use rowset_ again.
  run->finished = true;
  sourceDone_ = true;
}

// Executing is tested first because the recordset is not yet open in that phase. A run that endRun
// has finished counts as plain open even though its last notifications are still queued.
long RecordsetCore::state() {
  if (executing_) return adStateExecuting;
  if (!open_) return adStateClosed;
  if (run_ && !run_->finished) return adStateOpen | adStateFetching;
  return adStateOpen;
}

}  // namespace lumora::db

// ---------------------------------------------------------------- Recordset
namespace ADODB {

using lumora::db::throwError;

namespace {
std::shared_ptr<lumora::db::PropertyBag> recordsetProperties(const std::shared_ptr<lumora::db::RecordsetCore>& core) {
  // The bag holds the core weakly, so a property collection kept by a caller does not keep the
  // rows alive. Listing then gives nothing and setting throws.
  std::weak_ptr<lumora::db::RecordsetCore> weak = core;
  return std::make_shared<lumora::db::PropertyBag>(
      [weak]() -> std::vector<std::pair<std::string, _variant_t>> {
        auto c = weak.lock();
        if (!c) return {};
        std::lock_guard lock(c->mu);
        return c->properties;
      },
      [weak](const std::string& name, const _variant_t& value) {
        auto c = weak.lock();
        if (!c) throwError(adErrObjectClosed, "The recordset is gone.");
        VARIANT n;
        if (FAILED(VariantChangeType(&n, &value, 0, VT_I4)) || n.lVal < 0)
          throwError(adErrInvalidArgument, "Property '" + name + "' takes a count of rows.");
        std::lock_guard lock(c->mu);
        for (auto& [k, v] : c->properties)
          if (k == name) v = _variant_t(n.lVal);
      });
}
}  // namespace

std::shared_ptr<Recordset> Recordset::create() {
  auto rs = std::shared_ptr<Recordset>(new Recordset(std::make_shared<lumora::db::RecordsetCore>()));
  // The back reference is set after construction, when a shared_ptr exists. Deliveries use it to
  // pass the recordset itself to the sinks.
  rs->core_->self = rs;
  return rs;
}

// Members are initialised in the order of their declaration, so core_ has to be declared after
// Fields and Properties: the move empties the parameter they are built from.
Recordset::Recordset(std::shared_ptr<lumora::db::RecordsetCore> core)
    : Fields(std::make_shared<ADODB::Fields>(core)),
      Properties(std::make_shared<ADODB::Properties>(recordsetProperties(core))),
      core_(std::move(core)) {}

Recordset::~Recordset() {
  // The worker must be stopped before the lock is taken, as endRun locks for itself. The
  // discarding close that follows does not throw over an unsaved edit or a recordset that is
  // already closed.
  core_->endRun(true);
  std::lock_guard lock(core_->mu);
  core_->close(true);
}

// Plans and opens under the mutex, then reports the outcome to the connection's sinks with the
// mutex released. Errors from planning go straight to the caller without an event, because they
// arise before the try block.
void Recordset::Open(const RecordsetSource& source, const ConnectionArg& activeConnection, CursorTypeEnum cursorType,
                     LockTypeEnum lockType, long options) {
  constexpr long kAsync = adAsyncExecute | adAsyncFetch | adAsyncFetchNonBlocking;
  lumora::db::RecordsetCore::OpenPlan plan;
  std::unique_lock lock(core_->mu);
  plan = core_->plan(source, activeConnection, cursorType, lockType, options);
  try {
    if (options != adCmdUnspecified && (options & kAsync)) {
      if (!core_->openAsync(plan, core_)) return;  // the outcome comes on the loop
    } else {
      core_->open(plan);
    }
  } catch (const _com_error& e) {
    // Released before the event so that sinks are not called with the mutex held; the error still
    // reaches the caller after they have heard of it.
    lock.unlock();
    plan.connection->fireExecuteComplete(-1, &e, plan.command, _RecordsetPtr(shared_from_this()));
    throw;
  }
  lock.unlock();
  plan.connection->fireExecuteComplete(-1, nullptr, plan.command, _RecordsetPtr(shared_from_this()));
}

void Recordset::Cancel() { core_->endRun(true); }

DWORD Recordset::Advise(const std::shared_ptr<RecordsetEvents>& sink) { return core_->sinks.advise(sink); }
void Recordset::Unadvise(DWORD cookie) { core_->sinks.unadvise(cookie); }

void Recordset::attachRows(std::unique_ptr<lumora::db::Rowset> rows, const _ConnectionPtr& connection,
                           CursorTypeEnum cursorType, LockTypeEnum lockType) {
  std::lock_guard lock(core_->mu);
  core_->attach(std::move(rows), connection, cursorType, lockType);
}

void Recordset::Close() {
  core_->endRun(true);
  std::lock_guard lock(core_->mu);
  core_->close(false);
}

// This and the following methods lock because deliveries add rows to the same deque; the core's
// own methods expect the mutex to be held already.
void Recordset::MoveFirst() { std::lock_guard lock(core_->mu); core_->moveFirst(); }
void Recordset::MoveLast() { std::lock_guard lock(core_->mu); core_->moveLast(); }
void Recordset::MoveNext() { std::lock_guard lock(core_->mu); core_->moveNext(); }
void Recordset::MovePrevious() { std::lock_guard lock(core_->mu); core_->movePrevious(); }
void Recordset::Move(long numRecords) { std::lock_guard lock(core_->mu); core_->move(numRecords); }
void Recordset::AddNew() { std::lock_guard lock(core_->mu); core_->addNew(); }
void Recordset::Update() { std::lock_guard lock(core_->mu); core_->update(); }
void Recordset::CancelUpdate() { std::lock_guard lock(core_->mu); core_->cancelUpdate(); }

void Recordset::Delete(AffectEnum affect) {
  if (affect != adAffectCurrent) throwError(adErrFeatureNotAvailable, "Only the current row can be deleted.");
  std::lock_guard lock(core_->mu);
  core_->remove();
}

void Recordset::Find(const _bstr_t& criteria, long skipRecords, SearchDirectionEnum direction, const _variant_t& start) {
  std::lock_guard lock(core_->mu);
  core_->find(criteria.str(), skipRecords, direction, start);
}

VARIANT_BOOL Recordset::GetEndOfFile() const {
  std::lock_guard lock(core_->mu);
  return core_->endOfFile() ? VARIANT_TRUE : VARIANT_FALSE;
}

VARIANT_BOOL Recordset::GetBOF() const {
  std::lock_guard lock(core_->mu);
  return core_->beginOfFile() ? VARIANT_TRUE : VARIANT_FALSE;
}

long Recordset::GetRecordCount() const { std::lock_guard lock(core_->mu); return core_->recordCount(); }
long Recordset::GetAbsolutePosition() const { std::lock_guard lock(core_->mu); return core_->absolutePosition(); }
void Recordset::PutAbsolutePosition(const long& p) { std::lock_guard lock(core_->mu); core_->setAbsolutePosition(p); }

_bstr_t Recordset::GetSort() const {
  std::lock_guard lock(core_->mu);
  return core_->sort();
}

void Recordset::PutSort(const _bstr_t& sort) {
  std::lock_guard lock(core_->mu);
  core_->setSort(sort.str());
}

_bstr_t Recordset::GetSource() const {
  std::lock_guard lock(core_->mu);
  return core_->source;
}

void Recordset::PutSource(const _bstr_t& source) {
  std::lock_guard lock(core_->mu);
  if (core_->isOpen()) throwError(adErrObjectOpen, "The source cannot change while the recordset is open.");
  core_->source = source.str();
}

long Recordset::GetState() const {
  std::lock_guard lock(core_->mu);
  return core_->state();
}

EditModeEnum Recordset::GetEditMode() const {
  std::lock_guard lock(core_->mu);
  return core_->editMode();
}

CursorTypeEnum Recordset::GetCursorType() const {
  std::lock_guard lock(core_->mu);
  return core_->cursorType;
}

void Recordset::PutCursorType(const CursorTypeEnum& type) {
  std::lock_guard lock(core_->mu);
  if (core_->isOpen()) throwError(adErrObjectOpen, "The cursor type cannot change while the recordset is open.");
  core_->cursorType = type;
}

LockTypeEnum Recordset::GetLockType() const {
  std::lock_guard lock(core_->mu);
  return core_->lockType;
}

void Recordset::PutLockType(const LockTypeEnum& type) {
  std::lock_guard lock(core_->mu);
  if (core_->isOpen()) throwError(adErrObjectOpen, "The lock type cannot change while the recordset is open.");
  core_->lockType = type;
}

CursorLocationEnum Recordset::GetCursorLocation() const {
  std::lock_guard lock(core_->mu);
  return core_->location;
}

// The value takes effect at the next open, where plan turns a client-side cursor into a static
// one.
void Recordset::PutCursorLocation(const CursorLocationEnum& location) {
  if (location != adUseServer && location != adUseClient)
    throwError(adErrInvalidArgument, "The cursor location must be adUseServer or adUseClient.");
  std::lock_guard lock(core_->mu);
  if (core_->isOpen()) throwError(adErrObjectOpen, "The cursor location cannot change while the recordset is open.");
  core_->location = location;
}

_ConnectionPtr Recordset::GetActiveConnection() const {
  std::lock_guard lock(core_->mu);
  return core_->connection;
}

void Recordset::PutRefActiveConnection(const _ConnectionPtr& connection) {
  // Setting the connection to null while rows are still arriving waits for all of them, so the
  // disconnected recordset is complete. It comes before the lock because endRun takes the mutex
  // itself.
  if (!connection) core_->endRun(false);
  std::lock_guard lock(core_->mu);
  if (core_->isOpen()) {
    if (connection) throwError(adErrIllegalOperation, "An open recordset can only be disconnected.");
    core_->disconnect();
  }
  core_->connection = connection;
}

}  // namespace ADODB
