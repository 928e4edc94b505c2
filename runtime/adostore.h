// The document store over an ADO connection (platform/db/ado.h): one row per
// record in the table "Documents":
//
//   DocumentKey  text of at most 255 characters, primary key (the "key")
//   DocumentXML  long text: the record as last inserted or updated
//   LocalId      auto-increment integer, indexed: the "local-id"
//
// plus whatever columns a derived store adds through its hooks. The engine
// (creating, opening and upgrading the database) is left to a derived store
// (runtime/jetstore.h).
//
// Where this store differs from the interface (runtime/store.h):
//  - insertDocument of a stored key fails (the database refuses the
//    duplicate key); updateDocument of a key not stored throws
//    CLumoraDocumentNotFoundException; removeDocument of a key not stored
//    does nothing.
//  - commit does nothing: every change reaches the database at once.
//  - stop closes the connection (a second stop does nothing); flush closes
//    and reopens it, false (logged) when that failed.
//  - Constraints are clauses over the table's own columns, appended after
//    "from Documents ":
//        [WHERE condition] [ORDER BY column [ASC|DESC], ...]
//    where a condition combines, with AND, OR, NOT and parentheses,
//    comparisons "column op value" (op one of = <> != < <= > >= LIKE,
//    NOT LIKE; value a number, 'text', "text", True or False) and
//    "column IS [NOT] NULL". A column may be written name, [name],
//    Documents.name or Documents.[name]. Values are bound to the statement,
//    never written into it; a name that is not a column of the table, or
//    anything else, makes the operation fail as the database's refusal of
//    the statement does (DB_E_ERRORSINCOMMAND). getAggregateCounts takes
//    only columns of the table and no ORDER BY.
//  - A failed start leaves the store not started, so that start can be
//    called again.
//
// Errors: CLumoraStorageException with E_FAIL and "CADOStore::<operation>:
// <text>" for the store's own checks ("Not connected", "Empty or missing
// key", "Key too long", ...); a COM error inside an operation is logged and
// thrown as "CADOStore::<operation>: _com_error" with its HRESULT.
//
// Threads: any number of threads may use one store. Data operations hold
// shared access to the store's monitor; start, stop, flush and compaction
// hold exclusive access, so the connection is never closed, replaced or
// compacted while a data operation uses it. The `query` forms and
// `openTable` take no access of their own: a derived store holds
// CADOStore::CSharedLock around its own queries. Hooks run inside the
// access of the operation that calls them.
//
// Batches (runtime/jetstore.h): a transaction of the connection that a run
// of writes shares. Its writes are those of the thread that owns it and of
// threads inside a CBatchWrite; every other write (insertDocument,
// updateDocument, removeDocument, clear, execute, run, or one inside a
// CWrite) waits before it touches the connection until the batch has
// ended, and then commits on its own, so a batch that is rolled back takes
// none of them with it. Exclusive access is not given while a batch is
// open, and a batch does not begin while exclusive access is asked for or
// held, nor while another thread's write is under way. REQUIRES: the owner
// of an open batch and its members ask for no exclusive access (a
// compaction asked for meanwhile waits for a later write).
#pragma once

#include "platform/db/ado.h"
#include "runtime/logger.h"
#include "runtime/sharedmonitor.h"
#include "runtime/store.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// Whether a store's failure code (an HRESULT) says the disk or another
// writer refused for now (read-only, full, busy, an I/O error, a file that
// cannot be opened) rather than the record or the statement: what was
// refused can be written again once that has passed.
bool isPassingStoreFailure(LONG code);
// Whether it says the database file is damaged or is not a database.
bool isDamagedStoreFailure(LONG code);

class CADOStore : public CStore {
 public:
  CADOStore();
  // Releases the connection without closing it; owners stop the store first.
  ~CADOStore() override;

  using CStore::getDocument;
  using CStore::getKeys;

