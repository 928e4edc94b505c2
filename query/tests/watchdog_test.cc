// The fetch watchdog: a run whose rows stop coming after its execution is
// run once more, and the second silence ends it with `error`. The rows stop
// in a provider that wraps the content index's own and holds a run's rows
// back until the run is cancelled.
#include "db_test_support.h"
#include "request_support.h"
#include "runner_support.h"

#include "platform/db/provider.h"
#include "platform/win/kernel.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

using namespace querytest;

namespace {

// Drives the watchdog through a provider called heldidx, whose sessions wrap msidxs ones.
// HeldSession::execute counts a run and decides under the gate's lock whether to hold it; the
// HeldRowset it returns then passes rows through or blocks in fetch until interrupt. Sessions are
// made inside the provider's factory, out of a test's reach, so both sides share one gate for the
// whole process. A test must call hold before execute and can read the count with runs afterwards.
struct Gate {
  std::mutex mu;
  int stallRuns = 0;  // runs still to hold back; -1: every run
  // Executions that gave a rowset since the last call of hold.
  int runs = 0;
};

std::shared_ptr<Gate> gate() {
  static auto g = std::make_shared<Gate>();
  return g;
}

// Whether to hold is fixed at construction, so changing the gate later does not affect a rowset
// already handed out.
class HeldRowset : public lumora::db::Rowset {
 public:
  HeldRowset(std::unique_ptr<lumora::db::Rowset> inner, bool hold) : inner_(std::move(inner)), hold_(hold) {}
  const std::vector<lumora::db::ColumnInfo>& columns() const override { return inner_->columns(); }
  bool fetch(std::vector<_variant_t>& row, int64_t& handle) override {
    if (hold_) {
      std::unique_lock lock(mu_);
      // Waits without a timeout, so only interrupt ends a held fetch. The predicate also covers an
      // interrupt that came before the wait began.
      cv_.wait(lock, [&] { return interrupted_; });
      throw _com_error(E_ABORT, "The query was cancelled.");
    }
    return inner_->fetch(row, handle);
  }
  void detach() override { inner_->detach(); }
  std::shared_ptr<lumora::db::RowWriter> writer() override { return inner_->writer(); }
  std::optional<long> totalRows() override { return inner_->totalRows(); }
  std::optional<long> knownTotalRows() override { return inner_->knownTotalRows(); }
  void interrupt() override {
    {
      // The flag is set under the lock, so it cannot change unnoticed between the waiter's check
      // and its sleep.
      std::lock_guard lock(mu_);
      interrupted_ = true;
    }
    cv_.notify_all();
    // Passed on as well, since a rowset that is not held does its fetching in the inner one.
    inner_->interrupt();
  }

 private:
  std::unique_ptr<lumora::db::Rowset> inner_;
  bool hold_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Not reset: after an interrupt, a further held fetch throws at once.
  bool interrupted_ = false;
};

class HeldSession : public lumora::db::Session {
 public:
  explicit HeldSession(std::shared_ptr<lumora::db::Session> inner) : inner_(std::move(inner)) {}
  std::string provider() const override { return "heldidx"; }
  std::unique_ptr<lumora::db::Rowset> execute(const lumora::db::CommandSpec& command, long& affected) override {
    std::unique_ptr<lumora::db::Rowset> rows = inner_->execute(command, affected);
    // A command without a rowset is passed on uncounted and uses up no stall.
    if (!rows) return rows;
    bool hold;
    {
      std::lock_guard lock(gate()->mu);
      ++gate()->runs;
      hold = gate()->stallRuns != 0;
      // Only positive values count down. With 1 the first run is held and the second flows; -1
      // stays as it is and holds each run.
      if (gate()->stallRuns > 0) --gate()->stallRuns;
    }
    return std::make_unique<HeldRowset>(std::move(rows), hold);
  }
  long beginTrans() override { return inner_->beginTrans(); }
  void commitTrans() override { inner_->commitTrans(); }
  void rollbackTrans() override { inner_->rollbackTrans(); }
  std::vector<std::pair<std::string, _variant_t>> properties() const override { return inner_->properties(); }
  void setProperty(const std::string& name, const _variant_t& value) override { inner_->setProperty(name, value); }
  void close() override { inner_->close(); }

