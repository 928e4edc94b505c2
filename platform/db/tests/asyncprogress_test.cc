// Progress of an asynchronous fetch from a provider that cannot tell how
// many rows will come (a real SQLite table): until the last row is in, no
// notification may claim that every row is in.
#include "db_test_support.h"

#include "platform/win/msgloop.h"

#include <gtest/gtest.h>

using namespace ADODB;

namespace {

thread_local bool timedOut = false;

bool runLoop(UINT ms) {
  timedOut = false;
  const UINT_PTR timer = SetTimer(nullptr, 0, ms, [](HWND, UINT, UINT_PTR, DWORD) {
    timedOut = true;
    PostQuitMessage(1);
  });
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0)) DispatchMessageW(&m);
  KillTimer(nullptr, timer);
  return !timedOut;
}

struct Recorder : RecordsetEvents {
  std::vector<std::string> log;
  HRESULT FetchProgress(long progress, long max, EventStatusEnum*, const _RecordsetPtr&) override {
    log.push_back(std::to_string(progress) + "/" + std::to_string(max));
    return S_OK;
  }
  HRESULT FetchComplete(const ErrorPtr& error, EventStatusEnum*, const _RecordsetPtr&) override {
    log.push_back(error ? "complete error" : "complete");
    PostQuitMessage(0);
    return S_OK;
  }
};

}  // namespace

TEST(AsyncProgress, OnlyTheLastNotificationSaysEveryRowIsIn) {
  struct Case {
    int rows;
    long initial;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {25, 0, {"10/-1", "20/-1", "25/25", "complete"}},
      // The last row ends a batch: one notification for it, no second.
      {30, 0, {"10/-1", "20/-1", "30/30", "complete"}},
      {10, 0, {"10/10", "complete"}},
      {4, 0, {"4/4", "complete"}},
      {0, 0, {"complete"}},
      // Every row came with the first fetch.
      {6, 8, {"6/6", "complete"}},
      {12, 5, {"10/-1", "12/12", "complete"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + " rows, initial " + std::to_string(c.initial));
    dbtest::TempDir dir;
    _ConnectionPtr conn = dbtest::createDatabase(dir.file("rows.qzstore"));
    dbtest::exec(conn, "CREATE TABLE Items (Id INTEGER, Name TEXT)");
    for (int i = 0; i < c.rows; ++i)
      dbtest::exec(conn, "INSERT INTO Items (Id, Name) VALUES (" + std::to_string(i) + ", 'n')");
    _RecordsetPtr rs;
    rs.CreateInstance();
    auto recorder = std::make_shared<Recorder>();
    rs->Advise(recorder);
    rs->CursorLocation = adUseClient;
    rs->Properties->GetItem("Initial Fetch Size")->Value = _variant_t(int32_t(c.initial));
    rs->Properties->GetItem("Background Fetch Size")->Value = _variant_t(int32_t(10));
    rs->Open("SELECT Id, Name FROM Items ORDER BY Id", conn, adOpenStatic, adLockBatchOptimistic,
             adCmdText + adAsyncExecute + adAsyncFetch + adAsyncFetchNonBlocking);
    ASSERT_TRUE(runLoop(20000)) << "the fetch never completed";
    EXPECT_EQ(recorder->log, c.log);
    EXPECT_EQ(long(rs->RecordCount), c.rows);
    rs->Close();
  }
}
