// The cost of a launch as the one-shot thumbnail agent makes it: a new
// launcher process per Launch (debug on) of a target that exits at once,
// beside coreutils `timeout 120` running the same target from the same
// client. Prints the mean and the 95th percentile per launch of each.
// Goal: at most 25 ms more per launch than `timeout`.
//   build/bench/launch_bench [--benchmark_filter=...]
#include "launcher/qorlaunch.h"
#include "platform/com/testing/bustest.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr int kLaunches = 200;

std::string root;
pid_t bus = -1;

std::string target() { return std::string(LUMORA_BUILD_DIR) + "/launcher/launchTarget"; }

std::string configuration() {
  return "<qorLaunch><application><name>" + target() +
         "</name><cmdline><argument>exit</argument><argument>0</argument></cmdline>"
         "<priority>64</priority><timeout>30000</timeout><debug>true</debug>"
         "</application></qorLaunch>";
}

struct Summary {
  double mean = 0, p95 = 0;
};

Summary summarise(std::vector<double> ms) {
  Summary s;
  if (ms.empty()) return s;
  std::sort(ms.begin(), ms.end());
  for (double v : ms) s.mean += v;
  s.mean /= double(ms.size());
  s.p95 = ms[std::min(ms.size() - 1, size_t(double(ms.size()) * 0.95))];
  return s;
}

template <typename F>
std::vector<double> timeEach(F&& once) {
  std::vector<double> ms;
  ms.reserve(kLaunches);
  for (int i = 0; i < kLaunches; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!once()) {
      std::fprintf(stderr, "launch %d failed\n", i);
      std::exit(1);
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  return ms;
}

bool launchOnce() {
  ILaunchPtr launcher;
  if (FAILED(launcher.CreateInstance(CLSID_Launch))) return false;
  if (FAILED(launcher->put_Config(configuration())) || FAILED(launcher->Launch())) return false;
  BSTR xml;
  return SUCCEEDED(launcher->get_Config(&xml)) && xml.find("<result code=\"0\"") != std::string::npos;
}

bool timeoutOnce() { return bustest::run({"timeout", "120", target(), "exit", "0"}) == 0; }

void BM_LaunchBesideTimeout(benchmark::State& state) {
  for (auto _ : state) {
    const Summary launch = summarise(timeEach(launchOnce));
    const Summary timeout = summarise(timeEach(timeoutOnce));
    state.counters["launch_mean_ms"] = launch.mean;
    state.counters["launch_p95_ms"] = launch.p95;
    state.counters["timeout_mean_ms"] = timeout.mean;
    state.counters["timeout_p95_ms"] = timeout.p95;
    std::printf("Launch (debug on, new launcher each): mean %.1f ms, p95 %.1f ms\n", launch.mean,
                launch.p95);
    std::printf("timeout 120:                          mean %.1f ms, p95 %.1f ms\n", timeout.mean,
                timeout.p95);
    std::printf("extra per launch: mean %.1f ms (goal: at most 25 ms)\n",
                launch.mean - timeout.mean);
  }
}
BENCHMARK(BM_LaunchBesideTimeout)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void setUp() {
  root = bustest::makeSessionRoot("launch-bench");
  bustest::useSessionFolders(root);
  std::string err;
  if (!bustest::registerServer(std::string(LUMORA_BUILD_DIR) + "/launcher/qorLaunch", &err)) {
    std::fprintf(stderr, "registration failed: %s\n", err.c_str());
    std::exit(1);
  }
  std::string address;
  bus = bustest::startBus(root, &address);
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  setUp();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  CoUninitialize();
  bustest::stopBus(bus);
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
