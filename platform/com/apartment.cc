// Apartments: an STA runs its COM calls on its own thread, from its message
// loop or while it waits for its own outgoing calls; the MTA runs them on
// a worker pool, or on a thread of the MTA that is their connection's.
#include "platform/com/internal.h"
#include "platform/win/callcontext.h"
#include "platform/win/kernel.h"
#include "platform/win/msgloop.h"

namespace com::detail {

namespace {

struct ApartmentSource {
  GSource base;
  Apartment* apartment;
};

void runPoolTask(gpointer data, gpointer) {
  enterPoolThread();
  std::unique_ptr<Task> task(static_cast<Task*>(data));
  (*task)();
}

thread_local MtaTaskTarget* tMtaTaskTarget = nullptr;
thread_local bool tRunInThisSta = false;

GThreadPool* pool() {
  ProcessState& ps = processState();
  std::lock_guard<std::mutex> hold(ps.busMutex);
  if (!ps.pool) ps.pool = g_thread_pool_new(&runPoolTask, nullptr, -1, FALSE, nullptr);
  return ps.pool;
}

}  // namespace

GSourceFuncs Apartment::sourceFuncs_ = {&Apartment::sourcePrepare, &Apartment::sourceCheck,
                                        &Apartment::sourceDispatch, nullptr, nullptr, nullptr};

std::shared_ptr<Apartment> Apartment::createSTA() {
  std::shared_ptr<Apartment> apartment(new Apartment(Kind::STA));
  apartment->threadId_ = GetCurrentThreadId();
  apartment->comContext_ = g_main_context_new();
  apartment->loopContext_ = g_main_context_ref(GetThreadMainContext());
  apartment->comSource_ = apartment->makeSource(apartment->comContext_);
  apartment->loopSource_ = apartment->makeSource(apartment->loopContext_);
  return apartment;
}

std::shared_ptr<Apartment> Apartment::mta() {
  ProcessState& ps = processState();
  std::lock_guard<std::mutex> hold(ps.busMutex);
  if (!ps.mta) ps.mta.reset(new Apartment(Kind::MTA));
  return ps.mta;
}

Apartment::~Apartment() {
  for (GSource* source : {comSource_, loopSource_}) {
    if (!source) continue;
    g_source_destroy(source);
    g_source_unref(source);
  }
  if (comContext_) g_main_context_unref(comContext_);
  if (loopContext_) g_main_context_unref(loopContext_);
}

GSource* Apartment::makeSource(GMainContext* context) {
  GSource* source = g_source_new(&sourceFuncs_, sizeof(ApartmentSource));
  reinterpret_cast<ApartmentSource*>(source)->apartment = this;
  // Calls may nest: a call made while serving a call serves the next one.
  g_source_set_can_recurse(source, TRUE);
  g_source_set_name(source, "COM apartment");
  g_source_attach(source, context);
  return source;
}

gboolean Apartment::sourcePrepare(GSource* source, gint* timeout) {
  *timeout = -1;
  return reinterpret_cast<ApartmentSource*>(source)->apartment->hasTasks();
}

gboolean Apartment::sourceCheck(GSource* source) {
  return reinterpret_cast<ApartmentSource*>(source)->apartment->hasTasks();
}

gboolean Apartment::sourceDispatch(GSource* source, GSourceFunc, gpointer) {
  reinterpret_cast<ApartmentSource*>(source)->apartment->runOne();
  return G_SOURCE_CONTINUE;
}

bool Apartment::hasTasks() {
  std::lock_guard<std::mutex> hold(mutex_);
  return !queue_.empty();
}

bool Apartment::runOne() {
  Task task;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (queue_.empty()) return false;
    task = std::move(queue_.front());
    queue_.pop_front();
  }
  task();
  return true;
}

