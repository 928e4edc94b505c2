#include "indexsvc/qorLumoraSvc/documentmonitor.h"

#include "catalog/catalogaccessor.h"
#include "indexsvc/qorLumoraSvc/basicdocumentstore.h"
#include "indexsvc/qorLumoraSvc/documentactivity.h"
#include "indexsvc/qorLumoraSvc/jetdocumentstore.h"
#include "indexsvc/qorLumoraSvc/neighbours.h"
#include "indexsvc/qorLumoraSvc/service.h"
#include "runtime/adostore.h"
#include "runtime/files.h"
#include "runtime/identifiers.h"
#include "runtime/jetstore.h"
#include "runtime/locks.h"

#include <algorithm>
#include <mutex>
#include <optional>

using qorlumorasvc::_Module;
using qorlumorasvc::describe;
using qorlumorasvc::hexCode;

namespace {

constexpr const char kMonitorMutex[] = "Global\\LumoraDocumentMonitorMutex";
constexpr LONG kDefaultHousekeepingInterval = 900000;
constexpr DWORD kStopTimeout = 5000;

// ---- the store singleton
std::mutex g_storeLock;
std::shared_ptr<CStore> g_store;
// A store was made anew in place of a damaged one and waits to be filled.
std::atomic<bool> g_storeRenewed{false};

std::string selectedStoreType() {
  try {
    return _bstr_t(qorlumorasvc::systemSettings()->getXPath(
        "/*/stores/storage[@class='documents' and @selected='true']/@type", _variant_t("jet")));
  } catch (const _com_error&) {
    return "jet";
  }
}

}  // namespace

std::shared_ptr<CStore> getDocumentStore() {
  std::lock_guard<std::mutex> hold(g_storeLock);
  if (g_store) return g_store;
  if (_Module.closing)
    throw CLumoraStorageException("getDocumentStore: the service is ending", E_UNEXPECTED);
  std::shared_ptr<CStore> store;
  if (selectedStoreType() == "jet")
    store = std::make_shared<CJetDocumentStore>();
  else
    store = std::make_shared<CBasicDocumentStore>();
  store->start();
  if (auto* database = dynamic_cast<CADOStore*>(store.get()); database && database->wasRenewed())
    g_storeRenewed = true;
  g_store = store;
  return g_store;
}

void forgetDocumentStore(const std::shared_ptr<CStore>& store) {
  std::lock_guard<std::mutex> hold(g_storeLock);
  if (g_store == store) g_store.reset();
}

void releaseDocumentStore() {
  std::shared_ptr<CStore> store;
  {
    std::lock_guard<std::mutex> hold(g_storeLock);
    store = std::move(g_store);
  }
  if (!store) return;
  try {
    store->stop();
  } catch (const CLumoraStorageException& e) {
    _Module.logger.write(e, __FILE__, __LINE__);
  }
}

// ---------------------------------------------------------------- the singleton

std::shared_mutex CDocumentMonitor::lifetime_;
CDocumentMonitor* CDocumentMonitor::instance_ = nullptr;
CDaemon::ThreadHandles CDocumentMonitor::handles_;

CDocumentMonitor::Use CDocumentMonitor::getInstance() {
  {
    std::shared_lock<std::shared_mutex> hold(lifetime_);
    if (instance_) {
      // A monitor on its way out takes no more callers.
      if (instance_->stopping_) return {};
      return Use(instance_, std::move(hold));
    }
  }
  if (_Module.closing) return {};
  try {
    CNamedMutex guard(kMonitorMutex, INFINITE);
    CDocumentMonitor* failed = nullptr;
    {
      std::unique_lock<std::shared_mutex> hold(lifetime_);
      if (!instance_) {
        // A monitor that ended on its own left its thread's handles.
        CDaemon::closeHandles(&handles_);
        auto* monitor = new CDocumentMonitor();
        instance_ = monitor;
        if (!monitor->start(&handles_, THREAD_PRIORITY_NORMAL)) {
          instance_ = nullptr;
          failed = monitor;
        }
      }
    }
    if (failed) {
      _Module.logger.write("The document monitor thread cannot start.\n", __FILE__, __LINE__);
      delete failed;
      return {};
    }
  } catch (const CLumoraException& e) {
    _Module.logger.write(e, __FILE__, __LINE__);
    return {};
  }
  std::shared_lock<std::shared_mutex> hold(lifetime_);
  if (!instance_ || instance_->stopping_) return {};
  return Use(instance_, std::move(hold));
}

