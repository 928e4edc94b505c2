// qorLmrUI as a program on a private bus under Xvfb, with the system's
// services as built, a StatusNotifierWatcher and a notification service
// of the test's own, and stand-ins that record the command lines of the
// programs the tray starts.
#include "indexsvc/qorlumorasvc.h"
#include "monitors/qormonitor.h"
#include "platform/com/observe.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/com/wire.h"
#include "platform/ui/window.h"
#include "platform/win/kernel.h"
#include "catalog/ciutility.h"
#include "tray/qorlmrui.h"
#include "tray/trayui.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string built(const std::string& relative) { return std::string(LUMORA_BUILD_DIR) + "/" + relative; }

std::string userXml() {
  return "<properties><general><query-bar auto-start='true'/>"
         "<notifications><ui enabled='false' check-interval='1'/></notifications></general>"
         "<email paused='false'/><feeds paused='false'/><pim paused='false'/></properties>";
}

std::string systemXml(const std::string& user, const std::string& more = "") {
  return "<properties>" + user +
         "<repository><user location=''/></repository>"
         "<stores><storage class='documents' type='jet' name='docs.qzstore' selected='true' "
         "provider='Microsoft.Jet.OLEDB.4.0;'/></stores><thumbnail enabled='false'/>"
         "<CIS><catalogs/></CIS>" +
         more + "</properties>";
}

const char kStateFolder[] = "/state/Brevimark/Lumora";

class Session : public bustest::SessionEnvironment {
 public:
  Session() : SessionEnvironment("tray-test", kWithBus, "TRAY_TEST_KEEP") {}

 protected:
  void prepareFolders() override {
    fs::create_directories(root() + kStateFolder);
    fs::create_directories(root() + "/data/Brevimark/Lumora/Debug");
    bustest::writeFile(root() + kStateFolder + "/system.xml", systemXml("<user name='me'/>"));
  }
  void setUpSession() override {
    std::string err;
    for (const char* program : {"platform/index/ciservice", "indexsvc/qorLumoraSvc",
                                "settings/qorProperties", "monitors/qorMonitor",
                                "thumbservice/qorTMonitor"})
      ASSERT_TRUE(bustest::registerServer(built(program), &err)) << program << ": " << err;
    ASSERT_TRUE(bustest::registerLibrary(built("platform/index/libindexadmin.so"), false, &err)) << err;
  }
};

const auto* const gSession = ::testing::AddGlobalTestEnvironment(new Session);

const std::string& root() { return bustest::SessionEnvironment::root(); }

// The stand-ins' record of the programs the tray started.
std::string standinLog() { return root() + "/standins.log"; }
std::string started() {
  return fs::exists(standinLog()) ? bustest::readFile(standinLog()) : std::string();
}

bool waitFor(const std::function<bool()>& done, int seconds = 30) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  MSG msg;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
  return true;
}

// The desktop's side, on a connection and a thread of its own: a
// StatusNotifierWatcher that records the icon's registration and a
// notification service that records the balloons.
class Desktop {
 public:
  Desktop() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    bus_ = g_dbus_connection_new_for_address_sync(
        address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    static const GDBusInterfaceVTable vtable{&Desktop::call, &Desktop::property, nullptr, {}};
    node_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
    g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node_->interfaces[0], &vtable,
                                      this, nullptr, nullptr);
    g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications", node_->interfaces[1],
                                      &vtable, this, nullptr, nullptr);
    g_main_context_pop_thread_default(context_);
    for (const char* name : {"org.kde.StatusNotifierWatcher", "org.freedesktop.Notifications"}) {
      GVariant* r = g_dbus_connection_call_sync(
          bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r) g_variant_unref(r);
    }
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }
  ~Desktop() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    g_dbus_node_info_unref(node_);
  }
  std::string registered() {
    std::lock_guard hold(m_);
    return registered_;
  }
  std::vector<std::pair<std::string, std::string>> notifications() {
    std::lock_guard hold(m_);
    return notifications_;
  }

 private:
  static constexpr char kXml[] =
      "<node><interface name='org.kde.StatusNotifierWatcher'>"
      "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
      "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
      "<property name='ProtocolVersion' type='i' access='read'/>"
      "</interface><interface name='org.freedesktop.Notifications'>"
      "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
      "<arg type='u' direction='out'/></method>"
      "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
      "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
      "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
      "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
      "</interface></node>";

  static void call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                   GVariant* args, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Desktop*>(data);
    std::lock_guard hold(self->m_);
    if (g_str_equal(method, "RegisterStatusNotifierItem")) {
      const gchar* service = nullptr;
      g_variant_get(args, "(&s)", &service);
      self->registered_ = service;
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (g_str_equal(method, "Notify")) {
      const gchar *summary = nullptr, *body = nullptr;
      g_variant_get_child(args, 3, "&s", &summary);
      g_variant_get_child(args, 4, "&s", &body);
      self->notifications_.emplace_back(summary, body);
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(u)", guint(self->notifications_.size())));
    } else if (g_str_equal(method, "GetCapabilities")) {
      const gchar* caps[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (g_str_equal(method, "GetServerInformation")) {
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(ssss)", "recorder", "test", "1", "1.2"));
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }
  static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar* name, GError**, gpointer) {
    if (g_str_equal(name, "ProtocolVersion")) return g_variant_new_int32(0);
    return g_variant_new_boolean(TRUE);
  }

  GMainContext* context_;
  GMainLoop* loop_;
  GDBusConnection* bus_;
  GDBusNodeInfo* node_;
  std::thread thread_;
  std::mutex m_;
  std::string registered_;
  std::vector<std::pair<std::string, std::string>> notifications_;
};

// Presses Return at the middle of the screen, where the tray's boxes
// show, through XTest (loaded here: the folder links no X libraries).
bool pressReturnAtScreenMiddle() {
  void* x11 = dlopen("libX11.so.6", RTLD_NOW);
  void* xtst = dlopen("libXtst.so.6", RTLD_NOW);
  if (!x11 || !xtst) return false;
  using Display = void;
  auto open = reinterpret_cast<Display* (*)(const char*)>(dlsym(x11, "XOpenDisplay"));
  auto close = reinterpret_cast<int (*)(Display*)>(dlsym(x11, "XCloseDisplay"));
  auto sync = reinterpret_cast<int (*)(Display*, int)>(dlsym(x11, "XSync"));
  auto keycode = reinterpret_cast<unsigned char (*)(Display*, unsigned long)>(dlsym(x11, "XKeysymToKeycode"));
  auto focus = reinterpret_cast<int (*)(Display*, unsigned long, int, unsigned long)>(dlsym(x11, "XSetInputFocus"));
  auto motion = reinterpret_cast<int (*)(Display*, int, int, int, unsigned long)>(dlsym(xtst, "XTestFakeMotionEvent"));
  auto key = reinterpret_cast<int (*)(Display*, unsigned, int, unsigned long)>(dlsym(xtst, "XTestFakeKeyEvent"));
  if (!open || !close || !sync || !keycode || !focus || !motion || !key) return false;
  Display* display = open(nullptr);
  if (!display) return false;
  // Keys go to the window under the pointer (PointerRoot, RevertToPointerRoot).
  focus(display, 1, 1, 0);
  motion(display, -1, GetSystemMetrics(SM_CXSCREEN) / 2, GetSystemMetrics(SM_CYSCREEN) / 2, 0);
  const unsigned code = keycode(display, 0xff0d /* XK_Return */);
  key(display, code, 1, 0);
  key(display, code, 0, 0);
  sync(display, 0);
  close(display);
  return true;
}

// A tray program of the build.
class Tray {
 public:
  explicit Tray(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {built("tray/qorLmrUI")};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
  }
  ~Tray() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // Whether it ended within `seconds`; its exit code into `code`.
  bool ends(int seconds, int* code = nullptr) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = true;
        if (code) *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Its window, once it exists.
  HWND window(int seconds = 30) {
    HWND found = nullptr;
    waitFor([&] { return (found = FindWindowW(nullptr, trayui::kWindowName)) != nullptr; }, seconds);
    return found;
  }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
};

// Windows of the test that stand for viewers and the query bar's launcher
// and record what the tray posts them.
std::map<HWND, std::vector<UINT>> gReceived;
std::mutex gReceivedLock;

LRESULT recordingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == trayui::kViewerCatalogsChanged || message == trayui::kViewerRefresh) {
    std::lock_guard hold(gReceivedLock);
    gReceived[hwnd].push_back(message);
    return 0;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

HWND makeWindow(const char* className) {
  WNDCLASSEXW wc;
  wc.lpfnWndProc = &recordingProc;
  wc.lpszClassName = className;
  RegisterClassExW(&wc);
  HWND hwnd = CreateWindowExW(0, className, "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                              nullptr);
  AcceptFromOtherPrograms(hwnd, {trayui::kViewerCatalogsChanged, trayui::kViewerRefresh});
  return hwnd;
}

std::vector<UINT> received(HWND hwnd) {
  std::lock_guard hold(gReceivedLock);
  return gReceived[hwnd];
}

void setSystemXml(const std::string& xml) {
  IqorPropertiesPtr settings;
  ASSERT_EQ(settings.CreateInstance(CLSID_SystemProperties, nullptr, CLSCTX_ALL), S_OK);
  ASSERT_EQ(settings->setXPath("/", _variant_t(xml)), S_OK);
}

void setUserXml(const std::string& xml) {
  IqorPropertiesPtr settings;
  ASSERT_EQ(settings.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL), S_OK);
  ASSERT_EQ(settings->setXPath("/", _variant_t(xml)), S_OK);
}

std::string userSetting(const char* xpath) {
  IqorPropertiesPtr settings;
  EXPECT_EQ(settings.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL), S_OK);
  VARIANT value;
  EXPECT_EQ(settings->getXPath(xpath, _variant_t("<none>"), &value), S_OK);
  return _bstr_t(_variant_t(value)).str();
}

