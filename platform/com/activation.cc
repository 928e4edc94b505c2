// Creation of objects: the process's class table, in-process libraries,
// local servers on the bus and single-use servers started by the client.
#include "platform/com/classobjects.h"
#include "platform/com/internal.h"
#include "platform/com/wire.h"
#include "platform/win/kernel.h"
#include "platform/win/registry.h"
#include "platform/win/registrykept.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

namespace com::detail {

namespace {

// How long a client waits for a single-use server it started to say its name.
constexpr int kSingleUseStartMs = 60000;

// Asks for the size first, then reads into a buffer of that size. A missing key, a missing value
// or a type other than the two string types gives false and leaves *out alone. A null value name
// reads the key's default value.
bool readRegStringNow(const std::string& path, const char* value, std::string* out) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return false;
  DWORD type = 0;
  DWORD size = 0;
  bool ok = false;
  if (RegQueryValueExW(key, value, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ)) {
    std::string data(size, '\0');
    if (RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                         &size) == ERROR_SUCCESS) {
      // The second query sets size to the bytes really delivered. Stored strings may count their
      // terminating NULs, so these are stripped: four bytes "a.b" plus NUL become the three
      // characters "a.b".
      data.resize(size);
      while (!data.empty() && data.back() == '\0') data.pop_back();
      *out = data;
      ok = true;
    }
  }
  RegCloseKey(key);
  return ok;
}

// The same, kept while the classes are unchanged: a filter host creates
// the same few classes for every document.
bool readRegString(const std::string& path, const char* value, std::string* out) {
  static RegistryKept<std::optional<std::string>> kept(HKEY_CLASSES_ROOT);
  // Path and value name are joined by a NUL, which neither C string can contain, so path "a" with
  // value "bc" and path "ab" with value "c" get different entries. A null value name shares its
  // entry with an empty one, as both mean the default value.
  std::string name = path;
  name += '\0';
  if (value) name += value;
  // A value that cannot be read comes back as nullopt, which keeps it distinct from a value that
  // holds an empty string.
  std::optional<std::string> text = kept.get(name, [&]() -> std::optional<std::string> {
    std::string read;
    if (!readRegStringNow(path, value, &read)) return std::nullopt;
    return read;
  });
  if (!text) return false;
  *out = std::move(*text);
  return true;
}

// A DWORD has a fixed size, so one query is enough; a larger value does not fit and fails, and
// another type gives false. This read goes to the registry each time.
bool readRegDword(const std::string& path, const char* value, DWORD* out) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return false;
  DWORD type = 0;
  DWORD size = sizeof(DWORD);
  bool ok = RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(out), &size) ==
                ERROR_SUCCESS &&
            type == REG_DWORD;
  RegCloseKey(key);
  return ok;
}

// The program of a LocalServer32 command line: a quoted path, or the text
// up to the first blank.
std::string programOf(const std::string& commandLine) {
  // For example, "/opt/a b/srv" in quotes followed by -x gives /opt/a b/srv, and the unquoted
  // /opt/srv -x gives /opt/srv. Without a closing quote the rest of the line is taken. A blank
  // line gives an empty string, which CoCreateInstance reports as an unregistered class.
  size_t start = commandLine.find_first_not_of(" \t");
  if (start == std::string::npos) return {};
  if (commandLine[start] == '"') {
    size_t end = commandLine.find('"', start + 1);
    return commandLine.substr(start + 1, end == std::string::npos ? std::string::npos
                                                                  : end - start - 1);
  }
  size_t end = commandLine.find_first_of(" \t", start);
  return commandLine.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string clsidKey(REFCLSID clsid) { return "CLSID\\" + guidToString(clsid); }

// Copies the reference while the lock is held, so the object stays valid if another thread revokes
// the class right afterwards. The first match in order of registration wins. Context and
// suspension are not looked at: a process reaches its own classes even while they are suspended
// for others.
HRESULT fromClassTable(REFCLSID clsid, CComPtr<IUnknown>& object) {
  ProcessState& ps = processState();
  std::lock_guard<std::mutex> hold(ps.classesMutex);
  for (const ClassEntry& e : ps.classes) {
    if (e.clsid == clsid) {
      object = e.object;
      return S_OK;
    }
  }
  return REGDB_E_CLASSNOTREG;
}

using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);

