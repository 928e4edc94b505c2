// The activity console's model and views, with the system's services on a
// session bus of the run's own (under Xvfb, or any X display), over six
// catalogs, one of them holding the benchmarks' 100,000 documents
// (benchcatalog.h), in one run:
//
// BM_ModelRefresh: one refresh round of the catalog activity model.
// BM_DirectCounts: the same counts and states asked directly (the
//   thumbnail queue, the document store's counts, and per catalog the
//   index's counts through CCIUtility and its state through CIState, with
//   the mail and PIM services' flags and totals).
// BM_UpdateViews: the frame's full view update with every pane filled.
// BM_IdleCpu (run alone: --benchmark_filter=BM_IdleCpu): qorLumoraMeter
//   left open for LUMORA_CONSOLE_IDLE_SECONDS (600 unless set); prints
//   the CPU time it used.
//
// At the end: the model's round at most 1.5 times the direct asking, the
// view update's median at most 30 ms.
#include <benchmark/benchmark.h>
#include <gio/gio.h>

#include "benchcatalog.h"
#include "catalog/catalogaccessor.h"
#include "catalog/ciutility.h"
#include "console/catalogactivity.h"
#include "console/consoleframe.h"
#include "indexsvc/qorlumorasvc.h"
#include "monitors/qormonitor.h"
#include "settings/qorproperties.h"
#include "platform/com/testing/bustest.h"
#include "platform/index/ciquery.h"
#include "platform/ui/commctrl.h"
#include "platform/win/kernel.h"
#include "platform/win/msgloop.h"
#include "thumbservice/qortmonitor.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program. BM_IdleCpu passes it to posix_spawn, so the meter
// inherits the private bus address that setUp puts in the environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string root;
pid_t bus = -1;
// Zero means not measured. Each benchmark stores its median here because main can compare the
// model with the direct calls only after both have run.
double refreshMedian = 0, directMedian = 0, updateMedian = 0;

// Catalog type and catalog name. The type also names the catalog's folder under the session root,
// so both columns must stay unique.
const std::pair<const char*, const char*> kCatalogs[] = {
    {"local", "BenchLocal"}, {"net", "BenchNet"},     {"email", "BenchEmail"},
    {"pim", "BenchPim"},     {"feeds", "BenchFeeds"}, {"archive", "BenchArchive"}};

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sorts a copy and returns the element at half the size: the third of five samples, or the upper
// middle one of an even count. An empty list gives 0, which main takes as not measured.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Handles what is already queued and returns as soon as the queue is empty; it does not wait for
// new messages.
void pump() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
}

template <class I>
_com_ptr_t<I> make(const CLSID& clsid) {
  _com_ptr_t<I> object;
  ComCheck(object.CreateInstance(clsid, nullptr, CLSCTX_ALL));
  return object;
}

// Prepares what the benchmarks share: settings and the large catalog on disk, then the registered
// servers, the bus, COM and the running index. A failed check ends the process at once, since the
// figures would mean nothing without the services.
void setUp() {
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "console_bench needs an X display (run it under Xvfb)\n");
    std::exit(1);
  }
  root = bustest::makeSessionRoot("console-bench");
  bustest::useSessionFolders(root);
  msxtest::usePrivateRegistry();
  const std::string data = root + "/data/Brevimark/Lumora";
  const std::string state = root + "/state/Brevimark/Lumora";
  std::filesystem::create_directories(data);
  std::filesystem::create_directories(state);
  std::string catalogs = "<CIS><catalogs>";
  // One element per entry of kCatalogs, with empty scopes, so the settings name the same six
  // catalogs that are started below.
  for (const auto& [type, name] : kCatalogs)
    catalogs += std::string("<catalog catalog-type='") + type + "' catalog-name='" + name + "'><scopes/></catalog>";
  catalogs += "</catalogs></CIS>";
  bustest::writeFile(state + "/system.xml",
                     "<properties><stores><storage class='documents' type='jet' name='docs.qzstore' "
                     "selected='true' provider='Microsoft.Jet.OLEDB.4.0;'/>"
                     // The source stores an installation names: without them the
                     // monitors' store objects fail at every update.
                     "<storage class='email' type='jet' name='email.qzstore' selected='true' "
                     "provider='Microsoft.Jet.OLEDB.4.0;'/>"
                     "<storage class='feeds' type='jet' name='feeds.qzstore' selected='true' "
                     "provider='Microsoft.Jet.OLEDB.4.0;'/>"
                     "<storage class='pim' type='jet' name='pim.qzstore' selected='true' "
                     "provider='Microsoft.Jet.OLEDB.4.0;'/></stores><thumbnail enabled='true'/>" +
                         catalogs + "</properties>");
  std::filesystem::create_directories(root + "/catalogs");
  // The large catalog is written straight to its folder before the index starts, which is why the
  // loop at the end does not create it.
  benchcatalog::write("BenchLocal", root + "/catalogs/local");

  std::string err;
  const std::string built = LUMORA_BUILD_DIR;
  for (const char* program : {"/platform/index/ciservice", "/indexsvc/qorLumoraSvc", "/settings/qorProperties",
                              "/monitors/qorMonitor", "/thumbservice/qorTMonitor"})
    if (!bustest::registerServer(built + program, &err)) {
      std::fprintf(stderr, "registration failed: %s\n", err.c_str());
      std::exit(1);
    }
  if (!bustest::registerLibrary(built + "/platform/index/libindexadmin.so", false, &err)) {
    std::fprintf(stderr, "registration failed: %s\n", err.c_str());
    std::exit(1);
  }
  std::string address;
  bus = bustest::startBus(root, &address);
  // Set before COM is initialised and before any benchmark connects, so that this process and the
  // programs it starts use the private bus.
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // The tray program's mark, as when the system runs.
  static HANDLE tray = CreateMutexW(nullptr, FALSE, "Global\\QOR_Lumora_UI_Running");
  (void)tray;
  CCIUtility utility;
  if (!utility.startCI(60)) {
    std::fprintf(stderr, "the content index did not start\n");
    std::exit(1);
  }
  for (const auto& [type, name] : kCatalogs) {
    // The other five are created empty, in folders named after their types. All six, BenchLocal
    // included, are then started.
    if (std::string(name) != "BenchLocal") utility.createCatalog(name, root + "/catalogs/" + type);
    utility.startCatalog(name, 20);
  }
  InitCommonControls();
}

