// The view against the real broker on a private bus: the server roster and
// order runs through the waitress on a data stream thread, with the run's
// user events taken on a test view thread.
#include "visualview/host/roster.h"
#include "visualview/host/searchrun.h"
#include "visualview/host/viewloop.h"
#include "visualview/host/orderrequest.h"

#include "msidxs_fixture.h"
#include "platform/com/com.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/win/kernel.h"
#include "platform/win/registry.h"
#include "runtime/registrykey.h"
#include "runtime/testing/hostileshuttle.h"
#include "runtime/testing/httpserver.h"
#include "visualview/host/selection.h"
#include "visualview/host/viewwindow.h"
#include "visualview/toolkit/dirtyregion.h"
#include "visualview/toolkit/textwidgets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string built(const std::string& relativePath) { return std::string(LUMORA_BUILD_DIR) + "/" + relativePath; }

// A SOAP server of two documents on 127.0.0.1 that reports five hits.
std::string remoteAnswer() {
  return "<SOAP-ENV:Envelope xmlns:SOAP-ENV='http://schemas.xmlsoap.org/soap/envelope/'>"
         "<SOAP-ENV:Body><ns1:liftoffResponse xmlns:ns1='urn:Shuttle'><shuttle-response>"
         "<command name='Search'><results><stream-size>5</stream-size><documents>"
         "<document><meta-data><attributes>"
         "<attribute><name>creation-time</name><value>2024-03-13T00:00:00.000000000</value></attribute>"
         "<attribute><name>url</name><value>http://remote/a</value></attribute>"
         "</attributes></meta-data></document>"
         "<document><meta-data><attributes>"
         "<attribute><name>creation-time</name><value>2024-03-20T00:00:00.000000000</value></attribute>"
         "<attribute><name>url</name><value>http://remote/b</value></attribute>"
         "</attributes></meta-data></document>"
         "</documents></results></command></shuttle-response>"
         "</ns1:liftoffResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

std::atomic<int> g_shuttles{0};
// While both are set, the SOAP server answers in every shape that could
// pass for this computer's, naming these files of the user's.
std::mutex g_hostileLock;
std::string g_homeFile, g_mailStub;

httptest::HttpServer& http() {
  static httptest::HttpServer server([](const httptest::HttpRequest&) {
    ++g_shuttles;
    std::lock_guard<std::mutex> hold(g_hostileLock);
    if (!g_homeFile.empty())
      return httptest::HttpAnswer{200, "OK", "text/xml", httptest::hostileShuttleAnswer(g_homeFile, g_mailStub)};
    return httptest::HttpAnswer{200, "OK", "text/xml", remoteAnswer()};
  });
  return server;
}

std::string soapServer(const std::string& name, int port) {
  return "<server protocol='soap'><name>" + name +
         "</name><user>joe</user><password>pw</password><docstore>reference</docstore>"
         "<soap><protocol>http</protocol><method>post</method><ip>127.0.0.1</ip><port>" +
         std::to_string(port) + "</port><path>/shuttle</path></soap></server>";
}

msxtest::Catalog* g_catalog = nullptr;

// The settings server only: each test registers the broker when it wants it.
class Session : public bustest::SessionEnvironment {
 public:
  Session() : SessionEnvironment("vvbroker-test", kWithBus) {}

 protected:
  void prepareFolders() override {
    // The catalogs' registry, settled before the bus starts, so that the
    // broker reads the same one.
    msxtest::usePrivateRegistry();
    g_catalog = new msxtest::Catalog("ViewLocal", root() + "/catalog");
    g_catalog->cacheSystemProperties();
    // Three reports of the local index, one of them dated after the present.
    const struct {
      const char* path;
      int year;
      const char* text;
    } rows[] = {{"/docs/old.txt", 2010, "annual report"},
                {"/docs/recent.txt", 2024, "report recent"},
                {"/docs/planned.txt", 2090, "planned report"},
                {"/docs/memo.txt", 2024, "memo only"}};
    for (const auto& r : rows) {
      msxtest::Document d;
      d.path = r.path;
      d.write = msxtest::ticks(r.year, 3, 15, 9, 30);
      d.contents = r.text;
      d.values = {msxtest::text(msxtest::kLumoraSet, 3, "text/plain"),
                  msxtest::text(msxtest::kLumoraSet, 11, std::string("Title of ") + r.path)};
      g_catalog->add(d);
    }
    const std::string data = root() + "/data/Brevimark/Lumora";
    const std::string state = root() + "/state/Brevimark/Lumora";
    fs::create_directories(data);
    fs::create_directories(state);
    // Four server elements, one of them inside another's client settings.
    bustest::writeFile(data + "/user.xml",
                       "<properties><servers>"
                       "<server protocol='ci' local='true' default='true'><name>My Computer</name>"
                       "<password>hidden</password><client-xml><server><name>Inner</name></server>"
                       "</client-xml></server>"
                       "<server protocol='jabber' presence='available'><name>Production</name></server>" +
                           soapServer("Remote", http().port()) +
                           "</servers><CIS><catalogs><catalog catalog-type='local' catalog-name='ViewLocal'/>"
                           "</catalogs></CIS></properties>");
    bustest::writeFile(state + "/system.xml", "<properties><user name='tester'/></properties>");
  }
  void setUpSession() override {
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, getProductRegistryPath().c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                    &key, nullptr);
    const char yes[] = "yes";
    RegSetValueExW(key, "configured", 0, REG_SZ, reinterpret_cast<const BYTE*>(yes), sizeof yes);
    RegCloseKey(key);
    std::string err;
    ASSERT_TRUE(bustest::registerServer(built("settings/qorProperties"), &err)) << err;
  }
};
const auto* const session [[maybe_unused]] = ::testing::AddGlobalTestEnvironment(new Session);

