// A Launch that waits two minutes for its target: no time-out of the bus or
// of the client's call cuts it. A program of its own, so that it runs beside
// the other tests instead of after them.
#include "launcher/qorlaunch.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

namespace {

class Session : public bustest::SessionEnvironment {
 public:
  Session() : SessionEnvironment("longlaunch-test", kWithBus) {}

 protected:
  void setUpSession() override {
    std::string err;
    ASSERT_TRUE(bustest::registerServer(std::string(LUMORA_BUILD_DIR) + "/launcher/qorLaunch", &err))
        << err;
  }
};

const auto* const session [[maybe_unused]] = ::testing::AddGlobalTestEnvironment(new Session);

TEST(LongLaunchTest, ALaunchWaitsForATwoMinuteTarget) {
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  {
    ILaunchPtr launcher;
    ASSERT_EQ(launcher.CreateInstance(CLSID_Launch), S_OK);
    const std::string config = "<qorLaunch><application><name>" + std::string(LUMORA_TEST_BINARY_DIR) +
                               "/launchTarget</name><cmdline><argument>wait</argument>"
                               "<argument>125</argument></cmdline><priority>32</priority>"
                               "<timeout>200000</timeout><debug>true</debug></application>"
                               "</qorLaunch>";
    ASSERT_EQ(launcher->put_Config(config), S_OK);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(launcher->Launch(), S_OK);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(125));
    BSTR xml;
    ASSERT_EQ(launcher->get_Config(&xml), S_OK);
    // The target's own exit code: it ran to its end.
    EXPECT_TRUE(std::regex_search(std::string(xml), std::regex("<result code=\"5\"/>"))) << xml;
  }
  CoUninitialize();
}

}  // namespace