void BM_ModelRefresh(benchmark::State& state) {
  CCatalogActivityManager manager;
  // BM_DirectCounts asks about all six catalogs, so a model holding fewer would do less work and
  // make the ratio look better than it is.
  if (manager.getCatalogs().size() != std::size(kCatalogs)) {
    state.SkipWithError("the model does not hold the six catalogs");
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    manager.refresh([] { return false; });
    ms.push_back(msSince(start));
  }
  refreshMedian = median(ms);
  state.counters["median_ms"] = refreshMedian;
  // The count arrives as text. Reporting it shows whether the large catalog was really loaded
  // while the rounds were timed.
  state.counters["documents_in_index"] = std::atof(CCIUtility().getTotalDocumentCount("BenchLocal").c_str());
}
// With a minimum time the library chooses the iteration count and may call the function several
// times while finding it. Each call overwrites the shared median, so the last one stands.
BENCHMARK(BM_ModelRefresh)->UseRealTime()->MinTime(2.0);

void BM_DirectCounts(benchmark::State& state) {
  // The utility is kept across iterations, while the COM objects below are made anew for each
  // question. Their creation is therefore part of the direct time.
  CCIUtility utility;
  std::vector<double> ms;
  int64_t sum = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    // Each call in a guard of its own, as the model's steps are.
    auto guarded = [](const auto& call) {
      try {
        call();
      } catch (const _com_error&) {
      }
    };
    BSTR text;
    guarded([&] { ComCheck(make<IThumbnailMonitorAccessor>(CLSID_ThumbnailMonitorAccessor)->get_numInQueue(&text)); });
    guarded([&] { ComCheck(make<ILumoraStorageAccessor>(CLSID_LumoraStorageAccessor)->getCatalogCounts(&text)); });
    for (const auto& [type, name] : kCatalogs) {
      // The numbers themselves do not matter. They are summed and handed to DoNotOptimize so that
      // the compiler cannot discard the work.
      sum += std::atoi(utility.getDocumentsToFilter(name).c_str());
      sum += std::atoi(utility.getDeferredCount(name).c_str());
      CI_STATE ci{};
      // The structure's size must be filled in before the call, because CIState uses it to tell
      // which layout the caller has.
      ci.cbStruct = sizeof ci;
      CIState(name, ".", &ci);
      sum += ci.eState;
    }
    VARIANT_BOOL flag;
    LONG count = 0;
    // Two services with two flags each make four questions, each with an object of its own. The
    // feeds service below is asked only whether it is enabled.
    for (const CLSID* service : {&CLSID_MailService, &CLSID_PimService}) {
      guarded([&] { ComCheck(make<ILumoraService>(*service)->get_enabled(&flag)); });
      guarded([&] { ComCheck(make<ILumoraControl>(*service)->get_paused(&flag)); });
    }
    guarded([&] { ComCheck(make<ILumoraService>(CLSID_FeedsService)->get_enabled(&flag)); });
    guarded([&] { ComCheck(make<IMailStoreAccessor>(CLSID_MailStoreAccessor)->getTotalMessageCount(&count)); });
    guarded([&] { ComCheck(make<IPimStoreAccessor>(CLSID_PimStoreAccessor)->getTotalItemCount(&count)); });
    ms.push_back(msSince(start));
  }
  benchmark::DoNotOptimize(sum);
  directMedian = median(ms);
  state.counters["median_ms"] = directMedian;
}
BENCHMARK(BM_DirectCounts)->UseRealTime()->MinTime(2.0);

