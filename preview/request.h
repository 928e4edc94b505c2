// The preview request as the program receives it: its command line, the
// request file's path, whether the file may be deleted, the term list and
// the match scan over a chunk's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace preview {

enum class Keyword { kNone, kRegServer, kUnregServer, kAutomation };

// The arguments joined by single blanks (the command-line tail).
std::string commandLineTail(int argc, char** argv);
// A keyword is the whole rest of the tail after a "-" or "/", any case.
Keyword scanKeywords(const std::string& tail);
// The request path: without the enclosing double quotes when both are
// there, else the argument whole.
std::string requestPath(const std::string& argument);
// Whether the loaded request at `path` may be deleted: a regular file
// (not a link) of this user, lying directly in the temporary folder
// ($TMPDIR, else /tmp), whose root element is "preview".
bool mayDeleteRequest(const std::string& path, const std::string& rootElement);

// The search terms, with what the scan needs ready. Empty terms are left
// out: they would match everywhere with no length.
class MatchTerms {
 public:
  MatchTerms() = default;
  explicit MatchTerms(std::vector<std::string> terms);
  const std::vector<std::string>& terms() const { return terms_; }
  bool empty() const { return terms_.empty(); }

 private:
  friend bool findNextMatch(const MatchTerms&, const uint8_t*&, size_t&, size_t&, size_t&);
  // Whether a term starts at `at`, `available` bytes before the end: the
  // first in list order.
  bool termAt(const uint8_t* at, size_t available, size_t& length, size_t& term) const;
  std::vector<std::string> terms_;
  // By byte: the terms that may start with it (either case), in list order.
  std::vector<uint32_t> starting_[256];
  bool starts_[256] = {};
  // The first two bytes of the terms of two bytes or more (either case),
  // one bit each, and the bytes that a term of one byte is: most bytes
  // that may start a term are let go after one look at the next byte.
  uint64_t pairs_[1024] = {};
  bool whole_[256] = {};
  // For the block scan: each term's first byte and, for terms of two
  // bytes or more, its second, with bit 0x20 set (ASCII letters folded,
  // other bytes possibly merged with another: candidates only), each byte
  // repeated over a block. Empty when there are too many to pay.
  struct alignas(16) Block {
    uint8_t bytes[16];
  };
  std::vector<Block> blockFirst_, blockSecond_;  // pairs, one entry each
  std::vector<Block> blockSingle_;               // terms of one byte
  // By term, for terms of at most 16 bytes: its bytes with ASCII letters
  // in lower case, and 0x20 where its byte is a letter; so that sixteen
  // bytes of text, or-ed with the second and compared with the first,
  // match wherever the term does.
  struct TermKey {
    Block lower, letters;
    uint32_t lengthMask = 0;  // one bit per byte of the term; 0: longer
  };
  std::vector<TermKey> keys_;
  bool blockScan_ = false;
};

// From `scan` over `remaining` bytes: zero bytes are skipped, and at each
// position the terms are tried in list order, ASCII letters compared
// without case and every other byte exactly; the first term that matches
// wins. On a match, `scan` points at it and `remaining` counts from it;
// `length` is the term's byte length and `term` its index in `terms()`.
bool findNextMatch(const MatchTerms& terms, const uint8_t*& scan, size_t& remaining,
                   size_t& length, size_t& term);

}  // namespace preview
