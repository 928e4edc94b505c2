// The document monitor in this process (the stand-ins of the neighbouring
// servers loaded as in-process servers): the queue file at start, records
// that exist, releasing a busy monitor, clearing catalog kinds, and a store
// that cannot start.
#include "indexsvc/qorLumoraSvc/cifilterhook.h"
#include "indexsvc/qorLumoraSvc/documentmonitor.h"
#include "indexsvc/qorLumoraSvc/jetdocumentstore.h"
#include "indexsvc/qorLumoraSvc/neighbours.h"
#include "indexsvc/qorLumoraSvc/service.h"
#include "platform/index/filterhost.h"
#include "platform/db/testing/commitfault.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>

#include <chrono>
#include <algorithm>
#include <future>
#include <thread>

#include "svc_support.h"

namespace {

using namespace std::chrono_literals;
using svctest::Session;

// The monitor reads this file when it is created, so a test that wants requests waiting there
// writes it before the first getInstance().
std::string queueFile() { return Session::get().stateFolder() + "/DocumentQueue.xml"; }
std::string release() { return Session::get().root() + "/release"; }

// Neither the store nor the monitor is created in SetUp. They come into being at the first
// getDocumentStore() or getInstance(), which leaves a test room to prepare the queue file, the
// store or a fault beforehand.
class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("SVC_STANDIN_RELEASE", release().c_str(), 1);
    // An empty result becomes 99 and so fails the comparison with 0. A failure here is fatal, and
    // gtest then skips the test body.
    ASSERT_EQ(ci::runRegistration(svctest::builtInTree("platform/index/cifilterhost"),
                                  svctest::built("libsvcStandIns.so"), false, 30000)
                  .value_or(99),
              0u);
    svctest::serveInProcess(svctest::systemSettings());
  }
  void TearDown() override {
    // The release file comes first, so that a look-up still hanging can return and the monitor's
    // thread can end. The monitor goes before the store, because it writes its records there.
    svctest::writeFile(release(), "");
    CDocumentMonitor::releaseInstance();
    releaseDocumentStore();
  }

  // The record of `key` once it is there (the monitor writes it).
  std::optional<CLumoraDocument> record(const std::string& key, int timeoutMs = 10000) {
    std::optional<CLumoraDocument> found;
    // Only "not found" counts as "not yet"; the lambda catches no other exception. When the time
    // runs out the result stays empty, so callers check it before use. A record that existed
    // before the call is returned at once, so this cannot be used to wait for an update.
    svctest::waitFor([&] {
      try {
        found.emplace(getDocumentStore()->getDocument(key));
        return true;
      } catch (const CLumoraDocumentNotFoundException&) {
        return false;
      }
    }, timeoutMs);
    return found;
  }

  std::string hook(const std::string& path, bool force = false) {
    // The monitor is held just for this call, so a test that later releases the monitor holds no
    // use of it through this helper. The identity comes back in the request itself: a new one, or
    // that of the record already stored.
    CDocumentMonitor::Use monitor = CDocumentMonitor::getInstance();
    EXPECT_TRUE(monitor);
    CDocumentRequest request(path, "", force, "local");
    monitor->hook(request);
    return request.id;
  }
};