void BM_UpdateViews(benchmark::State& state) {
  CMessageLoop loop;
  CActivityConsoleFrame frame(&loop);
  if (!frame.Create(nullptr, RECT{100, 100, 725, 425}, console::kTitle, WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN)) {
    state.SkipWithError("no frame");
    return;
  }
  frame.ShowWindow(SW_SHOWNORMAL);
  // The first full update and its messages happen before the loop, so one-time costs of filling
  // the panes stay out of the samples.
  frame.updateViews(true);
  pump();
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    frame.updateViews(true);
    ms.push_back(msSince(start));
    // Messages left by the update are handled with the framework's clock stopped. They do not pile
    // up over the iterations, and neither the samples nor the reported time includes them.
    state.PauseTiming();
    pump();
    state.ResumeTiming();
  }
  updateMedian = median(ms);
  state.counters["median_ms"] = updateMedian;
  // Where the time goes.
  auto timed = [&](const char* name, const std::function<void()>& part) {
    std::vector<double> t;
    for (int i = 0; i < 5; ++i) {
      const auto start = Clock::now();
      try {
        part();
      } catch (const _com_error& e) {
        std::fprintf(stderr, "%s failed: %08X\n", name, unsigned(e.Error()));
        return;
      }
      t.push_back(msSince(start));
    }
    state.counters[name] = median(t);
  };
  timed("monitors_ms", [&] { frame.updateDataMonitorView(); });
  timed("thumbnails_ms", [&] { frame.updateThumbnailView(); });
  timed("description_ms", [&] { frame.buildMonitorsDescription(); });
  // One round trip of each kind the Monitors pane makes, and the bus's own
  // round trip to the same programs (answered on their bus threads) as the
  // floor.
  CCatalogActivity* first = getCatalogActivityManager()->getCatalogs().front();
  timed("catalog_paused_ms", [&] { first->isPaused(); });
  // Every catalog's mark in the one read an update makes.
  timed("paused_marks_ms", [&] { console::readPausedMarks(); });
  timed("catalog_texts_ms", [&] {
    first->getStateText();
    first->getStatusText();
  });
  // The mark as read before through a catalog accessor, for comparison.
  timed("accessor_paused_ms", [&] { CCatalogAccessor(first->type()).isMarkedPaused(); });
  timed("ciutility_ms", [&] { CCIUtility().isIndexerRunning(); });
  timed("settings_create_ms", [&] { make<IProperties>(CLSID_Properties); });
  // Kept for the reads below, so settings_read_ms shows the call alone, next to
  // settings_create_ms, which shows creation and release alone.
  IPropertiesPtr user = make<IProperties>(CLSID_Properties);
  timed("settings_read_ms", [&] {
    BSTR value;
    user->getAttributeByPath("email", "paused", &value);
  });
  timed("store_count_ms", [&] {
    LONG count = 0;
    make<IMailStoreAccessor>(CLSID_MailStoreAccessor)->getTotalMessageCount(&count);
  });
  // Each call the Monitors pane makes on every update, through kept objects.
  auto kept = [](auto made) {
    try {
      return made();
    } catch (const _com_error& e) {
      std::fprintf(stderr, "an object could not be made: %08X\n", unsigned(e.Error()));
      return decltype(made())();
    }
  };
  IMailStoreAccessorPtr mailStore = kept([] { return make<IMailStoreAccessor>(CLSID_MailStoreAccessor); });
  IPimStoreAccessorPtr pimStore = kept([] { return make<IPimStoreAccessor>(CLSID_PimStoreAccessor); });
  IFeedsStoreAccessorPtr feedsStore = kept([] { return make<IFeedsStoreAccessor>(CLSID_FeedsStoreAccessor); });
  ILumoraServicePtr feedsService = kept([] { return make<ILumoraService>(CLSID_FeedsService); });
  LONG count = 0;
  VARIANT_BOOL flag;
  if (mailStore) timed("mail_count_ms", [&] { ComCheck(mailStore->getTotalMessageCount(&count)); });
  if (pimStore) timed("pim_count_ms", [&] { ComCheck(pimStore->getTotalItemCount(&count)); });
  if (feedsStore) timed("feeds_count_ms", [&] { ComCheck(feedsStore->getNewItemCount(&count)); });
  if (feedsService) timed("feeds_enabled_ms", [&] { ComCheck(feedsService->get_enabled(&flag)); });
  timed("user_section_ms", [&] {
    BSTR xml;
    ComCheck(user->getElementByPath("email", &xml));
  });
  timed("service_create_ms", [&] { make<ILumoraService>(CLSID_PimService); });
  ILumoraServicePtr pim = make<ILumoraService>(CLSID_PimService);
  timed("service_call_ms", [&] {
    VARIANT_BOOL flag;
    ComCheck(pim->get_enabled(&flag));
  });
  // Creation and call together. Compared with the two counters before it, this shows how much
  // keeping the object saves.
  timed("service_flag_ms", [&] {
    VARIANT_BOOL flag;
    make<ILumoraService>(CLSID_PimService)->get_enabled(&flag);
  });
  for (const char* program : {"qorProperties", "qorMonitor"}) {
    // This local connection hides the global process id of the same name. g_bus_get_sync hands out
    // a reference to a shared connection, which the unref at the end of the pass gives back.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    const std::string name = std::string("com.brevimark.Lumora.") + program;
    // The joined name is a temporary that lives until the end of this whole statement, so its
    // c_str stays valid while timed uses it.
    timed((std::string("ping_") + program + "_ms").c_str(), [&] {
      GVariant* r = g_dbus_connection_call_sync(bus, name.c_str(), "/", "org.freedesktop.DBus.Peer", "Ping",
                                                nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
      if (r) g_variant_unref(r);
    });
    g_object_unref(bus);
  }
  // The frame is closed and its messages handled before the manager stops. The library may call
  // this function again, so each call clears up what it opened.
  frame.SendMessage(WM_CLOSE);
  pump();
  stopCatalogActivityManager();
}
BENCHMARK(BM_UpdateViews)->UseRealTime()->MinTime(2.0);