std::string systemFile() { return bustest::readFile(root() + kStateFolder + "/system.xml"); }

class TrayProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    setenv("LUMORA_TRAY_STANDIN_LOG", standinLog().c_str(), 1);
    fs::remove(standinLog());
    setSystemXml(systemXml("<user name='me'/>"));
    setUserXml(userXml());
  }
};

TEST_F(TrayProgramTest, RegistrationSwitchesEndAtOnceWithoutAWindow) {
  for (const char* option : {"-RegServer", "/UnregServer"}) {
    Tray tray({option});
    int code = -1;
    ASSERT_TRUE(tray.ends(30, &code)) << option;
    EXPECT_EQ(code, 0);
    EXPECT_EQ(FindWindowW(nullptr, trayui::kWindowName), nullptr);
  }
  EXPECT_EQ(started(), "");
  // Nothing was registered: the declared classes are not served.
  IUnknown* queryBar = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_QueryBar, nullptr, CLSCTX_ALL, IID_IUnknown,
                             reinterpret_cast<void**>(&queryBar)),
            REGDB_E_CLASSNOTREG);
}

TEST_F(TrayProgramTest, AnUnconfiguredInstallationStartsTheWizardAndEnds) {
  setSystemXml(systemXml(""));
  Tray tray({"/quiet"});
  int code = -1;
  ASSERT_TRUE(tray.ends(30, &code));
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(waitFor([] { return !started().empty(); }));
  EXPECT_EQ(started(), "qorLmrAdmin|/wizard\n");
}

TEST_F(TrayProgramTest, RepositoryLocationsAreWrittenOnlyWhenAbsent) {
  // Present, even empty: nothing written.
  {
    Tray tray({"/quiet"});
    HWND window = tray.window();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(systemFile().find("Brevimark/Lumora\""), std::string::npos) << systemFile();
    PostMessageW(window, WM_CLOSE, 0, 0);
    ASSERT_TRUE(tray.ends(60));
  }
  std::string xml = systemXml("<user name='me'/>");
  xml.replace(xml.find("<repository><user location=''/></repository>"),
              std::string("<repository><user location=''/></repository>").size(), "");
  setSystemXml(xml);
  {
    Tray tray({"/quiet"});
    ASSERT_NE(tray.window(), nullptr);
    const std::string file = systemFile();
    EXPECT_NE(file.find(root() + "/data/Brevimark/Lumora\""), std::string::npos) << file;
    EXPECT_NE(file.find(root() + "/state/Brevimark/Lumora\""), std::string::npos) << file;
    PostMessageW(tray.window(), WM_CLOSE, 0, 0);
    ASSERT_TRUE(tray.ends(60));
  }
}

TEST_F(TrayProgramTest, ASecondStartEndsAndTheFirstRunsOnUntilTheShutdownEvent) {
  Tray first({"/quiet/viewer"});
  HWND window = first.window();
  ASSERT_NE(window, nullptr);
  // Quiet decides: no viewer; the start-up starts the query bar.
  ASSERT_TRUE(waitFor([] { return started().find("qorView|/querybar") != std::string::npos; }, 60))
      << started();
  EXPECT_EQ(started().find("/viewer"), std::string::npos) << started();

  Tray second({"/viewer"});
  int code = -1;
  ASSERT_TRUE(second.ends(30, &code));
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(IsWindow(window));

  // Another program sets the tray's shutdown event: it closes as Exit does.
  HANDLE shutdown = CreateEventW(nullptr, TRUE, FALSE, "Global\\QOR_Lumora_UI_Shutdown");
  ASSERT_NE(shutdown, nullptr);
  HANDLE systemShutdown = CreateEventW(nullptr, TRUE, FALSE, "Global\\QOR_Lumora shutdown event");
  SetEvent(shutdown);
  ASSERT_TRUE(first.ends(90, &code));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(WaitForSingleObject(systemShutdown, 0), WAIT_OBJECT_0);
  EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, "Global\\QOR_Lumora_UI_Running"), nullptr);
  CloseHandle(systemShutdown);
  CloseHandle(shutdown);
}