void CDocumentMonitor::releaseInstance() {
  std::optional<CNamedMutex> guard;
  try {
    guard.emplace(kMonitorMutex, INFINITE);
  } catch (const CLumoraException& e) {
    _Module.logger.write(e, __FILE__, __LINE__);
  }
  ThreadHandles handles;
  {
    std::unique_lock<std::shared_mutex> hold(lifetime_);
    if (instance_) instance_->stopping_ = true;
    handles = handles_;
    handles_ = ThreadHandles{};
  }
  if (!handles.thread) return;
  _Module.logger.write("Stopping the document monitor.\n", __FILE__, __LINE__);
  // The thread deletes the monitor as it ends: it is never deleted under a
  // thread that still runs.
  if (!CDaemon::stop(&handles, kStopTimeout, false)) {
    _Module.logger.write("The document monitor did not end within 5000 ms; waiting for it.\n",
                         __FILE__, __LINE__);
    // A request in hand asks each neighbour once, each call bounded.
    const DWORD more = DWORD(2 * kNeighbourTimeout.count()) + kStopTimeout;
    if (WaitForSingleObject(handles.thread, more) == WAIT_TIMEOUT)
      _Module.logger.write("The document monitor did not end; it is left to end on its own.\n",
                           __FILE__, __LINE__);
  }
  CDaemon::closeHandles(&handles);
}

// ---------------------------------------------------------------- the monitor

CDocumentMonitor::CDocumentMonitor()
    : CDaemon("CDocumentMonitor", true, true, false),
      logger_("DOC", true, true),
      queue_(qorlumorasvc::documentQueuePath(), logger_),
      mimeTypes_(kNeighbourTimeout),
      thumbnails_(kNeighbourTimeout) {
  queuedEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  pauseEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // Before the thread starts: a hook may append as soon as the monitor is
  // handed out, and a load after that would lose its request.
  queue_.recover();
}

CDocumentMonitor::~CDocumentMonitor() {
  {
    // Callers that hold the monitor finish first.
    std::unique_lock<std::shared_mutex> hold(lifetime_);
    if (instance_ == this) instance_ = nullptr;
  }
  if (queuedEvent_) CloseHandle(queuedEvent_);
  if (pauseEvent_) CloseHandle(pauseEvent_);
  if (acknowledgement_) CloseHandle(acknowledgement_);
}

void CDocumentMonitor::hook(CDocumentRequest& request) {
  if (paused_ || stopping_) return;
  // One step against the thread's taking of requests out of the queue,
  // which follows their records' writing: a file whose record is being
  // written is found either in the store or in the queue.
  QOR::Mutex hold(queue_.lock());
  if (!queue_.hasQueue()) return;
  std::shared_ptr<CStore> store = getDocumentStore();
  std::string id;
  if (std::optional<CLumoraDocument> record = store->findDocument(request.filename)) {
    raiseDocumentActivity(request.filename, kDocumentUpdated);
    id = record->getId();
  } else {
    raiseDocumentActivity(request.filename, kDocumentAdded);
    fresh_.insert(request.filename);
    std::optional<std::string> queued = queue_.queuedId(request.filename);
    id = queued && !queued->empty() ? *queued : createGuidString();
  }
  request.id = id;
  queue_.append(request);
  SetEvent(queuedEvent_);
}

void CDocumentMonitor::togglePause(HANDLE acknowledgement) {
  {
    std::lock_guard<std::mutex> hold(acknowledgementLock_);
    if (acknowledgement_) CloseHandle(acknowledgement_);
    acknowledgement_ = nullptr;
    // A handle of its own: the caller may close its handle when it stops
    // waiting.
    if (acknowledgement)
      DuplicateHandle(GetCurrentProcess(), acknowledgement, GetCurrentProcess(), &acknowledgement_,
                      0, FALSE, DUPLICATE_SAME_ACCESS);
  }
  SetEvent(pauseEvent_);
}