TEST_F(MonitorTest, RequestsLeftInTheQueueFileAreProcessedAtStart) {
  svctest::writeFile(queueFile(),
                     "<document-monitor><queue>"
                     "<document-request filename='/q/one.txt' catalog-type='local' force='false' id='ID-1'/>"
                     "<document-request filename='/q/two.jpg' catalog-type='email' force='true' id='ID-2'/>"
                     "<document-request filename='/q/three.bin' catalog-type='net' force='false' id='ID-3'/>"
                     "</queue></document-monitor>");
  ASSERT_TRUE(CDocumentMonitor::getInstance());
  // The force attribute shows up twice in a record: force='true' gives thumbnail-flag "2" and
  // force-thumbnail "true", force='false' gives "0" and "false".
  const struct {
    const char* key;
    const char* id;
    const char* catalog;
    const char* contentType;
    const char* flag;
    const char* force;
  } expected[] = {{"/q/one.txt", "ID-1", "local", "text/plain", "0", "false"},
                  {"/q/two.jpg", "ID-2", "email", "image/jpeg", "2", "true"},
                  {"/q/three.bin", "ID-3", "net", "application/octet-stream", "0", "false"}};
  for (const auto& e : expected) {
    std::optional<CLumoraDocument> r = record(e.key);
    ASSERT_TRUE(r) << e.key;
    EXPECT_EQ(r->getId(), e.id);
    EXPECT_EQ(r->getProperty("catalog-type"), e.catalog);
    EXPECT_EQ(r->getProperty("content-type"), e.contentType);
    EXPECT_EQ(r->getProperty("thumbnail-flag"), e.flag);
    EXPECT_EQ(r->getProperty("force-thumbnail"), e.force);
    // The stored properties in the order the monitor gives them (the
    // store's columns follow).
    MSXML2::IXMLDOMDocument2Ptr dom = MSXML2::createDOMDocument(true);
    ASSERT_EQ(dom->loadXML(r->getXML().str()), VARIANT_TRUE);
    std::vector<std::string> names;
    MSXML2::IXMLDOMNodeListPtr properties = dom->selectNodes("/document/properties/property");
    while (MSXML2::IXMLDOMElementPtr property = properties->nextNode())
      names.push_back(_bstr_t(property->getAttribute("name")).str());
    // The size is checked before the cut, since resize(6) on a shorter list would pad it with
    // empty names. The cut itself drops the store's own columns after the sixth.
    ASSERT_GE(names.size(), 6u);
    names.resize(6);
    EXPECT_EQ(names, (std::vector<std::string>{"key", "id", "catalog-type", "content-type", "thumbnail-flag",
                                               "force-thumbnail"}));
  }
  // The file is polled because it is saved apart from the records: a record can be readable while
  // its request is still in the file.
  ASSERT_TRUE(svctest::waitFor(
      [] { return svctest::readFile(queueFile()).find("document-request") == std::string::npos; },
      5000));
}

// The commit of the monitor's run of records fails (for real, in the
// database's log): nothing of the run is stored, so each request is written
// again on its own, once, with the identity the queue gave it, and leaves
// the queue.
TEST_F(MonitorTest, RequestsOfARunWhoseCommitFailsAreEachWrittenOnce) {
  CCommitFault fault;
  // The store is opened ahead of the monitor because the fault needs the path of its database
  // file. The monitor then works on this same store.
  std::shared_ptr<CStore> store = getDocumentStore();
  auto* jet = dynamic_cast<CJetDocumentStore*>(store.get());
  ASSERT_NE(jet, nullptr);
  std::string queue = "<document-monitor><queue>";
  for (int i = 1; i <= 5; ++i)
    queue += "<document-request filename='/f/" + std::to_string(i) +
             ".txt' catalog-type='local' force='false' id='ID-" + std::to_string(i) + "'/>";
  svctest::writeFile(queueFile(), queue + "</queue></document-monitor>");
  auto logged = [](const std::string& text) {
    const std::string all = svctest::logs();
    size_t count = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
    return count;
  };
  // The counts are taken before the fault is armed, and the checks below compare differences, so
  // entries already in the log do not matter.
  const size_t rolledBack = logged("endBatch: _com_error");
  const size_t exceptions = logged("Exception processing document");
  const int failures = fault.failures();
  // Arming has to come before getInstance(), as the new monitor starts on the queued requests at
  // once and could otherwise commit them before the fault is in place.
  fault.armForFile(jet->getFilePath());
  ASSERT_TRUE(CDocumentMonitor::getInstance());
  ASSERT_TRUE(svctest::waitFor(
      [] { return svctest::readFile(queueFile()).find("document-request") == std::string::npos; },
      10000));
  // Exactly one more failure means that the run's commit failed and the single writes after it
  // went through. The unchanged "Exception processing document" count shows that the failed run
  // was not reported as a failure of any one document.
  EXPECT_EQ(fault.failures(), failures + 1);
  EXPECT_EQ(logged("endBatch: _com_error"), rolledBack + 1);
  EXPECT_EQ(logged("Exception processing document"), exceptions);
  for (int i = 1; i <= 5; ++i) {
    const std::string key = "/f/" + std::to_string(i) + ".txt";
    std::optional<CLumoraDocument> r = record(key);
    ASSERT_TRUE(r) << key;
    EXPECT_EQ(r->getId(), "ID-" + std::to_string(i));
    EXPECT_EQ(r->getProperty("content-type"), "text/plain");
  }
  // Five keys for five requests: the failed run left nothing extra behind and the second writing
  // lost nothing.
  EXPECT_EQ(store->getKeys().size(), 5u);
}

