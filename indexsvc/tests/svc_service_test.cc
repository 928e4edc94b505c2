// qorLumoraSvc as its clients meet it: the test registers the program (and
// the user settings server, and stand-ins for the MIME table and the
// thumbnail service) into a session of its own, and the bus starts the
// service on the first call.
#include "indexsvc/client/systemsettings.h"
#include "indexsvc/qorlumorasvc.h"
#include "platform/com/enumvariant.h"
#include "platform/com/wire.h"
#include "platform/index/filterhost.h"
#include "platform/win/registry.h"
#include "runtime/document.h"
#include "runtime/logger.h"
#include "settings/qorproperties.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "svc_support.h"

namespace {

using namespace std::chrono_literals;
using svctest::Session;

// The tests ask the bus which process owns this name to find the service's pid; 0 stands for no
// owner, which is how they see that a dead service has been noticed.
constexpr const char kBusName[] = "com.brevimark.Lumora.qorLumoraSvc";

std::string home() { return Session::get().root() + "/home"; }
std::string queueFile() { return Session::get().stateFolder() + "/DocumentQueue.xml"; }
// What the thumbnail stand-in noted: "+" per accessor made, "-" per release.
std::string accessorsFile() { return Session::get().root() + "/accessors"; }
// Reads the file afresh at each call, so it can be polled. While the file does not exist yet the
// result is simply empty.
std::string accessorMarks() {
  std::ifstream in(accessorsFile());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The file has to exist before it is hooked. The path returned here is also the key under which
// the service stores the record.
std::string file(const std::string& name) {
  const std::string path = home() + "/" + name;
  svctest::writeFile(path, "content of " + name);
  return path;
}

// The properties of a record's XML text.
std::map<std::string, std::string> properties(const std::string& xml) {
  std::map<std::string, std::string> out;
  MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(true);
  // Text that does not parse gives an empty map. A test then compares its expected value with the
  // empty string that operator[] makes, and fails there rather than here.
  if (document->loadXML(xml) != VARIANT_TRUE) return out;
  MSXML2::IXMLDOMNodeListPtr list = document->selectNodes("/document/properties/property");
  while (MSXML2::IXMLDOMElementPtr p = list->nextNode())
    out[std::string(p->getAttribute("name"))] = std::string(p->getAttribute("value"));
  return out;
}

// The file names of the requests the queue file holds.
std::vector<std::string> queuedFiles() {
  std::vector<std::string> out;
  MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(true);
  // A file that is absent or does not parse gives the same empty list as a queue that has been
  // worked off. Where the difference matters a test checks separately that the file exists.
  if (document->load(_variant_t(queueFile())) != VARIANT_TRUE) return out;
  MSXML2::IXMLDOMNodeListPtr list = document->selectNodes("//queue/document-request");
  // Keeps the order of the elements in the file, which the crash test compares with the order of
  // the hooks.
  while (MSXML2::IXMLDOMElementPtr r = list->nextNode())
    out.push_back(std::string(r->getAttribute("filename")));
  return out;
}

// Receives the service's activity events and keeps each batch with its time of arrival. The events
// come in while the test thread is polling count(), hence the lock. An entry may be read from
// batches once count() has shown that it is there.
class CActivitySink : public CComObjectRootEx<CComMultiThreadModel>,
                      public IDispatchImpl<_IDocumentActivityEvents> {
 public:
  BEGIN_COM_MAP(CActivitySink)
  COM_INTERFACE_ENTRY(_IDocumentActivityEvents)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  HRESULT documentActivity(BSTR xml) override {
    std::lock_guard<std::mutex> hold(lock);
    // The steady clock, so that the arrival can be subtracted from a time the test took before its
    // first hook.
    batches.push_back({xml, std::chrono::steady_clock::now()});
    return S_OK;
  }
  size_t count() {
    std::lock_guard<std::mutex> hold(lock);
    return batches.size();
  }
  std::mutex lock;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> batches;
};

// Runs each test once per kind of store, with a service registered and started anew for it. The
// fixture's two pointers keep the service running; a test that drops both lets it end.
class ServiceTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    Session& session = Session::get();
    // The look-up of a held file waits until this release file exists. The variables are set
    // before the bus is started, since a program that the bus starts takes its environment from
    // the bus. Files left by an earlier test are removed below, or a held request would not wait
    // and the accessor marks would not start from nothing.
    setenv("SVC_STANDIN_RELEASE", (session.root() + "/release").c_str(), 1);
    setenv("SVC_STANDIN_ACCESSORS", accessorsFile().c_str(), 1);
    ::unlink(accessorsFile().c_str());
    ::unlink((session.root() + "/release").c_str());
    ::unlink((session.root() + "/release.entered").c_str());
    // Chooses the store that the service opens, so it has to be written before the first
    // CreateInstance starts the service.
    svctest::writeFile(session.stateFolder() + "/system.xml",
                       svctest::systemSettings(hashtable()));
    std::string err;
    ASSERT_EQ(session.run({svctest::built("qorLumoraSvc"), "RegServer"}, nullptr, &err), 0) << err;
    ASSERT_EQ(session.run({svctest::builtInTree("settings/qorProperties"), "RegServer"}, nullptr,
                          &err),
              0)
        << err;
    // The stand-ins register as a filter library would: in a filter host.
    ASSERT_EQ(ci::runRegistration(svctest::builtInTree("platform/index/cifilterhost"),
                                  svctest::built("libsvcStandIns.so"), false, 30000)
                  .value_or(99),
              0u);
    ASSERT_TRUE(session.startBus());
    // Comes before the first smart pointer is filled; TearDown undoes it after the pointers have
    // been released.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // Held for the whole test, so the service does not end in between.
    ASSERT_EQ(accessor.CreateInstance(CLSID_LumoraStorageAccessor, nullptr, CLSCTX_LOCAL_SERVER),
              S_OK);
    ASSERT_EQ(hook.CreateInstance(CLSID_CIFilterHook, nullptr, CLSCTX_LOCAL_SERVER), S_OK);
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "---- logs of the session:\n" << svctest::logs() << "----\n";
    // Both pointers go before CoUninitialize, because releasing them is still a call through COM.
    // After a test that killed the service they may be null already.
    hook = nullptr;
    accessor = nullptr;
    CoUninitialize();
  }

