/*
 * Carries the content index's administration calls to the indexer daemon over the session bus, or
 * to the registry through `ci::config`. Functions that change configuration first ask
 * `isIndexerRunning`: with a running daemon the change goes to it, otherwise straight to the
 * registry. Lists of catalogs and scopes come from the registry in either case, while state,
 * status and control calls need the daemon. Daemon methods go through `call`, which takes a
 * connection from `bus`, waits for the reply and turns a failure into ci::Error through `raise`;
 * whoever receives the reply owns it and must unref it.
 */
#include "platform/index/client.h"

#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace ci::client {

namespace {

// A reference to the process's session bus connection, kept between calls:
// the bus's shared connection ends with its last reference, and each new one
// is a new client that the bus announces to every watcher, so a caller that
// polls (`waitUntilIdle`) would connect anew every few milliseconds.
GDBusConnection* bus() {
  // The lock also covers connecting, so two threads that arrive together cannot both replace
  // `kept`.
  static std::mutex lock;
  static GDBusConnection* kept = nullptr;
  std::lock_guard<std::mutex> hold(lock);
  // A closed connection cannot be used again; dropping it here makes the next step fetch a new
  // one.
  if (kept && g_dbus_connection_is_closed(kept)) g_clear_object(&kept);
  if (!kept) {
    GError* error = nullptr;
    kept = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!kept) {
      std::string why = error ? error->message : "no session bus";
      g_clear_error(&error);
      throw Error(CI_E_NOT_RUNNING, "Cannot reach the session bus: " + why);
    }
  }
  // The caller gets a reference of its own and must unref it; `kept` holds another, so the
  // connection outlives that unref.
  return G_DBUS_CONNECTION(g_object_ref(kept));
}

// Turns a GLib error into ci::Error and frees it, so the caller must not touch `error` afterwards.
// E_FAIL remains for a failure that did not come from the other side, such as a local timeout, and
// for remote errors that match none of the names below.
[[noreturn]] void raise(GError* error) {
  HRESULT hr = E_FAIL;
  std::string message = error->message ? error->message : "";
  if (g_dbus_error_is_remote_error(error)) {
    gchar* name = g_dbus_error_get_remote_error(error);
    std::string remote = name ? name : "";
    g_free(name);
    // Stripping removes GDBus's prefix with the error name from the message. The name must
    // therefore be fetched before, and the message read again after, or the "0x" test below would
    // look at the prefix.
    g_dbus_error_strip_remote_error(error);
    message = error->message ? error->message : "";
    if (remote == "com.brevimark.Lumora.Error" && message.size() > 11 && message[0] == '0' &&
        message[1] == 'x') {
      // From "0x80070002 No catalog" the eight digits at index 2 become the HRESULT and the text
      // from index 11, past the space, becomes the message.
      hr = HRESULT(std::strtoul(message.substr(2, 8).c_str(), nullptr, 16));
      message = message.substr(11);
    } else if (remote == "org.freedesktop.DBus.Error.ServiceUnknown" ||
               remote == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
               remote == "org.freedesktop.DBus.Error.NoReply") {
      hr = CI_E_NOT_RUNNING;
      message = "The indexer is not running";
    }
  }
  g_error_free(error);
  throw Error(hr, message);
}

// True when the bus found no owner for the daemon's name, which means the call was not delivered.
// NoReply is left out on purpose, unlike in `raise`: there the daemon may have acted on the call
// already, and repeating it could do the work twice.
bool nameGone(const GError* error) {
  if (!error || !g_dbus_error_is_remote_error(error)) return false;
  gchar* name = g_dbus_error_get_remote_error(error);
  const bool gone = name && (std::strcmp(name, "org.freedesktop.DBus.Error.ServiceUnknown") == 0 ||
                             std::strcmp(name, "org.freedesktop.DBus.Error.NameHasNoOwner") == 0);
  g_free(name);
  return gone;
}

// A call of the daemon. It never starts a stopped indexer; one that died
// (started and never stopped) is started again, as the bus would start any
// service on its first call, and the call goes to the new one.
GVariant* call(const char* method, GVariant* args, const char* replyType = "()") {
  GDBusConnection* c = bus();
  // g_variant_new returns a floating reference that the first send would consume. Sinking it keeps
  // the arguments alive for a second attempt, until the unref after the loop.
  if (args) g_variant_ref_sink(args);
  GError* error = nullptr;
  GVariant* reply = nullptr;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // NO_AUTO_START stops the bus from activating the daemon by itself; that choice is made below.
    // G_MAXINT means no timeout, so a long operation blocks the caller until the daemon answers.
    reply = g_dbus_connection_call_sync(c, kBusName, kObjectPath, kInterface, method, args,
                                        G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                        G_MAXINT, nullptr, &error);
    // A retry needs a first attempt that failed for want of a name owner, and the mark that the
    // indexer was started. Without the mark it counts as stopped on purpose and stays so.
    if (reply || attempt > 0 || !nameGone(error) || !config::indexerStartedMark()) break;
    g_clear_error(&error);
    try {
      startIndexer();
    } catch (const Error&) {
      break;
    }
  }
  if (args) g_variant_unref(args);
  g_object_unref(c);
  if (!reply) raise(error);
  return reply;
}

