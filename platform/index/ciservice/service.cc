// ciservice's program: its D-Bus interface and its start.
//
//   ciservice            runs the daemon (the bus starts it on the first
//                        call to com.brevimark.Lumora.ciservice)
//   ciservice -RegServer / -UnregServer
//                        writes (removes) the bus activation file and
//                        registers (unregisters) the built-in filters,
//                        keeping their library in "DLLsToRegister"
#include "ciservice/daemon.h"
#include "platform/index/ciservice_bus.h"

#include "platform/com/registration.h"
#include "platform/index/config.h"
#include "platform/index/filterhost.h"
#include "platform/win/folders.h"
#include "platform/win/registry.h"

#include <gio/gio.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#ifndef CI_INSTALL_LIBDIR
// This must be a quoted literal, because filterLibraryPath joins it to its neighbours by
// compile-time string concatenation.
#define CI_INSTALL_LIBDIR "lib"
#endif

namespace ciservice {

namespace {

// Points at the Indexer that lives in main. The bus methods use it without a null test, so it has
// to be set before the bus name is requested and cleared only after the loop has ended.
Indexer* g_indexer = nullptr;
GMainLoop* g_loop = nullptr;

// Turns the null that find returns into an error that onMethod can send back. The shared pointer
// keeps the catalog alive for the caller even if a reconcile drops it from the indexer's map
// meanwhile.
std::shared_ptr<Catalog> requireCatalog(const std::string& name) {
  auto c = g_indexer->find(name);
  if (!c) throw ci::Error(ci::CI_E_CATALOG_NOT_FOUND, "No catalog named \"" + name + "\"");
  return c;
}

// Only Stopped is refused; every other state passes, so a pause of an already paused catalog still
// reaches Catalog::pause.
std::shared_ptr<Catalog> requireStarted(const std::string& name) {
  auto c = requireCatalog(name);
  if (c->state() == CatalogState::Stopped)
    throw ci::Error(ci::CI_E_CATALOG_STOPPED, "The catalog \"" + c->name() + "\" is stopped");
  return c;
}

// The result is a floating reference, which the reply it is packed into can take over. Callers
// find entries by key, so a key or its value type is part of the bus contract; IndexSize is the
// one 64-bit number.
GVariant* statusOf(const CatalogStatus& s) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&b, "{sv}", "State", g_variant_new_string(stateName(s.state)));
  g_variant_builder_add(&b, "{sv}", "TotalDocuments", g_variant_new_uint32(s.total));
  g_variant_builder_add(&b, "{sv}", "DocumentsToFilter", g_variant_new_uint32(s.toFilter));
  g_variant_builder_add(&b, "{sv}", "DelayedDocuments", g_variant_new_uint32(s.delayed));
  g_variant_builder_add(&b, "{sv}", "FailedDocuments", g_variant_new_uint32(s.failed));
  g_variant_builder_add(&b, "{sv}", "SkippedNames", g_variant_new_uint32(s.skippedNames));
  g_variant_builder_add(&b, "{sv}", "UnreadableFolders", g_variant_new_uint32(s.unreadableFolders));
  g_variant_builder_add(&b, "{sv}", "FailedWrites", g_variant_new_uint32(s.failedWrites));
  g_variant_builder_add(&b, "{sv}", "Reason", g_variant_new_string(s.reason.c_str()));
  g_variant_builder_add(&b, "{sv}", "PendingScans", g_variant_new_uint32(s.pendingScans));
  g_variant_builder_add(&b, "{sv}", "PendingChanges", g_variant_new_uint32(s.pendingChanges));
  g_variant_builder_add(&b, "{sv}", "FilteredSinceStart", g_variant_new_uint32(s.filteredSinceStart));
  g_variant_builder_add(&b, "{sv}", "Scanning", g_variant_new_boolean(s.scanning));
  g_variant_builder_add(&b, "{sv}", "Merging", g_variant_new_boolean(s.merging));
  g_variant_builder_add(&b, "{sv}", "UserActive", g_variant_new_boolean(s.userActive));
  g_variant_builder_add(&b, "{sv}", "IndexSize", g_variant_new_uint64(s.indexSize));
  return g_variant_builder_end(&b);
}

}  // namespace

