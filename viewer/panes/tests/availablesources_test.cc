// The sources the viewer may offer, asking the real monitor program on a
// private bus. The mail and PIM services are not served by it yet, which is
// the case of a service that cannot be created.
#include "viewer/panes/availablesources.h"

#include "platform/com/com.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/win/kernel.h"
#include "settings/qorproperties.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// Runs getAvailableSources against COM servers registered from the build folder and compares the
// flags it fills in. The Session environment writes user.xml with a single disabled feed before
// the servers are registered, so the first reading is the state with the feed off. The test then
// switches that feed on through the settings object, reads again, and switches it back, so the
// last reading must equal the first.
std::string built(const std::string& relativePath) {
  return std::string(LUMORA_BUILD_DIR) + "/" + relativePath;
}

class Session : public bustest::SessionEnvironment {
 public:
  Session() : SessionEnvironment("viewer-panes", kWithBus) {}

 protected:
  void prepareFolders() override {
    const std::string data = root() + "/data/Brevimark/Lumora";
    std::filesystem::create_directories(data);
    bustest::writeFile(data + "/user.xml",
                       "<properties><feeds><feeds-list><feed enabled='false'><name>F</name></feed>"
                       "</feeds-list></feeds></properties>");
  }
  void setUpSession() override {
    // Created unowned and kept open until tearDownSession, so the named object exists for the
    // whole session.
    tray_ = CreateMutexW(nullptr, FALSE, "Global\\QOR_Lumora_UI_Running");
    std::string err;
    ASSERT_TRUE(bustest::registerServer(built("settings/qorProperties"), &err)) << err;
    ASSERT_TRUE(bustest::registerServer(built("monitors/qorMonitor"), &err)) << err;
  }
  void tearDownSession() override {
    if (tray_) CloseHandle(tray_);
  }

 private:
  HANDLE tray_ = nullptr;
};

// The framework takes ownership of the registered environment and deletes it, so nothing here
// does.
const auto* const session [[maybe_unused]] = ::testing::AddGlobalTestEnvironment(new Session);

// The settings pointer is released on return, before the test's CoUninitialize. A failed ASSERT
// leaves just this helper; the test itself goes on.
void setFeedEnabled(const char* value) {
  IqorPropertiesPtr settings;
  ASSERT_EQ(settings.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL), S_OK);
  ASSERT_EQ(settings->setXPath("//feeds/feeds-list/feed/@enabled", _variant_t(value)), S_OK);
}

TEST(AvailableSources, ServicesSwitchedOnAndOffAndOnesThatCannotBeAsked) {
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  EXPECT_EQ(AvailableSources(), AvailableSources{});
  EXPECT_FALSE(AvailableSources().local);

  AvailableSources off;
  getAvailableSources(off);
  AvailableSources expected;
  // The service flags keep their defaults here, because the feed starts disabled and the other two
  // services cannot be asked.
  expected.email = expected.pim = expected.network = expected.feeds = expected.archive = true;
  expected.crm = expected.local = true;
  EXPECT_EQ(off, expected);
  AvailableSources again;
  getAvailableSources(again);
  EXPECT_EQ(again, off);

  setFeedEnabled("true");
  AvailableSources on;
  getAvailableSources(on);
  EXPECT_TRUE(on.feedsServiceEnabled);
  EXPECT_FALSE(on.mailServiceEnabled);
  EXPECT_FALSE(on.pimServiceEnabled);
  EXPECT_FALSE(on == off);
  setFeedEnabled("false");
  getAvailableSources(again);
  EXPECT_EQ(again, off);
  CoUninitialize();
}

}  // namespace
