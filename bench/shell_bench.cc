// OpenArchive of a 50 MB member of a disc image, from its shadow file to the
// handler's launch (the desktop's open call, recorded here), beside
// `xorriso -osirrox on -extract` of the same member. Goal: at most 1.2 times
// xorriso (compare the medians).
//   build/bench/shell_bench (ten runs of each, medians reported)
#include "platform/win/volumes/testing/isoimage.h"
#include "platform/win/volumes/volumes.h"
#include "runtime/files.h"
#include "shell/openarchive.h"
#include "shell/shellcommon.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

namespace {

namespace fs = std::filesystem;

constexpr size_t kMemberBytes = 50u << 20;

struct Fixture {
  std::string dir, image, shadow;
  std::string opened;
  bool ready = false;

  Fixture() {
    dir = createTempDirectory({}, std::string("shb"));
    const std::string tree = dir + "/tree";
    fs::create_directories(tree);
    std::string bytes(kMemberBytes, '\0');
    std::mt19937_64 random(7);
    for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      const uint64_t v = random();
      std::memcpy(&bytes[i], &v, 8);
    }
    isoimage::writeFile(tree + "/big.bin", bytes);
    image = dir + "/bench.iso";
    std::string complaint;
    if (!isoimage::make(tree, image, "BENCH", isoimage::kRockRidgeAndJoliet, &complaint)) {
      fprintf(stderr, "xorriso: %s\n", complaint.c_str());
      return;
    }
    fs::remove_all(tree);
    std::string label;
    DWORD serial = 0;
    if (!GetVolumeInformationW((image + "/").c_str(), &label, &serial, nullptr, nullptr, nullptr)) return;
    // As the archiver's medium walk writes it.
    shadow = dir + "/big.bin.qzarc";
    isoimage::writeFile(shadow, "<lumora-archive><file archive-name=\"Bench\" ripped-path=\"" + image +
                                    "/big.bin\" volume-label=\"" + label + "\" volume-serial-number=\"" +
                                    std::to_string(serial) + "\" original-drive-letter=\"" + image +
                                    "\" original-root-path=\"" + image + "/\"/></lumora-archive>");
    qorshell::volumes().drives = [] { return std::vector<std::string>(); };
    qorshell::desktop().messageBox = [](const std::string& text, const std::string&, UINT) {
      fprintf(stderr, "box: %s\n", text.c_str());
      return IDCANCEL;
    };
    qorshell::desktop().shellExecuteEx = [this](SHELLEXECUTEINFOW* info) {
      opened = info->lpFile;
      return TRUE;
    };
    ready = true;
  }
  ~Fixture() { fs::remove_all(dir); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_OpenArchiveOfAnImageMember(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ready) {
    state.SkipWithError("no image");
    return;
  }
  for (auto _ : state) {
    f.opened.clear();
    qorshell::openArchive(f.shadow);
    state.PauseTiming();
    if (f.opened.empty() || fs::file_size(f.opened) != kMemberBytes) {
      state.SkipWithError("the member was not opened whole");
      break;
    }
    fs::remove_all(fs::path(f.opened).parent_path());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OpenArchiveOfAnImageMember)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(10)->ReportAggregatesOnly(true);

void BM_XorrisoExtractBaseline(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ready) {
    state.SkipWithError("no image");
    return;
  }
  const std::string out = f.dir + "/extracted.bin";
  for (auto _ : state) {
    const bool ok = isoimage::run({"xorriso", "-osirrox", "on", "-indev", f.image, "-extract", "/big.bin", out});
    state.PauseTiming();
    if (!ok || fs::file_size(out) != kMemberBytes) {
      state.SkipWithError("xorriso failed");
      break;
    }
    fs::permissions(out, fs::perms::owner_all);
    fs::remove(out);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_XorrisoExtractBaseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(10)->ReportAggregatesOnly(true);

}  // namespace