// The methods of the bus interface (ciservice.xml).
namespace {

// A stop (the call, or the session's end) takes the mark away before the
// name goes, so that nobody takes this end for a death and starts the
// indexer again.
void stopping() {
  // An empty path means there is no mark to keep. The result of unlink is ignored, so a Stop call
  // followed by SIGTERM may come through here twice.
  const std::string mark = ci::config::startedMarkPath();
  if (!mark.empty()) unlink(mark.c_str());
}

void markStarted() {
  const std::string mark = ci::config::startedMarkPath();
  if (mark.empty()) return;
  // Only the file's existence is used here: nothing is written, and a mark that is already there
  // is opened and left as it is.
  const int fd = open(mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
}

}  // namespace

namespace bus {

// Reconciling before the reply means the new catalog can be found by the caller's next call. A
// later reconcile from RegistryWatch finds it in the map and only configures it again.
void CreateCatalog(const std::string& name, const std::string& location, std::string* catalog) {
  auto info = ci::config::createCatalog(name, location);
  g_indexer->reconcile();
  *catalog = info.name;
}

void RemoveCatalog(const std::string& name, bool deleteFiles) {
  auto info = ci::config::findCatalog(name);
  if (!info) throw ci::Error(ci::CI_E_CATALOG_NOT_FOUND, "No catalog named \"" + name + "\"");
  // The catalog is stopped before its configuration, and perhaps its files, are removed. It may be
  // configured but not loaded, hence the test; the reconcile below then drops it from the map and
  // closes it.
  if (auto c = g_indexer->find(info->name)) c->stop();
  ci::config::removeCatalog(info->name, deleteFiles);
  g_indexer->reconcile();
}

// Answers from the configuration, not from the indexer's map, so stopped and inactive catalogs are
// listed too.
void ListCatalogs(GVariant** catalogs) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(ss)"));
  for (const auto& c : ci::config::catalogs())
    g_variant_builder_add(&b, "(ss)", c.name.c_str(), c.location.c_str());
  *catalogs = g_variant_builder_end(&b);
}

void FindCatalog(const std::string& name, std::string* catalog, std::string* location) {
  auto info = ci::config::findCatalog(name);
  if (!info) throw ci::Error(ci::CI_E_CATALOG_NOT_FOUND, "No catalog named \"" + name + "\"");
  *catalog = info->name;
  *location = info->location;
}

void GetCatalogState(const std::string& name, std::string* state) {
  *state = stateName(requireCatalog(name)->state());
}

void GetCatalogStatus(const std::string& name, GVariant** status) {
  *status = statusOf(requireCatalog(name)->status());
}

// Start and stop need only a known catalog: requireStarted would refuse the very catalog that is
// to be started.
void StartCatalog(const std::string& name) { requireCatalog(name)->start(); }

void StopCatalog(const std::string& name) { requireCatalog(name)->stop(); }

void PauseCatalog(const std::string& name) { requireStarted(name)->pause(); }

void ContinueCatalog(const std::string& name) { requireStarted(name)->resume(); }

// Changes only the configuration. Reconcile looks at the inactive flag just for catalogs it has
// newly created, so one that is already loaded keeps its state.
void SetCatalogInactive(const std::string& name, bool inactive) {
  ci::config::setCatalogInactive(name, inactive);
}

void ForceMasterMerge(const std::string& name) { requireStarted(name)->merge(); }

void AddScope(const std::string& catalog, const std::string& path, bool exclude,
              const std::string& logon) {
  ci::config::addScope(catalog, {path, exclude, logon});
  // Applied here rather than left to RegistryWatch, which settles first, so a RescanScope sent
  // right after this call already sees the scope.
  g_indexer->reconcile();
}

void RemoveScope(const std::string& catalog, const std::string& path) {
  ci::config::removeScope(catalog, path);
  g_indexer->reconcile();
}

void ListScopes(const std::string& catalog, GVariant** scopes) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(sbs)"));
  for (const auto& s : ci::config::scopes(catalog))
    g_variant_builder_add(&b, "(sbs)", s.path.c_str(), gboolean(s.exclude), s.logon.c_str());
  *scopes = g_variant_builder_end(&b);
}

