// Document-state workers and their monitor, with recording stand-ins of
// the thumbnail service's accessor and activity object under their class
// ids (the tests check which calls reach the service): the pictures each
// worker hands over as user event 13, the requests it makes, and how its
// wait ends.
#include "visualview/host/documentstate.h"

#include "platform/com/com.h"
#include "platform/com/object.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/win/kernel.h"
#include "platform/win/msgloop.h"
#include "runtime/document.h"
#include "visualview/host/documents.h"
#include "visualview/toolkit/dirtyregion.h"
#include "visualview/toolkit/imagecache.h"
#include "visualview/toolkit/sprite.h"

#include <SDL/SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Session : public bustest::SessionEnvironment {
 public:
  Session() : SessionEnvironment("vvstate-test", kWithBus) {}
};
const auto* const session [[maybe_unused]] = ::testing::AddGlobalTestEnvironment(new Session);

std::mutex g_lock;
std::vector<std::string> g_calls;
LONG g_enabled = 1, g_paused = 0, g_running = 1, g_jit = 1;
HRESULT g_queueResult = S_OK;

void record(const std::string& call) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_calls.push_back(call);
}

std::vector<std::string> calls() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_calls;
}

class CRecordingAccessor : public CComObjectRootEx<CComMultiThreadModel>,
                           public IDispatchImpl<IThumbnailMonitorAccessor> {
 public:
  BEGIN_COM_MAP(CRecordingAccessor)
  COM_INTERFACE_ENTRY(IThumbnailMonitorAccessor)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  DECLARE_NOT_AGGREGATABLE(CRecordingAccessor)

  HRESULT get_numInQueue(BSTR*) override { return E_NOTIMPL; }
  HRESULT get_enabled(LONG* v) override { return flag(v, g_enabled); }
  HRESULT get_paused(LONG* v) override { return flag(v, g_paused); }
  HRESULT get_running(LONG* v) override { return flag(v, g_running); }
  HRESULT get_jitEnabled(LONG* v) override { return flag(v, g_jit); }
  HRESULT get_backgroundEnabled(LONG*) override { return E_NOTIMPL; }
  HRESULT clearThumbnails(BSTR) override { return E_NOTIMPL; }
  HRESULT pause(LONG) override { return E_NOTIMPL; }
  HRESULT start() override { return E_NOTIMPL; }
  HRESULT stop() override { return E_NOTIMPL; }
  HRESULT syncSettings() override { return E_NOTIMPL; }
  HRESULT queueJITRequest(BSTR path, BSTR id, BSTR type) override {
    record("queue " + path + " " + id + " " + type);
    return g_queueResult;
  }
  HRESULT dequeueJITRequest(BSTR path, BSTR id, BSTR type) override {
    record("dequeue " + path + " " + id + " " + type);
    return S_OK;
  }
  HRESULT startBatch() override { return E_NOTIMPL; }
  HRESULT stopBatch() override { return E_NOTIMPL; }
  HRESULT isThumbnailable(BSTR, LONG*) override { return E_NOTIMPL; }

 private:
  static HRESULT flag(LONG* v, LONG value) {
    std::lock_guard<std::mutex> hold(g_lock);
    *v = value;
    return S_OK;
  }
};

class CActivityStandIn;
CActivityStandIn* g_activity = nullptr;

class CActivityStandIn : public CComObjectRootEx<CComSingleThreadModel>,
                         public IConnectionPointContainerImpl<CActivityStandIn>,
                         public CProxy_IDocumentActivityEvents<CActivityStandIn>,
                         public IDispatchImpl<IDocumentActivity> {
 public:
  BEGIN_COM_MAP(CActivityStandIn)
  COM_INTERFACE_ENTRY(IDocumentActivity)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  END_COM_MAP()
  BEGIN_CONNECTION_POINT_MAP(CActivityStandIn)
  CONNECTION_POINT_ENTRY(DIID__IDocumentActivityEvents)
  END_CONNECTION_POINT_MAP()
  DECLARE_NOT_AGGREGATABLE(CActivityStandIn)

  HRESULT FinalConstruct() {
    g_activity = this;
    return S_OK;
  }
  void FinalRelease() { g_activity = nullptr; }
  HRESULT get_interval(LONG* v) override {
    *v = interval;
    return S_OK;
  }
  HRESULT put_interval(LONG v) override {
    interval = v;
    return S_OK;
  }
  HRESULT reset() override { return S_OK; }
  LONG interval = -1;
};

