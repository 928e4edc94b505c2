// The program qorTMonitor: its command line, registration, start and idle
// end.
#include "platform/com/registration.h"
#include "platform/com/testing/bustest.h"
#include "platform/win/registry.h"
#include "thumb_test_support.h"
#include "thumbservice/qortmonitor.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Runs the built program with different switches and checks its exit status, the registry entries,
// the bus activation file and which process owns the bus name. Tests that measure a server's life
// first wait for the current owner of the name to end, so that they deal with a process of their
// own. It covers both forms of registration: a local server, which ends some seconds after its
// last object, and a service, which stays until it is stopped. Each test changes the session's
// shared registration, or may do so, and the fixture puts it back afterwards.
constexpr char kBusName[] = "com.brevimark.Lumora.qorTMonitor";

std::string program() { return thumbtest::built("thumbservice/qorTMonitor"); }

using bustest::classesValue;

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

class ProgramTest : public ::testing::Test {
 protected:
  // No object is created here, so a test decides for itself when the server is started.
  void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK); }
  void TearDown() override {
    CoUninitialize();
    // Whatever a test changed, the session's registration stays.
    ASSERT_EQ(thumbtest::run({program(), "-RegServer"}), 0);
  }
};

TEST_F(ProgramTest, RegistrationSwitchesInAnySpelling) {
  const std::string clsid = "CLSID\\{A5D7817E-ECEA-4562-9A2D-7B8BC7CCC549}";
  const std::string activation = com::activationFilePath(program());
  for (const char* spelling : {"-RegServer", "/regserver", "-REGSERVER"}) {
    SCOPED_TRACE(spelling);
    // Unregistered at the start of each round, so that the values found below come from the
    // spelling under test and not from the round before.
    ASSERT_EQ(thumbtest::run({program(), "-UnregServer"}), 0);
    ASSERT_EQ(classesValue(clsid, nullptr), "<no key>");
    // The unknown switch in front must be passed over, not end the search for a known one.
    ASSERT_EQ(thumbtest::run({program(), "-Other", spelling}), 0);
    EXPECT_EQ(classesValue(clsid, nullptr), "ThumbnailMonitorAccessor Class");
    // The path is stored in quotes, so that one with spaces still reads as a single program name.
    EXPECT_EQ(classesValue(clsid + "\\LocalServer32", nullptr), "\"" + program() + "\"");
    EXPECT_EQ(classesValue(clsid + "\\ProgID", nullptr), "qorTMonitor.ThumbnailMonitorAccessor.1");
    EXPECT_EQ(classesValue(clsid + "\\VersionIndependentProgID", nullptr),
              "qorTMonitor.ThumbnailMonitorAccessor");
    EXPECT_EQ(classesValue(clsid + "\\TypeLib", nullptr),
              "{32C7074D-09E0-4938-8A39-1B346201CC28}");
    // With a name as second argument this reads a named value; the nullptr calls read the key's
    // default value.
    EXPECT_EQ(classesValue(clsid, "AppID"), "{8C716046-1DD3-457E-BA81-D934CDC87B60}");
    EXPECT_EQ(classesValue("qorTMonitor.ThumbnailMonitorAccessor\\CurVer", nullptr),
              "qorTMonitor.ThumbnailMonitorAccessor.1");
    EXPECT_EQ(classesValue("AppID\\{8C716046-1DD3-457E-BA81-D934CDC87B60}", nullptr),
              "qorTMonitor");
    EXPECT_EQ(classesValue("AppID\\qorTMonitor", "AppID"),
              "{8C716046-1DD3-457E-BA81-D934CDC87B60}");
    EXPECT_EQ(classesValue("TypeLib\\{32C7074D-09E0-4938-8A39-1B346201CC28}\\1.0", nullptr),
              "qorTMonitor 1.0 Type Library");
    EXPECT_TRUE(exists(activation)) << activation;
  }
  for (const char* spelling : {"-UnregServer", "/UNREGSERVER"}) {
    // Registers first in each round, so that there is something for the switch to remove.
    ASSERT_EQ(thumbtest::run({program(), "-RegServer"}), 0);
    ASSERT_EQ(thumbtest::run({program(), spelling}), 0) << spelling;
    EXPECT_EQ(classesValue(clsid, nullptr), "<no key>") << spelling;
    EXPECT_EQ(classesValue("qorTMonitor.ThumbnailMonitorAccessor", nullptr), "<no key>");
    EXPECT_EQ(classesValue("AppID\\{8C716046-1DD3-457E-BA81-D934CDC87B60}", nullptr), "<no key>");
    EXPECT_FALSE(exists(activation)) << spelling;
  }
}