  // ---- the store operations
  void insertDocument(CLumoraDocument& document) override;
  // The database's refusal of the duplicate key is the answer: one
  // statement for a new key instead of a look-up and then the insert.
  bool insertNewDocument(CLumoraDocument& document) override;
  void updateDocument(CLumoraDocument& document) override;
  void removeDocument(const std::string& key) override;
  bool containsKey(const std::string& key) override;
  CLumoraDocument getDocument(const std::string& key) override;
  CLumoraDocument getDocument(LONG localId) override;
  std::optional<CLumoraDocument> findDocument(const std::string& key) override;
  void commit() override;
  void clear() override;
  LONG getDocumentCount(const std::string& constraint) override;
  // Never throws for a COM error (an unknown column included): gives
  // "<counts/>" instead.
  _bstr_t getAggregateCounts(const std::string& column, const std::string& constraint) override;
  void getKeys(std::vector<std::string>& keys) override;
  MSXML2::IXMLDOMDocument2Ptr toXML(const std::string& constraint, LONG maximum) override;
  MSXML2::IXMLDOMDocument2Ptr toXML() override;
  void open(const std::string& path) override;
  // An existing file that the engine calls damaged (SQLite: malformed, not
  // a database), or an empty file where the store stood, is kept aside as
  // "<path>.damaged-<UTC time>" (with its log), logged with the path and
  // the engine's reason, and a new database takes its place (wasRenewed).
  void start() override;
  // Whether the last start made a new database in place of a damaged one:
  // its owner fills it again.
  bool wasRenewed() const { return renewed_; }
  void stop() override;
  bool flush() override;

  // ---- commands and queries. Each throws "CADOStore::<execute|query>: Not
  // connected" when not started and passes COM errors on as _com_error.
  // Runs a statement that yields no rows, with one value bound to its "?";
  // holds shared access and counts towards compaction (compact (0)).
  virtual void execute(const std::string& sql, const std::string& value);
  virtual void execute(const std::string& sql, const _variant_t& value);
  virtual void execute(const std::string& sql);
  // Runs a statement that yields no rows, with the values bound in order to
  // its "?" marks; the number of rows it changed. Like the `query` forms it
  // takes no access of its own and counts nothing towards compaction: for a
  // derived store's own rows, under its CSharedLock.
  virtual long run(const std::string& sql, const std::vector<_variant_t>& values);
  // An updatable recordset over a whole table ("CADOStore::openTable: Not
  // connected"; a COM error becomes "CADOStore::openTable: _com_error").
  virtual ADODB::_RecordsetPtr openTable(const std::string& table);
  // An updatable keyset recordset of a SELECT, with the values bound in
  // order to its "?" marks.
  virtual ADODB::_RecordsetPtr query(const std::string& sql, const std::string& value);
  virtual ADODB::_RecordsetPtr query(const std::string& sql, const _variant_t& value);
  virtual ADODB::_RecordsetPtr query(const std::string& sql);
  virtual ADODB::_RecordsetPtr query(const std::string& sql, const std::vector<_variant_t>& values);

  virtual std::string getStorePath() const;
  // Counts writes towards a compaction of the database; does nothing here.
  virtual void compact(int percentage);

  // ---- the engine, supplied by a derived store (all run under exclusive
  // access inside start).
  // Creates an empty database at `path` (its folder exists).
  virtual void createStore(const std::string& path) = 0;
  // Builds the schema of a database that createStore just made.
  virtual void initStore() = 0;
  virtual ADODB::_ConnectionPtr openStore(const std::string& path) = 0;
  // Brings the schema of an existing database up to date.
  virtual void updateStore() = 0;

  // ---- hooks of derived stores; each does nothing here.
  // Once, when a new database got its table: add columns, indexes, tables.
  virtual void extendSchema();
  // Both getDocument forms and toXML, per row, after the record was built
  // from DocumentXML and the row's other columns were copied into it.
  virtual void extendGet(CLumoraDocument& document, ADODB::_RecordsetPtr& recordset);
  // insertDocument, before the new row (key and XML set) is written.
  virtual void extendInsert(CLumoraDocument& document, ADODB::_RecordsetPtr& recordset);
  // insertDocument: true when the new row's other columns are plain values,
  // given here by name, so the row is written by one statement and no
  // recordset; false (the base) uses extendInsert.
  virtual bool insertColumns(const CLumoraDocument& document, std::vector<std::string>& names,
                             std::vector<_variant_t>& values);
  // updateDocument, before the changed row (XML set) is written.
  virtual void extendUpdate(CLumoraDocument& document, ADODB::_RecordsetPtr& recordset);
  // updateDocument: as insertColumns, for the changed row's other columns;
  // false (the base) uses extendUpdate.
  virtual bool updateColumns(const CLumoraDocument& document, std::vector<std::string>& names,
                             std::vector<_variant_t>& values);
  // At every start of an existing database, after the base's upgrade.
  virtual void extendUpdateStore();

