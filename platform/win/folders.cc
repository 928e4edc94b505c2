// Shell folders and file-system calls on the XDG base directories.
#include "platform/win/folders.h"
#include "platform/win/fileattributes.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace {

std::string envAbsolute(const char* name) {
  const char* v = std::getenv(name);
  // The XDG rules ignore relative values.
  if (v && v[0] == '/') return v;
  return {};
}

std::string homeFolder() {
  std::string home = envAbsolute("HOME");
  if (!home.empty()) return home;
  struct passwd pw;
  struct passwd* result = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result &&
      result->pw_dir && result->pw_dir[0] == '/')
    return result->pw_dir;
  return {};
}

// $name, else $HOME/fallback; empty when neither can be found.
std::string xdgBase(const char* name, const char* fallback) {
  std::string v = envAbsolute(name);
  if (!v.empty()) return v;
  std::string home = homeFolder();
  if (home.empty()) return {};
  return home + "/" + fallback;
}

std::string joinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  return a.back() == '/' ? a + b : a + "/" + b;
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p; each folder it makes gets `mode`.
bool makeFolders(const std::string& path, mode_t mode) {
  if (path.empty()) return false;
  if (isDirectory(path)) return true;
  const size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (!makeFolders(path.substr(0, slash), mode)) return false;
  }
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    SetLastError(win32ErrorFromErrno(errno));
    return false;
  }
  return isDirectory(path);
}

// The value of one entry of user-dirs.dirs ("$HOME/Documents" or an absolute
// path in double quotes, with backslash escapes), empty when absent.
std::string userDirFromConfig(const char* key) {
  const std::string config = xdgBase("XDG_CONFIG_HOME", ".config");
  if (config.empty()) return {};
  std::ifstream in(joinPath(config, "user-dirs.dirs"));
  std::string line;
  const std::string want = std::string("XDG_") + key + "_DIR=";
  while (std::getline(in, line)) {
    size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line.compare(i, want.size(), want) != 0) continue;
    i += want.size();
    if (i >= line.size() || line[i] != '"') continue;
    std::string value;
    bool closed = false;
    for (++i; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        value += line[++i];
      } else if (line[i] == '"') {
        closed = true;
        break;
      } else {
        value += line[i];
      }
    }
    if (!closed) continue;
    if (value.rfind("$HOME", 0) == 0 && (value.size() == 5 || value[5] == '/')) {
      const std::string home = homeFolder();
      if (home.empty()) return {};
      return home + value.substr(5);
    }
    if (!value.empty() && value[0] == '/') return value;
  }
  return {};
}

std::string userDir(const char* key, const char* fallback) {
  std::string dir = userDirFromConfig(key);
  const std::string home = homeFolder();
  // An entry naming the home itself is how the desktop says it has no
  // such folder.
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (!dir.empty() && dir != home) return dir;
  return home.empty() ? std::string() : home + "/" + fallback;
}

// A folder that only this user may use: created 0700, or, when it exists,
// a real folder (not a link) owned by this user, its mode narrowed to 0700.
bool makePrivateFolder(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !makeFolders(path.substr(0, slash), 0700))
    return false;
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    SetLastError(win32ErrorFromErrno(errno));
    return false;
  }
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  if ((st.st_mode & 0077) != 0 && chmod(path.c_str(), 0700) != 0) {
    SetLastError(win32ErrorFromErrno(errno));
    return false;
  }
  return true;
}

// Why `path` cannot serve as this user's runtime folder in a folder that
// every user may write: it must be a real folder (not a link) of this user
// that nobody else may enter. Empty when it can.
std::string notOwnRuntime(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return std::string("it cannot be read: ") + std::strerror(errno);
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "it is not a folder";
  if (st.st_uid != getuid()) return "it belongs to user " + std::to_string(st.st_uid);
  if ((st.st_mode & 0077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%03o", unsigned(st.st_mode & 0777));
    return std::string("other users may use it (mode ") + mode + ")";
  }
  return {};
}

std::string hostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || !name[0]) return "localhost";
  return name;
}

void logRuntimeChoice(const std::string& text) {
  syslog(LOG_WARNING, "%s", text.c_str());
  std::fprintf(stderr, "%s\n", text.c_str());
}

