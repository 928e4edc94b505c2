// The viewer program as a process: registration, the checks that end it
// before any window exists, and its class Application created by another
// program (a viewer process of its own per object).
#include "session.h"

#include "platform/com/com.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/win/kernel.h"
#include "platform/win/window.h"
#include "platform/win/registry.h"
#include "viewer/shell/qorview.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace {

const std::string kViewer = std::string(LUMORA_BUILD_DIR) + "/viewer/shell/qorView";

std::string standinLog() { return bustest::SessionEnvironment::root() + "/standins.log"; }

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the viewer to its end within `seconds`; its exit code, or -1 when
// it did not end (it is then killed).
int runViewer(const std::vector<std::string>& args, int seconds = 60) {
  ProcessStart start;
  start.argv = {kViewer};
  start.argv.insert(start.argv.end(), args.begin(), args.end());
  start.extraEnv = {"LUMORA_TRAY_STANDIN_LOG=" + standinLog()};
  DWORD pid = 0;
  HANDLE process = CreateProcessArgv(start, &pid);
  if (!process) return -2;
  DWORD code = DWORD(-1);
  if (WaitForSingleObject(process, DWORD(seconds * 1000)) == WAIT_OBJECT_0)
    GetExitCodeProcess(process, &code);
  else
    TerminateProcess(process, 9);
  CloseHandle(process);
  return int(code);
}

std::string regDefault(const std::string& key, const char* value = nullptr) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return "<none>";
  char data[512] = {};
  DWORD size = sizeof data, type = 0;
  const LSTATUS r = RegQueryValueExW(k, value, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(k);
  return r == ERROR_SUCCESS ? std::string(data) : "<no value>";
}

// The viewer processes of this build that run now and were started by
// this test (their environment carries its tag). A viewer's child between
// fork and exec looks like a viewer too: a process whose parent is a viewer
// is not counted.
int runningViewers() {
  const std::string tag = std::string("LUMORA_VIEWER_TEST_TAG=") + getenv("LUMORA_VIEWER_TEST_TAG");
  std::vector<std::pair<pid_t, pid_t>> tagged;  // pid, parent
  std::set<pid_t> viewers;
  DIR* proc = opendir("/proc");
  while (dirent* e = proc ? readdir(proc) : nullptr) {
    char target[4096];
    const std::string dir = std::string("/proc/") + e->d_name;
    const ssize_t len = readlink((dir + "/exe").c_str(), target, sizeof target - 1);
    if (len <= 0) continue;
    target[len] = 0;
    if (kViewer != target) continue;
    const pid_t pid = pid_t(atoi(e->d_name));
    viewers.insert(pid);
    // "pid (comm) state ppid ...": the name may hold blanks, the last ')' ends it.
    const std::string stat = readFile(dir + "/stat");
    const size_t close = stat.rfind(')');
    pid_t parent = 0;
    if (close != std::string::npos) sscanf(stat.c_str() + close + 1, " %*c %d", &parent);
    const std::string environment = readFile(dir + "/environ");
    if (environment.find(tag + '\0') != std::string::npos) tagged.emplace_back(pid, parent);
  }
  if (proc) closedir(proc);
  int n = 0;
  for (const auto& [pid, parent] : tagged)
    if (!viewers.count(parent)) ++n;
  return n;
}

bool waitFor(const std::function<bool()>& done, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class ViewerProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK); }
  static void TearDownTestSuite() { CoUninitialize(); }
  void SetUp() override {
    std::remove(standinLog().c_str());
    // The viewers a client starts record what they start too, and carry
    // the test's name.
    setenv("LUMORA_TRAY_STANDIN_LOG", standinLog().c_str(), 1);
    setenv("LUMORA_VIEWER_TEST_TAG", ::testing::UnitTest::GetInstance()->current_test_info()->name(), 1);
    viewtest::setTrayRunning(true);
  }
  void TearDown() override { viewtest::setTrayRunning(true); }
};

}  // namespace

