// Asynchronous queries of the content index, as the query runner makes
// them: the connection and the recordset report through their event sinks,
// on the loop of the thread that started the work, in order.
#include "msidxs_fixture.h"

#include "db_test_support.h"
#include "platform/win/msgloop.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

using namespace ADODB;
using namespace msxtest;

namespace {

// Checks the notifications of content-index queries against exact transcripts. A recorder serves
// as the sink of both the connection and the recordset, so their events land in one log in the
// order they came. Asynchronous work needs a running message loop: a test starts the work, calls
// runLoop, and a hook in the recorder posts the quit message when the awaited event arrives. A
// loop that times out is itself a result, used to show that nothing more comes. The catalog holds
// 260 documents, of which the main query matches 250.
constexpr const char* kQuery =
    "SELECT WRITE, PATH, LUMORA_CONTENT_TYPE FROM \"Async\"..SCOPE() WHERE (SIZE >= 0) AND "
    "((CONTAINS( ALL, '\"alpha\"' ))) AND NOT ((LUMORA_CONTENT_TYPE IS NULL) OR (attrib >= 0x2 AND attrib <= 0x6) "
    "OR (attrib >= 0x22 AND attrib <= 0x26)) ORDER BY WRITE DESC";
// Gives a column name to property 3 of the set under which SetUp stores "text/plain". It has to
// run on the connection before kQuery, which uses the name.
constexpr const char* kDeclaration =
    "SET PROPERTYNAME 'AA69B8CB-2620-4097-81F9-1CC3D0E15C2C' PROPID 3 AS LUMORA_CONTENT_TYPE";
// 1 + 16 + 32 + 64. Both the execution and the fetch go to the background, and readers do not wait
// for rows.
constexpr long kAsync = adCmdText + adAsyncExecute + adAsyncFetch + adAsyncFetchNonBlocking;  // 113

// The timer callback is a plain function pointer and cannot capture, so the result goes through a
// variable. It is per thread because one test runs its loop on a thread of its own.
thread_local bool timedOut = false;

// Runs the calling thread's loop until PostQuitMessage or `ms` have passed;
// false on time-out.
bool runLoop(UINT ms) {
  timedOut = false;
  // With no window, the system chooses the timer's id, so the returned value is the one to pass to
  // KillTimer. The callback runs inside DispatchMessageW on this same thread.
  const UINT_PTR timer = SetTimer(nullptr, 0, ms, [](HWND, UINT, UINT_PTR, DWORD) {
    timedOut = true;
    PostQuitMessage(1);
  });
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0)) DispatchMessageW(&m);
  // Without this, a loop ended early by a hook would leave its timer running, and that could end a
  // later loop on the same thread.
  KillTimer(nullptr, timer);
  return !timedOut;
}

// State values add up: 1 is open, 4 executing, 8 fetching, so 9 is open while rows still come. A
// State that throws is logged as -1, which keeps the exception from leaving a sink.
long stateOf(const _RecordsetPtr& rs) {
  try {
    return rs->State;
  } catch (const _com_error&) {
    return -1;
  }
}

// Writes down every notification, with the thread it came on.
struct Recorder : ConnectionEvents, RecordsetEvents {
  std::vector<std::string> log;
  std::vector<std::thread::id> threads;
  // Optional actions, run after the event has been logged. A hook that posts the quit message
  // therefore cannot lose the line of its own event.
  std::function<void()> onConnect, onExecuted, onProgress, onComplete;

  void note(std::string line) {
    log.push_back(std::move(line));
    threads.push_back(std::this_thread::get_id());
  }
  // The first number is the event status: 1 for success, 2 when errors occurred. The same holds
  // for the other notifications that log a status.
  HRESULT ConnectComplete(const ErrorPtr& error, EventStatusEnum* status, const _ConnectionPtr& c) override {
    note("ConnectComplete " + std::to_string(long(*status)) + (error ? " error" : "") + " state=" +
         std::to_string(long(c->State)));
    if (onConnect) onConnect();
    return S_OK;
  }
  HRESULT ExecuteComplete(long affected, const ErrorPtr& error, EventStatusEnum* status, const _CommandPtr&,
                          const _RecordsetPtr& rs, const _ConnectionPtr&) override {
    note("ExecuteComplete " + std::to_string(long(*status)) +
         (error ? " error=" + std::to_string(long(error->Number)) : std::string()) +
         " rs=" + (rs ? std::to_string(stateOf(rs)) : std::string("none")));
    if (onExecuted) onExecuted();
    return S_OK;
  }
  HRESULT FetchProgress(long progress, long max, EventStatusEnum* status, const _RecordsetPtr& rs) override {
    note("FetchProgress " + std::to_string(progress) + "/" + std::to_string(max) + " state=" +
         std::to_string(stateOf(rs)) + " count=" + std::to_string(long(rs->RecordCount)));
    if (onProgress) onProgress();
    return S_OK;
  }
  HRESULT FetchComplete(const ErrorPtr& error, EventStatusEnum* status, const _RecordsetPtr& rs) override {
    note("FetchComplete " + std::to_string(long(*status)) + (error ? " error" : "") + " state=" +
         std::to_string(stateOf(rs)));
    if (onComplete) onComplete();
    return S_OK;
  }
};

