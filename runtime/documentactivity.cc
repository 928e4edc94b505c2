#include "runtime/documentactivity.h"

#include "runtime/locks.h"

#include <map>

namespace {

constexpr const char kEmptyBatch[] = "<document-activity new=''/>";
constexpr DWORD kStopTimeout = 5000;

// The activity threads of the process by registration number, and the lock
// that guards the registry and every batch document.
struct Registry {
  QOR::CriticalSection lock;
  std::map<int, CDocumentActivityDaemon*> daemons;
  int next = 1;
};

Registry& registry() {
  static Registry* instance = new Registry;
  return *instance;
}

}  // namespace

const char* documentActivityReasonText(unsigned short reason) {
  switch (reason) {
    case kDocumentAdded:
      return "added";
    case kDocumentUpdated:
      return "updated";
    case kDocumentDeleted:
      return "deleted";
    case kDocumentThumbnailed:
      return "thumbnailed";
    default:
      return "unknown";
  }
}

namespace {

void raise(const DocumentActivity& activity) {
  Registry& r = registry();
  QOR::Mutex hold(r.lock);
  for (auto& [number, daemon] : r.daemons) daemon->add(activity);
}

}  // namespace

void raiseDocumentActivity(const std::string& path, unsigned short reason) {
  DocumentActivity activity;
  activity.path = path;
  activity.reason = reason;
  raise(activity);
}

void raiseThumbnailedActivity(const std::string& path, const std::string& thumbnailPath,
                              bool success) {
  DocumentActivity activity;
  activity.path = path;
  activity.reason = kDocumentThumbnailed;
  activity.thumbnailed = true;
  activity.thumbnailPath = thumbnailPath;
  activity.success = success;
  raise(activity);
}

// ---------------------------------------------------------------- the thread

CDocumentActivityDaemon::CDocumentActivityDaemon(Deliver deliver, HANDLE deliveryMutex,
                                                 CSimpleLogger& logger)
    : CDaemon("CDocumentActivityDaemon", false, true, false),
      deliveryMutex_(deliveryMutex),
      deliver_(std::move(deliver)),
      logger_(logger) {
  activityEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  intervalEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  resetEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  timer_ = CreateWaitableTimerW(nullptr, TRUE, nullptr);
  // Made here, not on the thread: activities may arrive before it runs.
  batch_ = MSXML2::createDOMDocument(true);
  batch_->setProperty("SelectionLanguage", "XPath");
  batch_->loadXML(kEmptyBatch);
}

CDocumentActivityDaemon::~CDocumentActivityDaemon() {
  for (HANDLE h : {activityEvent_, intervalEvent_, resetEvent_, timer_})
    if (h) CloseHandle(h);
}

void CDocumentActivityDaemon::setInterval(LONG milliseconds) {
  interval_ = milliseconds;
  SetEvent(intervalEvent_);
}

void CDocumentActivityDaemon::reset() { SetEvent(resetEvent_); }

void CDocumentActivityDaemon::add(const DocumentActivity& activity) {
  try {
    MSXML2::IXMLDOMElementPtr root = batch_->get_documentElement();
    // A subscriber that is not delivered to for long keeps the newest only.
    if (held_ >= kMaxBatchActivities) {
      root->removeChild(root->get_firstChild());
      --held_;
    }
    MSXML2::IXMLDOMElementPtr state = batch_->createElement("document-state");
    state->setAttribute("path", _variant_t(activity.path));
    state->setAttribute("reason", _variant_t(int32_t(activity.reason)));
    state->setAttribute("reason-text", _variant_t(documentActivityReasonText(activity.reason)));
    if (activity.thumbnailed) {
      state->setAttribute("tpath", _variant_t(activity.thumbnailPath));
      state->setAttribute("success", _variant_t(activity.success ? "true" : "false"));
    }
    root->appendChild(state);
    ++held_;
    // Only the first activity of a batch gives the thread something to do
    // (it schedules the delivery, which takes every later one along), or
    // each one at an interval of 0: waking it for every document of a run
    // cost each subscriber a thread switch per document.
    if (interval_ != 0 && !fresh_) return;
  } catch (const _com_error& e) {
    logger_.write(e, __FILE__, __LINE__);
    return;
  }
  SetEvent(activityEvent_);
}

void CDocumentActivityDaemon::loadEmptyBatch() {
  // A new root in place of the delivered one: parsing the empty batch again
  // for every delivery cost each subscriber a parse per document.
  MSXML2::IXMLDOMElementPtr root = batch_->createElement("document-activity");
  root->setAttribute("new", _variant_t(""));
  batch_->replaceChild(root, batch_->get_documentElement());
  held_ = 0;
  fresh_ = true;
}

bool CDocumentActivityDaemon::initInstance() {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  return true;
}

void CDocumentActivityDaemon::exitInstance() {
  CancelWaitableTimer(timer_);
  CoUninitialize();
}

void CDocumentActivityDaemon::timerDue(void* self, DWORD, DWORD) {
  static_cast<CDocumentActivityDaemon*>(self)->deliver();
}

