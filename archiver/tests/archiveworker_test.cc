// The New and Delete workers on a scripted catalog, one tick at a time:
// the states of each path, the error codes, the roll-back's removals, and
// two Deletes that each remove their own archive.
#include "archiver/archivestore.h"
#include "archiver/archiveworker.h"

#include "platform/win/volumes/testing/isoimage.h"
#include "platform/win/volumes/volumes.h"
#include "viewer/shell/tests/activitysource.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace {

struct Counts {
  LONG toIndex, deferred, total;
};

// A catalog whose counts follow a script of reads (one read per tick).
struct ScriptedCatalog : ArchiveCatalog {
  // Takes the number of the read, counted from 1. The default is a catalog that stays quiet and
  // empty.
  std::function<Counts(int read)> script = [](int) { return Counts{0, 0, 0}; };
  int reads = 0;
  Counts current{};
  bool running = true, startWorks = true, failScope = false, failMerge = false, throwOther = false;
  std::vector<std::string> calls;
  std::set<std::string> scopes;

  // Only this call moves the script on; deferred() and total() answer from the same snapshot. A
  // worker therefore gets one consistent set of counts per tick as long as it asks for toIndex
  // first.
  LONG toIndex() override {
    current = script(++reads);
    return current.toIndex;
  }
  LONG deferred() override { return current.deferred; }
  LONG total() override { return current.total; }
  bool isRunning() override { return running; }
  // With `startWorks` off the call is recorded but the catalog stays stopped, as a service that
  // accepts the request and never comes up.
  void start(int) override {
    calls.push_back("start");
    if (startWorks) running = true;
  }
  // The call is recorded before it can fail, so a test also sees attempts. The two failures differ
  // in kind: a std::runtime_error, or the _com_error that _com_issue_error throws. The scope is
  // added only when neither is asked for.
  void addScope(const std::string& path) override {
    calls.push_back("addScope " + path);
    if (throwOther) throw std::runtime_error("not a COM error");
    if (failScope) _com_issue_error(E_FAIL);
    scopes.insert(path);
  }
  bool hasScope(const std::string& path) override { return scopes.count(path) > 0; }
  void removeScope(const std::string& path) override {
    calls.push_back("removeScope " + path);
    scopes.erase(path);
  }
  void forceMasterMerge() override {
    calls.push_back("merge");
    if (failMerge) _com_issue_error(E_FAIL);
  }
  void rescanIncremental(const std::string& path) override { calls.push_back("rescan " + path); }
  void syncDeletions() override { calls.push_back("sync"); }
};

class ArchiveWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/archiveworker-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (dir_ + "/cache").c_str(), 1);
    const std::string tree = dir_ + "/tree";
    fs::create_directories(tree + "/trip");
    isoimage::writeFile(tree + "/trip/day1.txt", "a walk");
    isoimage::writeFile(tree + "/README", "read me");
    image_ = dir_ + "/photos.iso";
    ASSERT_TRUE(isoimage::make(tree, image_, "PHOTOS_2004"));
    // The label and serial number are read back from the image just made, so the job carries what
    // the volume really reports and the row can be compared with it.
    ASSERT_TRUE(GetVolumeInformationW(image_.c_str(), &label_, &serial_, nullptr, nullptr, nullptr));
    fs::create_directories(dir_ + "/logs");
    log_ = std::make_unique<CSimpleLogger>("AAP", true, false, dir_ + "/logs");
    store_ = std::make_unique<CJetArchiveStore>();
    store_->start();
    archives_ = CJetArchiveStore::archiveStoreDirectory();
    host_.post = [this](UINT message, WPARAM wParam) {
      posts_.push_back(message);
      if (message == WM_ARCHIVE_DONE) doneWParam_ = int(wParam);
    };
    // The count goes up first, so the first question takes answers_[0]. With no answers set the
    // reply is always to keep waiting; a test that sets them must give one for each question it
    // expects, or the index runs past the end.
    host_.keepWaiting = [this] {
      ++questions_;
      return answers_.empty() ? true : answers_[questions_ - 1];
    };
    host_.advance = [this] { ++advances_; };
  }
  void TearDown() override {
    // The store and the log have files in the folder, so they are closed before it is removed.
    store_.reset();
    log_.reset();
    fs::remove_all(dir_);
  }

  ArchiveJob job(const std::string& name) {
    ArchiveJob j;
    j.archiveName = name;
    j.drive = image_;
    j.rootPath = image_ + "/";
    j.volumeLabel = label_;
    j.volumeSerialNumber = serial_;
    return j;
  }

  // Ticks until the worker ends or `limit` ticks passed; the states it went
  // through, each once in order of first appearance after the one before.
  static std::vector<int> runTicks(CArchiveWorker& worker, int limit, int* ticks = nullptr) {
    worker.begin();
    std::vector<int> states{worker.job().state};
    int n = 0;
    while (n < limit) {
      const int state = worker.tick();
      ++n;
      if (state != states.back()) states.push_back(state);
      if (state == kStateComplete || state == kStateError || state == kStateCanceled) break;
    }
    if (ticks) *ticks = n;
    return states;
  }

  std::string logText() {
    std::string text;
    for (const auto& e : fs::directory_iterator(dir_ + "/logs")) text += isoimage::readFile(e.path());
    return text;
  }

  std::string dir_, image_, label_, archives_;
  DWORD serial_ = 0;
  std::unique_ptr<CSimpleLogger> log_;
  std::unique_ptr<CJetArchiveStore> store_;
  ScriptedCatalog catalog_;
  ArchiveWorkerHost host_;
  std::vector<UINT> posts_;
  int doneWParam_ = -1, questions_ = 0, advances_ = 0;
  std::vector<bool> answers_;
};

// A complete row of the archive database.
CLumoraDocument row(const std::string& name) {
  CLumoraDocument doc(name);
  doc.setProperty("volume-label", "OTHER");
  doc.setProperty("archive-date", "2004/06/15 12:00:00");
  doc.setProperty("document-count", "1");
  doc.setProperty("volume-serial-number", "7");
  return doc;
}

// Activity once indexing has begun, then a quiet catalog of 2 documents.
Counts indexesTwo(int read) { return read <= 5 ? Counts{0, 0, 0} : read == 6 ? Counts{2, 0, 0} : Counts{0, 0, 2}; }

TEST_F(ArchiveWorkerTest, TheSuccessPathWritesTheShadowFilesAndTheRow) {
  catalog_.script = indexesTwo;
  // The catalog is stopped at first, so the worker has to start it; that is why "start" must be
  // the first recorded call.
  catalog_.running = false;
  CNewArchiveWorker worker(job("Photos"), catalog_, *store_, *log_, archives_, host_);
  // A fixed clock, so the row's date does not depend on when the test runs.
  worker.now = [] { return std::string("2004/06/15 12:00:00"); };
  int ticks = 0;
  EXPECT_EQ(runTicks(worker, 200, &ticks),
            (std::vector<int>{1, 10, 11, 12, 2, 3, 4, 5, 6, 9, 13}));
  EXPECT_EQ(worker.job().errorCode, kNoError);
  // 4 steps to Begin Indexing, 1 quiet tick and 1 with activity there, 1 in
  // Indexing, 20 quiet, 1 merge, 20 merging and the row.
  EXPECT_EQ(ticks, 4 + 2 + 1 + 20 + 1 + 20 + 1);
  // One message is posted per tick, 49 in all, and none by begin().
  EXPECT_EQ(posts_.size(), size_t(ticks));
  EXPECT_EQ(catalog_.calls.front(), "start");
  EXPECT_TRUE(catalog_.hasScope(archives_ + "/Photos"));
  // A shadow file keeps its path relative to the disc and gets ".qzarc" after its full name,
  // extension included.
  EXPECT_TRUE(fs::exists(archives_ + "/Photos/trip/day1.txt.qzarc"));
  EXPECT_TRUE(fs::exists(archives_ + "/Photos/README.qzarc"));
  CLumoraDocument row = store_->getDocument("Photos");
  EXPECT_EQ(row.getProperty("document-count"), "2");
  EXPECT_EQ(row.getProperty("volume-label"), "PHOTOS_2004");
  EXPECT_EQ(row.getProperty("volume-serial-number"), std::to_string(serial_));
  EXPECT_NE(logText().find("Indexing (really) complete. Moving on."), std::string::npos);
}

