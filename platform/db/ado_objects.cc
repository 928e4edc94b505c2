// Connection, Command, Parameter, Field, Property and Error objects, the
// provider registry and connection strings.
#include "platform/db/ado_internal.h"
#include "platform/db/jet_session.h"
#include "platform/db/msidxs_session.h"

#include <cctype>

namespace lumora::db {

using namespace ADODB;

// Control does not come back from this call; functions such as PropertyBag::indexOf rely on that
// and end with it instead of a return. A null source becomes an empty string.
void throwError(HRESULT hr, const std::string& description, const char* source) {
  throw _com_error(hr, description, source ? source : "");
}

namespace {

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Tells positions from names for the collection lookups. A string yields nullopt even when it
// holds digits, so "2" is looked up as a name. Floating values lose their fraction: 2.9 selects
// item 2. Negative results pass through, and each caller does its own range check.
std::optional<long> integerIndex(const VARIANT& v) {
  switch (v.vt) {
    case VT_I2: return v.iVal;
    case VT_I4:
    case VT_INT: return v.lVal;
    case VT_UI1: return v.bVal;
    case VT_UI4:
    case VT_UINT: return long(v.ulVal);
    case VT_I8: return long(v.llVal);
    case VT_R8: return long(v.dblVal);
    default: return std::nullopt;
  }
}

struct Registry {
  std::mutex mu;
  std::vector<std::pair<std::string, ProviderFactory>> providers;
};
// The function-local static is built on first use, so a provider can register during static
// initialisation without depending on the order in which source files are initialised.
Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

// ---------------------------------------------------------------- providers
ConnectionString::ConnectionString(std::string_view text) {
  // Each pass consumes one key=value entry and leaves i on the semicolon or at the end; the skip
  // at the top then eats separators and blanks. For example, Provider=X;Data Source="a;b" gives
  // (Provider, X) and (Data Source, a;b), because the semicolon inside the quotes does not end the
  // value.
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ';' || std::isspace(static_cast<unsigned char>(text[i])))) ++i;
    if (i >= text.size()) break;
    const size_t eq = text.find('=', i);
    const size_t semi = text.find(';', i);
    // In "foo;Provider=X" the first equals sign lies beyond the first semicolon, so foo has no
    // value. Without the semi < eq test the key would become "foo;Provider".
    if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
      // A word without a value says nothing.
      i = semi == std::string_view::npos ? text.size() : semi + 1;
      continue;
    }
    std::string key = trim(text.substr(i, eq - i));
    i = eq + 1;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::string value;
    if (i < text.size() && (text[i] == '"' || text[i] == '\'')) {
      const char quote = text[i++];
      bool closed = false;
      for (; i < text.size(); ++i) {
        if (text[i] == quote) {
          // A doubled quote stands for one literal quote: "a""b" reads as a"b. The extra increment
          // skips the second of the pair, which would otherwise be taken as the closing quote.
          if (i + 1 < text.size() && text[i + 1] == quote) {
            value += quote;
            ++i;
            continue;
          }
          closed = true;
          ++i;
          break;
        }
        value += text[i];
      }
      if (!closed) throwError(adErrInvalidArgument, "A quoted value of the connection string is not closed.");
      while (i < text.size() && text[i] != ';') {
        // Only blanks may stand between the closing quote and the next semicolon. Quoted values
        // are stored untrimmed, unlike the bare ones below.
        if (!std::isspace(static_cast<unsigned char>(text[i])))
          throwError(adErrInvalidArgument, "Text follows a quoted value of the connection string.");
        ++i;
      }
    } else {
      const size_t end = text.find(';', i);
      value = trim(text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
      i = end == std::string_view::npos ? text.size() : end;
    }
    // An entry such as "=x" is parsed to its end, so the scan stays in step, and is then dropped.
    // Repeated keys are all kept in their written order.
    if (!key.empty()) entries_.emplace_back(std::move(key), std::move(value));
  }
}

// The first entry with a matching name wins when a key is repeated. A key written with an empty
// value returns an empty string, while an absent key returns nullopt.
std::optional<std::string> ConnectionString::get(std::string_view key) const {
  for (const auto& [k, v] : entries_)
    if (jet::sameName(k, key)) return v;
  return std::nullopt;
}

