// exitLumora and Test through setupaid, as the installer runs them before
// it replaces an installation's files: with nothing running, with a tray
// that only closes on WM_CLOSE, and with the system running on the test's
// bus.
#include "setupaid_test_support.h"

#include "indexsvc/qorlumorasvc.h"
#include "platform/com/com.h"
#include "platform/win/kernel.h"
#include "platform/win/window.h"
#include "settings/qorproperties.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace {

namespace fs = std::filesystem;
using setupaidtest::built;
using setupaidtest::setupaid;
using Clock = std::chrono::steady_clock;

// Checks that the installer's stop call ends what is running, reports the outcome and keeps to its
// time limits. The call itself goes through the setupaid command, while the test plays the
// surroundings: it starts trays as child processes, holds the running event itself, or brings up
// the services by writing their settings. Child owns such a process and reads its output, so a
// test can wait until a tray is ready and later see that it ended. Elapsed time tells which path
// was taken, since the WM_CLOSE path has a fixed wait and the polling has a bound.
const auto* const gSession =
    ::testing::AddGlobalTestEnvironment(new setupaidtest::Session("setupaid-exit"));

std::string root() { return bustest::SessionEnvironment::root(); }

// Uses the steady clock, so a change of the system time cannot distort a measured wait.
double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A program of the test, its output read through a pipe.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child; the dup2 below gives it a copy as
    // standard output, which stays open across the exec.
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<char*> args;
    // posix_spawn wants writable char pointers. They point into argv, the constructor's own copy,
    // which lives until the spawn is done.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // posix_spawn returns an error number and searches no PATH, so args[0] must be a path.
    // Resetting pid_ to -1 keeps the destructor from signalling anything.
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // While this process held the write end, read() would not report the end of the output after
    // the child had gone.
    close(fds[1]);
    out_ = fds[0];
  }
  ~Child() {
    // A child already reaped by ends() is skipped, because its pid may belong to another process
    // by now.
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  pid_t pid() const { return pid_; }
  // Whether `text` came on its output within `seconds`.
  bool says(const std::string& text, int seconds) {
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    // Output collects in said_, so a text split over two reads is found, and one that came during
    // an earlier call matches at once.
    while (said_.find(text) == std::string::npos) {
      const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
      if (left <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the deadline check above.
      if (poll(&p, 1, left) <= 0) continue;
      char buffer[256];
      const ssize_t n = read(out_, buffer, sizeof buffer);
      // The output has ended, so waiting longer cannot help.
      if (n <= 0) return said_.find(text) != std::string::npos;
      said_.append(buffer, size_t(n));
    }
    return true;
  }
  bool ends(int seconds) {
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
      // Reaps the child and records it for the destructor. After a true answer the pid is spent,
      // so a second call would find no child and return false.
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return ended_ = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool ended_ = false;
  std::string said_;
};

bool runningEventExists() {
  // Opening, unlike creating, does not bring the event into being, so the check cannot disturb
  // what it looks for.
  HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, "Global\\QOR_Lumora_Running");
  if (!event) return false;
  CloseHandle(event);
  return true;
}

TEST(ExitLumora, WithNothingRunningItAnswersAtOnce) {
  // An event left by another program would send exitLumora into its polling and spoil the timing
  // below.
  ASSERT_FALSE(runningEventExists());
  for (const char* name : {"exitLumora", "Test"}) {
    std::vector<std::string> lines;
    const auto start = Clock::now();
    ASSERT_EQ(setupaid({name}, &lines), 0);
    EXPECT_EQ(lines, (std::vector<std::string>{"1"})) << name;
    // No 7-second wait and no polling second.
    EXPECT_LT(secondsSince(start), 5.0) << name;
  }
}

TEST(ExitLumora, ATrayThatIgnoresTheEventIsClosedAndAwaited) {
  const std::string record = root() + "/tray-closed";
  for (const char* name : {"exitLumora", "Test"}) {
    // The file left by the first round would otherwise satisfy the second.
    fs::remove(record);
    Child tray({built("setupaid/setupaid_traystandin"), record});
    // The tray must have its window before the call, or exitLumora would find nothing to close and
    // return early.
    ASSERT_TRUE(tray.says("ready", 60));
    ASSERT_NE(FindWindowW(nullptr, "Lumora TrayUI"), nullptr);
    std::vector<std::string> lines;
    const auto start = Clock::now();
    ASSERT_EQ(setupaid({name}, &lines), 0);
    const double took = secondsSince(start);
    EXPECT_EQ(lines, (std::vector<std::string>{"1"})) << name;
    EXPECT_TRUE(fs::exists(record)) << name;
    EXPECT_TRUE(tray.ends(30)) << name;
    // The fixed wait after WM_CLOSE, then the polls, within the bound.
    EXPECT_GE(took, 7.0) << name;
    // 42 seconds: the fixed 7, at most 30 polls of one second, and 5 to spare.
    EXPECT_LT(took, 7.0 + 30.0 + 5.0) << name;
  }
}

TEST(ExitLumora, StillRunningAfterTheBoundIsZero) {
  // A program of the system that never ends holds the running event. The
  // bound of 30 polls a second apart is always used up here: its second is
  // made 200 ms.
  HANDLE running = CreateEventW(nullptr, TRUE, FALSE, "Global\\QOR_Lumora_Running");
  // The handle stays open during the call, because a named event lasts as long as somebody holds
  // it.
  ASSERT_NE(running, nullptr);
  // Set before the command starts: it inherits the variable, and second() reads it once per
  // process.
  setenv("LUMORA_SETUPAID_SECOND", "200", 1);
  std::vector<std::string> lines;
  const auto start = Clock::now();
  ASSERT_EQ(setupaid({"exitLumora"}, &lines), 0);
  unsetenv("LUMORA_SETUPAID_SECOND");
  EXPECT_EQ(lines, (std::vector<std::string>{"0"}));
  // 30 polls of 200 ms make 6 seconds; with no tray window the fixed wait does not come on top.
  EXPECT_GE(secondsSince(start), 30 * 0.2);
  CloseHandle(running);
}

std::string systemXml() {
  // The user element directly below the root is what IsLumoraConfigured looks for; the one inside
  // repository lies a level deeper and does not count.
  return "<properties><user name='me' domain='here'/>"
         "<repository><user location=''/></repository>"
         "<stores><storage class='documents' type='jet' name='docs.qzstore' selected='true' "
         "provider='Microsoft.Jet.OLEDB.4.0;'/></stores><thumbnail enabled='false'/>"
         "<CIS><catalogs/></CIS></properties>";
}

std::string userXml() {
  return "<properties><general><query-bar auto-start='true'/>"
         "<notifications><ui enabled='false' check-interval='1'/></notifications></general>"
         "<email paused='false'/><feeds paused='false'/><pim paused='false'/></properties>";
}

// The tray and the services it uses, started anew; their settings say
// the installation is configured.
void startSystem() {
  // Needs COM initialised on the calling thread. Both pointers are released on return, so the test
  // holds no reference to the settings objects while the system is being stopped.
  IqorPropertiesPtr system, user;
  ASSERT_EQ(system.CreateInstance(CLSID_SystemProperties, nullptr, CLSCTX_ALL), S_OK);
  ASSERT_EQ(system->setXPath("/", _variant_t(systemXml())), S_OK);
  ASSERT_EQ(user.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL), S_OK);
  ASSERT_EQ(user->setXPath("/", _variant_t(userXml())), S_OK);
}

