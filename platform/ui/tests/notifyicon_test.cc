// The notification icon against a StatusNotifierWatcher and a recording
// notification service of the test's own, on the private session bus.
#include "platform/ui/notifyicon.h"

#include "platform/com/testing/sessionenv.h"
#include "uitest.h"
#include "xinput.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

// The desktop's names are this program's alone.
const auto* const gSession =
    ::testing::AddGlobalTestEnvironment(new bustest::SessionEnvironment("ui-notify", bustest::SessionEnvironment::kWithBus));
// So is the tray of the display.
const auto* const gDisplay = ::testing::AddGlobalTestEnvironment(new uitest::PrivateDisplayEnvironment);

// GDBus checks incoming calls against this description before they reach Desktop::call, so a
// registration with other argument types is refused. The property types here must also match what
// Desktop::property returns.
constexpr char kWatcherXml[] =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "</interface></node>";
// Notify's arguments are read by position in Desktop::call: counted from 0, number 3 is the title
// and number 4 the text. Its one result is the notification's id.
constexpr char kNotificationsXml[] =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "</interface></node>";

// The desktop's side, on a connection and a thread of its own: a watcher
// that records registrations and a notification service that records
// notifications.
class Desktop {
 public:
  Desktop() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    context_ = g_main_context_new();
    // Objects registered while context_ is the thread default have their callbacks run in that
    // context, which is the one thread_ serves later. Without the push they would land in the main
    // context of the test's thread.
    g_main_context_push_thread_default(context_);
    // A connection apart from GDBus's shared session connection, so that the destructor can close
    // it without cutting off other users of the bus in this process.
    bus_ = g_dbus_connection_new_for_address_sync(
        address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    static const GDBusInterfaceVTable vtable{&Desktop::call, &Desktop::property, nullptr, {}};
    watcherNode_ = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    notificationsNode_ = g_dbus_node_info_new_for_xml(kNotificationsXml, nullptr);
    g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", watcherNode_->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications", notificationsNode_->interfaces[0],
                                      &vtable, this, nullptr, nullptr);
    g_main_context_pop_thread_default(context_);
    // The names are claimed after the objects are registered, so a client that sees a name appear
    // finds its object already there. The calls in own() are synchronous and need no running loop.
    own("org.kde.StatusNotifierWatcher");
    own("org.freedesktop.Notifications");
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }
  ~Desktop() {
    // The loop is stopped and its thread joined before the connection and the context go, so no
    // callback can run on a half destroyed object. Closing the connection makes the bus release
    // both names, which the next Desktop must be able to own.
    g_main_loop_quit(loop_);
    thread_.join();
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    g_dbus_node_info_unref(watcherNode_);
    g_dbus_node_info_unref(notificationsNode_);
  }

  std::string registered() {
    // The loop's thread writes these fields in call(), so readers take the lock and get a copy
    // that stays valid after it is released.
    std::lock_guard hold(m_);
    return registered_;
  }
  std::vector<std::pair<std::string, std::string>> notifications() {
    std::lock_guard hold(m_);
    return notifications_;
  }
  // A call to the item; from any thread (this connection's answers come on
  // GDBus's own thread).
  GVariant* callItem(const char* interface, const char* method, GVariant* args) {
    // The registered string serves as the bus name to call, so a registration must have arrived
    // first. The result is null on an error or after 10 seconds; otherwise the caller must unref
    // it.
    return g_dbus_connection_call_sync(bus_, registered().c_str(), "/StatusNotifierItem", interface, method, args,
                                       nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  }
  bool nameOwned(const std::string& name) {
    GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name.c_str()),
                                              G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    // A call that fails leaves this FALSE, so it reads the same as a name without an owner.
    gboolean has = FALSE;
    if (r) {
      g_variant_get(r, "(b)", &has);
      g_variant_unref(r);
    }
    return has;
  }

 private:
  void own(const char* name) {
    GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 4u),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    // 0 is not a reply that RequestName gives, so a failed call also fails the check below, as
    // does a name that already belongs to another connection.
    guint reply = 0;
    if (r) {
      g_variant_get(r, "(u)", &reply);
      g_variant_unref(r);
    }
    EXPECT_EQ(reply, 1u) << name;
  }
  static void call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                   GVariant* args, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Desktop*>(data);
    // Held for the whole call, on the loop's thread. The strings fetched below with "&s" are
    // borrowed from args, so they are copied into the fields before the call is answered.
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
      // The id is the count after adding: 1 for the first notification, so it is never 0, which
      // the notification protocol does not allow as an id.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", guint(self->notifications_.size())));
    } else if (g_str_equal(method, "GetCapabilities")) {
      const gchar* caps[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (g_str_equal(method, "GetServerInformation")) {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "recorder", "test", "1", "1.2"));
    } else {
      // An empty reply, as for CloseNotification, which declares no result. Every branch answers
      // the invocation exactly once; without an answer the caller would wait until its timeout.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }
  static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                            gpointer) {
    // GDBus asks only for properties named in the XML, so whatever is not ProtocolVersion is the
    // boolean that says a host is registered.
    if (g_str_equal(name, "ProtocolVersion")) return g_variant_new_int32(0);
    return g_variant_new_boolean(TRUE);
  }

  GMainContext* context_;
  GMainLoop* loop_;
  GDBusConnection* bus_;
  GDBusNodeInfo* watcherNode_;
  GDBusNodeInfo* notificationsNode_;
  std::thread thread_;
  std::mutex m_;
  std::string registered_;
  std::vector<std::pair<std::string, std::string>> notifications_;
};

