// The idle hook and idle monitors on the X server of the test run.
#include "idle/idle.h"
#include "idle/internal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

// After everything else: Xlib's macros (None, Bool, True...) would clash.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using namespace std::chrono_literals;

// Named objects and the shared section of this test process stay its own:
// a private runtime folder, and a data folder whose "Debug" folder takes
// the logs. Set before anything of the library runs.
const std::string kPrivate = [] {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/lumora-idle-XXXXXX";
  if (!mkdtemp(pattern.data())) std::abort();
  setenv("XDG_RUNTIME_DIR", (pattern + "/runtime").c_str(), 1);
  setenv("XDG_DATA_HOME", (pattern + "/data").c_str(), 1);
  std::filesystem::create_directories(pattern + "/runtime");
  std::filesystem::permissions(pattern + "/runtime", std::filesystem::perms::owner_all);
  std::filesystem::create_directories(pattern + "/data/Brevimark/Lumora/Debug");
  return pattern;
}();

struct RemovePrivate {
  ~RemovePrivate() {
    std::error_code ignored;
    std::filesystem::remove_all(kPrivate, ignored);
  }
} removePrivate;

struct Report {
  bool idle;
  unsigned short kind;
  bool operator==(const Report&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Report& r) {
  return os << (r.idle ? "idle/" : "active/") << r.kind;
}

class Listener : public CIdleEventListener {
 public:
  void onIdleStateChange(bool idle, unsigned short inputKind) override {
    std::lock_guard<std::mutex> hold(lock_);
    reports_.push_back({idle, inputKind});
    changed_.notify_all();
  }
  // Waits for a report after the first `after` ones that matches.
  bool waitFor(size_t after, Report wanted, std::chrono::milliseconds limit = 3000ms) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, limit, [&] {
      for (size_t i = after; i < reports_.size(); ++i)
        if (reports_[i] == wanted) return true;
      return false;
    });
  }
  std::vector<Report> reports() {
    std::lock_guard<std::mutex> hold(lock_);
    return reports_;
  }
  size_t count() { return reports().size(); }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Report> reports_;
};

// Each transition once: the reports alternate.
void expectAlternating(const std::vector<Report>& reports) {
  for (size_t i = 1; i < reports.size(); ++i)
    EXPECT_NE(reports[i].idle, reports[i - 1].idle) << "report " << i << " repeats " << reports[i];
}

std::string logText() {
  std::string all;
  for (const auto& entry :
       std::filesystem::directory_iterator(kPrivate + "/data/Brevimark/Lumora/Debug")) {
    std::ifstream in(entry.path());
    std::ostringstream text;
    text << in.rdbuf();
    all += text.str();
  }
  return all;
}

// This process's view of the shared section.
const idle_detail::SharedSection* section() {
  static const idle_detail::SharedSection* mapped = [] {
    const std::string file = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/Brevimark/Lumora/qorShar";
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return static_cast<const idle_detail::SharedSection*>(nullptr);
    void* memory = mmap(nullptr, sizeof(idle_detail::SharedSection), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    return memory == MAP_FAILED ? nullptr : static_cast<const idle_detail::SharedSection*>(memory);
  }();
  return mapped;
}

class Idle : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(std::getenv("DISPLAY")) << "the tests run under an X server"; }

  // Tests that need the user to stay away take turns: the X server's idle
  // time is one for every test process.
  void holdTheServer() {
    const char* tmp = std::getenv("TMPDIR");
    const std::string file = std::string(tmp && *tmp ? tmp : "/tmp") + "/lumora-idle-x.lock";
    serverLock_ = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(serverLock_, 0);
    ASSERT_EQ(flock(serverLock_, LOCK_EX), 0);
  }
  void TearDown() override {
    if (serverLock_ >= 0) close(serverLock_);
  }

  int serverLock_ = -1;
};