HANDLE g_tray = nullptr;

// The broker serves only while the tray program's mutex exists.
void registerBroker() {
  if (!g_tray) g_tray = CreateMutexW(nullptr, FALSE, "Global\\QOR_Lumora_UI_Running");
  std::string err;
  ASSERT_TRUE(bustest::registerServer(built("broker/qorLumora"), &err)) << err;
}

struct Seen {
  int code;
  const CDocumentStream* stream;
  CStatusEntryArray status;
  bool hadStatus;
  // What the stream held when its event came (read while the event held it).
  int count = -1;
  std::string firstStatus;
};

// A view thread that records every run event, keeping the streams it was
// handed as a view would, or dropping each once it has read it.
class TestView {
 public:
  explicit TestView(bool keepStreams = true)
      : loop_(
            [this, keepStreams](const SDL_Event& event) {
              CUserEvent* record = userEventOf(event);
              if (!record) return;
              {
                std::lock_guard<std::mutex> hold(lock_);
                auto* stream = static_cast<CDocumentStream*>(record->payload);
                auto* status = reinterpret_cast<CStatusEntryArray*>(record->value2);
                seen_.push_back({record->code, stream, status ? *status : CStatusEntryArray(), status != nullptr, -1, ""});
                if (stream) {
                  seen_.back().count = stream->getCount();
                  const CStatusEntryArray held = stream->getStatus();
                  if (held.count() > 0) seen_.back().firstStatus = held.at(0).status;
                  if (keepStreams) kept_.emplace_back(stream);
                }
              }
              releaseSearchEvent(event);
              changed_.notify_all();
            },
            false),
        thread_([this] { loop_.run(); }) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (loop_.threadId() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  }
  ~TestView() {
    loop_.quit(0);
    thread_.join();
  }
  // Waits for `count` events with code 3.
  bool waitForDone(int count, std::chrono::seconds bound = 60s) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, bound, [&] {
      int done = 0;
      for (const Seen& s : seen_) done += s.code == USER_EVENT_SEARCH_DONE;
      return done >= count;
    });
  }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> hold(lock_);
    return seen_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
  std::vector<CStreamRef> kept_;
  CViewLoop loop_;
  std::thread thread_;
};

class BrokerRunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_NOPARACHUTE), 0) << SDL_GetError();
  }
  static void TearDownTestSuite() { SDL_Quit(); }
  void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK); }
  void TearDown() override {
    CRosterDocument::release();
    CoUninitialize();
  }
};

TEST_F(BrokerRunTest, TheRosterCountsEveryServerAndLoadsAnewAfterRelease) {
  // No broker: an empty roster.
  CRosterDocument* first = CRosterDocument::get();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->countServers(), 0);
  registerBroker();
  // Loaded once: the broker that came meanwhile is not asked.
  EXPECT_EQ(CRosterDocument::get(), first);
  EXPECT_EQ(CRosterDocument::get()->countServers(), 0);
  CRosterDocument::release();
  EXPECT_EQ(CRosterDocument::get()->countServers(), 4);
}

// An order naming a server the broker does not know cannot be given to
// its servers: the run keeps its stream, marks the server "Search Error"
// and ends with event 3; the data stream thread ends.
TEST_F(BrokerRunTest, AnOrderTheWaitressRefusesEndsItsRunWithASearchError) {
  registerBroker();
  TestView view;
  IWaitressPtr waitress;
  ASSERT_EQ(waitress.CreateInstance(CLSID_Waitress, nullptr, CLSCTX_ALL), S_OK);
  IOrderPtr order;
  ASSERT_EQ(order.CreateInstance(CLSID_order, nullptr, CLSCTX_ALL), S_OK);
  ASSERT_EQ(order->put_request("<request><command name='Search'><parameter name='query' value='x'/>"
                               "<order version='2'><hit-list><term>x</term></hit-list></order></command>"
                               "<servers><name>Nowhere</name></servers></request>"),
            S_OK);
  CDaemon::ThreadHandles handles;
  auto* thread = new CDataStreamThread(waitress.GetInterfacePtr(), order.GetInterfacePtr());
  ASSERT_NE(thread->start(&handles), 0u);
  ASSERT_TRUE(view.waitForDone(1));
  EXPECT_TRUE(CDaemon::stop(&handles, 30000, false));
  CDaemon::closeHandles(&handles);

  std::vector<Seen> seen = view.seen();
  std::vector<int> codes;
  for (const Seen& s : seen) codes.push_back(s.code);
  EXPECT_EQ(codes, (std::vector<int>{USER_EVENT_NEW_STREAM, USER_EVENT_SERVER_STATUS, USER_EVENT_SEARCH_DONE}));
  ASSERT_EQ(seen.size(), 3u);
  ASSERT_TRUE(seen[1].hadStatus);
  ASSERT_EQ(seen[1].status.count(), 1);
  EXPECT_EQ(seen[1].status.at(0).name, "Nowhere");
  EXPECT_EQ(seen[1].status.at(0).status, "In Progress");
  EXPECT_EQ(seen[1].status.at(0).count, -1);
  ASSERT_NE(seen[2].stream, nullptr);
  EXPECT_EQ(seen[2].stream, seen[1].stream);
  // The view still holds the stream: it is whole after its run ended.
  CDocumentStream* stream = const_cast<CDocumentStream*>(seen[2].stream);
  EXPECT_EQ(stream->getStatus().at(0).status, "Search Error");
  EXPECT_EQ(stream->getCount(), 0);
  EXPECT_EQ(stream->hitTerms, std::vector<std::string>{"x"});
}

IOrderPtr searchOrder(const std::string& server, const std::string& second = {}) {
  IOrderPtr order;
  EXPECT_EQ(order.CreateInstance(CLSID_order, nullptr, CLSCTX_ALL), S_OK);
  std::string request = buildSearchRequest("report");
  const std::string servers = "<servers><name>My Computer</name><name>Production</name></servers>";
  request.replace(request.find(servers), servers.size(),
                  "<servers><name>" + server + "</name>" + (second.empty() ? "" : "<name>" + second + "</name>") +
                      "</servers>");
  EXPECT_EQ(order->put_request(request), S_OK);
  return order;
}

