// The retrieval cache's Download against `curl -o`: a 50 MB file from an
// HTTP server on 127.0.0.1, synchronously and with events, and the same
// file fetched by the curl program in the same run. Prints each
// throughput (bytes_per_second) and, at the end, the ratios to curl's.
// Goal: at least 0.8.
#include "cache/download.h"
#include "platform/com/testing/bustest.h"
#include "runtime/testing/httpserver.h"

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>

// Handed to posix_spawnp, so curl runs with this process's environment.
extern char** environ;

namespace {

constexpr size_t kFileBytes = 50u << 20;

// One session shared by the benchmarks in this file. The server answers every request, whatever
// its path, with the same body. Members are built in declaration order, so body is complete before
// server can be asked for it.
struct Fixture {
  Fixture() : server([this](const httptest::HttpRequest&) {
        return httptest::HttpAnswer{200, "OK", "application/octet-stream", body};
      }) {
    root = bustest::makeSessionRoot("cache-bench");
    bustest::useSessionFolders(root);
    target = root + "/target.bin";
    // A multithreaded apartment needs no message loop, so download() may block on a condition
    // variable while it waits for stopBinding.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  }
  ~Fixture() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  std::string body = std::string(kFileBytes, 'z');
  httptest::HttpServer server;
  std::string root;
  std::string target;
};

// Built on first use, so the session folders are in place before a CDownload is created.
Fixture& fixture() {
  static Fixture* f = new Fixture;
  return *f;
}

// Bytes per second of each benchmark, for the ratios printed at exit.
struct Rates {
  // Holds mean seconds per transfer under "curl", "sync" and "async". As each transfer moves the
  // same kFileBytes, curl's time divided by Download's is the throughput ratio: 0.050 s against
  // 0.0625 s prints 0.80.
  std::map<std::string, double> seconds;
  // Runs when the global is destroyed at exit, after the benchmarks. Without a curl time, as when
  // a filter left that benchmark out, there is nothing to compare and nothing is printed.
  ~Rates() {
    auto curl = seconds.find("curl");
    if (curl == seconds.end()) return;
    for (const auto& [name, s] : seconds)
      if (name != "curl" && s > 0)
        std::printf("Download %s: %.2f times curl's throughput\n", name.c_str(), curl->second / s);
  }
} rates;

class CStopSink : public CComObjectRootEx<CComMultiThreadModel>,
                  public IDispatchImpl<_IDownloadEvents> {
 public:
  BEGIN_COM_MAP(CStopSink)
  COM_INTERFACE_ENTRY(_IDownloadEvents)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  HRESULT startBinding() override { return S_OK; }
  HRESULT onProgress(LONG, LONG) override { return S_OK; }
  // Sets result and stopped under one lock, so a waiter that sees stopped also sees the matching
  // result.
  HRESULT stopBinding(LONG result, BSTR) override {
    std::lock_guard<std::mutex> hold(mutex);
    this->result = result;
    stopped = true;
    cv.notify_all();
    return S_OK;
  }
  std::mutex mutex;
  std::condition_variable cv;
  bool stopped = false;
  LONG result = 0;
};

void download(benchmark::State& state, bool async) {
  Fixture& f = fixture();
  double total = 0;
  for (auto _ : state) {
    CComObject<CDownload>* object = nullptr;
    CComObject<CDownload>::CreateInstance(&object);
    IDownloadPtr d = static_cast<IDownload*>(object);
    CComObject<CStopSink>* sink = nullptr;
    CComObject<CStopSink>::CreateInstance(&sink);
    // CreateInstance hands back an object with no reference counted; this one keeps the sink
    // readable until the Release below, even after Unadvise.
    sink->AddRef();
    CComPtr<IConnectionPointContainer> container;
    d->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container.p));
    CComPtr<IConnectionPoint> point;
    container->FindConnectionPoint(DIID__IDownloadEvents, &point.p);
    DWORD cookie = 0;
    point->Advise(static_cast<_IDownloadEvents*>(sink), &cookie);
    d->put_path(f.target);
    d->put_async(async ? VARIANT_TRUE : VARIANT_FALSE);
    // The sink, path and mode are set before the clock starts, because put_url begins the
    // transfer.
    const auto start = std::chrono::steady_clock::now();
    HRESULT hr = d->put_url(f.server.url("/big.bin"));
    {
      std::unique_lock<std::mutex> hold(sink->mutex);
      // The predicate lets the wait return at once if stopBinding already came during put_url.
      sink->cv.wait(hold, [&] { return sink->stopped; });
      // An asynchronous download reports its outcome through the event, a synchronous one through
      // put_url's return value.
      if (async) hr = sink->result;
    }
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (FAILED(hr)) state.SkipWithError("the download failed");
    point->Unadvise(cookie);
    sink->Release();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileBytes));
  rates.seconds[async ? "async" : "sync"] = total / double(state.iterations());
}

void BM_DownloadSync(benchmark::State& state) { download(state, false); }
void BM_DownloadAsync(benchmark::State& state) { download(state, true); }

void BM_CurlProgram(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string url = f.server.url("/big.bin");
  double total = 0;
  for (auto _ : state) {
    const char* argv[] = {"curl", "-s", "-o", f.target.c_str(), url.c_str(), nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    int status = -1;
    // Tested left to right: waitpid runs only after a successful spawn, and a nonzero status
    // covers both an error exit and a signal. The time includes starting the program.
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0 ||
        waitpid(pid, &status, 0) != pid || status != 0)
      state.SkipWithError("curl failed");
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileBytes));
  rates.seconds["curl"] = total / double(state.iterations());
}

// Real time is used because curl's work happens in another process, which this thread's processor
// time would not show.
BENCHMARK(BM_CurlProgram)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_DownloadSync)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_DownloadAsync)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();


}  // namespace
