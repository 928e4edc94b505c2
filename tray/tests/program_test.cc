// qorLmrUI as a program on a private bus under Xvfb, with the system's
// services as built, a StatusNotifierWatcher and a notification service
// of the test's own, and stand-ins that record the command lines of the
// programs the tray starts.
#include "indexsvc/qorlumorasvc.h"
#include "monitors/qormonitor.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/ui/window.h"
#include "platform/win/kernel.h"
#include "catalog/ciutility.h"
#include "tray/qorlmrui.h"
#include "tray/trayui.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dlfcn.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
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

}  // namespace
