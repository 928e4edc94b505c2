// ThumbnailActivityMonitor as clients meet it: qorTMonitor started by the
// bus serves waiting documents, and each client's activity monitor fires
// the agents' "thumbnailed" reports on its own interval. Also the wake by
// the indexing service's document activity.
#include "platform/win/registry.h"
#include "runtime/document.h"
#include "thumb_test_support.h"
#include "thumbservice/qortmonitor.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include "indexsvc/qorlumorasvc.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fills an RGB24 picture of the given size with one flat colour, creating the parent folders
// first. The result tells whether the PNG was written, and both cairo objects are released either
// way.
bool makePng(const std::string& path, int width, int height) {
  fs::create_directories(fs::path(path).parent_path());
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 0.1, 0.6, 0.3);
  cairo_paint(cr);
  cairo_destroy(cr);
  const bool saved = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return saved;
}

// Checks the condition before each look at the clock, so one that already holds returns without
// sleeping and `done` runs at least once. It runs on the caller's thread, which lets a condition
// collect new batches as it polls. A call can overrun `bound` by one 50 ms sleep and the time
// `done` itself takes.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// `turbo` is the suite's parameter, shown as Pipe or OneShot in the test names. The two threads
// matter as well: the test with the holding maker needs a second agent free while the first is
// stuck.
void writeSettings(bool turbo) {
  thumbtest::writeSystemSettings(std::string("<thumbnail enabled='true' turbo='") +
                                 (turbo ? "true" : "false") +
                                 "'><jit enabled='true'/><background enabled='true' "
                                 "speed='fast' threads='2'/></thumbnail>");
}

