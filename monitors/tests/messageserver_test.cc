// The message server in this process over the real settings servers, the
// XML mail store of the session and the stand-in sessions of
// mail_support.h, driven through the pipe by the real pipe client and by
// packets of other sizes. The idle release is shortened by its test
// setting.
#include "mail_support.h"
#include "monitors/qorMail/mailmanager.h"
#include "monitors/qorMail/mailmonitor.h"
#include "monitors/qorMail/messageserver.h"
#include "monitors/qorMail/mailstorefactory.h"
#include "monitors/workerslot.h"
#include "platform/win/pipe.h"
#include "runtime/logger.h"
#include "runtime/pipeclients.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

namespace fs = std::filesystem;
using mailtest::Message;

namespace {

const std::string kMore =
    "<CIS><catalogs><catalog catalog-type='email' paused='true'/></catalogs></CIS>"
    "<email rescan-catalog='false' test-session-release='400'/>";

// A raw exchange of `size` bytes; the Win32 error, 0 for a reply.
DWORD sendRaw(size_t size) {
  std::vector<unsigned char> request(size, 0);
  std::vector<unsigned char> reply(CFetchRequestClient::kPacketSize);
  DWORD read = 0;
  if (CallNamedPipeW(kMessageServerPipe, request.data(), DWORD(size), reply.data(),
                     DWORD(reply.size()), &read, 10000))
    return 0;
  return GetLastError();
}

class MessageServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ASSERT_NO_FATAL_FAILURE(mailtest::useMailSession(mailtest::systemSettings("xml", kMore), true));
    static const bool registered = [] {
      // A second client: Simple MAPI's session class is the same stand-in.
      HKEY key = nullptr;
      EXPECT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, "QORMailSession.SimpleMAPISession\\CLSID", 0,
                                nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                                nullptr),
                ERROR_SUCCESS);
      const std::string text = "{4F346073-3566-11D7-B3F8-00D009EF4932}";
      RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                     DWORD(text.size() + 1));
      RegCloseKey(key);
      CLSID mapi{};
      EXPECT_EQ(CLSIDFromProgID("QORMailSession.SimpleMAPISession", &mapi), S_OK);
      mailtest::serve<mailtest::CFakeMailSession>(mapi);
      return true;
    }();
    (void)registered;
    mailtest::mailbox().reset();
    {
      std::lock_guard<std::mutex> hold(mailtest::clients().lock);
      mailtest::clients().supported = {"Microsoft Outlook", "Outlook Express"};
      mailtest::clients().enabled = "Microsoft Outlook";
    }
    folder_ = mailtest::emailFolder();
    fs::remove_all(folder_ + ".system");
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    out_ = folder_ + ".out";
    fs::remove_all(out_);
    fs::create_directories(out_);
    factory_ = std::make_unique<CMailStoreFactory>();
    store_ = CMailStoreFactory::getStore();
    ASSERT_NE(store_, nullptr);
    // Logs are written while their folder exists.
    fs::create_directories(getDefaultLogDirectory());
    wakeup_ = CreateEventW(nullptr, TRUE, FALSE, CMailMonitor::kWakeupEventName);
    ResetEvent(wakeup_);
    server_ = new CMessageServer();
    server_->start();
    ASSERT_TRUE(mailtest::waitFor([] { return namedMutexExists(CMessageServer::kBeaconName); }));
  }
  void TearDown() override {
    if (server_) CMessageServer::finish(server_);
    EXPECT_FALSE(namedMutexExists(CMessageServer::kBeaconName));
    CloseHandle(wakeup_);
    factory_.reset();
  }

  // A message in the mailbox with its stub record; the stub's path.
  std::string message(const std::string& id, const std::string& text) {
    {
      std::lock_guard<std::mutex> hold(mailtest::mailbox().lock);
      mailtest::mailbox().messages.push_back({id, 1000.0, false, text});
    }
    const std::string key = CMailStore::messageKey(id, false);
    CLumoraDocument document(key);
    document.setProperty("message-id", id);
    document.setProperty("short-stub", "true");
    store_->insertDocument(document);
    return CMailManager::stubPath(*store_, folder_, key);
  }
  HRESULT get(const std::string& stub, const std::string& savePath, bool complete) {
    CMessageServerClient client;
    return client.get(stub, savePath, complete, 0, 30000);
  }

  std::string folder_;
  std::string out_;
  std::unique_ptr<CMailStoreFactory> factory_;
  CMailStore* store_ = nullptr;
  CMessageServer* server_ = nullptr;
  HANDLE wakeup_ = nullptr;
};

TEST_F(MessageServerTest, ReleasesAndPacketsOfTheWrongSize) {
  const std::string stub = message("<A@H>", "Subject: a\r\n\r\nbody\r\n");
  // All zero, and a key without a save path: releases, answered 0.
  EXPECT_EQ(get("", "", false), S_OK);
  EXPECT_EQ(get(stub, "", true), S_OK);
  EXPECT_EQ(mailtest::mailbox().sessions, 0);
  EXPECT_TRUE(fs::is_empty(out_));
  // One byte short or long: no reply, the client sees the pipe's error.
  EXPECT_NE(sendRaw(1051), 0u);
  EXPECT_NE(sendRaw(1053), 0u);
  // The server goes on.
  EXPECT_EQ(get(stub, out_ + "/a.eml", true), S_OK);
}

