// Windows found across programs through well-known names on the session bus.
#include "platform/win/window.h"

#include "platform/win/folders.h"
#include "platform/win/kernel.h"

#include <fcntl.h>
#include <pthread.h>
#include <gio/gio.h>
#include <sys/file.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Gives each window up to two well-known bus names, one from its title and one from its class and
// handle, so that other programs can find it by listing or calling those names. Searches look at
// the windows published here as well as the bus. Posts and foreground requests go straight to the
// registered host when this process owns the handle, otherwise over D-Bus to the owner's object
// for that window. Incoming calls arrive in onCall on a dispatch thread, which looks the window up
// in the shared State. State's mutex is not recursive and is released before bus calls and before
// the host is called.
constexpr char kTitlePrefix[] = "com.brevimark.Lumora.Window.x";
constexpr char kClassPrefix[] = "com.brevimark.Lumora.WindowClass.x";
constexpr char kInterface[] = "com.brevimark.Lumora.Window";
constexpr char kObject[] = "/window";
// The D-Bus limit on the length of a bus name; titleName and className return an empty string
// rather than a longer one.
constexpr size_t kMaxBusName = 255;
// busCall blocks, so a program that does not answer can hold its caller this long for each call.
constexpr int kCallTimeoutMs = 5000;

// Bus names allow few characters, so each UTF-8 byte of the lower-cased text becomes two hex
// digits: "Ab" gives "6162". Lower-casing first makes titles that differ only in case share a
// name. The result may begin with a digit, which an element of a bus name must not; the "x" ending
// both prefixes prevents that.
std::string lowerHex(const std::string& text) {
  gchar* lower = g_utf8_strdown(text.c_str(), gssize(text.size()));
  std::string out;
  static const char digits[] = "0123456789abcdef";
  for (const char* p = lower; *p; ++p) {
    out += digits[uint8_t(*p) >> 4];
    out += digits[uint8_t(*p) & 15];
  }
  g_free(lower);
  return out;
}

std::string handleHex(HWND hwnd) {
  char buf[24];
  snprintf(buf, sizeof buf, "%" PRIx64, uint64_t(reinterpret_cast<uintptr_t>(hwnd)));
  return buf;
}

// The inverse of handleHex. Trailing characters, an empty string and zero all give null, so a
// malformed name or object path never turns into a handle.
HWND handleFromHex(const char* hex) {
  char* end = nullptr;
  const uint64_t v = g_ascii_strtoull(hex, &end, 16);
  if (!end || *end || v == 0) return nullptr;
  return reinterpret_cast<HWND>(uintptr_t(v));
}

bool sameText(const std::string& a, const std::string& b) {
  gchar* fa = g_utf8_casefold(a.c_str(), gssize(a.size()));
  gchar* fb = g_utf8_casefold(b.c_str(), gssize(b.size()));
  const bool same = g_strcmp0(fa, fb) == 0;
  g_free(fa);
  g_free(fb);
  return same;
}

// Has a mutex of its own, so it can be called with State::m held, as bus() does.
void logOnce(const std::string& key, const std::string& text) {
  static std::mutex m;
  static std::set<std::string> said;
  std::lock_guard lock(m);
  if (said.insert(key).second) g_warning("%s", text.c_str());
}

// `m` guards the maps, the host pointer and the bus set-up; `dropped` is atomic because onCall
// raises it without the lock.
struct State {
  std::mutex m;
  // Borrowed, not owned. Callers copy the pointer under the lock and use it after unlocking, so a
  // host must outlive calls already under way when it is replaced.
  winwindow::WindowHost* host = nullptr;
  std::map<HWND, winwindow::PublishedWindow> published;
  std::map<std::string, int> titleOwners;   // title name -> windows holding it
  // A cache filled by ownerName; ownerChanged removes a program's entries when it leaves the bus.
  std::map<HWND, std::string> remoteOwners;  // handle -> unique bus name
  std::map<std::string, UINT> registeredMessages;
  std::atomic<uint64_t> dropped{0};

  GDBusConnection* bus = nullptr;
  // Set before the first attempt to connect, so a failure is remembered too and later calls get
  // null at once.
  bool busTried = false;
  GMainContext* dispatchContext = nullptr;
  guint subtree = 0;
};

// Allocated once and never destroyed: the detached dispatch thread and the exit handler may still
// use it while static objects are being torn down.
State& state() {
  static auto* s = new State;
  return *s;
}

