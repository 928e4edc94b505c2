// Page script's objects under Xvfb, with the layer's test servers on a
// private bus; each page figure beside its baseline from C++ in the same run:
//   BM_LocalAdd       a page's synchronous `add` on the local calculator,
//                     against the same Invoke made with
//                     g_dbus_connection_call_sync (goal: at most 1.5 times
//                     plus 30 us, medians)
//   BM_InprocAdd      `add` on the in-process calculator from page script
//                     (goal: median at most 5 us)
//   BM_Events         10,000 events of the local calculator to a page
//                     handler (goal: at least 10,000 a second), beside the
//                     same events to a sink in C++
//   BM_CreateLocal    `new ActiveXObject` of the local calculator against
//                     CoCreateInstance from C++ (goal: at most 2 times)
// Page times are medians over batches, taken by the page. Beside them, the
// processor time the web process spent per call or event (all its
// threads, from schedstat), which a loaded machine does not inflate.
// Run by hand under a display: build/bench/html_bench
#include "platform/com/com.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/com/tests/calculator.h"
#include "platform/com/wire.h"
#include "platform/html/browser.h"
#include "platform/ui/tests/uitest.h"

#include <benchmark/benchmark.h>
#include <gio/gio.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

extern "C" const char* htmlTestPagesModule();

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBatches = 15;

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Microseconds per call of `body`, median over batches of `size`.
template <class Body>
double perCall(int size, Body body) {
  std::vector<double> times;
  for (int b = 0; b < kBatches; ++b) {
    const auto start = Clock::now();
    for (int i = 0; i < size; ++i) body(i);
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / size);
  }
  return median(times);
}

// Processor microseconds used so far by every thread of this program's web
// processes.
double webProcessCpuUs() {
  double total = 0;
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  while (dirent* entry = readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos || line.find("(WebKitWebProces") == std::string::npos) continue;
    char state = 0;
    long parent = 0;
    if (sscanf(line.c_str() + close + 1, " %c %ld", &state, &parent) != 2 || parent != getpid()) continue;
    const std::string tasks = "/proc/" + pid + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (!dir) continue;
    while (dirent* task = readdir(dir)) {
      if (task->d_name[0] == '.') continue;
      std::ifstream in(tasks + "/" + task->d_name + "/schedstat");
      double ns = 0;
      if (in >> ns) total += ns / 1000;
    }
    closedir(dir);
  }
  closedir(proc);
  return total;
}

struct Loads : html::WebBrowserEvents {
  int completes = 0;
  void DocumentComplete(const std::string&) override { ++completes; }
};

// The session, the registered servers and a control showing the bench page.
struct Fixture {
  HWND host = nullptr;
  std::unique_ptr<html::WebBrowser> browser;
  Loads loads;
  bool ready = false;
  std::unique_ptr<bustest::SessionEnvironment> env;

  Fixture() {
    env = std::make_unique<bustest::SessionEnvironment>("html-bench", bustest::SessionEnvironment::kWithBus);
    env->start();
    const std::string com = std::string(LUMORA_BUILD_DIR) + "/platform/com/";
    std::string err;
    if (!bustest::registerServer(com + "comTestServer", &err) ||
        !bustest::registerLibrary(com + "libcomTestLibrary.so", false, &err)) {
      fprintf(stderr, "html_bench: the test servers were not registered: %s\n", err.c_str());
      return;
    }
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    WNDCLASSEXW wc;
    wc.lpfnWndProc = &DefWindowProcW;
    wc.lpszClassName = "HtmlBenchHost";
    RegisterClassExW(&wc);
    host = CreateWindowExW(0, "HtmlBenchHost", "html bench", WS_POPUP | WS_VISIBLE, 0, 0, 400, 300, nullptr,
                           nullptr, nullptr, nullptr);
    if (!host) return;
    browser = std::make_unique<html::WebBrowser>(host, RECT{0, 0, 400, 300}, 1);
    browser->Advise(&loads);
    browser->Navigate(std::string("res://") + htmlTestPagesModule() + "/bench.htm");
    ready = uitest::pumpUntil([&] { return loads.completes > 0; }, 60);
  }

  ~Fixture() {
    browser.reset();
    if (host) DestroyWindow(host);
    CoUninitialize();
    env->TearDown();
  }

  // A page function's number, -1 on failure.
  double call(const char* name, std::vector<VARIANT> args) {
    VARIANT result;
    if (FAILED(browser->CallScriptFunction("", name, args, &result))) return -1;
    if (result.vt == VT_R8) return result.dblVal;
    if (result.vt == VT_I4) return result.lVal;
    return -1;
  }
};

std::unique_ptr<Fixture> made;
Fixture& fixture() {
  if (!made) made = std::make_unique<Fixture>();
  return *made;
}

VARIANT number(int value) {
  VARIANT v;
  v.vt = VT_I4;
  v.lVal = value;
  return v;
}

void verdict(benchmark::State& state, bool met) { state.SetLabel(met ? "goal met" : "goal NOT met"); }