// The default script never shows any activity, so the worker stays in Begin Indexing. It gets
// there after 4 ticks and gives up after 40 more, 44 in all, with an error of its own and not with
// an endless wait.
TEST_F(ArchiveWorkerTest, IndexingThatNeverStartsEndsAfterFortyTicks) {
  CNewArchiveWorker worker(job("Photos"), catalog_, *store_, *log_, archives_, host_);
  int ticks = 0;
  EXPECT_EQ(runTicks(worker, 200, &ticks), (std::vector<int>{1, 10, 11, 12, 2, 14}));
  EXPECT_EQ(ticks, 4 + 40);
  EXPECT_EQ(worker.job().errorCode, kErrorIndexingNotStarted);
  EXPECT_NE(logText().find("Indexing has failed to start."), std::string::npos);
}

TEST_F(ArchiveWorkerTest, FilesIndexedBetweenTwoPollsStillCountAsIndexingBegun) {
  // Three documents of other archives; the scope's two are filtered before
  // the first poll of Begin Indexing, which sees only the new total.
  catalog_.script = [](int read) { return read <= 4 ? Counts{0, 0, 3} : Counts{0, 0, 5}; };
  CNewArchiveWorker worker(job("Photos"), catalog_, *store_, *log_, archives_, host_);
  EXPECT_EQ(runTicks(worker, 200), (std::vector<int>{1, 10, 11, 12, 2, 3, 4, 5, 6, 9, 13}));
  EXPECT_EQ(worker.job().errorCode, kNoError);
  EXPECT_TRUE(store_->containsKey("Photos"));
}

TEST_F(ArchiveWorkerTest, DocumentActivityShowsThePathOnTheMedium) {
  std::vector<std::string> shown;
  host_.showProcessing = [&](const std::string& text) { shown.push_back(text); };
  CNewArchiveWorker worker(job("Photos"), catalog_, *store_, *log_, archives_, host_);
  // Before the start step there is no archive directory: nothing shows.
  const std::string dir = archives_ + "/Photos";
  auto batch = [](const std::string& path) {
    return "<document-activity new=''><document-state path='" + path +
           "' reason='0' reason-text='added'/></document-activity>";
  };
  worker.onDocumentActivity(batch(dir + "/README.qzarc"));
  EXPECT_TRUE(shown.empty());
  // The first tick makes the archive directory, and from then on activity can be matched against
  // it.
  worker.begin();
  worker.tick();
  // A path under this archive is shown without the directory and the ".qzarc" ending. One without
  // that ending is shown whole. Nothing is shown for another archive, for an empty batch or for
  // text that is not XML. The folder "Photosx" begins with this archive's path as text, so the
  // match has to include the slash.
  const std::pair<std::string, std::string> cases[] = {
      {batch(dir + "/trip/day1.txt.qzarc"), "trip/day1.txt"},
      {batch(dir + "/a.qzarc"), "a"},
      {batch(dir + "/x.qza"), dir + "/x.qza"},
      {batch(archives_ + "/Other/b.txt.qzarc"), ""},
      {batch(dir + "x/b.qzarc"), ""},
      {"<document-activity/>", ""},
      {"not xml", ""},
  };
  for (const auto& [xml, text] : cases) {
    shown.clear();
    worker.onDocumentActivity(xml);
    if (text.empty()) EXPECT_TRUE(shown.empty()) << xml;
    else EXPECT_EQ(shown, std::vector<std::string>{text}) << xml;
  }
}