class MsidxsAsync : public ::testing::Test {
 protected:
  void SetUp() override {
    catalog = std::make_unique<Catalog>("Async", dir.file("async"));
    catalog->cacheSystemProperties();
    sqlite3_exec(catalog->db(), "BEGIN", nullptr, nullptr, nullptr);
    // Documents 0 to 249 contain "alpha" and the last ten do not. Write times are one minute
    // apart, so descending order puts document 249 first. The default attribute 0x20 lies outside
    // both ranges that the query excludes.
    for (int i = 0; i < 260; ++i) {
      Document d;
      d.path = "/async/" + std::to_string(1000 + i) + ".txt";
      d.write = ticks(2003, 1, 1) + int64_t(i) * 10000000 * 60;
      d.contents = i < 250 ? "alpha beta" : "gamma";
      d.values = {text(kLumoraSet, 3, "text/plain")};
      catalog->add(d);
    }
    // Other SQLite connections see only committed rows, so the commit has to come before any
    // query.
    sqlite3_exec(catalog->db(), "COMMIT", nullptr, nullptr, nullptr);
  }

  // A connection and a client-side recordset with both sinks advised, as
  // the query runner sets them up.
  void prepare(long backgroundFetch = 100) {
    conn.CreateInstance();
    rs.CreateInstance();
    recorder = std::make_shared<Recorder>();
    // The same object is advised on both, which is what makes the order between connection and
    // recordset events visible.
    conn->Advise(recorder);
    rs->Advise(recorder);
    // The two fetch-size properties belong to the client cursor, so the cursor location is chosen
    // before they are set.
    rs->CursorLocation = adUseClient;
    // No rows are fetched at opening. The counts in the transcripts are then made up of background
    // groups alone, unless a test sets another value.
    rs->Properties->GetItem("Initial Fetch Size")->Value = _variant_t(int32_t(0));
    rs->Properties->GetItem("Background Fetch Size")->Value = _variant_t(int32_t(backgroundFetch));
  }

  // Opens the connection synchronously (its ConnectComplete is not kept).
  void connectNow() {
    conn->Open("provider=msidxs;", "", "", adConnectUnspecified);
    recorder->log.clear();
    recorder->threads.clear();
  }

  void openAsync(const std::string& sql = kQuery, long options = kAsync) {
    // Runs synchronously and fires an ExecuteComplete of its own. That is why transcripts start
    // with "ExecuteComplete 1 rs=0" before anything about the query itself.
    conn->Execute(kDeclaration, nullptr, adCmdUnspecified);
    rs->Open(sql, conn, adOpenStatic, adLockBatchOptimistic, options);
  }

  // Members are destroyed in reverse order: the recordset and the connection go first, then the
  // catalog with its registration, and the folder last.
  dbtest::TempDir dir;
  std::unique_ptr<Catalog> catalog;
  _ConnectionPtr conn;
  _RecordsetPtr rs;
  std::shared_ptr<Recorder> recorder;
};