void registerProvider(std::string name, ProviderFactory factory) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  // Replacing a match in place keeps at most one entry per name, which is why the search in
  // openSession can run through the whole list without stopping at a hit.
  for (auto& [n, f] : r.providers)
    if (jet::sameName(n, name)) {
      f = std::move(factory);
      return;
    }
  r.providers.emplace_back(std::move(name), std::move(factory));
}

std::shared_ptr<Session> openSession(const ConnectionString& cs) {
  const std::string provider = trim(cs.get("Provider").value_or(""));
  if (provider.empty()) throwError(adErrProviderNotFound, "The connection string names no provider.");
  // The two built-in names are compared before the registry is searched, so a factory registered
  // under either name is not consulted here.
  if (jet::sameName(provider, JetSession::kProviderName)) return JetSession::open(cs);
  if (jet::sameName(provider, MsidxsSession::kProviderName)) return MsidxsSession::open(cs);
  // The factory is copied under the lock and called after it is released. A slow open therefore
  // does not hold up other threads, and a factory may itself call registerProvider without
  // deadlocking on the non-recursive mutex.
  ProviderFactory factory;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    for (const auto& [n, f] : r.providers)
      if (jet::sameName(n, provider)) factory = f;
  }
  if (!factory) throwError(adErrProviderNotFound, "Provider cannot be found: '" + provider + "'.");
  return factory(cs);
}

