/*
 * Interprets the program's command line, decides whether a request file may be deleted, and finds
 * query terms in raw text. MatchTerms prepares its lookup tables once; findNextMatch uses them to
 * skip positions where no term can start and leaves the exact comparison to termAt. The tables may
 * let a false candidate through but must never rule out a real match, so a change to how bytes are
 * folded has to be made in the tables and the scan alike.
 */
#include "preview/request.h"

#include <limits.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace preview {

namespace {

// Folds ASCII letters only; bytes from 0x80 up stay as they are and match only themselves.
inline uint8_t fold(uint8_t c) { return c >= 'A' && c <= 'Z' ? uint8_t(c + 32) : c; }

// Beyond this many first-byte pairs the block scan's comparisons cost more
// than the byte-by-byte tables.
constexpr size_t kMostBlockPairs = 8;

// Resolves symbolic links, and returns an empty string when the folder cannot be resolved.
std::string realFolder(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

}  // namespace

// Joins the arguments with single spaces, so an unquoted path split into "my" and "file.xml"
// becomes "my file.xml" again.
std::string commandLineTail(int argc, char** argv) {
  std::string tail;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) tail += ' ';
    tail += argv[i];
  }
  return tail;
}

// The whole rest after a '-' or '/' must equal the keyword, ignoring case: "-RegServer" counts,
// "-RegServer x" does not. The slashes of an ordinary path are tried as well and simply fail to
// match.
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
  // The size check keeps a lone quote from being taken as both the opening and the closing one.
  if (argument.size() >= 2 && argument.front() == '"' && argument.back() == '"')
    return argument.substr(1, argument.size() - 2);
  return argument;
}

bool mayDeleteRequest(const std::string& path, const std::string& rootElement) {
  if (rootElement != "preview" || path.empty() || path[0] != '/') return false;
  struct stat info;
  // lstat does not follow links, so a symbolic link fails the regular-file test even if its target
  // would pass.
  if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != getuid())
    return false;
  const size_t slash = path.find_last_of('/');
  const std::string folder = realFolder(slash == 0 ? "/" : path.substr(0, slash));
  const char* tmp = std::getenv("TMPDIR");
  const std::string temporary = realFolder(tmp && *tmp ? tmp : "/tmp");
  // The file must lie directly in the temporary folder: with "/tmp", "/tmp/a/r.xml" is refused.
  // The empty check matters because two folders that failed to resolve would compare equal.
  return !folder.empty() && folder == temporary;
}

MatchTerms::MatchTerms(std::vector<std::string> terms) {
  for (size_t i = 0; i < terms.size(); ++i) {
    if (terms[i].empty()) continue;
    const uint8_t c = fold(uint8_t(terms[i][0]));
    // Counts only the terms kept, so after an empty entry the indexes differ from those of the
    // caller's list.
    const uint32_t index = uint32_t(terms_.size());
    starting_[c].push_back(index);
    starts_[c] = true;
    // Entering the term under both cases lets the scan look up a text byte without folding it.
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
          // One bit for each pair of bytes, in 64-bit words. "ca" is 0x6361, or 25441: word 397,
          // bit 33. "cA", "Ca" and "CA" get their own bits.
          const unsigned pair = unsigned(a) << 8 | b;
          pairs_[pair >> 6] |= uint64_t(1) << (pair & 63);
        }
    }
    terms_.push_back(std::move(terms[i]));
  }
  // Setting 0x20 folds letters but also merges some other bytes, such as '[' and '{'; termAt sorts
  // those out. The terms "cat", "Car" and "c" leave just the single 'c', because the shared pair
  // is dropped.
  std::vector<std::pair<uint8_t, uint8_t>> pairs;
  std::vector<uint8_t> singles;
  for (const std::string& t : terms_) {
    if (t.size() == 1)
      singles.push_back(uint8_t(t[0]) | 0x20);
    else
      pairs.emplace_back(uint8_t(t[0]) | 0x20, uint8_t(t[1]) | 0x20);
  }
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  std::sort(singles.begin(), singles.end());
  singles.erase(std::unique(singles.begin(), singles.end()), singles.end());
  // A one-byte term takes every pair its byte starts.
  std::erase_if(pairs, [&](const auto& p) { return std::binary_search(singles.begin(), singles.end(), p.first); });
  blockScan_ = !terms_.empty() && pairs.size() + singles.size() <= kMostBlockPairs;
  const auto block = [](uint8_t byte) {
    Block b;
    std::memset(b.bytes, byte, sizeof b.bytes);
    return b;
  };
  if (blockScan_) {
    for (const auto& [first, second] : pairs) {
      blockFirst_.push_back(block(first));
      blockSecond_.push_back(block(second));
    }
    for (const uint8_t single : singles) blockSingle_.push_back(block(single));
  }
  for (const std::string& t : terms_) {
    TermKey key{block(0), block(0), 0};
    // Only letters get 0x20 in the mask, so other bytes compare exactly: "C4" gives lower "c4",
    // letters 20 00 and lengthMask 3. A longer term keeps lengthMask 0, which sends termAt to its
    // byte loop, yet still gets a key so that keys_ and terms_ share indexes.
    if (t.size() <= sizeof key.lower.bytes) {
      for (size_t k = 0; k < t.size(); ++k) {
        const uint8_t lower = fold(uint8_t(t[k]));
        key.lower.bytes[k] = lower;
        key.letters.bytes[k] = lower >= 'a' && lower <= 'z' ? 0x20 : 0;
      }
      key.lengthMask = uint32_t((1u << t.size()) - 1);
    }
    keys_.push_back(key);
  }
}

