// ADOX: creating a database and looking at its tables; JRO compaction.
#include "platform/db/ado_internal.h"
#include "platform/db/integrity.h"
#include "platform/db/jet_session.h"

namespace lumora::db {

// The connection pointer is copied under mu and used after the lock is let go, so another thread
// can replace the catalog's connection meanwhile without taking this one away.
std::shared_ptr<JetSession> CatalogCore::session() const {
  ADODB::_ConnectionPtr conn;
  {
    std::lock_guard lock(mu);
    conn = connection;
  }
  if (!conn) throwError(ADODB::adErrInvalidConnection, "The catalog has no active connection.", "ADOX.Catalog");
  auto jet = std::dynamic_pointer_cast<JetSession>(conn->session());
  if (!jet) throwError(ADODB::adErrFeatureNotAvailable, "The catalog works on Jet databases only.", "ADOX.Catalog");
  return jet;
}

}  // namespace lumora::db

namespace ADOX {

using ADODB::adErrItemNotFound;
using lumora::db::throwError;

namespace {

constexpr const char* kSource = "ADOX";

// Only integer types count as positions. For anything else the callers go on to look for a name,
// so the text "2" is a name and not the third item.
std::optional<long> ordinal(const VARIANT& v) {
  switch (v.vt) {
    case VT_I2: return v.iVal;
    case VT_I4: case VT_INT: return v.lVal;
    case VT_UI1: return v.bVal;
    case VT_UI4: case VT_UINT: return long(v.ulVal);
    case VT_I8: return long(v.llVal);
    default: return std::nullopt;
  }
}

// Positions count from 0. A negative one is refused before the cast to size_t, which would turn -1
// into a huge number. For text the first item whose name matches wins; a VARIANT of another type
// ends in the same not-found error, with "?" for the name.
template <class Ptr>
Ptr pick(const std::vector<Ptr>& items, const _variant_t& index, const char* what) {
  if (auto n = ordinal(index)) {
    if (*n < 0 || size_t(*n) >= items.size())
      throwError(adErrItemNotFound, std::string("No ") + what + " at index " + std::to_string(*n) + ".", kSource);
    return items[size_t(*n)];
  }
  if (index.vt == VT_BSTR)
    for (const Ptr& item : items)
      if (lumora::db::jet::sameName(item->GetName().str(), index.bstrVal)) return item;
  throwError(adErrItemNotFound,
             std::string("No ") + what + " named '" + (index.vt == VT_BSTR ? index.bstrVal : std::string("?")) + "'.",
             kSource);
}

// An unknown declared type is not an error: the column is reported as adVariant with size 0, so
// its table can still be loaded.
ADODB::DataTypeEnum typeOf(const std::string& declared, long& size) {
  auto info = lumora::db::jet::typeFromName(declared);
  if (!info) {
    size = 0;
    return ADODB::adVariant;
  }
  size = lumora::db::jet::definedSize(*info);
  return lumora::db::jet::adoType(info->type);
}

// Builds a picture of the table at this moment. The objects get no link to the session, so a later
// change of the schema shows only after the table is fetched again.
_TablePtr loadTable(lumora::db::JetSession& session, const std::string& name) {
  std::vector<_ColumnPtr> columns;
  std::map<std::string, std::pair<ADODB::DataTypeEnum, long>> types;
  for (const auto& c : session.columns(name)) {
    long size = 0;
    const ADODB::DataTypeEnum type = typeOf(c.declared, size);
    types[c.name] = {type, size};
    VARIANT dflt;
    dflt.vt = VT_NULL;
    columns.push_back(_ColumnPtr(std::make_shared<Column>(
        c.name, type, size, adSortAscending, c.autoIncrement, !c.notNull,
        c.defaultSql ? _variant_t(*c.defaultSql) : _variant_t(dflt))));
  }
  std::vector<_IndexPtr> indexes;
  for (const auto& ix : session.indexes(name)) {
    std::vector<_ColumnPtr> cols;
    for (const auto& [col, desc] : ix.columns) {
      // An index knows its columns by name only, so their types come from the map filled above. A
      // name missing there, such as the empty one of an indexed expression, gets adVariant and
      // size 0.
      auto t = types.count(col) ? types[col] : std::make_pair(ADODB::adVariant, 0L);
      VARIANT dflt;
      dflt.vt = VT_NULL;
      cols.push_back(_ColumnPtr(std::make_shared<Column>(col, t.first, t.second,
                                                         desc ? adSortDescending : adSortAscending, false, true,
                                                         _variant_t(dflt))));
    }
    indexes.push_back(_IndexPtr(std::make_shared<Index>(ix.name, ix.unique, ix.primaryKey, std::move(cols))));
  }
  return _TablePtr(std::make_shared<Table>(name, std::move(columns), std::move(indexes)));
}

}  // namespace

// The lambda captures copies because it can be called after the constructor has returned, when
// references to the parameters would dangle.
Column::Column(std::string name, ADODB::DataTypeEnum type, long size, SortOrderEnum order, bool autoIncrement,
               bool nullable, _variant_t defaultValue)
    : Properties(std::make_shared<ADODB::Properties>(std::make_shared<lumora::db::PropertyBag>(
          [autoIncrement, nullable, defaultValue]() -> std::vector<std::pair<std::string, _variant_t>> {
            return {{"AutoIncrement", _variant_t(autoIncrement)},
                    {"Nullable", _variant_t(nullable)},
                    {"Default", defaultValue}};
          },
          nullptr))),
      name_(std::move(name)),
      type_(type),
      size_(size),
      sortOrder_(order) {}

_ColumnPtr Columns::GetItem(const _variant_t& index) const { return pick(items_, index, "column"); }

Index::Index(std::string name, bool unique, bool primaryKey, std::vector<_ColumnPtr> columns)
    : Columns(std::make_shared<ADOX::Columns>(std::move(columns))),
      name_(std::move(name)),
      unique_(unique),
      primaryKey_(primaryKey) {}

_IndexPtr Indexes::GetItem(const _variant_t& index) const { return pick(items_, index, "index"); }

Table::Table(std::string name, std::vector<_ColumnPtr> columns, std::vector<_IndexPtr> indexes)
    : Columns(std::make_shared<ADOX::Columns>(std::move(columns))),
      Indexes(std::make_shared<ADOX::Indexes>(std::move(indexes))),
      name_(std::move(name)) {}

Tables::Tables(std::shared_ptr<lumora::db::CatalogCore> core) : core_(std::move(core)) {}

// Nothing is cached: each call reads the table list again, so a count can be out of date as soon
// as another connection adds or drops a table.
long Tables::GetCount() const { return long(core_->session()->tableNames().size()); }

// A position refers to the list tableNames returns, which is sorted by name, so a new table can
// shift the positions after it. A name goes through findTable to get its stored spelling, which
// JetSession::indexes compares exactly.
_TablePtr Tables::GetItem(const _variant_t& index) const {
  auto session = core_->session();
  std::string name;
  if (auto n = ordinal(index)) {
    const auto names = session->tableNames();
    if (*n < 0 || size_t(*n) >= names.size())
      throwError(adErrItemNotFound, "No table at index " + std::to_string(*n) + ".", kSource);
    name = names[size_t(*n)];
  } else if (index.vt == VT_BSTR) {
    auto found = session->findTable(index.bstrVal);
    if (!found) throwError(adErrItemNotFound, "No table named '" + index.bstrVal + "'.", kSource);
    name = *found;
  } else {
    throwError(adErrItemNotFound, "Tables are named by text or by index.", kSource);
  }
  return loadTable(*session, name);
}

std::shared_ptr<Catalog> Catalog::create() {
  return std::shared_ptr<Catalog>(new Catalog(std::make_shared<lumora::db::CatalogCore>()));
}

// The catalog and its Tables share one core, so a connection set on the catalog is at once the one
// the collection uses. Tables has to be initialized before core_, which moves the parameter away.
Catalog::Catalog(std::shared_ptr<lumora::db::CatalogCore> core)
    : Tables(std::make_shared<ADOX::Tables>(core)), core_(std::move(core)) {}

void Catalog::Create(const _bstr_t& connectionString) {
  const lumora::db::ConnectionString cs(connectionString.str());
  const std::string provider = cs.get("Provider").value_or("");
  if (!lumora::db::jet::sameName(provider, lumora::db::JetSession::kProviderName))
    throwError(ADODB::adErrFeatureNotAvailable, "Databases can be created with the Jet provider only.", kSource);
  lumora::db::JetSession::createDatabase(cs.get("Data Source").value_or(""));
  // The new file is opened like any other database. The catalog takes the connection only once
  // Open has succeeded, so a failure leaves the earlier connection in place.
  ADODB::_ConnectionPtr conn(ADODB::Connection::create());
  conn->Open(connectionString);
  std::lock_guard lock(core_->mu);
  core_->connection = conn;
}

ADODB::_ConnectionPtr Catalog::GetActiveConnection() const {
  std::lock_guard lock(core_->mu);
  return core_->connection;
}

void Catalog::PutActiveConnection(const ADODB::_ConnectionPtr& connection) {
  std::lock_guard lock(core_->mu);
  core_->connection = connection;
}

void Catalog::PutActiveConnection(const _bstr_t& connectionString) {
  ADODB::_ConnectionPtr conn(ADODB::Connection::create());
  // Opened before the lock is taken, so a slow open does not hold up other users of the catalog,
  // and one that throws changes nothing in it.
  conn->Open(connectionString);
  std::lock_guard lock(core_->mu);
  core_->connection = conn;
}

}  // namespace ADOX

