// The mount table (/proc/self/mountinfo), read by the file helpers (network
// shares) and by the volumes layer (optical media).
#pragma once

#include <string>
#include <vector>

namespace mounts {

struct MountEntry {
  std::string mountPoint;  // unescaped
  std::string root;        // the mounted folder of the file system
  std::string type;        // "iso9660", "nfs4", "fuse.gvfsd-fuse", ...
  std::string source;      // "/dev/sr0", "/dev/loop3", "server:/share", ...
  unsigned major = 0;
  unsigned minor = 0;
};

// The lines of a mountinfo text in their order; malformed lines are left
// out. The octal escapes ("\040") of the path fields are undone.
std::vector<MountEntry> parseMountInfo(const std::string& text);

// /proc/self/mountinfo as text (empty when it cannot be read).
std::string readMountInfo();

}  // namespace mounts