// Left-over "arc" folders go only from the user's own temporary folder,
// read-only files and all; a link is removed, never followed, and the
// shared temporary folder is not touched.
TEST_F(TrayProgramTest, TheEndOfTheSessionCreatesTheShutdownEventWithoutSettingIt) {
  const std::string temp = root() + "/cache/Brevimark/Lumora/temp";
  const std::string elsewhere = root() + "/elsewhere";
  fs::create_directories(temp + "/arc1a2b/inner");
  fs::create_directories(temp + "/keep");
  fs::create_directories(elsewhere);
  fs::create_directories(root() + "/tmp/arc9999");
  bustest::writeFile(temp + "/arc1a2b/inner/readonly.txt", "x");
  fs::permissions(temp + "/arc1a2b/inner/readonly.txt", fs::perms::owner_read);
  bustest::writeFile(elsewhere + "/precious.txt", "y");
  fs::create_directory_symlink(elsewhere, temp + "/arcLink");
  bustest::writeFile(temp + "/arcfile", "a file, not a folder");

  HANDLE systemShutdown = CreateEventW(nullptr, TRUE, FALSE, "Global\\QOR_Lumora shutdown event");
  ResetEvent(systemShutdown);
  Tray tray({"/quiet"});
  ASSERT_NE(tray.window(), nullptr);
  ASSERT_TRUE(waitFor([] { return started().find("qorView|/querybar") != std::string::npos; }, 60));
  kill(tray.pid(), SIGTERM);
  ASSERT_TRUE(tray.ends(60));
  EXPECT_EQ(WaitForSingleObject(systemShutdown, 0), WAIT_TIMEOUT);
  CloseHandle(systemShutdown);
  EXPECT_FALSE(fs::exists(temp + "/arc1a2b"));
  EXPECT_TRUE(fs::exists(temp + "/keep"));
  EXPECT_TRUE(fs::exists(temp + "/arcfile"));
  EXPECT_TRUE(fs::exists(elsewhere + "/precious.txt"));
  EXPECT_TRUE(fs::exists(root() + "/tmp/arc9999"));
}

TEST_F(TrayProgramTest, MessagesOfOtherProgramsReachTheViewers) {
  Tray tray({"/quiet"});
  HWND window = tray.window();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(waitFor([] { return started().find("qorView|/querybar") != std::string::npos; }, 60));
  HWND a = makeWindow(trayui::kViewerClass);
  HWND b = makeWindow(trayui::kViewerClass);
  HWND c = makeWindow(trayui::kViewerClass);
  HWND launcher = makeWindow(trayui::kQueryBarClass);

  // 10102 from viewer A reaches the others as 10103, never A.
  PostMessageW(window, trayui::kViewChanged, 0, reinterpret_cast<LPARAM>(a));
  ASSERT_TRUE(waitFor([&] {
    return received(b).size() == 1 && received(c).size() == 1 && received(launcher).size() == 1;
  }));
  for (HWND w : {b, c, launcher}) EXPECT_EQ(received(w), std::vector<UINT>{trayui::kViewerRefresh});

  // The archiver's 1339: 5003 to every viewer and the launcher.
  PostMessageW(window, trayui::kCatalogsChanged, 0, 0);
  ASSERT_TRUE(waitFor([&] { return received(a).size() == 1 && received(launcher).size() == 2; }));

  // The settings sheet closes with nothing dirty: no box, 5003 again to
  // every viewer and the launcher. Numbers outside the table change nothing.
  PostMessageW(window, WM_USER + 302, 0, 0);
  PostMessageW(window, WM_USER + 303, 0, 0);
  PostMessageW(window, trayui::kViewerOpened, 0, 0);
  PostMessageW(window, trayui::kAdminStart, 0, 0);
  PostMessageW(window, trayui::kAdminDone, 0, 0);
  ASSERT_TRUE(waitFor([&] { return received(a).size() == 2 && received(launcher).size() == 3; }));
  EXPECT_EQ(received(a), (std::vector<UINT>{trayui::kViewerCatalogsChanged,
                                            trayui::kViewerCatalogsChanged}));
  EXPECT_EQ(userSetting("/*/view/@dirty"), "false");
  EXPECT_EQ(userSetting("/*/skins/@dirty"), "false");

  PostMessageW(window, WM_CLOSE, 0, 0);
  ASSERT_TRUE(tray.ends(90));
  for (HWND w : {a, b, c, launcher}) DestroyWindow(w);
}

TEST_F(TrayProgramTest, ABurstOfDocumentActivityGivesOneBalloon) {
  Desktop desktop;
  std::string user = userXml();
  user.replace(user.find("enabled='false'"), 15, "enabled='true'");
  // Long enough that the burst falls into one batch on a busy machine.
  user.replace(user.find("check-interval='1'"), 18, "check-interval='3'");
  setUserXml(user);
  Tray tray({"/quiet"});
  ASSERT_NE(tray.window(), nullptr);
  ASSERT_TRUE(waitFor([&] { return !desktop.registered().empty(); }));
  ASSERT_TRUE(waitFor([] { return started().find("qorView|/querybar") != std::string::npos; }, 60));

  const std::string docs = root() + "/docs";
  fs::create_directories(docs);
  ICIFilterHookPtr hook;
  ASSERT_EQ(hook.CreateInstance(CLSID_CIFilterHook, nullptr, CLSCTX_LOCAL_SERVER), S_OK);
  auto burst = [&](const std::string& name) {
    for (int i = 0; i < 4; ++i) {
      const std::string path = docs + "/" + name + std::to_string(i) + ".txt";
      bustest::writeFile(path, "words " + name);
      BSTR id;
      EXPECT_EQ(hook->hook(path, "local", 0, &id), S_OK);
    }
  };
  burst("first");
  ASSERT_TRUE(waitFor([&] { return desktop.notifications().size() >= 1; }, 30));
  // Another interval: the rest of the burst came within the first.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  ASSERT_EQ(desktop.notifications().size(), 1u);
  EXPECT_EQ(desktop.notifications()[0].first, trayui::kBalloonTitle);
  EXPECT_EQ(desktop.notifications()[0].second, trayui::kBalloonText);
  burst("second");
  ASSERT_TRUE(waitFor([&] { return desktop.notifications().size() == 2; }, 30));

  PostMessageW(tray.window(), WM_CLOSE, 0, 0);
  ASSERT_TRUE(tray.ends(90));
}

