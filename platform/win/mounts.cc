/*
 * Turns the kernel's mount table into entries and finds the one that holds a path. The text comes
 * from readMountInfo, parseMountInfo makes a table of it, and mountOf searches that table; the
 * pointer it returns refers into the table and is good only while the table lives unchanged. The
 * only state shared between calls is the test text, which a mutex guards.
 */
#include "platform/win/mounts.h"

#include <fstream>
#include <mutex>
#include <sstream>

namespace mounts {

namespace {

std::string unescapeField(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash without three octal digits after it is copied as it stands; "\040" gives 32, a
    // space.
    if (s[i] == '\\' && i + 3 < s.size()) {
      const std::string oct = s.substr(i + 1, 3);
      if (oct.find_first_not_of("01234567") == std::string::npos) {
        out += char(std::stoi(oct, nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace

std::vector<MountEntry> parseMountInfo(const std::string& text) {
  std::vector<MountEntry> entries;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // id parent major:minor root mount-point options [optional...] - type source ...
    std::stringstream fields(line);
    std::vector<std::string> f;
    std::string field;
    while (fields >> field) f.push_back(field);
    if (f.size() < 7) continue;
    // Six fixed fields come first, so the search for "-" starts at index 6. In "25 1 8:2 / /home
    // rw - ext4 /dev/sda2 rw" it stops there, with the type in f[7] and the source in f[8]; an
    // optional field moves both by one.
    size_t sep = 6;
    while (sep < f.size() && f[sep] != "-") ++sep;
    if (sep + 1 >= f.size()) continue;
    MountEntry e;
    e.root = unescapeField(f[3]);
    e.mountPoint = unescapeField(f[4]);
    e.type = f[sep + 1];
    if (sep + 2 < f.size()) e.source = unescapeField(f[sep + 2]);
    if (sep + 3 < f.size()) e.superOptions = f[sep + 3];
    if (std::sscanf(f[2].c_str(), "%u:%u", &e.major, &e.minor) != 2) e.major = e.minor = 0;
    entries.push_back(std::move(e));
  }
  return entries;
}

namespace {
std::mutex gTestingMutex;
std::optional<std::string> gTestingText;
}  // namespace

bool isNetworkFileSystem(const std::string& type) {
  static const char* const kTypes[] = {
      "nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "afs", "coda", "davfs", "ceph",
      "glusterfs", "lustre", "fuse.sshfs", "fuse.gvfsd-fuse", "fuse.rclone", "fuse.glusterfs"};
  for (const char* t : kTypes)
    if (type == t) return true;
  return false;
}

void setMountInfoForTesting(std::optional<std::string> text) {
  std::lock_guard<std::mutex> lock(gTestingMutex);
  gTestingText = std::move(text);
}

const MountEntry* mountOf(const std::vector<MountEntry>& table, const std::string& path) {
  const MountEntry* found = nullptr;
  for (const auto& mount : table) {
    const std::string& m = mount.mountPoint;
    if (m.empty() || path.compare(0, m.size(), m) != 0) continue;
    // Only whole folder names match: "/mnt/a" does not hold "/mnt/ab", since 'b' follows the
    // prefix. A mount point ending in '/', such as the root, needs no such test.
    if (path.size() != m.size() && m.back() != '/' && path[m.size()] != '/') continue;
    if (!found || m.size() >= found->mountPoint.size()) found = &mount;
  }
  return found;
}

std::string readMountInfo() {
  {
    std::lock_guard<std::mutex> lock(gTestingMutex);
    if (gTestingText) return *gTestingText;
  }
  std::ifstream in("/proc/self/mountinfo", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace mounts