// The whole road on a thread of its own: connect, declare, open, fetch in
// groups of 100, complete, disconnect.
TEST_F(MsidxsAsync, EventsArriveInOrderOnTheStartingThread) {
  std::thread::id worker;
  std::vector<std::string> afterOpen;
  bool finished = false;
  long finalCount = 0;
  std::string firstPath;
  std::thread t([&] {
    worker = std::this_thread::get_id();
    prepare();
    // The query is started from inside the connection's own notification, so the provider must
    // allow new work while it is reporting.
    recorder->onConnect = [&] {
      openAsync();
      afterOpen.push_back("opened state=" + std::to_string(long(rs->State)));
    };
    recorder->onComplete = [&] {
      // The rows live on the client, so they can still be counted and read after the connection is
      // taken away.
      rs->PutRefActiveConnection(nullptr);
      finalCount = rs->RecordCount;
      rs->MoveFirst();
      firstPath = std::string(_variant_t(rs->Fields->GetItem("PATH")->Value));
      PostQuitMessage(0);
    };
    conn->Open("provider=msidxs;", "", "", adAsyncConnect);
    // Logged as soon as Open returns. State 2 shows that the connection is still being made and
    // that ConnectComplete waits for the loop.
    afterOpen.push_back("connecting state=" + std::to_string(long(conn->State)));
    finished = runLoop(10000);
    // Both objects were created on this thread and are released on it before it ends.
    rs = nullptr;
    conn = nullptr;
  });
  t.join();
  ASSERT_TRUE(finished);
  EXPECT_EQ(afterOpen, (std::vector<std::string>{"connecting state=2", "opened state=4"}));
  // The 250 rows come in groups of 100, 100 and 50, and progress is the running total. State is
  // still 9 at the last progress event and drops to 1 only for FetchComplete.
  EXPECT_EQ(recorder->log, (std::vector<std::string>{
                               "ConnectComplete 1 state=1",
                               "ExecuteComplete 1 rs=0",  // the declaration, before the recordset opens
                               "ExecuteComplete 1 rs=9",
                               "FetchProgress 100/250 state=9 count=100",
                               "FetchProgress 200/250 state=9 count=200",
                               "FetchProgress 250/250 state=9 count=250",
                               "FetchComplete 1 state=1",
                           }));
  for (const std::thread::id& id : recorder->threads) EXPECT_EQ(id, worker);
  EXPECT_EQ(finalCount, 250);
  // Numbering starts at 1000, so the newest matching document, number 249, is 1249.
  EXPECT_EQ(firstPath, "/async/1249.txt");
}

TEST_F(MsidxsAsync, AFailedExecutionReportsItsErrorThenCloses) {
  prepare();
  connectNow();
  conn->Execute(kDeclaration, nullptr, adCmdUnspecified);
  recorder->log.clear();
  // Set only after the declaration has run. Its ExecuteComplete would otherwise post the quit
  // message and end the loop before the failure arrived.
  recorder->onExecuted = [&] { PostQuitMessage(0); };
  rs->Open("SELECT PATH FROM \"Missing\"..SCOPE()", conn, adOpenStatic, adLockBatchOptimistic, kAsync);
  // Open does not throw although the catalog does not exist; the failure comes later, through the
  // event.
  EXPECT_EQ(long(rs->State), long(adStateExecuting));
  ASSERT_TRUE(runLoop(5000));
  // The sinks hear of it while the recordset still executes.
  EXPECT_EQ(recorder->log, std::vector<std::string>{"ExecuteComplete 2 error=" + std::to_string(long(DB_E_NOTABLE)) +
                                                    " rs=4"});
  // The state changes after the sinks have been told: the log shows 4, and by the end of the loop
  // the recordset is closed. That lets the same recordset be opened again below.
  EXPECT_EQ(long(rs->State), long(adStateClosed));
  EXPECT_EQ(long(conn->Errors->GetItem(0L)->Number), long(DB_E_NOTABLE));
  // A malformed query fails the same way.
  recorder->log.clear();
  rs->Open("SELECT PATH FROM", conn, adOpenStatic, adLockBatchOptimistic, kAsync);
  ASSERT_TRUE(runLoop(5000));
  EXPECT_EQ(recorder->log, std::vector<std::string>{"ExecuteComplete 2 error=" +
                                                    std::to_string(long(DB_E_ERRORSINCOMMAND)) + " rs=4"});
}

TEST_F(MsidxsAsync, NoRowsGiveOnlyFetchComplete) {
  prepare();
  connectNow();
  recorder->onComplete = [] { PostQuitMessage(0); };
  // No document contains "zeta". The recordset still passes through the fetching state, but with
  // no group of rows there is no FetchProgress.
  openAsync("SELECT PATH FROM \"Async\"..SCOPE() WHERE CONTAINS(ALL, '\"zeta\"')");
  ASSERT_TRUE(runLoop(5000));
  EXPECT_EQ(recorder->log, (std::vector<std::string>{"ExecuteComplete 1 rs=0", "ExecuteComplete 1 rs=9",
                                                     "FetchComplete 1 state=1"}));
  EXPECT_TRUE(rs->EndOfFile);
  EXPECT_EQ(long(rs->RecordCount), 0);
}

