// The settings sheet with six catalogs in the content index: the settings
// run (every page, the sheet, its scope refresh) to the General page drawn,
// with the share of the sheet's construction without pages (indexer check
// and scope refresh); and the File Types page shown first, over the content
// index's and the filter library's installed registrations, from the
// sheet's start to the page loaded (its list filled and its drop-down
// made), with the page's own loading as a share of it. Needs a display
// (run under Xvfb): build/bench/admin_bench
#include "admin/settings/adminsheet.h"
#include "admin/settings/filterspage.h"
#include "admin/settings/pagebox.h"
#include "admin/settings/settingsrun.h"
#include "catalog/catalogscope.h"
#include "catalog/ciutility.h"
#include "platform/com/testing/bustest.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

std::string root;
pid_t bus = -1;
std::vector<double> initShares;
std::vector<double> constructionMs, runMs;
constexpr int kCatalogs = 6;
int listedRows = 0;

std::string built(const std::string& relative) { return std::string(LUMORA_BUILD_DIR) + "/" + relative; }

void setUp() {
  root = bustest::makeSessionRoot("admin-bench");
  bustest::useSessionFolders(root);
  std::filesystem::create_directories(root + "/state/Brevimark/Lumora");
  // A configured user's settings, as the first run leaves them.
  std::filesystem::create_directories(root + "/data/Brevimark/Lumora");
  bustest::writeFile(root + "/data/Brevimark/Lumora/user.xml",
                     "<properties><general start-up='false'><query-bar auto-start='true'/><notifications>"
                     "<ui enabled='true' check-interval='30'/></notifications></general><email enabled='false' "
                     "check-interval='15' idle-trigger='5'/></properties>");
  std::string catalogs;
  for (int i = 0; i < kCatalogs; ++i)
    catalogs += "<catalog catalog-type='local' catalog-name='Bench" + std::to_string(i) + "'><scopes/></catalog>";
  bustest::writeFile(root + "/state/Brevimark/Lumora/system.xml",
                     "<properties><CIS indexing-speed='normal'><catalogs>" + catalogs +
                         "</catalogs></CIS></properties>");
  std::string err;
  for (const std::string& program :
       {built("platform/index/ciservice"), built("indexsvc/qorLumoraSvc"), built("settings/qorProperties")})
    if (!bustest::registerServer(program, &err)) {
      std::fprintf(stderr, "registration failed: %s\n", err.c_str());
      std::exit(1);
    }
  for (const std::string& library :
       {built("platform/index/libindexadmin.so"), built("platform/index/libcifilters.so"),
        built("filters/libqorFilters.so"), built("tools/libqortools.so"), built("platform/mail/liblumora_mail.so")})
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
  for (int i = 0; i < kCatalogs; ++i) {
    const std::string name = "Bench" + std::to_string(i);
    const std::string folder = root + "/catalogs/" + name;
    std::filesystem::create_directories(folder + "/docs");
    utility.createCatalog(name, folder);
    for (int scope = 0; scope < 5; ++scope) {
      std::filesystem::create_directories(folder + "/docs/" + std::to_string(scope));
      utility.addScope(name, CCatalogScope(folder + "/docs/" + std::to_string(scope), scope == 4));
    }
  }
  // Nobody answers a box here; a box is a failure of the run.
  AdminSheet::setErrorBox([](HWND, const std::string& text, const std::string&) {
    std::fprintf(stderr, "box: %s\n", text.c_str());
  });
  setPageBoxHook([](HWND, const std::string& text, const std::string&, UINT) {
    std::fprintf(stderr, "box: %s\n", text.c_str());
    return IDOK;
  });
}

// The settings run to the General page drawn: the sheet shown with its
// tree, which is built after the first page (General) is placed. The sheet
// is then closed as Cancel. The watcher sends nothing: the sheet's thread
// may stop serving at any moment.
void BM_AdminToGeneralDrawn(benchmark::State& state) {
  for (auto _ : state) {
    const auto start = Clock::now();
    Clock::time_point drawn{};
    std::atomic<bool> finished{false};
    std::thread watcher([&] {
      const auto end = Clock::now() + std::chrono::seconds(60);
      while (!finished && Clock::now() < end) {
        HWND sheet = AdminSheet::runningWindow();
        HWND tree = sheet ? GetDlgItem(sheet, kSettingsTreeId) : nullptr;
        if (tree && IsWindowVisible(tree)) {
          drawn = Clock::now();
          PostMessageW(sheet, WM_CLOSE, 0, 0);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    runSettingsSheet("");
    finished = true;
    watcher.join();
    if (drawn == Clock::time_point{}) {
      state.SkipWithError("the General page was never drawn");
      return;
    }
    const double total = std::chrono::duration<double, std::milli>(drawn - start).count();
    runMs.push_back(total);
    state.SetIterationTime(total / 1000.0);

    const auto built = Clock::now();
    { AdminSheet empty({}, {}); }
    constructionMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - built).count());
  }
}
BENCHMARK(BM_AdminToGeneralDrawn)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7)->Repetitions(3)
    ->ReportAggregatesOnly(true);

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
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  if (!runMs.empty())
    std::printf("settings run to General drawn: median %.0f ms; construction without pages (indexer check and "
                "scope refresh of %d catalogs): median %.0f ms (%.0f%%)\n",
                median(runMs), kCatalogs, median(constructionMs), 100.0 * median(constructionMs) / median(runMs));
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