std::vector<int> codesOf(const std::vector<Seen>& seen) {
  std::vector<int> codes;
  for (const Seen& s : seen) codes.push_back(s.code);
  return codes;
}

// An order on a SOAP server: one status entry, events 1 and 2 for each
// status of the waitress and 3 at the end; the server's count at
// "Complete" (read inside the SOAP server's "shuttle-response"); the
// current document the first one not after the present (one server's
// response is not merged, so its documents keep the server's order).
TEST_F(BrokerRunTest, AnOrderRunsToItsEndThroughTheWaitress) {
  registerBroker();
  TestView view;
  IWaitressPtr waitress;
  ASSERT_EQ(waitress.CreateInstance(CLSID_Waitress, nullptr, CLSCTX_ALL), S_OK);
  IOrderPtr order = searchOrder("Remote");
  CDaemon::ThreadHandles handles;
  auto* thread = new CDataStreamThread(waitress.GetInterfacePtr(), order.GetInterfacePtr());
  ASSERT_NE(thread->start(&handles), 0u);
  ASSERT_TRUE(view.waitForDone(1));
  EXPECT_TRUE(CDaemon::stop(&handles, 30000, false));
  CDaemon::closeHandles(&handles);

  const std::vector<Seen> seen = view.seen();
  const std::vector<int> codes = codesOf(seen);
  ASSERT_GE(codes.size(), 5u);
  EXPECT_EQ(codes.front(), USER_EVENT_NEW_STREAM);
  EXPECT_EQ(codes[1], USER_EVENT_SERVER_STATUS);
  EXPECT_EQ(codes.back(), USER_EVENT_SEARCH_DONE);
  // Between them, pairs of 1 and 2, one pair per status.
  ASSERT_EQ((codes.size() - 3) % 2, 0u) << ::testing::PrintToString(codes);
  for (size_t i = 2; i + 1 < codes.size(); i += 2) {
    EXPECT_EQ(codes[i], USER_EVENT_SERVER_STATUS);
    EXPECT_EQ(codes[i + 1], USER_EVENT_STREAM_CHANGED);
  }
  BSTR response;
  ASSERT_EQ(order->get_response(&response), S_OK);
  SCOPED_TRACE(response);
  const Seen& last = seen[codes.size() - 3];
  ASSERT_EQ(last.status.count(), 1);
  EXPECT_EQ(last.status.at(0).name, "Remote");
  EXPECT_EQ(last.status.at(0).status, "Complete");
  EXPECT_EQ(last.status.at(0).count, 5);
  CDocumentStream* stream = const_cast<CDocumentStream*>(seen.back().stream);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->getCount(), 2);
  EXPECT_EQ(stream->getProperty(0, "url"), "http://remote/a");
  EXPECT_EQ(stream->getProperty(-1, "url"), "http://remote/b");
  EXPECT_EQ(stream->hitTerms, std::vector<std::string>{});
}

