// Paths, folders, temporary files, removal and machine questions.
#include "runtime/files.h"

#include "platform/win/folders.h"
#include "platform/win/kernel.h"
#include "platform/win/mounts.h"
#include "platform/win/registry.h"
#include "runtime/utf16.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <gio/gio.h>
#include <glib.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

namespace {

// Takes paths apart and joins them, finds folders, creates, moves and deletes files, starts
// programs and answers questions about the machine. The functions keep no state of their own. Most
// path pieces come from splitPath, and makePath joins them again. Tests of where a path lies
// compare exact bytes, so normalizePath first cleans the text and then resolves links, unless the
// caller of isPathUnder says that this is done. deleteFiles opens the top folder and leaves the
// walk to deleteFilesIn, which stays on open descriptors.
struct PathParts {
  std::string directory;  // with its trailing "/", or empty
  std::string base;
  std::string extension;  // with its dot, or empty
};

// Cuts at the last slash and then at the last dot of the name; the three pieces joined give the
// path back. "/a/b.tar.gz" becomes "/a/", "b.tar" and ".gz", and "name." has the extension ".". In
// ".profile" the first character that is not a dot is at 1 and the last dot at 0, so the whole
// name is the base.
PathParts splitPath(const std::string& path) {
  PathParts p;
  const size_t slash = path.find_last_of('/');
  std::string name = path;
  if (slash != std::string::npos) {
    p.directory = path.substr(0, slash + 1);
    name = path.substr(slash + 1);
  }
  // Leading dots name hidden files; they never start an extension.
  const size_t first = name.find_first_not_of('.');
  const size_t dot = name.find_last_of('.');
  if (first != std::string::npos && dot != std::string::npos && dot > first) {
    p.base = name.substr(0, dot);
    p.extension = name.substr(dot);
  } else {
    p.base = name;
  }
  return p;
}

// Absolute, with ".", ".." and repeated or trailing slashes removed.
std::string lexicalAbsolute(const std::string& path) {
  std::string full = path;
  if (full.empty() || full[0] != '/') {
    std::vector<char> cwd(4096);
    // Also fails when the current folder's path does not fit the buffer. The empty result passes
    // through normalizePath, and the callers then find no share and no containing root.
    if (!getcwd(cwd.data(), cwd.size())) return {};
    full = std::string(cwd.data()) + "/" + full;
  }
  std::vector<std::string> parts;
  std::stringstream in(full);
  std::string part;
  while (std::getline(in, part, '/')) {
    if (part.empty() || part == ".") continue;
    // At the root there is nothing left to drop, so ".." stays there. "/a/./b//../c/" becomes
    // "/a/c".
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

// Symbolic links of the existing leading part resolved; the rest kept.
std::string canonical(const std::string& absolute) {
  std::string head = absolute;
  std::string tail;
  // Moves one name at a time from head to tail until realpath finds something that exists. If
  // "/link" leads to "/data" and nothing below it exists, "/link/new/x" gives the tails "/x" and
  // "/new/x" and the result "/data/new/x".
  while (true) {
    char* real = realpath(head.c_str(), nullptr);
    if (real) {
      std::string r = real;
      free(real);
      if (tail.empty()) return r;
      // The tail begins with a slash, so putting it after "/" would double the slash.
      return r == "/" ? tail : r + tail;
    }
    const size_t slash = head.find_last_of('/');
    if (slash == std::string::npos || head == "/") return absolute;
    tail = head.substr(slash) + tail;
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

std::string normalizePath(const std::string& path) {
  const std::string absolute = lexicalAbsolute(path);
  return absolute.empty() ? absolute : canonical(absolute);
}

// The prefix must end at a slash or at the end of the path: "/mnt/nas" holds "/mnt/nas/a" but not
// "/mnt/nas2". The folder itself counts here, unlike in isPathUnder.
bool startsWithFolder(const std::string& path, const std::string& folder) {
  if (folder == "/") return !path.empty() && path[0] == '/';
  return path.compare(0, folder.size(), folder) == 0 &&
         (path.size() == folder.size() || path[folder.size()] == '/');
}

// Works on descriptors relative to the folder it opened, each level opened
// without following a link: a folder swapped for a link while the walk runs
// is skipped, never followed out of the tree.
void deleteFilesIn(int folder, const std::string& pattern, bool removeSubdirectories, bool recurse,
                   bool deleteReadOnly) {
  // closedir also closes the descriptor given to fdopendir, while the caller's one is still needed
  // for the calls below, so the listing gets a duplicate.
  const int listing = dup(folder);
  if (listing < 0) return;
  DIR* dir = fdopendir(listing);
  if (!dir) {
    close(listing);
    return;
  }
  // The names are gathered before anything is deleted, so the listing is not read while its folder
  // changes, and it is closed before the walk goes deeper.
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (files_detail::matchesPattern(name, pattern)) names.push_back(name);
  }
  closedir(dir);
  for (const auto& name : names) {
    struct stat st;
    if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (recurse) {
        const int sub = openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Leaves out the removal below as well, so a folder that cannot be opened stays even when
        // it is empty.
        if (sub < 0) continue;
        // Without write permission its entries cannot be unlinked, which a
        // read-only attribute would not prevent.
        if (deleteReadOnly && (st.st_mode & (S_IWUSR | S_IXUSR)) != (S_IWUSR | S_IXUSR))
          fchmod(sub, (st.st_mode & 07777) | S_IWUSR | S_IXUSR);
        deleteFilesIn(sub, pattern, removeSubdirectories, recurse, deleteReadOnly);
        close(sub);
      }
      // Takes away only an empty folder. One that still holds names outside the pattern, or
      // read-only files that were skipped, stays.
      if (removeSubdirectories) unlinkat(folder, name.c_str(), AT_REMOVEDIR);
      continue;
    }
    // A link is removed itself; its target is never touched.
    if (!S_ISLNK(st.st_mode) && !(st.st_mode & S_IWUSR) && !deleteReadOnly) continue;
    unlinkat(folder, name.c_str(), 0);
  }
}

}  // namespace

namespace files_detail {

// Chooses the longest mount point that holds the path and looks at its type only afterwards, so a
// local mount inside a share is not taken for the share. With a local "/" and an NFS mount at
// "/mnt/nas", "/mnt/nas/a" gives "/mnt/nas" and "/home/a" gives an empty text.
std::string networkShareRoot(const std::string& path, const std::string& mountInfo) {
  std::string best, bestType;
  for (const mounts::MountEntry& mount : mounts::parseMountInfo(mountInfo)) {
    if (!startsWithFolder(path, mount.mountPoint)) continue;
    // Later lines of one mount point cover earlier ones.
    if (mount.mountPoint.size() >= best.size()) {
      best = mount.mountPoint;
      bestType = mount.type;
    }
  }
  if (best.empty() || !mounts::isNetworkFileSystem(bestType)) return {};
  if (bestType == "fuse.gvfsd-fuse") {
    // One mount holds every share, each in a folder of its own.
    const size_t start = best == "/" ? 1 : best.size() + 1;
    // The mount folder itself belongs to no share.
    if (path.size() <= start) return {};
    // With the mount at "/g", "/g/docs/a.txt" has start 3 and end 7 and gives "/g/docs". Without a
    // further slash end is npos, and the whole path is the root of the share.
    const size_t end = path.find('/', start);
    return path.substr(0, end);
  }
  return best;
}

bool matchesPattern(const std::string& name, const std::string& pattern) {
  // fnmatch would demand a real dot for "*.*" and so miss a name like "README". With flags 0 its
  // "*" also matches a leading dot, so hidden files are included.
  if (pattern == "*.*" || pattern == "*") return true;
  return fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
}

}  // namespace files_detail

// ---- path pieces

std::string getDirectoryPath(const std::string& path) {
  std::string dir = splitPath(path).directory;
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

std::string getDirectoryPart(const std::string& path) { return splitPath(path).directory; }

std::string getFileName(const std::string& path) {
  const PathParts p = splitPath(path);
  return p.base + p.extension;
}

std::string getFileBaseName(const std::string& path) { return splitPath(path).base; }

std::string getFileExtension(const std::string& path) {
  const std::string ext = splitPath(path).extension;
  return ext.empty() ? ext : ext.substr(1);
}

std::string getDrivePart(const std::string&) { return {}; }

std::string makePath(const std::string& directory, const std::string& name,
                     const std::string& extension) {
  std::string path = directory;
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  if (!extension.empty()) {
    if (extension[0] != '.') path += '.';
    path += extension;
  }
  return path;
}

std::string getShortPath(const std::string& path) {
  struct stat st;
  // stat follows links, so a link whose target is gone counts as missing.
  return !path.empty() && stat(path.c_str(), &st) == 0 ? path : std::string();
}

std::string getLongPath(const std::string& path) { return path; }

bool isUncPath(const std::string& path) { return !getUncShareRoot(path).empty(); }

std::string getUncShareRoot(const std::string& path) {
  // normalizePath would turn an empty path into the current folder and answer for that.
  if (path.empty()) return {};
  return files_detail::networkShareRoot(normalizePath(path),
                                        mounts::readMountInfo());
}

bool isPathUnder(const std::string& root, const std::string& path, bool normalized) {
  std::string r = root, p = path;
  if (!normalized) {
    // Tested before normalizing, which would make the current folder out of an empty text.
    if (r.empty() || p.empty()) return false;
    r = normalizePath(r);
    p = normalizePath(p);
  }
  if (r.empty() || p.empty() || p.size() <= r.size() || p.compare(0, r.size(), r) != 0)
    return false;
  // Keeps "/a/bc" from lying under "/a/b": the character at 4 is "c". A root of "/" has no slash
  // after it in the path, so its own last character is accepted instead.
  return p[r.size()] == '/' || r.back() == '/';
}

// ---- folders

bool isDirectory(const std::string& path) {
  const DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool createDirectories(const std::string& path) {
  if (path.empty()) return false;
  if (isDirectory(path)) return true;
  const std::string parent = getDirectoryPath(path);
  // The result is not needed, since a missing parent makes the mkdir below fail. The comparison
  // with path stops the recursion at "/", which is its own directory.
  if (!parent.empty() && parent != path) createDirectories(parent);
  // Its result is ignored on purpose: if another process creates the folder first, mkdir fails,
  // but the check below still reports success.
  mkdir(path.c_str(), 0700);
  return isDirectory(path);
}

std::string getModuleFileName(const void* address) {
  std::string path;
  return GetModuleFileNameW(address, path) ? path : std::string();
}

std::string getExecutablePath() { return getModuleFileName(nullptr); }

std::string getExecutableDirectory() { return getLongPath(getDirectoryPath(getExecutablePath())); }

std::string getApplicationDataFolder(bool perUser, bool create) {
  std::string base;
  const HRESULT hr =
      SHGetFolderPathW(nullptr, perUser ? CSIDL_APPDATA : CSIDL_COMMON_APPDATA, nullptr, 0, base);
  if (FAILED(hr)) return getExecutableDirectory();
  const std::string folder = makePath(base, kProductFolder, "");
  if (create && !isDirectory(folder)) createDirectories(folder);
  return isDirectory(folder) ? folder : getExecutableDirectory();
}

std::string getUserApplicationDataFolder(bool create) {
  return getApplicationDataFolder(true, create);
}

std::string getCommonApplicationDataFolder(bool create) {
  return getApplicationDataFolder(false, create);
}

namespace {
std::string specialFolder(int csidl) {
  std::string path;
  return SHGetSpecialFolderPathW(nullptr, path, csidl, TRUE) ? path : std::string();
}
}  // namespace

std::string getMyDocumentsFolder() { return specialFolder(CSIDL_PERSONAL); }
std::string getDesktopFolder() { return specialFolder(CSIDL_DESKTOPDIRECTORY); }
std::string getFavoritesFolder() { return specialFolder(CSIDL_FAVORITES); }

// ---- temporary files and removal

std::string createUniqueTempPath(const std::string& directory,
                                 const std::optional<std::string>& prefix,
                                 const std::optional<std::string>& extension, bool asDirectory) {
  const std::string dir = directory.empty() ? folders::temporary() : directory;
  const std::string pre = prefix.value_or("tmp");
  const std::string ext = extension.value_or("tmp");
  std::minstd_rand generator(GetTickCount());
  // Sixteen bits keep the number at four digits. Counting wraps from ffff to 0000, and the loop
  // gives up when it is back at the start, after 65536 names.
  const unsigned start = unsigned(generator()) & 0xFFFF;
  unsigned n = start;
  do {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04x", n);
    const std::string path = makePath(dir, pre + digits, ext);
    n = (n + 1) & 0xFFFF;
    if (asDirectory) {
      if (mkdir(path.c_str(), 0700) == 0) return path;
    } else {
      // O_EXCL fails on an existing name, as mkdir does, so testing and creating are one step and
      // two processes cannot both be given the same file.
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        close(fd);
        return path;
      }
    }
    // Only a taken name is worth another try; a missing or closed folder is not.
    if (errno != EEXIST) return {};
  } while (n != start);
  return {};
}

std::string createTempDirectory(const std::string& directory,
                                const std::optional<std::string>& prefix,
                                const std::optional<std::string>& extension) {
  return createUniqueTempPath(directory, prefix, extension, true);
}

void deleteFiles(const std::string& directory, const std::string& pattern, bool removeDirectory,
                 bool removeSubdirectories, bool recurse, bool deleteReadOnly) {
  // O_NOFOLLOW makes this fail when the last part of the path is a symbolic link, and then nothing
  // is deleted.
  const int folder = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return;
  deleteFilesIn(folder, pattern, removeSubdirectories, recurse, deleteReadOnly);
  close(folder);
  // rmdir fails, without harm, when the walk left anything in the folder.
  if (removeDirectory) rmdir(directory.c_str());
}

std::string moveAside(const std::string& path, const std::string& suffix) {
  for (int n = 0; n < 10000; ++n) {
    const std::string kept = path + suffix + (n ? "." + std::to_string(n) : std::string());
    // RENAME_NOREPLACE joins the test for a taken name and the move in one step. A separate test
    // would leave a gap in which another file could take the name and be overwritten.
    if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE) == 0)
      return kept;
    if (errno != EEXIST) return {};
  }
  // The plain suffix and ".1" to ".9999" are all taken; the caller finds that reason in errno.
  errno = EEXIST;
  return {};
}

// ---- other

bool runProgram(const std::string& program, const std::string& commandLine, bool wait) {
  ProcessStart start;
  start.argv.push_back(program);
  if (!commandLine.empty()) {
    gchar** args = nullptr;
    GError* error = nullptr;
    // Only splits and unquotes; variables and wildcards are not expanded. The text -o "my file"
    // gives the two arguments -o and my file.
    if (!g_shell_parse_argv(commandLine.c_str(), nullptr, &args, &error)) {
      // Blank-only text holds no argument; anything else is malformed.
      const bool empty = error && error->code == G_SHELL_ERROR_EMPTY_STRING;
      g_clear_error(&error);
      if (!empty) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
      }
    }
    // For blank text args is still null, which both this loop and g_strfreev accept.
    for (gchar** a = args; a && *a; ++a) start.argv.push_back(*a);
    g_strfreev(args);
  }
  start.workingDirectory = getDirectoryPath(program);
  DWORD pid = 0;
  HANDLE process = CreateProcessArgv(start, &pid);
  if (!process) return false;
  if (wait) WaitForSingleObject(process, INFINITE);
  // Gives up only this handle; without wait the program runs on.
  CloseHandle(process);
  return true;
}

