// The catalog store's writes as the daemon's catalog thread makes them, on
// documents of a real catalog: each document of a source catalog (its file
// properties, its body text, its text chunks and values as it stored them)
// put again into a fresh catalog, 512 puts to a transaction (or as many
// as asked), with the document, failed and size counts read after every
// commit as the daemon reads them for its status. Run by hand:
//   LUMORA_CATALOG_PUT_SOURCE=<catalog.db> LUMORA_CATALOG_PUT_DOCS=<N>
//   LUMORA_CATALOG_PUT_BATCH=<puts to a transaction> build/bench/catalog_put_bench
// (the count and the batch are optional)
// The source is read whole first (a catalog the installed road bench left,
// or any other); with N above its count its documents are put again under
// other paths, so that 2N can be measured from the same source.
//
// Counters: seconds of the first and of the second half of the puts
// (second ÷ first says how the cost of a put grows with the catalog: 1 is
// linear), of the commits and of the counts, and per document; the pages
// written and read per document.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/index/store.h"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string columnText(sqlite3_stmt* st, int i) {
  const unsigned char* t = sqlite3_column_text(st, i);
  return t ? std::string(reinterpret_cast<const char*>(t), size_t(sqlite3_column_bytes(st, i)))
           : std::string();
}

// A registered property's key from a row of `properties`: its set in
// column `at`, its number or else its name in the two following.
std::optional<ci::PropertyKey> keyAt(sqlite3_stmt* st, int at) {
  return ci::PropertyKey::parse(columnText(st, at) + " " +
                                (sqlite3_column_type(st, at + 1) == SQLITE_NULL
                                     ? columnText(st, at + 2)
                                     : columnText(st, at + 1)));
}

struct SourceColumn {
  std::string col;
  ci::PropertyKey key;
  VARTYPE vt;
};

// The documents of `path` as the filter pass gave them, as far as the
// catalog kept them: text rows of a cached text property become values,
// other rows text chunks; cached values of other types come from their
// columns.
std::vector<ci::FilteredDocument> readSource(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    throw std::runtime_error("cannot open " + path);
  std::vector<SourceColumn> columns;
  std::map<std::string, size_t> byKey;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT col, propset, propid, propname, vartype FROM properties WHERE active",
                     -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) {
    auto key = keyAt(st, 1);
    if (!key) continue;
    byKey[key->text()] = columns.size();
    columns.push_back({columnText(st, 0), *key, VARTYPE(sqlite3_column_int(st, 4))});
  }
  sqlite3_finalize(st);

  std::string select = "SELECT d.docid, path, size, write, attrib, status, result, c.contents";
  for (const SourceColumn& c : columns) select += ", d." + c.col;
  select += " FROM documents d LEFT JOIN content c ON c.rowid = d.docid ORDER BY d.docid";
  sqlite3_prepare_v2(db, select.c_str(), -1, &st, nullptr);
  sqlite3_stmt* rows = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT value, prop FROM propertytext WHERE rowid >= ?1 * 1024 AND "
                     "rowid < (?1 + 1) * 1024 ORDER BY rowid",
                     -1, &rows, nullptr);
  std::vector<ci::FilteredDocument> out;
  while (sqlite3_step(st) == SQLITE_ROW) {
    ci::FilteredDocument d;
    const int64_t docid = sqlite3_column_int64(st, 0);
    d.path = columnText(st, 1);
    d.size = sqlite3_column_int64(st, 2);
    d.write = sqlite3_column_int64(st, 3);
    d.attrib = uint32_t(sqlite3_column_int64(st, 4));
    d.status = sqlite3_column_int(st, 5);
    d.result = HRESULT(sqlite3_column_int64(st, 6));
    d.contents = columnText(st, 7);
    sqlite3_bind_int64(rows, 1, docid);
    while (sqlite3_step(rows) == SQLITE_ROW) {
      auto key = ci::PropertyKey::parse(columnText(rows, 1));
      if (!key) continue;
      auto it = byKey.find(key->text());
      if (it != byKey.end()) {
        ci::PropertyValue v;
        v.kind = ci::PropertyValue::Kind::Text;
        v.vt = VT_LPWSTR;
        v.text = columnText(rows, 0);
        d.values.push_back({*key, std::move(v)});
      } else {
        d.texts.push_back({*key, columnText(rows, 0)});
      }
    }
    sqlite3_reset(rows);
    for (size_t i = 0; i < columns.size(); ++i) {
      const int at = int(8 + i);
      const int type = sqlite3_column_type(st, at);
      if (type == SQLITE_NULL || type == SQLITE_TEXT) continue;
      ci::PropertyValue v;
      v.vt = columns[i].vt;
      if (type == SQLITE_FLOAT) {
        v.kind = ci::PropertyValue::Kind::Real;
        v.real = sqlite3_column_double(st, at);
      } else {
        v.kind = columns[i].vt == VT_FILETIME ? ci::PropertyValue::Kind::FileTime
                                              : ci::PropertyValue::Kind::Integer;
        v.integer = sqlite3_column_int64(st, at);
      }
      d.values.push_back({columns[i].key, std::move(v)});
    }
    out.push_back(std::move(d));
  }
  sqlite3_finalize(rows);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// The source's property registrations, for the fresh catalog's columns.
