// The exports about the machine and the installed system, called as an
// installer calls them: loaded with dlopen, and through setupaid.
#include "setupaid/helpers.h"
#include "setupaid/setupaid.h"
#include "setupaid_test_support.h"

#include "indexsvc/qorlumorasvc.h"
#include "platform/com/com.h"
#include "platform/win/registry.h"
#include "runtime/registrykey.h"
#include "settings/qorproperties.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>

namespace {

namespace fs = std::filesystem;
using setupaidtest::built;
using setupaidtest::entry;
using setupaidtest::setupaid;

// Checks the exports both inside this process and through the command line. In-process calls can
// pass null pointers and buffers of exact size, while the command gives a fresh process whose
// environment can be changed and whose exit status can be read. The configuration tests share one
// registry value and two settings documents, so the helpers below put these into a known state
// before a check relies on them. The permission and port tests build their own files and sockets.
const auto* const gSession =
    ::testing::AddGlobalTestEnvironment(new setupaidtest::Session("setupaid-exports"));

std::string root() { return bustest::SessionEnvironment::root(); }

void setSettings(const CLSID& settingsClass, const std::string& xpath, const std::string& value) {
  IqorPropertiesPtr settings;
  // A failed ASSERT leaves this helper but not the test that called it.
  ASSERT_EQ(settings.CreateInstance(settingsClass, nullptr, CLSCTX_ALL), S_OK);
  ASSERT_EQ(settings->setXPath(xpath, _variant_t(value)), S_OK);
}

void setConfiguredValue(const char* value) {
  // Null removes the whole product key, so nothing of an earlier value remains. The result is not
  // checked, as the key may not exist yet.
  if (!value) {
    SHDeleteKeyW(HKEY_LOCAL_MACHINE, getProductRegistryPath().c_str());
    return;
  }
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, getProductRegistryPath().c_str(), 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // The size of a REG_SZ value counts its terminating zero: "yes" is stored as 4 bytes.
  ASSERT_EQ(RegSetValueExW(key, "configured", 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                           DWORD(strlen(value) + 1)),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

// A fresh installation: the settings the tray finds before the first run.
void freshInstallation() {
  setConfiguredValue(nullptr);
  setSettings(CLSID_SystemProperties, "/",
              "<properties><repository><user location=''/></repository><CIS><catalogs/></CIS>"
              "</properties>");
  setSettings(CLSID_Properties, "/", "<properties/>");
}

// What the first-run wizard's finish writes to mark the installation and
// the user configured, written here so the test needs no wizard.
void wizardFinished() {
  for (const char* attribute : {"domain", "name", "SID", "profile", "desktop", "appData"})
    setSettings(CLSID_SystemProperties, std::string("/*/user/@") + attribute, "me");
  setSettings(CLSID_Properties, "/",
              "<properties><general><query-bar auto-start='true'/></general></properties>");
}

std::vector<std::string> call(const std::vector<std::string>& arguments) {
  std::vector<std::string> lines;
  // Status 0 means that the export was called; a "no" from the export still exits with 0 and shows
  // in the first line.
  EXPECT_EQ(setupaid(arguments, &lines), 0);
  return lines;
}

class ExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The thread joins the multithreaded apartment. An export called in this process asks for a
    // single-threaded one, is refused, and works in the apartment already there.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // Loading is checked before each test, so a library that does not load fails with the loader's
    // own message.
    ASSERT_NE(setupaidtest::library(), nullptr) << dlerror();
  }
  void TearDown() override { CoUninitialize(); }
};

TEST_F(ExportsTest, OnlyTheTwentyExportsLeaveTheLibrary) {
  std::string out;
  // Lists the symbols that the library itself defines for others; imported ones are left out.
  ASSERT_EQ(bustest::run({"nm", "-D", "--defined-only", built("setupaid/libSetupAid.so")}, &out), 0);
  std::set<std::string> names;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    // The last line may lack its newline.
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    // The name follows the last space: "0000000000001234 T Test" yields "Test".
    const size_t space = line.rfind(' ');
    if (space != std::string::npos) names.insert(line.substr(space + 1));
    start = end + 1;
  }
  const std::set<std::string> expected = {
      "ChooseAccount",  "GetServicePack",     "IsNTWorkstation", "IsLumoraConfigured",
      "IsLumoraConfiguredForMe", "Test",      "exitLumora",      "getLumoraInstallPath",
      "getLumoraVersion", "CreateZRSWebServer", "DeleteADsPath", "GetADsGUID",
      "GetWebServer",   "IsIIsInstalled",     "IsPortFree",      "IsXML3Installed",
      "IsXML4Installed", "RemoveSecurityFromPath", "StartWebServer", "StopWebServer"};
  // Equality of the sets catches a missing export as well as a helper that leaked out.
  EXPECT_EQ(names, expected) << out;
}

