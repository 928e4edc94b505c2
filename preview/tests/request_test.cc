// The command line, the request file's deletion rule and the match scan.
#include "preview/request.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

namespace fs = std::filesystem;

namespace {

// One match: its byte offset from the start of the text, its length in bytes, and the index of its
// term in the list. The comparison lets EXPECT_EQ work on whole vectors.
struct Found {
  size_t at, length, term;
  bool operator==(const Found& o) const { return at == o.at && length == o.length && term == o.term; }
};

// Collects all matches by calling findNextMatch again and again over the same text. With "Tax"
// over "syntax TAX" the first call stops at 3, the scan resumes at 6, and the next match is at 7.
std::vector<Found> scanAll(const std::vector<std::string>& terms, const std::string& text) {
  preview::MatchTerms list(terms);
  std::vector<Found> found;
  const auto* start = reinterpret_cast<const uint8_t*>(text.data());
  const uint8_t* scan = start;
  size_t remaining = text.size(), length = 0, term = 0;
  // The call moves `scan` and `remaining` on to the match it found, so the offset is taken from
  // `scan` afterwards.
  while (remaining > 0 && preview::findNextMatch(list, scan, remaining, length, term)) {
    found.push_back({size_t(scan - start), length, term});
    // Stepping over the whole match is the caller's part; it is also why overlapping matches are
    // not reported.
    scan += length;
    remaining -= length;
  }
  return found;
}

}  // namespace

TEST(FindNextMatch, Table) {
  using namespace std::string_literals;
  // Expected entries are {offset, length, term index}. An empty term still takes up an index, so
  // "x" after "" is term 1. Lengths count bytes: "Grüße" has five letters but seven bytes. The `s`
  // suffix keeps the zero bytes in a text, which a plain literal would end at, and the split
  // before "b" stops the hexadecimal escape from swallowing it.
  const struct {
    const char* name;
    std::vector<std::string> terms;
    std::string text;
    std::vector<Found> expected;
  } rows[] = {
      {"the earlier term wins", {"ab", "abc"}, "abcd", {{0, 2, 0}}},
      {"inside words, ASCII case folded", {"Tax"}, "syntax TAX", {{3, 3, 0}, {7, 3, 0}}},
      {"four terms", {"one", "two", "three", "four"}, "four three two one",
       {{0, 4, 3}, {5, 5, 2}, {11, 3, 1}, {15, 3, 0}}},
      {"zero bytes skipped", {"tax"}, "\0\0tax\0\0in\0tax\0"s, {{2, 3, 0}, {10, 3, 0}}},
      {"zero bytes never matched", {"a b"}, "a\0b a b"s, {{4, 3, 0}}},
      {"only zero bytes", {"x"}, "\0\0\0"s, {}},
      // Only A to Z fold: "Ü" and "ü" are other bytes.
      {"UTF-8 by its bytes", {"Grüße"}, "GRÜSSE grüße GRüße GRÜße",
       {{8, 7, 0}, {16, 7, 0}}},
      {"an empty term is left out", {"", "x"}, "axb", {{1, 1, 0}}},
      {"no terms", {}, "anything", {}},
      {"one-byte and longer terms sharing a first byte", {"tax", "T", "üb"},
       "Tx tAX t \xC3\xBC\xC3\xBC" "b", {{0, 1, 1}, {3, 3, 0}, {7, 1, 1}, {11, 3, 2}}},
      {"a term at the very end", {"ab"}, "xab", {{1, 2, 0}}},
      {"a first byte alone at the end", {"ab"}, "xa", {}},
      {"a term longer than the rest", {"abc"}, "xab", {}},
      {"overlaps are not found", {"aa"}, "aaa", {{0, 2, 0}}},
      {"other bytes exactly", {"a-b"}, "A_B a-B", {{4, 3, 0}}},
  };
  for (const auto& row : rows) EXPECT_EQ(scanAll(row.terms, row.text), row.expected) << row.name;
}

