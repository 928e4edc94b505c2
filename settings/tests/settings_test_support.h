// What the settings tests share: a user session of their own (folders and a
// private D-Bus session bus) in which programs run as the user's programs
// would, and the programs built beside the tests.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace settingstest {

// The path of a program built in this folder.
std::string built(const std::string& name);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);

// A program started in a session, with pipes to its standard input and
// output.
class Child {
 public:
  Child() = default;
  Child(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  // Kills a child still running.
  ~Child();

  pid_t pid() const { return pid_; }
  // The next line of its output, without the line break; empty at the end
  // or after `timeoutMs`.
  std::string readLine(int timeoutMs = 20000);
  // Closes its input (a holding client then lets go and ends).
  void closeInput();
  // Waits for its end; its exit status, or -1.
  int wait();
  void kill();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// A user session: HOME, the XDG folders and TMPDIR in a new temporary
// folder, and a private session bus whose activation folder is that
// session's. Servers the bus starts inherit the session's environment.
class Session {
 public:
  Session();
  // Stops the bus and whatever it started, and removes the folders.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts the bus; false when it does not start.
  bool startBus();
  // The product's folder of the user's application data
  // ($XDG_DATA_HOME/Brevimark/Lumora), created.
  std::string dataFolder() const;
  std::string root() const { return root_; }

  // Runs a program in the session and waits for it: its exit status, or -1.
  int run(const std::vector<std::string>& argv, std::string* out = nullptr,
          std::string* err = nullptr) const;
  Child start(const std::vector<std::string>& argv) const;

  // The process that owns `busName`, 0 when none does.
  pid_t ownerPid(const std::string& busName, bool onSecondBus = false) const;

  // A second session bus over the same folders, as a second login of the
  // same user has; programs run on it with `runOnSecondBus`. Its programs
  // have `runtimeFolder` as XDG_RUNTIME_DIR when it is given (a login that
  // has a runtime folder of its own; empty: a login without one), else the
  // first bus's.
  bool startSecondBus(const std::optional<std::string>& runtimeFolder = std::nullopt);
  int runOnSecondBus(const std::vector<std::string>& argv, std::string* out = nullptr) const;
  // Stops the second bus and whatever it started.
  void stopSecondBus();

 private:
  std::vector<std::string> environment(bool secondBus = false) const;

  std::string root_;
  std::string address_;
  pid_t bus_ = -1;
  std::string secondAddress_;
  std::optional<std::string> secondRuntime_;
  pid_t secondBus_ = -1;
};

// Whether process `pid` (a child of another process) has ended within
// `timeoutMs`.
bool processEnds(pid_t pid, int timeoutMs);

}  // namespace settingstest
