// Folders that may never be chosen for indexing: the system's own data
// folders, the home and its data folders, trash and lost+found folders of a
// mount, the operating system's folders and the program's folder. The
// folder tree greys them and the folder pages leave them alone.
#pragma once

#include <string>
#include <vector>

#include "platform/win/mounts.h"

// True when `path` is reserved. `userRepository` and `systemRepository` are
// the two data folders (the user's and the installation's; either may be
// empty): they, everything below them and every folder holding them are
// reserved. Paths compare exactly; a trailing "/" changes nothing.
bool isReservedFolder(const std::string& path, const std::string& userRepository,
                      const std::string& systemRepository);

// The same test for many paths: the folders, the environment and the mount
// table are read once, when it is made.
class CReservedFolders {
 public:
  CReservedFolders(const std::string& userRepository, const std::string& systemRepository);
  bool isReserved(const std::string& path) const;

 private:
  struct Entry {
    std::string folder;  // empty: the entry does not apply
    bool prefix;
    bool ancestor;
  };
  std::vector<Entry> fixed_;  // all but the two of the path's mount
  std::vector<mounts::MountEntry> mounts_;
  // Per mount, in the table's order: its "lost+found" and ".Trash".
  std::vector<Entry> mountEntries_;
};
