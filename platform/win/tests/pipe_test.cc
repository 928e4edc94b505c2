/*
 * Exercises named pipes with Win32 signatures that are carried by Unix sockets: message
 * boundaries, instances, overlapped calls, names and the check of the peer's user. The same
 * program plays both sides. A run with child arguments goes from main() to runChild(), which acts
 * as one scripted peer and reports on standard output; any other run sets up its own folders and
 * runs the tests. Tests that need another process start a Child, read its lines to keep in step
 * and check its exit code.
 */
#include "platform/win/pipe.h"

#include "childprocess.h"

#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

using testing_child::Child;

namespace {

// A pipe name of this test.
std::string pipeName(const char* leaf) {
  // The test's name keeps tests apart: InstancesAndWaiting with "many" ends in
  // Test\InstancesAndWaiting\many. There is no current test in a child process, so children are
  // given the finished name as an argument.
  return std::string("\\\\.\\pipe\\Brevimark\\Lumora\\Test\\") +
         ::testing::UnitTest::GetInstance()->current_test_info()->name() + "\\" + leaf;
}

// The timeout given here is the one a client gets when it waits with NMPWAIT_USE_DEFAULT_WAIT.
HANDLE makeServer(const std::string& name, DWORD flags = 0, DWORD instances = 1, DWORD timeout = 0) {
  return CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | flags,
                          PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, instances, 2048,
                          2048, timeout, nullptr);
}

HANDLE openClient(const std::string& name, DWORD flags = 0) {
  return CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags,
                     nullptr);
}

// True only if the whole text was taken in one write.
bool writeText(HANDLE h, const std::string& text) {
  DWORD n = 0;
  return WriteFile(h, text.data(), DWORD(text.size()), &n, nullptr) && n == text.size();
}

// A failure comes back as text, such as "<error 109>" for a broken pipe, so a failed comparison
// shows the reason. A message longer than room also ends up as an error, and its first part is
// dropped.
std::string readText(HANDLE h, DWORD room = 8192) {
  std::string buf(room, '\0');
  DWORD n = 0;
  if (!ReadFile(h, buf.data(), room, &n, nullptr)) return "<error " + std::to_string(GetLastError()) + ">";
  buf.resize(n);
  return buf;
}

// Owns a handle and closes it at the end of the scope. Copying is off, since two owners would
// close it twice.
struct Handle {
  HANDLE h;
  explicit Handle(HANDLE handle) : h(handle) {}
  Handle(const Handle&) = delete;
  ~Handle() {
    // Both failure values are skipped: INVALID_HANDLE_VALUE, as from CreateFileW, and null, as
    // from CreateEventW.
    if (h != INVALID_HANDLE_VALUE && h) CloseHandle(h);
  }
};

