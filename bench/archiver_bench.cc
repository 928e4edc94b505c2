// The medium walk over a disc image of 20,000 small files in 2,000 folders,
// beside `cp -r` of the same tree (extracted once beforehand) followed by
// `find` over the copy, measured in the same run:
//   build/bench/archiver_bench
// Goal: the walk at most 1.5 times the copy and the listing together.
// Needs xorriso.
//
// `archiver_bench --rip IMAGE NAME` writes the shadow files of IMAGE into
// the archive NAME of the archive store and prints their count and folder
// (for bench/archiver_index_bench.py).
//
// `archiver_bench --new IMAGE NAME` runs the whole New Archive of IMAGE as
// the dialog starts it (the worker on the archive catalog of the session's
// content index, ticks 500 ms apart) and prints its time from start to end,
// the time of each state, and the floor every New Archive waits: the quiet
// and merge polls (for bench/archiver_index_bench.py, which sets up the
// session's services).
//
// `archiver_bench --filter FOLDER [ROUNDS]` filters every file below FOLDER
// in this process as the content index's filter host does (the filter the
// registry names, Load, Init, every chunk's text and values) and prints the
// wall and processor time per document: run over the shadow files and over
// the extracted tree, it shows the filter's own cost without the index's
// idle scheduling (for profiling; needs the session's registry).
#include "archiver/archivecatalog.h"
#include "archiver/archivestore.h"
#include "archiver/archiveworker.h"
#include "archiver/mediaripper.h"
#include "platform/com/com.h"
#include "platform/com/ptr.h"
#include "platform/index/filter.h"
#include "platform/index/resolve.h"

#include "platform/win/kernel.h"
#include "platform/win/volumes/testing/isoimage.h"
#include "platform/win/volumes/volumes.h"

#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>
#include <mutex>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 2000;
constexpr int kFilesPerFolder = 10;

struct Fixture {
  std::string dir, tree, image;
  Fixture() {
    char pattern[] = "/tmp/archiver-bench-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    dir = pattern;
    tree = dir + "/tree";
    for (int f = 0; f < kFolders; ++f) {
      const std::string folder = tree + "/set" + std::to_string(f / 100) + "/folder" + std::to_string(f);
      fs::create_directories(folder);
      for (int i = 0; i < kFilesPerFolder; ++i)
        isoimage::writeFile(folder + "/file" + std::to_string(i) + ".txt", "small file " + std::to_string(i));
    }
    image = dir + "/bench.iso";
    std::string complaint;
    if (!isoimage::make(tree, image, "BENCH", isoimage::kRockRidgeAndJoliet, &complaint)) {
      std::fprintf(stderr, "xorriso failed: %s\n", complaint.c_str());
      std::abort();
    }
    // The baseline copies the tree as the image gives it back.
    fs::remove_all(tree);
    if (!isoimage::run({"xorriso", "-osirrox", "on", "-indev", image, "-extract", "/", tree})) std::abort();
  }
  ~Fixture() { fs::remove_all(dir); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_MediaRipper(benchmark::State& state) {
  Fixture& f = fixture();
  CSimpleLogger log("AAP", true, false, f.dir);
  HANDLE cancel = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD count = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ArchiveJob job;
    job.archiveName = "Bench";
    job.drive = f.image;
    job.rootPath = f.image + "/";
    job.volumeLabel = "BENCH";
    job.archiveDirectory = f.dir + "/archive";
    fs::remove_all(job.archiveDirectory);
    fs::create_directories(job.archiveDirectory);
    state.ResumeTiming();
    MediaRipper ripper(log);
    count = ripper.rip(job, cancel);
  }
  CloseHandle(cancel);
  if (count != DWORD(kFolders * kFilesPerFolder)) state.SkipWithError("wrong count");
  state.counters["files"] = double(count);
}
BENCHMARK(BM_MediaRipper)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CopyAndFind(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string copy = f.dir + "/copy";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(copy);
    state.ResumeTiming();
    if (!isoimage::run({"cp", "-r", f.tree, copy}) || !isoimage::run({"find", copy}))
      state.SkipWithError("cp or find failed");
  }
  fs::remove_all(copy);
}
BENCHMARK(BM_CopyAndFind)->Unit(benchmark::kMillisecond)->Iterations(3);

