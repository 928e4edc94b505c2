// The viewer's search over the broker benchmarks' catalog of 100,000
// documents (benchcatalog.h), in one run:
//
// BM_MediatorSearch: the search model's `search` for "report" until the
//   stream mediator raises 200 "Ready" (its view hands the order to the
//   broker's waitress, which answers on the bus).
// BM_WaitressOrder: the same request, taken from the mediator's order,
//   handed to a waitress from C++ until its orderStatus OS_COMPLETE.
// BM_HistoryAdd: `add` to a full search history (15 entries).
// BM_RosterStamp: the order template's roster transform with a new roster
//   object per stamp (0) and with the one it keeps (1).
//
// At the end the medians are compared with the targets: the mediator's at
// most 1.2 times the waitress's plus 10 ms, the history's at most 5 ms.
// Everything lives in a temporary session (folders, registry, bus) that is
// removed at the end.
#include <benchmark/benchmark.h>

#include "benchcatalog.h"
#include "broker/qorlumora.h"
#include "platform/com/object.h"
#include "platform/com/testing/bustest.h"
#include "platform/win/msgloop.h"
#include "viewer/search/ordertemplate.h"
#include "viewer/search/searchhistory.h"
#include "viewer/search/searchmodel.h"
#include "viewer/search/streammediator.h"
#include "viewer/search/substreamsmodel.h"

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Times a search through the viewer's model and mediator beside the bare waitress order, then a
// history write and a roster transform, all in one process against a private bus. The functions
// pass results on through the globals below: the mediator run leaves its request text for the
// waitress run, so the order in which they are registered matters. During a search the callbacks
// stamp times into shared marks, which the benchmark loop turns into named stages. `main` must
// call `setUp` before running anything, and reads the medians afterwards.
constexpr const char* kCatalog = "SearchBench";
using Clock = std::chrono::steady_clock;

std::string root;
pid_t bus = -1;
// Each is overwritten whenever its benchmark function returns normally. The library may call a
// function several times while it looks for an iteration count, so the last call's median stays. A
// benchmark filtered out on the command line leaves 0.
double mediatorMedian = 0, waitressMedian = 0, historyMedian = 0;
// Empty until BM_MediatorSearch stores its order's request; BM_WaitressOrder skips itself while it
// is empty.
std::string request;

// Works on a copy, so the caller's values keep their order. With an even count it takes the upper
// of the two middle values: {4, 1, 3, 2} gives 3.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Runs this thread's main context until `done` holds; the events the benchmarks wait for arrive
// from it. `done` is tested first, so a result that came during the call itself returns true
// without a wait. False means that the time ran out.
bool pumpUntil(const std::function<bool()>& done, int timeoutMs = 60000) {
  GMainContext* context = GetThreadMainContext();
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    // TRUE sleeps until a source is ready, so the wait does not burn the processor beside the
    // services being measured.
    g_main_context_iteration(context, TRUE);
  }
  return true;
}

// Marks of one search, for the breakdown of the mediator's time.
struct Marks {
  Clock::time_point start, abortStart, abortEnd, status203, orderStart, orderEnd, ready;
};
Marks marks;
// Stage name -> one value per search.
std::vector<std::pair<std::string, std::vector<double>>> mediatorStages;

// A linear search keeps the stages in the order they were first added, which is the order `main`
// prints. The values are never cleared, so they cover every call of the benchmark function, while
// the overall median covers only the last.
void addStage(const std::string& name, Clock::time_point from, Clock::time_point to) {
  const double ms = std::chrono::duration<double, std::milli>(to - from).count();
  for (auto& [known, values] : mediatorStages)
    if (known == name) {
      values.push_back(ms);
      return;
    }
  mediatorStages.emplace_back(name, std::vector<double>{ms});
}

