// The text loggers and the text forms of the system's values.
#include "runtime/logger.h"

#include "platform/index/filter.h"

#include "platform/win/folders.h"
#include "platform/win/kernel.h"
#include "runtime/datetime.h"
#include "runtime/files.h"

#include <fcntl.h>
#include <glib.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <iomanip>
#include <mutex>
#include <string>
#include <unordered_map>

namespace {

// Restores a stream's format flags when an inserter returns.
class FormatKeeper {
 public:
  explicit FormatKeeper(std::ostream& os) : os_(os), flags_(os.flags()) {}
  ~FormatKeeper() { os_.flags(flags_); }

 private:
  std::ostream& os_;
  std::ios::fmtflags flags_;
};

std::mutex& resolverLock() {
  static std::mutex lock;
  return lock;
}

RepositoryLocationResolver& currentResolver() {
  static RepositoryLocationResolver resolver;
  return resolver;
}

// The base name of a source path (after its last "/" or "\"), ", line N"
// when a line is given, and ": ".
std::string location(const char* file, int line) {
  if (!file) return {};
  const std::string path = file;
  const size_t cut = path.find_last_of("/\\");
  std::string text = cut == std::string::npos ? path : path.substr(cut + 1);
  if (line >= 0) text += ", line " + std::to_string(line);
  return text + ": ";
}

// One write(2) in append mode, so that entries of several processes
// writing one file do not interleave.
void appendToFile(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  close(fd);
}

// Whether a log folder exists, for every entry. A stat of its path was a
// sixth of a filter host's processor (dozens of entries per document, each
// walking the whole path). Instead the folder and every folder above it
// are watched (one inotify descriptor for the process): while no event
// has come for a name on the path, nor for one of those folders itself,
// the last answer still holds, and one read of the descriptor says so. An
// event is queued before the call that made the change returns, so a
// folder made or removed before an entry began is always seen by it. A
// path through a symbolic link, one that cannot be watched, or a lost
// event has the folder looked up again as before.
class FolderPresence {
 public:
  static FolderPresence& instance() {
    static FolderPresence* presence = [] {
      auto* made = new FolderPresence;  // lives as long as the process
      // A child forked from this process shares the descriptor: it takes
      // one of its own rather than the parent's events.
      pthread_atfork(nullptr, nullptr, [] { instance().forked_ = true; });
      return made;
    }();
    return *presence;
  }

  bool isDirectory(const std::string& path) {
    std::lock_guard<std::mutex> hold(lock_);
    // A user has few inotify instances (128 on a default system), which
    // every process that watches anything shares: a process that writes
    // few entries looks its folder up and never takes one.
    if (lookUps_ < kLookUpsBeforeWatching) {
      ++lookUps_;
      return ::isDirectory(path);
    }
    auto it = folders_.find(path);
    if (it == folders_.end()) {
      if (folders_.size() >= kMostFolders) folders_.clear();
      it = folders_.emplace(path, Folder{}).first;
      rearm();
    } else if (changed()) {
      rearm();
    }
    return it->second.watched ? it->second.exists : ::isDirectory(path);
  }

 private:
  static constexpr uint32_t kAbove = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                     IN_MASK_ADD;
  static constexpr uint32_t kItself =
      IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_MASK_ADD;
  static constexpr size_t kMostFolders = 64;
  static constexpr int kLookUpsBeforeWatching = 1000;

  struct Folder {
    bool watched = false;
    bool exists = false;
  };

  // Whether an event that may change an answer came since the last look.
  bool changed() {
    if (forked_) return true;
    if (fd_ < 0) return false;  // nothing is watched
    alignas(inotify_event) char buffer[4096];
    bool any = false;
    for (;;) {
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return any || (n < 0 && errno != EAGAIN);
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        at += ssize_t(sizeof(inotify_event) + e->len);
        // A lost event, or one of a watched folder itself.
        if ((e->mask & IN_Q_OVERFLOW) || e->len == 0) {
          any = true;
          continue;
        }
        // Or one for the name that follows a watched folder on a path.
        auto [from, to] = names_.equal_range(e->wd);
        for (auto name = from; name != to && !any; ++name)
          if (name->second == e->name) any = true;
      }
    }
  }