void onCall(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*,
            const gchar* method, GVariant* params, GDBusMethodInvocation* invocation, gpointer);

// A reference count of -1 marks the description as static, so GDBus neither counts nor frees it.
// The casts are there because the structs hold non-const pointers. The signatures u, t and x must
// stay in step with the "(utx)" that PostMessageW packs and onCall unpacks.
const GDBusArgInfo kArgMsg{-1, const_cast<gchar*>("msg"), const_cast<gchar*>("u"), nullptr};
const GDBusArgInfo kArgW{-1, const_cast<gchar*>("wParam"), const_cast<gchar*>("t"), nullptr};
const GDBusArgInfo kArgL{-1, const_cast<gchar*>("lParam"), const_cast<gchar*>("x"), nullptr};
const GDBusArgInfo kArgClass{-1, const_cast<gchar*>("class"), const_cast<gchar*>("s"), nullptr};
const GDBusArgInfo kArgHandle{-1, const_cast<gchar*>("handle"), const_cast<gchar*>("t"), nullptr};
const GDBusArgInfo* kPostArgs[] = {&kArgMsg, &kArgW, &kArgL, nullptr};
const GDBusArgInfo* kHandleIn[] = {&kArgClass, nullptr};
const GDBusArgInfo* kHandleOut[] = {&kArgHandle, nullptr};
const GDBusMethodInfo kPost{-1, const_cast<gchar*>("PostMessage"),
                            const_cast<GDBusArgInfo**>(kPostArgs), nullptr, nullptr};
const GDBusMethodInfo kHandle{-1, const_cast<gchar*>("Handle"),
                              const_cast<GDBusArgInfo**>(kHandleIn),
                              const_cast<GDBusArgInfo**>(kHandleOut), nullptr};
const GDBusMethodInfo kForeground{-1, const_cast<gchar*>("SetForeground"), nullptr, nullptr,
                                  nullptr};
const GDBusMethodInfo* kMethods[] = {&kPost, &kHandle, &kForeground, nullptr};
const GDBusInterfaceInfo kInterfaceInfo{-1, const_cast<gchar*>(kInterface),
                                        const_cast<GDBusMethodInfo**>(kMethods), nullptr, nullptr,
                                        nullptr};
const GDBusInterfaceVTable kVTable{&onCall, nullptr, nullptr, {}};

// Lists no children; windows are still reachable because the subtree is registered with the flag
// that dispatches to unenumerated nodes. GDBus frees the returned array, so even the empty one is
// allocated.
gchar** enumerateNodes(GDBusConnection*, const gchar*, const gchar*, gpointer) {
  return g_new0(gchar*, 1);
}

// GDBus takes ownership of the null-terminated array and unrefs its entries, hence the allocation
// and the ref.
GDBusInterfaceInfo** introspectNodes(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                     gpointer) {
  auto** infos = g_new0(GDBusInterfaceInfo*, 2);
  infos[0] = g_dbus_interface_info_ref(const_cast<GDBusInterfaceInfo*>(&kInterfaceInfo));
  return infos;
}

const GDBusInterfaceVTable* dispatchNode(GDBusConnection*, const gchar*, const gchar*,
                                         const gchar* interfaceName, const gchar* node, gpointer*,
                                         gpointer) {
  // A null node is /window itself, where calls addressed to a title name arrive. A child must
  // begin with "h", the form of a window's own path; other children are refused as unknown
  // objects.
  if (node && !g_str_has_prefix(node, "h")) return nullptr;
  return &kVTable;
}

void ownerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                  GVariant* params, gpointer) {
  const gchar *name, *before, *after;
  g_variant_get(params, "(&s&s&s)", &name, &before, &after);
  // Only a unique name (":1.42") whose new owner is empty means that a program has left the bus.
  // Well-known names changing hands are ignored, since the cache holds unique names.
  if (name[0] != ':' || after[0]) return;
  State& s = state();
  std::lock_guard lock(s.m);
  std::erase_if(s.remoteOwners, [&](auto& e) { return e.second == name; });
}

