// The database layer: ADO (ADODB), ADOX and JRO compaction over the Jet 4.0
// OLE DB provider, on SQLite 3.
//
// Stands in for the ADO 2.x objects as C++ code uses them through their
// smart-pointer wrappers: smart pointers (`_ConnectionPtr`, `_CommandPtr`, `_RecordsetPtr`, ...),
// properties that read and write like members (`rs->Fields->GetItem("x")->Value
// = v`, `while (!rs->EndOfFile)`), Get/Put methods for each, and failures
// thrown as `_com_error` carrying an HRESULT and the engine's message.
//
// Providers. "Provider=" of the connection string picks the backend (names
// matched without case). "Microsoft.Jet.OLEDB.4.0" is built in: one SQLite
// file per database at "Data Source"; so is "msidxs", the content index's
// query dialect over its catalogs, read-only (platform/db/msidxs_session.h
// says what it accepts and gives). Other providers register themselves
// (platform/db/provider.h); an unknown one fails with adErrProviderNotFound.
//
// The Jet provider on SQLite:
//  - The file must exist to be opened (ADOX `Catalog::Create` makes one). It
//    runs in WAL mode with synchronous=NORMAL; foreign keys are enforced
//    where declared (REFERENCES), as Jet does, and nowhere else.
//  - Every write transaction is BEGIN IMMEDIATE: a statement that writes
//    outside BeginTrans runs in a transaction of its own, and BeginTrans
//    opens one. Writers therefore queue on the busy handler instead of
//    failing with a lock conflict. The busy time-out is the longer of the
//    Jet wait ("Jet OLEDB:Lock Delay" ms x "Jet OLEDB:Lock Retry") and 30 s:
//    a SQLite write lock covers the whole file, and a compaction holds it
//    for a whole VACUUM.
//  - A transaction belongs to the connection, as in ADO: statements that
//    other threads run on the same connection meanwhile are part of it.
//  - One connection may be used by many threads at once; its calls are
//    serialised. Recordsets are used by one thread at a time.
//  - One statement is in progress per connection. A recordset reads its rows
//    on demand (an opened but unread recordset costs nothing); when anything
//    else runs on the connection, a recordset that still has unread rows
//    reads them into memory first. A recordset whose connection is closed
//    keeps its rows.
//  - SQL is Jet's dialect, translated: [name] quoting, "text" and 'text'
//    literals, #date# literals, TOP n, DELETE * FROM, & concatenation, MOD,
//    True/False (-1/0), and Jet DDL (types, WITH COMPRESSION, CONSTRAINT
//    names, COUNTER/AUTOINCREMENT/IDENTITY, ALTER TABLE ADD COLUMN including
//    an AutoNumber column, which rebuilds the table and numbers its rows in
//    their stored order). One statement per command; PRAGMA, ATTACH, VACUUM
//    and transaction statements are refused. Values are always bound ("?"
//    placeholders); nothing a caller passes as a value reaches the SQL text.
//  - Types: TEXT(n)/VARCHAR(n)/CHAR(n) (n <= 255, default 255) refuse a
//    longer value with DB_E_DATAOVERFLOW; TEXT without a size, MEMO,
//    LONGTEXT are unlimited; BYTE/TINYINT (VT_UI1), SHORT/SMALLINT (VT_I2),
//    LONG/INTEGER/INT (VT_I4), COUNTER (VT_I4, numbered by the database),
//    SINGLE/REAL (VT_R4), DOUBLE/FLOAT (VT_R8), DATETIME (VT_DATE), YESNO/BIT
//    (VT_BOOL, stored -1/0 like Jet), BINARY(n)/LONGBINARY (VT_ARRAY|VT_UI1).
//    Expressions give VT_I4 (VT_I8 when larger), VT_R8, VT_BSTR or bytes.
//    NULL is VT_NULL.
//  - Dates are stored as text "YYYY-MM-DD HH:MM:SS" (".mmm" added when the
//    milliseconds are not 0), so they sort and compare in time order and
//    #date# literals compare with them; reading gives VT_DATE.
//  - Text comparisons are exact (binary), unlike Jet's case-insensitive
//    ones: keys here are POSIX paths and producer-normalised names.
//  - Index names are database-wide (Jet scopes them per table).
//
// Asynchronous work and events. Connection::Open with adAsyncConnect and
// Recordset::Open with adAsyncExecute / adAsyncFetch(NonBlocking) return at
// once; the work goes on in the background and its outcome reaches the
// object, and the sinks advised on it (ConnectionEvents, RecordsetEvents),
// on the message loop of the thread that started it (platform/win/msgloop.h),
// which must pump messages. Operations that run synchronously fire their
// events on the calling thread before they return.
//
// Recordsets: forward-only (rows already passed are dropped; RecordCount
// -1), static and keyset (a snapshot read on demand; dynamic is keyset).
// Lock types: read-only; optimistic and pessimistic write each Update or
// Delete to the database at once, finding the row by the table's AutoNumber
// (its rowid, which compaction keeps), else by a unique not-null key that
// the recordset holds, else by the rowid; batch optimistic keeps changes in
// the recordset (nothing sends a batch).
// Recordsets over one table can be written; joins, groups and expressions
// cannot. Moving off a row with pending changes calls Update, as ADO does.
#pragma once

#include "platform/win/types.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace lumora::db {
class Session;
class Rowset;
class RecordsetCore;
class ConnectionCore;
class PropertyBag;
class ErrorList;
class CatalogCore;
}  // namespace lumora::db