std::vector<ci::config::PropertyRegistration> registrationsOf(const std::string& path) {
  std::vector<ci::config::PropertyRegistration> out;
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT propset, propid, propname, vartype, size, level, modifiable "
                     "FROM properties WHERE active AND friendly IS NULL ORDER BY rowid",
                     -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) {
    auto key = keyAt(st, 0);
    if (!key) continue;
    ci::config::PropertyRegistration r;
    r.key = *key;
    r.vt = VARTYPE(sqlite3_column_int(st, 3));
    r.size = sqlite3_column_int64(st, 4);
    r.storageLevel = sqlite3_column_int64(st, 5);
    r.modifiable = sqlite3_column_int(st, 6) != 0;
    out.push_back(std::move(r));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

void BM_PutAsTheDaemon(benchmark::State& state) {
  const char* source = std::getenv("LUMORA_CATALOG_PUT_SOURCE");
  if (!source) {
    state.SkipWithError("LUMORA_CATALOG_PUT_SOURCE names no catalog");
    return;
  }
  const std::vector<ci::FilteredDocument> docs = readSource(source);
  if (docs.empty()) {
    state.SkipWithError("the source catalog holds no documents");
    return;
  }
  const char* n = std::getenv("LUMORA_CATALOG_PUT_DOCS");
  const size_t total = n ? size_t(std::strtoull(n, nullptr, 10)) : docs.size();
  const char* batch = std::getenv("LUMORA_CATALOG_PUT_BATCH");
  const size_t perBatch = batch ? std::max<size_t>(1, std::strtoull(batch, nullptr, 10)) : 512;
  const auto registrations = registrationsOf(source);
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("lumora-catalog-put-" + std::to_string(getpid()));
  for (auto _ : state) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    double halves[2] = {0, 0}, commits = 0, counts = 0;
    // Pages the connection wrote (to the write-ahead log) and read from
    // the file: what merging and checkpoints cost, free of the machine's
    // load.
    int written = 0, missed = 0;
    {
      ci::CatalogStore store((dir / ci::CatalogStore::kFileName).string());
      store.syncProperties(registrations);
      size_t inBatch = 0;
      auto commit = [&] {
        auto t = Clock::now();
        store.commit();
        commits += since(t);
        t = Clock::now();
        benchmark::DoNotOptimize(store.documentCount());
        benchmark::DoNotOptimize(store.failedCount());
        benchmark::DoNotOptimize(store.sizeInBytes());
        counts += since(t);
        inBatch = 0;
      };
      for (size_t i = 0; i < total; ++i) {
        ci::FilteredDocument d = docs[i % docs.size()];
        if (i >= docs.size()) d.path += "." + std::to_string(i / docs.size());
        const auto t = Clock::now();
        if (inBatch == 0) store.begin();
        store.put(d);
        halves[i < total / 2 ? 0 : 1] += since(t);
        if (++inBatch == perBatch) commit();
      }
      if (inBatch) commit();
      int high = 0;
      sqlite3_db_status(store.handle(), SQLITE_DBSTATUS_CACHE_WRITE, &written, &high, 0);
      sqlite3_db_status(store.handle(), SQLITE_DBSTATUS_CACHE_MISS, &missed, &high, 0);
    }
    state.counters["docs"] = double(total);
    state.counters["first_half_s"] = halves[0];
    state.counters["second_half_s"] = halves[1];
    state.counters["second_over_first"] = halves[1] / halves[0];
    state.counters["commits_s"] = commits;
    state.counters["counts_s"] = counts;
    state.counters["ms_per_doc"] = (halves[0] + halves[1] + commits + counts) * 1000 / double(total);
    state.counters["pages_written_per_doc"] = double(written) / double(total);
    state.counters["pages_missed_per_doc"] = double(missed) / double(total);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PutAsTheDaemon)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
