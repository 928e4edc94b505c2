// The first run on a fresh installation: qorLmrAdmin's "/wizard" in this
// process, its sheet worked through by a driver thread as the user's clicks
// would (Next, Next, Finish), on a bus of the test's own with the build
// tree's indexing service, content index and tools library, and a user
// settings server of the tests' own whose program folder holds a tray
// stand-in that records how it was started. The configured installation's
// other modes run as the program.
#include "admin/setup/adminprogram.h"
#include "admin/setup/configwizard.h"
#include "admin/setup/finishprogress.h"
#include "catalog/ciutility.h"
#include "indexsvc/qorlumorasvc.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/ui/cursor.h"
#include "platform/win/kernel.h"
#include "platform/win/window.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string built(const std::string& relative) { return std::string(LUMORA_BUILD_DIR) + "/" + relative; }
std::string testbin() { return std::string(LUMORA_TEST_BINARY_DIR) + "/testbin"; }

class Session : public bustest::SessionEnvironment {
 public:
  Session() : SessionEnvironment("adminsetup-express-test", kWithBus, "ADMINSETUP_TEST_KEEP") {}

 protected:
  void prepareFolders() override {
    // Logging on; nothing else of the product exists yet.
    fs::create_directories(root() + "/data/Brevimark/Lumora/Debug");
    // A file where the streams link goes is replaced.
    fs::create_directories(root() + "/home/Desktop");
    bustest::writeFile(root() + "/home/Desktop/Lumora Streams", "old");
  }
  void setUpSession() override {
    std::string err;
    for (const std::string& program : {built("platform/index/ciservice"), built("indexsvc/qorLumoraSvc"),
                                       testbin() + "/qorProperties"})
      ASSERT_TRUE(bustest::registerServer(program, &err)) << program << ": " << err;
    for (const char* library : {"platform/index/libindexadmin.so", "tools/libqortools.so"})
      ASSERT_TRUE(bustest::registerLibrary(built(library), false, &err)) << library << ": " << err;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  }
};

const auto* const gSession = ::testing::AddGlobalTestEnvironment(new Session);

const std::string& root() { return bustest::SessionEnvironment::root(); }
std::string state() { return root() + "/state/Brevimark/Lumora"; }
std::string data() { return root() + "/data/Brevimark/Lumora"; }
std::string trayLog() { return root() + "/home/tray-standin.log"; }
std::string readIfThere(const std::string& path) {
  return fs::exists(path) ? bustest::readFile(path) : std::string();
}

std::string cfgLogs() {
  std::string text;
  for (const auto& entry : fs::directory_iterator(data() + "/Debug"))
    if (entry.path().filename().string().rfind("cfg", 0) == 0) text += bustest::readFile(entry.path());
  return text;
}

// Runs qorLmrAdmin with `argument`; its exit code, or -1 when it did not
// end within `seconds`.
int runAdmin(const std::string& argument, int seconds) {
  std::string program = built("admin/setup/qorLmrAdmin");
  std::string arg = argument;
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) return -1;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

std::string systemSetting(const std::string& xpath) {
  IqorPropertiesPtr settings;
  EXPECT_EQ(settings.CreateInstance(CLSID_SystemProperties, nullptr, CLSCTX_ALL), S_OK);
  VARIANT value;
  EXPECT_EQ(settings->getXPath(xpath, _variant_t("<missing>"), &value), S_OK);
  return _bstr_t(_variant_t(value)).str();
}

std::string loginName() {
  struct passwd* entry = getpwuid(getuid());
  return entry ? entry->pw_name : "";
}

template <class F>
bool waitFor(F done, int seconds = 30) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The dialog number of the sheet's current page; 0 when none.
int currentPage(HWND sheet) {
  HWND page = PropSheet_GetCurrentPageHwnd(sheet);
  if (!page) return 0;
  const LRESULT index = SendMessageW(sheet, PSM_HWNDTOINDEX, WPARAM(page), 0);
  return index < 0 ? 0 : int(SendMessageW(sheet, PSM_INDEXTOID, WPARAM(index), 0));
}

bool enabled(HWND sheet, int id) { return IsWindowEnabled(GetDlgItem(sheet, id)) != FALSE; }
bool shown(HWND sheet, int id) { return IsWindowVisible(GetDlgItem(sheet, id)) != FALSE; }

