// The state behind the ADO objects of ado.h. Internal to platform/db.
#pragma once

#include "platform/db/provider.h"

#include <deque>
#include <mutex>
#include <optional>
#include <unordered_set>

namespace lumora::db {

// The properties of a connection, recordset or column: names with values,
// read from and written to their owner.
class PropertyBag {
 public:
  using List = std::function<std::vector<std::pair<std::string, _variant_t>>()>;
  using Set = std::function<void(const std::string& name, const _variant_t& value)>;
  PropertyBag(List list, Set set) : list_(std::move(list)), set_(std::move(set)) {}
  std::vector<std::pair<std::string, _variant_t>> list() const { return list_ ? list_() : decltype(list_())(); }
  // Index of a name (without case) or a number; adErrItemNotFound otherwise.
  size_t indexOf(const _variant_t& index) const;
  void set(const std::string& name, const _variant_t& value) const;
 private:
  List list_;
  Set set_;
};

// The Errors collection's records.
class ErrorList {
 public:
  void replace(const _com_error& error);
  void clear();
  std::vector<ADODB::ErrorPtr> items() const;
 private:
  mutable std::mutex mu_;
  std::vector<ADODB::ErrorPtr> items_;
};

class ConnectionCore {
 public:
  std::shared_ptr<Session> session() const;
  mutable std::mutex mu;
  std::string connectionString;
  std::shared_ptr<Session> open;  // null while closed
  ADODB::CursorLocationEnum location = ADODB::adUseServer;
  std::shared_ptr<ErrorList> errors = std::make_shared<ErrorList>();
};

// A recordset: its settings, its rows (read on demand from the rowset) and
// its position. Rows are numbered from 0 in `rows`, whose first entry has
// the number `base` (forward-only cursors drop rows already passed).
class RecordsetCore {
 public:
  struct Row {
    std::vector<_variant_t> values;
    int64_t handle = 0;
    size_t order = 0;  // place in the source, for Sort = ""
    bool deleted = false;
  };

  // Settings that apply at the next Open.
  ADODB::CursorTypeEnum cursorType = ADODB::adOpenForwardOnly;
  ADODB::LockTypeEnum lockType = ADODB::adLockReadOnly;
  ADODB::CursorLocationEnum location = ADODB::adUseServer;
  std::string source;
  ADODB::_ConnectionPtr connection;
  std::vector<std::pair<std::string, _variant_t>> properties{{"Initial Fetch Size", _variant_t(int32_t(0))},
                                                             {"Background Fetch Size", _variant_t(int32_t(15))}};

  void open(const ADODB::RecordsetSource& source, const ADODB::ConnectionArg& connection,
            ADODB::CursorTypeEnum cursorType, ADODB::LockTypeEnum lockType, long options);
  void attach(std::unique_ptr<Rowset> rowset, const ADODB::_ConnectionPtr& connection,
              ADODB::CursorTypeEnum cursorType, ADODB::LockTypeEnum lockType);
  void close(bool discardChanges);
  bool isOpen() const { return open_; }

  void moveFirst();
  void moveLast();
  void moveNext();
  void movePrevious();
  void move(long count);
  void addNew();
  void update();
  void cancelUpdate();
  void remove();
  void find(const std::string& criteria, long skip, ADODB::SearchDirectionEnum direction, const VARIANT& start);
  bool endOfFile();
  bool beginOfFile();
  long recordCount();
  long absolutePosition();
  void setAbsolutePosition(long position);
  void setSort(const std::string& sort);
  const std::string& sort() const { return sort_; }
  ADODB::EditModeEnum editMode() const { return edit_; }
  void disconnect();

  size_t fieldCount() const { return columns_.size(); }
  size_t fieldIndex(const VARIANT& index) const;
  const ColumnInfo& column(size_t field) const { return columns_.at(field); }
  _variant_t value(size_t field);
  void setValue(size_t field, const VARIANT& value);

  std::recursive_mutex mu;

 private:
  void requireOpen() const;
  bool forwardOnly() const { return cursorType_ == ADODB::adOpenForwardOnly; }
  bool fetchOne();
  bool have(long index);
  void fetchAll();
  long count();  // rows known after fetchAll
  Row& current();
  Row* rowAt(long index) { return &rows_[size_t(index - base_)]; }
  bool purgeDeleted();
  void dropPassed();
  void flushEdit();
  RowWriter* writer();
  void requireWritable(std::optional<size_t> field);
  template <class F> auto guarded(F&& f) -> decltype(f());

  bool open_ = false;
  ADODB::CursorTypeEnum cursorType_ = ADODB::adOpenForwardOnly;
  ADODB::LockTypeEnum lockType_ = ADODB::adLockReadOnly;
  ADODB::_ConnectionPtr active_;  // the connection the rows came from
  std::vector<ColumnInfo> columns_;
  std::unique_ptr<Rowset> rowset_;
  bool sourceDone_ = true;
  bool fetched_ = false;         // the rowset has been asked for rows
  std::shared_ptr<RowWriter> writer_;
  bool writerLooked_ = false;
  std::deque<Row> rows_;
  long base_ = 0;
  long pos_ = 0;
  size_t nextOrder_ = 0;
  std::unordered_set<int64_t> addedUnfetched_;  // rows this recordset added before its query ran
  ADODB::EditModeEnum edit_ = ADODB::adEditNone;
  std::vector<std::optional<_variant_t>> pending_;
  long posBeforeAdd_ = 0;
  std::string sort_;
};

class CatalogCore {
 public:
  ADODB::_ConnectionPtr connection;
  mutable std::mutex mu;
  std::shared_ptr<class JetSession> session() const;
};

// UTF-16 code units in UTF-8 text (Jet's character count).
long utf16Length(const std::string& text);

// Runs a command on an open connection, as Connection::Execute and
// Command::Execute do.
ADODB::_RecordsetPtr runCommand(const ADODB::_ConnectionPtr& connection, const CommandSpec& spec,
                                VARIANT* recordsAffected);
// The command type of an Execute/Open options value, for `text`.
ADODB::CommandTypeEnum commandType(long options, const std::string& text);

}  // namespace lumora::db
