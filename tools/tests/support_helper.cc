// What the tools tests share.
#include "tools_test_support.h"

#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"

#include <gtest/gtest.h>

namespace toolstest {

namespace {

// Registering during static initialisation puts the environment in place before gtest runs the
// first test. gtest takes ownership of the pointer, so nothing here deletes it.
const auto* const session [[maybe_unused]] = ::testing::AddGlobalTestEnvironment(
    new bustest::SessionEnvironment("tools-test", bustest::SessionEnvironment::kWithBus));

}  // namespace

std::string library() { return std::string(LUMORA_TEST_BINARY_DIR) + "/libqortools.so"; }

std::string root() { return bustest::SessionEnvironment::root(); }

int run(const std::vector<std::string>& argv, std::string* err) {
  return bustest::run(argv, nullptr, err);
}

bool registerLibrary(const std::string& path, bool unregister, bustest::Registration how) {
  std::string err;
  const bool ok = bustest::registerLibrary(path, unregister, &err, how);
  // The failure is recorded as non-fatal, so the caller goes on unless it tests the returned
  // value, as a suite's setup does with ASSERT_TRUE.
  if (!ok) ADD_FAILURE() << "qorregsvr: " << err;
  return ok;
}

std::string classesValue(const std::string& key, const char* name) {
  return bustest::classesValue(key, name);
}

}  // namespace toolstest