std::string windowText(HWND window) {
  char text[256] = {};
  GetWindowTextW(window, text, sizeof text);
  return text;
}

// What the driver saw of the sheet and of the progress window.
struct FirstRun {
  int code = -1;
  bool driven = false;
  std::string title;
  std::vector<int> pages;  // the page after each step
  bool welcomeBack = true, welcomeNext = false;
  bool typicalChecked = false;
  bool finishBack = false, finishShown = false, nextShown = true;
  std::string lastText;
  int barAtEnd = -1;
  bool progressGone = false;
  // Each text the progress window showed, with its bar's position then.
  std::vector<std::pair<std::string, int>> steps;
  // The texts shown while the wait cursor was, and the cursor after the run.
  std::vector<std::string> underWait;
  bool waitAfter = true;
  std::string expressDocument;  // what the express run without pages installs
};

std::string documentXml(const MSXML2::IXMLDOMDocument2Ptr& document) {
  return document && document->get_documentElement() ? std::string(document->get_documentElement()->get_xml())
                                                     : std::string();
}

// The first run, once for the program's tests: the express document made
// without pages first, then "/wizard" in this process driven to its end.
const FirstRun& firstRunSeen() {
  static const FirstRun seen = [] {
    FirstRun r;
    setAdminProgramPath(built("admin/setup/qorLmrAdmin"));
    {
      CConfigWizard express(false);
      r.expressDocument = documentXml(express.prepareExpress());
    }
    std::thread driver([&r] {
      HWND sheet = nullptr;
      const auto press = [&](int button, int expected) {
        PropSheet_PressButton(sheet, button);
        waitFor([&] { return currentPage(sheet) == expected; });
        r.pages.push_back(currentPage(sheet));
      };
      if (!waitFor([&] { return (sheet = CConfigWizard::runningWindow()) && currentPage(sheet) == 112; }, 60))
        return;
      r.driven = true;
      r.title = windowText(sheet);
      r.pages.push_back(currentPage(sheet));
      r.welcomeBack = enabled(sheet, ID_WIZBACK);
      r.welcomeNext = enabled(sheet, ID_WIZNEXT);
      press(PSBTN_NEXT, 258);
      r.typicalChecked = IsDlgButtonChecked(PropSheet_GetCurrentPageHwnd(sheet), 1150) == BST_CHECKED;
      press(PSBTN_NEXT, 128);
      r.finishBack = enabled(sheet, ID_WIZBACK);
      r.finishShown = shown(sheet, ID_WIZFINISH) && enabled(sheet, ID_WIZFINISH);
      r.nextShown = shown(sheet, ID_WIZNEXT);
      press(PSBTN_BACK, 258);
      press(PSBTN_NEXT, 128);
      PropSheet_PressButton(sheet, PSBTN_FINISH);
      HWND progress = nullptr;
      if (!waitFor([&] { return (progress = FindWindowW(nullptr, "Lumora Progress")) != nullptr; }, 90)) return;
      waitFor([&] {
        r.lastText = windowText(GetDlgItem(progress, 1059));
        r.barAtEnd = int(SendMessageW(GetDlgItem(progress, 1060), PBM_GETPOS, 0, 0));
        return r.lastText == "Configuration Complete." && r.barAtEnd == 100;
      }, 90);
      r.progressGone = waitFor([&] { return !IsWindow(progress); });
    });
    std::mutex stepsMutex;
    std::vector<std::pair<std::string, int>> steps;
    std::vector<std::string> underWait;
    CFinishProgressDlg::setObserver([&](const std::string& text, int position) {
      std::lock_guard<std::mutex> lock(stepsMutex);
      steps.emplace_back(text, position);
      if (GetCursor() == LoadCursorW(nullptr, IDC_WAIT)) underWait.push_back(text);
    });
    r.code = adminprogram::run("/wizard", built("admin/setup/qorLmrAdmin"));
    driver.join();
    r.waitAfter = GetCursor() != nullptr;
    CFinishProgressDlg::setObserver(nullptr);
    std::lock_guard<std::mutex> lock(stepsMutex);
    r.steps = steps;
    r.underWait = underWait;
    return r;
  }();
  return seen;
}

