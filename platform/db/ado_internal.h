// The state behind the ADO objects of ado.h. Internal to platform/db.
#pragma once

#include "platform/db/provider.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

typedef struct _GMainContext GMainContext;

namespace lumora::db {

// Runs `fn` on the loop of `context` (a GMainContext), after what was
// posted there before. Any thread.
void postToLoop(GMainContext* context, std::function<void()> fn);
// The calling thread's loop, referenced (g_main_context_unref when done).
GMainContext* currentLoop();
void releaseLoop(GMainContext* context);

// The sinks advised on an object. fire() calls each sink still advised, on
// the calling thread, with no lock held.
template <class Sink>
class SinkList {
 public:
  DWORD advise(std::shared_ptr<Sink> sink) {
    if (!sink) throw _com_error(E_POINTER, "The event sink is null.", "ADODB");
    std::lock_guard lock(mu_);
    entries_.push_back({next_, std::move(sink), 0});
    return next_++;
  }
  void unadvise(DWORD cookie) {
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->cookie == cookie) {
        entries_.erase(it);
        return;
      }
    throw _com_error(CONNECT_E_NOCONNECTION, "No event sink is advised with that cookie.", "ADODB");
  }
  bool empty() const {
    std::lock_guard lock(mu_);
    return entries_.empty();
  }
  // `event` is a bit of the sink's own numbering, for adStatusUnwantedEvent.
  template <class F>
  void fire(unsigned event, ADODB::EventStatusEnum status, F&& call) {
    std::vector<std::pair<DWORD, std::shared_ptr<Sink>>> now;
    {
      std::lock_guard lock(mu_);
      for (const Entry& e : entries_)
        if (!(e.unwanted & event)) now.emplace_back(e.cookie, e.sink);
    }
    for (auto& [cookie, sink] : now) {
      {
        std::lock_guard lock(mu_);  // unadvised by an earlier sink's handler?
        bool still = false;
        for (const Entry& e : entries_) still = still || e.cookie == cookie;
        if (!still) continue;
      }
      ADODB::EventStatusEnum st = status;
      call(*sink, &st);
      if (st == ADODB::adStatusUnwantedEvent) {
        std::lock_guard lock(mu_);
        for (Entry& e : entries_)
          if (e.cookie == cookie) e.unwanted |= event;
      }
    }
  }

 private:
  struct Entry {
    DWORD cookie;
    std::shared_ptr<Sink> sink;
    unsigned unwanted;
  };
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  DWORD next_ = 1;
};

// Bits of the notifications, for SinkList::fire.
enum : unsigned {
  kConnectComplete = 1, kExecuteComplete = 2,  // ConnectionEvents
  kFetchProgress = 1, kFetchComplete = 2,      // RecordsetEvents
};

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
  // An adAsyncConnect whose completion has not reached its loop yet.
  bool connecting = false;
  std::shared_ptr<Session> pending;
  std::optional<_com_error> pendingError;
  uint64_t connectRun = 0;  // identifies the pending connect
  ADODB::CursorLocationEnum location = ADODB::adUseServer;
  std::shared_ptr<ErrorList> errors = std::make_shared<ErrorList>();
  SinkList<ADODB::ConnectionEvents> sinks;
};

