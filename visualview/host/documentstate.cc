/*
 * Gets a missing thumbnail made by the thumbnail service while the view goes on showing the kind's
 * default picture. Each worker thread registers its document with the one monitor, queues a
 * request and waits; the monitor hears the service's activity events and wakes the workers waiting
 * for that path. The monitor pointer and its waiting map are shared between threads and guarded by
 * g_monitorLock. The monitor has to be started before workers can wait, and stopping it wakes
 * those still waiting.
 */
#include "visualview/host/documentstate.h"

#include "platform/com/com.h"
#include "platform/com/ocidl.h"
#include "platform/win/kernel.h"
#include "visualview/host/documents.h"

#include <unistd.h>

#include <mutex>
#include <vector>

namespace {

// Guards the monitor pointer and its waiting workers.
std::mutex g_monitorLock;
// Owned here: set by startDocumentStateMonitor, deleted by stopDocumentStateMonitor.
CDocumentStateMonitor* g_monitor = nullptr;

// Serialises the workers' checks of the thumbnail service.
std::mutex g_serviceCheckLock;

// How long a worker waits, 60000 ms being one minute. Atomic because workers read it while
// setWaitBound may change it.
std::atomic<long long> g_waitBoundMs{60000};

}  // namespace

std::atomic<int> CDocumentStateWorker::live_{0};

// ------------------------------------------------------------ worker