std::vector<MSG> gGot;
// A copy of gGot's size that another thread may read. The vector itself belongs to the thread that
// runs the window procedure.
std::atomic<size_t> gCount{0};

LRESULT trayProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // Messages from RegisterWindowMessageW start at 0xC000, so the callback message is caught here
  // without the procedure having to know its number.
  if (message >= 0xC000) {
    gGot.push_back(MSG{hwnd, message, wParam, lParam, 0});
    gCount = gGot.size();
    return 0;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

HWND makeTray(UINT* callback) {
  WNDCLASSEXW wc;
  wc.lpfnWndProc = &trayProc;
  wc.lpszClassName = "LumoraTrayTest";
  RegisterClassExW(&wc);
  *callback = RegisterWindowMessageW("BvTrayNotify");
  return CreateWindowExW(0, "LumoraTrayTest", "Lumora TrayUI", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr,
                         nullptr);
}

// `n` characters: "ä" (two bytes) and ASCII in turn, so that a cut by
// bytes would land inside a character.
std::string mixed(size_t n) {
  std::string s;
  // Even positions take two bytes and odd ones one: mixed(127) has 64 of the first and 63 of the
  // second, 191 bytes in all.
  for (size_t i = 0; i < n; ++i) s += i % 2 ? "a" : "\xC3\xA4";
  return s;
}

void setField(char* field, size_t size, const std::string& text) {
  // Strictly less, which leaves a byte for the terminator. A failure here returns from this helper
  // only; the calling test goes on.
  ASSERT_LT(text.size(), size);
  memcpy(field, text.c_str(), text.size() + 1);
}

// Runs `work` on a thread while this thread serves its windows.
void whilePumping(const std::function<void()>& work) {
  // An ASSERT that fails inside the work returns from the work alone, so done is still set and the
  // pumping ends. After the join the caller can read plain variables that the work wrote.
  std::atomic<bool> done{false};
  std::thread t([&] {
    work();
    done = true;
  });
  EXPECT_TRUE(uitest::pumpUntil([&] { return done.load(); }, 20));
  t.join();
}

TEST(NotifyIcon, RegistersActivationsArriveAsMouseMessagesAndTheTipIsCut) {
  Desktop desktop;
  UINT callback = 0;
  HWND tray = makeTray(&callback);
  ASSERT_NE(tray, nullptr);
  NOTIFYICONDATAW nid;
  nid.hWnd = tray;
  nid.uID = 1;
  nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  nid.uCallbackMessage = callback;
  setField(nid.szTip, sizeof nid.szTip, mixed(200));
  ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &nid));
  EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, &nid));  // once per window and id
  // The registration is recorded on the desktop's thread, so it may not be there yet when
  // Shell_NotifyIconW returns.
  ASSERT_TRUE(uitest::pumpUntil([&] { return !desktop.registered().empty(); }));

  std::string tip;
  whilePumping([&] {
    GVariant* r = desktop.callItem("org.freedesktop.DBus.Properties", "Get",
                                   g_variant_new("(ss)", "org.kde.StatusNotifierItem", "ToolTip"));
    ASSERT_NE(r, nullptr);
    // Get wraps the property in a variant. The tool tip inside is a structure whose member 2,
    // counted from 0, is its title; the text is copied before the variant that holds it is
    // released.
    GVariant* value = nullptr;
    g_variant_get(r, "(v)", &value);
    const gchar* text = nullptr;
    g_variant_get_child(value, 2, "&s", &text);
    tip = text;
    g_variant_unref(value);
    g_variant_unref(r);
  });
  // 200 characters went in and 127 must come out, counted as characters: the result takes 191
  // bytes, so a cut at 127 bytes would fail here.
  EXPECT_EQ(tip, mixed(127));

  gGot.clear();
  whilePumping([&] {
    for (const char* method : {"Activate", "Activate", "ContextMenu"}) {
      GVariant* r = desktop.callItem("org.kde.StatusNotifierItem", method, g_variant_new("(ii)", 10, 20));
      ASSERT_NE(r, nullptr) << method;
      g_variant_unref(r);
    }
  });
  // The D-Bus calls can return before their window messages are handled. Three calls make six
  // messages, since each stands for a button going down and up.
  ASSERT_TRUE(uitest::pumpUntil([&] { return gGot.size() >= 6; }));
  std::vector<LPARAM> mouse;
  for (const MSG& m : gGot) {
    EXPECT_EQ(m.message, callback);
    EXPECT_EQ(m.wParam, 1u);
    mouse.push_back(m.lParam);
  }
  // The icon's id comes in wParam and the mouse message in lParam. The second Activate follows the
  // first closely, so its press arrives as a double click in place of a second WM_LBUTTONDOWN.
  EXPECT_EQ(mouse, (std::vector<LPARAM>{WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_LBUTTONUP,
                                        WM_RBUTTONDOWN, WM_RBUTTONUP}));

  // Kept from before the deletion, to check that removing the icon also gives up its bus name. The
  // release is waited for, as the bus may learn of it a little later.
  const std::string name = desktop.registered();
  EXPECT_TRUE(desktop.nameOwned(name));
  ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &nid));
  EXPECT_FALSE(Shell_NotifyIconW(NIM_DELETE, &nid));
  EXPECT_TRUE(uitest::pumpUntil([&] { return !desktop.nameOwned(name); }));
  DestroyWindow(tray);
}