void BM_LocalAdd(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ready) {
    state.SkipWithError("no page");
    return;
  }
  CComPtr<ICalculator> remote;
  std::string owner, path;
  if (FAILED(remote.CoCreateInstance(CLSID_Calculator, nullptr, CLSCTX_LOCAL_SERVER)) ||
      !com::objectLocation(remote, &owner, &path)) {
    state.SkipWithError("no local calculator");
    return;
  }
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  for (auto _ : state) {
    const double page = f.call("localAdd", {number(kBatches), number(200)});
    bool failed = false;
    const double direct = perCall(200, [&](int i) {
      GVariantBuilder args;
      g_variant_builder_init(&args, G_VARIANT_TYPE("a(qv)"));
      g_variant_builder_add(&args, "(qv)", guint16(VT_I4), g_variant_new_int32(i));
      g_variant_builder_add(&args, "(qv)", guint16(VT_I4), g_variant_new_int32(1));
      GVariant* reply = g_dbus_connection_call_sync(
          bus, owner.c_str(), path.c_str(), com::kDispatchInterface, "Invoke",
          g_variant_new("(sua(qv))", "add", guint32(DISPATCH_METHOD | DISPATCH_PROPERTYGET), &args),
          G_VARIANT_TYPE("((qv)a(qv))"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr);
      if (reply) g_variant_unref(reply);
      else failed = true;
    });
    if (page < 0 || failed) {
      state.SkipWithError("a call failed");
      break;
    }
    state.counters["page_us"] = page;
    state.counters["bus_call_us"] = direct;
    state.counters["allowed_us"] = direct * 1.5 + 30;
    verdict(state, page <= direct * 1.5 + 30);
  }
  g_object_unref(bus);
}
BENCHMARK(BM_LocalAdd)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_InprocAdd(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ready) {
    state.SkipWithError("no page");
    return;
  }
  for (auto _ : state) {
    const double before = webProcessCpuUs();
    const double page = f.call("inprocAdd", {number(kBatches), number(20000)});
    if (page < 0) {
      state.SkipWithError("the call failed");
      break;
    }
    state.counters["page_us"] = page;
    state.counters["web_cpu_us"] = (webProcessCpuUs() - before) / (kBatches * 20000);
    verdict(state, page <= 5);
  }
}
BENCHMARK(BM_InprocAdd)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same events to a sink in C++: the server, the bus and the receiving
// side of the COM layer without the page.
class CBaselineSink : public CComObjectRootEx<CComSingleThreadModel>,
                      public IDispatchImpl<_ICalculatorEvents> {
 public:
  BEGIN_COM_MAP(CBaselineSink)
  COM_INTERFACE_ENTRY(_ICalculatorEvents)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  HRESULT tick(LONG, BSTR) override {
    ++ticks;
    return S_OK;
  }
  HRESULT done() override {
    finished = Clock::now();
    ++dones;
    return S_OK;
  }
  int ticks = 0;
  int dones = 0;
  Clock::time_point finished;
};

// Events a second to the C++ sink; -1 on failure.
double baselineEventRate(int count) {
  CComPtr<ICalculator> calculator;
  if (FAILED(CoCreateInstance(CLSID_Calculator, nullptr, CLSCTX_LOCAL_SERVER, IID_ICalculator,
                              reinterpret_cast<void**>(&calculator.p))))
    return -1;
  CComObject<CBaselineSink>* sink = nullptr;
  if (FAILED(CComObject<CBaselineSink>::CreateInstance(&sink))) return -1;
  CComPtr<IUnknown> hold(sink->GetUnknown());
  CComPtr<IConnectionPointContainer> container;
  CComPtr<IConnectionPoint> point;
  DWORD cookie = 0;
  if (FAILED(calculator->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container.p))) ||
      FAILED(container->FindConnectionPoint(DIID__ICalculatorEvents, &point.p)) ||
      FAILED(point->Advise(hold, &cookie)))
    return -1;
  const auto start = Clock::now();
  const bool fired = SUCCEEDED(calculator->fireEvents(count));
  const bool all = fired && uitest::pumpUntil([&] { return sink->dones == 1; }, 60);
  point->Unadvise(cookie);
  if (!all || sink->ticks != count) return -1;
  return count / std::chrono::duration<double>(sink->finished - start).count();
}

void BM_Events(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ready) {
    state.SkipWithError("no page");
    return;
  }
  std::vector<double> rates, cpu, baseline;
  for (auto _ : state) {
    baseline.push_back(baselineEventRate(10000));
    const double before = webProcessCpuUs();
    if (f.call("eventRate", {number(10000)}) < 0) {
      state.SkipWithError("the call failed");
      break;
    }
    std::string text;
    uitest::pumpUntil(
        [&] {
          VARIANT v;
          if (FAILED(f.browser->GetScriptVariable("", "eventsResult", &v)) || v.vt != VT_BSTR) return false;
          text = v.bstrVal;
          return !text.empty();
        },
        60);
    const size_t slash = text.find('/');
    if (slash == std::string::npos || std::stoi(text.substr(0, slash)) != 10000) {
      state.SkipWithError(("events lost: " + text).c_str());
      break;
    }
    rates.push_back(10000 / (std::stod(text.substr(slash + 1)) / 1000));
    cpu.push_back((webProcessCpuUs() - before) / 10000);
  }
  state.counters["events_per_s"] = median(rates);
  state.counters["cxx_sink_events_per_s"] = median(baseline);
  state.counters["web_cpu_us_per_event"] = median(cpu);
  verdict(state, median(rates) >= 10000);
}
BENCHMARK(BM_Events)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_CreateLocal(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ready) {
    state.SkipWithError("no page");
    return;
  }
  for (auto _ : state) {
    const double page = f.call("createLocal", {number(kBatches), number(20)});
    bool failed = false;
    const double direct = perCall(20, [&](int) {
      IDispatch* object = nullptr;
      if (FAILED(CoCreateInstance(CLSID_Calculator, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch,
                                  reinterpret_cast<void**>(&object))))
        failed = true;
      else
        object->Release();
    });
    if (page < 0 || failed) {
      state.SkipWithError("a creation failed");
      break;
    }
    state.counters["page_us"] = page;
    state.counters["cocreate_us"] = direct;
    state.counters["ratio"] = page / direct;
    verdict(state, page <= direct * 2);
  }
}
BENCHMARK(BM_CreateLocal)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // The session's bus and servers end with it.
  made.reset();
  benchmark::Shutdown();
  return 0;
}