// Records each fired batch with its arrival time. The process joins the multithreaded apartment,
// so events can arrive on another thread than the one running the test; the lock covers both
// sides.
class CSink : public CComObjectRootEx<CComMultiThreadModel>,
              public IDispatchImpl<_IDocumentActivityEvents> {
 public:
  BEGIN_COM_MAP(CSink)
  COM_INTERFACE_ENTRY(_IDocumentActivityEvents)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT documentActivity(BSTR xml) override {
    // Both vectors grow under one hold of the lock, so entry i of `times_` belongs to entry i of
    // `batches_`.
    std::lock_guard<std::mutex> hold(lock_);
    batches_.push_back(xml);
    times_.push_back(std::chrono::steady_clock::now());
    return S_OK;
  }
  size_t count() {
    std::lock_guard<std::mutex> hold(lock_);
    return batches_.size();
  }
  // Past the end this gives an empty string, so a test can name a batch that should not exist in
  // its failure message.
  std::string batch(size_t i) {
    std::lock_guard<std::mutex> hold(lock_);
    return i < batches_.size() ? batches_[i] : std::string();
  }
  // Throws for a batch that has not arrived, so wait on `count()` first.
  std::chrono::steady_clock::time_point time(size_t i) {
    std::lock_guard<std::mutex> hold(lock_);
    return times_.at(i);
  }

 private:
  std::mutex lock_;
  std::vector<std::string> batches_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

// A ThumbnailActivityMonitor of the service and a sink advised on it.
struct Subscriber {
  // A constructor cannot use the ASSERT macros, which return from the function, so each step is
  // checked with EXPECT.
  Subscriber() {
    EXPECT_EQ(monitor.CreateInstance(CLSID_ThumbnailActivityMonitor, nullptr, CLSCTX_LOCAL_SERVER),
              S_OK);
    EXPECT_EQ(CComObject<CSink>::CreateInstance(&sink), S_OK);
    // A new CComObject starts with a reference count of zero. This reference keeps the sink alive,
    // and the raw `sink` pointer is valid for as long as it is held.
    holdSink = sink->GetUnknown();
    CComPtr<IConnectionPointContainer> container;
    EXPECT_EQ(monitor->QueryInterface(IID_IConnectionPointContainer,
                                      reinterpret_cast<void**>(&container.p)),
              S_OK);
    EXPECT_EQ(container->FindConnectionPoint(DIID__IDocumentActivityEvents, &point.p), S_OK);
    EXPECT_EQ(point->Advise(holdSink, &cookie), S_OK);
  }
  // Ends the subscription while the connection point, the sink and the monitor are still held; the
  // members are released after this body. Each test's subscribers are locals, so this happens
  // before TearDown leaves COM.
  ~Subscriber() {
    if (point) point->Unadvise(cookie);
  }

  IDocumentActivityPtr monitor;
  CComObject<CSink>* sink = nullptr;
  CComPtr<IUnknown> holdSink;
  CComPtr<IConnectionPoint> point;
  DWORD cookie = 0;
};

// One document-state element of a batch, each attribute kept as text. Equality compares all five
// fields, so a single EXPECT_EQ on vectors checks whole reports.
struct State {
  std::string path, reason, reasonText, tpath, success;
  friend bool operator==(const State&, const State&) = default;
};

// Lets a failed comparison print the fields readably.
std::ostream& operator<<(std::ostream& os, const State& s) {
  return os << s.path << "/" << s.reason << "/" << s.reasonText << "/" << s.tpath << "/"
            << s.success;
}

// Splits a batch into its reports, in document order. A batch that does not parse is recorded as a
// test failure, without ending the test.
std::vector<State> states(const std::string& xml, bool* fresh = nullptr) {
  MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(true);
  EXPECT_EQ(document->loadXML(xml), VARIANT_TRUE) << xml;
  // The attribute's value is not looked at: a string variant means "new" is present on the root.
  if (fresh) *fresh = document->get_documentElement()->getAttribute("new").vt == VT_BSTR;
  std::vector<State> out;
  MSXML2::IXMLDOMNodeListPtr list = document->selectNodes("/document-activity/document-state");
  // `nextNode` gives null after the last element, which ends the loop.
  while (MSXML2::IXMLDOMElementPtr e = list->nextNode())
    out.push_back({_bstr_t(e->getAttribute("path")).str(), _bstr_t(e->getAttribute("reason")).str(),
                   _bstr_t(e->getAttribute("reason-text")).str(),
                   _bstr_t(e->getAttribute("tpath")).str(),
                   _bstr_t(e->getAttribute("success")).str()});
  return out;
}

// The parameter is the turbo setting, so every TEST_P here runs once with pipe agents and once
// with one-shot agents.
class ActivityTest : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() { thumbtest::registerStoreServers(); }

  void SetUp() override {
    // Written before this test creates any object of the service.
    writeSettings(GetParam());
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    ASSERT_EQ(store.CreateInstance(CLSID_LumoraStorageAccessor, nullptr, CLSCTX_ALL), S_OK);
    // Records left by an earlier test would otherwise be waiting documents too and add reports of
    // their own.
    ASSERT_EQ(store->clearStorage(), S_OK);
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // A parameterised test's name contains a slash, as in
    // "IntervalZeroFiresEachDocumentAtOnce/Pipe". With "_" in its place each variant gets one flat
    // folder of its own.
    std::replace(name.begin(), name.end(), '/', '_');
    folder = thumbtest::stateFolder() + "/files/" + name;
  }
  void TearDown() override {
    // The interface pointers must be released before COM is left.
    accessor = nullptr;
    store = nullptr;
    CoUninitialize();
  }

  // A waiting picture; its key and its thumbnail's path.
  std::pair<std::string, std::string> addPicture(const std::string& name) {
    // The file's path doubles as the record's key in the store.
    const std::string path = folder + "/" + name;
    EXPECT_TRUE(makePng(path, 300, 150));
    EXPECT_EQ(store->insertDocument(thumbtest::recordXml(path, 2, "local")), S_OK);
    // The thumbnail's path is derived from the record's id, so the id is read back after the
    // insert.
    return {path, getThumbnailPath(thumbtest::storedProperty(path, "id"), "local")};
  }

  // Gives each document up to 60 s. A flag of "1" means the work is over, not that it succeeded: a
  // failing maker ends with "1" too.
  bool flagBecomes(const std::string& key, const std::string& flag) {
    return waitFor([&] { return thumbtest::storedProperty(key, "thumbnail-flag") == flag; }, 60s);
  }

  void startMonitor() {
    ASSERT_EQ(accessor.CreateInstance(CLSID_ThumbnailMonitorAccessor, nullptr, CLSCTX_LOCAL_SERVER),
              S_OK);
    ASSERT_EQ(accessor->start(), S_OK);
  }

  ILumoraStorageAccessorPtr store;
  IThumbnailMonitorAccessorPtr accessor;
  std::string folder;
};

