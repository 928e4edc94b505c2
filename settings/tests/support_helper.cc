// What the settings tests share.
#include "settings_test_support.h"

#include "platform/com/testing/bustest.h"

#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <utility>

// Launches programs with an environment rebuilt for one test session, and wraps those left running
// in an object that owns their process and pipes. Each launch calls environment(), which replaces
// the inherited session variables with those for root_ and adds the address of the chosen bus.
// That address is filled in when the bus starts, so a program launched earlier gets none. Blocking
// runs, bus handling and owner lookups go through bustest, while start() uses GLib to obtain the
// pipes that Child reads and closes.
extern char** environ;

namespace settingstest {

namespace fs = std::filesystem;

std::string built(const std::string& name) {
  return std::string(LUMORA_TEST_BINARY_DIR) + "/" + name;
}

std::string readFile(const std::string& path) { return bustest::readFile(path); }

void writeFile(const std::string& path, const std::string& text) {
  bustest::writeFile(path, text);
}

namespace {

// The result points into the strings themselves, so they must outlive it and stay unchanged. The
// closing null marks the end of the list for the launch call.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

bool spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, pid_t* pid,
           int* in, int* out) {
  std::vector<std::string> args = argv;
  std::vector<std::string> envCopy = env;
  std::vector<char*> argp = pointers(args);
  std::vector<char*> envp = pointers(envCopy);
  GPid child = 0;
  GError* error = nullptr;
  // G_SPAWN_DO_NOT_REAP_CHILD leaves the process for Child::wait to collect; otherwise waitpid
  // would have nothing to wait for. The program is looked up in the PATH of the session's
  // environment. Its error output is not piped and goes where the test's own goes.
  gboolean ok = g_spawn_async_with_pipes(
      nullptr, argp.data(), envp.data(),
      GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH_FROM_ENVP),
      nullptr, nullptr, &child, in, out, nullptr, &error);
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

// Kills the child held so far and closes its pipes before taking over the other one. Without the
// self check, assigning an object to itself would kill its own child.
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

// Looks in buffer_ before polling, since one read can bring several lines: "holding\nok rel"
// returns "holding" and keeps "ok rel" for the next call. The deadline is set once, so output
// arriving in pieces does not extend it.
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
    // On a timeout an unfinished line stays in buffer_, and a later call can complete it.
    if (out_ < 0 || left.count() <= 0) return {};
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, int(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t n = read(out_, chunk, sizeof chunk);
    // At the end of output a last line without a line break is still returned; later calls find
    // out_ at -1 and return empty.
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

// Clears pid_ once the process is collected, so a later kill() cannot hit a process that has been
// given the same number. A second call returns -1, as does a child ended by a signal.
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

Session::Session() : root_(bustest::makeSessionRoot("settings-session")) {}

// Both buses stop before the folders go, as their programs work in them. The error code overload
// keeps a failed removal from throwing out of the destructor.
Session::~Session() {
  bustest::stopBus(secondBus_);
  bustest::stopBus(bus_);
  if (!root_.empty()) {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
}

std::vector<std::string> Session::environment(bool secondBus) const {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool own = name == "DBUS_SESSION_BUS_ADDRESS";
    for (const auto& variable : bustest::sessionVariables(root_))
      own = own || name == variable.first;
    // Inherited values are dropped before the session's are added, so no variable appears twice
    // and the tester's own bus address is not passed on.
    if (!own) env.push_back(entry);
  }
  for (const auto& [variable, value] : bustest::sessionVariables(root_))
    env.push_back(variable + "=" + value);
  const std::string& address = secondBus ? secondAddress_ : address_;
  if (!address.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);
  // Without a value the first bus's runtime folder stays; an empty value removes the variable, and
  // a path replaces it.
  if (secondBus && secondRuntime_) {
    std::erase_if(env, [](const std::string& entry) { return entry.rfind("XDG_RUNTIME_DIR=", 0) == 0; });
    if (!secondRuntime_->empty()) env.push_back("XDG_RUNTIME_DIR=" + *secondRuntime_);
  }
  return env;
}

bool Session::startSecondBus(const std::optional<std::string>& runtimeFolder) {
  // Must be set before environment(true) is called, which reads it.
  secondRuntime_ = runtimeFolder;
  if (runtimeFolder && !runtimeFolder->empty()) fs::create_directories(*runtimeFolder);
  const std::vector<std::string> env = environment(true);
  secondBus_ = bustest::startBus(root_, &secondAddress_, &env);
  return secondBus_ > 0;
}

// Clearing the address keeps later environments from naming a stopped bus.
void Session::stopSecondBus() {
  bustest::stopBus(secondBus_);
  secondBus_ = -1;
  secondAddress_.clear();
}

int Session::runOnSecondBus(const std::vector<std::string>& argv, std::string* out) const {
  const std::vector<std::string> env = environment(true);
  return bustest::run(argv, out, nullptr, &env);
}

bool Session::startBus() {
  const std::vector<std::string> env = environment();
  bus_ = bustest::startBus(root_, &address_, &env);
  return bus_ > 0;
}

std::string Session::dataFolder() const {
  const std::string folder = root_ + "/data/Brevimark/Lumora";
  fs::create_directories(folder);
  return folder;
}

int Session::run(const std::vector<std::string>& argv, std::string* out, std::string* err) const {
  const std::vector<std::string> env = environment();
  return bustest::run(argv, out, err, &env);
}

// A failed launch yields an empty Child, whose readLine() returns empty and whose wait() returns
// -1.
Child Session::start(const std::vector<std::string>& argv) const {
  pid_t pid = -1;
  int in = -1, out = -1;
  if (!spawn(argv, environment(), &pid, &in, &out)) return Child();
  return Child(pid, in, out);
}

pid_t Session::ownerPid(const std::string& busName, bool onSecondBus) const {
  const std::vector<std::string> env = environment(onSecondBus);
  return bustest::ownerPid(busName, &env);
}

bool processEnds(pid_t pid, int timeoutMs) { return bustest::processEnds(pid, timeoutMs); }

}  // namespace settingstest
