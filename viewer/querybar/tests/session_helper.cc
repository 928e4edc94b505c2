#include "session.h"

#include "platform/com/com.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/win/kernel.h"
#include "platform/ui/window.h"
#include "platform/win/msgloop.h"
#include "platform/win/registry.h"
#include "querylang/querylang.h"
#include "runtime/registrykey.h"
#include "settings/qorproperties.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace {

namespace fs = std::filesystem;

std::string built(const std::string& relativePath) { return std::string(LUMORA_BUILD_DIR) + "/" + relativePath; }

HANDLE g_tray = nullptr;

class Session : public bustest::SessionEnvironment {
 public:
  Session() : SessionEnvironment("viewer-querybar", kWithBus) {}

 protected:
  void prepareFolders() override {
    const std::string data = root() + "/data/Brevimark/Lumora";
    const std::string state = root() + "/state/Brevimark/Lumora";
    fs::create_directories(data);
    fs::create_directories(state);
    const std::string catalogs = std::string("<CIS><catalogs><catalog catalog-type='local' catalog-name='") +
                                 querybartest::kLocalCatalog +
                                 "' short-description='Local' long-description='Documents'/></catalogs></CIS>";
    bustest::writeFile(data + "/user.xml",
                       "<properties><servers><server protocol='ci' local='true' default='true'>"
                       "<name>My Computer</name></server></servers>" + catalogs + "</properties>");
    bustest::writeFile(state + "/system.xml", "<properties><user name='tester'/>" + catalogs + "</properties>");
  }
  void setUpSession() override {
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, getProductRegistryPath().c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                    &key, nullptr);
    const char yes[] = "yes";
    RegSetValueExW(key, "configured", 0, REG_SZ, reinterpret_cast<const BYTE*>(yes), sizeof yes);
    RegCloseKey(key);
    g_tray = CreateMutexW(nullptr, FALSE, "Global\\QOR_Lumora_UI_Running");
    std::string err;
    ASSERT_TRUE(bustest::registerServer(built("settings/qorProperties"), &err)) << err;
    ASSERT_TRUE(bustest::registerServer(built("broker/qorLumora"), &err)) << err;
    ASSERT_TRUE(bustest::registerServer(built("indexsvc/qorLumoraSvc"), &err)) << err;
    ASSERT_TRUE(bustest::registerServer(built("monitors/qorMonitor"), &err)) << err;
    ASSERT_TRUE(bustest::registerServer(built("platform/index/ciservice"), &err)) << err;
    ASSERT_TRUE(bustest::registerLibrary(built("platform/index/libindexadmin.so"), false, &err)) << err;
    ASSERT_TRUE(bustest::registerLibrary(built("query/libqorQuery.so"), false, &err)) << err;
    ASSERT_TRUE(bustest::registerLibrary(built("tools/libqortools.so"), false, &err)) << err;
  }
  void tearDownSession() override {
    if (g_tray) CloseHandle(g_tray);
    g_tray = nullptr;
  }
};

const auto* const session [[maybe_unused]] = ::testing::AddGlobalTestEnvironment(new Session);

}  // namespace

namespace querybartest {

bool pumpUntil(const std::function<bool()>& done, unsigned ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  MSG msg;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
  return true;
}

MSXML2::IXMLDOMDocument2Ptr makeRequest(const std::string& query) {
  MSXML2::IXMLDOMDocument2Ptr doc = MSXML2::createDOMDocument(true);
  doc->setProperty("SelectionLanguage", "XPath");
  doc->loadXML("<request><command name='Search'><order version='2'><fields/></order></command></request>");
  MSXML2::IXMLDOMNodePtr order = doc->selectSingleNode("/request/command/order");
  MSXML2::IXMLDOMNodePtr fields = doc->selectSingleNode("/request/command/order/fields");
  for (const char* name : {"id", "summary", "creation-time", "title", "content-type", "url", "subject", "from", "to",
                           "catalog-type", "message-size"}) {
    MSXML2::IXMLDOMElementPtr field = doc->createElement("field");
    field->setAttribute("name", _variant_t(name));
    fields->appendChild(field);
  }
  MSXML2::IXMLDOMElementPtr catalogs = doc->createElement("catalogs");
  catalogs->setAttribute("enable", _variant_t("yes"));
  MSXML2::IXMLDOMElementPtr catalog = doc->createElement("catalog");
  catalog->setAttribute("name", _variant_t(kLocalCatalog));
  catalog->setAttribute("type", _variant_t("local"));
  catalog->setAttribute("enable", _variant_t("yes"));
  catalogs->appendChild(catalog);
  order->appendChild(catalogs);
  CParseStatus status;
  MSXML2::IXMLDOMDocument2Ptr tree = parseQuery(status, query);
  EXPECT_TRUE(status.ok) << query;
  if (MSXML2::IXMLDOMElementPtr root = tree->get_documentElement()) order->appendChild(root);
  MSXML2::IXMLDOMElementPtr hitList = doc->createElement("hit-list");
  MSXML2::IXMLDOMElementPtr term = doc->createElement("term");
  term->put_text(query);
  hitList->appendChild(term);
  order->appendChild(hitList);
  MSXML2::IXMLDOMElementPtr sort = doc->createElement("sort");
  sort->setAttribute("field", _variant_t("creation-time"));
  sort->setAttribute("order", _variant_t("descending"));
  order->appendChild(sort);
  return doc;
}

std::string userEmailFolder() {
  IPropertiesPtr settings;
  ComCheck(settings.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL));
  BSTR folder;
  ComCheck(settings->getUserEmailPath(&folder));
  return folder;
}

}  // namespace querybartest