// The process's connection, with the window objects served on a thread of
// their own (so posts arrive whatever the owner's thread is doing).
GDBusConnection* bus() {
  State& s = state();
  // Held through the whole set-up, so one thread connects while others wait for the result.
  // Callers must not hold State::m already.
  std::lock_guard lock(s.m);
  if (s.busTried) return s.bus;
  s.busTried = true;
  GError* error = nullptr;
  s.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!s.bus) {
    logOnce("bus", std::string("windows cannot be found across programs: ") + error->message);
    g_error_free(error);
    return nullptr;
  }
  // Posts are one-way and leave through the connection's own thread: a
  // program that posts and then ends must not take them with it.
  atexit([] {
    if (GDBusConnection* c = state().bus) g_dbus_connection_flush_sync(c, nullptr, nullptr);
  });
  s.dispatchContext = g_main_context_new();
  // GDBus delivers callbacks to the context that is the thread's default at registration. Without
  // this push, onCall and ownerChanged would depend on the first caller's own main loop.
  g_main_context_push_thread_default(s.dispatchContext);
  static const GDBusSubtreeVTable tree = {&enumerateNodes, &introspectNodes, &dispatchNode, {}};
  s.subtree = g_dbus_connection_register_subtree(
      s.bus, kObject, &tree, G_DBUS_SUBTREE_FLAGS_DISPATCH_TO_UNENUMERATED_NODES, nullptr, nullptr,
      &error);
  // Not fatal: the connection is still returned, so this program can go on finding other programs'
  // windows and posting to them.
  if (!s.subtree) {
    logOnce("subtree", std::string("window objects cannot be served: ") + error->message);
    g_clear_error(&error);
  }
  g_dbus_connection_signal_subscribe(s.bus, "org.freedesktop.DBus", "org.freedesktop.DBus",
                                     "NameOwnerChanged", "/org/freedesktop/DBus", nullptr,
                                     G_DBUS_SIGNAL_FLAGS_NONE, &ownerChanged, nullptr, nullptr);
  g_main_context_pop_thread_default(s.dispatchContext);
  GMainContext* context = s.dispatchContext;
  // Runs until the process ends, sleeping in each iteration until there is something to dispatch.
  // The context is captured by value, so the thread needs no lock to reach it.
  std::thread([context] {
    g_main_context_push_thread_default(context);
    for (;;) g_main_context_iteration(context, TRUE);
  }).detach();
  return s.bus;
}

// Returns null on any failure, including a timeout or a reply of another type; the error's details
// are discarded. A floating `args` is consumed and the caller unrefs the result. Call it without
// State::m: the callee can be this very process, whose onCall needs that lock to answer.
GVariant* busCall(GDBusConnection* c, const char* name, const char* path, const char* iface,
                  const char* method, GVariant* args, const char* replyType) {
  return g_dbus_connection_call_sync(c, name, path, iface, method, args,
                                     replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                     G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr,
                                     nullptr);
}

std::vector<std::string> listNames(GDBusConnection* c) {
  std::vector<std::string> out;
  GVariant* r = busCall(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                        "ListNames", nullptr, "(as)");
  if (!r) return out;
  GVariantIter* it;
  const gchar* name;
  g_variant_get(r, "(as)", &it);
  while (g_variant_iter_next(it, "&s", &name)) out.emplace_back(name);
  // The names read with "&s" point into `r`, so they are copied into `out` before the reply is
  // released.
  g_variant_iter_free(it);
  g_variant_unref(r);
  return out;
}

