// Idle mode of the listing roads (mail and PIM) in a real qorMonitor with
// the real sessions: the session's idle hook runs in qorLumoraSvc and
// watches the test's X server; the user's input is XTest's. While the user
// is at the machine no cycle runs and wake-ups wait; once the user has been
// away for the trigger time a cycle runs, and input during its listing
// interrupts the session's walk.
#include "mail_support.h"
#include "monitor_support.h"
#include "monitors/qorMail/mailmonitor.h"
#include "monitors/qorPim/pimmonitor.h"
#include "monitors/workerslot.h"
#include "pim_support.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/mail/mapi.h"
#include "platform/mail/testing/mailfixture.h"
#include "runtime/logger.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

namespace fs = std::filesystem;

namespace {

constexpr const char kBusName[] = "com.brevimark.Lumora.qorMonitor";

// The script's temporary folder, before the session replaces TMPDIR: tests
// that need the X server's idle time take turns on a lock there.
const std::string scriptTmp = [] {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp");
}();

const bool layerPath [[maybe_unused]] = [] {
  const std::string layer = mailtest::libraryPath();
  setenv("LD_LIBRARY_PATH", layer.substr(0, layer.rfind('/')).c_str(), 1);
  return true;
}();

// The user at the machine: pointer moves from a thread of its own, every
// 300 ms (the idle trigger is 3 s) while `active`.
class User {
 public:
  User() {
    for (int attempt = 0; attempt < 10 && !display_; ++attempt)
      if (!(display_ = XOpenDisplay(nullptr)))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (display_) thread_ = std::thread([this] { run(); });
  }
  ~User() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }
  void setActive(bool active) { active_ = active; }

 private:
  void run() {
    int x = 100;
    while (!done_) {
      if (active_) {
        XTestFakeMotionEvent(display_, -1, x = (x == 100 ? 300 : 100), 200, CurrentTime);
        XFlush(display_);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  }
  Display* display_ = nullptr;
  std::thread thread_;
  std::atomic<bool> active_{true};
  std::atomic<bool> done_{false};
};

// The text of the monitor thread's logs ("EML…" or "PIM…" files).
std::string monitorLog(const std::string& prefix) {
  std::string out;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(bustest::SessionEnvironment::root(), ec))
    if (entry.path().filename().string().rfind(prefix, 0) == 0 &&
        entry.path().parent_path().filename() == "Debug")
      out += montest::readFile(entry.path());
  return out;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

size_t fileCount(const std::string& folder) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ec))
    n += entry.is_regular_file();
  return n;
}

