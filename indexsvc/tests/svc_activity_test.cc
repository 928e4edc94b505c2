// Document activity events in this process: batching by interval, reset,
// interval changes and several subscribers. (The service test meets them
// through the bus.)
#include "indexsvc/qorLumoraSvc/documentactivity.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "svc_support.h"

namespace {

using namespace std::chrono_literals;

class CSink : public CComObjectRootEx<CComMultiThreadModel>,
              public IDispatchImpl<_IDocumentActivityEvents> {
 public:
  BEGIN_COM_MAP(CSink)
  COM_INTERFACE_ENTRY(_IDocumentActivityEvents)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT documentActivity(BSTR xml) override {
    std::lock_guard<std::mutex> hold(lock);
    batches.push_back(xml);
    return S_OK;
  }
  size_t count() {
    std::lock_guard<std::mutex> hold(lock);
    return batches.size();
  }
  std::string batch(size_t i) {
    std::lock_guard<std::mutex> hold(lock);
    return i < batches.size() ? batches[i] : std::string();
  }

  std::mutex lock;
  std::vector<std::string> batches;
};

struct State {
  std::string path;
  std::string reason;
  std::string reasonText;
  friend bool operator==(const State&, const State&) = default;
};

std::ostream& operator<<(std::ostream& os, const State& s) {
  return os << s.path << "/" << s.reason << "/" << s.reasonText;
}

std::vector<State> states(const std::string& xml, bool* fresh = nullptr) {
  MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(true);
  EXPECT_EQ(document->loadXML(xml), VARIANT_TRUE) << xml;
  EXPECT_EQ(document->get_documentElement()->get_nodeName(), "document-activity");
  if (fresh) *fresh = document->get_documentElement()->getAttribute("new").vt == VT_BSTR;
  std::vector<State> out;
  MSXML2::IXMLDOMNodeListPtr list = document->selectNodes("/document-activity/document-state");
  while (MSXML2::IXMLDOMElementPtr e = list->nextNode())
    out.push_back({std::string(e->getAttribute("path")), std::string(e->getAttribute("reason")),
                   std::string(e->getAttribute("reason-text"))});
  return out;
}

// One subscriber: the object and a sink advised on it.
struct Subscriber {
  Subscriber() {
    EXPECT_EQ(monitor.CreateInstance(CLSID_DocumentActivityMonitor, nullptr, CLSCTX_INPROC_SERVER),
              S_OK);
    EXPECT_EQ(CComObject<CSink>::CreateInstance(&sink), S_OK);
    holdSink = sink->GetUnknown();
    CComPtr<IConnectionPointContainer> container;
    EXPECT_EQ(monitor->QueryInterface(IID_IConnectionPointContainer,
                                      reinterpret_cast<void**>(&container.p)),
              S_OK);
    EXPECT_EQ(container->FindConnectionPoint(DIID__IDocumentActivityEvents, &point.p), S_OK);
    EXPECT_EQ(point->Advise(holdSink, &cookie), S_OK);
  }
  ~Subscriber() {
    if (point) point->Unadvise(cookie);
  }

  IDocumentActivityPtr monitor;
  CComObject<CSink>* sink = nullptr;
  CComPtr<IUnknown> holdSink;
  CComPtr<IConnectionPoint> point;
  DWORD cookie = 0;
};

class ActivityTest : public ::testing::Test {
 protected:
  void SetUp() override { svctest::serveInProcess(""); }
};

TEST_F(ActivityTest, ReasonTexts) {
  const std::pair<unsigned short, const char*> cases[] = {
      {0, "added"}, {1, "updated"}, {2, "deleted"}, {3, "thumbnailed"}, {4, "unknown"},
      {65535, "unknown"}};
  for (const auto& [reason, text] : cases) EXPECT_STREQ(documentActivityReasonText(reason), text);
}

TEST_F(ActivityTest, ActivitiesWithinOneIntervalComeAsOneBatchInOrder) {
  Subscriber s;
  LONG interval = 0;
  ASSERT_EQ(s.monitor->get_interval(&interval), S_OK);
  EXPECT_EQ(interval, 10000);
  ASSERT_EQ(s.monitor->put_interval(400), S_OK);

  const auto start = std::chrono::steady_clock::now();
  raiseDocumentActivity("/home/u/a.txt", kDocumentAdded);
  raiseDocumentActivity("/home/u/b \"2\".txt", kDocumentUpdated);
  ASSERT_TRUE(svctest::waitFor([&] { return s.sink->count() == 1; }, 5000));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 350ms);
  std::this_thread::sleep_for(600ms);
  ASSERT_EQ(s.sink->count(), 1u);
  bool fresh = true;
  const std::vector<State> expected = {{"/home/u/a.txt", "0", "added"},
                                       {"/home/u/b \"2\".txt", "1", "updated"}};
  EXPECT_EQ(states(s.sink->batch(0), &fresh), expected);
  EXPECT_FALSE(fresh) << "a scheduled batch has lost \"new\"";

