#include "monitors/qorFeeds/stubfile.h"

#include "platform/win/types.h"

#include <glib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <vector>

namespace stubfile {

namespace {

bool isBlankChar(char c) { return c == ' ' || c == '\t' || c == '\n'; }

bool startsWith(const std::string& s, size_t at, const char* prefix) {
  return s.compare(at, std::char_traits<char>::length(prefix), prefix) == 0;
}

// Whether the references at `at` are among `allowed`; the length used.
size_t referenceAt(const std::string& s, size_t at, std::initializer_list<const char*> allowed) {
  for (const char* reference : allowed)
    if (startsWith(s, at, reference)) return std::char_traits<char>::length(reference);
  return 0;
}

// Text as a save writes it: '<', '>', '&' and CR escaped, nothing else.
bool canonicalText(const std::string& s, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    const char c = s[i];
    if (c == '>' || c == '\r') return false;
    if (c == '&') {
      const size_t used = referenceAt(s, i, {"&amp;", "&lt;", "&gt;", "&#13;"});
      if (!used || i + used > to) return false;
      i += used - 1;
    }
  }
  return true;
}

// Whitespace-only text, which a load drops (a CR written as a reference
// counts as whitespace).
bool blankText(const std::string& s, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (isBlankChar(s[i])) continue;
    if (startsWith(s, i, "&#13;") && i + 5 <= to) {
      i += 4;
      continue;
    }
    return false;
  }
  return true;
}

// An attribute value as a save writes it.
bool canonicalValue(const std::string& s, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    const char c = s[i];
    if (c == '<' || c == '>' || c == '\t' || c == '\n' || c == '\r') return false;
    if (c == '&') {
      const size_t used =
          referenceAt(s, i, {"&amp;", "&lt;", "&gt;", "&quot;", "&#10;", "&#13;", "&#9;"});
      if (!used || i + used > to) return false;
      i += used - 1;
    }
  }
  return true;
}

std::string decodedText(const std::string& s, size_t from, size_t to) {
  std::string text;
  text.reserve(to - from);
  for (size_t i = from; i < to; ++i) {
    if (s[i] != '&') {
      text += s[i];
    } else if (startsWith(s, i, "&amp;")) {
      text += '&';
      i += 4;
    } else if (startsWith(s, i, "&lt;")) {
      text += '<';
      i += 3;
    } else if (startsWith(s, i, "&gt;")) {
      text += '>';
      i += 3;
    } else {  // "&#13;", the only other one canonicalText lets through
      text += '\r';
      i += 4;
    }
  }
  return text;
}

bool isNameEnd(char c) {
  return c == ' ' || c == '/' || c == '>' || c == '=' || c == '\t' || c == '\n' || c == '\r';
}

// Names as a save writes them: no character that a name cannot hold and
// that the tag reading above could take in.
bool plainName(const std::string& s, size_t from, size_t to) {
  if (from == to || (s[from] >= '0' && s[from] <= '9') || s[from] == '-' || s[from] == '.')
    return false;
  for (size_t k = from; k < to; ++k)
    if (s[k] == '<' || s[k] == '&' || s[k] == '"' || s[k] == '\'' || s[k] == '!' ||
        s[k] == '?' || s[k] == ';')
      return false;
  return true;
}

std::atomic<bool> unnamedAllowed{true};

HRESULT hresultOf(int error) {
  switch (error) {
    case ENOENT: return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    case EACCES:
    case EPERM:
    case EROFS: return E_ACCESSDENIED;
    case ENOSPC: return HRESULT_FROM_WIN32(112);  // ERROR_DISK_FULL
    default: return E_FAIL;
  }
}

// 0 or the errno of the failure.
int writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += size_t(n);
  }
  return 0;
}

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Dates the open file when asked: a file that appears already dated needs
// no second walk of its path. False when the times could not be set.
bool dated(int fd, const std::optional<time_t>& when) {
  if (!when) return true;
  const struct timespec times[2] = {{*when, 0}, {*when, 0}};
  return ::futimens(fd, times) == 0;
}

// Unnamed in the folder, then linked: true when the stub is written; false
// when it must take the rename road (a stub is there, or the file system
// or /proc cannot do it).
bool writeUnnamed(const std::string& path, const std::string& bytes,
                  const std::optional<time_t>& when, bool& timesSet) {
  const int fd = ::open(folderOf(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool linked = false;
  if (writeAll(fd, bytes) == 0) {
    timesSet = dated(fd, when);
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    linked = ::linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
  }
  ::close(fd);
  return linked;
}

void writeRenamed(const std::string& path, const std::string& bytes,
                  const std::optional<time_t>& when, bool& timesSet) {
  static std::atomic<unsigned> counter{0};
  const std::string temporary =
      path + ".tmp" + std::to_string(::getpid()) + "." + std::to_string(counter++);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int error = errno;
    _com_issue_errorex(hresultOf(error), "Cannot write the file '" + path + "'.");
  }
  struct stat old {};
  if (::stat(path.c_str(), &old) == 0) ::fchmod(fd, old.st_mode & 07777);
  int error = writeAll(fd, bytes);
  if (!error) timesSet = dated(fd, when);
  if (::close(fd) != 0 && !error) error = errno;
  if (!error && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error) {
    ::unlink(temporary.c_str());
    _com_issue_errorex(hresultOf(error), "Cannot write the file '" + path + "'.");
  }
}

}  // namespace