// The runtime folder when the session names none: "<tmp>/lumora-<uid>"
// while that is this user's own. Anyone may make that name first in a
// shared temporary folder; the user then gets a folder no one can take
// (mkdtemp), named in a file of the user's own state folder so that all
// the user's programs on this machine meet there. Once made, that folder
// stays the user's runtime folder while it is whole, even when the usual
// name comes free: programs running in it would otherwise lose the new
// ones.
std::string temporaryRuntime() {
  const std::string tmp = folders::temporary();
  const std::string uid = std::to_string(getuid());
  const std::string named = tmp + "/lumora-" + uid;
  const std::string state = xdgBase("XDG_STATE_HOME", ".local/state");
  const std::string recordFolder = state.empty() ? std::string() : state + "/" + kProductFolder;
  const std::string record = recordFolder.empty() ? std::string() : recordFolder + "/runtime-" + hostName();

  static std::mutex mutex;
  static std::map<std::string, std::string> chosenFor;  // named + record -> folder
  static std::set<std::string> told;
  std::lock_guard<std::mutex> hold(mutex);
  const std::string key = named + "\n" + record;
  if (auto it = chosenFor.find(key); it != chosenFor.end() && notOwnRuntime(it->second).empty())
    return it->second;

  // The file's lock makes the user's programs that start together choose
  // one folder.
  int fd = -1;
  if (!record.empty() && makeFolders(recordFolder, 0700)) {
    fd = open(record.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0 && flock(fd, LOCK_EX) != 0) {
      close(fd);
      fd = -1;
    }
  }
  std::string chosen;
  if (fd >= 0) {
    char text[4096] = {};
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    std::string made = n > 0 ? std::string(text, size_t(n)) : std::string();
    while (!made.empty() && (made.back() == '\n' || made.back() == '/')) made.pop_back();
    // Only a folder made by this rule counts.
    if (made.rfind(named + ".", 0) == 0 && notOwnRuntime(made).empty()) chosen = made;
  }
  std::string why;
  if (chosen.empty()) {
    if (mkdir(named.c_str(), 0700) != 0 && errno != EEXIST) {
      why = std::string("it cannot be made: ") + std::strerror(errno);
    } else {
      why = notOwnRuntime(named);
    }
    if (why.empty()) {
      chosen = named;
    } else if (fd >= 0) {
      std::string made = named + ".XXXXXX";
      if (mkdtemp(made.data())) {
        const std::string line = made + "\n";
        if (ftruncate(fd, 0) == 0 && pwrite(fd, line.data(), line.size(), 0) == ssize_t(line.size()) &&
            fdatasync(fd) == 0) {
          chosen = made;
        } else {
          rmdir(made.c_str());
        }
      }
    }
  }
  if (fd >= 0) close(fd);
  if (chosen.empty()) {
    if (told.insert(named).second)
      logRuntimeChoice("lumora: the runtime folder " + named + " cannot be used (" + why +
                       ") and no private one can be made" +
                       (record.empty() ? std::string(": no state folder to name it in") : std::string()));
    return {};
  }
  if (chosen != named && told.insert(chosen).second) {
    if (why.empty()) why = notOwnRuntime(named);
    logRuntimeChoice("lumora: the runtime folder is " + chosen + " (named in " + record + "), not " +
                     named + (why.empty() ? std::string(", which was not this user's own when it was made")
                                          : ": " + why));
  }
  chosenFor[key] = chosen;
  return chosen;
}

bool nameIsHidden(const std::string& name) { return !name.empty() && name[0] == '.'; }

std::string baseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

DWORD attributesOf(const std::string& path, bool hidden) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    SetLastError(win32ErrorFromErrno(errno));
    return INVALID_FILE_ATTRIBUTES;
  }
  return fileAttributesFromMode(st.st_mode, hidden);
}

}  // namespace

DWORD fileAttributesFromMode(unsigned mode, bool hidden) {
  DWORD a = 0;
  if (!(mode & S_IWUSR)) a |= FILE_ATTRIBUTE_READONLY;
  if (hidden) a |= FILE_ATTRIBUTE_HIDDEN;
  if (S_ISDIR(mode)) a |= FILE_ATTRIBUTE_DIRECTORY;
  if (S_ISREG(mode)) a |= FILE_ATTRIBUTE_ARCHIVE;
  // Win32 reports NORMAL only when no other attribute is set.
  return a ? a : FILE_ATTRIBUTE_NORMAL;
}