// utime + stime of the process, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  // The second field is the program's name in parentheses and may itself hold spaces or
  // parentheses. Reading therefore starts after the last ')', with 2 added to step over it and the
  // space. The process must still exist, or there is no line to parse.
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  // Counting starts at 3 because the first field after the name is the third of the line; utime is
  // the 14th and stime the 15th. Both are in clock ticks: at 100 a second, 150 and 50 make 2.00 s.
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) {
      stime = std::atoll(field.c_str());
      break;
    }
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

void BM_IdleCpu(benchmark::State& state) {
  const char* seconds = std::getenv("LUMORA_CONSOLE_IDLE_SECONDS");
  const int idle = seconds ? std::atoi(seconds) : 600;
  for (auto _ : state) {
    const std::string program = std::string(LUMORA_BUILD_DIR) + "/console/qorLumoraMeter";
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("qorLumoraMeter did not start");
      return;
    }
    // Settled: the first refreshes are done.
    std::this_thread::sleep_for(std::chrono::seconds(10));
    // Only the difference between two readings is reported, so the CPU time of starting and
    // settling drops out. As an example, 3 s used over 600 idle seconds is 0.50% of one core.
    const double before = cpuSeconds(pid);
    std::this_thread::sleep_for(std::chrono::seconds(idle));
    const double used = cpuSeconds(pid) - before;
    std::printf("qorLumoraMeter CPU time over %d idle seconds: %.2f s (%.2f%% of one core)\n", idle, used,
                used * 100.0 / idle);
    state.counters["cpu_s"] = used;
    kill(pid, SIGTERM);
    // Waits for the meter to end and reaps it, so it is gone before main stops the bus it was
    // using.
    waitpid(pid, nullptr, 0);
  }
}
// One iteration, because each lasts the 10 settling seconds plus the idle time: 610 seconds by
// default.
BENCHMARK(BM_IdleCpu)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  setUp();
  benchmark::RunSpecifiedBenchmarks();
  // Both medians are needed. If a filter ran only one of the two, the other is still 0, and the
  // test also avoids dividing by it. For example, 30 ms against 24 ms gives 1.25, which meets the
  // target.
  if (refreshMedian > 0 && directMedian > 0)
    std::printf("model refresh %.1f ms, direct asking %.1f ms: ratio %.2f, target at most 1.5, %s\n",
                refreshMedian, directMedian, refreshMedian / directMedian,
                refreshMedian <= 1.5 * directMedian ? "met" : "MISSED");
  if (updateMedian > 0)
    std::printf("updateViews median %.1f ms: target at most 30 ms, %s\n", updateMedian,
                updateMedian <= 30 ? "met" : "MISSED");
  benchmark::Shutdown();
  // COM is closed while the bus still runs, then the bus is stopped, and the session folder goes
  // last. Errors in removing it are ignored, so they do not change the exit code.
  CoUninitialize();
  bustest::stopBus(bus);
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
