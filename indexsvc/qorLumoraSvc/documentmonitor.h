// The document monitor: the service's worker thread that turns the
// requests the filter hook queues into document records, and the document
// store that the service's classes share.
//
// One monitor exists per process, made on first use (`getInstance`) and
// released at the program's end (`releaseInstance`, which waits until the
// thread has ended). Its thread:
//  - loads the request queue file at start, with the changes its journal
//    kept since its last save (documentqueue.h), and processes what it
//    holds;
//  - takes requests oldest first: for each it asks the MIME type table for
//    the file's "content-type" and the thumbnail service whether it can
//    thumbnail the file ("thumbnail-flag" "2", else "0"), then inserts or
//    updates the record ("key", "id" and "catalog-type" for new records
//    only; "force-thumbnail" "true" or "false"). When the MIME look-up fails
//    the type is "application/octet-stream", when the thumbnail service
//    fails the flag is "0"; both are logged and the record is still written.
//    A neighbour that does not answer within `kNeighbourTimeout` has failed
//    (neighbours.h), so one that hangs slows the records down, never stops
//    them;
//    A request leaves the queue once its record is committed (or its
//    write failed for a reason of its own, logged), so a request whose work
//    a crash cut short is done again at the next start. A store that
//    refuses for a passing reason (read-only, full, busy, an I/O error, or
//    that cannot start) keeps the requests queued: they are written again
//    after `kFirstRetryDelay`, doubled at each refusal up to
//    `kMaxRetryDelay`; the first refusal of such a spell is logged with its
//    cause, and its end. The requests waiting together (at most
//    `kRequestsPerCommit`) are written in one transaction of a Jet store,
//    their neighbours asked first, and leave the queue only once it is
//    committed; when the commit fails they are written again one by one.
//    Once a request comes the thread lets others gather for `kGatherTime`
//    before it takes them: a first indexing hooks a document every fraction
//    of a millisecond, and a commit for each cost more than writing its
//    record, while the hook's look-ups waited for the connection;
//  - between requests waits for new ones, a pause signal or the
//    housekeeping interval ("/*/CIS/housekeeping/@interval", default
//    900000 ms); after a quiet interval that followed new requests it
//    commits the store, then runs a housekeeping cycle.
// The queue file follows every change within the queue's save interval,
// and its journal each change before `hook` answers (documentqueue.h),
// whatever the thread is busy with.
//
// Pausing: each `togglePause` flips the paused state when the thread sees it;
// the thread then signals the caller's event. While paused no request is
// taken and `hook` queues nothing and gives no identifier.
//
// `hook` (the synchronous half of the filter hook, on the caller's thread):
// the stored record's "id" (activity "updated"), else the identifier of a
// request for the same file still in the queue, else a new GUID text
// (activity "added" in both cases); then the request joins the queue. The
// look-up and the append form one step against the thread's taking of
// requests out of the queue, which comes only after their records are
// written, so two hooks of one new file always get the same identifier.
//
// Threads: `hook`, `togglePause` and `clearDocuments` come from COM threads
// in parallel with the monitor's own thread. A caller holds the monitor
// through `Use`; `releaseInstance` waits until no caller holds it.
#pragma once

#include "indexsvc/qorLumoraSvc/documentqueue.h"
#include "indexsvc/qorLumoraSvc/neighbours.h"
#include "indexsvc/qorlumorasvc.h"
#include "runtime/daemon.h"
#include "runtime/logger.h"
#include "runtime/store.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_set>


class CDocumentMonitor : public CDaemon {
 public:
  // The monitor for the span of one call: while any Use exists the monitor
  // is not released.
  class Use {
   public:
    Use() = default;
    Use(CDocumentMonitor* monitor, std::shared_lock<std::shared_mutex> hold)
        : monitor_(monitor), hold_(std::move(hold)) {}
    explicit operator bool() const { return monitor_ != nullptr; }
    CDocumentMonitor* operator->() const { return monitor_; }
    CDocumentMonitor* get() const { return monitor_; }

   private:
    CDocumentMonitor* monitor_ = nullptr;
    std::shared_lock<std::shared_mutex> hold_;
  };

  // The monitor, created and started when there is none (guarded by the
  // named mutex "Global\LumoraDocumentMonitorMutex"); empty when none can be
  // had (the thread cannot start, or the program is ending).
  static Use getInstance();
  // Stops the monitor's thread and waits until it has ended (it saves the
  // queue on its way out): 5000 ms, then as long as the request in hand may
  // still take; a thread that has not ended by then is logged and left to
  // end on its own. Nothing when there is no monitor.
  static void releaseInstance();

  // How long a call to a neighbouring server (the MIME type table, the
  // thumbnail service) may take.
  static constexpr std::chrono::milliseconds kNeighbourTimeout{10000};
  static constexpr size_t kRequestsPerCommit = 64;
  // How long the thread lets new requests gather before it takes them.
  static constexpr std::chrono::milliseconds kGatherTime{25};
  // The first and the longest wait before records refused for a passing
  // reason are written again.
  static constexpr std::chrono::milliseconds kFirstRetryDelay{1000};
  static constexpr std::chrono::milliseconds kMaxRetryDelay{60000};