// Windows of a class (empty: any) published by any program, by handle.
std::vector<HWND> windowsOfClass(const char* windowClass) {
  std::vector<HWND> out;
  GDBusConnection* c = bus();
  std::string prefix = kClassPrefix;
  // The closing ".h" makes the class match whole: class "ab" searches for "6162.h", which does not
  // match "616263.h" of class "abc". Null, not an empty string, leaves the class open.
  if (windowClass) prefix += lowerHex(windowClass) + ".h";
  if (c) {
    for (const std::string& name : listNames(c)) {
      if (!g_str_has_prefix(name.c_str(), prefix.c_str())) continue;
      const size_t h = name.rfind(".h");
      // With a class given, the prefix itself ends in ".h", so the last ".h" may start as early as
      // two characters before the prefix's end, but no earlier.
      if (h == std::string::npos || h < prefix.size() - 2) continue;
      if (HWND hwnd = handleFromHex(name.c_str() + h + 2)) out.push_back(hwnd);
    }
  }
  State& s = state();
  {
    // Own windows are added from the map as well, so they are found without a bus or when their
    // class name was too long for one.
    std::lock_guard lock(s.m);
    for (auto& [hwnd, w] : s.published)
      if (!windowClass || sameText(w.windowClass, windowClass)) out.push_back(hwnd);
  }
  // A published window usually turns up both on the bus and in the map; sorting brings the
  // duplicates together for unique. FindWindowExW also relies on the ascending order.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The handle of a window with `title` (and `windowClass` unless null).
HWND windowWithTitle(const char* windowClass, const char* title) {
  State& s = state();
  {
    std::lock_guard lock(s.m);
    for (auto& [hwnd, w] : s.published)
      if (sameText(w.title, title) && (!windowClass || sameText(w.windowClass, windowClass)))
        return hwnd;
  }
  const std::string name = winwindow::titleName(title);
  GDBusConnection* c = name.empty() ? nullptr : bus();
  if (!c) return nullptr;
  // Sent to the title's bus name at the root object, so the receiver must work out the window from
  // the destination. An empty class means any, and a reply of 0 becomes a null handle.
  GVariant* r = busCall(c, name.c_str(), kObject, kInterface, "Handle",
                        g_variant_new("(s)", windowClass ? windowClass : ""), "(t)");
  if (!r) return nullptr;
  uint64_t handle = 0;
  g_variant_get(r, "(t)", &handle);
  g_variant_unref(r);
  return reinterpret_cast<HWND>(uintptr_t(handle));
}

// The unique bus name of the program that owns a window of another program.
std::string ownerName(HWND hwnd, bool refresh) {
  State& s = state();
  // The cache tells which program owned the handle, not whether the window still exists. IsWindow
  // therefore refreshes, while posts accept the cached owner and leave the check to the receiver.
  if (!refresh) {
    std::lock_guard lock(s.m);
    auto it = s.remoteOwners.find(hwnd);
    if (it != s.remoteOwners.end()) return it->second;
  }
  GDBusConnection* c = bus();
  if (!c) return {};
  // Only the handle is known, not the class, so all class names are scanned for this ending. The
  // ".h" keeps handle 12 from matching one that ends in 112.
  const std::string suffix = ".h" + handleHex(hwnd);
  for (const std::string& name : listNames(c)) {
    if (!g_str_has_prefix(name.c_str(), kClassPrefix) || !g_str_has_suffix(name.c_str(), suffix.c_str()))
      continue;
    GVariant* r = busCall(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                          "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", name.c_str()),
                          "(s)");
    // The name can vanish between the listing and this question, when its window closes.
    if (!r) return {};
    const gchar* unique;
    g_variant_get(r, "(&s)", &unique);
    std::string owner = unique;
    g_variant_unref(r);
    std::lock_guard lock(s.m);
    s.remoteOwners[hwnd] = owner;
    return owner;
  }
  return {};
}

// True means the bus answered, which includes being placed in the queue; it does not mean that the
// name is owned now.
bool requestName(GDBusConnection* c, const std::string& name) {
  // Queued behind another program's window of the same title: it takes
  // the name over when that one goes.
  GVariant* r = busCall(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                        "RequestName", g_variant_new("(su)", name.c_str(), 0u), "(u)");
  if (!r) return false;
  g_variant_unref(r);
  return true;
}

// Also gives up a place in the queue when the name was never obtained.
void releaseName(GDBusConnection* c, const std::string& name) {
  if (GVariant* r = busCall(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus", "ReleaseName",
                            g_variant_new("(s)", name.c_str()), "(u)"))
    g_variant_unref(r);
}

// Title names are held once per process however many windows share one.
void holdTitle(GDBusConnection* c, const std::string& title) {
  const std::string name = winwindow::titleName(title);
  // An empty title would yield the bare prefix, a name that all untitled windows would share.
  if (title.empty()) return;
  if (name.empty()) {
    logOnce("title:" + title, "a window title too long to be found by other programs: " + title);
    return;
  }
  State& s = state();
  {
    std::lock_guard lock(s.m);
    // Only the first holder asks the bus. Two windows titled "Notes" bring the count to 2;
    // dropTitle lowers it to 1 for the first and releases the name for the second.
    if (s.titleOwners[name]++ > 0) return;
  }
  requestName(c, name);
}

void dropTitle(GDBusConnection* c, const std::string& title) {
  const std::string name = winwindow::titleName(title);
  if (name.empty()) return;
  State& s = state();
  {
    std::lock_guard lock(s.m);
    auto it = s.titleOwners.find(name);
    // A title that was never counted, such as an empty one, is not found here and releases
    // nothing.
    if (it == s.titleOwners.end() || --it->second > 0) return;
    s.titleOwners.erase(it);
  }
  releaseName(c, name);
}

