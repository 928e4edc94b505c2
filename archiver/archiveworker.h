// The New and Delete Archive workers: one step of each operation's state
// machine per tick (about 500 ms apart on the worker's thread).
//
// Each worker keeps its own copy of the job: two Deletes started at once
// each remove their own archive. What the workers ask of the archive
// catalog goes through ArchiveCatalog, and what they tell the windows
// through ArchiveWorkerHost, so that both can be scripted.
//
// An exception of an unexpected kind that leaves a step ends the run with
// ERROR_PROCESS_FAILED in the state Error, so that the dialog reports a
// failure and the archive is rolled back.
#pragma once

#include "archiver/archivejob.h"
#include "platform/xml/msxml.h"
#include "runtime/daemon.h"
#include "runtime/logger.h"
#include "runtime/store.h"
#include "viewer/shell/documentactivitysink.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>



enum ArchiveState {
  kStateIdle = 0,
  kStateStart = 1,
  kStateBeginIndexing = 2,
  kStateIndexing = 3,
  kStateIndexingComplete = 4,
  kStateMerge = 5,
  kStateMerging = 6,
  kStateRemovingShadowDirectory = 7,
  kStateSynchronizing = 8,
  kStateUpdatingDatabase = 9,
  kStateCreatingShadowFiles = 10,
  kStateStartingCatalog = 11,
  kStateAddingScope = 12,
  kStateComplete = 13,
  kStateError = 14,
  kStateCanceled = 15,
};

enum ArchiveError {
  kNoError = 0,
  kErrorProcessFailed = 1,
  kErrorRip = 2,
  kErrorIndexingNotStarted = 3,
  kErrorIndexingFrozen = 4,
  kErrorMerge = 5,
  kErrorStore = 6,
  kErrorAddScope = 7,
  kErrorStartCatalog = 8,
  kErrorCanceled = 9,
};

// The name shown for a state ("Start", "Begin Indexing", ...).
const char* archiveStateName(int state);

// What the workers ask of the archive catalog. Failures are _com_error.
class ArchiveCatalog {
 public:
  virtual ~ArchiveCatalog() = default;
  // Documents still to filter, deferred documents, all documents.
  virtual LONG toIndex() = 0;
  virtual LONG deferred() = 0;
  virtual LONG total() = 0;
  virtual bool isRunning() = 0;
  // Starts the catalog and waits up to `seconds` for it to run.
  virtual void start(int seconds) = 0;
  // An included scope without a logon.
  virtual void addScope(const std::string& path) = 0;
  virtual bool hasScope(const std::string& path) = 0;
  virtual void removeScope(const std::string& path) = 0;
  virtual void forceMasterMerge() = 0;
  virtual void rescanIncremental(const std::string& path) = 0;
  virtual void syncDeletions() = 0;
};

// What the workers tell the user; each runs on the worker's thread.
struct ArchiveWorkerHost {
  // Gets the job as it stands just before each message is posted (the
  // windows read that copy, never the worker's own).
  std::function<void(const ArchiveJob&)> publish;
  // Posts a message to the job's dialog (WM_USER+101 after a New step,
  // WM_USER+100 at the end).
  std::function<void(UINT message, WPARAM wParam)> post;
  // The frozen-indexer question: true for OK (keep waiting).
  std::function<bool()> keepWaiting;
  // The Delete checklist: the next step is current.
  std::function<void()> advance;
  // Shows text in the job's Processing field.
  std::function<void(const std::string&)> showProcessing;
};

inline constexpr UINT WM_ARCHIVE_STEP = WM_USER + 101;
inline constexpr UINT WM_ARCHIVE_DONE = WM_USER + 100;

class CArchiveWorker : public CDaemon {
 public:
  static constexpr int kStartTicks = 40;
  static constexpr int kFrozenTicks = 120;
  static constexpr int kQuietTicks = 20;
  static constexpr int kMergeTicks = 20;

  // `archivesFolder`: "<data folder>/archives"; `store`: the archive
  // database, started.
  CArchiveWorker(const ArchiveJob& job, ArchiveCatalog& catalog, CStore& store, CSimpleLogger& log,
                 std::string archivesFolder, ArchiveWorkerHost host);
  ~CArchiveWorker() override;

  const ArchiveJob& job() const { return job_; }
  void cancel();
  // The first state, Start (run does this itself).
  void begin() { job_.state = kStateStart; }

  // One tick: the step of the current state, returning the next state
  // (also stored in the job). Unexpected exceptions are turned into the
  // Error state with ERROR_PROCESS_FAILED.
  int tick();

  // The wait between ticks of `run` (500 ms unless a test shortens it).
  void setTickInterval(DWORD milliseconds) { tickInterval_ = milliseconds; }
  // The worker keeps `catalog` (the one it was built on) until it ends.
  void ownCatalog(std::unique_ptr<ArchiveCatalog> catalog) { ownedCatalog_ = std::move(catalog); }

 protected:
  // The thread joins the multithreaded apartment for the catalog's calls.
  bool initInstance() override;
  void exitInstance() override;
  DWORD run() override;
  virtual int step() = 0;
  virtual const char* operationName() const = 0;

  ArchiveJob job_;
  ArchiveCatalog& catalog_;
  CStore& store_;
  CSimpleLogger& log_;
  std::string archivesFolder_;
  ArchiveWorkerHost host_;
  HANDLE cancelEvent_ = nullptr;
  int tick_ = 0;
  DWORD tickInterval_ = 500;
  bool comJoined_ = false;
  std::unique_ptr<ArchiveCatalog> ownedCatalog_;
};

// The New worker also listens to the indexing service's document activity
// (when it can be reached) and shows in the Processing field the path on
// the medium of each shadow file the catalog takes in. Its end waits for a
// batch the listener is handling: the worker deletes itself afterwards.
class CNewArchiveWorker : public CArchiveWorker, public CDocumentActivityListener {
 public:
  using CArchiveWorker::CArchiveWorker;
  ~CNewArchiveWorker() override;
  // The local time of the row, "%Y/%m/%d %H:%M:%S" (tests fix it).
  std::function<std::string()> now;

  // One batch of activity (on the thread that delivers it).
  void onDocumentActivity(const std::string& xml) override;

 protected:
  bool initInstance() override;
  void exitInstance() override;
  int step() override;
  const char* operationName() const override { return "New"; }

 private:
  int startStep();
  int ripStep();
  int updateDatabaseStep();
  void dropActivitySink();

  IDocumentActivityPtr activitySource_;
  // Its events come on the COM pool, also while the worker ends.
  CSharedDocumentActivitySink* activitySink_ = nullptr;
  CComPtr<IUnknown> activityHold_;
  // The archive directory as the activity's thread reads it.
  std::mutex directoryLock_;
  std::string activityDirectory_;
};

class CDeleteArchiveWorker : public CArchiveWorker {
 public:
  using CArchiveWorker::CArchiveWorker;

 protected:
  int step() override;
  const char* operationName() const override { return "Delete"; }
};
