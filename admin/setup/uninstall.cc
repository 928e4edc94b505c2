/*
 * Takes the installed system off the machine, as one long run of steps that goes on past a
 * failure. For a configured installation it first clears the user's traces and reads settings and
 * catalog names into a Configuration, then stops the programs, resets document types and catalogs
 * and drops the product's registry key; the data folders and the survey page follow in either
 * case. Steps turn exceptions into text through attempt and report through failed, whose count
 * decides the exit code. Folders are deleted through deleteDataFolder, which asks refusalOf first,
 * because their paths can come from settings.
 */
#include "admin/setup/uninstall.h"

#include "admin/settings/secrets.h"
#include "admin/setup/configwizard.h"
#include "catalog/catalogaccessor.h"
#include "catalog/ciutility.h"
#include "filters/qordoctypes.h"
#include "indexsvc/qorlumorasvc.h"
#include "platform/index/client.h"
#include "platform/index/common.h"
#include "platform/index/indexadmin.h"
#include "platform/ui/cursor.h"
#include "platform/ui/shell.h"
#include "platform/ui/window.h"
#include "platform/win/folders.h"
#include "platform/win/kernel.h"
#include "platform/win/registry.h"
#include "runtime/files.h"
#include "runtime/registrykey.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace {

template <class I>
_com_ptr_t<I> create(const CLSID& clsid) {
  _com_ptr_t<I> object;
  ComCheck(object.CreateInstance(clsid, nullptr, CLSCTX_ALL));
  return object;
}

// A value that comes back as something other than a string counts as unset and gives the fallback,
// so callers can compare the result as text.
std::string setting(const IqorPropertiesPtr& settings, const std::string& xpath, const std::string& fallback) {
  VARIANT value;
  ComCheck(settings->getXPath(xpath, _variant_t(fallback), &value));
  _variant_t held(value);
  return held.vt == VT_BSTR ? _bstr_t(held).str() : fallback;
}

// Passes the "missing" variant as the default: getting it back means the setting does not exist,
// which an empty default could not tell from a setting that is present but empty.
bool hasSetting(const IqorPropertiesPtr& settings, const std::string& xpath) {
  VARIANT value;
  ComCheck(settings->getXPath(xpath, vtMissing, &value));
  return !_variant_t(value).isMissing();
}

// Puts the code before the text, so E_FAIL raised with "Still inactive: A" reads "0x80004005 Still
// inactive: A". Without a description the generic message of the code stands in.
std::string describe(const _com_error& e) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", unsigned(e.Error()));
  const std::string description = e.Description().str();
  return std::string(code) + " " + (description.empty() ? e.ErrorMessage() : description);
}

