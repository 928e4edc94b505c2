#include "platform/win/volumes/volumes.h"

#include "platform/win/fileattributes.h"
#include "platform/win/mounts.h"

#include <cdio/iso9660.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

namespace {

constexpr uint64_t kSector = 2048;

std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string withTrailingSlash(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

std::string firstLine(const std::string& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

DWORD openError(int error) {
  switch (error) {
    case ENOMEDIUM: case ENXIO: case ENODEV: return ERROR_NOT_READY;
    case EACCES: case EPERM: return ERROR_ACCESS_DENIED;
    default: return win32ErrorFromErrno(error);
  }
}

bool isOpticalMount(const mounts::MountEntry& mount) {
  return mount.source.rfind("/dev/sr", 0) == 0 || mount.type == "iso9660" || mount.type == "udf";
}

// The mount whose mount point is `root` (later lines cover earlier ones).
const mounts::MountEntry* mountAt(const std::vector<mounts::MountEntry>& table, const std::string& root) {
  const mounts::MountEntry* found = nullptr;
  for (const auto& mount : table)
    if (mount.mountPoint == root) found = &mount;
  return found;
}

FILETIME fileTimeFromUnix(int64_t seconds, int64_t nanoseconds = 0) {
  return fileTimeFromTicks(uint64_t(seconds * 10000000 + nanoseconds / 100) + kFileTimeUnixEpoch);
}

// ---- listings

struct Listing {
  std::vector<WIN32_FIND_DATAW> entries;
  size_t next = 0;
};

std::mutex g_handlesLock;
std::set<Listing*>& liveHandles() {
  static std::set<Listing*> handles;
  return handles;
}

// A folder below a mount point: entries on another file system (a mount
// inside the medium) are left out, links are listed as links.
DWORD listFolder(const std::string& folder, Listing* listing) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return win32ErrorFromErrno(errno);
  struct stat self{};
  fstat(fd, &self);
  DIR* dir = fdopendir(fd);
  if (!dir) {
    const int error = errno;
    close(fd);
    return win32ErrorFromErrno(error);
  }
  while (const dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    struct stat st{};
    if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool dot = name == "." || name == "..";
    if (!dot && st.st_dev != self.st_dev) continue;
    WIN32_FIND_DATAW d;
    d.cFileName = name;
    d.isLink = S_ISLNK(st.st_mode);
    d.fileIndex = uint64_t(st.st_ino);
    d.dwFileAttributes = fileAttributesFromMode(st.st_mode, !dot && name[0] == '.');
    d.nFileSize = S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0;
    d.ftLastWriteTime = fileTimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    d.ftLastAccessTime = fileTimeFromUnix(st.st_atim.tv_sec, st.st_atim.tv_nsec);
    d.ftCreationTime = d.ftLastWriteTime;
    listing->entries.push_back(std::move(d));
  }
  closedir(dir);
  return ERROR_SUCCESS;
}

// An open image: Rock Ridge names when the image has them, else Joliet,
// else the plain names.
struct Image {
  iso9660_t* iso = nullptr;
  bool rockRidge = false;
  uint8_t jolietLevel = 0;
  ~Image() {
    if (iso) iso9660_close(iso);
  }
  bool open(const std::string& file) {
    iso = iso9660_open_ext(file.c_str(), ISO_EXTENSION_ROCK_RIDGE);
    if (!iso) return false;
    if (iso9660_have_rr(iso, 0) == yep) {
      rockRidge = true;
      return true;
    }
    iso9660_close(iso);
    iso = iso9660_open_ext(file.c_str(), ISO_EXTENSION_ALL);
    if (!iso) return false;
    jolietLevel = iso9660_ifs_get_joliet_level(iso);
    return true;
  }
  std::string nameOf(const iso9660_stat_t* st) const {
    const std::string raw = st->filename;
    if (raw == "." || raw == ".." || rockRidge) return raw;
    std::string out(raw.size() + 1, '\0');
    iso9660_name_translate_ext(raw.c_str(), out.data(), jolietLevel);
    out.resize(std::strlen(out.c_str()));
    return out;
  }
};

bool rockTime(const iso_rock_time_t& t, FILETIME* out) {
  if (!t.b_used) return false;
  struct tm tm{};
  bool ok = t.b_longdate ? iso9660_get_ltime(&t.t.ltime, &tm) : iso9660_get_dtime(&t.t.dtime, false, &tm);
  if (!ok) return false;
  *out = fileTimeFromUnix(timegm(&tm));
  return true;
}

// mktime's answer without its reading the zone file again for every call
// (localtime_r reads it once): the offset at the time, checked once more
// for a time on the other side of a change of offset.
int64_t localToUnix(const struct tm& local) {
  struct tm fields = local;
  const int64_t asUtc = timegm(&fields);
  struct tm probe{};
  time_t t = time_t(asUtc);
  if (!localtime_r(&t, &probe)) return asUtc;
  t = time_t(asUtc - probe.tm_gmtoff);
  if (localtime_r(&t, &probe) && int64_t(t) + probe.tm_gmtoff != asUtc) t = time_t(asUtc - probe.tm_gmtoff);
  return int64_t(t);
}

WIN32_FIND_DATAW entryOf(const Image& image, const iso9660_stat_t* st) {
  WIN32_FIND_DATAW d;
  d.cFileName = image.nameOf(st);
  d.fileIndex = uint64_t(st->lsn);
  const bool dir = st->type == iso9660_stat_s::_STAT_DIR;
  unsigned mode = dir ? (S_IFDIR | 0555) : (S_IFREG | 0444);
  if (image.rockRidge && st->rr.b3_rock == yep) {
    d.isLink = S_ISLNK(st->rr.st_mode) || st->rr.psz_symlink != nullptr;
    if (d.isLink) mode = S_IFLNK | 0777;
  }
  d.dwFileAttributes = fileAttributesFromMode(mode, false);
  d.nFileSize = dir ? 0 : st->size;
  // The directory record's time is local time as libiso9660 gives it.
  d.ftLastWriteTime = fileTimeFromUnix(localToUnix(st->tm));
  d.ftLastAccessTime = d.ftLastWriteTime;
  if (image.rockRidge && st->rr.b3_rock == yep) {
    rockTime(st->rr.modify, &d.ftLastWriteTime);
    if (!rockTime(st->rr.access, &d.ftLastAccessTime)) d.ftLastAccessTime = d.ftLastWriteTime;
  }
  d.ftCreationTime = d.ftLastWriteTime;
  return d;
}

uint32_t le32(const unsigned char* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Reads `length` bytes at `offset` into the extent that starts at `lsn`.
bool readExtent(iso9660_t* iso, lsn_t lsn, uint64_t offset, uint64_t length, std::vector<unsigned char>* out) {
  const uint64_t first = offset / kSector, last = (offset + length + kSector - 1) / kSector;
  if (length == 0 || last - first > 4096) return false;
  std::vector<unsigned char> data(size_t(last - first) * kSector);
  if (iso9660_iso_seek_read(iso, data.data(), lsn_t(lsn + first), long(last - first)) < long(data.size()))
    return false;
  out->assign(data.begin() + long(offset - first * kSector), data.begin() + long(offset - first * kSector + length));
  return true;
}

// What the Rock Ridge names of one folder may cost: a name is a file name
// (255 bytes), a continuation area is at most one sector and a name's chain
// never comes back to a block it read, and the continuation data that one
// folder's records may read together is bounded. An image is outside input:
// a few kilobytes of it can name the same large area again and again.
constexpr size_t kMaxRockRidgeName = 255;
constexpr int kMaxContinuations = 8;
constexpr uint64_t kFolderSystemUseBudget = uint64_t(4) << 20;

struct RockRidgeWalk {
  uint64_t budget = kFolderSystemUseBudget;  // what is left for the folder
  std::vector<uint32_t> blocks;              // of the name being read
};

// Appends the Rock Ridge name in a system use area and the continuation
// areas it leads to. False when the chain breaks a bound: the name read so
// far is then not the record's name.
bool appendRockRidgeName(iso9660_t* iso, const unsigned char* area, size_t length, std::string* name,
                         RockRidgeWalk& walk) {
  uint32_t ceBlock = 0, ceOffset = 0, ceLength = 0;
  for (size_t i = 0; i + 4 <= length;) {
    const unsigned entryLength = area[i + 2];
    if (entryLength < 4 || i + entryLength > length) break;
    if (area[i] == 'N' && area[i + 1] == 'M' && entryLength >= 5) {
      if (!(area[i + 4] & 6)) {  // not "." or ".."
        const size_t room = kMaxRockRidgeName - std::min(name->size(), kMaxRockRidgeName);
        name->append(reinterpret_cast<const char*>(area + i + 5), std::min<size_t>(entryLength - 5, room));
      }
    } else if (area[i] == 'C' && area[i + 1] == 'E' && entryLength >= 28) {
      ceBlock = le32(area + i + 4);
      ceOffset = le32(area + i + 12);
      ceLength = le32(area + i + 20);
    } else if (area[i] == 'S' && area[i + 1] == 'T') {
      break;
    }
    i += entryLength;
  }
  if (ceLength == 0) return true;
  if (ceOffset >= kSector || ceLength > kSector - ceOffset || walk.blocks.size() >= size_t(kMaxContinuations) ||
      std::find(walk.blocks.begin(), walk.blocks.end(), ceBlock) != walk.blocks.end() || walk.budget < kSector)
    return false;
  walk.blocks.push_back(ceBlock);
  walk.budget -= kSector;
  std::vector<unsigned char> more;
  return readExtent(iso, lsn_t(ceBlock), ceOffset, ceLength, &more) &&
         appendRockRidgeName(iso, more.data(), more.size(), name, walk);
}

// The Rock Ridge names of a folder's records in their order (empty for "."
// and ".." and for a name whose continuation breaks a bound). libiso9660
// cuts a name that goes on in a continuation area.
std::vector<std::string> rockRidgeNames(iso9660_t* iso, lsn_t lsn, uint32_t size) {
  std::vector<unsigned char> data;
  if (!readExtent(iso, lsn, 0, size, &data)) return {};
  std::vector<std::string> names;
  RockRidgeWalk walk;
  for (size_t pos = 0; pos < data.size();) {
    const unsigned length = data[pos];
    if (length == 0) {
      pos = (pos / kSector + 1) * kSector;
      continue;
    }
    if (length < 34 || pos + length > data.size()) return {};
    const unsigned nameLength = data[pos + 32];
    const size_t area = 33 + nameLength + (nameLength % 2 == 0 ? 1 : 0);
    std::string name;
    walk.blocks.clear();
    if (area < length && !appendRockRidgeName(iso, data.data() + pos + area, length - area, &name, walk))
      name.clear();
    names.push_back(std::move(name));
    pos += length;
  }
  return names;
}

struct ImageEntry {
  WIN32_FIND_DATAW data;
  std::string rawName;  // libiso9660's name, for its paths
  bool folder = false;
  bool file = false;
  lsn_t lsn = 0;
  uint32_t size = 0;
};

// The entries of the folder that libiso9660 calls `rawPath`.
bool readImageFolder(const Image& image, const std::string& rawPath, std::vector<ImageEntry>* out) {
  out->clear();
  CdioList_t* entries = iso9660_ifs_readdir(image.iso, rawPath.c_str());
  if (!entries) return false;
  lsn_t self = 0;
  uint32_t selfSize = 0;
  for (CdioListNode_t* node = _cdio_list_begin(entries); node; node = _cdio_list_node_next(node)) {
    auto* st = static_cast<iso9660_stat_t*>(_cdio_list_node_data(node));
    ImageEntry e;
    e.data = entryOf(image, st);
    e.rawName = st->filename;
    e.folder = st->type == iso9660_stat_s::_STAT_DIR && !e.data.isLink;
    e.file = st->type == iso9660_stat_s::_STAT_FILE && !e.data.isLink;
    e.lsn = st->lsn;
    e.size = st->size;
    if (e.rawName == "." && out->empty()) {
      self = st->lsn;
      selfSize = st->size;
    }
    out->push_back(std::move(e));
  }
  iso9660_filelist_free(entries);
  // The folder's own two records come first; a later record of either name
  // is another disc's idea.
  const auto isDot = [&](size_t i) {
    return i < 2 && ((*out)[i].rawName == "." || (*out)[i].rawName == "..");
  };
  if (image.rockRidge && selfSize > 0) {
    const std::vector<std::string> names = rockRidgeNames(image.iso, self, selfSize);
    if (names.size() == out->size())
      for (size_t i = 0; i < names.size(); ++i)
        if (!names[i].empty() && !isDot(i)) (*out)[i].data.cFileName = names[i];
  }
  // A name that is no single file name ("../x", "a/b", a NUL) would let a
  // reader of the listing name a path outside the folder it copies into.
  std::vector<ImageEntry> kept;
  for (size_t i = 0; i < out->size(); ++i)
    if (isDot(i) || volumes::isListableName((*out)[i].data.cFileName)) kept.push_back(std::move((*out)[i]));
  out->swap(kept);
  return true;
}

// Folders already read from one image, by libiso9660's path.
using FolderCache = std::map<std::string, std::vector<ImageEntry>>;

// Finds a path of listed names ("/trip/day1.txt"), each part but the last a
// folder; nothing is followed through a link. ERROR_SUCCESS, or the code.
// With `cache`, folders are read from the image once.
DWORD findImageEntry(const Image& image, const std::string& inner, std::string* rawPath, ImageEntry* found,
                     FolderCache* cache = nullptr) {
  *rawPath = "/";
  std::vector<ImageEntry> read;
  ImageEntry current;
  current.folder = true;
  current.data.cFileName = "/";
  for (size_t start = 1; start < inner.size();) {
    size_t end = inner.find('/', start);
    if (end == std::string::npos) end = inner.size();
    const std::string part = inner.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    if (!current.folder) return current.data.isLink ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND;
    const std::vector<ImageEntry>* listed = nullptr;
    if (cache) {
      auto kept = cache->find(*rawPath);
      if (kept == cache->end()) {
        if (!readImageFolder(image, *rawPath, &read)) return ERROR_PATH_NOT_FOUND;
        if (cache->size() >= 256) cache->clear();
        kept = cache->emplace(*rawPath, std::move(read)).first;
      }
      listed = &kept->second;
    } else {
      if (!readImageFolder(image, *rawPath, &read)) return ERROR_PATH_NOT_FOUND;
      listed = &read;
    }
    const std::vector<ImageEntry>& entries = *listed;
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const ImageEntry& e) { return e.data.cFileName == part && part != "." && part != ".."; });
    if (it == entries.end()) return ERROR_FILE_NOT_FOUND;
    current = *it;
    if (current.folder) *rawPath = withTrailingSlash(*rawPath) + current.rawName;
  }
  if (found) *found = current;
  return ERROR_SUCCESS;
}

DWORD listImageFolder(const std::string& file, const std::string& inner, Listing* listing) {
  Image image;
  if (!image.open(file)) return ERROR_UNRECOGNIZED_VOLUME;
  std::string rawPath;
  ImageEntry folder;
  DWORD error = findImageEntry(image, inner, &rawPath, &folder);
  if (error != ERROR_SUCCESS) return error == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : error;
  if (!folder.folder) return ERROR_DIRECTORY;
  std::vector<ImageEntry> entries;
  if (!readImageFolder(image, rawPath, &entries)) return ERROR_PATH_NOT_FOUND;
  for (auto& e : entries) listing->entries.push_back(std::move(e.data));
  return ERROR_SUCCESS;
}

// Splits a path into the image file it lies in and the path inside it
// ("/" for the root). False when no part of the path is an image file.
bool splitImagePath(const std::string& path, std::string* file, std::string* inner) {
  std::string prefix;
  size_t pos = 0;
  while (pos < path.size()) {
    size_t slash = path.find('/', pos + 1);
    if (slash == std::string::npos) slash = path.size();
    prefix = path.substr(0, slash);
    struct stat st{};
    if (stat(prefix.c_str(), &st) != 0) return false;
    if (S_ISREG(st.st_mode)) {
      *file = prefix;
      *inner = slash < path.size() ? path.substr(slash) : "/";
      return true;
    }
    if (!S_ISDIR(st.st_mode)) return false;
    pos = slash;
  }
  return false;
}

// ---- temporary copies

bool isCopyFolderName(const std::string& name) {
  return name.size() == 7 && name.compare(0, 3, "arc") == 0 &&
         std::all_of(name.begin() + 3, name.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

void removeTree(const std::string& folder) {
  DIR* d = opendir(folder.c_str());
  if (d) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = folder + "/" + name;
      struct stat st{};
      if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        chmod(path.c_str(), 0700);
        removeTree(path);
      } else {
        unlink(path.c_str());
      }
    }
    closedir(d);
  }
  rmdir(folder.c_str());
}