TEST(NotifyIcon, ABalloonIsANotificationWithItsTitleAndTextCut) {
  Desktop desktop;
  UINT callback = 0;
  HWND tray = makeTray(&callback);
  NOTIFYICONDATAW nid;
  nid.hWnd = tray;
  nid.uID = 1;
  nid.uFlags = NIF_MESSAGE | NIF_TIP;
  nid.uCallbackMessage = callback;
  setField(nid.szTip, sizeof nid.szTip, "Brevimark Lumora - Double-Click to Search");
  ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &nid));
  // With NIF_INFO alone, this change concerns just the balloon fields; the tip and the callback
  // message were given with NIM_ADD.
  nid.uFlags = NIF_INFO;
  nid.dwInfoFlags = NIIF_INFO;
  nid.uTimeout = 3;
  setField(nid.szInfoTitle, sizeof nid.szInfoTitle, mixed(100));
  setField(nid.szInfo, sizeof nid.szInfo, mixed(300));
  // The balloon's call waits for the service: this thread may not serve it.
  std::atomic<BOOL> ok{FALSE};
  whilePumping([&] { ok = Shell_NotifyIconW(NIM_MODIFY, &nid); });
  EXPECT_TRUE(ok.load());
  ASSERT_TRUE(uitest::pumpUntil([&] { return !desktop.notifications().empty(); }));
  const auto n = desktop.notifications();
  ASSERT_EQ(n.size(), 1u);
  // The title is cut from 100 characters to 63 and the text from 300 to 255. In bytes these are 95
  // and 383, so both limits count characters.
  EXPECT_EQ(n[0].first, mixed(63));
  EXPECT_EQ(n[0].second, mixed(255));
  Shell_NotifyIconW(NIM_DELETE, &nid);
  DestroyWindow(tray);
}

TEST(NotifyIcon, ModifyingAnIconThatWasNeverAddedFails) {
  NOTIFYICONDATAW nid;
  nid.uFlags = NIF_TIP;
  EXPECT_FALSE(Shell_NotifyIconW(NIM_MODIFY, &nid));  // no window
  // A made-up handle for which no icon was added, so this fails for want of an icon rather than
  // for want of a window.
  nid.hWnd = reinterpret_cast<HWND>(intptr_t(12345));
  EXPECT_FALSE(Shell_NotifyIconW(NIM_MODIFY, &nid));
}