  // Watches every folder's path anew and looks each folder up: the watches
  // first, so that a change after the look-up always has its event.
  void rearm() {
    if (fd_ >= 0) close(fd_);
    names_.clear();
    forked_ = false;
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    for (auto& [path, folder] : folders_) {
      folder.watched = fd_ >= 0 && watch(path);
      folder.exists = ::isDirectory(path);
    }
  }

  // Each folder from the root down to `path` watched, as far as they exist,
  // with the name of the next one; false when the path cannot be watched
  // exactly (not absolute and plain, through a link, a watch refused).
  bool watch(const std::string& path) {
    if (path.size() < 2 || path[0] != '/' || path.back() == '/') return false;
    std::string folder = "/";
    size_t start = 1;
    for (;;) {
      const size_t slash = path.find('/', start);
      const std::string name =
          path.substr(start, slash == std::string::npos ? slash : slash - start);
      if (name.empty() || name == "." || name == "..") return false;
      const int wd = inotify_add_watch(fd_, folder.c_str(), kAbove);
      if (wd < 0) return false;
      names_.emplace(wd, name);
      const std::string next = folder.size() > 1 ? folder + "/" + name : "/" + name;
      struct stat st {};
      // Missing: its parent's watch tells when it comes.
      if (lstat(next.c_str(), &st) != 0) return errno == ENOENT;
      if (S_ISLNK(st.st_mode)) return false;
      // Not a folder (so neither is the path): its name is watched.
      if (!S_ISDIR(st.st_mode)) return true;
      if (slash == std::string::npos) return inotify_add_watch(fd_, next.c_str(), kItself) >= 0;
      folder = next;
      start = slash + 1;
    }
  }

  std::mutex lock_;
  int fd_ = -1;
  bool forked_ = false;
  int lookUps_ = 0;
  std::unordered_map<std::string, Folder> folders_;
  // Watch descriptor: the name that follows its folder on a watched path.
  std::unordered_multimap<int, std::string> names_;
};

bool logFolderExists(const std::string& path) { return FolderPresence::instance().isDirectory(path); }

std::string hex(HRESULT hr) {
  std::ostringstream s;
  s << std::hex << std::nouppercase << uint32_t(hr);
  return s.str();
}

}  // namespace

// ---- text forms

std::ostream& operator<<(std::ostream& os, const GUID& guid) { return os << guidToString(guid); }

std::ostream& operator<<(std::ostream& os, const _bstr_t& text) {
  if (!!text) os << text.str();
  return os;
}

std::ostream& operator<<(std::ostream& os, const std::exception& e) {
  return os << "exception " << e.what();
}

std::ostream& operator<<(std::ostream& os, const CLumoraDocumentNotFoundException& e) {
  return os << "CLumoraDocumentNotFoundException " << e.getKey();
}

std::ostream& operator<<(std::ostream& os, const CLumoraStorageException& e) {
  FormatKeeper keep(os);
  return os << "CLumoraStorageException " << e.getMessage() << ", HRESULT 0x" << std::hex
            << std::nouppercase << uint32_t(e.getCode());
}

std::ostream& operator<<(std::ostream& os, const CLumoraException& e) {
  FormatKeeper keep(os);
  return os << "CLumoraException " << std::dec << e.getCode();
}

std::ostream& operator<<(std::ostream& os, const _com_error& e) {
  FormatKeeper keep(os);
  return os << "_com_error 0x" << std::hex << std::nouppercase << uint32_t(e.Error()) << " "
            << e.ErrorMessage();
}