TEST_F(Idle, ReportsIdleAndActiveFromTheXServer) {
  holdTheServer();
  std::unique_ptr<CIdleHook> hook(CIdleHook::createIdleHook());
  ASSERT_TRUE(hook) << logText();
  EXPECT_TRUE(hook->hooked());
  Listener listener;
  std::unique_ptr<CIdleMonitor> monitor(CIdleMonitor::createMonitor(&listener, 300, "XTest"));
  EXPECT_EQ(monitor->getTrigger(), 300u);
  EXPECT_FALSE(monitor->isIdle());
  ASSERT_TRUE(listener.waitFor(0, {true, 0}));
  EXPECT_TRUE(monitor->isIdle());

  Display* display = nullptr;
  for (int attempt = 0; attempt < 10 && !display; ++attempt) {
    // A busy server turns a new client away now and then.
    if (!(display = XOpenDisplay(nullptr))) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(display);
  // The pointer moves: the mouse input.
  size_t seen = listener.count();
  const int x = 100 + int(getpid() % 400);
  XTestFakeMotionEvent(display, -1, x, 200, CurrentTime);
  XFlush(display);
  ASSERT_TRUE(listener.waitFor(seen, {false, 2}));
  EXPECT_FALSE(monitor->isIdle());
  ASSERT_TRUE(listener.waitFor(seen, {true, 0}));

  // A key: any other input.
  seen = listener.count();
  const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
  XTestFakeKeyEvent(display, shift, True, CurrentTime);
  XTestFakeKeyEvent(display, shift, False, CurrentTime);
  XFlush(display);
  ASSERT_TRUE(listener.waitFor(seen, {false, 1}));
  ASSERT_TRUE(listener.waitFor(seen, {true, 0}));
  XCloseDisplay(display);
  expectAlternating(listener.reports());
}

// One pulse of an event releases every monitor that waits on it, and input
// while active only restarts the trigger time.
TEST_F(Idle, PulsedEventsReachEveryMonitor) {
  holdTheServer();
  std::unique_ptr<CIdleHook> hook(CIdleHook::createIdleHook());
  ASSERT_TRUE(hook) << logText();
  Listener first, second;
  std::unique_ptr<CIdleMonitor> a(CIdleMonitor::createMonitor(&first, 250, "First"));
  std::unique_ptr<CIdleMonitor> b(CIdleMonitor::createMonitor(&second, 350, "Second"));
  ASSERT_TRUE(first.waitFor(0, {true, 0}));
  ASSERT_TRUE(second.waitFor(0, {true, 0}));
  ASSERT_TRUE(section());
  HANDLE keyboard = OpenEventW(EVENT_ALL_ACCESS, FALSE, section()->keyboardEventName);
  HANDLE mouse = OpenEventW(EVENT_ALL_ACCESS, FALSE, section()->mouseEventName);
  ASSERT_TRUE(keyboard && mouse);
  EXPECT_EQ(std::string(section()->keyboardEventName).rfind("Global\\qorUserActiveKbdEvent.", 0), 0u);
  EXPECT_EQ(std::string(section()->keyboardEventName).size(), 29u + 36u);

  // A pulse releases the monitors that wait at that moment; one that is not
  // back in its wait yet on a loaded machine misses it, so pulse again
  // until every monitor has reported (bounded).
  auto pulseUntilReported = [](HANDLE event, std::vector<std::pair<Listener*, size_t>> seen,
                               Report wanted) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      SetEvent(event);
      ResetEvent(event);
      bool all = true;
      for (auto& [listener, after] : seen) all = listener->waitFor(after, wanted, 100ms) && all;
      if (all) return true;
    }
    return false;
  };
  size_t seenFirst = first.count(), seenSecond = second.count();
  EXPECT_TRUE(pulseUntilReported(keyboard, {{&first, seenFirst}, {&second, seenSecond}},
                                 {false, 1}));

  // Steady input keeps both active.
  seenFirst = first.count();
  seenSecond = second.count();
  for (int i = 0; i < 10; ++i) {
    SetEvent(mouse);
    ResetEvent(mouse);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(first.count(), seenFirst) << "no report while input goes on";
  EXPECT_EQ(second.count(), seenSecond);
  EXPECT_TRUE(first.waitFor(seenFirst, {true, 0}));
  EXPECT_TRUE(second.waitFor(seenSecond, {true, 0}));
  seenFirst = first.count();
  EXPECT_TRUE(pulseUntilReported(mouse, {{&first, seenFirst}}, {false, 2}));
  CloseHandle(keyboard);
  CloseHandle(mouse);
  expectAlternating(first.reports());
  expectAlternating(second.reports());
}