namespace ADODB {

// ---------------------------------------------------------------- enums
enum CursorTypeEnum : long {
  adOpenUnspecified = -1, adOpenForwardOnly = 0, adOpenKeyset = 1, adOpenDynamic = 2, adOpenStatic = 3
};
enum LockTypeEnum : long {
  adLockUnspecified = -1, adLockReadOnly = 1, adLockPessimistic = 2, adLockOptimistic = 3,
  adLockBatchOptimistic = 4
};
enum CommandTypeEnum : long {
  adCmdUnspecified = -1, adCmdText = 1, adCmdTable = 2, adCmdStoredProc = 4, adCmdUnknown = 8,
  adCmdFile = 256, adCmdTableDirect = 512
};
enum ExecuteOptionEnum : long {
  adOptionUnspecified = -1, adAsyncExecute = 0x10, adAsyncFetch = 0x20,
  adAsyncFetchNonBlocking = 0x40, adExecuteNoRecords = 0x80
};
// Options combine a command type with execute options: adCmdText | adExecuteNoRecords.
constexpr long operator|(CommandTypeEnum a, ExecuteOptionEnum b) { return long(a) | long(b); }
constexpr long operator|(ExecuteOptionEnum a, CommandTypeEnum b) { return long(a) | long(b); }
constexpr long operator+(CommandTypeEnum a, ExecuteOptionEnum b) { return long(a) + long(b); }
enum ConnectOptionEnum : long { adConnectUnspecified = -1, adAsyncConnect = 0x10 };
enum ObjectStateEnum : long {
  adStateClosed = 0, adStateOpen = 1, adStateConnecting = 2, adStateExecuting = 4, adStateFetching = 8
};
enum CursorLocationEnum : long { adUseNone = 1, adUseServer = 2, adUseClient = 3 };
enum EventStatusEnum : long {
  adStatusOK = 1, adStatusErrorsOccurred = 2, adStatusCantDeny = 3, adStatusCancel = 4,
  adStatusUnwantedEvent = 5
};
enum PersistFormatEnum : long { adPersistADTG = 0, adPersistXML = 1 };
enum AffectEnum : long { adAffectCurrent = 1, adAffectGroup = 2, adAffectAll = 3 };
enum SearchDirectionEnum : long { adSearchForward = 1, adSearchBackward = -1 };
enum BookmarkEnum : long { adBookmarkCurrent = 0, adBookmarkFirst = 1, adBookmarkLast = 2 };
enum PositionEnum : long { adPosUnknown = -1, adPosBOF = -2, adPosEOF = -3 };
enum EditModeEnum : long { adEditNone = 0, adEditInProgress = 1, adEditAdd = 2, adEditDelete = 4 };
enum ParameterDirectionEnum : long {
  adParamUnknown = 0, adParamInput = 1, adParamOutput = 2, adParamInputOutput = 3,
  adParamReturnValue = 4
};
enum DataTypeEnum : long {
  adEmpty = 0, adSmallInt = 2, adInteger = 3, adSingle = 4, adDouble = 5, adCurrency = 6,
  adDate = 7, adBSTR = 8, adError = 10, adBoolean = 11, adVariant = 12, adDecimal = 14,
  adTinyInt = 16, adUnsignedTinyInt = 17, adUnsignedSmallInt = 18, adUnsignedInt = 19,
  adBigInt = 20, adUnsignedBigInt = 21, adGUID = 72, adBinary = 128, adChar = 129, adWChar = 130,
  adNumeric = 131, adDBTimeStamp = 135, adVarChar = 200, adLongVarChar = 201, adVarWChar = 202,
  adLongVarWChar = 203, adVarBinary = 204, adLongVarBinary = 205
};

// ---------------------------------------------------------------- errors
// ADO's own failures (facility 0xA) and the OLE DB codes the provider
// reports. Every failure is a _com_error with one of these (or E_FAIL,
// E_POINTER, a Win32 file error) and a description.
constexpr HRESULT adErrInvalidArgument = HRESULT(0x800A0BB9u);    // value out of range
constexpr HRESULT adErrNoCurrentRecord = HRESULT(0x800A0BCDu);    // BOF, EOF or deleted row
constexpr HRESULT adErrIllegalOperation = HRESULT(0x800A0C93u);   // not allowed in this state
constexpr HRESULT adErrFeatureNotAvailable = HRESULT(0x800A0CB3u);  // e.g. writing a read-only recordset
constexpr HRESULT adErrItemNotFound = HRESULT(0x800A0CC1u);       // no such field, property, table...
constexpr HRESULT adErrDataConversion = HRESULT(0x800A0D5Du);     // value of the wrong type
constexpr HRESULT adErrObjectClosed = HRESULT(0x800A0E78u);
constexpr HRESULT adErrObjectOpen = HRESULT(0x800A0E79u);
constexpr HRESULT adErrProviderNotFound = HRESULT(0x800A0E7Au);
constexpr HRESULT adErrInvalidConnection = HRESULT(0x800A0E7Du);  // no open connection
constexpr HRESULT DB_E_CANTCONVERTVALUE = HRESULT(0x80040E07u);
constexpr HRESULT DB_E_PARAMNOTOPTIONAL = HRESULT(0x80040E10u);   // parameter count, unknown column
constexpr HRESULT DB_E_ERRORSINCOMMAND = HRESULT(0x80040E14u);    // SQL the engine refuses
constexpr HRESULT DB_E_CANNOTRESTART = HRESULT(0x80040E18u);      // forward-only moved backward
constexpr HRESULT DB_E_ERRORSOCCURRED = HRESULT(0x80040E21u);     // a field value cannot be stored
constexpr HRESULT DB_E_INTEGRITYVIOLATION = HRESULT(0x80040E2Fu); // duplicate key, NOT NULL, foreign key
constexpr HRESULT DB_E_NOTABLE = HRESULT(0x80040E37u);
constexpr HRESULT DB_E_CONCURRENCYVIOLATION = HRESULT(0x80040E38u);  // row changed or deleted meanwhile
constexpr HRESULT DB_E_DUPLICATETABLEID = HRESULT(0x80040E3Fu);
constexpr HRESULT DB_E_DATAOVERFLOW = HRESULT(0x80040E57u);       // text longer than its column

// ---------------------------------------------------------------- plumbing
namespace detail {
// A member that reads and writes like an ADO property: `conn->ConnectionString = s`.
template <class Owner, class T, T (Owner::*Get)() const, void (Owner::*Put)(const T&)>
class Rw {
 public:
  explicit Rw(Owner* owner) : owner_(owner) {}
  Rw(const Rw&) = delete;
  Rw& operator=(const Rw& other) { return *this = T(other); }
  operator T() const { return (owner_->*Get)(); }
  // Casts through the value: `(std::string)field->Value`, `double(field->Value)`.
  template <class U, std::enable_if_t<!std::is_same_v<U, T> && std::is_constructible_v<U, T>, int> = 0>
  explicit operator U() const { return U((owner_->*Get)()); }
  Rw& operator=(const T& value) { (owner_->*Put)(value); return *this; }
 private:
  Owner* owner_;
};
// A read-only property: `while (!rs->EndOfFile)`.
template <class Owner, class T, T (Owner::*Get)() const>
class Ro {
 public:
  explicit Ro(Owner* owner) : owner_(owner) {}
  Ro(const Ro&) = delete;
  Ro& operator=(const Ro&) = delete;
  operator T() const { return (owner_->*Get)(); }
  template <class U, std::enable_if_t<!std::is_same_v<U, T> && std::is_constructible_v<U, T>, int> = 0>
  explicit operator U() const { return U((owner_->*Get)()); }
 private:
  Owner* owner_;
};
bool progIdMatches(std::string_view progId, std::string_view expected);
}  // namespace detail

// The smart pointer of every object here (as _com_ptr_t): shared ownership;
// `->` on a null pointer throws _com_error(E_POINTER).
template <class T>
class SmartPtr {
 public:
  SmartPtr() = default;
  SmartPtr(std::nullptr_t) {}
  explicit SmartPtr(std::shared_ptr<T> p) : p_(std::move(p)) {}
  // A new object of the pointer's class. S_OK.
  HRESULT CreateInstance() { p_ = T::create(); return S_OK; }
  // The same by ProgID ("ADODB.Connection", any case, an optional ".N.M"
  // version); REGDB_E_CLASSNOTREG for another class.
  HRESULT CreateInstance(std::string_view progId) {
    if (!detail::progIdMatches(progId, T::kProgId)) return REGDB_E_CLASSNOTREG;
    return CreateInstance();
  }
  T* operator->() const { if (!p_) throw _com_error(E_POINTER); return p_.get(); }
  T& operator*() const { if (!p_) throw _com_error(E_POINTER); return *p_; }
  T* GetInterfacePtr() const { return p_.get(); }
  explicit operator bool() const { return bool(p_); }
  bool operator!() const { return !p_; }
  friend bool operator==(const SmartPtr& a, std::nullptr_t) { return !a.p_; }
  friend bool operator==(const SmartPtr& a, const SmartPtr& b) { return a.p_ == b.p_; }
  SmartPtr& operator=(std::nullptr_t) { p_.reset(); return *this; }
  // Drops this reference; E_POINTER when there is none (as _com_ptr_t).
  void Release() { if (!p_) throw _com_error(E_POINTER); p_.reset(); }
  const std::shared_ptr<T>& shared() const { return p_; }
 private:
  std::shared_ptr<T> p_;
};

class Connection;
class Command;
class Recordset;
class Field;
class Fields;
class Parameter;
class Parameters;
class Property;
class Properties;
class Error;
class Errors;
using _ConnectionPtr = SmartPtr<Connection>;
using _CommandPtr = SmartPtr<Command>;
using _RecordsetPtr = SmartPtr<Recordset>;
using FieldPtr = SmartPtr<Field>;
using FieldsPtr = SmartPtr<Fields>;
using _ParameterPtr = SmartPtr<Parameter>;
using ParametersPtr = SmartPtr<Parameters>;
using PropertyPtr = SmartPtr<Property>;
using PropertiesPtr = SmartPtr<Properties>;
using ErrorPtr = SmartPtr<Error>;
using ErrorsPtr = SmartPtr<Errors>;

// ---------------------------------------------------------------- Property
// A named value of a connection or recordset (the Jet connection settings).
class Property {
 public:
  _variant_t GetValue() const;
  // Hands the value to the owner; an owner may refuse it (_com_error).
  void PutValue(const _variant_t& value);
  _bstr_t GetName() const;
  detail::Rw<Property, _variant_t, &Property::GetValue, &Property::PutValue> Value{this};
  detail::Ro<Property, _bstr_t, &Property::GetName> Name{this};

