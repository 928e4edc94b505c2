// What the service's tests share: a user session of the test process's own
// (HOME, the XDG folders and TMPDIR in a new temporary folder, and, when
// asked for, a private session bus whose activation folder is the
// session's), the programs and libraries built beside the tests, and
// waiting while the thread's loop runs.
//
// Each test runs in a process of its own (ctest runs them so), so a
// session is made once per process, before anything reads a folder or the
// registry. Programs the bus starts inherit the session's environment.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace svctest {

class Session {
 public:
  // The process's session, made at the first call.
  static Session& get();

  const std::string& root() const { return root_; }
  // $XDG_STATE_HOME/Brevimark/Lumora: system.xml, the queue, the stores.
  std::string stateFolder() const;
  // $XDG_DATA_HOME/Brevimark/Lumora, with its "Debug" folder (logging on).
  std::string dataFolder() const;

  // Starts the bus (once); false when it does not start.
  bool startBus();
  // The process that owns `busName` (asked without starting anything); 0
  // when none does.
  pid_t ownerPid(const std::string& busName) const;

  // Runs a program in the session and waits: its exit status, or -1.
  int run(const std::vector<std::string>& argv, std::string* out = nullptr,
          std::string* err = nullptr) const;

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

 private:
  Session();
  ~Session();

  std::string root_;
  pid_t bus_ = -1;
};

// A file built beside the tests (this folder of the build tree), or
// anywhere in the build tree.
std::string built(const std::string& name);
std::string builtInTree(const std::string& relative);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);
bool exists(const std::string& path);

// Runs the calling thread's loop until `done` or the time is up; done().
bool waitFor(const std::function<bool()>& done, int timeoutMs);

// Every log file of the session's "Debug" folder, one after the other.
std::string logs();

// "<properties>" with the two document stores of the default settings (the
// Jet store selected unless `hashtable`) and `more` inside.
std::string systemSettings(bool hashtable = false, const std::string& more = {});

// Serves the service's classes in this process, as the program does, over
// the settings `systemXml` (written to "system.xml" first; nothing written
// when empty): the settings loaded, the classes in the process's own class
// table. The calling thread joins the multithreaded apartment.
void serveInProcess(const std::string& systemXml);

// Whether process `pid` has ended within `timeoutMs`.
bool processEnds(pid_t pid, int timeoutMs);

}  // namespace svctest