void SetScopeExclude(const std::string& catalog, const std::string& path, bool exclude) {
  ci::config::setScopeExclude(catalog, path, exclude);
  g_indexer->reconcile();
}

// There is no reconcile here, unlike in the other scope calls; the catalog gets the new logon with
// the next reconcile, which passes it the scopes afresh.
void SetScopeLogon(const std::string& catalog, const std::string& path, const std::string& logon) {
  ci::config::setScopeLogon(catalog, path, logon);
}

void RescanScope(const std::string& catalog, const std::string& path, bool full) {
  auto c = requireStarted(catalog);
  // Normalized first because the comparison below is by whole path. With /data as the only scope,
  // a request for /data/docs is refused, as is one for an excluded scope.
  const std::string scope = ci::config::normalizeScopePath(path);
  bool found = false;
  for (const ScopeInfo& s : c->scopes()) found |= s.path == scope && !s.exclude;
  if (!found)
    throw ci::Error(ci::CI_E_SCOPE_NOT_FOUND,
                    "The catalog \"" + c->name() + "\" has no included scope " + scope);
  c->rescan(scope, full);
}

void RescanCatalog(const std::string& catalog, bool full) {
  // The empty path stands for the whole catalog, so no scope is looked up.
  requireStarted(catalog)->rescan("", full);
}

void Stop() {
  stopping();
  // The quit is queued instead of called, so this method returns and onMethod can hand over its
  // reply before the loop ends.
  g_idle_add([](gpointer) -> gboolean {
    g_main_loop_quit(g_loop);
    return G_SOURCE_REMOVE;
  }, nullptr);
}

}  // namespace bus

namespace {

// Each path answers the invocation once, and exceptions are caught here because they must not pass
// through GLib's C frames. Methods that return nothing may leave the reply null, which GDBus sends
// as an empty tuple.
void onMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
              GVariant* args, GDBusMethodInvocation* invocation, gpointer) {
  try {
    GVariant* reply = nullptr;
    if (!bus::dispatch(method, args, &reply))
      throw ci::Error(E_NOTIMPL, std::string("No method ") + method);
    g_dbus_method_invocation_return_value(invocation, reply);
  } catch (const ci::Error& e) {
    // A D-Bus error carries only a name and a message, so the HRESULT travels as a fixed prefix:
    // E_FAIL gives "0x80004005 ". That is 11 characters and the terminator, which fits in 16.
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X ", unsigned(e.hr()));
    g_dbus_method_invocation_return_dbus_error(invocation, "com.brevimark.Lumora.Error",
                                               (text + std::string(e.what())).c_str());
  } catch (const std::exception& e) {
    // Other exceptions, such as std::bad_alloc, have no HRESULT of their own and go out as E_FAIL
    // in the same form, so clients can parse both alike.
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X ", unsigned(E_FAIL));
    g_dbus_method_invocation_return_dbus_error(invocation, "com.brevimark.Lumora.Error",
                                               (text + std::string(e.what())).c_str());
  }
}

const GDBusInterfaceVTable kVTable = {onMethod, nullptr, nullptr, {}};
// The registered object uses this description's first interface, so it is released only at the end
// of main.
GDBusNodeInfo* g_node = nullptr;
guint g_registration = 0;

// The libraries of "DLLsToRegister" register again at every start, each in
// a filter host of its own (a library that crashes or hangs there harms
// nothing else), before any file is filtered.
void registerFilterLibraries(const std::string& host) {
  for (const std::string& library : ci::config::dllsToRegister()) {
    std::optional<DWORD> code = ci::runRegistration(host, library, false, 60000);
    // No code means the host could not be started; the next library is still tried. The timeout
    // value is tested before the general nonzero case, which would otherwise log it as a plain
    // failure.
    if (!code) continue;
    if (*code == ci::kRegistrationTimedOut)
      syslog(LOG_WARNING, "registration of %s did not finish; stopped", library.c_str());
    else if (*code)
      syslog(LOG_WARNING, "registration of %s failed", library.c_str());
  }
}