// Counts UTF-16 units from UTF-8 lead bytes alone. A lead byte of 0xF0 or above starts a four-byte
// character, which needs a surrogate pair. One ASCII letter, one two-byte letter and one four-byte
// character make seven bytes and 1 + 1 + 2 = 4 units. The input is not validated.
long utf16Length(const std::string& text) {
  long units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

// Reduces the caller's options to adCmdText or adCmdTable, the only two values it returns; stored
// procedures and files raise an error. Explicit types are settled first, and the text is examined
// only when they leave the choice open.
CommandTypeEnum commandType(long options, const std::string& text) {
  long type = options;
  // adCmdUnspecified is -1, with every bit set, so it must be left alone: masking would turn it
  // into some other number. For real options the mask strips the execution flags, so adCmdText |
  // adExecuteNoRecords, 1 | 128 = 129, becomes 1.
  if (type != adCmdUnspecified)
    type &= ~long(adAsyncExecute | adAsyncFetch | adAsyncFetchNonBlocking | adExecuteNoRecords);
  if (type == adCmdTableDirect) return adCmdTable;
  if (type == adCmdText || type == adCmdTable) return CommandTypeEnum(type);
  if (type == adCmdStoredProc || type == adCmdFile)
    throwError(adErrFeatureNotAvailable, "Stored procedures and persisted recordsets are not supported.");
  // Unspecified or unknown: a lone name is a table.
  const std::string t = trim(text);
  // The first closing bracket must also be the last character. "[Order Details]" is a table, while
  // "[a],[b]" fails this test and becomes text at its first bracket in the loop below.
  if (t.size() >= 2 && t.front() == '[' && t.back() == ']' && t.find(']') == t.size() - 1) return adCmdTable;
  if (t.empty()) return adCmdText;
  // Bytes from 0x80 up are accepted so that names with non-ASCII UTF-8 letters still count as a
  // single name. A blank or punctuation mark makes the whole text a statement.
  for (unsigned char c : t)
    if (!(std::isalnum(c) || c == '_' || c >= 0x80)) return adCmdText;
  // A lone keyword would otherwise pass as a table name. It is sent as text instead, so it is
  // handled as an incomplete statement and not as a table lookup.
  static constexpr std::string_view kStatementWords[] = {"SELECT", "INSERT", "UPDATE", "DELETE", "CREATE",
                                                         "DROP", "ALTER"};
  for (std::string_view w : kStatementWords)
    if (jet::sameName(t, w)) return adCmdText;
  return adCmdTable;
}

// Shared path of Connection::Execute and Command::Execute. It runs the spec on the open session,
// reports through the error list and the ExecuteComplete event, and returns a recordset only if
// rows were wanted; otherwise the result is null.
_RecordsetPtr runCommand(const _ConnectionPtr& connection, const CommandSpec& spec, VARIANT* recordsAffected,
                         const _CommandPtr& command) {
  // The local shared_ptr keeps the session object alive if the connection is closed during the
  // call. This line is outside the try, so the error for a connection that is not open goes
  // straight to the caller, with no event and no entry in the error list.
  std::shared_ptr<Session> session = connection->session();
  long affected = -1;
  std::unique_ptr<Rowset> rows;
  try {
    rows = session->execute(spec, affected);
  } catch (const _com_error& e) {
    // The error is recorded before the event fires, so a handler that reads the connection's
    // Errors finds it there. recordsAffected is left untouched on this path.
    connection->noteError(e);
    connection->fireExecuteComplete(-1, &e, command, nullptr);
    throw;
  }
  if (recordsAffected) {
    // Clear runs while the old type tag still describes the contents; the tag and value are
    // overwritten only afterwards. The count stays at its initial -1 if the session does not set
    // it.
    recordsAffected->Clear();
    recordsAffected->vt = VT_I4;
    recordsAffected->lVal = int32_t(affected);
  }
  _RecordsetPtr rs;
  if (spec.wantRows) {
    rs = _RecordsetPtr(Recordset::create());
    // A statement that produced no rowset still yields a recordset object when rows were wanted,
    // just without rows attached. Attaching happens before the event below, so handlers receive
    // the finished recordset.
    if (rows) rs->attachRows(std::move(rows), connection, adOpenForwardOnly, adLockReadOnly);
  }
  connection->fireExecuteComplete(affected, nullptr, command, rs);
  return rs;
}

// ---------------------------------------------------------------- PropertyBag, ErrorList
size_t PropertyBag::indexOf(const _variant_t& index) const {
  const auto items = list();
  if (auto n = integerIndex(index)) {
    if (*n < 0 || size_t(*n) >= items.size()) throwError(adErrItemNotFound, "No property at index " + std::to_string(*n) + ".");
    return size_t(*n);
  }
  if (index.vt == VT_BSTR)
    for (size_t i = 0; i < items.size(); ++i)
      if (jet::sameName(items[i].first, index.bstrVal)) return i;
  throwError(adErrItemNotFound,
             "No property named '" + (index.vt == VT_BSTR ? index.bstrVal : std::string("?")) + "'.");
}

// A bag built without a setter is read-only; the empty function object is the marker for that.
void PropertyBag::set(const std::string& name, const _variant_t& value) const {
  if (!set_) throwError(adErrFeatureNotAvailable, "Property '" + name + "' is read-only.");
  set_(name, value);
}

// The list holds just the latest error: earlier entries are discarded under the same lock that
// adds the new one. An error without a description takes its text from ErrorMessage.
void ErrorList::replace(const _com_error& error) {
  std::lock_guard lock(mu_);
  items_.clear();
  items_.emplace_back(std::make_shared<ADODB::Error>(long(error.Error()),
                                                     error.description().empty() ? error.ErrorMessage() : error.description(),
                                                     error.source()));
}

void ErrorList::clear() {
  std::lock_guard lock(mu_);
  items_.clear();
}

// Returns a copy, so callers can count and index without holding the lock, and a concurrent
// replace or clear cannot invalidate what they are reading.
std::vector<ErrorPtr> ErrorList::items() const {
  std::lock_guard lock(mu_);
  return items_;
}

// Hands out shared ownership, so a caller can finish its work on the session after Close has
// emptied the slot. While an asynchronous open is pending the slot is still empty, and this
// throws.
std::shared_ptr<Session> ConnectionCore::session() const {
  std::lock_guard lock(mu);
  if (!open) throwError(adErrInvalidConnection, "The connection is not open.");
  return open;
}

}  // namespace lumora::db

