// Worker threads kept for the next task, alone and under the content-index
// chefs of this process (a real catalog; the user settings from the
// settings server on a private session bus): tasks in a row on one thread,
// tasks at once on threads of their own, the idle ones bounded, an abort
// beside a running order, and the close with a task in hand.
#include "broker/qorLumora/cichef.h"
#include "broker/qorLumora/keptthreads.h"
#include "broker/qorLumora/kitchen.h"
#include "broker/qorLumora/order.h"
#include "broker_support.h"
#include "msidxs_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using brokertest::Session;
using qorlumora::CKeptThreads;

constexpr int kWaitMs = 30000;

// Waits (bounded) for `done` without a message loop.
bool waitUntil(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A gate the tasks wait at until the test opens it (or 30 s pass).
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> hold(lock_);
    open_ = true;
    changed_.notify_all();
  }
  bool pass() {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::milliseconds(kWaitMs), [&] { return open_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Counts arrivals; each arrival waits until `n` have arrived.
class Meeting {
 public:
  explicit Meeting(int n) : n_(n) {}
  bool arriveAndWait() {
    std::unique_lock<std::mutex> hold(lock_);
    ++arrived_;
    changed_.notify_all();
    return changed_.wait_for(hold, std::chrono::milliseconds(kWaitMs), [&] { return arrived_ >= n_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int n_;
  int arrived_ = 0;
};

TEST(KeptThreads, TasksInARowShareOneThreadAndTasksAtOnceGetOneEach) {
  CKeptThreads threads("KeptTest", 4);
  std::mutex lock;
  std::vector<std::thread::id> ran;
  for (int i = 0; i < 5; ++i) {
    // The thread waits for the next task before that task is given.
    ASSERT_TRUE(waitUntil([&] { return threads.idle() == threads.alive(); }));
    Gate done;
    ASSERT_TRUE(threads.run([&] {
      {
        std::lock_guard<std::mutex> hold(lock);
        ran.push_back(std::this_thread::get_id());
      }
      done.open();
    }));
    ASSERT_TRUE(done.pass());
  }
  EXPECT_EQ(threads.started(), 1u);
  EXPECT_EQ(std::set<std::thread::id>(ran.begin(), ran.end()).size(), 1u);

  // Three at once: none waits for another (each waits until all three run).
  ASSERT_TRUE(waitUntil([&] { return threads.idle() == 1; }));
  Meeting meeting(3);
  std::atomic<int> met{0};
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(threads.run([&] {
      if (meeting.arriveAndWait()) ++met;
    }));
  ASSERT_TRUE(waitUntil([&] { return threads.idle() == 3; }));
  EXPECT_EQ(met, 3);
  // The idle one took a task; two more started.
  EXPECT_EQ(threads.started(), 3u);
  EXPECT_TRUE(threads.close(kWaitMs));
  EXPECT_EQ(threads.alive(), 0u);
}

TEST(KeptThreads, AtMostTheKeptNumberStayIdleAndATaskIsLetGoOnceRun) {
  CKeptThreads threads("KeptTest", 2);
  Meeting meeting(4);
  auto held = std::make_shared<int>(0);
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(threads.run([&meeting, held] { meeting.arriveAndWait(); }));
  ASSERT_TRUE(waitUntil([&] { return threads.alive() == 2 && threads.idle() == 2; }));
  EXPECT_EQ(threads.started(), 4u);
  // No idle thread keeps what its last task held.
  EXPECT_TRUE(waitUntil([&] { return held.use_count() == 1; }));
}

TEST(KeptThreads, CloseWaitsForTheTaskInHandEndsTheIdleAndRefusesMore) {
  CKeptThreads threads("KeptTest", 4);
  Gate gate;
  Meeting bothRun(2);
  std::atomic<bool> finished{false};
  ASSERT_TRUE(threads.run([&] {
    bothRun.arriveAndWait();
    gate.pass();
    finished = true;
  }));
  ASSERT_TRUE(threads.run([&] { bothRun.arriveAndWait(); }));
  ASSERT_TRUE(waitUntil([&] { return threads.idle() == 1; }));

  // The task in hand cannot end while the gate is shut: the close gives up.
  EXPECT_FALSE(threads.close(50));
  EXPECT_FALSE(finished);
  // The idle thread has gone; the busy one is still there.
  EXPECT_TRUE(waitUntil([&] { return threads.alive() == 1; }));
  auto dropped = std::make_shared<int>(0);
  bool ran = false;
  EXPECT_FALSE(threads.run([&ran, dropped] { ran = true; }));
  EXPECT_EQ(dropped.use_count(), 1);

  std::thread opener([&] { gate.open(); });
  EXPECT_TRUE(threads.close(kWaitMs));
  opener.join();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(ran);
  EXPECT_EQ(threads.alive(), 0u);
}

// ---------------------------------------------------------------- under the chefs

class KeptChefTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Session& session = Session::get();
    std::filesystem::create_directories(session.root() + "/catalogs");
    catalog = new msxtest::Catalog("KeptLocal", session.root() + "/catalogs/kept");
    catalog->cacheSystemProperties();
    for (int day = 1; day <= 6; ++day) {
      msxtest::Document d;
      d.path = "/kept/" + std::to_string(day) + ".txt";
      d.write = msxtest::ticks(2024, 3, day, 9, 30);
      d.contents = day % 2 ? "report" : "memo";
      d.values = {msxtest::text(msxtest::kLumoraSet, 3, "text/plain"),
                  msxtest::text(msxtest::kLumoraSet, 11, "Title " + std::to_string(day))};
      catalog->add(d);
    }
    session.writeUserSettings(brokertest::userSettings(brokertest::ciServer("C"), "KeptLocal"));
    ASSERT_TRUE(session.startBus());
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  }

  struct Cooking {
    CComPtr<IChef> chef;
    CComPtr<IOrder> order;
  };

  static Cooking cook(const std::string& term) {
    Cooking c;
    CComPtr<IKitchen> kitchen;
    EXPECT_EQ(qorlumora::makeKitchen(brokertest::ciServer("C"), &kitchen), S_OK);
    EXPECT_EQ(kitchen->createChef(&c.chef), S_OK);
    CComObject<COrder>* order = nullptr;
    EXPECT_EQ(CComObject<COrder>::CreateInstance(&order), S_OK);
    c.order = static_cast<IOrder*>(order);
    EXPECT_EQ(order->put_request(brokertest::searchRequest({"C"}, term)), S_OK);
    EXPECT_EQ(order->put_response("<response></response>"), S_OK);
    EXPECT_EQ(c.chef->Cook(c.order, VARIANT_TRUE), S_OK);
    return c;
  }

  static std::string response(const Cooking& c) {
    BSTR text;
    EXPECT_EQ(c.order->get_response(&text), S_OK);
    return text;
  }
  static std::string statusOf(const Cooking& c) {
    MSXML2::IXMLDOMDocument2Ptr doc = MSXML2::createDOMDocument();
    if (doc->loadXML(response(c)) != VARIANT_TRUE) return "<unreadable>";
    MSXML2::IXMLDOMElementPtr entry = doc->selectSingleNode("/response/server");
    return entry ? std::string(_variant_t(entry->getAttribute("status")).bstrVal) : "<none>";
  }
  static bool ended(const Cooking& c) {
    return waitUntil([&] { return statusOf(c) != "In Progress"; });
  }
  static ULONG references(IUnknown* object) {
    object->AddRef();
    return object->Release();
  }

  static inline msxtest::Catalog* catalog = nullptr;
};

TEST_F(KeptChefTest, OrdersInARowAndAtOnceGiveTheSameAnswerOnKeptThreads) {
  CKeptThreads& workers = qorlumora::contentIndexWorkers();
  Cooking first = cook("report");
  ASSERT_TRUE(ended(first));
  ASSERT_EQ(statusOf(first), "complete") << response(first);
  const std::string expected = response(first);
  EXPECT_NE(expected.find("/kept/5.txt"), std::string::npos) << expected;
  EXPECT_EQ(expected.find("/kept/4.txt"), std::string::npos) << expected;

  const size_t before = workers.started();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(waitUntil([&] { return workers.idle() >= 1; }));
    Cooking next = cook("report");
    ASSERT_TRUE(ended(next));
    EXPECT_EQ(response(next), expected) << i;
    // The worker gives its chef back when the cook ends, and stays.
    EXPECT_TRUE(waitUntil([&] { return references(next.chef) == 1; })) << i;
  }
  EXPECT_EQ(workers.started(), before);

  std::vector<Cooking> together;
  for (int i = 0; i < 4; ++i) together.push_back(cook("report"));
  for (Cooking& c : together) {
    ASSERT_TRUE(ended(c));
    EXPECT_EQ(response(c), expected);
  }
}

TEST_F(KeptChefTest, AnAbortBesideARunningOrderEndsOnlyItsOwn) {
  for (int round = 0; round < 10; ++round) {
    Cooking running = cook("report");
    Cooking aborted = cook("memo");
    ASSERT_EQ(aborted.chef->abort(), S_OK);
    EXPECT_EQ(response(aborted),
              "<response><server name=\"C\" protocol=\"ci\" url=\"\" status=\"canceled\">"
              "<user-response>Canceled</user-response></server></response>");
    ASSERT_TRUE(ended(running));
    EXPECT_EQ(statusOf(running), "complete") << response(running);
    EXPECT_NE(response(running).find("/kept/3.txt"), std::string::npos);
    // The aborted chef's worker ends its cook without touching the entry.
    EXPECT_TRUE(waitUntil([&] { return references(aborted.chef) == 1; }));
    EXPECT_EQ(statusOf(aborted), "canceled");
  }
}

TEST_F(KeptChefTest, TheCloseLetsTheOrderInHandEndAndLaterOrdersSayWhy) {
  Cooking inHand = cook("report");
  // Whether its worker has begun or not, the order ends before the close does.
  ASSERT_TRUE(qorlumora::contentIndexWorkers().close(kWaitMs));
  EXPECT_EQ(statusOf(inHand), "complete") << response(inHand);
  EXPECT_EQ(qorlumora::contentIndexWorkers().alive(), 0u);

  // Closed for good: a new order's entry says so instead of staying "In Progress".
  CComPtr<IKitchen> kitchen;
  ASSERT_EQ(qorlumora::makeKitchen(brokertest::ciServer("C"), &kitchen), S_OK);
  CComPtr<IChef> chef;
  ASSERT_EQ(kitchen->createChef(&chef), S_OK);
  CComObject<COrder>* order = nullptr;
  ASSERT_EQ(CComObject<COrder>::CreateInstance(&order), S_OK);
  Cooking late{chef, static_cast<IOrder*>(order)};
  ASSERT_EQ(order->put_request(brokertest::searchRequest({"C"}, "report")), S_OK);
  ASSERT_EQ(order->put_response("<response></response>"), S_OK);
  EXPECT_EQ(chef->Cook(late.order, VARIANT_TRUE), E_FAIL);
  EXPECT_EQ(statusOf(late), "com error") << response(late);
}

}  // namespace
