// The notification icon as a StatusNotifierItem (or an XEmbed tray icon
// when no watcher runs), and its balloons as desktop notifications.
#include "platform/ui/notifyicon.h"

#include "platform/ui/controls_internal.h"
#include "platform/ui/internal.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <unistd.h>

#include <map>

using namespace ui_detail;

namespace {

constexpr char kWatcher[] = "org.kde.StatusNotifierWatcher";
constexpr char kItemPath[] = "/StatusNotifierItem";
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
// Each limit is one less than the character count its field is sized for (128, 256, 64). These
// count characters, while the fields are measured in bytes, so fieldText needs both numbers.
constexpr size_t kTipChars = 127, kInfoChars = 255, kTitleChars = 63;

// GDBus checks incoming calls and property reads against this description before onItemCall or
// onItemProperty runs. A new property therefore has to be added here and in onItemProperty, with
// the same type. Scroll is declared and gets a reply, but posts nothing to the window.
constexpr char kItemXml[] =
    "<node><interface name='org.kde.StatusNotifierItem'>"
    "<property name='Category' type='s' access='read'/>"
    "<property name='Id' type='s' access='read'/>"
    "<property name='Title' type='s' access='read'/>"
    "<property name='Status' type='s' access='read'/>"
    "<property name='WindowId' type='i' access='read'/>"
    "<property name='IconName' type='s' access='read'/>"
    "<property name='IconPixmap' type='a(iiay)' access='read'/>"
    "<property name='ToolTip' type='(sa(iiay)ss)' access='read'/>"
    "<property name='ItemIsMenu' type='b' access='read'/>"
    "<method name='Activate'><arg type='i' direction='in'/><arg type='i' direction='in'/></method>"
    "<method name='SecondaryActivate'><arg type='i' direction='in'/><arg type='i' direction='in'/></method>"
    "<method name='ContextMenu'><arg type='i' direction='in'/><arg type='i' direction='in'/></method>"
    "<method name='Scroll'><arg type='i' direction='in'/><arg type='s' direction='in'/></method>"
    "<signal name='NewTitle'/><signal name='NewIcon'/><signal name='NewToolTip'/>"
    "<signal name='NewStatus'><arg type='s'/></signal>"
    "</interface></node>";

// The state of one shown icon, shared by both ways of showing it. A non-null bus or status tells
// the update and remove functions which way has something to change or take down; the other
// functions then do nothing.
struct Icon {
  HWND hwnd = nullptr;
  UINT id = 0;
  UINT callback = 0;
  std::string tip;
  std::string iconName = "lumora";
  // Monotonic time in microseconds; 0 means there has been no activation yet.
  gint64 lastActivation = 0;
  // Keeps a third quick click from pairing with the second one.
  bool lastWasDouble = false;
  // As a StatusNotifierItem.
  GDBusConnection* bus = nullptr;
  // The well-known name owned for this icon. It is what the watcher is told, and what removeItem
  // gives back.
  std::string busName;
  // GDBus registration ids; 0 means there is nothing to undo.
  guint object = 0;
  guint watch = 0;
  // As an XEmbed icon.
  GtkStatusIcon* status = nullptr;
};

// Main thread only.
std::map<std::pair<HWND, UINT>, std::shared_ptr<Icon>>& icons() {
  // Allocated once and not destroyed, so a callback that runs during exit still finds a valid map.
  // The key is the window together with the icon id, so two windows may use the same id.
  static auto* m = new std::map<std::pair<HWND, UINT>, std::shared_ptr<Icon>>;
  return *m;
}

// Nothing is sent until the program has given a callback message with NIF_MESSAGE. Posting rather
// than sending means the window's handler does not run inside the D-Bus or GTK callback.
void post(const Icon& icon, UINT mouse) {
  if (icon.callback) PostMessageW(icon.hwnd, icon.callback, icon.id, LPARAM(mouse));
}

// A left activation: a second one within the double-click time is a
// double click.
void activated(Icon& icon) {
  const gint64 now = g_get_monotonic_time();
  // The double-click time is in milliseconds and the clock in microseconds, hence the factor 1000.
  // With 500 ms, activations at 1.0, 1.3 and 1.5 s give single, double, single: the third is
  // within 500000 microseconds of the second, but lastWasDouble rules it out. A fourth at 1.7 s
  // would be a double again.
  const bool isDouble = !icon.lastWasDouble && icon.lastActivation &&
                        now - icon.lastActivation <= gint64(GetDoubleClickTime()) * 1000;
  icon.lastActivation = now;
  icon.lastWasDouble = isDouble;
  post(icon, isDouble ? WM_LBUTTONDBLCLK : WM_LBUTTONDOWN);
  post(icon, WM_LBUTTONUP);
}

// ---------------------------------------------------------------- StatusNotifierItem
Icon* iconOfObject(gpointer data) {
  // Callbacks carry a copy of the key and not an Icon pointer, so one that arrives after
  // NIM_DELETE finds no entry instead of freed memory. The pointer returned belongs to the map and
  // is good only while the entry stays there.
  auto* key = static_cast<std::pair<HWND, UINT>*>(data);
  auto it = icons().find(*key);
  return it == icons().end() ? nullptr : it->second.get();
}

// Turns the tray host's requests into the mouse messages a Win32 program expects. The coordinates
// passed with the call are not used.
void onItemCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
  if (Icon* icon = iconOfObject(data)) {
    if (g_str_equal(method, "Activate")) {
      activated(*icon);
    } else if (g_str_equal(method, "ContextMenu")) {
      post(*icon, WM_RBUTTONDOWN);
      post(*icon, WM_RBUTTONUP);
    } else if (g_str_equal(method, "SecondaryActivate")) {
      post(*icon, WM_MBUTTONDOWN);
      post(*icon, WM_MBUTTONUP);
    }
  }
  // The reply is sent even for an icon that has gone or a method that posts nothing; without it
  // the caller would wait for its timeout. A null value stands for an empty result.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// GDBus expects either a value or a set error from this function, so each path that returns null
// fills in error first.
GVariant* onItemProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                         GError** error, gpointer data) {
  Icon* icon = iconOfObject(data);
  if (!icon) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT, "the icon is gone");
    return nullptr;
  }
  if (g_str_equal(name, "Category")) return g_variant_new_string("ApplicationStatus");
  if (g_str_equal(name, "Id")) return g_variant_new_string("lumora");
  // GVariant strings must be valid UTF-8; the tip is, because it is stored only after passing
  // through fieldText.
  if (g_str_equal(name, "Title")) return g_variant_new_string(icon->tip.c_str());
  if (g_str_equal(name, "Status")) return g_variant_new_string("Active");
  if (g_str_equal(name, "WindowId")) return g_variant_new_int32(0);
  if (g_str_equal(name, "IconName")) return g_variant_new_string(icon->iconName.c_str());
  // No pixels are offered, which leaves the host to look the icon up by IconName.
  if (g_str_equal(name, "IconPixmap")) return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
  // The four parts are icon name, pixmaps, title and description. The tip goes in as the title and
  // the description stays empty.
  if (g_str_equal(name, "ToolTip"))
    return g_variant_new("(s@a(iiay)ss)", icon->iconName.c_str(),
                         g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0), icon->tip.c_str(), "");
  if (g_str_equal(name, "ItemIsMenu")) return g_variant_new_boolean(FALSE);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return nullptr;
}

