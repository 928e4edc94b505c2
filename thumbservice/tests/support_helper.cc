// What the thumbnail service tests share.
#include "thumb_test_support.h"

#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/win/registry.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace thumbtest {

namespace fs = std::filesystem;

namespace {

class Session : public bustest::SessionEnvironment {
 public:
  Session() : SessionEnvironment("thumb-test", kWithBus) {}

 protected:
  void setUpSession() override {
    std::string err;
    ASSERT_TRUE(bustest::registerLibrary(built("tools/libqortools.so"), false, &err)) << err;
    ASSERT_TRUE(bustest::registerServer(built("thumbservice/qorTMonitor"), &err)) << err;
  }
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
  const std::string folder = bustest::SessionEnvironment::root() + "/state/Brevimark/Lumora";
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
