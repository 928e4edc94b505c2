// Class, type library and AppID registration, and D-Bus activation files.
#include "platform/com/registration.h"

#include "platform/com/hostprocess.h"
#include "platform/com/internal.h"
#include "platform/com/wire.h"
#include "platform/win/folders.h"
#include "platform/win/registry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <vector>

namespace com {

namespace {

HRESULT fromStatus(LSTATUS status) {
  return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(DWORD(status));
}

// Sets a value of HKCR\path (created when missing); `name` null is the default value.
HRESULT setString(const std::string& path, const char* name, const std::string& value) {
  HKEY key = nullptr;
  LSTATUS s = RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_WRITE, nullptr, &key, nullptr);
  if (s != ERROR_SUCCESS) return fromStatus(s);
  // The size counts the terminating null, as REG_SZ data does: "abc" goes in as 4 bytes. getString
  // takes that byte off again.
  s = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                     DWORD(value.size() + 1));
  RegCloseKey(key);
  return fromStatus(s);
}

HRESULT setDword(const std::string& path, const char* name, DWORD value) {
  HKEY key = nullptr;
  LSTATUS s = RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_WRITE, nullptr, &key, nullptr);
  if (s != ERROR_SUCCESS) return fromStatus(s);
  s = RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                     sizeof value);
  RegCloseKey(key);
  return fromStatus(s);
}

HRESULT createKey(const std::string& path) {
  HKEY key = nullptr;
  LSTATUS s = RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_WRITE, nullptr, &key, nullptr);
  if (s == ERROR_SUCCESS) RegCloseKey(key);
  return fromStatus(s);
}

// Gives the empty string for a missing key or value, for one that is not REG_SZ, and for data over
// the 512 bytes of the buffer, whose query fails; callers cannot tell these from a stored empty
// string.
std::string getString(const std::string& path, const char* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return {};
  char buffer[512];
  DWORD size = sizeof buffer;
  DWORD type = 0;
  std::string value;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) ==
          ERROR_SUCCESS &&
      type == REG_SZ && size > 0)
    value.assign(buffer, size - 1);
  RegCloseKey(key);
  return value;
}

// Opens the key without creating it, so clearing a value of an absent key leaves no empty key
// behind. No result is returned; a value that was not there counts as cleared.
void deleteValue(const std::string& path, const char* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_WRITE, &key) != ERROR_SUCCESS) return;
  RegDeleteValueW(key, name);
  RegCloseKey(key);
}

// A tree that is already gone counts as deleted, so unregistering twice, or clearing keys never
// written, succeeds.
HRESULT deleteTree(const std::string& path) {
  LSTATUS s = SHDeleteKeyW(HKEY_CLASSES_ROOT, path.c_str());
  return s == ERROR_FILE_NOT_FOUND ? S_OK : fromStatus(s);
}

std::string fileName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string description(const CoClassInfo& info) {
  if (info.description && *info.description) return info.description;
  return std::string(info.name) + " Class";
}

// A ProgID key that still names `clsid` (and not a class registered since).
bool progIdNames(const char* progId, REFCLSID clsid) {
  if (!progId || !*progId) return false;
  auto named = guidFromString(getString(std::string(progId) + "\\CLSID", nullptr));
  return named && *named == clsid;
}

// Exec= of a service file is split like a shell command line.
std::string quoteForExec(const std::string& path) {
  if (path.find_first_of(" \t\n'\"\\$`;&|<>()*?[]#~%") == std::string::npos) return path;
  std::string quoted = "'";
  for (char c : path) {
    // Nothing can be escaped inside single quotes, so a quote closes the string, stands escaped by
    // itself and opens a new one: /opt/it's becomes '/opt/it'\''s'.
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string servicesFolder() {
  std::string data;
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, data)))
    return {};
  return data + "/dbus-1/services";
}

// Creates the folders parents first. For /a/b the search from index 1 finds the slash at 2 and
// makes /a, then finds none, so substr takes the whole path and /a/b is made. A folder that exists
// already is accepted.
bool makeFolders(const std::string& path) {
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

}  // namespace

namespace {

struct HostProcessClasses {
  std::mutex mutex;
  std::vector<CLSID> classes;
};

// A function-local static is built at the first call, so a mark made while other static objects
// are initialised finds the list ready.
HostProcessClasses& hostProcessClasses() {
  static HostProcessClasses marked;
  return marked;
}

}  // namespace