  Property(std::shared_ptr<lumora::db::PropertyBag> bag, size_t index);
  Property(const Property&) = delete;
 private:
  std::shared_ptr<lumora::db::PropertyBag> bag_;
  size_t index_;
};

// Properties by name (without case) or index; adErrItemNotFound otherwise.
class Properties {
 public:
  long GetCount() const;
  PropertyPtr GetItem(const _variant_t& index) const;
  detail::Ro<Properties, long, &Properties::GetCount> Count{this};

  explicit Properties(std::shared_ptr<lumora::db::PropertyBag> bag);
  Properties(const Properties&) = delete;
 private:
  std::shared_ptr<lumora::db::PropertyBag> bag_;
};

// ---------------------------------------------------------------- Error
// One failure as the connection recorded it; Number is the HRESULT.
class Error {
 public:
  long GetNumber() const { return number_; }
  _bstr_t GetDescription() const { return description_; }
  _bstr_t GetSource() const { return source_; }
  detail::Ro<Error, long, &Error::GetNumber> Number{this};
  detail::Ro<Error, _bstr_t, &Error::GetDescription> Description{this};
  detail::Ro<Error, _bstr_t, &Error::GetSource> Source{this};

  Error(long number, std::string description, std::string source)
      : number_(number), description_(std::move(description)), source_(std::move(source)) {}
  Error(const Error&) = delete;
 private:
  long number_;
  std::string description_;
  std::string source_;
};

// The errors of the connection's last failed operation (emptied by Clear and
// replaced at the next failure).
class Errors {
 public:
  long GetCount() const;
  ErrorPtr GetItem(const _variant_t& index) const;
  void Clear();
  detail::Ro<Errors, long, &Errors::GetCount> Count{this};

