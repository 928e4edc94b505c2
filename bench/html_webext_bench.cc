// The web-process extension's share of a web process's start: a fresh
// process that already holds the browser engine (as the web process does)
// loads the extension module as the engine loads it (its libraries, their
// relocations and constructors; its initialisation needs the web process's
// extension object and is left out); each iteration is a new process.
//   load_ms      wall time of the load
//   cpu_ms       the process's processor time over the same span
//   libraries    shared objects the load brought in
// Medians. Run by hand: build/bench/html_webext_bench [module path]
// (default: the build tree's module).
#include <benchmark/benchmark.h>
#include <gmodule.h>
#include <webkit2/webkit-web-extension.h>

#include <link.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string modulePath = std::string(LUMORA_BUILD_DIR) + "/platform/html/webext/liblumorawebext.so";
std::string self;

int loadedCount() {
  int n = 0;
  dl_iterate_phdr([](dl_phdr_info*, size_t, void* data) { return ++*static_cast<int*>(data), 0; }, &n);
  return n;
}

double cpuMs() {
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  return (use.ru_utime.tv_sec + use.ru_stime.tv_sec) * 1e3 + (use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e3;
}

// The child: prints "load_ms cpu_ms libraries", or nothing on failure.
int child(const char* path) {
  // The engine is linked here, loaded and relocated before the clock starts.
  if (webkit_get_major_version() == 0) return 2;
  const int before = loadedCount();
  const double cpuBefore = cpuMs();
  const auto start = std::chrono::steady_clock::now();
  GModule* module = g_module_open(path, G_MODULE_BIND_LAZY);
  if (!module) {
    std::fprintf(stderr, "%s\n", g_module_error());
    return 1;
  }
  gpointer initialize = nullptr;
  if (!g_module_symbol(module, "webkit_web_extension_initialize", &initialize)) return 1;
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.3f %.3f %d\n", ms, cpuMs() - cpuBefore, loadedCount() - before);
  return 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

void BM_ExtensionLoad(benchmark::State& state) {
  std::vector<double> wall, cpu, libraries;
  for (auto _ : state) {
    gchar* out = nullptr;
    gint status = 0;
    const gchar* argv[] = {self.c_str(), "--child", modulePath.c_str(), nullptr};
    if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out, nullptr,
                      &status, nullptr) ||
        status != 0) {
      g_free(out);
      state.SkipWithError("the child could not load the module");
      return;
    }
    double ms = 0, processor = 0;
    int count = 0;
    const bool read = out && std::sscanf(out, "%lf %lf %d", &ms, &processor, &count) == 3;
    g_free(out);
    if (!read) {
      state.SkipWithError("the child reported nothing");
      return;
    }
    state.SetIterationTime(ms / 1e3);
    wall.push_back(ms);
    cpu.push_back(processor);
    libraries.push_back(count);
  }
  state.counters["load_ms"] = median(wall);
  state.counters["cpu_ms"] = median(cpu);
  state.counters["libraries"] = median(libraries);
}
BENCHMARK(BM_ExtensionLoad)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--child") return child(argv[2]);
  self = argv[0];
  benchmark::Initialize(&argc, argv);
  if (argc >= 2) modulePath = argv[1];
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