int firstRun() { return firstRunSeen().code; }

TEST(ExpressInstallation, WelcomeModeAndFinishThenTheExpressDocumentIsInstalled) {
  const FirstRun& r = firstRunSeen();
  ASSERT_EQ(r.code, 0);
  ASSERT_TRUE(r.driven) << "the sheet never showed its welcome page";
  EXPECT_EQ(r.title, "Brevimark Lumora Configuration Wizard");
  EXPECT_EQ(r.pages, (std::vector<int>{112, 258, 128, 258, 128}));
  EXPECT_FALSE(r.welcomeBack);
  EXPECT_TRUE(r.welcomeNext);
  EXPECT_TRUE(r.typicalChecked);
  EXPECT_TRUE(r.finishBack);
  EXPECT_TRUE(r.finishShown);
  EXPECT_FALSE(r.nextShown);
  EXPECT_EQ(r.lastText, "Configuration Complete.");
  EXPECT_EQ(r.barAtEnd, 100);
  EXPECT_TRUE(r.progressGone);
  // One step of the bar per text, never past its end, full at the last.
  ASSERT_GE(r.steps.size(), 3u);
  EXPECT_EQ(r.steps.back(), std::make_pair(std::string("Configuration Complete."), 100));
  for (size_t i = 0; i + 1 < r.steps.size(); ++i)
    EXPECT_EQ(r.steps[i].second, std::min<int>(100, int(i + 1) * 5))
        << "after \"" << r.steps[i].first << "\" (text " << i + 1 << " of " << r.steps.size() << ")";
  // The index is configured under the wait cursor, which is gone when the
  // finish is.
  EXPECT_NE(std::find_if(r.underWait.begin(), r.underWait.end(),
                         [](const std::string& t) { return t.rfind("Creating indexer catalog ", 0) == 0; }),
            r.underWait.end());
  EXPECT_EQ(std::count(r.underWait.begin(), r.underWait.end(), "Configuration Complete."), 0);
  EXPECT_FALSE(r.waitAfter);
  // The sheet installed what the express run without pages would have.
  MSXML2::IXMLDOMDocument2Ptr installed = MSXML2::createDOMDocument(true);
  ASSERT_EQ(installed->load(_variant_t(data() + "/wizard.xml")), VARIANT_TRUE);
  ASSERT_FALSE(r.expressDocument.empty());
  EXPECT_EQ(documentXml(installed), r.expressDocument);
}

