// What the thumbnail service tests share.
#include "thumb_test_support.h"

#include "platform/com/testing/bustest.h"
#include "platform/win/registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

namespace thumbtest {

namespace fs = std::filesystem;

namespace {

std::string& rootFolder() {
  static std::string folder;
  return folder;
}

class Session : public ::testing::Environment {
 public:
  void SetUp() override {
    rootFolder() = bustest::makeSessionRoot("thumb-test");
    ASSERT_FALSE(rootFolder().empty());
    bustest::useSessionFolders(rootFolder());
    std::string address;
    bus_ = bustest::startBus(rootFolder(), &address);
    ASSERT_GT(bus_, 0) << "the bus did not start";
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    std::string err;
    ASSERT_TRUE(bustest::registerLibrary(built("tools/libqortools.so"), false, &err)) << err;
    ASSERT_TRUE(bustest::registerServer(built("thumbservice/qorTMonitor"), &err)) << err;
  }

  void TearDown() override {
    // The bus and every server it started.
    bustest::stopBus(bus_);
    std::error_code ignored;
    if (!rootFolder().empty()) fs::remove_all(rootFolder(), ignored);
  }

 private:
  pid_t bus_ = -1;
};

const auto* const session [[maybe_unused]] = ::testing::AddGlobalTestEnvironment(new Session);

}  // namespace

std::string built(const std::string& relativePath) {
  return std::string(LUMORA_BUILD_DIR) + "/" + relativePath;
}

int run(const std::vector<std::string>& argv, std::string* err) {
  return bustest::run(argv, nullptr, err);
}

pid_t ownerPid(const std::string& busName) { return bustest::ownerPid(busName); }

bool processEnds(pid_t pid, int timeoutMs) { return bustest::processEnds(pid, timeoutMs); }

std::string stateFolder() {
  const std::string folder = rootFolder() + "/state/Brevimark/Lumora";
  fs::create_directories(folder);
  return folder;
}

bool createClassesKey(const std::string& key, const char* value) {
  HKEY handle = nullptr;
  if (RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_WRITE, nullptr, &handle, nullptr) != ERROR_SUCCESS)
    return false;
  bool ok = true;
  if (value)
    ok = RegSetValueExW(handle, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(""), 1) ==
         ERROR_SUCCESS;
  RegCloseKey(handle);
  return ok;
}

}  // namespace thumbtest