HRESULT libraryClassObject(const std::string& library, REFCLSID clsid, REFIID iid,
                           void** object) {
  ProcessState& ps = processState();
  void* handle = nullptr;
  {
    // The lock covers the lookup, dlopen and the insertion together, so threads asking for the
    // same library at once load it once and share the handle.
    std::lock_guard<std::mutex> hold(ps.librariesMutex);
    auto it = ps.libraries.find(library);
    if (it != ps.libraries.end()) {
      handle = it->second;
    } else {
      // Libraries stay loaded: their code may be behind objects and proxies
      // anywhere in the process.
      handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!handle) {
        // dlerror describes the latest dl call and clears it when read, so it is fetched once,
        // straight after the failure.
        const char* why = dlerror();
        // A file that exists but does not load, for instance because of an unresolved symbol, is
        // reported differently from one that is not there.
        return ComReportError(access(library.c_str(), F_OK) == 0 ? CO_E_ERRORINDLL
                                                                 : CO_E_DLLNOTFOUND,
                              "Cannot load " + library + (why ? std::string(": ") + why : ""));
      }
      ps.libraries[library] = handle;
    }
  }
  // From here the library's own code runs, with librariesMutex released: it may create objects
  // from other libraries, and taking this non-recursive mutex again on the same thread would
  // deadlock.
  auto get = reinterpret_cast<GetClassObjectFn>(dlsym(handle, "DllGetClassObject"));
  if (!get) return ComReportError(CO_E_ERRORINDLL, library + " has no DllGetClassObject");
  return get(clsid, iid, object);
}

// Starts a single-use server and returns the unique bus name it reports.
HRESULT startSingleUse(const std::string& program, std::string* name) {
  int fds[2];
  // Both ends are close-on-exec so that unrelated children do not inherit them. Only the write end
  // is passed on, through inheritFds, and the environment variable tells the server its number.
  if (pipe2(fds, O_CLOEXEC) != 0) return HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY);
  ProcessStart start;
  start.argv = {program, "-Embedding"};
  start.extraEnv = {"LUMORA_COM_SINGLE_USE_FD=" + std::to_string(fds[1])};
  start.inheritFds = {fds[1]};
  DWORD pid = 0;
  HANDLE process = CreateProcessArgv(start, &pid);
  // The parent's copy of the write end has to go, or read would never see end of file when the
  // server dies without writing.
  close(fds[1]);
  if (!process) {
    close(fds[0]);
    return ComReportError(CO_E_SERVER_EXEC_FAILURE, "Cannot start " + program);
  }
  CloseHandle(process);
  std::string line;
  // One deadline covers the whole exchange. The time left is worked out again on each pass, so
  // neither signals nor a server that writes byte by byte can stretch the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSingleUseStartMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    int r = poll(&p, 1, int(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buffer[256];
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server ended without naming itself
    // The name may arrive in pieces, so they are collected until a line break shows up.
    line.append(buffer, size_t(n));
    if (line.find('\n') != std::string::npos) break;
  }
  close(fds[0]);
  // Text without its line break counts as an unfinished name, and an empty line as none; both fail
  // the start.
  size_t end = line.find('\n');
  if (end == std::string::npos || end == 0)
    return ComReportError(CO_E_SERVER_EXEC_FAILURE, program + " did not start serving");
  *name = line.substr(0, end);
  return S_OK;
}

// Errors that mean the server went away around the call, as opposed to refusing the request.
// createOnServer tries again after one of these.
bool vanishedUnderUs(HRESULT hr, const std::string& busError) {
  return hr == CO_E_SERVER_STOPPING || busError == "org.freedesktop.DBus.Error.NoReply" ||
         busError == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
         busError == "org.freedesktop.DBus.Error.ServiceUnknown" ||
         busError == "org.freedesktop.DBus.Error.UnknownObject" ||
         busError == "org.freedesktop.DBus.Error.Disconnected";
}