void CDocumentMonitor::acknowledge() {
  std::lock_guard<std::mutex> hold(acknowledgementLock_);
  if (acknowledgement_) SetEvent(acknowledgement_);
}

bool CDocumentMonitor::initInstance() {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  try {
    const LONG interval = int32_t(qorlumorasvc::systemSettings()->getXPath(
        "/*/CIS/housekeeping/@interval", _variant_t("900000")));
    housekeepingInterval_ = interval > 0 ? interval : kDefaultHousekeepingInterval;
  } catch (const _com_error& e) {
    logger_.write("Cannot read the housekeeping interval: " + describe(e) + "\n");
  }
  logger_.write("Housekeeping interval set at: " + std::to_string(housekeepingInterval_ / 1000) +
                " seconds.\n");
  return true;
}

void CDocumentMonitor::exitInstance() {
  try {
    queue_.save();
  } catch (const _com_error& e) {
    logger_.write("Cannot save the document queue: " + describe(e) + "\n");
  }
  mimeTypes_.release();
  CoUninitialize();
}

DWORD CDocumentMonitor::run() {
  bool lastPaused = paused_;
  bool first = true;
  bool dirty = false;
  processedCount_ = 0;
  for (;;) {
    try {
      refillIfRenewed();
      if (processRequests()) return 0;
      if (paused_ != lastPaused) {
        lastPaused = paused_;
        acknowledge();
      }
      HANDLE events[3] = {getStopEvent(), queuedEvent_, pauseEvent_};
      DWORD timeout = first ? 0 : DWORD(housekeepingInterval_);
      // Refused records are written again in their time, housekeeping or not.
      bool retrying = false;
      if (holding_ && !paused_ && !first) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            retryAt_ - std::chrono::steady_clock::now());
        const DWORD retryIn = DWORD(std::max<int64_t>(0, left.count()));
        if (retryIn < timeout) {
          timeout = retryIn;
          retrying = true;
        }
      }
      const DWORD wait = WaitForMultipleObjects(3, events, FALSE, timeout);
      first = false;
      switch (wait) {
        case WAIT_OBJECT_0:
          return 0;
        case WAIT_OBJECT_0 + 1:
          dirty = true;
          if (gatherRequests()) return 0;
          break;
        case WAIT_OBJECT_0 + 2:
          paused_ = !paused_;
          break;
        case WAIT_TIMEOUT:
          if (retrying) break;
          if (dirty) {
            getDocumentStore()->commit();
            dirty = false;
          }
          housekeeping();
          break;
        default:
          throw CLumoraException(LONG(GetLastError()), "WaitForMultipleObjects failed");
      }
    } catch (const _com_error& e) {
      logger_.write("COM Exception in document processing loop! " + describe(e) + "\n", __FILE__,
                    __LINE__);
    } catch (const CLumoraException& e) {
      logger_.write("General Exception in document processing loop! " + e.getMessage() + "\n",
                    __FILE__, __LINE__);
    } catch (...) {
      logger_.write("General Exception in document processing loop!\n", __FILE__, __LINE__);
    }
  }
}

bool CDocumentMonitor::gatherRequests() {
  // The queued event is left alone: a wake per hook would cost a thread
  // switch per request, and the queue is read once the time is up.
  HANDLE events[2] = {getStopEvent(), pauseEvent_};
  switch (WaitForMultipleObjects(2, events, FALSE, DWORD(kGatherTime.count()))) {
    case WAIT_OBJECT_0:
      return true;
    case WAIT_OBJECT_0 + 1:
      paused_ = !paused_;
      return false;
    case WAIT_TIMEOUT:
      return false;
    default:
      throw CLumoraException(LONG(GetLastError()), "WaitForMultipleObjects failed");
  }
}

