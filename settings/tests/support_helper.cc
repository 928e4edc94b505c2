// What the settings tests share.
#include "settings_test_support.h"

#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

extern char** environ;

namespace settingstest {

namespace fs = std::filesystem;

std::string built(const std::string& name) {
  return std::string(LUMORA_TEST_BINARY_DIR) + "/" + name;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

namespace {

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The bus and everything it starts form one process group, so the session
// can end all of it.
void ownProcessGroup(gpointer) { setpgid(0, 0); }

bool spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
           bool ownGroup, pid_t* pid, int* in, int* out) {
  std::vector<std::string> args = argv;
  std::vector<std::string> envCopy = env;
  std::vector<char*> argp = pointers(args);
  std::vector<char*> envp = pointers(envCopy);
  GPid child = 0;
  GError* error = nullptr;
  gboolean ok = g_spawn_async_with_pipes(
      nullptr, argp.data(), envp.data(),
      GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH_FROM_ENVP),
      ownGroup ? ownProcessGroup : nullptr, nullptr, &child, in, out, nullptr, &error);
  if (!ok) {
    g_error_free(error);
    return false;
  }
  *pid = child;
  return true;
}

}  // namespace

// ---------------------------------------------------------------- Child

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      in_(std::exchange(o.in_, -1)),
      out_(std::exchange(o.out_, -1)),
      buffer_(std::move(o.buffer_)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    this->~Child();
    new (this) Child(std::move(o));
  }
  return *this;
}

Child::~Child() {
  kill();
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
}

std::string Child::readLine(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (out_ < 0 || left.count() <= 0) return {};
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, int(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t n = read(out_, chunk, sizeof chunk);
    if (n <= 0) {
      close(out_);
      out_ = -1;
      std::string rest = std::exchange(buffer_, {});
      return rest;
    }
    buffer_.append(chunk, size_t(n));
  }
}

void Child::closeInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

int Child::wait() {
  if (pid_ < 0) return -1;
  int status = 0;
  pid_t done;
  do {
    done = waitpid(pid_, &status, 0);
  } while (done < 0 && errno == EINTR);
  pid_ = -1;
  return done > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Child::kill() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  wait();
}

// ---------------------------------------------------------------- Session

Session::Session() {
  std::string pattern = (fs::temp_directory_path() / "settings-session-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return;
  root_ = pattern;
  for (const char* folder : {"home", "data/dbus-1/services", "config", "state", "cache", "runtime", "tmp"})
    fs::create_directories(fs::path(root_) / folder);
  chmod((root_ + "/runtime").c_str(), 0700);
}

Session::~Session() {
  if (bus_ > 0) {
    ::kill(-bus_, SIGKILL);
    int status = 0;
    waitpid(bus_, &status, 0);
  }
  if (!root_.empty()) {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
}

std::vector<std::string> Session::environment() const {
  static const char* const kOwn[] = {"HOME=", "XDG_DATA_HOME=", "XDG_CONFIG_HOME=",
                                     "XDG_STATE_HOME=", "XDG_CACHE_HOME=", "XDG_RUNTIME_DIR=",
                                     "TMPDIR=", "DBUS_SESSION_BUS_ADDRESS="};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool own = false;
    for (const char* prefix : kOwn) own = own || entry.rfind(prefix, 0) == 0;
    if (!own) env.push_back(entry);
  }
  env.push_back("HOME=" + root_ + "/home");
  env.push_back("XDG_DATA_HOME=" + root_ + "/data");
  env.push_back("XDG_CONFIG_HOME=" + root_ + "/config");
  env.push_back("XDG_STATE_HOME=" + root_ + "/state");
  env.push_back("XDG_CACHE_HOME=" + root_ + "/cache");
  env.push_back("XDG_RUNTIME_DIR=" + root_ + "/runtime");
  env.push_back("TMPDIR=" + root_ + "/tmp");
  if (!address_.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
  return env;
}

bool Session::startBus() {
  const std::string config = root_ + "/session.conf";
  writeFile(config,
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n"
            "  <type>session</type>\n"
            "  <keep_umask/>\n"
            "  <listen>unix:dir=" + root_ + "</listen>\n"
            "  <auth>EXTERNAL</auth>\n"
            "  <servicedir>" + root_ + "/data/dbus-1/services</servicedir>\n"
            "  <policy context=\"default\">\n"
            "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
            "    <allow eavesdrop=\"true\"/>\n"
            "    <allow own=\"*\"/>\n"
            "  </policy>\n"
            "</busconfig>\n");
  int out = -1;
  if (!spawn({"dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"},
             environment(), true, &bus_, nullptr, &out))
    return false;
  Child reader(-1, -1, out);
  address_ = reader.readLine(10000);
  return !address_.empty();
}

std::string Session::dataFolder() const {
  const std::string folder = root_ + "/data/Brevimark/Lumora";
  fs::create_directories(folder);
  return folder;
}

int Session::run(const std::vector<std::string>& argv, std::string* out, std::string* err) const {
  std::vector<std::string> args = argv;
  std::vector<std::string> env = environment();
  std::vector<char*> argp = pointers(args);
  std::vector<char*> envp = pointers(env);
  gchar* stdoutText = nullptr;
  gchar* stderrText = nullptr;
  gint status = 0;
  GError* error = nullptr;
  gboolean ok = g_spawn_sync(nullptr, argp.data(), envp.data(), G_SPAWN_SEARCH_PATH_FROM_ENVP,
                             nullptr, nullptr, &stdoutText, &stderrText, &status, &error);
  if (!ok) {
    if (err) *err = error->message;
    g_error_free(error);
    return -1;
  }
  if (out) *out = stdoutText ? stdoutText : "";
  if (err) *err = stderrText ? stderrText : "";
  g_free(stdoutText);
  g_free(stderrText);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Child Session::start(const std::vector<std::string>& argv) const {
  pid_t pid = -1;
  int in = -1, out = -1;
  if (!spawn(argv, environment(), false, &pid, &in, &out)) return Child();
  return Child(pid, in, out);
}

pid_t Session::ownerPid(const std::string& busName) const {
  std::string out;
  if (run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
           "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID",
           busName},
          &out) != 0)
    return 0;
  // "(uint32 1234,)"
  size_t digits = out.find_first_of("0123456789", out.find(' '));
  return digits == std::string::npos ? 0 : pid_t(std::stol(out.substr(digits)));
}

bool processEnds(pid_t pid, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // A process that ended but is not yet reaped by its parent has ended too.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    size_t close = text.rfind(')');
    if (!stat || close == std::string::npos || text.substr(close + 2, 1) == "Z") return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

}  // namespace settingstest