TEST_P(ActivityTest, IntervalZeroFiresEachDocumentAtOnce) {
  Subscriber s;
  // Set before the monitor starts, so that no report falls under another interval.
  ASSERT_EQ(s.monitor->put_interval(0), S_OK);
  std::vector<State> expected;
  for (const char* name : {"a.png", "b.png", "c.png"}) {
    const auto [key, thumbnail] = addPicture(name);
    expected.push_back({key, "3", "thumbnailed", thumbnail, "true"});
  }
  startMonitor();
  for (const State& e : expected) ASSERT_TRUE(flagBecomes(e.path, "1")) << e.path;
  // Each report fires at once; two agents finishing together may share one.
  std::vector<State> got;
  // Kept outside the condition so that each poll reads only the batches that are new since the
  // last one.
  size_t taken = 0;
  ASSERT_TRUE(waitFor(
      [&] {
        for (; taken < s.sink->count(); ++taken) {
          bool fresh = false;
          const std::vector<State> some = states(s.sink->batch(taken), &fresh);
          EXPECT_TRUE(fresh) << "fired at once, the root keeps \"new\"";
          got.insert(got.end(), some.begin(), some.end());
        }
        return got.size() >= 3;
      },
      10s));
  for (const State& state : got) EXPECT_TRUE(fs::exists(state.tpath)) << state.tpath;
  // Two agents may finish in either order.
  std::sort(got.begin(), got.end(), [](const State& a, const State& b) { return a.path < b.path; });
  // `expected` was built in the order a, b, c, which is also the order by path, so it needs no
  // sorting.
  EXPECT_EQ(got, expected);
}

TEST_P(ActivityTest, ABatchFiresOnceAboutItsIntervalAfterTheFirstReport) {
  Subscriber s;
  // Two monitors get the same reports, each on its own schedule.
  Subscriber quick;
  ASSERT_EQ(quick.monitor->put_interval(0), S_OK);
  ASSERT_EQ(s.monitor->put_interval(6000), S_OK);
  std::vector<std::string> keys;
  for (const char* name : {"a.png", "b.png", "c.png"}) keys.push_back(addPicture(name).first);
  startMonitor();
  ASSERT_TRUE(waitFor([&] { return quick.sink->count() >= 1; }, 60s));
  // The arrival at the interval-zero subscriber stands in for the moment of the first report.
  const auto first = quick.sink->time(0);
  ASSERT_TRUE(waitFor([&] { return s.sink->count() >= 1; }, 30s));
  const auto fired = s.sink->time(0);
  // One second of slack under the 6 s interval: if the quick event took 0.4 s to arrive, a batch
  // fired 6 s after the report measures only 5.6 s here.
  EXPECT_GE(fired - first, 5s);
  // Starts as true so that the check below can pass only if `states` cleared it.
  bool fresh = true;
  std::vector<State> got = states(s.sink->batch(0), &fresh);
  EXPECT_FALSE(fresh);
  EXPECT_GE(got.size(), 1u);
  // Whatever was reported within the interval came in that batch; later
  // reports come in later batches, each again an interval after its first.
  for (const std::string& key : keys) ASSERT_TRUE(flagBecomes(key, "1")) << key;
  // Batch 0 is already in `got`.
  size_t taken = 1;
  ASSERT_TRUE(waitFor(
      [&] {
        for (; taken < s.sink->count(); ++taken) {
          const std::vector<State> more = states(s.sink->batch(taken));
          got.insert(got.end(), more.begin(), more.end());
        }
        return got.size() >= 3;
      },
      30s));
  // The wait stops at three or more, so this is what catches a document reported twice.
  ASSERT_EQ(got.size(), 3u);
  for (const State& state : got) {
    EXPECT_EQ(state.reason, "3");
    EXPECT_EQ(state.reasonText, "thumbnailed");
    EXPECT_EQ(state.success, "true");
  }
}

TEST_P(ActivityTest, PutIntervalMovesAPendingBatchAndResetDropsIt) {
  Subscriber s;
  // Far longer than any wait in this test, so a batch that arrives was brought on by a later call
  // and not by the interval running out.
  ASSERT_EQ(s.monitor->put_interval(600000), S_OK);
  const std::string first = addPicture("first.png").first;
  startMonitor();
  ASSERT_TRUE(flagBecomes(first, "1"));
  // Pending for ten minutes; moved to now.
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(s.sink->count(), 0u);
  ASSERT_EQ(s.monitor->put_interval(0), S_OK);
  ASSERT_TRUE(waitFor([&] { return s.sink->count() == 1; }, 10s));
  EXPECT_EQ(states(s.sink->batch(0)).at(0).path, first);

  // Collected, then dropped.
  ASSERT_EQ(s.monitor->put_interval(600000), S_OK);
  const std::string second = addPicture("second.png").first;
  ASSERT_EQ(accessor->syncSettings(), S_OK);
  ASSERT_TRUE(flagBecomes(second, "1"));
  ASSERT_EQ(s.monitor->reset(), S_OK);
  std::this_thread::sleep_for(500ms);
  // The first half showed that this call fires a pending batch. Silence after it therefore means
  // that `reset` left nothing to fire.
  ASSERT_EQ(s.monitor->put_interval(0), S_OK);
  std::this_thread::sleep_for(1s);
  // The one batch counted is that of the first half; an unexpected second one is printed.
  EXPECT_EQ(s.sink->count(), 1u) << s.sink->batch(1);
}