std::ostream& operator<<(std::ostream& os, const FULLPROPSPEC& spec) {
  FormatKeeper keep(os);
  os << spec.guidPropSet << "/";
  switch (spec.psProperty.ulKind) {
    case PRSPEC_LPWSTR:
      if (spec.psProperty.lpwstr) os << spec.psProperty.lpwstr;
      return os;
    case PRSPEC_PROPID: return os << "0x" << std::hex << std::nouppercase << spec.psProperty.propid;
    default: return os << "?";
  }
}

std::ostream& operator<<(std::ostream& os, const PROPVARIANT& value) {
  FormatKeeper keep(os);
  switch (value.vt) {
    case VT_EMPTY: return os << "(empty)";
    case VT_UI4: return os << std::dec << value.ulVal;
    case VT_LPWSTR:
      if (value.pwszVal) os << value.pwszVal;
      return os;
    default: return os << "(other)";
  }
}

// ---- the log folder

void setRepositoryLocationResolver(RepositoryLocationResolver resolver) {
  std::lock_guard<std::mutex> hold(resolverLock());
  currentResolver() = std::move(resolver);
}

std::string newRepositoryTempFile(const std::string& repository, MailLog& logger, const char* owner) {
  std::string folder = makePath(repository, "temp", "");
  if (!createDirectories(folder)) {
    logger.log(std::string(owner) + "::getTempFile: Could not create temp directory.", __FILE__, __LINE__);
    folder = repository;
  }
  errno = 0;
  const std::string path = createUniqueTempPath(folder, "qor", "tmp");
  if (path.empty()) {
    SetLastError(win32ErrorFromErrno(errno ? errno : EIO));
    logger.logLastError("GetTempFileName", __FILE__, __LINE__);
    const DWORD error = GetLastError();
    throw HRESULT(error ? HRESULT_FROM_WIN32(error) : E_FAIL);
  }
  return path;
}

std::string csvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string getDefaultLogDirectory() {
  RepositoryLocationResolver resolver;
  {
    std::lock_guard<std::mutex> hold(resolverLock());
    resolver = currentResolver();
  }
  std::optional<std::string> repository;
  if (resolver) {
    try {
      repository = resolver();
    } catch (const _com_error&) {
      repository.reset();
    }
  }
  if (!repository || repository->empty()) repository = getUserApplicationDataFolder(true);
  return makePath(*repository, "Debug", "");
}

// ---- CSimpleLogger

CSimpleLogger::CSimpleLogger(const std::string& name, bool nameIsPrefix, bool timeStamps,
                             const std::string& directory)
    : prefix_(nameIsPrefix ? name : "LMR"),
      fileName_(nameIsPrefix ? std::string() : name),
      directory_(directory),
      timeStamps_(timeStamps) {}

CSimpleLogger::~CSimpleLogger() = default;

std::ostringstream& CSimpleLogger::stream() {
  std::lock_guard<std::mutex> hold(streamsLock_);
  // Map nodes stay where they are, so the reference outlives this lock.
  return streams_[std::this_thread::get_id()];
}

void CSimpleLogger::write(std::ostringstream& text, const char* file, int line) {
  std::string body = text.str();
  text.str({});
  text.clear();
  writeText(body, file, line);
}

void CSimpleLogger::write(const char* text, const char* file, int line) {
  writeText(text ? text : "", file, line);
}

void CSimpleLogger::write(const std::string& text, const char* file, int line) {
  writeText(text, file, line);
}

void CSimpleLogger::write(const CLumoraDocumentNotFoundException& e, const char* file, int line) {
  std::ostringstream s;
  s << e << "\n";
  write(s, file, line);
}

void CSimpleLogger::write(const CLumoraStorageException& e, const char* file, int line) {
  std::ostringstream s;
  s << e << "\n";
  write(s, file, line);
}

void CSimpleLogger::write(const CLumoraException& e, const char* file, int line) {
  std::ostringstream s;
  s << e << "\n";
  write(s, file, line);
}

void CSimpleLogger::write(const _com_error& e, const char* file, int line) {
  std::ostringstream s;
  s << e << "\n";
  write(s, file, line);
}