void registerStandIn(REFCLSID clsid, CComClassFactory::Creator creator) {
  DWORD cookie = 0;
  IClassFactory* factory = CComClassFactory::create(creator);
  ASSERT_EQ(CoRegisterClassObject(clsid, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  factory->Release();
}

// Pictures of three sizes tell them apart: the kind's picture (8 × 8), a
// thumbnail file (30 × 20).
void writePicture(const std::string& path, int width, int height) {
  fs::create_directories(fs::path(path).parent_path());
  SDL_Surface* surface = SDL_CreateRGBSurface(SDL_SWSURFACE, width, height, 32, 0xFF0000, 0xFF00, 0xFF, 0);
  ASSERT_NE(surface, nullptr);
  ASSERT_EQ(SDL_SaveBMP(surface, path.c_str()), 0);
  SDL_FreeSurface(surface);
}

MSXML2::IXMLDOMNodePtr documentNode(const std::string& url, const std::string& id, const std::string& type) {
  std::string xml = "<response><server merged='yes'><document><meta-data><attributes>"
                    "<attribute><name>url</name><value>" +
                    url + "</value></attribute>";
  if (!id.empty()) xml += "<attribute><name>id</name><value>" + id + "</value></attribute>";
  if (!type.empty()) xml += "<attribute><name>catalog-type</name><value>" + type + "</value></attribute>";
  xml += "<attribute><name>content-type</name><value>application/octet-stream</value></attribute>"
         "</attributes></meta-data></document></server></response>";
  MSXML2::IXMLDOMDocument2Ptr dom = MSXML2::createDOMDocument(true);
  EXPECT_EQ(dom->loadXML(xml), VARIANT_TRUE) << xml;
  return dom->selectSingleNode("//document");
}

struct Delivered {
  int index;
  int width;
  int scaledWidth = -1;
  Uint32 scaledRedMask = 0;
};

class CountingListener : public CThumbnailWorkerListener {
 public:
  void workerFinished() override { ++finished; }
  std::atomic<int> finished{0};
};

class DocumentStateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_NOPARACHUTE), 0) << SDL_GetError();
    ASSERT_NE(SDL_SetVideoMode(64, 64, 32, SDL_SWSURFACE), nullptr);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    registerStandIn(CLSID_ThumbnailMonitorAccessor, &CRecordingAccessor::_CreateInstance);
    registerStandIn(CLSID_ThumbnailActivityMonitor, &CActivityStandIn::_CreateInstance);
    const std::string data = bustest::SessionEnvironment::root() + "/viewdata/";
    setViewDataFolder(data);
    writePicture(data + "thumbnails/generic-tn.png", 8, 8);
  }
  static void TearDownTestSuite() {
    CoUninitialize();
    SDL_Quit();
  }
  void SetUp() override {
    {
      std::lock_guard<std::mutex> hold(g_lock);
      g_calls.clear();
      g_enabled = 1, g_paused = 0, g_running = 1, g_jit = 1;
      g_queueResult = S_OK;
    }
    CDocumentStateWorker::setWaitBound(60s);
    ASSERT_TRUE(startDocumentStateMonitor());
    ASSERT_NE(g_activity, nullptr);
    EXPECT_EQ(g_activity->interval, 0);
  }
  void TearDown() override {
    stopDocumentStateMonitor();
    EXPECT_TRUE(pumpUntil([] { return CDocumentStateWorker::liveCount() == 0; }));
    drain();
  }

  // Pumps this thread's messages and takes user events 13 until `done`.
  bool pumpUntil(const std::function<bool()>& done, std::chrono::seconds bound = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (true) {
      MSG message;
      while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
      drain();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
  }
  void drain() {
    SDL_Event event;
    while (SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_ALLEVENTS) > 0) {
      CUserEvent* record = userEventOf(event);
      if (!record) continue;
      if (record->code == USER_EVENT_THUMBNAIL_READY) {
        auto* result = static_cast<CThumbnailResult*>(record->payload);
        delivered.push_back({record->value, result->picture ? result->picture->w : -1,
                             result->scaled ? result->scaled->w : -1,
                             result->scaled ? result->scaled->format->Rmask : 0});
        if (result->picture) SDL_FreeSurface(result->picture);
        if (result->scaled) SDL_FreeSurface(result->scaled);
        delete result;
      }
      delete record;
    }
  }
  bool waitForDeliveries(size_t count) {
    return pumpUntil([&] { return delivered.size() >= count; });
  }
  bool waitForWaiting(int count) {
    return pumpUntil([&] { return CDocumentStateMonitor::waitingCount() == count; });
  }
  bool waitForCalls(size_t count) {
    return pumpUntil([&] { return calls().size() >= count; });
  }

  CDocumentStateWorker* startWorker(const std::string& url, const std::string& id, const std::string& type,
                                   int index, CThumbnailWorkerListener* listener = nullptr) {
    CResultDocument document(documentNode(url, id, type));
    auto* worker = new CDocumentStateWorker(document, index, 200, 200);
    if (listener) worker->setListener(listener);
    EXPECT_NE(worker->start(), 0u);
    return worker;
  }

  void activity(const std::string& path, int reason) {
    ASSERT_NE(g_activity, nullptr);
    g_activity->Fire_documentActivity("<document-activity new='1'><document-state path='" + path +
                                      "' reason='" + std::to_string(reason) + "' reason-text='x'/></document-activity>");
  }

  std::vector<Delivered> delivered;
};