// Copy folders of processes that are gone: a live one holds a shared lock.
void removeDeadCopyFolders(const std::string& temp) {
  DIR* d = opendir(temp.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d))
    if (isCopyFolderName(e->d_name)) names.push_back(e->d_name);
  closedir(d);
  for (const std::string& name : names) {
    const std::string path = temp + "/" + name;
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st{};
    if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && flock(fd, LOCK_EX | LOCK_NB) == 0) removeTree(path);
    close(fd);
  }
}

// This process's folder of copies in a temporary folder, made at its first
// copy and held (a shared lock) until the process ends. Making it sweeps
// the dead folders, under a lock that all processes take for that alone.
class CopyFolder {
 public:
  ~CopyFolder() { drop(); }

  // The folder in `temp`, made again when `temp` changed or the folder was
  // removed meanwhile; empty when it cannot be made.
  std::string in(const std::string& temp) {
    std::lock_guard<std::mutex> hold(lock_);
    struct stat st{};
    if (!path_.empty() && temp_ == temp && fstat(held_, &st) == 0 && st.st_nlink > 0) return path_;
    drop();
    const int guard = open((temp + "/medium-copies.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (guard >= 0) flock(guard, LOCK_EX);
    // Folders of copies whose process died (a killed filter host) go first.
    removeDeadCopyFolders(temp);
    // "arc" and four hexadecimal digits, the names the sweep knows.
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      char name[8];
      std::snprintf(name, sizeof name, "arc%04X", unsigned(arc4random() & 0xFFFF));
      const std::string candidate = temp + "/" + name;
      if (mkdir(candidate.c_str(), 0700) == 0) path_ = candidate;
      else if (errno != EEXIST) break;
    }
    if (!path_.empty()) {
      held_ = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (held_ >= 0) flock(held_, LOCK_SH);
      temp_ = temp;
    }
    if (guard >= 0) close(guard);
    return path_;
  }

 private:
  void drop() {
    if (!path_.empty()) removeTree(path_);
    if (held_ >= 0) close(held_);
    path_.clear();
    held_ = -1;
  }
  std::mutex lock_;
  std::string temp_, path_;
  int held_ = -1;
};

CopyFolder& copyFolder() {
  static CopyFolder folder;
  return folder;
}

// The image whose members were copied last, kept open with the folders
// read from it: a filter host copies one image's members one after another.
struct KeptImage {
  std::string file;
  struct stat identity{};
  Image image;
  FolderCache folders;
};

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

std::mutex gKeptImageLock;
std::unique_ptr<KeptImage> gKeptImage;

}  // namespace