TEST(ExitLumora, TheRunningSystemStopsWithinTheBound) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  setenv("LUMORA_TRAY_STANDIN_LOG", (root() + "/standins.log").c_str(), 1);
  for (const char* name : {"exitLumora", "Test"}) {
    // The round before has stopped the services, so each round writes the settings again before
    // its tray starts.
    startSystem();
    Child tray({built("tray/qorLmrUI"), "/quiet"});
    // A deadline, not a result: the loop ends when the window appears or 60 seconds have passed.
    const auto found = Clock::now() + std::chrono::seconds(60);
    while (!FindWindowW(nullptr, "Lumora TrayUI") && Clock::now() < found)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_NE(FindWindowW(nullptr, "Lumora TrayUI"), nullptr) << name;
    for (const char* service : {"com.brevimark.Lumora.qorProperties", "com.brevimark.Lumora.qorLumoraSvc"})
      EXPECT_NE(bustest::ownerPid(service), 0) << service;
    ASSERT_TRUE(runningEventExists());

    std::vector<std::string> lines;
    const auto start = Clock::now();
    ASSERT_EQ(setupaid({name}, &lines), 0);
    const double took = secondsSince(start);
    EXPECT_EQ(lines, (std::vector<std::string>{"1"})) << name;
    EXPECT_LT(took, 7.0 + 30.0 + 5.0) << name;
    // Must be asked before tray goes out of scope, where the destructor would kill a tray that had
    // not stopped by itself.
    EXPECT_TRUE(tray.ends(10)) << name;
    EXPECT_FALSE(runningEventExists()) << name;
    // The two services seen above must be gone, and so must three more whose start is not checked
    // here.
    for (const char* service :
         {"com.brevimark.Lumora.qorProperties", "com.brevimark.Lumora.qorLumoraSvc",
          "com.brevimark.Lumora.qorMonitor", "com.brevimark.Lumora.qorTMonitor",
          "com.brevimark.Lumora.ciservice"})
      EXPECT_EQ(bustest::ownerPid(service), 0) << name << ": " << service;
  }
  CoUninitialize();
}

}  // namespace