// The hook's process ended and a new one made the hook again, with new
// event names: a monitor started before hears the new hook's input.
TEST_F(Idle, AMonitorFollowsAHookMadeAgain) {
  holdTheServer();
  std::unique_ptr<CIdleHook> hook(CIdleHook::createIdleHook());
  ASSERT_TRUE(hook) << logText();
  Listener listener;
  std::unique_ptr<CIdleMonitor> monitor(CIdleMonitor::createMonitor(&listener, 250, "Follower"));
  ASSERT_TRUE(listener.waitFor(0, {true, 0}));
  ASSERT_TRUE(section());
  const std::string before = section()->keyboardEventName;
  hook.reset();
  hook.reset(CIdleHook::createIdleHook());
  ASSERT_TRUE(hook) << logText();
  ASSERT_NE(section()->keyboardEventName, before);
  HANDLE keyboard = OpenEventW(EVENT_ALL_ACCESS, FALSE, section()->keyboardEventName);
  ASSERT_TRUE(keyboard);
  // The monitor looks for a new hook once per trigger time: pulse until it
  // hears one (bounded), which it never does while it keeps the old events.
  const size_t seen = listener.count();
  bool heard = false;
  for (int attempt = 0; attempt < 100 && !heard; ++attempt) {
    SetEvent(keyboard);
    ResetEvent(keyboard);
    heard = listener.waitFor(seen, {false, 1}, 100ms);
  }
  EXPECT_TRUE(heard) << "the monitor kept the first hook's events";
  CloseHandle(keyboard);
  expectAlternating(listener.reports());
}

TEST_F(Idle, OneCreatorPerSession) {
  std::unique_ptr<CIdleHook> hook(CIdleHook::createIdleHook());
  ASSERT_TRUE(hook) << logText();
  EXPECT_EQ(CIdleHook::m_instance, hook.get());
  EXPECT_EQ(CIdleHook::createIdleHook(), nullptr);
  EXPECT_EQ(CIdleHook::m_instance, hook.get()) << "the hook that lives stays";
  ASSERT_TRUE(CIdleHook::m_logger);

  ProcessStart start;
  start.argv = {LUMORA_TEST_BINARY_DIR "/idle_hook_child"};
  HANDLE child = CreateProcessArgv(start, nullptr);
  ASSERT_TRUE(child);
  ASSERT_EQ(WaitForSingleObject(child, 20000), WAIT_OBJECT_0);
  DWORD code = 99;
  GetExitCodeProcess(child, &code);
  CloseHandle(child);
  EXPECT_EQ(code, 0u) << "the second process got no hook";
  EXPECT_NE(logText().find("**Error creating/opening MUTEX: 183"), std::string::npos);

  hook.reset();
  EXPECT_EQ(CIdleHook::m_instance, nullptr);
  EXPECT_EQ(CIdleHook::m_logger, nullptr);
  std::unique_ptr<CIdleHook> again(CIdleHook::createIdleHook());
  EXPECT_TRUE(again) << "a destroyed hook leaves the way free\n" << logText();
}

// Without a display the hook cannot watch input: it is refused, and leaves
// nothing behind that would stop a later creator.
TEST_F(Idle, AMissingDisplayIsRefusedCleanly) {
  const std::string display = std::getenv("DISPLAY");
  unsetenv("DISPLAY");
  EXPECT_EQ(CIdleHook::createIdleHook(), nullptr);
  EXPECT_EQ(CIdleHook::m_instance, nullptr);
  // A display no server of another test can take: names that are paths
  // are never display numbers.
  setenv("DISPLAY", (kPrivate + "/no-display/X0").c_str(), 1);
  EXPECT_EQ(CIdleHook::createIdleHook(), nullptr);
  setenv("DISPLAY", display.c_str(), 1);
  EXPECT_NE(logText().find("set keyboard hook FAILED! error: 21"), std::string::npos) << logText();
  std::unique_ptr<CIdleHook> hook(CIdleHook::createIdleHook());
  EXPECT_TRUE(hook);
}

