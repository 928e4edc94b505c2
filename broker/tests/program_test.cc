// The broker program: registration, the tray program's mutex, idle exit
// and the server list's way back into the user settings.
#include "broker_support.h"
#include "platform/com/testing/bustest.h"
#include "platform/xml/msxml.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

namespace {

using brokertest::Session;

constexpr const char kBusName[] = "com.brevimark.Lumora.qorLumora";

std::string userXml() { return brokertest::readFile(Session::get().dataFolder() + "/user.xml"); }

class ProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Session& session = Session::get();
    session.writeUserSettings(brokertest::userSettings(
        brokertest::ciServer("My Computer") +
            "<server protocol='jabber' storage='jabber'><name>Peer</name></server>",
        "BrokerLocal"));
    ASSERT_TRUE(session.startBus());
  }
  void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK); }
  void TearDown() override { CoUninitialize(); }

  // Waits for the running broker to end; its life after the last release in ms.
  long waitForEnd(pid_t pid, std::chrono::steady_clock::time_point released) {
    EXPECT_TRUE(bustest::processEnds(pid, 20000));
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - released)
                    .count());
  }
};

TEST_F(ProgramTest, RegistrationByEitherPrefixInAnyCase) {
  const std::string program = brokertest::built("qorLumora");
  const char* progIds[] = {"QorLumora.Roster.1", "QorLumora.Waitress.1", "QorLumora.Order.1",
                           "qorLumora.StreamManager.1", "QorLumora.Roster"};
  ASSERT_EQ(Session::get().run({program, "-UnRegServer"}), 0);
  for (const char* id : progIds)
    EXPECT_EQ(bustest::classesValue(std::string(id) + "\\CLSID", nullptr), "<no key>") << id;
  ASSERT_EQ(Session::get().run({program, "/RegServer"}), 0);
  for (const char* id : progIds)
    EXPECT_NE(bustest::classesValue(std::string(id) + "\\CLSID", nullptr), "<no key>") << id;
  EXPECT_EQ(bustest::classesValue("QorLumora.Roster\\CurVer", nullptr), "QorLumora.Roster.1");
  EXPECT_NE(bustest::classesValue("TypeLib\\{9A870977-E696-49B0-BAE7-88A79C244BA4}\\1.0", nullptr),
            "<no key>");
  // Classes made only inside the broker are not registered.
  EXPECT_EQ(bustest::classesValue("CLSID\\{315E830F-35AB-4241-9C68-732FEC53B621}", nullptr),
            "<no key>");
}

TEST_F(ProgramTest, WithoutTheTrayProgramAConfiguredInstallationIsNotServed) {
  // Another runtime folder: there the tray program's mutex does not exist.
  const std::string runtime = Session::get().root() + "/runtime-without-tray";
  std::filesystem::create_directories(runtime);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("XDG_RUNTIME_DIR=", 0) != 0) env.push_back(*e);
  env.push_back("XDG_RUNTIME_DIR=" + runtime);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Session::get().run({brokertest::built("qorLumora"), "-Embedding"}, nullptr, nullptr, &env), 0);
  // A served start lives at least its idle time-out (5 s) plus the second it
  // waits after revoking; the bound sits below that, not near the start's cost.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5500));
  EXPECT_EQ(Session::get().ownerPid(kBusName), 0);
}