DWORD win32ErrorFromErrno(int error) {
  switch (error) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: case ELOOP: return ERROR_PATH_NOT_FOUND;
    case EACCES: case EPERM: case EISDIR: case EROFS: case ETXTBSY: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EBUSY: return ERROR_SHARING_VIOLATION;
    case ENOSPC: case EDQUOT: return 112;  // ERROR_DISK_FULL
    case ENOTSUP: return ERROR_NOT_SUPPORTED;
    default: return 31;  // ERROR_GEN_FAILURE
  }
}

HRESULT SHGetFolderPathW(void*, int csidl, HANDLE, DWORD, std::string& path) {
  const bool create = (csidl & CSIDL_FLAG_CREATE) != 0;
  std::string folder;
  // Data folders are private (XDG); the user's own folders are ordinary.
  mode_t mode = 0700;
  switch (csidl & ~CSIDL_FLAG_CREATE) {
    case CSIDL_APPDATA: folder = xdgBase("XDG_DATA_HOME", ".local/share"); break;
    case CSIDL_COMMON_APPDATA: folder = xdgBase("XDG_STATE_HOME", ".local/state"); break;
    case CSIDL_PERSONAL: folder = userDir("DOCUMENTS", "Documents"); mode = 0755; break;
    case CSIDL_DESKTOPDIRECTORY: folder = userDir("DESKTOP", "Desktop"); mode = 0755; break;
    case CSIDL_FAVORITES: {
      const std::string data = xdgBase("XDG_DATA_HOME", ".local/share");
      if (!data.empty()) folder = data + "/Favorites";
      break;
    }
    case CSIDL_SENDTO: {
      const std::string data = xdgBase("XDG_DATA_HOME", ".local/share");
      if (!data.empty()) folder = data + "/" + kProductFolder + "/SendTo";
      break;
    }
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return E_INVALIDARG;
  }
  if (folder.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return E_FAIL;
  }
  path = folder;
  if (isDirectory(folder)) return S_OK;
  if (!create) return S_FALSE;
  return makeFolders(folder, mode) ? S_OK : E_FAIL;
}

BOOL SHGetSpecialFolderPathW(void* hwnd, std::string& path, int csidl, BOOL create) {
  const HRESULT hr =
      SHGetFolderPathW(hwnd, csidl | (create ? CSIDL_FLAG_CREATE : 0), nullptr, 0, path);
  return hr == S_OK ? TRUE : FALSE;
}

namespace folders {

std::string runtime() {
  const std::string base = envAbsolute("XDG_RUNTIME_DIR");
  if (base.empty()) return temporaryRuntime();
  const std::string folder = base + "/" + kProductFolder;
  return makePrivateFolder(folder) ? folder : std::string();
}

int holdUserLock(const std::string& folder, const std::string& name, int waitMs, long* heldBy,
                 std::string* why) {
  *heldBy = 0;
  if (folder.empty() || !makeFolders(folder, 0700)) {
    *why = "no folder for the lock " + name;
    return -1;
  }
  const std::string path = folder + "/" + name + ".lock";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *why = "cannot open " + path + ": " + std::strerror(errno);
    return -1;
  }
  // A holder that was just killed keeps the lock until the kernel has torn
  // it down, while the bus may already start its successor.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  int locked = flock(fd, LOCK_EX | LOCK_NB);
  while (locked != 0 && errno == EWOULDBLOCK && std::chrono::steady_clock::now() < end) {
    usleep(50 * 1000);
    locked = flock(fd, LOCK_EX | LOCK_NB);
  }
  if (locked != 0) {
    const int error = errno;
    char text[32] = {};
    if (error == EWOULDBLOCK && pread(fd, text, sizeof text - 1, 0) > 0) *heldBy = std::atol(text);
    close(fd);
    if (error != EWOULDBLOCK) *why = "cannot lock " + path + ": " + std::strerror(error);
    return -1;
  }
  const std::string pid = std::to_string(getpid());
  if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) < 0) {
    // The id only makes a refusal's message clearer.
  }
  return fd;
}

std::string registry() {
  const std::string config = xdgBase("XDG_CONFIG_HOME", ".config");
  if (config.empty()) return {};
  const std::string folder = config + "/" + kProductFolder + "/registry";
  return makeFolders(folder, 0700) ? folder : std::string();
}