std::string loadResourceText(const std::string& moduleFile, int, const std::string& name) {
  std::string path = "/com/brevimark/Lumora/res/" + getFileName(moduleFile) + "/";
  // The resource lookup distinguishes case, so "a" to "z" are raised here, and a resource must be
  // stored under its upper-case name to be found.
  for (char c : name) path += (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
  GBytes* bytes = g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!bytes) return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  // g_bytes_get_data can return null for an empty resource, and a std::string must not be built
  // from a null pointer.
  std::string text(data ? data : "", size);
  g_bytes_unref(bytes);
  return text;
}

std::string getServerPath(const std::string& clsidText) {
  HKEY key = nullptr;
  const std::string base = "CLSID\\" + clsidText + "\\";
  // LocalServer32 is tried only when InprocServer32 cannot be opened. An InprocServer32 key that
  // opens but has no readable text gives an empty result.
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, (base + "InprocServer32").c_str(), 0, KEY_READ, &key) !=
          ERROR_SUCCESS &&
      RegOpenKeyExW(HKEY_CLASSES_ROOT, (base + "LocalServer32").c_str(), 0, KEY_READ, &key) !=
          ERROR_SUCCESS)
    return {};
  std::string path;
  DWORD type = 0, size = 0;
  // The first query asks only for type and size, so that the second has a buffer of the right
  // length.
  if (RegQueryValueExW(key, "", nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ) && size > 0) {
    std::vector<BYTE> data(size);
    if (RegQueryValueExW(key, "", nullptr, &type, data.data(), &size) == ERROR_SUCCESS) {
      path.assign(reinterpret_cast<const char*>(data.data()), size);
      // The stored text ends in its zero byte.
      while (!path.empty() && path.back() == '\0') path.pop_back();
    }
  }
  RegCloseKey(key);
  return path;
}

