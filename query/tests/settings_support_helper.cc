#include "settings_support.h"

#include "indexsvc/qorlumorasvc.h"
#include "msidxs_fixture.h"
#include "platform/com/testing/bustest.h"
#include "runtime/logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace querytest {

namespace fs = std::filesystem;

namespace {

std::string g_root;
pid_t g_bus = -1;

std::string built(const std::string& relative) { return std::string(LUMORA_BUILD_DIR) + "/" + relative; }

std::string systemXml(const std::string& catalogs) {
  return "<properties><stores><storage class='documents' type='jet' name='docs.qzstore' selected='true' "
         "provider='Microsoft.Jet.OLEDB.4.0;'/></stores><CIS>" +
         catalogs + "</CIS></properties>";
}

class Environment : public ::testing::Environment {
 public:
  void TearDown() override {
    if (g_bus > 0) bustest::stopBus(g_bus);
    g_bus = -1;
    if (!g_root.empty()) {
      std::error_code ignored;
      fs::remove_all(g_root, ignored);
    }
  }
};

::testing::Environment* const g_environment [[maybe_unused]] =
    ::testing::AddGlobalTestEnvironment(new Environment);

void setUp() {
  // The catalog fixture moves the registry to a folder of its own on first
  // use; settled here first, the session's registry (where the servers are
  // registered) stays the one in use.
  msxtest::usePrivateRegistry();
  g_root = bustest::makeSessionRoot("query-test");
  ASSERT_FALSE(g_root.empty());
  bustest::useSessionFolders(g_root);
  fs::create_directories(debugFolder());
  fs::create_directories(g_root + "/state/Brevimark/Lumora");
  bustest::writeFile(g_root + "/state/Brevimark/Lumora/system.xml", systemXml("<catalogs/>"));
  std::string address;
  g_bus = bustest::startBus(g_root, &address);
  ASSERT_GT(g_bus, 0);
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  std::string err;
  ASSERT_TRUE(bustest::registerServer(built("indexsvc/qorLumoraSvc"), &err)) << err;
  // As installed: each catalog the enumerator hands out carries the
  // content index's administration object.
  ASSERT_TRUE(bustest::registerLibrary(built("platform/index/libindexadmin.so"), false, &err)) << err;
}

}  // namespace

void useSettingsServer() {
  static bool done = [] {
    setUp();
    return true;
  }();
  (void)done;
}

void setConfiguredCatalogs(const std::string& catalogs) {
  IqorPropertiesPtr properties;
  ASSERT_EQ(properties.CreateInstance(CLSID_SystemProperties, nullptr, CLSCTX_ALL), S_OK);
  ASSERT_EQ(properties->setXPath("/", _variant_t(systemXml(catalogs))), S_OK);
}

std::string debugFolder() { return getDefaultLogDirectory(); }

}  // namespace querytest
