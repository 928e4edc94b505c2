/*
 * Calls two neighbouring COM servers by member name without letting a slow one hold the caller
 * past a time bound. A client hands a closure to `run`, which posts it to one detached worker
 * thread and waits on an outcome record made for that call; the worker runs the closure and fills
 * in the record. Closures capture shared pointers to the COM objects and never the client itself,
 * so a call left running after a time-out, or after the client has gone, still has what it uses.
 * The clients' answer caches are touched on the caller's thread only.
 */
#include "indexsvc/qorLumoraSvc/neighbours.h"

#include "runtime/files.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace {

CComPtr<IDispatch> create(REFCLSID clsid) {
  CComPtr<IDispatch> object;
  HRESULT hr = object.CoCreateInstance(clsid, nullptr, CLSCTX_ALL);
  if (FAILED(hr)) ComThrow(hr);
  return object;
}

// The out value of a one-result member: its retval, or else its only
// [out] parameter.
_variant_t call(IDispatch* object, const char* member, std::vector<VARIANT> args) {
  VARIANT result;
  std::vector<VARIANT> byref;
  HRESULT hr = com::InvokeByName(object, member, DISPATCH_METHOD, args, &result, &byref);
  if (FAILED(hr)) ComThrow(hr);
  // A retval wins over [out] values. With VT_EMPTY here, exactly one [out] value is accepted; none
  // or two end in DISP_E_TYPEMISMATCH.
  if (result.vt != VT_EMPTY) return _variant_t(result);
  if (byref.size() == 1) return _variant_t(byref.front());
  _com_issue_errorex(DISP_E_TYPEMISMATCH, std::string(member) + " gave no value.");
}

}  // namespace

// ---------------------------------------------------------------- CBoundedCalls

struct CBoundedCalls::Worker {
  // What a call hands back; shared, since the waiter may be gone.
  struct Outcome {
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    std::optional<_variant_t> value;
    std::exception_ptr error;
  };

  std::mutex lock;
  std::condition_variable wake;
  bool started = false;
  bool stopping = false;
  // Set from a call's posting until it has ended.
  bool busy = false;
  std::function<_variant_t()> job;
  std::shared_ptr<Outcome> outcome;

  // `self` is taken by value so the Worker outlives its CBoundedCalls for as long as this thread
  // runs.
  static void loop(std::shared_ptr<Worker> self) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    for (;;) {
      std::function<_variant_t()> work;
      std::shared_ptr<Outcome> outcome;
      {
        std::unique_lock<std::mutex> hold(self->lock);
        self->wake.wait(hold, [&] { return bool(self->job) || self->stopping; });
        // Leaves only when no job is waiting: a job posted before `stopping` was set is still run.
        if (!self->job) break;
        work = std::move(self->job);
        // A moved-from std::function has an unspecified state, so it is emptied explicitly;
        // otherwise the wait above could take the same job again.
        self->job = nullptr;
        outcome = std::move(self->outcome);
      }
      std::optional<_variant_t> value;
      std::exception_ptr error;
      try {
        value = work();
      } catch (...) {
        error = std::current_exception();
      }
      // The objects it holds are released while COM is still up here.
      work = nullptr;
      {
        // Free before the waiter wakes: its next call must not find it busy.
        std::lock_guard<std::mutex> hold(self->lock);
        self->busy = false;
      }
      // The worker's lock is already released here, and `run` likewise never holds both locks at
      // once, so their order cannot deadlock.
      std::lock_guard<std::mutex> hold(outcome->lock);
      outcome->value = std::move(value);
      outcome->error = error;
      outcome->done = true;
      outcome->ended.notify_all();
    }
    CoUninitialize();
  }
};

CBoundedCalls::CBoundedCalls(std::string neighbour, std::chrono::milliseconds bound)
    : neighbour_(std::move(neighbour)), bound_(bound), worker_(std::make_shared<Worker>()) {}

// Does not join the thread, since that would block for as long as a hung call lasts. An idle
// worker wakes and ends.
CBoundedCalls::~CBoundedCalls() {
  std::lock_guard<std::mutex> hold(worker_->lock);
  worker_->stopping = true;
  worker_->wake.notify_all();
}