  explicit Errors(std::shared_ptr<lumora::db::ErrorList> list);
  Errors(const Errors&) = delete;
 private:
  std::shared_ptr<lumora::db::ErrorList> list_;
};

// ---------------------------------------------------------------- events
// Sinks of the notifications of a connection and of a recordset (the
// outgoing interfaces ConnectionEvents and RecordsetEvents). A sink derives
// from one and overrides what it handles; the others do nothing. `adStatus`
// says how the operation ended (adStatusOK or adStatusErrorsOccurred with
// `pError` set); a sink that sets it to adStatusUnwantedEvent gets no more
// of that notification. The return value is not used.
class ConnectionEvents {
 public:
  virtual ~ConnectionEvents() = default;
  // Connection::Open has ended.
  virtual HRESULT ConnectComplete(const ErrorPtr& pError, EventStatusEnum* adStatus,
                                  const _ConnectionPtr& pConnection) {
    return S_OK;
  }
  // A command has run: Connection::Execute, Command::Execute (pCommand
  // set), or Recordset::Open (pRecordset is the recordset opened; after an
  // asynchronous execution it is open, and fetching with adAsyncFetch, when
  // this arrives; after a failed one it still shows adStateExecuting, and
  // closes once the sinks have returned).
  virtual HRESULT ExecuteComplete(long RecordsAffected, const ErrorPtr& pError, EventStatusEnum* adStatus,
                                  const _CommandPtr& pCommand, const _RecordsetPtr& pRecordset,
                                  const _ConnectionPtr& pConnection) {
    return S_OK;
  }
};

class RecordsetEvents {
 public:
  virtual ~RecordsetEvents() = default;
  // During an asynchronous fetch, after each "Background Fetch Size" rows
  // and after the last rows: Progress rows are now in the recordset, of
  // MaxProgress that the command gives in all (-1 while the provider cannot
  // tell; the last notification's MaxProgress is always its Progress).
  virtual HRESULT FetchProgress(long Progress, long MaxProgress, EventStatusEnum* adStatus,
                                const _RecordsetPtr& pRecordset) {
    return S_OK;
  }
  // The asynchronous fetch has ended: every row is in the recordset, or
  // pError says why not.
  virtual HRESULT FetchComplete(const ErrorPtr& pError, EventStatusEnum* adStatus,
                                const _RecordsetPtr& pRecordset) {
    return S_OK;
  }
};

// ---------------------------------------------------------------- Connection
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  static constexpr std::string_view kProgId = "ADODB.Connection";
  static std::shared_ptr<Connection> create();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens the connection string (empty: the ConnectionString property).
  // Jet: "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=<path>[;Mode=...]
  // [;Jet OLEDB:<property>=<value>]". "Mode=Read" opens read-only; share
  // modes are accepted (SQLite shares the file). A user name is ignored; a
  // password (or "Jet OLEDB:Database Password") is refused, since the file
  // cannot be protected by one.
  // A missing or unreadable file fails with E_FAIL and the path.
  // adErrObjectOpen when already open or connecting. ConnectComplete is
  // fired before Open returns (a failure: fired, then thrown).
  // adAsyncConnect: Open returns at once with State adStateConnecting; the
  // connection becomes open, and ConnectComplete arrives, when the calling
  // thread's message loop runs next. A failure then arrives only as
  // ConnectComplete with adStatusErrorsOccurred (and in Errors).
  void Open(const _bstr_t& connectionString = _bstr_t(), const _bstr_t& userId = _bstr_t(),
            const _bstr_t& password = _bstr_t(), long options = adConnectUnspecified);
  // Closes; recordsets opened on it keep the rows they have (they read the
  // rest first). A pending adAsyncConnect is cancelled. adErrObjectClosed
  // when neither open nor connecting.
  void Close();
  // Stops a pending adAsyncConnect: the connection stays closed and its
  // ConnectComplete never arrives. Nothing to stop: no effect.
  void Cancel();
  // Runs one command (options: a CommandTypeEnum value, plus
  // adExecuteNoRecords). A statement with rows gives a forward-only,
  // read-only recordset; any other a closed one; adExecuteNoRecords gives a
  // null pointer. recordsAffected (optional) gets VT_I4: rows changed by
  // INSERT/UPDATE/DELETE, -1 for other statements.
  _RecordsetPtr Execute(const _bstr_t& commandText, VARIANT* recordsAffected = nullptr,
                        long options = adCmdUnspecified);
  // Execute runs synchronously whatever the options say, and fires
  // ExecuteComplete before it returns (a failure: fired, then thrown).
  // BEGIN IMMEDIATE; a nested call opens a savepoint. Returns the level.
  long BeginTrans();
  void CommitTrans();
  void RollbackTrans();

  _bstr_t GetConnectionString() const;
  void PutConnectionString(const _bstr_t& text);  // adErrObjectOpen while open
  // adStateClosed, adStateOpen, adStateConnecting (adAsyncConnect pending).
  long GetState() const;
  CursorLocationEnum GetCursorLocation() const;
  void PutCursorLocation(const CursorLocationEnum& location);
  _bstr_t GetProvider() const;  // the provider of the open connection
  // The connection point of ConnectionEvents: the sink is held until
  // Unadvise (or the connection's end). Returns its cookie; Unadvise of an
  // unknown cookie fails with CONNECT_E_NOCONNECTION.
  DWORD Advise(const std::shared_ptr<ConnectionEvents>& sink);
  void Unadvise(DWORD cookie);

  detail::Rw<Connection, _bstr_t, &Connection::GetConnectionString,
             &Connection::PutConnectionString> ConnectionString{this};
  detail::Ro<Connection, long, &Connection::GetState> State{this};
  detail::Rw<Connection, CursorLocationEnum, &Connection::GetCursorLocation,
             &Connection::PutCursorLocation> CursorLocation{this};
  // The provider's connection properties once open. Jet: "Jet OLEDB:Lock
  // Delay", "Jet OLEDB:Lock Retry" (the busy time-out), "Jet
  // OLEDB:Recycle Long-Valued Pages", "Jet OLEDB:Database Locking Mode"
  // (accepted: SQLite reuses free pages and locks the whole file), "Data
  // Source" (read-only). adErrItemNotFound for other names.
  const PropertiesPtr Properties;
  const ErrorsPtr Errors;