TEST_F(ArchiveWorkerTest, AFrozenIndexerAsksAndOkRescansCancelGivesUp) {
  // Reads 1 to 4 are quiet; from read 5 on the counts are 3, 1 and 10 and never change. Tick 5
  // takes that as the start of indexing, and every later tick looks frozen.
  catalog_.script = [](int read) { return read <= 4 ? Counts{0, 0, 0} : Counts{3, 1, 10}; };
  answers_ = {true, false};
  CNewArchiveWorker worker(job("Photos"), catalog_, *store_, *log_, archives_, host_);
  int ticks = 0;
  EXPECT_EQ(runTicks(worker, 1000, &ticks), (std::vector<int>{1, 10, 11, 12, 2, 3, 14}));
  // The first tick in Indexing sees the counts of Begin Indexing's last
  // tick unchanged; each question comes after 120 unchanged ticks.
  EXPECT_EQ(ticks, 5 + 120 + 120);
  EXPECT_EQ(questions_, 2);
  // Only the first answer, true, leads to a rescan. The second, false, ends the worker, so there
  // is one rescan for two questions.
  EXPECT_EQ(std::count(catalog_.calls.begin(), catalog_.calls.end(), "rescan " + archives_ + "/Photos"), 1);
  EXPECT_EQ(worker.job().errorCode, kErrorIndexingFrozen);
}

// Each case breaks one step and expects the states up to that step, then 14 with the step's own
// error code. The store case fails last, at 9, because a row with the same key is already there.
// The scope case and the last one both stop at 12 but differ in the code: an exception that is not
// a COM error gives kErrorProcessFailed and not kErrorAddScope.
TEST_F(ArchiveWorkerTest, FailuresOfTheCatalogTheScopeTheStoreAndAStep) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::vector<int> states;
    int error;
  } cases[] = {
      {"catalog that does not start", [&] { catalog_.running = false, catalog_.startWorks = false; },
       {1, 10, 11, 14}, kErrorStartCatalog},
      {"scope", [&] { catalog_.failScope = true; }, {1, 10, 11, 12, 14}, kErrorAddScope},
      {"store", [&] {
         catalog_.script = indexesTwo;
         CLumoraDocument taken = row("Photos");
         store_->insertDocument(taken);
       },
       {1, 10, 11, 12, 2, 3, 4, 5, 6, 9, 14}, kErrorStore},
      {"merge", [&] { catalog_.script = indexesTwo, catalog_.failMerge = true; },
       {1, 10, 11, 12, 2, 3, 4, 5, 14}, kErrorMerge},
      {"exception of another kind", [&] { catalog_.throwOther = true; }, {1, 10, 11, 12, 14}, kErrorProcessFailed},
  };
  for (auto& c : cases) {
    // Clears the flags, calls and scopes of the case before, and the line after drops the row the
    // store case inserts. Both must come before arrange(), which would otherwise have its set-up
    // undone.
    catalog_ = ScriptedCatalog();
    store_->removeDocument("Photos");
    c.arrange();
    CNewArchiveWorker worker(job("Photos"), catalog_, *store_, *log_, archives_, host_);
    EXPECT_EQ(runTicks(worker, 200), c.states) << c.what;
    EXPECT_EQ(worker.job().errorCode, c.error) << c.what;
  }
  EXPECT_NE(logText().find("Unspecified exception in CArchiveWorker::run "), std::string::npos);
}