class WaitressView : public CStreamMediator {
 public:
  // The reference from CoCreateInstance passes to the caller; a failed creation gives null.
  IUnknown* getWaitress() override {
    IUnknown* waitress = nullptr;
    CoCreateInstance(CLSID_Waitress, nullptr, CLSCTX_ALL, IID_IUnknown,
                     reinterpret_cast<void**>(&waitress));
    return waitress;
  }
  void loadView(IOrder* order) override {
    marks.orderStart = Clock::now();
    // The destructor stamps the end on every way out, including the exceptions that
    // _com_issue_error throws.
    struct End {
      ~End() { marks.orderEnd = Clock::now(); }
    } end;
    IWaitress* waitress = nullptr;
    getHeldWaitress()->QueryInterface(IID_IWaitress, reinterpret_cast<void**>(&waitress));
    if (!waitress) _com_issue_error(E_NOINTERFACE);
    const HRESULT hr = waitress->order(order, VARIANT_TRUE);
    // Released before the result is checked, because the throw below would skip it.
    waitress->Release();
    if (FAILED(hr)) _com_issue_error(hr);
  }
  bool usesWaitress() override { return true; }
  // Does nothing for a null `w` or an object without IWaitress, but both abort marks are still
  // stamped, so the abort stage is then close to zero.
  void cancelSearch(IUnknown* w) override {
    marks.abortStart = Clock::now();
    struct End {
      ~End() { marks.abortEnd = Clock::now(); }
    } end;
    IWaitress* waitress = nullptr;
    if (w) w->QueryInterface(IID_IWaitress, reinterpret_cast<void**>(&waitress));
    if (!waitress) return;
    const HRESULT hr = waitress->abort("");
    waitress->Release();
    if (FAILED(hr)) _com_issue_error(hr);
  }
};

class Outcome : public CMediatorEventReceiver {
 public:
  int code = 0;
  std::string text;
  int found = 0;
  // 203 is only a mark on the way. 200 and 205 both end the wait by making `code` nonzero; the
  // loop then accepts 200 alone and reports the text of the other.
  void onStatus(int c, std::string t, CSearchStatusInfo& status) override {
    if (c == 203) marks.status203 = Clock::now();
    if (c == 200 || c == 205) {
      marks.ready = Clock::now();
      code = c;
      text = t;
      found = status.streamSize;
    }
  }
};

class OrderSink : public CComObjectRootEx<CComSingleThreadModel>,
                  public IDispatchImpl<_IWaitressEvents> {
 public:
  BEGIN_COM_MAP(OrderSink)
  COM_INTERFACE_ENTRY(_IWaitressEvents)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  HRESULT orderStatus(tagOrderStatus status, IDispatch*) override {
    // An error ends the wait too; otherwise a failed order would hold the loop until the timeout.
    if (status == OS_COMPLETE || status == OS_ERROR) done = true;
    return S_OK;
  }
  bool done = false;
};

// The order of steps matters: the private folders and registry come before anything is written or
// registered, and the bus address is in the environment before COM is initialized.
void setUp() {
  root = bustest::makeSessionRoot("search-bench");
  bustest::useSessionFolders(root);
  msxtest::usePrivateRegistry();
  const std::string data = root + "/data/Brevimark/Lumora";
  const std::string state = root + "/state/Brevimark/Lumora";
  std::filesystem::create_directories(data);
  std::filesystem::create_directories(state);
  // The same catalog entry goes into the user's and the system's settings, and its name must match
  // the catalog written below.
  const std::string catalogs = "<CIS><catalogs><catalog catalog-type='local' catalog-name='" +
                               std::string(kCatalog) + "'/></catalogs></CIS>";
  bustest::writeFile(data + "/user.xml",
                     "<properties><servers><server protocol='ci' local='true' default='true'>"
                     "<name>My Computer</name></server></servers>" +
                         catalogs + "<general><query max-rows='250'/></general></properties>");
  bustest::writeFile(state + "/system.xml", "<properties>" + catalogs + "</properties>");
  std::filesystem::create_directories(root + "/catalogs");
  benchcatalog::write(kCatalog, root + "/catalogs/bench");

  std::string err;
  const std::string built = LUMORA_BUILD_DIR;
  // Stops at the first failure, so `err` tells of that one. The bus is not yet running here, so
  // the exit leaves no process behind.
  if (!bustest::registerServer(built + "/settings/qorProperties", &err) ||
      !bustest::registerServer(built + "/broker/qorLumora", &err) ||
      !bustest::registerServer(built + "/indexsvc/qorLumoraSvc", &err) ||
      !bustest::registerLibrary(built + "/platform/index/libindexadmin.so", false, &err)) {
    std::fprintf(stderr, "registration failed: %s\n", err.c_str());
    std::exit(1);
  }
  std::string address;
  bus = bustest::startBus(root, &address);
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
}

