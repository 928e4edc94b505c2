/*
 * Checks that parses running at once on several threads give what the same parses give one after
 * another. A first pass on the main thread records the expected results, then the threads repeat
 * all texts and count differences in an atomic. Standard error is captured across both passes, so
 * its lines can be counted at the end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "querylang/querylang.h"

namespace {

// Holds strings and not the document, so threads compare plain data and share no document object.
struct Result {
  bool ok = false;
  std::string xml;
  std::vector<std::string> terms;
  bool operator==(const Result&) const = default;
};

Result parseOnce(const std::string& text) {
  CParseStatus status;
  MSXML2::IXMLDOMDocument2Ptr doc = parseQuery(status, text);
  Result r;
  r.ok = status.ok;
  r.xml = doc->get_xml();
  if (status.terms) r.terms = *status.terms;
  return r;
}

// Texts of every shape, failures included, each thread starting at a
// different one so that different texts are in flight at once.
std::vector<std::string> texts() {
  std::vector<std::string> out = {
      "tax report OR invoice", "size >= 100", "title contains \"annual report\"",
      "(a b", "a AND", "AND a", "NOT a b OR c", "\"unterminated phrase",
      "Müller café OR \"naïve x\" in title", "a OR b AND c OR d e f",
  };
  // For i = 3 the text is "w21 w22 w23 OR w24"; its second form gets the closing parenthesis
  // because 3 is odd.
  for (int i = 0; i < 30; ++i) {
    std::string t;
    for (int j = 0; j <= i; ++j) t += (j ? (j % 3 ? " " : " OR ") : "") + std::string("w") + std::to_string(i * 7 + j);
    out.push_back(t);
    out.push_back("(" + t + (i % 2 ? ")" : ""));  // half of them unbalanced
  }
  return out;
}

}  // namespace

TEST(QueryThreads, ParsesAtOnceDoNotMeet) {
  const std::vector<std::string> all = texts();
  testing::internal::CaptureStderr();
  std::vector<Result> expected;
  for (const std::string& t : all) expected.push_back(parseOnce(t));

  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  std::atomic<int> mismatches{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int round = 0; round < kRounds; ++round)
        for (size_t i = 0; i < all.size(); ++i) {
          // Thread t starts 7 texts after thread t-1; with 70 texts and 8 threads the starts are 0
          // to 49, all different.
          size_t k = (i + size_t(t) * 7) % all.size();
          if (!(parseOnce(all[k]) == expected[k])) ++mismatches;
        }
    });
  }
  // Threads spin until this is set, so the first ones cannot finish before the last ones exist.
  go = true;
  for (std::thread& th : threads) th.join();
  std::string messages = testing::internal::GetCapturedStderr();
  EXPECT_EQ(mismatches.load(), 0);

  // Every failed parse wrote its one line, whole.
  size_t failures = 0;
  for (const Result& r : expected) failures += !r.ok;
  size_t lines = 0;
  for (size_t p = 0; (p = messages.find("YACC Error: syntax error\n", p)) != std::string::npos; ++p) ++lines;
  // Each failing text is parsed once in the first pass and 8 * 20 times by the threads, which
  // makes 161 lines. A line broken up by another thread's output would not be found and the count
  // would fall short.
  EXPECT_EQ(lines, failures * (1 + kThreads * kRounds));
}