TEST_F(ExportsTest, TheOutputTextRule) {
  struct Case {
    const char* text;
    int32_t size;
    std::string expected;  // all `size` bytes of the buffer
  };
  // The bytes of the third text are G r C3 BC C3 9F e. At size 3 the first byte left out is BC, a
  // continuation, so the cut moves back to 2. At 4 it is C3, the start of a sequence, so 4 bytes
  // stay. At 5 it is 9F, so the cut moves back to 4. Expected strings with zeros in them need an
  // explicit length, or they would end at the first zero.
  const Case cases[] = {
      {"abc", 6, std::string("abc\0\0\0", 6)},           // shorter: the rest zero-filled
      {"abcdef", 6, "abcdef"},                            // exactly the size: no zero
      {"abcdefgh", 6, "abcdef"},                          // longer: cut
      {"Gr\xC3\xBC\xC3\x9F" "e", 3, std::string("Gr\0", 3)},  // never inside the "ü"
      {"Gr\xC3\xBC\xC3\x9F" "e", 4, "Gr\xC3\xBC"},
      {"Gr\xC3\xBC\xC3\x9F" "e", 5, std::string("Gr\xC3\xBC\0", 5)},
      {"\xE2\x82\xAC", 2, std::string("\0\0", 2)},        // a three-byte sequence, no room
      {"", 2, std::string("\0\0", 2)},
  };
  for (const Case& c : cases) {
    // One byte more than the function is told about; it must still be # afterwards.
    std::string buffer(size_t(c.size) + 1, '#');
    // Called directly, because the library does not export this function.
    setupaid::copyOutputText(c.text, buffer.data(), c.size);
    EXPECT_EQ(buffer.substr(0, size_t(c.size)), c.expected) << c.text << " in " << c.size;
    EXPECT_EQ(buffer.back(), '#') << "written past the buffer: " << c.text;
  }
}

TEST_F(ExportsTest, TheRuleHoldsThroughTheLoadedLibraryAndAFailureLeavesTheBufferAlone) {
  auto* installPath = entry<int32_t(char*, int32_t)>("getLumoraInstallPath");
  ASSERT_NE(installPath, nullptr);
  std::string full(4096, '#');
  ASSERT_EQ(installPath(full.data(), int32_t(full.size())), 1);
  const std::string folder(full.c_str());
  ASSERT_FALSE(folder.empty());
  // Behind the folder name the whole 4096-byte buffer must be zero, not just the next byte.
  EXPECT_EQ(full.find_first_not_of('\0', folder.size()), std::string::npos);
  // One byte too small, an exact fit and one byte to spare: cut, unterminated, and terminated by
  // one zero.
  for (size_t size : {folder.size() - 1, folder.size(), folder.size() + 1}) {
    std::string buffer(size + 1, '#');
    ASSERT_EQ(installPath(buffer.data(), int32_t(size)), 1);
    EXPECT_EQ(buffer.substr(0, std::min(size, folder.size())), folder.substr(0, size));
    if (size > folder.size()) {
      EXPECT_EQ(buffer[folder.size()], '\0');
    }
    EXPECT_EQ(buffer.back(), '#');
  }
  auto* guid = entry<int32_t(const char*, char*, int32_t)>("GetADsGUID");
  ASSERT_NE(guid, nullptr);
  std::string untouched(64, '#');
  // Refused for its path, so the call returns before anything is copied.
  EXPECT_EQ(guid("IIS://LocalHost/W3SVC/../1", untouched.data(), 64), 0);
  EXPECT_EQ(untouched, std::string(64, '#'));
}

