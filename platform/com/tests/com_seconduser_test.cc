// A second local user against the first user's session: the runtime and
// registry folders are the user's alone, and with every path on the way
// opened up, the session bus, a pipe and a program's direct connections
// still refuse a peer of another user. The probe program runs as uid 65534
// with folders of its own.
#include "platform/com/wire.h"
#include "platform/win/folders.h"
#include "platform/win/pipe.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>
#include <utility>

#include "com_test_support.h"

namespace {

constexpr char kPipe[] = "\\\\.\\pipe\\Brevimark\\Lumora\\SecondUserProbe";

// Answers every client of the pipe until it ends.
class PipeServer {
 public:
  PipeServer() {
    pipe_ = CreateNamedPipeW(kPipe, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                             1, 4096, 4096, 0, nullptr);
    if (pipe_ == INVALID_HANDLE_VALUE) return;
    thread_ = std::thread([this] {
      while (!stop_) {
        ConnectNamedPipe(pipe_, nullptr);
        char buffer[64];
        DWORD n = 0;
        if (ReadFile(pipe_, buffer, sizeof buffer, &n, nullptr) && !stop_) {
          const char answer[] = "the first user's searches";
          WriteFile(pipe_, answer, sizeof answer - 1, &n, nullptr);
        }
        DisconnectNamedPipe(pipe_);
      }
    });
  }
  ~PipeServer() {
    if (!thread_.joinable()) return;
    stop_ = true;
    char answer[64];
    DWORD n = 0;
    CallNamedPipeW(kPipe, "stop", 4, answer, sizeof answer, &n, 2000);  // wakes the server
    thread_.join();
    CloseHandle(pipe_);
  }
  bool listening() const { return thread_.joinable(); }

 private:
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

// Adds mode bits to paths for the test's length, restoring them after.
class OpenedPaths {
 public:
  ~OpenedPaths() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) ::chmod(it->first.c_str(), it->second);
  }
  void add(const std::string& path, mode_t bits) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;
    saved_.emplace_back(path, st.st_mode & 07777);
    ::chmod(path.c_str(), (st.st_mode & 07777) | bits);
  }
  // Every folder above `path`, and `path` itself, made passable to others.
  void passable(const std::string& path) {
    std::filesystem::path p(path);
    std::vector<std::string> chain;
    for (; !p.empty() && p != p.root_path(); p = p.parent_path()) chain.push_back(p.string());
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) add(*it, S_IXOTH);
  }

 private:
  std::vector<std::pair<std::string, mode_t>> saved_;
};

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : mode_t(-1);
}

// The probe's output, run as `uid` (0: as this process's user) with
// folders of its own in `home`, the first user's runtime folder named.
std::string probe(uid_t uid, const std::string& home, const std::string& direct,
                  const std::vector<std::string>& paths) {
  std::vector<std::string> argv;
  if (uid != 0) {
    const std::string id = std::to_string(uid);
    argv = {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
  }
  argv.push_back("env");
  argv.push_back("-i");
  for (const char* folder : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME",
                             "XDG_CACHE_HOME", "TMPDIR"})
    argv.push_back(std::string(folder) + "=" + home);
  argv.push_back(std::string("XDG_RUNTIME_DIR=") + getenv("XDG_RUNTIME_DIR"));
  argv.push_back(comtest::built("comSecondUserProbe"));
  argv.push_back(getenv("DBUS_SESSION_BUS_ADDRESS"));
  argv.push_back(kPipe);
  argv.push_back(direct);
  argv.insert(argv.end(), paths.begin(), paths.end());
  std::string out, err;
  EXPECT_EQ(comtest::runProgram(argv, &out, &err), 0) << err;
  return out;
}

TEST(SecondUser, NothingOfTheFirstUsersSessionReachesAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the probe as a second user (uid 65534)";
  ASSERT_NE(getenv("XDG_RUNTIME_DIR"), nullptr);
  ASSERT_NE(getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
  const std::string runtime = folders::runtime();
  const std::string registry = folders::registry();
  ASSERT_FALSE(runtime.empty());
  ASSERT_FALSE(registry.empty());
  // The first barrier: both folders are the user's alone.
  EXPECT_EQ(modeOf(runtime), mode_t(0700));
  EXPECT_EQ(modeOf(registry), mode_t(0700));

  PipeServer server;
  ASSERT_TRUE(server.listening());
  // This program takes calls from other programs on a socket of its own.
  std::string uniqueName;
  ASSERT_EQ(com::connectBus(&uniqueName), S_OK);
  const std::string direct = runtime + "/com-" + std::to_string(getpid());
  // A settings file of the first user, in the folder the system made.
  const std::string hive = registry + "/second-user-probe.sqlite";
  {
    FILE* f = std::fopen(hive.c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs("secret settings", f);
    std::fclose(f);
  }
  const std::vector<std::string> paths = {runtime, registry, hive};

  char base[] = "/tmp/second-user-XXXXXX";
  ASSERT_TRUE(::mkdtemp(base));
  const std::string home = base;
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);

  // The probe can reach all of it as the first user: its refusals below
  // are the other user's.
  const std::string own = probe(0, home, direct, paths);
  EXPECT_NE(own.find("bus REACHED"), std::string::npos) << own;
  EXPECT_NE(own.find("pipe REACHED: the first user's searches"), std::string::npos) << own;
  EXPECT_NE(own.find("direct REACHED: 0x80080006"), std::string::npos) << own;
  EXPECT_NE(own.find(hive + " REACHED"), std::string::npos) << own;

  const std::string expected = "bus refused\npipe refused\ndirect refused\n" + runtime + " refused\n" + registry +
                               " refused\n" + hive + " refused\n";
  EXPECT_EQ(probe(65534, home, direct, paths), expected);
  {
    // Every path opened up on the way to the sockets: the bus and the pipe
    // still refuse a peer of another user, and the registry folder by its
    // mode.
    OpenedPaths opened;
    opened.passable(runtime);
    opened.passable(std::filesystem::path(registry).parent_path().string());
    const std::string socket = runtime + "/seconduserprobe";
    opened.add(socket, S_IROTH | S_IWOTH);
    opened.add(direct, S_IROTH | S_IWOTH);
    const std::string address = getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address.rfind("unix:path=", 0) == 0) {
      const std::string path = address.substr(10, address.find(',') - 10);
      opened.passable(std::filesystem::path(path).parent_path().string());
      opened.add(path, S_IROTH | S_IWOTH);
    }
    EXPECT_EQ(probe(65534, home, direct, paths), expected);
  }
  std::filesystem::remove(hive);
  std::filesystem::remove_all(home);
}

}  // namespace