bool Apartment::post(Task task) {
  if (kind_ == Kind::MTA) {
    if (MtaTaskTarget* target = tMtaTaskTarget) {
      tMtaTaskTarget = nullptr;
      target->take(std::move(task));
      return true;
    }
    g_thread_pool_push(pool(), new Task(std::move(task)), nullptr);
    return true;
  }
  bool first = false;
  bool now = false;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!open_) return false;
    first = queue_.empty();
    now = first && tRunInThisSta && GetCurrentThreadId() == threadId_;
    tRunInThisSta = false;
    if (!now) queue_.push_back(std::move(task));
  }
  if (now) {
    // As from the queue: what the task posts to the MTA goes to the pool.
    PostMtaTaskTo pool(nullptr);
    task();
    return true;
  }
  // The thread is either in its message loop or waiting in a call. A queue
  // that held tasks already was announced then, and each loop's source
  // reports it ready until it is empty: a flood of one-way calls (events)
  // costs one wake-up, not two per call.
  // Its own thread (reading a connection) looks at the queue before it
  // polls again.
  if (first && GetCurrentThreadId() != threadId_) {
    g_main_context_wakeup(comContext_);
    g_main_context_wakeup(loopContext_);
  }
  return true;
}

bool Apartment::isOpen() {
  std::lock_guard<std::mutex> hold(mutex_);
  return open_;
}

bool Apartment::isCurrent() const {
  if (kind_ == Kind::STA) return GetCurrentThreadId() == threadId_;
  return !threadState().apartment;
}

void Apartment::waitUntil(const std::function<bool()>& done) {
  while (!done()) g_main_context_iteration(comContext_, TRUE);
}

void Apartment::close() {
  // Answer what already arrived; whatever these calls queue is answered too.
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (queue_.empty()) {
        open_ = false;
        return;
      }
    }
    runOne();
  }
}

std::shared_ptr<Apartment> currentApartment() {
  ThreadState& ts = threadState();
  if (ts.apartment) return ts.apartment;
  return Apartment::mta();
}

std::shared_ptr<Apartment> apartmentForObject(IUnknown* identity) {
  IUnknown* agile = nullptr;
  if (identity && SUCCEEDED(identity->QueryInterface(IID_IAgileObject,
                                                     reinterpret_cast<void**>(&agile))) &&
      agile) {
    agile->Release();
    return Apartment::mta();
  }
  return currentApartment();
}

void enterPoolThread() { threadState().multithreaded = true; }

PostMtaTaskTo::PostMtaTaskTo(MtaTaskTarget* target) : previous_(tMtaTaskTarget) {
  tMtaTaskTarget = target;
}
PostMtaTaskTo::~PostMtaTaskTo() { tMtaTaskTarget = previous_; }

RunInThisSta::RunInThisSta() : previous_(tRunInThisSta) { tRunInThisSta = true; }
RunInThisSta::~RunInThisSta() { tRunInThisSta = previous_; }

}  // namespace com::detail

using namespace com::detail;

HRESULT CoInitializeEx(void*, DWORD coInit) {
  ThreadState& ts = threadState();
  const bool sta = (coInit & COINIT_APARTMENTTHREADED) != 0;
  if (ts.initCount > 0) {
    if (sta != bool(ts.apartment)) return RPC_E_CHANGED_MODE;
    ++ts.initCount;
    return S_FALSE;
  }
  if (sta) {
    ts.apartment = Apartment::createSTA();
    // Calls into the apartment are served while the thread waits for a
    // window of another thread.
    SetThreadCallContext(ts.apartment->comContext());
  } else {
    ts.multithreaded = true;
  }
  ts.initCount = 1;
  return S_OK;
}

HRESULT CoInitialize(void* reserved) {
  return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED);
}

void CoUninitialize() {
  ThreadState& ts = threadState();
  if (ts.initCount == 0) return;
  if (--ts.initCount > 0) return;
  if (std::shared_ptr<Apartment> apartment = ts.apartment) {
    apartment->close();
    if (Bus* bus = Bus::existing()) bus->disconnectApartment(apartment.get());
    ts.apartment.reset();
    SetThreadCallContext(nullptr);
  }
  ts.multithreaded = false;
  if (Bus* bus = Bus::existing()) bus->flush();
}