bool directBytes(const std::string& xml, std::string& bytes, std::string& feedUrl) {
  const std::string& s = xml;
  const size_t n = s.size();
  // Characters a load refuses: not UTF-8, controls, U+FFFE and U+FFFF.
  if (!g_utf8_validate(s.data(), gssize(n), nullptr)) return false;
  for (size_t k = 0; k < n; ++k) {
    const unsigned char c = static_cast<unsigned char>(s[k]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
    if (c == 0xEF && k + 2 < n && static_cast<unsigned char>(s[k + 1]) == 0xBF &&
        (static_cast<unsigned char>(s[k + 2]) & 0xFE) == 0xBE)
      return false;
  }
  bytes.clear();
  bytes.reserve(n);
  feedUrl.clear();
  bool feedUrlFound = false;
  std::vector<std::string> open;  // the elements that enclose the position
  bool startPending = false;      // a start tag written without its '>'
  bool rootDone = false;
  auto finishStart = [&] {
    if (startPending) bytes += '>';
    startPending = false;
  };
  // Directly inside the root's feed-url child, before its first text.
  auto inFeedUrl = [&] { return !feedUrlFound && open.size() == 2 && open[1] == "feed-url"; };
  size_t i = 0;
  while (i < n) {
    if (s[i] != '<') {
      size_t end = s.find('<', i);
      if (end == std::string::npos) end = n;
      if (open.empty()) {
        // Outside the root only whitespace, which a save does not keep.
        for (size_t k = i; k < end; ++k)
          if (!isBlankChar(s[k]) && s[k] != '\r') return false;
      } else if (!blankText(s, i, end)) {
        if (end == n || !canonicalText(s, i, end)) return false;
        finishStart();
        bytes.append(s, i, end - i);
        if (inFeedUrl()) {
          feedUrl = decodedText(s, i, end);
          feedUrlFound = true;
        }
      }
      i = end;
      continue;
    }
    if (startsWith(s, i, "<!--")) {
      const size_t end = s.find("-->", i + 4);
      if (end == std::string::npos || open.empty()) return false;
      finishStart();
      bytes.append(s, i, end + 3 - i);
      i = end + 3;
      continue;
    }
    if (startsWith(s, i, "<![CDATA[")) {
      const size_t end = s.find("]]>", i + 9);
      if (end == std::string::npos || open.empty()) return false;
      finishStart();
      bytes.append(s, i, end + 3 - i);
      if (inFeedUrl()) {
        feedUrl = s.substr(i + 9, end - i - 9);
        feedUrlFound = true;
      }
      i = end + 3;
      continue;
    }
    if (i + 1 < n && (s[i + 1] == '?' || s[i + 1] == '!')) return false;
    if (i + 1 < n && s[i + 1] == '/') {
      // An end tag exactly as a save writes it: "</name>".
      if (open.empty()) return false;
      const std::string& name = open.back();
      if (s.compare(i + 2, name.size(), name) != 0 || i + 2 + name.size() >= n ||
          s[i + 2 + name.size()] != '>')
        return false;
      if (startPending) {
        bytes += "/>";
        startPending = false;
      } else {
        bytes += "</" + name + ">";
      }
      i += name.size() + 3;
      open.pop_back();
      if (open.empty()) rootDone = true;
      continue;
    }
    // A start tag: "<name", then ' name="value"' each, namespace
    // declarations first, then ">" or "/>".
    if (rootDone) return false;
    size_t j = i + 1;
    while (j < n && !isNameEnd(s[j])) ++j;
    if (j >= n || !plainName(s, i + 1, j)) return false;
    const std::string name = s.substr(i + 1, j - i - 1);
    finishStart();
    bytes += '<';
    bytes += name;
    bool attributeSeen = false;
    bool closed = false;
    while (j < n) {
      if (s[j] == '>') {
        startPending = true;
        open.push_back(name);
        ++j;
        break;
      }
      if (startsWith(s, j, "/>")) {
        bytes += "/>";
        closed = true;
        j += 2;
        break;
      }
      if (s[j] != ' ') return false;
      const size_t nameStart = ++j;
      while (j < n && !isNameEnd(s[j])) ++j;
      if (!plainName(s, nameStart, j) || j + 1 >= n || s[j] != '=' || s[j + 1] != '"')
        return false;
      const std::string attribute = s.substr(nameStart, j - nameStart);
      const size_t valueStart = j + 2;
      const size_t valueEnd = s.find('"', valueStart);
      if (valueEnd == std::string::npos) return false;
      const bool declaration = attribute == "xmlns" || startsWith(attribute, 0, "xmlns:");
      if (attribute == "xml:space") return false;
      if (declaration) {
        if (attributeSeen) return false;
        for (size_t k = valueStart; k < valueEnd; ++k)
          if (s[k] == '&' || s[k] == '<' || s[k] == '>' || s[k] == '\t' || s[k] == '\n' ||
              s[k] == '\r')
            return false;
        // A default namespace on the root or its feed-url changes what
        // "/*/feed-url" finds.
        if (attribute == "xmlns" && (open.empty() || (open.size() == 1 && name == "feed-url")))
          return false;
      } else {
        attributeSeen = true;
        if (!canonicalValue(s, valueStart, valueEnd)) return false;
      }
      bytes.append(s, nameStart - 1, valueEnd + 1 - (nameStart - 1));
      j = valueEnd + 1;
    }
    if (!closed && (open.empty() || open.back() != name || !startPending)) return false;
    if (closed && open.empty()) rootDone = true;
    i = j;
  }
  if (!rootDone || !open.empty()) return false;
  bytes += '\n';
  return true;
}

bool write(const std::string& path, const std::string& bytes, bool replacing,
           std::optional<time_t> when) {
  bool timesSet = false;
  if (!replacing && unnamedAllowed.load() && writeUnnamed(path, bytes, when, timesSet))
    return timesSet;
  writeRenamed(path, bytes, when, timesSet);
  return timesSet;
}

void allowUnnamedFiles(bool allowed) { unnamedAllowed.store(allowed); }

}  // namespace stubfile