  // This layer: the open provider session (ADOX, JRO and providers use it);
  // adErrInvalidConnection when closed.
  std::shared_ptr<lumora::db::Session> session() const;
  // Records a failure in Errors and returns it for rethrowing.
  const _com_error& noteError(const _com_error& error) const;
  // Fire ConnectComplete / ExecuteComplete to the advised sinks on the
  // calling thread (error null: adStatusOK).
  void fireConnectComplete(const _com_error* error);
  void fireExecuteComplete(long recordsAffected, const _com_error* error, const _CommandPtr& command,
                           const _RecordsetPtr& recordset);

 private:
  explicit Connection(std::shared_ptr<lumora::db::ConnectionCore> core);
  std::shared_ptr<lumora::db::ConnectionCore> core_;
};

// ---------------------------------------------------------------- Parameter
class Parameter {
 public:
  static constexpr std::string_view kProgId = "ADODB.Parameter";
  static std::shared_ptr<Parameter> create();
  // Values are bound as their own VARIANT type (VT_DATE as date text,
  // VT_BOOL as -1/0, VT_EMPTY/VT_NULL/missing as NULL); Type and Size are
  // recorded but never cut or convert the value: a key longer than Size
  // simply finds nothing.
  _variant_t GetValue() const { return value_; }
  void PutValue(const _variant_t& value) { value_ = value; }
  _bstr_t GetName() const { return name_; }
  void PutName(const _bstr_t& name) { name_ = name; }
  DataTypeEnum GetType() const { return type_; }
  void PutType(const DataTypeEnum& type) { type_ = type; }
  long GetSize() const { return size_; }
  void PutSize(const long& size) { size_ = size; }
  ParameterDirectionEnum GetDirection() const { return direction_; }
  void PutDirection(const ParameterDirectionEnum& d) { direction_ = d; }

  detail::Rw<Parameter, _variant_t, &Parameter::GetValue, &Parameter::PutValue> Value{this};
  detail::Rw<Parameter, _bstr_t, &Parameter::GetName, &Parameter::PutName> Name{this};
  detail::Rw<Parameter, DataTypeEnum, &Parameter::GetType, &Parameter::PutType> Type{this};
  detail::Rw<Parameter, long, &Parameter::GetSize, &Parameter::PutSize> Size{this};
  detail::Rw<Parameter, ParameterDirectionEnum, &Parameter::GetDirection,
             &Parameter::PutDirection> Direction{this};

  Parameter() = default;
  Parameter(const Parameter&) = delete;
 private:
  _variant_t value_;
  _bstr_t name_;
  DataTypeEnum type_ = adEmpty;
  long size_ = 0;
  ParameterDirectionEnum direction_ = adParamInput;
};

// The parameters of a command, bound in order to its "?" marks.
class Parameters {
 public:
  void Append(const _ParameterPtr& parameter);  // E_POINTER for null
  void Delete(const _variant_t& index);
  long GetCount() const { return long(items_.size()); }
  _ParameterPtr GetItem(const _variant_t& index) const;  // by name (without case) or index
  detail::Ro<Parameters, long, &Parameters::GetCount> Count{this};

  Parameters() = default;
  Parameters(const Parameters&) = delete;
  const std::vector<_ParameterPtr>& items() const { return items_; }
 private:
  size_t indexOf(const _variant_t& index) const;
  std::vector<_ParameterPtr> items_;
};

// ---------------------------------------------------------------- Command
class Command : public std::enable_shared_from_this<Command> {
 public:
  static constexpr std::string_view kProgId = "ADODB.Command";
  static std::shared_ptr<Command> create();
  Command(const Command&) = delete;

  // Runs CommandText on the active connection with Parameters (or, when
  // given, the VT_ARRAY|VT_VARIANT `parameters`); results as
  // Connection::Execute. adErrInvalidConnection without a connection;
  // DB_E_PARAMNOTOPTIONAL when the values do not match the "?" marks.
  _RecordsetPtr Execute(VARIANT* recordsAffected = nullptr, VARIANT* parameters = nullptr,
                        long options = adCmdUnspecified);
  _ParameterPtr CreateParameter(const _bstr_t& name = _bstr_t(), DataTypeEnum type = adEmpty,
                                ParameterDirectionEnum direction = adParamInput, long size = 0,
                                const _variant_t& value = vtMissing);

  _ConnectionPtr GetActiveConnection() const { return connection_; }
  void PutRefActiveConnection(const _ConnectionPtr& connection) { connection_ = connection; }
  void PutActiveConnection(const _ConnectionPtr& connection) { connection_ = connection; }
  _bstr_t GetCommandText() const { return text_; }
  void PutCommandText(const _bstr_t& text) { text_ = text; }
  CommandTypeEnum GetCommandType() const { return type_; }
  void PutCommandType(const CommandTypeEnum& type) { type_ = type; }

  detail::Rw<Command, _ConnectionPtr, &Command::GetActiveConnection,
             &Command::PutActiveConnection> ActiveConnection{this};
  detail::Rw<Command, _bstr_t, &Command::GetCommandText, &Command::PutCommandText> CommandText{this};
  detail::Rw<Command, CommandTypeEnum, &Command::GetCommandType, &Command::PutCommandType>
      CommandType{this};
  const ParametersPtr Parameters;

  // This layer: the values to bind, in order.
  std::vector<_variant_t> parameterValues(const VARIANT* override) const;

 private:
  Command();
  _ConnectionPtr connection_;
  _bstr_t text_;
  CommandTypeEnum type_ = adCmdUnspecified;
};

// ---------------------------------------------------------------- Field
// One column of the current row. Value reads the row's value (or the pending
// change); writing it changes the row until Update (adErrFeatureNotAvailable
// on a read-only recordset or a column that is not of the table, such as an
// expression). With no current row: adErrNoCurrentRecord.
class Field {
 public:
  _variant_t GetValue() const;
  void PutValue(const _variant_t& value);
  // Text: characters (UTF-16 units, as Jet counts); binary: bytes; NULL: 0;
  // numbers and dates: their fixed size.
  long GetActualSize() const;
  _bstr_t GetName() const;
  DataTypeEnum GetType() const;
  long GetDefinedSize() const;

