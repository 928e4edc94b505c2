/*
 * Builds the isolated session behind the console's tests and gives them helpers for files,
 * settings, logs and waiting. One global test environment owns the session; useSession starts it
 * on demand, and the other helpers work below its root folder or through the servers registered in
 * it. A test therefore calls useSession before the rest.
 */
#include "console_env.h"

#include "indexsvc/qorlumorasvc.h"
#include "platform/com/com.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/ui/window.h"
#include "platform/win/kernel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

namespace constest {

namespace fs = std::filesystem;

namespace {

std::string built(const std::string& relative) { return std::string(LUMORA_BUILD_DIR) + "/" + relative; }

std::string debugFolder() { return root() + "/data/Brevimark/Lumora/Debug"; }

class Session : public bustest::SessionEnvironment {
 public:
  Session() : SessionEnvironment("console-test", kWithBus, "CONSOLE_TEST_KEEP") {}
  // Left empty so that registering the environment starts nothing; the session begins with the
  // first useSession call.
  void SetUp() override {}

 protected:
  // The thumbnail service's pipes are sockets in the runtime folder, named
  // by a GUID: below the session's deep temporary folder their paths would
  // not fit a socket address, so the session (the bus and all it starts)
  // gets a short runtime folder of its own.
  void prepareFolders() override {
    // The array must be writable, because mkdtemp replaces the six X characters in place.
    char runtime[] = "/tmp/cr-XXXXXX";
    ASSERT_NE(mkdtemp(runtime), nullptr);
    runtime_ = runtime;
    setenv("XDG_RUNTIME_DIR", runtime, 1);
    fs::create_directories(debugFolder());
    fs::create_directories(root() + "/state/Brevimark/Lumora");
    bustest::writeFile(root() + "/state/Brevimark/Lumora/system.xml", systemXml("<CIS><catalogs/></CIS>"));
  }
  void setUpSession() override {
    std::string err;
    // A failed assertion returns from this function, so the programs after the failing one stay
    // unregistered.
    for (const char* program : {"platform/index/ciservice", "indexsvc/qorLumoraSvc", "settings/qorProperties",
                                "monitors/qorMonitor", "thumbservice/qorTMonitor", "launcher/qorLaunch"})
      ASSERT_TRUE(bustest::registerServer(built(program), &err)) << program << ": " << err;
    ASSERT_TRUE(bustest::registerLibrary(built("platform/index/libindexadmin.so"), false, &err)) << err;
  }
  void tearDownSession() override {
    // The error-code overload keeps a failed removal from throwing; runtime_ is empty when no
    // folder was made.
    std::error_code ignored;
    if (!runtime_.empty()) fs::remove_all(runtime_, ignored);
  }

 private:
  std::string runtime_;
};

// Registered during static initialisation, before the tests run; googletest owns the object and
// deletes it, so nothing here may.
Session* const gSession = static_cast<Session*>(::testing::AddGlobalTestEnvironment(new Session));

}  // namespace

void useSession(bool trayRunning) {
  gSession->start();
  // The tray program's mark: the source monitors serve only while it runs.
  if (trayRunning) {
    // The static handle is made once and stays open until the process ends, so a later call with
    // false does not take the mark away. The mutex is not owned; its name's existence is the mark.
    static HANDLE tray = CreateMutexW(nullptr, FALSE, "Global\\QOR_Lumora_UI_Running");
    (void)tray;
  }
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
}

const std::string& root() { return bustest::SessionEnvironment::root(); }

std::string newFolder(const std::string& name) {
  // One counter serves all names, which keeps paths unique within the root: "docs" and then
  // "catalog" give docs1 and catalog2.
  static int n = 0;
  const std::string path = root() + "/" + name + std::to_string(++n);
  fs::create_directories(path);
  return path;
}

void writeFile(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  bustest::writeFile(path, bytes);
}

std::string readText(const std::string& path) { return bustest::readFile(path); }

void setSystemXml(const std::string& xml) {
  IqorPropertiesPtr properties;
  ASSERT_EQ(properties.CreateInstance(CLSID_SystemProperties, nullptr, CLSCTX_ALL), S_OK);
  // The path "/" addresses the whole document, so settings missing from the new text are gone
  // afterwards.
  ASSERT_EQ(properties->setXPath("/", _variant_t(xml)), S_OK);
}

std::string systemXml(const std::string& inside, const std::string& thumbnail) {
  return "<properties><stores>"
         "<storage class='documents' type='jet' name='docs.qzstore' selected='true' "
         "provider='Microsoft.Jet.OLEDB.4.0;'/></stores>" +
         thumbnail + inside + "</properties>";
}

std::string systemXmlFile() { return bustest::readFile(root() + "/state/Brevimark/Lumora/system.xml"); }

std::string logs() {
  std::string text;
  // Iterating a missing folder would throw, so before it exists the result is empty. The order of
  // the files is unspecified.
  if (fs::exists(debugFolder()))
    for (const auto& entry : fs::directory_iterator(debugFolder())) text += bustest::readFile(entry.path());
  return text;
}

void registerFilters() {
  static bool registered = false;
  if (registered) return;
  std::string err;
  for (const char* library : {"tools/libqortools.so", "filters/libqorFilters.so"})
    ASSERT_TRUE(bustest::registerLibrary(built(library), false, &err)) << library << ": " << err;
  // Set only after both libraries are registered, so a failed attempt is repeated by the next
  // call.
  registered = true;
}

bool waitFor(const std::function<bool()>& done, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  MSG msg;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // Wakes for a message or after 20 ms, so a change made by another process, which brings no
    // message, is still noticed.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
  return true;
}

}  // namespace constest
