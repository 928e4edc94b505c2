// The feed base in this process: its failure mapping and the interruption
// check against the feeds monitor service (a stand-in class registered in
// this process's class table, which creation looks up first).
#include "monitor_support.h"
#include "monitors/qorFeeds/feed.h"
#include "platform/com/testing/bustest.h"
#include "platform/win/msgloop.h"
#include "settings/qorproperties.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>

namespace {

// The feeds monitor service as the interruption check sees it.
std::atomic<int> askedInterrupted{0};
std::atomic<bool> answerInterrupted{false};

class CFakeFeedsService : public CComObjectRootEx<CComMultiThreadModel>,
                          public IDispatchImpl<IFeedsMonitor, &IID_IFeedsMonitor, &LIBID_QORMonitor> {
 public:
  BEGIN_COM_MAP(CFakeFeedsService)
  COM_INTERFACE_ENTRY(IFeedsMonitor)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  DECLARE_NOT_AGGREGATABLE(CFakeFeedsService)
  HRESULT get_interrupted(VARIANT_BOOL* pInterrupted) override {
    ++askedInterrupted;
    *pInterrupted = answerInterrupted ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT wakeup() override { return S_OK; }
};

// A feed whose operations do what the test says.
class CTestFeed : public CComObjectRootEx<CComMultiThreadModel>, public CFeed {
 public:
  BEGIN_COM_MAP(CTestFeed)
  COM_INTERFACE_ENTRY(IFeed)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  std::function<void()> operation = [] {};
  void check() { throwIfInterrupted(); }
  void pump() { pumpMessages(); }
  bool isTracingOn() const { return tracing; }

 protected:
  bool doConnect(const std::string&) override {
    operation();
    return true;
  }
  void doDeleteItem(const std::string&) override { operation(); }
  std::string doFeed2xml() override {
    operation();
    return "<feed/>";
  }
  std::string doFetchItem(const std::string&) override {
    operation();
    return "/saved";
  }
  void doGetFeedItems(const IFeedsStorePtr&) override { operation(); }
  std::string doItem2html(const std::string&) override {
    operation();
    return "<html/>";
  }
};

class FeedBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    ASSERT_EQ(CComObject<CTestFeed>::CreateInstance(&feed_), S_OK);
    holder_ = static_cast<IFeed*>(feed_);
  }
  void TearDown() override {
    holder_ = nullptr;
    CoUninitialize();
  }

  CComObject<CTestFeed>* feed_ = nullptr;
  IFeedPtr holder_;
};

TEST_F(FeedBaseTest, FailuresBecomeHResults) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    HRESULT expected;
  } cases[] = {
      {"success", [] {}, S_OK},
      {"an HRESULT as a value", [] { throw HRESULT(E_NOTIMPL); }, E_NOTIMPL},
      {"a COM error", [] { _com_issue_error(E_ACCESSDENIED); }, E_ACCESSDENIED},
      {"a standard exception", [] { throw std::runtime_error("no"); }, E_FAIL},
      {"anything else", [] { throw std::string("not an exception class"); }, E_FAIL},
      // getFeedItems alone knows it (below).
      {"an interruption elsewhere", [] { throw CFeed::InterruptedException(); }, E_FAIL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    feed_->operation = c.raise;
    EXPECT_EQ(holder_->connect("<feed/>"), c.expected);
    EXPECT_EQ(holder_->deleteItem("k"), c.expected);
    BSTR out = "unchanged";
    EXPECT_EQ(holder_->feed2xml(&out), c.expected);
    EXPECT_EQ(out, c.expected == S_OK ? "<feed/>" : "unchanged");
    out = "unchanged";
    EXPECT_EQ(holder_->fetchItem("k", &out), c.expected);
    EXPECT_EQ(out, c.expected == S_OK ? "/saved" : "unchanged");
    out = "unchanged";
    EXPECT_EQ(holder_->item2html("<item/>", &out), c.expected);
    EXPECT_EQ(out, c.expected == S_OK ? "<html/>" : "unchanged");
    if (std::string(c.name) == "an interruption elsewhere") continue;
    VARIANT_BOOL completed = 7;
    EXPECT_EQ(holder_->getFeedItems(nullptr, &completed), c.expected);
    EXPECT_EQ(completed, c.expected == S_OK ? VARIANT_TRUE : 7);
  }
}

TEST_F(FeedBaseTest, AnInterruptedPassSucceedsIncomplete) {
  feed_->operation = [] { throw CFeed::InterruptedException(); };
  VARIANT_BOOL completed = VARIANT_TRUE;
  EXPECT_EQ(holder_->getFeedItems(nullptr, &completed), S_OK);
  EXPECT_EQ(completed, VARIANT_FALSE);
}