// ---------------------------------------------------------------- details
namespace volumes_detail {

namespace {
std::mutex gSysFolderMutex;
std::string gSysFolder;

// The device's own "removable" flag, or its disk's for a partition.
bool isRemovableDevice(const System& system, const std::string& source) {
  if (source.rfind("/dev/", 0) != 0) return false;
  const std::string name = source.substr(5);
  if (name.empty() || name.find('/') != std::string::npos) return false;
  for (const std::string& file : {system.sysFolder + "/class/block/" + name + "/removable",
                                  system.sysFolder + "/class/block/" + name + "/../removable"}) {
    std::ifstream in(file);
    char flag = 0;
    if (in >> flag) return flag == '1';
  }
  return false;
}
}  // namespace

void setSysFolderForTesting(const std::string& folder) {
  std::lock_guard<std::mutex> lock(gSysFolderMutex);
  gSysFolder = folder;
}

System currentSystem() {
  System system;
  system.mountInfo = mounts::readMountInfo();
  std::lock_guard<std::mutex> lock(gSysFolderMutex);
  if (!gSysFolder.empty()) system.sysFolder = gSysFolder;
  return system;
}

UINT driveType(const System& system, const std::string& rootPath) {
  if (rootPath.empty()) return DRIVE_NO_ROOT_DIR;
  const std::string root = withTrailingSlash(rootPath);
  for (const auto& drive : opticalDrives(system))
    if (drive == root) return DRIVE_CDROM;
  if (!volumes::imageOfRoot(rootPath).empty()) return DRIVE_CDROM;
  const std::string point = root.size() > 1 ? root.substr(0, root.size() - 1) : root;
  const auto table = mounts::parseMountInfo(system.mountInfo);
  const mounts::MountEntry* mount = mountAt(table, point);
  if (!mount) return point == "/" ? DRIVE_FIXED : DRIVE_NO_ROOT_DIR;
  if (mounts::isNetworkFileSystem(mount->type)) return DRIVE_REMOTE;
  if (isRemovableDevice(system, mount->source)) return DRIVE_REMOVABLE;
  if (point == "/" || mount->source.rfind("/dev/", 0) == 0) return DRIVE_FIXED;
  return DRIVE_UNKNOWN;
}

std::vector<std::string> opticalDrives(const System& system) {
  std::vector<std::string> drives;
  for (const auto& mount : mounts::parseMountInfo(system.mountInfo)) {
    if (!isOpticalMount(mount)) continue;
    const std::string root = withTrailingSlash(mount.mountPoint);
    if (std::find(drives.begin(), drives.end(), root) == drives.end()) drives.push_back(root);
  }
  return drives;
}

DWORD readDescriptor(const std::string& file, uint64_t offset, std::string* label, DWORD* serial) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return openError(errno);
  unsigned char sector[kSector];
  DWORD result = ERROR_UNRECOGNIZED_VOLUME;
  // The descriptors start at sector 16; a boot record may come first.
  for (uint64_t n = 16; n < 32; ++n) {
    const ssize_t got = pread(fd, sector, kSector, off_t(offset + n * kSector));
    if (got < 0) {
      result = openError(errno);
      break;
    }
    if (size_t(got) != kSector || std::memcmp(sector + 1, "CD001", 5) != 0 || sector[0] == 255) break;
    if (sector[0] != 1) continue;
    std::string name(reinterpret_cast<const char*>(sector + 40), 32);
    name.erase(std::find(name.begin(), name.end(), '\0'), name.end());
    while (!name.empty() && name.back() == ' ') name.pop_back();
    if (label) *label = name;
    if (serial) *serial = DWORD(crc32(0L, sector, kSector));
    result = ERROR_SUCCESS;
    break;
  }
  close(fd);
  return result;
}