TEST_F(ProgramTest, EndsAboutFiveSecondsAfterTheLastReleaseAndSavesTheServerList) {
  IRosterPtr roster;
  ASSERT_EQ(roster.CreateInstance(CLSID_Roster), S_OK);
  LONG length = 0;
  ASSERT_EQ(roster->get_length(&length), S_OK);
  EXPECT_EQ(length, 2);
  ASSERT_EQ(roster->setClientXML("My Computer", "ShellUI",
                                 "<settings><buddy selected='true'/></settings>"),
            S_OK);
  const pid_t pid = Session::get().ownerPid(kBusName);
  ASSERT_GT(pid, 0);
  // Nothing is written while the broker serves.
  EXPECT_EQ(userXml().find("ShellUI"), std::string::npos);
  roster = nullptr;
  const long lived = waitForEnd(pid, std::chrono::steady_clock::now());
  EXPECT_GE(lived, 4000);
  EXPECT_LE(lived, 12000);

  MSXML2::IXMLDOMDocument2Ptr settings = MSXML2::createDOMDocument();
  ASSERT_EQ(settings->loadXML(userXml()), VARIANT_TRUE);
  EXPECT_TRUE(settings->selectSingleNode(
      "/*/servers/server[name='My Computer']/client-xml/ShellUI/settings/buddy[@selected='true']"));
  // A server kept for this run only is not saved.
  EXPECT_FALSE(settings->selectSingleNode("/*/servers/server[name='Peer']"));
}

// A stop that comes while an order is in hand: the order still ends (the
// broker lets its workers finish), its client hears so, and the broker ends.
TEST_F(ProgramTest, AStopWithAnOrderInHandLetsItEndAndTheBrokerEnds) {
  IWaitressPtr waitress;
  ASSERT_EQ(waitress.CreateInstance(CLSID_Waitress), S_OK);
  DWORD cookie = 0;
  CComObject<brokertest::COrderSink>* sink = brokertest::advise(waitress, &cookie);
  ASSERT_NE(cookie, 0u);
  const pid_t pid = Session::get().ownerPid(kBusName);
  ASSERT_GT(pid, 0);
  IOrderPtr order;
  ASSERT_EQ(order.CreateInstance(CLSID_order), S_OK);
  ASSERT_EQ(order->put_request(brokertest::searchRequest({"My Computer"}, "report")), S_OK);
  ASSERT_EQ(waitress->order(order, VARIANT_TRUE), S_OK);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_TRUE(brokertest::waitFor(
      [&] { return !sink->statuses.empty() && sink->statuses.back() == OS_COMPLETE; }, 30000));
  // The server's entry is final: the catalog of these settings does not
  // exist, so the chef explains that.
  ASSERT_FALSE(sink->responses.empty());
  EXPECT_NE(sink->responses.back().find("status=\"com error\""), std::string::npos)
      << sink->responses.back();
  const auto stopped = std::chrono::steady_clock::now();
  EXPECT_TRUE(bustest::processEnds(pid, 30000));
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(20));
  sink->Release();
  order = nullptr;
  waitress = nullptr;
}

TEST_F(ProgramTest, AListThatWasNotLoadedIsNeverSavedOverTheUsers) {
  const std::string service = Session::get().root() +
                              "/data/dbus-1/services/com.brevimark.Lumora.qorProperties.service";
  // The settings server cannot be started while the broker loads its list...
  ASSERT_EQ(Session::get().ownerPid("com.brevimark.Lumora.qorProperties") == 0 ||
                kill(Session::get().ownerPid("com.brevimark.Lumora.qorProperties"), SIGTERM) == 0,
            true);
  ASSERT_TRUE(brokertest::waitFor(
      [] { return Session::get().ownerPid("com.brevimark.Lumora.qorProperties") == 0; }, 10000));
  const std::string saved = brokertest::readFile(service);
  std::remove(service.c_str());
  const std::string before = userXml();

  IRosterPtr roster;
  ASSERT_EQ(roster.CreateInstance(CLSID_Roster), S_OK);
  LONG length = -1;
  ASSERT_EQ(roster->get_length(&length), S_OK);
  EXPECT_EQ(length, 0);
  IKitchen* kitchen = nullptr;
  EXPECT_EQ(roster->Item(_variant_t("My Computer"), &kitchen), E_INVALIDARG);
  // ... but can when it ends.
  brokertest::writeFile(service, saved);
  const pid_t pid = Session::get().ownerPid(kBusName);
  ASSERT_GT(pid, 0);
  roster = nullptr;
  waitForEnd(pid, std::chrono::steady_clock::now());
  EXPECT_EQ(userXml(), before);
}

}  // namespace