void CSimpleLogger::write(const std::exception& e, const char* file, int line) {
  std::ostringstream s;
  s << e << "\n";
  write(s, file, line);
}

void CSimpleLogger::logLastError(const char* what, const char* file, int line) {
  std::ostringstream s;
  s << (what ? what : "") << " failed, error = " << GetLastError() << "\n";
  write(s, file, line);
}

void CSimpleLogger::setDirectory(const std::string& directory) {
  QOR::Mutex hold(guard_);
  directory_ = directory;
  filePath_.clear();
}

void CSimpleLogger::setFileName(const std::string& name) {
  QOR::Mutex hold(guard_);
  fileName_ = name;
  filePath_.clear();
}

bool CSimpleLogger::isOn() {
  QOR::Mutex hold(guard_);
  if (directory_.empty()) directory_ = getDefaultLogDirectory();
  return logFolderExists(directory_);
}

void CSimpleLogger::writeText(const std::string& text, const char* file, int line) {
  QOR::Mutex hold(guard_);
  if (directory_.empty()) directory_ = getDefaultLogDirectory();
  // The folder's existence switches logging, checked at every entry.
  if (!logFolderExists(directory_)) return;
  if (filePath_.empty()) {
    if (!fileName_.empty()) {
      filePath_ = makePath(directory_, fileName_, "");
    } else {
      std::string path;
      if (GetTempFileNameW(directory_.c_str(), prefix_.c_str(), 0, path) == 0) return;
      filePath_ = path;
    }
  }
  std::string entry;
  if (timeStamps_) entry = currentTimeText() + " ";
  entry += location(file, line);
  entry += text;
  appendToFile(filePath_, entry);
}

// ---- MailLog

namespace {
std::mutex& mailLogLock() {
  static std::mutex lock;
  return lock;
}
}  // namespace

MailLog::MailLog(std::string fileName) : fileName_(std::move(fileName)) {}

void MailLog::log(const std::string& text, const char* file, int line) {
  g_log("Lumora", G_LOG_LEVEL_DEBUG, "%s", text.c_str());
  std::lock_guard<std::mutex> hold(mailLogLock());
  if (directory_.empty()) {
    directory_ = getDefaultLogDirectory();
    filePath_ = makePath(directory_, fileName_, "");
  }
  if (!logFolderExists(directory_)) return;
  const time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%m/%d/%y %H:%M:%S ", &local);
  appendToFile(filePath_, stamp + location(file, line) + text + "\n");
}

void MailLog::logException(const std::exception& e, const char* file, int line) {
  log(e.what(), file, line);
}

void MailLog::logLumoraException(const CLumoraException& e, const char* file, int line) {
  log("Lumora exception, code = " + std::to_string(e.getCode()) +
          "\nError message = " + e.getMessage(),
      file, line);
}

void MailLog::logComErrorWithText(const std::string& text, const _com_error& e, const char* file,
                                  int line) {
  std::string message = text + ", code = 0x" + hex(e.Error()) + "\nError message = " +
                        e.ErrorMessage();
  try {
    const _bstr_t source = e.Source();
    if (!!source) message += "\nSource = " + source.str();
  } catch (const _com_error&) {
  }
  try {
    const _bstr_t description = e.Description();
    if (!!description) message += "\nDescription = " + description.str();
  } catch (const _com_error&) {
  }
  log(message, file, line);
}

void MailLog::logLastError(const char* api, const char* file, int line) {
  const DWORD error = GetLastError();
  try {
    log(std::string(api ? api : "") + " failed, error = " + std::to_string(error), file, line);
  } catch (...) {
    SetLastError(error);
    throw;
  }
  SetLastError(error);
}

void MailLog::logHResult(HRESULT hr, const char* file, int line) {
  logComErrorWithText("COM Error", _com_error(hr), file, line);
}

void MailLog::logComError(const _com_error& e, const char* file, int line) {
  logComErrorWithText("COM Error", e, file, line);
}