HRESULT createOnServer(REFCLSID clsid, const std::string& program, bool singleUse, REFIID iid,
                       void** object) {
  HRESULT hr = S_OK;
  Bus* bus = Bus::get(&hr);
  if (!bus) return hr;
  const std::string iidText = guidToString(iid);
  // A server may be shutting down just as it is called, so one such failure is forgiven. For a
  // single-use class the second attempt starts a fresh process; otherwise the same bus name is
  // called again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string destination;
    if (singleUse) {
      hr = startSingleUse(program, &destination);
      if (FAILED(hr)) return hr;
    } else {
      destination = busNameForProgram(program);
    }
    GVariant* reply = nullptr;
    // The reply's sender is the unique name of the connection that made the object. The proxy is
    // tied to it because a program's well-known name can pass to another process later.
    std::string sender, busError;
    hr = bus->call(destination, classObjectPath(clsid), kClassFactoryInterface, "CreateInstance",
                   g_variant_new("(s)", iidText.c_str()), &reply, &sender, &busError, true);
    if (FAILED(hr)) {
      if (attempt == 0 && vanishedUnderUs(hr, busError)) {
        // Drops the error details of the failed attempt, so they are not left behind if the second
        // one succeeds.
        ComClearErrorInfo();
        continue;
      }
      return hr;
    }
    // The "&o" format borrows the path from the reply, so the reply must not be released until
    // proxyFor has used it.
    const char* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    RemoteObject* proxy = nullptr;
    hr = bus->proxyFor(sender, path, true, &proxy);
    g_variant_unref(reply);
    if (FAILED(hr)) return hr;
    // The server has just created the object for this interface, so the proxy is told that it is
    // supported before being asked for it.
    proxy->markSupported(iid);
    hr = proxy->QueryInterface(iid, object);
    // On success the caller's pointer has its own reference from QueryInterface; on failure this
    // release gives up the one proxyFor handed out.
    proxy->Release();
    if (FAILED(hr))
      return ComReportError(hr, "The interface " + iidText +
                                    " has no description in this program and cannot be called");
    return S_OK;
  }
  return hr;
}

// REGCLS_SINGLEUSE is zero and cannot be tested as a bit, so single use shows as the absence of
// both of these flags.
bool multipleUse(DWORD flags) { return flags & (REGCLS_MULTIPLEUSE | REGCLS_MULTI_SEPARATE); }

// Offers the bus name when a multiple-use class object became available;
// tells a waiting client when the process was started for a single use.
void announceClassObjects() {
  ProcessState& ps = processState();
  bool available = false;
  bool wantName = false;
  {
    std::lock_guard<std::mutex> hold(ps.classesMutex);
    for (const ClassEntry& e : ps.classes) {
      // Classes that are in-process only, suspended or already used up have nothing to offer.
      // Among the rest, a single-use class makes the process available but does not ask for the
      // bus name.
      if (!(e.context & CLSCTX_LOCAL_SERVER) || e.suspended || e.used) continue;
      available = true;
      if (multipleUse(e.flags)) wantName = true;
    }
  }
  if (!available) return;
  ps.served = true;
  // The bus is called after classesMutex has been released, and only if a connection already
  // exists.
  if (Bus* bus = Bus::existing()) bus->announce(wantName);
}

}  // namespace

}  // namespace com::detail

using namespace com::detail;