  void hook(CDocumentRequest& request);
  // Remembers (a handle of its own on) `acknowledgement` and asks the
  // thread to flip the paused state; the thread signals the event once it
  // has.
  void togglePause(HANDLE acknowledgement);
  bool isPaused() const { return paused_; }
  // Deletes the records of the catalog kinds that the "catalog" elements
  // (attribute "catalog-type", one of the catalog type table's texts; other
  // texts are logged and skipped) of the XML text name, then compacts the
  // store. Nothing without such elements. Errors are logged.
  void clearDocuments(const std::string& xml);
  // Removes the records (with their thumbnails and saved pages) of files
  // that the index no longer lists, on the caller's thread. Only records of
  // a catalog kind whose catalog runs with nothing left to scan, filter or
  // write, before and after the index was asked, are candidates; a record
  // of any other kind stays. One run at a time: a second caller returns at
  // once. Errors are logged.
  void syncDeletions();

  // Requests processed since the last forced merge.
  LONG getProcessedCount() const { return processedCount_; }
  // The queue document's text (for the service's own diagnostics).
  std::string queueXML() const { return queue_.xml(); }

  ~CDocumentMonitor() override;

 protected:
  bool initInstance() override;
  DWORD run() override;
  void exitInstance() override;
  // One housekeeping cycle, as the settings "/*/CIS/housekeeping/@..." ask:
  // a forced merge of every catalog once more than "@merge-count" requests
  // were processed since the last ("@merge"), a rescan pass every
  // "@rescan-cycles" cycles ("@rescan"), syncDeletions ("@sync").
  virtual void housekeeping();
  // A rescan pass: each active catalog that runs is rescanned
  // incrementally when "@rescan-force" is "true" or when its total and
  // to-index counts are non-zero and unchanged since the last pass.
  void rescanCatalogs();
  void rescanCatalog(const std::string& name, tagCatalogType kind, bool force);

 private:
  CDocumentMonitor();

  // True when a stop was asked for (then the thread ends).
  bool processRequests();
  // Waits `kGatherTime` after a request came, so that the requests of a
  // busy spell are written together; true when a stop was asked for
  // meanwhile. A pause signal ends the wait.
  bool gatherRequests();
  // A request with its neighbours' answers, ready to be written.
  struct Answered {
    CDocumentRequest request;
    MSXML2::IXMLDOMNodePtr node;
    std::string contentType;
    std::string thumbnailFlag;
  };
  // Writes the records of `requests` and takes them out of the queue once
  // committed; one whose write failed for a reason of its own is logged and
  // taken out too. False when the store refused for a passing reason
  // (isPassingStoreFailure, or a store that cannot start): the requests not
  // committed stay queued and the writes wait (holdBack).
  bool writeRequests(const std::vector<Answered>& requests);
  // Whether the exception being handled is a passing refusal of the store.
  static bool passingFailure(std::string* cause);
  // Records writing waits for `retryDelay_`, doubled at each refusal up to
  // `kMaxRetryDelay`; the first refusal of a spell is logged with its cause.
  void holdBack(const std::string& cause);
  void writtenAgain();
  // A store made anew in place of a damaged one (CADOStore::wasRenewed) is
  // filled again by a full rescan of every catalog kind with an active
  // catalog, so that each document passes the filter hook again; when the
  // rescan cannot be asked it is tried again after `kMaxRetryDelay`.
  void refillIfRenewed();
  void refillStore();
  static bool takeStoreRenewal();
  std::chrono::steady_clock::time_point refillAt_{};
  // Inserts or updates one record; throws what the store throws.
  void writeRecord(CStore& store, const Answered& answered);
  // Logs a request's failure (the exception being handled).
  void logFailure();
  std::string contentTypeOf(const std::string& path);
  std::string thumbnailFlagOf(const std::string& path);
  void acknowledge();

  HANDLE queuedEvent_ = nullptr;
  HANDLE pauseEvent_ = nullptr;
  std::mutex acknowledgementLock_;
  HANDLE acknowledgement_ = nullptr;
  std::atomic<bool> paused_{false};
  std::atomic<bool> stopping_{false};
  LONG housekeepingInterval_ = 900000;
  std::atomic<LONG> processedCount_{0};
  LONG rescanCycles_ = 0;
  // Per catalog name: the total and to-index counts of the last pass.
  std::map<std::string, std::pair<ULONG, ULONG>> catalogCounts_;
  std::mutex syncLock_;
  CSimpleLogger logger_;
  CDocumentQueue queue_;
  // The files whose hook found no record and whose request is not yet
  // written (under the queue's lock).
  std::unordered_set<std::string> fresh_;
  // Set while the store refuses records for a passing reason (monitor
  // thread only).
  bool holding_ = false;
  int refusals_ = 0;
  std::chrono::milliseconds retryDelay_{0};
  std::chrono::steady_clock::time_point retryAt_{};
  CMimeTypesClient mimeTypes_;
  CThumbnailClient thumbnails_;

  static std::shared_mutex lifetime_;
  static CDocumentMonitor* instance_;
  static ThreadHandles handles_;
};

// The process's document store: made and started at the first call (the
// settings key "/*/stores/storage[@class='documents' and @selected='true']/@type",
// "jet" by default, chooses CJetDocumentStore, anything else
// CBasicDocumentStore). A start that fails throws and leaves no store, so
// the next call tries again; concurrent first calls make one store. Callers
// may keep the store: after `releaseDocumentStore` it is stopped and its
// operations fail.
std::shared_ptr<CStore> getDocumentStore();
void releaseDocumentStore();
// When `store` is still the process's store, the next getDocumentStore
// starts a new one (a store opened while its disk was read-only stays so
// until it is opened again); callers that keep `store` finish with it, and
// it closes with the last of them.
void forgetDocumentStore(const std::shared_ptr<CStore>& store);