// Holds the input for `seconds` while checking `nothing` stays true.
bool staysTrue(const std::function<bool()>& nothing, int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (!nothing()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return nothing();
}

class IdleModeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string err;
    ASSERT_TRUE(bustest::registerServer(montest::built("mailsession/qorMailSession"), &err)) << err;
    ASSERT_TRUE(bustest::registerServer(montest::built("pimsession/qorPimSession"), &err)) << err;
    ASSERT_TRUE(bustest::registerLibrary(mailtest::libraryPath(), false, &err)) << err;
    ASSERT_TRUE(bustest::registerLibrary(montest::built("tools/libqortools.so"), false, &err))
        << err;
    fs::create_directories(getDefaultLogDirectory());
  }

  void SetUp() override {
    ASSERT_TRUE(std::getenv("DISPLAY")) << "the tests run under an X server";
    lock_ = open((scriptTmp + "/lumora-idle-x.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock_, 0);
    ASSERT_EQ(flock(lock_, LOCK_EX), 0);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    tray_ = std::make_unique<montest::TrayMutex>();
    user_ = std::make_unique<User>();
    ASSERT_TRUE(user_->ok());
    base_ = bustest::SessionEnvironment::root() + "/idleprofile";
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  void TearDown() override {
    if (service_) service_->stop();
    service_ = nullptr;
    indexing_ = nullptr;
    const pid_t pid = montest::ownerPid(kBusName);
    if (pid > 0) {
      EXPECT_TRUE(montest::processEnds(pid, 60000));
    }
    if (HasFailure())
      std::cerr << "---- monitor log\n" << monitorLog("EML") << monitorLog("PIM") << "---- hook\n"
                << monitorLog("HOK") << monitorLog("IMT") << monitorLog("qorLumoraSvc");
    user_.reset();
    tray_.reset();
    CoUninitialize();
    if (lock_ >= 0) close(lock_);
  }

  // The profile: a Maildir of `messages` generated messages and a contact.
  void writeProfile(int messages) {
    mailtest::generateMaildir(base_ + "/Mail", messages);
    mailtest::ProfileFixture::write(base_ + "/Contacts/jane.vcf",
                                    "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Jane Doe\r\nN:Doe;Jane;;;\r\n"
                                    "REV:2026-02-01T08:00:00Z\r\nEND:VCARD\r\n");
    for (const char* sub : {"/Calendar", "/Tasks", "/Notes"}) fs::create_directories(base_ + sub);
    ASSERT_EQ(mailtest::writeStoresProfile(base_), S_OK);
  }

  // Turbo: a minute is 60 ms, so an idle trigger of 50 is 3 s.
  static constexpr const char* kTimes =
      "idle-mode='true' idle-trigger='50' check-interval='1' turbo='true'";

  // The session's idle hook lives in the indexing service, which the tray
  // keeps running; here an object of it does. (Monitors keep the events of
  // the hook they found: a hook made again later is not heard.)
  void holdTheIndexingService() {
    ASSERT_EQ(indexing_.CreateInstance(CLSID_IndexerAccessor, nullptr, CLSCTX_ALL), S_OK);
  }

  int lock_ = -1;
  IIndexerAccessorPtr indexing_;
  std::unique_ptr<montest::TrayMutex> tray_;
  std::unique_ptr<User> user_;
  std::string base_;
  ILumoraControlPtr service_;
};

TEST_F(IdleModeTest, MailWaitsForTheUserToBeAwayAndInputInterruptsTheWalk) {
  ASSERT_NO_FATAL_FAILURE(writeProfile(6000));
  ASSERT_NO_FATAL_FAILURE(montest::useSettingsServers(mailtest::systemSettings(
      "jet", "<email rescan-catalog='false'/><CIS><catalogs><catalog catalog-type='email' "
             "paused='true'/></catalogs></CIS>")));
  ASSERT_NO_FATAL_FAILURE(holdTheIndexingService());
  ASSERT_NO_FATAL_FAILURE(mailtest::setUserEmail(
      std::string("enabled='true' client-name='Microsoft Outlook' message-rate='400' ") + kTimes));
  const std::string folder = mailtest::emailFolder();
  std::error_code ec;
  fs::remove_all(folder, ec);

  // The user is at the machine: the monitor waits in idle mode and runs no
  // cycle, and a wake-up is heard but waits too.
  ASSERT_EQ(service_.CreateInstance(CLSID_MailService, nullptr, CLSCTX_ALL), S_OK);
  ASSERT_EQ(service_->start(), S_OK);
  ASSERT_TRUE(mailtest::waitFor(
      [] { return monitorLog("EML").find("Idle mode: System is active.") != std::string::npos; },
      30))
      << monitorLog("EML");
  auto noCycle = [&] { return count(monitorLog("EML"), "Cycle begins...") == 0; };
  EXPECT_TRUE(staysTrue(noCycle, 6));
  IMailMonitorPtr monitor = service_;
  ASSERT_EQ(monitor->wakeup(), S_OK);
  EXPECT_TRUE(mailtest::waitFor(
      [] { return monitorLog("EML").find("Received a wake-up event.") != std::string::npos; }, 30));
  EXPECT_TRUE(staysTrue(noCycle, 4));
  EXPECT_EQ(fileCount(folder), 0u);

  // Away for the trigger time: the cycle runs. Input during the session's
  // walk makes the monitor answer "interrupted" and the walk ends
  // incomplete, so nothing is deleted and the cycle ends early.
  user_->setActive(false);
  ASSERT_TRUE(mailtest::waitFor([&] { return !noCycle(); }, 120)) << monitorLog("EML");
  user_->setActive(true);
  EXPECT_TRUE(mailtest::waitFor(
      [&] {
        VARIANT_BOOL interrupted = VARIANT_FALSE;
        return namedMutexExists(CMailMonitor::kBeaconName) &&
               SUCCEEDED(monitor->get_interrupted(&interrupted)) && interrupted == VARIANT_TRUE;
      },
      30));
  EXPECT_TRUE(mailtest::waitFor(
      [] { return monitorLog("EML").find("getMessageIDs: Incomplete.") != std::string::npos; },
      60))
      << "the walk of 6,000 messages was not interrupted";
  // Back at the machine: no further cycle begins.
  const size_t cycles = count(monitorLog("EML"), "Cycle begins...");
  EXPECT_TRUE(staysTrue([&] { return count(monitorLog("EML"), "Cycle begins...") == cycles; }, 6));

  // Away again: a complete walk stubs the newest messages.
  user_->setActive(false);
  EXPECT_TRUE(mailtest::waitFor([&] { return fileCount(folder) > 0; }, 180)) << monitorLog("EML");
}

TEST_F(IdleModeTest, PimRunsNoCycleWhileTheUserIsAtTheMachine) {
  ASSERT_NO_FATAL_FAILURE(writeProfile(0));
  ASSERT_NO_FATAL_FAILURE(montest::useSettingsServers(pimtest::systemSettings(
      "xml", "<pim rescan-catalog='false'/><CIS><catalogs><catalog catalog-type='pim' "
             "paused='true'/></catalogs></CIS>")));
  ASSERT_NO_FATAL_FAILURE(holdTheIndexingService());
  ASSERT_NO_FATAL_FAILURE(pimtest::setUserPim(std::string("item-rate='400' ") + kTimes,
                                              "<contacts enabled='true'/>"));
  const std::string folder = pimtest::pimFolder();
  std::error_code ec;
  fs::remove_all(folder, ec);

  ASSERT_EQ(service_.CreateInstance(CLSID_PimService, nullptr, CLSCTX_ALL), S_OK);
  ASSERT_EQ(service_->start(), S_OK);
  ASSERT_TRUE(mailtest::waitFor(
      [] { return monitorLog("PIM").find("Idle mode: System is active.") != std::string::npos; },
      30))
      << monitorLog("PIM");
  auto noCycle = [&] { return count(monitorLog("PIM"), "Cycle begins...") == 0; };
  EXPECT_TRUE(staysTrue(noCycle, 6));
  IPimMonitorPtr monitor = service_;
  ASSERT_EQ(monitor->wakeup(), S_OK);
  EXPECT_TRUE(mailtest::waitFor(
      [] { return monitorLog("PIM").find("Received a wake-up event.") != std::string::npos; }, 30));
  EXPECT_TRUE(staysTrue(noCycle, 4));
  EXPECT_EQ(fileCount(folder), 0u);

  user_->setActive(false);
  EXPECT_TRUE(mailtest::waitFor([&] { return fileCount(folder) == 1; }, 120)) << monitorLog("PIM");
}

}  // namespace
