// Opening an archived document from its shadow file: the medium is looked
// for among the mounted optical media by label and serial number, in
// mount-table order, and the user is asked to insert it until it is found
// or the user gives up.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qorshell {

// The mounted media as the search sees them; tests replace the members.
struct Volumes {
  // The mount table's text (the format of /proc/self/mounts).
  std::function<std::string()> mountTable;
  // 0 and the medium's label and serial number, or a Win32 error.
  std::function<unsigned long(const std::string& root, std::string* label, uint32_t* serial)>
      volumeInformation;
};
Volumes& volumes();
void resetVolumes();

// The mount points of optical media (iso9660, udf) in the table's order.
std::vector<std::string> mediaRoots(const std::string& mountTable);

// True and the mount point of the first medium whose label and serial
// number are exactly these.
bool findCdromByVolume(const std::string& label, uint32_t serial, std::string* root);

// The member of the medium that a ripped path names, relative to the
// original root; empty when it is not a plain relative path below it
// (empty, absolute after the root, or with a "." or ".." part).
std::string memberPath(const std::string& rippedPath, const std::string& originalRoot);

// The whole entry point.
void openArchive(const std::string& shadowPath);

}  // namespace qorshell
