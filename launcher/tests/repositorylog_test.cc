// The launcher's log goes to the "Debug" folder of the repository that the
// system settings name, not to the default folder.
#include "launcher/qorlaunch.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "runtime/logger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string repository() { return bustest::SessionEnvironment::root() + "/repository"; }

class Session : public bustest::SessionEnvironment {
 public:
  Session() : SessionEnvironment("repositorylog-test", kWithBus) {}

 protected:
  void prepareFolders() override {
    fs::create_directories(root() + "/state/Brevimark/Lumora");
    bustest::writeFile(root() + "/state/Brevimark/Lumora/system.xml",
                       "<properties><repository><user location='" + repository() +
                           "'/></repository><stores><storage class='documents' type='jet' "
                           "name='docs.qzstore' selected='true'/></stores></properties>");
  }
  void setUpSession() override {
    std::string err;
    for (const char* program : {"/indexsvc/qorLumoraSvc", "/launcher/qorLaunch"})
      ASSERT_TRUE(bustest::registerServer(std::string(LUMORA_BUILD_DIR) + program, &err)) << err;
  }
};

const auto* const session [[maybe_unused]] = ::testing::AddGlobalTestEnvironment(new Session);

void launchMissingProgram() {
  ILaunchPtr launcher;
  ASSERT_EQ(launcher.CreateInstance(CLSID_Launch), S_OK);
  const std::string config = "<qorLaunch><application><name>" + repository() +
                             "/missing</name><cmdline/><priority>32</priority>"
                             "<timeout>20000</timeout><debug>true</debug></application></qorLaunch>";
  ASSERT_EQ(launcher->put_Config(config), S_OK);
  ASSERT_EQ(launcher->Launch(), S_OK);
}

TEST(RepositoryLogTest, TheLogIsInTheRepositorysDebugFolder) {
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  // Without a resolver this process sees the default folder.
  const std::string fallback = getDefaultLogDirectory();
  const std::string debug = repository() + "/Debug";
  ASSERT_NE(fallback, debug);
  fs::create_directories(fallback);
  fs::create_directories(debug);
  launchMissingProgram();
  const std::string log = bustest::readFile(debug + "/qorLaunch.log");
  EXPECT_NE(log.find("CreateProcess failed, error = 2\n"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(fallback + "/qorLaunch.log"));

  // Without the repository's folder, nothing is written anywhere.
  fs::remove_all(debug);
  launchMissingProgram();
  EXPECT_FALSE(fs::exists(debug));
  EXPECT_FALSE(fs::exists(fallback + "/qorLaunch.log"));
  CoUninitialize();
}

}  // namespace
