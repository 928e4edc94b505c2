// The cost of one COM call: across processes on the session bus and inside
// one apartment.
//
// Across processes (the layer's test server, comTestServer, on a private
// session bus):
//   BM_BusPing            a bare D-Bus round trip to the server's connection
//                         (org.freedesktop.DBus.Peer.Ping, answered by the
//                         server's bus library, no COM): the floor.
//   BM_RemoteEmpty/STA    ICalculator::processId (no argument, one long back)
//                         from this program's apartment thread, which serves
//                         incoming calls while it waits.
//   BM_RemoteEmpty/MTA    the same from a thread of the multithreaded
//                         apartment (a plain blocking call).
//   BM_RemoteFree         ICalculator::processId of a free-threaded object
//                         of the server (run on its worker pool), from this
//                         program's apartment thread.
//   BM_RemoteArgs         ICalculator::describe: three [in], one [out], a
//                         retval.
//   BM_RemoteLarge        ICalculator::filler: a 95 KB text back (the size of
//                         a broker order's response).
//   BM_IncomingCall       ICalculator::callBack: the server calls an object
//                         of this program back inside the call (two round
//                         trips, one of them an incoming call here).
// Inside one apartment (a local calculator):
//   BM_LocalVtable        the interface's own method.
//   BM_LocalDispatch      IDispatch::Invoke by DISPID.
//   BM_LocalByName        InvokeByName: the wire's shape, as a server runs an
//                         incoming Invoke.
// Per call each prints the time, where the processor time went (this
// program, the server, the bus daemon: all threads, from schedstat) and the
// thread wake-ups in this program and the server, which on a loaded or
// virtual machine cost more than the rest; the breakdown is repeated as a
// table at the end. The floor (floor.h) is measured before and after
// the calls, and the table gives each call's ratio to it beside its goal.
//   build/bench/com_call_bench
#include <benchmark/benchmark.h>

#include "floor.h"
#include "schedstat.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/tests/calculator.h"
#include "platform/com/wire.h"

#include <gio/gio.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using CLocalCalculator = CCalculatorT<&CLSID_Calculator>;
using Clock = std::chrono::steady_clock;

std::string root;
pid_t bus = -1;
pid_t server = -1;
CComPtr<ICalculator> remote;
std::string serverName;
benchfloor::Floor floorBefore;

// The most each call may cost, in floors.
const std::map<std::string, double> kGoals = {
    {"empty call, STA", 3.0},     {"empty call, MTA", 3.0},       {"3 in, 1 out, retval", 3.5},
    {"95 KB text back", 12.0},    {"call with a call back", 7.0},
};

using benchschedstat::Usage;
using benchschedstat::usage;

struct Row {
  double wallUs = 0, clientUs = 0, serverUs = 0, busUs = 0, clientRuns = 0, serverRuns = 0;
};
std::vector<std::pair<std::string, Row>> rows;

// Times `calls` of `body`, with the processor time of each process.
class Meter {
 public:
  Meter()
      : start_(Clock::now()), client_(usage(getpid())), server_(server > 0 ? usage(server) : Usage{}),
        bus_(bus > 0 ? usage(bus) : Usage{}) {}
  void report(benchmark::State& state, const std::string& name, double calls) {
    Row row;
    row.wallUs = std::chrono::duration<double, std::micro>(Clock::now() - start_).count() / calls;
    const Usage client = usage(getpid());
    row.clientUs = (client.ns - client_.ns) / 1000 / calls;
    row.clientRuns = (client.runs - client_.runs) / calls;
    if (server > 0) {
      const Usage now = usage(server);
      row.serverUs = (now.ns - server_.ns) / 1000 / calls;
      row.serverRuns = (now.runs - server_.runs) / calls;
    }
    if (bus > 0) row.busUs = (usage(bus).ns - bus_.ns) / 1000 / calls;
    state.counters["us_per_call"] = row.wallUs;
    state.counters["client_cpu_us"] = row.clientUs;
    state.counters["server_cpu_us"] = row.serverUs;
    state.counters["bus_cpu_us"] = row.busUs;
    state.counters["client_wakes"] = row.clientRuns;
    state.counters["server_wakes"] = row.serverRuns;
    // Against the floor measured before the calls; the table at the end
    // divides by the mean of the floors before and after, the goals' measure.
    if (floorBefore.us > 0) state.counters["x_floor_before"] = row.wallUs / floorBefore.us;
    for (auto& [known, value] : rows)
      if (known == name) {
        value = row;
        return;
      }
    rows.emplace_back(name, row);
  }