  // The next activity starts a batch of its own.
  raiseDocumentActivity("/c", 3);
  ASSERT_TRUE(svctest::waitFor([&] { return s.sink->count() == 2; }, 5000));
  EXPECT_EQ(states(s.sink->batch(1)), (std::vector<State>{{"/c", "3", "thumbnailed"}}));
}

TEST_F(ActivityTest, ABatchKeepsTheNewestActivitiesUpToItsCap) {
  Subscriber s;
  ASSERT_EQ(s.monitor->put_interval(600000), S_OK);
  const size_t cap = CDocumentActivityDaemon::kMaxBatchActivities;
  for (size_t i = 0; i < cap + 500; ++i)
    raiseDocumentActivity("/flood/" + std::to_string(i), kDocumentAdded);
  // The pending batch comes at once.
  ASSERT_EQ(s.monitor->put_interval(0), S_OK);
  ASSERT_TRUE(svctest::waitFor([&] { return s.sink->count() >= 1; }, 10000));
  const std::vector<State> held = states(s.sink->batch(0));
  ASSERT_EQ(held.size(), cap);
  EXPECT_EQ(held.front().path, "/flood/500");
  EXPECT_EQ(held.back().path, "/flood/" + std::to_string(cap + 499));
}

TEST_F(ActivityTest, IntervalZeroDeliversAtOnceWithNew) {
  Subscriber s;
  ASSERT_EQ(s.monitor->put_interval(0), S_OK);
  raiseDocumentActivity("/now", kDocumentAdded);
  ASSERT_TRUE(svctest::waitFor([&] { return s.sink->count() == 1; }, 5000));
  bool fresh = false;
  EXPECT_EQ(states(s.sink->batch(0), &fresh), (std::vector<State>{{"/now", "0", "added"}}));
  EXPECT_TRUE(fresh);
}

TEST_F(ActivityTest, NoActivityNoEventAndResetDropsABatch) {
  Subscriber s;
  ASSERT_EQ(s.monitor->put_interval(300), S_OK);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(s.sink->count(), 0u);

  // A long interval: the dropped batch cannot be delivered before the reset,
  // however late the thread gets to it.
  ASSERT_EQ(s.monitor->put_interval(600000), S_OK);
  raiseDocumentActivity("/dropped", kDocumentAdded);
  ASSERT_EQ(s.monitor->reset(), S_OK);
  std::this_thread::sleep_for(700ms);
  ASSERT_EQ(s.monitor->put_interval(300), S_OK);
  EXPECT_EQ(s.sink->count(), 0u);

  // After the reset batches are made and delivered again.
  raiseDocumentActivity("/kept", kDocumentAdded);
  ASSERT_TRUE(svctest::waitFor([&] { return s.sink->count() == 1; }, 3000));
  EXPECT_EQ(states(s.sink->batch(0)), (std::vector<State>{{"/kept", "0", "added"}}));
}

TEST_F(ActivityTest, ChangingTheIntervalMovesAPendingBatch) {
  const struct {
    LONG changedTo;
    std::chrono::milliseconds within;
  } cases[] = {{300, 5000ms}, {0, 5000ms}};
  for (const auto& c : cases) {
    Subscriber s;
    raiseDocumentActivity("/pending", kDocumentUpdated);  // due in 10 s
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(s.monitor->put_interval(c.changedTo), S_OK);
    ASSERT_TRUE(svctest::waitFor([&] { return s.sink->count() == 1; }, int(c.within.count())))
        << "changed to " << c.changedTo;
    EXPECT_EQ(states(s.sink->batch(0)), (std::vector<State>{{"/pending", "1", "updated"}}));
  }
}

TEST_F(ActivityTest, EverySubscriberReceivesEveryActivity) {
  Subscriber first, second;
  ASSERT_EQ(first.monitor->put_interval(0), S_OK);
  ASSERT_EQ(second.monitor->put_interval(200), S_OK);
  raiseDocumentActivity("/x", kDocumentAdded);
  ASSERT_TRUE(svctest::waitFor([&] { return first.sink->count() == 1; }, 5000));
  ASSERT_TRUE(svctest::waitFor([&] { return second.sink->count() == 1; }, 5000));
  EXPECT_EQ(states(first.sink->batch(0)), states(second.sink->batch(0)));
}

TEST_F(ActivityTest, ReleaseWithADeliveryPendingDeliversNothing) {
  CComObject<CSink>* sink = nullptr;
  ASSERT_EQ(CComObject<CSink>::CreateInstance(&sink), S_OK);
  CComPtr<IUnknown> holdSink(sink->GetUnknown());
  {
    Subscriber s;
    ASSERT_EQ(s.monitor->put_interval(300), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(s.point->Advise(holdSink, &cookie), S_OK);
    raiseDocumentActivity("/late", kDocumentAdded);
  }
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(sink->count(), 0u);
  // Activities raised with no subscriber left go nowhere.
  raiseDocumentActivity("/nobody", kDocumentAdded);
}

}  // namespace