TEST_P(ActivityTest, AFailedThumbnailIsReportedWithSuccessFalse) {
  // A maker of the extension's own, which fails (the pipe agent runs it the
  // one-shot way too).
  const std::string maker = folder + "/failing-maker";
  fs::create_directories(folder);
  // The temporary stream closes at the end of the statement, so the script is complete and no
  // longer open for writing when it is run.
  std::ofstream(maker) << "#!/bin/sh\nexit 1\n";
  fs::permissions(maker, fs::perms::owner_all);
  ASSERT_TRUE(thumbtest::createClassesKey(".zzq\\qorThumbnail"));
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, ".zzq\\qorThumbnail", 0, KEY_WRITE, &key), ERROR_SUCCESS);
  // The empty name addresses the key's default value, which holds the maker's path. The size
  // counts the terminating zero, as REG_SZ data does.
  ASSERT_EQ(RegSetValueExW(key, "", 0, REG_SZ, reinterpret_cast<const BYTE*>(maker.c_str()),
                           DWORD(maker.size() + 1)),
            ERROR_SUCCESS);
  RegCloseKey(key);
  const std::string path = folder + "/drawing.zzq";
  thumbtest::writeFileAged(path, "not a picture", 10);
  ASSERT_EQ(store->insertDocument(thumbtest::recordXml(path, 2, "local")), S_OK);

  Subscriber s;
  ASSERT_EQ(s.monitor->put_interval(0), S_OK);
  startMonitor();
  // A failure also sets the flag to "1"; the difference shows in the report's "success".
  ASSERT_TRUE(flagBecomes(path, "1"));
  ASSERT_TRUE(waitFor([&] { return s.sink->count() == 1; }, 10s));
  const std::vector<State> got = states(s.sink->batch(0));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, path);
  EXPECT_EQ(got[0].success, "false");
}