TEST_F(FeedBaseTest, WithoutTheSettingsServerTracingIsOff) {
  EXPECT_FALSE(feed_->isTracingOn());
}

// The feeds' "tracing" of the user settings turns tracing on, in any case
// of "true"; any other value, or none, leaves it off.
TEST_F(FeedBaseTest, TheUsersTracingSettingTurnsItOn) {
  ASSERT_NO_FATAL_FAILURE(montest::useSettingsServers(montest::systemSettings("xml")));
  IqorPropertiesPtr user;
  ASSERT_EQ(user.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL), S_OK);
  const struct {
    const char* feeds;
    bool on;
  } cases[] = {{"<feeds tracing='true'/>", true}, {"<feeds tracing='TRUE'/>", true},
               {"<feeds tracing='false'/>", false}, {"<feeds tracing='yes'/>", false},
               {"<feeds/>", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.feeds);
    ASSERT_EQ(user->setXPath("/", _variant_t(std::string("<properties>") + c.feeds + "</properties>")),
              S_OK);
    CComObject<CTestFeed>* feed = nullptr;
    ASSERT_EQ(CComObject<CTestFeed>::CreateInstance(&feed), S_OK);
    IFeedPtr hold(static_cast<IFeed*>(feed));
    EXPECT_EQ(feed->isTracingOn(), c.on);
  }
}

// The first three checks never ask the service; every fourth does.
TEST_F(FeedBaseTest, EveryFourthCheckAsksTheService) {
  DWORD cookie = 0;
  IClassFactory* factory = CComClassFactory::create(&CFakeFeedsService::_CreateInstance);
  ASSERT_EQ(CoRegisterClassObject(CLSID_FeedsService, factory, CLSCTX_INPROC_SERVER,
                                  REGCLS_MULTIPLEUSE, &cookie),
            S_OK);
  factory->Release();
  for (int i = 1; i <= 3; ++i) EXPECT_NO_THROW(feed_->check());
  EXPECT_EQ(askedInterrupted, 0);
  EXPECT_NO_THROW(feed_->check());
  EXPECT_EQ(askedInterrupted, 1);

  answerInterrupted = true;
  for (int i = 1; i <= 3; ++i) EXPECT_NO_THROW(feed_->check());
  EXPECT_EQ(askedInterrupted, 1);
  EXPECT_THROW(feed_->check(), CFeed::InterruptedException);
  EXPECT_EQ(askedInterrupted, 2);

  // Through getFeedItems: the pass ends incomplete and successful.
  feed_->operation = [&] {
    for (;;) feed_->check();
  };
  VARIANT_BOOL completed = VARIANT_TRUE;
  EXPECT_EQ(holder_->getFeedItems(nullptr, &completed), S_OK);
  EXPECT_EQ(completed, VARIANT_FALSE);

  // A service that cannot be had counts as not interrupted: its class is
  // neither in this process nor registered. (A registered server that ends
  // without serving fails the same way, but only after the bus's start
  // time-out, twice.) Registered again for the tests after this one.
  ASSERT_EQ(CoRevokeClassObject(cookie), S_OK);
  ASSERT_EQ(montest::run({montest::built("monitors/qorMonitor"), "-UnregServer"}), 0);
  IFeedsMonitorPtr none;
  EXPECT_EQ(none.CreateInstance(CLSID_FeedsService, nullptr, CLSCTX_ALL), REGDB_E_CLASSNOTREG);
  for (int i = 1; i <= 8; ++i) EXPECT_NO_THROW(feed_->check());
  std::string err;
  EXPECT_TRUE(bustest::registerServer(montest::built("monitors/qorMonitor"), &err)) << err;
}

// A program asked to end (its quit taken by the reading's own pumping) stops
// the pass, and the quit, with its code, is left for the thread's loop; the
// pumping alone leaves it too.
TEST_F(FeedBaseTest, AQuitStopsThePassAndReachesTheOuterLoop) {
  int checks = 0;
  feed_->operation = [&] {
    for (; checks < 12; ++checks) {
      if (checks == 2) PostQuitMessage(4);
      feed_->check();
    }
  };
  VARIANT_BOOL completed = VARIANT_TRUE;
  EXPECT_EQ(holder_->getFeedItems(nullptr, &completed), S_OK);
  EXPECT_EQ(completed, VARIANT_FALSE);
  EXPECT_EQ(checks, 2);
  MSG msg;
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));  // no wait: a lost quit fails
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(msg.wParam, WPARAM(4));

  PostQuitMessage(6);
  feed_->pump();
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(msg.wParam, WPARAM(6));
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
}

}  // namespace