TEST(ExpressInstallation, TheFirstRunConfiguresTheInstallation) {
  ASSERT_EQ(firstRun(), 0);
  const std::string logs = cfgLogs();
  EXPECT_NE(logs.find("Wizard finishWizard done adding scopes CUI"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("xception"), std::string::npos) << logs;

  // The configured user.
  EXPECT_EQ(systemSetting("/*/user/@name"), loginName());
  EXPECT_EQ(systemSetting("/*/user/@domain"), "");
  EXPECT_EQ(systemSetting("/*/user/@SID"), std::to_string(getuid()));
  EXPECT_EQ(systemSetting("/*/user/@profile"), root() + "/home");
  EXPECT_EQ(systemSetting("/*/user/@appData"), data());
  const std::string systemXml = bustest::readFile(state() + "/system.xml");
  EXPECT_NE(systemXml.find("<user "), std::string::npos);
  // Both repositories, in both settings documents, and the working file
  // holding the typical document.
  EXPECT_EQ(systemSetting("/*/repository/system/@location"), state());
  EXPECT_EQ(systemSetting("/*/repository/user/@location"), data());
  EXPECT_TRUE(fs::is_directory(state()));
  EXPECT_TRUE(fs::is_directory(data()));
  const std::string userXml = bustest::readFile(data() + "/user.xml");
  EXPECT_NE(userXml.find("location=\"" + data() + "\""), std::string::npos) << userXml;
  EXPECT_NE(bustest::readFile(data() + "/wizard.xml").find("install-mode=\"typical\""),
            std::string::npos);

  // The catalogs: the archive's location only.
  CCIUtility utility;
  std::vector<std::string> names = utility.getCatalogNames();
  for (const char* name : {"LumoraLocal", "LumoraEmail", "LumoraFeeds", "LumoraPim", "LumoraNet"})
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  EXPECT_EQ(std::find(names.begin(), names.end(), "LumoraArchive"), names.end());
  EXPECT_EQ(systemSetting("/*/CIS/catalogs/catalog[@catalog-name='LumoraArchive']/@catalog-location"),
            state() + "/catalogs/LumoraArchive");
  // The local catalog's scopes.
  std::vector<std::pair<std::string, bool>> scopes;
  for (const CCatalogScope& s : utility.getScopes("LumoraLocal")) scopes.emplace_back(s.path, s.exclude);
  std::sort(scopes.begin(), scopes.end());
  std::vector<std::pair<std::string, bool>> expected = {
      {root() + "/home/Documents", false}, {built("admin/setup"), true}, {state(), true},
      {data() + "/streams", false},        {data() + "/scratchpad", false}};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(scopes, expected);
  std::vector<std::string> feeds;
  for (const CCatalogScope& s : utility.getScopes("LumoraFeeds")) feeds.push_back(s.path);
  EXPECT_EQ(feeds, std::vector<std::string>{data() + "/feeds"});

  // The streams link, replacing what was there.
  const std::string link = root() + "/home/Desktop/Lumora Streams";
  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), data() + "/streams");
  EXPECT_TRUE(fs::is_directory(link));
  // The start-up entry and the tray program's start.
  const std::string entry = readIfThere(root() + "/config/autostart/LumoraUI.desktop");
  EXPECT_NE(entry.find("\nExec=" + testbin() + "/qorLmrUI /quiet\n"), std::string::npos) << entry;
  ASSERT_TRUE([&] {
    for (int i = 0; i < 200 && readIfThere(trayLog()).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return !readIfThere(trayLog()).empty();
  }());
  EXPECT_EQ(readIfThere(trayLog()), "/install|" + testbin() + "\n");
}

TEST(ExpressInstallation, TheWizardOnAConfiguredInstallationEndsAtOnce) {
  ASSERT_EQ(firstRun(), 0);
  // The tray stand-in has written its line.
  for (int i = 0; i < 200 && readIfThere(trayLog()).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string working = bustest::readFile(data() + "/wizard.xml");
  const auto written = fs::last_write_time(data() + "/wizard.xml");
  const std::string logs = cfgLogs(), tray = readIfThere(trayLog());
  EXPECT_EQ(runAdmin("/wizard", 60), 0);
  EXPECT_EQ(bustest::readFile(data() + "/wizard.xml"), working);
  EXPECT_EQ(fs::last_write_time(data() + "/wizard.xml"), written);
  EXPECT_EQ(cfgLogs(), logs);
  EXPECT_EQ(readIfThere(trayLog()), tray);
}

// The settings mode: the tray started with no arguments when it does not
// run, one sheet per logon (a second start ends at once), and the sheet
// closed as Cancel, ending the program, when the system shuts down.
TEST(SettingsMode, OneSheetPerLogonAndClosedAtShutdown) {
  ASSERT_EQ(firstRun(), 0);
  for (int i = 0; i < 200 && readIfThere(trayLog()).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string trayBefore = readIfThere(trayLog());
  const std::string userBefore = bustest::readFile(data() + "/user.xml");

  std::string program = built("admin/setup/qorLmrAdmin");
  std::string arg = "/admin:general";
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ), 0);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!FindWindowW(nullptr, "Brevimark Lumora Settings") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(FindWindowW(nullptr, "Brevimark Lumora Settings"), nullptr);
  EXPECT_EQ(readIfThere(trayLog()).substr(trayBefore.size()).rfind("|", 0), 0u) << readIfThere(trayLog());

  EXPECT_EQ(runAdmin("/admin", 30), 0);

  HANDLE shutdown = CreateEventW(nullptr, TRUE, FALSE, "Global\\QOR_Lumora shutdown event");
  ASSERT_NE(shutdown, nullptr);
  SetEvent(shutdown);
  int status = -1;
  until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (waitpid(pid, &status, WNOHANG) != pid && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ResetEvent(shutdown);
  CloseHandle(shutdown);
  if (!WIFEXITED(status)) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    FAIL() << "the sheet did not close at shutdown";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(bustest::readFile(data() + "/user.xml"), userBefore);
}

}  // namespace