DWORD volumeInformation(const System& system, const std::string& rootPath, std::string* label,
                        DWORD* serial) {
  if (rootPath.empty() || rootPath[0] != '/') return ERROR_INVALID_NAME;
  const std::string root = withoutTrailingSlash(rootPath);
  struct stat st{};
  if (stat(root.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return readDescriptor(root, 0, label, serial);
  const auto table = mounts::parseMountInfo(system.mountInfo);
  const mounts::MountEntry* mount = mountAt(table, root);
  if (!mount || !isOpticalMount(*mount)) {
    if (mount) return ERROR_UNRECOGNIZED_VOLUME;
    if (stat(root.c_str(), &st) != 0) return win32ErrorFromErrno(errno);
    return ERROR_DIR_NOT_ROOT;
  }
  if (mount->source.rfind("/dev/", 0) != 0) return ERROR_UNRECOGNIZED_VOLUME;
  const std::string device = mount->source.substr(5);
  if (device.rfind("loop", 0) == 0 && device.find('/') == std::string::npos) {
    // A mounted image: its file is read, not the loop device (which only
    // the disk group may open).
    const std::string loop = system.sysFolder + "/block/" + device + "/loop/";
    const std::string backing = firstLine(loop + "backing_file");
    if (backing.empty()) return ERROR_NOT_READY;
    uint64_t offset = 0;
    try {
      const std::string text = firstLine(loop + "offset");
      if (!text.empty()) offset = std::stoull(text);
    } catch (...) {
      return ERROR_NOT_READY;
    }
    return readDescriptor(backing, offset, label, serial);
  }
  return readDescriptor(system.devFolder + "/" + device, 0, label, serial);
}

}  // namespace volumes_detail

// ---------------------------------------------------------------- drives

DWORD GetLogicalDriveStringsW(DWORD bufferLength, char* buffer) {
  std::string list;
  for (const auto& drive : volumes_detail::opticalDrives(volumes_detail::currentSystem())) {
    list += drive;
    list += '\0';
  }
  if (list.size() + 1 > bufferLength || !buffer) return DWORD(list.size() + 1);
  std::memcpy(buffer, list.data(), list.size());
  buffer[list.size()] = '\0';
  SetLastError(ERROR_SUCCESS);
  return DWORD(list.size());
}

UINT GetDriveTypeW(const char* rootPath) {
  return volumes_detail::driveType(volumes_detail::currentSystem(), rootPath ? rootPath : "");
}

BOOL GetVolumeInformationW(const char* rootPath, std::string* volumeName, DWORD* serialNumber,
                           DWORD* maximumComponentLength, DWORD* fileSystemFlags,
                           std::string* fileSystemName) {
  std::string label;
  DWORD serial = 0;
  // An image file's root needs no mount table (read per call otherwise).
  const std::string root = rootPath ? rootPath : "";
  const std::string file = withoutTrailingSlash(root);
  struct stat st{};
  const DWORD error = !root.empty() && root[0] == '/' && stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)
                          ? volumes_detail::readDescriptor(file, 0, &label, &serial)
                          : volumes_detail::volumeInformation(volumes_detail::currentSystem(), root, &label, &serial);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  if (label.size() > kMaxVolumeLabel) label.resize(kMaxVolumeLabel);
  if (volumeName) *volumeName = label;
  if (serialNumber) *serialNumber = serial;
  if (maximumComponentLength) *maximumComponentLength = 255;
  if (fileSystemFlags) *fileSystemFlags = FILE_READ_ONLY_VOLUME;
  if (fileSystemName) *fileSystemName = "CDFS";
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// ---------------------------------------------------------------- listings

HANDLE FindFirstFileW(const char* pattern, WIN32_FIND_DATAW* data) {
  if (!pattern || !data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::string folder = pattern;
  const size_t slash = folder.rfind('/');
  const std::string mask = slash == std::string::npos ? "" : folder.substr(slash + 1);
  if (slash == std::string::npos || (mask != "*" && mask != "*.*")) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  folder = slash == 0 ? "/" : folder.substr(0, slash);
  auto listing = std::make_unique<Listing>();
  std::string file, inner;
  DWORD error = splitImagePath(folder, &file, &inner) ? listImageFolder(file, inner, listing.get())
                                                       : listFolder(folder, listing.get());
  if (error == ERROR_SUCCESS && listing->entries.empty()) error = ERROR_FILE_NOT_FOUND;
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  *data = listing->entries[0];
  listing->next = 1;
  Listing* handle = listing.release();
  std::lock_guard<std::mutex> lock(g_handlesLock);
  liveHandles().insert(handle);
  return handle;
}

BOOL FindNextFileW(HANDLE handle, WIN32_FIND_DATAW* data) {
  auto* listing = static_cast<Listing*>(handle);
  {
    std::lock_guard<std::mutex> lock(g_handlesLock);
    if (!liveHandles().count(listing) || !data) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
  }
  if (listing->next >= listing->entries.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  *data = listing->entries[listing->next++];
  return TRUE;
}

BOOL FindClose(HANDLE handle) {
  auto* listing = static_cast<Listing*>(handle);
  {
    std::lock_guard<std::mutex> lock(g_handlesLock);
    if (!liveHandles().erase(listing)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
  }
  delete listing;
  return TRUE;
}

// ---------------------------------------------------------------- members
namespace volumes {

bool isListableName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    // Control characters (C0, DEL, and C1 as UTF-8) end up in shadow files,
    // logs and terminals, where a newline or an escape sequence forges lines.
    if (c == '/' || c < 0x20 || c == 0x7f) return false;
    if (c == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(name[i + 1]) <= 0x9f)
      return false;
  }
  return true;
}

std::string imageOfRoot(const std::string& rootPath) {
  if (rootPath.empty() || rootPath[0] != '/') return {};
  const std::string file = withoutTrailingSlash(rootPath);
  struct stat st{};
  if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return volumes_detail::readDescriptor(file, 0, nullptr, nullptr) == ERROR_SUCCESS ? file : std::string();
}

MediumFile::~MediumFile() {
  if (copy_) unlink(path_.c_str());
  if (!folder_.empty()) rmdir(folder_.c_str());
}

std::unique_ptr<MediumFile> openMediumFile(const std::string& rootPath, const std::string& path,
                                           DWORD* error) {
  DWORD ignored = 0;
  if (!error) error = &ignored;
  *error = ERROR_SUCCESS;
  const std::string root = withTrailingSlash(rootPath);
  if (path.size() <= root.size() || path.compare(0, root.size(), root) != 0) {
    *error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  const std::string relative = path.substr(root.size());
  for (size_t start = 0; start <= relative.size();) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    const std::string part = relative.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") {
      *error = ERROR_ACCESS_DENIED;
      return nullptr;
    }
    start = end + 1;
  }
  std::unique_ptr<MediumFile> medium(new MediumFile);
  // A regular file is an image (libiso9660 checks its descriptor); a
  // folder, a mount point.
  const std::string image = withoutTrailingSlash(rootPath);
  struct stat identity{};
  if (rootPath.empty() || rootPath[0] != '/' || stat(image.c_str(), &identity) != 0 || !S_ISREG(identity.st_mode)) {
    // A mounted medium: the file itself, wherever its links lead, as long
    // as that is still on the medium.
    char* resolvedRoot = realpath(root.c_str(), nullptr);
    char* resolved = realpath(path.c_str(), nullptr);
    const std::string r = resolvedRoot ? resolvedRoot : "", p = resolved ? resolved : "";
    const int lastErrno = errno;
    free(resolvedRoot);
    free(resolved);
    if (r.empty() || p.empty()) {
      *error = win32ErrorFromErrno(lastErrno);
      return nullptr;
    }
    const std::string prefix = withTrailingSlash(r);
    struct stat st{};
    if (p.compare(0, prefix.size(), prefix) != 0 || stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      *error = ERROR_ACCESS_DENIED;
      return nullptr;
    }
    medium->path_ = p;
    return medium;
  }
  // The kept image when it is still the same file and free, else one of
  // this call's own.
  std::unique_lock<std::mutex> keptLock(gKeptImageLock, std::try_to_lock);
  std::unique_ptr<KeptImage> own;
  KeptImage* kept = nullptr;
  if (keptLock.owns_lock()) {
    if (!gKeptImage || gKeptImage->file != image || !sameFile(gKeptImage->identity, identity)) gKeptImage.reset();
    if (!gKeptImage) {
      auto fresh = std::make_unique<KeptImage>();
      if (fresh->image.open(image)) {
        fresh->file = image;
        fresh->identity = identity;
        gKeptImage = std::move(fresh);
      }
    }
    kept = gKeptImage.get();
  } else {
    own = std::make_unique<KeptImage>();
    if (own->image.open(image)) kept = own.get();
  }
  if (!kept) {
    *error = ERROR_UNRECOGNIZED_VOLUME;
    return nullptr;
  }
  // Each part is looked up by its listed name, so a name means what a
  // listing showed.
  std::string rawPath;
  ImageEntry found;
  const DWORD lookup = findImageEntry(kept->image, "/" + relative, &rawPath, &found, &kept->folders);
  if (lookup != ERROR_SUCCESS) {
    *error = lookup;
    return nullptr;
  }
  // A link is never followed: it could lead off the medium.
  if (found.data.isLink) {
    *error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  if (!found.file) {
    *error = ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  if (found.size > kMaxMemberBytes) {
    *error = ERROR_FILE_TOO_LARGE;
    return nullptr;
  }
  const std::string temp = folders::privateTemporary(true);
  if (temp.empty()) {
    *error = ERROR_PATH_NOT_FOUND;
    return nullptr;
  }
  // The copy keeps the member's name (its filter may go by it): in the
  // process's folder, or in a folder of its own below it while a copy of
  // that name is held.
  const std::string name = relative.substr(relative.rfind('/') == std::string::npos ? 0 : relative.rfind('/') + 1);
  int out = -1;
  for (int attempt = 0; attempt < 2 && out < 0; ++attempt) {
    const std::string folder = copyFolder().in(temp);
    if (folder.empty()) break;
    medium->path_ = folder + "/" + name;
    out = open(medium->path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    for (unsigned n = 1; out < 0 && errno == EEXIST && n < 1000; ++n) {
      const std::string own = folder + "/" + std::to_string(n);
      if (mkdir(own.c_str(), 0700) != 0) continue;
      medium->path_ = own + "/" + name;
      out = open(medium->path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (out >= 0) medium->folder_ = own;
      else rmdir(own.c_str());
    }
    // A folder removed from outside meanwhile is made again once.
    if (out < 0 && errno != ENOENT) break;
  }
  if (out < 0) {
    *error = medium->path_.empty() ? ERROR_PATH_NOT_FOUND : win32ErrorFromErrno(errno);
    medium->folder_.clear();
    return nullptr;
  }
  medium->copy_ = true;
  uint64_t left = found.size;
  const lsn_t first = found.lsn;
  std::vector<char> buffer(std::min<uint64_t>((left + kSector - 1) / kSector, 64) * kSector);
  bool ok = true;
  for (uint64_t block = 0; left > 0 && ok;) {
    const uint64_t sectors = std::min<uint64_t>((left + kSector - 1) / kSector, 64);
    const long got = iso9660_iso_seek_read(kept->image.iso, buffer.data(), lsn_t(first + block), long(sectors));
    if (got < long(sectors * kSector) && got < long(left)) ok = false;
    const uint64_t take = std::min<uint64_t>(left, sectors * kSector);
    for (uint64_t written = 0; ok && written < take;) {
      const ssize_t n = write(out, buffer.data() + written, take - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ok = false;
      else written += uint64_t(n);
    }
    left -= take;
    block += sectors;
  }
  fchmod(out, 0400);
  if (close(out) != 0) ok = false;
  if (!ok) {
    *error = ERROR_READ_FAULT;
    return nullptr;
  }
  return medium;
}

}  // namespace volumes
