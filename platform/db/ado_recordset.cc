// Recordsets: rows read on demand, positions, edits written back, Sort and Find.
#include "platform/db/ado_internal.h"
#include "platform/db/jet_sql.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace lumora::db {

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

bool isNull(const VARIANT& v) { return v.vt == VT_EMPTY || v.vt == VT_NULL; }

bool isNumber(const VARIANT& v) {
  switch (v.vt) {
    case VT_I2: case VT_I4: case VT_INT: case VT_UI1: case VT_UI4: case VT_UINT: case VT_I8: case VT_UI8:
    case VT_R4: case VT_R8: case VT_DATE: case VT_BOOL: return true;
    default: return false;
  }
}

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

int foldCompare(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const int x = std::tolower(static_cast<unsigned char>(a[i]));
    const int y = std::tolower(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

std::optional<std::string> textOf(const VARIANT& v) {
  if (v.vt == VT_BSTR) return v.bstrVal;
  VARIANT out;
  if (SUCCEEDED(VariantChangeType(&out, &v, 0, VT_BSTR))) return out.bstrVal;
  return std::nullopt;
}

// Order of Sort: NULL, numbers (and dates), text (without case), the rest.
int compareValues(const VARIANT& a, const VARIANT& b) {
  auto rank = [](const VARIANT& v) { return isNull(v) ? 0 : isNumber(v) ? 1 : v.vt == VT_BSTR ? 2 : 3; };
  const int ra = rank(a), rb = rank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  if (ra == 1) {
    if ((a.vt == VT_I8 || a.vt == VT_I4) && (b.vt == VT_I8 || b.vt == VT_I4)) {
      const int64_t x = a.vt == VT_I8 ? a.llVal : a.lVal, y = b.vt == VT_I8 ? b.llVal : b.lVal;
      return x == y ? 0 : (x < y ? -1 : 1);
    }
    const double x = numberOf(a), y = numberOf(b);
    return x == y ? 0 : (x < y ? -1 : 1);
  }
  if (ra == 2) return foldCompare(a.bstrVal, b.bstrVal);
  if (ra == 3 && a.vt == (VT_ARRAY | VT_UI1) && b.vt == a.vt && a.parray && b.parray)
    return a.parray->bytes == b.parray->bytes ? 0 : (a.parray->bytes < b.parray->bytes ? -1 : 1);
  return 0;
}

std::u32string codePoints(const std::string& s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = s[i];
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    char32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
    ++i;
    for (; extra > 0 && i < s.size(); --extra, ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    out += cp < 128 ? char32_t(std::tolower(int(cp))) : cp;
  }
  return out;
}

// LIKE of Find: * or % any run, _ or ? one character; without case.
bool likeMatch(const std::u32string& text, const std::u32string& pattern) {
  size_t t = 0, p = 0, star = std::u32string::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == U'_' || pattern[p] == U'?' || pattern[p] == text[t])) {
      ++t;
      ++p;
    } else if (p < pattern.size() && (pattern[p] == U'*' || pattern[p] == U'%')) {
      star = p++;
      mark = t;
    } else if (star != std::u32string::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && (pattern[p] == U'*' || pattern[p] == U'%')) ++p;
  return p == pattern.size();
}

struct Criterion {
  size_t field = 0;
  std::string op;  // = <> < > <= >= LIKE
  enum { Number, Date, Text } kind = Text;
  double number = 0;
  std::string text;
};

bool matches(const Criterion& c, const VARIANT& v) {
  if (isNull(v)) return false;
  if (c.op == "LIKE") {
    auto t = textOf(v);
    return t && likeMatch(codePoints(*t), codePoints(c.text));
  }
  int cmp;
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
  return cmp >= 0;
}

[[noreturn]] void badCriterion(const std::string& criteria) {
  throwError(adErrInvalidArgument, "The Find criterion '" + criteria + "' is not understood.", kSource);
}

}  // namespace

