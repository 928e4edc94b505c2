/*
 * Works out the cache's folders, tests names before they become file names, unpacks zip archives
 * and retries stubborn deletions. Folder paths start from the parent of the private temporary
 * folder; when that is unknown, an empty string is handed up instead of a path. Unpacking splits
 * each entry's name into parts, creates its folders one at a time, compares each one's resolved
 * path with the resolved root, and then writes the file. startCleanup hands its file name to a
 * heap-allocated thread object that works on after the call returns.
 */
#include "cache/cachefiles.h"

#include "platform/win/folders.h"
#include "runtime/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <thread>
#include <vector>

namespace qorcache {

namespace {

// $XDG_CACHE_HOME/Brevimark/Lumora: the parent of the user's private
// temporary folder.
std::string productCacheFolder() {
  const std::string temporary = folders::privateTemporary(false);
  return temporary.empty() ? std::string() : getDirectoryPath(temporary);
}

std::string folderUnder(const std::string& name, bool create) {
  const std::string parent = productCacheFolder();
  if (parent.empty()) return {};
  const std::string folder = makePath(parent, name, "");
  if (create) {
    std::string partial;
    size_t at = 0;
    // Creates the path one level at a time: "/a/b" gives mkdir of "/a", then of "/a/b". The search
    // starts at 1, past the leading slash, and the last round takes the whole string because `at`
    // is npos. Folders that exist already make mkdir fail, which is ignored.
    while (at != std::string::npos) {
      at = folder.find('/', at + 1);
      partial = folder.substr(0, at);
      if (!partial.empty()) mkdir(partial.c_str(), 0700);
    }
  }
  return folder;
}

// The real path of an existing folder; empty when it cannot be resolved.
std::string realFolder(const std::string& folder) {
  char buffer[PATH_MAX];
  return realpath(folder.c_str(), buffer) ? std::string(buffer) : std::string();
}

bool inside(const std::string& path, const std::string& root) {
  // Both paths must be resolved already. The slash test keeps "/c/ab" from counting as inside
  // "/c/a", and the size test excludes the root itself and keeps the index in range.
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
         path[root.size()] == '/';
}

// The entry's name split into its parts; empty when it is absolute or
// climbs out with "..".
std::vector<std::string> safeParts(const std::string& name) {
  std::vector<std::string> parts;
  if (name.empty() || name[0] == '/' || name[0] == '\\') return {};
  size_t start = 0;
  // Both slashes separate parts, so "..\x" is caught as well as "../x". Empty and "." parts drop
  // out: "a//./b" gives "a" and "b". A single bad part empties the whole result, which the caller
  // takes as a skip.
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos) end = name.size();
    const std::string part = name.substr(start, end - start);
    if (part == "..") return {};
    for (unsigned char c : part)
      if (c < 0x20 || c == 0x7F) return {};
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

bool isLinkEntry(zip_t* zip, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(zip, index, 0, &system, &attributes) != 0) return false;
  if (system != ZIP_OPSYS_UNIX) return false;
  // Unix archivers keep the file mode in the upper 16 bits: attributes 0xA1FF0000 give mode
  // 0120777, a symbolic link. Devices, pipes and the like count as links here too, while a mode of
  // 0 says nothing about the type and passes.
  const mode_t mode = mode_t(attributes >> 16);
  return S_ISLNK(mode) || (mode != 0 && !S_ISREG(mode));
}

// Copies the entry into `target`, a new file (an existing one is replaced,
// never followed). False when it cannot be written.
bool writeEntry(zip_t* zip, zip_uint64_t index, const std::string& target) {
  zip_file_t* entry = zip_fopen_index(zip, index, 0);
  if (!entry) return false;
  // Removes the name itself, so a link standing there is not written through. O_EXCL then makes
  // open fail if something takes the name again in between.
  unlink(target.c_str());
  const int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  char buffer[65536];
  while (ok) {
    const zip_int64_t n = zip_fread(entry, buffer, sizeof buffer);
    if (n < 0) ok = false;
    if (n <= 0) break;
    // A short write counts as a failure, and the partial file stays. Reading 0 bytes is the normal
    // end and leaves `ok` true.
    ok = write(fd, buffer, size_t(n)) == n;
  }
  if (fd >= 0 && close(fd) != 0) ok = false;
  zip_fclose(entry);
  return ok;
}

}  // namespace

std::string cacheRoot(bool create) { return folderUnder("Temporary Brevimark Files", create); }

std::string downloadFolder() { return folderUnder("Downloads", true); }

bool isSafeName(const std::string& name, size_t maxBytes) {
  if (name.empty() || name.size() > maxBytes || name == "." || name == "..") return false;
  // The unsigned type matters: bytes from 0x80 up, as in UTF-8 letters, would be negative in a
  // signed char and be refused as control characters.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
  return true;
}

bool unpackArchive(const std::string& archive, const std::string& folder, uint64_t maxBytes) {
  const std::string root = realFolder(folder);
  if (root.empty()) return false;
  int error = 0;
  zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, &error);
  if (!zip) return false;
  bool ok = true;
  uint64_t total = 0;
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  for (zip_int64_t i = 0; ok && i < count; ++i) {
    const zip_uint64_t index = zip_uint64_t(i);
    const char* rawName = zip_get_name(zip, index, ZIP_FL_ENC_GUESS);
    if (!rawName) continue;
    const std::string name = rawName;
    // Folders are made when a file needs them, so an empty folder in the archive does not appear
    // on disk.
    if (!name.empty() && (name.back() == '/' || name.back() == '\\')) continue;  // a folder
    const std::vector<std::string> parts = safeParts(name);
    if (parts.empty() || isLinkEntry(zip, index)) continue;
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(zip, index, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE)) continue;
    // `total` stays at or below maxBytes, so the subtraction cannot wrap as a sum could. With
    // maxBytes 100 and total 70, an entry of 40 exceeds the remaining 30 and ends the loop; `ok`
    // is still true then, so the result is a success.
    if (stat.size > maxBytes - total) break;
    total += stat.size;
    // The entry's folders, each one checked to stay inside once it exists.
    std::string parent = root;
    bool placed = true;
    // The last part is the file's own name and is left out: "a/b/c.txt" makes "a" and then "a/b"
    // under the root. The mkdir result is not needed, because realFolder fails if no folder is
    // there, and each step builds on the resolved path of the one before.
    for (size_t p = 0; placed && p + 1 < parts.size(); ++p) {
      const std::string next = parent + "/" + parts[p];
      mkdir(next.c_str(), 0700);
      const std::string real = realFolder(next);
      placed = !real.empty() && inside(real, root);
      parent = real;
    }
    if (!placed) continue;
    ok = writeEntry(zip, index, parent + "/" + parts.back());
  }
  zip_discard(zip);
  return ok;
}

CCleanupThread::CCleanupThread(std::string fileName)
    : CDaemon("unnamed", true, false, false), fileName_(std::move(fileName)) {}

DWORD CCleanupThread::run() {
  // The existence test ends the loop, so a file that somebody else removes also counts as done.
  // After a successful unlink the test runs again at once, without the pause.
  while (access(fileName_.c_str(), F_OK) == 0) {
    if (unlink(fileName_.c_str()) != 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return 0;
}

bool startCleanup(const std::string& fileName) {
  auto* thread = new CCleanupThread(fileName);
  // A thread that does not start leaves its object to us.
  if (thread->start() == 0) {
    delete thread;
    return false;
  }
  return true;
}

}  // namespace qorcache
