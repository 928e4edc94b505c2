// Content-index queries through ADO ("provider=msidxs;") on a catalog of
// 100,000 generated documents, written directly in the catalog store's
// schema (platform/index/store.h): text of 100 words drawn from a Zipf
// vocabulary of 20,000 words, the system's content type, title and subject.
//
// BM_AsyncTerm/<rank>: the query runner's road for a one-term query of the
// word of that frequency rank (the counter "documents" says how many
// documents hold it): a new connection opened asynchronously, the property
// declarations, the recordset opened with options 113 and "Background
// Fetch Size" 100, rows sorted by WRITE DESC. Its counters:
//   first100_ms       from the start to the FetchProgress that brings row
//                     100 (or to FetchComplete for fewer rows), median;
//   complete_ms       from the start to FetchComplete, median;
//   cold_complete_ms  the same for the process's first query of that term,
//                     which finds no page cached by SQLite (not timed with
//                     the others).
// Goals: first100_ms under 20 and complete_ms under 100.
// BM_SyncChef/<rank>: the content-index chef's road: synchronous, 250 rows
// read, then RecordCount; median_ms and cold_ms as above.
//
// The catalog is made once in $TMPDIR/lumora-msidxs-bench (kept for later
// runs); the registry of the run is a temporary one.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "platform/db/ado.h"
#include "platform/win/msgloop.h"
#include "platform/win/registry.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace ADODB;

