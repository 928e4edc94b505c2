// The waitress in this process with chefs of the test's own, so that the
// order of a start and the chefs' reports can be forced: a chef that
// reports from inside its Cook, one that reports at once from a thread of
// its own, a slow Cook, a chef that reports only when aborted.
#include "broker/qorLumora/kitchen.h"
#include "broker/qorLumora/order.h"
#include "broker/qorLumora/roster.h"
#include "broker/qorLumora/waitress.h"
#include "broker_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace {

using qorlumora::_Module;

// What the reporting thread of a "Quick" chef has done.
std::atomic<int> quickStarted{0};
std::atomic<int> quickReported{0};

// The chef's behaviour follows its server's name: "Inside..." reports from
// inside Cook, "Quick..." reports at once from a thread of its own, "Slow"
// cooks until the quick chef's report is under way and then reports from
// inside Cook, "Hold" reports only when aborted.
class CTestChef : public qorlumora::CChefBase<CTestChef> {
 public:
  BEGIN_COM_MAP(CTestChef)
  COM_INTERFACE_ENTRY(IChef)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT Cook(IOrder* order, VARIANT_BOOL) override {
    {
      std::lock_guard<std::recursive_mutex> hold(completion_);
      order_ = order;
      finished_ = false;
    }
    BSTR name;
    get_serverName(&name);
    if (name.rfind("Inside", 0) == 0) {
      finishOnce(false);
    } else if (name.rfind("Quick", 0) == 0) {
      CComPtr<IChef> self(this->self());
      std::thread([self, this] {
        ++quickStarted;
        finishOnce(false);
        ++quickReported;
      }).detach();
    } else if (name == "Slow") {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (quickStarted == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // Lets the quick report reach the waitress's locks before the start
      // goes on; the outcome must not depend on whether it did.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      finishOnce(false);
    }
    return S_OK;
  }

 protected:
  void finishOrder(bool canceled) override { endOrder(canceled ? "canceled" : "complete", nullptr); }
};

// Hears orderStatus on whichever thread a report comes.
class CEvents : public CComObjectRootEx<CComMultiThreadModel>,
                public IDispatchImpl<_IWaitressEvents> {
 public:
  BEGIN_COM_MAP(CEvents)
  COM_INTERFACE_ENTRY(_IWaitressEvents)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT orderStatus(tagOrderStatus status, IDispatch*) override {
    std::function<void(tagOrderStatus)> handler;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      statuses_.push_back(status);
      handler = onStatus_;
    }
    if (handler) handler(status);
    return S_OK;
  }
  std::vector<tagOrderStatus> statuses() {
    std::lock_guard<std::mutex> hold(mutex_);
    return statuses_;
  }
  void clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    statuses_.clear();
  }
  void onStatus(std::function<void(tagOrderStatus)> handler) {
    std::lock_guard<std::mutex> hold(mutex_);
    onStatus_ = std::move(handler);
  }

 private:
  std::mutex mutex_;
  std::vector<tagOrderStatus> statuses_;
  std::function<void(tagOrderStatus)> onStatus_;
};

class WaitressTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    brokertest::Session::get();
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    qorlumora::registerChefClass<CTestChef>(qorlumora::ChefKind::ContentIndex);
    std::string servers = "<servers>";
    for (const char* name : {"Inside", "Inside too", "Quick", "Slow", "Hold"})
      servers += std::string("<server protocol='ci'><name>") + name + "</name></server>";
    ASSERT_EQ(_Module.roster().loadText(servers + "</servers>"), S_OK);
  }

  void SetUp() override {
    quickStarted = 0;
    quickReported = 0;
    ASSERT_EQ(CComObject<CWaitress>::CreateInstance(&waitress), S_OK);
    waitress->AddRef();
    ASSERT_EQ(CComObject<CEvents>::CreateInstance(&sink), S_OK);
    sink->AddRef();
    CComPtr<IConnectionPoint> point;
    ASSERT_EQ(waitress->FindConnectionPoint(DIID__IWaitressEvents, &point), S_OK);
    ASSERT_EQ(point->Advise(static_cast<_IWaitressEvents*>(sink), &cookie), S_OK);
  }

  void TearDown() override {
    sink->Release();
    waitress->Release();
  }

  CComPtr<IOrder> newOrder(const std::vector<std::string>& servers) {
    CComObject<COrder>* order = nullptr;
    EXPECT_EQ(CComObject<COrder>::CreateInstance(&order), S_OK);
    CComPtr<IOrder> held(static_cast<IOrder*>(order));
    EXPECT_EQ(held->put_request(brokertest::searchRequest(servers, "report")), S_OK);
    return held;
  }

  static tagOrderStatus status(IOrder* order) {
    tagOrderStatus s = OS_NEW;
    order->get_status(&s);
    return s;
  }

  // The references held on the waitress.
  ULONG references() {
    waitress->AddRef();
    return waitress->Release();
  }

  CComObject<CWaitress>* waitress = nullptr;
  CComObject<CEvents>* sink = nullptr;
  DWORD cookie = 0;
};