// The scan as the rule reads: at each position not a zero byte, the first
// term in list order whose bytes all match, ASCII letters without case.
std::vector<Found> plainScan(const std::vector<std::string>& terms, const std::string& text) {
  // Taking the byte as unsigned keeps those from 0x80 up out of the A to Z range and positive, so
  // they compare only with themselves.
  const auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : int(c); };
  std::vector<Found> found;
  // No step in the loop header: a match advances `at` by the term's length, anything else by one
  // byte.
  for (size_t at = 0; at < text.size();) {
    bool matched = false;
    for (size_t t = 0; t < terms.size() && text[at] != '\0' && !matched; ++t) {
      const std::string& term = terms[t];
      // The size test also keeps the comparison below from reading past the end of the text.
      if (term.empty() || term.size() > text.size() - at) continue;
      size_t k = 0;
      while (k < term.size() && fold(text[at + k]) == fold(term[k])) ++k;
      if (k == term.size()) {
        found.push_back({at, term.size(), t});
        at += term.size();
        matched = true;
      }
    }
    if (!matched) ++at;
  }
  return found;
}

// Long texts go through the scan's sixteen-byte blocks: matches across and
// at the blocks' edges, bytes that differ only in bit 0x20 ("@" and "`",
// "[" and "{", zero and blank), term lists with one-byte terms, shared
// first bytes, and too many first pairs for the blocks.
TEST(FindNextMatch, LongTextsAsThePlainRuleFindsThem) {
  // The order within a list matters: in the third, "ab" stands before "abc", so "abc" can never be
  // the term reported.
  const std::vector<std::vector<std::string>> lists = {
      {"income", "tax", "review", "Grüße", "quarterly"},
      {"t", "tax", "@x"},
      {"ab", "abc", "`b", "[a", "a b"},
      {"Ab", "bc", "cd", "de", "ef", "fg", "gh", "hi", "ij", "jk", "x"},
      {"E"},
  };
  // The literal holds a zero byte of its own, so its length must come from sizeof, less one for
  // the terminator; strlen would stop early.
  const char alphabet[] = "abcdefghijTAXtaxIncOmE@`[{ \0\n\xC3\xBC\xDF";
  // A fixed seed gives the same texts in every run, so a failure can be repeated.
  std::mt19937 random(11);
  // Around the block size: 17 is one block and a byte, 31 a byte short of two blocks, 33 a byte
  // over. In the large texts "income" is put at 15, the last byte of the first block, and "tax" at
  // 30 to 32, across the edge at 32.
  for (const size_t size : {17u, 31u, 33u, 4096u, 65536u}) {
    std::string text;
    for (size_t i = 0; i < size; ++i) text += alphabet[random() % (sizeof alphabet - 1)];
    // Whole terms at a block's last byte and across a block's edge.
    if (size >= 4096) text.replace(15, 6, "income").replace(30, 3, "tax").replace(size - 3, 3, "TaX");
    for (const auto& terms : lists) {
      const auto expected = plainScan(terms, text);
      EXPECT_EQ(scanAll(terms, text), expected) << terms.front() << " over " << size << " bytes";
      // Two empty results would also be equal; this makes sure the longest text really has matches
      // for each list.
      if (size == 65536) {
        EXPECT_GT(expected.size(), 20u) << terms.front();
      }
    }
  }
}

// The byte behind the pointer would match, so only the zero length can give the answer. scanAll
// never makes this call, as its loop stops at zero.
TEST(FindNextMatch, AnEmptyRangeHasNoMatch) {
  preview::MatchTerms terms({"a"});
  const uint8_t text[] = {'a'};
  const uint8_t* scan = text;
  size_t remaining = 0, length = 0, term = 0;
  EXPECT_FALSE(preview::findNextMatch(terms, scan, remaining, length, term));
}