TEST_F(DocumentStateTest, AnExistingThumbnailIsShownOnceWithoutARequest) {
  writePicture(getThumbnailPath("0001-7", "files"), 30, 20);
  CountingListener listener;
  startWorker("/docs/a.txt", "0001-7", "files", 4, &listener);
  ASSERT_TRUE(pumpUntil([] { return CDocumentStateWorker::liveCount() == 0; }));
  drain();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].index, 4);
  EXPECT_EQ(delivered[0].width, 30);
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(listener.finished, 1);
}

// No thumbnail file can be named (no "id", or a foreign value), or the
// service cannot make one now: the kind's picture, once, and no request.
TEST_F(DocumentStateTest, WithoutAThumbnailFileOrAUsableServiceTheKindsPictureComesOnce) {
  struct Case {
    const char* id;
    const char* type;
    LONG enabled, paused, running, jit;
  } cases[] = {
      {"", "files", 1, 0, 1, 1},        {"../0002-1", "files", 1, 0, 1, 1}, {"0002-1", "../x", 1, 0, 1, 1},
      {"0002:1", "files", 1, 0, 1, 1},
      {"0002-1", "files", 1, 1, 1, 1},  {"0002-1", "files", 1, 0, 0, 1},   {"0002-1", "files", 0, 0, 1, 1},
      {"0002-1", "files", 1, 0, 1, 0},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(index);
    {
      std::lock_guard<std::mutex> hold(g_lock);
      g_enabled = c.enabled, g_paused = c.paused, g_running = c.running, g_jit = c.jit;
    }
    delivered.clear();
    startWorker("/docs/b.txt", c.id, c.type, index++);
    ASSERT_TRUE(pumpUntil([] { return CDocumentStateWorker::liveCount() == 0; }));
    drain();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].width, 8);
    EXPECT_TRUE(calls().empty());
  }
}