// Cancel keeps the rows moved in so far; nothing more arrives.
TEST_F(MsidxsAsync, CancelStopsTheFetch) {
  prepare(10);
  connectNow();
  recorder->onProgress = [&] {
    // Called from within the first progress event, when one group of 10 out of 250 has arrived.
    rs->Cancel();
    PostQuitMessage(0);
  };
  openAsync();
  ASSERT_TRUE(runLoop(5000));
  EXPECT_FALSE(runLoop(200));  // nothing else comes
  EXPECT_EQ(recorder->log.back(), "FetchProgress 10/250 state=9 count=10");
  // The recordset stays open with the fetching bit gone, so its ten rows remain usable.
  EXPECT_EQ(long(rs->State), long(adStateOpen));
  EXPECT_EQ(long(rs->RecordCount), 10);
  // The declaration, the opening and one progress event. A cancelled fetch sends no FetchComplete.
  EXPECT_EQ(recorder->log.size(), 3u);
}

// The query runner's cancel: unadvise, cancel and close the connection,
// cancel, disconnect and close the recordset, all while rows are coming.
TEST_F(MsidxsAsync, TheRunnersCancelSequenceMidFetch) {
  prepare(10);
  connectNow();
  DWORD connCookie = 0, rsCookie = 0;
  // A second sink with its own cookies, since prepare does not keep those of the first. Only this
  // one is unadvised and checked.
  auto quiet = std::make_shared<Recorder>();
  connCookie = conn->Advise(quiet);
  rsCookie = rs->Advise(quiet);
  quiet->onProgress = [&] {
    // Confirms that the sequence really starts while work is going on; otherwise the test would
    // only show an ordinary close.
    const long busy = rs->State & (adStateConnecting | adStateExecuting | adStateFetching);
    EXPECT_NE(busy, 0);
    conn->Unadvise(connCookie);
    rs->Unadvise(rsCookie);
    conn->Cancel();
    // The state is read again after Cancel because closing is wanted only if the connection is not
    // closed already. The recordset is treated the same way below.
    if (conn->State != adStateClosed) conn->Close();
    rs->Cancel();
    rs->PutRefActiveConnection(nullptr);
    if (rs->State != adStateClosed) rs->Close();
    PostQuitMessage(0);
  };
  openAsync();
  ASSERT_TRUE(runLoop(5000));
  EXPECT_FALSE(runLoop(200));
  EXPECT_EQ(long(rs->State), long(adStateClosed));
  EXPECT_EQ(quiet->log.size(), 3u);  // declaration, open, first progress
}

// Destroying the recordset mid-fetch ends the work quietly.
TEST_F(MsidxsAsync, ARecordsetDroppedMidFetch) {
  prepare(10);
  connectNow();
  openAsync();
  // Releases the recordset before the loop has run, so that background results have no recordset
  // left to report to.
  rs = nullptr;
  EXPECT_FALSE(runLoop(300));
  // rfind with position 0 matches only at the start of a line. Execution events are allowed in the
  // log; fetch events are not.
  for (const std::string& line : recorder->log) EXPECT_EQ(line.rfind("Fetch", 0), std::string::npos) << line;
}

// A blocking fetch (adAsyncFetch alone): a reader gets every row at once,
// and the notifications still follow.
TEST_F(MsidxsAsync, ABlockingFetchLetsReadersWait) {
  prepare();
  connectNow();
  long seen = -1;
  recorder->onExecuted = [&] {
    // The hook also runs for the declaration, when the recordset is still closed. The state test
    // skips that call, and seen limits the check to one pass.
    if (stateOf(rs) == (adStateOpen | adStateFetching) && seen < 0) {
      // Moving to the last row needs the whole result, so the call waits for the fetch and ends at
      // position 250, not at the end of a first group.
      rs->MoveLast();
      seen = long(rs->AbsolutePosition);
    }
  };
  recorder->onComplete = [] { PostQuitMessage(0); };
  openAsync(kQuery, adCmdText + adAsyncExecute + adAsyncFetch);
  ASSERT_TRUE(runLoop(5000));
  EXPECT_EQ(seen, 250);
  EXPECT_EQ(recorder->log.back(), "FetchComplete 1 state=1");
  EXPECT_EQ(long(rs->RecordCount), 250);
}

