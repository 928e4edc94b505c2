// The filter registration monitor against the session's registry and a
// real filter host running a test library's registration entry points.
#include "indexsvc/qorLumoraSvc/filtermonitor.h"
#include "platform/index/common.h"
#include "platform/win/registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <thread>

#include "svc_support.h"

namespace {

using namespace std::chrono_literals;

std::string host() { return svctest::builtInTree("platform/index/cifilterhost"); }
std::string library() { return svctest::built("libsvcTestFilters.so"); }

// REG_MULTI_SZ: each text with its zero, then one more zero.
void setValue(const char* name, const std::vector<std::string>& texts) {
  std::string data;
  for (const std::string& t : texts) data += t + '\0';
  data += '\0';
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, ci::kContentIndexKey, 0, nullptr,
                            REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, name, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data.data()),
                           DWORD(data.size())),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

class FilterMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    trace = svctest::Session::get().root() + "/registrations.txt";
    setenv("SVC_REGISTRATION_LOG", trace.c_str(), 1);
    unsetenv("SVC_REGISTRATION_GATE");
  }
  void TearDown() override {
    if (started) {
      EXPECT_TRUE(CDaemon::stop(&thread, 5000, false));
      CDaemon::closeHandles(&thread);
    }
  }

  // Makes the monitor (it reads the value now) and starts its thread.
  void start() {
    monitor.emplace(library(), host());
    ASSERT_NE(monitor->start(&thread), 0u);
    started = true;
  }

  std::vector<std::string> registrations() {
    std::vector<std::string> lines;
    std::istringstream in(svctest::readFile(trace));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::string trace;
  std::optional<CFilterMonitor> monitor;
  CDaemon::ThreadHandles thread;
  bool started = false;
};

TEST_F(FilterMonitorTest, AChangedListRegistersTheLibraryOnce) {
  setValue("DLLsToRegister", {"/usr/lib/a.so"});
  start();
  EXPECT_EQ(CFilterMonitor::instance(), &*monitor);

  setValue("DLLsToRegister", {"/usr/lib/a.so", "/usr/lib/b.so"});
  ASSERT_TRUE(svctest::waitFor([&] { return registrations().size() == 1; }, 10000));
  EXPECT_EQ(registrations().front(), "register");

  // The same bytes again, and a change of another value: nothing runs.
  std::this_thread::sleep_for(300ms);
  setValue("DLLsToRegister", {"/usr/lib/a.so", "/usr/lib/b.so"});
  std::this_thread::sleep_for(300ms);
  setValue("FilterIdleTimeout", {"x"});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(registrations().size(), 1u);

  // The thread still watches.
  setValue("DLLsToRegister", {"/usr/lib/c.so"});
  ASSERT_TRUE(svctest::waitFor([&] { return registrations().size() == 2; }, 10000));
  EXPECT_NE(svctest::logs().find("DLLsToRegister key has changed!"), std::string::npos);
}

TEST_F(FilterMonitorTest, AChangeWhileTheLibraryRegistersIsNotLost) {
  const std::string gate = svctest::Session::get().root() + "/registration-gate";
  setenv("SVC_REGISTRATION_GATE", gate.c_str(), 1);
  setValue("DLLsToRegister", {"/usr/lib/a.so"});
  start();
  setValue("DLLsToRegister", {"/usr/lib/b.so"});
  // The first registration is running (held at the gate): change again.
  ASSERT_TRUE(svctest::waitFor([&] { return registrations().size() == 1; }, 10000));
  setValue("DLLsToRegister", {"/usr/lib/c.so"});
  svctest::writeFile(gate, "");
  EXPECT_TRUE(svctest::waitFor([&] { return registrations().size() == 2; }, 10000));
}

TEST_F(FilterMonitorTest, AValueLargerThanTheOldBuffersIsComparedWhole) {
  std::vector<std::string> many;
  for (int i = 0; i < 400; ++i) many.push_back("/usr/lib/filters/library-number-" + std::to_string(i) + ".so");
  setValue("DLLsToRegister", many);
  start();
  // Only the last byte changes, far beyond 8192.
  many.back() = "/usr/lib/filters/library-number-399.sp";
  setValue("DLLsToRegister", many);
  ASSERT_TRUE(svctest::waitFor([&] { return registrations().size() == 1; }, 10000));
}

TEST_F(FilterMonitorTest, AMissingKeyIsLoggedAndTheThreadOnlyWaitsToBeStopped) {
  start();
  ASSERT_TRUE(svctest::waitFor(
      [] { return svctest::logs().find("Cannot open DLLsToRegister key: 2") != std::string::npos; },
      5000));
  setValue("DLLsToRegister", {"/late.so"});
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(registrations().empty());
}

TEST(FilterRegistration, RunsTheEntryPointsInAFilterHost) {
  const std::string trace = svctest::Session::get().root() + "/entry.txt";
  setenv("SVC_REGISTRATION_LOG", trace.c_str(), 1);
  CFilterMonitor monitor(library(), host());
  EXPECT_EQ(monitor.runRegistration(library(), true), 0u);
  EXPECT_EQ(monitor.runRegistration(library(), false), 0u);
  EXPECT_EQ(svctest::readFile(trace), "register\nunregister\n");
  // A library without the entry point, or none at all: the host says so.
  EXPECT_NE(monitor.runRegistration(host(), true), 0u);
  EXPECT_NE(monitor.runRegistration("/no/such/library.so", true), 0u);
}

TEST(FilterRegistration, AHostThatCannotStartIsAnError) {
  CFilterMonitor monitor(library(), "/no/such/cifilterhost");
  try {
    monitor.registerFilters();
    FAIL() << "no error";
  } catch (const CLumoraRegistryException& e) {
    EXPECT_EQ(e.getMessage(),
              "Could not execute '/no/such/cifilterhost --register " + library() + "'");
  }
}

TEST(FilterRegistration, TheDefaultLibraryIsTheInstallationsFilterLibrary) {
  // The tests' folder holds no filter library: the installation's library folder.
  EXPECT_EQ(CFilterMonitor::defaultLibraryPath(),
            std::string(LUMORA_TEST_BINARY_DIR) + "/" LUMORA_INSTALL_LIBDIR "/libqorFilters.so");
}

}  // namespace
