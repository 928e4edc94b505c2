#include "platform/win/profile.h"

#include "platform/win/kernel.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr DWORD kErrorWriteFault = 29;  // ERROR_WRITE_FAULT

// Removes the "<name>.XXXXXX" files beside `target` that a writer killed
// before its rename left: ours, regular, and held by no writer.
void removeStaleTemporaries(const std::string& target) {
  const size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash == 0 ? 1 : slash);
  const std::string prefix = target.substr(slash == std::string::npos ? 0 : slash + 1) + ".";
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    bool pattern = true;
    for (size_t i = prefix.size(); i < name.size(); ++i)
      pattern = pattern && std::isalnum(static_cast<unsigned char>(name[i]));
    if (!pattern) continue;
    const int fd = openat(dirfd(dir), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink > 0 &&
        flock(fd, LOCK_EX | LOCK_NB) == 0)
      unlinkat(dirfd(dir), name.c_str(), 0);
    close(fd);
  }
  closedir(dir);
}

std::string trim(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return {};
  const size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

bool sameName(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// The section a line opens, or nothing.
bool sectionOf(const std::string& line, std::string& section) {
  if (line.empty() || line[0] != '[') return false;
  const size_t end = line.find(']');
  if (end == std::string::npos) return false;
  section = trim(line.substr(1, end - 1));
  return true;
}

// The key of a "key=value" line, or nothing.
bool keyOf(const std::string& line, std::string& key, std::string& value) {
  if (line.empty() || line[0] == ';') return false;
  const size_t eq = line.find('=');
  if (eq == std::string::npos) return false;
  key = trim(line.substr(0, eq));
  value = trim(line.substr(eq + 1));
  return true;
}

bool readLines(const char* file, std::vector<std::string>& lines) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) lines.push_back(trim(line));
  return !in.bad();
}

}  // namespace

DWORD GetPrivateProfileStringW(const char* section, const char* key, const char* defaultValue,
                               char* out, DWORD size, const char* file) {
  std::string result = defaultValue ? defaultValue : "";
  std::vector<std::string> lines;
  if (!readLines(file, lines)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
  } else {
    bool inSection = false;
    for (const std::string& line : lines) {
      std::string name, value;
      if (sectionOf(line, name)) {
        inSection = sameName(name, section);
      } else if (inSection && keyOf(line, name, value) && sameName(name, key)) {
        result = value;
        break;
      }
    }
  }
  if (!out || size == 0) return 0;
  const size_t copied = std::min<size_t>(result.size(), size - 1);
  std::memcpy(out, result.data(), copied);
  out[copied] = 0;
  return DWORD(copied);
}

BOOL WritePrivateProfileStringW(const char* section, const char* key, const char* value,
                                const char* file) {
  if (!section || !key || !value || std::strpbrk(value, "\r\n") || std::strpbrk(key, "\r\n=[") ||
      std::strpbrk(section, "\r\n]")) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<std::string> lines;
  // A file that is there but cannot be read is never written: its lines
  // would be lost.
  if (!readLines(file, lines) && access(file, F_OK) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  const std::string entry = std::string(key) + "=" + value;
  bool inSection = false, done = false;
  size_t sectionEnd = std::string::npos;
  for (size_t i = 0; i < lines.size() && !done; ++i) {
    std::string name, old;
    if (sectionOf(lines[i], name)) {
      if (inSection) break;
      inSection = sameName(name, section);
      if (inSection) sectionEnd = i + 1;
    } else if (inSection) {
      if (keyOf(lines[i], name, old) && sameName(name, key)) {
        lines[i] = entry;
        done = true;
      } else if (!lines[i].empty()) {
        sectionEnd = i + 1;
      }
    }
  }
  if (!done) {
    if (sectionEnd == std::string::npos) {
      lines.push_back(std::string("[") + section + "]");
      lines.push_back(entry);
    } else {
      lines.insert(lines.begin() + long(sectionEnd), entry);
    }
  }
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  // Whole or not at all: a new file beside the old one (through a link, beside
  // its target), with the old one's mode, put in its place.
  char* resolved = realpath(file, nullptr);
  const std::string target = resolved ? resolved : file;
  std::free(resolved);
  struct stat old {};
  const bool exists = stat(target.c_str(), &old) == 0;
  // Replacing by rename would take another user's file for us, and would
  // write a read-only one: neither is ours to write.
  if (exists && (old.st_uid != geteuid() || !(old.st_mode & S_IWUSR))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  const mode_t mode = exists ? (old.st_mode & 07777) : 0644;
  removeStaleTemporaries(target);
  std::string temporary = target + ".XXXXXX";
  const int fd = mkstemp(temporary.data());
  if (fd < 0) {
    SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // Held until the rename: a temporary nobody holds was left by a writer
  // that died, and the next writer removes it.
  flock(fd, LOCK_EX);
  bool written = fchmod(fd, mode) == 0;
  for (size_t done = 0; written && done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += size_t(n);
  }
  written = written && fsync(fd) == 0;
  if (!written || rename(temporary.c_str(), target.c_str()) != 0) {
    unlink(temporary.c_str());
    close(fd);
    SetLastError(kErrorWriteFault);
    return FALSE;
  }
  close(fd);
  return TRUE;
}