// A client that connects and sends nothing is dropped after a while: the
// filters behind it get their answers, and the server still ends.
TEST_F(MessageServerTest, AClientThatSendsNothingIsDropped) {
  const std::string stub = message("<A@H>", "Subject: a\r\n\r\nbody\r\n");
  auto silent = [] {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    mailtest::waitFor([&] {
      pipe = CreateFileW(kMessageServerPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                         OPEN_EXISTING, 0, nullptr);
      return pipe != INVALID_HANDLE_VALUE;
    });
    return pipe;
  };
  HANDLE first = silent();
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  EXPECT_EQ(get(stub, out_ + "/a.eml", true), S_OK);
  EXPECT_EQ(montest::readFile(out_ + "/a.eml"), "Subject: a\r\n\r\nbody\r\n");
  CloseHandle(first);

  HANDLE second = silent();
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  // Detached: a server that never ends must fail the test, not hang it.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([server = std::exchange(server_, nullptr), done] {
    CMessageServer::finish(server);
    done->set_value();
  }).detach();
  EXPECT_EQ(finished.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  CloseHandle(second);
}

// A client that sends its request and never reads the answer is dropped
// after a while: the filters behind it get their answers, and the server
// still ends.
TEST_F(MessageServerTest, AClientThatNeverReadsItsAnswerIsDropped) {
  const std::string stub = message("<A@H>", "Subject: a\r\n\r\nbody\r\n");
  HANDLE deaf = INVALID_HANDLE_VALUE;
  ASSERT_TRUE(mailtest::waitFor([&] {
    deaf = CreateFileW(kMessageServerPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       0, nullptr);
    return deaf != INVALID_HANDLE_VALUE;
  }));
  // A release request: answered at once, and never read.
  const std::vector<unsigned char> request(CFetchRequestClient::kPacketSize, 0);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(deaf, request.data(), DWORD(request.size()), &written, nullptr));
  EXPECT_EQ(get(stub, out_ + "/a.eml", true), S_OK);
  EXPECT_EQ(montest::readFile(out_ + "/a.eml"), "Subject: a\r\n\r\nbody\r\n");
  // Detached: a server that never ends must fail the test, not hang it.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([server = std::exchange(server_, nullptr), done] {
    CMessageServer::finish(server);
    done->set_value();
  }).detach();
  EXPECT_EQ(finished.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  CloseHandle(deaf);
}

TEST_F(MessageServerTest, FetchesWriteTheMessageAndMarkItFiltered) {
  const std::string a = message("<A@H>", "Subject: alpha\r\n\r\nfirst\r\n");
  const std::string b = message("<B@H>", "Subject: beta\r\n\r\nsecond\r\n");
  ASSERT_EQ(get(a, out_ + "/a.eml", false), S_OK);
  EXPECT_EQ(montest::readFile(out_ + "/a.eml"), "Subject: alpha\r\n\r\nfirst\r\n");
  EXPECT_EQ(store_->getFilteredCount(true), 0);
  ASSERT_EQ(get(b, out_ + "/b.eml", true), S_OK);
  EXPECT_EQ(store_->getFilteredCount(true), 1);
  EXPECT_EQ(mailtest::mailbox().fetched,
            (std::vector<std::string>{"<A@H> body", "<B@H> complete"}));
  EXPECT_EQ(mailtest::mailbox().logons, (std::vector<std::string>{"user:quorvand"}));
  // A stub without a record: E_FAIL and nothing written.
  EXPECT_EQ(get(folder_ + "/77/rx77.qzm", out_ + "/c.eml", true), E_FAIL);
  EXPECT_FALSE(fs::exists(out_ + "/c.eml"));
  // The timing log (written while its folder exists) has a line per fetch.
  const std::string csv = montest::readFile(getDefaultLogDirectory() + "/email-performance.csv");
  const std::string aName = fs::path(a).stem();
  EXPECT_NE(csv.find("," + aName + ",a.eml,body only,message/rfc822,"), std::string::npos) << csv;
  EXPECT_NE(csv.find(",b.eml,complete,message/rfc822,"), std::string::npos) << csv;
}

TEST_F(MessageServerTest, AKeyOf260CharactersArrivesWhole) {
  const std::string stub = message("<A@H>", "Subject: long\r\n\r\n");
  const std::string name = fs::path(stub).filename();
  std::string path = folder_ + "/";
  path += std::string(260 - path.size() - name.size() - 1, 'd') + "/" + name;
  ASSERT_EQ(path.size(), 260u);
  EXPECT_EQ(get(path, out_ + "/l.eml", true), S_OK);
  EXPECT_TRUE(fs::exists(out_ + "/l.eml"));
}

