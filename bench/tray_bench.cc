// The tray program's window in this process, with the system's services on
// a session bus of the run's own (under Xvfb, or any X display):
// - Menu: from the icon's context-menu report (the callback message
//   WM_RBUTTONUP, as the icon posts it) to the menu mapped on screen; goal:
//   median at most 150 ms. The menu asks the services afresh each time:
//   the creations and calls it makes on the bus are counted there and
//   printed per menu.
// - QuietStartup: the quiet start-up sequence with every service already
//   up and every catalog already in its state; goal: at most 2 s.
//   build/bench/tray_bench [--benchmark_filter=...]
#include "catalog/ciutility.h"
#include "platform/com/observe.h"
#include "platform/com/testing/bustest.h"
#include "tray/trayui.h"

#include <benchmark/benchmark.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string built(const std::string& relative) { return std::string(LUMORA_BUILD_DIR) + "/" + relative; }

struct Session {
  std::string root;
  pid_t bus = -1;

  Session() {
    if (!std::getenv("DISPLAY")) {
      std::fprintf(stderr, "tray_bench needs an X display (run it under Xvfb)\n");
      std::exit(1);
    }
    root = bustest::makeSessionRoot("tray-bench");
    bustest::useSessionFolders(root);
    const std::string state = root + "/state/Brevimark/Lumora";
    const std::string data = root + "/data/Brevimark/Lumora";
    fs::create_directories(state);
    fs::create_directories(data);
    bustest::writeFile(
        state + "/system.xml",
        "<properties><user name='me'/><repository><user location=''/></repository>"
        "<stores><storage class='documents' type='jet' name='docs.qzstore' selected='true' "
        "provider='Microsoft.Jet.OLEDB.4.0;'/></stores><thumbnail enabled='true'/>"
        "<CIS><catalogs>"
        "<catalog catalog-type='local' catalog-name='BenchLocal' paused='false'><scopes/></catalog>"
        "<catalog catalog-type='feeds' catalog-name='BenchFeeds' paused='true'><scopes/></catalog>"
        "</catalogs></CIS></properties>");
    bustest::writeFile(data + "/user.xml",
                       "<properties><general><query-bar auto-start='false'/>"
                       "<notifications><ui enabled='false' check-interval='10'/></notifications>"
                       "</general><email paused='false'/><feeds paused='false'/>"
                       "<pim paused='false'/></properties>");
    std::string err;
    for (const char* program : {"platform/index/ciservice", "indexsvc/qorLumoraSvc",
                                "settings/qorProperties", "monitors/qorMonitor",
                                "thumbservice/qorTMonitor"})
      if (!bustest::registerServer(built(program), &err)) fail(program + (": " + err));
    if (!bustest::registerLibrary(built("platform/index/libindexadmin.so"), false, &err)) fail(err);
    std::string address;
    bus = bustest::startBus(root, &address);
    if (bus < 0) fail("no session bus");
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    static pid_t started = bus;
    static std::string folder = root;
    std::atexit([] {
      bustest::stopBus(started);
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    });
    // The tray's mark: the monitor services serve only while a tray runs.
    CreateMutexW(nullptr, FALSE, "Global\\QOR_Lumora_UI_Running");
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    CCIUtility utility;
    if (!utility.startCI(60)) fail("the indexing service does not start");
    for (const char* name : {"BenchLocal", "BenchFeeds"})
      if (!utility.catalogExists(name)) utility.createCatalog(name, root + "/catalogs/" + name);
  }
  [[noreturn]] static void fail(const std::string& why) {
    std::fprintf(stderr, "tray_bench: %s\n", why.c_str());
    std::exit(1);
  }
};

Session& session() {
  static Session* s = new Session;
  return *s;
}

// Counts the COM creations and calls this process sends to other programs,
// whichever road they take.
class CallCounter final : public com::CallObserver {
 public:
  CallCounter() { com::observeCalls(this); }
  // Creations and calls sent so far.
  std::pair<int, int> counts() const { return {creations_.load(), calls_.load()}; }

  void sending(const com::ObservedCall& call) override {
    if (std::strcmp(call.method, "CreateInstance") == 0)
      ++creations_;
    else if (std::strcmp(call.method, "Invoke") == 0)
      ++calls_;
  }
  void answered(const com::ObservedCall&, const std::string&, GVariant*) override {}

 private:
  std::atomic<int> creations_{0};
  std::atomic<int> calls_{0};
};

// When the tray's menu is mapped: the moment, found from a thread of its
// own, which closes it.
Clock::time_point awaitMenu() {
  for (;;) {
    bool found = false;
    RunOnMainThread([&] {
      GList* tops = gtk_window_list_toplevels();
      for (GList* l = tops; l && !found; l = l->next) {
        GtkWidget* top = GTK_WIDGET(l->data);
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(top));
        if (!child || !GTK_IS_MENU(child) || !gtk_widget_get_mapped(top)) continue;
        found = true;
        gtk_menu_shell_cancel(GTK_MENU_SHELL(child));
      }
      g_list_free(tops);
    });
    if (found) return Clock::now();
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

void Menu(benchmark::State& state) {
  session();
  static CTrayUI* tray = new CTrayUI;
  static HWND window = tray->create();
  static CallCounter* counter = new CallCounter;
  const UINT notify = RegisterWindowMessageW("BvTrayNotify");
  const std::pair<int, int> before = counter->counts();
  for (auto _ : state) {
    Clock::time_point shown;
    std::thread watcher([&] { shown = awaitMenu(); });
    const auto reported = Clock::now();
    SendMessageW(window, notify, trayui::kIconId, WM_RBUTTONUP);
    watcher.join();
    state.SetIterationTime(std::chrono::duration<double>(shown - reported).count());
  }
  const double menus = double(state.iterations());
  const std::pair<int, int> after = counter->counts();
  state.counters["creations_per_menu"] = (after.first - before.first) / menus;
  state.counters["calls_per_menu"] = (after.second - before.second) / menus;
}
BENCHMARK(Menu)->UseManualTime()->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

void QuietStartup(benchmark::State& state) {
  session();
  static CTrayUI* tray = [] {
    auto* t = new CTrayUI;
    t->create();
    // Brings every service up and every catalog into its state.
    t->OnStartup(true);
    return t;
  }();
  for (auto _ : state) tray->OnStartup(true);
}
BENCHMARK(QuietStartup)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
