#include "platform/com/testing/sessionenv.h"

#include "platform/com/testing/bustest.h"

#include <stdlib.h>

#include <filesystem>
#include <utility>

namespace bustest {

namespace {

std::string& sessionRoot() {
  static std::string folder;
  return folder;
}

}  // namespace

SessionEnvironment::SessionEnvironment(std::string prefix, Bus bus, std::string keepVariable)
    : prefix_(std::move(prefix)), busChoice_(bus), keepVariable_(std::move(keepVariable)) {}

const std::string& SessionEnvironment::root() { return sessionRoot(); }

void SessionEnvironment::start() {
  if (started_) return;
  started_ = true;
  sessionRoot() = makeSessionRoot(prefix_);
  ASSERT_FALSE(sessionRoot().empty()) << "no session folder for " << prefix_;
  useSessionFolders(sessionRoot());
  prepareFolders();
  if (::testing::Test::HasFatalFailure()) return;
  if (busChoice_ == kWithBus) {
    std::string address;
    bus_ = startBus(sessionRoot(), &address);
    ASSERT_GT(bus_, 0) << "the bus did not start";
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  setUpSession();
}

void SessionEnvironment::TearDown() {
  if (!started_) return;
  tearDownSession();
  if (bus_ > 0) stopBus(bus_);
  bus_ = -1;
  const bool keep = !keepVariable_.empty() && getenv(keepVariable_.c_str());
  if (!sessionRoot().empty() && !keep) {
    std::error_code ignored;
    std::filesystem::remove_all(sessionRoot(), ignored);
  }
}

}  // namespace bustest