  detail::Rw<Field, _variant_t, &Field::GetValue, &Field::PutValue> Value{this};
  detail::Ro<Field, long, &Field::GetActualSize> ActualSize{this};
  detail::Ro<Field, _bstr_t, &Field::GetName> Name{this};
  detail::Ro<Field, DataTypeEnum, &Field::GetType> Type{this};
  detail::Ro<Field, long, &Field::GetDefinedSize> DefinedSize{this};

  Field(std::shared_ptr<lumora::db::RecordsetCore> core, size_t index);
  Field(const Field&) = delete;
 private:
  std::shared_ptr<lumora::db::RecordsetCore> core_;
  size_t index_;
};

// The fields of a recordset: by index, by name (without case; the first of
// equal names wins) or by "table.column"; adErrItemNotFound otherwise.
class Fields {
 public:
  long GetCount() const;
  FieldPtr GetItem(const _variant_t& index) const;
  detail::Ro<Fields, long, &Fields::GetCount> Count{this};

  explicit Fields(std::shared_ptr<lumora::db::RecordsetCore> core);
  Fields(const Fields&) = delete;
 private:
  std::shared_ptr<lumora::db::RecordsetCore> core_;
};

// ---------------------------------------------------------------- Recordset
// What Recordset::Open runs: SQL or a table name, or a Command.
class RecordsetSource {
 public:
  RecordsetSource(const char* text) : text_(text ? text : "") {}
  RecordsetSource(const std::string& text) : text_(text) {}
  RecordsetSource(const _bstr_t& text) : text_(text.str()) {}
  RecordsetSource(const _variant_t& value);  // VT_BSTR text; missing/empty: the Source set before
  RecordsetSource(const _CommandPtr& command) : command_(command), isCommand_(true) {}
  const std::string& text() const { return text_; }
  const _CommandPtr& command() const { return command_; }
  bool isCommand() const { return isCommand_; }
  bool isMissing() const { return missing_; }
 private:
  std::string text_;
  _CommandPtr command_;
  bool isCommand_ = false;
  bool missing_ = false;
};

// The connection argument of Recordset::Open: an open connection, a
// connection string (a connection of its own is opened), or missing.
class ConnectionArg {
 public:
  ConnectionArg(const _ConnectionPtr& connection) : connection_(connection) {}
  ConnectionArg(std::nullptr_t) {}
  ConnectionArg(const char* text) : text_(text ? text : "") {}
  ConnectionArg(const std::string& text) : text_(text) {}
  ConnectionArg(const _bstr_t& text) : text_(text.str()) {}
  ConnectionArg(const _variant_t& value);  // VT_BSTR: connection string; missing/empty: none
  const _ConnectionPtr& connection() const { return connection_; }
  const std::string& text() const { return text_; }
 private:
  _ConnectionPtr connection_;
  std::string text_;
};

class Recordset : public std::enable_shared_from_this<Recordset> {
 public:
  static constexpr std::string_view kProgId = "ADODB.Recordset";
  static std::shared_ptr<Recordset> create();
  ~Recordset();
  Recordset(const Recordset&) = delete;

  // Opens `source` (options: adCmdText, adCmdTable/adCmdTableDirect for a
  // table name, or unspecified: a lone name is a table) on the connection
  // (a Command brings its own connection and parameters). Unspecified
  // cursor and lock types are the CursorType and LockType properties
  // (default forward-only, read-only); a client cursor location makes the
  // cursor static. SQL errors surface here; rows are read on demand.
  // ExecuteComplete goes to the connection's sinks before Open returns.
  //
  // Asynchronous options (the source must be text or a command):
  //  - adAsyncExecute: Open returns at once with State adStateExecuting;
  //    the command runs in the background. Its outcome arrives on the
  //    calling thread's loop: the recordset opens (or, on failure, stays
  //    closed and Errors holds the failure) and ExecuteComplete goes to the
  //    connection's sinks.
  //  - adAsyncFetch, adAsyncFetchNonBlocking: the rows are read in the
  //    background. "Initial Fetch Size" rows are in the recordset when it
  //    opens; the rest join it on the calling thread's loop "Background
  //    Fetch Size" rows at a time, each group followed by FetchProgress, and
  //    FetchComplete ends the fetch. Until then State is adStateOpen |
  //    adStateFetching. Non-blocking, the rows not yet joined are not there
  //    (EOF stands after the last joined row, RecordCount counts the joined
  //    rows); blocking (adAsyncFetch alone), reading past them waits for them.
  void Open(const RecordsetSource& source = vtMissing, const ConnectionArg& activeConnection = vtMissing,
            CursorTypeEnum cursorType = adOpenUnspecified, LockTypeEnum lockType = adLockUnspecified,
            long options = adCmdUnspecified);
  // adErrObjectClosed when not open; adErrIllegalOperation with pending
  // changes. Stops an asynchronous execution or fetch first (as Cancel).
  void Close();
  // Stops an asynchronous execution or fetch: an execution leaves the
  // recordset closed; a fetch leaves it open with the rows joined so far.
  // Notifications of the stopped work that have not arrived never do.
  // Nothing to stop: no effect.
  void Cancel();
  // The connection point of RecordsetEvents (as Connection::Advise).
  DWORD Advise(const std::shared_ptr<RecordsetEvents>& sink);
  void Unadvise(DWORD cookie);

