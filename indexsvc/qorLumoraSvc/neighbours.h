// What the service asks of two neighbouring servers that it knows by class
// identifier only: the MIME type table of the scriptable tools and the
// thumbnail service's decision whether it can thumbnail a file. Both are
// called by member name through IDispatch, so the service builds without
// their type libraries; a failure of either reaches the caller as
// _com_error.
//
// The wire between processes has no time-out, and a neighbour that hangs
// must not hold the service: each client's calls run on a worker thread of
// the client's own (made at its first call, kept for the next) and are
// waited for at most the client's bound. A call that has not answered by
// then fails with HRESULT_FROM_WIN32(ERROR_TIMEOUT) and is left to end on
// its own; until it has, further calls to that neighbour fail the same way
// at once, so a hung neighbour ties up one thread, not one per request.
#pragma once

#include "platform/com/com.h"
#include "platform/com/dispatch.h"
#include "platform/com/ptr.h"
#include "runtime/keptobject.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

inline constexpr CLSID CLSID_MimeTypes = makeGuid("E81B43AF-CD15-46DE-8A9D-15DD4CCA3AE9");
inline constexpr CLSID CLSID_ThumbnailMonitorAccessor =
    makeGuid("A5D7817E-ECEA-4562-9A2D-7B8BC7CCC549");

// Calls to one neighbour, each bounded in time (see above).
class CBoundedCalls {
 public:
  CBoundedCalls(std::string neighbour, std::chrono::milliseconds bound);
  // The worker ends once the call in hand (if any) has.
  ~CBoundedCalls();
  CBoundedCalls(const CBoundedCalls&) = delete;
  CBoundedCalls& operator=(const CBoundedCalls&) = delete;
  // Runs `call` (on the worker, in the multithreaded apartment) and waits
  // for it: its result, its own _com_error, or the time-out's.
  _variant_t run(std::function<_variant_t()> call);

 private:
  struct Worker;
  std::string neighbour_;
  std::chrono::milliseconds bound_;
  // Shared with the worker's thread, which may outlive the client.
  std::shared_ptr<Worker> worker_;
};

// One MimeTypes object, made at the first look-up and kept. The object
// reads its table once, when made, so its answer for an extension never
// changes: each extension is asked of it once, and its answer kept with the
// object (a failed look-up is asked again next time). One caller at a time.
class CMimeTypesClient {
 public:
  explicit CMimeTypesClient(std::chrono::milliseconds bound);
  // The MIME type of a file extension given without its dot.
  std::string getMimeType(const std::string& extension);
  // Lets go of the object (a call still running keeps it until it ends)
  // and of its answers; the next look-up makes a new one.
  void release();

 private:
  CBoundedCalls calls_;
  // Made and used on the calls' threads, one at a time.
  std::shared_ptr<CComPtr<IDispatch>> object_;
  // The object's answers, by extension as given.
  std::unordered_map<std::string, std::string> types_;
};

// Whether the thumbnail service would make a thumbnail of the file, asked
// of one ThumbnailMonitorAccessor kept while the calls come (each new
// accessor costs the service a MIME table of its own), as CKeptObject keeps
// it (runtime/keptobject.h): let go after its keeping time without a call.
// A kept accessor whose call fails (its server ended, say) is replaced once
// and the call made again, as a new accessor per call would have answered.
//
// The service decides from the file's extension alone, through its MIME
// table and the thumbnail settings and registrations, which change rarely;
// a call per document cost a first indexing a round trip per file. So an
// answer is kept for `kAnswerLife` and given for every file of the same
// extension (as the path spells it) until then: a changed setting reaches
// the records at most that much later. A failed call keeps nothing. One
// caller at a time.
class CThumbnailClient {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::milliseconds kAnswerLife{1000};

  explicit CThumbnailClient(std::chrono::milliseconds bound,
                            Clock now = std::chrono::steady_clock::now);
  bool isThumbnailable(const std::string& path);

 private:
  struct Answer {
    bool thumbnailable;
    std::chrono::steady_clock::time_point asked;
  };
  using Accessor = CKeptObject<_com_ptr_t<IDispatch>>;
  // Shared with the calls' thread, which may outlive the client.
  std::shared_ptr<Accessor> accessor_;
  CBoundedCalls calls_;
  Clock now_;
  // By extension.
  std::unordered_map<std::string, Answer> answers_;
};
