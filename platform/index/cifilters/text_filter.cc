/*
 * Reads files for the filters and turns plain text of unknown encoding into UTF-8.
 * CTextFilter::prepare passes the bytes from readFile to decodeText and reports when the size
 * limit cut them short. The mail and HTML filters use readFile too, each with its own limit.
 */
#include "platform/index/cifilters/cifilters.h"
#include "platform/index/common.h"
#include "platform/win/folders.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace cifilters {

namespace {
// Text past this is not read: the index keeps at most a few megabytes of a
// document's text anyway.
constexpr size_t kMaxTextFile = 32u << 20;

std::string convert(const std::string& bytes, size_t skip, const char* from) {
  gsize written = 0;
  gchar* out = g_convert(bytes.data() + skip, gssize(bytes.size() - skip), "UTF-8", from,
                         nullptr, &written, nullptr);
  // A failed conversion gives an empty string, which decodeText uses to detect that an encoding
  // did not fit.
  if (!out) return {};
  std::string s(out, written);
  g_free(out);
  return s;
}
}  // namespace

HRESULT readFile(const std::string& path, size_t limit, std::string* bytes, bool* truncated) {
  // O_NONBLOCK keeps the open from hanging on a pipe that has no writer. The type is then checked
  // on the open descriptor, so the path cannot change in between.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return errno == EACCES || errno == EPERM ? FILTER_E_ACCESS
                                                       : HRESULT_FROM_WIN32(win32ErrorFromErrno(errno));
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return FILTER_E_ACCESS;
  }
  bytes->clear();
  bytes->reserve(std::min<size_t>(size_t(st.st_size), limit));
  char buf[65536];
  while (bytes->size() < limit) {
    ssize_t n = read(fd, buf, std::min(sizeof buf, limit - bytes->size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return FILTER_E_ACCESS;
    }
    if (n == 0) break;
    bytes->append(buf, size_t(n));
  }
  if (truncated) {
    char more;
    ssize_t n;
    // One more byte is tried only when the limit was reached: a file of exactly limit bytes reads
    // 0 here and does not count as truncated.
    do n = bytes->size() >= limit ? read(fd, &more, 1) : 0;
    while (n < 0 && errno == EINTR);
    *truncated = n > 0;
  }
  close(fd);
  return S_OK;
}

std::string decodeText(const std::string& b) {
  auto starts = [&](const char* bom, size_t n) { return b.size() >= n && b.compare(0, n, bom, n) == 0; };
  if (starts("\xEF\xBB\xBF", 3)) return ci::repairUtf8(std::string_view(b).substr(3));
  if (starts("\xFF\xFE", 2)) return ci::repairUtf8(convert(b, 2, "UTF-16LE"));
  if (starts("\xFE\xFF", 2)) return ci::repairUtf8(convert(b, 2, "UTF-16BE"));
  // Tested before the single-byte encodings, because nearly any bytes would pass as those. A lone
  // E9 byte fails here and becomes é through Windows-1252.
  if (ci::isValidUtf8(b)) return ci::repairUtf8(b);
  std::string s = convert(b, 0, "WINDOWS-1252");
  // Windows-1252 leaves a few bytes such as 81 undefined, while ISO-8859-1 maps all 256 values.
  if (s.empty() && !b.empty()) s = convert(b, 0, "ISO-8859-1");
  return ci::repairUtf8(s);
}

HRESULT CTextFilter::prepare(const std::string& path) {
  std::string bytes;
  bool truncated = false;
  HRESULT hr = readFile(path, kMaxTextFile, &bytes, &truncated);
  if (FAILED(hr)) return hr;
  addContents(decodeText(bytes));
  if (truncated) cutShort();
  return S_OK;
}

}  // namespace cifilters
