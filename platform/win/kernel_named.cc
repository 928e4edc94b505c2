// Named kernel objects: one small shared file per name in the runtime folder.
//
// Every process that has the object open holds a shared flock on its file;
// the kernel drops it when the process dies. The last holder to close takes
// an exclusive lock (non-blocking) and unlinks the file, so the object ends
// with its last holder. A file nobody holds (its holders were killed) is a
// leftover and is replaced. Files are created complete under a temporary
// name and linked into place, so an opener never sees a half-made object.
#include "platform/win/folders.h"
#include "platform/win/kernel_detail.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <cstdio>
#include <map>
#include <new>

namespace win_detail {

class NamedMapping {
 public:
  NamedMapping(std::string path, int fd, ObjectState* state, size_t size)
      : path_(std::move(path)), fd_(fd), state_(state), size_(size) {}
  ~NamedMapping();
  ObjectState* state() const { return state_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_;
  ObjectState* state_;
  size_t size_;
};

namespace {

constexpr size_t kFileSize = 4096;
static_assert(sizeof(ObjectState) <= kFileSize);

bool sameFile(int fd, const std::string& path) {
  struct stat a, b;
  if (fstat(fd, &a) != 0 || stat(path.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_nlink > 0;
}

DWORD win32FromErrno(int e) {
  switch (e) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOMEM:
    case ENOSPC: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_INVALID_HANDLE;
  }
}

bool makeFolder(const std::string& path, bool privateOnly) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  // A folder made by someone else in a shared place is not ours to use.
  if (privateOnly && (st.st_uid != getuid() || (st.st_mode & 077) != 0)) {
    errno = EACCES;
    return false;
  }
  return true;
}

// The object's file name: the name without its "Global\" or "Local\"
// namespace (both are this user's), made safe byte by byte.
std::string fileNameFor(std::string_view name) {
  for (std::string_view prefix : {"Global\\", "Local\\"}) {
    if (name.substr(0, prefix.size()) == prefix) {
      name.remove_prefix(prefix.size());
      break;
    }
  }
  std::string out = "k.";
  for (unsigned char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == ' ') {
      out += char(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  if (out.size() > 200) {
    // GLib's SHA-256 gives the same lower-case hex as before, without
    // loading a cryptographic library into every program.
    gchar* digest = g_compute_checksum_for_data(
        G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(name.data()), name.size());
    out.resize(120);
    out += '~';
    out += digest;
    g_free(digest);
  }
  return out;
}

struct Cache {
  std::mutex m;
  std::map<std::string, std::weak_ptr<KObject>> objects;
};

Cache& cache() {
  static auto* c = new Cache;
  return *c;
}

ObjectState* mapState(int fd) {
  void* p = mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<ObjectState*>(p);
}

// Removes the files of objects nobody holds any more: a holder that was
// killed, or whose last close raced with another process still ending,
// leaves its file behind. Half-made files of a creator that died count
// after a minute.
void sweepLeftovers(const std::string& folder) {
  DIR* d = opendir(folder.c_str());
  if (!d) return;
  const time_t now = time(nullptr);
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    const std::string path = folder + "/" + name;
    if (name.rfind("k.", 0) == 0) {
      const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
      if (fd < 0) continue;
      if (flock(fd, LOCK_EX | LOCK_NB) == 0 && sameFile(fd, path)) unlink(path.c_str());
      close(fd);
    } else if (name.rfind(".new-", 0) == 0) {
      struct stat st;
      if (lstat(path.c_str(), &st) == 0 && now - st.st_mtime > 60) unlink(path.c_str());
    }
  }
  closedir(d);
}

}  // namespace

NamedMapping::~NamedMapping() {
  munmap(state_, size_);
  // The last holder removes the name; a failed try means others still hold it.
  if (flock(fd_, LOCK_EX | LOCK_NB) == 0 && sameFile(fd_, path_)) unlink(path_.c_str());
  close(fd_);
}

std::string objectFolder(DWORD& error) {
  const std::string runtime = folders::runtime();
  if (runtime.empty()) {
    error = ERROR_ACCESS_DENIED;
    return {};
  }
  const std::string folder = runtime + "/objects";
  if (!makeFolder(folder, true)) {
    error = win32FromErrno(errno);
    return {};
  }
  static std::once_flag swept;
  std::call_once(swept, [&] { sweepLeftovers(folder); });
  return folder;
}

std::shared_ptr<KObject> openNamedObject(const char* name, ObjType type, bool create,
                                         const CreateParams& params, bool& existed) {
  DWORD error = ERROR_SUCCESS;
  const std::string folder = objectFolder(error);
  if (folder.empty()) {
    SetLastError(error);
    return nullptr;
  }
  const std::string path = folder + "/" + fileNameFor(name);

  // An object found in the cache may lose its last other reference while
  // the lock is held; it is then released only after the lock.
  std::shared_ptr<KObject> cached;
  auto& c = cache();
  std::lock_guard lock(c.m);  // one opener per process at a time keeps the cache exact
  if (auto it = c.objects.find(path); it != c.objects.end()) {
    cached = it->second.lock();
    if (cached) {
      if (cached->type() != type) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
      }
      existed = true;
      return cached;
    }
    c.objects.erase(it);
  }
  if (c.objects.size() > 256) std::erase_if(c.objects, [](auto& e) { return e.second.expired(); });