// Asks the bus itself whether the name has an owner, which does not start a watcher. It can block
// for up to 5 seconds, and a failed call counts as no watcher.
bool watcherRuns(GDBusConnection* bus) {
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kWatcher),
                                            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!r) return false;
  gboolean has = FALSE;
  g_variant_get(r, "(b)", &has);
  g_variant_unref(r);
  return has;
}

void registerWithWatcher(const Icon& icon) {
  // One way: the watcher may live in this very thread.
  g_dbus_connection_call(icon.bus, kWatcher, "/StatusNotifierWatcher", kWatcher, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", icon.busName.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                         nullptr, nullptr, nullptr);
}

void onWatcherAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  // A watcher that (re)starts learns of the icon again.
  if (Icon* icon = iconOfObject(data)) registerWithWatcher(*icon);
}

// Returns false when the caller should fall back to the XEmbed icon, as when there is no session
// bus, no watcher or no bus name to be had.
bool addAsItem(const std::shared_ptr<Icon>& icon) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  if (!watcherRuns(bus)) {
    g_object_unref(bus);
    return false;
  }
  static int serial = 0;
  icon->bus = bus;
  // The process id and a running number keep names apart: the second icon of process 4321 becomes
  // org.kde.StatusNotifierItem-4321-2.
  icon->busName = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "RequestName",
                                            g_variant_new("(su)", icon->busName.c_str(), 4u /* do not queue */),
                                            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  // Stays 0 if the call fails, so the test below covers both a failed call and a refused name.
  guint reply = 0;
  if (r) {
    g_variant_get(r, "(u)", &reply);
    g_variant_unref(r);
  }
  // In the D-Bus protocol 1 means that the caller is now the primary owner. The bus reference is
  // dropped here so that removeItem later sees nothing to undo.
  if (reply != 1) {
    g_warning("notification icon: the bus name %s could not be owned", icon->busName.c_str());
    g_clear_object(&icon->bus);
    return false;
  }
  // Parsed once and kept for the life of the process, since later icons use it too.
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  static const GDBusInterfaceVTable vtable{&onItemCall, &onItemProperty, nullptr, {}};
  // The registration owns this key and frees it through the lambda when the object is
  // unregistered. The watch below gets a key of its own because the two end separately.
  auto* key = new std::pair<HWND, UINT>(icon->hwnd, icon->id);
  icon->object = g_dbus_connection_register_object(
      bus, kItemPath, node->interfaces[0], &vtable, key,
      [](gpointer k) { delete static_cast<std::pair<HWND, UINT>*>(k); }, nullptr);
  // GLib also reports a name that already has an owner when the watch starts, so this is what
  // makes the first registration as well as later ones. The object is registered before it, so a
  // watcher that reads the properties at once finds them.
  icon->watch = g_bus_watch_name_on_connection(bus, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE, &onWatcherAppeared,
                                               nullptr, new std::pair<HWND, UINT>(icon->hwnd, icon->id),
                                               [](gpointer k) { delete static_cast<std::pair<HWND, UINT>*>(k); });
  return icon->object != 0;
}

