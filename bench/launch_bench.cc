// The cost of a launch as the one-shot thumbnail agent makes it: a new
// launcher process per Launch (debug on) of a target that exits at once,
// beside coreutils `timeout 120` running the same target from the same
// client. Prints the mean and the 95th percentile per launch of each.
// Goal: at most 25 ms more per launch than `timeout`. Also `timeout` with
// the target at idle scheduling, as the launcher starts it.
// Then where a launch's time goes (medians): the client's calls (create,
// put_Config, Launch (also with the target at normal priority), get_Config,
// release), and within the creation the launcher's start: loading and
// start-up until it reaches for the bus (a launcher given a bus address
// where none listens), and the start until
// it has told its bus name (started as the COM layer starts a single-use
// server, then ended), with the number of libraries it maps.
//   build/bench/launch_bench [--benchmark_filter=...]
#include "launcher/qorlaunch.h"
#include "platform/com/testing/bustest.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int kLaunches = 200;
constexpr int kBreakdownRuns = 60;

std::string root;
pid_t bus = -1;

std::string target() { return std::string(LUMORA_BUILD_DIR) + "/launcher/launchTarget"; }

// Priority 64 (idle scheduling) as the agents ask; 32 (normal) only to
// show what the idle scheduling costs a launch.
std::string configuration(int priority = 64) {
  return "<qorLaunch><application><name>" + target() +
         "</name><cmdline><argument>exit</argument><argument>0</argument></cmdline>"
         "<priority>" + std::to_string(priority) + "</priority><timeout>30000</timeout><debug>true</debug>"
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

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> ms) {
  if (ms.empty()) return 0;
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// The client's calls of one launch, each timed.
struct Calls {
  std::vector<double> create, put, launch, get, release;
};

bool launchTimed(Calls& calls, int priority = 64) {
  auto start = std::chrono::steady_clock::now();
  ILaunchPtr launcher;
  if (FAILED(launcher.CreateInstance(CLSID_Launch))) return false;
  calls.create.push_back(since(start));
  start = std::chrono::steady_clock::now();
  if (FAILED(launcher->put_Config(configuration(priority)))) return false;
  calls.put.push_back(since(start));
  start = std::chrono::steady_clock::now();
  if (FAILED(launcher->Launch())) return false;
  calls.launch.push_back(since(start));
  start = std::chrono::steady_clock::now();
  BSTR xml;
  if (FAILED(launcher->get_Config(&xml))) return false;
  calls.get.push_back(since(start));
  start = std::chrono::steady_clock::now();
  launcher = nullptr;
  calls.release.push_back(since(start));
  return xml.find("<result code=\"0\"") != std::string::npos;
}

std::string launcherProgram() { return std::string(LUMORA_BUILD_DIR) + "/launcher/qorLaunch"; }

// Starts the launcher as "-Embedding" with `extra` added to the environment.
pid_t spawnLauncher(const std::vector<std::string>& extra, posix_spawn_file_actions_t* actions) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const std::string& x : extra) {
    const std::string key = x.substr(0, x.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.rfind(key, 0) == 0; });
    env.push_back(x);
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = launcherProgram(), embedding = "-Embedding";
  char* argv[] = {program.data(), embedding.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], actions, nullptr, argv, envp.data()) != 0) return -1;
  return pid;
}

// Loading and start-up until the launcher reaches for the bus: with no bus
// at its address it ends there.
double startToBus() {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = spawnLauncher({"DBUS_SESSION_BUS_ADDRESS=unix:path=" + root + "/no-bus"}, &actions);
  posix_spawn_file_actions_destroy(&actions);
  if (pid < 0) return -1;
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return since(start);
}

int mappedLibraries(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> libraries;
  for (std::string line; std::getline(maps, line);) {
    const size_t slash = line.find('/');
    if (slash != std::string::npos && line.find(".so", slash) != std::string::npos)
      libraries.insert(line.substr(slash));
  }
  return int(libraries.size());
}

// The start until the launcher has told its bus name, as the COM layer
// starts a single-use server; the launcher is then ended.
double startToName(int* libraries) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = spawnLauncher({"LUMORA_COM_SINGLE_USE_FD=" + std::to_string(fds[1])}, &actions);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  double ms = -1;
  char c;
  std::string name;
  while (pid > 0 && read(fds[0], &c, 1) == 1) {
    if (c == '\n') {
      ms = since(start);
      break;
    }
    name += c;
  }
  close(fds[0]);
  if (pid > 0) {
    *libraries = mappedLibraries(pid);
    kill(pid, SIGTERM);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  return ms;
}

bool timeoutOnce() { return bustest::run({"timeout", "120", target(), "exit", "0"}) == 0; }
// The launcher runs the target at idle scheduling (priority 64, as the
// agents ask): on a busy machine it then waits for an idle processor, which
// `timeout` alone never does. The same target at idle scheduling under
// `timeout` shows how much of the difference is that wait.
bool timeoutIdleOnce() {
  return bustest::run({"timeout", "120", "chrt", "--idle", "0", target(), "exit", "0"}) == 0;
}