TEST_F(ExportsTest, ConfiguredOnlyAfterTheFirstRunOrByTheRegistryValue) {
  freshInstallation();
  EXPECT_EQ(call({"IsLumoraConfigured"}), (std::vector<std::string>{"0"}));
  EXPECT_EQ(call({"IsLumoraConfiguredForMe"}), (std::vector<std::string>{"0"}));

  // "yes" alone answers, even where no settings server can be reached.
  setConfiguredValue("yes");
  // The settings still describe a fresh installation, so this 1 can come from the registry value
  // alone.
  EXPECT_EQ(call({"IsLumoraConfigured"}), (std::vector<std::string>{"1"}));
  std::vector<std::string> noBus;
  for (char** e = environ; *e; ++e)
    if (strncmp(*e, "DBUS_SESSION_BUS_ADDRESS=", 25) != 0) noBus.push_back(*e);
  // The inherited address was dropped above so that this one is the sole entry. It names a socket
  // that does not exist, which puts the settings server out of reach.
  noBus.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + root() + "/no-bus");
  std::string out;
  EXPECT_EQ(bustest::run({built("setupaid/setupaid"), "IsLumoraConfigured"}, &out, nullptr, &noBus),
            0);
  EXPECT_EQ(out, "1\n");

  // Any other spelling falls back to the settings.
  setConfiguredValue("Yes");
  // The comparison is exact. "Yes" is no answer, and the fresh settings say no.
  EXPECT_EQ(call({"IsLumoraConfigured"}), (std::vector<std::string>{"0"}));
  // Without a bus the fallback cannot reach the settings either, and that failure also reads as 0.
  EXPECT_EQ(bustest::run({built("setupaid/setupaid"), "IsLumoraConfigured"}, &out, nullptr, &noBus),
            0);
  EXPECT_EQ(out, "0\n");

  wizardFinished();
  EXPECT_EQ(call({"IsLumoraConfigured"}), (std::vector<std::string>{"1"}));
  EXPECT_EQ(call({"IsLumoraConfiguredForMe"}), (std::vector<std::string>{"1"}));
  setConfiguredValue(nullptr);
  // With the registry value gone, the settings alone carry the answer.
  EXPECT_EQ(call({"IsLumoraConfigured"}), (std::vector<std::string>{"1"}));

  // For me: only while this user's settings hold something.
  setSettings(CLSID_Properties, "/", "<properties/>");
  // The machine is still configured here; the empty user document decides.
  EXPECT_EQ(call({"IsLumoraConfiguredForMe"}), (std::vector<std::string>{"0"}));
  setSettings(CLSID_Properties, "/", "<properties><email paused='false'/></properties>");
  EXPECT_EQ(call({"IsLumoraConfiguredForMe"}), (std::vector<std::string>{"1"}));
  freshInstallation();
  setSettings(CLSID_Properties, "/", "<properties><email paused='false'/></properties>");
  // The reverse case: this user's settings hold something, but the machine is not configured, so
  // the answer is 0 before they are read.
  EXPECT_EQ(call({"IsLumoraConfiguredForMe"}), (std::vector<std::string>{"0"}));
}

TEST_F(ExportsTest, TheInstallPathIsTheProgramFolderAndTheVersionTheViewers) {
  std::vector<std::string> lines = call({"getLumoraInstallPath"});
  // The result and one line for the buffer.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "1");
  std::string folder = lines[1];
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // Both sides are resolved, so links or different spellings of one folder do not matter.
  EXPECT_EQ(fs::canonical(folder), fs::canonical(built("settings")));

  EXPECT_EQ(call({"getLumoraVersion"}), (std::vector<std::string>{"1", "2", "1", "0", "439"}));
  auto* version = entry<int32_t(int32_t*, int32_t*, int32_t*, int32_t*)>("getLumoraVersion");
  ASSERT_NE(version, nullptr);
  // With no part asked for, the call still has to find the viewer and open its version.
  EXPECT_EQ(version(nullptr, nullptr, nullptr, nullptr), 1);
  // The expected build is 0, so a start value of 0 could not show whether the call wrote anything.
  int32_t build = -5;
  EXPECT_EQ(version(nullptr, nullptr, &build, nullptr), 1);
  EXPECT_EQ(build, 0);
}