  // Moving: MoveNext at EOF and MovePrevious at BOF fail with
  // adErrNoCurrentRecord; Move(n) stops at BOF/EOF. On an empty recordset
  // MoveFirst/MoveLast leave BOF and EOF true. Forward-only recordsets
  // refuse to move backward (DB_E_CANNOTRESTART).
  void MoveFirst();
  void MoveLast();
  void MoveNext();
  void MovePrevious();
  void Move(long numRecords);
  // A new row: fields start NULL; Update stores the fields that were set
  // (the others get their defaults, an AutoNumber its number) and reads the
  // row back, which stays current. Duplicate keys and NOT NULL fail with
  // DB_E_INTEGRITYVIOLATION, a text longer than its column with
  // DB_E_DATAOVERFLOW; the row then stays pending (CancelUpdate drops it).
  void AddNew();
  void Update();
  void CancelUpdate();
  // Deletes the current row (adAffectCurrent only); it stays current, without
  // values, until the next move.
  void Delete(AffectEnum affect = adAffectCurrent);
  // Finds the next row (or previous, adSearchBackward) meeting "Field op
  // value" (op one of = <> < > <= >= LIKE; value a number, 'text', "text"
  // or #date#; LIKE takes * or % and _ wildcards; text compares without
  // case), starting skipRecords rows from `start` (missing or
  // adBookmarkCurrent: the current row; adBookmarkFirst, adBookmarkLast).
  // Not found: EOF (forward) or BOF (backward).
  void Find(const _bstr_t& criteria, long skipRecords = 0,
            SearchDirectionEnum direction = adSearchForward, const _variant_t& start = vtMissing);

  VARIANT_BOOL GetEndOfFile() const;
  VARIANT_BOOL GetBOF() const;
  // Static/keyset: all rows (read for it unless the provider knows the
  // total, as msidxs does); forward-only: -1.
  long GetRecordCount() const;
  // 1-based; adPosBOF, adPosEOF, adPosUnknown (forward-only, new row).
  long GetAbsolutePosition() const;
  void PutAbsolutePosition(const long& position);  // adErrInvalidArgument out of range
  // "Field [ASC|DESC], ..." reorders the rows (stable; NULL first); "" the
  // original order. Moves to the first row.
  _bstr_t GetSort() const;
  void PutSort(const _bstr_t& sort);
  _bstr_t GetSource() const;
  void PutSource(const _bstr_t& source);
  // adStateClosed, adStateOpen, adStateExecuting (an asynchronous
  // execution), adStateOpen | adStateFetching (an asynchronous fetch).
  long GetState() const;
  EditModeEnum GetEditMode() const;
  CursorTypeEnum GetCursorType() const;
  void PutCursorType(const CursorTypeEnum& type);
  LockTypeEnum GetLockType() const;
  void PutLockType(const LockTypeEnum& type);
  CursorLocationEnum GetCursorLocation() const;
  void PutCursorLocation(const CursorLocationEnum& location);
  _ConnectionPtr GetActiveConnection() const;
  // Only null: disconnects an open recordset, which reads all its rows
  // first and then keeps them (batch-optimistic changes stay possible).
  // During an asynchronous fetch it waits for the rest of the rows; the
  // fetch's notifications still arrive.
  void PutRefActiveConnection(const _ConnectionPtr& connection);
  // Writes the rows (all of them, read first; in the current sort order;
  // deleted rows left out) with their schema to a new file at `destination`
  // (a path as VT_BSTR), in ADO's XML persistence format: an `xml` root
  // with the rowset schema (s:Schema, one s:AttributeType per field with its
  // s:datatype) and rs:data holding one z:row per row, a null value being
  // no attribute. Dates are written as "YYYY-MM-DDThh:mm:ss". The current
  // row stays current. Only adPersistXML is written
  // (adErrFeatureNotAvailable for ADTG); adErrObjectClosed when closed;
  // HRESULT_FROM_WIN32(ERROR_FILE_EXISTS) when the file exists, as ADO
  // never overwrites; other file errors as HRESULT_FROM_WIN32.
  void Save(const _variant_t& destination, PersistFormatEnum format = adPersistADTG);

  detail::Ro<Recordset, VARIANT_BOOL, &Recordset::GetEndOfFile> EndOfFile{this};
  detail::Ro<Recordset, VARIANT_BOOL, &Recordset::GetBOF> BOF{this};
  detail::Ro<Recordset, long, &Recordset::GetRecordCount> RecordCount{this};
  detail::Rw<Recordset, long, &Recordset::GetAbsolutePosition, &Recordset::PutAbsolutePosition>
      AbsolutePosition{this};
  detail::Rw<Recordset, _bstr_t, &Recordset::GetSort, &Recordset::PutSort> Sort{this};
  detail::Rw<Recordset, _bstr_t, &Recordset::GetSource, &Recordset::PutSource> Source{this};
  detail::Ro<Recordset, long, &Recordset::GetState> State{this};
  detail::Ro<Recordset, EditModeEnum, &Recordset::GetEditMode> EditMode{this};
  detail::Rw<Recordset, CursorTypeEnum, &Recordset::GetCursorType, &Recordset::PutCursorType>
      CursorType{this};
  detail::Rw<Recordset, LockTypeEnum, &Recordset::GetLockType, &Recordset::PutLockType>
      LockType{this};
  detail::Rw<Recordset, CursorLocationEnum, &Recordset::GetCursorLocation,
             &Recordset::PutCursorLocation> CursorLocation{this};
  const FieldsPtr Fields;
  // "Initial Fetch Size" (default 0) and "Background Fetch Size" (default
  // 15; at least 1 is used) of an asynchronous fetch; other opens read rows
  // on demand whatever they say.
  const PropertiesPtr Properties;

  // This layer: opens the recordset on rows a provider produced.
  void attachRows(std::unique_ptr<lumora::db::Rowset> rows, const _ConnectionPtr& connection,
                  CursorTypeEnum cursorType, LockTypeEnum lockType);

 private:
  explicit Recordset(std::shared_ptr<lumora::db::RecordsetCore> core);
  std::shared_ptr<lumora::db::RecordsetCore> core_;
};

}  // namespace ADODB