 private:
  Clock::time_point start_;
  Usage client_, server_, bus_;
};

bool setUp() {
  root = bustest::makeSessionRoot("com-call-bench");
  if (root.empty()) return false;
  bustest::useSessionFolders(root);
  std::string err;
  if (!bustest::registerServer(std::string(LUMORA_BUILD_DIR) + "/platform/com/comTestServer",
                               &err)) {
    std::fprintf(stderr, "cannot register the test server: %s\n", err.c_str());
    return false;
  }
  std::string address;
  bus = bustest::startBus(root, &address);
  if (bus < 0) return false;
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(remote.CoCreateInstance(CLSID_Calculator, nullptr, CLSCTX_LOCAL_SERVER))) {
    std::fprintf(stderr, "cannot create the remote calculator\n");
    return false;
  }
  LONG pid = 0;
  if (FAILED(remote->processId(&pid)) || pid == getpid()) return false;
  server = pid_t(pid);
  std::string path;
  return com::objectLocation(remote, &serverName, &path);
}

void BM_BusPing(benchmark::State& state) {
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  Meter meter;
  for (auto _ : state) {
    GVariant* reply = g_dbus_connection_call_sync(
        connection, serverName.c_str(), "/", "org.freedesktop.DBus.Peer", "Ping", nullptr,
        nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr);
    if (!reply) {
      state.SkipWithError("Ping failed");
      break;
    }
    g_variant_unref(reply);
  }
  meter.report(state, "bus ping (no COM)", double(state.iterations()));
  g_object_unref(connection);
}
BENCHMARK(BM_BusPing)->UseRealTime()->MinTime(2.0);

void BM_RemoteEmpty(benchmark::State& state) {
  const bool sta = state.range(0) == 0;
  auto loop = [&] {
    Meter meter;
    LONG pid = 0;
    for (auto _ : state) {
      if (FAILED(remote->processId(&pid))) {
        state.SkipWithError("the call failed");
        break;
      }
    }
    meter.report(state, sta ? "empty call, STA" : "empty call, MTA", double(state.iterations()));
  };
  if (sta) {
    loop();
  } else {
    std::thread worker([&] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      loop();
      CoUninitialize();
    });
    worker.join();
  }
  state.SetLabel(sta ? "STA" : "MTA");
}
BENCHMARK(BM_RemoteEmpty)->Arg(0)->Arg(1)->UseRealTime()->MinTime(2.0);

void BM_RemoteFree(benchmark::State& state) {
  CComPtr<ICalculator> free;
  if (FAILED(free.CoCreateInstance(CLSID_FreeCalculator, nullptr, CLSCTX_LOCAL_SERVER))) {
    state.SkipWithError("no free-threaded calculator");
    return;
  }
  LONG pid = 0;
  if (FAILED(free->processId(&pid)) || pid_t(pid) != server) {
    state.SkipWithError("the free-threaded calculator is in another process");
    return;
  }
  Meter meter;
  for (auto _ : state) {
    if (FAILED(free->processId(&pid))) {
      state.SkipWithError("the call failed");
      break;
    }
  }
  meter.report(state, "empty call, free object", double(state.iterations()));
}
BENCHMARK(BM_RemoteFree)->UseRealTime()->MinTime(2.0);

void BM_RemoteArgs(benchmark::State& state) {
  Meter meter;
  for (auto _ : state) {
    BSTR text;
    LONG length = 0;
    if (FAILED(remote->describe("name", VARIANT_TRUE, 45000.5, &text, &length))) {
      state.SkipWithError("the call failed");
      break;
    }
  }
  meter.report(state, "3 in, 1 out, retval", double(state.iterations()));
}
BENCHMARK(BM_RemoteArgs)->UseRealTime()->MinTime(2.0);

void BM_RemoteLarge(benchmark::State& state) {
  Meter meter;
  for (auto _ : state) {
    BSTR text;
    if (FAILED(remote->filler(95 * 1024, &text)) || text.size() != 95 * 1024) {
      state.SkipWithError("the call failed");
      break;
    }
  }
  meter.report(state, "95 KB text back", double(state.iterations()));
}
BENCHMARK(BM_RemoteLarge)->UseRealTime()->MinTime(2.0);

