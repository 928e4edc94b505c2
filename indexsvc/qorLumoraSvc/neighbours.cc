#include "indexsvc/qorLumoraSvc/neighbours.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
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
  if (result.vt != VT_EMPTY) return _variant_t(result);
  if (byref.size() == 1) return _variant_t(byref.front());
  _com_issue_errorex(DISP_E_TYPEMISMATCH, std::string(member) + " gave no value.");
}

// What a call's thread hands back; shared, since the waiter may be gone.
struct Outcome {
  std::mutex lock;
  std::condition_variable ended;
  bool done = false;
  std::optional<_variant_t> value;
  std::exception_ptr error;
};

}  // namespace

// ---------------------------------------------------------------- CBoundedCalls

CBoundedCalls::CBoundedCalls(std::string neighbour, std::chrono::milliseconds bound)
    : neighbour_(std::move(neighbour)),
      bound_(bound),
      busy_(std::make_shared<std::atomic<bool>>(false)) {}

_variant_t CBoundedCalls::run(std::function<_variant_t()> body) {
  if (busy_->exchange(true))
    _com_issue_errorex(HRESULT_FROM_WIN32(ERROR_TIMEOUT),
                       "The " + neighbour_ + " has not answered an earlier call yet.");
  auto outcome = std::make_shared<Outcome>();
  try {
    std::thread([outcome, busy = busy_, body = std::move(body)]() mutable {
      std::optional<_variant_t> value;
      std::exception_ptr error;
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      {
        // The objects it holds are released while COM is still up here.
        auto work = std::move(body);
        try {
          value = work();
        } catch (...) {
          error = std::current_exception();
        }
      }
      CoUninitialize();
      // Free before the waiter wakes: its next call must not find it busy.
      busy->store(false);
      std::lock_guard<std::mutex> hold(outcome->lock);
      outcome->value = std::move(value);
      outcome->error = error;
      outcome->done = true;
      outcome->ended.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    busy_->store(false);
    _com_issue_errorex(E_OUTOFMEMORY, "No thread for a call to the " + neighbour_ + ".");
  }
  std::unique_lock<std::mutex> hold(outcome->lock);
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
  return _bstr_t(calls_.run([object = object_, extension] {
    if (!*object) *object = create(CLSID_MimeTypes);
    return call(*object, "getMimeType", {_variant_t(extension)});
  }));
}

void CMimeTypesClient::release() { object_ = std::make_shared<CComPtr<IDispatch>>(); }

CThumbnailClient::CThumbnailClient(std::chrono::milliseconds bound)
    : calls_("thumbnail service", bound) {}

bool CThumbnailClient::isThumbnailable(const std::string& path) {
  return int32_t(calls_.run([path] {
           CComPtr<IDispatch> accessor = create(CLSID_ThumbnailMonitorAccessor);
           return call(accessor, "isThumbnailable", {_variant_t(path)});
         })) != 0;
}
