// The query bar's commands, in one run:
//
// BM_MenuOver100Rows: a right click on one of 100 selected rows of the
//   query bar's list until the context menu is shown (its GTK menu mapped),
//   on the query-bar session of the viewer's tests (a private bus with the
//   services, the tools library's context-menu object); the menu is then
//   dismissed. Target: median at most 200 ms. Run under a display (Xvfb).
// BM_ZipperLevel9 / BM_PythonZipfileLevel9: Create Zip File's writer
//   against Python's zipfile at deflate level 9 on the same 200 files (40 MB
//   of text-like data). Compare the two times: the writer should be at
//   least as fast.
#include "runtime/zipper.h"

#include "msidxs_fixture.h"
#include "platform/com/testing/bustest.h"
#include "platform/ui/atlwin.h"
#include "platform/ui/commctrl.h"
#include "viewer/querybar/querybar.h"
#include "viewer/querybar/querybarview.h"
#include "viewer/querybar/testing/querybarsession.h"
#include "viewer/search/searchmodel.h"

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// 200 files of 204,800 bytes make 40,960,000 bytes. Both zip benchmarks build their byte counts
// from these two constants, so their throughput figures can be compared directly.
constexpr int kFiles = 200;
constexpr size_t kFileSize = 200 * 1024;

struct Corpus {
  std::string folder;
  std::vector<std::string> files;
  Corpus() {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/commands-bench-XXXXXX";
    folder = mkdtemp(pattern);
    // The fixed seed gives the same sequence in each run, so timings from different runs are for
    // the same bytes. The engine's raw output is used because the standard fixes it, unlike that
    // of the distribution classes.
    std::mt19937 random(45);
    static const char* const kWords[] = {"alpha", "report", "quarterly", "budget", "lumora", "search",
                                         "document", "keyword", "meeting", "invoice", "project", "draft"};
    for (int i = 0; i < kFiles; ++i) {
      std::string text;
      text.reserve(kFileSize);
      while (text.size() < kFileSize) {
        text += kWords[random() % 12];
        // Some noise so that the data does not compress to nothing.
        if (random() % 4 == 0) text += std::to_string(random() % 100000);
        text += random() % 12 == 0 ? '\n' : ' ';
      }
      // The loop adds whole words and can overshoot: the longest addition is 9 letters, 5 digits
      // and a separator, so a text of 204,799 bytes may grow to 204,814. Cutting it back keeps the
      // byte counts exact.
      text.resize(kFileSize);
      files.push_back(folder + "/file" + std::to_string(i) + ".txt");
      // The stream is a temporary, so it is flushed and closed at the end of this statement,
      // before a benchmark reads the file.
      std::ofstream(files.back(), std::ios::binary) << text;
    }
  }
  ~Corpus() { fs::remove_all(folder); }
};

// Built on the first call, so a run filtered to the menu benchmark writes no corpus. Both zip
// benchmarks call it before their timed loops, which keeps the generation out of the figures.
Corpus& corpus() {
  static Corpus c;
  return c;
}