namespace JRO {

// The session is reached through a cast, so a connection of another provider is refused before any
// work. An error from the compaction itself passes through the connection's noteError, and what
// that returns is thrown.
void compactDatabase(const ADODB::_ConnectionPtr& connection, const std::string& backupPath) {
  if (!connection) throw _com_error(E_POINTER, "No connection to compact.", "JRO");
  auto jet = std::dynamic_pointer_cast<lumora::db::JetSession>(connection->session());
  if (!jet) lumora::db::throwError(ADODB::adErrFeatureNotAvailable, "Only Jet databases can be compacted.", "JRO");
  try {
    jet->compact(backupPath);
  } catch (const _com_error& e) {
    throw connection->noteError(e);
  }
}

std::string checkDatabase(const ADODB::_ConnectionPtr& connection) {
  if (!connection) throw _com_error(E_POINTER, "No connection to check.", "JRO");
  auto jet = std::dynamic_pointer_cast<lumora::db::JetSession>(connection->session());
  if (!jet) lumora::db::throwError(ADODB::adErrFeatureNotAvailable, "Only Jet databases can be checked.", "JRO");
  try {
    // Damage that the check can describe comes back as text; an exception means that the check
    // could not finish.
    return jet->quickCheck();
  } catch (const _com_error& e) {
    throw connection->noteError(e);
  }
}

}  // namespace JRO
