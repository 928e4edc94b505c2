// The mail layer's contents table (entry id, class, submit time, sender) of
// a generated 20,000-message Maildir, read in batches of 1024 rows, beside
// Python's mailbox.Maildir reading Date and From of the same messages in
// the same run. Goal: three times Python's rate, and resident memory that
// does not grow with the folder beyond one batch.
#include "platform/mail/mapi.h"
#include "platform/mail/testing/mailfixture.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

constexpr int kMessages = 20000;

long residentKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

// Reads the whole contents table; the messages read, and the largest growth
// of resident memory over the start of the read.
size_t readContents(long& growthKb) {
  IMAPISession* session = nullptr;
  if (FAILED(MAPILogonEx(0, nullptr, nullptr, 0x8063, &session))) return 0;
  IMAPITable* stores = nullptr;
  session->GetMsgStoresTable(0, &stores);
  SRowSet* rows = nullptr;
  stores->QueryRows(1, 0, &rows);
  const SBinary id = rows->aRow[0].lpProps[0].Value.bin;
  IMsgStore* store = nullptr;
  session->OpenMsgStore(0, id.cb, reinterpret_cast<const ENTRYID*>(id.lpb), nullptr, 0x89, &store);
  MAPIFreeBuffer(rows->aRow[0].lpProps);
  MAPIFreeBuffer(rows);
  stores->Release();
  ULONG type = 0;
  IUnknown* root = nullptr;
  store->OpenEntry(0, nullptr, nullptr, 0, &type, &root);
  IMAPITable* contents = nullptr;
  static_cast<IMAPIFolder*>(root)->GetContentsTable(MAPI_DEFERRED_ERRORS, &contents);
  SizedSPropTagArray<4> columns;
  columns.aulPropTag[0] = PR_ENTRYID;
  columns.aulPropTag[1] = PR_MESSAGE_CLASS_A;
  columns.aulPropTag[2] = PR_CLIENT_SUBMIT_TIME;
  columns.aulPropTag[3] = PR_SENDER_NAME_A;
  contents->SetColumns(columns.get(), TBL_BATCH);
  const long before = residentKb();
  growthKb = 0;
  size_t count = 0;
  for (;;) {
    SRowSet* batch = nullptr;
    if (FAILED(contents->QueryRows(1024, 0, &batch))) break;
    const ULONG n = batch->cRows;
    for (ULONG i = 0; i < n; ++i) {
      if (batch->aRow[i].lpProps[3].ulPropTag == PR_SENDER_NAME_A) ++count;
      MAPIFreeBuffer(batch->aRow[i].lpProps);
    }
    growthKb = std::max(growthKb, residentKb() - before);
    MAPIFreeBuffer(batch);
    if (n == 0) break;
  }
  contents->Release();
  root->Release();
  store->Release();
  session->Logoff(0, 0, 0);
  session->Release();
  return count;
}

// Python's messages per second over the same Maildir, or 0.
double pythonRate(const std::string& maildir) {
  setenv("BENCH_MAILDIR", maildir.c_str(), 1);
  FILE* out = popen(
      "python3 -c 'import mailbox, os, time\n"
      "box = mailbox.Maildir(os.environ[\"BENCH_MAILDIR\"], create=False)\n"
      "start = time.perf_counter(); n = 0\n"
      "for key in box.iterkeys():\n"
      "    m = box.get_message(key); m[\"Date\"]; m[\"From\"]; n += 1\n"
      "print(n, time.perf_counter() - start)'",
      "r");
  if (!out) return 0;
  long n = 0;
  double seconds = 0;
  const int read = std::fscanf(out, "%ld %lf", &n, &seconds);
  pclose(out);
  return read == 2 && seconds > 0 ? double(n) / seconds : 0;
}

void BM_ContentsTableBesidePython(benchmark::State& state) {
  static mailtest::ProfileFixture fixture;
  static const std::string maildir = [] {
    const std::string path = fixture.root() + "/Bench";
    mailtest::generateMaildir(path, kMessages);
    fixture.profile().maildirs = {path};
    fixture.save();
    return path;
  }();
  MAPIInitialize(nullptr);
  for (auto _ : state) {
    long growthKb = 0;
    const auto start = std::chrono::steady_clock::now();
    const size_t count = readContents(growthKb);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double rate = double(count) / seconds;
    const double python = pythonRate(maildir);
    state.counters["messages"] = double(count);
    state.counters["mapi_per_s"] = rate;
    state.counters["python_per_s"] = python;
    state.counters["ratio"] = python > 0 ? rate / python : 0;
    state.counters["rss_growth_kb"] = double(growthKb);
    std::printf("contents table: %zu messages, %.0f/s; Python mailbox.Maildir: %.0f/s; ratio %.2f (goal 3); "
                "resident growth %ld kB\n",
                count, rate, python, python > 0 ? rate / python : 0.0, growthKb);
  }
  MAPIUninitialize();
}
BENCHMARK(BM_ContentsTableBesidePython)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
