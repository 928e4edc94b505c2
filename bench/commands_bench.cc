// Create Zip File's writer against Python's zipfile at deflate level 9 on
// the same 200 files (40 MB of text-like data) in the same run. Compare the
// two times: the writer should be at least as fast.
#include "runtime/zipper.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 200;
constexpr size_t kFileSize = 200 * 1024;

struct Corpus {
  std::string folder;
  std::vector<std::string> files;
  Corpus() {
    char pattern[] = "/tmp/commands-bench-XXXXXX";
    folder = mkdtemp(pattern);
    std::mt19937 random(45);
    static const char* const kWords[] = {"alpha", "report", "quarterly", "budget", "lumora", "search",
                                         "document", "keyword", "meeting", "invoice", "project", "draft"};
    for (int i = 0; i < kFiles; ++i) {
      std::string text;
      text.reserve(kFileSize);
      while (text.size() < kFileSize) {
        text += kWords[random() % 12];
        // Some noise so that the data does not compress to nothing.
        if (random() % 4 == 0) text += std::to_string(random() % 100000);
        text += random() % 12 == 0 ? '\n' : ' ';
      }
      text.resize(kFileSize);
      files.push_back(folder + "/file" + std::to_string(i) + ".txt");
      std::ofstream(files.back(), std::ios::binary) << text;
    }
  }
  ~Corpus() { fs::remove_all(folder); }
};

Corpus& corpus() {
  static Corpus c;
  return c;
}

void BM_ZipperLevel9(benchmark::State& state) {
  Corpus& c = corpus();
  const std::string archive = c.folder + "/out.zip";
  for (auto _ : state) {
    std::unique_ptr<Zipper> zipper(createZipper());
    bool ok = zipper->createArchive(archive);
    for (const std::string& f : c.files) ok = ok && zipper->addFile(f);
    ok = ok && zipper->completeArchive();
    if (!ok) state.SkipWithError("the writer failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kFiles * int64_t(kFileSize));
  fs::remove(archive);
}
BENCHMARK(BM_ZipperLevel9)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_PythonZipfileLevel9(benchmark::State& state) {
  Corpus& c = corpus();
  const std::string script = c.folder + "/zip.py";
  std::ofstream(script) << "import sys, zipfile, glob, os\n"
                           "with zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED, compresslevel=9) as z:\n"
                           "    for f in sorted(glob.glob(os.path.join(sys.argv[1], '*.txt'))):\n"
                           "        z.write(f, os.path.basename(f))\n";
  const std::string command = "python3 '" + script + "' '" + c.folder + "' '" + c.folder + "/py.zip'";
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("python3 failed");
  state.SetBytesProcessed(int64_t(state.iterations()) * kFiles * int64_t(kFileSize));
  fs::remove(c.folder + "/py.zip");
}
BENCHMARK(BM_PythonZipfileLevel9)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