TEST_F(ViewerProcessTest, RegServerWritesBothClassesTheAppIdAndTheAssociationAndUnregServerRemovesThem) {
  ASSERT_EQ(runViewer({"/RegServer"}), 0);
  EXPECT_EQ(regDefault("QorView.Application\\CLSID"), "{ED961DD4-E12B-4B7A-89F0-9E64222C8B62}");
  EXPECT_EQ(regDefault("qorView.WaitressEventSink\\CLSID"), "{0A20783D-CDEA-4198-BED6-5D9061CFF281}");
  EXPECT_NE(regDefault("CLSID\\{ED961DD4-E12B-4B7A-89F0-9E64222C8B62}\\LocalServer32").find(kViewer),
            std::string::npos);
  EXPECT_EQ(regDefault("AppID\\{A8CE821B-35B2-4563-A5A0-66A89D9F6F81}"), "qorView");
  EXPECT_EQ(regDefault("AppID\\qorView.EXE", "AppID"), "{A8CE821B-35B2-4563-A5A0-66A89D9F6F81}");
  EXPECT_EQ(regDefault(".qzs"), "Brevimark Lumora Stream");
  EXPECT_EQ(regDefault(".qzs", "content-type"), "application/x-lumora-stream");
  EXPECT_NE(regDefault("Brevimark Lumora Stream\\shell\\open\\command").find(kViewer), std::string::npos);

  ASSERT_EQ(runViewer({"/UnregServer"}), 0);
  EXPECT_EQ(regDefault("QorView.Application\\CLSID"), "<none>");
  EXPECT_EQ(regDefault("qorView.WaitressEventSink\\CLSID"), "<none>");
  EXPECT_EQ(regDefault("AppID\\qorView.EXE"), "<none>");
  EXPECT_EQ(regDefault(".qzs"), "<none>");
  EXPECT_EQ(regDefault("Brevimark Lumora Stream\\shell\\open\\command"), "<none>");
}

TEST_F(ViewerProcessTest, WithoutTheTrayProgramTheViewerStartsItAndEnds) {
  viewtest::setTrayRunning(false);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"-Embedding"}, std::vector<std::string>{"/querybar"}}) {
    std::remove(standinLog().c_str());
    EXPECT_EQ(runViewer(args), 0) << (args.empty() ? "" : args[0]);
    EXPECT_TRUE(waitFor([] { return readFile(standinLog()) == "qorLmrUI|/viewer\n"; }, 10))
        << readFile(standinLog());
  }
}

TEST_F(ViewerProcessTest, TheTraysMutexWithoutItsWindowEndsTheViewerQuietly) {
  ASSERT_EQ(FindWindowW(nullptr, "Lumora TrayUI"), nullptr);
  EXPECT_EQ(runViewer({}), 0);
  EXPECT_EQ(readFile(standinLog()), "");
}

// Without the tray a viewer started for an automation client tells the
// client at once that it will not serve: the client is not handed a
// process about to end, and so does not start a second one.
TEST_F(ViewerProcessTest, AnAutomationClientWithoutTheTrayFailsAtOnce) {
  std::string err;
  ASSERT_TRUE(bustest::registerServer(kViewer, &err)) << err;
  viewtest::setTrayRunning(false);
  IApplicationPtr app;
  const HRESULT hr = app.CreateInstance(CLSID_Application, nullptr, CLSCTX_LOCAL_SERVER);
  EXPECT_EQ(hr, CO_E_SERVER_EXEC_FAILURE);
  EXPECT_TRUE(waitFor([] { return runningViewers() == 0; }, 20));
  // The tray is started without waiting for it: its record may come after
  // the viewer has gone.
  EXPECT_TRUE(waitFor([] { return readFile(standinLog()) == "qorLmrUI|/viewer\n"; }, 10))
      << readFile(standinLog());
}

TEST_F(ViewerProcessTest, AnAutomationClientShowsSearchesAndQuits) {
  std::string err;
  ASSERT_TRUE(bustest::registerServer(kViewer, &err)) << err;
  IApplicationPtr app;
  ASSERT_EQ(app.CreateInstance(CLSID_Application, nullptr, CLSCTX_LOCAL_SERVER), S_OK);
  EXPECT_EQ(runningViewers(), 1);
  VARIANT_BOOL visible = VARIANT_TRUE;
  ASSERT_EQ(app->get_visible(&visible), S_OK);
  EXPECT_EQ(visible, VARIANT_FALSE);
  ASSERT_EQ(app->put_visible(VARIANT_BOOL(1)), S_OK);
  ASSERT_EQ(app->get_visible(&visible), S_OK);
  EXPECT_EQ(visible, VARIANT_TRUE);
  EXPECT_EQ(app->put_visible(VARIANT_TRUE), S_OK);
  EXPECT_EQ(app->search(_variant_t("report")), S_OK);
  ASSERT_EQ(app->put_visible(VARIANT_FALSE), S_OK);
  EXPECT_EQ(app->quit(), S_OK);
  app = nullptr;
  EXPECT_TRUE(waitFor([&] { return runningViewers() == 0; }, 30));
}

TEST_F(ViewerProcessTest, AClientThatNeverShowsTheViewerEndsItByLettingGo) {
  std::string err;
  ASSERT_TRUE(bustest::registerServer(kViewer, &err)) << err;
  {
    IApplicationPtr app;
    ASSERT_EQ(app.CreateInstance(CLSID_Application, nullptr, CLSCTX_LOCAL_SERVER), S_OK);
    EXPECT_EQ(runningViewers(), 1);
  }
  EXPECT_TRUE(waitFor([&] { return runningViewers() == 0; }, 30));
}
