/*
 * Gives the tests one shared session and small helpers for files, settings, logs and registry
 * values on top of it. A single environment object is handed to GoogleTest while statics are
 * initialised, but stays idle until useSession() starts it; its hooks lay down the folders and a
 * first settings file and register the servers. The path helpers build on root() and
 * setSystemXml() creates a registered service, so useSession() has to come first.
 */
#include "catalog_env.h"

#include "indexsvc/qorlumorasvc.h"
#include "platform/com/com.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/win/registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace cattest {

namespace fs = std::filesystem;

namespace {

std::string built(const std::string& relative) {
  return std::string(LUMORA_BUILD_DIR) + "/" + relative;
}

std::string debugFolder() { return root() + "/data/Brevimark/Lumora/Debug"; }

// Made on first use, not before every program's first test.
class Session : public bustest::SessionEnvironment {
 public:
  Session() : SessionEnvironment("catalog-test", kWithBus, "CATALOG_TEST_KEEP") {}
  // GoogleTest calls this before a program's first test; left empty so that the session waits for
  // start() in useSession().
  void SetUp() override {}

 protected:
  void prepareFolders() override {
    fs::create_directories(debugFolder());
    fs::create_directories(root() + "/state/Brevimark/Lumora");
    // Written straight to disk, since setSystemXml() needs the settings service that
    // setUpSession() registers.
    bustest::writeFile(root() + "/state/Brevimark/Lumora/system.xml", systemXml(""));
  }
  void setUpSession() override {
    std::string err;
    ASSERT_TRUE(bustest::registerServer(built("platform/index/ciservice"), &err)) << err;
    ASSERT_TRUE(bustest::registerServer(built("indexsvc/qorLumoraSvc"), &err)) << err;
    ASSERT_TRUE(bustest::registerServer(built("settings/qorProperties"), &err)) << err;
    ASSERT_TRUE(bustest::registerLibrary(built("platform/index/libindexadmin.so"), false, &err))
        << err;
  }
};

// GoogleTest owns and deletes the object, so it must not be deleted here.
Session* const g_session = static_cast<Session*>(::testing::AddGlobalTestEnvironment(new Session));

}  // namespace

void useSession() {
  g_session->start();
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
}

const std::string& root() { return bustest::SessionEnvironment::root(); }

std::string newFolder(const std::string& name) {
  // One counter serves every name, so newFolder("catalog") followed by newFolder("docs") can give
  // catalog1 and docs2.
  static int n = 0;
  const std::string path = root() + "/" + name + std::to_string(++n);
  fs::create_directories(path);
  return path;
}

void writeFile(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  bustest::writeFile(path, bytes);
}

std::string readFile(const std::string& path) { return bustest::readFile(path); }

void setSystemXml(const std::string& xml) {
  IqorPropertiesPtr properties;
  ASSERT_EQ(properties.CreateInstance(CLSID_SystemProperties, nullptr, CLSCTX_ALL), S_OK);
  ASSERT_EQ(properties->setXPath("/", _variant_t(xml)), S_OK);
}

// `cis` goes in unescaped and has to be well-formed XML; an empty one leaves an empty CIS element.
std::string systemXml(const std::string& cis) {
  return "<properties><stores>"
         "<storage class='documents' type='jet' name='docs.qzstore' selected='true' "
         "provider='Microsoft.Jet.OLEDB.4.0;'/></stores><CIS>" +
         cis + "</CIS></properties>";
}

std::string systemXmlFile() { return readFile(root() + "/state/Brevimark/Lumora/system.xml"); }

std::string logs() {
  std::string text;
  // The iterator's order is unspecified, so text from different files may not follow in time
  // order.
  for (const auto& entry : fs::directory_iterator(debugFolder())) text += readFile(entry.path());
  return text;
}

void clearLogs() {
  for (const auto& entry : fs::directory_iterator(debugFolder())) fs::remove(entry.path());
}

std::string registryText(const std::string& key, const std::string& value) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
    return "<none>";
  DWORD type = 0, size = 0;
  std::string text = "<none>";
  if (RegQueryValueExW(k, value.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      type == REG_SZ) {
    std::string buffer(size, '\0');
    if (RegQueryValueExW(k, value.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()),
                         &size) == ERROR_SUCCESS) {
      // The size may count the terminator: "abc" stored as 4 bytes comes back as 3 characters.
      buffer.resize(size);
      while (!buffer.empty() && buffer.back() == '\0') buffer.pop_back();
      text = buffer;
    }
  }
  RegCloseKey(k);
  return text;
}

long long registryDword(const std::string& key, const std::string& value) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return -1;
  DWORD type = 0, data = 0, size = sizeof data;
  const LSTATUS rc =
      RegQueryValueExW(k, value.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
  RegCloseKey(k);
  // A value longer than 4 bytes fails the query and gives -1 too. A stored 0xFFFFFFFF widens to
  // 4294967295, so it stays distinct from -1.
  return rc == ERROR_SUCCESS && type == REG_DWORD ? (long long)data : -1;
}

bool registryKeyExists(const std::string& key) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
    return false;
  RegCloseKey(k);
  return true;
}

bool waitFor(const std::function<bool()>& done, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    // The deadline is looked at only after a failed test, so `done` runs at least once, and once
    // more after the sleep that passes the deadline.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace cattest
