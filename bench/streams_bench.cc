// The saved streams' dialogs over 1,000 saved streams of the real broker's
// stream manager, in one run:
//
// BM_OpenStreamDialog: from the Open Stream dialog's start to its list
//   filled with the 1,000 streams (name, description and query of each).
// BM_ReadSubstreams: the part of it that reads the streams from the broker.
// BM_StreamCalls: the calls of that reading alone (the listing and one
//   getStream per stream), each text left unparsed; per call its wall time,
//   the processor time of this program and of the broker (all threads),
//   and the wall time in floors (floor.h, measured in the same run).
// BM_LoadStreamFiles: the same 1,000 files loaded with the DOM from C++.
// BM_DialogBesideDOM: the two in turn; the median of each dialog's time
//   over the loading's after it.
// BM_SubstreamsModel: the substreams model made over them, as the viewer
//   makes it at its start (each stream's description kept).
// BM_ManageApply100Renames: Apply of the manage dialog's working copy with
//   100 renames.
//
// At the end the medians are compared with the targets: the dialog's at
// most 1 s and at most twice the DOM loading's, Apply at most 2 s. The
// session (folders, registry, bus) is a temporary one; run under a display
// (Xvfb), by hand.
#include <benchmark/benchmark.h>

#include "floor.h"
#include "schedstat.h"

#include "broker/qorlumora.h"
#include "platform/com/com.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/wire.h"
#include "platform/ui/atlctrls.h"
#include "platform/ui/dialog.h"
#include "platform/xml/msxml.h"
#include "viewer/search/lumorastream.h"
#include "viewer/search/ordertemplate.h"
#include "viewer/search/searchhistory.h"
#include "viewer/search/searchmodel.h"
#include "viewer/search/substreamsmodel.h"
#include "viewer/shell/program/managestreams.h"
#include "viewer/shell/program/streamdialog.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

namespace {

constexpr int kStreams = 1000;
constexpr int kRenames = 100;
using Clock = std::chrono::steady_clock;

std::string root, streamsFolder;
pid_t bus = -1;
double dialogMedian = 0, readMedian = 0, callsMedian = 0, domMedian = 0, applyMedian = 0, pairedRatio = 0;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string name(int i) { return "Stream " + std::to_string(i); }

void setUp() {
  root = bustest::makeSessionRoot("streams-bench");
  bustest::useSessionFolders(root);
  const std::string data = root + "/data/Brevimark/Lumora";
  const std::string state = root + "/state/Brevimark/Lumora";
  std::filesystem::create_directories(data);
  std::filesystem::create_directories(state);
  bustest::writeFile(data + "/user.xml", "<properties/>");
  bustest::writeFile(state + "/system.xml", "<properties/>");
  std::string err;
  const std::string built = LUMORA_BUILD_DIR;
  if (!bustest::registerServer(built + "/settings/qorProperties", &err) ||
      !bustest::registerServer(built + "/broker/qorLumora", &err) ||
      !bustest::registerServer(built + "/indexsvc/qorLumoraSvc", &err)) {
    std::fprintf(stderr, "registration failed: %s\n", err.c_str());
    std::exit(1);
  }
  std::string address;
  bus = bustest::startBus(root, &address);
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // One stream made by the order template, written under 1,000 names.
  CSubstreamsModel substreams;
  COrderTemplate order;
  CLumoraStream stream;
  if (!order.applyTo(name(0), "a saved stream", "budget report", stream)) {
    std::fprintf(stderr, "no stream\n");
    std::exit(1);
  }
  substreams.add(stream);
  std::vector<CLumoraStream> listed;
  substreams.getSubstreams(listed);
  streamsFolder = std::filesystem::path(root).string();
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.path().extension() == ".qzs") streamsFolder = e.path().parent_path().string();
  for (int i = 1; i < kStreams; ++i) {
    stream.setName(name(i));
    order.newGuid(stream);
    stream.getDocument()->save(_variant_t(streamsFolder + "/" + name(i) + ".qzs"));
  }
}

