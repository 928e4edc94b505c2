#include "runtime/pipeclients.h"

#include "runtime/testing/fetchserver.h"
#include "runtime/utf16.h"
#include "temp_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// `units` UTF-16LE code units from the start of `bytes`.
std::u16string utf16At(const std::string& bytes, size_t units) {
  std::u16string out;
  for (size_t i = 0; i < units; ++i)
    out.push_back(char16_t(uint8_t(bytes[2 * i]) | uint8_t(bytes[2 * i + 1]) << 8));
  return out;
}

uint32_t le32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

using FakeServer = fetchtest::FetchServer;

TEST(PipeClient, PacketBytesSitAtTheirOffsets) {
  FakeServer server(kMessageServerPipe, kMessageServerReadyEvent, FakeServer::Answer::kWriteResult);
  ASSERT_TRUE(server.ok());
  // "é" is one UTF-16 unit, U+1F600 two (a surrogate pair).
  const std::string key = "/stubs/\xC3\xA9t\xC3\xA9\xF0\x9F\x98\x80.qzm";
  const std::string path = "/tmp/out.eml";
  CMessageServerClient client;
  EXPECT_EQ(client.get(key, path, true, 0), S_OK);
  ASSERT_EQ(server.received().size(), 1u);
  const std::string p = server.received()[0];
  const auto* b = reinterpret_cast<const unsigned char*>(p.data());

  const std::u16string key16 = utf8ToUtf16(key);
  ASSERT_EQ(key16.size(), 16u);
  for (size_t i = 0; i < key16.size(); ++i) {
    EXPECT_EQ(b[2 * i], key16[i] & 0xFF) << i;
    EXPECT_EQ(b[2 * i + 1], key16[i] >> 8) << i;
  }
  EXPECT_EQ(b[0], '/');
  EXPECT_EQ(b[1], 0);
  EXPECT_EQ(b[14], 0xE9);  // "é" at unit 7
  EXPECT_EQ(b[15], 0x00);
  EXPECT_EQ(b[20], 0x3D);  // U+1F600 = D83D DE00 at units 10 and 11, little-endian
  EXPECT_EQ(b[21], 0xD8);
  EXPECT_EQ(b[22], 0x00);
  EXPECT_EQ(b[23], 0xDE);
  for (size_t i = 2 * key16.size(); i < 522; ++i) ASSERT_EQ(b[i], 0) << i;
  for (size_t i = 0; i < path.size(); ++i) {
    EXPECT_EQ(b[522 + 2 * i], uint8_t(path[i])) << i;
    EXPECT_EQ(b[522 + 2 * i + 1], 0) << i;
  }
  for (size_t i = 522 + 2 * path.size(); i < 1044; ++i) ASSERT_EQ(b[i], 0) << i;
  EXPECT_EQ(b[1044], 1);
  EXPECT_EQ(b[1045], 0);
  EXPECT_EQ(b[1046], 0);
  EXPECT_EQ(b[1047], 0);
  EXPECT_EQ(le32(b + 1048), uint32_t(E_FAIL));  // preset by the client
  // The reply came back into the client object itself.
  EXPECT_EQ(le32(client.bytes() + 1048), uint32_t(S_OK));

  // complete = 0 is a zero byte.
  EXPECT_EQ(client.get(key, path, false, 0), S_OK);
  ASSERT_EQ(server.received().size(), 2u);
  EXPECT_EQ(uint8_t(server.received()[1][1044]), 0);
}

TEST(PipeClient, ResultComesFromTheReply) {
  struct Case {
    FakeServer::Answer answer;
    HRESULT written;
    HRESULT expected;
  } cases[] = {
      {FakeServer::Answer::kWriteResult, S_OK, S_OK},
      {FakeServer::Answer::kWriteResult, HRESULT(0x80040154u), HRESULT(0x80040154u)},
      {FakeServer::Answer::kLeaveResult, S_OK, E_FAIL},
      {FakeServer::Answer::kShortReply, S_OK, HRESULT(0x8007000Du)},
  };
  for (const Case& c : cases) {
    FakeServer server(kMessageServerPipe, kMessageServerReadyEvent, c.answer, c.written);
    ASSERT_TRUE(server.ok());
    CMessageServerClient client;
    EXPECT_EQ(client.get("/stubs/a.qzm", "/tmp/a.eml", true, 0), c.expected)
        << int(c.answer) << " " << c.written;
  }
}

TEST(PipeClient, EmptyKeyAndPathAskForARelease) {
  FakeServer server(kPimServerPipe, kPimServerReadyEvent, FakeServer::Answer::kWriteResult);
  ASSERT_TRUE(server.ok());
  CPimServerClient client;
  // The pipe's own wait, as the product's callers ask: a wait of 1 ms ran
  // out whenever the server's thread had set its ready event and not yet
  // begun to wait for a client.
  EXPECT_EQ(client.get("", "", false, 0), S_OK);
  ASSERT_EQ(server.received().size(), 1u);
  const std::string p = server.received()[0];
  for (size_t i = 0; i < 1048; ++i) ASSERT_EQ(p[i], 0) << i;
}

