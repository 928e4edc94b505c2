/*
 * Runs a private prosody as a child process and registers accounts in it through prosodyctl. Both
 * programs get the same generated configuration, which ties them to one data folder. Starting
 * picks a free port, writes the configuration, spawns the server and polls until a connection
 * succeeds or the child ends. `pid_` carries the state: it is positive from a successful spawn
 * until the child has been reaped, and stopping depends on it.
 */
#include "jabber/tests/prosody_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace prosodytest {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A file that cannot be opened gives an empty string, so logs can be read before the server has
// written them.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool onPath(const char* program) {
  const char* path = getenv("PATH");
  // With PATH unset, two usual folders are searched instead; empty entries are skipped.
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  return false;
}

// A port of 127.0.0.1 that nothing listens on now.
int freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  // The port stays zero, which asks the kernel to choose a free one; getsockname then reads back
  // its choice.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  // Closing frees the port for prosody, but another program may take it first; `start` retries for
  // that reason. A result of 0 means that no port was found.
  close(fd);
  return port;
}

// One connection attempt, closed at once without sending anything; failing to make a socket counts
// as not accepting.
bool accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(uint16_t(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// Starts argv with stdout and stderr appended to `output`, in a process
// group of its own; the pid or -1.
pid_t spawn(const std::vector<std::string>& argv, const std::string& output) {
  std::vector<char*> args;
  // The pointers borrow the strings of `argv`, which outlive the spawn call; the list must end
  // with a null pointer.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  // Must follow the open above, since it copies descriptor 1 to 2 so that both streams share one
  // file.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Without this flag the group set below is ignored. Group 0 means a new group numbered like the
  // child's pid, which lets `stop` signal the whole group.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ) != 0) pid = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits for the child; its exit status, or -1.
int waitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  // A child ended by a signal has no exit status and gives -1, so callers can treat any nonzero
  // result as failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

PrivateProsody::PrivateProsody(std::string folder) : folder_(std::move(folder)) {}

PrivateProsody::~PrivateProsody() { stop(); }

bool PrivateProsody::installed() { return onPath("prosody") && onPath("prosodyctl"); }

std::string PrivateProsody::log() const {
  return readAll(folder_ + "/prosody.log") + readAll(folder_ + "/output.log");
}

bool PrivateProsody::writeConfig(std::string* error) {
  std::error_code ec;
  fs::create_directories(folder_ + "/data", ec);
  fs::create_directories(folder_ + "/certs", ec);
  if (ec) {
    if (error) *error = "cannot make " + folder_ + ": " + ec.message();
    return false;
  }
  // Owner only, because internal_plain authentication stores the passwords here as plain text.
  chmod((folder_ + "/data").c_str(), 0700);
  std::ofstream config(configPath(), std::ios::trunc);
  // `port_` is 0 until `start` has chosen one, so an account added earlier gets a file naming
  // 5222; `start` rewrites it with the real port before the server reads it.
  config << "-- A private server of one test; written by prosody_server.cc.\n"
         << "pidfile = \"" << folder_ << "/prosody.pid\"\n"
         << "data_path = \"" << folder_ << "/data\"\n"
         << "certificates = \"" << folder_ << "/certs\"\n"
         << "run_as_root = true\n"
         << "interfaces = { \"127.0.0.1\" }\n"
         << "c2s_interfaces = { \"127.0.0.1\" }\n"
         << "c2s_ports = { " << (port_ ? port_ : 5222) << " }\n"
         << "c2s_direct_tls_ports = { }\n"
         << "legacy_ssl_ports = { }\n"
         << "modules_enabled = { \"roster\", \"legacyauth\", \"saslauth\", \"disco\", \"ping\" }\n"
         << "modules_disabled = { \"s2s\", \"offline\" }\n"
         << "authentication = \"internal_plain\"\n"
         << "c2s_require_encryption = false\n"
         << "allow_unencrypted_plain_auth = true\n"
         << "log = { info = \"" << folder_ << "/prosody.log\" }\n"
         << "VirtualHost \"" << domain_ << "\"\n";
  // Closed before the check, so that an error in flushing the last buffered text is noticed too.
  config.close();
  if (!config) {
    if (error) *error = "cannot write " + configPath();
    return false;
  }
  return true;
}

bool PrivateProsody::start(std::string* error) {
  if (running()) return true;
  if (!installed()) {
    if (error) *error = "prosody is not installed (scripts/setup.sh installs it)";
    return false;
  }
  // Only a server that ends early leads to another attempt, each with a new port and a rewritten
  // configuration.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = freePort();
    if (!port_ || !writeConfig(error)) return false;
    pid_ = spawn({"prosody", "--config", configPath(), "-F"}, folder_ + "/output.log");
    if (pid_ < 0) {
      if (error) *error = std::string("cannot start prosody: ") + strerror(errno);
      return false;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    while (Clock::now() < deadline) {
      int status = 0;
      // Checked before the probe, because a foreign program on the same port would also accept the
      // connection.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // The child is reaped and its pid may be reused, so it must not be signalled later.
        pid_ = -1;
        break;  // it ended: most likely the port was taken meanwhile
      }
      if (accepts(port_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Still running after 15 seconds without accepting: a new port would not help, so it is
    // stopped and no further attempt is made.
    if (pid_ > 0) {
      stop();
      break;
    }
  }
  if (error) *error = "prosody did not start:\n" + log();
  return false;
}

void PrivateProsody::stop() {
  if (pid_ <= 0) return;
  // The negative pid addresses the process group made in `spawn`, including helpers the server
  // started there.
  kill(-pid_, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  int status = 0;
  // waitpid gives 0 while the child runs; any other result ends the loop, and a successful one has
  // reaped it.
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
}

bool PrivateProsody::addAccount(const std::string& node, const std::string& password,
                                std::string* error) {
  // An existing configuration is kept, so adding an account to a running server does not change
  // its recorded port.
  if (!fs::exists(configPath()) && !writeConfig(error)) return false;
  const std::string output = folder_ + "/prosodyctl.log";
  const pid_t pid =
      spawn({"prosodyctl", "--config", configPath(), "register", node, domain_, password}, output);
  // The output file is appended to, so the message may also show earlier registrations.
  if (pid < 0 || waitFor(pid) != 0) {
    if (error) *error = "prosodyctl register " + node + " failed:\n" + readAll(output);
    return false;
  }
  return true;
}

}  // namespace prosodytest