TEST_F(MessageServerTest, TheSessionIsRenewedReleasedAndReplaced) {
  const std::string a = message("<A@H>", "x");
  ASSERT_EQ(get(a, out_ + "/a.eml", false), S_OK);
  EXPECT_EQ(mailtest::mailbox().sessions, 1);
  // Connections 2 to 256 keep it; the 257th renews it.
  for (int i = 2; i <= 256; ++i) ASSERT_EQ(get(a, out_ + "/a.eml", false), S_OK) << i;
  EXPECT_EQ(mailtest::mailbox().sessions, 1);
  ASSERT_EQ(get(a, out_ + "/a.eml", false), S_OK);
  EXPECT_EQ(mailtest::mailbox().sessions, 2);
  EXPECT_EQ(mailtest::mailbox().released, 1);
  // Without clients for the idle time, the timer's release drops it.
  EXPECT_TRUE(mailtest::waitFor([] { return mailtest::mailbox().released == 2; }));
  ASSERT_EQ(get(a, out_ + "/a.eml", false), S_OK);
  EXPECT_EQ(mailtest::mailbox().sessions, 3);
  // The user enables another client: the next fetch uses its session.
  {
    std::lock_guard<std::mutex> hold(mailtest::clients().lock);
    mailtest::clients().enabled = "Outlook Express";
  }
  ASSERT_EQ(get(a, out_ + "/a.eml", false), S_OK);
  EXPECT_EQ(mailtest::mailbox().sessions, 4);
  EXPECT_EQ(mailtest::mailbox().released, 3);
  // No client at all: no session, no reply.
  {
    std::lock_guard<std::mutex> hold(mailtest::clients().lock);
    mailtest::clients().enabled = "";
  }
  EXPECT_NE(get(a, out_ + "/a.eml", false), S_OK);
}

TEST_F(MessageServerTest, FiveFailuresInOneSecondEndTheServer) {
  // Five within the same second end it; a second boundary among them
  // starts the count anew, so at most ten are needed.
  int sent = 0;
  while (namedMutexExists(CMessageServer::kBeaconName) && sent < 10) {
    sendRaw(1051);
    ++sent;
    if (sent >= 5)
      mailtest::waitFor([] { return !namedMutexExists(CMessageServer::kBeaconName); }, 1);
  }
  EXPECT_GE(sent, 5);
  EXPECT_TRUE(mailtest::waitFor([] { return !namedMutexExists(CMessageServer::kBeaconName); }));
  // Ending the dead server does not wait for a server that never answers.
  const auto start = std::chrono::steady_clock::now();
  CMessageServer::finish(server_);
  server_ = nullptr;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(MessageServerTest, FourFailuresInOneSecondDoNotEndTheServer) {
  const std::string a = message("<A@H>", "x");
  // All four within one second: begin just after a second starts, again
  // when a slow machine let the second pass among them.
  bool oneSecond = false;
  for (int attempt = 0; attempt < 5 && !oneSecond; ++attempt) {
    const time_t now = time(nullptr);
    while (time(nullptr) == now) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const time_t second = time(nullptr);
    for (int i = 0; i < 4; ++i) sendRaw(1051);
    oneSecond = time(nullptr) == second;
  }
  ASSERT_TRUE(oneSecond) << "four failures never fitted in one second";
  // A server stopped by its guard would no longer answer.
  EXPECT_EQ(get(a, out_ + "/a.eml", false), S_OK);
  EXPECT_TRUE(namedMutexExists(CMessageServer::kBeaconName));
}

TEST_F(MessageServerTest, TheMonitorIsWokenWhenTheFiltersHaveCaughtUp) {
  const std::string a = message("<A@H>", "x");
  for (int i = 0; i < 99; ++i) {
    CLumoraDocument document("rfill" + std::to_string(i));
    document.setProperty("message-id", "fill");
    store_->insertDocument(document);
  }
  // 100 unfiltered, no scan: the mark becomes 100.
  ASSERT_EQ(get(a, out_ + "/a.eml", false), S_OK);
  for (int i = 0; i < 80; ++i) store_->setFiltered("rfill" + std::to_string(i), true);
  ASSERT_EQ(get(a, out_ + "/a.eml", false), S_OK);  // 20 left: not below a fifth
  EXPECT_NE(WaitForSingleObject(wakeup_, 0), WAIT_OBJECT_0);
  store_->setFiltered("rfill80", true);
  ASSERT_EQ(get(a, out_ + "/a.eml", false), S_OK);  // 19
  EXPECT_EQ(WaitForSingleObject(wakeup_, 0), WAIT_OBJECT_0);
  ResetEvent(wakeup_);
  // As many documents as messages: never woken.
  store_->openMessages();
  std::vector<std::string> keys;
  store_->getKeys(keys);
  for (const std::string& key : keys) store_->insertMessage(key.substr(1), 1.0, false);
  for (int i = 0; i < 99; ++i) store_->setFiltered("rfill" + std::to_string(i), false);
  ASSERT_EQ(get(a, out_ + "/a.eml", false), S_OK);
  for (int i = 0; i < 99; ++i) store_->setFiltered("rfill" + std::to_string(i), true);
  ASSERT_EQ(get(a, out_ + "/a.eml", false), S_OK);
  EXPECT_NE(WaitForSingleObject(wakeup_, 0), WAIT_OBJECT_0);
}

}  // namespace
