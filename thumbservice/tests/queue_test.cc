// The thumbnail queue over the indexing service's real document store.
#include "thumb_test_support.h"
#include "runtime/logger.h"
#include "thumbservice/thumbnailqueue.h"

#include <gtest/gtest.h>

#include "indexsvc/qorlumorasvc.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Runs the thumbnail queue against the indexing service's document store, with real files on disk
// and records reached through COM. A test puts records in with add, lets the queue load, count,
// update or drop them, then compares the queue's answer or the stored properties. The thumbnail
// flag drives it all: 2 is waiting, 1 is done and 0 is not wanted. The queue is one shared
// instance and the store outlives a single test, so SetUp must clear the store before a test adds
// its own records.
class QueueTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { thumbtest::registerStoreServers(); }

  void SetUp() override {
    // Every later step needs COM on this thread, and a failed assertion here ends SetUp before the
    // store is used.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    ASSERT_EQ(store.CreateInstance(CLSID_LumoraStorageAccessor, nullptr, CLSCTX_ALL), S_OK);
    // Records left by an earlier test would change the batches and totals, which are compared
    // exactly.
    ASSERT_EQ(store->clearStorage(), S_OK);
    // The test's name in the path keeps files with the same name, such as done.txt, apart between
    // tests.
    folder = thumbtest::stateFolder() + "/files/" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void TearDown() override {
    // The store pointer must be released while COM is still initialised, so it is cleared before
    // CoUninitialize.
    store = nullptr;
    CoUninitialize();
  }

  // A file `age` seconds old, stored with `flag`; its key.
  std::string add(const std::string& name, int flag, int age, const std::string& catalog = "local",
                  const std::string& contentType = {}) {
    // The full path serves as the record's key, and so as the source of the request made from it.
    const std::string path = folder + "/" + name;
    // The file is written and aged before its record is built. recordXml takes no date, so this
    // age is the only one a test sets.
    thumbtest::writeFileAged(path, "content of " + name, age);
    EXPECT_EQ(store->insertDocument(thumbtest::recordXml(path, flag, catalog, contentType)), S_OK);
    return path;
  }

  // Keeps the order of the list, so a comparison with a vector checks the order of the batch as
  // well as its content.
  static std::vector<std::string> sources(const MSXML2::IXMLDOMNodeListPtr& list) {
    std::vector<std::string> out;
    for (long i = 0; i < list->get_length(); ++i)
      out.push_back(CThumbnailQueue::requestFromNode(list->get_item(i)).source);
    return out;
  }

  ILumoraStorageAccessorPtr store;
  std::string folder;
};

// File p0 is 100 seconds old and p11 is 210, so adding order is also newest first. With a limit of
// 10 the first batch is p0 to p9 and the second is p10 and p11. The two extra files are newer than
// all of these but carry flags 1 and 0, so they must not appear.
TEST_F(QueueTest, TwelveWaitingComeAsTheTenNewestThenTwo) {
  std::vector<std::string> newestFirst;
  for (int i = 0; i < 12; ++i) newestFirst.push_back(add("p" + std::to_string(i) + ".txt", 2, 100 + i * 10));
  add("done.txt", 1, 1);
  add("unwanted.txt", 0, 1);

  CThumbnailQueue& queue = CThumbnailQueue::instance();
  MSXML2::IXMLDOMNodeListPtr batch = queue.loadRequestList(10);
  ASSERT_TRUE(batch);
  EXPECT_EQ(sources(batch), std::vector<std::string>(newestFirst.begin(), newestFirst.begin() + 10));

  // Each request names the record's thumbnail path and id.
  const CThumbnailRequest first = CThumbnailQueue::requestFromNode(batch->get_item(0));
  EXPECT_EQ(first.type, 0);
  EXPECT_EQ(first.id, thumbtest::storedProperty(first.source, "id"));
  EXPECT_EQ(first.destination, getThumbnailPath(first.id, "local"));

  // Flag 1 takes a record out of the waiting set. Without this loop the second load would return
  // the same ten again.
  for (long i = 0; i < batch->get_length(); ++i)
    queue.updateThumbnailFlag(CThumbnailQueue::requestFromNode(batch->get_item(i)), 1);
  EXPECT_EQ(sources(queue.loadRequestList(10)),
            std::vector<std::string>(newestFirst.begin() + 10, newestFirst.end()));
}

// The store does hold one finished record. With nothing waiting the queue still returns a list, of
// length 0, and not a null pointer.
TEST_F(QueueTest, AnEmptyStoreGivesAnEmptyBatch) {
  add("done.txt", 1, 1);
  MSXML2::IXMLDOMNodeListPtr batch = CThumbnailQueue::instance().loadRequestList(10);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->get_length(), 0);
}

// Three records wait, one under email and two under local, five are done and one has flag 0. The
// total is 3 + 5 = 8, which leaves out the record with flag 0.
TEST_F(QueueTest, CountsWaitingAndDone) {
  for (int i = 0; i < 3; ++i) add("w" + std::to_string(i) + ".txt", 2, 10, i == 0 ? "email" : "local");
  for (int i = 0; i < 5; ++i) add("d" + std::to_string(i) + ".txt", 1, 10);
  add("none.txt", 0, 10);
  MSXML2::IXMLDOMDocument2Ptr counts = MSXML2::createDOMDocument(true);
  ASSERT_EQ(counts->loadXML(CThumbnailQueue::instance().getCounts()), VARIANT_TRUE);
  MSXML2::IXMLDOMElementPtr root = counts->get_documentElement();
  EXPECT_EQ(std::string(_bstr_t(root->getAttribute("total-pending"))), "3");
  EXPECT_EQ(std::string(_bstr_t(root->getAttribute("total-complete"))), "5");
  EXPECT_EQ(std::string(_bstr_t(root->getAttribute("total"))), "8");
  // The counts by catalog cover waiting records alone: local gives 2 although the five finished
  // records are local too.
  EXPECT_EQ(counts->selectSingleNode("/*/count[@column='local']/@count")->get_text(), "2");
  EXPECT_EQ(counts->selectSingleNode("/*/count[@column='email']/@count")->get_text(), "1");
}

