// The document store on a Jet database file (the database layer's Jet
// provider: one SQLite file), and its compaction.
//
// Schema of a new file, built in one transaction (so a failure leaves no
// half-built schema behind; the next start builds it again):
//   CREATE TABLE Documents (DocumentKey VARCHAR(255) CONSTRAINT PK_Documents
//     PRIMARY KEY,DocumentXML MEMO WITH COMPRESSION)
//   ALTER TABLE Documents ADD COLUMN LocalId IDENTITY
//   CREATE INDEX IX_Documents_LocalId ON Documents(LocalId)
//   and the derived store's extendSchema.
// A file whose "Documents" lacks LocalId gains it (and its index) at start,
// the existing rows numbered in their stored order. A file without the
// table at all (its first start failed) gets the whole schema.
//
// Connection string: "Provider=" + the configuration's attribute "provider"
// (taken unchanged; it ends in ";"), or "Provider=Microsoft.JET.OLEDB.4.0;"
// without one, then "Data Source=" + the path (quoted when the path holds a
// character that would end or quote the value). Every opened connection gets
// "Jet OLEDB:Lock Delay" 1000, "Jet OLEDB:Lock Retry" 5 and "Jet
// OLEDB:Recycle Long-Valued Pages" true.
//
// Compaction: every write command counts one unit (each `execute` and
// `updateDocument` calls compact (0)); owners add percentage x 4000 / 100
// units after large changes. The call that brings the count to 4000 resets
// it and compacts in the calling thread, under the store's exclusive access:
// the live file is copied to the "bak" side file beside it (the file's base
// name with the extension "bak": docs.qzstore -> docs.bak), replacing an
// older one, and then compacted in place. The live file is never renamed or
// deleted, so other programs that hold it open go on reading and writing it,
// and no write of theirs is lost. A stale "new" side file of an older
// compaction scheme is removed. Only one thread of a store compacts at a
// time; a thread that crosses the threshold meanwhile leaves it to that one.
// Compaction never throws: failures are logged and the store goes on with
// the file as it is.
#pragma once

#include "runtime/adostore.h"

#include <atomic>
#include <string>

class CJetADOStore : public CADOStore {
 public:
  static constexpr LONG kCompactionThreshold = 4000;

  CJetADOStore();
  ~CJetADOStore() override;

  // "CJetADOStore::getConnectString: Missing or empty store path" for an
  // empty path.
  virtual std::string getConnectString(const std::string& path);

  // Each throws CLumoraStorageException "CJetADOStore::<operation>:
  // _com_error" with the HRESULT of a COM error (logged as "<operation>:
  // _com_error 0x<hresult> <message>").
  // Fails when the file exists or its folder does not.
  void createStore(const std::string& path) override;
  // The first open of a store object also runs the engine's check of the
  // whole file (JRO::checkDatabase): a file it finds damaged fails with
  // "CJetADOStore::openStore: damaged" and HRESULT_FROM_WIN32(ERROR_FILE_CORRUPT),
  // its complaint noted for start (adostore.h).
  ADODB::_ConnectionPtr openStore(const std::string& path) override;
  void initStore() override;
  void updateStore() override;

  // percentage 0 counts one write; 1 to 100 count percentage x 40 units.
  void compact(int percentage) override;

  // Bracket a run of writes (rows added one by one) in one transaction of
  // the connection: one commit for the run instead of one for each row.
  // The batch's writes are those of its owner thread (the caller of
  // beginBatch(), or `owner`) and of threads inside a CBatchWrite; the
  // writes of other threads wait until it ends and then commit on their
  // own (see CADOStore), so keep a batch short: it holds them, as the
  // database's write lock holds other programs' writers, for as long as it
  // is open. A compaction asked for meanwhile waits for a later write.
  // beginBatch waits while another thread's write or batch is under way,
  // and answers false (logged) when no transaction could begin or when the
  // calling thread belongs to the open batch: the writes then commit one by
  // one (or inside the open batch), and endBatch is not called. endBatch
  // may be called on any thread; it commits, and when that fails the run is
  // rolled back (logged) and endBatch answers false: none of its writes is
  // stored, and its owner writes them again or tells its caller.
  bool beginBatch();
  bool beginBatch(DWORD owner);
  bool endBatch();

 private:
  // The table, its local id and the derived store's schema.
  void buildSchema();
  // Adds LocalId and its index when the table lacks them; failures are
  // logged and swallowed (the store then runs without local ids).
  void addLocalId();
  bool hasDocumentsTable();
  // Runs `body` in one transaction of the connection.
  template <class F>
  void inTransaction(F&& body);

  std::atomic<LONG> compactionCounter_{0};
  std::atomic<bool> compacting_{false};
  // The engine's check of the whole file has passed (once per store).
  bool checked_ = false;
};