// One opening of the Open Stream dialog over `model`: the milliseconds
// until its list holds every stream; negative when it never did.
double openDialogOnce(CSearchModel& model) {
  std::atomic<double> filled{-1};
  const auto start = Clock::now();
  std::thread watcher([&] {
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < end) {
      HWND dialog = FindWindowW(nullptr, "Open Stream");
      HWND list = dialog ? GetDlgItem(dialog, CStreamDialog::IDC_LIST) : nullptr;
      if (list && CListViewCtrl(list).GetItemCount() == kStreams) {
        filled = msSince(start);
        PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  CStreamDialog dialog(&model, CStreamDialog::kOpen);
  dialog.DoModal(nullptr);
  watcher.join();
  return filled;
}

// The milliseconds of loading every stream file with the DOM.
double loadFilesOnce() {
  const auto start = Clock::now();
  for (int i = 0; i < kStreams; ++i) {
    MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(true);
    document->load(_variant_t(streamsFolder + "/" + name(i) + ".qzs"));
    benchmark::DoNotOptimize(document->get_documentElement());
  }
  return msSince(start);
}

// One opening per iteration over one model, as the viewer keeps it, each
// opening's milliseconds handed to `take`.
template <class Take>
void eachOpening(benchmark::State& state, Take&& take) {
  CSubstreamsModel substreams;
  CSearchHistory history(root + "/history");
  CSearchModel model(&substreams, &history);
  for (auto _ : state) {
    const double filled = openDialogOnce(model);
    if (filled < 0) {
      state.SkipWithError("the list was never filled");
      return;
    }
    take(filled);
  }
}

void BM_OpenStreamDialog(benchmark::State& state) {
  std::vector<double> ms;
  eachOpening(state, [&](double filled) { ms.push_back(filled); });
  dialogMedian = median(ms);
  state.counters["median_ms"] = dialogMedian;
}
BENCHMARK(BM_OpenStreamDialog)->UseRealTime()->Iterations(5);

// What the dialog's fill spends in the broker's stream manager alone: the
// listing and one call per stream, each stream's text parsed here.
void BM_ReadSubstreams(benchmark::State& state) {
  CSubstreamsModel substreams;
  std::vector<double> ms;
  for (auto _ : state) {
    std::vector<CLumoraStream> streams;
    const auto start = Clock::now();
    if (!substreams.getSubstreams(streams) || streams.size() != size_t(kStreams)) {
      state.SkipWithError("the streams were not read");
      break;
    }
    ms.push_back(msSince(start));
  }
  readMedian = median(ms);
  state.counters["median_ms"] = readMedian;
}
BENCHMARK(BM_ReadSubstreams)->UseRealTime()->Iterations(5);

void BM_StreamCalls(benchmark::State& state) {
  IStreamManagerPtr manager;
  if (FAILED(manager.CreateInstance(CLSID_StreamManager))) {
    state.SkipWithError("no stream manager");
    return;
  }
  const pid_t broker = bustest::ownerPid(com::busNameForProgram("qorLumora"));
  const benchfloor::Floor floor = benchfloor::measure();
  std::vector<double> ms;
  size_t bytes = 0;
  const benchschedstat::Usage client = benchschedstat::usage(getpid());
  const benchschedstat::Usage server = benchschedstat::usage(broker);
  const auto begin = Clock::now();
  for (auto _ : state) {
    const auto start = Clock::now();
    BSTR text;
    bytes = 0;
    if (FAILED(manager->enumStreams(&text))) {
      state.SkipWithError("the streams were not listed");
      break;
    }
    for (int i = 0; i < kStreams; ++i) {
      if (FAILED(manager->getStream(name(i), &text))) {
        state.SkipWithError("a stream was not read");
        break;
      }
      bytes += text.size();
    }
    ms.push_back(msSince(start));
  }
  const double calls = double(state.iterations()) * (kStreams + 1);
  const double wallUs = std::chrono::duration<double, std::micro>(Clock::now() - begin).count() / calls;
  callsMedian = median(ms);
  state.counters["median_ms"] = callsMedian;
  state.counters["stream_bytes"] = double(bytes) / kStreams;
  state.counters["us_per_call"] = wallUs;
  state.counters["client_cpu_us"] = (benchschedstat::usage(getpid()).ns - client.ns) / 1000 / calls;
  if (broker > 0) state.counters["broker_cpu_us"] = (benchschedstat::usage(broker).ns - server.ns) / 1000 / calls;
  if (floor.us > 0) {
    state.counters["floor_us"] = floor.us;
    state.counters["x_floor"] = wallUs / floor.us;
  }
}
BENCHMARK(BM_StreamCalls)->UseRealTime()->Iterations(5);

void BM_LoadStreamFiles(benchmark::State& state) {
  std::vector<double> ms;
  for (auto _ : state) ms.push_back(loadFilesOnce());
  domMedian = median(ms);
  state.counters["median_ms"] = domMedian;
}
BENCHMARK(BM_LoadStreamFiles)->UseRealTime()->Iterations(5);

// The two above in turn, each dialog beside the DOM loading that follows
// it: the machine's other work, which moves either by half from one run to
// the next, weighs on both sides of each ratio alike.
void BM_DialogBesideDOM(benchmark::State& state) {
  std::vector<double> ratios;
  eachOpening(state, [&](double filled) { ratios.push_back(filled / loadFilesOnce()); });
  pairedRatio = median(ratios);
  state.counters["median_ratio"] = pairedRatio;
}
BENCHMARK(BM_DialogBesideDOM)->UseRealTime()->Iterations(9);

void BM_SubstreamsModel(benchmark::State& state) {
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    CSubstreamsModel substreams;
    ms.push_back(msSince(start));
    if (substreams.getStreamDescription(name(kStreams - 1)) != "a saved stream") {
      state.SkipWithError("the streams were not read");
      break;
    }
  }
  state.counters["median_ms"] = median(ms);
}
BENCHMARK(BM_SubstreamsModel)->UseRealTime()->Iterations(5);

void BM_ManageApply100Renames(benchmark::State& state) {
  CSubstreamsModel substreams;
  CSearchHistory history(root + "/history");
  CSearchModel model(&substreams, &history);
  std::vector<double> ms;
  bool renamed = false;
  for (auto _ : state) {
    state.PauseTiming();
    CStreamsWorkingCopy copy(&model);
    copy.load();
    for (int i = 0; i < kRenames; ++i) {
      const std::string plain = name(i * 7), other = name(i * 7) + " renamed";
      copy.applyEdit(renamed ? other : plain, renamed ? plain : other, {}, true);
    }
    renamed = !renamed;
    state.ResumeTiming();
    const auto start = Clock::now();
    copy.apply([](size_t) { return true; }, [] {});
    ms.push_back(msSince(start));
  }
  applyMedian = median(ms);
  state.counters["median_ms"] = applyMedian;
}
BENCHMARK(BM_ManageApply100Renames)->UseRealTime()->Iterations(4);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  setUp();
  benchmark::RunSpecifiedBenchmarks();
  const bool dialogMet = dialogMedian <= 1000 && dialogMedian <= 2 * domMedian;
  std::printf("Open Stream dialog filled with %d streams %.1f ms, DOM loading %.1f ms: target at most 1000 ms and "
              "at most %.1f ms, %s\n",
              kStreams, dialogMedian, domMedian, 2 * domMedian, dialogMet ? "met" : "MISSED");
  if (pairedRatio > 0)
    std::printf("each dialog beside the DOM loading after it: %.2f times, the median of the pairs\n", pairedRatio);
  std::printf("of which reading the streams from the broker %.1f ms, its %d calls alone %.1f ms\n", readMedian,
              kStreams + 1, callsMedian);
  std::printf("Apply of %d renames %.1f ms: target at most 2000 ms, %s\n", kRenames, applyMedian,
              applyMedian <= 2000 ? "met" : "MISSED");
  benchmark::Shutdown();
  CoUninitialize();
  bustest::stopBus(bus);
  std::filesystem::remove_all(root);
  return 0;
}