// The first fitting term in list order wins, not the longest: with "car" before "carpet", the text
// "carpet" yields "car". At least one byte must be available.
inline bool MatchTerms::termAt(const uint8_t* at, size_t available, size_t& length, size_t& term) const {
  for (const uint32_t t : starting_[*at]) {
    const std::string& candidate = terms_[t];
    const size_t n = candidate.size();
    if (n > available) continue;
#if defined(__SSE2__)
    const TermKey& key = keys_[t];
    // The load reads 16 bytes whatever the term's length, so nearer the end of the text the byte
    // loop takes over.
    if (key.lengthMask && available >= 16) {
      const __m128i text = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)),
                                        _mm_load_si128(reinterpret_cast<const __m128i*>(key.letters.bytes)));
      const unsigned same = unsigned(_mm_movemask_epi8(
          _mm_cmpeq_epi8(text, _mm_load_si128(reinterpret_cast<const __m128i*>(key.lower.bytes)))));
      if ((same & key.lengthMask) != key.lengthMask) continue;
      length = n;
      term = t;
      return true;
    }
#endif
    // Starts at 1 because the lookup in starting_ has already matched the first byte.
    size_t k = 1;
    while (k < n && fold(at[k]) == fold(uint8_t(candidate[k]))) ++k;
    if (k == n) {
      length = n;
      term = t;
      return true;
    }
  }
  return false;
}

// On success `scan` stands on the match and `remaining` counts from there; the caller must step
// over `length` bytes itself. On failure `length` and `term` are left unchanged.
bool findNextMatch(const MatchTerms& terms, const uint8_t*& scan, size_t& remaining,
                   size_t& length, size_t& term) {
  const uint8_t* at = scan;
  const uint8_t* const end = scan + remaining;
#if defined(__SSE2__)
  // Sixteen positions at a time: each byte and the next, folded, against
  // the terms' first two bytes; each position that may start a term is
  // then tried exactly.
  if (terms.blockScan_) {
    const __m128i letterBit = _mm_set1_epi8(0x20);
    const size_t pairCount = terms.blockFirst_.size(), singleCount = terms.blockSingle_.size();
    // The second load reads up to at[16], so 17 bytes must be left; the loop further down handles
    // the rest.
    for (; end - at > 16; at += 16) {
      const __m128i here = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), letterBit);
      const __m128i next = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 1)), letterBit);
      __m128i may = _mm_setzero_si128();
      for (size_t p = 0; p < pairCount; ++p) {
        const __m128i first = _mm_load_si128(reinterpret_cast<const __m128i*>(terms.blockFirst_[p].bytes));
        const __m128i second = _mm_load_si128(reinterpret_cast<const __m128i*>(terms.blockSecond_[p].bytes));
        may = _mm_or_si128(may, _mm_and_si128(_mm_cmpeq_epi8(here, first), _mm_cmpeq_epi8(next, second)));
      }
      for (size_t s = 0; s < singleCount; ++s)
        may = _mm_or_si128(
            may, _mm_cmpeq_epi8(here, _mm_load_si128(reinterpret_cast<const __m128i*>(terms.blockSingle_[s].bytes))));
      // Takes the set bits from the lowest up, so the earliest position wins: a mask of 10100 in
      // binary tries offsets 2 and 4. termAt may read beyond the block, so a match across its edge
      // is found.
      for (unsigned mask = unsigned(_mm_movemask_epi8(may)); mask; mask &= mask - 1) {
        const uint8_t* candidate = at + __builtin_ctz(mask);
        if (terms.termAt(candidate, size_t(end - candidate), length, term)) {
          scan = candidate;
          remaining = size_t(end - candidate);
          return true;
        }
      }
    }
  }
#endif
  for (; at < end; ++at) {
    // Only the terms that start with this byte can match here, tried in
    // list order; zero bytes start none.
    if (!terms.starts_[*at]) continue;
    // Without a one-byte term for this byte, a second byte must exist and the pair's bit must be
    // set.
    if (!terms.whole_[*at]) {
      if (end - at < 2) continue;
      const unsigned pair = unsigned(at[0]) << 8 | at[1];
      if (!(terms.pairs_[pair >> 6] >> (pair & 63) & 1)) continue;
    }
    if (terms.termAt(at, size_t(end - at), length, term)) {
      scan = at;
      remaining = size_t(end - at);
      return true;
    }
  }
  scan = end;
  remaining = 0;
  return false;
}

}  // namespace preview