// The signals used here carry no values; the host reads the properties again on receiving one. The
// Icon must therefore hold the new values before this is called.
void emitItem(const Icon& icon, const char* signal) {
  if (icon.bus)
    g_dbus_connection_emit_signal(icon.bus, nullptr, kItemPath, kItemInterface, signal, nullptr, nullptr);
}

// Undoes addAsItem. The watch goes first, so that a watcher appearing now cannot register the icon
// again, then the object, then the name.
void removeItem(Icon& icon) {
  if (!icon.bus) return;
  if (icon.watch) g_bus_unwatch_name(icon.watch);
  if (icon.object) g_dbus_connection_unregister_object(icon.bus, icon.object);
  g_dbus_connection_call(icon.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "ReleaseName", g_variant_new("(s)", icon.busName.c_str()), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr, nullptr);
  // ReleaseName is only queued and its reply is not awaited. The flush blocks until it has been
  // written out, before the reference to the connection is dropped.
  g_dbus_connection_flush_sync(icon.bus, nullptr, nullptr);
  g_clear_object(&icon.bus);
}

// ---------------------------------------------------------------- XEmbed
G_GNUC_BEGIN_IGNORE_DEPRECATIONS
gboolean onStatusButton(GtkStatusIcon*, GdkEventButton* e, gpointer data) {
  Icon* icon = iconOfObject(data);
  if (!icon) return FALSE;
  // GDK numbers the left button 1 and the right button 3. Other buttons return FALSE and are left
  // to other handlers.
  const bool left = e->button == 1, right = e->button == 3;
  if (!left && !right) return FALSE;
  if (e->type == GDK_BUTTON_PRESS) post(*icon, left ? WM_LBUTTONDOWN : WM_RBUTTONDOWN);
  else if (e->type == GDK_2BUTTON_PRESS) post(*icon, left ? WM_LBUTTONDBLCLK : WM_RBUTTONDBLCLK);
  else if (e->type == GDK_BUTTON_RELEASE) post(*icon, left ? WM_LBUTTONUP : WM_RBUTTONUP);
  return TRUE;
}