// Has to run before registerClass for the class, which reads the mark when it writes the
// HostProcess value. Marking twice only adds a second equal entry, which the lookup never reaches.
bool markHostProcessClass(REFCLSID clsid) {
  HostProcessClasses& marked = hostProcessClasses();
  std::lock_guard<std::mutex> hold(marked.mutex);
  marked.classes.push_back(clsid);
  return true;
}

bool isHostProcessClassInfo(const CoClassInfo& info) {
  HostProcessClasses& marked = hostProcessClasses();
  std::lock_guard<std::mutex> hold(marked.mutex);
  for (const CLSID& clsid : marked.classes)
    if (clsid == *info.clsid) return true;
  return false;
}

// Goes on after a failed write and returns the first failure, so one bad key does not keep the
// rest from being written; only a failure to remove the other kind of server key ends it at once.
// `info.clsid` must not be null, nor `info.name` when there is no description.
HRESULT registerClass(const CoClassInfo& info, const std::string& modulePath, bool localServer) {
  const std::string clsid = guidToString(*info.clsid);
  const std::string key = "CLSID\\" + clsid;
  const std::string text = description(info);
  // Values are overwritten, never removed and written again, so that
  // registering a server while its clients run leaves no gap. A class may
  // have moved between a program and a library: the other kind goes.
  HRESULT hr = deleteTree(key + (localServer ? "\\InprocServer32" : "\\LocalServer32"));
  if (FAILED(hr)) return hr;
  auto check = [&hr](HRESULT r) {
    if (SUCCEEDED(hr) && FAILED(r)) hr = r;
  };
  check(setString(key, nullptr, text));
  if (info.progId && *info.progId) {
    check(setString(key + "\\ProgID", nullptr, info.progId));
    check(setString(info.progId, nullptr, text));
    check(setString(std::string(info.progId) + "\\CLSID", nullptr, clsid));
  }
  if (info.versionIndependentProgId && *info.versionIndependentProgId) {
    const std::string vi = info.versionIndependentProgId;
    check(setString(key + "\\VersionIndependentProgID", nullptr, vi));
    check(setString(vi, nullptr, text));
    check(setString(vi + "\\CLSID", nullptr, clsid));
    if (info.progId && *info.progId) check(setString(vi + "\\CurVer", nullptr, info.progId));
  }
  check(createKey(key + "\\Programmable"));
  if (info.typeLib) check(setString(key + "\\TypeLib", nullptr, guidToString(*info.typeLib->libid)));
  if (localServer) {
    // Quoted because a LocalServer32 value is a command line, in which a space in the path could
    // end the program name; InprocServer32 below holds a bare path.
    check(setString(key + "\\LocalServer32", nullptr, "\"" + modulePath + "\""));
    if (info.singleUse) {
      check(setDword(key + "\\LocalServer32", "SingleUse", 1));
    } else {
      // The LocalServer32 key is kept from an earlier registration, so a value the class no longer
      // needs has to be taken out by name.
      deleteValue(key + "\\LocalServer32", "SingleUse");
    }
    if (info.typeLib && info.typeLib->appId)
      check(setString(key, "AppID", guidToString(*info.typeLib->appId)));
  } else {
    check(setString(key + "\\InprocServer32", nullptr, modulePath));
    if (isHostProcessClassInfo(info)) {
      check(setDword(key, "HostProcess", 1));
    } else {
      deleteValue(key, "HostProcess");
    }
    if (info.controlMiscStatus) {
      check(createKey(key + "\\Control"));
      check(setString(key + "\\ToolboxBitmap32", nullptr, modulePath + ", " + std::to_string(info.toolboxBitmap)));
      check(setString(key + "\\MiscStatus", nullptr, "0"));
      check(setString(key + "\\MiscStatus\\1", nullptr, info.controlMiscStatus));
      if (info.typeLib)
        check(setString(key + "\\Version", nullptr,
                        std::to_string(info.typeLib->majorVersion) + "." + std::to_string(info.typeLib->minorVersion)));
    } else {
      // A class that was registered as a control before and is none now loses these keys; for one
      // that never was, deleteTree finds nothing and reports success.
      for (const char* sub : {"\\Control", "\\ToolboxBitmap32", "\\MiscStatus", "\\Version"})
        check(deleteTree(key + sub));
    }
    if (info.threadingModel && *info.threadingModel) {
      check(setString(key + "\\InprocServer32", "ThreadingModel", info.threadingModel));
    } else {
      deleteValue(key + "\\InprocServer32", "ThreadingModel");
    }
  }
  return hr;
}