TEST_F(TrayProgramTest, ASettingsSheetThatChangedTheSkinsRestartsViewerAndQueryBar) {
  Tray tray({"/quiet"});
  HWND window = tray.window();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(waitFor([] { return started().find("qorView|/querybar") != std::string::npos; }, 60));
  fs::remove(standinLog());
  HWND viewer = makeWindow(trayui::kViewerClass);
  HWND launcher = makeWindow(trayui::kQueryBarClass);
  // The query bar runs; the events exist so that their setting shows.
  HANDLE queryBarRunning = CreateEventW(nullptr, TRUE, FALSE, "Global\\QOR_Lumora_QueryBar_Running");
  HANDLE queryBarShutdown = CreateEventW(nullptr, TRUE, FALSE, "Global\\QOR_Lumora_QueryBar_Shutdown");
  HANDLE noNag = CreateEventW(nullptr, TRUE, FALSE, "Global\\QOR_Lumora_Viewer_ShutdownNoNag");

  PostMessageW(window, trayui::kViewerOpened, 0, 0);
  PostMessageW(window, trayui::kAdminStart, 0, 0);
  ASSERT_TRUE(waitFor([] { return userSetting("/*/skins/@dirty") == "false"; }));
  IqorPropertiesPtr user;
  ASSERT_EQ(user.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL), S_OK);
  ASSERT_EQ(user->setXPath("/*/skins/@dirty", _variant_t("true")), S_OK);
  PostMessageW(window, trayui::kAdminDone, 0, 0);

  HWND box = nullptr;
  ASSERT_TRUE(waitFor([&] { return (box = FindWindowW(nullptr, "Restart Lumora")) != nullptr; }));
  // Nothing happens while the box is up.
  EXPECT_EQ(WaitForSingleObject(noNag, 0), WAIT_TIMEOUT);
  // The box takes no message from other programs: its OK is pressed.
  ASSERT_TRUE(waitFor([&] {
    pressReturnAtScreenMiddle();
    return FindWindowW(nullptr, "Restart Lumora") == nullptr;
  }));
  ASSERT_TRUE(waitFor([&] {
    const std::string log = started();
    return log.find("qorView|/viewer") != std::string::npos &&
           log.find("qorView|/querybar") != std::string::npos;
  }));
  EXPECT_EQ(WaitForSingleObject(noNag, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(queryBarShutdown, 0), WAIT_OBJECT_0);
  // Each once; the two programs write their lines in whichever order they come up.
  const std::string log = started();
  EXPECT_TRUE(log == "qorView|/viewer\nqorView|/querybar\n" || log == "qorView|/querybar\nqorView|/viewer\n")
      << log;
  // Restarted windows are not told of the catalogs: the archiver's 1339,
  // posted after, is the first 5003 they get.
  PostMessageW(window, trayui::kCatalogsChanged, 0, 0);
  ASSERT_TRUE(waitFor([&] { return !received(viewer).empty() && !received(launcher).empty(); }));
  EXPECT_EQ(received(viewer), std::vector<UINT>{trayui::kViewerCatalogsChanged});
  EXPECT_EQ(received(launcher), std::vector<UINT>{trayui::kViewerCatalogsChanged});

  for (HANDLE h : {queryBarRunning, queryBarShutdown, noNag}) CloseHandle(h);
  PostMessageW(window, WM_CLOSE, 0, 0);
  ASSERT_TRUE(tray.ends(90));
  DestroyWindow(viewer);
  DestroyWindow(launcher);
}

TEST_F(TrayProgramTest, TheActivityConsolesMessagesTogglePauses) {
  Tray tray({"/quiet"});
  HWND window = tray.window();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(waitFor([] { return started().find("qorView|/querybar") != std::string::npos; }, 60));
  const struct {
    UINT message;
    const char* xpath;
  } services[] = {{trayui::kPauseMail, "/*/email/@paused"}, {trayui::kPauseFeeds, "/*/feeds/@paused"}};
  for (const auto& service : services) {
    for (const char* expected : {"true", "false", "true"}) {
      PostMessageW(window, service.message, 0, 0);
      ASSERT_TRUE(waitFor([&] { return userSetting(service.xpath) == expected; }))
          << service.xpath << " " << userSetting(service.xpath);
    }
  }
  PostMessageW(window, WM_CLOSE, 0, 0);
  ASSERT_TRUE(tray.ends(90));
}

// Not quiet: the start-up's checklist shows, then goes.
TEST_F(TrayProgramTest, InstallOpensTheActivityConsole) {
  Tray tray({"-install"});
  HWND window = tray.window();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(waitFor([] { return FindWindowW(nullptr, "Lumora Progress") != nullptr; }, 60));
  ASSERT_TRUE(waitFor([] { return FindWindowW(nullptr, "Lumora Progress") == nullptr; }, 60));
  ASSERT_TRUE(waitFor([] { return started().find("qorLumoraMeter\n") != std::string::npos; }, 60))
      << started();
  PostMessageW(window, WM_CLOSE, 0, 0);
  ASSERT_TRUE(tray.ends(90));
}

std::string systemSetting(const char* xpath) {
  IqorPropertiesPtr settings;
  EXPECT_EQ(settings.CreateInstance(CLSID_SystemProperties, nullptr, CLSCTX_ALL), S_OK);
  VARIANT value;
  EXPECT_EQ(settings->getXPath(xpath, _variant_t("<none>"), &value), S_OK);
  return _bstr_t(_variant_t(value)).str();
}

// 1338 toggles the PIM monitor's pause, 1336 the thumbnailer's.
TEST_F(TrayProgramTest, ThePimAndThumbnailPauseMessagesToggle) {
  std::string xml = systemXml("<user name='me'/>");
  xml.replace(xml.find("<thumbnail enabled='false'/>"), 28,
              "<thumbnail enabled='true' paused='false'/>");
  setSystemXml(xml);
  Tray tray({"/quiet"});
  HWND window = tray.window();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(waitFor([] { return started().find("qorView|/querybar") != std::string::npos; }, 60));
  for (const char* expected : {"true", "false", "true"}) {
    PostMessageW(window, trayui::kPausePim, 0, 0);
    ASSERT_TRUE(waitFor([&] { return userSetting("/*/pim/@paused") == expected; }))
        << userSetting("/*/pim/@paused");
  }
  // The thumbnailer the start-up started; its pause shows in the system
  // settings and, once it has read them, in the service.
  IThumbnailMonitorAccessorPtr thumbnailer;
  ASSERT_EQ(thumbnailer.CreateInstance(CLSID_ThumbnailMonitorAccessor, nullptr, CLSCTX_ALL), S_OK);
  ASSERT_TRUE(waitFor([&] {
    LONG running = 0;
    return thumbnailer->get_running(&running) == S_OK && running != 0;
  }));
  for (const char* expected : {"true", "false", "true"}) {
    PostMessageW(window, trayui::kPauseThumbnails, 0, 0);
    ASSERT_TRUE(waitFor([&] {
      LONG paused = -1;
      return systemSetting("/*/thumbnail/@paused") == expected &&
             thumbnailer->get_paused(&paused) == S_OK && (paused != 0) == (expected[0] == 't');
    })) << systemSetting("/*/thumbnail/@paused");
  }
  PostMessageW(window, WM_CLOSE, 0, 0);
  ASSERT_TRUE(tray.ends(90));
}

// A user without settings of their own is told who configured the
// installation and gets no tray.
TEST_F(TrayProgramTest, ASecondUserIsToldAndGetsNoTray) {
  setUserXml("<properties/>");
  setSystemXml(systemXml("<user name='anna' domain='WORK'/>"));
  Tray tray({"/quiet"});
  HWND box = nullptr;
  ASSERT_TRUE(waitFor([&] { return (box = FindWindowW(nullptr, "Brevimark Lumora")) != nullptr; }));
  EXPECT_EQ(FindWindowW(nullptr, trayui::kWindowName), nullptr);
  ASSERT_TRUE(waitFor([&] {
    pressReturnAtScreenMiddle();
    return tray.ends(1);
  }));
  EXPECT_EQ(FindWindowW(nullptr, trayui::kWindowName), nullptr);
  EXPECT_EQ(started(), "");
}

// ---------------------------------------------------------------- in this process

std::string catalogElement(const std::string& type, const std::string& name,
                           const std::string& paused) {
  return "<catalog catalog-type='" + type + "' catalog-name='" + name + "'" +
         (paused.empty() ? "" : " paused='" + paused + "'") + "><scopes/></catalog>";
}

std::string withCatalogs(const std::string& catalogs) {
  std::string xml = systemXml("<user name='me'/>");
  return xml.replace(xml.find("<catalogs/>"), 11, "<catalogs>" + catalogs + "</catalogs>");
}

std::string markOf(const std::string& name) {
  const std::string file = systemFile();
  const size_t at = file.find("catalog-name=\"" + name + "\"");
  if (at == std::string::npos) return "<no catalog>";
  const std::string element = file.substr(file.rfind('<', at), file.find('>', at) - file.rfind('<', at));
  const size_t mark = element.find("paused=\"");
  return mark == std::string::npos ? "<absent>"
                                   : element.substr(mark + 8, element.find('"', mark + 8) - mark - 8);
}

