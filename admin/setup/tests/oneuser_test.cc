// qorLmrAdmin on an installation that another user configured: a user
// without settings of their own is told who configured it, on an X server
// and a bus of the test's own, and nothing else runs.
#include "indexsvc/qorlumorasvc.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/ui/tests/xinput.h"
#include "program.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

using setuptest::built;
using setuptest::Program;

class Session : public bustest::SessionEnvironment {
 public:
  Session() : SessionEnvironment("adminsetup-oneuser-test", kWithBus) {}

 protected:
  void prepareFolders() override {
    fs::create_directories(root() + "/state/Brevimark/Lumora");
    fs::create_directories(root() + "/data/Brevimark/Lumora/Debug");
    bustest::writeFile(root() + "/state/Brevimark/Lumora/system.xml",
                       "<properties><user name='anna' domain='WORK'/><stores><storage "
                       "class='documents' type='jet' name='docs.qzstore' selected='true'/>"
                       "</stores></properties>");
    bustest::writeFile(root() + "/data/Brevimark/Lumora/user.xml", "<properties/>");
  }
  void setUpSession() override {
    std::string err;
    for (const std::string& program : {built("indexsvc/qorLumoraSvc"),
                                       std::string(LUMORA_TEST_BINARY_DIR) + "/testbin/qorProperties"})
      ASSERT_TRUE(bustest::registerServer(program, &err)) << program << ": " << err;
  }
};

const auto* const gDisplay = ::testing::AddGlobalTestEnvironment(new uitest::PrivateDisplayEnvironment);
const auto* const gSession = ::testing::AddGlobalTestEnvironment(new Session);

TEST(OneUserRule, AnotherUserIsToldWhoConfiguredTheInstallation) {
  const struct {
    const char* argument;
    bool told;
  } cases[] = {
      {"/admin", true},
      {"", true},
      {"/p2pOnly", true},
      // The wizard ends before the rule on a configured installation, and
      // registration never reaches it.
      {"/wizard", false},
      {"/RegServer", false},
  };
  const std::string working = bustest::SessionEnvironment::root() + "/data/Brevimark/Lumora/wizard.xml";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    Program admin(built("admin/setup/qorLmrAdmin"), c.argument);
    int code = -1;
    if (c.told) {
      HWND box = nullptr;
      ASSERT_TRUE(uitest::waitFor([&] { return (box = FindWindowW(nullptr, "Brevimark Lumora")) != nullptr; }, 60));
      EXPECT_FALSE(admin.ended(&code));
      uitest::XInput input;
      ASSERT_TRUE(input.ok());
      ASSERT_TRUE(uitest::waitFor([&] {
        if (input.pointAtWindowAt(512, 384)) input.key(XK_Return);
        return admin.ended(&code);
      }, 60));
    } else {
      ASSERT_TRUE(uitest::waitFor([&] { return admin.ended(&code); }, 60));
      EXPECT_EQ(FindWindowW(nullptr, "Brevimark Lumora"), nullptr);
    }
    EXPECT_EQ(code, 0);
    // No first run happened.
    EXPECT_FALSE(fs::exists(working));
  }
}

// Registration names the Jabber administration sink by its two ProgIDs, as
// its class script does, and unregistration removes them.
TEST(OneUserRule, RegistrationNamesTheJabberAdminSinkByItsProgIds) {
  const std::string clsid = "{BD12490A-BDB3-4C8C-9F34-94137B82ADE5}";
  for (const char* argument : {"/RegServer", "/UnregServer"}) {
    SCOPED_TRACE(argument);
    Program admin(built("admin/setup/qorLmrAdmin"), argument);
    int code = -1;
    ASSERT_TRUE(uitest::waitFor([&] { return admin.ended(&code); }, 60));
    EXPECT_EQ(code, 0);
    const bool registered = std::string(argument) == "/RegServer";
    for (const char* progId : {"qorLmrAdmin.JabberAdminSink", "qorLmrAdmin.JabberAdminSink.1"})
      EXPECT_EQ(bustest::classesValue(std::string(progId) + "\\CLSID", nullptr), registered ? clsid : "<no key>")
          << progId;
    EXPECT_EQ(bustest::classesValue("CLSID\\" + clsid + "\\ProgID", nullptr),
              registered ? "qorLmrAdmin.JabberAdminSink.1" : "<no key>");
  }
}

}  // namespace
