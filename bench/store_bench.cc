// 100,000 document records inserted, read by key and updated, once through
// the Jet document store (CJetADOStore: the record DOM, the ADO layer, its
// Jet SQL translation and the store's compaction every 4000 updates) and
// once with plain SQLite prepared statements on a table of the same shape
// (one transaction per write, WAL, synchronous=NORMAL, as the store runs).
// Each phase builds its records (or their XML text) as a caller would. The
// store also writes them in runs of 64 per transaction, as the indexing
// service's monitor does.
//
// Each benchmark runs once; the counters give the seconds of each phase,
// and the SQLite run also the ratios store / SQLite per phase, which are
// printed as a summary too.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "runtime/exceptions.h"
#include "runtime/jetstore.h"

namespace {

constexpr int kRecords = 100000;

struct Phases {
  double insert = 0, read = 0, update = 0;
};
Phases g_store;
bool g_storeRan = false;

std::string key(int i) { return "/home/user/Documents/folder " + std::to_string(i % 97) + "/file" + std::to_string(i) + ".txt"; }
std::string title(int i, int round) { return "Title of document " + std::to_string(i) + " round " + std::to_string(round); }
// Record i as written in a round: its key and that round's title.
CLumoraDocument record(int i, int round) {
  CLumoraDocument document(key(i));
  document.setProperty("title", title(i, round));
  return document;
}

// A fresh folder for one run, removed afterwards.
class Scratch {
 public:
  Scratch() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/lumora-store-bench-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~Scratch() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

class Timer {
 public:
  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

void report(benchmark::State& state, const Phases& p) {
  state.counters["insert_s"] = p.insert;
  state.counters["read_s"] = p.read;
  state.counters["update_s"] = p.update;
}

void BM_JetADOStore(benchmark::State& state) {
  for (auto _ : state) {
    Scratch scratch;
    CJetADOStore store;
    store.open(scratch.file("docs.qzstore"));
    Phases p;
    Timer insert;
    for (int i = 0; i < kRecords; ++i) {
      CLumoraDocument document = record(i, 0);
      store.insertDocument(document);
    }
    p.insert = insert.seconds();
    Timer read;
    for (int i = 0; i < kRecords; ++i) {
      if (store.getDocument(key(i)).getProperty("title").empty()) state.SkipWithError("empty title");
    }
    p.read = read.seconds();
    Timer update;
    for (int i = 0; i < kRecords; ++i) {
      CLumoraDocument document = record(i, 1);
      store.updateDocument(document);
    }
    p.update = update.seconds();
    store.stop();
    g_store = p;
    g_storeRan = true;
    report(state, p);
  }
}
BENCHMARK(BM_JetADOStore)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The document monitor's road: the same records written in runs of 64, one
// transaction each (beginBatch ... endBatch), new ones by insertNewDocument,
// then each updated in runs as well.
void BM_JetADOStoreBatches(benchmark::State& state) {
  constexpr int kRun = 64;
  for (auto _ : state) {
    Scratch scratch;
    CJetADOStore store;
    store.open(scratch.file("docs.qzstore"));
    auto inRuns = [&](auto&& write) {
      for (int first = 0; first < kRecords; first += kRun) {
        const bool batched = store.beginBatch();
        for (int i = first; i < std::min(kRecords, first + kRun); ++i) write(i);
        if (batched && !store.endBatch()) state.SkipWithError("a run's commit failed");
      }
    };
    Timer insert;
    inRuns([&](int i) {
      CLumoraDocument document = record(i, 0);
      if (!store.insertNewDocument(document)) state.SkipWithError("a new key was stored");
    });
    const double insertSeconds = insert.seconds();
    Timer update;
    inRuns([&](int i) {
      CLumoraDocument document = record(i, 1);
      store.updateDocument(document);
    });
    const double updateSeconds = update.seconds();
    store.stop();
    state.counters["batched_insert_s"] = insertSeconds;
    state.counters["batched_update_s"] = updateSeconds;
  }
}
BENCHMARK(BM_JetADOStoreBatches)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// What the indexing service does for every new document twice: ask for a
// key the store does not hold yet. findDocument answers it without the
// exception getDocument throws; both ways on the same records.
void BM_JetADOStoreAbsentKeys(benchmark::State& state) {
  constexpr int kAbsent = 20000;
  for (auto _ : state) {
    Scratch scratch;
    CJetADOStore store;
    store.open(scratch.file("docs.qzstore"));
    for (int i = 0; i < kAbsent; ++i) {
      CLumoraDocument document = record(i, 0);
      store.insertDocument(document);
    }
    Timer found;
    for (int i = 0; i < kAbsent; ++i)
      if (store.findDocument(key(i) + ".new")) state.SkipWithError("a record of an absent key");
    const double findSeconds = found.seconds();
    Timer thrown;
    for (int i = 0; i < kAbsent; ++i) {
      try {
        store.getDocument(key(i) + ".new");
        state.SkipWithError("a record of an absent key");
      } catch (const CLumoraDocumentNotFoundException&) {
      }
    }
    const double throwSeconds = thrown.seconds();
    store.stop();
    state.counters["find_us"] = findSeconds * 1e6 / kAbsent;
    state.counters["get_and_catch_us"] = throwSeconds * 1e6 / kAbsent;
  }
}
BENCHMARK(BM_JetADOStoreAbsentKeys)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void check(int rc, sqlite3* db, int expected = SQLITE_OK) {
  if (rc != expected) throw std::runtime_error(sqlite3_errmsg(db));
}

std::string recordXml(const std::string& key, const std::string& id, const std::string& title) {
  return "<document><properties><property name=\"key\" value=\"" + key +
         "\"/><property name=\"title\" value=\"" + title + "\"/><property name=\"id\" value=\"" + id +
         "\"/></properties></document>";
}

void BM_SQLitePrepared(benchmark::State& state) {
  for (auto _ : state) {
    Scratch scratch;
    sqlite3* db = nullptr;
    check(sqlite3_open(scratch.file("docs.sqlite").c_str(), &db), db);
    check(sqlite3_exec(db,
                       "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                       "CREATE TABLE Documents (DocumentKey VARCHAR(255) PRIMARY KEY, "
                       "DocumentXML TEXT, LocalId INTEGER);"
                       "CREATE INDEX IX_Documents_LocalId ON Documents(LocalId);",
                       nullptr, nullptr, nullptr),
          db);
    sqlite3_stmt* insertRow = nullptr;
    sqlite3_stmt* selectRow = nullptr;
    sqlite3_stmt* updateRow = nullptr;
    check(sqlite3_prepare_v2(db, "INSERT INTO Documents (DocumentKey, DocumentXML, LocalId) VALUES (?, ?, ?)",
                             -1, &insertRow, nullptr),
          db);
    check(sqlite3_prepare_v2(db, "SELECT DocumentXML, LocalId FROM Documents WHERE DocumentKey = ?", -1,
                             &selectRow, nullptr),
          db);
    check(sqlite3_prepare_v2(db, "UPDATE Documents SET DocumentXML = ? WHERE DocumentKey = ?", -1, &updateRow,
                             nullptr),
          db);
    const std::string id = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    Phases p;
    Timer insert;
    for (int i = 0; i < kRecords; ++i) {
      const std::string k = key(i);
      const std::string xml = recordXml(k, id, title(i, 0));
      sqlite3_bind_text(insertRow, 1, k.data(), int(k.size()), SQLITE_STATIC);
      sqlite3_bind_text(insertRow, 2, xml.data(), int(xml.size()), SQLITE_STATIC);
      sqlite3_bind_int(insertRow, 3, i + 1);
      check(sqlite3_step(insertRow), db, SQLITE_DONE);
      sqlite3_reset(insertRow);
    }
    p.insert = insert.seconds();
    Timer read;
    for (int i = 0; i < kRecords; ++i) {
      const std::string k = key(i);
      sqlite3_bind_text(selectRow, 1, k.data(), int(k.size()), SQLITE_STATIC);
      check(sqlite3_step(selectRow), db, SQLITE_ROW);
      const std::string xml(reinterpret_cast<const char*>(sqlite3_column_text(selectRow, 0)));
      if (xml.empty()) state.SkipWithError("empty record");
      sqlite3_reset(selectRow);
    }
    p.read = read.seconds();
    Timer update;
    for (int i = 0; i < kRecords; ++i) {
      const std::string k = key(i);
      const std::string xml = recordXml(k, id, title(i, 1));
      sqlite3_bind_text(updateRow, 1, xml.data(), int(xml.size()), SQLITE_STATIC);
      sqlite3_bind_text(updateRow, 2, k.data(), int(k.size()), SQLITE_STATIC);
      check(sqlite3_step(updateRow), db, SQLITE_DONE);
      sqlite3_reset(updateRow);
    }
    p.update = update.seconds();
    sqlite3_finalize(insertRow);
    sqlite3_finalize(selectRow);
    sqlite3_finalize(updateRow);
    sqlite3_close(db);
    report(state, p);
    if (g_storeRan) {
      state.counters["insert_ratio"] = g_store.insert / p.insert;
      state.counters["read_ratio"] = g_store.read / p.read;
      state.counters["update_ratio"] = g_store.update / p.update;
      std::printf(
          "store / SQLite over %d records: insert %.1fx (%.2f s / %.2f s), read %.1fx (%.2f s / %.2f s), "
          "update %.1fx (%.2f s / %.2f s)\n",
          kRecords, g_store.insert / p.insert, g_store.insert, p.insert, g_store.read / p.read, g_store.read,
          p.read, g_store.update / p.update, g_store.update, p.update);
    }
  }
}
BENCHMARK(BM_SQLitePrepared)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