void onCall(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*,
            const gchar* method, GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  State& s = state();
  // The window: by its node, else by the title name the caller addressed.
  std::vector<HWND> targets;
  const char* node = strrchr(path, '/');
  {
    std::lock_guard lock(s.m);
    // For "/window/h1a2b" the node is "/h1a2b" and the handle is parsed from "1a2b". For plain
    // "/window" the node is "/window", so the title branch is taken.
    if (node && g_str_has_prefix(node, "/h")) {
      if (HWND h = handleFromHex(node + 2); h && s.published.count(h)) targets.push_back(h);
    } else {
      const char* destination =
          g_dbus_message_get_destination(g_dbus_method_invocation_get_message(invocation));
      // Several windows may share the title; "Handle" then picks the first in handle order whose
      // class fits.
      for (auto& [hwnd, w] : s.published)
        if (destination && !w.title.empty() && winwindow::titleName(w.title) == destination)
          targets.push_back(hwnd);
    }
  }
  winwindow::WindowHost* host;
  {
    std::lock_guard lock(s.m);
    host = s.host;
  }
  if (g_str_equal(method, "Handle")) {
    const gchar* windowClass;
    g_variant_get(params, "(&s)", &windowClass);
    uint64_t found = 0;
    // Locked anew, so a target may have been unpublished since it was collected; the lookup below
    // skips it.
    std::lock_guard lock(s.m);
    for (HWND h : targets) {
      auto it = s.published.find(h);
      if (it == s.published.end()) continue;
      if (*windowClass && !sameText(it->second.windowClass, windowClass)) continue;
      found = uint64_t(reinterpret_cast<uintptr_t>(h));
      break;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(t)", found));
    return;
  }
  if (targets.empty() || !host) {
    g_dbus_method_invocation_return_dbus_error(invocation, "com.brevimark.Lumora.Error",
                                               "No such window");
    return;
  }
  if (g_str_equal(method, "SetForeground")) {
    // Called without State::m, so the host may call back into these functions. Its result is not
    // passed on to the caller.
    host->setForeground(targets.front());
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  // Only PostMessage is left: GDBus checks the method name and argument types against
  // kInterfaceInfo before calling.
  guint32 message;
  guint64 wParam;
  gint64 lParam;
  g_variant_get(params, "(utx)", &message, &wParam, &lParam);
  bool accepted;
  {
    std::lock_guard lock(s.m);
    auto it = s.published.find(targets.front());
    // Other programs may post only the messages that the window listed in `accepts`. A window
    // unpublished in the meantime counts as not accepting.
    accepted = it != s.published.end() && it->second.accepts.count(message);
  }
  if (!accepted) {
    ++s.dropped;
    g_warning("window %s: message %u from %s is not one it takes from other programs; dropped",
              handleHex(targets.front()).c_str(), message, sender ? sender : "?");
  } else {
    host->post(targets.front(), message, WPARAM(wParam), LPARAM(lParam));
  }
  // The reply is the same for a delivered and a dropped message; a drop shows only in the log and
  // the counter.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

}  // namespace

namespace winwindow {

namespace {
// Zero means not known yet. Relaxed order is enough, since threads racing to fill it store the
// same id.
std::atomic<pid_t> gProcess{0};
void forgetProcess() { gProcess.store(0, std::memory_order_relaxed); }

// This process's id, kept: getpid is a system call, and every post asks.
pid_t currentProcess() {
  pid_t pid = gProcess.load(std::memory_order_relaxed);
  if (pid) return pid;
  // A forked child learns its own id again.
  static const bool watched = pthread_atfork(nullptr, nullptr, &forgetProcess) == 0;
  (void)watched;
  // Stored only after the fork handler has been registered, so that a child does not start out
  // with its parent's id.
  pid = getpid();
  gProcess.store(pid, std::memory_order_relaxed);
  return pid;
}

// winwindow::isLocal without its system call.
bool ownedHere(HWND hwnd) { return hwnd && ownerOf(hwnd) == currentProcess(); }

}  // namespace

// The process id fills the upper 32 bits and a serial starting at 1 the lower: process 0x1234 gets
// 0x123400000001 first. Handles of different live processes thus differ, and sorting groups them
// by process.
HWND newHandle() {
  static std::atomic<uint32_t> serial{0};
  return reinterpret_cast<HWND>(uintptr_t(uint64_t(uint32_t(getpid())) << 32 | ++serial));
}

std::string titleName(const std::string& title) {
  std::string name = kTitlePrefix + lowerHex(title);
  // The prefix takes 29 characters, leaving 226 for hex: a lower-cased title of 113 bytes just
  // fits, one of 114 needs 257 and gives an empty string.
  return name.size() <= kMaxBusName ? name : std::string();
}

// The handle at the end makes the name unique to one window, unlike a title name, and lets others
// recover the handle from the name alone.
std::string className(const std::string& windowClass, HWND hwnd) {
  std::string name = kClassPrefix + lowerHex(windowClass) + ".h" + handleHex(hwnd);
  return name.size() <= kMaxBusName ? name : std::string();
}

// Null is allowed: posts to own windows then fail, and incoming posts and foreground requests are
// answered with "No such window".
void SetWindowHost(WindowHost* host) {
  State& s = state();
  std::lock_guard lock(s.m);
  s.host = host;
}

bool publish(const PublishedWindow& window) {
  State& s = state();
  {
    std::lock_guard lock(s.m);
    // Entered before any name is requested, so a call arriving through a new name already finds
    // the window. It also keeps the window findable within this process when there is no bus and
    // false is returned.
    s.published[window.hwnd] = window;
  }
  GDBusConnection* c = bus();
  if (!c) return false;
  const std::string cls = className(window.windowClass, window.hwnd);
  if (cls.empty())
    logOnce("class:" + window.windowClass,
            "a window class too long to be found by other programs: " + window.windowClass);
  else
    requestName(c, cls);
  holdTitle(c, window.title);
  return true;
}

void setPublishedTitle(HWND hwnd, const std::string& title) {
  State& s = state();
  std::string before;
  {
    std::lock_guard lock(s.m);
    auto it = s.published.find(hwnd);
    if (it == s.published.end() || it->second.title == title) return;
    before = it->second.title;
    it->second.title = title;
  }
  if (GDBusConnection* c = bus()) {
    // The new title is held before the old one is dropped. When only the case changes ("Notes" to
    // "NOTES") both give one name, whose count goes from 1 to 2 and back; the other order would
    // release it and could lose it to a queued program.
    holdTitle(c, title);
    dropTitle(c, before);
  }
}

void setAccepted(HWND hwnd, const std::set<UINT>& accepts) {
  State& s = state();
  std::lock_guard lock(s.m);
  auto it = s.published.find(hwnd);
  if (it != s.published.end()) it->second.accepts = accepts;
}

void unpublish(HWND hwnd) {
  State& s = state();
  PublishedWindow w;
  {
    std::lock_guard lock(s.m);
    auto it = s.published.find(hwnd);
    if (it == s.published.end()) return;
    w = it->second;
    // Removed before the names are released, so a call still arriving through them finds no
    // window. The copy keeps the class and title needed for the release.
    s.published.erase(it);
  }
  if (GDBusConnection* c = bus()) {
    const std::string cls = className(w.windowClass, hwnd);
    if (!cls.empty()) releaseName(c, cls);
    dropTitle(c, w.title);
  }
}

uint64_t droppedForeignPosts() { return state().dropped.load(); }

}  // namespace winwindow

HWND FindWindowW(const char* className, const char* title) {
  if (title) return windowWithTitle(className, title);
  auto all = windowsOfClass(className);
  return all.empty() ? nullptr : all.front();
}

HWND FindWindowExW(HWND parent, HWND after, const char* className, const char* title) {
  if (parent) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (title) {
    HWND h = windowWithTitle(className, title);
    return h && (!after || h > after) ? h : nullptr;
  }
  // Passing each result back as `after` walks the windows of a class in ascending handle order,
  // one step per call.
  for (HWND h : windowsOfClass(className))
    if (!after || h > after) return h;
  return nullptr;
}

BOOL IsWindow(HWND hwnd) {
  if (!hwnd) return FALSE;
  if (winwindow::ownedHere(hwnd)) {
    State& s = state();
    winwindow::WindowHost* host;
    {
      std::lock_guard lock(s.m);
      host = s.host;
    }
    return host && host->exists(hwnd);
  }
  // Asks the bus afresh, because the owning program may still be running after this window has
  // closed.
  return !ownerName(hwnd, true).empty();
}

BOOL PostMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  State& s = state();
  // Own windows bypass the bus and the `accepts` list, which applies only to posts from other
  // programs.
  if (winwindow::ownedHere(hwnd)) {
    winwindow::WindowHost* host;
    {
      std::lock_guard lock(s.m);
      host = s.host;
    }
    if (host && host->post(hwnd, message, wParam, lParam)) return TRUE;
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  const std::string owner = hwnd ? ownerName(hwnd, false) : std::string();
  GDBusConnection* c = owner.empty() ? nullptr : bus();
  if (!c) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  const std::string path = std::string(kObject) + "/h" + handleHex(hwnd);
  GDBusMessage* m = g_dbus_message_new_method_call(owner.c_str(), path.c_str(), kInterface,
                                                   "PostMessage");
  g_dbus_message_set_body(m, g_variant_new("(utx)", message, guint64(wParam), gint64(lParam)));
  // Without a reply the sender does not wait for the window's program. TRUE therefore means the
  // message was handed to the connection, not that the window accepted it.
  g_dbus_message_set_flags(m, GDBusMessageFlags(G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED |
                                                G_DBUS_MESSAGE_FLAGS_NO_AUTO_START));
  const bool sent = g_dbus_connection_send_message(c, m, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                                   nullptr);
  g_object_unref(m);
  if (!sent) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return sent ? TRUE : FALSE;
}

BOOL SetForegroundWindow(HWND hwnd) {
  State& s = state();
  if (winwindow::ownedHere(hwnd)) {
    winwindow::WindowHost* host;
    {
      std::lock_guard lock(s.m);
      host = s.host;
    }
    return host && host->setForeground(hwnd);
  }
  const std::string owner = hwnd ? ownerName(hwnd, false) : std::string();
  GDBusConnection* c = owner.empty() ? nullptr : bus();
  if (!c) return FALSE;
  const std::string path = std::string(kObject) + "/h" + handleHex(hwnd);
  // Unlike a post, this waits for the reply. TRUE means that the owner answered without an error,
  // not that its host brought the window forward.
  GVariant* r = busCall(c, owner.c_str(), path.c_str(), kInterface, "SetForeground", nullptr, nullptr);
  if (!r) return FALSE;
  g_variant_unref(r);
  return TRUE;
}

UINT RegisterWindowMessageW(const char* name) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Folding makes names that differ only in case share one number, in the cache and in the file.
  gchar* folded = g_utf8_casefold(name, -1);
  std::string key = folded;
  g_free(folded);
  // The file holds one name per line, so a line break inside a name would shift the numbers of all
  // names after it.
  if (key.find('\n') != std::string::npos) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  State& s = state();
  {
    std::lock_guard lock(s.m);
    auto it = s.registeredMessages.find(key);
    if (it != s.registeredMessages.end()) return it->second;
  }
  // One list per user, in the order names were first registered.
  const std::string folder = folders::runtime();
  if (folder.empty()) return 0;
  const std::string file = folder + "/window-messages";
  const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  // Held across reading, searching and appending. Otherwise two programs could each add a
  // different name at the same position and use one number for both.
  flock(fd, LOCK_EX);
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) all.append(buf, size_t(n));
  UINT index = 0;
  UINT found = 0;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    if (end == std::string::npos) break;
    // The number follows from the line's position: the third line has index 2 and gives 0xC002.
    // Lines must therefore never be removed or reordered.
    if (all.compare(start, end - start, key) == 0) found = 0xC000 + index;
    if (found) break;
    ++index;
    start = end + 1;
  }
  // Registered messages occupy 0xC000 to 0xFFFF, so the list holds 16,384 names; index 16384 would
  // give 0x10000 and is refused, leaving 0.
  if (!found && 0xC000 + index <= 0xFFFF) {
    const std::string line = key + "\n";
    // `start` lies just past the last complete line, which is the position that `index` counts.
    lseek(fd, off_t(start), SEEK_SET);
    if (write(fd, line.data(), line.size()) == ssize_t(line.size())) found = 0xC000 + index;
  }
  flock(fd, LOCK_UN);
  close(fd);
  // Only successes are cached, so a name that failed is tried again on the next call.
  if (found) {
    std::lock_guard lock(s.m);
    s.registeredMessages[key] = found;
  }
  return found;
}