// The search goes on one character after each hit, so overlapping hits count too: "aa" occurs
// twice in "aaa".
size_t occurrences(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// The repository (the state folder: the store and the queue) turns
// read-only under the service with acknowledged requests queued: nothing is
// written, nothing leaves the queue, the refusal is logged once with its
// cause; once it is writable again every record arrives.
TEST_F(MonitorTest, RequestsRefusedByAReadOnlyRepositoryStayQueuedUntilItIsWritable) {
  const std::string folder = Session::get().stateFolder();
  // The store exists and is closed, as after an earlier run.
  std::string storePath;
  {
    std::shared_ptr<CStore> store = getDocumentStore();
    storePath = dynamic_cast<CJetDocumentStore&>(*store).getFilePath();
  }
  // The block above has ended, so this test no longer holds the store when it is released. The
  // monitor must open it afresh once the folder is read-only.
  releaseDocumentStore();
  constexpr int kRequests = 20;
  std::string queue = "<document-monitor><queue>";
  for (int i = 1; i <= kRequests; ++i)
    queue += "<document-request filename='/ro/" + std::to_string(i) +
             ".txt' catalog-type='local' force='false' id='RO-" + std::to_string(i) + "'/>";
  svctest::writeFile(queueFile(), queue + "</queue></document-monitor>");
  // Binding the folder onto itself makes it a mount of its own, which can be turned read-only
  // without touching the file system around it. The queue file is written before this, while
  // writing still works.
  if (mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "a read-only bind mount needs root";
  // Takes the mount away on whatever path the test ends, a failed ASSERT included, so the state
  // folder does not stay read-only for later tests. The done flag makes the destructor do nothing
  // after an explicit now().
  struct Unmount {
    std::string folder;
    bool done = false;
    void now() {
      // MNT_DETACH takes the mount out of the tree even while the monitor or the store has files
      // open on it; a plain unmount would fail as busy.
      if (!done) EXPECT_EQ(umount2(folder.c_str(), MNT_DETACH), 0) << strerror(errno);
      done = true;
    }
    ~Unmount() { now(); }
  } unmount{folder};
  // A second call is needed because the first bind ignores the read-only flag. MS_REMOUNT with
  // MS_BIND changes the flags of this one mount and not those of the underlying file system.
  ASSERT_EQ(mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
      << strerror(errno);
  const std::string refused = "The document store refuses records for now (";
  const size_t before = occurrences(svctest::logs(), refused);
  CDocumentMonitor::Use monitor = CDocumentMonitor::getInstance();
  ASSERT_TRUE(monitor);
  ASSERT_TRUE(svctest::waitFor([&] { return occurrences(svctest::logs(), refused) > before; }, 20000))
      << svctest::logs();
  // Tried again meanwhile (the store's own log has each try), still
  // refused, still logged once.
  const std::string tried = "_com_error 0x";
  // Without waiting for a further try, the "logged once" check below could pass merely because the
  // monitor had not tried again yet.
  const size_t tries = occurrences(svctest::logs(), tried);
  ASSERT_TRUE(svctest::waitFor([&] { return occurrences(svctest::logs(), tried) > tries; }, 20000));
  // The opening bracket makes each queued element count once. The queue is read from the monitor's
  // memory, since the file cannot be saved at this point.
  EXPECT_EQ(occurrences(monitor->queueXML(), "<document-request"), size_t(kRequests));
  EXPECT_EQ(occurrences(svctest::logs(), refused), before + 1);
  EXPECT_EQ(svctest::logs().find("Exception processing document"), std::string::npos);
  // The writable folder beneath appears again with the same files. Nothing tells the monitor, so
  // the records below arrive through its own repeated tries.
  unmount.now();
  for (int i = 1; i <= kRequests; ++i) {
    const std::string key = "/ro/" + std::to_string(i) + ".txt";
    std::optional<CLumoraDocument> r = record(key, 30000);
    ASSERT_TRUE(r) << key;
    EXPECT_EQ(r->getId(), "RO-" + std::to_string(i));
  }
  ASSERT_TRUE(svctest::waitFor(
      [&] { return occurrences(monitor->queueXML(), "<document-request") == 0; }, 10000));
  EXPECT_NE(svctest::logs().find("The document store takes records again"), std::string::npos);
  EXPECT_EQ(getDocumentStore()->getKeys().size(), size_t(kRequests));
}

TEST_F(MonitorTest, ARequestForAStoredRecordUpdatesItAndKeepsItsIdentity) {
  // Each value differs from what a new request would give: the helper asks for "local" where
  // "email" is stored, and the flag "1" has to become "2" through force.
  CLumoraDocument stored(std::string("/r/photo.png"));
  stored.setProperty("id", "KEEP-ME");
  stored.setProperty("catalog-type", "email");
  stored.setProperty("thumbnail-flag", "1");
  getDocumentStore()->insertDocument(stored);

  EXPECT_EQ(hook("/r/photo.png", true), "KEEP-ME");
  // The record exists from the start, so the wait is for the content type, which the stored
  // document lacks and the monitor fills in.
  ASSERT_TRUE(svctest::waitFor([&] {
    return getDocumentStore()->getDocument("/r/photo.png").getProperty("content-type") ==
           "image/png";
  }, 10000));
  CLumoraDocument r = getDocumentStore()->getDocument("/r/photo.png");
  EXPECT_EQ(r.getId(), "KEEP-ME");
  EXPECT_EQ(r.getKey(), "/r/photo.png");
  EXPECT_EQ(r.getProperty("catalog-type"), "email");
  EXPECT_EQ(r.getProperty("thumbnail-flag"), "2");
  EXPECT_EQ(r.getProperty("force-thumbnail"), "true");
}

TEST_F(MonitorTest, ARecordStoredBetweenTheHookAndItsRequestIsUpdated) {
  // The hook finds no record; the MIME table holds the request on ".slow"
  // while another writer stores one.
  hook("/between/late.slow");
  ASSERT_TRUE(svctest::waitFor([] { return svctest::exists(release() + ".entered"); }, 10000));
  CLumoraDocument stored(std::string("/between/late.slow"));
  stored.setProperty("id", "STORED");
  stored.setProperty("catalog-type", "email");
  getDocumentStore()->insertDocument(stored);
  svctest::writeFile(release(), "");
  // The inserted document has no content type, so a value there shows that the monitor has
  // written. The identity must then be "STORED", not the one the hook handed out earlier.
  ASSERT_TRUE(svctest::waitFor([&] {
    return !getDocumentStore()->getDocument("/between/late.slow").getProperty("content-type").empty();
  }, 10000));
  CLumoraDocument r = getDocumentStore()->getDocument("/between/late.slow");
  EXPECT_EQ(r.getId(), "STORED");
  EXPECT_EQ(r.getProperty("catalog-type"), "email");
  EXPECT_EQ(r.getProperty("force-thumbnail"), "false");
  EXPECT_EQ(svctest::logs().find("Exception processing document"), std::string::npos);
}

TEST_F(MonitorTest, EachExtensionIsAskedOfTheMimeTableOnceAndFailuresAgain) {
  const std::string calls = Session::get().root() + "/mime-calls";
  setenv("SVC_STANDIN_MIME_CALLS", calls.c_str(), 1);
  const struct {
    const char* key;
    const char* contentType;
  } expected[] = {{"/x/a.txt", "text/plain"},
                  {"/x/b.png", "image/png"},
                  {"/x/c.txt", "text/plain"},
                  {"/x/d.fail", "application/octet-stream"},
                  {"/x/e.png", "image/png"},
                  {"/x/f.fail", "application/octet-stream"},
                  {"/x/g.txt", "text/plain"}};
  for (const auto& e : expected) hook(e.key);
  // Waiting for all the records first makes sure that every look-up has been made before the list
  // of calls is read.
  for (const auto& e : expected) {
    std::optional<CLumoraDocument> r = record(e.key);
    ASSERT_TRUE(r) << e.key;
    EXPECT_EQ(r->getProperty("content-type"), e.contentType) << e.key;
  }
  unsetenv("SVC_STANDIN_MIME_CALLS");
  // Seven requests make four calls. "txt" and "png" are asked at a.txt and b.png and then
  // remembered for c, e and g; "fail" is asked for d and again for f, because a failed look-up is
  // not kept.
  EXPECT_EQ(svctest::readFile(calls), "txt\npng\nfail\nfail\n");
}

TEST_F(MonitorTest, AThumbnailAnswerServesItsExtensionForItsLifeAndAFailureNothing) {
  const std::string calls = Session::get().root() + "/thumbnail-calls";
  setenv("SVC_STANDIN_THUMBNAIL_CALLS", calls.c_str(), 1);
  auto now = std::chrono::steady_clock::now();
  // The client reads its time through this lambda, which refers to the local variable, so the loop
  // below moves the clock by assigning to it and no real waiting is needed.
  CThumbnailClient client(5s, [&] { return now; });
  const auto life = CThumbnailClient::kAnswerLife;
  const struct {
    std::chrono::milliseconds after;  // since the first
    const char* path;
    bool thumbnailable;
    bool fails;
  } cases[] = {{0ms, "/t/a.png", true, false},     {0ms, "/t/b.png", true, false},
               {0ms, "/t/c.txt", false, false},    {life - 1ms, "/t/d.png", true, false},
               {life - 1ms, "/t/e.txt", false, false}, {life, "/t/f.png", true, false},
               {life, "/t/thumbfail.jpg", false, true}, {life, "/t/g.jpg", true, false},
               {life, "/t/h.jpg", true, false}};
  // Copied before the loop changes the clock, so each offset counts from the same start and does
  // not add up.
  const auto first = now;
  for (const auto& c : cases) {
    now = first + c.after;
    if (c.fails) {
      EXPECT_THROW(client.isThumbnailable(c.path), _com_error) << c.path;
    } else {
      EXPECT_EQ(client.isThumbnailable(c.path), c.thumbnailable) << c.path;
    }
  }
  unsetenv("SVC_STANDIN_THUMBNAIL_CALLS");
  // The failed call is made again on a new accessor.
  EXPECT_EQ(svctest::readFile(calls),
            "/t/a.png\n/t/c.txt\n/t/f.png\n/t/thumbfail.jpg\n/t/thumbfail.jpg\n/t/g.jpg\n");
}

TEST_F(MonitorTest, AHungNeighbourSlowsRecordsButNeverStopsThem) {
  // The MIME type table hangs on ".slow" until the test lets it go.
  const std::string hung = hook("/hung/wait.slow");
  ASSERT_TRUE(svctest::waitFor([] { return svctest::exists(release() + ".entered"); }, 10000));
  const std::string next = hook("/hung/next.txt");
  const int bound = int(CDocumentMonitor::kNeighbourTimeout.count());
  // Both records are written, with the fallback type: the second without
  // waiting again for the neighbour that still has not answered.
  std::optional<CLumoraDocument> first = record("/hung/wait.slow", 3 * bound);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->getId(), hung);
  EXPECT_EQ(first->getProperty("content-type"), "application/octet-stream");
  // Half the timeout is the point of this wait: had the monitor waited a full timeout for the
  // second look-up too, the record would not be there in time.
  std::optional<CLumoraDocument> second = record("/hung/next.txt", bound / 2);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->getProperty("content-type"), "application/octet-stream");
  EXPECT_NE(svctest::logs().find("did not answer within"), std::string::npos);

  // Once it answers, it is asked again.
  svctest::writeFile(release(), "");
  ASSERT_TRUE(svctest::waitFor([&] {
    // Hooked anew on each try, because a record written with the fallback type keeps it until
    // another request for the same file updates it.
    hook("/hung/later.txt");
    std::optional<CLumoraDocument> later = record("/hung/later.txt", 1000);
    return later && later->getProperty("content-type") == "text/plain";
  }, 3 * bound));
}

TEST_F(MonitorTest, ReleaseEndsWhileANeighbourHangs) {
  const std::string id = hook("/busy/wait.slow");
  // The thread is held in the MIME look-up, which never answers.
  ASSERT_TRUE(svctest::waitFor([] { return svctest::exists(release() + ".entered"); }, 10000));
  // Released on a second thread so that the test can put a bound on it. The future's destructor
  // waits for that thread, so the release has ended before the test returns even if the check
  // below fails.
  auto released = std::async(std::launch::async, [] { CDocumentMonitor::releaseInstance(); });
  const auto bound = CDocumentMonitor::kNeighbourTimeout;
  ASSERT_EQ(released.wait_for(3 * bound), std::future_status::ready);
  // The request it was busy with was finished on the way out, with the
  // fallback type.
  std::optional<CLumoraDocument> r = record("/busy/wait.slow", 1000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->getId(), id);
  EXPECT_EQ(r->getProperty("content-type"), "application/octet-stream");
  EXPECT_NE(svctest::logs().find("did not end within 5000 ms; waiting"), std::string::npos);
  // A later use makes a new monitor.
  EXPECT_TRUE(CDocumentMonitor::getInstance());
}

TEST_F(MonitorTest, PauseFlipsAndIsAcknowledged) {
  CDocumentMonitor::Use monitor = CDocumentMonitor::getInstance();
  ASSERT_TRUE(monitor);
  // A new monitor starts unpaused, so three flips give true, false, true and leave it paused for
  // the hook below. That hook queues nothing, which shows in the identity staying empty.
  for (bool expected : {true, false, true}) {
    HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    monitor->togglePause(done);
    // The caller may let go of its handle at once.
    ASSERT_EQ(WaitForSingleObject(done, 5000), WAIT_OBJECT_0);
    CloseHandle(done);
    EXPECT_EQ(monitor->isPaused(), expected);
  }
  CDocumentRequest request("/paused.txt", "", false, "local");
  monitor->hook(request);
  EXPECT_EQ(request.id, "");
}

TEST_F(MonitorTest, ClearDocumentsRemovesTheNamedKinds) {
  std::shared_ptr<CStore> store = getDocumentStore();
  // One kind holds an apostrophe, so a record exists that "it's" would match exactly if such texts
  // were passed on to the store.
  const std::pair<const char*, const char*> documents[] = {
      {"/c/mail", "email"}, {"/c/file", "local"}, {"/c/quote", "it's"}, {"/c/feed", "feeds"}};
  for (const auto& [key, type] : documents) {
    CLumoraDocument document{std::string(key)};
    document.setProperty("catalog-type", type);
    store->insertDocument(document);
  }
  CDocumentMonitor::Use monitor = CDocumentMonitor::getInstance();
  // An empty list and a text that does not parse both choose nothing, so all four records remain.
  monitor->clearDocuments("<catalogs/>");
  monitor->clearDocuments("not xml");
  EXPECT_EQ(store->getKeys().size(), 4u);
  // Only the catalog kinds' own texts choose records; a text made to widen
  // the statement, or any other text, chooses none.
  monitor->clearDocuments(
      "<catalogs><catalog catalog-type='email'/><catalog catalog-type=\"it's\"/>"
      "<catalog catalog-type=\"x' or 'a'='a\"/><catalog catalog-type='Local'/></catalogs>");
  // Only "/c/mail" has gone. "Local" does not choose the record of kind "local", as the comparison
  // minds the case. The keys are sorted because the check does not rely on the order the store
  // gives.
  std::vector<std::string> left = store->getKeys();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"/c/feed", "/c/file", "/c/quote"}));
  EXPECT_NE(svctest::logs().find("clearDocuments: no catalog kind is \"it's\"; skipped."),
            std::string::npos);
  EXPECT_NE(svctest::logs().find("clearDocuments complete."), std::string::npos);
}