_variant_t CBoundedCalls::run(std::function<_variant_t()> body) {
  auto outcome = std::make_shared<Worker::Outcome>();
  {
    std::lock_guard<std::mutex> hold(worker_->lock);
    // `busy` outlasts a time-out. With a bound of 2000 ms and a call that takes 5000, the caller
    // fails at 2000, calls made from then until 5000 fail here at once, and a later one is posted
    // normally.
    if (worker_->busy)
      _com_issue_errorex(HRESULT_FROM_WIN32(ERROR_TIMEOUT),
                         "The " + neighbour_ + " has not answered an earlier call yet.");
    if (!worker_->started) {
      try {
        // The new thread blocks on the lock held here, so it first looks once the job is in place.
        // If it cannot be made, `started` and `busy` stay false and the next call tries again.
        std::thread(&Worker::loop, worker_).detach();
      } catch (const std::system_error&) {
        _com_issue_errorex(E_OUTOFMEMORY, "No thread for calls to the " + neighbour_ + ".");
      }
      worker_->started = true;
    }
    worker_->busy = true;
    worker_->job = std::move(body);
    worker_->outcome = outcome;
    worker_->wake.notify_all();
  }
  std::unique_lock<std::mutex> hold(outcome->lock);
  // The predicate covers a call that ended before this wait began, whose notification nobody
  // heard.
  if (!outcome->ended.wait_for(hold, bound_, [&] { return outcome->done; }))
    _com_issue_errorex(HRESULT_FROM_WIN32(ERROR_TIMEOUT),
                       "The " + neighbour_ + " did not answer within " +
                           std::to_string(bound_.count()) + " ms.");
  if (outcome->error) std::rethrow_exception(outcome->error);
  return std::move(*outcome->value);
}

// ---------------------------------------------------------------- the neighbours

CMimeTypesClient::CMimeTypesClient(std::chrono::milliseconds bound)
    : calls_("MIME type table", bound), object_(std::make_shared<CComPtr<IDispatch>>()) {}

std::string CMimeTypesClient::getMimeType(const std::string& extension) {
  if (auto known = types_.find(extension); known != types_.end()) return known->second;
  std::string type = _bstr_t(calls_.run([object = object_, extension] {
    // Made inside the closure, so creation also counts against the bound. If it throws, the
    // pointer stays null and the next look-up tries again.
    if (!*object) *object = create(CLSID_MimeTypes);
    return call(*object, "getMimeType", {_variant_t(extension)});
  }));
  types_.emplace(extension, type);
  return type;
}

void CMimeTypesClient::release() {
  // Swaps in a new holder instead of clearing the old one, which a call still running on the
  // worker may be using.
  object_ = std::make_shared<CComPtr<IDispatch>>();
  types_.clear();
}

CThumbnailClient::CThumbnailClient(std::chrono::milliseconds bound, Clock now)
    : accessor_(std::make_shared<Accessor>(CLSID_ThumbnailMonitorAccessor, Accessor::kKeepFor,
                                           [](HRESULT) { return true; })),
      calls_("thumbnail service", bound),
      now_(std::move(now)) {}

bool CThumbnailClient::isThumbnailable(const std::string& path) {
  const std::string extension = getFileExtension(path);
  // Taken before the call, so an answer ages from its question: after a call of 400 ms it serves
  // for 600 more. At exactly 1000 ms it is asked again.
  const auto asked = now_();
  if (auto kept = answers_.find(extension);
      kept != answers_.end() && asked - kept->second.asked < kAnswerLife)
    return kept->second.thumbnailable;
  // Compared with 0 and not 1, because a VARIANT_BOOL true converts to -1.
  const bool thumbnailable = int32_t(calls_.run([accessor = accessor_, path] {
           _variant_t answer;
           std::exception_ptr error;
           // The kept accessor judges a call by its HRESULT, so the exception is turned into its
           // code and set aside to be rethrown with its description.
           const HRESULT hr = accessor->call([&](const _com_ptr_t<IDispatch>& object) {
             try {
               answer = call(object, "isThumbnailable", {_variant_t(path)});
               return S_OK;
             } catch (const _com_error& e) {
               error = std::current_exception();
               return e.Error();
             }
           });
           // `error` may remain from a first attempt whose repeat succeeded, so it counts only
           // when `hr` fails.
           if (FAILED(hr)) {
             if (error) std::rethrow_exception(error);
             ComThrow(hr);
           }
           return answer;
         })) != 0;
  // Assignment replaces an expired entry; `emplace` would leave the old one in place.
  answers_[extension] = Answer{thumbnailable, asked};
  return thumbnailable;
}
