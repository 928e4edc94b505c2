// PimService in a real qorMonitor over the session bus, with the tray
// program's mutex held and the settings servers: which of the PIM monitor
// and the PIM server run (known by their running beacons) after each
// control call. No PIM session is installed, so cycles list nothing; the
// PIM catalog is paused.
#include "monitors/qorPim/pimmonitor.h"
#include "monitors/qorPim/pimserver.h"
#include "monitors/workerslot.h"
#include "pim_support.h"

#include <gtest/gtest.h>

#include <signal.h>

namespace {

constexpr const char kBusName[] = "com.brevimark.Lumora.qorMonitor";
const std::string kMore =
    "<CIS><catalogs><catalog catalog-type='pim' paused='true'/></catalogs></CIS>"
    "<pim rescan-catalog='false'/>";

bool monitorRuns() { return namedMutexExists(CPimMonitor::kBeaconName); }
bool serverRuns() { return namedMutexExists(CPimServer::kBeaconName); }

class PimServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tray_ = new montest::TrayMutex; }
  static void TearDownTestSuite() { delete tray_; }

  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    ASSERT_NO_FATAL_FAILURE(montest::useSettingsServers(pimtest::systemSettings("xml", kMore)));
    ASSERT_NO_FATAL_FAILURE(pimtest::setUserPim(
        "check-interval='1' idle-trigger='1' item-rate='400' turbo='true'",
        "<contacts enabled='true'/><notes enabled='false'/>"));
    ASSERT_EQ(service_.CreateInstance(CLSID_PimService, nullptr, CLSCTX_ALL), S_OK);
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

montest::TrayMutex* PimServiceTest::tray_ = nullptr;

TEST_F(PimServiceTest, AnyEnabledKindEnablesPauseKeepsTheServerAndNoneStopsBoth) {
  ILumoraServicePtr about = service_;
  BSTR name;
  ASSERT_EQ(about->get_name(&name), S_OK);
  EXPECT_EQ(std::string(name), "PIM Service");
  VARIANT_BOOL value = VARIANT_FALSE;
  ASSERT_EQ(about->get_enabled(&value), S_OK);
  EXPECT_EQ(value, VARIANT_TRUE);

  ASSERT_EQ(service_->start(), S_OK);
  EXPECT_TRUE(pimtest::waitFor([] { return monitorRuns() && serverRuns(); }));
  ASSERT_EQ(service_->pause(VARIANT_TRUE), S_OK);
  EXPECT_TRUE(pimtest::waitFor([] { return !monitorRuns(); }));
  EXPECT_TRUE(serverRuns());
  ASSERT_EQ(service_->pause(VARIANT_FALSE), S_OK);
  EXPECT_TRUE(pimtest::waitFor([] { return monitorRuns() && serverRuns(); }));

  // No kind enabled: the road is disabled and start stops both.
  ASSERT_NO_FATAL_FAILURE(pimtest::setUserPim(
      "check-interval='1' idle-trigger='1' item-rate='400'",
      "<contacts enabled='false'/><calendar/><tasks enabled='no'/>"));
  ASSERT_EQ(about->get_enabled(&value), S_OK);
  EXPECT_EQ(value, VARIANT_FALSE);
  ASSERT_EQ(service_->start(), S_OK);
  EXPECT_TRUE(pimtest::waitFor([] { return !monitorRuns() && !serverRuns(); }));
}

// The service keeps its settings object between reads: each read still
// gives the settings as they are now, and a settings server that ended
// costs at most one failed read.
TEST_F(PimServiceTest, EveryReadSeesTheSettingsAsTheyAreNow) {
  ILumoraServicePtr about = service_;
  const struct {
    const char* children;
    bool enabled;
  } cases[] = {
      {"<contacts enabled='true'/>", true},
      {"<contacts enabled='false'/><tasks enabled='true'/>", true},
      {"<contacts enabled='True'/><calendar enabled='yes'/>", false},
      {"", false},
      {"<notes enabled='true'/>", true},
      {"<notes enabled='false'/>", false},
      {"<calendar enabled='true'/>", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.children);
    ASSERT_NO_FATAL_FAILURE(pimtest::setUserPim("check-interval='1'", c.children));
    VARIANT_BOOL value = c.enabled ? VARIANT_FALSE : VARIANT_TRUE;
    ASSERT_EQ(about->get_enabled(&value), S_OK);
    EXPECT_EQ(value, c.enabled ? VARIANT_TRUE : VARIANT_FALSE);
  }

  // The settings server ends under the kept object; the one it is started
  // again as reads the file the last change wrote ("calendar" enabled).
  const pid_t settings = montest::ownerPid("com.brevimark.Lumora.qorProperties");
  ASSERT_GT(settings, 0);
  ASSERT_EQ(kill(settings, SIGKILL), 0);
  ASSERT_TRUE(montest::processEnds(settings, 30000));
  VARIANT_BOOL value = VARIANT_FALSE;
  if (FAILED(about->get_enabled(&value))) ASSERT_EQ(about->get_enabled(&value), S_OK);
  EXPECT_EQ(value, VARIANT_TRUE);
  ASSERT_NO_FATAL_FAILURE(pimtest::setUserPim("check-interval='1'", "<calendar enabled='false'/>"));
  ASSERT_EQ(about->get_enabled(&value), S_OK);
  EXPECT_EQ(value, VARIANT_FALSE);
}

TEST_F(PimServiceTest, TheServicesEntry) {
  HKEY key = nullptr;
  const std::string path = "Software\\QOR\\Lumora\\Services\\" + guidToString(CLSID_PimService);
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
  char text[128] = {};
  DWORD size = sizeof text;
  DWORD type = 0;
  EXPECT_EQ(RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(text), &size),
            ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(std::string(text), "Brevimark Lumora PIM Service");
}

}  // namespace