// Runs a guarded step: its exceptions become the step's failure text.
template <class Body>
std::string attempt(Body body) {
  // An empty result means success, and callers test just that. An exception of a type not caught
  // here passes on to the caller.
  try {
    body();
    return {};
  } catch (const _com_error& e) {
    return describe(e);
  } catch (const ci::Error& e) {
    return e.what();
  } catch (const CLumoraException& e) {
    return e.getMessage();
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Empty when the shell cannot name the folder. deleteDataFolder takes an empty path as nothing to
// do, so the result needs no check before it is handed on.
std::string productFolder(int csidl) {
  std::string path;
  if (FAILED(SHGetFolderPathW(nullptr, csidl, nullptr, 0, path)) || path.empty()) return {};
  return makePath(path, kProductFolder, "");
}

// The path with "." and ".." resolved and no trailing "/", links followed
// where it exists.
std::string canonicalOf(const std::string& path) {
  char real[PATH_MAX];
  if (realpath(path.c_str(), real)) return real;
  // realpath fails for a path that does not exist, so the text alone is tidied: "/a/b/../c/"
  // becomes "/a/c/" and then "/a/c". A lone "/" keeps its slash.
  std::string normal = std::filesystem::path(path).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

// The added slash keeps siblings apart: "/home/ann" is within "/home", "/home2" is not, and a
// folder is not within itself. The root is a case of its own, since "/" plus "/" would match no
// ordinary path.
bool isWithin(const std::string& folder, const std::string& path) {
  return folder == "/" ? path.size() > 1 : path.rfind(folder + "/", 0) == 0;
}

// The folders whose loss would be the user's: the home, the desktop's user
// folders and the program folder.
std::vector<std::pair<std::string, std::string>> protectedFolders() {
  // Paths are stored in canonical form because refusalOf compares them with a canonical path; a
  // link on either side would otherwise hide a match. The same folder may be listed more than
  // once, and the first entry then gives the reason.
  std::vector<std::pair<std::string, std::string>> list;
  const auto add = [&](const std::string& path, const std::string& what) {
    if (!path.empty() && path[0] == '/') list.emplace_back(canonicalOf(path), what);
  };
  add(g_get_home_dir(), "the home folder");
  if (const char* home = getenv("HOME")) add(home, "the home folder");
  for (int dir = G_USER_DIRECTORY_DESKTOP; dir < G_USER_N_DIRECTORIES; ++dir)
    if (const char* path = g_get_user_special_dir(GUserDirectory(dir))) add(path, "a user folder");
  for (int csidl : {CSIDL_PERSONAL, CSIDL_DESKTOPDIRECTORY}) {
    std::string path;
    if (SUCCEEDED(SHGetFolderPathW(nullptr, csidl, nullptr, 0, path))) add(path, "a user folder");
  }
  add(folders::program(), "the program folder");
  add(getExecutableDirectory(), "the program folder");
  return list;
}

// The daemon program of a service name; null for a name not of the system.
const char* serviceProgram(const std::string& service) {
  // Maps the service name to the program name that busOwner appends to its bus prefix. Case is
  // ignored, so "CISVC" also finds "ciservice".
  static const struct {
    const char* service;
    const char* program;
  } kServices[] = {{"cisvc", "ciservice"}, {"qorLumoraSvc", "qorLumoraSvc"}, {"QORTMonitor", "qorTMonitor"}};
  for (const auto& s : kServices)
    if (strcasecmp(s.service, service.c_str()) == 0) return s.program;
  return nullptr;
}

// The process owning the program's bus name, asked without starting it;
// 0 when the name has no owner.
pid_t busOwner(GDBusConnection* bus, const std::string& program) {
  const std::string name = "com.brevimark.Lumora." + program;
  // The bus itself is asked for the process id, so the program need not answer. No error object is
  // requested: a call that fails for whatever reason gives 0, the same as a name without an owner.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr);
  if (!reply) return 0;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return pid_t(pid);
}

}  // namespace

CUninstall::CUninstall() : log_("XIN", true, true) {}

CUninstall::~CUninstall() = default;

void CUninstall::pause(DWORD milliseconds) { Sleep(milliseconds); }

void CUninstall::openAddress(const std::string& address) {
  ShellExecuteW(nullptr, nullptr, address.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

// Returns false in every case, so that a step can end with "return failed(...)" or "ok ||
// failed(...)". The count it raises is what makes run return 1, even where run ignores the step's
// own result.
bool CUninstall::failed(const std::string& step, const std::string& why) {
  ++failures_;
  log_.write("FAILED " + step + ": " + why + "\n");
  // The log folder goes with the data folders: the failure is told here too.
  std::fprintf(stderr, "qorLmrAdmin /uninstall: %s failed: %s\n", step.c_str(), why.c_str());
  return false;
}

// Used as it stands when the system is not configured, and as the fallback values when it is. The
// repositories are not set here.
CUninstall::Configuration CUninstall::defaults() {
  Configuration configuration;
  configuration.userData = productFolder(CSIDL_APPDATA);
  return configuration;
}

// Each value falls back to what the configuration already holds or to a fixed default. If a read
// throws halfway, the fields set before it stay and the later ones keep their defaults, so run can
// carry on with the result.
void CUninstall::readConfiguration(Configuration& configuration) {
  IqorPropertiesPtr system = create<IqorProperties>(CLSID_SystemProperties);
  configuration.survey = setting(system, "/*/general/uninstall/@survey", "true") == "true";
  configuration.surveyUrl = setting(system, "/*/general/uninstall/@survey-url", configuration.surveyUrl);
  configuration.userData = setting(system, "/*/user/@appData", configuration.userData);
  configuration.userRepository = setting(system, "/*/repository/user/@location", "");
  configuration.systemRepository = setting(system, "/*/repository/system/@location", "");
  log_.write("user repository: " + configuration.userRepository + "\n");
  log_.write("system repository: " + configuration.systemRepository + "\n");
}

// ---------------------------------------------------------------- the user's traces

bool CUninstall::unlinkEntry(const std::string& path, bool followFolders) {
  // Walks down from "/" one folder at a time by descriptor, so the final unlink acts in the very
  // folder that was reached, even if a name on the way is changed meanwhile. followFolders
  // concerns the folders on the way only: a link in last place is itself removed, not its target.
  // An entry that is already gone counts as removed.
  if (path.empty() || path[0] != '/') return false;
  std::vector<std::string> parts;
  for (size_t at = 1; at <= path.size();) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    const std::string part = path.substr(at, slash - at);
    // Dot parts are refused, not resolved, since ".." would lead the walk out of the folders the
    // path names. Empty parts are dropped, so "/a//b" walks as "a", "b", and "/" alone leaves
    // nothing to unlink.
    if (part == "." || part == "..") return false;
    if (!part.empty()) parts.push_back(part);
    at = slash + 1;
  }
  if (parts.empty()) return false;
  int folder = open("/", O_DIRECTORY | O_RDONLY | O_CLOEXEC);
  if (folder < 0) return false;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const int next =
        openat(folder, parts[i].c_str(), O_DIRECTORY | (followFolders ? 0 : O_NOFOLLOW) | O_RDONLY | O_CLOEXEC);
    // Saved before close, which may overwrite errno. A folder missing on the way means the entry
    // cannot exist either, hence success for ENOENT; any other error, such as meeting a link under
    // O_NOFOLLOW, is a failure.
    const int error = errno;
    close(folder);
    if (next < 0) return error == ENOENT;
    folder = next;
  }
  const bool gone = unlinkat(folder, parts.back().c_str(), 0) == 0 || errno == ENOENT;
  close(folder);
  return gone;
}

bool CUninstall::removeUserTraces() {
  IqorPropertiesPtr system;
  bool own = true;
  // The traces are the caller's own when no @SID is recorded or when it equals the caller's user
  // id. This decides below whether linked folders may be followed and which entries are tried.
  // Without the settings object nothing else can be done, so a failure here ends the method.
  std::string why = attempt([&] {
    system = create<IqorProperties>(CLSID_SystemProperties);
    own = !hasSetting(system, "/*/user/@SID") || setting(system, "/*/user/@SID", "") == std::to_string(getuid());
  });
  if (!why.empty()) return failed("removing the user's traces", why);
  // Each trace on its own: one that stays must not keep the others, least
  // of all the start-up entry, which would start the tray at every login.
  bool removed = true;
  const auto step = [&](auto body) {
    const std::string failure = attempt(body);
    if (!failure.empty()) removed = failed("removing the user's traces", failure);
  };
  step([&] {
    const std::string desktop = setting(system, "/*/user/@desktop", getDesktopFolder());
    const std::string link = makePath(desktop, "Lumora Streams", "");
    // Links among the folders are followed only on the caller's own desktop; in another account's
    // folders a link could lead the removal somewhere else.
    if (!unlinkEntry(link, own)) _com_issue_errorex(E_FAIL, "The link " + link + " cannot be removed");
  });
  if (own) {
    step([&] {
      removeStartupEntry();
      // Judged by whether the file is still there, not by what the removal reports.
      if (access(getStartupEntryPath().c_str(), F_OK) == 0)
        _com_issue_errorex(E_FAIL, "The start-up entry " + getStartupEntryPath() + " cannot be removed");
    });
    step([&] {
      // scripts/setup.sh writes the programs menu entry for the installing user only.
      const std::string menu = std::string(g_get_user_data_dir()) + "/applications/lumora-viewer.desktop";
      if (!unlinkEntry(menu, true)) _com_issue_errorex(E_FAIL, "The menu entry " + menu + " cannot be removed");
    });
    return removed;
  }
  // Another account's entry, in its own configuration folder: tried, and
  // a failure ignored.
  step([&] {
    const std::string profile = setting(system, "/*/user/@profile", "");
    if (profile.empty()) return;
    const std::string entry = makePath(profile, ".config/autostart/LumoraUI.desktop", "");
    if (!unlinkEntry(entry)) log_.write("the start-up entry " + entry + " is left\n");
  });
  return removed;
}

// ---------------------------------------------------------------- the system's programs

bool CUninstall::closeTray() {
  // The message is posted, so this returns before the window has closed. No such window means
  // there is nothing to close, which is success.
  if (HWND tray = FindWindowW(nullptr, "Lumora TrayUI")) {
    if (!PostMessageW(tray, WM_CLOSE, 0, 0)) return failed("closing the tray program", "the post failed");
    log_.write("posted WM_CLOSE to the tray program\n");
  }
  return true;
}

// The content index is stopped through its own client; the others are found by bus name and sent
// SIGTERM. A service that is not running is a success in both ways, while a name missing from
// serviceProgram's table is a failure.
bool CUninstall::stopService(const std::string& service) {
  const char* program = serviceProgram(service);
  if (!program) return failed("stopping " + service, "not a service of the system");
  const std::string why = attempt([&] {
    if (std::string(program) == "ciservice") {
      if (!ci::client::isIndexerRunning()) return;
      ci::client::stopIndexer();
      if (!ci::client::waitForIndexer(false, 10000))
        _com_issue_errorex(E_FAIL, "The content index still runs");
      return;
    }
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
      // The text is copied before g_clear_error frees the message it comes from.
      const std::string text = error ? error->message : "no session bus";
      g_clear_error(&error);
      _com_issue_errorex(E_FAIL, text);
    }
    const pid_t pid = busOwner(bus, program);
    // A service that does not run is passed over.
    if (pid > 0) {
      // ESRCH means the process ended between the bus query and the signal, which is the wanted
      // outcome. On other errors the bus is released before the throw, because the exception skips
      // the release at the end.
      if (kill(pid, SIGTERM) != 0 && errno != ESRCH) {
        g_object_unref(bus);
        _com_issue_errorex(E_FAIL, std::string("The service cannot be told to stop: ") + strerror(errno));
      }
      // Its files are written until the process ends, not only until its
      // name goes.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      // Signal 0 delivers nothing and only tests whether the process can still be signalled. The
      // test repeats every 50 ms, for about ten seconds at most.
      while (kill(pid, 0) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      log_.write("stopped " + service + "\n");
    }
    g_object_unref(bus);
  });
  return why.empty() || failed("stopping " + service, why);
}

bool CUninstall::restoreDocumentTypes() {
  const std::string why = attempt([&] {
    ILumoraDocTypeManagerPtr manager = create<ILumoraDocTypeManager>(CLSID_DocTypeManager);
    ComCheck(manager->RestoreDefaults());
  });
  return why.empty() || failed("restoring the document types", why);
}

// Sets active again the catalogs that the settings list with deactivated='true'. Without such a
// list the fallback is an empty element, so nothing is selected and the step succeeds.
bool CUninstall::reactivateCatalogs() {
  const std::string why = attempt([&] {
    IqorPropertiesPtr system = create<IqorProperties>(CLSID_SystemProperties);
    MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(true);
    document->setProperty("SelectionLanguage", "XPath");
    const std::string text = setting(system, "/*/CIS/deactivated-catalogs", "<deactivated-catalogs/>");
    if (document->loadXML(text) != VARIANT_TRUE)
      _com_issue_errorex(E_FAIL, "The deactivated catalogs do not parse");
    MSXML2::IXMLDOMNodeListPtr list = document->selectNodes("/*/deactivated-catalog[@deactivated='true']");
    std::string left;
    for (long i = 0; i < list->get_length(); ++i) {
      MSXML2::IXMLDOMElementPtr catalog = list->get_item(i);
      const _variant_t name = catalog->getAttribute("catalog-name");
      if (name.vt != VT_BSTR) continue;
      const std::string text = _bstr_t(name).str();
      CCIUtility::setCatalogInactive(text, false);
      log_.write("re-activated " + text + "\n");
      // The state is read back after the change, and names that stay inactive are gathered, so one
      // stubborn catalog does not keep the rest from being tried. With A and B left the failure
      // ends "Still inactive: A B".
      if (CCIUtility::isCatalogInactive(text)) left += " " + text;
    }
    if (!left.empty()) _com_issue_errorex(E_FAIL, "Still inactive:" + left);
  });
  return why.empty() || failed("re-activating the catalogs", why);
}

bool CUninstall::removeCatalogs(const std::vector<std::string>& names) {
  const std::string why = attempt([&] {
    _com_ptr_t<IAdminIndexServer> admin = create<IAdminIndexServer>(CLSID_AdminIndexServer);
    std::string left;
    for (const std::string& name : names) {
      // A catalog the index does not have (the archive's entry) is passed over.
      if (!ci::client::findCatalog(name)) continue;
      const HRESULT hr = admin->RemoveCatalog(name, VARIANT_TRUE);
      log_.write("removed catalog " + name + "\n");
      // A catalog counts as left if the call failed or if the index still finds it afterwards.
      if (FAILED(hr) || ci::client::findCatalog(name)) left += " " + name;
    }
    if (!left.empty()) _com_issue_errorex(E_FAIL, "Not removed:" + left);
  });
  return why.empty() || failed("removing the catalogs", why);
}

// The named event exists as long as some process holds a handle to it, so creating it and finding
// it already there shows that a program still runs. Running out of rounds is logged but does not
// go through failed, so it leaves the exit code alone.
bool CUninstall::waitForSystemPrograms() {
  for (int round = 0; round < kWaitRounds; ++round) {
    HANDLE running = CreateEventW(nullptr, TRUE, FALSE, "Global\\QOR_Lumora_Running");
    // GetLastError has to be read before CloseHandle, which may change it.
    const bool existed = running && GetLastError() == ERROR_ALREADY_EXISTS;
    // Closed in each round: a handle kept open would hold the event alive, and the next round
    // would find this process's own event.
    if (running) CloseHandle(running);
    if (!existed) return true;
    pause(1000);
  }
  log_.write("programs of the system still run\n");
  return false;
}

bool CUninstall::removeProductKey() {
  // Removes the key with its subkeys. A key that is already gone counts as success, so a repeated
  // uninstall does not fail here.
  const LSTATUS status = SHDeleteKeyW(HKEY_LOCAL_MACHINE, getProductRegistryPath().c_str());
  if (status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND) return true;
  // The registry exception of the system, raised and dropped.
  try {
    throw CLumoraRegistryException(status, "Couldn't remove app key");
  } catch (const CLumoraRegistryException& e) {
    return failed("removing the product's key", e.getMessage());
  }
}

// ---------------------------------------------------------------- the folders

bool CUninstall::hasRepositoryMarker(const std::string& folder) {
  struct stat st;
  // lstat does not follow links, so the marker has to be a regular file in the folder itself; a
  // link by that name does not count.
  return lstat(makePath(folder, kRepositoryMarker, "").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Gives the reason a folder must not be deleted, or an empty string when it may be. A path that
// does not exist also gives an empty string, and deleteDataFolder then finds nothing to delete.
// Passing the checks for links, roots and protected folders is not enough: the folder must also be
// known as the product's own or carry the repository marker.
std::string CUninstall::refusalOf(const std::string& path, bool logFolder) {
  if (path.empty() || path[0] != '/') return "not an absolute path";
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return {};
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "not a folder";
  const std::string real = canonicalOf(path);
  if (real == "/") return "a file-system root";
  struct stat parent;
  // A device number different from the parent's marks a mount point, whose deletion would empty a
  // whole mounted file system.
  if (stat(getDirectoryPath(real).c_str(), &parent) == 0 && parent.st_dev != st.st_dev)
    return "a file-system root";
  for (const auto& [folder, what] : protectedFolders()) {
    // Refuses a protected folder and whatever contains one. With the home at "/home/ann", both
    // "/home/ann" and "/home" are refused, while "/home/ann/data" goes on to the ownership test
    // below.
    if (real == folder) return what;
    if (isWithin(real, folder)) return "a folder holding " + what;
  }
  // A log folder carries no marker of its own and is judged by the folder above it:
  // "/data/repo/Debug" may go if "/data/repo" qualifies.
  const std::string judged = logFolder ? getDirectoryPath(real) : real;
  for (int csidl : {CSIDL_APPDATA, CSIDL_COMMON_APPDATA}) {
    const std::string own = productFolder(csidl);
    if (!own.empty() && canonicalOf(own) == judged) return {};
  }
  if (hasRepositoryMarker(judged)) return {};
  return "neither a folder of the product nor one its first run made";
}

bool CUninstall::deleteDataFolder(const std::string& path, bool logFolder) {
  if (path.empty()) return true;
  // A refusal is logged and returned as success: leaving a folder alone is a decision, not a
  // failed step, and does not change the exit code.
  const std::string refusal = refusalOf(path, logFolder);
  if (!refusal.empty()) {
    log_.write("left alone: " + path + " (" + refusal + ")\n");
    return true;
  }
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return true;
  const std::string real = canonicalOf(path);
  deleteFiles(real, "*.*", true, true, true, true);
  // Whether the folder still exists decides the outcome, since deleteFiles is called without
  // looking at a result.
  if (lstat(real.c_str(), &st) == 0) return failed("deleting " + path, "the folder is still there");
  return true;
}

bool CUninstall::isSurveyAddress(const std::string& address) {
  for (const char* scheme : {"http://", "https://"}) {
    const size_t length = strlen(scheme);
    if (address.size() > length && strncasecmp(address.c_str(), scheme, length) == 0) {
      for (unsigned char c : address)
        if (c <= ' ' || c == 0x7F) return false;
      // A host follows.
      return address[length] != '/';
    }
  }
  return false;
}

// Returns true in each case, so a missing or unusable survey address does not count against the
// uninstall.
bool CUninstall::openSurvey(const std::string& address) {
  if (address.empty()) return true;
  if (!isSurveyAddress(address)) {
    log_.write("the survey address is no web address: " + address + "\n");
    return true;
  }
  CWaitCursor wait;
  openAddress(address);
  return true;
}

// ---------------------------------------------------------------- the run

int CUninstall::run(CSetupProgress& progress) {
  log_.write("1\n");
  // The credential store is only loaded (a legacy copy would move here).
  const std::string secrets = attempt([] { loadSecrets(); });
  if (!secrets.empty()) log_.write("the credential store cannot be read: " + secrets + "\n");

  // Without a configuration only the product's default folders and the log folder below them are
  // tried; the steps inside the next block are left out.
  Configuration configuration = defaults();
  const std::string common = productFolder(CSIDL_COMMON_APPDATA);
  if (isConfigured()) {
    removeUserTraces();
    const std::string why = attempt([&] { readConfiguration(configuration); });
    if (!why.empty()) failed("reading the configuration", why);
    // The enumerator signals its end by throwing CEOFException, so the inner catch is the normal
    // way out of the loop. Other exceptions reach attempt, and the names gathered until then are
    // still removed later.
    const std::string catalogs = attempt([&] {
      CCatalogEnumerator enumerator;
      try {
        for (;;) {
          CCatalogAccessor catalog;
          enumerator.next(catalog);
          configuration.catalogs.push_back(catalog.getCatalogName());
          log_.write("catalog " + configuration.catalogs.back() + "\n");
        }
      } catch (const CCatalogEnumerator::CEOFException&) {
      }
    });
    if (!catalogs.empty()) failed("listing the catalogs", catalogs);

    log_.write("3\n");
    progress.setText("Shutting down the Lumora UI...");
    closeTray();
    log_.write("4\n");
    progress.setText("Stopping the Indexing service...");
    stopService("cisvc");
    // Catalogs are set active again only after the document types were restored; if that fails,
    // this step is skipped.
    if (restoreDocumentTypes()) reactivateCatalogs();
    progress.setText("Removing the Lumora catalogs...");
    log_.write("7\n");
    removeCatalogs(configuration.catalogs);
    log_.write("5\n");
    progress.setText("Stopping the Lumora service...");
    stopService("qorLumoraSvc");
    stopService("QORTMonitor");
    log_.write("8\n");
    progress.setText("Waiting for Lumora processes to terminate...");
    waitForSystemPrograms();
    // Comes after the steps that need the settings: the paths for the folders below are already
    // held in configuration.
    removeProductKey();
  }
  // With a user repository "/data/ann" this is "/data/ann/Debug", otherwise "Debug" under the user
  // data. Deleting the parent folder usually takes it along, and the later call then finds nothing
  // and succeeds.
  const std::string logFolder = makePath(
      configuration.userRepository.empty() ? configuration.userData : configuration.userRepository, "Debug", "");

  progress.setText("Removing user specific Lumora data from " + configuration.userData + "...");
  deleteDataFolder(configuration.userData);
  log_.write("11\n");
  if (!configuration.userRepository.empty()) {
    progress.setText("Removing user specific Lumora data from " + configuration.userRepository + "...");
    deleteDataFolder(configuration.userRepository);
    log_.write("11a\n");
  }
  progress.setText("Removing system specific Lumora data from " + common + "...");
  deleteDataFolder(common);
  log_.write("12\n");
  if (!configuration.systemRepository.empty()) {
    progress.setText("Removing system specific Lumora data from " + configuration.systemRepository + "...");
    deleteDataFolder(configuration.systemRepository);
    log_.write("12A\n");
  }
  progress.setText("Removing debug data from " + logFolder + "...");
  deleteDataFolder(logFolder, true);
  progress.setText(
      "Starting your Browser so you can let us know why you are uninstalling Brevimark Lumora...");
  progress.dismiss(1000);
  if (configuration.survey) openSurvey(configuration.surveyUrl);
  return failures_ == 0 ? 0 : 1;
}

int uninstallSystem() {
  CSetupProgressWindow window(CUninstall::kTitle, {}, CUninstall::kSteps);
  window.show();
  // The uninstall object is made inside the callback, so it lives just as long as the run, and the
  // window outlives both.
  return runWithProgress(window.window(), [&] {
    CUninstall uninstall;
    return uninstall.run(window);
  });
}

// Clears just the user's entries and leaves programs, catalogs and folders alone. The result is
// dropped here; failures still reach the log and stderr through failed.
void removeUserTraces() {
  CUninstall uninstall;
  uninstall.removeUserTraces();
}