// ---------------------------------------------------------------- core
template <class F>
auto RecordsetCore::guarded(F&& f) -> decltype(f()) {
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

void RecordsetCore::open(const RecordsetSource& src, const ConnectionArg& connArg, CursorTypeEnum cursor,
                         LockTypeEnum lock, long options) {
  if (open_) throwError(adErrObjectOpen, "The recordset is already open.", kSource);
  CursorTypeEnum ct = cursor == adOpenUnspecified ? cursorType : cursor;
  const LockTypeEnum lt = lock == adLockUnspecified ? lockType : lock;
  if (location == adUseClient) ct = adOpenStatic;
  if (ct == adOpenDynamic) ct = adOpenKeyset;

  CommandSpec spec;
  _ConnectionPtr conn;
  long type = options;
  if (src.isCommand()) {
    const _CommandPtr& cmd = src.command();
    if (!cmd) throwError(E_POINTER, "The command is null.", kSource);
    conn = cmd->GetActiveConnection();
    spec.text = cmd->GetCommandText().str();
    spec.parameters = cmd->parameterValues(nullptr);
    if (type == adCmdUnspecified) type = cmd->GetCommandType();
  } else {
    spec.text = src.isMissing() ? source : src.text();
    if (connArg.connection()) {
      conn = connArg.connection();
    } else if (!connArg.text().empty()) {
      conn = _ConnectionPtr(Connection::create());
      conn->Open(connArg.text());
    } else {
      conn = connection;
    }
  }
  if (!conn) throwError(adErrInvalidConnection, "The recordset has no active connection.", kSource);
  spec.type = commandType(type, spec.text);
  spec.wantRows = true;
  spec.updatable = lt != adLockReadOnly;
  std::shared_ptr<Session> session = conn->session();
  long affected = 0;
  std::unique_ptr<Rowset> rows;
  try {
    rows = session->execute(spec, affected);
  } catch (const _com_error& e) {
    throw conn->noteError(e);
  }
  source = spec.text;
  if (!rows) return;  // a statement without rows leaves the recordset closed
  attach(std::move(rows), conn, ct, lt);
  connection = conn;
}

void RecordsetCore::attach(std::unique_ptr<Rowset> rowset, const _ConnectionPtr& conn, CursorTypeEnum ct,
                           LockTypeEnum lt) {
  if (open_) throwError(adErrObjectOpen, "The recordset is already open.", kSource);
  columns_ = rowset->columns();
  rowset_ = std::move(rowset);
  sourceDone_ = false;
  fetched_ = false;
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
  cursorType_ = cursorType = ct;
  lockType_ = lockType = lt;
  open_ = true;
}

void RecordsetCore::close(bool discardChanges) {
  if (!open_) {
    if (discardChanges) return;
    requireOpen();
  }
  if (edit_ != adEditNone && !discardChanges)
    throwError(adErrIllegalOperation, "Call Update or CancelUpdate before closing the recordset.", kSource);
  rowset_.reset();
  writer_.reset();
  rows_.clear();
  columns_.clear();
  pending_.clear();
  edit_ = adEditNone;
  active_ = nullptr;
  open_ = false;
}

bool RecordsetCore::fetchOne() {
  if (sourceDone_ || !rowset_) {
    sourceDone_ = true;
    return false;
  }
  while (true) {
    std::vector<_variant_t> values;
    int64_t handle = 0;
    const bool got = guarded([&] { return rowset_->fetch(values, handle); });
    fetched_ = true;
    if (!got) {
      sourceDone_ = true;
      return false;
    }
    // A row this recordset added before its query ran shows up once, where
    // it was added.
    if (addedUnfetched_.erase(handle)) continue;
    rows_.push_back(Row{std::move(values), handle, nextOrder_++, false});
    return true;
  }
}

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

long RecordsetCore::count() {
  fetchAll();
  return base_ + long(rows_.size());
}

RecordsetCore::Row& RecordsetCore::current() {
  if (pos_ < base_ || !have(pos_)) noCurrentRecord();
  Row& row = *rowAt(pos_);
  if (row.deleted) noCurrentRecord();
  return row;
}

bool RecordsetCore::purgeDeleted() {
  if (pos_ < base_ || pos_ - base_ >= long(rows_.size()) || !rowAt(pos_)->deleted) return false;
  rows_.erase(rows_.begin() + (pos_ - base_));
  return true;
}

void RecordsetCore::dropPassed() {
  if (!forwardOnly()) return;
  while (base_ < pos_ && !rows_.empty()) {
    rows_.pop_front();
    ++base_;
  }
}

void RecordsetCore::flushEdit() {
  if (edit_ != adEditNone) update();
}

RowWriter* RecordsetCore::writer() {
  if (!writerLooked_) {
    writerLooked_ = true;
    if (rowset_) writer_ = rowset_->writer();
  }
  return writer_.get();
}

void RecordsetCore::requireWritable(std::optional<size_t> field) {
  if (lockType_ == adLockReadOnly)
    throwError(adErrFeatureNotAvailable, "The recordset is read-only (opened with adLockReadOnly).", kSource);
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

bool RecordsetCore::endOfFile() {
  requireOpen();
  if (edit_ == adEditAdd) return false;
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
  purgeDeleted();
  if (pos_ < 0) noCurrentRecord();
  --pos_;
}

void RecordsetCore::moveFirst() {
  requireOpen();
  flushEdit();
  purgeDeleted();
  if (forwardOnly() && (base_ > 0 || pos_ > 0))
    throwError(DB_E_CANNOTRESTART, "A forward-only recordset cannot return to its first row.", kSource);
  pos_ = 0;
}

void RecordsetCore::moveLast() {
  requireOpen();
  flushEdit();
  purgeDeleted();
  if (forwardOnly()) {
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
  const long target = pos_ + n - (purged && n > 0 ? 1 : 0);
  if (target < 0) pos_ = -1;
  else if (!have(target)) pos_ = base_ + long(rows_.size());
  else pos_ = target;
  dropPassed();
}

void RecordsetCore::addNew() {
  requireOpen();
  requireWritable(std::nullopt);
  flushEdit();
  purgeDeleted();
  posBeforeAdd_ = pos_;
  edit_ = adEditAdd;
  pending_.assign(columns_.size(), std::nullopt);
}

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
      guarded([&] { writer()->insert(changes, row.values, row.handle); });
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
  row.deleted = true;
}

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
  pending_[field] = w ? guarded([&] { return w->coerce(field, v); }) : _variant_t(v);
}

long RecordsetCore::recordCount() {
  requireOpen();
  if (forwardOnly()) return -1;
  long n = count();
  if (pos_ >= base_ && pos_ < n && rowAt(pos_)->deleted) --n;
  return n;
}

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
    std::stable_sort(rows_.begin(), rows_.end(), [](const Row& a, const Row& b) { return a.order < b.order; });
  } else {
    std::stable_sort(rows_.begin(), rows_.end(), [&](const Row& a, const Row& b) {
      for (const auto& [field, desc] : keys) {
        const int c = compareValues(a.values[field], b.values[field]);
        if (c != 0) return desc ? c > 0 : c < 0;
      }
      return false;
    });
  }
  sort_ = trim(spec);
  pos_ = 0;
}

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
    from = purged && !forward ? pos_ - 1 : pos_;
  } else if ((where.vt == VT_I4 || where.vt == VT_I8) && int64_t(where) == adBookmarkFirst) {
    from = 0;
  } else if ((where.vt == VT_I4 || where.vt == VT_I8) && int64_t(where) == adBookmarkLast) {
    from = count() - 1;
  } else {
    throwError(adErrInvalidArgument, "Find starts at the current, first or last row only.", kSource);
  }
  if (forward) {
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
  if (k >= 0 && !have(k)) k = count() - 1;
  for (; k >= 0; --k)
    if (!rowAt(k)->deleted && matches(c, rowAt(k)->values[c.field])) {
      pos_ = k;
      return;
    }
  pos_ = -1;
}

