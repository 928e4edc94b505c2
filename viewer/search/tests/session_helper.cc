// The viewer search tests' session: a private bus on which the settings
// server, the indexing service and the broker are registered, the tray
// program's mutex held (the broker serves only while it exists) and a
// configured installation whose user settings name the servers below.
#include "session.h"

#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/win/kernel.h"
#include "platform/win/registry.h"
#include "runtime/registrykey.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

std::string built(const std::string& relativePath) {
  return std::string(LUMORA_BUILD_DIR) + "/" + relativePath;
}

// Fills the environment's hooks: prepareFolders writes the settings files, setUpSession marks the
// installation configured and registers the servers, and tearDownSession undoes only the mutex.
class Session : public bustest::SessionEnvironment {
 public:
  Session() : SessionEnvironment("viewer-search", kWithBus) {}

 protected:
  // The folders are created first so that both settings files have somewhere to go. Both paths
  // hang off root(), so the settings stay inside this session's own tree.
  void prepareFolders() override {
    const std::string data = root() + "/data/Brevimark/Lumora";
    const std::string state = root() + "/state/Brevimark/Lumora";
    fs::create_directories(data);
    fs::create_directories(state);
    // Two servers: the default one not chosen, a chosen available peer.
    bustest::writeFile(data + "/user.xml",
                       "<properties><servers>"
                       "<server protocol='ci' local='true' default='true'><name>My Computer</name>"
                       "<password>hidden</password></server>"
                       "<server protocol='jabber' presence='available'><name>Peer</name>"
                       "<client-xml><ShellUI><settings><buddy selected='true'/></settings>"
                       "</ShellUI></client-xml></server>"
                       "</servers>" + catalogs() +
                       // A feed switched on, without an address: the feeds
                       // service counts as on and fetches nothing.
                       "<feeds><feeds-list><feed enabled='true'><name>F</name></feed></feeds-list>"
                       "</feeds></properties>");
    // Carries the same catalog block as user.xml, because catalogs() builds both. A catalog added
    // there reaches the user and the installation settings together.
    bustest::writeFile(state + "/system.xml",
                       "<properties><user name='tester'/>" + catalogs() + "</properties>");
  }
  void setUpSession() override {
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, getProductRegistryPath().c_str(), 0, nullptr, 0,
                    KEY_ALL_ACCESS, nullptr, &key, nullptr);
    const char yes[] = "yes";
    // sizeof counts the terminating zero, so 4 bytes are stored for "yes"; REG_SZ data has to
    // include its terminator.
    RegSetValueExW(key, "configured", 0, REG_SZ, reinterpret_cast<const BYTE*>(yes), sizeof yes);
    RegCloseKey(key);
    // Comes before the registrations, so the mutex already exists whenever the broker is first
    // started.
    searchtest::setTrayRunning(true);
    std::string err;
    // A failed ASSERT returns from this function at once, so nothing after the failing server is
    // registered and err holds that server's message.
    ASSERT_TRUE(bustest::registerServer(built("settings/qorProperties"), &err)) << err;
    ASSERT_TRUE(bustest::registerServer(built("broker/qorLumora"), &err)) << err;
    ASSERT_TRUE(bustest::registerServer(built("indexsvc/qorLumoraSvc"), &err)) << err;
    ASSERT_TRUE(bustest::registerServer(built("monitors/qorMonitor"), &err)) << err;
    ASSERT_TRUE(bustest::registerServer(built("platform/index/ciservice"), &err)) << err;
    ASSERT_TRUE(bustest::registerLibrary(built("platform/index/libindexadmin.so"), false, &err))
        << err;
    ASSERT_TRUE(bustest::registerLibrary(built("query/libqorQuery.so"), false, &err)) << err;
  }
  void tearDownSession() override { searchtest::setTrayRunning(false); }

 private:
  // Takes the names from session.h, so a test that uses those constants asks for exactly the
  // catalogs configured here. The text goes into single-quoted attributes, so a name must not
  // contain an apostrophe or markup.
  static std::string catalogs() {
    using namespace searchtest;
    return std::string("<CIS><catalogs>") +
           "<catalog catalog-type='local' catalog-name='" + kLocalCatalog +
           "' short-description='Local' long-description='Documents on this computer'/>"
           "<catalog catalog-type='email' catalog-name='" + kMailCatalog +
           "' short-description='Mail' long-description='Stored mail'/>"
           "<catalog catalog-type='feeds' catalog-name='" + kFeedsCatalog +
           "' short-description='Feeds' long-description='News feeds'/>"
           "</catalogs></CIS>";
  }
};

// Null means the mutex is not held; setTrayRunning relies on this to tell whether there is
// anything to do.
HANDLE g_tray = nullptr;

// Runs during static initialization, so linking this file in is enough to get the session.
// GoogleTest takes ownership of the environment and deletes it; the variable exists only to make
// the call happen.
const auto* const session [[maybe_unused]] = ::testing::AddGlobalTestEnvironment(new Session);

}  // namespace

namespace searchtest {

// Repeated calls are harmless: a second true keeps the one handle and a second false finds null.
// The mutex is created unowned, since its existence is the signal, and closing the last handle to
// it removes the name.
void setTrayRunning(bool running) {
  if (running && !g_tray) g_tray = CreateMutexW(nullptr, FALSE, "Global\\QOR_Lumora_UI_Running");
  if (!running && g_tray) {
    CloseHandle(g_tray);
    g_tray = nullptr;
  }
}

}  // namespace searchtest