TEST(Pipe, MessagesKeepTheirBoundaries) {
  const std::string name = pipeName("p");
  Handle server(makeServer(name));
  ASSERT_NE(server.h, INVALID_HANDLE_VALUE) << GetLastError();
  Handle client(openClient(name));
  ASSERT_NE(client.h, INVALID_HANDLE_VALUE) << GetLastError();
  // The client came before ConnectNamedPipe: it counts as connected.
  EXPECT_FALSE(ConnectNamedPipe(server.h, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);

  // All four are written before the first read, so the pipe must hold 4054 bytes as separate
  // messages, one of them larger than the 2048 bytes asked for as buffer size.
  const std::vector<std::string> messages = {"a", std::string(1052, 'b'), std::string(3000, 'c'), "d"};
  for (const std::string& m : messages) ASSERT_TRUE(writeText(client.h, m));
  for (const std::string& m : messages) EXPECT_EQ(readText(server.h), m);

  // A buffer smaller than the message: the first part with ERROR_MORE_DATA,
  // then the rest.
  ASSERT_TRUE(writeText(server.h, "0123456789"));
  // Ten bytes come out as 4, 4 and 2. The first two reads return FALSE although they fill the
  // buffer; the one that reaches the end of the message returns TRUE.
  char part[4];
  DWORD n = 0;
  EXPECT_FALSE(ReadFile(client.h, part, sizeof part, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(std::string(part, n), "0123");
  EXPECT_FALSE(ReadFile(client.h, part, sizeof part, &n, nullptr));
  EXPECT_EQ(std::string(part, n), "4567");
  EXPECT_TRUE(ReadFile(client.h, part, sizeof part, &n, nullptr));
  EXPECT_EQ(std::string(part, n), "89");

  // The client leaves: the server reads a broken pipe, cannot listen until
  // it disconnects, then listens again.
  CloseHandle(client.h);
  // Closed by hand above, so the destructor must not close it again.
  client.h = INVALID_HANDLE_VALUE;
  EXPECT_EQ(readText(server.h), "<error " + std::to_string(ERROR_BROKEN_PIPE) + ">");
  EXPECT_FALSE(ConnectNamedPipe(server.h, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
  EXPECT_TRUE(DisconnectNamedPipe(server.h));
  // Needs its own thread, because ConnectNamedPipe below blocks this one until a client arrives.
  std::thread later([&] {
    // The instance listens only once ConnectNamedPipe below has begun.
    EXPECT_TRUE(WaitNamedPipeW(name.c_str(), 30000));
    Handle again(openClient(name));
    EXPECT_NE(again.h, INVALID_HANDLE_VALUE);
    writeText(again.h, "again");
  });
  EXPECT_TRUE(ConnectNamedPipe(server.h, nullptr)) << GetLastError();
  EXPECT_EQ(readText(server.h), "again");
  later.join();
}

TEST(Pipe, InstancesAndWaiting) {
  const std::string name = pipeName("p");
  {
    HANDLE none = openClient(name);
    EXPECT_EQ(none, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // Without any pipe of that name there is nothing to wait for: the error is "not found" and not
    // a timeout.
    EXPECT_FALSE(WaitNamedPipeW(name.c_str(), 10));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  }
  // One instance at most, with a default wait of 100 ms.
  Handle server(makeServer(name, 0, 1, 100));
  ASSERT_NE(server.h, INVALID_HANDLE_VALUE);
  HANDLE second = makeServer(name);
  EXPECT_EQ(second, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);

  // Succeeds although the server has not called ConnectNamedPipe: a new instance takes a client
  // straight away.
  EXPECT_TRUE(WaitNamedPipeW(name.c_str(), NMPWAIT_USE_DEFAULT_WAIT));
  Handle first(openClient(name));
  ASSERT_NE(first.h, INVALID_HANDLE_VALUE);
  // The one instance is taken: busy, and a wait runs out (here the pipe's
  // default of 100 ms).
  HANDLE busy = openClient(name);
  EXPECT_EQ(busy, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
  EXPECT_FALSE(WaitNamedPipeW(name.c_str(), NMPWAIT_USE_DEFAULT_WAIT));
  EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);

  // A waiting client goes on as soon as the instance listens again.
  std::thread waiter([&] {
    EXPECT_TRUE(WaitNamedPipeW(name.c_str(), 5000)) << GetLastError();
    Handle late(openClient(name));
    EXPECT_NE(late.h, INVALID_HANDLE_VALUE) << GetLastError();
    writeText(late.h, "waited");
  });
  // Gives the waiter time to start waiting while the instance is still taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Throws out the first client, whose handle is still open here, and so frees the only instance.
  EXPECT_TRUE(DisconnectNamedPipe(server.h));
  EXPECT_TRUE(ConnectNamedPipe(server.h, nullptr)) << GetLastError();
  EXPECT_EQ(readText(server.h), "waited");
  waiter.join();

  // Several instances serve several clients at once.
  const std::string many = pipeName("many");
  Handle a(makeServer(many, 0, 2)), b(makeServer(many, 0, 2));
  ASSERT_NE(a.h, INVALID_HANDLE_VALUE);
  ASSERT_NE(b.h, INVALID_HANDLE_VALUE);
  // Both servers allow two instances, so a third is refused.
  EXPECT_EQ(makeServer(many, 0, 2), INVALID_HANDLE_VALUE);
  Handle c1(openClient(many)), c2(openClient(many));
  EXPECT_NE(c1.h, INVALID_HANDLE_VALUE);
  EXPECT_NE(c2.h, INVALID_HANDLE_VALUE);
  // The first instance has gone: the name stays while another lives, and
  // is free again after the last.
  CloseHandle(a.h);
  a.h = INVALID_HANDLE_VALUE;
  // The flag demands that no instance exists yet, and b still holds the name.
  EXPECT_EQ(makeServer(many, FILE_FLAG_FIRST_PIPE_INSTANCE, 2), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(b.h);
  b.h = INVALID_HANDLE_VALUE;
  // Works with both clients still open: only server instances keep the name in use.
  Handle fresh(makeServer(many, FILE_FLAG_FIRST_PIPE_INSTANCE, 2));
  EXPECT_NE(fresh.h, INVALID_HANDLE_VALUE);
}

TEST(Pipe, OverlappedOperations) {
  const std::string name = pipeName("p");
  Handle server(makeServer(name, FILE_FLAG_OVERLAPPED));
  ASSERT_NE(server.h, INVALID_HANDLE_VALUE);
  // Auto-reset, so each successful wait uses up the signal and the event can serve the next
  // operation.
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  OVERLAPPED ov{};
  ov.hEvent = event;

  EXPECT_FALSE(ConnectNamedPipe(server.h, &ov));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  EXPECT_FALSE(HasOverlappedIoCompleted(&ov));
  Handle client(openClient(name));
  ASSERT_NE(client.h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
  DWORD n = 99;
  EXPECT_TRUE(GetOverlappedResult(server.h, &ov, &n, FALSE));

  // A read that has to wait.
  char buf[64];
  EXPECT_FALSE(ReadFile(server.h, buf, sizeof buf, &n, &ov));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  // FALSE means do not wait, so an unfinished read is reported as ERROR_IO_INCOMPLETE.
  EXPECT_FALSE(GetOverlappedResult(server.h, &ov, &n, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
  // Nothing has been sent yet, so the event must stay unset; a signal left from the connect would
  // show here.
  EXPECT_EQ(WaitForSingleObject(event, 100), WAIT_TIMEOUT);
  ASSERT_TRUE(writeText(client.h, "packet"));
  EXPECT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
  EXPECT_TRUE(GetOverlappedResult(server.h, &ov, &n, TRUE));
  EXPECT_EQ(std::string(buf, n), "packet");

  // A read that can finish does so at once.
  ASSERT_TRUE(writeText(client.h, "ready"));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(ReadFile(server.h, buf, sizeof buf, &n, &ov));
  EXPECT_EQ(std::string(buf, n), "ready");
  // Takes the signal the finished read may have left on the event; either result will do.
  WaitForSingleObject(event, 0);

  // A cancelled read ends aborted and never writes the buffer.
  char kept[8] = "kept";
  EXPECT_FALSE(ReadFile(server.h, kept, sizeof kept, &n, &ov));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  EXPECT_TRUE(CancelIo(server.h));
  // TRUE waits for the cancelled read to end, after which ov and the buffer may be used again.
  EXPECT_FALSE(GetOverlappedResult(server.h, &ov, &n, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  // Would land in kept if the cancelled read were still active.
  ASSERT_TRUE(writeText(client.h, "late"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_STREQ(kept, "kept");
  EXPECT_EQ(readText(server.h), "late");  // still there for the next read

  // A pending read ends when the client goes.
  EXPECT_FALSE(ReadFile(server.h, buf, sizeof buf, &n, &ov));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  CloseHandle(client.h);
  client.h = INVALID_HANDLE_VALUE;
  EXPECT_FALSE(GetOverlappedResult(server.h, &ov, &n, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  CloseHandle(event);
}

TEST(Pipe, NamesThatDoNotFitAreRefused) {
  // The last part alone, 120 characters, is longer than the 108 bytes Linux allows for a socket
  // path.
  const std::string tooLong = "\\\\.\\pipe\\Brevimark\\Lumora\\" + std::string(120, 'x');
  EXPECT_EQ(makeServer(tooLong), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(openClient(tooLong), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
  char reply[4];
  DWORD n = 0;
  EXPECT_FALSE(CallNamedPipeW(tooLong.c_str(), "x", 1, reply, sizeof reply, &n, 0));
  EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);

  for (const char* bad : {"\\\\.\\pipe\\", "\\\\.\\pipe\\a/b", "pipe\\x", "\\\\.\\mailslot\\x"}) {
    EXPECT_EQ(makeServer(bad), INVALID_HANDLE_VALUE) << bad;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME) << bad;
  }
  // Pipe names ignore case.
  const std::string name = pipeName("Case");
  Handle server(makeServer(name));
  std::string upper = name;
  // This also turns the prefix into \\.\PIPE\, so that part must match without regard to case too.
  for (char& c : upper) c = char(toupper(c));
  Handle client(openClient(upper));
  EXPECT_NE(client.h, INVALID_HANDLE_VALUE);
}

TEST(Pipe, PeerInAnotherProcess) {
  const std::string name = pipeName("echo");
  // A server in a child process answers each request with its upper-cased text.
  Child server({"echo-server", name, "3"});
  // Before this line arrives the pipe may not exist, and a call would fail with "not found".
  ASSERT_EQ(server.readLine(), "listening");
  for (const char* text : {"first", "second"}) {
    char reply[64];
    DWORD n = 0;
    // Each call opens, writes, reads and closes, which uses up one of the server's three rounds.
    // The endless wait covers the moment in which the server goes from one client to the next.
    ASSERT_TRUE(CallNamedPipeW(name.c_str(), text, DWORD(strlen(text)), reply, sizeof reply, &n,
                               NMPWAIT_WAIT_FOREVER))
        << GetLastError();
    std::string expected(text);
    for (char& c : expected) c = char(toupper(c));
    EXPECT_EQ(std::string(reply, n), expected);
  }
  // A reply longer than the buffer: its first part, with ERROR_MORE_DATA.
  char part[3];
  DWORD n = 0;
  EXPECT_FALSE(CallNamedPipeW(name.c_str(), "third", 5, part, sizeof part, &n, NMPWAIT_WAIT_FOREVER));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(std::string(part, n), "THI");
  EXPECT_EQ(server.wait(), 0);

  // And a client in a child process.
  const std::string mine = pipeName("mine");
  Handle listening(makeServer(mine));
  ASSERT_NE(listening.h, INVALID_HANDLE_VALUE);
  Child client({"client", mine, "hello"});
  BOOL connected = ConnectNamedPipe(listening.h, nullptr);
  // The child may connect before or during the call, so both outcomes count as connected.
  EXPECT_TRUE(connected || GetLastError() == ERROR_PIPE_CONNECTED);
  EXPECT_EQ(readText(listening.h), "hello");
  ASSERT_TRUE(writeText(listening.h, "welcome"));
  EXPECT_EQ(client.readLine(), "welcome");
  EXPECT_EQ(client.wait(), 0);
}

TEST(Pipe, AnotherUsersPeerIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::string name = pipeName("p");
  {
    // Overlapped, so that ConnectNamedPipe below can report a pending state; a blocking one would
    // hang with no client.
    Handle server(makeServer(name, FILE_FLAG_OVERLAPPED));
    ASSERT_NE(server.h, INVALID_HANDLE_VALUE);
    // The client refuses a server of another user...
    Child client({"as-other-user-client", name});
    EXPECT_EQ(client.readLine(), std::to_string(ERROR_ACCESS_DENIED));
    EXPECT_EQ(client.wait(), 0);
    // ...and the server drops such a client unseen, even one that does not
    // check: its instance still listens.
    std::string path = std::string(getenv("XDG_RUNTIME_DIR")) +
                       "/Brevimark/Lumora/test.anotheruserspeerisrefused.p";
    // The path spells out the socket file behind this test's pipe: lower case, its last parts
    // joined by dots. Renaming the test or changing that mapping means changing it too.
    Child raw({"as-other-user-raw", path});
    EXPECT_EQ(raw.readLine(), "dropped");
    EXPECT_EQ(raw.wait(), 0);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED ov{};
    ov.hEvent = event;
    // Pending means no client is attached; had the other user's been kept, the error would be
    // ERROR_PIPE_CONNECTED.
    EXPECT_FALSE(ConnectNamedPipe(server.h, &ov));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_TRUE(CancelIo(server.h));
    CloseHandle(event);
  }
  // Our own server closed with the block above, so the other user's process can create the same
  // name.
  Child strangeServer({"as-other-user-server", name});
  ASSERT_EQ(strangeServer.readLine(), "listening");
  HANDLE client = openClient(name);
  EXPECT_EQ(client, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

void becomeAnotherUser() {
  // Another effective user (the one SO_PEERCRED reports) that may still
  // reach the test's private runtime folder.
  if (setresuid(0, 65534, 0) != 0) exit(3);
  // Must follow setresuid, which moves the file system user along with the effective one. Going
  // back to 0 is allowed because the real and saved users are still 0.
  setfsuid(0);
}

// Picks the role from the first argument and the number of arguments. The result is the exit code:
// 0 when the role was played, 1 when a step failed, 2 for unknown arguments.
int runChild(const std::vector<std::string>& args) {
  if (args.size() == 3 && args[0] == "echo-server") {
    HANDLE server = makeServer(args[1]);
    if (server == INVALID_HANDLE_VALUE) return 1;
    printf("listening\n");
    // Output to a pipe is held in a buffer; without the flush the parent would wait for the line
    // while this process waits for a client.
    fflush(stdout);
    for (int i = 0; i < std::stoi(args[2]); ++i) {
      if (!ConnectNamedPipe(server, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return 1;
      std::string text = readText(server);
      for (char& c : text) c = char(toupper(c));
      writeText(server, text);
      // Waits until the client has read the reply, since disconnecting discards what is still
      // unread.
      FlushFileBuffers(server);
      DisconnectNamedPipe(server);
    }
    CloseHandle(server);
    return 0;
  }
  if (args.size() == 3 && args[0] == "client") {
    HANDLE client = openClient(args[1]);
    if (client == INVALID_HANDLE_VALUE || !writeText(client, args[2])) return 1;
    printf("%s\n", readText(client).c_str());
    CloseHandle(client);
    return 0;
  }
  if (args.size() == 2 && args[0] == "as-other-user-client") {
    becomeAnotherUser();
    HANDLE client = openClient(args[1]);
    // Prints 0 if the open succeeded, so the parent can tell that from a refusal.
    printf("%u\n", client == INVALID_HANDLE_VALUE ? GetLastError() : 0u);
    return 0;
  }
  if (args.size() == 2 && args[0] == "as-other-user-raw") {
    becomeAnotherUser();
    // A bare socket goes around openClient() and so around the client's own check of the server's
    // user.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The structure starts zeroed and the last byte is left alone, so the path stays terminated.
    strncpy(a.sun_path, args[1].c_str(), sizeof a.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
    char c = 'C';
    // If the server has already closed, MSG_NOSIGNAL makes this an error return; SIGPIPE would end
    // the process before it could report.
    send(fd, &c, 1, MSG_NOSIGNAL);
    ssize_t n = recv(fd, &c, 1, 0);
    // Closed unread: the end of the stream or a reset.
    bool dropped = n == 0 || (n < 0 && errno == ECONNRESET);
    printf("%s\n", dropped ? "dropped" : n == 1 ? "answered" : "error");
    return 0;
  }
  if (args.size() == 2 && args[0] == "as-other-user-server") {
    becomeAnotherUser();
    HANDLE server = makeServer(args[1]);
    if (server == INVALID_HANDLE_VALUE) return 1;
    printf("listening\n");
    fflush(stdout);
    // Keeps the process, and with it the pipe, alive while the parent tries to connect.
    pause();
    return 0;
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  // Comes before the folders are set up: a child must stay in those of its parent to find the same
  // pipes.
  if (testing_child::childArguments(argc, argv, &args)) return runChild(args);
  testing_child::isolateFolders();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