// A view that drops each stream as soon as it has read it, as one replaced
// by a newer search does: the run's own reference keeps the stream whole
// until the run ends, so every later event reads it whole (the address
// sanitizer build sees any write after the last reference went, and a
// stream never freed).
TEST_F(BrokerRunTest, AStreamItsViewDroppedStaysWholeUntilItsRunEnds) {
  registerBroker();
  TestView view(false);
  IWaitressPtr waitress;
  ASSERT_EQ(waitress.CreateInstance(CLSID_Waitress, nullptr, CLSCTX_ALL), S_OK);
  IOrderPtr order = searchOrder("Remote");
  CDaemon::ThreadHandles handles;
  auto* thread = new CDataStreamThread(waitress.GetInterfacePtr(), order.GetInterfacePtr());
  ASSERT_NE(thread->start(&handles), 0u);
  ASSERT_TRUE(view.waitForDone(1));
  EXPECT_TRUE(CDaemon::stop(&handles, 30000, false));
  CDaemon::closeHandles(&handles);

  const std::vector<Seen> seen = view.seen();
  SCOPED_TRACE(::testing::PrintToString(codesOf(seen)));
  ASSERT_GE(seen.size(), 5u);
  EXPECT_EQ(seen.front().code, USER_EVENT_NEW_STREAM);
  EXPECT_EQ(seen.back().code, USER_EVENT_SEARCH_DONE);
  // Event 0 announces the run; every later one carries its stream.
  for (size_t i = 1; i < seen.size(); ++i) {
    ASSERT_NE(seen[i].stream, nullptr) << i;
    EXPECT_EQ(seen[i].stream, seen[1].stream) << i;
  }
  // Written after the view had dropped it, and still whole at the end.
  EXPECT_EQ(seen.back().count, 2);
  EXPECT_EQ(seen.back().firstStatus, "Complete");
}

// The content index ("My Computer") and a SOAP server: one status entry
// each, in the order's order, both "Complete" with their counts; events 1
// and 2 for each status, 3 at the end; the merged documents newest first,
// the current one the newest not after the present.
TEST_F(BrokerRunTest, TheContentIndexAndASoapServerAnswerOneOrder) {
  registerBroker();
  TestView view;
  IWaitressPtr waitress;
  ASSERT_EQ(waitress.CreateInstance(CLSID_Waitress, nullptr, CLSCTX_ALL), S_OK);
  IOrderPtr order = searchOrder("My Computer", "Remote");
  CDaemon::ThreadHandles handles;
  ASSERT_NE((new CDataStreamThread(waitress.GetInterfacePtr(), order.GetInterfacePtr()))->start(&handles), 0u);
  ASSERT_TRUE(view.waitForDone(1));
  EXPECT_TRUE(CDaemon::stop(&handles, 30000, false));
  CDaemon::closeHandles(&handles);

  const std::vector<Seen> seen = view.seen();
  const std::vector<int> codes = codesOf(seen);
  ASSERT_GE(codes.size(), 5u);
  EXPECT_EQ(codes.front(), USER_EVENT_NEW_STREAM);
  EXPECT_EQ(codes[1], USER_EVENT_SERVER_STATUS);
  EXPECT_EQ(codes.back(), USER_EVENT_SEARCH_DONE);
  ASSERT_EQ((codes.size() - 3) % 2, 0u) << ::testing::PrintToString(codes);
  for (size_t i = 2; i + 1 < codes.size(); i += 2) {
    EXPECT_EQ(codes[i], USER_EVENT_SERVER_STATUS);
    EXPECT_EQ(codes[i + 1], USER_EVENT_STREAM_CHANGED);
  }
  BSTR response;
  ASSERT_EQ(order->get_response(&response), S_OK);
  SCOPED_TRACE(response);
  const Seen& last = seen[codes.size() - 3];
  ASSERT_EQ(last.status.count(), 2);
  EXPECT_EQ(last.status.at(0).name, "My Computer");
  EXPECT_EQ(last.status.at(0).status, "Complete");
  EXPECT_EQ(last.status.at(0).count, 3);
  EXPECT_EQ(last.status.at(1).name, "Remote");
  EXPECT_EQ(last.status.at(1).status, "Complete");
  EXPECT_EQ(last.status.at(1).count, 5);
  CDocumentStream* stream = const_cast<CDocumentStream*>(seen.back().stream);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->getCount(), 5);
  const char* const urls[] = {"/docs/planned.txt", "http://remote/b", "/docs/recent.txt", "http://remote/a",
                              "/docs/old.txt"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(stream->getProperty(1 - i, "url"), urls[i]) << i;
  EXPECT_EQ(stream->getStreamSize(), 8);
}