  for (int attempt = 0; attempt < 1000; ++attempt) {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      if (errno != ENOENT) {
        SetLastError(win32FromErrno(errno));
        return nullptr;
      }
      if (!create) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
      }
      // Make the object complete under a private name, then link it in.
      char tmp[64];
      static std::atomic<unsigned> counter{0};
      std::snprintf(tmp, sizeof tmp, "/.new-%d-%u", int(getpid()), counter.fetch_add(1));
      const std::string tmpPath = folder + tmp;
      int tfd = open(tmpPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (tfd < 0) {
        SetLastError(win32FromErrno(errno));
        return nullptr;
      }
      ObjectState* st = nullptr;
      if (ftruncate(tfd, kFileSize) != 0 || flock(tfd, LOCK_SH) != 0 || !(st = mapState(tfd))) {
        const int e = errno;
        unlink(tmpPath.c_str());
        close(tfd);
        SetLastError(win32FromErrno(e));
        return nullptr;
      }
      new (st) ObjectState;
      initState(*st, type, params, true);
      const int linked = link(tmpPath.c_str(), path.c_str());
      const int e = errno;
      unlink(tmpPath.c_str());
      if (linked != 0) {
        munmap(st, kFileSize);
        close(tfd);
        if (e == EEXIST) continue;  // another process made it first
        SetLastError(win32FromErrno(e));
        return nullptr;
      }
      auto o = makeObject(type, st, std::make_shared<NamedMapping>(path, tfd, st, kFileSize));
      c.objects[path] = o;
      existed = false;
      return o;
    }
    // Nobody holds it: a leftover of processes that ended without closing.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (sameFile(fd, path)) unlink(path.c_str());
      close(fd);
      continue;
    }
    if (flock(fd, LOCK_SH) != 0 || !sameFile(fd, path)) {
      close(fd);  // removed by its last holder meanwhile
      continue;
    }
    struct stat sb;
    ObjectState* st = nullptr;
    if (fstat(fd, &sb) != 0 || size_t(sb.st_size) < kFileSize || !(st = mapState(fd))) {
      close(fd);
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    if (st->magic != kObjectMagic || st->type != uint32_t(type)) {
      munmap(st, kFileSize);
      close(fd);
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    auto o = makeObject(type, st, std::make_shared<NamedMapping>(path, fd, st, kFileSize));
    c.objects[path] = o;
    existed = true;
    return o;
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

}  // namespace win_detail