TEST_F(TrayProgramTest, PauseIndexingResumesAllOnlyWhenAllArePaused) {
  CCIUtility utility;
  ASSERT_TRUE(utility.startCI(30));
  for (const char* name : {"TrayLocal", "TrayFeeds", "TrayArchive"})
    if (!utility.catalogExists(name)) utility.createCatalog(name, root() + "/catalogs/" + name);
  CTrayUI tray;
  const struct {
    const char* local;
    const char* feeds;
    const char* afterLocal;
    const char* afterFeeds;
  } cases[] = {
      // Both paused: both continue.
      {"true", "true", "false", "false"},
      // Both running: both pause.
      {"false", "false", "true", "true"},
      // One paused: both pause.
      {"true", "", "true", "true"},
      // "TRUE" is not paused.
      {"TRUE", "true", "true", "true"},
  };
  for (const auto& c : cases) {
    setSystemXml(withCatalogs(catalogElement("local", "TrayLocal", c.local) +
                              catalogElement("feeds", "TrayFeeds", c.feeds) +
                              catalogElement("archive", "TrayArchive", "")));
    tray.OnPauseIndexing();
    EXPECT_EQ(markOf("TrayLocal"), c.afterLocal) << c.local << "/" << c.feeds;
    EXPECT_EQ(markOf("TrayFeeds"), c.afterFeeds) << c.local << "/" << c.feeds;
    // The archive catalog is left alone.
    EXPECT_EQ(markOf("TrayArchive"), "<absent>");
  }
  EXPECT_TRUE(utility.isCatalogPaused("TrayLocal"));
  EXPECT_TRUE(utility.isCatalogPaused("TrayFeeds"));

  // Only an archive catalog: nothing happens.
  setSystemXml(withCatalogs(catalogElement("archive", "TrayArchive", "")));
  utility.startCatalog("TrayArchive", 20);
  tray.OnPauseIndexing();
  EXPECT_EQ(markOf("TrayArchive"), "<absent>");
  EXPECT_TRUE(utility.isCatalogRunning("TrayArchive"));
}

TEST_F(TrayProgramTest, ViewerCountsFollowTheirMessagesAndMayGoNegative) {
  CTrayUI tray;
  HWND window = tray.create();
  ASSERT_NE(window, nullptr);
  const struct {
    UINT message;
    LONG count;
  } steps[] = {{trayui::kViewerClosed, -1}, {trayui::kViewerOpened, 0}, {trayui::kViewerOpened, 1},
               {trayui::kViewerOpened, 2}, {trayui::kViewerClosed, 1},
               // Accepted without effect.
               {trayui::kMeterOpened, 1}, {trayui::kMeterClosed, 1}, {WM_USER + 302, 1}};
  for (const auto& s : steps) {
    SendMessageW(window, s.message, 0, 0);
    EXPECT_EQ(tray.openViewers(), s.count) << s.message;
  }
  DestroyWindow(window);
}

// ---------------------------------------------------------------- the icon and its menu

// An item of the menu on screen: label as GTK shows it ("_Query Bar").
struct ShownItem {
  bool sensitive;
  bool checked;
};
using ShownMenu = std::map<std::string, ShownItem>;

void collectItems(GtkWidget* menu, ShownMenu& out) {
  GList* kids = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* k = kids; k; k = k->next) {
    GtkWidget* item = GTK_WIDGET(k->data);
    if (!GTK_IS_MENU_ITEM(item) || GTK_IS_SEPARATOR_MENU_ITEM(item)) continue;
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
    out[label ? label : ""] = {gtk_widget_get_sensitive(item) != FALSE,
                               GTK_IS_CHECK_MENU_ITEM(item) &&
                                   gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item))};
    if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item))) collectItems(sub, out);
  }
  g_list_free(kids);
}

// The tray's menu when one is on screen, closed on the way; `whileShown`
// runs on the main thread before it closes.
std::optional<ShownMenu> takeShownMenu(const std::function<void()>& whileShown = nullptr) {
  std::optional<ShownMenu> found;
  RunOnMainThread([&] {
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l && !found; l = l->next) {
      GtkWidget* top = GTK_WIDGET(l->data);
      GtkWidget* child = gtk_bin_get_child(GTK_BIN(top));
      if (!child || !GTK_IS_MENU(child) || !gtk_widget_get_mapped(top)) continue;
      ShownMenu items;
      collectItems(child, items);
      if (!items.count("_Exit")) continue;
      found = items;
      if (whileShown) whileShown();
      gtk_menu_shell_cancel(GTK_MENU_SHELL(child));
    }
    g_list_free(tops);
  });
  return found;
}

// Watches the screen from a thread of its own while the test thread (the
// main thread) handles the icon's messages; closes each menu it sees.
class MenuWatcher {
 public:
  struct Seen {
    ShownMenu items;
    std::chrono::steady_clock::time_point at;
    bool duringClick;  // while the click's own message was being handled
  };
  MenuWatcher() : thread_([this] { run(); }) {}
  ~MenuWatcher() {
    stop_ = true;
    // Its last look may wait for this thread's loop.
    waitFor([this] { return finished_.load(); }, 30);
    thread_.join();
  }
  std::vector<Seen> seen() {
    std::lock_guard hold(lock_);
    return seen_;
  }
  std::atomic<bool> inClick{false};