// For methods that answer with nothing: the empty reply is still an owned GVariant and has to be
// released.
void callVoid(const char* method, GVariant* args) { g_variant_unref(call(method, args)); }

// A key that is missing or holds another type leaves `v` untouched, so the answer is 0.
uint32_t u32(GVariantDict* d, const char* key) {
  guint32 v = 0;
  g_variant_dict_lookup(d, key, "u", &v);
  return v;
}

// The lookup writes a gboolean, which is as wide as an int; the address of a bool would be too
// small for it.
bool flag(GVariantDict* d, const char* key) {
  gboolean v = FALSE;
  g_variant_dict_lookup(d, key, "b", &v);
  return v;
}

}  // namespace

// Asks the bus itself, not the daemon, so the question works with no daemon there and cannot
// activate one.
bool isIndexerRunning() {
  GDBusConnection* c = bus();
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kBusName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      &error);
  g_object_unref(c);
  if (!reply) raise(error);
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// Waits up to 30 seconds for the activation. The reply's code tells a fresh start from a daemon
// that was already running; both are success, so it is dropped.
void startIndexer() {
  GDBusConnection* c = bus();
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "StartServiceByName", g_variant_new("(su)", kBusName, 0u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &error);
  g_object_unref(c);
  if (!reply) raise(error);
  g_variant_unref(reply);
}

void stopIndexer() {
  try {
    callVoid("Stop", nullptr);
  } catch (const Error& e) {
    // The goal is reached when there is nothing to stop; other failures go on to the caller.
    if (e.hr() != CI_E_NOT_RUNNING) throw;
  }
}

