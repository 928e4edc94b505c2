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
#include "archiver/archivestore.h"
#include "archiver/mediaripper.h"

#include "platform/win/kernel.h"
#include "platform/win/volumes/testing/isoimage.h"
#include "platform/win/volumes/volumes.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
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

}  // namespace

int main(int argc, char** argv) {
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