// Needs a working GTK; without it the icon cannot be shown and NIM_ADD fails.
bool addAsStatusIcon(const std::shared_ptr<Icon>& icon) {
  if (!gtkReady()) return false;
  icon->status = gtk_status_icon_new_from_icon_name(icon->iconName.c_str());
  gtk_status_icon_set_tooltip_text(icon->status, icon->tip.c_str());
  auto* key = new std::pair<HWND, UINT>(icon->hwnd, icon->id);
  // The status icon owns the key and frees it when it is itself destroyed. Both button handlers
  // share the key, so it must not be freed earlier.
  g_object_set_data_full(G_OBJECT(icon->status), "lumora-key", key,
                         [](gpointer k) { delete static_cast<std::pair<HWND, UINT>*>(k); });
  g_signal_connect(icon->status, "button-press-event", G_CALLBACK(onStatusButton), key);
  g_signal_connect(icon->status, "button-release-event", G_CALLBACK(onStatusButton), key);
  gtk_status_icon_set_visible(icon->status, TRUE);
  return true;
}

void updateStatusIcon(Icon& icon) {
  if (!icon.status) return;
  gtk_status_icon_set_tooltip_text(icon.status, icon.tip.c_str());
  gtk_status_icon_set_from_icon_name(icon.status, icon.iconName.c_str());
}

void removeStatusIcon(Icon& icon) {
  // Does nothing for an icon on the bus. g_clear_object also nulls the field, so a second call is
  // harmless.
  if (!icon.status) return;
  gtk_status_icon_set_visible(icon.status, FALSE);
  g_clear_object(&icon.status);
}
G_GNUC_END_IGNORE_DEPRECATIONS

// ---------------------------------------------------------------- balloons
std::string fieldText(const char* field, size_t bytes, size_t chars) {
  // The field may be full without an end.
  const std::string text(field, strnlen(field, bytes));
  // Repaired before it is cut, so that the cut counts whole characters and the result is valid
  // UTF-8 for GVariant, GTK and libnotify. Replacing a bad byte can make the text longer in bytes,
  // which is why the limit is applied afterwards.
  gchar* valid = g_utf8_make_valid(text.c_str(), gssize(text.size()));
  std::string out = cutChars(valid, chars);
  g_free(valid);
  return out;
}

bool serverTakesMarkup() {
  bool markup = false;
  GList* caps = notify_get_server_caps();
  for (GList* c = caps; c; c = c->next)
    if (g_str_equal(static_cast<const char*>(c->data), "body-markup")) markup = true;
  g_list_free_full(caps, g_free);
  return markup;
}