// The kind's picture first; activity of reasons 0 to 2 changes nothing;
// reason 3 with the path in other capitals wakes both workers of that
// path, which hand over the made thumbnail.
TEST_F(DocumentStateTest, AQueuedRequestIsAnsweredByTheThumbnailedActivity) {
  const std::string file = getThumbnailPath("0003-1", "files");
  fs::remove(file);
  startWorker("/Docs/Report.TXT", "0003-1", "files", 1);
  startWorker("/docs/report.txt", "0003-1", "files", 2);
  startWorker("/docs/other.txt", "0003-2", "files", 3);
  ASSERT_TRUE(waitForWaiting(3));
  ASSERT_TRUE(waitForDeliveries(3));
  for (const Delivered& d : delivered) EXPECT_EQ(d.width, 8);
  ASSERT_TRUE(waitForCalls(3));
  for (int reason : {0, 1, 2}) activity("/DOCS/REPORT.txt", reason);
  activity("/docs/unknown.txt", 3);
  activity("not xml", 3);
  ASSERT_NO_FATAL_FAILURE(writePicture(file, 30, 20));
  // Had anything woken a worker, it would have shown the missing file's
  // fallback (8 wide) before the file existed.
  EXPECT_EQ(CDocumentStateMonitor::waitingCount(), 3);
  activity("/DOCS/REPORT.txt", 3);
  ASSERT_TRUE(waitForDeliveries(5));
  ASSERT_TRUE(waitForWaiting(1));
  drain();
  EXPECT_EQ(delivered.size(), 5u);
  for (size_t i = 3; i < delivered.size(); ++i) {
    EXPECT_EQ(delivered[i].width, 30);
    EXPECT_NE(delivered[i].index, 3);
  }
  std::vector<std::string> seen = calls();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"queue /Docs/Report.TXT 0003-1 files", "queue /docs/other.txt 0003-2 files",
                                            "queue /docs/report.txt 0003-1 files"}));
}

// A cancelled worker dequeues its request, leaves the map and hands over
// nothing more; its former listener hears nothing.
TEST_F(DocumentStateTest, ACancelDequeuesAndDeliversNothingMore) {
  CountingListener listener;
  CThumbnailWorker* worker = startWorker("/docs/c.txt", "0004-1", "files", 7, &listener);
  ASSERT_TRUE(waitForWaiting(1));
  ASSERT_TRUE(waitForDeliveries(1));
  CThumbnailWorker::cancelWorker(&worker);
  EXPECT_EQ(worker, nullptr);
  ASSERT_TRUE(pumpUntil([] { return CDocumentStateWorker::liveCount() == 0; }));
  EXPECT_EQ(CDocumentStateMonitor::waitingCount(), 0);
  writePicture(getThumbnailPath("0004-1", "files"), 30, 20);
  activity("/docs/c.txt", 3);
  drain();
  EXPECT_EQ(delivered.size(), 1u);
  EXPECT_EQ(calls(), (std::vector<std::string>{"queue /docs/c.txt 0004-1 files", "dequeue /docs/c.txt 0004-1 files"}));
  EXPECT_EQ(listener.finished, 0);
}

// A worker that, having read its picture, waits to be let go before it
// hands the picture over: the time a large picture takes to decode.
class CSlowWorker : public CDocumentStateWorker {
 public:
  CSlowWorker(CResultDocument& document, HANDLE read, HANDLE go)
      : CDocumentStateWorker(document, 5, 200, 200), read_(read), go_(go) {}

 protected:
  void fetch() override {
    CDocumentStateWorker::fetch();
    SetEvent(read_);
    WaitForSingleObject(go_, 30000);
  }

 private:
  HANDLE read_, go_;
};