bool CDocumentMonitor::processRequests() {
  // While the store refuses, the requests wait for their time.
  if (holding_ && std::chrono::steady_clock::now() < retryAt_) return false;
  const std::vector<MSXML2::IXMLDOMNodePtr> nodes = queue_.requests();
  // Nothing left that the store refused (cleared meanwhile): no retry waits.
  if (nodes.empty()) holding_ = false;
  std::vector<Answered> answered;
  bool stop = false;
  for (const MSXML2::IXMLDOMNodePtr& node : nodes) {
    if (paused_) break;
    // A stop that has begun takes no further request, even before the stop
    // event is set: what is left stays queued for the next start.
    if (stopping_) {
      stop = true;
      break;
    }
    HANDLE events[2] = {getStopEvent(), pauseEvent_};
    const DWORD wait = WaitForMultipleObjects(2, events, FALSE, 0);
    if (wait == WAIT_OBJECT_0) {
      stop = true;
      break;
    }
    if (wait == WAIT_OBJECT_0 + 1) {
      paused_ = !paused_;
      continue;
    }
    try {
      CDocumentRequest request(node);
      // The neighbours may take their time: asked before any record is
      // touched, and outside the transaction of the records.
      std::string contentType = contentTypeOf(request.filename);
      std::string thumbnailFlag = thumbnailFlagOf(request.filename);
      answered.push_back(
          Answered{std::move(request), node, std::move(contentType), std::move(thumbnailFlag)});
    } catch (...) {
      logFailure();
      queue_.remove(node);
    }
    if (answered.size() >= kRequestsPerCommit) {
      const bool written = writeRequests(answered);
      answered.clear();
      // The store refused: the rest wait in the queue with these.
      if (!written) return stop;
    }
  }
  // Requests already answered are written even on the way out.
  writeRequests(answered);
  return stop;
}

void CDocumentMonitor::logFailure() {
  try {
    throw;
  } catch (const _com_error& e) {
    logger_.write("COM Exception processing document: " + describe(e) + "\n", __FILE__, __LINE__);
  } catch (const CLumoraException& e) {
    logger_.write("General Exception processing document: " + e.getMessage() + "\n", __FILE__,
                  __LINE__);
  } catch (const CLumoraDocumentException& e) {
    logger_.write("General Exception processing document: " + e.getMessage() + "\n", __FILE__,
                  __LINE__);
  } catch (const std::exception& e) {
    logger_.write("General Exception processing document: " + std::string(e.what()) + "\n",
                  __FILE__, __LINE__);
  } catch (...) {
    // Never out of a run of writes whose transaction is open.
    logger_.write("General Exception processing document.\n", __FILE__, __LINE__);
  }
}

bool CDocumentMonitor::writeRequests(const std::vector<Answered>& requests) {
  if (requests.empty()) return true;
  std::shared_ptr<CStore> store;
  try {
    store = getDocumentStore();
  } catch (...) {
    // Without a store nothing is written, and nothing may be lost: the
    // requests wait for a store that starts.
    std::string cause;
    if (!passingFailure(&cause)) {
      try {
        throw;
      } catch (const CLumoraException& e) {
        cause = e.getMessage() + ": " + hexCode(HRESULT(e.getCode()));
      } catch (...) {
        cause = "the document store cannot start";
      }
    }
    holdBack(cause);
    return false;
  }
  // One commit for the requests that waited together instead of one each:
  // a first indexing queues documents faster than one commit per document
  // keeps up with. They leave the queue only once committed, so a process
  // killed meanwhile finds them queued at its next start. A new file that
  // waited alone is written in one too: the insert's own reads then run
  // inside the write it commits with, instead of each opening a read
  // transaction of its own first. An update alone is not: each counts
  // towards a compaction, which cannot run inside a transaction.
  bool oneTransaction = requests.size() > 1;
  if (!oneTransaction) {
    QOR::Mutex hold(queue_.lock());
    oneTransaction = fresh_.count(requests.front().request.filename) > 0;
  }
  auto* jet = oneTransaction ? dynamic_cast<CJetADOStore*>(store.get()) : nullptr;
  if (jet && jet->beginBatch()) {
    enum Outcome { kWaiting, kWritten, kFailed };
    std::vector<Outcome> outcome(requests.size(), kWaiting);
    std::string cause;
    for (size_t i = 0; i < requests.size() && cause.empty(); ++i) {
      try {
        writeRecord(*store, requests[i]);
        outcome[i] = kWritten;
      } catch (...) {
        if (!passingFailure(&cause)) {
          logFailure();
          outcome[i] = kFailed;
        }
      }
    }
    if (jet->endBatch()) {
      for (size_t i = 0; i < requests.size(); ++i) {
        if (outcome[i] == kWaiting) continue;
        if (outcome[i] == kWritten) ++processedCount_;
        queue_.remove(requests[i].node);
      }
      if (!cause.empty()) {
        forgetDocumentStore(store);
        holdBack(cause);
        return false;
      }
      writtenAgain();
      return true;
    }
    // Rolled back: each is written on its own below.
  }
  for (const Answered& a : requests) {
    try {
      writeRecord(*store, a);
      ++processedCount_;
    } catch (...) {
      std::string cause;
      if (passingFailure(&cause)) {
        forgetDocumentStore(store);
        holdBack(cause);
        return false;
      }
      logFailure();
    }
    queue_.remove(a.node);
  }
  writtenAgain();
  return true;
}