TEST_F(WaitressTest, ReportsDuringTheStartCountOnceAndAFailedStartEndsTheOrderOnce) {
  const struct {
    const char* name;
    std::vector<std::string> servers;
    HRESULT result;
    tagOrderStatus status;
    std::vector<tagOrderStatus> events;
  } cases[] = {
      {"report inside Cook", {"Inside"}, S_OK, OS_COMPLETE, {OS_COMPLETE}},
      {"two reports inside Cook", {"Inside", "Inside too"}, S_OK, OS_COMPLETE,
       {OS_PENDING, OS_COMPLETE}},
      {"report inside Cook, then one later", {"Inside", "Quick"}, S_OK, OS_COMPLETE,
       {OS_PENDING, OS_COMPLETE}},
      {"report inside Cook before an unknown server", {"Inside", "Nobody"}, E_FAIL, OS_ERROR, {}},
      {"quick report during a slow Cook before an unknown server", {"Quick", "Slow", "Nobody"},
       E_FAIL, OS_ERROR, {}},
      {"quick report during a slow Cook", {"Quick", "Slow"}, S_OK, OS_COMPLETE,
       {OS_PENDING, OS_COMPLETE}},
  };
  for (const auto& c : cases) {
    for (VARIANT_BOOL async : {VARIANT_TRUE, VARIANT_FALSE}) {
      SCOPED_TRACE(std::string(c.name) + (async ? " (async)" : " (sync)"));
      quickStarted = 0;
      quickReported = 0;
      sink->clear();
      const ULONG before = references();
      CComPtr<IOrder> order = newOrder(c.servers);
      EXPECT_EQ(waitress->order(order, async), c.result);
      // Every chef has reported (or been dropped) and every event is out.
      const size_t quick = std::count(c.servers.begin(), c.servers.end(), "Quick");
      ASSERT_TRUE(brokertest::waitFor(
          [&] { return size_t(quickReported) == quick && sink->statuses().size() >= c.events.size(); },
          10000));
      EXPECT_EQ(sink->statuses(), c.events);
      EXPECT_EQ(status(order), c.status);
      // The order's own reference is given back exactly once.
      EXPECT_EQ(references(), before);
      // The waitress is free for the next order.
      sink->clear();
      CComPtr<IOrder> next = newOrder({"Inside"});
      EXPECT_EQ(waitress->order(next, VARIANT_FALSE), S_OK);
      EXPECT_EQ(status(next), OS_COMPLETE);
      EXPECT_EQ(sink->statuses(), std::vector<tagOrderStatus>{OS_COMPLETE});
    }
  }
}

TEST_F(WaitressTest, ASynchronousCallerReturnsWhenTheNextOrderStartsFromTheLastEvent) {
  // Each completion starts an order that runs until aborted; the first
  // caller still returns with its own order complete.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    sink->clear();
    CComPtr<IOrder> held = newOrder({"Hold"});
    std::atomic<bool> startingNext{false};
    std::atomic<bool> startedNext{false};
    sink->onStatus([&](tagOrderStatus s) {
      if (s == OS_COMPLETE && !startingNext.exchange(true)) {
        EXPECT_EQ(waitress->order(held, VARIANT_TRUE), S_OK);
        // Only now can an abort reach the held order.
        startedNext = true;
      }
    });
    CComPtr<IOrder> order = newOrder({"Quick"});
    IWaitress* w = waitress;
    std::future<HRESULT> call = std::async(std::launch::async, [w, &order] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      const HRESULT hr = w->order(order, VARIANT_FALSE);
      CoUninitialize();
      return hr;
    });
    const bool returned = call.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(returned);
    // Ends the held order (and a caller still waiting for it).
    ASSERT_TRUE(brokertest::waitFor([&] { return bool(startedNext); }, 10000));
    EXPECT_EQ(waitress->abort(""), S_OK);
    EXPECT_EQ(call.get(), S_OK);
    EXPECT_EQ(status(order), OS_COMPLETE);
    ASSERT_TRUE(brokertest::waitFor([&] { return sink->statuses().size() >= 2; }, 10000));
    sink->onStatus(nullptr);
    EXPECT_EQ(status(held), OS_COMPLETE);
    if (!returned) break;
  }
}

}  // namespace
