// The catalog of the broker and search benchmarks: 100,000 documents, one
// in 20 holding the word "report", one written every ten minutes from
// 2020-01-01 on, each "text/plain" with a title. Written straight into the
// catalog store and registered as `name`; the builder is kept for the run.
#pragma once

#include "msidxs_fixture.h"

#include <string>

namespace benchcatalog {

inline constexpr int kDocuments = 100000;

inline msxtest::Catalog* write(const std::string& name, const std::string& folder) {
  auto* catalog = new msxtest::Catalog(name, folder);
  catalog->cacheSystemProperties();
  sqlite3_exec(catalog->db(), "BEGIN", nullptr, nullptr, nullptr);
  for (int i = 0; i < kDocuments; ++i) {
    msxtest::Document d;
    d.path = "/bench/doc" + std::to_string(i) + ".txt";
    d.write = msxtest::ticks(2020, 1, 1) + int64_t(i) * 600 * 10000000LL;
    d.contents = (i % 20 == 0 ? "quarterly report " : "plain words ") + std::to_string(i);
    d.values = {msxtest::text(msxtest::kLumoraSet, 3, "text/plain"),
                msxtest::text(msxtest::kLumoraSet, 11, "Document " + std::to_string(i))};
    catalog->add(d);
  }
  sqlite3_exec(catalog->db(), "COMMIT", nullptr, nullptr, nullptr);
  return catalog;
}

}  // namespace benchcatalog
