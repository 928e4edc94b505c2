#include "preview/request.h"

#include <limits.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace preview {

namespace {

inline uint8_t fold(uint8_t c) { return c >= 'A' && c <= 'Z' ? uint8_t(c + 32) : c; }

std::string realFolder(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

}  // namespace

std::string commandLineTail(int argc, char** argv) {
  std::string tail;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) tail += ' ';
    tail += argv[i];
  }
  return tail;
}

Keyword scanKeywords(const std::string& tail) {
  for (size_t i = 0; i < tail.size(); ++i) {
    if (tail[i] != '-' && tail[i] != '/') continue;
    const char* rest = tail.c_str() + i + 1;
    if (strcasecmp(rest, "UnregServer") == 0) return Keyword::kUnregServer;
    if (strcasecmp(rest, "RegServer") == 0) return Keyword::kRegServer;
    if (strcasecmp(rest, "Automation") == 0 || strcasecmp(rest, "Embedding") == 0)
      return Keyword::kAutomation;
  }
  return Keyword::kNone;
}

std::string requestPath(const std::string& argument) {
  if (argument.size() >= 2 && argument.front() == '"' && argument.back() == '"')
    return argument.substr(1, argument.size() - 2);
  return argument;
}

bool mayDeleteRequest(const std::string& path, const std::string& rootElement) {
  if (rootElement != "preview" || path.empty() || path[0] != '/') return false;
  struct stat info;
  if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != getuid())
    return false;
  const size_t slash = path.find_last_of('/');
  const std::string folder = realFolder(slash == 0 ? "/" : path.substr(0, slash));
  const char* tmp = std::getenv("TMPDIR");
  const std::string temporary = realFolder(tmp && *tmp ? tmp : "/tmp");
  return !folder.empty() && folder == temporary;
}

MatchTerms::MatchTerms(std::vector<std::string> terms) {
  for (size_t i = 0; i < terms.size(); ++i) {
    if (terms[i].empty()) continue;
    const uint8_t c = fold(uint8_t(terms[i][0]));
    const uint32_t index = uint32_t(terms_.size());
    starting_[c].push_back(index);
    starts_[c] = true;
    if (c >= 'a' && c <= 'z') {
      starting_[c - 32].push_back(index);
      starts_[c - 32] = true;
    }
    const auto cases = [](uint8_t byte) {
      const uint8_t lower = fold(byte);
      return std::pair<uint8_t, uint8_t>{lower, lower >= 'a' && lower <= 'z' ? uint8_t(lower - 32) : lower};
    };
    const auto [first, First] = cases(c);
    if (terms[i].size() == 1) {
      whole_[first] = whole_[First] = true;
    } else {
      const auto [second, Second] = cases(uint8_t(terms[i][1]));
      for (const uint8_t a : {first, First})
        for (const uint8_t b : {second, Second}) {
          const unsigned pair = unsigned(a) << 8 | b;
          pairs_[pair >> 6] |= uint64_t(1) << (pair & 63);
        }
    }
    terms_.push_back(std::move(terms[i]));
  }
}

bool findNextMatch(const MatchTerms& terms, const uint8_t*& scan, size_t& remaining,
                   size_t& length, size_t& term) {
  while (remaining > 0) {
    // Only the terms that start with this byte can match here, tried in
    // list order; zero bytes start none.
    if (!terms.starts_[*scan]) {
      ++scan;
      --remaining;
      continue;
    }
    if (!terms.whole_[*scan]) {
      const unsigned pair = remaining > 1 ? unsigned(scan[0]) << 8 | scan[1] : 0;
      if (remaining < 2 || !(terms.pairs_[pair >> 6] >> (pair & 63) & 1)) {
        ++scan;
        --remaining;
        continue;
      }
    }
    const std::vector<uint32_t>& candidates = terms.starting_[*scan];
    for (const uint32_t t : candidates) {
      const std::string& candidate = terms.terms_[t];
      const size_t n = candidate.size();
      if (n > remaining) continue;
      size_t k = 1;
      while (k < n && fold(scan[k]) == fold(uint8_t(candidate[k]))) ++k;
      if (k == n) {
        length = n;
        term = t;
        return true;
      }
    }
    ++scan;
    --remaining;
  }
  return false;
}

}  // namespace preview
