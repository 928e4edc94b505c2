// The view against the real broker on a private bus: the server roster and
// order runs through the waitress on a data stream thread, with the run's
// user events taken on a test view thread.
#include "visualview/host/roster.h"
#include "visualview/host/searchrun.h"
#include "visualview/host/viewloop.h"
#include "visualview/host/orderrequest.h"

#include "platform/com/com.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/win/kernel.h"
#include "platform/win/registry.h"
#include "runtime/registrykey.h"
#include "visualview/toolkit/dirtyregion.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string built(const std::string& relativePath) { return std::string(LUMORA_BUILD_DIR) + "/" + relativePath; }

// The settings server only: each test registers the broker when it wants it.
class Session : public bustest::SessionEnvironment {
 public:
  Session() : SessionEnvironment("vvbroker-test", kWithBus) {}

 protected:
  void prepareFolders() override {
    const std::string data = root() + "/data/Brevimark/Lumora";
    const std::string state = root() + "/state/Brevimark/Lumora";
    fs::create_directories(data);
    fs::create_directories(state);
    // Three server elements, one of them inside another's client settings.
    bustest::writeFile(data + "/user.xml",
                       "<properties><servers>"
                       "<server protocol='ci' local='true' default='true'><name>My Computer</name>"
                       "<password>hidden</password><client-xml><server><name>Inner</name></server>"
                       "</client-xml></server>"
                       "<server protocol='jabber' presence='available'><name>Production</name></server>"
                       "</servers></properties>");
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
};

// A view thread that records every run event, keeping the streams it was
// handed as a view would.
class TestView {
 public:
  TestView()
      : loop_(
            [this](const SDL_Event& event) {
              CUserEvent* record = userEventOf(event);
              if (!record) return;
              {
                std::lock_guard<std::mutex> hold(lock_);
                auto* stream = static_cast<CDocumentStream*>(record->payload);
                auto* status = reinterpret_cast<CStatusEntryArray*>(record->value2);
                seen_.push_back({record->code, stream, status ? *status : CStatusEntryArray(), status != nullptr});
                if (stream) kept_.emplace_back(stream);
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
  EXPECT_EQ(CRosterDocument::get()->countServers(), 3);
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

}  // namespace
