// The query language over 100,000 varied query texts, of the shapes users
// type: words, phrases, fields, comparisons, AND/OR/NOT and groups, with
// some words beyond ASCII. Every text parses (no error lines on stderr).
// The figures are per pass over all texts; items/s counts texts.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "querylang/querylang.h"

namespace {

constexpr size_t kTexts = 100000;

class Generator {
 public:
  explicit Generator(uint64_t seed) : state_(seed) {}
  uint32_t next(uint32_t bound) {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return uint32_t(state_ >> 33) % bound;
  }

  std::string word() {
    static const char* const kWords[] = {
        "tax", "report", "invoice", "meeting", "budget", "2004", "*.doc", "c:\\docs\\plan.txt",
        "Müller", "café", "naïve", "Straße", "東京", "résumé", "project-x", "v1.2", "{draft}",
        "notes", "andy", "order", "in-house", "summary", "q3", "smith@example",
    };
    return kWords[next(std::size(kWords))];
  }

  std::string item() {
    static const char* const kFields[] = {"title", "from", "to", "subject", "author"};
    static const char* const kOps[] = {"=", "!=", "<>", "<", ">", "<=", ">="};
    switch (next(10)) {
      case 0: return "\"" + word() + " " + word() + "\"";
      case 1: return std::string(kFields[next(5)]) + " contains " + word();
      case 2: return "\"" + word() + " " + word() + "\" in " + kFields[next(5)];
      case 3: return std::string("size ") + kOps[next(7)] + " " + std::to_string(next(100000));
      default: return word();
    }
  }

  std::string query(int depth) {
    std::string run = item();
    for (uint32_t n = next(3); n > 0; --n) run += " " + item();
    if (depth >= 3) return run;
    switch (next(6)) {
      case 0: return run + " OR " + query(depth + 1);
      case 1: return run + " AND " + query(depth + 1);
      case 2: return "NOT " + run + " AND " + query(depth + 1);
      case 3: return "(" + query(depth + 1) + ") OR (" + query(depth + 1) + ")";
      default: return run;
    }
  }

 private:
  uint64_t state_;
};

const std::vector<std::string>& texts() {
  static const std::vector<std::string> all = [] {
    Generator g(20040611);
    std::vector<std::string> v;
    v.reserve(kTexts);
    for (size_t i = 0; i < kTexts; ++i) v.push_back(g.query(0));
    return v;
  }();
  return all;
}

// Scanner and grammar only: text to records.
void BM_ParseText(benchmark::State& state) {
  const auto& all = texts();
  for (auto _ : state) {
    for (const std::string& t : all) {
      bool ok = false;
      ParseRecordPtr r = parseText(t, ok);
      if (!ok) state.SkipWithError(("did not parse: " + t).c_str());
      benchmark::DoNotOptimize(r.get());
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(all.size()));
}
BENCHMARK(BM_ParseText)->Unit(benchmark::kMillisecond);

// What callers pay: the query tree document and the word list.
void BM_ParseQuery(benchmark::State& state) {
  const auto& all = texts();
  for (auto _ : state) {
    for (const std::string& t : all) {
      CParseStatus status;
      MSXML2::IXMLDOMDocument2Ptr doc = parseQuery(status, t);
      benchmark::DoNotOptimize(doc.GetInterfacePtr());
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(all.size()));
}
// Several threads at once: parses share nothing, so this scales.
BENCHMARK(BM_ParseQuery)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(4);

// The viewer's hit list from a parse's words.
void BM_BuildHitList(benchmark::State& state) {
  std::vector<CParseStatus> statuses(1000);
  for (size_t i = 0; i < statuses.size(); ++i) parseQuery(statuses[i], texts()[i]);
  for (auto _ : state)
    for (const CParseStatus& s : statuses) benchmark::DoNotOptimize(buildHitList(s).GetInterfacePtr());
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(statuses.size()));
}
BENCHMARK(BM_BuildHitList)->Unit(benchmark::kMillisecond);

}  // namespace