TEST(PipeClient, AServerThatDoesNotRunGivesATimeOutNotAHang) {
  for (int kind = 0; kind < 2; ++kind) {
    const auto start = std::chrono::steady_clock::now();
    HRESULT hr = kind == 0 ? CMessageServerClient().get("/stubs/a.qzm", "/tmp/a", true, 0, 200)
                           : CPimServerClient().get("/stubs/a.qzcontact", "/tmp/a", true, 0, 200);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(hr, HRESULT_FROM_WIN32(WAIT_TIMEOUT)) << kind;
    EXPECT_EQ(hr, HRESULT(0x80070102u));
    EXPECT_GE(waited, std::chrono::milliseconds(150));
    EXPECT_LT(waited, std::chrono::seconds(5));
  }
  // A PIM server does not answer the message client.
  FakeServer pim(kPimServerPipe, kPimServerReadyEvent, FakeServer::Answer::kWriteResult);
  EXPECT_EQ(CMessageServerClient().get("/stubs/a.qzm", "/tmp/a", true, 0, 200), HRESULT(0x80070102u));
  EXPECT_EQ(CPimServerClient().get("/stubs/a.qzcontact", "/tmp/a", true, 0, 2000), S_OK);
}

TEST(PipeClient, TextsThatDoNotFitAreRefusedNotCut) {
  FakeServer server(kMessageServerPipe, kMessageServerReadyEvent, FakeServer::Answer::kWriteResult);
  ASSERT_TRUE(server.ok());
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
  struct Case {
    std::string key;
    std::string path;
    HRESULT expected;
  } cases[] = {
      {std::string(260, 'k'), "/tmp/a", S_OK},
      {"/stubs/a.qzm", std::string(260, 'p'), S_OK},
      {std::string(261, 'k'), "/tmp/a", E_INVALIDARG},
      {"/stubs/a.qzm", std::string(261, 'p'), E_INVALIDARG},
      {std::string(258, 'k') + emoji, "/tmp/a", S_OK},
      {std::string(259, 'k') + emoji, "/tmp/a", E_INVALIDARG},
  };
  size_t served = 0;
  for (const Case& c : cases) {
    CMessageServerClient client;
    // A refusal must not wait and must not use up the server's ready signal:
    // the next call is served at once.
    EXPECT_EQ(client.get(c.key, c.path, true, 0, 2000), c.expected) << c.key.size() << "/" << c.path.size();
    if (c.expected == S_OK) {
      ++served;
      ASSERT_EQ(server.received().size(), served);
      const std::string p = server.received().back();
      const std::u16string key16 = utf8ToUtf16(c.key);
      // The whole key arrived, its terminating zero in the field's last unit at most.
      EXPECT_EQ(utf16ToUtf8(utf16At(p, key16.size())), c.key);
      EXPECT_EQ(p[2 * key16.size()], 0);
      EXPECT_EQ(p[2 * key16.size() + 1], 0);
    }
  }
  EXPECT_EQ(server.received().size(), served);
}

// The server signals its turn before it waits for a client again; a release
// whose 1 ms call comes too early must not use that turn up, or the owner's
// stop (which sends releases until the thread ends) waits for ever.
TEST(PipeClient, ACallThatNeverReachesTheServerGivesItsTurnBack) {
  HANDLE pipe = CreateNamedPipeW(kPimServerPipe, PIPE_ACCESS_DUPLEX,
                                 PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 1052,
                                 1052, NMPWAIT_WAIT_FOREVER, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  // Served once and disconnected: the instance listens again only at the
  // server's next ConnectNamedPipe, which has not come yet.
  HANDLE first = CreateFileW(kPimServerPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  CloseHandle(first);
  ASSERT_TRUE(DisconnectNamedPipe(pipe));
  HANDLE ready = CreateEventW(nullptr, FALSE, FALSE, kPimServerReadyEvent);
  ASSERT_NE(ready, nullptr);
  ASSERT_TRUE(SetEvent(ready));

  const HRESULT hr = CPimServerClient().get("", "", false, 1, 2000);
  EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_SEM_TIMEOUT));
  EXPECT_EQ(WaitForSingleObject(ready, 0), DWORD(WAIT_OBJECT_0));

  // With the server waiting again, the next release gets through.
  std::thread server([pipe] {
    if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
    unsigned char packet[1052];
    DWORD n = 0;
    if (ReadFile(pipe, packet, sizeof packet, &n, nullptr) && n == sizeof packet) {
      memset(packet + 1048, 0, 4);
      WriteFile(pipe, packet, sizeof packet, &n, nullptr);
    }
  });
  ASSERT_TRUE(SetEvent(ready));
  EXPECT_EQ(CPimServerClient().get("", "", false, NMPWAIT_WAIT_FOREVER, 10000), S_OK);
  server.join();
  CloseHandle(ready);
  CloseHandle(pipe);
}

}  // namespace

int main(int argc, char** argv) {
  // The pipe and event names are fixed: each test program gets a runtime
  // folder of its own so that programs running at once do not meet.
  static TempFolder folder;
  const std::string run = folder / "run";
  mkdir(run.c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