bool waitForIndexer(bool running, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Asked before the clock is read, so a timeout of 0 still gets one real answer.
    if (isIndexerRunning() == running) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

config::CatalogInfo createCatalog(const std::string& name, const std::string& location) {
  if (!isIndexerRunning()) return config::createCatalog(name, location);
  GVariant* r = call("CreateCatalog", g_variant_new("(ss)", name.c_str(), location.c_str()), "(s)");
  const gchar* real = nullptr;
  g_variant_get(r, "(&s)", &real);
  // `real` points into the reply, so the name has to be copied into `info` before the unref. It is
  // the name as the daemon reports it, which is why the argument is not simply returned.
  config::CatalogInfo info{real, location, false};
  g_variant_unref(r);
  return info;
}

void removeCatalog(const std::string& name, bool deleteFiles) {
  if (!isIndexerRunning()) return config::removeCatalog(name, deleteFiles);
  callVoid("RemoveCatalog", g_variant_new("(sb)", name.c_str(), gboolean(deleteFiles)));
}

// Read from the registry whether or not the daemon runs, so listing does not fail with
// CI_E_NOT_RUNNING.
std::vector<config::CatalogInfo> catalogs() { return config::catalogs(); }

std::optional<config::CatalogInfo> findCatalog(const std::string& name) {
  return config::findCatalog(name);
}

std::string catalogState(const std::string& name) {
  GVariant* r = call("GetCatalogState", g_variant_new("(s)", name.c_str()), "(s)");
  const gchar* s = nullptr;
  g_variant_get(r, "(&s)", &s);
  std::string state = s;
  g_variant_unref(r);
  return state;
}

// The daemon answers with a dictionary, so an entry it leaves out is no error: numbers become 0,
// flags false, and the texts stay empty.
CatalogStatus catalogStatus(const std::string& name) {
  GVariant* r = call("GetCatalogStatus", g_variant_new("(s)", name.c_str()), "(a{sv})");
  GVariant* dict = g_variant_get_child_value(r, 0);
  GVariantDict d;
  g_variant_dict_init(&d, dict);
  CatalogStatus s;
  const gchar* state = nullptr;
  // "&s" lends a pointer into the dictionary's data; the assignment copies it before the
  // dictionary is cleared below.
  if (g_variant_dict_lookup(&d, "State", "&s", &state)) s.state = state;
  s.total = u32(&d, "TotalDocuments");
  s.toFilter = u32(&d, "DocumentsToFilter");
  s.delayed = u32(&d, "DelayedDocuments");
  s.failed = u32(&d, "FailedDocuments");
  s.skippedNames = u32(&d, "SkippedNames");
  s.unreadableFolders = u32(&d, "UnreadableFolders");
  s.failedWrites = u32(&d, "FailedWrites");
  const gchar* reason = nullptr;
  if (g_variant_dict_lookup(&d, "Reason", "&s", &reason)) s.reason = reason;
  s.pendingScans = u32(&d, "PendingScans");
  s.pendingChanges = u32(&d, "PendingChanges");
  s.filteredSinceStart = u32(&d, "FilteredSinceStart");
  s.scanning = flag(&d, "Scanning");
  s.merging = flag(&d, "Merging");
  s.userActive = flag(&d, "UserActive");
  guint64 size = 0;
  g_variant_dict_lookup(&d, "IndexSize", "t", &size);
  s.indexSize = size;
  g_variant_dict_clear(&d);
  g_variant_unref(dict);
  g_variant_unref(r);
  return s;
}

void startCatalog(const std::string& name) { callVoid("StartCatalog", g_variant_new("(s)", name.c_str())); }
void stopCatalog(const std::string& name) { callVoid("StopCatalog", g_variant_new("(s)", name.c_str())); }
void pauseCatalog(const std::string& name) { callVoid("PauseCatalog", g_variant_new("(s)", name.c_str())); }
void continueCatalog(const std::string& name) {
  callVoid("ContinueCatalog", g_variant_new("(s)", name.c_str()));
}
void forceMasterMerge(const std::string& name) {
  callVoid("ForceMasterMerge", g_variant_new("(s)", name.c_str()));
}

void rescanScope(const std::string& catalog, const std::string& path, bool full) {
  callVoid("RescanScope", g_variant_new("(ssb)", catalog.c_str(), path.c_str(), gboolean(full)));
}

void rescanCatalog(const std::string& catalog, bool full) {
  callVoid("RescanCatalog", g_variant_new("(sb)", catalog.c_str(), gboolean(full)));
}

// Polls the daemon every 50 ms. Delayed and failed documents do not count as work, so a catalog
// that has some can still be idle. An error from `catalogStatus` ends the wait by exception.
bool waitUntilIdle(const std::string& catalog, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Two idle answers in a row: a file monitor's event may be on its way.
  int idle = 0;
  for (;;) {
    CatalogStatus s = catalogStatus(catalog);
    bool now = s.toFilter == 0 && s.pendingScans == 0 && s.pendingChanges == 0 && !s.scanning &&
               !s.merging;
    // One busy answer starts the count again: idle, busy, idle, idle returns true at the fourth
    // poll. With a timeout of 0 there is a single poll, which cannot reach two.
    idle = now ? idle + 1 : 0;
    if (idle >= 2) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void setCatalogInactive(const std::string& name, bool inactive) {
  if (!isIndexerRunning()) return config::setCatalogInactive(name, inactive);
  callVoid("SetCatalogInactive", g_variant_new("(sb)", name.c_str(), gboolean(inactive)));
}

void addScope(const std::string& catalog, const config::ScopeInfo& scope) {
  if (!isIndexerRunning()) return config::addScope(catalog, scope);
  callVoid("AddScope", g_variant_new("(ssbs)", catalog.c_str(), scope.path.c_str(),
                                     gboolean(scope.exclude), scope.logon.c_str()));
}

void removeScope(const std::string& catalog, const std::string& path) {
  if (!isIndexerRunning()) return config::removeScope(catalog, path);
  callVoid("RemoveScope", g_variant_new("(ss)", catalog.c_str(), path.c_str()));
}

std::vector<config::ScopeInfo> scopes(const std::string& catalog) { return config::scopes(catalog); }

void setScopeExclude(const std::string& catalog, const std::string& path, bool exclude) {
  if (!isIndexerRunning()) return config::setScopeExclude(catalog, path, exclude);
  callVoid("SetScopeExclude",
           g_variant_new("(ssb)", catalog.c_str(), path.c_str(), gboolean(exclude)));
}

void setScopeLogon(const std::string& catalog, const std::string& path, const std::string& logon) {
  if (!isIndexerRunning()) return config::setScopeLogon(catalog, path, logon);
  callVoid("SetScopeLogon", g_variant_new("(sss)", catalog.c_str(), path.c_str(), logon.c_str()));
}

}  // namespace ci::client