TEST_F(ProgramTest, AnUnregisteredProgramDoesNotServe) {
  ASSERT_EQ(thumbtest::run({program(), "-UnregServer"}), 0);
  // The program must end by itself with this error as its exit status, and the check below shows
  // that it holds no bus name.
  EXPECT_EQ(thumbtest::run({program(), "-Embedding"}), int(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(thumbtest::ownerPid(kBusName), 0);
}

TEST_F(ProgramTest, AFailedRegistrationExitsWithItsResult) {
  // No folder can hold the bus activation file: the data folder is a file.
  const std::string blocked = thumbtest::stateFolder() + "/not-a-folder";
  bustest::writeFile(blocked, "x");
  std::vector<std::string> env;
  // Copies the environment without its own XDG_DATA_HOME (14 characters with the equals sign). Two
  // entries of that name would leave it open which one the program reads.
  for (char** e = environ; *e; ++e)
    if (strncmp(*e, "XDG_DATA_HOME=", 14) != 0) env.emplace_back(*e);
  env.push_back("XDG_DATA_HOME=" + blocked);
  // The exit status keeps the HRESULT's low byte (E_FAIL: 5), never a bare 1.
  EXPECT_EQ(bustest::run({program(), "-RegServer"}, nullptr, nullptr, &env),
            int(uint32_t(E_FAIL) & 0xFF));
}

TEST_F(ProgramTest, OtherSwitchesStartTheServer) {
  ASSERT_TRUE(thumbtest::processEnds(thumbtest::ownerPid(kBusName), 15000));
  const std::string path = program();
  // "RegServer" without a dash or slash is no switch: the program must go on to serve instead of
  // registering and exiting.
  const char* argv[] = {path.c_str(), "-Bogus", "RegServer", "/Embedding", nullptr};
  GPid child = 0;
  // DO_NOT_REAP_CHILD leaves the exit status for the waitpid below; without it GLib would detach
  // the child and there would be nothing to collect.
  ASSERT_TRUE(g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD,
                            nullptr, nullptr, &child, nullptr));
  pid_t owner = 0;
  // Up to 200 * 50 ms = 10 s for the child to take the name. Comparing with its pid rules out a
  // server started by the bus.
  for (int i = 0; i < 200 && owner != child; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    owner = thumbtest::ownerPid(kBusName);
  }
  EXPECT_EQ(owner, child);
  {
    // The scope releases the accessor before the signal is sent; ending with a client still
    // attached is tested separately below.
    IThumbnailMonitorAccessorPtr accessor;
    ASSERT_EQ(accessor.CreateInstance(CLSID_ThumbnailMonitorAccessor), S_OK);
    LONG answer = -1;
    ASSERT_EQ(accessor->isThumbnailable("/p/a.gif", &answer), S_OK);
    EXPECT_EQ(answer, 1);
  }
  // A terminating signal ends it in order.
  kill(child, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Tells an ordinary exit from death by the signal itself, which would mean that SIGTERM was not
  // handled.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ProgramTest, EndsAfterItsLastObjectIsReleased) {
  ASSERT_TRUE(thumbtest::processEnds(thumbtest::ownerPid(kBusName), 15000));
  IThumbnailMonitorAccessorPtr accessor;
  ASSERT_EQ(accessor.CreateInstance(CLSID_ThumbnailMonitorAccessor), S_OK);
  // The pid has to be read while the accessor still holds the server.
  const pid_t server = thumbtest::ownerPid(kBusName);
  ASSERT_GT(server, 0);
  LONG answer = -1;
  ASSERT_EQ(accessor->isThumbnailable("/p/a.png", &answer), S_OK);
  accessor = nullptr;
  const auto released = std::chrono::steady_clock::now();
  ASSERT_TRUE(thumbtest::processEnds(server, 15000));
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - released);
  // 5 s without a lock, then the pause of 1 s; how soon after that it ends
  // depends on the machine's load, so only the wait above bounds it.
  EXPECT_GE(seconds.count(), 4.5);
}

TEST_F(ProgramTest, AsAServiceItLivesUntilStopped) {
  const std::string appId = "AppID\\{8C716046-1DD3-457E-BA81-D934CDC87B60}";
  ASSERT_TRUE(thumbtest::processEnds(thumbtest::ownerPid(kBusName), 15000));
  // This run just registers the program as a service and exits; the server itself starts when the
  // accessor below is created.
  ASSERT_EQ(thumbtest::run({program(), "/Service"}), 0);
  EXPECT_EQ(classesValue(appId, "LocalService"), "QORTMonitor");
  EXPECT_EQ(classesValue("CLSID\\{A5D7817E-ECEA-4562-9A2D-7B8BC7CCC549}", nullptr),
            "ThumbnailMonitorAccessor Class");
  {
    IThumbnailMonitorAccessorPtr accessor;
    ASSERT_EQ(accessor.CreateInstance(CLSID_ThumbnailMonitorAccessor), S_OK);
    LONG answer = -1;
    ASSERT_EQ(accessor->isThumbnailable("/p/a.png", &answer), S_OK);
  }
  const pid_t server = thumbtest::ownerPid(kBusName);
  ASSERT_GT(server, 0);
  // Well past the local server's 6 s, it still runs.
  EXPECT_FALSE(thumbtest::processEnds(server, 12000));
  // The same pid shows that the first process lived on, not that the bus started another in its
  // place.
  EXPECT_EQ(thumbtest::ownerPid(kBusName), server);

  // RegServer stops it first, and removes the mark.
  ASSERT_EQ(thumbtest::run({program(), "-RegServer"}), 0);
  EXPECT_TRUE(thumbtest::processEnds(server, 5000));
  // "<no value>" and not "<no key>": the AppID key stays registered and just the service mark is
  // gone.
  EXPECT_EQ(classesValue(appId, "LocalService"), "<no value>");
}

TEST_F(ProgramTest, AServiceEndsOnSigtermAndUnregServerStopsARunningInstance) {
  ASSERT_TRUE(thumbtest::processEnds(thumbtest::ownerPid(kBusName), 15000));
  ASSERT_EQ(thumbtest::run({program(), "-Service"}), 0);
  pid_t server = 0;
  {
    IThumbnailMonitorAccessorPtr accessor;
    ASSERT_EQ(accessor.CreateInstance(CLSID_ThumbnailMonitorAccessor), S_OK);
    // Gives the server a running monitor to shut down on top of the attached client.
    ASSERT_EQ(accessor->start(), S_OK);
    server = thumbtest::ownerPid(kBusName);
    ASSERT_GT(server, 0);
    // Stopped with a client and a running monitor: the shutdown sequence
    // ends it all the same.
    ASSERT_EQ(kill(server, SIGTERM), 0);
    EXPECT_TRUE(thumbtest::processEnds(server, 60000));
  }
  // Started again (still a service), then unregistered while it runs.
  {
    IThumbnailMonitorAccessorPtr accessor;
    // The signal ended the process but left the registration alone, so creating an object starts
    // the service again.
    ASSERT_EQ(accessor.CreateInstance(CLSID_ThumbnailMonitorAccessor), S_OK);
    server = thumbtest::ownerPid(kBusName);
    ASSERT_GT(server, 0);
    // The accessor is still held here, so a connected client must not keep the server from
    // stopping.
    ASSERT_EQ(thumbtest::run({program(), "-UnregServer"}), 0);
    EXPECT_TRUE(thumbtest::processEnds(server, 5000));
    // Unregistering removes the whole AppID key, unlike -RegServer, which takes away the value
    // alone.
    EXPECT_EQ(classesValue("AppID\\{8C716046-1DD3-457E-BA81-D934CDC87B60}", "LocalService"),
              "<no key>");
  }
}

}  // namespace