void BM_MediatorSearch(benchmark::State& state) {
  CSubstreamsModel substreams;
  CSearchModel model(&substreams, nullptr);
  WaitressView mediator;
  // The model's events drive the mediator, so this hook must be in place before the first search.
  mediator.hookEvent(model);
  Outcome outcome;
  mediator.hookStatusEvent(&outcome, &CMediatorEventReceiver::onStatus);
  model.setQuery("report", false);
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    // Every mark begins at the start, so a callback that does not come leaves no time from an
    // earlier search. Without an abort, for example, the first two stages are 0 and "abort to 203"
    // counts from the start.
    marks = Marks{start, start, start, start, start, start, start};
    // Must be cleared before the search; the 200 of the previous round would end the wait at once.
    outcome.code = 0;
    model.search();
    if (!pumpUntil([&] { return outcome.code != 0; }) || outcome.code != 200) {
      state.SkipWithError(("no \"Ready\": " + outcome.text).c_str());
      break;
    }
    ms.push_back(msSince(start));
    addStage("search until the abort (compose)", marks.start, marks.abortStart);
    addStage("abort", marks.abortStart, marks.abortEnd);
    addStage("abort to 203 (status copies)", marks.abortEnd, marks.status203);
    addStage("203 to the view (order, request)", marks.status203, marks.orderStart);
    addStage("waitress->order (async)", marks.orderStart, marks.orderEnd);
    addStage("order given to \"Ready\"", marks.orderEnd, marks.ready);
  }
  BSTR text;
  // No order exists if no search got that far; `request` then keeps its former value.
  if (mediator.getOrder() && SUCCEEDED(mediator.getOrder()->get_request(&text))) request = text;
  mediatorMedian = median(ms);
  state.counters["median_ms"] = mediatorMedian;
  state.counters["found"] = outcome.found;
  // The receiver and the mediator are locals, so both are unhooked before they go out of scope.
  mediator.unhookStatusEvent(&outcome);
  model.unhookAll(&mediator);
}
// Real time, since this thread mostly sleeps in the pump while other processes work; its own
// processor time would miss that.
BENCHMARK(BM_MediatorSearch)->UseRealTime()->MinTime(3.0);

void BM_WaitressOrder(benchmark::State& state) {
  IWaitressPtr waitress;
  if (request.empty() || FAILED(waitress.CreateInstance(CLSID_Waitress))) {
    state.SkipWithError("no request or no waitress");
    return;
  }
  CComObject<OrderSink>* sink = nullptr;
  CComObject<OrderSink>::CreateInstance(&sink);
  // CreateInstance hands out an object with a count of zero, so this reference is what keeps the
  // sink alive, and the Release at the end gives it up.
  sink->AddRef();
  IConnectionPointContainer* container = nullptr;
  waitress->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
  IConnectionPoint* point = nullptr;
  DWORD cookie = 0;
  if (container) container->FindConnectionPoint(DIID__IWaitressEvents, &point);
  // The connection point holds its own reference, so the container is no longer needed.
  if (container) container->Release();
  if (!point) {
    sink->Release();
    state.SkipWithError("no connection point");
    return;
  }
  point->Advise(sink->GetUnknown(), &cookie);
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    // Cleared before the order is given, or the previous completion would count for this one.
    sink->done = false;
    // A new order object is made for every round, within the measured time.
    IOrderPtr order;
    order.CreateInstance(CLSID_order);
    order->put_request(request);
    // If the order itself is refused, the pump is not entered.
    if (FAILED(waitress->order(order, VARIANT_TRUE)) || !pumpUntil([&] { return sink->done; })) {
      state.SkipWithError("order failed");
      break;
    }
    ms.push_back(msSince(start));
  }
  // Disconnects the sink before the references to it and to the point are dropped.
  point->Unadvise(cookie);
  point->Release();
  sink->Release();
  waitressMedian = median(ms);
  state.counters["median_ms"] = waitressMedian;
}
BENCHMARK(BM_WaitressOrder)->UseRealTime()->MinTime(3.0);

