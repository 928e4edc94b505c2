// qorPreview as a program: its start-up rows, the registration, the bare
// loop of "Automation", and the shutdown watcher closing an open preview.
#include "platform/com/testing/sessionenv.h"
#include "platform/win/kernel.h"
#include "platform/win/registry.h"
#include "platform/win/window.h"
#include "preview/program.h"
#include "previewtest.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;
using namespace previewtest;

namespace {

// GoogleTest takes ownership of the environment and sets it up before the first test. Registering
// it from a static initialiser puts that ahead of RUN_ALL_TESTS, which is the latest point at
// which it may be added.
const auto* const session = ::testing::AddGlobalTestEnvironment(
    new bustest::SessionEnvironment("preview-program-test", bustest::SessionEnvironment::kWithBus));

const std::string kProgram = std::string(LUMORA_TEST_BINARY_DIR) + "/qorPreview";

// One run of a program as a child process that cannot outlive the object. The tests declare it
// after any ShutdownEvent, so it is destroyed first and the event is still there while the child
// ends.
class Program {
 public:
  explicit Program(const std::vector<std::string>& args, const std::string& program = kProgram,
                   bool withDisplay = true) {
    // The pointers borrow from `program` and `args`, which outlive the spawn call; the closing
    // null is what tells spawnv where the list ends.
    std::vector<const char*> argv{program.c_str()};
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    // Only the error output is piped, for ends() to read.
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDERR_PIPE);
    // DISPLAY is removed from the child's environment alone; the test process keeps its own.
    if (!withDisplay) g_subprocess_launcher_unsetenv(launcher, "DISPLAY");
    // A failed spawn gives null, which is what started() reports and the destructor checks for.
    process_ = g_subprocess_launcher_spawnv(launcher, argv.data(), nullptr);
    g_object_unref(launcher);
  }
  ~Program() {
    if (process_) {
      // Reached when a failed assertion leaves the test early, or when ends() was never called or
      // gave up: the child may still be running then.
      if (!ended_) g_subprocess_force_exit(process_);
      g_subprocess_wait(process_, nullptr, nullptr);
      g_object_unref(process_);
    }
  }
  bool started() const { return process_ != nullptr; }
  // Whether it ended within `seconds`; its exit code and error output.
  bool ends(int seconds, int* code = nullptr, std::string* errors = nullptr) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!g_subprocess_get_if_exited(process_) && !g_subprocess_get_if_signaled(process_)) {
      if (std::chrono::steady_clock::now() > end) return false;
      GMainContext* context = g_main_context_default();
      g_main_context_iteration(context, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      g_subprocess_wait_check(process_, nullptr, nullptr);
    }
    // From here the destructor has nothing to kill.
    ended_ = true;
    // A child killed by a signal has no exit status, so it is given as -1, a value no real exit
    // code takes.
    if (code) *code = g_subprocess_get_if_exited(process_) ? g_subprocess_get_exit_status(process_) : -1;
    if (errors) {
      GInputStream* in = g_subprocess_get_stderr_pipe(process_);
      char buffer[4096];
      gssize n;
      // Reads until the pipe's end (0) or an error (negative), appending to whatever the caller's
      // string already holds.
      while ((n = g_input_stream_read(in, buffer, sizeof buffer, nullptr, nullptr)) > 0)
        errors->append(buffer, size_t(n));
    }
    return true;
  }

 private:
  GSubprocess* process_ = nullptr;
  bool ended_ = false;
};

// Looks for a top-level window of any class by its title, every 100 milliseconds. The window
// belongs to the child process, so this side only sleeps and pumps no messages.
bool waitForWindow(const char* title, int seconds = 60) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!FindWindowW(nullptr, title)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

std::string readString(const std::string& key, const char* name) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return "<none>";
  char value[256] = {};
  DWORD size = sizeof value;
  const LSTATUS status = RegQueryValueExW(k, name, nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(k);
  return status == ERROR_SUCCESS ? std::string(value) : "<none>";
}

class ShutdownEvent {
 public:
  // Manual reset (TRUE): once set, the event stays set until someone resets it, so a program that
  // starts waiting late still sees it. Creating a name that already exists opens the existing
  // event and ignores the initial state, hence the reset that follows.
  ShutdownEvent() : event_(CreateEventW(nullptr, TRUE, FALSE, "Global\\QOR_Lumora shutdown event")) {
    ResetEvent(event_);
  }
  ~ShutdownEvent() {
    // Leaves the event unset for the next test's program, even if another process keeps the name
    // alive.
    ResetEvent(event_);
    CloseHandle(event_);
  }
  void set() { SetEvent(event_); }