// A system tray of the test's own (the XEmbed protocol's manager side):
// it takes the first dock request and embeds that icon at (50, 50).
class Tray {
 public:
  Tray() : d_(XOpenDisplay(nullptr)) {
    char name[32];
    // Tray managers are found by the owner of a selection that is named after the screen, such as
    // _NET_SYSTEM_TRAY_S0 for screen 0.
    snprintf(name, sizeof name, "_NET_SYSTEM_TRAY_S%d", DefaultScreen(d_));
    selection_ = XInternAtom(d_, name, 0);
    opcode_ = XInternAtom(d_, "_NET_SYSTEM_TRAY_OPCODE", 0);
    manager_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 50, 50, 24, 24, 0, 0, 0);
    XSelectInput(d_, manager_, SubstructureNotifyMask);
    XMapWindow(d_, manager_);
    // Ownership is taken before the MANAGER message is sent to the root window, so a client that
    // reacts to the message finds the owner in place. The closing XSync makes sure the server has
    // handled it all before an icon is added.
    XSetSelectionOwner(d_, selection_, manager_, CurrentTime);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = DefaultRootWindow(d_);
    e.xclient.message_type = XInternAtom(d_, "MANAGER", 0);
    e.xclient.format = 32;
    e.xclient.data.l[0] = CurrentTime;
    e.xclient.data.l[1] = long(selection_);
    e.xclient.data.l[2] = long(manager_);
    XSendEvent(d_, DefaultRootWindow(d_), 0, StructureNotifyMask, &e);
    XSync(d_, 0);
  }
  // Closing the connection also destroys the manager window and gives up the selection, so later
  // tests find no tray left from this one.
  ~Tray() { XCloseDisplay(d_); }
  // Waits for a dock request, then embeds the icon; its window, or 0.
  unsigned long dock() {
    unsigned long icon = 0;
    uitest::waitFor([&] {
      // XNextEvent would block on an empty queue; asking XPending first lets waitFor try again and
      // give up in the end. In a tray message, data item 1 is the request, 0 for docking, and item
      // 2 the icon's window.
      while (XPending(d_)) {
        XEvent e;
        XNextEvent(d_, &e);
        if (e.type == ClientMessage && e.xclient.message_type == opcode_ && e.xclient.data.l[1] == 0)
          icon = static_cast<unsigned long>(e.xclient.data.l[2]);
      }
      return icon != 0;
    });
    if (!icon) return 0;
    // The icon is moved and sized before it is mapped, so it first shows inside the manager
    // window, filling its 24 by 24 pixels. Between these steps the XEmbed message tells it which
    // window embeds it.
    XReparentWindow(d_, icon, manager_, 0, 0);
    XResizeWindow(d_, icon, 24, 24);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = icon;
    e.xclient.message_type = XInternAtom(d_, "_XEMBED", 0);
    e.xclient.format = 32;
    e.xclient.data.l[0] = CurrentTime;
    e.xclient.data.l[1] = 0;  // XEMBED_EMBEDDED_NOTIFY
    e.xclient.data.l[3] = long(manager_);
    XSendEvent(d_, icon, 0, NoEventMask, &e);
    XMapWindow(d_, icon);
    XSync(d_, 0);
    return icon;
  }

 private:
  Display* d_;
  Atom selection_, opcode_;
  unsigned long manager_;
};

TEST(NotifyIcon, WithoutAWatcherItDocksInTheTrayAndClicksArrive) {
  // No Desktop is created in this test, so nothing here owns the watcher's name. The tray must
  // stand before NIM_ADD, so that the icon has a place to dock.
  Tray tray;
  UINT callback = 0;
  HWND window = makeTray(&callback);
  NOTIFYICONDATAW nid;
  nid.hWnd = window;
  nid.uID = 7;
  nid.uFlags = NIF_MESSAGE | NIF_TIP;
  nid.uCallbackMessage = callback;
  setField(nid.szTip, sizeof nid.szTip, "Brevimark Lumora");
  ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &nid));
  std::atomic<unsigned long> icon{0};
  // Docking takes both sides: the tray waits on the other thread while this one runs the icon's
  // window. The tray's display connection is used by one thread at a time, since the constructor
  // has finished.
  whilePumping([&] { icon = tray.dock(); });
  ASSERT_NE(icon.load(), 0u);
  // Both are reset before the clicker starts, while no other thread reads them.
  gGot.clear();
  gCount = 0;
  std::thread clicker([&] {
    uitest::XInput x;
    // Until the embedded icon shows and takes the click: a right click.
    uitest::waitFor([&] {
      // The manager window begins at (50, 50) and is 24 pixels wide and high, so 50 + 12 = 62 is
      // its centre. The click is repeated until two messages have come, watched through gCount
      // because gGot belongs to the pumping thread.
      x.click(62, 62, 3);
      return uitest::waitFor([&] { return gCount.load() >= 2; }, 1);
    });
  });
  // At least two, not exactly two: a repeated click may add more messages, so just the first pair
  // is checked.
  ASSERT_TRUE(uitest::pumpUntil([&] { return gGot.size() >= 2; }));
  clicker.join();
  EXPECT_EQ(gGot[0].lParam, WM_RBUTTONDOWN);
  EXPECT_EQ(gGot[1].lParam, WM_RBUTTONUP);
  EXPECT_EQ(gGot[0].wParam, 7u);
  EXPECT_TRUE(Shell_NotifyIconW(NIM_DELETE, &nid));
  DestroyWindow(window);
}

}  // namespace