// A worker cancelled while it reads its picture hands nothing over.
TEST_F(DocumentStateTest, ACancelWhileThePictureIsReadDeliversNothing) {
  writePicture(getThumbnailPath("0008-1", "files"), 30, 20);
  HANDLE read = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  CountingListener listener;
  CResultDocument document(documentNode("/docs/g.txt", "0008-1", "files"));
  CThumbnailWorker* worker = new CSlowWorker(document, read, go);
  worker->setListener(&listener);
  ASSERT_NE(worker->start(), 0u);
  EXPECT_EQ(WaitForSingleObject(read, 30000), WAIT_OBJECT_0);
  CThumbnailWorker::cancelWorker(&worker);
  SetEvent(go);
  ASSERT_TRUE(pumpUntil([] { return CDocumentStateWorker::liveCount() == 0; }));
  drain();
  EXPECT_TRUE(delivered.empty());
  EXPECT_EQ(listener.finished, 0);
  CloseHandle(read);
  CloseHandle(go);
}

// The scaled picture does not depend on the display (whose format a resize
// replaces while workers run): it comes in the fixed RGBA format, even
// with no display surface at all.
TEST_F(DocumentStateTest, TheScaledPictureNeedsNoDisplay) {
  writePicture(getThumbnailPath("0009-1", "files"), 30, 20);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
  ASSERT_EQ(SDL_GetVideoSurface(), nullptr);
  startWorker("/docs/h.txt", "0009-1", "files", 6);
  const bool ended = pumpUntil([] { return CDocumentStateWorker::liveCount() == 0; });
  drain();
  ASSERT_NE(SDL_SetVideoMode(64, 64, 32, SDL_SWSURFACE), nullptr);
  ASSERT_TRUE(ended);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].scaledWidth, 30);
  SDL_Surface* rgba = createRgbaSurface(1, 1);
  EXPECT_EQ(delivered[0].scaledRedMask, rgba->format->Rmask);
  SDL_FreeSurface(rgba);
}

// Stopping the monitor ends every waiting worker: no thread is left and
// later activity reaches nobody.
TEST_F(DocumentStateTest, StoppingTheMonitorEndsEveryWaiter) {
  CountingListener listener;
  for (int i = 0; i < 4; ++i) startWorker("/docs/d" + std::to_string(i % 2) + ".txt", "0005-1", "files", i, &listener);
  ASSERT_TRUE(waitForWaiting(4));
  stopDocumentStateMonitor();
  EXPECT_TRUE(pumpUntil([] { return CDocumentStateWorker::liveCount() == 0; }));
  EXPECT_EQ(listener.finished, 4);
  EXPECT_EQ(CDocumentStateMonitor::waitingCount(), 0);
  drain();
  EXPECT_EQ(delivered.size(), 4u);
  std::vector<std::string> seen = calls();
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const std::string& c) { return c.rfind("dequeue", 0) == 0; }),
            4);
  // The stand-in is gone with the monitor's reference: nothing to fire on.
  EXPECT_EQ(g_activity, nullptr);
}

// A wait without an answer ends after its bound as a cancel does.
TEST_F(DocumentStateTest, AWaitWithoutAnswerEndsAfterItsBound) {
  CDocumentStateWorker::setWaitBound(300ms);
  CountingListener listener;
  startWorker("/docs/e.txt", "0006-1", "files", 9, &listener);
  ASSERT_TRUE(pumpUntil([] { return CDocumentStateWorker::liveCount() == 0; }));
  drain();
  EXPECT_EQ(delivered.size(), 1u);
  EXPECT_EQ(calls(), (std::vector<std::string>{"queue /docs/e.txt 0006-1 files", "dequeue /docs/e.txt 0006-1 files"}));
  EXPECT_EQ(listener.finished, 1);
}

// A request the service refuses: no wait, the kind's picture again.
TEST_F(DocumentStateTest, ARefusedRequestIsNotWaitedFor) {
  g_queueResult = E_FAIL;
  startWorker("/docs/f.txt", "0007-1", "files", 2);
  ASSERT_TRUE(pumpUntil([] { return CDocumentStateWorker::liveCount() == 0; }));
  drain();
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[1].width, 8);
  EXPECT_EQ(CDocumentStateMonitor::waitingCount(), 0);
}

}  // namespace