// Holds a display number the way a server does (its lock file and its
// socket), with a socket that takes connections and never answers.
class SilentDisplay {
 public:
  SilentDisplay() {
    for (int number = 300; number < 400 && socket_ < 0; ++number) {
      const std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
      const int fd = open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
      if (fd < 0) continue;
      char pid[16];
      std::snprintf(pid, sizeof pid, "%10d\n", int(getpid()));
      const bool written = write(fd, pid, 11) == 11;
      close(fd);
      const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path + 1, path.data(), path.size());  // the abstract name
      const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (written && listener >= 0 &&
          bind(listener, reinterpret_cast<sockaddr*>(&address),
               socklen_t(offsetof(sockaddr_un, sun_path) + 1 + path.size())) == 0 &&
          listen(listener, 4) == 0) {
        socket_ = listener;
        lock_ = lock;
        name_ = ":" + std::to_string(number);
      } else {
        if (listener >= 0) close(listener);
        unlink(lock.c_str());
      }
    }
  }
  ~SilentDisplay() {
    if (socket_ >= 0) close(socket_);
    if (!lock_.empty()) unlink(lock_.c_str());
  }
  const std::string& name() const { return name_; }

 private:
  int socket_ = -1;
  std::string lock_;
  std::string name_;
};

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A display that takes the connection but never answers is refused once
// the connection's bound passes, instead of holding the creator for good.
TEST_F(Idle, ADisplayThatNeverAnswersIsRefused) {
  SilentDisplay silent;
  ASSERT_FALSE(silent.name().empty()) << "no free display number between 300 and 399";
  const std::string refused = "set keyboard hook FAILED! error: 21";
  const size_t before = occurrences(logText(), refused);
  const std::string display = std::getenv("DISPLAY");
  setenv("DISPLAY", silent.name().c_str(), 1);
  EXPECT_EQ(CIdleHook::createIdleHook(), nullptr);
  setenv("DISPLAY", display.c_str(), 1);
  EXPECT_EQ(occurrences(logText(), refused), before + 1) << logText();
  std::unique_ptr<CIdleHook> hook(CIdleHook::createIdleHook());
  EXPECT_TRUE(hook) << logText();
}

TEST_F(Idle, AMonitorWithoutAHookNeverReports) {
  Listener listener;
  EXPECT_EQ(CIdleMonitor::m_registrar, nullptr);
  auto* monitor = CIdleMonitor::createMonitor(&listener, 100, nullptr);
  EXPECT_EQ(monitor->getName(), "unknown");
  EXPECT_NE(CIdleMonitor::m_registrar, nullptr);
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(listener.count(), 0u);
  EXPECT_FALSE(monitor->isIdle());
  // Its thread is still looking for the hook; it stops at once all the same.
  const auto before = std::chrono::steady_clock::now();
  delete monitor;
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_EQ(CIdleMonitor::m_registrar, nullptr) << "the last monitor takes the registrar";
  std::unique_ptr<CIdleMonitor> next(CIdleMonitor::createMonitor(&listener, 100, "next"));
  EXPECT_NE(CIdleMonitor::m_registrar, nullptr);
}

// The shared trace: "HOOK", then each started monitor's name; what no
// longer fits is left out.
TEST_F(Idle, TheTraceNamesEveryStartedMonitor) {
  holdTheServer();
  std::unique_ptr<CIdleHook> hook(CIdleHook::createIdleHook());
  ASSERT_TRUE(hook) << logText();
  Listener listener;
  std::vector<std::unique_ptr<CIdleMonitor>> monitors;
  const std::string longName(200, 'n');
  for (int i = 0; i < 6; ++i)
    monitors.emplace_back(CIdleMonitor::createMonitor(&listener, 200, longName.c_str()));
  monitors.emplace_back(CIdleMonitor::createMonitor(&listener, 200, nullptr));
  // Every thread reports idle once, after it read the trace.
  for (int i = 0; i < 50 && listener.count() < 7; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(listener.count(), 7u);
  ASSERT_TRUE(section());
  const std::string trace = section()->debugMessage;
  EXPECT_EQ(trace.rfind("HOOK", 0), 0u);
  EXPECT_LT(trace.size(), 1024u);
  EXPECT_NE(trace.find(" unknown"), std::string::npos);
  // Four or five long names fit, depending on where "unknown" came.
  const size_t names = (trace.size() - 4 - (trace.find(" unknown") != std::string::npos ? 8 : 0)) / 201;
  EXPECT_GE(names, 4u);
  EXPECT_LE(names, 5u);
  EXPECT_EQ((trace.size() - 4 - 8) % 201, 0u) << "only whole names";
}

}  // namespace