void showBalloon(const NOTIFYICONDATAW& data) {
  const std::string title = fieldText(data.szInfoTitle, sizeof data.szInfoTitle, kTitleChars);
  std::string body = fieldText(data.szInfo, sizeof data.szInfo, kInfoChars);
  if (body.empty()) return;  // an empty text removes a balloon
  // libnotify is started by the first balloon that has a text. If that fails, the text goes to the
  // log instead.
  if (!notify_is_initted() && !notify_init("Lumora")) {
    g_warning("balloon \"%s\" could not be shown: %s", title.c_str(), body.c_str());
    return;
  }
  // Escaped only for a server that reads markup: there a body such as "a < b" must become "a &lt;
  // b", while another server would show the entity as it stands.
  if (serverTakesMarkup()) {
    gchar* escaped = g_markup_escape_text(body.c_str(), -1);
    body = escaped;
    g_free(escaped);
  }
  const char* icon = nullptr;
  // The low four bits choose the icon and higher bits are ignored, so 0x12 gives 2, a warning.
  switch (data.dwInfoFlags & 0xF) {
    case NIIF_INFO: icon = "dialog-information"; break;
    case NIIF_WARNING: icon = "dialog-warning"; break;
    case NIIF_ERROR: icon = "dialog-error"; break;
    default: break;
  }
  NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), icon);
  // In milliseconds. Values under 1000, including the default 0, leave the time to the server, and
  // 45000 is cut to 30000.
  if (data.uTimeout >= 1000) notify_notification_set_timeout(n, int(std::min<UINT>(data.uTimeout, 30000)));
  GError* error = nullptr;
  if (!notify_notification_show(n, &error)) {
    g_warning("balloon \"%s\" could not be shown: %s", title.c_str(), error ? error->message : "");
    g_clear_error(&error);
  }
  g_object_unref(n);
}

}  // namespace

// Checks the arguments on the calling thread, then does the work on the main thread, which alone
// touches the icon map. The lambda uses locals by reference and sets the result, so runOn has to
// finish it before returning.
BOOL Shell_NotifyIconW(DWORD message, NOTIFYICONDATAW* data) {
  if (!data || !data->hWnd) return FALSE;
  // Accepted without effect: the messages posted are the same for every version.
  if (message == NIM_SETVERSION) return TRUE;
  const NOTIFYICONDATAW d = *data;
  BOOL ok = FALSE;
  runOn(mainInbox(), [&] {
    auto key = std::make_pair(d.hWnd, d.uID);
    auto& all = icons();
    auto it = all.find(key);
    if (message == NIM_DELETE) {
      if (it == all.end()) return;
      // Both removals are called without asking which kind the icon is, as each returns at once if
      // it has nothing to remove.
      removeItem(*it->second);
      removeStatusIcon(*it->second);
      all.erase(it);
      ok = TRUE;
      return;
    }
    // Refuses adding an icon that exists (true == true) and changing one that does not (false ==
    // false). Any message other than NIM_ADD and NIM_DELETE that gets here is treated as a change.
    if ((message == NIM_ADD) == (it != all.end())) return;
    std::shared_ptr<Icon> icon;
    if (message == NIM_ADD) {
      icon = std::make_shared<Icon>();
      icon->hwnd = d.hWnd;
      icon->id = d.uID;
    } else {
      icon = it->second;
    }
    // Only flagged fields are taken over, so a NIM_MODIFY that sets just the tip keeps the
    // callback message.
    if (d.uFlags & NIF_MESSAGE) icon->callback = d.uCallbackMessage;
    if (d.uFlags & NIF_TIP) icon->tip = fieldText(d.szTip, sizeof d.szTip, kTipChars);
    if (message == NIM_ADD) {
      // Entered in the map before it is shown, because the callbacks of both kinds find the icon
      // through the map. If neither kind works, the entry is taken out again.
      all[key] = icon;
      if (!addAsItem(icon) && !addAsStatusIcon(icon)) {
        all.erase(key);
        return;
      }
    } else {
      // The tip was stored above, so a host that reads it on this signal gets the new one. The
      // signals do nothing for an XEmbed icon, and updateStatusIcon does nothing for one without a
      // status icon.
      if (d.uFlags & NIF_TIP) emitItem(*icon, "NewToolTip");
      if (d.uFlags & NIF_ICON) emitItem(*icon, "NewIcon");
      updateStatusIcon(*icon);
    }
    // Runs for both adding and changing. A balloon that cannot be shown is only logged, and the
    // call still succeeds.
    if (d.uFlags & NIF_INFO) showBalloon(d);
    ok = TRUE;
  });
  return ok;
}