  bool hashtable() const { return GetParam(); }

  // Hooks a local file and returns the identifier the service gives. A wrong result code is noted
  // with EXPECT, as a function with a return value cannot use ASSERT. A paused service answers
  // S_OK with an empty identifier, so callers have to look at the text as well.
  std::string hookFile(const std::string& path, LONG force = 0, HRESULT expected = S_OK) {
    BSTR id;
    EXPECT_EQ(hook->hook(path, "local", force, &id), expected) << path;
    return id;
  }

  // The record of `path` once the service has written it; empty when it
  // does not come within the time.
  std::map<std::string, std::string> record(const std::string& path, int timeoutMs = 10000) {
    std::string xml;
    // Takes the first record it finds. For a file that already has one, this may be the state
    // before the latest hook, so a test that waits for an update has to poll for the changed
    // property itself.
    svctest::waitFor([&] {
      BSTR text;
      if (accessor->getDocument(path, &text) != S_OK) return false;
      xml = text;
      return true;
    }, timeoutMs);
    return properties(xml);
  }

  // Ends the service with SIGKILL, which leaves it no chance to save anything on the way out. A
  // caller that has already sent the signal passes the pid, since by then the bus may no longer
  // know an owner for the name.
  void killService(pid_t pid = 0) {
    if (pid == 0) pid = Session::get().ownerPid(kBusName);
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGKILL);
    // What the tests read from disk afterwards must be final, so the process has to be gone and
    // not merely signalled.
    ASSERT_TRUE(svctest::processEnds(pid, 30000));
    // Both pointers refer to objects of the dead process. startAgain() makes a new accessor but no
    // new hook, so a test that wants to hook after a restart has to create the hook itself.
    hook = nullptr;
    accessor = nullptr;
    // Until the bus has noticed, the name still points at the dead process.
    ASSERT_TRUE(svctest::waitFor([] { return Session::get().ownerPid(kBusName) == 0; }, 30000));
  }
  // The service started again after a kill, as its callers start it: the
  // accessor first, then the document monitor.
  void startAgain() {
    // Expects that killService() has returned: while the name still pointed at the dead process,
    // this call would not start a new one.
    ASSERT_EQ(accessor.CreateInstance(CLSID_LumoraStorageAccessor, nullptr, CLSCTX_LOCAL_SERVER),
              S_OK);
    IQORDocumentMonitorPtr monitor;
    ASSERT_EQ(monitor.CreateInstance(CLSID_QORDocumentMonitor, nullptr, CLSCTX_LOCAL_SERVER),
              S_OK);
    ASSERT_EQ(monitor->start(), S_OK);
  }
  // The queue empties and the store holds one record per file, no other.
  void expectQueueDoneWithOneRecordEach(size_t files, int timeoutMs) {
    ASSERT_TRUE(svctest::waitFor([] { return queuedFiles().empty(); }, timeoutMs));
    // With the hashtable store the check ends with the empty queue; records are counted in the
    // other store alone.
    if (hashtable()) return;
    LONG count = 0;
    ASSERT_EQ(accessor->getDocumentCount("", &count), S_OK);
    // A smaller count means a lost record, a larger one a record written twice. The held file
    // counts too: 60 burst files and one held file make 61.
    EXPECT_EQ(count, LONG(files));
  }

  ILumoraStorageAccessorPtr accessor;
  ICIFilterHookPtr hook;
};