// Tries the remaining deletions even after one fails and returns the first failure. progIdNames
// skips null ProgIDs, and also a second one equal to the first once that key is gone.
HRESULT unregisterClass(const CoClassInfo& info) {
  HRESULT hr = S_OK;
  for (const char* progId : {info.progId, info.versionIndependentProgId}) {
    if (!progIdNames(progId, *info.clsid)) continue;
    HRESULT r = deleteTree(progId);
    if (SUCCEEDED(hr)) hr = r;
  }
  HRESULT r = deleteTree("CLSID\\" + guidToString(*info.clsid));
  return SUCCEEDED(hr) ? r : hr;
}

HRESULT registerTypeLibrary(const TypeLibInfo& lib, const std::string& modulePath) {
  const std::string key = "TypeLib\\" + guidToString(*lib.libid) + "\\" +
                          std::to_string(lib.majorVersion) + "." +
                          std::to_string(lib.minorVersion);
  HRESULT hr = setString(key, nullptr, lib.helpString ? lib.helpString : lib.name);
  if (SUCCEEDED(hr)) hr = setString(key + "\\0\\linux", nullptr, modulePath);
  return hr;
}

// The key is that of the libid, so all versions registered below it go, not only the one `lib`
// describes.
HRESULT unregisterTypeLibrary(const TypeLibInfo& lib) {
  return deleteTree("TypeLib\\" + guidToString(*lib.libid));
}

namespace {

// Registering and unregistering both take the key from here; without an appIdKey it depends on the
// program's file name, so both need a path with the same last part.
std::string appIdKey(const TypeLibInfo& lib, const std::string& programPath) {
  return lib.appIdKey ? lib.appIdKey : fileName(programPath);
}

}  // namespace

HRESULT registerAppId(const TypeLibInfo& lib, const std::string& programPath) {
  if (!lib.appId) return S_OK;
  const std::string appId = guidToString(*lib.appId);
  HRESULT hr = setString("AppID\\" + appId, nullptr, fileName(programPath));
  if (SUCCEEDED(hr)) hr = setString("AppID\\" + appIdKey(lib, programPath), "AppID", appId);
  return hr;
}

HRESULT unregisterAppId(const TypeLibInfo& lib, const std::string& programPath) {
  if (!lib.appId) return S_OK;
  HRESULT hr = deleteTree("AppID\\" + appIdKey(lib, programPath));
  HRESULT r = deleteTree("AppID\\" + guidToString(*lib.appId));
  return SUCCEEDED(hr) ? r : hr;
}

std::string activationFilePath(const std::string& programPath) {
  const std::string folder = servicesFolder();
  if (folder.empty()) return {};
  return folder + "/" + busNameForProgram(programPath) + ".service";
}

HRESULT writeActivationFile(const std::string& programPath) {
  const std::string path = activationFilePath(programPath);
  if (path.empty() || !makeFolders(servicesFolder()))
    return ComReportError(E_FAIL, "No folder for the bus activation file");
  // In the same folder, so that rename stays within one file system and can replace the target in
  // one step. The ending added after .service keeps the bus from taking the half-written file for
  // a service file.
  std::string temporary = path + ".XXXXXX";
  int fd = mkstemp(temporary.data());
  if (fd < 0) return ComReportError(E_FAIL, "Cannot write " + path);
  // The Name has to equal the name in the file's own path, so both come from busNameForProgram:
  // /opt/My Tool gives the element My_Tool. noteBusStart looks for the -Embedding argument to
  // recognise a start by the bus.
  const std::string text = "[D-BUS Service]\nName=" + busNameForProgram(programPath) +
                           "\nExec=" + quoteForExec(programPath) + " -Embedding\n";
  bool written = write(fd, text.data(), text.size()) == ssize_t(text.size());
  // close comes first in the expression so that it runs even after a failed or short write; it can
  // itself report a write error.
  written = close(fd) == 0 && written;
  chmod(temporary.c_str(), 0644);
  if (!written) {
    unlink(temporary.c_str());
    return ComReportError(E_FAIL, "Cannot write " + path);
  }
  // Whole or not at all: the bus may read the folder at any time.
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return ComReportError(E_FAIL, "Cannot write " + path);
  }
  return S_OK;
}

// A file that is not there counts as removed, and so does one whose folder cannot be found, so a
// repeated unregistration succeeds.
HRESULT removeActivationFile(const std::string& programPath) {
  const std::string path = activationFilePath(programPath);
  if (path.empty()) return S_OK;
  if (unlink(path.c_str()) != 0 && errno != ENOENT)
    return ComReportError(E_FAIL, "Cannot remove " + path);
  return S_OK;
}

}  // namespace com