// A document asked for just in time, again and again as a viewer shows it,
// while an agent is making it: made once, and every request is answered
// with that work's outcome when it ends. The maker holds until released
// and then fails, as a costly hostile file does.
TEST_P(ActivityTest, RequestsForADocumentBeingMadeAreAnsweredWithThatWork) {
  fs::create_directories(folder);
  const std::string runs = folder + "/runs";
  const std::string release = folder + "/release";
  const std::string maker = folder + "/holding-maker";
  // Each launch adds one line to `runs`, then looks for the release file every 0.2 s for at most
  // 300 rounds. After about 60 s it ends by itself, so a test that stops early does not leave it
  // running for good.
  std::ofstream(maker) << "#!/bin/sh\necho \"$1\" >> '" << runs << "'\ni=0\nwhile [ ! -e '"
                       << release << "' ] && [ $i -lt 300 ]; do sleep 0.2; i=$((i+1)); done\nexit 1\n";
  fs::permissions(maker, fs::perms::owner_all);
  ASSERT_TRUE(thumbtest::registerMaker("zzh", maker));
  const std::string hostile = folder + "/hostile.zzh";
  thumbtest::writeFileAged(hostile, "data", 10);
  ASSERT_EQ(store->insertDocument(thumbtest::recordXml(hostile, 2, "local")), S_OK);
  const std::string hostileId = thumbtest::storedProperty(hostile, "id");
  // Not wanted by the background queue: made only when asked for.
  const std::string quick = folder + "/quick.png";
  ASSERT_TRUE(makePng(quick, 300, 150));
  ASSERT_EQ(store->insertDocument(thumbtest::recordXml(quick, 0, "local")), S_OK);
  const std::string quickId = thumbtest::storedProperty(quick, "id");
  // The number of launches so far; a file that does not exist yet reads as empty and counts 0.
  auto lines = [&] {
    std::ifstream in(runs);
    return size_t(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
  };

  Subscriber s;
  ASSERT_EQ(s.monitor->put_interval(0), S_OK);
  startMonitor();
  ASSERT_TRUE(waitFor([&] { return lines() == 1; }, 30s)) << "an agent at the document";
  // The requests below wait until the service itself reports just-in-time work as enabled.
  ASSERT_TRUE(waitFor([&] {
    LONG on = 0;
    return accessor->get_jitEnabled(&on) == S_OK && on == 1;
  }, 30s));
  ASSERT_EQ(accessor->queueJITRequest(hostile, hostileId, "local"), S_OK);
  ASSERT_EQ(accessor->queueJITRequest(hostile, hostileId, "local"), S_OK);
  // Asked for after them, so served once the monitor has passed them by.
  ASSERT_EQ(accessor->queueJITRequest(quick, quickId, "local"), S_OK);
  // Kept rather than asserted here: returning now would skip the release and leave the maker
  // holding.
  const bool quickServed = flagBecomes(quick, "1");
  // Counted before the release, so a second launch for the repeated requests would show while the
  // first is still at work.
  const size_t runsWhileHeld = lines();
  std::ofstream(release) << "go";
  EXPECT_TRUE(quickServed) << "the other agent was free for it";
  EXPECT_EQ(runsWhileHeld, 1u);

  // The agent's report, then one answer for each request.
  std::vector<State> reports;
  size_t taken = 0;
  EXPECT_TRUE(waitFor(
      [&] {
        // The quick picture's report reaches this sink too, hence the filter by path. One report
        // from the agent and two answers make the three awaited.
        for (; taken < s.sink->count(); ++taken)
          for (const State& state : states(s.sink->batch(taken)))
            if (state.path == hostile) reports.push_back(state);
        return reports.size() >= 3;
      },
      30s));
  for (const State& state : reports) {
    EXPECT_EQ(state.reason, "3");
    EXPECT_EQ(state.success, "false");
    EXPECT_EQ(state.tpath, getThumbnailPath(hostileId, "local"));
  }
  EXPECT_TRUE(flagBecomes(hostile, "1"));
  // Answered, so no longer queued, and never made again.
  EXPECT_EQ(accessor->dequeueJITRequest(hostile, hostileId, "local"), E_FAIL);
  // Checked last, so that a launch after the release would be counted too.
  EXPECT_EQ(lines(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Agents, ActivityTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Pipe" : "OneShot"; });

// The monitor, idle with nothing to do, is woken by the indexing service's
// document activity: a file the service learns of gets its thumbnail with
// no other call.
TEST(ActivityWakeTest, TheIndexingServicesActivityWakesTheMonitor) {
  thumbtest::registerStoreServers();
  writeSettings(true);
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  {
    // The enclosing block releases the interface pointers before COM is left below.
    ILumoraStorageAccessorPtr store;
    ASSERT_EQ(store.CreateInstance(CLSID_LumoraStorageAccessor, nullptr, CLSCTX_ALL), S_OK);
    ASSERT_EQ(store->clearStorage(), S_OK);
    IThumbnailMonitorAccessorPtr accessor;
    ASSERT_EQ(accessor.CreateInstance(CLSID_ThumbnailMonitorAccessor, nullptr, CLSCTX_LOCAL_SERVER),
              S_OK);
    ASSERT_EQ(accessor->start(), S_OK);
    // Let its first look at the (empty) queue pass.
    std::this_thread::sleep_for(2s);

    const std::string path = thumbtest::stateFolder() + "/files/wake/photo.png";
    ASSERT_TRUE(makePng(path, 400, 100));
    ICIFilterHookPtr hook;
    ASSERT_EQ(hook.CreateInstance(CLSID_CIFilterHook, nullptr, CLSCTX_LOCAL_SERVER), S_OK);
    BSTR id;
    // The test never inserts this file into the store itself; telling the indexing service of it
    // is the only trigger.
    ASSERT_EQ(hook->hook(path, "local", 0, &id), S_OK);
    // The service's batch comes 10 s after the activity.
    EXPECT_TRUE(waitFor(
        [&] { return thumbtest::storedProperty(path, "thumbnail-flag") == "1"; }, 90s))
        << thumbtest::storedProperty(path, "thumbnail-flag");
    // The flag alone would not prove success, since a failed maker sets it as well.
    EXPECT_TRUE(fs::exists(getThumbnailPath(thumbtest::storedProperty(path, "id"), "local")));
  }
  CoUninitialize();
}

}  // namespace