void BM_HistoryAdd(benchmark::State& state) {
  CSearchHistory history(root + "/history");
  int n = 0;
  // The counter makes the queries differ within one call: "word0", "word1" and so on.
  auto streamFor = [&n] {
    CLumoraStream stream;
    stream.setParameter("query", "word" + std::to_string(n++));
    return stream;
  };
  while (history.getCount() < 15) history.add(streamFor());
  std::vector<double> ms;
  for (auto _ : state) {
    // Keeps the making of the stream out of the library's figure; the median's clock starts only
    // afterwards.
    state.PauseTiming();
    CLumoraStream stream = streamFor();
    state.ResumeTiming();
    const auto start = Clock::now();
    history.add(stream);
    ms.push_back(msSince(start));
  }
  historyMedian = median(ms);
  state.counters["median_ms"] = historyMedian;
}
BENCHMARK(BM_HistoryAdd)->UseRealTime()->MinTime(1.0);

// The stamp's roster, alternately a new object per stamp (three bus calls)
// and the one the order template keeps (one), in the same run.
void BM_RosterStamp(benchmark::State& state) {
  const bool kept = state.range(0) == 1;
  COrderTemplate orders;
  MSXML2::IXMLDOMDocument2Ptr sheet = orders.getStylesheet();
  IRosterPtr roster;
  std::vector<double> ms;
  for (auto _ : state) {
    // `roster` starts null and only transformRoster can fill it. With argument 1 the first stamp
    // therefore pays for the object and later ones reuse it, which the median hides.
    if (!kept) roster = nullptr;
    const auto start = Clock::now();
    benchmark::DoNotOptimize(transformRoster(sheet, roster));
    // Dropped before the clock is read, so the release counts as part of the stamp.
    if (!kept) roster = nullptr;
    ms.push_back(msSince(start));
  }
  state.counters["median_ms"] = median(ms);
  state.SetLabel(kept ? "roster kept" : "new roster per stamp");
}
BENCHMARK(BM_RosterStamp)->Arg(0)->Arg(1)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  setUp();
  benchmark::RunSpecifiedBenchmarks();
  // A waitress median of 100 ms allows 130 ms; if that benchmark did not run, the bound is 10 ms.
  const double bound = 1.2 * waitressMedian + 10;
  std::printf("search to \"Ready\" %.1f ms, waitress to OS_COMPLETE %.1f ms: target at most %.1f ms, %s\n",
              mediatorMedian, waitressMedian, bound, mediatorMedian <= bound ? "met" : "MISSED");
  std::printf("Where the mediator's search goes (median ms):\n");
  for (auto& [name, values] : mediatorStages) std::printf("  %-34s %8.2f\n", name.c_str(), median(values));
  // The verdicts are only printed: a missed target still exits with 0.
  std::printf("history add to a full history %.2f ms: target at most 5 ms, %s\n", historyMedian,
              historyMedian <= 5 ? "met" : "MISSED");
  benchmark::Shutdown();
  // COM closes while the bus still runs, and the folder goes last, after its users.
  CoUninitialize();
  bustest::stopBus(bus);
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