void BM_LaunchBesideTimeout(benchmark::State& state) {
  for (auto _ : state) {
    const Summary launch = summarise(timeEach(launchOnce));
    const Summary timeout = summarise(timeEach(timeoutOnce));
    const Summary idle = summarise(timeEach(timeoutIdleOnce));
    state.counters["launch_mean_ms"] = launch.mean;
    state.counters["launch_p95_ms"] = launch.p95;
    state.counters["timeout_mean_ms"] = timeout.mean;
    state.counters["timeout_p95_ms"] = timeout.p95;
    state.counters["timeout_idle_mean_ms"] = idle.mean;
    std::printf("Launch (debug on, new launcher each): mean %.1f ms, p95 %.1f ms\n", launch.mean,
                launch.p95);
    std::printf("timeout 120:                          mean %.1f ms, p95 %.1f ms\n", timeout.mean,
                timeout.p95);
    std::printf("extra per launch: mean %.1f ms (goal: at most 25 ms)\n",
                launch.mean - timeout.mean);
    std::printf("timeout 120 chrt --idle 0 (target idle): mean %.1f ms, p95 %.1f ms\n", idle.mean,
                idle.p95);
    std::printf("extra per launch beside the target at idle scheduling: mean %.1f ms\n",
                launch.mean - idle.mean);

    Calls calls, normal;
    std::vector<double> toBus, toName;
    int libraries = 0;
    for (int i = 0; i < kBreakdownRuns; ++i) {
      if (!launchTimed(calls) || !launchTimed(normal, 32)) {
        std::fprintf(stderr, "launch %d failed\n", i);
        std::exit(1);
      }
      toBus.push_back(startToBus());
      toName.push_back(startToName(&libraries));
    }
    const double create = median(calls.create), bus = median(toBus), named = median(toName);
    std::printf("Where a launch goes (medians of %d):\n", kBreakdownRuns);
    std::printf("  create (start a launcher, creation call) %6.1f ms\n", create);
    std::printf("    launcher start until it reaches for the bus %6.1f ms (%d libraries mapped)\n",
                bus, libraries);
    std::printf("    then bus connection until its name is told  %6.1f ms\n", named - bus);
    std::printf("    then the creation call                      %6.1f ms\n", create - named);
    std::printf("  put_Config                               %6.1f ms\n", median(calls.put));
    std::printf("  Launch                                   %6.1f ms\n", median(calls.launch));
    std::printf("    the same at priority 32 (normal)       %6.1f ms\n", median(normal.launch));
    std::printf("  get_Config                               %6.1f ms\n", median(calls.get));
    std::printf("  release                                  %6.1f ms\n", median(calls.release));
    state.counters["create_ms"] = create;
    state.counters["start_to_bus_ms"] = bus;
    state.counters["start_to_name_ms"] = named;
    state.counters["launch_call_ms"] = median(calls.launch);
    state.counters["launch_call_normal_ms"] = median(normal.launch);
  }
}
BENCHMARK(BM_LaunchBesideTimeout)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// A bare traced launch of the target at normal priority, the floor for the
// Launch call: vfork (no page tables copied, whatever this process's size),
// trace, exec, continue past the exec stop, reap.
bool bareTracedOnce() {
  const std::string program = target();
  char exitArg[] = "exit", zero[] = "0";
  char* argv[] = {const_cast<char*>(program.c_str()), exitArg, zero, nullptr};
  const pid_t pid = vfork();
  if (pid == 0) {
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    execve(argv[0], argv, environ);
    _exit(127);
  }
  if (pid < 0) return false;
  for (;;) {
    int status = 0;
    if (waitpid(pid, &status, __WALL) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status) == 0;
    if (WIFSIGNALED(status)) return false;
    const int signal = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
    ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(intptr_t(signal)));
  }
}

// The Launch call alone at normal priority beside a bare traced launch of
// the same target: what the launcher itself adds to a launch.
void BM_LaunchCallBesideBareTrace(benchmark::State& state) {
  for (auto _ : state) {
    Calls normal;
    std::vector<double> bare;
    for (int i = 0; i < kBreakdownRuns; ++i) {
      if (!launchTimed(normal, 32)) {
        std::fprintf(stderr, "launch %d failed\n", i);
        std::exit(1);
      }
      const auto start = std::chrono::steady_clock::now();
      if (!bareTracedOnce()) {
        std::fprintf(stderr, "bare launch %d failed\n", i);
        std::exit(1);
      }
      bare.push_back(since(start));
    }
    const double launch = median(normal.launch), floor = median(bare);
    std::printf("Launch call at priority 32 (medians of %d): %.1f ms; bare traced launch %.1f ms; "
                "the launcher's own %.1f ms\n",
                kBreakdownRuns, launch, floor, launch - floor);
    state.counters["launch_call_normal_ms"] = launch;
    state.counters["bare_traced_ms"] = floor;
  }
}
BENCHMARK(BM_LaunchCallBesideBareTrace)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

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
