// The program qorMailSession: its command line, registration, the rule that
// it serves only while the tray program runs, one process per object and
// its end a second after the object is released.
#include "session_support.h"

#include "platform/com/registration.h"
#include "platform/com/testing/bustest.h"
#include "platform/win/registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <unistd.h>
#include <string>

namespace {

using bustest::classesValue;

const std::string kClsid = "CLSID\\{4F346075-3566-11D7-B3F8-00D009EF4932}";
const std::string kAppId = "{4F346070-3566-11D7-B3F8-00D009EF4932}";
const std::string kLibId = "{4F346071-3566-11D7-B3F8-00D009EF4932}";

std::string program() { return mailtest::built("mailsession/qorMailSession"); }

bool registered() { return classesValue(kClsid, nullptr) == "EudoraSession Class"; }

// A session key for the mailbox session, so that its objects can be made.
void writeClientKey() {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, "Software\\Qualcomm\\Eudora", 0, nullptr,
                            REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

IMailSessionPtr createSession() {
  IMailSessionPtr session;
  CLSID clsid{};
  if (FAILED(CLSIDFromProgID("QORMailSession.EudoraSession", &clsid))) return session;
  session.CreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER);
  return session;
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    writeClientKey();
  }
  void TearDown() override {
    CoUninitialize();
    // Whatever a test changed, the session's registration stays.
    ASSERT_EQ(mailtest::run({program(), "-RegServer"}), 0);
  }
};

TEST_F(ProgramTest, RegistrationSwitchesInAnySpellingWithOrWithoutTheTray) {
  const std::string activation = com::activationFilePath(program());
  for (bool tray : {false, true}) {
    std::unique_ptr<mailtest::TrayMutex> held;
    if (tray) held = std::make_unique<mailtest::TrayMutex>();
    for (const char* spelling : {"-RegServer", "/regserver", "-REGSERVER"}) {
      SCOPED_TRACE(std::string(spelling) + (tray ? " with the tray" : " without the tray"));
      ASSERT_EQ(mailtest::run({program(), "-UnregServer"}), 0);
      ASSERT_FALSE(registered());
      ASSERT_EQ(mailtest::run({program(), "-Embedding", spelling}), 0);
      EXPECT_TRUE(registered());
      EXPECT_EQ(classesValue(kClsid + "\\LocalServer32", nullptr), "\"" + program() + "\"");
      EXPECT_EQ(classesValue(kClsid + "\\ProgID", nullptr), "QORMailSession.EudoraSession.1");
      EXPECT_EQ(classesValue(kClsid + "\\TypeLib", nullptr), kLibId);
      EXPECT_EQ(classesValue(kClsid, "AppID"), kAppId);
      EXPECT_EQ(classesValue("QORMailSession.EudoraSession\\CurVer", nullptr),
                "QORMailSession.EudoraSession.1");
      EXPECT_EQ(classesValue("AppID\\" + kAppId, nullptr), "qorMailSession");
      EXPECT_TRUE(access(activation.c_str(), F_OK) == 0) << activation;
    }
    for (const char* spelling : {"-UnregServer", "/UNREGSERVER"}) {
      SCOPED_TRACE(spelling);
      ASSERT_EQ(mailtest::run({program(), "-RegServer"}), 0);
      ASSERT_EQ(mailtest::run({program(), spelling}), 0);
      EXPECT_FALSE(registered());
      EXPECT_EQ(classesValue("QORMailSession.EudoraSession", nullptr), "<no key>");
      EXPECT_EQ(classesValue("AppID\\" + kAppId, nullptr), "<no key>");
    }
  }
}

// The switch word runs to the end of the command line: more text after it
// makes it no switch, and the program then serves (here: nothing, without
// the tray) instead of registering.
TEST_F(ProgramTest, ASwitchFollowedByMoreTextIsNoSwitch) {
  struct Case {
    std::vector<std::string> arguments;
    bool unregisters;
  };
  const Case cases[] = {
      {{"-UnregServer", "now"}, false},
      {{"-UnregServerX"}, false},
      {{"UnregServer"}, false},
      {{"-Embedding", "/unregserver"}, true},
      {{"--UnregServer"}, true},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& a : c.arguments) line += a + " ";
    SCOPED_TRACE(line);
    ASSERT_EQ(mailtest::run({program(), "-RegServer"}), 0);
    std::vector<std::string> argv{program()};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    EXPECT_EQ(mailtest::run(argv), 0);
    EXPECT_EQ(registered(), !c.unregisters);
  }
}

TEST_F(ProgramTest, WithoutTheTrayCreationFailsCleanly) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(mailtest::run({program(), "-Embedding"}), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  IMailSessionPtr session;
  EXPECT_TRUE(FAILED(session.CreateInstance(CLSID_EudoraSession, nullptr, CLSCTX_LOCAL_SERVER)));
  EXPECT_FALSE(session);
}

TEST_F(ProgramTest, TwoCreationsAtOnceGiveTwoProcessesThatEndAfterTheirRelease) {
  mailtest::TrayMutex tray;
  auto first = std::async(std::launch::async, [] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IMailSessionPtr s = createSession();
    return s;
  });
  IMailSessionPtr second = createSession();
  IMailSessionPtr one = first.get();
  ASSERT_TRUE(one && second);
  const pid_t a = mailtest::serverPid(one);
  const pid_t b = mailtest::serverPid(second);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  EXPECT_NE(a, b);
  BSTR name;
  ASSERT_EQ(one->getClientName(&name), S_OK);
  EXPECT_EQ(name, "Eudora");

  // Its family event exists while it serves.
  HANDLE family = OpenEventW(EVENT_ALL_ACCESS, FALSE, "Global\\QOR_Lumora mail shutdown event");
  EXPECT_NE(family, nullptr);
  if (family) CloseHandle(family);

  // One quiet second, then the one-second pause: never sooner.
  one = nullptr;
  EXPECT_FALSE(mailtest::processEnds(a, 1000));
  EXPECT_TRUE(mailtest::processEnds(a, 20000));
  // The other one still serves.
  EXPECT_FALSE(mailtest::processEnds(b, 0));
  ASSERT_EQ(second->getClientName(&name), S_OK);
  second = nullptr;
  EXPECT_TRUE(mailtest::processEnds(b, 20000));
}

}  // namespace