CDocumentStateWorker::CDocumentStateWorker(CResultDocument& document, int documentIndex, int width, int height)
    : CThumbnailWorker(document, documentIndex, width, height, true) {
  ++live_;
  try {
    // run and its helpers work on these copies taken at construction, and do not go back to the
    // document.
    documentPath_ = document.getPath();
    thumbnailToShow_ = document.getThumbnail();
  } catch (...) {
  }
  try {
    thumbnailFile_ = document.getThumbnailFile();
  } catch (...) {
    // With no name, run skips the service and goes straight to the picture chosen above.
    thumbnailFile_.clear();
  }
  id_ = document.getAttribute("id");
  catalogType_ = document.getAttribute("catalog-type");
  // Both events reset themselves and start unset. One that is set before the wait begins stays
  // set, so an early answer is not lost.
  madeEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  cancelEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

CDocumentStateWorker::~CDocumentStateWorker() {
  if (madeEvent_) CloseHandle(madeEvent_);
  if (cancelEvent_) CloseHandle(cancelEvent_);
  if (accessor_) accessor_->Release();
  --live_;
}

// Lowers ASCII letters only, so "/A/B.TXT" and "/a/b.txt" share a key; other bytes stay.
// Registering, unregistering and the event lookup must all use it or they would miss each other.
std::string CDocumentStateWorker::keyOf(const std::string& path) {
  std::string key = path;
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

void CDocumentStateWorker::setWaitBound(std::chrono::milliseconds bound) { g_waitBoundMs = bound.count(); }

void CDocumentStateWorker::cancel() {
  CThumbnailWorker::cancel();
  // Ends a running waitForThumbnail at once; otherwise the worker would sit there until the bound.
  if (cancelEvent_) SetEvent(cancelEvent_);
}

bool CDocumentStateWorker::initInstance() {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  return true;
}

void CDocumentStateWorker::exitInstance() {
  // The accessor belongs to this thread's apartment.
  if (accessor_) accessor_->Release();
  // Cleared so that the destructor does not release it a second time. The release itself has to
  // come before CoUninitialize.
  accessor_ = nullptr;
  CoUninitialize();
}

void CDocumentStateWorker::fetch() { loadImage(thumbnailToShow_); }

IThumbnailMonitorAccessor* CDocumentStateWorker::getAccessor() {
  // Created at first use and kept, so it belongs to the worker's thread and must not be asked for
  // from another one.
  if (!accessor_) {
    IUnknown* object = nullptr;
    ComCheck(CoCreateInstance(CLSID_ThumbnailMonitorAccessor, nullptr, CLSCTX_ALL, IID_IUnknown,
                              reinterpret_cast<void**>(&object)));
    HRESULT hr = OleRun(object);
    if (SUCCEEDED(hr)) {
      hr = object->QueryInterface(IID_IThumbnailMonitorAccessor, reinterpret_cast<void**>(&accessor_));
    }
    // The first reference is given back before the check below can raise, so a failed start leaks
    // nothing.
    object->Release();
    ComCheck(hr);
  }
  return accessor_;
}

bool CDocumentStateWorker::isThumbnailServiceUsable() {
  // Usable means enabled, not paused, running and with JIT requests enabled, asked in that order
  // up to the first no. A failing call raises, which run treats like an unusable service.
  std::lock_guard<std::mutex> hold(g_serviceCheckLock);
  IThumbnailMonitorAccessor* accessor = getAccessor();
  LONG flag = 0;
  ComCheck(accessor->get_enabled(&flag));
  if (flag == 0) return false;
  ComCheck(accessor->get_paused(&flag));
  if (flag != 0) return false;
  ComCheck(accessor->get_running(&flag));
  if (flag == 0) return false;
  ComCheck(accessor->get_jitEnabled(&flag));
  return flag != 0;
}

void CDocumentStateWorker::dequeue() {
  try {
    if (accessor_) accessor_->dequeueJITRequest(documentPath_, id_, catalogType_);
  } catch (...) {
  }
}

bool CDocumentStateWorker::waitForThumbnail() {
  // The cancel event stands first because the lowest index wins when both are set. Index 1, the
  // thumbnail made, is therefore WAIT_OBJECT_0 + 1.
  const HANDLE events[2] = {cancelEvent_, madeEvent_};
  const long long bound = g_waitBoundMs.load();
  const DWORD result = WaitForMultipleObjects(2, events, FALSE, static_cast<DWORD>(bound));
  if (result == WAIT_OBJECT_0 + 1 && !isCancelled()) {
    thumbnailToShow_ = thumbnailFile_;
    return true;
  }
  // Cancelled, the monitor stopped, or no answer in time.
  dequeue();
  return false;
}

DWORD CDocumentStateWorker::run() {
  bool registered = false;
  try {
    if (!thumbnailFile_.empty()) {
      if (isCancelled()) {
        tellFinished();
        return 0;
      }
      if (access(thumbnailFile_.c_str(), F_OK) == 0) {
        thumbnailToShow_ = thumbnailFile_;
      } else if (isThumbnailServiceUsable()) {
        if (!isCancelled()) {
          // The default picture is delivered first, since the wait below can last up to the bound.
          loadImage(defaultThumbnailPath());
          deliver();
        }
        // Registered before the request is queued: a quick answer could otherwise arrive while the
        // monitor does not know this worker.
        registered = CDocumentStateMonitor::registerWorker(this);
        if (!registered) {
          // Nobody would wake the wait: the kind's picture stays.
          tellFinished();
          return 0;
        }
        const HRESULT queued = getAccessor()->queueJITRequest(documentPath_, id_, catalogType_);
        if (SUCCEEDED(queued)) {
          const bool made = waitForThumbnail();
          CDocumentStateMonitor::unregisterWorker(this);
          registered = false;
          if (!made) {
            // The default picture is already on show, so the worker only reports that it is done.
            tellFinished();
            return 0;
          }
        } else {
          CDocumentStateMonitor::unregisterWorker(this);
          registered = false;
        }
      }
    }
  } catch (...) {
    // The map holds a plain pointer to this worker, so it must be taken out on every way on from
    // here.
    if (registered) CDocumentStateMonitor::unregisterWorker(this);
  }
  // Reached with a thumbnail that was there or has just been made, and also without a name, with
  // an unusable service, a refused request or an exception; thumbnailToShow_ holds the matching
  // picture.
  return CThumbnailWorker::run();
}

// ------------------------------------------------------------ monitor

CDocumentStateMonitor::CDocumentStateMonitor() {
  try {
    dom_ = MSXML2::createDOMDocument(false);
    dom_->setProperty("SelectionLanguage", "XPath");
  } catch (const _com_error&) {
    // Without a parser the monitor still runs, but ignores each event.
    dom_ = nullptr;
  }
}

CDocumentStateMonitor::~CDocumentStateMonitor() {
  {
    std::lock_guard<std::mutex> hold(g_monitorLock);
    endWaiters();
  }
  disconnect();
}

void CDocumentStateMonitor::connect() {
  if (!activity_ && !sink_) {
    IUnknown* object = nullptr;
    if (FAILED(CoCreateInstance(CLSID_ThumbnailActivityMonitor, nullptr, CLSCTX_ALL, IID_IUnknown,
                                reinterpret_cast<void**>(&object)))) {
      return;  // no service: a silent monitor
    }
    HRESULT hr = OleRun(object);
    if (SUCCEEDED(hr)) hr = object->QueryInterface(IID_IDocumentActivity, reinterpret_cast<void**>(&activity_));
    object->Release();
    if (FAILED(hr)) {
      activity_ = nullptr;
      return;
    }
    try {
      ComCheck(CComObject<CThumbnailActivitySink>::CreateInstance(&sink_));
      // An ATL object starts with no references; this one is released in disconnect.
      sink_->AddRef();
      sink_->owner = this;
      ComCheck(AtlAdvise(activity_, sink_->GetUnknown(), DIID__IDocumentActivityEvents, &cookie_));
    } catch (const _com_error&) {
      // Undoes a half-made connection before the error goes on to startDocumentStateMonitor, which
      // answers false.
      disconnect();
      throw;
    }
  }
  if (activity_) ComCheck(activity_->put_interval(0));
}

void CDocumentStateMonitor::disconnect() {
  if (sink_) {
    // Cut first, so an event that still reaches the sink finds no monitor. All members are cleared
    // here, so a second call does nothing.
    sink_->owner = nullptr;
    if (cookie_ && activity_) AtlUnadvise(activity_, DIID__IDocumentActivityEvents, cookie_);
    cookie_ = 0;
    sink_->Release();
    sink_ = nullptr;
  }
  if (activity_) activity_->Release();
  activity_ = nullptr;
}

void CDocumentStateMonitor::onDocumentActivity(const std::string& xml) {
  try {
    if (!dom_ || dom_->loadXML(xml) != VARIANT_TRUE) return;
    MSXML2::IXMLDOMElementPtr state = dom_->selectSingleNode("//document-state");
    if (!state) return;
    _variant_t reason = state->getAttribute("reason");
    _variant_t number;
    // The attribute is text, so "3" is converted to a number first. Events with another reason, or
    // none, wake nobody.
    if (FAILED(VariantChangeType(&number, &reason, 0, VT_I2)) || number.iVal != 3) return;
    _variant_t path = state->getAttribute("path");
    if (path.vt != VT_BSTR) return;
    // Held while the events are set: a worker leaves the map under the same lock, so its handle is
    // still open here.
    std::lock_guard<std::mutex> hold(g_monitorLock);
    auto range = waiting_.equal_range(CDocumentStateWorker::keyOf(path.bstrVal));
    for (auto it = range.first; it != range.second; ++it) SetEvent(it->second->madeEvent_);
  } catch (const _com_error&) {
  }
}

// The caller holds g_monitorLock. Workers see the cancel event and finish as if cancelled.
void CDocumentStateMonitor::endWaiters() {
  for (auto& [key, worker] : waiting_) SetEvent(worker->cancelEvent_);
  waiting_.clear();
}

bool CDocumentStateMonitor::registerWorker(CDocumentStateWorker* worker) {
  std::lock_guard<std::mutex> hold(g_monitorLock);
  // Without a monitor no event would ever come, so run must not start to wait.
  if (!g_monitor) return false;
  g_monitor->waiting_.emplace(CDocumentStateWorker::keyOf(worker->documentPath_), worker);
  return true;
}

void CDocumentStateMonitor::unregisterWorker(CDocumentStateWorker* worker) {
  std::lock_guard<std::mutex> hold(g_monitorLock);
  if (!g_monitor) return;
  auto range = g_monitor->waiting_.equal_range(CDocumentStateWorker::keyOf(worker->documentPath_));
  for (auto it = range.first; it != range.second; ++it) {
    // Several workers may wait for the same path, so the pointer decides which entry goes.
    if (it->second == worker) {
      g_monitor->waiting_.erase(it);
      return;
    }
  }
}

int CDocumentStateMonitor::waitingCount() {
  std::lock_guard<std::mutex> hold(g_monitorLock);
  return g_monitor ? static_cast<int>(g_monitor->waiting_.size()) : 0;
}

bool startDocumentStateMonitor() {
  {
    std::lock_guard<std::mutex> hold(g_monitorLock);
    if (g_monitor) return true;
  }
  auto* monitor = new CDocumentStateMonitor();
  try {
    monitor->connect();
  } catch (const _com_error&) {
    delete monitor;
    return false;
  }
  std::lock_guard<std::mutex> hold(g_monitorLock);
  // Published only once connect has returned, so workers never register with a half-connected
  // monitor. Without the service connect returns quietly, and the answer is still true.
  g_monitor = monitor;
  return true;
}

void stopDocumentStateMonitor() {
  CDocumentStateMonitor* monitor = nullptr;
  {
    std::lock_guard<std::mutex> hold(g_monitorLock);
    monitor = g_monitor;
    // Cleared under the lock together with the waiters, so no worker can register between the two
    // steps.
    g_monitor = nullptr;
    if (monitor) monitor->endWaiters();
  }
  // Outside the lock, because the destructor takes the same non-recursive mutex and would block
  // for ever.
  delete monitor;
}

// ------------------------------------------------------------ sink

HRESULT CThumbnailActivitySink::documentActivity(BSTR xml) {
  if (owner) owner->onDocumentActivity(xml);
  return S_OK;
}
