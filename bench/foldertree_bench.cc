// Expanding a folder of 5,000 sub-folders in the folder tree with 300
// scopes in its catalogs element, to the last state set, beside a plain
// GIO listing of the same folder, and the share of isReservedFolder in it.
// Needs a display (run under Xvfb): build/bench/foldertree_bench
#include "admin/settings/reservedfolders.h"
#include "admin/setup/foldertree.h"

#include <benchmark/benchmark.h>
#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>
#include <cstdlib>
#include <filesystem>

namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 5000;
// Scope i names folder i * 7, so the last one is folder 299 * 7 = 2093. Keep (kScopes - 1) * 7
// below kFolders, or some scopes name folders that do not exist.
constexpr int kScopes = 300;

using Clock = std::chrono::steady_clock;
// Samples in milliseconds, gathered over every call the benchmark library makes to a function
// while it settles on an iteration count, and read by main after the run.
std::vector<double> gListingMs, gExpandMs;
// Sorts its own copy, so the caller's samples keep their order. An even count gives the upper of
// the two middle values: 1, 2, 3, 4 gives 3. Empty input gives 0, which main takes as "did not
// run".
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Fixture {
  std::string home, big;
  Fixture() {
    // A writable array, because mkdtemp puts the chosen name over the X's.
    char pattern[] = "/tmp/foldertree-bench-XXXXXX";
    home = mkdtemp(pattern);
    // These settings hold for the whole process and are not put back; they move home and the XDG
    // directories into the temporary tree that the destructor deletes.
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
    setenv("XDG_STATE_HOME", (home + "/.local/state").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    big = home + "/Documents/big";
    for (int i = 0; i < kFolders; ++i) fs::create_directories(big + "/folder " + std::to_string(i));
  }
  ~Fixture() { fs::remove_all(home); }
};

// Built at the first call and destroyed at normal process exit, so all the benchmarks share one
// set of folders.
Fixture& fixture() {
  static Fixture f;
  return f;
}

class Tree : public CFolderTreeCtrl {
 public:
  std::string getUserRepository() override { return fixture().home + "/.local/share/Brevimark/Lumora"; }
  std::string getSystemRepository() override { return fixture().home + "/.local/state/Brevimark/Lumora"; }
};

// The tree that hostProc forwards to. It is set before tree.Create, so messages the host gets
// during creation already reach the tree, and cleared before the host is destroyed, so the last
// ones go to DefWindowProcW.
Tree* gTree = nullptr;
LRESULT hostProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  LRESULT result = 0;
  if (gTree && gTree->ProcessWindowMessage(hwnd, message, wParam, lParam, result)) return result;
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

// Scopes alternate between excluded and included: scope 0 is "folder 0" with "no", scope 1 is
// "folder 7" with "yes", scope 2 is "folder 14" with "no".
MSXML2::IXMLDOMElementPtr catalogs() {
  std::string xml = "<catalogs><catalog catalog-type='local'><scopes>";
  for (int i = 0; i < kScopes; ++i)
    xml += "<scope><path>" + fixture().big + "/folder " + std::to_string(i * 7) + "</path><include>" +
           (i % 2 ? "yes" : "no") + "</include></scope>";
  xml += "</scopes></catalog></catalogs>";
  MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(true);
  document->setProperty("SelectionLanguage", "XPath");
  document->loadXML(xml);
  return document->get_documentElement();
}

// The time covers opening the enumerator, reading each child's name and type, and releasing the
// objects.
double plainListingMs() {
  const auto start = Clock::now();
  GFile* file = g_file_new_for_path(fixture().big.c_str());
  GFileEnumerator* listing = g_file_enumerate_children(
      file, G_FILE_ATTRIBUTE_STANDARD_NAME "," G_FILE_ATTRIBUTE_STANDARD_TYPE, G_FILE_QUERY_INFO_NONE, nullptr,
      nullptr);
  int count = 0;
  // Null ends the loop both at the end of the folder and on an error. Each info returned belongs
  // to this loop, which must release it.
  while (GFileInfo* info = g_file_enumerator_next_file(listing, nullptr, nullptr)) {
    ++count;
    g_object_unref(info);
  }
  g_object_unref(listing);
  g_object_unref(file);
  benchmark::DoNotOptimize(count);
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Each expansion beside a listing made just before it, so that both see
// the same load: the median of the pairs' ratios.
std::vector<double> gPairRatios;

void BM_PlainGioListing(benchmark::State& state) {
  for (auto _ : state) {
    gListingMs.push_back(plainListingMs());
  }
}
// Several rounds: the first one reads the folder from the disk.
BENCHMARK(BM_PlainGioListing)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_ExpandFolder(benchmark::State& state) {
  // A static, because the library may call this function several times and a window class name can
  // be registered just once per process.
  static const bool registered = [] {
    WNDCLASSEXW wc;
    wc.lpfnWndProc = &hostProc;
    wc.lpszClassName = "FolderTreeBenchHost";
    return RegisterClassExW(&wc) != 0;
  }();
  if (!registered) {
    state.SkipWithError("no display");
    return;
  }
  HWND host = CreateWindowExW(0, "FolderTreeBenchHost", "bench", WS_OVERLAPPEDWINDOW, 0, 0, 600, 800, nullptr,
                              nullptr, nullptr, nullptr);
  Tree tree;
  gTree = &tree;
  tree.Create(host, RECT{0, 0, 580, 760});
  tree.setCatalogs(catalogs());
  tree.populate();
  HTREEITEM big = tree.findShownItem(fixture().big);
  if (!big) {
    state.SkipWithError("the folder is not shown");
    return;
  }
  for (auto _ : state) {
    // The paired listing stays out of the library's reported time but is still measured by its own
    // clock.
    state.PauseTiming();
    const double listing = plainListingMs();
    state.ResumeTiming();
    // An item already expanded would make the next TVM_EXPAND do no work. The collapse counts in
    // the library's figure but not in gExpandMs, so the two can differ.
    SendMessageW(tree.window(), TVM_EXPAND, TVE_COLLAPSE, LPARAM(big));
    // SendMessageW returns after the message is handled, so this interval holds all the work the
    // expansion does before it returns.
    const auto start = Clock::now();
    SendMessageW(tree.window(), TVM_EXPAND, TVE_EXPAND, LPARAM(big));
    const double expand = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    gExpandMs.push_back(expand);
    gPairRatios.push_back(expand / listing);
  }
  gTree = nullptr;
  DestroyWindow(host);
}
BENCHMARK(BM_ExpandFolder)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The tree view alone: the 5,000 children deleted and inserted again under
// one item, as every expansion does, without listing or states: the
// control's own share of BM_ExpandFolder.
std::vector<double> gControlMs;
void BM_TreeViewAlone(benchmark::State& state) {
  HWND tree = CreateWindowExW(0, WC_TREEVIEWW, "", WS_POPUP | TVS_HASBUTTONS | TVS_CHECKBOXES, 0, 0, 580, 760,
                              nullptr, nullptr, nullptr, nullptr);
  TVINSERTSTRUCTW insert;
  insert.hParent = TVI_ROOT;
  insert.hInsertAfter = TVI_LAST;
  insert.item.mask = TVIF_TEXT | TVIF_CHILDREN;
  std::string label = "big";
  insert.item.pszText = label.data();
  insert.item.cChildren = 1;
  HTREEITEM parent = reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_INSERTITEMW, 0, LPARAM(&insert)));
  for (auto _ : state) {
    const auto start = Clock::now();
    // Asks for the first child again each time, since a deleted item's handle can't lead to its
    // sibling. The first pass finds no children, so that sample is insertion alone.
    while (HTREEITEM child =
               reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CHILD, LPARAM(parent))))
      SendMessageW(tree, TVM_DELETEITEM, 0, LPARAM(child));
    for (int i = 0; i < kFolders; ++i) {
      TVINSERTSTRUCTW child;
      child.hParent = parent;
      child.hInsertAfter = TVI_LAST;
      child.item.mask = TVIF_TEXT | TVIF_STATE | TVIF_CHILDREN | TVIF_IMAGE | TVIF_SELECTEDIMAGE | TVIF_PARAM;
      std::string text = "folder " + std::to_string(i);
      child.item.pszText = text.data();
      // State image 1 is the unchecked box of a TVS_CHECKBOXES tree.
      child.item.state = INDEXTOSTATEIMAGEMASK(1);
      child.item.stateMask = TVIS_STATEIMAGEMASK;
      child.item.cChildren = 1;
      child.item.lParam = i;
      SendMessageW(tree, TVM_INSERTITEMW, 0, LPARAM(&child));
    }
    gControlMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  DestroyWindow(tree);
}
BENCHMARK(BM_TreeViewAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The reserved test for every child, as the expansion asks it (one table
// per expansion): its share of BM_ExpandFolder.
void BM_ReservedShare(benchmark::State& state) {
  // The same two paths that Tree returns, so the table is built from the same repositories as in
  // the expansion. The time also includes building each path string.
  const std::string user = fixture().home + "/.local/share/Brevimark/Lumora";
  const std::string system = fixture().home + "/.local/state/Brevimark/Lumora";
  for (auto _ : state) {
    CReservedFolders reserved(user, system);
    for (int i = 0; i < kFolders; ++i)
      benchmark::DoNotOptimize(reserved.isReserved(fixture().big + "/folder " + std::to_string(i)));
  }
}
BENCHMARK(BM_ReservedShare)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // A benchmark left out by a filter or skipped leaves its samples empty, so its median is 0 and
  // its line below is not printed.
  const double expand = median(gExpandMs), listing = median(gListingMs), control = median(gControlMs);
  if (control > 0)
    std::printf("the tree view alone deletes and inserts the 5,000 items in a median %.1f ms\n", control);
  // Both goals must hold: 120 ms beside a 40 ms listing is ratio 3.00 and met, while 120 ms beside
  // 25 ms is 4.80 and missed. A miss changes the text, not the exit code.
  if (expand > 0 && listing > 0)
    std::printf("expand median %.1f ms (goal at most 1000), plain GIO listing median %.1f ms: ratio %.2f "
                "(goal at most 4), %s\n",
                expand, listing, expand / listing, expand <= 1000 && expand <= 4 * listing ? "met" : "MISSED");
  if (!gPairRatios.empty())
    std::printf("each expansion beside a listing just before it: median ratio %.2f over %zu pairs\n",
                median(gPairRatios), gPairRatios.size());
  benchmark::Shutdown();
  return 0;
}
