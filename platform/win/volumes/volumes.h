// Optical media and their volumes, on Linux.
//
// Stands in for GetLogicalDriveStringsW, GetDriveTypeW,
// GetVolumeInformationW and FindFirstFileW/FindNextFileW/FindClose over a
// medium. A medium is an ISO 9660 volume: a disc the desktop mounted (or an
// image the user mounted), or an image file read without mounting.
//
// A "drive" is the medium's root: the mount point, or the image file's path,
// each followed by "/". The drive list holds the mount points of optical
// media (a /dev/sr* source, or a file system of type iso9660 or udf, loop
// mounts included) in the order of the mount table.
//
// The volume label is the primary volume descriptor's volume identifier
// without its trailing blanks; the serial number is the CRC-32 of that
// descriptor's 2,048 bytes. Every caller (the archiver, the shadow-file
// filter, the shell) reads them through GetVolumeInformationW, so the
// numbers agree whoever asks.
//
// Inside an image, names are the Rock Ridge names, else the Joliet names,
// else the plain ISO 9660 names (lower case, without the version).
//
// Errors: failing calls set the thread's last error (GetLastError) to a
// Win32 code: ERROR_NOT_READY (no medium), ERROR_UNRECOGNIZED_VOLUME (no
// ISO 9660 descriptor), ERROR_DIR_NOT_ROOT (a folder that is not a medium's
// root), ERROR_ACCESS_DENIED, ERROR_FILE_NOT_FOUND, ERROR_NO_MORE_FILES.
#pragma once

#include "platform/win/folders.h"
#include "platform/win/kernel.h"
#include "platform/win/types.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

constexpr UINT DRIVE_UNKNOWN = 0;
constexpr UINT DRIVE_NO_ROOT_DIR = 1;
constexpr UINT DRIVE_REMOVABLE = 2;
constexpr UINT DRIVE_FIXED = 3;
constexpr UINT DRIVE_REMOTE = 4;
constexpr UINT DRIVE_CDROM = 5;

constexpr DWORD kMaxVolumeLabel = 64;
constexpr DWORD FILE_READ_ONLY_VOLUME = 0x00080000;
constexpr DWORD ERROR_READ_FAULT = 30;
constexpr DWORD ERROR_DIR_NOT_ROOT = 144;
constexpr DWORD ERROR_UNRECOGNIZED_VOLUME = 1005;
constexpr DWORD ERROR_FILE_TOO_LARGE = 223;

// The roots of the drive list, each ending in "/" and followed by a NUL,
// the whole list ending in a second NUL. Returns the length without the
// last NUL; when `bufferLength` is too small, the length needed with it
// and nothing is written.
DWORD GetLogicalDriveStringsW(DWORD bufferLength, char* buffer);

// DRIVE_CDROM for a root of the drive list and for "<image file>/" when the
// file holds an ISO 9660 volume. For another mount point (with or without
// its trailing "/"): DRIVE_REMOTE on a network file system, DRIVE_REMOVABLE
// for a block device that says it is removable, DRIVE_FIXED for "/" and a
// local disk's other mounts, DRIVE_UNKNOWN for the rest (a tmpfs...).
// DRIVE_NO_ROOT_DIR for anything that is no mount point.
UINT GetDriveTypeW(const char* rootPath);

// The label (at most kMaxVolumeLabel characters) and serial number of the
// volume whose root is `rootPath` (a drive of the list, or an image file
// with or without its trailing "/"). `maximumComponentLength` gets 255,
// `fileSystemFlags` FILE_READ_ONLY_VOLUME, `fileSystemName` "CDFS". Any
// output may be null.
BOOL GetVolumeInformationW(const char* rootPath, std::string* volumeName, DWORD* serialNumber,
                           DWORD* maximumComponentLength, DWORD* fileSystemFlags,
                           std::string* fileSystemName);

// ---- a medium's listing
constexpr DWORD MAX_PATH = 260;

struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes = 0;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  uint64_t nFileSize = 0;
  std::string cFileName;
  // Set for a symbolic link (Rock Ridge or on a mounted medium); a link is
  // listed but never followed.
  bool isLink = false;
  // The entry's identity on its medium: the inode below a mount point, the
  // first sector of its extent inside an image. A walk tells by it a folder
  // it has been in already (an image's record may point at any folder).
  uint64_t fileIndex = 0;
};

namespace volumes {
// Whether a name read from a medium can stand as one file name below a
// folder: not empty, not "." or "..", without "/" and without control
// characters (C0, DEL, C1), which would forge lines wherever the name is
// written out.
// Entries of an image with any other name are left out of its listing,
// whichever of its name tables gave the name.
bool isListableName(const std::string& name);
}  // namespace volumes


// `pattern` is a folder of a medium followed by "/*" or "/*.*" (the only
// patterns a medium's walk uses): "<mount point>/trip/*" or
// "<image file>/trip/*". Below a mount point the folder is listed with
// lstat and entries on another file system are left out; inside an image
// with libiso9660, without the entries whose names are not listable. The
// listing holds "." and "..", as Win32's does.
// INVALID_HANDLE_VALUE on failure. The handle is closed with FindClose.
HANDLE FindFirstFileW(const char* pattern, WIN32_FIND_DATAW* data);
BOOL FindNextFileW(HANDLE handle, WIN32_FIND_DATAW* data);
BOOL FindClose(HANDLE handle);

// ---- a member as a readable file
namespace volumes {

// A file of a medium that can be opened by path for as long as the object
// lives: below a mount point, the checked path itself (links resolved, still
// on the medium); inside an image, a private temporary copy (mode 0400)
// under its own name in this process's "arc" folder of the private
// temporary folder (in a folder of its own there while another copy of that
// name is held), removed when the object goes; the process's folder goes
// when the process ends, or with the sweep of dead folders when it was
// killed. Copies of members larger than kMaxMemberBytes are refused; a link
// inside an image is never followed (ERROR_ACCESS_DENIED, as for a path
// that leaves the medium).
class MediumFile {
 public:
  ~MediumFile();
  MediumFile(const MediumFile&) = delete;
  MediumFile& operator=(const MediumFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  friend std::unique_ptr<MediumFile> openMediumFile(const std::string&, const std::string&, DWORD*);
  MediumFile() = default;
  std::string path_;
  bool copy_ = false;
  std::string folder_;  // a copy's own folder, when it has one
};

constexpr uint64_t kMaxMemberBytes = uint64_t(1) << 30;

// `path` is a file of the medium whose root is `rootPath`: "<root>trip/a.txt".
// Null with the Win32 error in `error` when it is no file of that medium.
std::unique_ptr<MediumFile> openMediumFile(const std::string& rootPath, const std::string& path,
                                           DWORD* error);

// The image file of a root "<image file>/" (or without the slash); empty
// when `rootPath` is no file holding an ISO 9660 volume.
std::string imageOfRoot(const std::string& rootPath);

}  // namespace volumes

// The entry points behind the calls, fed a mount table and the device and
// sysfs folders (tests give fixtures: "<dev>/sr0", "<sys>/block/loop0/loop/
// backing_file" and ".../offset").
namespace volumes_detail {

struct System {
  std::string mountInfo;
  std::string devFolder = "/dev";
  std::string sysFolder = "/sys";
};

// The current system (/proc/self/mountinfo, /dev, /sys).
System currentSystem();

// The drive list of `system`, each root ending in "/".
std::vector<std::string> opticalDrives(const System& system);

// GetDriveTypeW's answer on `system`.
UINT driveType(const System& system, const std::string& rootPath);
// For tests in process: the sysfs folder GetDriveTypeW reads ("/sys" when
// empty).
void setSysFolderForTesting(const std::string& folder);

// Label and serial of `rootPath` on `system`; 0 or a Win32 error code.
DWORD volumeInformation(const System& system, const std::string& rootPath, std::string* label,
                        DWORD* serial);

// Label and serial from the primary volume descriptor at `offset` bytes
// into `file` (sector 16 of the volume); 0 or a Win32 error code.
DWORD readDescriptor(const std::string& file, uint64_t offset, std::string* label, DWORD* serial);

}  // namespace volumes_detail