// Registry changes (catalogs, scopes, properties, settings) are applied as
// they come, whoever made them.
class RegistryWatch {
 public:
  // The event is made before the thread that waits on it. It is manual-reset, so once set it stays
  // set for whichever wait in run comes next.
  RegistryWatch() {
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    thread_ = std::thread([this] { run(); });
  }
  ~RegistryWatch() {
    SetEvent(stop_);
    // The handle may be closed only after the join, since run waits on it until it returns.
    thread_.join();
    CloseHandle(stop_);
  }

 private:
  void run() {
    HKEY key = nullptr;
    // Creates the key if it does not exist yet, so there is something to watch before the first
    // catalog is made.
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, ci::kContentIndexKey, 0, nullptr, 0,
                        KEY_READ | KEY_NOTIFY, nullptr, &key, nullptr) != ERROR_SUCCESS)
      return;
    HANDLE changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    for (;;) {
      // One call reports one change, so it is made again on each round. The first TRUE includes
      // the subkeys; the last makes the call return at once and signal the event later.
      if (RegNotifyChangeKeyValue(key, TRUE, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET,
                                  changed, TRUE) != ERROR_SUCCESS)
        break;
      HANDLE handles[2] = {changed, stop_};
      // Only the change event continues; a stop or a failed wait ends the thread. If both events
      // are set, the lower index wins and the change is reported, but the wait below then sees the
      // stop.
      if (WaitForMultipleObjects(2, handles, FALSE, INFINITE) != WAIT_OBJECT_0) break;
      // Writes come in groups: settle first.
      if (WaitForSingleObject(stop_, 100) == WAIT_OBJECT_0) break;
      // Bus calls are dispatched on this same default context, so while the main loop runs, a
      // reconcile from here and one from a bus method take turns instead of overlapping.
      g_main_context_invoke(nullptr, [](gpointer) -> gboolean {
        if (g_indexer) g_indexer->reconcile();
        return G_SOURCE_REMOVE;
      }, nullptr);
    }
    CloseHandle(changed);
    RegCloseKey(key);
  }
  HANDLE stop_;
  std::thread thread_;
};

// A filter library that comes with the daemon: beside it in a build, in the
// library folder once installed.
std::string filterLibraryPath(const char* name) {
  std::string exe = folders::executable();
  std::string dir = exe.substr(0, exe.rfind('/'));
  const std::string candidates[] = {dir + "/" + name, folders::program() + "/" CI_INSTALL_LIBDIR "/" + name};
  for (const std::string& c : candidates)
    if (access(c.c_str(), R_OK) == 0) return c;
  // With neither file readable, the path beside the daemon is returned, so later messages and
  // registration still have a definite name to work with.
  return candidates[0];
}

// One daemon per user: two on two buses would both write the same
// catalogs. The lock is held until the catalogs are closed (closed on exec,
// so the filter hosts do not hold it); -1 and the reason when it is not
// taken.
int holdUserLock(std::string* why) {
  long holder = 0;
  const int fd = folders::holdUserLock(folders::runtime(), "ciservice", 5000, &holder, why);
  // A reason already given by the lock call is kept. Otherwise the holder's process is named if
  // known: 4242 gives "is already running (process 4242); this one ends".
  if (fd < 0 && why->empty())
    *why = "the content index of this user is already running" +
           (holder ? " (process " + std::to_string(holder) + ")" : std::string()) + "; this one ends";
  return fd;
}

// The result is the program's exit code. A step that cannot be done returns 1 at once, while a
// library whose own registration fails only sets the result to 1 and the next one still has its
// turn.
int registerServer(bool unregister) {
  const std::string exe = folders::executable();
  const std::string host = ci::filterHostPath();
  HRESULT hr = unregister ? com::removeActivationFile(exe) : com::writeActivationFile(exe);
  if (FAILED(hr)) {
    std::fprintf(stderr, "ciservice: cannot write the bus activation file: 0x%08X\n", unsigned(hr));
    return 1;
  }
  int result = 0;
  for (const char* name : {"libcifilters.so", "libpdffilt.so"}) {
    const std::string library = filterLibraryPath(name);
    try {
      if (unregister)
        ci::config::removeDllToRegister(library);
      else
        ci::config::addDllToRegister(library);
    } catch (const ci::Error& e) {
      std::fprintf(stderr, "ciservice: %s\n", e.what());
      return 1;
    }
    // The list was changed before this run, so a library that fails to register now is still tried
    // at each daemon start. This wait has no limit, unlike the one at start.
    std::optional<DWORD> code = ci::runRegistration(host, library, unregister, INFINITE);
    if (!code) {
      std::fprintf(stderr, "ciservice: cannot start %s\n", host.c_str());
      return 1;
    }
    if (*code) result = 1;
  }
  return result;
}

}  // namespace

}  // namespace ciservice