void CDocumentActivityDaemon::schedule(LONG interval) {
  if (interval <= 0) {
    CancelWaitableTimer(timer_);
    deliver();
    return;
  }
  const int64_t due = -int64_t(interval) * 10000;
  SetWaitableTimer(timer_, &due, 0, &CDocumentActivityDaemon::timerDue, this, FALSE);
}

DWORD CDocumentActivityDaemon::run() {
  Registry& r = registry();
  HANDLE events[4] = {getStopEvent(), activityEvent_, intervalEvent_, resetEvent_};
  for (;;) {
    const DWORD wait = WaitForMultipleObjectsEx(4, events, FALSE, INFINITE, TRUE);
    switch (wait) {
      case WAIT_OBJECT_0:
        return 0;
      case WAIT_OBJECT_0 + 1: {
        const LONG interval = interval_;
        if (interval == 0) {
          deliver();
          break;
        }
        bool first = false;
        {
          QOR::Mutex hold(r.lock);
          if (fresh_) {
            batch_->get_documentElement()->removeAttribute("new");
            fresh_ = false;
            first = true;
          }
        }
        // Without "new" a delivery is already pending.
        if (first) schedule(interval);
        break;
      }
      case WAIT_OBJECT_0 + 2: {
        // A pending delivery keeps its batch and comes one new interval
        // after the change.
        bool pending = false;
        {
          QOR::Mutex hold(r.lock);
          pending = !fresh_;
        }
        CancelWaitableTimer(timer_);
        if (pending) schedule(interval_);
        break;
      }
      case WAIT_OBJECT_0 + 3: {
        CancelWaitableTimer(timer_);
        QOR::Mutex hold(r.lock);
        loadEmptyBatch();
        break;
      }
      case WAIT_IO_COMPLETION:
        break;
      default:
        logger_.write("CDocumentActivityDaemon: the wait failed, error = " +
                                 std::to_string(GetLastError()) + "\n",
                             __FILE__, __LINE__);
        return 1;
    }
  }
}

void CDocumentActivityDaemon::deliver() {
  HANDLE events[2] = {getStopEvent(), deliveryMutex_};
  const DWORD wait = WaitForMultipleObjects(2, events, FALSE, INFINITE);
  if (wait != WAIT_OBJECT_0 + 1 && wait != WAIT_ABANDONED_0 + 1) return;
  std::string text;
  {
    Registry& r = registry();
    QOR::Mutex hold(r.lock);
    try {
      if (batch_->get_documentElement()->hasChildNodes() == VARIANT_TRUE) text = batch_->get_xml();
      loadEmptyBatch();
    } catch (const _com_error& e) {
      logger_.write(e, __FILE__, __LINE__);
    }
  }
  if (!text.empty()) deliver_(text);
  ReleaseMutex(deliveryMutex_);
}

// ---------------------------------------------------------------- the subscription

HRESULT CDocumentActivitySubscription::start(CDocumentActivityDaemon::Deliver deliver) {
  if (daemon_) return E_UNEXPECTED;
  deliveryMutex_ = CreateMutexW(nullptr, TRUE, nullptr);
  if (!deliveryMutex_) return E_FAIL;
  daemon_ = new CDocumentActivityDaemon(std::move(deliver), deliveryMutex_, logger_);
  if (!daemon_->start(&handles_, THREAD_PRIORITY_NORMAL)) {
    delete daemon_;
    daemon_ = nullptr;
    ReleaseMutex(deliveryMutex_);
    CloseHandle(deliveryMutex_);
    deliveryMutex_ = nullptr;
    return E_FAIL;
  }
  {
    Registry& r = registry();
    QOR::Mutex hold(r.lock);
    registration_ = r.next++;
    r.daemons[registration_] = daemon_;
  }
  ReleaseMutex(deliveryMutex_);
  return S_OK;
}

void CDocumentActivitySubscription::stop() {
  if (!daemon_) return;
  // No delivery is in progress from here on.
  WaitForSingleObject(deliveryMutex_, INFINITE);
  {
    Registry& r = registry();
    QOR::Mutex hold(r.lock);
    r.daemons.erase(registration_);
  }
  if (!CDaemon::stop(&handles_, kStopTimeout, false))
    WaitForSingleObject(handles_.thread, INFINITE);
  CDaemon::closeHandles(&handles_);
  delete daemon_;
  daemon_ = nullptr;
  ReleaseMutex(deliveryMutex_);
  CloseHandle(deliveryMutex_);
  deliveryMutex_ = nullptr;
}

HRESULT CDocumentActivitySubscription::getInterval(LONG* value) const {
  if (!value) return E_POINTER;
  if (!daemon_) return E_UNEXPECTED;
  *value = daemon_->getInterval();
  return S_OK;
}

HRESULT CDocumentActivitySubscription::putInterval(LONG value) {
  if (!daemon_) return E_UNEXPECTED;
  daemon_->setInterval(value);
  return S_OK;
}

HRESULT CDocumentActivitySubscription::reset() {
  if (!daemon_) return E_UNEXPECTED;
  daemon_->reset();
  return S_OK;
}
