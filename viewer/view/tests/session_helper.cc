// The result view tests' session: a private bus on which the settings
// server, the indexing service, the broker, the monitors' server, the
// content index, the tools and the desktop's application object are
// registered, the tray program's mutex held (the broker serves only while
// it exists), user settings that choose the local server alone, and a
// desktop whose handler of plain text records what it opens.
#include "session.h"

#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/win/kernel.h"
#include "platform/win/registry.h"
#include "runtime/registrykey.h"
#include "msidxs_fixture.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

std::string built(const std::string& relativePath) {
  return std::string(LUMORA_BUILD_DIR) + "/" + relativePath;
}

// The catalog builder moves the test's registry into a folder of its own
// at its first use; made before the session sets its folders, the
// session's setting wins.
const bool g_registryPlaced [[maybe_unused]] = (msxtest::usePrivateRegistry(), true);

std::string catalogs() {
  return std::string("<CIS><catalogs><catalog catalog-type='local' catalog-name='") +
         viewtest::kLocalCatalog +
         "' short-description='Local' long-description='Documents on this computer'/>"
         "</catalogs></CIS>";
}

class Session : public bustest::SessionEnvironment {
 public:
  Session() : SessionEnvironment("viewer-view", kWithBus) {}

 protected:
  // The thumbnail service's pipes are sockets in the runtime folder: below
  // the session's deep temporary folder their paths would not fit a socket
  // address, so the session (the bus and all it starts) gets a short one.
  void prepareFolders() override {
    char runtime[] = "/tmp/vr-XXXXXX";
    ASSERT_NE(mkdtemp(runtime), nullptr);
    runtime_ = runtime;
    setenv("XDG_RUNTIME_DIR", runtime, 1);
    const std::string data = root() + "/data/Brevimark/Lumora";
    const std::string state = root() + "/state/Brevimark/Lumora";
    fs::create_directories(data);
    fs::create_directories(state);
    bustest::writeFile(data + "/user.xml",
                       "<properties><servers>"
                       "<server protocol='ci' local='true' default='true'><name>My Computer</name>"
                       "<client-xml><ShellUI><settings><buddy selected='true'/></settings>"
                       "</ShellUI></client-xml></server>"
                       "</servers>" + catalogs() + "</properties>");
    bustest::writeFile(state + "/system.xml",
                       "<properties><user name='tester'/>" + catalogs() + "</properties>");
    // The desktop's handler of plain text records what it opens, so that no
    // page opens a document with the machine's own programs.
    fs::create_directories(root() + "/apps");
    fs::create_directories(root() + "/data/applications");
    fs::create_directories(root() + "/config");
    bustest::writeFile(root() + "/apps/record",
                       "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + root() + "/opened.log'\n");
    fs::permissions(root() + "/apps/record", fs::perms::owner_all);
    bustest::writeFile(root() + "/data/applications/lumora-recorder.desktop",
                       "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + root() +
                           "/apps/record %f\nMimeType=text/plain;\n");
    bustest::writeFile(root() + "/config/mimeapps.list",
                       "[Default Applications]\ntext/plain=lumora-recorder.desktop\n");
  }
  void setUpSession() override {
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, getProductRegistryPath().c_str(), 0, nullptr, 0,
                    KEY_ALL_ACCESS, nullptr, &key, nullptr);
    const char yes[] = "yes";
    RegSetValueExW(key, "configured", 0, REG_SZ, reinterpret_cast<const BYTE*>(yes), sizeof yes);
    RegCloseKey(key);
    viewtest::setTrayRunning(true);
    std::string err;
    ASSERT_TRUE(bustest::registerServer(built("settings/qorProperties"), &err)) << err;
    ASSERT_TRUE(bustest::registerServer(built("broker/qorLumora"), &err)) << err;
    ASSERT_TRUE(bustest::registerServer(built("indexsvc/qorLumoraSvc"), &err)) << err;
    ASSERT_TRUE(bustest::registerServer(built("monitors/qorMonitor"), &err)) << err;
    ASSERT_TRUE(bustest::registerServer(built("platform/index/ciservice"), &err)) << err;
    ASSERT_TRUE(bustest::registerLibrary(built("platform/index/libindexadmin.so"), false, &err))
        << err;
    ASSERT_TRUE(bustest::registerLibrary(built("tools/libqortools.so"), false, &err)) << err;
    ASSERT_TRUE(bustest::registerLibrary(built("platform/ui/shellapp/liblumora_shellapp.so"), false, &err))
        << err;
    ASSERT_TRUE(bustest::registerLibrary(built("query/libqorQuery.so"), false, &err)) << err;
  }
  void tearDownSession() override {
    viewtest::setTrayRunning(false);
    std::error_code ignored;
    if (!runtime_.empty()) fs::remove_all(runtime_, ignored);
  }

 private:
  std::string runtime_;
};

HANDLE g_tray = nullptr;

const auto* const session [[maybe_unused]] = ::testing::AddGlobalTestEnvironment(new Session);

}  // namespace

namespace viewtest {

std::vector<std::string> openedByTheDesktop() {
  std::vector<std::string> out;
  std::ifstream in(bustest::SessionEnvironment::root() + "/opened.log");
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void setTrayRunning(bool running) {
  if (running && !g_tray) g_tray = CreateMutexW(nullptr, FALSE, "Global\\QOR_Lumora_UI_Running");
  if (!running && g_tray) {
    CloseHandle(g_tray);
    g_tray = nullptr;
  }
}

}  // namespace viewtest
