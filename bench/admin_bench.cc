// The settings sheet's File Types page shown first, over the content
// index's and the filter library's installed registrations: from the
// sheet's start to the page loaded (its list filled and its drop-down
// made), with the page's own loading as a share of it. Needs a display
// (run under Xvfb): build/bench/admin_bench
#include "admin/settings/adminsheet.h"
#include "admin/settings/filterspage.h"
#include "catalog/ciutility.h"
#include "platform/com/testing/bustest.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace {

using Clock = std::chrono::steady_clock;

std::string root;
pid_t bus = -1;
std::vector<double> initShares;
int listedRows = 0;

std::string built(const std::string& relative) { return std::string(LUMORA_BUILD_DIR) + "/" + relative; }

void setUp() {
  root = bustest::makeSessionRoot("admin-bench");
  bustest::useSessionFolders(root);
  std::filesystem::create_directories(root + "/state/Brevimark/Lumora");
  bustest::writeFile(root + "/state/Brevimark/Lumora/system.xml",
                     "<properties><CIS indexing-speed='normal'><catalogs/></CIS></properties>");
  std::string err;
  for (const std::string& program :
       {built("platform/index/ciservice"), built("indexsvc/qorLumoraSvc"), built("settings/qorProperties")})
    if (!bustest::registerServer(program, &err)) {
      std::fprintf(stderr, "registration failed: %s\n", err.c_str());
      std::exit(1);
    }
  for (const std::string& library : {built("platform/index/libindexadmin.so"),
                                     built("platform/index/libcifilters.so"), built("filters/libqorFilters.so")})
    if (!bustest::registerLibrary(library, false, &err)) {
      std::fprintf(stderr, "registration failed: %s\n", err.c_str());
      std::exit(1);
    }
  std::string address;
  bus = bustest::startBus(root, &address);
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  CCIUtility utility;
  if (!utility.startCI(30)) {
    std::fprintf(stderr, "the indexer does not start\n");
    std::exit(1);
  }
}

// Records its loading and closes the sheet once loaded.
class TimedPage : public CDocumentFiltersPage {
 public:
  Clock::time_point loaded;
  double initMs = 0;
  BOOL ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result,
                            DWORD mapId) override {
    if (mapId != 0 || message != WM_INITDIALOG)
      return CDocumentFiltersPage::ProcessWindowMessage(hwnd, message, wParam, lParam, result, mapId);
    const auto start = Clock::now();
    const BOOL handled = CDocumentFiltersPage::ProcessWindowMessage(hwnd, message, wParam, lParam, result, mapId);
    loaded = Clock::now();
    initMs = std::chrono::duration<double, std::milli>(loaded - start).count();
    listedRows = list().rowCount();
    PostMessageW(::GetParent(hwnd), WM_CLOSE, 0, 0);
    return handled;
  }
};

void BM_FileTypesFirstShow(benchmark::State& state) {
  AdminSheet::setStartPage("File Types");
  for (auto _ : state) {
    TimedPage page;
    AdminSheet sheet({&page}, {&page});
    const auto start = Clock::now();
    sheet.DoModal(nullptr);
    const double total = std::chrono::duration<double, std::milli>(page.loaded - start).count();
    state.SetIterationTime(total / 1000.0);
    initShares.push_back(page.initMs / total);
  }
  state.counters["rows"] = listedRows;
}
BENCHMARK(BM_FileTypesFirstShow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15)->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  setUp();
  benchmark::RunSpecifiedBenchmarks();
  if (!initShares.empty()) {
    std::sort(initShares.begin(), initShares.end());
    std::printf("the page's own loading: median %.0f%% of the first show\n",
                100.0 * initShares[initShares.size() / 2]);
  }
  benchmark::Shutdown();
  CCIUtility utility;
  utility.stopCI(10);
  CoUninitialize();
  bustest::stopBus(bus);
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
