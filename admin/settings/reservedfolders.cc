/*
 * Decides whether a folder may be chosen for indexing by comparing it with a list of reserved
 * folders built once in the constructor. Each entry holds a normalised folder and two flags that
 * widen the exact match to a plain prefix and to the folders above it. isReserved brings the asked
 * path to the same form, tries the two entries of the mount holding it, then the fixed ones. The
 * mount entries are found by position, so mounts_ and mountEntries_ must keep their common order.
 */
#include "admin/settings/reservedfolders.h"

#include "platform/win/folders.h"
#include "platform/win/mounts.h"
#include "runtime/files.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace {

// Keeps a lone "/", so "/data//" becomes "/data" but the root never becomes empty.
std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string homeFolder() {
  const char* home = std::getenv("HOME");
  // A relative HOME is passed over, since the comparisons need absolute paths; the password entry
  // is the fallback.
  if (home && *home == '/') return withoutTrailingSlash(home);
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return withoutTrailingSlash(entry->pw_dir);
  return {};
}

std::string shellFolder(int csidl) {
  std::string path;
  return FAILED(SHGetFolderPathW(nullptr, csidl, nullptr, 0, path)) ? std::string()
                                                                     : withoutTrailingSlash(path);
}

std::string parentOf(const std::string& path) { return path.empty() ? path : getDirectoryPath(path); }

std::string joined(const std::string& folder, const char* name) {
  // An unknown folder stays empty here; otherwise "Trash" would turn into "/Trash", a real path.
  if (folder.empty()) return {};
  return folder == "/" ? "/" + std::string(name) : folder + "/" + name;
}

}  // namespace

CReservedFolders::CReservedFolders(const std::string& userRepository, const std::string& systemRepository)
    : mounts_(mounts::parseMountInfo(mounts::readMountInfo())) {
  const std::string home = homeFolder();
  const std::string state = shellFolder(CSIDL_COMMON_APPDATA);
  const std::string data = shellFolder(CSIDL_APPDATA);
  // Home is an exact entry, so its subfolders stay open unless another entry takes them.
  fixed_ = {
      {parentOf(home), false, false},
      {parentOf(state), false, false},
      {state, false, false},
      {joined(state, "Brevimark"), true, false},
      {joined(data, "Trash"), true, false},
      {home, false, false},
      {data, false, false},
      {joined(data, "Brevimark"), true, false},
      {withoutTrailingSlash(getLongPath(userRepository)), true, true},
      {withoutTrailingSlash(getLongPath(systemRepository)), true, true},
  };
  for (const char* system : {"/proc", "/sys", "/dev", "/run", "/boot", "/etc", "/usr", "/bin", "/sbin", "/lib"})
    fixed_.push_back({system, true, false});
  fixed_.push_back({withoutTrailingSlash(getExecutableDirectory()), true, false});
  for (const auto& mount : mounts_) {
    const std::string point = withoutTrailingSlash(mount.mountPoint);
    mountEntries_.push_back({joined(point, "lost+found"), true, false});
    mountEntries_.push_back({joined(point, ".Trash"), true, false});
  }
}

bool CReservedFolders::isReserved(const std::string& givenPath) const {
  if (givenPath.empty()) return false;
  const std::string path = withoutTrailingSlash(getLongPath(givenPath));
  auto matches = [&](const Entry& entry) {
    const std::string& r = entry.folder;
    // An empty prefix would match each path, as comparing zero characters gives 0.
    if (r.empty()) return false;
    // A plain prefix, as "Trash2" is reserved with "Trash".
    if (entry.prefix ? path.compare(0, r.size(), r) == 0 : path == r) return true;
    return entry.ancestor && isPathUnder(path, r, true);
  };
  // The two of each mount are made once: a path asks only its own mount's.
  if (const mounts::MountEntry* mount = mounts::mountOf(mounts_, path)) {
    // The pointer's distance from the table's start is the mount's index: the third mount, index
    // 2, has entries 4 and 5.
    const size_t at = 2 * size_t(mount - mounts_.data());
    if (matches(mountEntries_[at]) || matches(mountEntries_[at + 1])) return true;
  }
  for (const Entry& entry : fixed_)
    if (matches(entry)) return true;
  return false;
}

bool isReservedFolder(const std::string& path, const std::string& userRepository,
                      const std::string& systemRepository) {
  return CReservedFolders(userRepository, systemRepository).isReserved(path);
}
