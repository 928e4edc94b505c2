// What the tests of the bus-using folders share: a user session of a test's
// own (HOME, the XDG folders and TMPDIR in a new temporary folder), a
// private D-Bus session bus whose activation folder is that session's,
// running programs, registering servers, and watching processes.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace bustest {

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);

// Runs a program (no shell; PATH searched) and waits for it: its exit
// status, or -1. `env` null: this process's environment.
int run(const std::vector<std::string>& argv, std::string* out = nullptr,
        std::string* err = nullptr, const std::vector<std::string>* env = nullptr);

// A new temporary folder "<prefix>-XXXXXX" holding the session's folders
// (runtime private, "data/dbus-1/services" for activation); empty when it
// cannot be made.
std::string makeSessionRoot(const std::string& prefix);
// The variables that place a session in `root`: HOME, XDG_* and TMPDIR.
std::vector<std::pair<std::string, std::string>> sessionVariables(const std::string& root);
// Sets those variables in this process.
void useSessionFolders(const std::string& root);

// Starts a session bus listening in `root`, activating from
// "<root>/data/dbus-1/services", in a process group of its own so that
// stopBus ends whatever it started. Its pid and `address`; -1 when it does
// not start. `env` null: this process's environment.
pid_t startBus(const std::string& root, std::string* address,
               const std::vector<std::string>* env = nullptr);
void stopBus(pid_t bus);

// The process that owns `busName` on the session bus of `env` (null: this
// process's), 0 when none does.
pid_t ownerPid(const std::string& busName, const std::vector<std::string>* env = nullptr);

// Sets `name` to `value` in the environment of the programs the session
// bus starts from now on; true on success.
bool setActivationEnvironment(const std::string& name, const std::string& value);

// Whether process `pid` (a child of this or another process) has ended
// within `timeoutMs`.
bool processEnds(pid_t pid, int timeoutMs);

// The default value (name null) or a string value of an HKEY_CLASSES_ROOT
// key: "<no key>" when the key is missing, "<no value>" when the value is.
std::string classesValue(const std::string& key, const char* name);

// Registrations. The first registration of a program or library (the same
// file, size and time, and the same of the libraries of the build it loads
// and of qorregsvr) in a build runs in a scratch session and is recorded in
// the build folder; later ones write the record into this process's
// session through the registry, with the same keys, values and files as
// the program itself would write. A registration holding the scratch
// session's folders, one that fails, one meeting values of an earlier
// registration (it might merge with them) and anything unreadable take
// the program itself. Tests of registration itself say kRealRegistration.
enum Registration { kMayReplay, kRealRegistration };

// "<program> -RegServer"; true on success.
bool registerServer(const std::string& program, std::string* err = nullptr,
                    Registration how = kMayReplay);
// "qorregsvr [-u] <library>"; true on success. Unregistering always runs
// qorregsvr.
bool registerLibrary(const std::string& library, bool unregister = false,
                     std::string* err = nullptr, Registration how = kMayReplay);

// How a registration went: failed; by the program itself; recorded in a
// scratch session just now, then written; written from the record.
enum class Road { kFailed, kReal, kRecorded, kReplayed };
// The registration `argv`, of `file`, through the cache in `cacheFolder`
// (created when missing; empty: no cache).
Road registerThroughCache(const std::vector<std::string>& argv, const std::string& file,
                          const std::string& cacheFolder, std::string* err = nullptr);
// "<build folder>/test-registrations"; empty when no build folder is found.
std::string registrationCacheFolder();
// The registry (both hives, in this process's session) and every file
// under the session folder `root` but its registry, tmp and runtime, as
// text: equal texts, equal sessions. False when a file lies outside the
// session's folders or is neither a file nor a folder.
bool recordSession(const std::string& root, std::string* record);

// The method calls of one member to one bus name on the session bus, as a
// monitor connection of the test's own sees them (in the order the bus
// routed them).
class CallMonitor {
 public:
  CallMonitor(const std::string& destination, const std::string& member);
  ~CallMonitor();
  CallMonitor(const CallMonitor&) = delete;
  CallMonitor& operator=(const CallMonitor&) = delete;

  // The object paths of the calls seen so far, in order: every call made
  // before this one was asked for (by any program) is among them. False
  // when that cannot be told within `timeoutMs`.
  bool callsUntilNow(std::vector<std::string>* paths, int timeoutMs = 10000);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// "/classes/<GUID with _ for ->": a class's object path on a server, for
// its text "{GUID}".
std::string classPath(const std::string& braced);

}  // namespace bustest