void BM_ZipperLevel9(benchmark::State& state) {
  Corpus& c = corpus();
  const std::string archive = c.folder + "/out.zip";
  for (auto _ : state) {
    std::unique_ptr<Zipper> zipper(createZipper());
    bool ok = zipper->createArchive(archive);
    // Once a step has failed, the && skips the remaining files and the completion, and the failure
    // is reported once below.
    for (const std::string& f : c.files) ok = ok && zipper->addFile(f);
    ok = ok && zipper->completeArchive();
    if (!ok) state.SkipWithError("the writer failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kFiles * int64_t(kFileSize));
  fs::remove(archive);
}
BENCHMARK(BM_ZipperLevel9)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_PythonZipfileLevel9(benchmark::State& state) {
  Corpus& c = corpus();
  const std::string script = c.folder + "/zip.py";
  // The script sits in the corpus folder, as do the archives, but its *.txt pattern picks up only
  // the 200 texts. It is written before the loop and so is not timed.
  std::ofstream(script) << "import sys, zipfile, glob, os\n"
                           "with zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED, compresslevel=9) as z:\n"
                           "    for f in sorted(glob.glob(os.path.join(sys.argv[1], '*.txt'))):\n"
                           "        z.write(f, os.path.basename(f))\n";
  const std::string command = "python3 '" + script + "' '" + c.folder + "' '" + c.folder + "/py.zip'";
  // Each iteration starts a shell and a new interpreter, so their start-up is part of the Python
  // figure.
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("python3 failed");
  state.SetBytesProcessed(int64_t(state.iterations()) * kFiles * int64_t(kFileSize));
  fs::remove(c.folder + "/py.zip");
}
// Wall-clock time is essential here: the compression runs in a child process, whose CPU time would
// not show in this process's own.
BENCHMARK(BM_PythonZipfileLevel9)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// ---------------------------------------------------------------- the menu

using Clock = std::chrono::steady_clock;
// There must be at least as many files as selected rows. With 120 and 100, rows 0 to 99 are
// selected and 20 stay unselected.
constexpr int kMenuFiles = 120;
constexpr int kSelected = 100;

std::string sessionRoot;
pid_t bus = -1;
// Stays negative until the menu benchmark has a measurement, which is how main knows whether to
// print the verdict.
double menuMedian = -1;

// Takes a copy, so the caller's order is kept. With the 15 menu samples it returns index 7, the
// true middle; an even count would give the upper of the two middle values.
double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// When a menu was last mapped; the menu is then dismissed, as by Escape.
Clock::time_point menuShown;
bool menuMapped = false;

gboolean cancelMenu(gpointer menu) {
  gtk_menu_shell_cancel(GTK_MENU_SHELL(menu));
  g_object_unref(menu);
  return G_SOURCE_REMOVE;
}

// An emission hook sees the map signal of widgets of every kind, hence the type test. Only the
// first menu after a click counts, so a later one cannot move the recorded time.
gboolean onMap(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
  GObject* widget = G_OBJECT(g_value_get_object(&params[0]));
  if (GTK_IS_MENU(widget) && !menuMapped) {
    menuShown = Clock::now();
    menuMapped = true;
    // Cancelling from an idle callback lets the map emission finish first. The reference taken
    // here keeps the menu alive until cancelMenu drops it.
    g_idle_add(cancelMenu, g_object_ref(widget));
  }
  // TRUE keeps the hook installed for the next iteration; FALSE would remove it after the first
  // widget.
  return TRUE;
}

// The query-bar session with a catalog of small files whose rows the menu
// is built for; false with the reason on stderr.
bool startMenuSession() {
  sessionRoot = bustest::makeSessionRoot("commands-bench");
  bustest::useSessionFolders(sessionRoot);
  msxtest::usePrivateRegistry();
  querybartest::writeSettings(sessionRoot);
  fs::create_directories(sessionRoot + "/catalogs");
  fs::create_directories(sessionRoot + "/files");
  // Static, so the catalog object outlives this function and lasts through the benchmarks.
  static msxtest::Catalog catalog(querybartest::kLocalCatalog, sessionRoot + "/catalogs/menu");
  catalog.cacheSystemProperties();
  // One transaction around the 120 additions spares SQLite a separate commit for each insert.
  sqlite3_exec(catalog.db(), "BEGIN", nullptr, nullptr, nullptr);
  for (int i = 0; i < kMenuFiles; ++i) {
    msxtest::Document d;
    // Starting at 1000 gives row1000 to row1119, names of equal length, so sorting by name and by
    // number agree.
    d.path = sessionRoot + "/files/row" + std::to_string(1000 + i) + ".txt";
    std::ofstream(d.path) << "fixture " << i << "\n";
    d.write = msxtest::ticks(2004, 1, 1) + int64_t(i) * 600000000LL;
    // The benchmark's query is this same word, so each of the 120 documents is meant to match it.
    d.contents = "fixture";
    d.values = {msxtest::text(msxtest::kLumoraSet, 3, "text/plain"),
                msxtest::text(msxtest::kLumoraSet, 11, "Row " + std::to_string(i))};
    catalog.add(d);
  }
  sqlite3_exec(catalog.db(), "COMMIT", nullptr, nullptr, nullptr);
  std::string address, err;
  bus = bustest::startBus(sessionRoot, &address);
  // Replaces the desktop's own bus address, and must come before the services start and COM is
  // initialised so that they meet on the private bus.
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  if (bus <= 0 || !querybartest::startServices(LUMORA_BUILD_DIR, &err)) {
    std::fprintf(stderr, "the session did not start: %s\n", err.c_str());
    return false;
  }
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  return true;
}

struct Owner : CWindowImpl<Owner> {
  BEGIN_MSG_MAP(Owner)
  END_MSG_MAP()
};

std::string statusText(CQueryBarView* view) {
  char text[512] = {};
  ::SendMessageW(view->getStatusBar(), SB_GETTEXTW, 0, LPARAM(text));
  return text;
}

void BM_MenuOver100Rows(benchmark::State& state) {
  Owner owner;
  HWND o = owner.Create(nullptr, RECT{0, 0, 10, 10}, "owner", WS_POPUP);
  std::unique_ptr<CQueryBar> bar(new CQueryBar(nullptr, nullptr));
  CQueryBarView* view = o && bar->create(o) ? bar->getView() : nullptr;
  if (!view) {
    state.SkipWithError("no query bar");
    return;
  }
  bar->showQueryBar();
  CSearchModel* model = bar->getSearchModel();
  model->setMode(0);
  model->setQuery("fixture", true);
  model->search();
  HWND list = view->getList();
  // Messages must keep flowing while the search runs, so the wait pumps them. The row count is
  // then checked exactly, because a partial list would make the menu times meaningless.
  if (!querybartest::pumpUntil([&] { return statusText(view).find("found.") != std::string::npos; }, 60000) ||
      ::SendMessageW(list, LVM_GETITEMCOUNT, 0, 0) != kMenuFiles) {
    state.SkipWithError(("the rows did not come: " + statusText(view)).c_str());
  } else {
    for (int row = 0; row < kSelected; ++row) {
      LVITEMW item;
      item.stateMask = LVIS_SELECTED;
      item.state = LVIS_SELECTED;
      ::SendMessageW(list, LVM_SETITEMSTATE, WPARAM(row), LPARAM(&item));
    }
    const gulong hook = g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, onMap, nullptr,
                                                   nullptr);
    std::vector<double> ms;
    for (auto _ : state) {
      menuMapped = false;
      // The click is sent as the notification a list gives its parent, with no pointer involved.
      // Row 50 lies inside the selected range 0 to 99, so the menu is for the whole selection.
      NMITEMACTIVATE click{};
      click.hdr.hwndFrom = list;
      click.hdr.idFrom = CQueryBarView::kListId;
      click.hdr.code = NM_RCLICK;
      click.iItem = kSelected / 2;
      // The sample runs from here to the time stored by onMap, so dismissing the menu is not in
      // it. The framework's own time also includes the dismissal and the pumping below, so
      // median_ms is the figure to hold against the target.
      const auto start = Clock::now();
      // Returns once the menu has gone again.
      ::SendMessageW(view->m_hWnd, WM_NOTIFY, WPARAM(CQueryBarView::kListId), LPARAM(&click));
      if (!menuMapped) {
        state.SkipWithError("no menu was shown");
        // SkipWithError does not leave a range-based loop by itself, so the break is needed.
        break;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(menuShown - start).count());
      // The selection handed to the glance card meanwhile.
      querybartest::pumpUntil([] { return false; }, 50);
    }
    g_signal_remove_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), hook);
    menuMedian = median(ms);
    state.counters["median_ms"] = menuMedian;
    state.counters["selected"] = double(::SendMessageW(list, LVM_GETSELECTEDCOUNT, 0, 0));
  }
  // Reached after a failed search as well as after a measurement. The bar is destroyed before the
  // window that owns it.
  bar->destroy();
  owner.DestroyWindow();
}
BENCHMARK(BM_MenuOver100Rows)->UseRealTime()->Iterations(15)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Runs whatever benchmark filter was given, so even a zip-only run needs the session to start.
  if (!startMenuSession()) return 1;
  benchmark::RunSpecifiedBenchmarks();
  if (menuMedian >= 0)
    std::printf("right click to the menu over %d rows %.1f ms: target at most 200 ms, %s\n", kSelected, menuMedian,
                menuMedian <= 200 ? "met" : "MISSED");
  benchmark::Shutdown();
  // Teardown reverses the start: COM, then the services, then the bus they talk over, and last the
  // folder. The error_code form of remove_all keeps a leftover file from ending the run with an
  // exception.
  CoUninitialize();
  querybartest::stopServices();
  bustest::stopBus(bus);
  std::error_code ignored;
  fs::remove_all(sessionRoot, ignored);
  return 0;
}
