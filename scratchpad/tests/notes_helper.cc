// The scratch pad tests' session: a private bus with the settings server.
#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"

#include <gtest/gtest.h>

namespace {

class Session : public bustest::SessionEnvironment {
 public:
  Session() : SessionEnvironment("scratchpad-test", kWithBus) {}

 protected:
  void setUpSession() override {
    std::string err;
    ASSERT_TRUE(bustest::registerServer(std::string(LUMORA_BUILD_DIR) + "/settings/qorProperties", &err))
        << err;
  }
};

const auto* const session [[maybe_unused]] = ::testing::AddGlobalTestEnvironment(new Session);

}  // namespace
