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

// The volume calls as the search makes them; tests replace the members.
// They have the shape of the volumes layer's GetLogicalDriveStringsW,
// GetDriveTypeW and GetVolumeInformationW (roots end in "/").
struct Volumes {
  // The roots of the optical drives, in mount-table order.
  std::function<std::vector<std::string>()> drives;
  // DRIVE_CDROM (5) for a medium's root, a disc image's included.
  std::function<unsigned(const std::string& root)> driveType;
  // 0 and the medium's label and serial number, or a Win32 error.
  std::function<unsigned long(const std::string& root, std::string* label, uint32_t* serial)>
      volumeInformation;
};
Volumes& volumes();
void resetVolumes();

// True and the root of the first medium whose label and serial number are
// exactly these: the drives in their order, then `imageRoot` (the image
// that the shadow file's "original-root-path" names) when it is a medium.
bool findCdromByVolume(const std::string& label, uint32_t serial, std::string* root,
                       const std::string& imageRoot = {});

// The member of the medium that a ripped path names, relative to the
// original root; empty when it is not a plain relative path below it
// (empty, absolute after the root, or with a "." or ".." part).
std::string memberPath(const std::string& rippedPath, const std::string& originalRoot);

// The whole entry point.
void openArchive(const std::string& shadowPath);

}  // namespace qorshell