// The command runs at Open and only its rows come in the background; the
// initial rows are there at once.
TEST_F(MsidxsAsync, AsynchronousFetchAfterASynchronousExecution) {
  prepare();
  rs->Properties->GetItem("Initial Fetch Size")->Value = _variant_t(int32_t(30));
  connectNow();
  recorder->onComplete = [] { PostQuitMessage(0); };
  // Without adAsyncExecute the command finishes inside Open, so the row count can be checked
  // before any loop runs.
  openAsync(kQuery, adCmdText + adAsyncFetchNonBlocking);
  EXPECT_EQ(long(rs->State), long(adStateOpen | adStateFetching));
  EXPECT_EQ(long(rs->RecordCount), 30);
  ASSERT_TRUE(runLoop(5000));
  // The 30 initial rows count towards the first group: progress goes to 100 and not to 130.
  EXPECT_EQ(recorder->log, (std::vector<std::string>{"ExecuteComplete 1 rs=0", "ExecuteComplete 1 rs=9",
                                                     "FetchProgress 100/250 state=9 count=100",
                                                     "FetchProgress 200/250 state=9 count=200",
                                                     "FetchProgress 250/250 state=9 count=250",
                                                     "FetchComplete 1 state=1"}));
}

// Synchronous work fires its events before it returns.
TEST_F(MsidxsAsync, SynchronousWorkFiresAtOnce) {
  prepare();
  conn->Open("provider=msidxs;", "", "", adConnectUnspecified);
  EXPECT_EQ(recorder->log, std::vector<std::string>{"ConnectComplete 1 state=1"});
  openAsync(kQuery, adCmdText);
  // No loop has run, so these events were delivered inside the calls. The recordset is already at
  // state 1, with no fetch events.
  EXPECT_EQ(recorder->log, (std::vector<std::string>{"ConnectComplete 1 state=1", "ExecuteComplete 1 rs=0",
                                                     "ExecuteComplete 1 rs=1"}));
  EXPECT_EQ(long(rs->RecordCount), 250);
  // A failed synchronous open: the sinks hear of it, then it is thrown.
  _RecordsetPtr other;
  other.CreateInstance();
  EXPECT_EQ(dbtest::errorOf([&] { other->Open("SELECT PATH FROM \"Missing\"..SCOPE()", conn, adOpenStatic,
                                               adLockReadOnly, adCmdText); }),
            DB_E_NOTABLE);
  // The new recordset has no sink, so this line came through the connection. It shows state 0,
  // where a failed asynchronous execution shows 4.
  EXPECT_EQ(recorder->log.back(), "ExecuteComplete 2 error=" + std::to_string(long(DB_E_NOTABLE)) + " rs=0");
  // A sink that asks for no more of a notification gets no more of it.
  struct Once : ConnectionEvents {
    int calls = 0;
    HRESULT ExecuteComplete(long, const ErrorPtr&, EventStatusEnum* status, const _CommandPtr&, const _RecordsetPtr&,
                            const _ConnectionPtr&) override {
      ++calls;
      *status = adStatusUnwantedEvent;
      return S_OK;
    }
  };
  auto once = std::make_shared<Once>();
  const DWORD cookie = conn->Advise(once);
  conn->Execute(kDeclaration, nullptr, adCmdUnspecified);
  // The second execution is the real check: the first has already asked for no more, so the count
  // must stay at 1.
  conn->Execute(kDeclaration, nullptr, adCmdUnspecified);
  EXPECT_EQ(once->calls, 1);
  // Refusing an event does not end the subscription, so the cookie is still valid here and becomes
  // unknown only once it has been used.
  conn->Unadvise(cookie);
  EXPECT_EQ(dbtest::errorOf([&] { conn->Unadvise(cookie); }), CONNECT_E_NOCONNECTION);
}

TEST_F(MsidxsAsync, AConnectCanBeCancelled) {
  prepare();
  conn->Open("provider=msidxs;", "", "", adAsyncConnect);
  EXPECT_EQ(long(conn->State), long(adStateConnecting));
  // A connection that is still being made cannot run commands, and trying to does not wait for it.
  EXPECT_EQ(dbtest::errorOf([&] { conn->Execute(kDeclaration, nullptr, adCmdUnspecified); }),
            adErrInvalidConnection);
  conn->Cancel();
  EXPECT_FALSE(runLoop(200));
  EXPECT_EQ(long(conn->State), long(adStateClosed));
  // A cancelled connect is silent: there is not even a ConnectComplete with an error.
  EXPECT_TRUE(recorder->log.empty());
  // Opened again, it connects.
  recorder->onConnect = [] { PostQuitMessage(0); };
  conn->Open("provider=msidxs;", "", "", adAsyncConnect);
  ASSERT_TRUE(runLoop(5000));
  EXPECT_EQ(recorder->log, std::vector<std::string>{"ConnectComplete 1 state=1"});
}

}  // namespace