// The parameter is what hashtable() returns, so the names read Stores/ServiceTest.<test>/Jet for
// false and /Hashtable for true.
INSTANTIATE_TEST_SUITE_P(Stores, ServiceTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Hashtable" : "Jet"; });

TEST_P(ServiceTest, TwoHooksOfANewFileGiveOneIdentifierAndOneRecord) {
  const std::string path = file("report.txt");
  const std::string first = hookFile(path);
  // Whether the first record has been written by now is left open: the answer must be the same
  // from the queue and from the store.
  const std::string second = hookFile(path);
  EXPECT_EQ(first.size(), 36u) << first;
  EXPECT_EQ(second, first);

  std::map<std::string, std::string> r = record(path);
  EXPECT_EQ(r["key"], path);
  EXPECT_EQ(r["id"], first);
  EXPECT_EQ(r["catalog-type"], "local");
  EXPECT_EQ(r["content-type"], "text/plain");
  EXPECT_EQ(r["thumbnail-flag"], "0");
  EXPECT_EQ(r["force-thumbnail"], "false");
  // A file with a record keeps its identifier.
  EXPECT_EQ(hookFile(path), first);
}

TEST_P(ServiceTest, FilesHookedAgainWhileTheirRecordsAreWrittenKeepTheirIdentifiers) {
  // Each new file is hooked again some hooks later, at several distances,
  // so that many second hooks come while the first one's record is being
  // written: each finds the file in the store or in the queue, whichever
  // the writing has reached.
  const size_t distances[] = {1, 7, 23, 61};
  std::vector<std::pair<std::string, std::string>> hooked;
  for (int i = 0; i < 300; ++i) {
    const std::string path = file("again" + std::to_string(i) + ".txt");
    hooked.emplace_back(path, hookFile(path));
    ASSERT_EQ(hooked.back().second.size(), 36u) << path;
    for (size_t distance : distances) {
      // Skips distances that reach back before the first file; without this the unsigned index
      // below would wrap around. With one file hooked and distance 1, 1 - 1 - 1 is below zero.
      if (hooked.size() <= distance) continue;
      // Counts back from the newest entry: with 8 files hooked, distance 7 gives index 0 and
      // distance 1 gives index 6.
      const auto& [earlier, id] = hooked[hooked.size() - 1 - distance];
      ASSERT_EQ(hookFile(earlier), id) << earlier << " hooked again " << distance << " later";
    }
  }
  for (const auto& [path, id] : hooked) EXPECT_EQ(record(path)["id"], id) << path;
  // Every file was hooked up to five times in all, yet 300 files must leave 300 records.
  expectQueueDoneWithOneRecordEach(hooked.size(), 30000);
}

TEST_P(ServiceTest, TheRecordCarriesTheThumbnailDecisionAndTheForceFlag) {
  // The force value 7 shows that a number other than 1 also reads as "true". The file
  // thumbfail.png gets flag 0 because the question fails, not because of its type: the burst test
  // expects 2 for another PNG file.
  const struct {
    const char* name;
    LONG force;
    const char* contentType;
    const char* flag;
    const char* forced;
  } cases[] = {
      {"photo.jpg", 1, "image/jpeg", "2", "true"},
      {"notes.txt", 7, "text/plain", "0", "true"},
      {"data.bin", 0, "application/octet-stream", "0", "false"},
      // The neighbours fail: the record is written all the same.
      {"broken.fail", 0, "application/octet-stream", "0", "false"},
      {"thumbfail.png", 0, "image/png", "0", "false"},
  };
  for (const auto& c : cases) {
    const std::string path = file(c.name);
    const std::string id = hookFile(path, c.force);
    std::map<std::string, std::string> r = record(path);
    EXPECT_EQ(r["id"], id) << c.name;
    EXPECT_EQ(r["content-type"], c.contentType) << c.name;
    EXPECT_EQ(r["thumbnail-flag"], c.flag) << c.name;
    EXPECT_EQ(r["force-thumbnail"], c.forced) << c.name;
  }
  // Read after all five records have arrived, so the look-ups that write these messages are over.
  const std::string logs = svctest::logs();
  EXPECT_NE(logs.find("MIME type look-up failed for " + home() + "/broken.fail"),
            std::string::npos);
  EXPECT_NE(logs.find("isThumbnailable failed for " + home() + "/thumbfail.png"),
            std::string::npos);
}

TEST_P(ServiceTest, ABurstOfRequestsAsksOneThumbnailAccessorThatIsLetGoOnceQuiet) {
  // The first request holds the monitor (its MIME look-up waits) while the
  // rest queue behind it, so that all are taken in one run.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"hold.slow", "0"}, {"a.jpg", "2"}, {"b.txt", "0"}, {"thumbfail.png", "0"},
      {"c.png", "2"}, {"d.jpg", "2"}, {"e.bin", "0"}};
  // hold.slow is hooked first and keeps the monitor waiting, so the other six are queued before
  // any of them is looked at.
  for (const auto& [name, flag] : files) hookFile(file(name));
  // The existence of this file is what lets the waiting look-up return; its content does not
  // matter. In the marks expected below, the first accessor is released at the failure of
  // thumbfail.png, before a second one is made for the files after it, and the second is released
  // once things are quiet.
  svctest::writeFile(Session::get().root() + "/release", "");
  for (const auto& [name, flag] : files)
    EXPECT_EQ(record(home() + "/" + name)["thumbnail-flag"], flag) << name;
  // One accessor for the run (and one more to answer again after the
  // stand-in's failure), released once no call has come for a while.
  ASSERT_TRUE(svctest::waitFor([] { return accessorMarks() == "+-+-"; }, 10000))
      << accessorMarks();

  // A later document is asked of a new accessor.
  const std::string later = file("later.jpg");
  // Hooked after the second release has been seen, so this document needs a third accessor and
  // adds exactly one more "+-" to the marks.
  hookFile(later);
  EXPECT_EQ(record(later)["thumbnail-flag"], "2");
  ASSERT_TRUE(svctest::waitFor([] { return accessorMarks() == "+-+-+-"; }, 10000))
      << accessorMarks();
}

TEST_P(ServiceTest, QueuedRequestsSurviveACrashOfTheService) {
  // The first request holds the monitor (its MIME look-up waits); three more
  // queue behind it.
  std::map<std::string, std::string> ids;
  // The hooks run in the order of this list, while the map sorts by name. That is why the expected
  // queue order is written out separately below.
  for (const char* name : {"hold.slow", "one.txt", "two.txt", "three.txt"})
    ids[name] = hookFile(file(name));
  // Four and not three: the request being worked on stays in the queue file until it is finished,
  // so that a crash does not lose it.
  ASSERT_TRUE(svctest::waitFor([] { return queuedFiles().size() == 4; }, 5000));
  const std::vector<std::string> expected = {home() + "/hold.slow", home() + "/one.txt",
                                             home() + "/two.txt", home() + "/three.txt"};
  EXPECT_EQ(queuedFiles(), expected);
  killService();

  // Let go before the restart, because the new process looks up hold.slow again and would
  // otherwise wait as the old one did.
  svctest::writeFile(Session::get().root() + "/release", "");
  ASSERT_NO_FATAL_FAILURE(startAgain());
  for (const auto& [name, id] : ids) {
    std::map<std::string, std::string> r = record(home() + "/" + name);
    EXPECT_EQ(r["id"], id) << name;
    EXPECT_EQ(r["content-type"], "text/plain") << name;
  }
  // A request leaves the queue file some time after its record can be read, so the empty queue is
  // waited for as well.
  ASSERT_TRUE(svctest::waitFor([] { return queuedFiles().empty(); }, 5000));
}