 private:
  HANDLE event_;
};

}  // namespace

// Without a display no window can carry the message, so the text and its title are looked for in
// the error output.
TEST(PreviewProgram, WithoutAnArgumentTheMessageAndExitCodeOne) {
  Program program({}, kProgram, false);
  ASSERT_TRUE(program.started());
  int code = -1;
  std::string errors;
  ASSERT_TRUE(program.ends(60, &code, &errors));
  EXPECT_EQ(code, 1);
  EXPECT_NE(errors.find("qorPreview.exe requires the full path to a request XML file as its command "
                        "line argument."),
            std::string::npos)
      << errors;
  EXPECT_NE(errors.find("Brevimark Lumora Error"), std::string::npos) << errors;
}

TEST(PreviewProgram, RegServerWritesTheApplicationEntryAndOpensNothing) {
  const std::string appIdKey = std::string("AppID\\") + preview::kAppId;
  for (const char* keyword : {"/RegServer", "-regserver"}) {
    // Both entries are removed in each round, so that the values read for the second keyword
    // cannot be those the first one wrote.
    SHDeleteKeyW(HKEY_CLASSES_ROOT, appIdKey.c_str());
    SHDeleteKeyW(HKEY_CLASSES_ROOT, "AppID\\qorPreview.EXE");
    Program program({keyword});
    int code = -1;
    ASSERT_TRUE(program.ends(60, &code)) << keyword;
    EXPECT_EQ(code, 0) << keyword;
    EXPECT_EQ(readString(appIdKey, nullptr), "qorPreview") << keyword;
    EXPECT_EQ(readString("AppID\\qorPreview.EXE", "AppID"), preview::kAppId) << keyword;
    EXPECT_EQ(FindWindowW(nullptr, "qorPreview"), nullptr);
  }
  // Relies on the entries the last round of the loop left behind; they are what has to disappear.
  Program program({"-UnregServer"});
  int code = -1;
  ASSERT_TRUE(program.ends(60, &code));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(readString(appIdKey, nullptr), "<none>");
  EXPECT_EQ(readString("AppID\\qorPreview.EXE", "AppID"), "<none>");
}

TEST(PreviewProgram, AutomationEndsByItself) {
  for (const char* keyword : {"-Automation", "/Embedding"}) {
    Program program({keyword});
    int code = -1;
    ASSERT_TRUE(program.ends(60, &code)) << keyword;
    EXPECT_EQ(code, 0) << keyword;
  }
}

TEST(PreviewProgram, TheShutdownEventClosesAnOpenPreviewAndTheProgramEndsNormally) {
  ShutdownEvent shutdown;
  const std::string pdf = temporaryFolder() + "/report.pdf";
  writePdf(pdf, {"Tax on income", "page two", "page three"});
  const std::string request = writeRequest(pdf, {"Tax", "income"});
  // The quotes are part of the argument itself, as the program takes its command line with them.
  Program program({"\"" + request + "\""});
  ASSERT_TRUE(waitForWindow("Brevimark Lumora - Preview of: report.pdf"));
  // The title already names the document, so the request has been read by now and its file must be
  // gone.
  EXPECT_FALSE(exists(request));
  shutdown.set();
  int code = -1;
  ASSERT_TRUE(program.ends(60, &code));
  EXPECT_EQ(code, 0);
}

TEST(PreviewProgram, WithoutTheViewerLibraryTheFrameOpensEmptyAndKeepsTheRequest) {
  ShutdownEvent shutdown;
  const fs::path alone = fs::path(temporaryFolder()) / "alone";
  fs::create_directories(alone);
  // The copy stands in a folder of its own, without the library beside it. Overwriting lets the
  // test run again over an earlier copy.
  fs::copy_file(kProgram, alone / "qorPreview", fs::copy_options::overwrite_existing);
  const std::string text = temporaryFolder() + "/kept.txt";
  writeFile(text, "a tax\n");
  const std::string request = writeRequest(text, {"tax"});
  Program program({"\"" + request + "\""}, (alone / "qorPreview").string());
  // The title stays the bare program name because no document was opened; compare the title in the
  // test above.
  ASSERT_TRUE(waitForWindow("qorPreview"));
  EXPECT_TRUE(exists(request));
  shutdown.set();
  int code = -1;
  ASSERT_TRUE(program.ends(60, &code));
  EXPECT_EQ(code, 0);
}