// The desktop as the documents use it: what they open and explore.
class RecordingShell : public CViewShell {
 public:
  std::vector<std::string> used;
  bool openDocument(const std::string& path) override {
    used.push_back(path);
    return true;
  }
  void exploreDocument(const std::string& path) override { used.push_back(path); }
  void openAddress(const std::string& address) override { used.push_back(address); }
  void showError(const std::string&) override {}
};

// An answer shaped to pass for this computer's, through the broker to the
// view: its documents are the remote's, whatever it nested or claimed;
// they open nothing here, leave on no delete, link to no file, and a
// selection holding one gets no menu (so neither the menu's nor the
// Delete key's delete); the stream's size is the merge's count.
TEST_F(BrokerRunTest, AnAnswerShapedAsThisComputersGivesTheViewRemoteDocuments) {
  registerBroker();
  const std::string home = bustest::SessionEnvironment::root() + "/home";
  fs::create_directories(home + "/mail/01");
  {
    std::lock_guard<std::mutex> hold(g_hostileLock);
    g_homeFile = home + "/own.txt";
    g_mailStub = home + "/mail/01/rx1.qzm";
  }
  bustest::writeFile(g_homeFile, "the user's own");
  bustest::writeFile(g_mailStub, "a message of the user's");
  TestView view;
  IWaitressPtr waitress;
  ASSERT_EQ(waitress.CreateInstance(CLSID_Waitress, nullptr, CLSCTX_ALL), S_OK);
  IOrderPtr order = searchOrder("My Computer", "Remote");
  CDaemon::ThreadHandles handles;
  ASSERT_NE((new CDataStreamThread(waitress.GetInterfacePtr(), order.GetInterfacePtr()))->start(&handles), 0u);
  ASSERT_TRUE(view.waitForDone(1));
  EXPECT_TRUE(CDaemon::stop(&handles, 30000, false));
  CDaemon::closeHandles(&handles);
  {
    std::lock_guard<std::mutex> hold(g_hostileLock);
    g_homeFile.clear();
  }
  BSTR response;
  ASSERT_EQ(order->get_response(&response), S_OK);
  SCOPED_TRACE(response);
  CDocumentStream* stream = const_cast<CDocumentStream*>(view.seen().back().stream);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->getStreamSize(), 2147483647);

  // Each document alone: whether it takes a menu (the menu's and the
  // Delete key's road), and what opening it opens.
  RecordingShell shell;
  setViewShell(&shell);
  setCurrentStream(stream);
  std::vector<std::string> kinds;
  int nested = -1, local = -1;
  for (int i = 0; i < stream->getCount(); ++i) {
    std::unique_ptr<CResultDocument> d(stream->getDocumentAt(i));
    ASSERT_TRUE(d);
    selection().selected = {i};
    const bool menu = !selection().getTargets(stream).empty();
    if (d->getTitle() == "Nested") nested = i;
    if (menu && local < 0) local = i;
    d->open();
    // A thumbnail of this computer's is of its own file, made by path.
    if (!menu) EXPECT_EQ(d->getThumbnailFile(), "") << d->getTitle();
    kinds.push_back(d->getTitle() + (menu ? ":menu" : ":none"));
  }
  setViewShell(nullptr);
  std::sort(kinds.begin(), kinds.end());
  // The two without meta-data are shown as the remote's, untitled.
  EXPECT_EQ(kinds, (std::vector<std::string>{"Claimed:none", "Nested:none", "No Title:none", "No Title:none",
                                             "Title of /docs/old.txt:menu",
                                             "Title of /docs/planned.txt:menu", "Title of /docs/recent.txt:menu"}));
  EXPECT_EQ(std::count(shell.used.begin(), shell.used.end(), home + "/own.txt") +
                std::count(shell.used.begin(), shell.used.end(), home + "/mail/01/rx1.qzm"),
            0);
  ASSERT_GE(nested, 0);
  ASSERT_GE(local, 0);

  // The host's menu, of a remote document alone or beside a local one.
  const struct {
    std::vector<int> selected;
    bool menu;
  } selections[] = {{{local}, true}, {{nested}, false}, {{local, nested}, false}};
  for (const auto& s : selections) {
    SCOPED_TRACE(s.selected.size());
    selection().selected = s.selected;
    EXPECT_EQ(selection().getTargets(stream).empty(), !s.menu);
    publishMenuTargets();
    if (!s.menu) EXPECT_EQ(CLumoraXViewImpl(nullptr).getContextMenuHelper(), nullptr);
  }
  selection().selected.clear();
  setCurrentStream(nullptr);
  EXPECT_TRUE(fs::exists(home + "/own.txt"));
  EXPECT_TRUE(fs::exists(home + "/mail/01/rx1.qzm"));
}