bool CDocumentMonitor::takeStoreRenewal() { return g_storeRenewed.exchange(false); }

void CDocumentMonitor::refillIfRenewed() {
  if (std::chrono::steady_clock::now() < refillAt_ || !takeStoreRenewal()) return;
  try {
    refillStore();
    return;
  } catch (const _com_error& e) {
    logger_.write("The new document store cannot be filled yet: " + describe(e) + "\n", __FILE__, __LINE__);
  } catch (const CLumoraException& e) {
    logger_.write("The new document store cannot be filled yet: " + e.getMessage() + "\n", __FILE__,
                  __LINE__);
  } catch (...) {
    logger_.write("The new document store cannot be filled yet.\n", __FILE__, __LINE__);
  }
  g_storeRenewed = true;
  refillAt_ = std::chrono::steady_clock::now() + kMaxRetryDelay;
}

bool CDocumentMonitor::passingFailure(std::string* cause) {
  LONG code = 0;
  std::string what;
  try {
    throw;
  } catch (const CLumoraStorageException& e) {
    code = e.getCode();
    what = e.getMessage();
  } catch (const _com_error& e) {
    code = e.Error();
    what = e.Description().str();
  } catch (...) {
    return false;
  }
  // A damaged store is made anew by its next start: what it refused waits.
  if (!isPassingStoreFailure(code) && !isDamagedStoreFailure(code)) return false;
  *cause = what + ": " + hexCode(HRESULT(code)) + " " + _com_error(HRESULT(code)).ErrorMessage();
  return true;
}

void CDocumentMonitor::holdBack(const std::string& cause) {
  ++refusals_;
  if (!holding_) {
    holding_ = true;
    retryDelay_ = kFirstRetryDelay;
    logger_.write("The document store refuses records for now (" + cause +
                      "); the requests stay queued and are written again later.\n",
                  __FILE__, __LINE__);
  } else {
    retryDelay_ = std::min(retryDelay_ * 2, kMaxRetryDelay);
  }
  retryAt_ = std::chrono::steady_clock::now() + retryDelay_;
}

void CDocumentMonitor::writtenAgain() {
  if (!holding_) return;
  logger_.write("The document store takes records again, after " + std::to_string(refusals_) +
                    " refused attempts.\n",
                __FILE__, __LINE__);
  holding_ = false;
  refusals_ = 0;
}

std::string CDocumentMonitor::contentTypeOf(const std::string& path) {
  try {
    return mimeTypes_.getMimeType(getFileExtension(path));
  } catch (const _com_error& e) {
    logger_.write("MIME type look-up failed for " + path + ": " + describe(e) +
                      "; the record gets application/octet-stream.\n",
                  __FILE__, __LINE__);
    return "application/octet-stream";
  }
}

