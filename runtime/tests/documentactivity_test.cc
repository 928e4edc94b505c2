// Document activity subscriptions in this process: the thumbnailed notice
// and a subscription's life. (Batching, intervals and reset are tested with
// the indexing service's class, which is built on the same subscription.)
#include "runtime/documentactivity.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct Received {
  std::mutex lock;
  std::vector<std::string> batches;

  size_t count() {
    std::lock_guard<std::mutex> hold(lock);
    return batches.size();
  }
  std::string batch(size_t i) {
    std::lock_guard<std::mutex> hold(lock);
    return i < batches.size() ? batches[i] : std::string();
  }
};

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class DocumentActivityTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }
  void TearDown() override { CoUninitialize(); }

  // Each batch into `received` as it comes, at an interval of 0.
  static void takeEveryNotice(CDocumentActivitySubscription& subscription, Received& received) {
    ASSERT_EQ(subscription.start([&received](const std::string& xml) {
      std::lock_guard<std::mutex> hold(received.lock);
      received.batches.push_back(xml);
    }),
              S_OK);
    ASSERT_EQ(subscription.putInterval(0), S_OK);
  }

  CSimpleLogger logger{"TST", true, true};
};

TEST_F(DocumentActivityTest, AThumbnailedNoticeNamesTheThumbnailAndTheOutcome) {
  Received received;
  CDocumentActivitySubscription subscription(logger);
  ASSERT_NO_FATAL_FAILURE(takeEveryNotice(subscription, received));
  raiseThumbnailedActivity("/p/a b.png", "/t/local/123/x.jpg", true);
  raiseThumbnailedActivity("/p/\"q\".pdf", "/t/local/456/y.jpg", false);
  raiseDocumentActivity("/p/c.txt", kDocumentUpdated);
  // Notices raised faster than the thread takes them may share a batch.
  std::vector<MSXML2::IXMLDOMElementPtr> states;
  std::vector<MSXML2::IXMLDOMDocument2Ptr> documents;
  size_t taken = 0;
  ASSERT_TRUE(waitFor(
      [&] {
        for (; taken < received.count(); ++taken) {
          MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(true);
          EXPECT_EQ(document->loadXML(received.batch(taken)), VARIANT_TRUE);
          // Delivered at once: the root still carries "new".
          EXPECT_EQ(document->get_documentElement()->getAttribute("new").vt, VT_BSTR);
          MSXML2::IXMLDOMNodeListPtr list =
              document->selectNodes("/document-activity/document-state");
          while (MSXML2::IXMLDOMElementPtr state = list->nextNode()) states.push_back(state);
          documents.push_back(document);
        }
        return states.size() >= 3;
      },
      10s));
  ASSERT_EQ(states.size(), 3u);

  const struct {
    const char* path;
    const char* reason;
    const char* text;
    const char* tpath;  // null: no thumbnail attributes
    const char* success;
  } rows[] = {{"/p/a b.png", "3", "thumbnailed", "/t/local/123/x.jpg", "true"},
              {"/p/\"q\".pdf", "3", "thumbnailed", "/t/local/456/y.jpg", "false"},
              {"/p/c.txt", "1", "updated", nullptr, nullptr}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(rows[i].path);
    const MSXML2::IXMLDOMElementPtr& state = states[i];
    EXPECT_EQ(std::string(_bstr_t(state->getAttribute("path"))), rows[i].path);
    EXPECT_EQ(std::string(_bstr_t(state->getAttribute("reason"))), rows[i].reason);
    EXPECT_EQ(std::string(_bstr_t(state->getAttribute("reason-text"))), rows[i].text);
    if (rows[i].tpath) {
      EXPECT_EQ(std::string(_bstr_t(state->getAttribute("tpath"))), rows[i].tpath);
      EXPECT_EQ(std::string(_bstr_t(state->getAttribute("success"))), rows[i].success);
    } else {
      EXPECT_EQ(state->getAttribute("tpath").vt, VT_NULL);
      EXPECT_EQ(state->getAttribute("success").vt, VT_NULL);
    }
  }
}

// Each batch after a delivery starts as the first one did: the same text
// for the same notice.
TEST_F(DocumentActivityTest, EveryBatchAtAnIntervalOfZeroIsWrittenAlike) {
  Received received;
  CDocumentActivitySubscription subscription(logger);
  ASSERT_NO_FATAL_FAILURE(takeEveryNotice(subscription, received));
  const std::string expected =
      "<document-activity new=\"\"><document-state path=\"/p/a &amp; &lt;b&gt; &quot;c&quot;.txt\" "
      "reason=\"0\" reason-text=\"added\"/></document-activity>";
  for (size_t i = 0; i < 3; ++i) {
    raiseDocumentActivity("/p/a & <b> \"c\".txt", kDocumentAdded);
    ASSERT_TRUE(waitFor([&] { return received.count() > i; }, 10s));
    EXPECT_EQ(received.batch(i), expected) << i;
  }
}

TEST_F(DocumentActivityTest, ASubscriptionAnswersOnlyWhileStarted) {
  CDocumentActivitySubscription subscription(logger);
  LONG interval = -1;
  EXPECT_EQ(subscription.getInterval(&interval), E_UNEXPECTED);
  EXPECT_EQ(subscription.putInterval(5), E_UNEXPECTED);
  EXPECT_EQ(subscription.reset(), E_UNEXPECTED);

  Received received;
  ASSERT_EQ(subscription.start([&](const std::string& xml) {
    std::lock_guard<std::mutex> hold(received.lock);
    received.batches.push_back(xml);
  }),
            S_OK);
  EXPECT_EQ(subscription.start([](const std::string&) {}), E_UNEXPECTED);
  EXPECT_EQ(subscription.getInterval(nullptr), E_POINTER);
  ASSERT_EQ(subscription.getInterval(&interval), S_OK);
  EXPECT_EQ(interval, 10000);

  // Ended with a batch pending: nothing comes, and later notices go nowhere.
  ASSERT_EQ(subscription.putInterval(300), S_OK);
  raiseThumbnailedActivity("/late", "/t/late.jpg", true);
  subscription.stop();
  EXPECT_EQ(subscription.reset(), E_UNEXPECTED);
  std::this_thread::sleep_for(600ms);
  raiseThumbnailedActivity("/nobody", "/t/nobody.jpg", true);
  EXPECT_EQ(received.count(), 0u);
}

}  // namespace