TEST_F(ExportsTest, APortIsFreeUntilSomethingListensOnTheLoopback) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose an unused port, which getsockname then reads back. A fixed
  // number could collide with another program.
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);
  // Bound but not listening: connections are refused.
  EXPECT_EQ(call({"IsPortFree", std::to_string(port)}), (std::vector<std::string>{"1"}));
  ASSERT_EQ(listen(s, 4), 0);
  EXPECT_EQ(call({"IsPortFree", std::to_string(port)}), (std::vector<std::string>{"0"}));
  // Only the low 16 bits count.
  EXPECT_EQ(call({"IsPortFree", std::to_string(port + 65536)}), (std::vector<std::string>{"0"}));
  close(s);
  EXPECT_EQ(call({"IsPortFree", std::to_string(port)}), (std::vector<std::string>{"1"}));
}

TEST_F(ExportsTest, TheMachineChecksAnswerAsTheSystemDoes) {
  const std::pair<const char*, const char*> checks[] = {
      {"IsNTWorkstation", "1"}, {"GetServicePack", "2"}, {"IsXML3Installed", "1"},
      {"IsXML4Installed", "1"}};
  for (const auto& [name, answer] : checks)
    EXPECT_EQ(call({name}), (std::vector<std::string>{answer})) << name;
}

TEST_F(ExportsTest, RemoveSecurityLetsTheOwnerInAndNobodyElseWrite) {
  const std::string folder = root() + "/secured";
  const std::string file = folder + "/file";
  fs::create_directories(folder);
  bustest::writeFile(file, "x");
  // Set explicitly, because the umask cuts the mode that a new file or folder gets.
  chmod(folder.c_str(), 0777);
  // The owner lacks write and the others have it, so one file shows both halves of the change.
  chmod(file.c_str(), 0466);
  auto modeOf = [](const std::string& path) {
    struct stat st;
    // lstat reports a link itself, so a changed target could not be mistaken for the link.
    lstat(path.c_str(), &st);
    return st.st_mode & 07777;
  };
  EXPECT_EQ(call({"RemoveSecurityFromPath", folder}), (std::vector<std::string>{"1"}));
  EXPECT_EQ(modeOf(folder), 0755u);
  EXPECT_EQ(call({"RemoveSecurityFromPath", file}), (std::vector<std::string>{"1"}));
  EXPECT_EQ(modeOf(file), 0644u);

  // A link is refused and what it names left as it was.
  const std::string link = root() + "/secured-link";
  const std::string target = root() + "/open";
  bustest::writeFile(target, "y");
  chmod(target.c_str(), 0666);
  fs::create_symlink(target, link);
  EXPECT_EQ(call({"RemoveSecurityFromPath", link}), (std::vector<std::string>{"0"}));
  // chmod follows links, so a call that let the link through would have changed the target to
  // 0644.
  EXPECT_EQ(modeOf(target), 0666u);

  EXPECT_EQ(call({"RemoveSecurityFromPath", root() + "/missing"}), (std::vector<std::string>{"0"}));
  // Another user's path.
  std::string others = "/";
  // An ordinary user cannot give files away, so "/", normally owned by root, serves there. Root
  // owns that one, so it hands a file of its own to another uid.
  if (geteuid() == 0) {
    others = root() + "/others";
    bustest::writeFile(others, "z");
    chmod(others.c_str(), 0666);
    ASSERT_EQ(chown(others.c_str(), 65534, 65534), 0);
  }
  const mode_t before = modeOf(others);
  // Root would be permitted to change this file, so the refusal must come from the owner check.
  EXPECT_EQ(call({"RemoveSecurityFromPath", others}), (std::vector<std::string>{"0"}));
  EXPECT_EQ(modeOf(others), before);
}

TEST_F(ExportsTest, TheCommandRefusesUnknownNamesAndArguments) {
  std::vector<std::string> lines;
  EXPECT_EQ(setupaid({"NoSuchExport"}, &lines), 2);
  // The complaint goes to standard error, so a script reading the output gets no lines.
  EXPECT_TRUE(lines.empty());
  // The argument count fits; it is the conversion to a number that fails, before the export is
  // called.
  EXPECT_EQ(setupaid({"IsPortFree", "eighty"}, &lines), 2);
  EXPECT_EQ(setupaid({"IsPortFree"}, &lines), 2);
  EXPECT_EQ(setupaid({}, &lines), 2);
  // A small buffer by --size.
  ASSERT_EQ(setupaid({"--size", "3", "getLumoraInstallPath"}, &lines), 0);
  ASSERT_EQ(lines.size(), 2u);
  // Three bytes fill the buffer without a terminating zero, and the command prints just those.
  EXPECT_EQ(lines[1], built("settings").substr(0, 3));
}

}  // namespace