TEST_P(ServiceTest, EveryRequestAHookAnsweredSurvivesAKillRightAfterIt) {
  // The monitor is held by its first request; the service is killed as soon
  // as the last hook has answered, without waiting for any save.
  std::vector<std::pair<std::string, std::string>> hooked;
  hooked.emplace_back(file("hold.slow"), "");
  // All files are written before the first hook, so that the loop below consists of hooks alone
  // and the kill follows straight after the last answer.
  for (int i = 0; i < 60; ++i) hooked.emplace_back(file("burst" + std::to_string(i) + ".txt"), "");
  for (auto& [path, id] : hooked) id = hookFile(path);
  // The file on disk must already hold every request that was answered: nothing between the last
  // hook and this kill waits for a save.
  killService();

  svctest::writeFile(Session::get().root() + "/release", "");
  ASSERT_NO_FATAL_FAILURE(startAgain());
  for (const auto& [path, id] : hooked) {
    // The identifier given out before the kill must be the one in the record that the new process
    // writes; a request queued afresh under another identifier would show here.
    std::map<std::string, std::string> r = record(path);
    EXPECT_EQ(r["id"], id) << path;
    EXPECT_EQ(r["key"], path);
  }
  expectQueueDoneWithOneRecordEach(hooked.size(), 5000);
}