 private:
  std::shared_ptr<lumora::db::Session> inner_;
};

class WatchdogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    lumora::db::registerProvider("heldidx", [](const lumora::db::ConnectionString&) {
      return std::make_shared<HeldSession>(
          lumora::db::openSession(lumora::db::ConnectionString("provider=msidxs;")));
    });
    dir_ = new dbtest::TempDir;
    catalog_ = new msxtest::Catalog("Watched", dir_->file("watched"));
    catalog_->cacheSystemProperties();
    // 150 rows, so that a full fetch reports progress twice, at 100 and at 150. Each document's
    // time is one tick later than the one before.
    for (int i = 0; i < 150; ++i)
      catalog_->add(document("/w/" + std::to_string(i) + ".txt", msxtest::ticks(2004, 1, 1) + i, "alpha", "S"));
  }
  static void TearDownTestSuite() {
    // The catalog goes first, as it lives in a folder inside dir_.
    delete catalog_;
    delete dir_;
  }
  void SetUp() override {
    runner = makeRunner();
    // Must precede execute, or the run would not go through the holding provider.
    runner.object->useConnectionString("provider=heldidx;");
    events = advise(runner.query);
    Order order;
    order.catalogs = {{"Watched"}};
    order.query = "alpha";
    request = makeRequest(order);
    ASSERT_EQ(runner.query->put_request(static_cast<IUnknown*>(request.GetInterfacePtr())), S_OK);
  }
  // Also restarts the count, so runs() tells how many executions followed this call.
  void hold(int runs) {
    std::lock_guard lock(gate()->mu);
    gate()->stallRuns = runs;
    gate()->runs = 0;
  }
  int runs() {
    std::lock_guard lock(gate()->mu);
    return gate()->runs;
  }

  static dbtest::TempDir* dir_;
  static msxtest::Catalog* catalog_;
  Runner runner;
  Advised events;
  MSXML2::IXMLDOMDocument2Ptr request;
};

dbtest::TempDir* WatchdogTest::dir_;
msxtest::Catalog* WatchdogTest::catalog_;

}  // namespace

TEST_F(WatchdogTest, AStalledFetchIsRunOnceMoreThenReportedAsError) {
  hold(-1);
  const DWORD start = GetTickCount();
  ASSERT_EQ(runner.query->execute(VARIANT_TRUE), S_OK);
  ASSERT_TRUE(pumpUntil([&] { return events.sink->endedWith("error"); }, 10000));
  // Unsigned subtraction stays correct even if the tick counter wraps around in between.
  const DWORD elapsed = GetTickCount() - start;
  // The stalled run is cancelled before it runs again; the second stall
  // cancels it and reports the error without an ADO error.
  EXPECT_EQ(events.sink->log, (std::vector<std::string>{"cancel", "cancel", "error none"}));
  EXPECT_EQ(runs(), 2);
  // Two silences of one watchdog period each; the 100 milliseconds allow for coarse timers.
  EXPECT_GE(elapsed, 2 * CLumoraQuery::kWatchdogMilliseconds - 100);
  // Events must arrive on the thread that pumps messages here, not on one that fetches.
  for (const std::thread::id& id : events.sink->threads) EXPECT_EQ(id, std::this_thread::get_id());
  LONG count = -1;
  EXPECT_EQ(runner.query->get_count(&count), S_OK);
  EXPECT_EQ(count, 0);
  // Nothing more follows.
  pumpFor(300);
  EXPECT_EQ(events.sink->log.size(), 3u);
}

TEST_F(WatchdogTest, TheRetryCanSucceedAndEachRunGetsItsOwnRetry) {
  // The second round would end in error if the first had used up the retry for good.
  for (int round = 0; round < 2; ++round) {
    hold(1);
    events.sink->log.clear();
    ASSERT_EQ(runner.query->execute(VARIANT_TRUE), S_OK);
    // The stalled run's cancel also counts as an end, so the wait goes on until something other
    // than cancel comes last.
    ASSERT_TRUE(pumpUntil([&] { return events.sink->ended() && !events.sink->endedWith("cancel"); }, 10000));
    EXPECT_EQ(events.sink->log,
              (std::vector<std::string>{"cancel", "progress 100/150", "progress 150/150", "complete"}))
        << round;
    EXPECT_EQ(runs(), 2);
    LONG count = -1;
    EXPECT_EQ(runner.query->get_count(&count), S_OK);
    EXPECT_EQ(count, 150);
  }
}

TEST_F(WatchdogTest, AFetchThatFlowsNeverWakesTheWatchdog) {
  hold(0);
  ASSERT_EQ(runner.query->execute(VARIANT_TRUE), S_OK);
  ASSERT_TRUE(pumpUntil([&] { return events.sink->ended(); }, 10000));
  // Pumps for longer than a whole watchdog period after the end, so a timer still running would
  // show up as another event or a second run.
  pumpFor(CLumoraQuery::kWatchdogMilliseconds + 300);
  EXPECT_EQ(events.sink->log, (std::vector<std::string>{"progress 100/150", "progress 150/150", "complete"}));
  EXPECT_EQ(runs(), 1);
}