// cancel() only asks; the state changes at the next tick. By then the first tick has made the
// archive folder, which is left in place but empty.
TEST_F(ArchiveWorkerTest, CancelDuringTheWalkEndsCanceled) {
  CNewArchiveWorker worker(job("Photos"), catalog_, *store_, *log_, archives_, host_);
  worker.begin();
  EXPECT_EQ(worker.tick(), kStateCreatingShadowFiles);
  worker.cancel();
  EXPECT_EQ(worker.tick(), kStateCanceled);
  EXPECT_EQ(worker.job().errorCode, kErrorCanceled);
  EXPECT_TRUE(fs::is_empty(archives_ + "/Photos"));
  EXPECT_NE(logText().find("Archive process was canceled during ripping."), std::string::npos);
}

// Here the worker runs its real loop on its own thread. It is cancelled before the start, so the
// loop ends without doing the job and reports 0 in WM_ARCHIVE_DONE. `done` is atomic because the
// worker's thread writes it, and starts at -1 to tell "not yet" from that 0.
TEST_F(ArchiveWorkerTest, TheRunLoopEndsOnCancelAndTellsTheDialog) {
  std::atomic<int> done{-1};
  host_.post = [&](UINT message, WPARAM wParam) {
    if (message == WM_ARCHIVE_DONE) done = int(wParam);
  };
  auto* worker = new CNewArchiveWorker(job("Photos"), catalog_, *store_, *log_, archives_, host_);
  worker->cancel();
  // The worker may be gone at any moment after start(), so the end is awaited through these
  // handles and never through the worker's pointer.
  CDaemon::ThreadHandles handles;
  ASSERT_NE(worker->start(&handles), 0u);  // deletes itself at the end
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (done < 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(done, 0);
  EXPECT_TRUE(CDaemon::stop(&handles, 10000, false));
  CDaemon::closeHandles(&handles);
  EXPECT_NE(logText().find("Worker was canceled!!!"), std::string::npos);
}

// The indexing service's activity source as a class of this process: its
// events reach the worker's sink on the thread that fires them, as the COM
// pool delivers them from the service. The one instance the worker makes.
struct ActivitySource {
  static inline CComPtr<IUnknown> made;
  static inline std::atomic<activitytest::CSource*> instance{nullptr};
  static HRESULT create(IUnknown*, REFIID iid, void** object) {
    CComObject<activitytest::CSource>* source = nullptr;
    HRESULT hr = CComObject<activitytest::CSource>::CreateInstance(&source);
    if (FAILED(hr)) return hr;
    // A new CComObject has a reference count of zero. Storing it in `made` takes the first
    // reference, which keeps the source alive for the raw pointer in `instance` and must come
    // before the QueryInterface.
    made = source->GetUnknown();
    instance = source;
    return made->QueryInterface(iid, object);
  }
};

// A batch the worker's listener is handling when the worker ends: the end
// waits for it, as the worker deletes itself afterwards.
TEST_F(ArchiveWorkerTest, TheWorkersEndWaitsForTheActivityItsListenerHandles) {
  DWORD cookie = 0;
  IClassFactory* factory = CComClassFactory::create(&ActivitySource::create);
  ASSERT_EQ(CoRegisterClassObject(CLSID_DocumentActivityMonitor, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                  &cookie),
            S_OK);
  // The registration holds a reference of its own, so the test gives up the one it got from
  // create().
  factory->Release();
  // Guards `order`, which the firing thread and the test's thread both write.
  std::mutex lock;
  std::vector<std::string> order;
  const auto note = [&](const char* what) {
    std::lock_guard<std::mutex> hold(lock);
    order.push_back(what);
  };
  std::atomic<bool> inside{false};
  // Polls for up to 20 seconds and then asks once more, so a condition that never comes true fails
  // the test and does not hang it.
  const auto bounded = [](const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
  };
  // Runs on the firing thread, inside the worker's listener. It stays there until the log shows
  // that the worker is letting go of its events, which puts the end of the worker and the handling
  // of a batch in the same moment.
  host_.showProcessing = [&](const std::string&) {
    note("inside");
    inside = true;
    // Held until the worker has begun to end.
    EXPECT_TRUE(bounded([&] { return logText().find("Un-sinking document activity events.") != std::string::npos; }));
    note("leaving");
  };
  auto* worker = new CNewArchiveWorker(job("Photos"), catalog_, *store_, *log_, archives_, host_);
  // A tick is a minute away while the wait for the thread below is 20 seconds, so the worker can
  // end in time only if cancel() cuts the wait between ticks short.
  worker->setTickInterval(60000);
  CDaemon::ThreadHandles handles;
  ASSERT_NE(worker->start(&handles), 0u);  // deletes itself at the end
  const std::string batch = "<document-activity><document-state path='" + archives_ +
                            "/Photos/README.qzarc' reason='0'/></document-activity>";
  // Fires the batch again and again, because one that arrives before the sink is connected or the
  // folder exists shows nothing. It stops once the listener has been entered.
  std::thread firer([&] {
    // Until the worker has advised and made its archive folder.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!inside && std::chrono::steady_clock::now() < until) {
      if (activitytest::CSource* source = ActivitySource::instance) source->Fire_documentActivity(batch);
      if (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // The cancel must not come before the listener is busy, or there would be nothing for the
  // worker's end to wait for.
  EXPECT_TRUE(bounded([&] { return inside.load(); }));
  worker->cancel();
  EXPECT_EQ(WaitForSingleObject(handles.thread, 20000), WAIT_OBJECT_0);
  note("ended");
  firer.join();
  CDaemon::closeHandles(&handles);
  // "ended" is noted only after the thread has finished. Were it to come before "leaving", the
  // worker would have been deleted while its listener was still running.
  EXPECT_EQ(order, (std::vector<std::string>{"inside", "leaving", "ended"}));
  CoRevokeClassObject(cookie);
  // The firing thread has been joined, so nobody reads the raw pointer now; it is cleared before
  // the last reference kept here goes.
  ActivitySource::instance = nullptr;
  ActivitySource::made.Release();
}

TEST_F(ArchiveWorkerTest, DeleteRemovesTheScopeTheFolderAndTheRow) {
  catalog_.script = indexesTwo;
  CNewArchiveWorker made(job("Photos"), catalog_, *store_, *log_, archives_, host_);
  made.now = [] { return std::string("2004/06/15 12:00:00"); };
  ASSERT_EQ(runTicks(made, 200).back(), kStateComplete);
  struct stat st{};
  ASSERT_EQ(stat((archives_ + "/Photos/README.qzarc").c_str(), &st), 0);
  // The shadow files are read-only for everyone, so Delete is tested on files without write
  // permission.
  ASSERT_EQ(st.st_mode & 0777, 0444u);
  // Forgets the calls of the New worker, so that the list checked below holds those of Delete
  // alone.
  catalog_.calls.clear();
  CDeleteArchiveWorker worker(job("Photos"), catalog_, *store_, *log_, archives_, host_);
  int ticks = 0;
  EXPECT_EQ(runTicks(worker, 200, &ticks), (std::vector<int>{1, 5, 6, 7, 8, 9, 13}));
  // One tick removes the scope, one merges, 20 wait for the merge to settle, and one each goes to
  // the folder, the deletions' sync and the row: 25 in all.
  EXPECT_EQ(ticks, 1 + 1 + 20 + 1 + 1 + 1);
  EXPECT_EQ(advances_, 5);
  EXPECT_FALSE(fs::exists(archives_ + "/Photos"));
  EXPECT_FALSE(store_->containsKey("Photos"));
  EXPECT_FALSE(catalog_.hasScope(archives_ + "/Photos"));
  EXPECT_EQ(catalog_.calls, (std::vector<std::string>{"removeScope " + archives_ + "/Photos", "merge", "sync"}));
  // The database lies in the same store directory as the archive folders and must survive the
  // removal of one of them.
  EXPECT_TRUE(fs::exists(archives_ + "/archives.db"));
}

TEST_F(ArchiveWorkerTest, DeleteWithoutFolderOrRowStillCompletes) {
  CDeleteArchiveWorker worker(job("Never made"), catalog_, *store_, *log_, archives_, host_);
  EXPECT_EQ(runTicks(worker, 200).back(), kStateComplete);
  EXPECT_EQ(worker.job().errorCode, kNoError);
}

// As folder names, "." is the store itself, ".." its parent, and "Linked" leads out of it. Delete
// still runs to Complete for each, as its other steps go on, but it leaves these folders' contents
// alone.
TEST_F(ArchiveWorkerTest, DeleteNeverRemovesTheStoreOrWhatALinkLeadsTo) {
  fs::create_directories(archives_ + "/Photos");
  isoimage::writeFile(archives_ + "/Photos/a.qzarc", "x");
  fs::create_directories(dir_ + "/elsewhere");
  isoimage::writeFile(dir_ + "/elsewhere/keep.txt", "keep");
  fs::create_symlink(dir_ + "/elsewhere", archives_ + "/Linked");
  for (const char* name : {".", "..", "Linked"}) {
    CDeleteArchiveWorker worker(job(name), catalog_, *store_, *log_, archives_, host_);
    EXPECT_EQ(runTicks(worker, 200).back(), kStateComplete) << name;
  }
  EXPECT_TRUE(fs::exists(archives_ + "/Photos/a.qzarc"));
  EXPECT_TRUE(fs::exists(archives_ + "/archives.db"));
  EXPECT_TRUE(fs::exists(dir_ + "/elsewhere/keep.txt"));
  // New refuses such a name before it makes anything.
  CNewArchiveWorker worker(job(".."), catalog_, *store_, *log_, archives_, host_);
  // The first tick already ends in error, before any of the states that make files or touch the
  // catalog.
  EXPECT_EQ(runTicks(worker, 10), (std::vector<int>{1, 14}));
  EXPECT_EQ(worker.job().errorCode, kErrorProcessFailed);
}

TEST_F(ArchiveWorkerTest, TwoDeletesStartedAtOnceEachRemoveTheirOwn) {
  for (const char* name : {"First", "Second"}) {
    fs::create_directories(archives_ + "/" + name);
    CLumoraDocument taken = row(name);
    store_->insertDocument(taken);
  }
  // The list pane has one job, filled anew for each Delete.
  ArchiveJob paneJob = job("First");
  CDeleteArchiveWorker first(paneJob, catalog_, *store_, *log_, archives_, host_);
  // The job is changed after the first worker was built from it. Had that worker kept a reference
  // and not its own copy, both would now delete "Second" and "First" would remain.
  paneJob.archiveName = "Second";
  CDeleteArchiveWorker second(paneJob, catalog_, *store_, *log_, archives_, host_);
  first.begin();
  second.begin();
  // The two take turns, one tick each, on the same catalog and store. The bound of 100 rounds ends
  // the loop if either never completes, and the checks below then fail.
  for (int i = 0; i < 100 && (first.job().state != kStateComplete || second.job().state != kStateComplete); ++i) {
    if (first.job().state != kStateComplete) first.tick();
    if (second.job().state != kStateComplete) second.tick();
  }
  EXPECT_FALSE(store_->containsKey("First"));
  EXPECT_FALSE(store_->containsKey("Second"));
  EXPECT_FALSE(fs::exists(archives_ + "/First"));
  EXPECT_FALSE(fs::exists(archives_ + "/Second"));
}

TEST(ArchiveStateNames, AsTheDialogShowsThem) {
  EXPECT_STREQ(archiveStateName(kStateCreatingShadowFiles), "Creating Shadow Files from CD Files");
  EXPECT_STREQ(archiveStateName(kStateComplete), "Complete.");
  EXPECT_STREQ(archiveStateName(kStateAddingScope), "Adding Archive's Indexer Scope");
  // An unknown state gives an empty string and not null, so a caller can show the result without a
  // check.
  EXPECT_STREQ(archiveStateName(99), "");
}

}  // namespace