// The whole New Archive of `image` as `name`; 0 when it completed.
int newArchive(const std::string& image, const std::string& name) {
  using Clock = std::chrono::steady_clock;
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 1;
  if (!archiveCatalogExists()) createArchiveCatalog([] {});
  CSimpleLogger log("AAP", true, false);
  CJetArchiveStore store;
  store.start();
  ArchiveJob job;
  job.archiveName = name;
  job.drive = image;
  job.rootPath = image + "/";
  if (!GetVolumeInformationW(job.rootPath.c_str(), &job.volumeLabel, &job.volumeSerialNumber, nullptr, nullptr,
                             nullptr))
    return 1;
  std::mutex lock;
  std::vector<std::pair<int, double>> seconds;  // each state in its turn, and its time
  int state = kStateStart, result = kStateIdle;
  LONG documents = 0;
  Clock::time_point since = Clock::now();
  const Clock::time_point start = since;
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ArchiveWorkerHost host;
  // Published before each step's message and at the end.
  host.publish = [&](const ArchiveJob& now) {
    std::lock_guard hold(lock);
    if (now.state == state) return;
    const Clock::time_point t = Clock::now();
    seconds.emplace_back(state, std::chrono::duration<double>(t - since).count());
    since = t;
    state = now.state;
    documents = now.documentCount;
  };
  host.post = [&](UINT message, WPARAM wParam) {
    if (message != WM_ARCHIVE_DONE) return;
    std::lock_guard hold(lock);
    result = wParam ? kStateComplete : kStateError;
    SetEvent(done);
  };
  host.keepWaiting = [] { return true; };
  // The worker deletes itself, and the catalog it owns, after its end:
  // the program ends only once that has happened.
  struct Catalog : CArchiveCatalog {
    HANDLE gone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ~Catalog() override { SetEvent(gone); }
  };
  auto catalog = std::make_unique<Catalog>();
  const HANDLE gone = catalog->gone;
  auto* worker = new CNewArchiveWorker(job, *catalog, store, log, CJetArchiveStore::archiveStoreDirectory(), host);
  worker->ownCatalog(std::move(catalog));
  worker->start(nullptr, THREAD_PRIORITY_NORMAL);
  WaitForSingleObject(done, INFINITE);
  const double whole = std::chrono::duration<double>(Clock::now() - start).count();
  CloseHandle(done);
  WaitForSingleObject(gone, 60000);
  CloseHandle(gone);
  std::lock_guard hold(lock);
  std::printf("New Archive: %.2f s (%s, %ld documents)\n", whole, result == kStateComplete ? "complete" : "failed",
              long(documents));
  for (const auto& [s, t] : seconds) std::printf("  %-42s %7.2f s\n", archiveStateName(s), t);
  std::printf("  floor: %d quiet and %d merge polls, 500 ms apart: %.2f s\n", CArchiveWorker::kQuietTicks,
              CArchiveWorker::kMergeTicks, (CArchiveWorker::kQuietTicks + CArchiveWorker::kMergeTicks) * 0.5);
  store.stop();
  return result == kStateComplete ? 0 : 1;
}

double processorSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// One document as the filter host takes it; false when it failed.
bool filterOne(const std::string& path) {
  const ci::FilterChoice choice = ci::chooseFilter(path);
  if (!choice.filter) return false;
  CComPtr<IFilter> filter;
  if (FAILED(CoCreateInstance(*choice.filter, nullptr, CLSCTX_INPROC_SERVER, IID_IFilter,
                              reinterpret_cast<void**>(&filter.p))) ||
      !filter)
    return false;
  CComPtr<IPersistFile> persist;
  if (FAILED(filter->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persist.p))) || !persist) return false;
  if (FAILED(persist->Load(path.c_str(), STGM_READ))) return false;
  ULONG flags = 0;
  if (FAILED(filter->Init(IFILTER_INIT_APPLY_INDEX_ATTRIBUTES, 0, nullptr, &flags))) return false;
  for (int chunks = 0; chunks < 10000; ++chunks) {
    STAT_CHUNK chunk;
    if (FAILED(filter->GetChunk(&chunk))) break;
    if (chunk.flags & CHUNK_TEXT) {
      char buffer[8192];
      for (;;) {
        ULONG n = sizeof buffer;
        const HRESULT hr = filter->GetText(&n, buffer);
        if (FAILED(hr) || hr == FILTER_E_NO_MORE_TEXT || hr == FILTER_S_LAST_TEXT) break;
      }
    }
    if (chunk.flags & CHUNK_VALUE) {
      for (;;) {
        PROPVARIANT* value = nullptr;
        const HRESULT hr = filter->GetValue(&value);
        if (value) {
          PropVariantClear(value);
          CoTaskMemFree(value);
        }
        if (FAILED(hr) || hr == FILTER_S_LAST_VALUES) break;
      }
    }
  }
  return true;
}

int filterFolder(const std::string& folder, int rounds) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 1;
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) files.push_back(entry.path().string());
  if (files.empty()) return 1;
  filterOne(files.front());  // libraries loaded, registry opened
  int failed = 0;
  const auto start = std::chrono::steady_clock::now();
  const double processor = processorSeconds();
  for (int round = 0; round < rounds; ++round)
    for (const std::string& file : files) failed += filterOne(file) ? 0 : 1;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double documents = double(files.size()) * rounds;
  std::printf("%zu documents x %d: %.1f us wall, %.1f us processor per document, %d failed\n", files.size(), rounds,
              wall / documents * 1e6, (processorSeconds() - processor) / documents * 1e6, failed);
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "--filter") == 0)
    return filterFolder(argv[2], argc == 4 ? std::max(1, std::atoi(argv[3])) : 1);
  if (argc == 4 && std::strcmp(argv[1], "--new") == 0) return newArchive(argv[2], argv[3]);
  if (argc == 4 && std::strcmp(argv[1], "--rip") == 0) {
    CSimpleLogger log("AAP", true, false);
    HANDLE cancel = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ArchiveJob job;
    job.archiveName = argv[3];
    job.drive = argv[2];
    job.rootPath = job.drive + "/";
    std::string label;
    DWORD serial = 0;
    if (!GetVolumeInformationW(job.rootPath.c_str(), &label, &serial, nullptr, nullptr, nullptr)) return 1;
    job.volumeLabel = label;
    job.volumeSerialNumber = serial;
    job.archiveDirectory = CJetArchiveStore::archiveStoreDirectory() + "/" + job.archiveName;
    fs::create_directories(job.archiveDirectory);
    MediaRipper ripper(log);
    std::printf("%u %s\n", unsigned(ripper.rip(job, cancel)), job.archiveDirectory.c_str());
    CloseHandle(cancel);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