int main(int argc, char** argv) {
  using namespace ciservice;
  // Handled before the user lock is taken, so registration also works while a daemon is running.
  // The first matching option decides and other arguments are ignored.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-RegServer" || a == "/RegServer") return registerServer(false);
    if (a == "-UnregServer" || a == "/UnregServer") return registerServer(true);
  }
  openlog("ciservice", LOG_PID, LOG_USER);
  // A write to a filter host that has died then fails with an error, which the worker handles by
  // reaping the host, instead of ending the daemon.
  signal(SIGPIPE, SIG_IGN);
  // A file-size limit makes writes fail (and be retried) rather than end
  // the daemon.
  signal(SIGXFSZ, SIG_IGN);
  // Files made from here on are open to this user only, and filter hosts inherit the mask.
  umask(077);

  std::string why;
  // Taken before the Indexer exists, because its constructor already starts the filter threads.
  const int userLock = holdUserLock(&why);
  if (userLock < 0) {
    std::fprintf(stderr, "ciservice: %s\n", why.c_str());
    syslog(LOG_ERR, "%s", why.c_str());
    return 1;
  }

  g_loop = g_main_loop_new(nullptr, FALSE);
  // The workers start here but find no catalogs until the first reconcile. The destructor calls
  // shutdown again, which returns at once after the explicit call below.
  Indexer indexer;
  g_indexer = &indexer;
  g_node = g_dbus_node_info_new_for_xml(bus::kIntrospection, nullptr);
  // GLib runs these handlers from the main loop, not in signal context, so they may unlink files
  // and quit the loop. A signal during the filter registration below therefore takes effect only
  // once the loop runs.
  for (int sig : {SIGTERM, SIGINT})
    g_unix_signal_add(sig, [](gpointer) -> gboolean {
      stopping();
      g_main_loop_quit(g_loop);
      // The source stays installed, so a second signal during the shutdown does not fall back to
      // the default action and end the process midway.
      return G_SOURCE_CONTINUE;
    }, nullptr);

  // Filter libraries register and the catalogs are loaded before the name
  // is taken: once the indexer answers, its catalogs answer too.
  registerFilterLibraries(indexer.filterHostPath());
  indexer.reconcile();
  auto registryWatch = std::make_unique<RegistryWatch>();
  // The callbacks run once the loop does. The object is registered when the bus is reached, before
  // the name is requested, so whoever sees the name finds the object. Without queueing, a name
  // already taken leads straight to the lost callback.
  guint owner = g_bus_own_name(
      G_BUS_TYPE_SESSION, ci::kBusName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      [](GDBusConnection* connection, const gchar*, gpointer) {
        g_registration = g_dbus_connection_register_object(
            connection, ci::kObjectPath, g_node->interfaces[0], &kVTable, nullptr, nullptr,
            nullptr);
      },
      [](GDBusConnection*, const gchar*, gpointer) { markStarted(); },
      [](GDBusConnection*, const gchar*, gpointer) {
        // Another daemon has the name (or the bus is gone): this one ends.
        g_main_loop_quit(g_loop);
      },
      nullptr, nullptr);

  g_main_loop_run(g_loop);

  // The watch goes first, so its thread can post no further reconcile while the catalogs are being
  // closed.
  registryWatch.reset();
  // Joins the workers, then closes the catalogs. A worker waiting on a filter polls for at most
  // 500 ms at a time, then sees the stop and drops its job instead of delivering a partial
  // document.
  indexer.shutdown();
  g_indexer = nullptr;
  // Free before the name: whoever sees the name free may start at once.
  close(userLock);
  g_bus_unown_name(owner);
  g_dbus_node_info_unref(g_node);
  syslog(LOG_INFO, "stopped");
  return 0;
}