// The batch's log line carries the waiting counts by catalog whenever the
// log is on; with it off the batch is the same.
TEST_F(QueueTest, TheBatchLineCarriesTheWaitingCountsWhileTheLogIsOn) {
  for (int i = 0; i < 3; ++i) add("w" + std::to_string(i) + ".txt", 2, 10, i == 0 ? "email" : "local");
  add("d.txt", 1, 10);
  const std::string debug = getDefaultLogDirectory();
  // The presence of this folder switches the log on, so removing it gives the quiet run.
  fs::remove_all(debug);
  CThumbnailQueue& queue = CThumbnailQueue::instance();
  MSXML2::IXMLDOMNodeListPtr quiet = queue.loadRequestList(10);
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->get_length(), 3);
  // Loading a batch must not create the folder, or the log would switch itself on.
  EXPECT_FALSE(fs::exists(debug));

  fs::create_directories(debug);
  MSXML2::IXMLDOMNodeListPtr logged = queue.loadRequestList(10);
  ASSERT_TRUE(logged);
  // Loading does not change any flag, so the second call returns the same three requests in the
  // same order.
  EXPECT_EQ(sources(logged), sources(quiet));
  std::string logs;
  for (const auto& entry : fs::directory_iterator(debug))
    if (entry.path().filename().string().rfind("TNQ", 0) == 0) {
      std::ifstream in(entry.path());
      logs.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  // Removed before the text is checked, so that a failed check below does not leave the log on for
  // later tests.
  fs::remove_all(debug);
  const size_t line = logs.find("loadRequestList: elapsed: ");
  ASSERT_NE(line, std::string::npos) << logs;
  // Cuts out the one line. If no newline follows, the length becomes very large and substr stops
  // at the end of the text.
  const std::string text = logs.substr(line, logs.find('\n', line) - line);
  EXPECT_NE(text.find(" millis loaded: 3 ["), std::string::npos) << text;
  EXPECT_NE(text.find("[local: 2]"), std::string::npos) << text;
  EXPECT_NE(text.find("[email: 1]"), std::string::npos) << text;
}

// Only the source is filled in, which shows that the update finds the record by its key alone.
// Setting flag 0 also leaves force-thumbnail at "true".
TEST_F(QueueTest, UpdateSetsTheFlagAndForceThumbnail) {
  const std::string key = add("a.txt", 2, 10);
  CThumbnailRequest request;
  request.source = key;
  CThumbnailQueue::instance().updateThumbnailFlag(request, 0);
  EXPECT_EQ(thumbtest::storedProperty(key, "thumbnail-flag"), "0");
  EXPECT_EQ(thumbtest::storedProperty(key, "force-thumbnail"), "true");

  // A key the store does not know is the caller's failure.
  request.source = folder + "/unknown.txt";
  EXPECT_THROW(CThumbnailQueue::instance().updateThumbnailFlag(request, 1), _com_error);
}

// Of the two messages only the waiting one goes from 2 to 0. The finished message keeps 1 and the
// waiting text file keeps 2, so both the flag and the kind of document count.
TEST_F(QueueTest, RemovingEmailChangesOnlyWaitingMessages) {
  const std::string mail = add("m.eml", 2, 10, "email", "message/rfc822");
  const std::string doneMail = add("n.eml", 1, 10, "email", "message/rfc822");
  const std::string text = add("t.txt", 2, 10, "local", "text/plain");
  CThumbnailQueue::instance().removeEmailFromQueue();
  EXPECT_EQ(thumbtest::storedProperty(mail, "thumbnail-flag"), "0");
  EXPECT_EQ(thumbtest::storedProperty(doneMail, "thumbnail-flag"), "1");
  EXPECT_EQ(thumbtest::storedProperty(text, "thumbnail-flag"), "2");
}

// The ids hold no quote, a single quote, double quotes and both kinds, so a lookup that merely
// wraps the id in one kind of quote would fail on some of them.
TEST_F(QueueTest, RequestToXmlFindsTheRequestByIdWhateverItHolds) {
  MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(true);
  ASSERT_EQ(document->loadXML("<queue/>"), VARIANT_TRUE);
  MSXML2::IXMLDOMNodePtr queue = document->get_documentElement();
  CThumbnailRequest request;
  request.source = "/p/a.txt";
  request.destination = "/t/a.jpg";
  request.type = 0;
  for (const char* id : {"plain", "it's", "say \"x\"", "both ' and \""}) {
    request.id = id;
    CThumbnailQueue::instance().requestToXML(request, queue);
  }
  ASSERT_EQ(queue->get_childNodes()->get_length(), 4);
  // Written again, each goes into its own element.
  request.source = "/p/changed.txt";
  request.id = "it's";
  CThumbnailQueue::instance().requestToXML(request, queue);
  ASSERT_EQ(queue->get_childNodes()->get_length(), 4);
  // Item 1 is the element of "it's", the second id written. Item 0 must keep its old source, which
  // shows that only the matching element was rewritten.
  EXPECT_EQ(CThumbnailQueue::requestFromNode(queue->get_childNodes()->get_item(1)).source,
            "/p/changed.txt");
  EXPECT_EQ(CThumbnailQueue::requestFromNode(queue->get_childNodes()->get_item(0)).source,
            "/p/a.txt");
}

}  // namespace