// ==================================================================== ADOX
// The catalog of a database: creating one, and looking at its tables,
// columns and indexes. Look-ups are live (each reads the schema) and match
// names without case; a missing item is _com_error(adErrItemNotFound).
namespace ADOX {

using ADODB::SmartPtr;
enum SortOrderEnum : long { adSortAscending = 1, adSortDescending = 2 };

class Column;
class Columns;
class Index;
class Indexes;
class Table;
class Tables;
class Catalog;
using _ColumnPtr = SmartPtr<Column>;
using ColumnsPtr = SmartPtr<Columns>;
using _IndexPtr = SmartPtr<Index>;
using IndexesPtr = SmartPtr<Indexes>;
using _TablePtr = SmartPtr<Table>;
using TablesPtr = SmartPtr<Tables>;
using _CatalogPtr = SmartPtr<Catalog>;

// A column of a table or of an index.
class Column {
 public:
  _bstr_t GetName() const { return name_; }
  ADODB::DataTypeEnum GetType() const { return type_; }
  long GetDefinedSize() const { return size_; }
  SortOrderEnum GetSortOrder() const { return sortOrder_; }  // index columns
  ADODB::detail::Ro<Column, _bstr_t, &Column::GetName> Name{this};
  ADODB::detail::Ro<Column, ADODB::DataTypeEnum, &Column::GetType> Type{this};
  ADODB::detail::Ro<Column, long, &Column::GetDefinedSize> DefinedSize{this};
  ADODB::detail::Ro<Column, SortOrderEnum, &Column::GetSortOrder> SortOrder{this};
  // "AutoIncrement" (VT_BOOL), "Nullable" (VT_BOOL), "Default" (text or VT_NULL).
  const ADODB::PropertiesPtr Properties;

  Column(std::string name, ADODB::DataTypeEnum type, long size, SortOrderEnum order, bool autoIncrement,
         bool nullable, _variant_t defaultValue);
  Column(const Column&) = delete;
 private:
  std::string name_;
  ADODB::DataTypeEnum type_;
  long size_;
  SortOrderEnum sortOrder_;
};

class Columns {
 public:
  long GetCount() const { return long(items_.size()); }
  _ColumnPtr GetItem(const _variant_t& index) const;
  ADODB::detail::Ro<Columns, long, &Columns::GetCount> Count{this};

  explicit Columns(std::vector<_ColumnPtr> items) : items_(std::move(items)) {}
  Columns(const Columns&) = delete;
 private:
  std::vector<_ColumnPtr> items_;
};

// An index; the constraint name for PRIMARY KEY and UNIQUE constraints that
// were named in the DDL.
class Index {
 public:
  _bstr_t GetName() const { return name_; }
  bool GetUnique() const { return unique_; }
  bool GetPrimaryKey() const { return primaryKey_; }
  ADODB::detail::Ro<Index, _bstr_t, &Index::GetName> Name{this};
  ADODB::detail::Ro<Index, bool, &Index::GetUnique> Unique{this};
  ADODB::detail::Ro<Index, bool, &Index::GetPrimaryKey> PrimaryKey{this};
  const ColumnsPtr Columns;

  Index(std::string name, bool unique, bool primaryKey, std::vector<_ColumnPtr> columns);
  Index(const Index&) = delete;
 private:
  std::string name_;
  bool unique_;
  bool primaryKey_;
};

class Indexes {
 public:
  long GetCount() const { return long(items_.size()); }
  _IndexPtr GetItem(const _variant_t& index) const;
  ADODB::detail::Ro<Indexes, long, &Indexes::GetCount> Count{this};

  explicit Indexes(std::vector<_IndexPtr> items) : items_(std::move(items)) {}
  Indexes(const Indexes&) = delete;
 private:
  std::vector<_IndexPtr> items_;
};

// A table as it was when looked up.
class Table {
 public:
  _bstr_t GetName() const { return name_; }
  _bstr_t GetType() const { return "TABLE"; }
  ADODB::detail::Ro<Table, _bstr_t, &Table::GetName> Name{this};
  ADODB::detail::Ro<Table, _bstr_t, &Table::GetType> Type{this};
  const ColumnsPtr Columns;
  const IndexesPtr Indexes;

  Table(std::string name, std::vector<_ColumnPtr> columns, std::vector<_IndexPtr> indexes);
  Table(const Table&) = delete;
 private:
  std::string name_;
};

// The user tables of the database (the engine's own are not listed).
class Tables {
 public:
  long GetCount() const;
  _TablePtr GetItem(const _variant_t& index) const;
  void Refresh() {}  // look-ups are always current
  ADODB::detail::Ro<Tables, long, &Tables::GetCount> Count{this};

  explicit Tables(std::shared_ptr<lumora::db::CatalogCore> core);
  Tables(const Tables&) = delete;
 private:
  std::shared_ptr<lumora::db::CatalogCore> core_;
};

class Catalog {
 public:
  static constexpr std::string_view kProgId = "ADOX.Catalog";
  static std::shared_ptr<Catalog> create();
  Catalog(const Catalog&) = delete;

  // Creates an empty database at the connection string's "Data Source" and
  // makes it the active connection. The folder must exist
  // (HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND) otherwise); an existing file
  // is never replaced (STG_E_FILEALREADYEXISTS). The file is private to the
  // user (mode 0600).
  void Create(const _bstr_t& connectionString);
  ADODB::_ConnectionPtr GetActiveConnection() const;
  void PutActiveConnection(const ADODB::_ConnectionPtr& connection);
  void PutRefActiveConnection(const ADODB::_ConnectionPtr& connection) { PutActiveConnection(connection); }
  void PutActiveConnection(const _bstr_t& connectionString);  // opens a connection of its own
  // Tables of the active connection; adErrInvalidConnection without one.
  const TablesPtr Tables;

 private:
  explicit Catalog(std::shared_ptr<lumora::db::CatalogCore> core);
  std::shared_ptr<lumora::db::CatalogCore> core_;
};

}  // namespace ADOX

// ==================================================================== JRO
namespace JRO {
// Compaction of an open Jet database, for its owner to call while nothing
// else of the owner uses the connection: removes a stale file at
// backupPath, writes a compact copy of the database there (VACUUM INTO),
// then compacts the live file in place (VACUUM) and shrinks its log. The
// live file is never renamed or deleted, so other connections that hold it
// (other processes) keep working and see the same data. Waits for other
// writers like any write; fails with _com_error (the backup may then exist).
// adErrIllegalOperation inside a transaction.
void compactDatabase(const ADODB::_ConnectionPtr& connection, const std::string& backupPath);
}  // namespace JRO
