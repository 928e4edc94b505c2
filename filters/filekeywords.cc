/*
 * Collects keywords from up to two places and joins them into one list separated by "; ", with
 * those of the compound file first. A source that fails counts as empty, so the other still
 * delivers.
 */
#include "filters/filekeywords.h"

#include "platform/storage/compoundfile.h"

#include <sys/xattr.h>

#include <cerrno>

namespace qorfilters {

namespace {

std::string trim(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

std::string xdgTags(const std::string& path) {
  // The call with size 0 only asks for the length. If the attribute grows before the second call,
  // that call fails and the tags count as none; if it shrinks, the resize below drops the surplus.
  ssize_t size = getxattr(path.c_str(), "user.xdg.tags", nullptr, 0);
  if (size <= 0) return {};
  std::string value(size_t(size), '\0');
  size = getxattr(path.c_str(), "user.xdg.tags", value.data(), value.size());
  if (size <= 0) return {};
  value.resize(size_t(size));
  std::string keywords;
  size_t at = 0;
  while (at <= value.size()) {
    size_t comma = value.find(',', at);
    if (comma == std::string::npos) comma = value.size();
    const std::string tag = trim(value.substr(at, comma - at));
    // Blank entries and entries with a NUL byte are left out: "work, ,home," gives "work; home".
    if (!tag.empty() && tag.find('\0') == std::string::npos) {
      if (!keywords.empty()) keywords += "; ";
      keywords += tag;
    }
    at = comma + 1;
  }
  return keywords;
}

}  // namespace

std::string readFileKeywords(const std::string& path) {
  // The viewer sets keywords as tags on every file, compound files too.
  std::string keywords;
  if (storage::isCompoundFile(path)) {
    storage::SummaryInformation info;
    if (storage::readSummaryInformation(path, &info) == S_OK) keywords = trim(info.keywords.value_or(""));
  }
  const std::string tags = xdgTags(path);
  // A separator is needed only between two non-empty parts. Duplicates stay.
  if (!keywords.empty() && !tags.empty()) keywords += "; ";
  return keywords + tags;
}

}  // namespace qorfilters