// ---------------------------------------------------------------- creation
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid,
                         void** object) {
  // Looks in three places in order: this process's class table, an in-process library, then a
  // local server. The first that knows the class decides the result; if its factory fails, the
  // error is returned and the later places are not tried.
  if (!object) return E_POINTER;
  *object = nullptr;
  try {
    CComPtr<IUnknown> classObject;
    if (SUCCEEDED(fromClassTable(clsid, classObject))) {
      CComPtr<IClassFactory> factory;
      HRESULT hr =
          classObject->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&factory.p));
      if (FAILED(hr)) return hr;
      return factory->CreateInstance(outer, iid, object);
    }
    const std::string key = clsidKey(clsid);
    std::string library;
    // An InprocServer32 key whose value is missing or empty is passed over, so the class may still
    // be found as a local server.
    if ((context & CLSCTX_INPROC_SERVER) &&
        readRegString(key + "\\InprocServer32", nullptr, &library) && !library.empty()) {
      CComPtr<IClassFactory> factory;
      HRESULT hr = libraryClassObject(library, clsid, IID_IClassFactory,
                                      reinterpret_cast<void**>(&factory.p));
      if (FAILED(hr)) return hr;
      return factory->CreateInstance(outer, iid, object);
    }
    std::string commandLine;
    if ((context & (CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)) &&
        readRegString(key + "\\LocalServer32", nullptr, &commandLine)) {
      // Aggregation needs the inner and outer objects to share one process, so it is refused
      // before any server is started.
      if (outer) return CLASS_E_NOAGGREGATION;
      const std::string program = programOf(commandLine);
      if (program.empty()) return REGDB_E_CLASSNOTREG;
      // Stays 0 when the registry has no SingleUse value, which makes a shared server the default.
      DWORD singleUse = 0;
      readRegDword(key + "\\LocalServer32", "SingleUse", &singleUse);
      return createOnServer(clsid, program, singleUse != 0, iid, object);
    }
    return REGDB_E_CLASSNOTREG;
  } catch (...) {
    // Exceptions, such as a failed allocation, are turned into an HRESULT here and do not cross
    // the COM boundary.
    return ComResultOfCurrentException();
  }
}

// Finds class objects only in this process, from the table or a library. A class registered solely
// under LocalServer32 gives REGDB_E_CLASSNOTREG here, although CoCreateInstance can create it.
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void*, REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  CComPtr<IUnknown> classObject;
  if (SUCCEEDED(fromClassTable(clsid, classObject))) return classObject->QueryInterface(iid, object);
  std::string library;
  if ((context & CLSCTX_INPROC_SERVER) &&
      readRegString(clsidKey(clsid) + "\\InprocServer32", nullptr, &library) && !library.empty())
    return libraryClassObject(library, clsid, iid, object);
  return REGDB_E_CLASSNOTREG;
}

HRESULT CLSIDFromProgID(const char* progId, CLSID* clsid) {
  if (!progId || !clsid) return E_INVALIDARG;
  std::string name = progId;
  // A version-independent ProgID may name its current version only.
  for (int hops = 0; hops < 2 && !name.empty(); ++hops) {
    std::string text;
    if (readRegString(name + "\\CLSID", nullptr, &text)) {
      auto parsed = guidFromString(text);
      // A CLSID that is present but malformed ends the search; CurVer is consulted only when there
      // is none.
      if (!parsed) return CO_E_CLASSSTRING;
      *clsid = *parsed;
      return S_OK;
    }
    std::string current;
    if (!readRegString(name + "\\CurVer", nullptr, &current)) break;
    name = current;
  }
  return CO_E_CLASSSTRING;
}

HRESULT CLSIDFromString(const char* text, CLSID* clsid) {
  if (!text || !clsid) return E_INVALIDARG;
  // An opening brace marks the text as a GUID, and then a malformed one is an error. Anything else
  // is looked up as a ProgID.
  if (text[0] == '{') {
    auto parsed = guidFromString(text);
    if (!parsed) return CO_E_CLASSSTRING;
    *clsid = *parsed;
    return S_OK;
  }
  return CLSIDFromProgID(text, clsid);
}

// Interfaces have no ProgIDs, so there is no lookup by name, and malformed text gives E_INVALIDARG
// where CLSIDFromString gives CO_E_CLASSSTRING.
HRESULT IIDFromString(const char* text, IID* iid) {
  if (!text || !iid) return E_INVALIDARG;
  auto parsed = guidFromString(text);
  if (!parsed) return E_INVALIDARG;
  *iid = *parsed;
  return S_OK;
}

HRESULT ProgIDFromCLSID(REFCLSID clsid, std::string* progId) {
  if (!progId) return E_INVALIDARG;
  // A ProgID stored as an empty string counts as none.
  if (!readRegString(clsidKey(clsid) + "\\ProgID", nullptr, progId) || progId->empty())
    return REGDB_E_CLASSNOTREG;
  return S_OK;
}

std::string StringFromCLSID(REFCLSID clsid) { return guidToString(clsid); }

// Nothing has to be started here; only a null object is refused.
HRESULT OleRun(IUnknown* object) { return object ? S_OK : E_INVALIDARG; }

