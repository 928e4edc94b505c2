/*
 * Carries out the making and the removal of an archive as state machines on a worker thread. run
 * calls tick, tick calls step, and the state that step returns is stored in the job and selects
 * the work of the next tick. New goes from shadow files through catalog start, scope, indexing and
 * merge to the database row; Delete goes from scope removal through merge, folder removal and
 * synchronizing to removal of the row. New stops at a failed catalog, merge or database step with
 * an error code, while Delete logs such failures and carries on. Cancelling and the activity
 * listener reach the worker from other threads, through an event and a locked copy of the
 * directory.
 */
#include "archiver/archiveworker.h"

#include "archiver/archivename.h"
#include "archiver/mediaripper.h"
#include "platform/com/com.h"
#include "runtime/document.h"
#include "runtime/exceptions.h"
#include "runtime/files.h"

#include <ctime>
#include <sstream>

namespace {

std::string comText(const _com_error& e) {
  std::ostringstream text;
  text << e;
  return text.str();
}

// Gives text such as "2024/03/09 07:05:00": 19 characters and the terminator, well within the
// buffer. localtime_r fills the caller's struct, so threads do not share a result.
std::string localNow() {
  const time_t now = time(nullptr);
  struct tm local{};
  localtime_r(&now, &local);
  char text[32];
  strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
  return text;
}

}  // namespace

const char* archiveStateName(int state) {
  // Indexed by the value of ArchiveState, so the order must follow the enum: state 10 gives
  // "Creating Shadow Files from CD Files". A new state needs its name at the same position, and
  // the range check below must then cover it.
  static const char* const kNames[] = {"Idle",
                                       "Start",
                                       "Begin Indexing",
                                       "Indexing",
                                       "Indexing Complete",
                                       "Merge",
                                       "Merging",
                                       "Removing Shadow Directory",
                                       "Synchronizing",
                                       "Updating Database",
                                       "Creating Shadow Files from CD Files",
                                       "Starting the Archive Catalog if necessary",
                                       "Adding Archive's Indexer Scope",
                                       "Complete.",
                                       "Error",
                                       "Canceled"};
  return state >= 0 && state <= kStateCanceled ? kNames[state] : "";
}

// ---------------------------------------------------------------- CArchiveWorker