int getBuildNumber() {
  const std::string text = kProductVersionText;
  // "2,1,0,439" has its last comma at 5, so the text from 6 on is "439". Without a comma npos + 1
  // wraps to 0 and the whole text is read.
  const std::string last = text.substr(text.find_last_of(',') + 1);
  char* end = nullptr;
  const long n = std::strtol(last.c_str(), &end, 10);
  return end && *end == '\0' && !last.empty() ? int(n) : 0;
}

bool isLocalHost(const std::string& host) {
  if (g_ascii_strcasecmp(host.c_str(), "localhost") == 0) return true;
  // Short forms are read too, so "127.1" equals 127.0.0.1. A host name is not looked up: it gives
  // INADDR_NONE, so even this machine's own name is normally answered with false.
  const in_addr_t address = inet_addr(host.c_str());
  if (address == inet_addr("127.0.0.1")) return true;
  char name[256] = {};
  // One byte is held back because gethostname need not end a shortened name with a zero.
  if (gethostname(name, sizeof name - 1) != 0) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &list) != 0) return false;
  bool found = false;
  for (addrinfo* a = list; a && !found; a = a->ai_next) {
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) found = inet_addr(text) == address;
  }
  freeaddrinfo(list);
  return found;
}

std::string toLower(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t at = pos;
    char32_t c;
    // The loop relies on nextUtf8 moving pos forward even when it fails; the byte at the old
    // position is then copied as it is.
    if (nextUtf8(text, pos, c)) {
      appendUtf8(out, char32_t(g_unichar_tolower(gunichar(c))));
    } else {
      out += text[at];
    }
  }
  return out;
}

