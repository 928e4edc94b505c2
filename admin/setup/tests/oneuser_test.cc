// qorLmrAdmin on an installation that another user configured: a user
// without settings of their own is told who configured it, on an X server
// and a bus of the test's own, and nothing else runs.
#include "indexsvc/qorlumorasvc.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/ui/tests/xinput.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string built(const std::string& relative) { return std::string(LUMORA_BUILD_DIR) + "/" + relative; }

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

class Admin {
 public:
  explicit Admin(const std::string& argument) {
    std::string program = built("admin/setup/qorLmrAdmin");
    std::string arg = argument;
    char* argv[] = {program.data(), argument.empty() ? nullptr : arg.data(), nullptr};
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~Admin() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Whether it has ended, with its exit code.
  bool ended(int* code) {
    int status = 0;
    if (!ended_ && waitpid(pid_, &status, WNOHANG) == pid_) {
      ended_ = true;
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    *code = code_;
    return ended_;
  }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  int code_ = -1;
};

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
    Admin admin(c.argument);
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

}  // namespace