namespace {

// makeCatalog compares only this number with the mark in a kept catalog. A new value here causes a
// rebuild, but a change to kVocabulary, kWordsPerDocument or the generated text does not, so the
// kept folder must then be deleted by hand.
constexpr int kDocuments = 100000;
constexpr int kVocabulary = 20000;
constexpr int kWordsPerDocument = 100;
constexpr const char* kCatalog = "BenchLocal";
// An odd number makes the median a time that was really measured: with 15 sorted samples it is
// v[7].
constexpr int kRepetitions = 15;

using Clock = std::chrono::steady_clock;

std::string tmpDir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

// SQLITE_DONE is the normal answer of a stepped INSERT and SQLITE_ROW that of a step with a
// result, so both count as success beside SQLITE_OK.
void check(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

// Ranks start at 1, the most frequent word. The distribution draws 0 to 19,999, which is why its
// callers add 1.
std::string word(int rank) { return "w" + std::to_string(rank); }

// Writes the catalog unless a complete one is there.
std::string makeCatalog() {
  const std::string folder = tmpDir() + "/lumora-msidxs-bench";
  const std::string db = folder + "/catalog.wci/catalog.db";
  sqlite3* h = nullptr;
  // Opening read-only fails when the file is absent instead of creating an empty database.
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    bool complete = false;
    // The 'bench' row is written last in the transaction that fills the catalog, so finding it
    // with the right number proves that every document was committed. In a database without a meta
    // table the prepare fails, st stays null and complete stays false.
    if (sqlite3_prepare_v2(h, "SELECT value FROM meta WHERE key = 'bench'", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      complete = sqlite3_column_int(st, 0) == kDocuments;
    sqlite3_finalize(st);
    sqlite3_close(h);
    if (complete) return folder;
  } else {
    // SQLite usually hands out a handle even when the open fails, and it has to be closed as well.
    sqlite3_close(h);
  }
  // The write-ahead log goes together with its database; one left behind from an interrupted run
  // must not meet the new file of the same name.
  std::remove((db + "-wal").c_str());
  std::remove((db + "-shm").c_str());
  std::remove(db.c_str());
  // The results are ignored because the folders may exist already; if they really cannot be made,
  // the open below fails and reports it.
  mkdir(folder.c_str(), 0700);
  mkdir((folder + "/catalog.wci").c_str(), 0700);
  std::fprintf(stderr, "Writing %d documents to %s ...\n", kDocuments, db.c_str());
  check(h, sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), "open");
  check(h, sqlite3_exec(h, R"(
PRAGMA journal_mode = WAL;
PRAGMA synchronous = OFF;
PRAGMA cache_size = -200000;
BEGIN;
CREATE TABLE meta(key TEXT PRIMARY KEY, value);
INSERT INTO meta VALUES('schema', 1);
CREATE TABLE documents(docid INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE, filename TEXT NOT NULL,
  size INTEGER NOT NULL, write INTEGER NOT NULL, attrib INTEGER NOT NULL, status INTEGER NOT NULL,
  result INTEGER NOT NULL, filtered INTEGER NOT NULL, p1 TEXT, p2 TEXT, p3 TEXT, p4 TEXT, p5 TEXT);
CREATE INDEX documents_write ON documents(write);
CREATE TABLE properties(col TEXT PRIMARY KEY, propset TEXT NOT NULL, propid INTEGER, propname TEXT,
  vartype INTEGER NOT NULL, size INTEGER, level INTEGER, modifiable INTEGER, active INTEGER NOT NULL, friendly TEXT);
INSERT INTO properties VALUES('p1', '{F29F85E0-4FF9-1068-AB91-08002B27B3D9}', 2, NULL, 31, NULL, NULL, NULL, 1, 'DOCTITLE');
INSERT INTO properties VALUES('p2', '{F29F85E0-4FF9-1068-AB91-08002B27B3D9}', 5, NULL, 31, NULL, NULL, NULL, 1, 'DOCKEYWORDS');
INSERT INTO properties VALUES('p3', '{AA69B8CB-2620-4097-81F9-1CC3D0E15C2C}', 3, NULL, 31, NULL, NULL, NULL, 1, NULL);
INSERT INTO properties VALUES('p4', '{AA69B8CB-2620-4097-81F9-1CC3D0E15C2C}', 11, NULL, 31, NULL, NULL, NULL, 1, NULL);
INSERT INTO properties VALUES('p5', '{AA69B8CB-2620-4097-81F9-1CC3D0E15C2C}', 5, NULL, 31, NULL, NULL, NULL, 1, NULL);
CREATE VIRTUAL TABLE content USING fts5(contents, properties, tokenize = 'unicode61 remove_diacritics 2', prefix = '2 3');
CREATE VIRTUAL TABLE propertytext USING fts5(value, prop UNINDEXED, tokenize = 'unicode61 remove_diacritics 2', prefix = '2 3');
)",
                        nullptr, nullptr, nullptr),
        "schema");
  // The fixed seed gives the same documents at each rebuild with the same standard library, so
  // that results stay comparable.
  std::mt19937 random(7);
  std::vector<double> weights(kVocabulary);
  // The weight of a rank is its reciprocal, and the weights sum to about 10.5. Rank 50 thus has a
  // chance of about 0.0019 per word and stands in roughly 17,000 of the 100,000 texts; rank 5000
  // stands in roughly 190.
  for (int r = 0; r < kVocabulary; ++r) weights[size_t(r)] = 1.0 / (r + 1);
  std::discrete_distribution<int> zipf(weights.begin(), weights.end());
  std::uniform_int_distribution<int64_t> when(0, int64_t(5) * 365 * 86400);
  const int64_t base = 126000000000000000;  // 2000-04 in FILETIME ticks
  sqlite3_stmt *doc = nullptr, *text = nullptr, *prop = nullptr;
  // The literals fill attrib (32), status, result and p2 (NULL), so the parameter numbers do not
  // match the column numbers: 6 is filtered, 7 is p1, 8 is p3, 9 is p4 and 10 is p5.
  check(h, sqlite3_prepare_v2(h, "INSERT INTO documents VALUES(?, ?, ?, ?, ?, 32, 0, 0, ?, ?, NULL, ?, ?, ?)", -1,
                              &doc, nullptr),
        "prepare");
  check(h, sqlite3_prepare_v2(h, "INSERT INTO content(rowid, contents, properties) VALUES(?, ?, ?)", -1, &text, nullptr),
        "prepare");
  check(h, sqlite3_prepare_v2(h, "INSERT INTO propertytext(rowid, value, prop) VALUES(?, ?, ?)", -1, &prop, nullptr),
        "prepare");
  // The number d is both the docid and the rowid in the full-text table, which ties a match to its
  // document. It is also part of the path, which has to be unique.
  for (int d = 1; d <= kDocuments; ++d) {
    const std::string path = "/home/user/Documents/folder" + std::to_string(d % 300) + "/document" +
                             std::to_string(d) + ".txt";
    const std::string filename = "document" + std::to_string(d) + ".txt";
    // The random offset is in seconds and a FILETIME tick is 100 ns, hence the factor of ten
    // million.
    const int64_t write = base + when(random) * 10000000;
    std::string body;
    for (int w = 0; w < kWordsPerDocument; ++w) body += (w ? " " : "") + word(zipf(random) + 1);
    const std::string title = "Title " + word(zipf(random) + 1) + " " + std::to_string(d);
    const std::string subject = "Subject " + word(zipf(random) + 1);
    sqlite3_bind_int64(doc, 1, d);
    // SQLITE_TRANSIENT makes SQLite copy the text. Bindings outlive sqlite3_reset, while these
    // strings end with the loop pass.
    sqlite3_bind_text(doc, 2, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(doc, 3, filename.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(doc, 4, 100 + d % 5000);
    sqlite3_bind_int64(doc, 5, write);
    sqlite3_bind_int64(doc, 6, write);
    sqlite3_bind_text(doc, 7, title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(doc, 8, "text/plain", -1, SQLITE_STATIC);
    sqlite3_bind_text(doc, 9, title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(doc, 10, subject.c_str(), -1, SQLITE_TRANSIENT);
    check(h, sqlite3_step(doc), "insert");
    // A statement that has been stepped must be reset before it takes new bindings for the next
    // document.
    sqlite3_reset(doc);
    const std::string properties = title + "\ntext/plain\n" + title + "\n" + subject;
    sqlite3_bind_int64(text, 1, d);
    sqlite3_bind_text(text, 2, body.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(text, 3, properties.c_str(), -1, SQLITE_TRANSIENT);
    check(h, sqlite3_step(text), "index");
    sqlite3_reset(text);
    // Each key is the property set and id of one row in the properties table: in this order p1,
    // p3, p4 and p5. They must agree with those rows and with the values bound to the document
    // above.
    const std::pair<const char*, std::string> values[] = {
        {"{F29F85E0-4FF9-1068-AB91-08002B27B3D9} 2", title},
        {"{AA69B8CB-2620-4097-81F9-1CC3D0E15C2C} 3", "text/plain"},
        {"{AA69B8CB-2620-4097-81F9-1CC3D0E15C2C} 11", title},
        {"{AA69B8CB-2620-4097-81F9-1CC3D0E15C2C} 5", subject}};
    for (int n = 0; n < 4; ++n) {
      // Each document has a range of 1024 rowids: document 7 owns 7168 to 8191 and uses 7168 to
      // 7171. Dividing by 1024 gives the docid back.
      sqlite3_bind_int64(prop, 1, int64_t(d) * 1024 + n);
      sqlite3_bind_text(prop, 2, values[n].second.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(prop, 3, values[n].first, -1, SQLITE_STATIC);
      check(h, sqlite3_step(prop), "index a value");
      sqlite3_reset(prop);
    }
  }
  // The statements are finalized before the close, since sqlite3_close refuses a connection that
  // still has some.
  sqlite3_finalize(doc);
  sqlite3_finalize(text);
  sqlite3_finalize(prop);
  // The order matters: the full-text indexes are merged first, the completeness mark follows as
  // the last insert, and the checkpoint comes after COMMIT because it cannot run inside the
  // transaction. It moves the log into the database file and empties it.
  const std::string finish =
      "INSERT INTO content(content) VALUES('optimize'); "
      "INSERT INTO propertytext(propertytext) VALUES('optimize'); "
      "INSERT INTO meta VALUES('bench', " + std::to_string(kDocuments) + "); COMMIT; "
      "PRAGMA wal_checkpoint(TRUNCATE);";
  check(h, sqlite3_exec(h, finish.c_str(), nullptr, nullptr, nullptr), "commit");
  sqlite3_close(h);
  return folder;
}

// The run's own registry, with the catalog registered.
void setUp() {
  // Both benchmarks call this for each rank, but the registry and the catalog are prepared once
  // per process.
  static bool done = false;
  if (done) return;
  done = true;
  // Static, because the exit handler below uses it after this function has returned. mkdtemp
  // replaces the X characters in place.
  static std::string config = tmpDir() + "/lumora-msidxs-bench-config-XXXXXX";
  if (!mkdtemp(config.data())) throw std::runtime_error("mkdtemp failed");
  // This must precede the registry calls below, so that they write to the temporary folder and not
  // to the user's own configuration.
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  std::atexit([] { std::filesystem::remove_all(config); });
  const std::string folder = makeCatalog();
  HKEY key = nullptr;
  const std::string path = std::string("System\\CurrentControlSet\\Control\\ContentIndex\\Catalogs\\") + kCatalog;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    throw std::runtime_error("cannot register the catalog");
  // The length of a REG_SZ value includes the terminating null, hence the added one.
  RegSetValueExW(key, "Location", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()), DWORD(folder.size() + 1));
  RegCloseKey(key);
}

// The query names these three aliases, so each new connection must run the declarations before it
// opens the recordset. The ids 3, 5 and 11 are those of p3, p5 and p4 in the catalog.
constexpr const char* kDeclarations[] = {
    "SET PROPERTYNAME 'AA69B8CB-2620-4097-81F9-1CC3D0E15C2C' PROPID 3 AS LUMORA_CONTENT_TYPE",
    "SET PROPERTYNAME 'AA69B8CB-2620-4097-81F9-1CC3D0E15C2C' PROPID 5 AS LUMORA_SUBJECT",
    "SET PROPERTYNAME 'AA69B8CB-2620-4097-81F9-1CC3D0E15C2C' PROPID 11 AS LUMORA_TITLE",
};

// For rank 50 the condition reads CONTAINS( ALL, '"w50"' ). The other conditions remove no
// generated document: sizes start at 100, the content type is set, and the attribute 32 (0x20)
// lies outside both excluded ranges. The row count is therefore the number of matching documents.
std::string query(int rank) {
  return "SELECT WRITE, PATH, LUMORA_CONTENT_TYPE, LUMORA_SUBJECT, LUMORA_TITLE FROM \"" + std::string(kCatalog) +
         "\"..SCOPE() WHERE (SIZE >= 0) AND ((CONTAINS( ALL, '\"" + word(rank) +
         "\"' ))) AND NOT ((LUMORA_CONTENT_TYPE IS NULL) OR (attrib >= 0x2 AND attrib <= 0x6) OR (attrib >= 0x22 "
         "AND attrib <= 0x26)) ORDER BY WRITE DESC";
}

[[noreturn]] void stop(const ErrorPtr& error) {
  std::fprintf(stderr, "The query failed: %s\n", std::string(error->Description).c_str());
  std::abort();
}

// Receives the events of both objects and carries one query through its stages: ConnectComplete
// opens the recordset, FetchProgress and FetchComplete take the times, and the latter ends the
// message loop in runAsync. sql, conn and rs must be set before the connection is opened.
struct Run : ConnectionEvents, RecordsetEvents {
  _ConnectionPtr conn;
  _RecordsetPtr rs;
  std::string sql;
  Clock::time_point start, first, complete;
  bool haveFirst = false;
  long rows = 0;

  HRESULT ConnectComplete(const ErrorPtr& error, EventStatusEnum*, const _ConnectionPtr&) override {
    if (error) stop(error);
    for (const char* d : kDeclarations) conn->Execute(d, nullptr, adCmdUnspecified);
    rs->Open(sql, conn, adOpenStatic, adLockBatchOptimistic, 113);
    return S_OK;
  }
  HRESULT ExecuteComplete(long, const ErrorPtr& error, EventStatusEnum*, const _CommandPtr&, const _RecordsetPtr&,
                          const _ConnectionPtr&) override {
    if (error) stop(error);
    return S_OK;
  }
  HRESULT FetchProgress(long progress, long, EventStatusEnum*, const _RecordsetPtr&) override {
    // Only the first report of 100 rows or more counts; haveFirst keeps the later ones from moving
    // the time.
    if (!haveFirst && progress >= 100) {
      first = Clock::now();
      haveFirst = true;
    }
    return S_OK;
  }
  HRESULT FetchComplete(const ErrorPtr& error, EventStatusEnum*, const _RecordsetPtr&) override {
    if (error) stop(error);
    complete = Clock::now();
    // A result of fewer than 100 rows has no such report, so both times are then equal.
    if (!haveFirst) first = complete;
    // The clock has been read already, so detaching the recordset and counting its rows do not add
    // to the measured time.
    rs->PutRefActiveConnection(nullptr);
    rows = rs->RecordCount;
    // The quit message goes to the calling thread, so this handler has to run on the thread of
    // runAsync's loop.
    PostQuitMessage(0);
    return S_OK;
  }
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes a copy, so the caller's order is kept. The list must not be empty; the callers add one
// time per iteration.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One query the runner's way; the times from its start.
struct Times {
  double first = 0, complete = 0;
  long rows = 0;
};

Times runAsync(int rank) {
  auto run = std::make_shared<Run>();
  run->sql = query(rank);
  run->conn.CreateInstance();
  run->rs.CreateInstance();
  // The events are hooked up before Open, so that ConnectComplete cannot be missed.
  run->conn->Advise(run);
  run->rs->Advise(run);
  run->rs->CursorLocation = adUseClient;
  run->rs->Properties->GetItem("Initial Fetch Size")->Value = _variant_t(int32_t(0));
  run->rs->Properties->GetItem("Background Fetch Size")->Value = _variant_t(int32_t(100));
  // Creating the objects and setting their properties is left out of the measured time.
  run->start = Clock::now();
  run->conn->Open("provider=msidxs;", "", "", adAsyncConnect);
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0)) DispatchMessageW(&m);
  Times t{ms(run->first - run->start), ms(run->complete - run->start), run->rows};
  // The run holds both objects and was itself handed to them, so clearing its pointers breaks any
  // ring of references. The times have been computed by then.
  run->rs = nullptr;
  run->conn = nullptr;
  return t;
}

// The first query of a process finds no page of the catalog cached by
// SQLite (the system's file cache may hold them); it is reported apart.
std::map<std::string, double> g_cold;

void BM_AsyncTerm(benchmark::State& state) {
  setUp();
  const int rank = int(state.range(0));
  const std::string coldKey = "async" + std::to_string(rank);
  // The benchmark library may call this function more than once; the stored key keeps the value of
  // the first query.
  if (!g_cold.count(coldKey)) g_cold[coldKey] = runAsync(rank).complete;
  std::vector<double> firsts, completes;
  long rows = 0;
  for (auto _ : state) {
    const Times t = runAsync(rank);
    firsts.push_back(t.first);
    completes.push_back(t.complete);
    // The library expects seconds: 25 ms is passed as 0.025.
    state.SetIterationTime(t.complete / 1000.0);
    rows = t.rows;
  }
  state.counters["documents"] = double(rows);
  state.counters["first100_ms"] = median(firsts);
  state.counters["complete_ms"] = median(completes);
  state.counters["cold_complete_ms"] = g_cold[coldKey];
}
// The ranks go from a rare word to a frequent one. The fixed iteration count gives the medians 15
// samples, and manual time makes the library report the times set in the loop.
BENCHMARK(BM_AsyncTerm)
    ->Arg(5000)
    ->Arg(1000)
    ->Arg(200)
    ->Arg(50)
    ->Iterations(kRepetitions)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The chef's query; its time.
double runSync(int rank, long& count) {
  // The inner block destroys the recordset and the connection before the clock is read again, so
  // their release is part of this time, unlike in runAsync.
  const Clock::time_point start = Clock::now();
  {
    _ConnectionPtr conn;
    conn.CreateInstance();
    conn->Open("provider=msidxs;", "", "", adConnectUnspecified);
    for (const char* d : kDeclarations) conn->Execute(d, nullptr, adCmdUnspecified);
    _RecordsetPtr rs;
    rs.CreateInstance();
    rs->Open(query(rank), conn, adOpenStatic, adLockReadOnly, adCmdText);
    // A result with fewer than 250 rows ends the loop early. Every field of a row is read, and
    // DoNotOptimize keeps the compiler from dropping the unused values.
    for (int n = 0; n < 250 && !rs->EndOfFile; ++n) {
      for (long f = 0; f < long(rs->Fields->Count); ++f) {
        _variant_t v = rs->Fields->GetItem(f)->Value;
        benchmark::DoNotOptimize(v);
      }
      rs->MoveNext();
    }
    count = rs->RecordCount;
  }
  return ms(Clock::now() - start);
}

void BM_SyncChef(benchmark::State& state) {
  setUp();
  const int rank = int(state.range(0));
  long count = 0;
  const std::string coldKey = "sync" + std::to_string(rank);
  // The count of this query is overwritten by the timed ones below.
  if (!g_cold.count(coldKey)) g_cold[coldKey] = runSync(rank, count);
  std::vector<double> times;
  for (auto _ : state) {
    times.push_back(runSync(rank, count));
    state.SetIterationTime(times.back() / 1000.0);
  }
  state.counters["documents"] = double(count);
  state.counters["median_ms"] = median(times);
  state.counters["cold_ms"] = g_cold[coldKey];
}
BENCHMARK(BM_SyncChef)
    ->Arg(5000)
    ->Arg(1000)
    ->Arg(200)
    ->Arg(50)
    ->Iterations(kRepetitions)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
