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
#include <filesystem>
#include <map>
#include <mutex>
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

// Counts the COM creations and calls this process sends on the bus, seen
// by a monitor connection of its own.
class BusCounter {
 public:
  BusCounter() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    monitor_ = g_dbus_connection_new_for_address_sync(
        address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    g_dbus_connection_add_filter(monitor_, &BusCounter::filter, this, nullptr);
    GError* error = nullptr;
    const gchar* rules[] = {"type='method_call',interface='com.brevimark.Lumora.ClassFactory'",
                            "type='method_call',interface='com.brevimark.Lumora.Dispatch'",
                            nullptr};
    GVariant* r = g_dbus_connection_call_sync(
        monitor_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus.Monitoring", "BecomeMonitor", g_variant_new("(^asu)", rules, 0u),
        nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!r) Session::fail(std::string("no monitor: ") + (error ? error->message : "?"));
    g_variant_unref(r);
  }
  // Creations and calls sent from this process so far.
  std::pair<int, int> counts() {
    std::map<std::string, std::pair<int, int>> bySender;
    {
      std::lock_guard hold(lock_);
      bySender = bySender_;
    }
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    std::pair<int, int> total{0, 0};
    for (const auto& [sender, n] : bySender) {
      GVariant* r = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "GetConnectionUnixProcessID", g_variant_new("(s)", sender.c_str()), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (!r) continue;
      guint32 pid = 0;
      g_variant_get(r, "(u)", &pid);
      g_variant_unref(r);
      if (pid_t(pid) != getpid()) continue;
      total.first += n.first;
      total.second += n.second;
    }
    g_object_unref(bus);
    return total;
  }

 private:
  // On GDBus's own thread.
  static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                              gpointer data) {
    auto* self = static_cast<BusCounter*>(data);
    const char* sender = g_dbus_message_get_sender(message);
    const char* member = g_dbus_message_get_member(message);
    // Replies (to BecomeMonitor) go on; the monitored calls stop here.
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
      return message;
    if (sender && member) {
      std::lock_guard hold(self->lock_);
      if (g_str_equal(member, "CreateInstance"))
        ++self->bySender_[sender].first;
      else if (g_str_equal(member, "Invoke"))
        ++self->bySender_[sender].second;
    }
    g_object_unref(message);
    return nullptr;
  }
  GDBusConnection* monitor_;
  std::mutex lock_;
  std::map<std::string, std::pair<int, int>> bySender_;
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
  static BusCounter* counter = new BusCounter;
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
  // The monitor sees the calls a little later than they are made.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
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
