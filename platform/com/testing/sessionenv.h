// A test program's own session as a GoogleTest global environment: a new
// temporary folder holding HOME, the XDG folders and TMPDIR, optionally a
// private session bus (DBUS_SESSION_BUS_ADDRESS set to it), and hooks for
// what a folder's tests place in it. Ended, bus and folder, when the
// program's tests end.
//
//   class Session : public bustest::SessionEnvironment {
//    public:
//     Session() : SessionEnvironment("thumb-test", kWithBus) {}
//     void setUpSession() override { ASSERT_TRUE(bustest::registerServer(...)); }
//   };
//   const auto* const session = ::testing::AddGlobalTestEnvironment(new Session);
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>

namespace bustest {

class SessionEnvironment : public ::testing::Environment {
 public:
  enum Bus { kNoBus, kWithBus };

  // `prefix`: of the temporary folder's name. `keepVariable`: when it is
  // set in the environment, the folder stays after the run.
  explicit SessionEnvironment(std::string prefix, Bus bus = kNoBus,
                              std::string keepVariable = {});

  // Makes the session, once; a fatal failure of any step ends the rest.
  // Public so that a folder may make it on first use instead (override
  // SetUp to do nothing).
  void start();

  void SetUp() override { start(); }
  // Runs tearDownSession, stops the bus and whatever it started, removes
  // the folder.
  void TearDown() override;

  // The folder of the session this program started; empty before.
  static const std::string& root();

 protected:
  // With the folders in place, before the bus starts: files that servers
  // read when they start.
  virtual void prepareFolders() {}
  // After the bus started (if any): registrations and the rest.
  virtual void setUpSession() {}
  // Before the bus stops.
  virtual void tearDownSession() {}

 private:
  std::string prefix_;
  Bus busChoice_;
  std::string keepVariable_;
  bool started_ = false;
  pid_t bus_ = -1;
};

}  // namespace bustest
