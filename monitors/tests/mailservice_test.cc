// MailService in a real qorMonitor over the session bus, with the tray
// program's mutex held and the settings servers: which of the mail monitor
// and the message server run (known by their running beacons) after each
// control call. No mail client is installed, so cycles list nothing; the
// e-mail catalog is paused.
#include "mail_support.h"
#include "monitors/qorMail/mailmonitor.h"
#include "monitors/qorMail/mailservice.h"
#include "monitors/qorMail/messageserver.h"
#include "monitors/workerslot.h"
#include "platform/win/pipe.h"

#include <gtest/gtest.h>

#include <signal.h>

namespace {

constexpr const char kBusName[] = "com.brevimark.Lumora.qorMonitor";
const std::string kMore =
    "<CIS><catalogs><catalog catalog-type='email' paused='true'/></catalogs></CIS>"
    "<email rescan-catalog='false'/>";

bool monitorRuns() { return namedMutexExists(CMailMonitor::kBeaconName); }
bool serverRuns() { return namedMutexExists(CMessageServer::kBeaconName); }

class MailServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tray_ = new montest::TrayMutex; }
  static void TearDownTestSuite() { delete tray_; }

  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    ASSERT_NO_FATAL_FAILURE(montest::useSettingsServers(mailtest::systemSettings("xml", kMore)));
    ASSERT_NO_FATAL_FAILURE(
        mailtest::setUserEmail(
        "enabled='true' check-interval='1' idle-trigger='1' message-rate='400' turbo='true'"));
    ASSERT_EQ(service_.CreateInstance(CLSID_MailService, nullptr, CLSCTX_ALL), S_OK);
  }
  void TearDown() override {
    if (service_) service_->stop();
    service_ = nullptr;
    const pid_t pid = montest::ownerPid(kBusName);
    if (pid > 0) {
      EXPECT_TRUE(montest::processEnds(pid, 30000));
    }
    EXPECT_FALSE(monitorRuns());
    EXPECT_FALSE(serverRuns());
    CoUninitialize();
  }

  static montest::TrayMutex* tray_;
  ILumoraControlPtr service_;
};

montest::TrayMutex* MailServiceTest::tray_ = nullptr;

TEST_F(MailServiceTest, PauseKeepsTheServerAndStopEndsBoth) {
  IMailMonitorPtr monitor = service_;
  ASSERT_NE(monitor, nullptr);
  VARIANT_BOOL value = VARIANT_FALSE;
  ASSERT_EQ(monitor->get_interrupted(&value), S_OK);
  EXPECT_EQ(value, VARIANT_TRUE);
  ILumoraServicePtr about = service_;
  BSTR name;
  ASSERT_EQ(about->get_name(&name), S_OK);
  EXPECT_EQ(std::string(name), "Mail Service");
  ASSERT_EQ(about->get_enabled(&value), S_OK);
  EXPECT_EQ(value, VARIANT_TRUE);

  ASSERT_EQ(service_->start(), S_OK);
  EXPECT_TRUE(mailtest::waitFor([] { return monitorRuns() && serverRuns(); }));
  ASSERT_EQ(service_->pause(VARIANT_TRUE), S_OK);
  EXPECT_TRUE(mailtest::waitFor([] { return !monitorRuns(); }));
  EXPECT_TRUE(serverRuns());
  ASSERT_EQ(service_->get_paused(&value), S_OK);
  EXPECT_EQ(value, VARIANT_TRUE);
  ASSERT_EQ(service_->pause(VARIANT_FALSE), S_OK);
  EXPECT_TRUE(mailtest::waitFor([] { return monitorRuns() && serverRuns(); }));

  // Stop returns at once; the threads end after it, and the process after
  // them once its objects are gone.
  const pid_t pid = montest::ownerPid(kBusName);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(service_->stop(), S_OK);
  EXPECT_TRUE(mailtest::waitFor([] { return !monitorRuns() && !serverRuns(); }));
  monitor = nullptr;
  about = nullptr;
  service_ = nullptr;
  EXPECT_TRUE(montest::processEnds(pid, 30000));
}