std::string CDocumentMonitor::thumbnailFlagOf(const std::string& path) {
  try {
    return thumbnails_.isThumbnailable(path) ? "2" : "0";
  } catch (const _com_error& e) {
    logger_.write("isThumbnailable failed for " + path + ": " + describe(e) +
                      "; the record gets thumbnail-flag 0.\n",
                  __FILE__, __LINE__);
    return "0";
  }
}

void CDocumentMonitor::writeRecord(CStore& store, const Answered& answered) {
  const CDocumentRequest& request = answered.request;
  const std::string& key = request.filename;
  const std::string& contentType = answered.contentType;
  const std::string& thumbnailFlag = answered.thumbnailFlag;
  // No lock against the hook is needed for the store's writes: a request
  // leaves the queue only after its record is written (and committed), and
  // the hook looks in the store and then in the queue under the queue's
  // lock, so it finds the file in one or the other. Holding the queue's
  // lock here kept each hook waiting for a whole record.
  const std::string force = request.force ? "true" : "false";
  // A new record in one parse rather than a property at a time.
  auto added = [&] {
    return CLumoraDocument(key, {{"id", request.id},
                                 {"catalog-type", request.catalogType},
                                 {"content-type", contentType},
                                 {"thumbnail-flag", thumbnailFlag},
                                 {"force-thumbnail", force}});
  };
  // A file its hook found without a record most likely still has none:
  // the insert alone answers that, without a look-up first (a first
  // indexing is all new files). One that got a record meanwhile is
  // updated as any other.
  bool fresh = false;
  {
    QOR::Mutex hold(queue_.lock());
    fresh = fresh_.erase(key) > 0;
  }
  if (fresh) {
    CLumoraDocument document = added();
    if (store.insertNewDocument(document)) return;
  }
  if (std::optional<CLumoraDocument> record = store.findDocument(key)) {
    record->setProperty("content-type", contentType);
    record->setProperty("thumbnail-flag", thumbnailFlag);
    record->setProperty("force-thumbnail", force);
    store.updateDocument(*record);
  } else {
    CLumoraDocument document = added();
    store.insertDocument(document);
  }
}

void CDocumentMonitor::clearDocuments(const std::string& xml) {
  try {
    MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(true);
    document->setProperty("SelectionLanguage", "XPath");
    document->loadXML(xml);
    std::vector<std::string> types;
    MSXML2::IXMLDOMNodeListPtr catalogs = document->selectNodes("/*/catalog");
    while (MSXML2::IXMLDOMElementPtr catalog = catalogs->nextNode()) {
      _variant_t type = catalog->getAttribute("catalog-type");
      const std::string text = type.vt == VT_BSTR ? type.bstrVal : std::string();
      // Only the kinds of the catalog type table have records of their own.
      if (!CCatalogAccessor::findCatalogType(text)) {
        logger_.write("clearDocuments: no catalog kind is \"" + text + "\"; skipped.\n");
        continue;
      }
      types.push_back(text);
    }
    if (types.empty()) return;
    // Each kind's text is bound to its statement, never written into it.
    std::string sql = "delete from Documents";
    for (size_t i = 0; i < types.size(); ++i)
      sql += std::string(i == 0 ? " where " : " or ") + "CatalogType = ?";
    logger_.write("clearDocuments generated sql: " + sql + "\n");
    std::shared_ptr<CStore> store = getDocumentStore();
    auto* database = dynamic_cast<CADOStore*>(store.get());
    if (!database) {
      logger_.write("clearDocuments: the document store takes no SQL.\n");
      return;
    }
    try {
      logger_.write("clearDocuments executing sql.\n");
      {
        CADOStore::CExclusiveLock hold(*database);
        for (const std::string& type : types)
          database->execute("delete from Documents where CatalogType = ?", type);
      }
      logger_.write("clearDocuments requesting compaction.\n");
      database->compact(10);
      logger_.write("clearDocuments complete.\n");
    } catch (const _com_error& e) {
      logger_.write("clearDocuments database operation _com_error: " + describe(e) + "\n");
    }
  } catch (const _com_error& e) {
    logger_.write("clearDocuments _com_error: " + describe(e) + "\n");
  } catch (const CLumoraException& e) {
    logger_.write("clearDocuments: " + e.getMessage() + "\n");
  }
}