 private:
  void run() {
    while (!stop_) {
      // Whether a click is being handled is read while the menu is up: once
      // it closes, the click ends and the test's thread goes on.
      bool during = false;
      if (std::optional<ShownMenu> menu = takeShownMenu([&] { during = inClick.load(); })) {
        std::lock_guard hold(lock_);
        seen_.push_back({*menu, std::chrono::steady_clock::now(), during});
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    finished_ = true;
  }
  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{false};
  std::mutex lock_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

// The icon's mouse reports, as the icon posts them to the tray's window.
void click(HWND window, MenuWatcher& watcher, std::initializer_list<UINT> mouse) {
  const UINT notify = RegisterWindowMessageW("BvTrayNotify");
  watcher.inClick = true;
  for (UINT m : mouse) SendMessageW(window, notify, trayui::kIconId, m);
  watcher.inClick = false;
}

size_t viewersStarted() {
  const std::string log = started();
  size_t n = 0;
  for (size_t at = log.find("qorView|/viewer\n"); at != std::string::npos;
       at = log.find("qorView|/viewer\n", at + 1))
    ++n;
  return n;
}

// This thread as the tray program's own: a single-threaded apartment,
// whose events arrive through its loop, and the tray's mark, without which
// the monitor services do not serve.
class TrayHere {
 public:
  TrayHere() {
    CoUninitialize();
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    mutex_ = CreateMutexW(nullptr, FALSE, "Global\\QOR_Lumora_UI_Running");
  }
  ~TrayHere() {
    if (mutex_) CloseHandle(mutex_);
    CoUninitialize();
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  }

 private:
  HANDLE mutex_ = nullptr;
};

TEST_F(TrayProgramTest, IconClicksOpenTheMenuOrOneViewer) {
  TrayHere here;
  CTrayUI tray;
  HWND window = tray.create();
  ASSERT_NE(window, nullptr);
  MenuWatcher watcher;
  const auto delay = std::chrono::milliseconds(GetDoubleClickTime() + 10);

  // A right click: the menu while the click is handled.
  click(window, watcher, {WM_RBUTTONDOWN, WM_RBUTTONUP});
  ASSERT_TRUE(waitFor([&] { return watcher.seen().size() == 1; }));
  EXPECT_TRUE(watcher.seen()[0].duringClick);

  // A single left click: the menu once the double-click time and 10 ms
  // have passed.
  const auto clicked = std::chrono::steady_clock::now();
  click(window, watcher, {WM_LBUTTONDOWN, WM_LBUTTONUP});
  EXPECT_EQ(watcher.seen().size(), 1u);
  ASSERT_TRUE(waitFor([&] { return watcher.seen().size() == 2; }));
  EXPECT_FALSE(watcher.seen()[1].duringClick);
  EXPECT_GE(watcher.seen()[1].at - clicked, delay);
  EXPECT_EQ(viewersStarted(), 0u);

  // A double click: one viewer and no menu, however long one waits.
  click(window, watcher, {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_LBUTTONUP});
  ASSERT_TRUE(waitFor([] { return viewersStarted() == 1; }));
  const auto end = std::chrono::steady_clock::now() + 4 * delay;
  waitFor([&] { return std::chrono::steady_clock::now() > end; });
  EXPECT_EQ(watcher.seen().size(), 2u);
  EXPECT_EQ(viewersStarted(), 1u);
  DestroyWindow(window);
}

// Refuses every creation: a service that cannot be reached.
class CRefusingFactory final : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (iid != IID_IUnknown && iid != IID_IClassFactory) {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    *object = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT CreateInstance(IUnknown*, REFIID, void** object) override {
    *object = nullptr;
    return CO_E_SERVER_EXEC_FAILURE;
  }
  HRESULT LockServer(BOOL) override { return S_OK; }
};

TEST_F(TrayProgramTest, TheMenusStatesFollowTheServices) {
  TrayHere here;
  CTrayUI tray;
  HWND window = tray.create();
  ASSERT_NE(window, nullptr);
  MenuWatcher watcher;
  auto menu = [&] {
    const size_t before = watcher.seen().size();
    click(window, watcher, {WM_RBUTTONDOWN, WM_RBUTTONUP});
    EXPECT_TRUE(waitFor([&] { return watcher.seen().size() == before + 1; }));
    return watcher.seen().back().items;
  };
  auto expect = [](const ShownMenu& items, const char* label, bool sensitive, bool checked) {
    ASSERT_TRUE(items.count(label)) << label;
    EXPECT_EQ(items.at(label).sensitive, sensitive) << label;
    EXPECT_EQ(items.at(label).checked, checked) << label;
  };

  // Nothing enabled, nothing running.
  ShownMenu items = menu();
  expect(items, "_Query Bar", true, false);
  expect(items, "Pause _Feeds Monitoring", false, false);
  expect(items, "_Update Feeds Now", false, false);
  expect(items, "Pause _PIM Monitoring", false, false);
  expect(items, "Pause _Email Monitoring", false, false);
  expect(items, "Pause _Thumbnailing", false, false);
  expect(items, "Pause _Indexing", true, false);
  expect(items, "N_otifications", true, false);

  // Enabled and paused; the query bar runs; every catalog is paused.
  HANDLE queryBar = CreateEventW(nullptr, TRUE, FALSE, "Global\\QOR_Lumora_QueryBar_Running");
  setUserXml("<properties><general><query-bar auto-start='false'/>"
             "<notifications><ui enabled='true' check-interval='10'/></notifications></general>"
             "<email enabled='true' paused='true'/>"
             "<feeds paused='true'><feeds-list><feed enabled='true' url='http://127.0.0.1:9/f'/>"
             "</feeds-list></feeds><pim paused='false'><contacts enabled='true'/></pim></properties>");
  CCIUtility utility;
  ASSERT_TRUE(utility.startCI(30));
  std::string catalogs;
  for (const char* type : {"local", "net", "email", "pim", "feeds", "archive"}) {
    const std::string name = std::string("Menu_") + type;
    if (!utility.catalogExists(name)) utility.createCatalog(name, root() + "/catalogs/" + name);
    utility.startCatalog(name, 20);
    utility.pauseCatalog(name, 20);
    catalogs += catalogElement(type, name, "true");
  }
  std::string xml = withCatalogs(catalogs);
  xml.replace(xml.find("<thumbnail enabled='false'/>"), 28, "<thumbnail enabled='true' paused='true'/>");
  setSystemXml(xml);
  items = menu();
  expect(items, "_Query Bar", true, true);
  expect(items, "Pause _Feeds Monitoring", true, true);
  expect(items, "_Update Feeds Now", false, false);
  expect(items, "Pause _PIM Monitoring", true, false);
  expect(items, "Pause _Email Monitoring", true, true);
  expect(items, "Pause _Thumbnailing", true, true);
  expect(items, "Pause _Indexing", true, true);
  expect(items, "N_otifications", true, true);
  CloseHandle(queryBar);

  // One catalog running: not all are paused.
  utility.continueCatalog("Menu_net", 20);
  items = menu();
  expect(items, "Pause _Indexing", true, false);
  for (const char* type : {"local", "net", "email", "pim", "feeds", "archive"})
    utility.stopCatalog(std::string("Menu_") + type, 20);

  // Feeds that cannot be asked: their items as they are; the menu opens.
  CRefusingFactory refusing;
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(CLSID_FeedsService, &refusing, CLSCTX_INPROC_SERVER,
                                  REGCLS_MULTIPLEUSE, &cookie),
            S_OK);
  items = menu();
  expect(items, "Pause _Feeds Monitoring", true, false);
  expect(items, "_Update Feeds Now", true, false);
  expect(items, "Pause _Email Monitoring", true, true);
  CoRevokeClassObject(cookie);
  DestroyWindow(window);
}

// "Notifications" turns the setting over and with it the connection to the
// indexing service's activity: balloons come only while it is on, from a
// new connection each time.
TEST_F(TrayProgramTest, NotificationsTogglesTheSettingAndTheActivityConnection) {
  TrayHere here;
  Desktop desktop;
  CTrayUI tray;
  HWND window = tray.create();
  ASSERT_NE(window, nullptr);
  const std::string docs = root() + "/notified";
  fs::create_directories(docs);
  ICIFilterHookPtr hook;
  ASSERT_EQ(hook.CreateInstance(CLSID_CIFilterHook, nullptr, CLSCTX_LOCAL_SERVER), S_OK);
  auto touch = [&](const std::string& name) {
    const std::string path = docs + "/" + name + ".txt";
    bustest::writeFile(path, "words " + name);
    BSTR id;
    EXPECT_EQ(hook->hook(path, "local", 0, &id), S_OK);
  };
  auto toggle = [&] { SendMessageW(window, WM_COMMAND, trayui::kNotifications, 0); };
  const char kEnabled[] = "/*/general/notifications/ui/@enabled";

  toggle();
  EXPECT_EQ(userSetting(kEnabled), "true");
  touch("first");
  ASSERT_TRUE(waitFor([&] { return desktop.notifications().size() == 1; }));
  toggle();
  EXPECT_EQ(userSetting(kEnabled), "false");
  touch("unseen");
  // Three of its one-second intervals: a connection left behind would have
  // fired by then.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  waitFor([&] { return std::chrono::steady_clock::now() > end; });
  EXPECT_EQ(desktop.notifications().size(), 1u);
  toggle();
  EXPECT_EQ(userSetting(kEnabled), "true");
  touch("second");
  ASSERT_TRUE(waitFor([&] { return desktop.notifications().size() == 2; }));
  EXPECT_EQ(desktop.notifications()[1].first, trayui::kBalloonTitle);
  toggle();
  DestroyWindow(window);
}

// The quiet start-up in this process, with the system's services: the
// thumbnailer only for "/*/thumbnail/@enabled" exactly "true"; a catalog
// marked "true" paused, one marked "TRUE" started and marked running; the
// query bar started.
TEST_F(TrayProgramTest, TheStartUpTakesTheSettingsToTheLetter) {
  TrayHere here;
  CCIUtility utility;
  ASSERT_TRUE(utility.startCI(30));
  for (const char* name : {"StartLocal", "StartFeeds"})
    if (!utility.catalogExists(name)) utility.createCatalog(name, root() + "/catalogs/" + name);
  IThumbnailMonitorAccessorPtr thumbnailer;
  ASSERT_EQ(thumbnailer.CreateInstance(CLSID_ThumbnailMonitorAccessor, nullptr, CLSCTX_ALL), S_OK);
  auto running = [&] {
    LONG on = 0;
    return thumbnailer->get_running(&on) == S_OK && on != 0;
  };
  ASSERT_FALSE(running());
  for (const char* enabled : {"TRUE", "true"}) {
    SCOPED_TRACE(enabled);
    std::string xml = withCatalogs(catalogElement("local", "StartLocal", "true") +
                                   catalogElement("feeds", "StartFeeds", "TRUE"));
    xml.replace(xml.find("<thumbnail enabled='false'/>"), 28,
                std::string("<thumbnail enabled='") + enabled + "'/>");
    setSystemXml(xml);
    fs::remove(standinLog());
    CTrayUI tray;
    HWND window = tray.create();
    ASSERT_NE(window, nullptr);
    tray.OnStartup(true);
    if (std::string(enabled) == "true")
      EXPECT_TRUE(waitFor(running));
    else
      EXPECT_FALSE(running());
    EXPECT_TRUE(utility.isCatalogPaused("StartLocal"));
    EXPECT_TRUE(utility.isCatalogRunning("StartFeeds"));
    EXPECT_EQ(markOf("StartLocal"), "true");
    EXPECT_EQ(markOf("StartFeeds"), "false");
    EXPECT_TRUE(waitFor([] { return !started().empty(); }));
    EXPECT_EQ(started(), "qorView|/querybar\n");
    DestroyWindow(window);
  }
  EXPECT_EQ(thumbnailer->stop(), S_OK);
  for (const char* name : {"StartLocal", "StartFeeds"}) utility.stopCatalog(name, 20);
}

// The shutdown in this process, after a quiet start-up: an indexer that ran
// before the tray keeps running and its catalogs are stopped one by one;
// one the tray started is stopped. Either way the shutdown event is set and
// the thumbnail service is stopped.
TEST_F(TrayProgramTest, TheShutdownStopsWhatTheTrayStarted) {
  TrayHere here;
  CCIUtility utility;
  ASSERT_TRUE(utility.startCI(30));
  for (const char* name : {"StopLocal", "StopFeeds"})
    if (!utility.catalogExists(name)) utility.createCatalog(name, root() + "/catalogs/" + name);
  std::string xml = withCatalogs(catalogElement("local", "StopLocal", "false") +
                                 catalogElement("feeds", "StopFeeds", "true"));
  xml.replace(xml.find("<thumbnail enabled='false'/>"), 28, "<thumbnail enabled='true'/>");
  HANDLE shutdown = CreateEventW(nullptr, TRUE, FALSE, "Global\\QOR_Lumora shutdown event");
  for (const bool ranBefore : {true, false}) {
    SCOPED_TRACE(ranBefore ? "the indexer ran before" : "the tray started the indexer");
    ResetEvent(shutdown);
    setSystemXml(xml);
    if (ranBefore)
      ASSERT_TRUE(utility.startCI(30));
    else
      ASSERT_FALSE(utility.stopCI(30));
    CTrayUI tray;
    HWND window = tray.create();
    ASSERT_NE(window, nullptr);
    tray.OnStartup(true);
    ASSERT_TRUE(utility.isCatalogRunning("StopLocal"));
    ASSERT_TRUE(utility.isCatalogPaused("StopFeeds"));
    tray.CleanUp(false, true);
    EXPECT_EQ(WaitForSingleObject(shutdown, 0), WAIT_OBJECT_0);
    EXPECT_EQ(utility.isIndexerRunning(), ranBefore);
    if (ranBefore) {
      EXPECT_TRUE(utility.isCatalogStopped("StopLocal"));
      EXPECT_TRUE(utility.isCatalogStopped("StopFeeds"));
    }
    // The thumbnail service was told to end.
    EXPECT_TRUE(waitFor([] { return bustest::ownerPid("com.brevimark.Lumora.qorTMonitor") == 0; }));
    DestroyWindow(window);
  }
  CloseHandle(shutdown);
}

// The calls this process makes, in the order it makes them: each COM call
// named by the class whose object it reaches ("MailService.start"), each
// catalog control of the content index with its catalog ("StartCatalog
// TrayLocal"). The COM layer shows its calls as they leave, whichever road
// they take; the content index's calls pass this process's bus connection,
// whose filter sees each before the synchronous call returns. Only the
// classes and catalog controls the tray's sequences use are kept.
class CallTrace {
 public:
  CallTrace() {
    Record& record = CallTrace::record();
    record.clear();
    com::observeCalls(&record);
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    EXPECT_NE(bus_, nullptr);
    if (bus_) filter_ = g_dbus_connection_add_filter(bus_, &Record::filter, &record, nullptr);
  }
  ~CallTrace() {
    com::observeCalls(nullptr);
    if (!bus_) return;
    g_dbus_connection_remove_filter(bus_, filter_);
    g_object_unref(bus_);
  }

  // What this process called since the last take, once `last` is among it
  // (at most 30 s: calls of the tray's other threads may still be coming).
  std::vector<std::string> takeUntil(const std::string& last) {
    std::vector<std::string> calls;
    waitFor([&] {
      calls = record().calls();
      return std::find(calls.begin(), calls.end(), last) != calls.end();
    });
    record().clear();
    return calls;
  }

 private:
  // Called on any thread, and after the trace ends by calls already under
  // way: it lives as long as the process.
  class Record final : public com::CallObserver {
   public:
    Record() {
      for (const auto& [clsid, name] : {std::pair{CLSID_IndexerAccessor, "IndexerAccessor"},
                                        std::pair{CLSID_ThumbnailMonitorAccessor, "ThumbnailMonitorAccessor"},
                                        std::pair{CLSID_MailService, "MailService"},
                                        std::pair{CLSID_FeedsService, "FeedsService"},
                                        std::pair{CLSID_PimService, "PimService"},
                                        std::pair{CLSID_QORDocumentMonitor, "QORDocumentMonitor"},
                                        std::pair{CLSID_DocumentActivityMonitor, "DocumentActivityMonitor"}})
        classes_[com::classObjectPath(clsid)] = name;
    }
    void clear() {
      std::lock_guard hold(lock_);
      calls_.clear();
    }
    std::vector<std::string> calls() {
      std::lock_guard hold(lock_);
      return calls_;
    }

    void sending(const com::ObservedCall& call) override {
      if (std::strcmp(call.iface, com::kDispatchInterface) != 0) return;
      const char* member = call.method;
      if (std::strcmp(member, "AddRef") == 0 || std::strcmp(member, "Release") == 0 ||
          std::strcmp(member, "QueryInterface") == 0)
        return;
      std::lock_guard hold(lock_);
      auto name = objects_.find({call.destination, call.path});
      if (name == objects_.end()) return;
      std::string text = name->second + ".";
      if (std::strcmp(member, "Invoke") == 0 && call.params) {
        const gchar* invoked = nullptr;
        guint32 flags = 0;
        g_variant_get_child(call.params, 0, "&s", &invoked);
        g_variant_get_child(call.params, 1, "u", &flags);
        text += std::string(flags == DISPATCH_PROPERTYGET ? "get " : flags == DISPATCH_PROPERTYPUT ? "put " : "") +
                invoked;
        if (std::strcmp(invoked, "stopService") == 0) {
          GVariant* args = g_variant_get_child_value(call.params, 2);
          GVariant* first = g_variant_n_children(args) ? g_variant_get_child_value(args, 0) : nullptr;
          GVariant* value = first ? g_variant_get_child_value(first, 1) : nullptr;
          GVariant* inner = value ? g_variant_get_variant(value) : nullptr;
          if (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING))
            text += std::string(" ") + g_variant_get_string(inner, nullptr);
          for (GVariant* v : {inner, value, first, args})
            if (v) g_variant_unref(v);
        }
      } else {
        text += member;
      }
      calls_.push_back(text);
    }

    // A created object: its class names the calls it gets.
    void answered(const com::ObservedCall& call, const std::string& sender, GVariant* reply) override {
      if (std::strcmp(call.iface, com::kClassFactoryInterface) != 0 || !reply ||
          !g_variant_is_of_type(reply, G_VARIANT_TYPE("(o)")))
        return;
      std::lock_guard hold(lock_);
      auto name = classes_.find(call.path);
      if (name == classes_.end()) return;
      const gchar* object = nullptr;
      g_variant_get(reply, "(&o)", &object);
      objects_[{sender, object}] = name->second;
    }

    // On GDBus's own thread, before the message is written: the content
    // index's calls are synchronous, so each is recorded before its caller
    // goes on.
    static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
      const char* interface = g_dbus_message_get_interface(message);
      const char* member = g_dbus_message_get_member(message);
      if (incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL || !member ||
          g_strcmp0(interface, kCiInterface) != 0 || !g_str_has_suffix(member, "Catalog") ||
          !(g_str_has_prefix(member, "Start") || g_str_has_prefix(member, "Pause") ||
            g_str_has_prefix(member, "Stop") || g_str_has_prefix(member, "Continue")))
        return message;
      const gchar* catalog = "";
      GVariant* body = g_dbus_message_get_body(message);
      if (body && g_variant_is_of_type(body, G_VARIANT_TYPE("(s)"))) g_variant_get(body, "(&s)", &catalog);
      auto* self = static_cast<Record*>(data);
      std::lock_guard hold(self->lock_);
      self->calls_.push_back(std::string(member) + " " + catalog);
      return message;
    }

   private:
    static constexpr const char kCiInterface[] = "com.brevimark.Lumora.ciservice";
    std::mutex lock_;
    std::map<std::string, std::string> classes_;
    std::map<std::pair<std::string, std::string>, std::string> objects_;
    std::vector<std::string> calls_;
  };