TEST(CommandLine, KeywordsAndTheRequestPath) {
  using preview::Keyword;
  const struct {
    const char* tail;
    Keyword keyword;
  } keywords[] = {
      {"/RegServer", Keyword::kRegServer},
      {"-regserver", Keyword::kRegServer},
      {"/UNREGSERVER", Keyword::kUnregServer},
      {"-Embedding", Keyword::kAutomation},
      {"/automation", Keyword::kAutomation},
      {"\"/tmp/prv12ab.xml\"", Keyword::kNone},
      {"-RegServer now", Keyword::kNone},  // the keyword must be the whole rest
      {"\"/tmp/a-b/c.xml\"", Keyword::kNone},
      {"", Keyword::kNone},
  };
  // Either "-" or "/" introduces a keyword and case is ignored, but a path that merely contains
  // these characters is none.
  for (const auto& row : keywords) EXPECT_EQ(preview::scanKeywords(row.tail), row.keyword) << row.tail;

  const struct {
    const char* argument;
    const char* path;
  } paths[] = {
      {"\"/tmp/prv12ab.xml\"", "/tmp/prv12ab.xml"},
      {"/tmp/prv12ab.xml", "/tmp/prv12ab.xml"},  // not enclosed: used whole
      {"\"/tmp/half.xml", "\"/tmp/half.xml"},
      {"\"\"", ""},
      {"\"", "\""},
  };
  // Quotes come off only as a pair: two quotes alone give an empty path, while a single one is
  // kept as it is.
  for (const auto& row : paths) EXPECT_EQ(preview::requestPath(row.argument), row.path) << row.argument;

  // A path split at its blank is joined again with one blank, and the program's own name is left
  // out.
  char a0[] = "qorPreview", a1[] = "\"/tmp/with", a2[] = "blank.xml\"";
  char* argv[] = {a0, a1, a2};
  EXPECT_EQ(preview::commandLineTail(3, argv), "\"/tmp/with blank.xml\"");
  EXPECT_EQ(preview::commandLineTail(1, argv), "");
}

TEST(RequestFile, OnlyARegularFileOfTheTemporaryFolderWithThePreviewRootGoes) {
  // The process id in both folder names keeps test runs at the same time apart.
  const fs::path temporary = fs::path(testing::TempDir()) / ("request-" + std::to_string(getpid()));
  fs::create_directories(temporary / "inner");
  const fs::path elsewhere = fs::path(testing::TempDir()) / ("elsewhere-" + std::to_string(getpid()));
  fs::create_directories(elsewhere);
  const char* saved = std::getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer from getenv; afterwards `saved` is only
  // compared with null.
  const std::string savedTmp = saved ? saved : "";
  setenv("TMPDIR", temporary.c_str(), 1);
  for (const fs::path& p : {temporary / "prv0001.xml", temporary / "inner" / "prv0002.xml",
                            elsewhere / "prv0003.xml"})
    std::ofstream(p) << "<preview/>";
  // The link leads to a file that may itself be deleted, so a refusal can only be due to the link.
  fs::create_symlink(temporary / "prv0001.xml", temporary / "link.xml");
  fs::create_directory(temporary / "folder.xml");

  // The root's name is an argument and is not taken from the file: prv0001.xml is accepted with
  // "preview" and refused with "Preview". The last row shows that the folder is compared after
  // ".." is resolved.
  const struct {
    fs::path path;
    const char* root;
    bool deleted;
  } rows[] = {
      {temporary / "prv0001.xml", "preview", true},
      {temporary / "prv0001.xml", "configuration", false},
      {temporary / "prv0001.xml", "Preview", false},
      {temporary / "inner" / "prv0002.xml", "preview", false},
      {elsewhere / "prv0003.xml", "preview", false},
      {temporary / "link.xml", "preview", false},
      {temporary / "folder.xml", "preview", false},
      {temporary / "missing.xml", "preview", false},
      {fs::path("prv0001.xml"), "preview", false},
      {temporary / "inner" / ".." / "prv0001.xml", "preview", true},
  };
  // The call only answers and deletes nothing: the last row needs prv0001.xml still there after
  // the first row's yes.
  for (const auto& row : rows)
    EXPECT_EQ(preview::mayDeleteRequest(row.path, row.root), row.deleted) << row.path << " " << row.root;
  // An unset variable is unset again, since an empty one would not be the same state.
  if (saved)
    setenv("TMPDIR", savedTmp.c_str(), 1);
  else
    unsetenv("TMPDIR");
  fs::remove_all(temporary);
  fs::remove_all(elsewhere);
}
