// The server roster of a broker that knows one server, on a private bus.
#include "visualview/host/roster.h"

#include "platform/com/com.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/win/kernel.h"
#include "platform/win/registry.h"
#include "runtime/registrykey.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

std::string built(const std::string& relativePath) { return std::string(LUMORA_BUILD_DIR) + "/" + relativePath; }

class Session : public bustest::SessionEnvironment {
 public:
  Session() : SessionEnvironment("vvroster-test", kWithBus) {}

 protected:
  void prepareFolders() override {
    const std::string data = root() + "/data/Brevimark/Lumora";
    const std::string state = root() + "/state/Brevimark/Lumora";
    fs::create_directories(data);
    fs::create_directories(state);
    bustest::writeFile(data + "/user.xml",
                       "<properties><servers><server protocol='ci' local='true' default='true'>"
                       "<name>My Computer</name></server></servers></properties>");
    bustest::writeFile(state + "/system.xml", "<properties><user name='tester'/></properties>");
  }
  void setUpSession() override {
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, getProductRegistryPath().c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                    &key, nullptr);
    const char yes[] = "yes";
    RegSetValueExW(key, "configured", 0, REG_SZ, reinterpret_cast<const BYTE*>(yes), sizeof yes);
    RegCloseKey(key);
    std::string err;
    ASSERT_TRUE(bustest::registerServer(built("settings/qorProperties"), &err)) << err;
    // The broker serves only while the tray program's mutex exists.
    tray_ = CreateMutexW(nullptr, FALSE, "Global\\QOR_Lumora_UI_Running");
    ASSERT_TRUE(bustest::registerServer(built("broker/qorLumora"), &err)) << err;
  }

 private:
  HANDLE tray_ = nullptr;
};
const auto* const session [[maybe_unused]] = ::testing::AddGlobalTestEnvironment(new Session);

TEST(Roster, OneServerCountsOne) {
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  EXPECT_EQ(CRosterDocument::get()->countServers(), 1);
  CRosterDocument::release();
  CoUninitialize();
}

}  // namespace
