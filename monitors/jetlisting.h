// The Jet side of the source stores' listings (feeds items, mail messages,
// PIM items): the listing table made anew for each listing, its fields by
// key, its row count, the one-row counter tables and the documents'
// Filtered column. Each operation is named like the store's own
// ("getItemDate"): it writes that trace ("CJetPimStore::getItemDate"),
// holds the inner store in shared mode while it reads or writes rows, and
// turns a COM error, logged, into a CLumoraStorageException
// "CJetPimStore::getItemDate: _com_error" with its HRESULT.
#pragma once

#include "runtime/exceptions.h"
#include "runtime/jetstore.h"
#include "runtime/logger.h"
#include "runtime/utf16.h"

#include <string>
#include <utility>
#include <vector>

class CJetListing {
 public:
  // `className` names the traces and failures, `source` the log lines.
  CJetListing(CJetADOStore& store, CSimpleLogger& logger, const char* className,
              const char* source)
      : store_(store), logger_(logger), className_(className), source_(source) {}

  [[noreturn]] void fail(const char* operation, const _com_error& e);

  // Fills `keys` (cleared first) with `column` of every row of `sql`; at
  // most maxCount when it is greater than 0.
  void keys(const char* operation, const std::string& sql, const char* column,
            std::vector<std::string>& keys, LONG maxCount = 0);
  // The rows of `table`; "<class>::<operation>: Query failed" without a
  // result.
  LONG rowCount(const char* operation, const char* table);
  // `column` of the row of `table` whose `keyColumn` is `key`;
  // CLumoraDocumentNotFoundException (key) without one or when it is null.
  _variant_t field(const char* operation, const char* table, const char* keyColumn,
                   const std::string& key, const char* column);
  // The one value of a one-row counter table.
  LONG counter(const char* operation, const char* table, const char* column);
  // `failure` names the COM error's exception.
  void putCounter(const char* operation, const char* failure, const char* table,
                  const char* column, LONG value);
  // Drops `table` (none is no failure) and makes it by `create`; each
  // listing adds a tenth of the compaction credit.
  void recreate(const char* operation, const char* table, const std::string& create);
  // Adds one row of these column values to `table`.
  void addRow(const char* operation, const char* table,
              const std::vector<std::pair<const char*, _variant_t>>& values);
  // A listing key the tables take: not empty, at most 255 characters.
  void checkKey(const char* operation, const std::string& key);
  // The document's Filtered column; "<class>::setFiltered: Empty or
  // missing key" for the empty key, CLumoraDocumentNotFoundException
  // without a document.
  void setFiltered(const std::string& key, bool filtered);
  LONG filteredCount(bool filtered);

 private:
  std::string named(const char* operation) const {
    return std::string(className_) + "::" + operation;
  }

  CJetADOStore& store_;
  CSimpleLogger& logger_;
  const char* className_;
  const char* source_;
};


inline void CJetListing::fail(const char* operation, const _com_error& e) {
  logger_.write(e, source_, __LINE__);
  throw CLumoraStorageException(named(operation) + ": _com_error", e.Error());
}

inline void CJetListing::keys(const char* operation, const std::string& sql, const char* column,
                       std::vector<std::string>& keys, LONG maxCount) {
  const std::string name = named(operation);
  CStoreTrace trace(store_, name.c_str());
  CADOStore::CSharedLock hold(store_);
  keys.clear();
  try {
    ADODB::_RecordsetPtr rows = store_.query(sql);
    while (!rows->EndOfFile) {
      keys.push_back(std::string(_variant_t(rows->Fields->GetItem(column)->GetValue())));
      if (maxCount > 0 && LONG(keys.size()) >= maxCount) break;
      rows->MoveNext();
    }
  } catch (const _com_error& e) {
    fail(operation, e);
  }
}

inline LONG CJetListing::rowCount(const char* operation, const char* table) {
  const std::string name = named(operation);
  CStoreTrace trace(store_, name.c_str());
  CADOStore::CSharedLock hold(store_);
  try {
    ADODB::_RecordsetPtr rows = store_.query(std::string("select count(*) as RowCount from ") + table);
    if (rows->EndOfFile) throw CLumoraStorageException(named(operation) + ": Query failed");
    return int32_t(_variant_t(rows->Fields->GetItem("RowCount")->GetValue()));
  } catch (const _com_error& e) {
    fail(operation, e);
  }
}

