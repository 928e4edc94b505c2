// The mount table (/proc/self/mountinfo), read by the file helpers (network
// shares) and by the volumes layer (optical media).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace mounts {

struct MountEntry {
  std::string mountPoint;  // unescaped
  std::string root;        // the mounted folder of the file system
  std::string type;        // "iso9660", "nfs4", "fuse.gvfsd-fuse", ...
  std::string source;      // "/dev/sr0", "/dev/loop3", "server:/share", ...
  std::string superOptions;  // "rw,vers=3.1.1,...,port=445,..."
  unsigned major = 0;
  unsigned minor = 0;
};

// The lines of a mountinfo text in their order; malformed lines are left
// out. The octal escapes ("\040") of the path fields are undone.
std::vector<MountEntry> parseMountInfo(const std::string& text);

// /proc/self/mountinfo as text (empty when it cannot be read), or the text
// a test gave.
std::string readMountInfo();
// True for the type of a network file system (NFS, SMB/CIFS, SSHFS, a GVFS
// share...).
bool isNetworkFileSystem(const std::string& type);

// For tests in process: the table every reader of this process sees instead
// of the system's (a mount declared on a local folder); nullopt gives the
// system's back.
void setMountInfoForTesting(std::optional<std::string> text);

// The mount that holds `path` (absolute, normalised): the entry with the
// longest mount point that is the path or one of its folders, later lines
// covering earlier ones; null when none.
const MountEntry* mountOf(const std::vector<MountEntry>& table, const std::string& path);

}  // namespace mounts