// ---------------------------------------------------------------- class table
HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* classObject, DWORD context, DWORD flags,
                              DWORD* cookie) {
  if (!classObject || !cookie) return E_INVALIDARG;
  *cookie = 0;
  // The bus connection is made before the entry is added, so a failure leaves the table unchanged
  // and the cookie at 0.
  if (context & CLSCTX_LOCAL_SERVER) {
    HRESULT hr = S_OK;
    if (!Bus::get(&hr)) return hr;
  }
  ProcessState& ps = processState();
  {
    std::lock_guard<std::mutex> hold(ps.classesMutex);
    ClassEntry e;
    e.cookie = ps.nextClassCookie++;
    e.clsid = clsid;
    e.object = classObject;
    e.context = context;
    e.flags = flags;
    e.suspended = (flags & REGCLS_SUSPENDED) != 0;
    // Records the apartment of the registering thread along with the class.
    e.apartment = currentApartment();
    *cookie = e.cookie;
    ps.classes.push_back(std::move(e));
  }
  // A class registered as suspended is not announced until one of the resume calls clears its
  // flag. This lets a server register several classes before clients can reach the first.
  if ((context & CLSCTX_LOCAL_SERVER) && !(flags & REGCLS_SUSPENDED)) announceClassObjects();
  return S_OK;
}

HRESULT CoRevokeClassObject(DWORD cookie) {
  ProcessState& ps = processState();
  // Declared outside the locked block so that the last reference, whose release may run the class
  // object's destructor, is dropped after classesMutex is free.
  CComPtr<IUnknown> object;
  bool localLeft = false;
  {
    std::lock_guard<std::mutex> hold(ps.classesMutex);
    for (auto it = ps.classes.begin(); it != ps.classes.end(); ++it) {
      if (it->cookie != cookie) continue;
      object = it->object;
      ps.classes.erase(it);
      // Checked after the erase, so only the remaining entries count. Suspended ones are included;
      // single-use ones are not, as they do not need the bus name.
      for (const ClassEntry& e : ps.classes)
        if ((e.context & CLSCTX_LOCAL_SERVER) && multipleUse(e.flags)) localLeft = true;
      break;
    }
  }
  // Registration refuses null objects, so a null here means that no entry had this cookie.
  if (!object) return E_INVALIDARG;
  // A process that serves no class any more must not receive new creations.
  if (!localLeft)
    if (Bus* bus = Bus::existing()) bus->releaseName();
  return S_OK;
}

HRESULT CoSuspendClassObjects() {
  ProcessState& ps = processState();
  {
    std::lock_guard<std::mutex> hold(ps.classesMutex);
    // The entries are marked before the name is given up. They stay in the table with their
    // cookies, so they can be resumed or revoked later.
    for (ClassEntry& e : ps.classes) e.suspended = true;
  }
  if (Bus* bus = Bus::existing()) bus->releaseName();
  return S_OK;
}

HRESULT CoResumeClassObjects() {
  ProcessState& ps = processState();
  {
    std::lock_guard<std::mutex> hold(ps.classesMutex);
    for (ClassEntry& e : ps.classes) e.suspended = false;
  }
  // Must come after the flags are cleared, because it skips suspended entries, and outside the
  // block above, because it takes classesMutex itself.
  announceClassObjects();
  return S_OK;
}

// Resumes only the classes with the given cookies and leaves other suspended ones as they are.
// Unknown cookies are ignored, and the result is S_OK even when nothing matched.
HRESULT com::resumeClassObjects(const std::vector<DWORD>& cookies) {
  ProcessState& ps = processState();
  {
    std::lock_guard<std::mutex> hold(ps.classesMutex);
    for (ClassEntry& e : ps.classes)
      if (std::find(cookies.begin(), cookies.end(), e.cookie) != cookies.end()) e.suspended = false;
  }
  announceClassObjects();
  return S_OK;
}

ULONG CoAddRefServerProcess() { return ++processState().serverProcessRefs; }

ULONG CoReleaseServerProcess() {
  // The decremented value is kept in n so that the test below and the return value agree even if
  // another thread changes the count meanwhile.
  ULONG n = --processState().serverProcessRefs;
  // The last reference: no creation may slip in while the server ends.
  if (n == 0) CoSuspendClassObjects();
  return n;
}