  static Record& record() {
    static Record* record = new Record;
    return *record;
  }

  GDBusConnection* bus_ = nullptr;
  guint filter_ = 0;
};

// The quiet start-up and the shutdown in this process, with the system's
// services: their calls in the order of their sequences (thumbnailer,
// balloons, mail, feeds, PIM, the indexer, the catalogs in table order, the
// document monitor; then balloons, thumbnailer, the monitors, the catalogs
// one by one or the indexer, the thumbnail service last).
TEST_F(TrayProgramTest, TheStartUpAndShutdownCallTheServicesInTheirOrder) {
  TrayHere here;
  CCIUtility utility;
  ASSERT_TRUE(utility.startCI(30));
  for (const char* name : {"OrderLocal", "OrderFeeds"})
    if (!utility.catalogExists(name)) utility.createCatalog(name, root() + "/catalogs/" + name);
  // The file lists feeds first; the type table puts local first.
  std::string xml = withCatalogs(catalogElement("feeds", "OrderFeeds", "true") +
                                 catalogElement("local", "OrderLocal", "false"));
  xml.replace(xml.find("<thumbnail enabled='false'/>"), 28, "<thumbnail enabled='true'/>");
  std::string user = userXml();
  user.replace(user.find("<ui enabled='false'"), 19, "<ui enabled='true'");
  setUserXml(user);
  using Calls = std::vector<std::string>;
  const Calls monitorsStart = {"MailService.start", "FeedsService.start", "PimService.start"};
  const Calls monitorsStop = {"MailService.stop", "FeedsService.stop", "PimService.stop"};
  for (const bool ranBefore : {true, false}) {
    SCOPED_TRACE(ranBefore ? "the indexer ran before" : "the tray started the indexer");
    setSystemXml(xml);
    ASSERT_TRUE(utility.startCI(30));
    // A stopped local catalog is started, a running feeds catalog paused;
    // a new indexer starts both itself.
    utility.stopCatalog("OrderLocal", 20);
    utility.startCatalog("OrderFeeds", 20);
    ASSERT_TRUE(utility.isCatalogRunning("OrderFeeds"));
    if (!ranBefore) ASSERT_FALSE(utility.stopCI(30));
    CallTrace trace;
    CTrayUI tray;
    HWND window = tray.create();
    ASSERT_NE(window, nullptr);
    tray.OnStartup(true);
    Calls expected = {"IndexerAccessor.isIndexerRunning", "ThumbnailMonitorAccessor.start",
                      "DocumentActivityMonitor.Advise", "DocumentActivityMonitor.put interval"};
    expected.insert(expected.end(), monitorsStart.begin(), monitorsStart.end());
    expected.push_back("IndexerAccessor.startIndexer");
    if (ranBefore) expected.push_back("StartCatalog OrderLocal");
    expected.insert(expected.end(), {"PauseCatalog OrderFeeds", "QORDocumentMonitor.start"});
    EXPECT_EQ(trace.takeUntil("QORDocumentMonitor.start"), expected);

    tray.CleanUp(false, true);
    expected = {"DocumentActivityMonitor.Unadvise", "ThumbnailMonitorAccessor.get running",
                "ThumbnailMonitorAccessor.stop"};
    expected.insert(expected.end(), monitorsStop.begin(), monitorsStop.end());
    if (ranBefore)
      expected.insert(expected.end(), {"StopCatalog OrderLocal", "StopCatalog OrderFeeds"});
    else
      expected.push_back("IndexerAccessor.stopIndexer");
    expected.push_back("IndexerAccessor.stopService QORTMonitor");
    EXPECT_EQ(trace.takeUntil("IndexerAccessor.stopService QORTMonitor"), expected);
    DestroyWindow(window);
  }
}

}  // namespace