std::string temporary() {
  std::string tmp = envAbsolute("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  while (tmp.size() > 1 && tmp.back() == '/') tmp.pop_back();
  return tmp;
}

std::string privateTemporary(bool create) {
  const std::string cache = xdgBase("XDG_CACHE_HOME", ".cache");
  if (cache.empty()) return {};
  const std::string folder = joinPath(joinPath(cache, kProductFolder), "temp");
  if (create) makeFolders(folder, 0700);
  return folder;
}

std::string executable() {
  std::vector<char> buf(4096);
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || size_t(n) >= buf.size()) return {};
  return std::string(buf.data(), size_t(n));
}

std::string program() {
  const std::string exe = executable();
  const size_t slash = exe.find_last_of('/');
  if (slash == std::string::npos) return {};
  const std::string dir = slash == 0 ? "/" : exe.substr(0, slash);
  if (baseName(dir) == "bin") {
    const size_t up = dir.find_last_of('/');
    return up == 0 ? "/" : dir.substr(0, up);
  }
  return dir;
}

std::string moduleFile(const void* address) {
  if (!address) return executable();
  Dl_info info;
  if (dladdr(address, &info) == 0 || !info.dli_fname || !info.dli_fname[0]) return {};
  std::string file = info.dli_fname;
  // The main program reports the name it was started by; the kernel knows its file.
  if (file.find('/') == std::string::npos) return executable();
  if (file[0] != '/') {
    char* full = realpath(file.c_str(), nullptr);
    if (full) {
      file = full;
      free(full);
    }
  }
  return file;
}

}  // namespace folders

DWORD GetModuleFileNameW(const void* module, std::string& path) {
  const std::string file = folders::moduleFile(module);
  if (file.empty()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  path = file;
  return DWORD(path.size());
}

DWORD GetFileAttributesW(const char* path) {
  if (!path || !*path) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_FILE_ATTRIBUTES;
  }
  return attributesOf(path, nameIsHidden(baseName(path)));
}

DWORD fileAttributesInScope(const std::string& path, const std::string& scopeRoot) {
  bool hidden = nameIsHidden(baseName(path));
  std::string root = scopeRoot;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (!hidden && !root.empty() && path.size() > root.size() &&
      path.compare(0, root.size(), root) == 0 && (root == "/" || path[root.size()] == '/')) {
    // Every component below the root, the file's own name included.
    size_t i = root == "/" ? 1 : root.size() + 1;
    while (i < path.size() && !hidden) {
      const size_t next = path.find('/', i);
      const std::string part = path.substr(i, next == std::string::npos ? std::string::npos : next - i);
      hidden = nameIsHidden(part);
      if (next == std::string::npos) break;
      i = next + 1;
    }
  }
  return attributesOf(path, hidden);
}

BOOL SetFileAttributesW(const char* path, DWORD attributes) {
  struct stat st;
  if (!path || stat(path, &st) != 0) {
    SetLastError(path ? win32ErrorFromErrno(errno) : ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  mode_t mode = st.st_mode & 07777;
  mode = (attributes & FILE_ATTRIBUTE_READONLY) ? (mode & ~S_IWUSR) : (mode | S_IWUSR);
  if (mode != (st.st_mode & 07777) && chmod(path, mode) != 0) {
    SetLastError(win32ErrorFromErrno(errno));
    return FALSE;
  }
  return TRUE;
}

DWORD GetTempPathW(std::string& path) {
  path = folders::temporary();
  if (path.back() != '/') path += '/';
  return DWORD(path.size());
}

UINT GetTempFileNameW(const char* directory, const char* prefix, UINT unique, std::string& path) {
  if (!directory || !*directory) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return 0;
  }
  const std::string pre = std::string(prefix ? prefix : "").substr(0, 3);
  auto nameFor = [&](unsigned n) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%X", n);
    return joinPath(directory, pre + hex + ".tmp");
  };
  if (unique != 0) {
    path = nameFor(unique & 0xFFFF);
    return unique & 0xFFFF;
  }
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  const unsigned start =
      unsigned(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()) & 0xFFFF;
  unsigned n = start;
  do {
    if (n != 0) {
      const std::string candidate = nameFor(n);
      const int fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        close(fd);
        path = candidate;
        return n;
      }
      if (errno != EEXIST) {
        // A name that cannot be made means its folder is missing.
        SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : win32ErrorFromErrno(errno));
        return 0;
      }
    }
    n = (n + 1) & 0xFFFF;
  } while (n != start);
  SetLastError(ERROR_FILE_EXISTS);
  return 0;
}
