#include "admin/settings/reservedfolders.h"

#include "platform/win/folders.h"
#include "platform/win/mounts.h"
#include "runtime/files.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace {

std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string homeFolder() {
  const char* home = std::getenv("HOME");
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
  if (folder.empty()) return {};
  return folder == "/" ? "/" + std::string(name) : folder + "/" + name;
}

struct Entry {
  std::string folder;  // empty: the entry does not apply
  bool prefix;
  bool ancestor;
};

bool matches(const std::string& path, const Entry& entry) {
  const std::string& r = entry.folder;
  if (r.empty()) return false;
  // A plain prefix, as "Trash2" is reserved with "Trash".
  if (entry.prefix ? path.compare(0, r.size(), r) == 0 : path == r) return true;
  return entry.ancestor && isPathUnder(path, r, true);
}

}  // namespace

bool isReservedFolder(const std::string& givenPath, const std::string& userRepository,
                      const std::string& systemRepository) {
  if (givenPath.empty()) return false;
  const std::string path = withoutTrailingSlash(getLongPath(givenPath));
  const std::string home = homeFolder();
  const std::string state = shellFolder(CSIDL_COMMON_APPDATA);
  const std::string data = shellFolder(CSIDL_APPDATA);
  const auto table = mounts::parseMountInfo(mounts::readMountInfo());
  const mounts::MountEntry* mount = mounts::mountOf(table, path);
  const std::string mountPoint = mount ? withoutTrailingSlash(mount->mountPoint) : std::string();

  std::vector<Entry> entries = {
      {parentOf(home), false, false},
      {parentOf(state), false, false},
      {state, false, false},
      {joined(state, "Brevimark"), true, false},
      {joined(mountPoint, "lost+found"), true, false},
      {joined(mountPoint, ".Trash"), true, false},
      {joined(data, "Trash"), true, false},
      {home, false, false},
      {data, false, false},
      {joined(data, "Brevimark"), true, false},
      {withoutTrailingSlash(getLongPath(userRepository)), true, true},
      {withoutTrailingSlash(getLongPath(systemRepository)), true, true},
  };
  for (const char* system : {"/proc", "/sys", "/dev", "/run", "/boot", "/etc", "/usr", "/bin", "/sbin", "/lib"})
    entries.push_back({system, true, false});
  entries.push_back({withoutTrailingSlash(getExecutableDirectory()), true, false});
  for (const Entry& entry : entries)
    if (matches(path, entry)) return true;
  return false;
}