TEST_P(ServiceTest, AKillWhileQueuedRecordsAreBeingWrittenLosesNoneAndDoublesNone) {
  // Many requests wait behind a held one; once it is let go they are
  // written, and the service is killed in the middle of a run of writes.
  std::vector<std::pair<std::string, std::string>> hooked;
  hooked.emplace_back(file("hold.slow"), "");
  for (int i = 0; i < 400; ++i) hooked.emplace_back(file("run" + std::to_string(i) + ".txt"), "");
  for (auto& [path, id] : hooked) id = hookFile(path);
  // Taken while the service is known to be alive. Once it has been killed below, the bus may have
  // no owner to report.
  const pid_t pid = Session::get().ownerPid(kBusName);
  ASSERT_GT(pid, 0);
  // This store is not read from outside, so the moment is chosen more roughly: the first file
  // behind the held one has its record while many of the others are still waiting.
  if (hashtable()) {
    svctest::writeFile(Session::get().root() + "/release", "");
    ASSERT_TRUE(svctest::waitFor([&] {
      BSTR text;
      return accessor->getDocument(hooked[1].first, &text) == S_OK;
    }, 10000));
    killService(pid);
  } else {
    sqlite3* db = nullptr;
    // A second, read-only connection of the test's own, opened before the release so that watching
    // can begin with the first write.
    ASSERT_EQ(sqlite3_open_v2((Session::get().stateFolder() + "/docs/docs.qzstore").c_str(), &db,
                              SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    svctest::writeFile(Session::get().root() + "/release", "");
    // Killed once a record is written but not yet committed: the service's
    // own connection reads it, another does not.
    auto committed = [&](const std::string& path) {
      // The statement is prepared and finalized at each call, so no read transaction stays open
      // and each call sees the latest commit. If preparing fails, the step does not yield a row
      // and the record counts as not committed.
      sqlite3_stmt* statement = nullptr;
      sqlite3_prepare_v2(db, "select 1 from Documents where DocumentKey = ?", -1, &statement,
                         nullptr);
      sqlite3_bind_text(statement, 1, path.c_str(), -1, SQLITE_TRANSIENT);
      const bool found = sqlite3_step(statement) == SQLITE_ROW;
      sqlite3_finalize(statement);
      return found;
    };
    bool held = false;
    // Index of the first file not yet seen committed. It starts at 1, just behind the held file.
    size_t next = 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Ends when an uncommitted record is found, when all files are committed, or after 20 seconds;
    // the last two leave held false and the test fails.
    while (!held && next < hooked.size() && std::chrono::steady_clock::now() < deadline) {
      const std::string& path = hooked[next].first;
      // Already committed, so too late to catch; go on to the next file in queue order.
      if (committed(path)) {
        ++next;
        continue;
      }
      BSTR text;
      // The service sees the record and the other connection still does not. The second look at
      // the store is needed because a commit may have come between the first look and the
      // service's answer.
      held = accessor->getDocument(path, &text) == S_OK && !committed(path);
    }
    // Sent at once, ahead of closing the database and of any check, to stay inside the open
    // transaction.
    if (held) ::kill(pid, SIGKILL);
    sqlite3_close(db);
    // Checked after the close, since a failed ASSERT leaves the test and would leave the
    // connection open.
    ASSERT_TRUE(held);
    // The process has had its signal already; this call is for the rest of the work: waiting for
    // its end, dropping the pointers and waiting until the bus has noticed.
    killService(pid);
  }

  ASSERT_NO_FATAL_FAILURE(startAgain());
  for (const auto& [path, id] : hooked) {
    std::map<std::string, std::string> r = record(path);
    EXPECT_EQ(r["id"], id) << path;
    if (path != hooked[0].first) EXPECT_EQ(r["content-type"], "text/plain") << path;
  }
  // The held file and 400 others: 401 records. Those whose transaction was lost are written again
  // from the queue, and those already committed must not get a second row.
  expectQueueDoneWithOneRecordEach(hooked.size(), 10000);
}

TEST_P(ServiceTest, ARequestWrittenAloneIsCommittedForOtherPrograms) {
  // The test reads the store as an SQLite file, which the hashtable store does not offer.
  if (hashtable()) return;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((Session::get().stateFolder() + "/docs/docs.qzstore").c_str(), &db,
                            SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  // What another program reads of the record: its XML, once committed.
  auto committedXml = [&](const std::string& path) {
    // As in the test above, finalizing each time ends the read, so the next poll can see a newer
    // commit.
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "select DocumentXML from Documents where DocumentKey = ?", -1,
                       &statement, nullptr);
    sqlite3_bind_text(statement, 1, path.c_str(), -1, SQLITE_TRANSIENT);
    std::string xml;
    // Without a row the text stays empty and the polling goes on. The column's text belongs to the
    // statement, so it is copied before the statement is finalized.
    if (sqlite3_step(statement) == SQLITE_ROW)
      xml = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    sqlite3_finalize(statement);
    return xml;
  };
  const std::string path = file("alone.txt");
  // A new file, then the same file again with its record (an update).
  for (const auto& [force, forced] : {std::pair{0, "false"}, std::pair{1, "true"}}) {
    const std::string id = hookFile(path, force);
    // The identifier alone would not do in the second round: the record from the first round
    // carries it too, and the wait would end before the update was committed.
    const std::string property = "name=\"force-thumbnail\" value=\"" + std::string(forced) + "\"";
    std::string xml;
    EXPECT_TRUE(svctest::waitFor([&] {
      // Kept outside the lambda so that a failure can show the last text read.
      xml = committedXml(path);
      return xml.find(id) != std::string::npos && xml.find(property) != std::string::npos;
    }, 10000)) << forced << ": " << xml;
  }
  sqlite3_close(db);
  // One record after two hooks: the update must not have added a row.
  expectQueueDoneWithOneRecordEach(1, 10000);
}

TEST_P(ServiceTest, APausedServiceGivesNoIdentifierAndQueuesNothing) {
  IQORDocumentMonitorPtr monitor;
  ASSERT_EQ(monitor.CreateInstance(CLSID_QORDocumentMonitor, nullptr, CLSCTX_LOCAL_SERVER), S_OK);
  // pause() works as a switch: this call halts the monitor and the one further down lets it run
  // again.
  ASSERT_EQ(monitor->pause(), S_OK);
  const std::string path = file("while-paused.txt");
  // The call itself succeeds; the empty identifier is the sign that nothing was taken on.
  EXPECT_EQ(hookFile(path), "");
  // Gives a request that was queued by mistake the time to show up in the queue file or in the
  // store before both are found empty.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(queuedFiles().empty());
  BSTR xml;
  EXPECT_EQ(accessor->getDocument(path, &xml), E_INVALIDARG);

  // A second pause resumes.
  ASSERT_EQ(monitor->pause(), S_OK);
  // The hook made during the pause was not remembered, so the file has to be hooked again to get
  // its identifier and record.
  const std::string id = hookFile(path);
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(record(path)["id"], id);
}

TEST_P(ServiceTest, ActivitySubscribersReceiveBatches) {
  IDocumentActivityPtr activity;
  ASSERT_EQ(activity.CreateInstance(CLSID_DocumentActivityMonitor, nullptr, CLSCTX_LOCAL_SERVER),
            S_OK);
  CComObject<CActivitySink>* sink = nullptr;
  ASSERT_EQ(CComObject<CActivitySink>::CreateInstance(&sink), S_OK);
  // CreateInstance hands out the object with a reference count of zero. This pointer keeps it
  // alive for the whole test, which goes on using the bare sink pointer.
  CComPtr<IUnknown> holdSink(sink->GetUnknown());
  CComPtr<IConnectionPointContainer> container;
  ASSERT_EQ(activity->QueryInterface(IID_IConnectionPointContainer,
                                     reinterpret_cast<void**>(&container.p)),
            S_OK);
  CComPtr<IConnectionPoint> point;
  // The sink is attached through the usual connection point steps: ask for the container, find the
  // point of this event interface, then Advise, whose cookie is needed again for Unadvise.
  ASSERT_EQ(container->FindConnectionPoint(DIID__IDocumentActivityEvents, &point.p), S_OK);
  DWORD cookie = 0;
  ASSERT_EQ(point->Advise(holdSink, &cookie), S_OK);

  // Long enough that both hooks fall into one batch on a busy machine.
  ASSERT_EQ(activity->put_interval(3000), S_OK);
  const std::string a = file("first.txt");
  const std::string b = file("second.txt");
  // Taken before the first hook, so the measured span cannot come out shorter than the interval
  // because of the test's own delay.
  const auto start = std::chrono::steady_clock::now();
  hookFile(a);
  hookFile(b);
  ASSERT_TRUE(svctest::waitFor([&] { return sink->count() == 1; }, 15000));
  // 100 ms less than the interval of 3000 ms, as a margin between the two clocks.
  EXPECT_GE(sink->batches[0].second - start, 2900ms);
  // A further second in which a second batch would show if the two hooks had been split up.
  std::this_thread::sleep_for(1000ms);
  ASSERT_EQ(sink->count(), 1u);
  MSXML2::IXMLDOMDocument2Ptr batch = MSXML2::createDOMDocument(true);
  ASSERT_EQ(batch->loadXML(sink->batches[0].first), VARIANT_TRUE);
  MSXML2::IXMLDOMNodeListPtr states = batch->selectNodes("/document-activity/document-state");
  ASSERT_EQ(states->get_length(), 2);
  // The states must come in the order of the hooks, both with reason 0, which goes with the text
  // "added".
  const std::pair<std::string, std::string> expected[] = {{a, "0"}, {b, "0"}};
  for (long i = 0; i < 2; ++i) {
    MSXML2::IXMLDOMElementPtr state = states->get_item(i);
    EXPECT_EQ(std::string(state->getAttribute("path")), expected[i].first);
    EXPECT_EQ(std::string(state->getAttribute("reason")), expected[i].second);
    EXPECT_EQ(std::string(state->getAttribute("reason-text")), "added");
  }

  // Interval 0: at once, one element, the root still "new". The file has a
  // record by now: "updated".
  ASSERT_TRUE(!record(a).empty());
  ASSERT_EQ(activity->put_interval(0), S_OK);
  hookFile(a);
  ASSERT_TRUE(svctest::waitFor([&] { return sink->count() == 2; }, 5000));
  ASSERT_EQ(batch->loadXML(sink->batches[1].first), VARIANT_TRUE);
  // A string type means that the attribute is present; a missing attribute gives a null variant.
  EXPECT_EQ(batch->get_documentElement()->getAttribute("new").vt, VT_BSTR);
  states = batch->selectNodes("/document-activity/document-state");
  ASSERT_EQ(states->get_length(), 1);
  MSXML2::IXMLDOMElementPtr state = states->get_item(0);
  EXPECT_EQ(std::string(state->getAttribute("reason-text")), "updated");
  // Detached before holdSink goes out of scope, so the service does not keep a sink whose test is
  // over.
  EXPECT_EQ(point->Unadvise(cookie), S_OK);
}

TEST_P(ServiceTest, StorageAccessorForwardsToTheStore) {
  BSTR xml;
  // For a key without a record, reading fails with E_INVALIDARG while removing succeeds.
  EXPECT_EQ(accessor->getDocument("/no/such/key", &xml), E_INVALIDARG);
  EXPECT_EQ(accessor->removeDocument("/no/such/key"), S_OK);
  ASSERT_EQ(accessor->getCatalogCounts(&xml), S_OK);
  EXPECT_EQ(xml, "<counts/>");

  // Built from a key alone, with no identifier, to see the store add one.
  CLumoraDocument document(std::string("/virtual/one"));
  document.setProperty("catalog-type", "email");
  ASSERT_EQ(accessor->insertDocument(document.getXML().str()), S_OK);
  ASSERT_EQ(accessor->getDocument("/virtual/one", &xml), S_OK);
  std::map<std::string, std::string> r = properties(xml);
  EXPECT_EQ(r["catalog-type"], "email");
  EXPECT_EQ(r["id"].size(), 36u) << "the store gives a record without id one";
  document.setProperty("title", "One");
  ASSERT_EQ(accessor->updateDocument(document.getXML().str()), S_OK);
  ASSERT_EQ(accessor->getDocument("/virtual/one", &xml), S_OK);
  EXPECT_EQ(properties(xml)["title"], "One");
  // The counts by catalog and by condition are compared for the Jet store alone.
  if (!hashtable()) {
    ASSERT_EQ(accessor->getCatalogCounts(&xml), S_OK);
    EXPECT_EQ(xml, "<counts><count column=\"email\" count=\"1\"/></counts>");
    LONG count = 0;
    // The text is a condition in SQL form that narrows the count; the empty text used elsewhere
    // counts all records.
    ASSERT_EQ(accessor->getDocumentCount("where CatalogType = 'email'", &count), S_OK);
    EXPECT_EQ(count, 1);
  }
  ASSERT_EQ(accessor->removeDocument("/virtual/one"), S_OK);
  EXPECT_EQ(accessor->getDocument("/virtual/one", &xml), E_INVALIDARG);
  // Without a content index there is nothing to compare with: no record goes.
  ASSERT_EQ(accessor->insertDocument(document.getXML().str()), S_OK);
  EXPECT_EQ(accessor->syncDeletions(), S_OK);
  EXPECT_EQ(accessor->getDocument("/virtual/one", &xml), S_OK);
}

TEST_P(ServiceTest, SettingsAndTheIndexServiceOverTheBus) {
  IqorPropertiesPtr system;
  ASSERT_EQ(system.CreateInstance(CLSID_SystemProperties, nullptr, CLSCTX_LOCAL_SERVER), S_OK);
  VARIANT value;
  ASSERT_EQ(system->getXPath("/*/stores/storage[@selected='true']/@name", vtMissing, &value), S_OK);
  EXPECT_EQ(value.bstrVal, hashtable() ? "docs.stg" : "docs.qzstore");
  ASSERT_EQ(system->setXPath("/*/CIS/@mark", _variant_t("written")), S_OK);
  // The file is read directly after the call without waiting, so setXPath must have saved it
  // before it returned.
  EXPECT_NE(svctest::readFile(Session::get().stateFolder() + "/system.xml").find("mark=\"written\""),
            std::string::npos);

  // Other programs' folders come from the service.
  installSystemSettingsResolvers();
  EXPECT_EQ(getApplicationDataPath(), Session::get().stateFolder());
  const std::string user = Session::get().root() + "/user-repository";
  ASSERT_EQ(system->setXPath("/*/repository/user/@location", _variant_t(user)), S_OK);
  EXPECT_EQ(getDefaultLogDirectory(), user + "/Debug");
  // The resolvers belong to the whole test process. They are cleared so that later tests do not
  // ask a service that has ended.
  setRepositoryLocationResolver({});
  setApplicationDataPathResolver({});

  IIndexServicePtr service;
  ASSERT_EQ(service.CreateInstance(CLSID_IndexService, nullptr, CLSCTX_LOCAL_SERVER), S_OK);
  // The assignment asks the same object for another interface and gives null if it has none, hence
  // the check that follows.
  ILumoraServicePtr described = service;
  ASSERT_TRUE(described);
  BSTR text;
  ASSERT_EQ(described->get_name(&text), S_OK);
  EXPECT_EQ(text, "Index Service");
  ASSERT_EQ(described->get_description(&text), S_OK);
  EXPECT_EQ(text, "Controls the Content and Meta-Data indexing function of Brevimark Lumora");
  VARIANT_BOOL flag = VARIANT_FALSE;
  ASSERT_EQ(described->get_enabled(&flag), S_OK);
  EXPECT_EQ(flag, VARIANT_TRUE);
  ILumoraCollectionPtr collection = service;
  // Starts at -1 so that the expected 0 must have been written by the call; fetched below starts
  // at 9 for the same reason.
  LONG count = -1;
  ASSERT_EQ(collection->get_Count(&count), S_OK);
  EXPECT_EQ(count, 0);
  // The collection's enumerator, from the service's process, has no items.
  CComPtr<IEnumVARIANT> items;
  ASSERT_EQ(com::getNewEnum(collection, &items.p), S_OK);
  // True for an object that lives in another process, which shows that the enumerator was not
  // copied into the test.
  ASSERT_TRUE(com::objectLocation(items, nullptr, nullptr));
  VARIANT item;
  ULONG fetched = 9;
  EXPECT_EQ(items->Next(1, &item, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);
  CComPtr<IUnknown> unknown;
  ASSERT_EQ(collection->get__NewEnum(&unknown.p), S_OK);
  EXPECT_TRUE(unknown);

  ILumoraControlPtr control = service;
  IPropertiesPtr userSettings;
  ASSERT_EQ(userSettings.CreateInstance(CLSID_Properties, nullptr, CLSCTX_LOCAL_SERVER), S_OK);
  // The order counts: the case without an attribute has to run first, since the later ones set it
  // and none removes it. The comparison is exact, so "TRUE" does not count as paused.
  const struct {
    const char* paused;  // null: no attribute
    VARIANT_BOOL expected;
  } cases[] = {{nullptr, VARIANT_FALSE}, {"true", VARIANT_TRUE}, {"TRUE", VARIANT_FALSE},
               {"false", VARIANT_FALSE}};
  for (const auto& c : cases) {
    if (c.paused) {
      ASSERT_EQ(userSettings->setAttributeByPath("CIS", "paused", c.paused), S_OK);
    }
    ASSERT_EQ(control->get_paused(&flag), S_OK);
    EXPECT_EQ(flag, c.expected) << (c.paused ? c.paused : "none");
  }
  ASSERT_EQ(control->pause(VARIANT_TRUE), S_OK);
  ASSERT_EQ(control->get_paused(&flag), S_OK);
  // get_paused goes by the user setting, which the last case left at "false"; the pause call just
  // made does not change the answer.
  EXPECT_EQ(flag, VARIANT_FALSE);

  IIndexCatalogPtr catalog;
  ASSERT_EQ(catalog.CreateInstance(CLSID_IndexCatalog, nullptr, CLSCTX_LOCAL_SERVER), S_OK);
  ILumoraControlPtr catalogControl = catalog;
  ASSERT_EQ(catalogControl->get_paused(&flag), S_OK);
  EXPECT_EQ(flag, VARIANT_FALSE);
  EXPECT_EQ(catalogControl->start(), S_OK);

  BSTR folder;
  ASSERT_EQ(hook->getInstallPath(&folder), S_OK);
  EXPECT_EQ(folder, LUMORA_TEST_BINARY_DIR);
}

TEST_P(ServiceTest, AStoppedServicePutsItsWorkAway) {
  // Requests still queued when the stop comes are in the queue file.
  const std::string held = file("held.slow");
  const std::string queued = file("queued.txt");
  const std::string heldId = hookFile(held);
  // Waits behind the held request, so at the stop one request is in progress and one has not been
  // begun.
  const std::string queuedId = hookFile(queued);
  const pid_t pid = Session::get().ownerPid(kBusName);
  ASSERT_GT(pid, 0);
  // The stop must find the monitor inside the held request's look-up.
  ASSERT_TRUE(svctest::waitFor(
      [] { return svctest::exists(Session::get().root() + "/release.entered"); }, 30000));
  // SIGTERM and not SIGKILL: here the service gets to finish and save.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  // The monitor finishes the request it is busy with once its look-up
  // returns; the stop waits for it.
  ASSERT_TRUE(svctest::waitFor(
      [] { return svctest::logs().find("Stopping the document monitor.") != std::string::npos; },
      30000));
  // Released only after the log shows that the stop has begun. Released earlier, the monitor could
  // have gone on to the queued request, and the queue file would be empty.
  svctest::writeFile(Session::get().root() + "/release", "");
  ASSERT_TRUE(svctest::processEnds(pid, 30000));
  hook = nullptr;
  accessor = nullptr;
  // The held request was finished during the stop and is gone from the file; the one not begun is
  // still there.
  EXPECT_EQ(queuedFiles(), std::vector<std::string>{queued});

  // The next start takes up what was left.
  ASSERT_TRUE(svctest::waitFor([] { return Session::get().ownerPid(kBusName) == 0; }, 30000));
  ASSERT_EQ(accessor.CreateInstance(CLSID_LumoraStorageAccessor, nullptr, CLSCTX_LOCAL_SERVER),
            S_OK);
  // Asked before the monitor is started: this record was already written by the process that was
  // stopped.
  EXPECT_EQ(record(held)["id"], heldId);
  IQORDocumentMonitorPtr monitor;
  ASSERT_EQ(monitor.CreateInstance(CLSID_QORDocumentMonitor, nullptr, CLSCTX_LOCAL_SERVER), S_OK);
  ASSERT_EQ(monitor->start(), S_OK);
  EXPECT_EQ(record(queued)["id"], queuedId);
}

TEST_P(ServiceTest, TheServiceEndsAfterItsLastObjectIsReleased) {
  const std::string path = file("last.txt");
  const std::string id = hookFile(path);
  // Waits until the record is there, so the service has no request left when its objects are
  // released.
  ASSERT_EQ(record(path)["id"], id);
  // Read while the objects are still held; afterwards the service may end at any time and take the
  // name with it.
  const pid_t pid = Session::get().ownerPid(kBusName);
  ASSERT_GT(pid, 0);
  hook = nullptr;
  accessor = nullptr;
  ASSERT_TRUE(svctest::processEnds(pid, 30000));
  // queuedFiles() is also empty for a missing file, so the existence is checked by itself.
  EXPECT_TRUE(svctest::exists(queueFile()));
  EXPECT_TRUE(queuedFiles().empty());
}

// ---------------------------------------------------------------- registration

std::string regText(HKEY root, const std::string& path, const char* name) {
  HKEY key = nullptr;
  // A missing key and a missing value come back as different marks, so one comparison can tell
  // what was removed. A null name reads the key's default value.
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return "<no key>";
  char buffer[1024];
  // Goes in as the size of the buffer and comes back as the number of bytes stored, with the
  // closing zero included, which is cut off below. A value of size 0 has none to cut.
  DWORD size = sizeof buffer;
  std::string result = "<no value>";
  if (RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size) ==
      ERROR_SUCCESS)
    result.assign(buffer, size ? size - 1 : 0);
  RegCloseKey(key);
  return result;
}

TEST(ServiceRegistration, RegServerServiceAndUnregServer) {
  Session& session = Session::get();
  const std::string program = svctest::built("qorLumoraSvc");
  const std::string services = "Software\\QOR\\Lumora\\Services";
  const std::string indexService = "{944DC4AD-AC40-4416-BB23-FA3F72B5BD13}";
  const std::string appId = "AppID\\{39A3FDB7-AE98-40C8-BE12-1DA0390C6DDC}";
  const std::string activation =
      session.root() + "/data/dbus-1/services/com.brevimark.Lumora.qorLumoraSvc.service";

  // The fixture passes the same word as "RegServer": the switch is taken in any case and with or
  // without a leading sign, as "-Service" and "UnregServer" below show too.
  ASSERT_EQ(session.run({program, "/regserver"}), 0);
  EXPECT_EQ(regText(HKEY_LOCAL_MACHINE, services, indexService.c_str()),
            "Brevimark Lumora Index Service");
  EXPECT_EQ(regText(HKEY_CLASSES_ROOT, "qorLumoraSvc.CIFilterHook.1\\CLSID", nullptr),
            "{418BAD5E-0998-4BE7-9B30-59F2E96BB5B3}");
  EXPECT_EQ(regText(HKEY_CLASSES_ROOT, "QorLumoraSvc.SystemProperties\\CurVer", nullptr),
            "QorLumoraSvc.SystemProperties.1");
  // Plain registration leaves this value out; it is what sets registration as a service apart, as
  // the next step shows.
  EXPECT_EQ(regText(HKEY_CLASSES_ROOT, appId, "LocalService"), "<no value>");
  EXPECT_NE(svctest::readFile(activation).find("Exec=" + program), std::string::npos);

  ASSERT_EQ(session.run({program, "-Service"}), 0);
  EXPECT_EQ(regText(HKEY_CLASSES_ROOT, appId, "LocalService"), "qorLumoraSvc");

  ASSERT_EQ(session.run({program, "UnregServer"}), 0);
  // The mark is that of a missing value: the shared Services key stays and just this entry goes,
  // while the program's own AppID key is removed whole.
  EXPECT_EQ(regText(HKEY_LOCAL_MACHINE, services, indexService.c_str()), "<no value>");
  EXPECT_EQ(regText(HKEY_CLASSES_ROOT, "qorLumoraSvc.CIFilterHook.1\\CLSID", nullptr), "<no key>");
  EXPECT_EQ(regText(HKEY_CLASSES_ROOT, appId, "LocalService"), "<no key>");
  EXPECT_FALSE(svctest::exists(activation));
}

// Registers the program as a service and checks that it outlives its last object, in contrast to
// the local server of the tests above, and still ends at SIGTERM.
TEST(ServiceMode, AServiceServesUntilItIsStopped) {
  Session& session = Session::get();
  svctest::writeFile(session.stateFolder() + "/system.xml", svctest::systemSettings());
  ASSERT_EQ(session.run({svctest::built("qorLumoraSvc"), "Service"}), 0);
  ASSERT_TRUE(session.startBus());
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  {
    // The block's end releases the only object the test holds, so the waiting below starts with
    // none in use.
    IqorPropertiesPtr system;
    ASSERT_EQ(system.CreateInstance(CLSID_SystemProperties, nullptr, CLSCTX_LOCAL_SERVER), S_OK);
  }
  const pid_t pid = session.ownerPid(kBusName);
  ASSERT_GT(pid, 0);
  // A local server would have ended 5 s after its last object.
  EXPECT_FALSE(svctest::processEnds(pid, 7500));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_TRUE(svctest::processEnds(pid, 30000));
  CoUninitialize();
}

}  // namespace
