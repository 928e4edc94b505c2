// What the tools tests share.
#include "tools_test_support.h"

#include "platform/com/testing/bustest.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace toolstest {

namespace fs = std::filesystem;

namespace {

std::string& rootFolder() {
  static std::string folder;
  return folder;
}

class OwnFolders : public ::testing::Environment {
 public:
  void SetUp() override {
    rootFolder() = bustest::makeSessionRoot("tools-test");
    ASSERT_FALSE(rootFolder().empty());
    bustest::useSessionFolders(rootFolder());
  }
  void TearDown() override {
    std::error_code ignored;
    if (!rootFolder().empty()) fs::remove_all(rootFolder(), ignored);
  }
};

const auto* const ownFolders [[maybe_unused]] =
    ::testing::AddGlobalTestEnvironment(new OwnFolders);

}  // namespace

std::string library() { return std::string(LUMORA_TEST_BINARY_DIR) + "/libqortools.so"; }

std::string root() { return rootFolder(); }

int run(const std::vector<std::string>& argv, std::string* err) {
  return bustest::run(argv, nullptr, err);
}

bool registerLibrary(const std::string& path, bool unregister) {
  std::string err;
  const bool ok = bustest::registerLibrary(path, unregister, &err);
  if (!ok) ADD_FAILURE() << "qorregsvr: " << err;
  return ok;
}

std::string classesValue(const std::string& key, const char* name) {
  return bustest::classesValue(key, name);
}

}  // namespace toolstest