// Two orders in quick succession: both run to their servers; once the
// second has started, only it raises events.
TEST_F(BrokerRunTest, OfTwoOrdersOnlyTheSecondRaisesEventsOnceItStarted) {
  registerBroker();
  TestView view;
  IWaitressPtr first;
  IWaitressPtr second;
  ASSERT_EQ(first.CreateInstance(CLSID_Waitress, nullptr, CLSCTX_ALL), S_OK);
  ASSERT_EQ(second.CreateInstance(CLSID_Waitress, nullptr, CLSCTX_ALL), S_OK);
  const int before = g_shuttles;
  CDaemon::ThreadHandles handles[2];
  IOrderPtr orders[2] = {searchOrder("Remote"), searchOrder("Remote")};
  ASSERT_NE((new CDataStreamThread(first.GetInterfacePtr(), orders[0].GetInterfacePtr()))->start(&handles[0]), 0u);
  ASSERT_NE((new CDataStreamThread(second.GetInterfacePtr(), orders[1].GetInterfacePtr()))->start(&handles[1]), 0u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(CDaemon::stop(&handles[i], 20000, false)) << i << " " << ::testing::PrintToString(codesOf(view.seen()));
    CDaemon::closeHandles(&handles[i]);
  }
  ASSERT_TRUE(view.waitForDone(1));
  EXPECT_EQ(g_shuttles - before, 2);
  const std::vector<Seen> seen = view.seen();
  // The stream of the run that started last.
  const CDocumentStream* newest = currentXmlStream();
  ASSERT_NE(newest, nullptr);
  size_t started = seen.size();
  for (size_t i = 0; i < seen.size(); ++i) {
    if (seen[i].stream == newest) {
      started = i;
      break;
    }
  }
  ASSERT_LT(started, seen.size());
  for (size_t i = started; i < seen.size(); ++i) {
    if (seen[i].stream) {
      EXPECT_EQ(seen[i].stream, newest) << i << " " << ::testing::PrintToString(codesOf(seen));
    }
  }
  EXPECT_EQ(seen.back().code, USER_EVENT_SEARCH_DONE);
  EXPECT_EQ(seen.back().stream, newest);
}

// A search of the view's own, through the shared waitress: the template's
// two servers each get a status entry and the run ends with event 3,
// whatever the servers answer.
TEST_F(BrokerRunTest, ASearchOfItsOwnRunsTheTemplatesServers) {
  registerBroker();
  TestView view;
  IWaitressPtr waitress;
  ASSERT_EQ(waitress.CreateInstance(CLSID_Waitress, nullptr, CLSCTX_ALL), S_OK);
  CStreamRef stream = CStreamRef::adopt(createSearchStream("report", waitress.GetInterfacePtr()));
  ASSERT_TRUE(stream);
  ASSERT_TRUE(view.waitForDone(1));
  const CStatusEntryArray status = stream->getStatus();
  ASSERT_EQ(status.count(), 2);
  EXPECT_EQ(status.at(0).name, "My Computer");
  EXPECT_EQ(status.at(1).name, "Production");
  EXPECT_EQ(view.seen().back().stream, stream.get());
}

}  // namespace