CArchiveWorker::CArchiveWorker(const ArchiveJob& job, ArchiveCatalog& catalog, CStore& store,
                               CSimpleLogger& log, std::string archivesFolder, ArchiveWorkerHost host)
    : CDaemon("CArchiveWorker", true, true, true),
      job_(job),
      catalog_(catalog),
      store_(store),
      log_(log),
      archivesFolder_(std::move(archivesFolder)),
      host_(std::move(host)) {
  // The copied job starts idle whatever state the caller's job was in; begin moves it to Start.
  job_.state = kStateIdle;
  // Manual reset, so a cancel stays visible to everyone who looks: the ripper polls this event
  // during a rip, and run must still find it set at its next wait.
  cancelEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

CArchiveWorker::~CArchiveWorker() {
  if (cancelEvent_) CloseHandle(cancelEvent_);
}

// Only raises the signal. A rip notices it at its next entry and run at its next wait; a step of
// another kind finishes first.
void CArchiveWorker::cancel() { SetEvent(cancelEvent_); }

int CArchiveWorker::tick() {
  try {
    // The returned state replaces whatever the step stored. When a step throws, it may not have
    // reached its own publish, so the error set below goes out with the final publish in run.
    job_.state = step();
  } catch (...) {
    // Reported as a failure, so that the archive is rolled back.
    log_.write("Unspecified exception in CArchiveWorker::run ", "ArchiveWorker", 62);
    job_.errorCode = kErrorProcessFailed;
    job_.state = kStateError;
  }
  return job_.state;
}

bool CArchiveWorker::initInstance() {
  log_.write(std::string("-->") + operationName() + " Archive operation begins...\n");
  // S_FALSE, for a thread that had joined already, counts as success too and needs its own
  // CoUninitialize. After a failure there must be none, which is why the outcome is remembered.
  comJoined_ = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  return true;
}

void CArchiveWorker::exitInstance() {
  log_.write(std::string("-->") + operationName() + " Archive operation ends...\n");
  if (comJoined_) CoUninitialize();
  comJoined_ = false;
}

DWORD CArchiveWorker::run() {
  begin();
  // The first step runs without a wait. Canceled is missing from the loop condition because the
  // Start step returns it in neither worker; later ticks test for it separately.
  int result = tick();
  while (result != kStateComplete && result != kStateError) {
    HANDLE events[2] = {getStopEvent(), cancelEvent_};
    // Serves as the pause between ticks and as the place where stop and cancel are noticed. When
    // both are set, the lower index wins and the run is logged as stopped, but the job ends as
    // Canceled either way.
    const DWORD wait = WaitForMultipleObjects(2, events, FALSE, tickInterval_);
    if (wait == WAIT_OBJECT_0 || wait == WAIT_OBJECT_0 + 1) {
      job_.state = result = kStateCanceled;
      job_.errorCode = kErrorCanceled;
      log_.write(wait == WAIT_OBJECT_0 ? "Worker was stopped!!!\n" : "Worker was canceled!!!\n");
      break;
    }
    result = tick();
    if (result == kStateCanceled) break;
  }
  // Publishing must come before the message, whose receiver reads the published copy. The message
  // carries 1 for Complete alone; Error and Canceled both carry 0 and differ only in the job's
  // state and error code.
  if (host_.publish) host_.publish(job_);
  if (host_.post) host_.post(WM_ARCHIVE_DONE, result == kStateComplete ? 1 : 0);
  return 0;
}

// ---------------------------------------------------------------- New

int CNewArchiveWorker::step() {
  LONG toIndex = 0, deferred = 0, total = 0;
  try {
    toIndex = catalog_.toIndex();
    deferred = catalog_.deferred();
    total = catalog_.total();
  } catch (const _com_error&) {
    // The counts not read stay 0 for this tick.
  }
  // A case that assigns nothing keeps the current state, so the same step runs again at the next
  // tick.
  int state = job_.state;
  auto fail = [&](int error) {
    job_.errorCode = error;
    state = kStateError;
  };
  switch (job_.state) {
    case kStateStart:
      state = startStep();
      break;
    case kStateCreatingShadowFiles:
      state = ripStep();
      break;
    case kStateStartingCatalog:
      try {
        log_.write("Making sure the Archive catalog is running.\n");
        // The state is asked for again after start, because its wait of up to 20 seconds may run
        // out. The E_FAIL raised then lands in the catch below and is handled like any other start
        // failure.
        if (!catalog_.isRunning()) {
          log_.write("The Archive Catalog was NOT running, starting it now.\n");
          catalog_.start(20);
          if (!catalog_.isRunning()) _com_issue_error(E_FAIL);
        }
        state = kStateAddingScope;
      } catch (const _com_error& e) {
        log_.write("Error starting catalog: " + comText(e) + "\n");
        fail(kErrorStartCatalog);
      }
      break;
    case kStateAddingScope:
      try {
        log_.write("Adding scope for this archive to the catalog.\n");
        catalog_.addScope(job_.archiveDirectory);
        job_.lastToIndex = job_.lastDeferred = job_.lastTotal = 0;
        tick_ = 0;
        state = kStateBeginIndexing;
      } catch (const _com_error& e) {
        log_.write("Error adding scope: " + comText(e) + "\n");
        fail(kErrorAddScope);
      }
      break;
    case kStateBeginIndexing:
      // A catalog may filter a few new files between two polls: a total
      // that moved is indexing seen too.
      if (toIndex == 0 && deferred == 0 && total == job_.lastTotal) {
        // Counts ticks without a sign of indexing: 40 ticks of 500 ms give the catalog about 20
        // seconds before the archive fails.
        if (++tick_ >= kStartTicks) {
          log_.write("Indexing has failed to start.\n");
          tick_ = 0;
          fail(kErrorIndexingNotStarted);
        }
      } else {
        log_.write("Indexing has begun.\n");
        tick_ = 0;
        state = kStateIndexing;
      }
      break;
    case kStateIndexing:
      // The order of these tests matters. Empty queues end the state first, then a changed number
      // of waiting documents counts as progress, and only when deferred and total stand still as
      // well does the tick count as frozen.
      if (toIndex == 0 && deferred == 0) {
        log_.write("Indexing (appears) complete. Moving on.\n");
        tick_ = 0;
        state = kStateIndexingComplete;
      } else if (toIndex != job_.lastToIndex) {
        tick_ = 0;
      } else if (deferred == job_.lastDeferred && total == job_.lastTotal) {
        // 120 unchanged ticks in a row, about a minute, bring up the question. The step waits for
        // the answer; without a keepWaiting callback it goes on waiting. After a yes the count
        // starts again from 0 and the folder is rescanned to set the catalog going.
        if (++tick_ >= kFrozenTicks) {
          log_.write("Indexing appears to be frozen, asking user.\n");
          tick_ = 0;
          if (!host_.keepWaiting || host_.keepWaiting()) {
            log_.write("User wants to wait.\n");
            catalog_.rescanIncremental(job_.archiveDirectory);
          } else {
            log_.write("User wants to stop waiting.\n");
            fail(kErrorIndexingFrozen);
          }
        }
      } else {
        tick_ = 0;
      }
      break;
    case kStateIndexingComplete:
      // Empty queues may be a mere gap between two batches, so they must stay empty and the total
      // unchanged for 20 ticks, about 10 seconds. Any movement leads back to Indexing.
      if (toIndex == 0 && deferred == 0 && total == job_.lastTotal) {
        if (++tick_ >= kQuietTicks) {
          log_.write("Indexing (really) complete. Moving on.\n");
          state = kStateMerge;
        }
      } else {
        log_.write("Hmm, more stuff to index while waiting to stop. Going back to indexing mode.\n");
        tick_ = 0;
        state = kStateIndexing;
      }
      if (host_.showProcessing) host_.showProcessing("");
      break;
    case kStateMerge:
      try {
        log_.write("Forcing a merge on the Archive Catalog.\n");
        catalog_.forceMasterMerge();
        // Must be cleared here: the quiet wait leaves it at 20, and Merging tests for equality
        // with its limit, which a count that went on from 20 would never meet.
        tick_ = 0;
        state = kStateMerging;
      } catch (const _com_error& e) {
        log_.write("Error forcing a merge: " + comText(e) + "\n");
        fail(kErrorMerge);
      }
      break;
    case kStateMerging:
      // The end of the merge is not asked for. The state simply lasts 20 ticks, about 10 seconds,
      // and then moves on.
      if (++tick_ == kMergeTicks) {
        log_.write("Max Merge Cycles reached.\n");
        tick_ = 0;
        state = kStateUpdatingDatabase;
      }
      break;
    case kStateUpdatingDatabase:
      state = updateDatabaseStep();
      break;
    default:
      break;
  }
  // The counts read at the top of this tick become the base of the next comparison. If the total
  // was 500 when the scope was added and is 503 a tick later, Begin Indexing takes that as
  // indexing under way, even with both queues empty.
  job_.lastToIndex = toIndex;
  job_.lastDeferred = deferred;
  job_.lastTotal = total;
  job_.state = state;
  // Runs for the last step too, so a New that completes posts a step message and then the done
  // message from run.
  if (host_.publish) host_.publish(job_);
  if (host_.post) host_.post(WM_ARCHIVE_STEP, 0);
  return state;
}

// Covers a worker whose exitInstance did not run; after a normal end the sink is already null and
// the call does nothing. It has to happen in this class, since the listener uses members that are
// destroyed with it.
CNewArchiveWorker::~CNewArchiveWorker() { dropActivitySink(); }

void CNewArchiveWorker::dropActivitySink() {
  if (!activitySink_) return;
  // Waits for a batch inside the listener; none reaches this worker after.
  activitySink_->setListener(nullptr);
  if (activitySource_) activitySink_->unadvise(activitySource_);
  // A call still on its way holds its own reference to the sink.
  CoDisconnectObject(activityHold_, 0);
  // This reference keeps the sink alive, while activitySink_ is a bare pointer to the same object,
  // so the two are cleared together and only after the last use of the sink.
  activityHold_.Release();
  activitySink_ = nullptr;
}

bool CNewArchiveWorker::initInstance() {
  // Comes first because it joins the COM apartment that the calls below need. A failure to listen
  // costs only the progress text, so the worker starts in any case.
  CArchiveWorker::initInstance();
  try {
    ComCheck(activitySource_.CreateInstance(CLSID_DocumentActivityMonitor, nullptr, CLSCTX_ALL));
    log_.write("Sinking document activity events.\n");
    CComObject<CSharedDocumentActivitySink>* sink = nullptr;
    ComCheck(CComObject<CSharedDocumentActivitySink>::CreateInstance(&sink));
    // A newly created CComObject has a reference count of 0. Taking a reference before advise
    // keeps the sink from being destroyed when a reference taken during that call is released.
    activityHold_ = sink->GetUnknown();
    activitySink_ = sink;
    activitySink_->setListener(this);
    ComCheck(activitySink_->advise(activitySource_));
    ComCheck(activitySource_->put_interval(0));
  } catch (const _com_error& e) {
    std::ostringstream line;
    line << "Error: " << e.ErrorMessage() << " (" << std::hex << unsigned(e.Error()) << ") sinking document activity.\n";
    log_.write(line.str());
    dropActivitySink();
    activitySource_ = nullptr;
  }
  return true;
}

void CNewArchiveWorker::exitInstance() {
  if (activitySink_) {
    log_.write("Un-sinking document activity events.\n");
    dropActivitySink();
  }
  // The interfaces must be let go before the base class calls CoUninitialize for this thread.
  activitySource_ = nullptr;
  CArchiveWorker::exitInstance();
}

void CNewArchiveWorker::onDocumentActivity(const std::string& xml) {
  std::string directory;
  {
    // Runs on the thread that delivers the batch, so the directory is copied under the lock and
    // the parsing and display happen without holding it. Until startStep has set the directory it
    // is empty and batches are ignored.
    std::lock_guard<std::mutex> hold(directoryLock_);
    directory = activityDirectory_;
  }
  if (directory.empty() || !host_.showProcessing) return;
  try {
    MSXML2::IXMLDOMDocument2Ptr dom = MSXML2::createDOMDocument(false);
    dom->setProperty("SelectionLanguage", "XPath");
    if (!dom->loadXML(xml)) return;
    // Takes the first document-state only: a batch that holds several shows one path.
    MSXML2::IXMLDOMElementPtr state = dom->selectSingleNode("/*/document-state");
    if (!state) return;
    const std::string path = _bstr_t(state->getAttribute("path")).str();
    if (!isPathUnder(directory, path, true)) return;
    // The path on the medium: without the directory, its "/" and ".qzarc".
    if (path.size() > directory.size() + 7)
      host_.showProcessing(path.substr(directory.size() + 1, path.size() - directory.size() - 1 - 6));
    else
      host_.showProcessing(path);
  } catch (const _com_error&) {
  }
}

int CNewArchiveWorker::startStep() {
  // The dialog refuses such names; a folder made of one could be the
  // store itself or its parent, which the roll-back would delete.
  if (checkArchiveName(job_.archiveName) != ArchiveNameCheck::kGood) {
    log_.write("An unspecified exception occurred during the New Archive start process.\n");
    job_.errorCode = kErrorProcessFailed;
    return kStateError;
  }
  job_.archiveDirectory = makePath(archivesFolder_, job_.archiveName, "");
  {
    std::lock_guard<std::mutex> hold(directoryLock_);
    // From here on the listener shows activity. It reads this copy rather than the job, which the
    // worker thread changes without a lock.
    activityDirectory_ = job_.archiveDirectory;
  }
  log_.write("Starting the Create process of Archive: " + job_.archiveName + " path: " + job_.archiveDirectory + "\n");
  log_.write("Creating directory: " + job_.archiveDirectory + "\n");
  try {
    createDirectories(job_.archiveDirectory);
  } catch (...) {
    log_.write("Unspecified error creating directory.\n");
  }
  return kStateCreatingShadowFiles;
}

int CNewArchiveWorker::ripStep() {
  log_.write("Ripping drive: " + job_.drive + "\n");
  try {
    MediaRipper ripper(log_);
    // The count is stored only when the rip returns. A _com_error, such as writeShadow raises when
    // a file cannot be written, is not caught here; tick turns it into kErrorProcessFailed.
    job_.documentCount = LONG(ripper.rip(job_, cancelEvent_));
    if (host_.showProcessing) host_.showProcessing("");
    return kStateStartingCatalog;
  } catch (const CLumoraStopException&) {
    log_.write("Archive process was canceled during ripping.\n");
    job_.errorCode = kErrorCanceled;
    return kStateCanceled;
  } catch (const CLumoraException& e) {
    log_.write("Exception while ripping: " + job_.drive + " " + e.getMessage() + "\n");
    job_.errorCode = kErrorRip;
    return kStateError;
  }
}

int CNewArchiveWorker::updateDatabaseStep() {
  log_.write("Adding the Archive to the Archive Database\n");
  try {
    CLumoraDocument record(job_.archiveName);
    record.setProperty("volume-label", job_.volumeLabel);
    record.setProperty("archive-date", now ? now() : localNow());
    record.setProperty("document-count", std::to_string(job_.documentCount));
    // The cast gives the serial number as unsigned decimal, the same form the shadow files carry:
    // the bits 0x80000000 read 2147483648 and not a negative number.
    record.setProperty("volume-serial-number", std::to_string(uint32_t(job_.volumeSerialNumber)));
    store_.insertDocument(record);
    return kStateComplete;
  } catch (const CLumoraStorageException& e) {
    log_.write("Exception adding archive to the database: " + e.getMessage() + "\n");
  } catch (const _com_error& e) {
    log_.write("Exception adding archive to the database: " + comText(e) + "\n");
  }
  // Both handlers above fall through to here, so either kind of storage failure ends with the same
  // code.
  job_.errorCode = kErrorStore;
  return kStateError;
}

// ---------------------------------------------------------------- Delete

int CDeleteArchiveWorker::step() {
  // Unlike New, this machine publishes nothing and posts no step messages; the checklist moves
  // through this callback, once for each state except the repeated ticks of Merging.
  auto advance = [&] {
    if (host_.advance) host_.advance();
  };
  const std::string directory = makePath(archivesFolder_, job_.archiveName, "");
  switch (job_.state) {
    case kStateStart:
      advance();
      job_.archiveDirectory = directory;
      log_.write("Starting the Delete process of Archive: " + job_.archiveName + " path: " + directory + "\n");
      log_.write("Check for scope and removing it.\n");
      try {
        if (catalog_.hasScope(directory)) {
          log_.write("Scope exists, remove it.\n");
          catalog_.removeScope(directory);
        }
      } catch (const _com_error& e) {
        log_.write("Error removing Scope: " + comText(e) + "\n");
      }
      return kStateMerge;
    case kStateMerge:
      advance();
      try {
        log_.write("Forcing a merge on the Archive Catalog.\n");
        catalog_.forceMasterMerge();
        tick_ = 0;
        return kStateMerging;
      } catch (const _com_error& e) {
        log_.write("Error merging the Archive Catalog: " + comText(e) + "\n");
        // With no merge begun there is nothing to wait for, so the Merging ticks are passed over.
        return kStateRemovingShadowDirectory;
      }
    case kStateMerging:
      if (++tick_ == kMergeTicks) {
        log_.write("Max Merge Cycles reached.\n");
        tick_ = 0;
        return kStateRemovingShadowDirectory;
      }
      return kStateMerging;
    case kStateRemovingShadowDirectory:
      advance();
      try {
        // A folder that is already gone is no error: the remaining states still clear the catalog
        // and the database.
        if (isDirectory(directory)) {
          // Only an archive's own folder: never the store, its parent, or
          // a folder a link leads to.
          if (checkArchiveName(job_.archiveName) != ArchiveNameCheck::kGood ||
              !isArchiveFolder(archivesFolder_, directory)) {
            log_.write("Not an archive folder, left in place: " + directory + "\n");
          } else {
            log_.write("Removing Archive Directory: " + directory + "\n");
            deleteFiles(directory, "*.*", true, true, true, true);
          }
        }
      } catch (...) {
        log_.write("Unspecified error removing Archive Directory.\n");
      }
      return kStateSynchronizing;
    case kStateSynchronizing:
      advance();
      try {
        log_.write("Synching Deletions.\n");
        // Comes after the folder's removal, so that the deleted files are there for the catalog to
        // notice.
        catalog_.syncDeletions();
      } catch (const _com_error& e) {
        log_.write("Error synching deletions: " + comText(e) + "\n");
      }
      return kStateUpdatingDatabase;
    case kStateUpdatingDatabase:
      log_.write("Removing this archive from the database.\n");
      advance();
      try {
        // The row goes last, so a Delete cancelled earlier leaves it in place. A failure is only
        // logged, and the operation still ends as Complete.
        store_.removeDocument(job_.archiveName);
      } catch (const CLumoraStorageException& e) {
        log_.write("(OK?) Exception removing archive from the database: " + e.getMessage() + "\n");
      } catch (const _com_error& e) {
        log_.write("(OK?) Exception removing archive from the database: " + comText(e) + "\n");
      }
      return kStateComplete;
    default:
      return job_.state;
  }
}