// An asynchronous execution or fetch of a recordset: the worker thread and
// what it hands to the recordset's loop. Defined in ado_recordset.cc.
struct AsyncRun;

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

  // What Open runs, on which connection, with which cursor.
  struct OpenPlan {
    CommandSpec spec;
    ADODB::_ConnectionPtr connection;
    ADODB::_CommandPtr command;
    ADODB::CursorTypeEnum cursorType = ADODB::adOpenForwardOnly;
    ADODB::LockTypeEnum lockType = ADODB::adLockReadOnly;
    long options = ADODB::adCmdUnspecified;
  };
  OpenPlan plan(const ADODB::RecordsetSource& source, const ADODB::ConnectionArg& connection,
                ADODB::CursorTypeEnum cursorType, ADODB::LockTypeEnum lockType, long options);
  // Runs the plan now (mu held).
  void open(const OpenPlan& plan);
  // Starts an asynchronous open (mu held). With adAsyncFetch alone the
  // command runs here and the recordset is open on return (true).
  bool openAsync(const OpenPlan& plan, const std::shared_ptr<RecordsetCore>& self);
  // Ends the asynchronous run, if any: cancelled, or (finish) waiting for
  // the rest of its rows. Call WITHOUT mu held (it waits for the worker).
  void endRun(bool cancel);
  long state();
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
  // Recordset::Save in the XML format (mu held).
  void saveXml(const std::string& path);

  size_t fieldCount() const { return columns_.size(); }
  size_t fieldIndex(const VARIANT& index) const;
  const ColumnInfo& column(size_t field) const { return columns_.at(field); }
  _variant_t value(size_t field);
  void setValue(size_t field, const VARIANT& value);

  std::recursive_mutex mu;
  std::weak_ptr<ADODB::Recordset> self;  // the object, for notifications
  SinkList<ADODB::RecordsetEvents> sinks;

 private:
  friend struct AsyncRun;
  friend void deliverExecuted(const std::shared_ptr<AsyncRun>& run);
  friend void deliverProgress(const std::shared_ptr<AsyncRun>& run, long progress, long max);
  friend void deliverComplete(const std::shared_ptr<AsyncRun>& run);
  long takeStaged(long upTo);  // rows of the run into rows_ (mu held)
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
  long sourceRows_ = 0;          // rows taken from the rowset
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
  std::shared_ptr<AsyncRun> run_;  // the asynchronous run in progress
  bool executing_ = false;         // ...still executing (not open yet)
};

// An asynchronous execution or fetch of a recordset. The worker thread runs
// the command and reads the rows into `staged`; what it posts to the loop
// of the thread that opened the recordset moves them into the recordset and
// fires the notifications (deliver* in ado_recordset.cc).
struct AsyncRun {
  // Set before the worker starts.
  std::shared_ptr<Session> session;
  CommandSpec spec;
  ADODB::_ConnectionPtr connection;
  ADODB::_CommandPtr command;
  ADODB::CursorTypeEnum cursorType = ADODB::adOpenStatic;
  ADODB::LockTypeEnum lockType = ADODB::adLockReadOnly;
  bool execute = false;   // the worker runs the command
  bool fetch = false;     // the worker reads the rows
  bool blocking = false;  // readers wait for rows not moved in yet
  long initial = 0;       // rows that come with ExecuteComplete
  long batch = 15;        // rows between FetchProgress notifications
  GMainContext* loop = nullptr;  // referenced
  std::weak_ptr<RecordsetCore> core;

  std::atomic<bool> cancelled{false};
  std::mutex mu;  // guards what follows
  std::condition_variable cv;
  std::unique_ptr<Rowset> rowset;  // the command's rows once it ran
  Rowset* reading = nullptr;       // what the worker reads (interrupt)
  std::vector<ColumnInfo> columns;
  struct Staged {
    std::vector<_variant_t> values;
    int64_t handle;
  };
  std::deque<Staged> staged;
  long produced = 0;  // rows the worker has read
  long moved = 0;     // of these, rows moved into the recordset
  long max = -1;      // rows in all, when known
  bool done = false;  // the worker reads no more rows
  std::optional<_com_error> executeError;
  std::optional<_com_error> fetchError;
  bool finished = false;  // every row is in the recordset (home side)

  std::thread worker;
  std::mutex joinMu;
  // Waits for the worker thread to end (from any thread but its own).
  void join();
  ~AsyncRun();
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
// Command::Execute do, and fires ExecuteComplete.
ADODB::_RecordsetPtr runCommand(const ADODB::_ConnectionPtr& connection, const CommandSpec& spec,
                                VARIANT* recordsAffected, const ADODB::_CommandPtr& command);
// The command type of an Execute/Open options value, for `text`.
ADODB::CommandTypeEnum commandType(long options, const std::string& text);

}  // namespace lumora::db