void BM_IncomingCall(benchmark::State& state) {
  CComObject<CPlainEcho>* echo = nullptr;
  CComObject<CPlainEcho>::CreateInstance(&echo);
  CComPtr<ICallback> callback(echo);
  Meter meter;
  for (auto _ : state) {
    BSTR answer;
    if (FAILED(remote->callBack(callback, "x", &answer))) {
      state.SkipWithError("the call failed");
      break;
    }
  }
  meter.report(state, "call with a call back", double(state.iterations()));
}
BENCHMARK(BM_IncomingCall)->UseRealTime()->MinTime(2.0);

CComPtr<ICalculator> localCalculator() {
  CComObject<CLocalCalculator>* object = nullptr;
  CComObject<CLocalCalculator>::CreateInstance(&object);
  return CComPtr<ICalculator>(object);
}

void BM_LocalVtable(benchmark::State& state) {
  CComPtr<ICalculator> local = localCalculator();
  Meter meter;
  for (auto _ : state) {
    LONG sum = 0;
    local->add(1, 2, &sum);
    benchmark::DoNotOptimize(sum);
  }
  meter.report(state, "local, vtable", double(state.iterations()));
}
BENCHMARK(BM_LocalVtable);

void BM_LocalDispatch(benchmark::State& state) {
  CComPtr<ICalculator> local = localCalculator();
  CComPtr<IDispatch> dispatch;
  local->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch.p));
  const char* name = "add";
  DISPID id = DISPID_UNKNOWN;
  dispatch->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id);
  Meter meter;
  for (auto _ : state) {
    VARIANT args[2];
    args[0] = com::detail::toVariant<VT_I4>(LONG(2));
    args[1] = com::detail::toVariant<VT_I4>(LONG(1));
    DISPPARAMS params{args, nullptr, 2, 0};
    VARIANT result;
    dispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result,
                     nullptr, nullptr);
    benchmark::DoNotOptimize(result);
  }
  meter.report(state, "local, IDispatch::Invoke", double(state.iterations()));
}
BENCHMARK(BM_LocalDispatch);

void BM_LocalByName(benchmark::State& state) {
  CComPtr<ICalculator> local = localCalculator();
  Meter meter;
  for (auto _ : state) {
    std::vector<VARIANT> args{com::detail::toVariant<VT_I4>(LONG(1)),
                              com::detail::toVariant<VT_I4>(LONG(2))};
    VARIANT result;
    std::vector<VARIANT> byref;
    com::InvokeByName(local, "add", DISPATCH_METHOD, args, &result, &byref);
    benchmark::DoNotOptimize(result);
  }
  meter.report(state, "local, by name", double(state.iterations()));
}
BENCHMARK(BM_LocalByName);

void printBreakdown(const benchfloor::Floor& after) {
  // The floor of the whole run: the load may have changed while it went.
  const double floorUs = (floorBefore.us + after.us) / 2;
  std::printf("\n");
  benchfloor::print("floor before the calls:", floorBefore);
  benchfloor::print("floor after the calls: ", after);
  std::printf("\n%-24s %9s %8s %6s %11s %11s %9s %8s %8s\n", "per call", "wall us", "x floor",
              "goal", "client cpu", "server cpu", "bus cpu", "c wakes", "s wakes");
  for (const auto& [name, row] : rows) {
    const auto goal = kGoals.find(name);
    char goalText[16] = "";
    if (goal != kGoals.end()) std::snprintf(goalText, sizeof goalText, "%.1f", goal->second);
    std::printf("%-24s %9.2f %8.2f %6s %11.2f %11.2f %9.2f %8.2f %8.2f\n", name.c_str(),
                row.wallUs, floorUs > 0 ? row.wallUs / floorUs : 0.0, goalText, row.clientUs,
                row.serverUs, row.busUs, row.clientRuns, row.serverRuns);
  }
  double loadavg[3] = {0, 0, 0};
  if (getloadavg(loadavg, 3) == 3)
    std::printf("load average %.2f %.2f %.2f on %ld processors\n", loadavg[0], loadavg[1],
                loadavg[2], sysconf(_SC_NPROCESSORS_ONLN));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const bool ready = setUp();
  if (!ready) std::fprintf(stderr, "the session could not be set up\n");
  if (ready) {
    floorBefore = benchfloor::measure();
    benchmark::RunSpecifiedBenchmarks();
  }
  printBreakdown(ready ? benchfloor::measure() : benchfloor::Floor{});
  benchmark::Shutdown();
  remote.Release();
  CoUninitialize();
  bustest::stopBus(bus);
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return ready ? 0 : 1;
}