// A plain test without the fixture: it serves settings of its own with no properties, and it has
// to release the monitor itself at the end.
TEST(MonitorWithoutStore, AHookFailsWhenTheStoreCannotStart) {
  svctest::serveInProcess("<properties/>");
  ICIFilterHookPtr hook;
  ASSERT_EQ(hook.CreateInstance(CLSID_CIFilterHook, nullptr, CLSCTX_INPROC_SERVER), S_OK);
  // The value set beforehand shows that a failing hook clears its output and does not leave it as
  // it was.
  BSTR id = "untouched";
  EXPECT_LT(hook->hook("/a.txt", "local", 0, &id), 0);
  EXPECT_EQ(id, "");
  CDocumentMonitor::releaseInstance();
}

TEST(HookResult, AnExceptionCodeBecomesARealFailure) {
  // -1 and 0 name no usable error and become E_FAIL, although -1 would already read as a failure
  // by its sign. A code that is a failing HRESULT stays as it is, and a plain Win32 code is
  // wrapped: ERROR_ACCESS_DENIED, 5, becomes 0x80070005.
  const struct {
    LONG code;
    HRESULT result;
  } cases[] = {{-1, E_FAIL},
               {0, E_FAIL},
               {LONG(E_UNEXPECTED), E_UNEXPECTED},
               {LONG(ERROR_ACCESS_DENIED), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)}};
  for (const auto& c : cases) EXPECT_EQ(CCIFilterHook::resultOfCode(c.code), c.result) << c.code;
}

}  // namespace