  // Shared access to a store's monitor for a scope.
  class CSharedLock : public QOR::CSharedLock {
   public:
    explicit CSharedLock(CADOStore& store) : QOR::CSharedLock(store.monitor_) {}
  };
  // Exclusive access to a store's monitor for a scope; first waits while
  // a batch is open.
  class CExclusiveLock {
   public:
    explicit CExclusiveLock(CADOStore& store);
    CExclusiveLock(const CExclusiveLock&) = delete;
    CExclusiveLock& operator=(const CExclusiveLock&) = delete;
    ~CExclusiveLock();

   private:
    CADOStore& store_;
  };
  // A write of the calling thread for a scope, for a derived store's own
  // rows written through a recordset (`run` and the store operations take
  // one themselves): waits while a batch that the thread does not belong
  // to is open.
  class CWrite {
   public:
    explicit CWrite(CADOStore& store);
    CWrite(const CWrite&) = delete;
    CWrite& operator=(const CWrite&) = delete;
    ~CWrite();

   private:
    CADOStore& store_;
  };
  // The number of writes waiting for the open batch to end (for the log
  // and for tests).
  size_t writesWaiting() const;
  // The calling thread's writes belong to the open batch for a scope (a
  // batch's writes that come on another thread than its owner's).
  class CBatchWrite {
   public:
    explicit CBatchWrite(CADOStore& store);
    CBatchWrite(const CBatchWrite&) = delete;
    CBatchWrite& operator=(const CBatchWrite&) = delete;
    ~CBatchWrite();

   private:
    CADOStore& store_;
  };

 protected:
  // The names of the columns of "Documents", as the database spells them.
  // Passes COM errors on. REQUIRES: connected; access held.
  std::vector<std::string> getStoreColumns();

  // Opens a batch owned by thread `owner` once no other thread writes and
  // no exclusive access is asked for or held (waiting for another open
  // batch to end); false without waiting when the calling thread belongs
  // to the open batch.
  bool openBatch(DWORD owner);
  // Ends the open batch: the writes waiting for it go on.
  void closeBatch();
  bool batchOpen() const;

  CSimpleLogger log;
  ADODB::_ConnectionPtr connection;
  std::string path;
  // The engine's reason when openStore or updateStore found the file
  // damaged (a derived store notes it before it throws).
  std::string damage;

 private:
  void keepAside(const std::string& reason);
  bool renewed_ = false;
  // Which writes may touch the connection (see "Batches" above).
  struct CBatchGate {
    bool joins(DWORD thread) const {
      return open && (thread == owner || members.count(thread) > 0);
    }
    mutable std::mutex lock;
    std::condition_variable changed;
    bool open = false;
    DWORD owner = 0;
    // Threads inside a write, and inside a CBatchWrite, each with its depth.
    std::unordered_map<DWORD, int> writers;
    std::unordered_map<DWORD, int> members;
    // Exclusive access asked for or held (counting re-entries).
    int exclusive = 0;
    size_t waiting = 0;
  };
  void enterWrite();
  void leaveWrite();

  friend class CStoreTrace;
  CLumoraDocument readRow(ADODB::_RecordsetPtr& recordset);
  // insertDocument; with `duplicateIsAnswer` a stored key gives false (and
  // no log entry) instead of the exception.
  bool insertRow(CLumoraDocument& document, bool duplicateIsAnswer);

  QOR::CSharedMonitor monitor_;
  CBatchGate gate_;
  std::atomic<bool> tracing_{false};
};

// Writes "entering <method>" when built and "leaving  <method>" when
// destroyed to the store's log, each only while the store's tracing is on
// (the configuration's attribute "tracing" is "true" in any case).
class CStoreTrace {
 public:
  CStoreTrace(CADOStore& store, const char* method);
  CStoreTrace(const CStoreTrace&) = delete;
  CStoreTrace& operator=(const CStoreTrace&) = delete;
  ~CStoreTrace();

 private:
  CADOStore& store_;
  const char* method_;
};