inline _variant_t CJetListing::field(const char* operation, const char* table, const char* keyColumn,
                              const std::string& key, const char* column) {
  const std::string name = named(operation);
  CStoreTrace trace(store_, name.c_str());
  CADOStore::CSharedLock hold(store_);
  try {
    ADODB::_RecordsetPtr rows = store_.query(
        std::string("select ") + column + " from " + table + " where " + keyColumn + " = ?", key);
    if (rows->EndOfFile) throw CLumoraDocumentNotFoundException(key);
    rows->MoveFirst();
    _variant_t value = rows->Fields->GetItem(column)->GetValue();
    if (value.vt == VT_NULL || value.vt == VT_EMPTY) throw CLumoraDocumentNotFoundException(key);
    return value;
  } catch (const _com_error& e) {
    fail(operation, e);
  }
}

inline LONG CJetListing::counter(const char* operation, const char* table, const char* column) {
  const std::string name = named(operation);
  CStoreTrace trace(store_, name.c_str());
  CADOStore::CSharedLock hold(store_);
  try {
    ADODB::_RecordsetPtr counts = store_.openTable(table);
    counts->MoveFirst();
    return int32_t(_variant_t(counts->Fields->GetItem(column)->GetValue()));
  } catch (const _com_error& e) {
    fail(operation, e);
  }
}

inline void CJetListing::putCounter(const char* operation, const char* failure, const char* table,
                             const char* column, LONG value) {
  const std::string name = named(operation);
  CStoreTrace trace(store_, name.c_str());
  CADOStore::CWrite write(store_);
  CADOStore::CSharedLock hold(store_);
  try {
    ADODB::_RecordsetPtr counts = store_.openTable(table);
    counts->MoveFirst();
    counts->Fields->GetItem(column)->PutValue(_variant_t(int32_t(value)));
    counts->Update();
  } catch (const _com_error& e) {
    fail(failure, e);
  }
}

inline void CJetListing::recreate(const char* operation, const char* table, const std::string& create) {
  try {
    store_.execute(std::string("DROP TABLE ") + table);
  } catch (const _com_error&) {
    // The first listing of a new file has none.
  }
  try {
    store_.execute(create);
    store_.compact(10);
  } catch (const _com_error& e) {
    fail(operation, e);
  }
}

inline void CJetListing::addRow(const char* operation, const char* table,
                         const std::vector<std::pair<const char*, _variant_t>>& values) {
  try {
    CADOStore::CWrite write(store_);
    ADODB::_RecordsetPtr rows = store_.openTable(table);
    rows->AddNew();
    for (const auto& [column, value] : values) rows->Fields->GetItem(column)->PutValue(value);
    rows->Update();
  } catch (const _com_error& e) {
    fail(operation, e);
  }
}

inline void CJetListing::setFiltered(const std::string& key, bool filtered) {
  const std::string name = named("setFiltered");
  CStoreTrace trace(store_, name.c_str());
  if (key.empty()) throw CLumoraStorageException(named("setFiltered") + ": Empty or missing key");
  {
    CADOStore::CWrite write(store_);
    CADOStore::CSharedLock hold(store_);
    try {
      ADODB::_RecordsetPtr rows =
          store_.query("select DocumentKey, Filtered from Documents where DocumentKey = ?", key);
      if (rows->EndOfFile) throw CLumoraDocumentNotFoundException(key);
      rows->MoveFirst();
      rows->Fields->GetItem("Filtered")->PutValue(_variant_t(int16_t(filtered ? 1 : 0)));
      rows->Update();
    } catch (const _com_error& e) {
      fail("setFiltered", e);
    }
  }
  // Compaction takes the store exclusively: outside the shared hold.
  try {
    store_.compact(0);
  } catch (const _com_error& e) {
    fail("setFiltered", e);
  }
}

inline void CJetListing::checkKey(const char* operation, const std::string& key) {
  if (key.empty()) throw CLumoraStorageException(named(operation) + ": Empty or missing key");
  // The column's width counts characters.
  if (utf8ToUtf16(key).size() > 255) throw CLumoraStorageException(named(operation) + ": Key too long");
}

inline LONG CJetListing::filteredCount(bool filtered) {
  return store_.getDocumentCount(filtered ? "where Filtered <> 0"
                                          : "where Filtered is null or Filtered = 0");
}