std::string toLowerAscii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return text;
}

std::string appendChar(const std::string& text, char32_t character) {
  std::string out = text;
  appendUtf8(out, character);
  return out;
}

std::string formatNumber(int value, const char* format) {
  char buffer[256];
  const int n = std::snprintf(buffer, sizeof buffer, format ? format : "%d", value);
  return n < 0 ? std::string() : std::string(buffer);
}

std::string sumOfCharacters(const std::string& text) {
  unsigned long long sum = 0;
  // "AB" gives 65 + 66, "131". A character beyond U+FFFF adds both of its surrogates.
  for (char16_t unit : utf8ToUtf16(text)) sum += unit;
  return std::to_string(sum);
}

_bstr_t readTextFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) _com_issue_error(HRESULT_FROM_WIN32(win32ErrorFromErrno(errno)));
  std::string bytes;
  char buffer[65536];
  while (true) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is simply repeated.
      if (errno == EINTR) continue;
      // Saved first, because close may change errno.
      const int error = errno;
      close(fd);
      _com_issue_error(HRESULT_FROM_WIN32(win32ErrorFromErrno(error)));
    }
    if (n == 0) break;
    bytes.append(buffer, size_t(n));
  }
  close(fd);
  // An odd size cannot be whole 16-bit units, so such a file is returned as plain bytes even with
  // the mark.
  if (bytes.size() >= 2 && bytes.size() % 2 == 0 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    std::u16string units;
    units.reserve(bytes.size() / 2 - 1);
    // Starts behind the mark and puts the low byte first: FF FE 41 00 gives the one unit 0x0041,
    // "A". A file with only the mark gives an empty text.
    for (size_t i = 2; i < bytes.size(); i += 2)
      units += char16_t(static_cast<unsigned char>(bytes[i]) |
                        (static_cast<unsigned char>(bytes[i + 1]) << 8));
    return _bstr_t(utf16ToUtf8(units));
  }
  return _bstr_t(std::move(bytes));
}