void RecordsetCore::disconnect() {
  if (!open_) return;
  fetchAll();
  rowset_.reset();
  writer_.reset();
  writerLooked_ = true;
  sourceDone_ = true;
  active_ = nullptr;
}

}  // namespace lumora::db

// ---------------------------------------------------------------- Recordset
namespace ADODB {

using lumora::db::throwError;

namespace {
std::shared_ptr<lumora::db::PropertyBag> recordsetProperties(const std::shared_ptr<lumora::db::RecordsetCore>& core) {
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
  return std::shared_ptr<Recordset>(new Recordset(std::make_shared<lumora::db::RecordsetCore>()));
}

Recordset::Recordset(std::shared_ptr<lumora::db::RecordsetCore> core)
    : Fields(std::make_shared<ADODB::Fields>(core)),
      Properties(std::make_shared<ADODB::Properties>(recordsetProperties(core))),
      core_(std::move(core)) {}

Recordset::~Recordset() {
  std::lock_guard lock(core_->mu);
  core_->close(true);
}

void Recordset::Open(const RecordsetSource& source, const ConnectionArg& activeConnection, CursorTypeEnum cursorType,
                     LockTypeEnum lockType, long options) {
  std::lock_guard lock(core_->mu);
  core_->open(source, activeConnection, cursorType, lockType, options);
}

void Recordset::attachRows(std::unique_ptr<lumora::db::Rowset> rows, const _ConnectionPtr& connection,
                           CursorTypeEnum cursorType, LockTypeEnum lockType) {
  std::lock_guard lock(core_->mu);
  core_->attach(std::move(rows), connection, cursorType, lockType);
}

void Recordset::Close() {
  std::lock_guard lock(core_->mu);
  core_->close(false);
}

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
  return core_->isOpen() ? adStateOpen : adStateClosed;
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
  std::lock_guard lock(core_->mu);
  if (core_->isOpen()) {
    if (connection) throwError(adErrIllegalOperation, "An open recordset can only be disconnected.");
    core_->disconnect();
  }
  core_->connection = connection;
}

}  // namespace ADODB