TEST_F(MailServiceTest, AServerThatEndedByItselfIsReplacedAndStopsWithoutHanging) {
  ASSERT_EQ(service_->start(), S_OK);
  ASSERT_TRUE(mailtest::waitFor([] { return serverRuns(); }));
  // Bad packets until its error guard ends it.
  for (int round = 0; round < 4 && serverRuns(); ++round) {
    for (int i = 0; i < 5; ++i) {
      std::vector<unsigned char> request(1051, 0), reply(1052);
      DWORD read = 0;
      CallNamedPipeW(kMessageServerPipe, request.data(), 1051, reply.data(), 1052, &read, 10000);
    }
    mailtest::waitFor([] { return !serverRuns(); }, 2);
  }
  ASSERT_TRUE(mailtest::waitFor([] { return !serverRuns(); }));
  ASSERT_EQ(service_->updateFromSettings(), S_OK);
  EXPECT_TRUE(mailtest::waitFor([] { return serverRuns(); }));

  // Disabled: start stops both.
  ASSERT_NO_FATAL_FAILURE(mailtest::setUserEmail("enabled='false'"));
  ASSERT_EQ(service_->start(), S_OK);
  EXPECT_TRUE(mailtest::waitFor([] { return !monitorRuns() && !serverRuns(); }));
}

// The service keeps its settings object between status reads: each read
// still gives the settings as they are now, and a settings server that
// ended costs at most one failed read.
TEST_F(MailServiceTest, EveryStatusReadSeesTheSettingsAsTheyAreNow) {
  ILumoraServicePtr about = service_;
  const struct {
    const char* attributes;
    bool enabled, paused;
  } cases[] = {
      {"enabled='true' paused='false'", true, false},
      {"enabled='false' paused='true'", false, true},
      {"enabled='TRUE' paused='True'", false, false},
      {"", false, false},
      {"enabled='true' paused='true'", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attributes);
    ASSERT_NO_FATAL_FAILURE(mailtest::setUserEmail(c.attributes));
    VARIANT_BOOL enabled = c.enabled ? VARIANT_FALSE : VARIANT_TRUE, paused = enabled;
    ASSERT_EQ(about->get_enabled(&enabled), S_OK);
    EXPECT_EQ(enabled, c.enabled ? VARIANT_TRUE : VARIANT_FALSE);
    paused = c.paused ? VARIANT_FALSE : VARIANT_TRUE;
    ASSERT_EQ(service_->get_paused(&paused), S_OK);
    EXPECT_EQ(paused, c.paused ? VARIANT_TRUE : VARIANT_FALSE);
  }

  // The settings server ends under the kept objects; the one started again
  // reads the file the last change wrote.
  const pid_t settings = montest::ownerPid("com.brevimark.Lumora.qorProperties");
  ASSERT_GT(settings, 0);
  ASSERT_EQ(kill(settings, SIGKILL), 0);
  ASSERT_TRUE(montest::processEnds(settings, 30000));
  VARIANT_BOOL value = VARIANT_FALSE;
  if (FAILED(about->get_enabled(&value))) {
    ASSERT_EQ(about->get_enabled(&value), S_OK);
  }
  EXPECT_EQ(value, VARIANT_TRUE);
  value = VARIANT_FALSE;
  if (FAILED(service_->get_paused(&value))) {
    ASSERT_EQ(service_->get_paused(&value), S_OK);
  }
  EXPECT_EQ(value, VARIANT_TRUE);
  ASSERT_NO_FATAL_FAILURE(mailtest::setUserEmail("enabled='false' paused='false'"));
  ASSERT_EQ(about->get_enabled(&value), S_OK);
  EXPECT_EQ(value, VARIANT_FALSE);
  ASSERT_EQ(service_->get_paused(&value), S_OK);
  EXPECT_EQ(value, VARIANT_FALSE);
}

TEST_F(MailServiceTest, TheServicesEntry) {
  HKEY key = nullptr;
  const std::string path = "Software\\QOR\\Lumora\\Services\\" + guidToString(CLSID_MailService);
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
  char text[128] = {};
  DWORD size = sizeof text;
  DWORD type = 0;
  EXPECT_EQ(RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(text), &size),
            ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(std::string(text), "Brevimark Lumora Email Service");
}

}  // namespace