namespace ADODB {

using lumora::db::throwError;

// Accepts the expected name alone or followed by a version suffix of dots and digits. With
// "ADODB.Connection" expected, "ADODB.Connection.2.8" leaves ".2.8" and matches;
// "ADODB.ConnectionX" and a bare trailing dot do not.
bool detail::progIdMatches(std::string_view progId, std::string_view expected) {
  if (progId.size() < expected.size() || !lumora::db::jet::sameName(progId.substr(0, expected.size()), expected))
    return false;
  std::string_view rest = progId.substr(expected.size());
  if (rest.empty()) return true;
  if (rest[0] != '.' || rest.size() < 2) return false;
  for (char c : rest)
    if (c != '.' && !std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// ---------------------------------------------------------------- Property(ies)
Property::Property(std::shared_ptr<lumora::db::PropertyBag> bag, size_t index) : bag_(std::move(bag)), index_(index) {}

// A Property stores a position, not a value, so each access reads the bag afresh. The range check
// is needed because the list can shrink after the object was made: a connection's list is empty
// once it is closed.
_variant_t Property::GetValue() const {
  auto items = bag_->list();
  if (index_ >= items.size()) throwError(adErrItemNotFound, "The property no longer exists.");
  return items[index_].second;
}

void Property::PutValue(const _variant_t& value) {
  auto items = bag_->list();
  if (index_ >= items.size()) throwError(adErrItemNotFound, "The property no longer exists.");
  bag_->set(items[index_].first, value);
}

_bstr_t Property::GetName() const {
  auto items = bag_->list();
  if (index_ >= items.size()) throwError(adErrItemNotFound, "The property no longer exists.");
  return items[index_].first;
}

Properties::Properties(std::shared_ptr<lumora::db::PropertyBag> bag) : bag_(std::move(bag)) {}
long Properties::GetCount() const { return long(bag_->list().size()); }
PropertyPtr Properties::GetItem(const _variant_t& index) const {
  return PropertyPtr(std::make_shared<Property>(bag_, bag_->indexOf(index)));
}

// ---------------------------------------------------------------- Errors
Errors::Errors(std::shared_ptr<lumora::db::ErrorList> list) : list_(std::move(list)) {}
long Errors::GetCount() const { return long(list_->items().size()); }
void Errors::Clear() { list_->clear(); }
// Errors can be fetched by number only, since integerIndex gives nullopt for a string and that is
// treated like a bad position.
ErrorPtr Errors::GetItem(const _variant_t& index) const {
  auto items = list_->items();
  auto n = lumora::db::integerIndex(index);
  if (!n || *n < 0 || size_t(*n) >= items.size()) throwError(adErrItemNotFound, "No error at that index.");
  return items[size_t(*n)];
}

// ---------------------------------------------------------------- Connection
namespace {
std::shared_ptr<lumora::db::PropertyBag> connectionProperties(const std::shared_ptr<lumora::db::ConnectionCore>& core) {
  // The callbacks hold the core weakly, so a Properties object kept by a caller does not keep the
  // connection's session open. Once the connection is gone, reading gives an empty list and
  // setting throws.
  std::weak_ptr<lumora::db::ConnectionCore> weak = core;
  return std::make_shared<lumora::db::PropertyBag>(
      [weak]() -> std::vector<std::pair<std::string, _variant_t>> {
        auto c = weak.lock();
        if (!c) return {};
        std::shared_ptr<lumora::db::Session> s;
        {
          // The lock covers only the copy of the pointer. The session's own properties call runs
          // without it, so it cannot block other users of the core or deadlock by coming back to
          // it.
          std::lock_guard lock(c->mu);
          s = c->open;
        }
        return s ? s->properties() : std::vector<std::pair<std::string, _variant_t>>();
      },
      [weak](const std::string& name, const _variant_t& value) {
        auto c = weak.lock();
        if (!c) throwError(adErrObjectClosed, "The connection is gone.");
        c->session()->setProperty(name, value);
      });
}
}  // namespace

// Instances must be owned by a shared_ptr, because Open, Execute and the event methods call
// shared_from_this.
std::shared_ptr<Connection> Connection::create() {
  return std::shared_ptr<Connection>(new Connection(std::make_shared<lumora::db::ConnectionCore>()));
}

// Members initialise in declaration order, not in the order written here. core_ must stay declared
// after Properties and Errors, because its initialiser moves core away while theirs still read it.
Connection::Connection(std::shared_ptr<lumora::db::ConnectionCore> core)
    : Properties(std::make_shared<ADODB::Properties>(connectionProperties(core))),
      Errors(std::make_shared<ADODB::Errors>(core->errors)),
      core_(std::move(core)) {}

Connection::~Connection() {
  std::shared_ptr<lumora::db::Session> s, pending;
  {
    std::lock_guard lock(core_->mu);
    s = std::move(core_->open);
    pending = std::move(core_->pending);
    core_->connecting = false;
  }
  // Both sessions were taken out under the lock and are closed after it is released. Errors from
  // close are swallowed because an exception leaving a destructor would terminate the program.
  for (auto* session : {&s, &pending}) {
    if (!*session) continue;
    try {
      (*session)->close();
    } catch (const _com_error&) {
    }
  }
}

// Returns its argument so that callers can record and raise in one expression, as in throw
// noteError(e).
const _com_error& Connection::noteError(const _com_error& error) const {
  core_->errors->replace(error);
  return error;
}

std::shared_ptr<lumora::db::Session> Connection::session() const { return core_->session(); }

namespace {
ErrorPtr errorObject(const _com_error* e) {
  if (!e) return nullptr;
  const std::string text = e->description().empty() ? e->ErrorMessage() : e->description();
  return ErrorPtr(std::make_shared<Error>(long(e->Error()), text, e->source()));
}
}  // namespace

// Opens the session before returning in both modes. With adAsyncConnect only the switch to the
// open state and the event are deferred to the caller's loop, so a failed open is reported there
// and not thrown. An already open or connecting object throws at once, without an event.
void Connection::Open(const _bstr_t& connectionString, const _bstr_t& userId, const _bstr_t& password, long options) {
  // adConnectUnspecified is tested first because, as -1, it has every bit set and would otherwise
  // look like a request for an asynchronous connect.
  const bool async = options != adConnectUnspecified && (options & adAsyncConnect);
  std::shared_ptr<lumora::db::Session> session;
  std::optional<_com_error> failed;
  uint64_t run = 0;
  {
    std::lock_guard lock(core_->mu);
    if (core_->open || core_->connecting)
      throw noteError(_com_error(adErrObjectOpen, "The connection is already open.", "ADODB.Connection"));
    const std::string text = connectionString.length() ? connectionString.str() : core_->connectionString;
    try {
      if (password.length())
        throwError(E_FAIL, "Database passwords are not supported: a password could not protect the file.");
      session = lumora::db::openSession(lumora::db::ConnectionString(text));
      // The text is stored only after the open succeeds, so a failed attempt leaves the earlier
      // connection string in place for a later Open with an empty argument.
      core_->connectionString = text;
    } catch (const _com_error& e) {
      noteError(e);
      failed = e;
    }
    if (async) {
      // Until the posted callback runs, the finished session waits in pending: GetState reports
      // connecting and session() refuses work. The run number ties that callback to this
      // particular attempt.
      core_->connecting = true;
      core_->pending = session;
      core_->pendingError = failed;
      run = ++core_->connectRun;
    } else if (session) {
      core_->open = session;
    }
  }
  auto self = shared_from_this();
  if (!async) {
    // Fired after the lock is released, so a handler may call back into the connection. On failure
    // the handler runs first and the exception follows.
    fireConnectComplete(failed ? &*failed : nullptr);
    if (failed) throw *failed;
    return;
  }
  // The outcome reaches the caller's loop, as an asynchronous connect's does.
  GMainContext* loop = lumora::db::currentLoop();
  // A weak pointer keeps the queued callback from extending the connection's life; if the
  // connection has been destroyed, the callback does nothing.
  std::weak_ptr<Connection> weak = self;
  lumora::db::postToLoop(loop, [weak, run] {
    auto c = weak.lock();
    if (!c) return;
    std::optional<_com_error> failed;
    {
      std::lock_guard lock(c->core_->mu);
      // The flag alone is not enough. If run 1 is cancelled and Open starts run 2 before the loop
      // turns, the first callback finds connecting set but connectRun at 2, and must leave the
      // second attempt to its own callback.
      if (!c->core_->connecting || c->core_->connectRun != run) return;  // cancelled
      c->core_->connecting = false;
      c->core_->open = std::move(c->core_->pending);
      failed = std::move(c->core_->pendingError);
      c->core_->pendingError.reset();
    }
    c->fireConnectComplete(failed ? &*failed : nullptr);
  });
  lumora::db::releaseLoop(loop);
}

void Connection::fireConnectComplete(const _com_error* error) {
  _ConnectionPtr self(shared_from_this());
  ErrorPtr e = errorObject(error);
  core_->sinks.fire(lumora::db::kConnectComplete, error ? adStatusErrorsOccurred : adStatusOK,
                    [&](ConnectionEvents& sink, EventStatusEnum* status) { sink.ConnectComplete(e, status, self); });
}

void Connection::fireExecuteComplete(long recordsAffected, const _com_error* error, const _CommandPtr& command,
                                     const _RecordsetPtr& recordset) {
  // With no listeners, the error object and the smart pointers are not built at all.
  if (core_->sinks.empty()) return;
  _ConnectionPtr self(shared_from_this());
  ErrorPtr e = errorObject(error);
  core_->sinks.fire(lumora::db::kExecuteComplete, error ? adStatusErrorsOccurred : adStatusOK,
                    [&](ConnectionEvents& sink, EventStatusEnum* status) {
                      sink.ExecuteComplete(recordsAffected, e, status, command, recordset, self);
                    });
}

DWORD Connection::Advise(const std::shared_ptr<ConnectionEvents>& sink) { return core_->sinks.advise(sink); }
void Connection::Unadvise(DWORD cookie) { core_->sinks.unadvise(cookie); }

// Withdraws a pending asynchronous open and is a no-op in other states. Clearing connecting is
// what makes the queued callback return without firing ConnectComplete.
void Connection::Cancel() {
  std::shared_ptr<lumora::db::Session> s;
  {
    std::lock_guard lock(core_->mu);
    if (!core_->connecting) return;
    core_->connecting = false;
    core_->pendingError.reset();
    s = std::move(core_->pending);
  }
  if (s) s->close();
}

void Connection::Close() {
  std::shared_ptr<lumora::db::Session> s;
  {
    std::lock_guard lock(core_->mu);
    // Closing during a pending open acts like Cancel. The session may be null here if that open
    // had already failed, hence the check before close at the end.
    if (core_->connecting) {
      core_->connecting = false;
      core_->pendingError.reset();
      s = std::move(core_->pending);
    } else {
      if (!core_->open)
        throw noteError(_com_error(adErrObjectClosed, "The connection is not open.", "ADODB.Connection"));
      s = std::move(core_->open);
    }
  }
  if (s) s->close();
}

_RecordsetPtr Connection::Execute(const _bstr_t& commandText, VARIANT* recordsAffected, long options) {
  lumora::db::CommandSpec spec;
  spec.text = commandText.str();
  spec.type = lumora::db::commandType(options, spec.text);
  // The comparison with adCmdUnspecified comes first because its -1 also contains the
  // adExecuteNoRecords bit; without it, a call with default options would return no recordset.
  spec.wantRows = options == adCmdUnspecified || !(options & adExecuteNoRecords);
  return lumora::db::runCommand(_ConnectionPtr(shared_from_this()), spec, recordsAffected, nullptr);
}

// session() is called inside the try, so the error for a connection that is not open is recorded
// as well. CommitTrans and RollbackTrans follow the same pattern.
long Connection::BeginTrans() {
  try {
    return session()->beginTrans();
  } catch (const _com_error& e) {
    throw noteError(e);
  }
}

void Connection::CommitTrans() {
  try {
    session()->commitTrans();
  } catch (const _com_error& e) {
    throw noteError(e);
  }
}

void Connection::RollbackTrans() {
  try {
    session()->rollbackTrans();
  } catch (const _com_error& e) {
    throw noteError(e);
  }
}

_bstr_t Connection::GetConnectionString() const {
  std::lock_guard lock(core_->mu);
  return core_->connectionString;
}

void Connection::PutConnectionString(const _bstr_t& text) {
  std::lock_guard lock(core_->mu);
  if (core_->open) throwError(adErrObjectOpen, "The connection string cannot change while the connection is open.");
  core_->connectionString = text.str();
}

long Connection::GetState() const {
  std::lock_guard lock(core_->mu);
  return core_->open ? adStateOpen : core_->connecting ? adStateConnecting : adStateClosed;
}

CursorLocationEnum Connection::GetCursorLocation() const {
  std::lock_guard lock(core_->mu);
  return core_->location;
}

void Connection::PutCursorLocation(const CursorLocationEnum& location) {
  if (location != adUseServer && location != adUseClient)
    throwError(adErrInvalidArgument, "The cursor location must be adUseServer or adUseClient.");
  std::lock_guard lock(core_->mu);
  core_->location = location;
}

_bstr_t Connection::GetProvider() const {
  std::lock_guard lock(core_->mu);
  // An open session reports its own name. Otherwise the stored string is parsed on each call, so a
  // malformed quoted value in it throws from here.
  if (core_->open) return core_->open->provider();
  return lumora::db::ConnectionString(core_->connectionString).get("Provider").value_or("");
}

// ---------------------------------------------------------------- Parameter(s), Command
std::shared_ptr<Parameter> Parameter::create() { return std::make_shared<Parameter>(); }

void Parameters::Append(const _ParameterPtr& parameter) {
  if (!parameter) throwError(E_POINTER, "A null parameter cannot be appended.");
  items_.push_back(parameter);
}

// Append does not check for repeated names, so a name finds the first match and later duplicates
// are reachable only by position. Delete shifts the positions of the parameters after it.
size_t Parameters::indexOf(const _variant_t& index) const {
  if (auto n = lumora::db::integerIndex(index)) {
    if (*n < 0 || size_t(*n) >= items_.size()) throwError(adErrItemNotFound, "No parameter at that index.");
    return size_t(*n);
  }
  if (index.vt == VT_BSTR)
    for (size_t i = 0; i < items_.size(); ++i)
      if (lumora::db::jet::sameName(items_[i]->GetName().str(), index.bstrVal)) return i;
  throwError(adErrItemNotFound, "No such parameter.");
}

_ParameterPtr Parameters::GetItem(const _variant_t& index) const { return items_[indexOf(index)]; }
void Parameters::Delete(const _variant_t& index) { items_.erase(items_.begin() + long(indexOf(index))); }

std::shared_ptr<Command> Command::create() { return std::shared_ptr<Command>(new Command()); }

Command::Command() : Parameters(std::make_shared<ADODB::Parameters>()) {}

_ParameterPtr Command::CreateParameter(const _bstr_t& name, DataTypeEnum type, ParameterDirectionEnum direction,
                                       long size, const _variant_t& value) {
  _ParameterPtr p(Parameter::create());
  p->PutName(name);
  p->PutType(type);
  p->PutDirection(direction);
  p->PutSize(size);
  p->PutValue(value);
  return p;
}

// Values are positional: names are not passed on, so the order of Append decides which value goes
// where. An array of variants replaces the whole list, even when it is empty; any other argument
// is ignored in favour of the Parameters collection.
std::vector<_variant_t> Command::parameterValues(const VARIANT* override) const {
  std::vector<_variant_t> values;
  if (override && override->vt == (VT_ARRAY | VT_VARIANT) && override->parray) {
    for (const VARIANT& v : override->parray->variants) values.emplace_back(v);
    return values;
  }
  // Output and return-value parameters are skipped and take up no position. For input, output,
  // input the result holds two values, the first and the third.
  for (const _ParameterPtr& p : Parameters->items())
    if (p->GetDirection() == adParamInput || p->GetDirection() == adParamInputOutput ||
        p->GetDirection() == adParamUnknown)
      values.push_back(p->GetValue());
  return values;
}

_RecordsetPtr Command::Execute(VARIANT* recordsAffected, VARIANT* parameters, long options) {
  if (!connection_) throwError(adErrInvalidConnection, "The command has no active connection.");
  lumora::db::CommandSpec spec;
  spec.text = text_.str();
  // Options given with the call override the command's own type, which is used only when they are
  // unspecified.
  spec.type = lumora::db::commandType(options != adCmdUnspecified ? options : long(type_), spec.text);
  spec.parameters = parameterValues(parameters);
  spec.wantRows = options == adCmdUnspecified || !(options & adExecuteNoRecords);
  return lumora::db::runCommand(connection_, spec, recordsAffected, _CommandPtr(shared_from_this()));
}

// ---------------------------------------------------------------- Field(s)
Field::Field(std::shared_ptr<lumora::db::RecordsetCore> core, size_t index) : core_(std::move(core)), index_(index) {}

_variant_t Field::GetValue() const {
  std::lock_guard lock(core_->mu);
  return core_->value(index_);
}

void Field::PutValue(const _variant_t& value) {
  std::lock_guard lock(core_->mu);
  core_->setValue(index_, value);
}

// Sizes depend on the value held now, not on the column definition. Text is measured in UTF-16
// units, not bytes, and tags not listed count as 8. GetValue takes and releases the lock itself,
// so it must not be held here.
long Field::GetActualSize() const {
  const _variant_t v = GetValue();
  switch (v.vt) {
    case VT_EMPTY:
    case VT_NULL: return 0;
    case VT_BSTR: return lumora::db::utf16Length(v.bstrVal);
    case VT_ARRAY | VT_UI1: return v.parray ? long(v.parray->bytes.size()) : 0;
    case VT_UI1: return 1;
    case VT_I2:
    case VT_BOOL: return 2;
    case VT_I4:
    case VT_R4: return 4;
    default: return 8;
  }
}

_bstr_t Field::GetName() const {
  std::lock_guard lock(core_->mu);
  // The open check and the column read share one lock, so the answer of the first still holds for
  // the second. Fields::GetCount differs on a closed recordset: it returns 0 instead of throwing.
  if (!core_->isOpen()) throwError(adErrObjectClosed, "The recordset is closed.");
  return core_->column(index_).name;
}

DataTypeEnum Field::GetType() const {
  std::lock_guard lock(core_->mu);
  if (!core_->isOpen()) throwError(adErrObjectClosed, "The recordset is closed.");
  return core_->column(index_).type;
}

long Field::GetDefinedSize() const {
  std::lock_guard lock(core_->mu);
  if (!core_->isOpen()) throwError(adErrObjectClosed, "The recordset is closed.");
  return core_->column(index_).definedSize;
}

Fields::Fields(std::shared_ptr<lumora::db::RecordsetCore> core) : core_(std::move(core)) {}

long Fields::GetCount() const {
  std::lock_guard lock(core_->mu);
  return core_->isOpen() ? long(core_->fieldCount()) : 0;
}

// The index is resolved to a position once, and the Field shares the recordset's core, so it reads
// through to current data and keeps the core alive.
FieldPtr Fields::GetItem(const _variant_t& index) const {
  std::lock_guard lock(core_->mu);
  return FieldPtr(std::make_shared<Field>(core_, core_->fieldIndex(index)));
}

// ---------------------------------------------------------------- Open arguments
RecordsetSource::RecordsetSource(const _variant_t& value) {
  if (value.vt == VT_BSTR) text_ = value.bstrVal;
  else if (value.vt == VT_EMPTY || value.vt == VT_NULL || value.isMissing()) missing_ = true;
  else throwError(adErrInvalidArgument, "The recordset source must be text or a command.");
}

// Empty, null and omitted arguments are accepted and leave the text as it was initialised; types
// other than text are rejected.
ConnectionArg::ConnectionArg(const _variant_t& value) {
  if (value.vt == VT_BSTR) text_ = value.bstrVal;
  else if (!(value.vt == VT_EMPTY || value.vt == VT_NULL || value.isMissing()))
    throwError(adErrInvalidArgument, "The active connection must be a connection or a connection string.");
}

}  // namespace ADODB
